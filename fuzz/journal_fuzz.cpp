// The journal reader at start over arbitrary bytes: header, records, and the
// hole and tail rules. A refused journal is left as it was; an accepted one
// is cut to its last good record, no more than a page buffer from the end,
// and starts again to the same state.
//
// The first input byte chooses the header: odd puts a valid header (naming a
// snapshot of the empty database, first index 1) before the rest, so that
// records are reached; even takes the input as the whole file. The folder
// lies under TMPDIR: /dev/shm keeps the fsyncs cheap.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/exception.h"
#include "fuzz/fuzz_check.h"
#include "logging_lib/xml_test_util.h"
#include "metadata_server/database/database.h"
#include "metadata_server/transaction_factory.h"
#include "metadata_server/transactions_journal/transactions_journal.h"

namespace {

namespace fs = std::filesystem;
using Vardent::TransactionsJournal;
using Vardent::Fuzz::Check;

struct Folder {
  std::string path;
  std::string snapshot;  // the name of the empty database's snapshot
  std::string header;    // a journal header naming it
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Configuration(const std::string& dir) {
  return "<MetadataServer><TransactionsJournal><SnapshotFile>" + dir +
         "/snapshot</SnapshotFile><JournalFile>" + dir +
         "/journal</JournalFile><FileSizeBase>1000000000</FileSizeBase></TransactionsJournal>"
         "<TransactionQueue><FarFlushDistance>1000000</FarFlushDistance></TransactionQueue>"
         "</MetadataServer>";
}

// What a start left: the next index and the data end, or the error code.
struct Outcome {
  uint32_t code = 0;
  uint64_t next = 0;
  uint64_t data_end = 0;
  uint64_t first = 0;
};

Outcome StartOnce(const std::string& dir) {
  Outcome outcome;
  // As in the service: the database, whose snapshot mapping calls back into
  // the journal, goes first.
  TransactionsJournal journal;
  Vardent::Database database;
  journal.LoadConfiguration(
      *LoggingLib::testing::ParseElement(Configuration(dir), "MetadataServer"));
  journal.SetTransactionFactory(&Vardent::MakeTransaction);
  try {
    journal.Start();
    outcome.next = journal.GetNextIndex();
    outcome.data_end = journal.GetDataEnd();
    outcome.first = journal.GetFirstIndex();
  } catch (const Vardent::Error& error) {
    outcome.code = error.GetCode();
    Check(outcome.code != 0, "a refusal has a code");
  }
  journal.Stop();
  return outcome;
}

const Folder& GetFolder() {
  static const Folder folder = [] {
    Folder made;
    std::string pattern = (fs::temp_directory_path() / "journal-fuzz-XXXXXX").string();
    Check(mkdtemp(pattern.data()) != nullptr, "a folder is made");
    made.path = pattern;
    std::ofstream(made.path + "/journal");
    Check(StartOnce(made.path).code == 0, "an empty journal alone starts");
    made.header = ReadAll(made.path + "/journal");
    Check(made.header.size() == TransactionsJournal::kPageSize, "a fresh journal is its header");
    for (const auto& entry : fs::directory_iterator(made.path)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("snapshot.", 0) == 0) made.snapshot = name;
    }
    Check(!made.snapshot.empty(), "a fresh start writes a snapshot");
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Folder& folder = GetFolder();
  for (const auto& entry : fs::directory_iterator(folder.path)) {
    if (entry.path().filename() != folder.snapshot) fs::remove_all(entry.path());
  }
  std::string journal = (data[0] & 1) != 0 ? folder.header : std::string();
  journal.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string path = folder.path + "/journal";
  std::ofstream(path, std::ios::binary) << journal;

  const Outcome first = StartOnce(folder.path);
  const std::string after = ReadAll(path);
  if (journal.empty()) {
    // Only the empty namespace's snapshot is beside it, which a first
    // journal names: the journal was emptied.
    Check(first.code == 0x98004F && after.empty(),
          "an empty journal beside the snapshot it named is refused");
    return 0;
  }
  if (first.code != 0) {
    Check(after == journal, "a refused journal is left as it was");
    return 0;
  }
  Check(journal.size() >= TransactionsJournal::kPageSize, "a started journal has a header");
  const bool version4 = journal.compare(16, 8, std::string("\x04\0\0\0\0\0\0\0", 8)) == 0;
  if (!version4) return 0;  // converted: a new journal began
  Check(first.data_end >= TransactionsJournal::kPageSize, "records follow the header");
  Check(journal.size() - first.data_end <= TransactionsJournal::kMaxTail,
        "at most a page buffer is cut");
  Check(after.size() == first.data_end, "the tail after the last record is cut");
  Check(after == journal.substr(0, first.data_end), "records up to the data end stay");
  uint64_t header_first = 0;
  std::memcpy(&header_first, journal.data() + 56, sizeof header_first);
  Check(first.first == header_first, "the first index is the header's");
  Check(first.next >= first.first, "the next index follows the first");

  const Outcome second = StartOnce(folder.path);
  Check(second.code == 0, "a started journal starts again");
  Check(second.next == first.next && second.data_end == first.data_end,
        "a second start reads the same records");
  Check(ReadAll(path) == after, "a second start changes nothing");
  return 0;
}
