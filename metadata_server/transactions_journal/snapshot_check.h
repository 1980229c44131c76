// Checking a mapped snapshot's SHA-256, at once or on a thread of its own
// while the caller loads the snapshot.
#pragma once

#include <memory>
#include <thread>

#include "common/buffer.h"
#include "metadata_server/transactions_journal/snapshot_digest.h"

namespace Vardent {

// Whether the SHA-256 of `mapping` (null: an empty file) is `digest`.
bool DigestMatches(const MemoryBuffer* mapping, const SnapshotDigest& digest);

// A digest check that runs beside the caller's work. The caller must not
// let anything out of what it loaded before Matches says true.
class SnapshotCheck {
 public:
  SnapshotCheck() = default;
  // Waits for the check, if one runs.
  ~SnapshotCheck();
  SnapshotCheck(const SnapshotCheck&) = delete;
  SnapshotCheck& operator=(const SnapshotCheck&) = delete;

  // Starts checking `mapping` against `digest`; where no thread can be made,
  // checks it before returning. Called at most once; the mapping is only read.
  void Start(std::shared_ptr<MemoryBuffer> mapping, const SnapshotDigest& digest);
  // Waits for the check; true when it matched or none was started.
  bool Matches();

 private:
  std::shared_ptr<MemoryBuffer> mapping_;
  SnapshotDigest digest_{};
  // Written by thread_ alone while it runs; read once it is joined.
  bool matches_ = true;
  std::thread thread_;
};

}  // namespace Vardent
