// Power cuts: every write, flush and name change of the journal is recorded;
// for each prefix of the record, what a cut there may leave (unflushed data
// and names dropped) is built in a fresh folder and must start and hold every
// transaction completed before the cut.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/dir.h"
#include "common/file_delegate.h"
#include "metadata_server/transactions_journal/journal_test_util.h"

namespace Vardent {
namespace {

namespace fs = std::filesystem;

using testing::AppendRecords;
using testing::HasRecord;
using testing::JournalModules;
using testing::PathOf;
using testing::TempDir;

// One recorded operation of the one folder the test uses.
struct Event {
  enum Kind { kOpen, kWrite, kTruncate, kFlush, kRename, kLink, kDelete, kDirFlush } kind;
  int file = -1;        // kOpen, kWrite, kTruncate, kFlush: the opened file's number
  std::string name;     // kOpen, kRename (from), kLink (new), kDelete
  std::string other;    // kRename (to), kLink (existing)
  int flags = 0;        // kOpen
  uint64_t offset = 0;  // kWrite; kTruncate: the size
  std::string data;     // kWrite
};

struct Log {
  std::vector<Event> events;
  int files = 0;
  // Transactions completed once the event of that number has happened.
  std::map<size_t, uint64_t> completed;
};

class RecordingFile final : public FileDelegateBase {
 public:
  RecordingFile(std::shared_ptr<File> target, Log& log, int number)
      : FileDelegateBase(*target), target_(std::move(target)), log_(log), number_(number) {}

  void Write(uint64_t offset, const ConstBuffer& data) override {
    log_.events.push_back({Event::kWrite, number_, "", "", 0, offset,
                           std::string(static_cast<const char*>(data.GetData()), data.GetSize())});
    FileDelegateBase::Write(offset, data);
  }
  void Truncate(uint64_t size) override {
    log_.events.push_back({Event::kTruncate, number_, "", "", 0, size, ""});
    FileDelegateBase::Truncate(size);
  }
  void Flush() override {
    log_.events.push_back({Event::kFlush, number_, "", "", 0, 0, ""});
    FileDelegateBase::Flush();
  }
  void Allocate(uint64_t, uint64_t) override { ADD_FAILURE() << "Allocate is not modelled"; }
  std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t, uint64_t) override {
    ADD_FAILURE() << "writing through a mapping is not modelled";
    return nullptr;
  }

 private:
  std::shared_ptr<File> target_;
  Log& log_;
  const int number_;
};

class RecordingDir final : public DirDelegate {
 public:
  RecordingDir(std::shared_ptr<Dir> target, Log& log) : DirDelegate(std::move(target)), log_(log) {}

  std::shared_ptr<File> OpenFile(const std::string& name, int flags) override {
    std::shared_ptr<File> file = DirDelegate::OpenFile(name, flags);
    const int number = log_.files++;
    log_.events.push_back({Event::kOpen, number, name, "", flags, 0, ""});
    return std::make_shared<RecordingFile>(std::move(file), log_, number);
  }
  void Rename(const std::string& from, const std::string& to,
              const std::shared_ptr<Dir>& destination) override {
    DirDelegate::Rename(from, to, destination);
    log_.events.push_back({Event::kRename, -1, from, to, 0, 0, ""});
  }
  void DeleteFile(const std::string& name) override {
    DirDelegate::DeleteFile(name);
    log_.events.push_back({Event::kDelete, -1, name, "", 0, 0, ""});
  }
  void Link(const std::string& new_name, const std::string& existing_name,
            const std::shared_ptr<Dir>& source) override {
    DirDelegate::Link(new_name, existing_name, source);
    log_.events.push_back({Event::kLink, -1, new_name, existing_name, 0, 0, ""});
  }
  void Flush() override {
    log_.events.push_back({Event::kDirFlush, -1, "", "", 0, 0, ""});
    DirDelegate::Flush();
  }

 private:
  Log& log_;
};

// The folder as the disk holds it: flushed contents under flushed names.
class DiskModel {
 public:
  // Files that were durable before the record began.
  explicit DiskModel(const std::map<std::string, std::string>& initial) {
    for (const auto& [name, content] : initial) {
      names_[name] = durable_names_[name] = NewInode(content);
      durable_[names_[name]] = content;
    }
  }

  void Apply(const Event& event) {
    switch (event.kind) {
      case Event::kOpen: {
        const auto found = names_.find(event.name);
        if (found == names_.end()) {
          names_[event.name] = NewInode("");
        } else if (event.flags & O_TRUNC) {
          current_[found->second].clear();
        }
        files_[event.file] = names_[event.name];
        break;
      }
      case Event::kWrite: {
        std::string& content = current_[files_.at(event.file)];
        if (content.size() < event.offset + event.data.size())
          content.resize(event.offset + event.data.size(), '\0');
        content.replace(event.offset, event.data.size(), event.data);
        break;
      }
      case Event::kTruncate:
        current_[files_.at(event.file)].resize(event.offset, '\0');
        break;
      case Event::kFlush:
        durable_[files_.at(event.file)] = current_[files_.at(event.file)];
        break;
      case Event::kRename:
        names_[event.other] = names_.at(event.name);
        names_.erase(event.name);
        break;
      case Event::kLink:
        names_[event.name] = names_.at(event.other);
        break;
      case Event::kDelete:
        names_.erase(event.name);
        break;
      case Event::kDirFlush:
        durable_names_ = names_;
        break;
    }
  }

  // Writes what a cut now leaves into `dir`.
  void Build(const std::string& dir) const {
    for (const auto& [name, inode] : durable_names_) {
      const auto content = durable_.find(inode);
      std::ofstream(dir + "/" + name, std::ios::binary)
          << (content == durable_.end() ? std::string() : content->second);
    }
  }

 private:
  int NewInode(const std::string& content) {
    current_[inodes_] = content;
    return inodes_++;
  }

  int inodes_ = 0;
  std::map<int, std::string> current_;
  std::map<int, std::string> durable_;
  std::map<std::string, int> names_;
  std::map<std::string, int> durable_names_;
  std::map<int, int> files_;  // opened file number -> inode
};

TEST(PowerCutTest, EveryCutStartsAndKeepsWhatWasCompleted) {
  TempDir dir;
  std::ofstream(dir / "journal");
  Log log;
  const TransactionsJournal::DirOpener recording = [&log](const std::string& path) {
    return std::shared_ptr<Dir>(std::make_shared<RecordingDir>(Dir::Make(path, false), log));
  };
  JournalModules modules(dir.Path());
  // What the writer does: records at the end of the journal, then completion.
  // The module learns of them only at its next start.
  auto write = [&](uint64_t first, uint64_t last) {
    const std::shared_ptr<Dir> folder = recording(dir.Path());
    AppendRecords(*folder->OpenFile("journal", O_RDWR), first, last);
    log.completed[log.events.size()] = last;
  };

  modules.Remake(recording).Start();  // fresh start
  write(1, 3);
  modules.Remake(recording).Start();
  modules.Journal().MakeSnapshot();
  write(4, 6);
  modules.Remake(recording).Start();
  write(7, 7);
  modules.Remake(recording).Start();
  modules.Journal().MakeSnapshot();
  write(8, 9);
  modules.Remake(recording).Start();
  ASSERT_EQ(modules.Journal().GetNextIndex(), 10u);

  uint64_t completed = 0;
  for (size_t cut = 0; cut <= log.events.size(); ++cut) {
    if (const auto found = log.completed.find(cut); found != log.completed.end())
      completed = found->second;
    SCOPED_TRACE("cut before event " + std::to_string(cut) + ", completed " +
                 std::to_string(completed));
    DiskModel model(std::map<std::string, std::string>{{"journal", ""}});
    for (size_t event = 0; event < cut; ++event) model.Apply(log.events[event]);
    TempDir image;
    model.Build(image.Path());
    JournalModules restarted(image.Path());
    try {
      restarted.Restart();
    } catch (const Error& error) {
      ADD_FAILURE() << ErrorToText(error);
      continue;
    }
    for (uint64_t index = 1; index <= completed; ++index)
      EXPECT_TRUE(HasRecord(restarted.Db(), PathOf(index))) << index;
    EXPECT_GE(restarted.Journal().GetNextIndex(), completed + 1);
  }
}

}  // namespace
}  // namespace Vardent
