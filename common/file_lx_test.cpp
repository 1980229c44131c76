// Linux file: open, reads and writes, sizes, mappings, locks, attributes, clone, allocation map.
#include "common/file_lx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_test_util.h"
#include "common/node_health_monitor.h"
#include "common/tracked_file.h"

namespace Vardent {
namespace {

using testing::CauseOf;
using testing::ErrorOf;
using testing::TextHas;

// Runs LinuxFile against real files in a temporary directory and checks both the effect of the
// calls and the exact code, function and message of their errors. Files are made through the
// fixture's Create and filled with Fill; a second descriptor or a raw stat serves as an
// independent view where one is needed. Extended attributes, cloning and extent maps depend on the
// file system, so those tests skip when the error shows that support is absent, and fail on other
// causes. This page size is the unit of the mapping offsets, stripes and holes below.
constexpr uint64_t kPage = 4096;

class LinuxFileTest : public ::testing::Test {
 protected:
  // O_EXCL makes a name usable once per directory, so a test cannot pick up an old file by
  // mistake. The result is typed as File, and calls go through the interface.
  std::shared_ptr<File> Create(const std::string& name) {
    return std::make_shared<LinuxFile>(dir_ / name, O_RDWR | O_CREAT | O_EXCL);
  }
  // One Write call with size copies of value; bytes outside the range are left alone, so a Fill
  // past the end leaves a hole before it.
  static void Fill(File& file, uint64_t offset, uint64_t size, char value) {
    const std::vector<char> data(size, value);
    file.Write(offset, ConstBuffer(data.data(), data.size()));
  }

  testing::TempDir dir_;
};

TEST_F(LinuxFileTest, OpenFailuresNameThePathFlagsAndCause) {
  Create("existing");
  // The colon in flags_text pins the end of the number, so that 0x2 cannot match a longer value.
  // O_RDWR, O_CREAT and O_EXCL give 0x2 + 0x40 + 0x80 = 0xC2.
  const struct {
    std::string path;
    int flags;
    const char* flags_text;
    int cause;
  } cases[] = {
      {dir_ / "missing", O_RDONLY, "0x0:", ENOENT},
      {dir_ / "existing", O_RDWR | O_CREAT | O_EXCL, "0xC2:", EEXIST},
      {dir_.Path(), O_RDWR, "0x2:", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Error error = ErrorOf([&] { LinuxFile file(c.path, c.flags); });
    EXPECT_EQ(error.GetCode(), 0x980001u);
    EXPECT_STREQ(error.GetFunction().Get(), "LinuxFile");
    EXPECT_STREQ(error.GetFile().Get(), "common/file_lx");
    // GetMessage gives the format with its placeholders unfilled; the filled-in text is looked up
    // with TextHas.
    EXPECT_STREQ(error.GetMessage().Get(), "Error on open file '%1%' with flags 0x%x2%: {%3%}");
    EXPECT_TRUE(TextHas(error, "Error on open file '" + c.path + "' with flags " + c.flags_text));
    EXPECT_TRUE(TextHas(error, strerror(c.cause)));
    // The system's reason travels as a nested error whose code is the errno value.
    const std::vector<Error> values = testing::ErrorValues(error);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].GetCode(), static_cast<uint32_t>(c.cause));
    EXPECT_STREQ(values[0].GetFunction().Get(), "LinuxFile");
  }
}

TEST_F(LinuxFileTest, WriteReadStatAndSpace) {
  const auto file = Create("data");
  Fill(*file, 0, 100, 'a');
  char buffer[100];
  EXPECT_EQ(file->TryRead(0, MutableBuffer(buffer, sizeof(buffer))), 100u);
  EXPECT_EQ(std::string(buffer, 100), std::string(100, 'a'));
  // Only 100 - 60 = 40 bytes are left, so the read comes back short without an error.
  EXPECT_EQ(file->TryRead(60, MutableBuffer(buffer, sizeof(buffer))), 40u);

  FileStat stat;
  file->GetFileStat(stat);
  struct stat system_stat;
  // The local variable named stat hides the function, hence the leading colons.
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &system_stat), 0);
  // The 0600 passed to open is still reduced by the umask of the process.
  EXPECT_EQ(system_stat.st_mode & 0777, 0600u & ~testing::Umask());
  EXPECT_EQ(stat.inode, system_stat.st_ino);
  EXPECT_EQ(stat.size, 100u);
  EXPECT_EQ(stat.link_count, 1u);
  EXPECT_NE(stat.inode, 0u);
  EXPECT_EQ(stat.allocated_size % 512, 0u);

  // Sparse: the logical size counts the hole, the real size does not.
  Fill(*file, 1 << 20, kPage, 'b');
  // Space may be assigned only at write-back, so the block count is settled before it is compared.
  file->Flush();
  EXPECT_EQ(file->GetSize(), (1u << 20) + kPage);
  EXPECT_LT(file->GetRealSize(), 64 * 1024u);

  file->PunchHole(1 << 20, kPage);
  EXPECT_EQ(file->GetSize(), (1u << 20) + kPage);
  // The buffer still holds 'a' from the reads above, so a zero here proves that the punched range
  // was read as zeros.
  EXPECT_EQ(file->TryRead(1 << 20, MutableBuffer(buffer, 1)), 1u);
  EXPECT_EQ(buffer[0], '\0');

  const uint64_t before = file->GetRealSize();
  // Allocates from 2 MiB to 3 MiB, beyond the end of the file: the real size grows by at least 1
  // MiB and the logical size moves to 3 MiB.
  file->Allocate(2 << 20, 1 << 20);
  EXPECT_GE(file->GetRealSize(), before + (1 << 20));
  EXPECT_EQ(file->GetSize(), 3u << 20);
  file->Advise(0, 0);
  file->SyncRange(0, 0);
  file->Truncate(10);
  EXPECT_EQ(file->GetSize(), 10u);
  EXPECT_GE(file->GetPlatformHandle(), 0);
}

TEST_F(LinuxFileTest, FailedSystemCallsNameTheOperationAndCause) {
  Create("data");
  // Opened read-only, so that the modifying calls in the first four cases are refused by the
  // kernel.
  const auto file = std::make_shared<LinuxFile>(dir_ / "data", O_RDONLY);
  char byte = 'x';
  // The expected name is that of the method that made the system call, which is why GetSize and
  // GetRealSize are listed under GetFileStat.
  const struct {
    const char* function;
    std::function<void()> call;
  } cases[] = {
      {"Write", [&] { file->Write(0, ConstBuffer(&byte, 1)); }},
      {"Truncate", [&] { file->Truncate(1); }},
      {"Allocate", [&] { file->Allocate(0, 1); }},
      {"PunchHole", [&] { file->PunchHole(0, 1); }},
      // A closed descriptor fails every call; Advise reports a returned number.
      {"GetFileStat", [&] { LinuxFile(-1).GetSize(); }},
      {"GetFileStat", [&] { LinuxFile(-1).GetRealSize(); }},
      {"GetFileStat",
       [&] {
         FileStat stat;
         LinuxFile(-1).GetFileStat(stat);
       }},
      {"Clone", [&] { LinuxFile(-1).Clone(file); }},
      {"GetAllocationMap", [&] { LinuxFile(-1).GetAllocationMap(0, 1); }},
      {"Advise", [&] { LinuxFile(-1).Advise(0, 1); }},
      {"SyncRange", [&] { LinuxFile(-1).SyncRange(0, 1); }},
      {"TryRead", [&] { LinuxFile(-1).TryRead(0, MutableBuffer(&byte, 1)); }},
      {"Flush", [&] { LinuxFile(-1).Flush(); }},
      {"SetXAttr", [&] { LinuxFile(-1).SetXAttr("user.a", ConstBuffer(&byte, 1)); }},
      {"GetXAttr",
       [&] {
         // GetXAttr takes a non-const reference and may resize it, so a temporary will not do
         // here.
         MutableBuffer value(&byte, 1);
         LinuxFile(-1).GetXAttr("user.a", value);
       }},
      {"LockShared", [&] { LinuxFile(-1).LockShared(); }},
      {"LockExclusive", [&] { LinuxFile(-1).LockExclusive(); }},
      {"Unlock", [&] { LinuxFile(-1).Unlock(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    const Error error = ErrorOf(c.call);
    EXPECT_EQ(error.GetCode(), 0x980001u);
    EXPECT_STREQ(error.GetFunction().Get(), c.function);
    EXPECT_STREQ(error.GetFile().Get(), "common/file_lx");
    EXPECT_STREQ(error.GetMessage().Get(), "System call failed with error: %1%.");
    EXPECT_GT(CauseOf(error), 0);
    // The cause is the one every failed system call carries.
    const std::vector<Error> values = testing::ErrorValues(error);
    ASSERT_EQ(values.size(), 1u);
    // The nested cause is created in the common throwing function, so its site is the same for
    // each case, while the outer error names the operation.
    EXPECT_STREQ(values[0].GetFunction().Get(), "ThrowApiFail");
    EXPECT_STREQ(values[0].GetFile().Get(), "common/exception");
    // Pins the line number that ThrowApiFail reports for the cause; a change to that number has to
    // be made here too.
    EXPECT_EQ(values[0].GetLine(), 450u);
  }
}

// A write cut short by the file-size limit must not look like success.
TEST_F(LinuxFileTest, ShortWriteIsNeverSuccess) {
  const auto file = Create("data");
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, saved_action;
  // By default SIGXFSZ would kill the process at the limit; ignored, it lets pwrite return EFBIG.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved_action), 0);
  rlimit limited = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. The limit is
  // 4096 + 100 = 4196 bytes.
  limited.rlim_cur = kPage + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);

  const std::vector<char> data(2 * kPage, 'w');
  // Of the 8192 bytes the first pwrite stores 4196. Write goes on with the other 3996 at offset
  // 4196, and that call fails with EFBIG.
  const Error error = ErrorOf([&] { file->Write(0, ConstBuffer(data.data(), data.size())); });

  // The limit and the signal action hold for the whole process, so both are put back before the
  // checks.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &saved_action, nullptr);
  EXPECT_EQ(error.GetCode(), 0x980001u);
  EXPECT_STREQ(error.GetFunction().Get(), "Write");
  EXPECT_EQ(CauseOf(error), EFBIG);
  // The part written before the failure stays in the file; Write does not roll it back.
  EXPECT_EQ(file->GetSize(), kPage + 100);
}

TEST_F(LinuxFileTest, MappingsRoundTripAndOutliveTheFile) {
  auto file = Create("data");
  // Gives the file both pages before mapping; a store to a page beyond the end would raise SIGBUS.
  file->Truncate(2 * kPage);
  {
    const auto writable = file->MapForWrite(0, 2 * kPage);
    ASSERT_EQ(writable->GetSize(), 2 * kPage);
    // Writes into the second page, so the check covers an offset within the mapping and not just
    // its start.
    memcpy(static_cast<char*>(writable->GetData()) + kPage, "mapped", 6);
  }
  char buffer[6];
  file->Read(kPage, MutableBuffer(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer, 6), "mapped");

  // Done before MapForRead, because it is unspecified whether a private mapping shows later
  // changes to the file.
  Fill(*file, 0, 5, 'r');
  const auto readable = file->MapForRead(0, kPage);
  // Drops the only reference and closes the descriptor; the kernel keeps the mapping valid until
  // munmap.
  file.reset();
  EXPECT_EQ(std::string(static_cast<const char*>(readable->GetData()), 5), "rrrrr");
}

TEST_F(LinuxFileTest, BadMappingsFail) {
  const auto file = Create("data");
  file->Truncate(2 * kPage);
  // Offset 1 is not a multiple of the page size, and length 0 is not allowed; mmap answers both
  // with EINVAL.
  for (const auto& range : {std::pair<uint64_t, uint64_t>{1, kPage}, {0, 0}}) {
    const Error error = ErrorOf([&] { file->MapForRead(range.first, range.second); });
    EXPECT_EQ(error.GetCode(), 0x9800E6u);
    EXPECT_STREQ(error.GetFunction().Get(), "MappedBuffer");
    EXPECT_STREQ(error.GetMessage().Get(), "Error on file mmap: {%1%}.");
    EXPECT_EQ(CauseOf(error), EINVAL);
  }
}

TEST_F(LinuxFileTest, LocksConflictBetweenDescriptors) {
  const auto first = Create("lock");
  // A second open gives a separate open file description, without which the two locks could not
  // conflict. Read access is enough for flock.
  const auto second = std::make_shared<LinuxFile>(dir_ / "lock", O_RDONLY);
  first->LockShared();
  second->LockShared();  // shared locks coexist
  second->Unlock();

  // Turns the shared lock of first into an exclusive one. It would wait forever if second had not
  // unlocked before.
  first->LockExclusive();
  std::atomic<bool> granted{false};
  // LockShared blocks while first holds the exclusive lock, so it needs a thread of its own.
  std::thread waiter([&] {
    second->LockShared();
    granted = true;
    second->Unlock();
  });
  // Gives the waiter time to reach the lock. A slow thread cannot fail the check: granted stays
  // false as long as the exclusive lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(granted.load());
  // Must come before join, or the waiter would never get its lock and the test would hang.
  first->Unlock();
  waiter.join();
  EXPECT_TRUE(granted.load());
}

TEST_F(LinuxFileTest, ExtendedAttributes) {
  const auto file = Create("data");
  const std::string value = "attribute value";
  // Success and failure are both acceptable here: a default Error, with code 0, stands for
  // success.
  const Error unsupported = [&] {
    try {
      file->SetXAttr("user.corvane", ConstBuffer(value.data(), value.size()));
    } catch (const Error& error) {
      return error;
    }
    return Error();
  }();
  if (unsupported.GetCode() != 0) {
    // Only EOPNOTSUPP counts as a reason to skip; another cause fails the test.
    ASSERT_EQ(CauseOf(unsupported), EOPNOTSUPP) << ErrorToText(unsupported);
    EXPECT_STREQ(unsupported.GetFunction().Get(), "SetXAttr");
    GTEST_SKIP() << "the file system has no user extended attributes: " << ErrorToText(unsupported);
  }

  // The same name and value again: the second call must fail, even though it would change nothing.
  const Error exists =
      ErrorOf([&] { file->SetXAttr("user.corvane", ConstBuffer(value.data(), value.size())); });
  EXPECT_STREQ(exists.GetFunction().Get(), "SetXAttr");
  EXPECT_EQ(CauseOf(exists), EEXIST);

  MutableBuffer query;
  // An empty buffer, so only the length of the value, 15, comes back.
  file->GetXAttr("user.corvane", query);
  EXPECT_EQ(query.GetSize(), value.size());

  char buffer[64];
  MutableBuffer longer(buffer, sizeof(buffer));
  // The buffer of 64 bytes is cut to the 15 bytes of the value, which the string below relies on.
  file->GetXAttr("user.corvane", longer);
  EXPECT_EQ(std::string(buffer, longer.GetSize()), value);

  MutableBuffer missing(buffer, sizeof(buffer));
  const Error error = ErrorOf([&] { file->GetXAttr("user.missing", missing); });
  EXPECT_STREQ(error.GetFunction().Get(), "GetXAttr");
  EXPECT_EQ(CauseOf(error), ENODATA);
}

// The source is taken through its descriptor, so a wrapped file serves too.
TEST_F(LinuxFileTest, CloneFromAWrappedSource) {
  const auto source = std::make_shared<TrackedFile>(
      Create("source"), std::make_shared<Schedule::NullStatisticsAccountant>());
  Fill(*source, 0, 3 * kPage, 'c');
  const auto copy = Create("copy");
  try {
    copy->Clone(source);
  } catch (const Error& error) {
    EXPECT_STREQ(error.GetFunction().Get(), "Clone");
    EXPECT_STREQ(error.GetMessage().Get(), "System call failed with error: %1%.");
    const int cause = CauseOf(error);
    // These causes mean that the file system cannot share the blocks; anything else is a real
    // failure.
    ASSERT_TRUE(cause == EOPNOTSUPP || cause == EXDEV || cause == EINVAL || cause == ENOTTY)
        << ErrorToText(error);
    EXPECT_TRUE(TextHas(error, std::string("(ThrowApiFail) ") + strerror(cause)));
    GTEST_SKIP() << "the file system cannot clone: " << ErrorToText(error);
  }
  EXPECT_EQ(copy->GetSize(), 3 * kPage);
  char buffer[8];
  // Reads from the last of the three pages, so a clone of only the first part would be noticed.
  copy->Read(2 * kPage, MutableBuffer(buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(buffer, 8), std::string(8, 'c'));
}

class AllocationMapTest : public LinuxFileTest {
 protected:
  // Skips when the file system has no extent map.
  bool Supported(File& file) {
    try {
      // One byte is enough as a probe: the request fails as a whole if the file system does not
      // support it.
      file.GetAllocationMap(0, 1);
      return true;
    } catch (const Error& error) {
      EXPECT_EQ(CauseOf(error), EOPNOTSUPP) << ErrorToText(error);
      EXPECT_STREQ(error.GetFunction().Get(), "GetAllocationMap");
      // Kept for the caller, because GTEST_SKIP only leaves the function it stands in and so
      // belongs in the test body.
      skip_reason_ = ErrorToText(error);
      return false;
    }
  }
  std::string skip_reason_;
};

TEST_F(AllocationMapTest, MapsDataAndClipsToTheRange) {
  const auto file = Create("sparse");
  if (!Supported(*file)) GTEST_SKIP() << "no extent map: " << skip_reason_;
  Fill(*file, 0, kPage, 'a');
  Fill(*file, 16 * kPage, 2 * kPage, 'b');
  // Leaves data in page 0 and in pages 16 and 17, with holes elsewhere up to page 64.
  file->Truncate(64 * kPage);
  // Without it the data might not have its extents on disk yet.
  file->Flush();

  EXPECT_TRUE(file->GetAllocationMap(5, 5).empty());
  // The end is exclusive: the range stops exactly where the second block of data starts, so only
  // the hole is seen.
  EXPECT_TRUE(file->GetAllocationMap(kPage, 16 * kPage).empty());
  EXPECT_EQ(file->GetAllocationMap(0, 64 * kPage),
            (AllocationMap{{0, kPage}, {16 * kPage, 18 * kPage}}));
  // Begin cuts the first extent to start at 100, and end cuts the second after its first page, at
  // 17 * 4096 = 69632.
  EXPECT_EQ(file->GetAllocationMap(100, 17 * kPage),
            (AllocationMap{{100, kPage}, {16 * kPage, 17 * kPage}}));
}

TEST_F(AllocationMapTest, ManyExtentsTakeSeveralRequests) {
  const auto file = Create("striped");
  if (!Supported(*file)) GTEST_SKIP() << "no extent map: " << skip_reason_;
  // With 128 extents to a request, the remaining 12 need a second one.
  constexpr uint64_t kStripes = 140;  // more than one request holds
  AllocationMap expected;
  for (uint64_t i = 0; i < kStripes; ++i) {
    // Every other page stays a hole, which keeps neighbouring stripes from joining into one
    // extent. Stripe 1 covers bytes 8192 to 12288.
    Fill(*file, 2 * i * kPage, kPage, 's');
    expected.emplace_back(2 * i * kPage, (2 * i + 1) * kPage);
  }
  file->Flush();
  EXPECT_EQ(file->GetAllocationMap(0, 2 * kStripes * kPage), expected);
}

}  // namespace
}  // namespace Vardent
