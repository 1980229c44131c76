// Chunk mappings and the helpers that fault them in ahead.
#include "metadata_server/database/huge_chunks.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>

#include "common/batch_thread.h"
#include "common/condition.h"

namespace Vardent {

namespace TrieImplementation {

namespace {

std::atomic<uint64_t> mapped_bytes{0};

constexpr uint64_t kSmallPage = 4096;

}  // namespace

char* MapChunk(uint64_t length, uint64_t alignment) {
  const uint64_t reserved = length + alignment;
  void* mapped =
      ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* begin = static_cast<char*>(mapped);
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(begin) + alignment - 1) &
                                          ~(uintptr_t{alignment} - 1));
  if (aligned > begin) ::munmap(begin, static_cast<size_t>(aligned - begin));
  const uint64_t tail = reserved - static_cast<uint64_t>(aligned - begin) - length;
  if (tail > 0) ::munmap(aligned + length, tail);
  mapped_bytes += length;
  return aligned;
}

char* MapHugeChunk() {
  char* chunk = MapChunk(kHugePageSize, kHugePageSize);
  AdviseHugePages(chunk);
  return chunk;
}

void AdviseHugePages(char* chunk) {
  // Advice only: without transparent huge pages the chunk works as well.
  ::madvise(chunk, kHugePageSize, MADV_HUGEPAGE);
}

void UnmapChunk(char* chunk, uint64_t length) {
  ::munmap(chunk, length);
  mapped_bytes -= length;
}

uint64_t GetMappedBytes() { return mapped_bytes.load(); }

HugeChunkSupply::~HugeChunkSupply() {
  Stop();
  JoinHelpers();
  for (char* chunk : ready_) UnmapChunk(chunk, kHugePageSize);
}

char* HugeChunkSupply::NextReserved() {
  if (reserved_left_ == 0) {
    // Enough for what is wanted now, so that the chunks made at once come
    // from one mapping.
    const uint64_t count = std::max(kReservation, wanted_);
    try {
      reserved_ = MapChunk(count * kHugePageSize, kHugePageSize);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    // Advice only: without transparent huge pages the chunks work as well.
    ::madvise(reserved_, count * kHugePageSize, MADV_HUGEPAGE);
    reserved_left_ = count;
  }
  char* chunk = reserved_;
  reserved_ += kHugePageSize;
  --reserved_left_;
  return chunk;
}

void HugeChunkSupply::DropReserved() {
  if (reserved_left_ > 0) UnmapChunk(reserved_, reserved_left_ * kHugePageSize);
  reserved_ = nullptr;
  reserved_left_ = 0;
}

void HugeChunkSupply::Start(uint64_t first) {
  {
    std::lock_guard lock(mutex_);
    if (!stop_ && !helpers_.empty()) return;
  }
  // Helpers told to stop may still be at their last chunk.
  JoinHelpers();
  std::lock_guard lock(mutex_);
  stop_ = false;
  // Ready, at work and wanted never exceed kAhead and the surplus together.
  ready_.reserve(kAhead + first);
  try {
    while (helpers_.size() < kHelpers) helpers_.emplace_back([this] { Run(); });
  } catch (const std::system_error&) {
    // Fewer helpers, or none: then Take maps for itself.
  }
  if (!helpers_.empty()) {
    surplus_ = first;
    wanted_ = kAhead + first - std::min<uint64_t>(ready_.size(), kAhead + first);
  }
  wanted_cv_.notify_all();
}

void HugeChunkSupply::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    wanted_ = 0;
    surplus_ = 0;
    DropReserved();
  }
  wanted_cv_.notify_all();
}

char* HugeChunkSupply::Take() {
  std::unique_lock lock(mutex_);
  Vardent::WaitUntil(ready_cv_, lock,
                     [this] { return !ready_.empty() || (in_flight_ == 0 && wanted_ == 0); });
  if (ready_.empty()) {
    lock.unlock();
    return MapHugeChunk();
  }
  char* chunk = ready_.back();
  ready_.pop_back();
  const bool more = !stop_ && surplus_ == 0;
  if (surplus_ > 0) --surplus_;
  if (more) ++wanted_;
  lock.unlock();
  if (more) wanted_cv_.notify_one();
  return chunk;
}

void HugeChunkSupply::Run() {
  // Woken by the thread it serves, a helper does not take that thread's
  // processor.
  Vardent::RunAsBatchThread();
  std::unique_lock lock(mutex_);
  for (;;) {
    Vardent::WaitUntil(wanted_cv_, lock, [this] { return stop_ || wanted_ > 0; });
    if (stop_) return;
    char* chunk = NextReserved();
    if (chunk == nullptr) {
      // Out of memory: the helpers end, and Take meets it itself.
      stop_ = true;
      wanted_ = 0;
      wanted_cv_.notify_all();
      ready_cv_.notify_one();
      return;
    }
    --wanted_;
    ++in_flight_;
    lock.unlock();
    // A write to each small page: in a huge page the first one faults it
    // all in, and the others find it there.
    for (uint64_t offset = 0; offset < kHugePageSize; offset += kSmallPage)
      *static_cast<volatile char*>(chunk + offset) = 0;
    lock.lock();
    --in_flight_;
    ready_.push_back(chunk);
    ready_cv_.notify_one();
  }
}

void HugeChunkSupply::JoinHelpers() {
  for (std::thread& helper : helpers_) helper.join();
  helpers_.clear();
}

}  // namespace TrieImplementation

}  // namespace Vardent
