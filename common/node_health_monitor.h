// Timing of disk tasks for the node's health rating: task description, accountant and timer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Vardent::Schedule {

// Kinds of a timed task.
constexpr int64_t kTaskKindDataTransfer = 0;       // moves file data
constexpr int64_t kTaskKindMetadataOperation = 1;  // changes or asks file metadata

// What one timed task is.
struct TaskAttributes {
  std::string name;
  int64_t kind = kTaskKindDataTransfer;
};

// Times one task from its creation; releasing its last owner ends the task and
// reports name, kind, start, end and data size to the accountant's monitor.
class TaskTimer {
 public:
  // The task's amount of data in bytes.
  virtual void SetDataSize(uint64_t size) = 0;
  // Reports the task; never throws.
  virtual ~TaskTimer() = default;
};

// Hands out timers; called from any thread. May throw while its monitor is
// being destroyed.
class StatisticsAccountant {
 public:
  virtual std::shared_ptr<TaskTimer> CreateTimer(const TaskAttributes& attributes) = 0;
  virtual ~StatisticsAccountant() = default;
};

// A timer that records nothing.
class NullTaskTimer final : public TaskTimer {
 public:
  void SetDataSize(uint64_t) override {}
};

// An accountant whose timers record nothing; they hold no state, so one is
// shared by every call.
class NullStatisticsAccountant final : public StatisticsAccountant {
 public:
  std::shared_ptr<TaskTimer> CreateTimer(const TaskAttributes&) override {
    static const std::shared_ptr<TaskTimer> timer = std::make_shared<NullTaskTimer>();
    return timer;
  }
};

}  // namespace Vardent::Schedule
