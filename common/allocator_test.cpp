// Heap blocks and heap buffers: ownership and the out-of-memory error.
#include "common/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "common/exception.h"

namespace Vardent {
namespace {

TEST(AllocatorTest, AllocatedBufferOwnsAWritableBlock) {
  // Destroyed through the base pointer: the sanitizer build reports a leak
  // or a bad free if the block is not released exactly once.
  std::unique_ptr<MemoryBuffer> buffer = std::make_unique<AllocatedBuffer>(64);
  ASSERT_NE(buffer->GetData(), nullptr);
  EXPECT_EQ(buffer->GetSize(), 64u);
  std::memset(buffer->GetData(), 0xAB, buffer->GetSize());
  EXPECT_EQ(static_cast<unsigned char*>(buffer->GetData())[63], 0xAB);
}

TEST(AllocatorTest, ConsumingTheOwnerStillFreesItsBlock) {
  AllocatedBuffer buffer(16);
  buffer.Cut(10);
  buffer.SetSize(1);
  EXPECT_EQ(buffer.GetSize(), 1u);
}

TEST(AllocatorTest, EmptyAllocatedBuffer) {
  AllocatedBuffer buffer(0);
  EXPECT_EQ(buffer.GetSize(), 0u);
}

// Checks the error in a child process: sanitizer allocators abort on a failed
// malloc unless told to return null, and they read that setting at start.
void AllocateTooMuchAndExit() {
  try {
    Allocate(std::numeric_limits<uint64_t>::max() / 2);
  } catch (const Error& error) {
    const bool as_expected =
        error.GetCode() == 0x98003Fu && error.GetLine() == 152u &&
        std::string(error.GetFile().Get()) == "common/allocator" &&
        std::string(error.GetFunction().Get()) == "Allocate" &&
        std::string(error.GetMessage().Get()) == "Memory allocation error: out of memory";
    std::exit(as_expected ? 0 : 2);
  }
  std::exit(1);
}

// Appends a sanitizer setting to an environment variable for the life of
// the object; death tests in "threadsafe" style re-run the binary with it.
class ScopedOption {
 public:
  ScopedOption(const char* name, const std::string& option) : name_(name) {
    const char* old = std::getenv(name);
    had_value_ = old != nullptr;
    if (had_value_) old_ = old;
    setenv(name, (old_ + ":" + option).c_str(), 1);
  }
  ~ScopedOption() {
    if (had_value_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_value_ = false;
  std::string old_;
};

TEST(AllocatorDeathTest, OutOfMemoryThrows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ScopedOption asan("ASAN_OPTIONS", "allocator_may_return_null=1");
  const ScopedOption tsan("TSAN_OPTIONS", "allocator_may_return_null=1");
  EXPECT_EXIT(AllocateTooMuchAndExit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Vardent
