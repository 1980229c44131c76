// The server's seams, set and cleared.
#include "metadata_server/server_wiring.h"

#include <memory>
#include <string>
#include <utility>

#include "common/exception.h"
#include "logging_lib/level.h"
#include "metadata_server/chunk_id_generator.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/redundancy/replication_transport.h"
#include "metadata_server/snapshot_download.h"
#include "metadata_server/transaction.h"
#include "metadata_server/transaction_factory.h"
#include "metadata_server/transaction_queue.h"
#include "metadata_server/transactions_journal/transactions_journal.h"
#include "requests/server_role.h"

namespace Vardent {

namespace {

// The journal push's refusal keeps the queue's source, where it was first
// raised.
constexpr char kQueueSourceFile[] = "metadata_server/transaction_queue";

// The journal is looked up at each push. With none present, the transaction is completed here with
// code 0x980097, so its handler hears of the refusal instead of waiting for a write.
void PushToJournal(const std::shared_ptr<Transaction>& transaction) {
  if (TransactionsJournal* const journal = TransactionsJournal::Instance()) {
    journal->Push(transaction);
  } else {
    transaction->Complete(VARDENT_ERROR(0x980097, kQueueSourceFile, 75, "ToJournal",
                                        "Transactions journal is not running."));
  }
}

// Both callbacks copy `host` and look the queue up when they run, so neither relies on the
// caller's string or on a queue that may be gone by then.
void SendInquiry(const std::string& host, uint64_t from, uint64_t to) {
  InquireOfPeer(
      host, from, to,
      [host](const SnapshotDigest& digest, uint64_t first) {
        if (TransactionQueue* const queue = TransactionQueue::Instance()) {
          queue->OnTransactionsInquired(host, digest, first);
        }
      },
      // A failed inquiry is asked again by the queue's timer, which the
      // master's next state record arms.
      [host](const Error& result) {
        TransactionQueue* const queue = TransactionQueue::Instance();
        if (queue == nullptr) return;
        // Code 0 is an inquiry that was answered; it skips the warning but still goes on to the
        // call below.
        if (result.GetCode() != 0) {
          VARDENT_LOG(*queue, LoggingLib::Warning, "Request of transactions from %1% failed: %2%.",
                      host, result);
        }
        // Success and failure both end the inquiry: SlaveCatchUp's AnswerOnItsWay stays true for
        // as long as an inquiry counts as unanswered.
        queue->OnInquiryEnded();
      });
}

}  // namespace

ServerWiring::ServerWiring() {
  Redundancy* const redundancy = Redundancy::Instance();
  TransactionQueue* const queue = TransactionQueue::Instance();
  // Set even when null, so that a role left by an earlier wiring does not stay behind.
  ServerRole::Set(redundancy);
  if (redundancy != nullptr) {
    // `queue` may be null here, which leaves the redundancy module without a follower.
    redundancy->SetRoleFollower(queue);
    redundancy->SetMainEntered([] {
      if (ChunkIdGenerator* const generator = ChunkIdGenerator::Instance()) generator->Reseed();
    });
  }
  if (TransactionsJournal* const journal = TransactionsJournal::Instance()) {
    journal->SetTransactionFactory(&MakeTransaction);
  }
  // These two belong to the Transaction class and not to a module, so they need no null check;
  // PushToJournal copes with a missing journal itself.
  Transaction::SetJournalPush(&PushToJournal);
  Transaction::SetRequestSender(&SendToPeer);
  if (queue != nullptr) {
    queue->SetInquirySender(&SendInquiry);
    // The lambda leaves out the retries argument, so the download runs with the default ones; file
    // and handler are moved on to it.
    queue->SetSnapshotDownloader([](const std::string& host, const SnapshotDigest& digest,
                                    std::shared_ptr<File> file, Transaction::Handler done) {
      DownloadSnapshotFromPeer(host, digest, std::move(file), std::move(done));
    });
  }
}

// Takes the seams down from the queue's back to the role, finding each module afresh so that an
// absent one is skipped.
ServerWiring::~ServerWiring() {
  if (TransactionQueue* const queue = TransactionQueue::Instance()) {
    queue->SetInquirySender(nullptr);
    queue->SetSnapshotDownloader(nullptr);
  }
  Transaction::SetRequestSender(nullptr);
  Transaction::SetJournalPush(nullptr);
  if (Redundancy* const redundancy = Redundancy::Instance()) {
    redundancy->SetMainEntered(nullptr);
    redundancy->SetRoleFollower(nullptr);
  }
  ServerRole::Set(nullptr);
}

}  // namespace Vardent
