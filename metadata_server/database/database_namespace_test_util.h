// Test helpers for the namespace handlers: a small namespace with fragments,
// lock leases and chunk holders, its whole state as comparable text and
// bytes, and a table runner that applies each case to memory and to stored
// records.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metadata_server/database/database.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/storage/servers_monitor.h"

namespace Vardent::testing {

constexpr int64_t kSecond = 1'000'000'000;
// The transaction time of every case.
constexpr uint64_t kTime = 9;

// The lease clock of the namespace's lock monitor.
inline int64_t lease_now_ns = 1000 * kSecond;
inline Clock::time_point LeaseNow() { return Clock::time_point(Clock::duration(lease_now_ns)); }

inline std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// "size fs n/k/q mtime/ctime L<level> [id:physical ...] {lock ids}", times
// of a placeholder as "P".
inline std::string Describe(FileRef const& record) {
  const Metadata::File file =
      record.file != nullptr ? *record.file : Metadata::File(*record.stored);
  auto time = [](uint64_t t) {
    return t == Metadata::kPlaceholderTime ? std::string("P") : std::to_string(t);
  };
  std::string text = std::to_string(file.logicalSize) + " " + std::to_string(file.fragmentSize) +
                     " " + std::to_string(file.n) + "/" + std::to_string(file.k) + "/" +
                     std::to_string(file.q) + " " + time(file.modificationTime) + "/" +
                     time(file.creationTime) + " L" + std::to_string(file.lockLevel) + " [";
  for (size_t i = 0; i < file.fragments.size(); ++i) {
    text += (i == 0 ? "" : " ") + std::to_string(file.fragments[i].fragmentId) + ":" +
            std::to_string(file.fragments[i].physicalSize);
  }
  text += "] {";
  for (size_t i = 0; i < file.lockIds.size(); ++i) {
    text += (i == 0 ? "" : " ") + Hex(file.lockIds[i]);
  }
  return text + "}";
}

inline std::string DumpBytes(Trie const& trie) {
  std::string bytes;
  if (trie.GetRoot() == nullptr) return bytes;
  TrieImplementation::DumpNode(trie.GetRoot(), [&](const void* data, uint64_t size) {
    bytes.append(static_cast<const char*>(data), size);
  });
  return bytes;
}

// Everything a handler may change: the stored form of the whole trie, and as
// text lines the records of `names`, the record count, the fragment index,
// the leases among `leases` and the garbage heap.
struct State {
  std::string bytes;
  std::map<std::string, std::string> lines;
  bool operator==(State const&) const = default;
};

inline State Capture(Database& database, std::vector<std::string> const& names,
                     std::vector<uint64_t> const& leases) {
  State state;
  Trie& trie = database.GetTrie();
  state.bytes = DumpBytes(trie);
  for (std::string const& name : names) {
    const FileRef record = trie.Find(name);
    if (record.IsFound()) state.lines[name] = Describe(record);
  }
  state.lines["count"] = std::to_string(trie.GetCount());
  for (auto const& [id, entry] : database.GetFragmentIndex()) {
    state.lines["#" + std::to_string(id)] =
        "r" + std::to_string(entry.references) + (entry.full ? " full" : " part") + " w" +
        std::to_string(entry.wanted) + "/m" + std::to_string(entry.minimum) + " k" +
        std::to_string(entry.k) + " p" + std::to_string(entry.physicalSize);
  }
  for (uint64_t id : leases) {
    if (database.GetLocksMonitor().HasLease(id)) state.lines["lease " + Hex(id)] = "held";
  }
  std::string garbage;
  database.GetGarbageHeap().ForEach([&](uint64_t chunk, Server const* server) {
    garbage += (garbage.empty() ? "" : " ") + Hex(chunk) + "@" + server->GetAddress();
  });
  if (!garbage.empty()) state.lines["garbage"] = garbage;
  return state;
}

// The lines that differ, as "key: before -> after".
inline std::string Difference(std::map<std::string, std::string> const& expected,
                              std::map<std::string, std::string> const& actual) {
  std::string text;
  std::map<std::string, std::string> keys = expected;
  keys.insert(actual.begin(), actual.end());
  for (auto const& [key, unused] : keys) {
    const auto e = expected.find(key);
    const auto a = actual.find(key);
    const std::string want = e == expected.end() ? "-" : e->second;
    const std::string got = a == actual.end() ? "-" : a->second;
    if (want != got) text += key + ": expected '" + want + "', got '" + got + "'\n";
  }
  return text;
}

// "0x<code> <message>", or "" when `fn` returns normally.
inline std::string RefusalOf(std::function<void()> const& fn) {
  try {
    fn();
  } catch (Error const& error) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%X ", error.GetCode());
    return code + MessageOf(error);
  }
  return "";
}

// One case of a handler table: run on the base namespace (after `prepare`),
// either refused with `error` and nothing changed, or accepted with
// `result` and the base's lines changed as `changes` say ("-" for gone).
struct Case {
  const char* name;
  std::function<std::string(Database&)> run;  // returns the handler's result as text
  std::string error = {};
  std::string result = {};
  std::map<std::string, std::string> changes = {};
  std::string log = {};  // a line the case logs, when not ""
  std::function<void(Database&)> prepare = {};
};

// The namespace every table starts from (lease clock at 1000 s, leases
// live for 120 s):
//   "/"   a directory of MakeDir
//   "a"   10000 bytes in fragments 11, 12, 13 (12 has chunks 0 and 2 held)
//   "a2"  a clone of a's first fragment: 11 has two references
//   "b"   one fragment, 21 (chunk 1 held), under writer lock 0x50, live
//   "e"   empty, shared lock 0x70 whose lease ran out
//   "p"   a placeholder of LockFile under exclusive lock 0x60, live
//   "z"   500 bytes of an older snapshot without a fragment size
class NamespaceTest : public ::testing::Test {
 protected:
  static inline const std::vector<std::string> kNames = {"/", "a", "a2", "b",   "e",  "p",
                                                         "z", "x", "/x", "x/y", "/a", "y"};
  static inline const std::vector<uint64_t> kLeases = {0x50, 0x60, 0x61, 0x70, 0x80};
  static inline const std::map<std::string, std::string> kBase = {
      {"/", "0 0 0/0/0 5/5 L0 [] {}"},
      {"a", "10000 4096 3/2/3 100/50 L0 [11:100 12:100 13:50] {}"},
      {"a2", "4096 4096 3/2/3 110/60 L0 [11:100] {}"},
      {"b", "4096 4096 3/2/3 120/70 L1 [21:200] {0x50}"},
      {"e", "0 4096 3/2/3 130/80 L0 [] {0x70}"},
      {"p", "0 4294967295 0/0/0 P/P L2 [] {0x60}"},
      {"z", "500 0 3/2/3 140/90 L0 [] {}"},
      {"count", "7"},
      {"#11", "r2 full w3/m3 k2 p100"},
      {"#12", "r1 full w3/m3 k2 p100"},
      {"#13", "r1 part w3/m3 k2 p50"},
      {"#21", "r1 full w3/m3 k2 p200"},
      {"lease 0x50", "held"},
      {"lease 0x60", "held"},
      {"lease 0x70", "held"},
  };

  void SetUp() override {
    lease_now_ns = 1000 * kSecond;
    s1_ = servers_->AddServer("s1:1");
    s2_ = servers_->AddServer("s2:2");
  }

  // A fresh database holding the base namespace, stored or in memory.
  void Build(bool stored) {
    database_ = nullptr;
    database_ = std::make_unique<Database>();
    database_->GetLocksMonitor().SetClock(&LeaseNow);
    Trie& trie = database_->GetTrie();
    auto add = [&](std::string const& path, uint64_t size, uint32_t fs, uint8_t n, uint8_t k,
                   uint8_t q, uint64_t mtime, uint64_t ctime, uint8_t level,
                   std::vector<Metadata::Fragment> fragments, std::vector<uint64_t> locks) {
      Metadata::File* file = trie.Insert(path, false);
      file->logicalSize = size;
      file->fragmentSize = fs;
      file->n = n;
      file->k = k;
      file->q = q;
      file->modificationTime = mtime;
      file->creationTime = ctime;
      file->lockLevel = level;
      file->fragments = std::move(fragments);
      file->lockIds = std::move(locks);
    };
    const uint64_t p = Metadata::kPlaceholderTime;
    add("/", 0, 0, 0, 0, 0, 5, 5, 0, {}, {});
    add("a", 10000, 4096, 3, 2, 3, 100, 50, 0, {{11, 100}, {12, 100}, {13, 50}}, {});
    add("a2", 4096, 4096, 3, 2, 3, 110, 60, 0, {{11, 100}}, {});
    add("b", 4096, 4096, 3, 2, 3, 120, 70, 1, {{21, 200}}, {0x50});
    add("e", 0, 4096, 3, 2, 3, 130, 80, 0, {}, {0x70});
    add("p", 0, 0xFFFFFFFF, 0, 0, 0, p, p, 2, {}, {0x60});
    add("z", 500, 0, 3, 2, 3, 140, 90, 0, {}, {});
    database_->MakeFragment(11, true, 3, 2, 3, 100);
    database_->MakeFragment(11, true, 3, 2, 3, 100);
    database_->MakeFragment(12, true, 3, 2, 3, 100);
    database_->MakeFragment(13, false, 3, 2, 3, 50);
    database_->MakeFragment(21, true, 3, 2, 3, 200);
    database_->FindFragment(12)->SetServer(0, s1_);
    database_->FindFragment(12)->SetServer(2, s2_);
    database_->FindFragment(21)->SetServer(1, s1_);
    LocksMonitor& locks = database_->GetLocksMonitor();
    Metadata::File scratch;
    lease_now_ns = 800 * kSecond;
    locks.RefreshLocks(scratch, 0x70, false);
    lease_now_ns = 1000 * kSecond;
    locks.RefreshLocks(scratch, 0x50, false);
    locks.RefreshLocks(scratch, 0x60, false);
    if (stored) snapshots_.push_back(StoreTrie(trie));
  }

  State CaptureState() { return Capture(*database_, kNames, kLeases); }

  void RunTable(std::vector<Case> const& cases) {
    for (bool stored : {false, true}) {
      for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (stored ? " (stored)" : " (memory)"));
        LogCapture log;
        Build(stored);
        ASSERT_EQ(Difference(kBase, CaptureState().lines), "");
        if (c.prepare) c.prepare(*database_);
        const State before = CaptureState();
        std::string result;
        EXPECT_EQ(RefusalOf([&] { result = c.run(*database_); }), c.error);
        const State after = CaptureState();
        if (!c.error.empty()) {
          EXPECT_EQ(Difference(before.lines, after.lines), "");
          EXPECT_TRUE(before.bytes == after.bytes) << "the stored form changed";
        } else {
          EXPECT_EQ(result, c.result);
          std::map<std::string, std::string> expected = before.lines;
          for (auto const& [key, line] : c.changes) {
            if (line == "-") {
              expected.erase(key);
            } else {
              expected[key] = line;
            }
          }
          EXPECT_EQ(Difference(expected, after.lines), "");
        }
        if (!c.log.empty()) {
          const std::string text = log.Text();
          EXPECT_NE(text.find(c.log), std::string::npos) << text;
        }
      }
    }
  }

  std::unique_ptr<ServersMonitor> servers_ = std::make_unique<ServersMonitor>();
  Server const* s1_ = nullptr;
  Server const* s2_ = nullptr;
  std::vector<std::unique_ptr<std::string>> snapshots_;
  std::unique_ptr<Database> database_;
};

}  // namespace Vardent::testing
