// Mapped file windows.
#include "network/file_memory_map.h"

#include <unistd.h>

namespace Vardent {

namespace {

constexpr uint64_t kWindowPages = 4;

// Rounds down to a multiple of WindowSize, which is a whole number of pages, because a file
// mapping must begin on a page boundary. With 4096-byte pages a window is 16384 bytes, so offset
// 20000 gives 16384.
uint64_t RoundDown(uint64_t offset) { return offset - offset % FileMemoryMapBase::WindowSize; }

}  // namespace

const uint64_t FileMemoryMapBase::WindowSize = kWindowPages * static_cast<uint64_t>(getpagesize());

FileMemoryMapBase::FileMemoryMapBase(const FileRegion& region)
    : file_(region.GetFile()),
      end_(region.GetOffset() + region.GetLength()),
      position_(region.GetOffset()),
      window_offset_(RoundDown(region.GetOffset())) {}

void FileMemoryMapBase::Start() {
  // An empty region maps nothing, and the null window_ is what makes IsDone true from the start.
  if (position_ < end_) window_ = Map(*file_, window_offset_);
}

MutableBuffer FileMemoryMapBase::GetWindowRest() const {
  return window_->GetSubBuffer(position_ - window_offset_, end_ - position_);
}

void FileMemoryMapBase::Advance(uint64_t bytes) {
  position_ += bytes;
  // The mapping is kept while the position is inside both the window and the region. For a region
  // from 0 to 20000 with 16384-byte windows, reaching 16384 maps the second window and reaching
  // 20000 ends the transfer.
  if (position_ < window_offset_ + WindowSize && position_ < end_) return;
  Remap();
}

void FileMemoryMapBase::Remap() {
  window_offset_ = RoundDown(position_);
  // The old mapping is released only after the new one is in place.
  std::shared_ptr<MemoryBuffer> next;
  // At the region's end next stays null, so the move below clears window_.
  if (position_ < end_) next = Map(*file_, window_offset_);
  window_ = std::move(next);
}

FileMemoryMapReader::FileMemoryMapReader(const FileRegion& region) : FileMemoryMapBase(region) {
  Start();
}

std::shared_ptr<MemoryBuffer> FileMemoryMapReader::Map(File& file, uint64_t offset) {
  return file.MapForRead(offset, WindowSize);
}

FileMemoryMapWriter::FileMemoryMapWriter(const FileRegion& region) : FileMemoryMapBase(region) {
  Start();
}

std::shared_ptr<MemoryBuffer> FileMemoryMapWriter::Map(File& file, uint64_t offset) {
  return file.MapForWrite(offset, WindowSize);
}

}  // namespace Vardent
