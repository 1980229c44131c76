// Snapshot digest checks.
#include "metadata_server/transactions_journal/snapshot_check.h"

#include <openssl/evp.h>

#include <system_error>
#include <utility>

#include "common/batch_thread.h"

namespace Vardent {

// Hashes a mapped snapshot and compares the result with an expected digest, on a second thread
// where one can be made. Start stores its inputs before that thread reads them, and Matches joins
// it before reading the result. The destructor goes through Matches as well, so the thread cannot
// outlive the object it uses.
bool DigestMatches(const MemoryBuffer* mapping, const SnapshotDigest& digest) {
  SnapshotDigest computed{};
  const int hashed = EVP_Digest(mapping != nullptr ? mapping->GetData() : nullptr,
                                mapping != nullptr ? mapping->GetSize() : 0, computed.data(),
                                nullptr, EVP_sha256(), nullptr);
  // A failed hash computation counts as a mismatch.
  return hashed == 1 && computed == digest;
}

SnapshotCheck::~SnapshotCheck() { Matches(); }

void SnapshotCheck::Start(std::shared_ptr<MemoryBuffer> mapping, const SnapshotDigest& digest) {
  mapping_ = std::move(mapping);
  digest_ = digest;
  try {
    thread_ = std::thread([this] {
      RunAsBatchThread();
      matches_ = DigestMatches(mapping_.get(), digest_);
    });
  } catch (const std::system_error&) {
    matches_ = DigestMatches(mapping_.get(), digest_);
  }
}

bool SnapshotCheck::Matches() {
  // A second call finds nothing to join and returns the stored result.
  if (thread_.joinable()) thread_.join();
  mapping_.reset();
  return matches_;
}

}  // namespace Vardent
