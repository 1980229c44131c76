// Replays, inquiries and snapshot downloads as requests of the client
// transport.
#include "metadata_server/redundancy/replication_transport.h"

#include <memory>
#include <utility>

#include "connection_manager/client_connection_manager.h"
#include "connection_manager/dispatcher.h"
#include "metadata_server/transaction_queue.h"
#include "metadata_server/transactions_journal/transaction.h"
#include "network/end_point.h"
#include "requests/mds_requests.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/redundancy/replication_transport";

// Runs `request` towards `host`; without a running manager the completion
// gets the refusal, posted.
void Execute(const std::string& host, std::shared_ptr<BasicRequest> request,
             RequestCompletion completion) {
  ClientConnectionManagerImpl* const manager = ClientConnectionManagerImpl::GetRunning();
  if (manager == nullptr) {
    PostCompletion(completion, VARDENT_ERROR(0x980009, kSourceFile, 28, "Execute",
                                             "Connection manager stopped."));
    return;
  }
  manager->ExecuteClientRequest(Network::EndPoint(host), std::move(request),
                                std::move(completion));
}

}  // namespace

void ConnectReplicationTransport(const std::string& own_address) {
  Transaction::SetRequestSender(
      [](const std::string& host, std::shared_ptr<BasicRequest> request,
         Transaction::Handler handler) { Execute(host, std::move(request), std::move(handler)); });
  TransactionQueue* const queue = TransactionQueue::Instance();
  if (queue == nullptr) return;
  queue->SetInquirySender([own_address](const std::string& host, uint64_t from, uint64_t to) {
    auto request = std::make_shared<MdsRequests::InquireTransactions>(
        from, to, own_address, [host](const MdsRequests::SnapshotDigest& digest, uint64_t first) {
          if (TransactionQueue* const queue = TransactionQueue::Instance()) {
            queue->OnTransactionsInquired(host, digest, first);
          }
        });
    // A failed inquiry is asked again by the queue's timer or the next
    // election; the queue logs what it asked.
    Execute(host, std::move(request), [](const Error&) {});
  });
  queue->SetSnapshotDownloader([](const std::string& host, const SnapshotDigest& digest,
                                  std::shared_ptr<File> file, Transaction::Handler done) {
    Execute(host, std::make_shared<MdsRequests::DownloadSnapshot>(std::move(file), digest, [] {}),
            std::move(done));
  });
}

}  // namespace Vardent
