// A slave's download of its master's snapshot, which goes on where a broken
// transfer left off rather than from the start.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/file.h"
#include "connection_manager/request.h"
#include "metadata_server/transactions_journal/snapshot_digest.h"

namespace Vardent {

// When a download tries again.
struct SnapshotDownloadRetries {
  // Tries in a row that bring no byte before the download fails: the
  // master may be restarting, or not know the resuming request.
  int stalled_tries = 3;
  // Between a failed try and the next.
  std::chrono::milliseconds pause{500};
};

// Downloads the snapshot `digest` from `host` into the empty `file` through
// the running client connection manager and reports once to `done`. A try
// that breaks off (a timeout, a closed connection) leaves the bytes that
// arrived whole in the file, and the next asks only for the rest
// (DownloadSnapshotFrom). A master's failure answer, or the manager
// stopped, ends the download at once. The caller checks the digest.
void DownloadSnapshotFromPeer(const std::string& host, const SnapshotDigest& digest,
                              std::shared_ptr<File> file, RequestCompletion done,
                              SnapshotDownloadRetries retries = {});

}  // namespace Vardent
