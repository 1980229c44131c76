// A file wrapper that times its disk operations for the node's health rating.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/file_delegate.h"
#include "common/node_health_monitor.h"

namespace Vardent {

// Times each data transfer and metadata change of the tracked file and reports
// it, with its task name, kind and data size, to the accountant, also when the
// operation fails. Size queries, allocation, advice, mappings and locks pass
// through untimed. No lock of its own: each call has its own timer.
class TrackedFile final : public FileDelegateBase {
 public:
  // Neither pointer may be empty.
  TrackedFile(std::shared_ptr<File> file,
              std::shared_ptr<Schedule::StatisticsAccountant> accountant);

  void Truncate(uint64_t size) override;
  void Clone(const std::shared_ptr<File>& source) override;
  void PunchHole(uint64_t offset, uint64_t length) override;
  AllocationMap GetAllocationMap(uint64_t begin, uint64_t end) override;
  void Write(uint64_t offset, const ConstBuffer& data) override;
  void SyncRange(uint64_t offset, uint64_t length) override;
  // Reports the size asked for, not the count read.
  uint64_t TryRead(uint64_t offset, const MutableBuffer& target) override;
  void Flush() override;
  void FlushData() override;
  void SetXAttr(const std::string& name, const ConstBuffer& value) override;
  // Reports the buffer's size on entry.
  void GetXAttr(const std::string& name, MutableBuffer& value) override;

 private:
  // Starts timing one task; the task ends when the timer is released.
  std::shared_ptr<Schedule::TaskTimer> StartTask(const char* name, int64_t kind,
                                                 uint64_t data_size);

  // Declared first so that the accountant is released before the file.
  std::shared_ptr<File> file_;
  std::shared_ptr<Schedule::StatisticsAccountant> accountant_;
};

}  // namespace Vardent
