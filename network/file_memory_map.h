// Sliding mapped windows over a file region, through which streams send and receive files.
#pragma once

#include <cstdint>
#include <memory>

#include "common/buffer.h"
#include "common/clock.h"
#include "common/file.h"

namespace Vardent {

// One aligned window of WindowSize bytes is mapped at a time, so a transfer
// of any size uses bounded address space; the socket reads from and writes
// to the page cache through it. Belongs to one operation, whose attempts
// never overlap, so it has no lock.
//
// The last window may reach past the end of the file; only bytes before the
// region's end are ever touched.
class FileMemoryMapBase {
 public:
  // Four pages.
  static const uint64_t WindowSize;
  // How long one attempt of a transfer moves windows before it gives its
  // I/O thread back, as if the socket would block; the next readiness
  // brings it on. A peer that keeps up would otherwise keep the thread's
  // other descriptors (a peer's state records among them) waiting for a
  // whole piece, however slowly its windows fault in.
  static constexpr Clock::duration kTurn = std::chrono::milliseconds(5);

  virtual ~FileMemoryMapBase() = default;
  FileMemoryMapBase(const FileMemoryMapBase&) = delete;
  FileMemoryMapBase& operator=(const FileMemoryMapBase&) = delete;

  // True once the position has reached the region's end (at once for an
  // empty region).
  bool IsDone() const { return !window_; }
  // Records `bytes` (more than 0) transferred from GetBuffer; moves the
  // window when the position leaves it. A window that cannot be mapped
  // throws the file's error.
  void Advance(uint64_t bytes);
  // An attempt begins its turn before it moves a byte, and yields once
  // TurnTaken holds after a step; every attempt moves at least one step.
  void BeginTurn() { turn_end_ = Clock::now() + kTurn; }
  bool TurnTaken() const { return Clock::now() >= turn_end_; }

 protected:
  explicit FileMemoryMapBase(const FileRegion& region);
  // Maps the first window; separate from the constructor, which cannot call
  // the derived Map.
  void Start();
  // The rest of the window from the position, cut at the region's end.
  MutableBuffer GetWindowRest() const;

 private:
  // The window of WindowSize bytes at `offset`.
  virtual std::shared_ptr<MemoryBuffer> Map(File& file, uint64_t offset) = 0;
  void Remap();

  std::shared_ptr<File> file_;
  uint64_t end_;       // absolute, just past the region
  uint64_t position_;  // absolute, the next byte to transfer
  uint64_t window_offset_;
  std::shared_ptr<MemoryBuffer> window_;  // empty when done
  Clock::time_point turn_end_;
};

class FileMemoryMapReader : public FileMemoryMapBase {
 public:
  // Throws the file's mapping error.
  explicit FileMemoryMapReader(const FileRegion& region);
  // Only while IsDone is false.
  ConstBuffer GetBuffer() const { return GetWindowRest(); }

 private:
  std::shared_ptr<MemoryBuffer> Map(File& file, uint64_t offset) override;
};

class FileMemoryMapWriter : public FileMemoryMapBase {
 public:
  // Throws the file's mapping error.
  explicit FileMemoryMapWriter(const FileRegion& region);
  // Only while IsDone is false.
  MutableBuffer GetBuffer() const { return GetWindowRest(); }

 private:
  std::shared_ptr<MemoryBuffer> Map(File& file, uint64_t offset) override;
};

}  // namespace Vardent
