// The chunk id generator.
#include "metadata_server/chunk_id_generator.h"

#include <algorithm>

#include "common/xmlloader.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"

namespace Vardent {

ChunkIdGenerator::ChunkIdGenerator(SecondsClock clock) : clock_(clock) {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("ChunkIdGenerator"))));
  MutexLocker lock(&mutex_);
  next_id_ = Seed();
}

ChunkIdGenerator::~ChunkIdGenerator() = default;

void ChunkIdGenerator::UpdateConfiguration(Xml::Section const& section) {
  uint64_t block_size = 0;
  // Read into a local before the lock: if the required value is missing, this throws and the old
  // block size stays in force.
  Xml::Parameter<uint64_t>("AllocateChunksCountValue", &block_size).Do(section);
  MutexLocker lock(&mutex_);
  block_size_ = block_size;
}

void ChunkIdGenerator::Allocate(uint64_t& first, uint32_t& count) {
  MutexLocker lock(&mutex_);
  first = next_id_;
  count = static_cast<uint32_t>(block_size_);
  next_id_ += block_size_;
  VARDENT_LOG(*this, LoggingLib::Event, "Allocateed %1% chunk ids started at 0x%x2%.", count,
              first);
}

void ChunkIdGenerator::Reseed() {
  const uint64_t seed = Seed();
  MutexLocker lock(&mutex_);
  // The maximum is taken under the lock, so a block allocated since the clock was read still
  // counts. With the clock still at 1000 and next_id_ at (1000 << 28) + 16, the counter stays put.
  next_id_ = std::max(seed, next_id_);
}

}  // namespace Vardent
