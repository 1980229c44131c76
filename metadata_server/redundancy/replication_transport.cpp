// Replays, inquiries and snapshot downloads as requests of the client
// transport.
#include "metadata_server/redundancy/replication_transport.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "connection_manager/client_connection_manager.h"
#include "connection_manager/dispatcher.h"
#include "logging_lib/level.h"
#include "metadata_server/transaction_queue.h"
#include "metadata_server/transactions_journal/transaction.h"
#include "network/end_point.h"
#include "requests/mds_requests.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/redundancy/replication_transport";
// The kept end points: the group's servers, and whatever addresses
// inquiries named; beyond this many they are all dropped.
constexpr size_t kMaxKeptEndPoints = 64;

struct KeptEndPoints {
  std::mutex mutex;
  std::map<std::string, Network::EndPoint> by_host;  // guarded by mutex
};

KeptEndPoints& Kept() {
  static KeptEndPoints* const kept = new KeptEndPoints;  // outlives pool threads
  return *kept;
}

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
  manager->ExecuteClientRequest(PeerEndPoint(host), std::move(request), std::move(completion));
}

}  // namespace

Network::EndPoint PeerEndPoint(const std::string& host) {
  KeptEndPoints& kept = Kept();
  {
    std::lock_guard lock(kept.mutex);
    const auto found = kept.by_host.find(host);
    if (found != kept.by_host.end()) return found->second;
  }
  // Resolved outside the lock: a slow resolver must not hold up the others.
  Network::EndPoint end_point(host);
  if (end_point.Empty()) return end_point;
  std::lock_guard lock(kept.mutex);
  if (kept.by_host.size() >= kMaxKeptEndPoints) kept.by_host.clear();
  kept.by_host.emplace(host, end_point);
  return end_point;
}

void ForgetPeerEndPoints() {
  KeptEndPoints& kept = Kept();
  std::lock_guard lock(kept.mutex);
  kept.by_host.clear();
}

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
    // A failed inquiry is asked again by the queue's timer, which the
    // master's next state record arms.
    Execute(host, std::move(request), [host](const Error& result) {
      if (result.GetCode() == 0) return;
      if (TransactionQueue* const queue = TransactionQueue::Instance()) {
        VARDENT_LOG(*queue, LoggingLib::Warning, "Request of transactions from %1% failed: %2%.",
                    host, result);
      }
    });
  });
  queue->SetSnapshotDownloader([](const std::string& host, const SnapshotDigest& digest,
                                  std::shared_ptr<File> file, Transaction::Handler done) {
    Execute(host, std::make_shared<MdsRequests::DownloadSnapshot>(std::move(file), digest, [] {}),
            std::move(done));
  });
}

}  // namespace Vardent
