// The abstract file's defaults, the exact read and the file region.
#include "common/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/exception.h"
#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "trace/formatter.h"

namespace Vardent {
namespace {

// Provides nothing: every operation is the default.
class BareFile final : public File {};

// Calls the operations on a class that overrides nothing and expects one and the same error from
// each, told apart only by the function name.
TEST(FileTest, EveryDefaultOperationIsNotSupported) {
  BareFile file;
  std::shared_ptr<File> other = std::make_shared<BareFile>();
  FileStat stat;
  char byte = 0;
  // One byte long, so that Read really has something to ask TryRead for.
  MutableBuffer target(&byte, 1);
  const struct {
    const char* function;
    std::function<void()> call;
  } cases[] = {
      {"GetSize", [&] { file.GetSize(); }},
      {"GetRealSize", [&] { file.GetRealSize(); }},
      {"GetFileStat", [&] { file.GetFileStat(stat); }},
      {"Truncate", [&] { file.Truncate(0); }},
      {"Clone", [&] { file.Clone(other); }},
      {"PunchHole", [&] { file.PunchHole(0, 1); }},
      {"Allocate", [&] { file.Allocate(0, 1); }},
      {"GetAllocationMap", [&] { file.GetAllocationMap(0, 1); }},
      {"Advise", [&] { file.Advise(0, 1); }},
      {"Write", [&] { file.Write(0, ConstBuffer(&byte, 1)); }},
      {"SyncRange", [&] { file.SyncRange(0, 1); }},
      {"TryRead", [&] { file.TryRead(0, target); }},
      {"Flush", [&] { file.Flush(); }},
      {"MapForRead", [&] { file.MapForRead(0, 1); }},
      {"MapForWrite", [&] { file.MapForWrite(0, 1); }},
      {"SetXAttr", [&] { file.SetXAttr("user.a", ConstBuffer(&byte, 1)); }},
      {"GetXAttr", [&] { file.GetXAttr("user.a", target); }},
      {"LockShared", [&] { file.LockShared(); }},
      {"LockExclusive", [&] { file.LockExclusive(); }},
      {"Unlock", [&] { file.Unlock(); }},
      {"GetPlatformHandle", [&] { file.GetPlatformHandle(); }},
      // The exact read reaches the default through TryRead.
      {"TryRead", [&] { file.Read(0, target); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    try {
      c.call();
      // ADD_FAILURE, unlike FAIL, does not return, so the remaining cases still run.
      ADD_FAILURE() << "nothing thrown";
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), 0x980001u);
      // For Read the expected name is TryRead: the error passes through the exact read unchanged.
      EXPECT_STREQ(error.GetFunction().Get(), c.function);
      EXPECT_STREQ(error.GetFile().Get(), "common/file");
      EXPECT_STREQ(error.GetMessage().Get(), "Operation is not supported.");
    }
  }
}

// Gives each test a fresh file holding the ten digits, so that a byte's value equals its offset
// and the expected lengths can be counted from 10.
class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::make_shared<LinuxFile>(dir_ / "data", O_RDWR | O_CREAT);
    file_->Write(0, ConstBuffer("0123456789", 10));
  }

  testing::TempDir dir_;
  // Declared after dir_ and therefore destroyed first: unless a test keeps another reference, the
  // file is closed before its directory object goes.
  std::shared_ptr<File> file_;
};

TEST_F(FileReadTest, ExactReadFailsOnTruncation) {
  char buffer[16] = {};
  file_->Read(2, MutableBuffer(buffer, 8));
  EXPECT_EQ(std::string(buffer, 8), "23456789");
  // Reading no bytes at the very end is a complete read and must not throw.
  file_->Read(10, MutableBuffer(buffer, 0));

  // TryRead reports the end of the file as a count of 0, where Read would treat the missing bytes
  // as an error.
  EXPECT_EQ(file_->TryRead(10, MutableBuffer(buffer, sizeof(buffer))), 0u);
  try {
    // From offset 4 there are 10 - 4 = 6 bytes, fewer than the 16 asked for. The message has to
    // give both numbers.
    file_->Read(4, MutableBuffer(buffer, sizeof(buffer)));
    FAIL() << "nothing thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980001u);
    EXPECT_STREQ(error.GetFunction().Get(), "Read");
    EXPECT_STREQ(error.GetFile().Get(), "common/file");
    EXPECT_NE(ErrorToText(error).find("Read 16 bytes from offset 4 return truncated read 6 bytes."),
              std::string::npos)
        << ErrorToText(error);
  }
}

TEST_F(FileReadTest, RegionRunsToTheEndOfTheFile) {
  // Without a length the region takes what is left: 10 - 3 = 7 bytes.
  const FileRegion middle(file_, 3);
  EXPECT_EQ(middle.GetFile(), file_);
  EXPECT_EQ(middle.GetOffset(), 3u);
  EXPECT_EQ(middle.GetLength(), 7u);
  // A start equal to the file size is still valid and gives an empty region.
  EXPECT_EQ(FileRegion(file_, 10).GetLength(), 0u);
  try {
    // One past the end has to be refused, since the unsigned difference 10 - 11 would wrap to a
    // huge length.
    FileRegion beyond(file_, 11);
    FAIL() << "nothing thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980001u);
    EXPECT_STREQ(error.GetFunction().Get(), "CheckedRegionLength");
    EXPECT_NE(ErrorToText(error).find("Region start 11 greater than file size 10."),
              std::string::npos)
        << ErrorToText(error);
  }
}

TEST_F(FileReadTest, BoundedRegionStaysWithinTheFile) {
  const FileRegion piece(file_, 3, 4);
  EXPECT_EQ(piece.GetOffset(), 3u);
  EXPECT_EQ(piece.GetLength(), 4u);
  // 3 + 7 = 10 ends exactly at the file size, the longest region allowed from this start.
  EXPECT_EQ(FileRegion(file_, 3, 7).GetLength(), 7u);
  EXPECT_EQ(FileRegion(file_, 10, 0).GetLength(), 0u);
  // 3 + 8 = 11 is one byte too far; the region is refused and not cut down to fit.
  const Error beyond = testing::ErrorOf([this] { FileRegion(file_, 3, 8); });
  EXPECT_EQ(beyond.GetCode(), 0x980001u);
  EXPECT_TRUE(testing::TextHas(beyond, "Region of 8 bytes at 3 ends beyond file size 10."));
  // The start is checked even for an empty region: 10 with length 0 is accepted above, 11 is not.
  EXPECT_EQ(testing::ErrorOf([this] { FileRegion(file_, 11, 0); }).GetCode(), 0x980001u);
}

}  // namespace
}  // namespace Vardent
