// A Solo server killed at a random moment under pipelined load, or stopped
// cleanly, keeps every acknowledged change after its restart, invents none,
// and applies each unacknowledged one wholly or not at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/mds_wire.h"
#include "tools/solo_server_test_util.h"

namespace Vardent::Tools {
namespace {

using std::chrono::milliseconds;
using testing::kIoTimeout;
using testing::SoloServer;

constexpr int kConnections = 4;
constexpr int kDepth = 8;
constexpr int kRounds = 3;
constexpr uint8_t kN = 3, kK = 2, kQ = 2;
constexpr uint32_t kFragmentSize = 65536;
constexpr uint32_t kPhysical = 98304;
constexpr uint32_t kMostFragments = 6;
constexpr uint8_t kExclusiveLock = 2;
constexpr uint32_t kNotFound = 0x980028;
constexpr uint32_t kNotMain = 0x980097;

// What the namespace holds of one file.
struct Shape {
  uint64_t size = 0;
  uint64_t physical = 0;
  bool operator==(const Shape&) const = default;
};
using State = std::optional<Shape>;  // nullopt: no such file

// One change and the states it leaves its names in.
struct Change {
  uint64_t id = 0;
  std::string fields;
  std::vector<std::pair<std::string, State>> after;
  std::string lockName;  // a lock taken on a name of its own
};

// The changes of one connection, kept as what the server acknowledged plus
// those in flight, whose outcome is unknown until the namespace is read.
class Writer {
 public:
  Writer(int number, uint64_t seed)
      : folder_("c" + std::to_string(number) + "/"),
        random_(seed),
        fragment_(static_cast<uint64_t>(number + 1) << 32) {}

  const std::string& Folder() const { return folder_; }

  // Keeps kDepth changes in flight until the connection breaks or `stop`.
  void Run(uint16_t port, const std::atomic<bool>& stop) {
    try {
      Connection connection(port, kIoTimeout);
      auto settle = [&] {
        const Response response = connection.Receive();
        const auto found = in_flight_.find(response.invoke);
        if (response.code == 0)
          Apply(found->second, response);
        else
          failures_.push_back(response.code);
        Release(found->second);
        in_flight_.erase(found);
      };
      while (!stop.load()) {
        while (in_flight_.size() < kDepth) {
          Change change = Next();
          const uint64_t invoke = connection.Send(change.id, change.fields);
          in_flight_.emplace(invoke, std::move(change));
        }
        settle();
      }
      // Drain, so that nothing stays in doubt after a clean stop of the load.
      while (!in_flight_.empty()) settle();
    } catch (const std::runtime_error&) {
      // The server went away; what is in flight stays in doubt.
    }
  }

  // Checks the names of this connection against the namespace read back,
  // then takes what was found as certain.
  // A stopping server refuses changes: `stopped` allows that refusal.
  void Check(const std::map<std::string, FileInfo>& files, const std::map<std::string, bool>& locks,
             bool stopped) {
    std::map<std::string, State> found;
    for (const auto& [rest, info] : files) {
      const std::string name = folder_ + rest;
      EXPECT_TRUE(acked_.count(name) != 0 || InDoubt(name)) << "never sent: " << name;
      EXPECT_EQ(info.fragmentSize, kFragmentSize) << name;
      EXPECT_EQ(info.n, kN);
      EXPECT_EQ(info.k, kK);
      EXPECT_EQ(info.q, kQ);
      found[name] = Shape{info.size, info.physical};
    }
    auto state = [&](const std::string& name) {
      const auto at = found.find(name);
      return at == found.end() ? State() : at->second;
    };
    std::set<std::string> doubtful;
    for (const auto& [invoke, change] : in_flight_) {
      bool before = true, after = true;
      for (const auto& [name, state_after] : change.after) {
        doubtful.insert(name);
        before = before && state(name) == Acked(name);
        after = after && state(name) == state_after;
      }
      if (!change.lockName.empty()) {
        doubtful.insert(change.lockName);
        const bool held = locks.at(change.lockName);
        before = before && !held;
        after = after && held;
        if (held) locks_.emplace(change.lockName, 0);
      }
      EXPECT_TRUE(before || after) << "half applied: " << NameOf(change.id);
    }
    for (const auto& [name, acked] : acked_) {
      if (!doubtful.count(name)) {
        EXPECT_EQ(state(name), acked) << name;
      }
    }
    for (const auto& [name, id] : locks_) EXPECT_TRUE(locks.at(name)) << name;
    for (uint32_t code : failures_) {
      if (!stopped || code != kNotMain) ADD_FAILURE() << "refused: " << std::hex << code;
    }
    failures_.clear();

    acked_.clear();
    for (const auto& [name, shape] : found) acked_[name] = shape;
    in_flight_.clear();
    busy_.clear();
  }

  // Every lock name this writer ever asked for, with its id where known (0
  // for one in doubt, or found held after a restart that it was in doubt).
  std::map<std::string, uint64_t> LockNames() const {
    std::map<std::string, uint64_t> names = locks_;
    for (const auto& [invoke, change] : in_flight_)
      if (!change.lockName.empty()) names.emplace(change.lockName, 0);
    return names;
  }

  size_t Acknowledged() const { return acknowledged_; }

 private:
  State Acked(const std::string& name) const {
    const auto at = acked_.find(name);
    return at == acked_.end() ? State() : at->second;
  }
  bool InDoubt(const std::string& name) const {
    for (const auto& [invoke, change] : in_flight_)
      for (const auto& [changed, state] : change.after)
        if (changed == name) return true;
    return false;
  }

  // A file that exists and has no change in flight, or "".
  std::string Idle() {
    std::vector<std::string> idle;
    for (const auto& [name, state] : acked_)
      if (state && !busy_.count(name)) idle.push_back(name);
    if (idle.empty()) return "";
    return idle[std::uniform_int_distribution<size_t>(0, idle.size() - 1)(random_)];
  }

  Change Next() {
    Change change;
    const int pick = std::uniform_int_distribution<int>(0, 99)(random_);
    const std::string file = pick < 30 ? "" : Idle();
    if (pick >= 95) {
      change.lockName = folder_ + "l" + std::to_string(serial_++);
      change.id = Id::kLockFile;
      change.fields = Fields::LockFile(change.lockName, 0, kExclusiveLock, 0);
    } else if (file.empty()) {
      const std::string name = folder_ + "f" + std::to_string(serial_++);
      change.id = Id::kExtendedOpenCreate;
      change.fields = Fields::ExtendedOpenCreate(name, kCreate | kExclusive, kNoLock, 0, 0, kN, kK,
                                                 kQ, kFragmentSize);
      change.after = {{name, Shape{}}};
    } else if (pick < 70 && Acked(file)->size < kMostFragments * kFragmentSize) {
      const Shape shape = *Acked(file);
      const uint32_t index = static_cast<uint32_t>(shape.size / kFragmentSize);
      change.id = Id::kSetFragment;
      change.fields = Fields::SetFragment(file, 0, index, ++fragment_, 0, kPhysical,
                                          shape.size + kFragmentSize, 0, kN, kK, kQ, kFragmentSize);
      change.after = {{file, Shape{shape.size + kFragmentSize, shape.physical + kPhysical}}};
    } else if (pick < 85) {
      const std::string target = folder_ + "r" + std::to_string(serial_++);
      change.id = Id::kRenameFile;
      change.fields = Fields::RenameFile(file, target, 0);
      change.after = {{file, State()}, {target, Acked(file)}};
    } else {
      change.id = Id::kDropFile;
      change.fields = Fields::DropFile(file, 0);
      change.after = {{file, State()}};
    }
    for (const auto& [name, state] : change.after) busy_.insert(name);
    return change;
  }

  void Apply(const Change& change, const Response& response) {
    ++acknowledged_;
    for (const auto& [name, state] : change.after) {
      if (state)
        acked_[name] = state;
      else
        acked_.erase(name);
    }
    if (!change.lockName.empty())
      locks_.emplace(change.lockName, WireReader(response.fields).U64());
  }
  void Release(const Change& change) {
    for (const auto& [name, state] : change.after) busy_.erase(name);
  }

  const std::string folder_;
  std::mt19937_64 random_;
  uint64_t serial_ = 0;
  uint64_t fragment_;  // the last fragment id used, unique across writers
  size_t acknowledged_ = 0;
  std::map<std::string, State> acked_;              // existing files as acknowledged
  std::map<std::string, uint64_t> locks_;           // lock names held, with their ids
  std::unordered_map<uint64_t, Change> in_flight_;  // by invoke id
  std::set<std::string> busy_;                      // names with a change in flight
  std::vector<uint32_t> failures_;
};

// Reads the whole namespace back and checks every writer against it.
void CheckNamespace(SoloServer& server, std::vector<Writer>& writers, bool stopped) {
  Connection reader(server.Port(), kIoTimeout);
  for (Writer& writer : writers) {
    SCOPED_TRACE(writer.Folder());
    const Response listed = reader.Call(Id::kGetFilesInfoList, Fields::Path(writer.Folder()));
    ASSERT_EQ(listed.code, 0u);
    // A lock of known id must be the exclusive one; of one in doubt, only
    // the name it holds can be asked for.
    std::map<std::string, bool> locks;
    for (const auto& [name, id] : writer.LockNames()) {
      const Response info = id != 0 ? reader.Call(Id::kGetLockInfo, Fields::PathAndLock(name, id))
                                    : reader.Call(Id::kGetFileInfo, Fields::Path(name));
      ASSERT_TRUE(info.code == 0 || info.code == kNotFound) << std::hex << info.code;
      locks[name] = info.code == 0 && (id == 0 || WireReader(info.fields).U8() == kExclusiveLock);
    }
    writer.Check(WireReader(listed.fields).NameInfos(), locks, stopped);
  }
}

// Runs the writers until `interrupt` has been called on the server, which
// breaks their connections.
void RunUntil(SoloServer& server, std::vector<Writer>& writers, milliseconds delay,
              const std::function<void()>& interrupt) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (Writer& writer : writers) threads.emplace_back([&] { writer.Run(server.Port(), stop); });
  std::this_thread::sleep_for(delay);
  interrupt();
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

TEST(SoloRestart, KeepsEveryAcknowledgedChangeThroughKillAndStop) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  std::vector<Writer> writers;
  writers.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) writers.emplace_back(i, random());

  SoloServer server;
  server.Start();
  size_t acknowledged = 0;
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const milliseconds delay(std::uniform_int_distribution<int>(50, 400)(random));
    const bool clean = round == kRounds;
    RunUntil(server, writers, delay, [&] {
      if (clean)
        EXPECT_EQ(server.Terminate(), 0);
      else
        server.Kill();
    });
    server.Start();
    CheckNamespace(server, writers, clean);
    if (::testing::Test::HasFailure()) break;
  }
  for (const Writer& writer : writers) acknowledged += writer.Acknowledged();
  EXPECT_GT(acknowledged, 0u);
  EXPECT_EQ(server.Terminate(), 0);
}

}  // namespace
}  // namespace Vardent::Tools
