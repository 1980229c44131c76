// File delegate: every operation reaches the target with its arguments, and results come back.
#include "common/file_delegate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/file_test_util.h"

namespace Vardent {
namespace {

// A mapping without memory behind it. The tests only compare the pointer to it and never touch its
// bytes.
class EmptyMapping final : public MemoryBuffer {
 public:
  EmptyMapping() : MemoryBuffer(nullptr, 0) {}
};

// Notes each call with its arguments and answers with values derived from them.
class RecordingFile final : public File {
 public:
  // The comma notes the call first and then yields the answer. The fixed answers 11, 12, 13 and 42
  // all differ, so a getter forwarded to the wrong operation gives a wrong number.
  uint64_t GetSize() override { return Note("GetSize"), 11; }
  uint64_t GetRealSize() override { return Note("GetRealSize"), 12; }
  void GetFileStat(FileStat& stat) override {
    Note("GetFileStat");
    // The result travels back through the reference, so a delegate that passed on a copy would
    // leave the caller's inode at 0.
    stat.inode = 13;
  }
  void Truncate(uint64_t size) override { Note("Truncate", size); }
  void Clone(const std::shared_ptr<File>& source) override {
    Note("Clone");
    // The pointer is kept because the noted text holds only the name. Through it the test can
    // check that the very same source arrived.
    clone_source_ = source;
  }
  void PunchHole(uint64_t offset, uint64_t length) override { Note("PunchHole", offset, length); }
  void Allocate(uint64_t offset, uint64_t length) override { Note("Allocate", offset, length); }
  AllocationMap GetAllocationMap(uint64_t begin, uint64_t end) override {
    Note("GetAllocationMap", begin, end);
    // The answer repeats the arguments, so a range with its ends swapped on the way would show in
    // the result as well as in the list of calls.
    return {{begin, end}};
  }
  void Advise(uint64_t offset, uint64_t length) override { Note("Advise", offset, length); }
  void Write(uint64_t offset, const ConstBuffer& data) override {
    Note("Write", offset, data.GetSize());
  }
  void SyncRange(uint64_t offset, uint64_t length) override { Note("SyncRange", offset, length); }
  uint64_t TryRead(uint64_t offset, const MutableBuffer& target) override {
    Note("TryRead", offset, target.GetSize());
    // Half of what was asked, 4 for a target of 8, so the answer cannot be mistaken for the
    // requested size. It also makes the exact read in the last test come up short. No byte is
    // written to the target.
    return target.GetSize() / 2;
  }
  void Flush() override { Note("Flush"); }
  std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length) override {
    Note("MapForRead", offset, length);
    // Both map operations hand out this one mapping, so only the noted names tell them apart.
    return mapping_;
  }
  std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t offset, uint64_t length) override {
    Note("MapForWrite", offset, length);
    return mapping_;
  }
  void SetXAttr(const std::string& name, const ConstBuffer& value) override {
    // Note takes nothing but numbers after its first argument, so the attribute name is joined to
    // the call text and the buffer is represented by its size.
    Note("SetXAttr " + name, value.GetSize());
  }
  void GetXAttr(const std::string& name, MutableBuffer& value) override {
    // Noted before the size is changed, so the list shows the 5 that the caller passed in and not
    // the 1 it gets back.
    Note("GetXAttr " + name, value.GetSize());
    value.SetSize(1);
  }
  void LockShared() override { Note("LockShared"); }
  void LockExclusive() override { Note("LockExclusive"); }
  void Unlock() override { Note("Unlock"); }
  int32_t GetPlatformHandle() override { return Note("GetPlatformHandle"), 42; }

  std::vector<std::string> calls_;
  std::shared_ptr<File> clone_source_;
  std::shared_ptr<MemoryBuffer> mapping_ = std::make_shared<EmptyMapping>();

 private:
  // Adds each number after a space, from left to right: Note("PunchHole", 1, 2) stores "PunchHole
  // 1 2", and a call without numbers stores the name alone.
  template <class... Numbers>
  void Note(const std::string& call, Numbers... numbers) {
    std::string text = call;
    ((text += " " + std::to_string(numbers)), ...);
    calls_.push_back(text);
  }
};

// The two numbers of each range differ, so arguments swapped by the delegate change the noted
// text. Results are checked at each call, arguments together at the end.
TEST(FileDelegateTest, ForwardsEveryOperation) {
  RecordingFile target;
  FileDelegateBase delegate(target);
  const auto source = std::make_shared<RecordingFile>();
  char bytes[8] = {};

  EXPECT_EQ(delegate.GetSize(), 11u);
  EXPECT_EQ(delegate.GetRealSize(), 12u);
  FileStat stat;
  delegate.GetFileStat(stat);
  EXPECT_EQ(stat.inode, 13u);
  delegate.Truncate(5);
  delegate.Clone(source);
  EXPECT_EQ(target.clone_source_, source);
  delegate.PunchHole(1, 2);
  delegate.Allocate(3, 4);
  EXPECT_EQ(delegate.GetAllocationMap(5, 6), (AllocationMap{{5, 6}}));
  delegate.Advise(7, 8);
  delegate.Write(9, ConstBuffer(bytes, 3));
  delegate.SyncRange(10, 11);
  EXPECT_EQ(delegate.TryRead(12, MutableBuffer(bytes, 8)), 4u);
  delegate.Flush();
  EXPECT_EQ(delegate.MapForRead(13, 14), target.mapping_);
  EXPECT_EQ(delegate.MapForWrite(15, 16), target.mapping_);
  delegate.SetXAttr("user.s", ConstBuffer(bytes, 2));
  // A named buffer, since GetXAttr takes it by non-const reference and changes its size.
  MutableBuffer value(bytes, 5);
  delegate.GetXAttr("user.g", value);
  EXPECT_EQ(value.GetSize(), 1u);  // the caller's buffer itself is adjusted
  delegate.LockShared();
  delegate.LockExclusive();
  delegate.Unlock();
  EXPECT_EQ(delegate.GetPlatformHandle(), 42);

  // Comparing the whole list also catches an operation that is forwarded twice, left out or sent
  // to another one.
  EXPECT_EQ(target.calls_, (std::vector<std::string>{"GetSize",
                                                     "GetRealSize",
                                                     "GetFileStat",
                                                     "Truncate 5",
                                                     "Clone",
                                                     "PunchHole 1 2",
                                                     "Allocate 3 4",
                                                     "GetAllocationMap 5 6",
                                                     "Advise 7 8",
                                                     "Write 9 3",
                                                     "SyncRange 10 11",
                                                     "TryRead 12 8",
                                                     "Flush",
                                                     "MapForRead 13 14",
                                                     "MapForWrite 15 16",
                                                     "SetXAttr user.s 2",
                                                     "GetXAttr user.g 5",
                                                     "LockShared",
                                                     "LockExclusive",
                                                     "Unlock",
                                                     "GetPlatformHandle"}));
}

// The exact read reaches the target through the forwarded TryRead, and the
// target's errors pass unchanged.
TEST(FileDelegateTest, ExactReadAndErrorsGoThroughTheTarget) {
  RecordingFile target;
  FileDelegateBase delegate(target);
  char bytes[8];
  // Read is not virtual: it runs in File and calls the virtual TryRead, which the delegate
  // forwards. The target answers 4 for the 8 bytes asked, so Read throws.
  const Error error = testing::ErrorOf([&] { delegate.Read(3, MutableBuffer(bytes, 8)); });
  // A single entry shows that the short read is not followed by a second attempt.
  EXPECT_EQ(target.calls_, std::vector<std::string>{"TryRead 3 8"});
  EXPECT_EQ(error.GetCode(), 0x980001u);
  EXPECT_STREQ(error.GetFunction().Get(), "Read");

  // Needs no members to be a usable class: the only pure virtual function of File is its
  // destructor, and the compiler supplies that one here.
  class Unsupported final : public File {};
  Unsupported bare;
  // The temporary delegate lives until the end of this statement, and bare outlives it. The error
  // comes from the default Flush of bare and passes through the delegate with its message and
  // function name unchanged.
  const Error passed = testing::ErrorOf([&] { FileDelegateBase(bare).Flush(); });
  EXPECT_STREQ(passed.GetMessage().Get(), "Operation is not supported.");
  EXPECT_STREQ(passed.GetFunction().Get(), "Flush");
}

}  // namespace
}  // namespace Vardent
