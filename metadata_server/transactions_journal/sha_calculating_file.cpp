// Hashing a snapshot while it is written.
#include "metadata_server/transactions_journal/sha_calculating_file.h"

#include <openssl/evp.h>

#include <utility>

#include "common/assertion.h"
#include "common/exception.h"
#include "common/execute_safely.h"
#include "common/scope_guard.h"
#include "metadata_server/transactions_journal/bound_mapping.h"

namespace Vardent {

namespace {

// The wrapper serves the module's snapshot step, whose errors name the module.
constexpr char kSourceFile[] = "metadata_server/transactions_journal/transactions_journal";

// SHA-256 over a context made here cannot fail but for memory.
EVP_MD_CTX* MakeContext() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    // Freeing null is allowed, so one branch serves both a failed allocation and a failed
    // initialization.
    EVP_MD_CTX_free(context);
    VARDENT_THROW(0x98003F, kSourceFile, 26, "ShaCalculatingFile",
                  "Memory allocation error: out of memory");
  }
  return context;
}

}  // namespace

ShaCalculatingFile::ShaCalculatingFile(File& target, ReleaseCallback release)
    : FileDelegateBase(target),
      target_(target),
      context_(MakeContext()),
      release_(std::move(release)) {}

ShaCalculatingFile::~ShaCalculatingFile() { EVP_MD_CTX_free(context_); }

// The offset does not enter the hash. Bytes are hashed before the target sees them, so a write
// that throws there has already been counted, and repeating it would change the digest.
void ShaCalculatingFile::Write(uint64_t offset, const ConstBuffer& data) {
  VARDENT_ASSERT(!finalized_, kSourceFile, 43, "Write");
  const int hashed = EVP_DigestUpdate(context_, data.GetData(), data.GetSize());
  VARDENT_ASSERT(hashed == 1, kSourceFile, 45, "Write");
  target_.Write(offset, data);
}

std::shared_ptr<MemoryBuffer> ShaCalculatingFile::MapForRead(uint64_t offset, uint64_t length) {
  VARDENT_ASSERT(!finalized_, kSourceFile, 50, "MapForRead");
  // No length is asked for: SHA-256 yields 32 bytes, the size of digest_.
  const int finished = EVP_DigestFinal_ex(context_, digest_.data(), nullptr);
  VARDENT_ASSERT(finished == 1, kSourceFile, 52, "MapForRead");
  // Set before the target is mapped, because the context is spent even if that mapping throws.
  finalized_ = true;
  // The callback and digest are captured by value, since the mapping may outlive this wrapper.
  auto guard = std::make_shared<ScopeGuard>(
      MakeSafe([release = release_, digest = digest_] { release(digest); }));
  // The wrapper holds this mapping too, so release waits until both it and the caller let go.
  mapping_ = BindMapping(target_.MapForRead(offset, length), std::move(guard));
  return mapping_;
}

std::shared_ptr<MemoryBuffer> ShaCalculatingFile::MapForWrite(uint64_t /*offset*/,
                                                              uint64_t /*length*/) {
  // Bytes changed through a mapping would bypass the hash.
  VARDENT_THROW(0x980001, kSourceFile, 62, "MapForWrite", "Invalid usage.");
}

const SnapshotDigest& ShaCalculatingFile::GetDigest() const {
  // Until MapForRead has run, digest_ holds only zeros.
  VARDENT_ASSERT(finalized_, kSourceFile, 66, "GetDigest");
  return digest_;
}

}  // namespace Vardent
