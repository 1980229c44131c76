// Snapshot downloads that resume after a broken transfer.
#include "metadata_server/snapshot_download.h"

#include <utility>

#include "common/execute_safely.h"
#include "common/thread_pool.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/dispatcher.h"
#include "logging_lib/level.h"
#include "metadata_server/redundancy/replication_transport.h"
#include "metadata_server/transaction_queue.h"
#include "requests/mds_requests.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/snapshot_download";
// What a stopped connection manager, or a shutting pool, ends requests with.
constexpr uint32_t kCanceled = 0x980009;

// One download from its first try to its report. Touched by one try's
// completion at a time: tries never overlap.
struct Download {
  std::string host;
  SnapshotDigest digest;
  std::shared_ptr<File> file;
  RequestCompletion done;
  SnapshotDownloadRetries retries;
  int stalled = 0;     // tries in a row that brought no byte
  uint64_t start = 0;  // the file's size when the try in flight began
};

void Try(const std::shared_ptr<Download>& download);

void Report(const std::shared_ptr<Download>& download, const Error& result) {
  RequestCompletion done = std::move(download->done);
  ExecuteSafely([&done, &result] { done(result); });
}

void Tried(const std::shared_ptr<Download>& download, const std::shared_ptr<BasicRequest>& request,
           const Error& result) {
  // An answered failure (no such snapshot) is the master's word; a
  // cancellation means this server stops.
  if (result.GetCode() == 0 || request->GetResult() > 0 || result.GetCode() == kCanceled) {
    Report(download, result);
    return;
  }
  uint64_t size = download->start;
  const Error sized = CallSafely([&] { size = download->file->GetSize(); });
  if (sized.GetCode() != 0) {
    Report(download, sized);
    return;
  }
  download->stalled = size > download->start ? 0 : download->stalled + 1;
  if (download->stalled >= download->retries.stalled_tries) {
    Report(download, result);
    return;
  }
  if (TransactionQueue* const queue = TransactionQueue::Instance()) {
    VARDENT_LOG(*queue, LoggingLib::Warning,
                "Snapshot download from %1% broke off with %2% bytes kept: %3%; trying again.",
                download->host, size, result);
  }
  ThreadPool* const pool = ThreadPool::Instance();
  if (pool == nullptr) {
    Report(download, result);
    return;
  }
  pool->PostAfter(download->retries.pause, [download] { Try(download); });
}

void Try(const std::shared_ptr<Download>& download) {
  ClientConnectionManagerImpl* const manager = ClientConnectionManagerImpl::GetRunning();
  if (manager == nullptr) {
    PostCompletion(
        std::exchange(download->done, nullptr),
        VARDENT_ERROR(kCanceled, kSourceFile, __LINE__, "Try", "Connection manager stopped."));
    return;
  }
  std::shared_ptr<BasicRequest> request;
  const Error made = CallSafely([&] {
    download->start = download->file->GetSize();
    // A whole download goes by the request every master knows.
    if (download->start == 0) {
      request =
          std::make_shared<MdsRequests::DownloadSnapshot>(download->file, download->digest, [] {});
    } else {
      request = std::make_shared<MdsRequests::DownloadSnapshotFrom>(
          download->file, download->digest, download->start, [] {});
    }
  });
  if (made.GetCode() != 0) {
    Report(download, made);
    return;
  }
  manager->ExecuteClientRequest(
      PeerEndPoint(download->host), std::shared_ptr<BasicRequest>(request),
      [download, request](const Error& result) { Tried(download, request, result); });
}

}  // namespace

void DownloadSnapshotFromPeer(const std::string& host, const SnapshotDigest& digest,
                              std::shared_ptr<File> file, RequestCompletion done,
                              SnapshotDownloadRetries retries) {
  auto download = std::make_shared<Download>();
  download->host = host;
  download->digest = digest;
  download->file = std::move(file);
  download->done = std::move(done);
  download->retries = retries;
  Try(download);
}

}  // namespace Vardent
