// A file wrapper that computes the SHA-256 of everything written through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/buffer.h"
#include "common/file_delegate.h"
#include "metadata_server/transactions_journal/snapshot_digest.h"

struct evp_md_ctx_st;

namespace Vardent {

// Wraps a snapshot file while the database writes it once, front to back,
// without gaps or rewrites, so that the digest is the SHA-256 of the file
// and the file is never read back for it. MapForRead finalizes the digest
// and hands out the mapping bound to a guard that calls `release` with the
// digest when its last holder lets go. Writing or mapping after that, or
// asking for the digest before, ends the process. One thread at a time.
class ShaCalculatingFile final : public FileDelegateBase {
 public:
  using ReleaseCallback = std::function<void(const SnapshotDigest&)>;

  // `target` must outlive the wrapper. Throws 0x98003F when no hashing
  // context can be made.
  ShaCalculatingFile(File& target, ReleaseCallback release);
  ~ShaCalculatingFile() override;

  // Hashes the bytes in call order, then writes them to the target.
  void Write(uint64_t offset, const ConstBuffer& data) override;
  // Finalizes the digest and maps the target's range, bound to the release
  // guard; the wrapper keeps a copy.
  std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length) override;
  // Always throws 0x980001 "Invalid usage.".
  std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t offset, uint64_t length) override;

  const SnapshotDigest& GetDigest() const;
  // The bound mapping MapForRead made; null before.
  const std::shared_ptr<MemoryBuffer>& GetMapping() const { return mapping_; }

 private:
  File& target_;
  evp_md_ctx_st* const context_;
  SnapshotDigest digest_{};
  const ReleaseCallback release_;
  std::shared_ptr<MemoryBuffer> mapping_;
  bool finalized_ = false;
};

}  // namespace Vardent
