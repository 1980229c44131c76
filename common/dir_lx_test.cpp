// Linux directory: opening and creating, enumeration, files, renames, links, deletion, statistics.
#include "common/dir_lx.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"

namespace Vardent {
namespace {

using testing::CauseOf;
using testing::ErrorOf;
using testing::TextHas;

// Gives each test a temporary directory opened as `dir_`. Files are made through `dir_` but read
// back by path, so a name that landed in the wrong directory would show. Failures are caught as
// Error values, whose code, function, cause and text are then compared.
class LinuxDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = Dir::Make(temp_.Path(), false); }

  // A multiset ignores the system's order yet still shows an entry reported twice.
  std::multiset<std::string> Entries(Dir& dir) {
    std::multiset<std::string> names;
    dir.EnumEntries([&names](const std::string& name) { names.insert(name); });
    return names;
  }
  void MakeFile(const std::string& name, const std::string& content) {
    // O_EXCL makes a test fail if it reuses a name by mistake.
    dir_->OpenFile(name, O_RDWR | O_CREAT | O_EXCL)
        ->Write(0, ConstBuffer(content.data(), content.size()));
  }
  std::string Content(const std::string& path) {
    LinuxFile file(path, O_RDONLY);
    std::string content(file.GetSize(), '\0');
    file.Read(0, MutableBuffer(content.data(), content.size()));
    return content;
  }
  // The iterator's own descriptor is counted as well. It adds the same one each time, so two
  // counts can be compared.
  static int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  }

  // Declared before `dir_` and so destroyed after it: the directory is closed before its temporary
  // path object goes.
  testing::TempDir temp_;
  std::shared_ptr<Dir> dir_;
};

TEST_F(LinuxDirTest, MakeOpensOrCreates) {
  const std::string path = temp_ / "made";
  const Error missing = ErrorOf([&] { Dir::Make(path, false); });
  EXPECT_EQ(missing.GetCode(), 0x980057u);
  EXPECT_STREQ(missing.GetFunction().Get(), "Make");
  EXPECT_STREQ(missing.GetFile().Get(), "common/dir_lx");
  EXPECT_TRUE(TextHas(missing, "Directory '" + path + "' doesn't exist"));

  const auto made = Dir::Make(path, true);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // mkdir applies the umask, so the expected mode must too: with 022, 0770 becomes 0750.
  EXPECT_EQ(info.st_mode & 0777, 0770u & ~testing::Umask());
  EXPECT_GE(made->GetPlatformHandle(), 0);
  Dir::Make(path, true);  // already there
  Dir::Make(path, false);

  MakeFile("plain", "x");
  // Both cases run with `create` set. "no/child" lacks its parent, so mkdir fails; "plain" is a
  // file, so the first open gives ENOTDIR and mkdir is never tried.
  const struct {
    std::string path;
    uint32_t code;
    int cause;
    std::string text;
  } failures[] = {
      {temp_ / "no/child", 0x98000D, ENOENT,
       "while creating directory '" + (temp_ / "no/child") + "'."},
      {temp_ / "plain", 0x980010, ENOTDIR, "while opening directory '" + (temp_ / "plain") + "'."},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    const Error error = ErrorOf([&] { Dir::Make(f.path, true); });
    EXPECT_EQ(error.GetCode(), f.code);
    EXPECT_STREQ(error.GetFunction().Get(), "Make");
    EXPECT_STREQ(error.GetFile().Get(), "common/dir_lx");
    EXPECT_EQ(CauseOf(error), f.cause);
    EXPECT_TRUE(TextHas(error, f.text));
    // The cause names the operation that failed.
    const std::vector<Error> values = testing::ErrorValues(error);
    // Must stop the test here, because values[0] of an empty vector is undefined.
    ASSERT_FALSE(values.empty());
    EXPECT_STREQ(values[0].GetFunction().Get(), "Make");
    EXPECT_STREQ(values[0].GetFile().Get(), "common/dir_lx");
  }
}

TEST_F(LinuxDirTest, EnumeratesEveryEntryFromTheStart) {
  EXPECT_EQ(Entries(*dir_), (std::multiset<std::string>{".", ".."}));
  MakeFile("a", "");
  MakeFile("b", "");
  ASSERT_EQ(mkdir((temp_ / "sub").c_str(), 0700), 0);
  const std::multiset<std::string> expected{".", "..", "a", "b", "sub"};
  EXPECT_EQ(Entries(*dir_), expected);
  // A second pass must see the same entries; with a shared read position it would start at the end
  // and find none.
  EXPECT_EQ(Entries(*dir_), expected);

  // A throwing callback ends the enumeration; the stream is closed and the
  // exception passes unchanged.
  const int descriptors = OpenDescriptors();
  int calls = 0;
  EXPECT_THROW(dir_->EnumEntries([&calls](const std::string&) {
    ++calls;
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  // An empty function throws at the first entry and takes the same way out as the callback above.
  EXPECT_THROW(dir_->EnumEntries({}), std::bad_function_call);
  // Compared after both throwing runs, so a stream leaked by either would raise the count.
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(LinuxDirTest, OpensAndCreatesFiles) {
  auto file = dir_->OpenFile("new", O_RDWR | O_CREAT | O_EXCL);
  file->Write(0, ConstBuffer("abc", 3));
  struct stat info;
  ASSERT_EQ(stat((temp_ / "new").c_str(), &info), 0);
  // No umask term here: the usual masks clear only group and other bits, which 0600 doesn't have.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Files stay usable after their directory is gone.
  dir_.reset();
  char buffer[3];
  file->Read(0, MutableBuffer(buffer, 3));
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // The cases below need an open directory again.
  dir_ = Dir::Make(temp_.Path(), false);

  const struct {
    std::string name;
    int flags;
    uint32_t code;
    int cause;
    std::string flags_text;
  } failures[] = {
      {"new", O_RDWR | O_CREAT | O_EXCL, 0x98009E, EEXIST, "0xC2"},
      {"missing", O_RDONLY, 0x980001, ENOENT, "0x0"},
  };
  // The flags appear in hex: O_RDWR 0x2, O_CREAT 0x40 and O_EXCL 0x80 give 0xC2.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    const Error error = ErrorOf([&] { dir_->OpenFile(f.name, f.flags); });
    EXPECT_EQ(error.GetCode(), f.code);
    EXPECT_STREQ(error.GetFunction().Get(), "OpenFile");
    EXPECT_EQ(CauseOf(error), f.cause);
    EXPECT_TRUE(TextHas(error, "while opening file '" + f.name + "' with flags " + f.flags_text));
  }
}

TEST_F(LinuxDirTest, OutOfDescriptorsIsTemporary) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  MakeFile("file", "");
  std::vector<std::shared_ptr<File>> held;
  rlimit limited = saved;
  // Leaves room for a few more files. With descriptors 0 to 4 open, the count is 6 including the
  // iterator's, the limit is 10, and 5 to 9 can still be opened; the sixth attempt fails, well
  // within the loop's 16. Only the soft limit moves, so it can be raised again.
  limited.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
  Error error;
  for (int i = 0; i < 16 && error.GetCode() == 0; ++i) {
    try {
      held.push_back(dir_->OpenFile("file", O_RDONLY));
    } catch (const Error& caught) {
      // Kept for later, since the limit has to be restored before anything is checked.
      error = caught;
    }
  }
  // Frees the descriptors and lifts the limit first, so that neither reporting a failure nor later
  // tests run short.
  held.clear();
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(error.GetCode(), 0x980003u);
  EXPECT_EQ(CauseOf(error), EMFILE);
}

TEST_F(LinuxDirTest, RenameReplacesAndMoves) {
  MakeFile("from", "one");
  MakeFile("to", "two");
  dir_->Rename("from", "to", nullptr);
  // "to" held "two" before, so this shows the old file was replaced.
  EXPECT_EQ(Content(temp_ / "to"), "one");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "from"));

  const auto other = Dir::Make(temp_ / "other", true);
  dir_->Rename("to", "moved", other);
  EXPECT_EQ(Content(temp_ / "other/moved"), "one");

  const Error error = ErrorOf([&] { dir_->Rename("gone", "x", nullptr); });
  EXPECT_EQ(error.GetCode(), 0x980013u);
  EXPECT_STREQ(error.GetFunction().Get(), "Rename");
  EXPECT_EQ(CauseOf(error), ENOENT);
  EXPECT_TRUE(TextHas(error, "while renaming file 'gone' to 'x'."));
}

TEST_F(LinuxDirTest, LinkMakesASecondName) {
  MakeFile("original", "data");
  dir_->Link("second", "original", nullptr);
  EXPECT_EQ(Content(temp_ / "second"), "data");
  FileStat stat;
  LinuxFile(temp_ / "original", O_RDONLY).GetFileStat(stat);
  // "original" and "second" are two names of one file; "third" is made only afterwards.
  EXPECT_EQ(stat.link_count, 2u);

  const auto other = Dir::Make(temp_ / "other", true);
  // Called on the directory that receives the new name, with the one holding the existing name as
  // the argument.
  other->Link("third", "original", dir_);
  EXPECT_EQ(Content(temp_ / "other/third"), "data");

  // Refused even though both names already belong to the same file.
  const Error exists = ErrorOf([&] { dir_->Link("second", "original", nullptr); });
  EXPECT_EQ(exists.GetCode(), 0x98009Eu);
  EXPECT_STREQ(exists.GetFunction().Get(), "Link");
  EXPECT_EQ(CauseOf(exists), EEXIST);
  EXPECT_TRUE(
      TextHas(exists, "Can't link file 'original' to 'second. Destination path already exists"));

  const Error missing = ErrorOf([&] { dir_->Link("fourth", "gone", nullptr); });
  EXPECT_EQ(missing.GetCode(), 0x980013u);
  EXPECT_TRUE(TextHas(missing, "while linking file 'gone' to 'fourth'."));
}

TEST_F(LinuxDirTest, DeleteOfAMissingNameSucceeds) {
  MakeFile("doomed", "");
  dir_->DeleteFile("doomed");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "doomed"));
  // The name is already gone, so unlinkat reports ENOENT, which DeleteFile takes as success.
  dir_->DeleteFile("doomed");

  ASSERT_EQ(mkdir((temp_ / "sub").c_str(), 0700), 0);
  // Only a missing name is forgiven; a directory gives EISDIR on Linux and is reported.
  const Error error = ErrorOf([&] { dir_->DeleteFile("sub"); });
  EXPECT_EQ(error.GetCode(), 0x98000Bu);
  EXPECT_STREQ(error.GetFunction().Get(), "DeleteFile");
  EXPECT_EQ(CauseOf(error), EISDIR);
  EXPECT_TRUE(TextHas(error, "while deleting file 'sub'."));
}

TEST_F(LinuxDirTest, FileSystemStatisticsAndFlush) {
  FSStatistics statistics;
  dir_->GetFSStatistics(statistics);
  struct statvfs expected;
  ASSERT_EQ(statvfs(temp_.Path().c_str(), &expected), 0);
  // The total can be compared exactly, while free space changes as other programs write, so
  // `available` is only checked against its upper bound.
  EXPECT_EQ(statistics.total, static_cast<uint64_t>(expected.f_frsize) * expected.f_blocks);
  EXPECT_GT(statistics.total, 0u);
  EXPECT_LE(statistics.available, statistics.total);
  // Passes by not throwing; an exception leaving the test body counts as a failure.
  dir_->Flush();
}

}  // namespace
}  // namespace Vardent
