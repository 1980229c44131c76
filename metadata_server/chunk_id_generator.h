// The generator of chunk ids for new data: blocks of consecutive ids from
// one counter in memory, seeded from the wall clock.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/module.h"
#include "common/mutex.h"
#include "logging_lib/logging_class.h"

namespace Vardent {

// Configuration, below the service section: AllocateChunksCountValue, the
// block size (required, unsigned 64-bit, re-read on reload).
//
// Ids are neither stored nor replicated: a server that becomes main starts
// from a fresh seed, the wall-clock second shifted left by 28 bits, so a
// new master hands out ids above those of any earlier one as long as no
// server handed out 2^28 ids in one second.
//
// Lock order: the redundancy mutex (Reseed runs under it), then the
// generator mutex.
//
// Log context "ChunkIdGenerator".
class ChunkIdGenerator : public Module<ChunkIdGenerator>, public LoggingLib::LoggingClass {
 public:
  // Wall-clock seconds since the epoch; tests pass their own.
  using SecondsClock = int64_t (*)();

  static constexpr int kSeedShift = 28;

  explicit ChunkIdGenerator(SecondsClock clock = &WallClockSeconds);
  ~ChunkIdGenerator() override;

  void LoadConfiguration(Xml::Section const& section) override { UpdateConfiguration(section); }
  void UpdateConfiguration(Xml::Section const& section) override;

  // The next block: its first id and the low 32 bits of the block size as
  // count; the next block starts the full block size further on.
  void Allocate(uint64_t& first, uint32_t& count);
  // On becoming main: the counter jumps to the current seed, but never
  // back, so a server main again within the same second, or after the
  // clock stepped back, does not hand out an id twice.
  void Reseed();

  static int64_t WallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

 private:
  uint64_t Seed() const { return static_cast<uint64_t>(clock_()) << kSeedShift; }

  const SecondsClock clock_;

  // Guards the two below.
  Mutex mutex_;
  uint64_t next_id_ = 0;
  uint64_t block_size_ = 0;  // 0 until configured
};

}  // namespace Vardent
