// Three servers in child processes on 127.0.0.1, .2 and .3: they elect the
// smallest host, replicate every change to the slaves, and keep every
// acknowledged change through kill -9 and SIGSTOP of the master, and
// through the master's disk rated too slow.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/connection_manager.h"
#include "metadata_server/server_process_test_util.h"
#include "metadata_server/transaction_factory.h"
#include "metadata_server/transactions.h"
#include "metadata_server/transactions_journal/transaction_serialization_traits.h"
#include "metadata_server/transactions_journal/transactions_journal_format.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "requests/mds_requests.h"
#include "requests/mds_transaction_requests.h"
#include "requests/redundancy_requests.h"

namespace Vardent {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kNotMain = 0x980097;
constexpr uint32_t kWithoutIndex = 0x98004D;
constexpr uint32_t kDropped = 0x98004C;
constexpr uint32_t kPeerDisconnected = 0x980190;
constexpr int kServers = 3;
// The configuration's ResetStateTimeout, after which a silent peer is dropped.
constexpr auto kResetStateTimeout = std::chrono::milliseconds(500);
// SendPeriod 50 ms, ResetStateTimeout 500 ms, InitialStateTimeout 1 s.
constexpr auto kElectionBound = testing::kWaitBound;
// How long one state query waits: a server that is up answers well within
// it, and a poll goes on to ask again.
constexpr auto kQueryPatience = testing::kWaitBound / 4;
// A peer's silence, an answer's delay or a replay's lateness that no pause
// of a loaded machine reaches (see Unhurried).
constexpr auto kUnhurried = testing::kWaitBound / 4;
// The answers to a burst of changes at a master that holds its quorum: they
// come within a second on an idle machine.
constexpr auto kBurstBound = std::chrono::seconds(20);
// A server's wait for a master at start, long enough that a server which
// waits it out is told from one that follows the master at once.
constexpr auto kLongInitialStateTimeout = std::chrono::seconds(30);

std::string InMilliseconds(std::chrono::milliseconds duration) {
  return "<Milliseconds>" + std::to_string(duration.count()) + "</Milliseconds>";
}

std::string Address(int i, const std::string& port) {
  return "127.0.0." + std::to_string(i + 1) + ":" + port;
}

// Connects to `target` from an address of its choice (its listen address,
// never listened on).
class StrangerClient : public ConnectionManagerImpl {
 public:
  StrangerClient(const Network::EndPoint& source, const Network::EndPoint& target) {
    listen_interfaces_ = {source};
    SetSourceBoundPeers({target});
  }
};

class ReplicationTest : public Network::testing::SocketTest {
 protected:
  ReplicationTest() {
    // Free on every server's address: a group elsewhere may hold the port
    // on the others alone.
    const std::string port = std::to_string(Network::testing::UnusedLoopbackPort(kServers));
    for (int i = 0; i < kServers; ++i) {
      dirs_.push_back(fs::path(temp_.Path()) / ("server" + std::to_string(i)));
      fs::create_directories(dirs_.back());
      std::ofstream(dirs_.back() / "journal");  // empty: a fresh start
      hosts_.push_back(Address(i, port));
      end_points_.emplace_back(hosts_.back());
      std::ofstream(dirs_.back() / "config.xml") << Config(i, port);
    }
    SetKeepConnectionTime(std::chrono::seconds(10));
    client_.RegisterInstance();
  }
  ~ReplicationTest() override {
    for (auto& server : servers_) {
      // A sanitizer's report in a server goes to its standard error.
      if (server == nullptr) continue;
      EXPECT_EQ(server->Err().find("Sanitizer"), std::string::npos) << server->Err();
      server.reset();
    }
    client_.Stop();
  }

  std::string Config(int i, const std::string& port) const {
    std::string config = testing::kGoodConfig;
    for (const char* mark : {"%MAXFILES%", "%GARBAGE%"})
      config.erase(config.find(mark), std::string(mark).size());
    auto replace = [&config](const std::string& from, const std::string& to) {
      const size_t at = config.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      config.replace(at, from.size(), to);
    };
    replace("<ThreadCount>2</ThreadCount>", "<ThreadCount>4</ThreadCount>");
    replace("<ListenInterface>127.0.0.1:%PORT%</ListenInterface>",
            "<ListenInterface>" + Address(i, port) + "</ListenInterface>");
    // A registration address takes one server only.
    replace("<StorageRegistrationInterface>127.0.0.1:%PORT%",
            "<StorageRegistrationInterface>" + Address(i, port));
    replace("<InquireTimeout><Seconds>1</Seconds></InquireTimeout>",
            "<InquireTimeout><Milliseconds>200</Milliseconds></InquireTimeout>");
    replace("<RequestTimeout><Seconds>30</Seconds></RequestTimeout>",
            "<RequestTimeout><Seconds>2</Seconds></RequestTimeout>");
    replace("<LoggingSettings/>",
            "<LoggingSettings><Cout><WithHeader>0</WithHeader><WithTimestamp>1</WithTimestamp>"
            "<Filter><Or><Severity><Normal>Raredump</Normal><Errors>Warning</Errors></Severity>"
            "<And><Severity><Normal>Event</Normal></Severity><Context>TransactionQueue</Context>"
            "</And></Or></Filter></Cout></LoggingSettings>");
    replace("<Seconds>1</Seconds></SendPeriod>", "<Milliseconds>50</Milliseconds></SendPeriod>");
    replace("<Seconds>5</Seconds></InitialStateTimeout>",
            "<Seconds>1</Seconds></InitialStateTimeout>");
    replace("<Seconds>2</Seconds></RoundtripTimeout>",
            "<Milliseconds>500</Milliseconds></RoundtripTimeout>");
    replace("<Seconds>5</Seconds></ResetStateTimeout>",
            "<Milliseconds>500</Milliseconds></ResetStateTimeout>");
    std::string items;
    for (int j = 0; j < kServers; ++j) items += "<Item>" + Address(j, port) + "</Item>";
    replace("<Item>127.0.0.1:%PORT%</Item>", items);
    config.insert(config.find("<GarbageRemoveDelay>") == std::string::npos
                      ? config.find("<ChunkRestorationDelays>")
                      : config.find("<GarbageRemoveDelay>"),
                  config.find("<GarbageRemoveDelay>") == std::string::npos
                      ? "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>"
                      : "");
    return config;
  }

  // Rewrites server i's configuration, each `from` replaced by its `to`.
  void Configure(int i, const std::vector<std::pair<std::string, std::string>>& changes) {
    std::string config = testing::ReadFile(dirs_[i] / "config.xml");
    for (const auto& [from, to] : changes) {
      const size_t at = config.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      config.replace(at, from.size(), to);
    }
    std::ofstream(dirs_[i] / "config.xml", std::ios::trunc) << config;
  }

  // Server i drops a peer, ignores its record and gives up on an answer
  // only after kUnhurried, not after the short times that let the failover
  // tests elect at once: a loaded machine may hold a record, a replay or
  // its answer up for a second or more, and then a group on short times
  // rightly drops its slaves, steps down and refuses changes. Tests whose
  // point is not a failover use it.
  void Unhurried(int i) {
    Configure(i, {{"<Milliseconds>500</Milliseconds></RoundtripTimeout>",
                   InMilliseconds(kUnhurried) + "</RoundtripTimeout>"},
                  {"<Milliseconds>500</Milliseconds></ResetStateTimeout>",
                   InMilliseconds(kUnhurried) + "</ResetStateTimeout>"},
                  {"<Seconds>2</Seconds></RequestTimeout>",
                   InMilliseconds(kUnhurried) + "</RequestTimeout>"}});
  }

  void StartServer(int i) {
    servers_[i] = std::make_unique<testing::Server>(dirs_[i], std::vector<std::string>{});
  }
  // The smallest host answers before the others start, so that they find it
  // in their first election however late a loaded machine starts them.
  void StartAll() {
    StartServer(0);
    WaitAnswering(0);
    for (int i = 1; i < kServers; ++i) StartServer(i);
  }
  void WaitAnswering(int i) {
    EXPECT_TRUE(testing::WaitFor([&] { return StateOf(i).has_value(); })) << Outputs();
  }

  // The result code of `request` at server i, or ~0u when no answer came
  // within `patience`.
  template <class Request>
  uint32_t Run(int i, const std::shared_ptr<Request>& request,
               std::chrono::milliseconds patience = testing::kWaitBound) {
    auto done = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> code = done->get_future();
    client_.ExecuteClientRequest(end_points_[i], std::shared_ptr<BasicRequest>(request),
                                 [done](const Error& error) { done->set_value(error.GetCode()); });
    if (code.wait_for(patience) != std::future_status::ready) return ~0u;
    return code.get();
  }

  std::optional<RedundancyTraits::StateType> StateOf(int i) {
    auto request = std::make_shared<MdsRequests::GetState>();
    if (Run(i, request, kQueryPatience) != 0) return std::nullopt;
    return request->state;
  }

  std::string MasterOf(int i) {
    auto request = std::make_shared<MdsRequests::GetMaster>();
    return Run(i, request, kQueryPatience) == 0 ? request->master : "";
  }

  // Waits until one of `alive` is Master and every other one its Slave;
  // returns the master's number, -1 when none was elected in time.
  int WaitElected(const std::set<int>& alive, Clock::duration bound = kElectionBound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      int master = -1;
      int slaves = 0;
      for (int i : alive) {
        const auto state = StateOf(i);
        if (state == RedundancyTraits::Master) master = master == -1 ? i : -2;
        if (state == RedundancyTraits::Slave) ++slaves;
      }
      if (master >= 0 && slaves + 1 == static_cast<int>(alive.size())) {
        bool following = true;
        for (int i : alive) following = following && MasterOf(i) == hosts_[master];
        if (following) return master;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  std::map<std::string, uint64_t> Files(int i) {
    auto request = std::make_shared<MdsRequests::GetFileList>();
    if (Run(i, request) != 0) return {{"<no answer>", 0}};
    return request->files;
  }

  // Waits until every one of `servers` lists what server `reference` lists.
  bool WaitConverged(int reference, const std::set<int>& servers,
                     Clock::duration bound = testing::kWaitBound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      const auto expected = Files(reference);
      bool same = true;
      for (int i : servers) same = same && Files(i) == expected;
      if (same) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // One past the last record of server i's journal, read from its file;
  // 0 when it cannot be read (it is being replaced).
  uint64_t JournalEnd(int i) {
    try {
      auto file = std::make_shared<LinuxFile>((dirs_[i] / "journal").string(), O_RDONLY);
      const auto format = TransactionsJournalFormat::Detect(file);
      const auto serializer = format->MakeSerializer(&MakeTransaction);
      const uint64_t size = file->GetSize();
      uint64_t end = format->GetFirstIndex();
      if (size <= format->GetHeaderSize()) return end;
      const auto mapping = file->MapForRead(0, size);
      ConstBuffer rest(*mapping);
      rest.Cut(format->GetHeaderSize());
      while (const auto object = serializer->Deserialize(rest)) {
        end = static_cast<Transaction&>(*object).GetIndex() + 1;
      }
      return end;
    } catch (const Error&) {
      return 0;
    }
  }

  // The first index of server i's journal, read from its file; 0 when it
  // cannot be read.
  uint64_t JournalStart(int i) {
    try {
      auto file = std::make_shared<LinuxFile>((dirs_[i] / "journal").string(), O_RDONLY);
      return TransactionsJournalFormat::Detect(file)->GetFirstIndex();
    } catch (const Error&) {
      return 0;
    }
  }

  // Waits until every server lists what server `reference` lists and its
  // journal ends where the reference's does.
  bool WaitLevel(int reference, Clock::duration bound = testing::kWaitBound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      const auto expected = Files(reference);
      const uint64_t end = JournalEnd(reference);
      bool level = end != 0;
      for (int i = 0; i < kServers; ++i) {
        level = level && JournalEnd(i) == end && Files(i) == expected;
      }
      if (level) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Levels() {
    std::string text;
    for (int i = 0; i < kServers; ++i) {
      text += hosts_[i] + ": journal end " + std::to_string(JournalEnd(i)) + ", " +
              std::to_string(Files(i).size()) + " names\n";
    }
    return text;
  }

  std::string Outputs() {
    std::string text;
    for (int i = 0; i < kServers; ++i) {
      if (servers_[i] != nullptr)
        text += "--- " + hosts_[i] + "\n" + servers_[i]->Out() + servers_[i]->Err();
    }
    return text;
  }

  static std::shared_ptr<MdsRequests::MkDir> MkDir(const std::string& path) {
    auto request = std::make_shared<MdsRequests::MkDir>();
    request->path = path;
    return request;
  }

  // Changes sent to whichever server is master, one at a time, until
  // stopped; records the names acknowledged.
  class Load {
   public:
    Load(ReplicationTest& test, std::string prefix)
        : test_(test), prefix_(std::move(prefix)), thread_([this] { Run(); }) {}
    ~Load() { Stop(); }
    void Stop() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    std::set<std::string> Acknowledged() {
      std::lock_guard<std::mutex> lock(mutex_);
      return acknowledged_;
    }
    size_t Count() {
      std::lock_guard<std::mutex> lock(mutex_);
      return acknowledged_.size();
    }

   private:
    void Run() {
      int next = 0;
      int target = 0;
      while (!stop_) {
        const std::string name = prefix_ + std::to_string(next);
        const uint32_t code = test_.Run(target, MkDir(name), std::chrono::seconds(3));
        if (code == 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          acknowledged_.insert(name);
          ++next;
        } else {
          // Not the master (any more), or it is gone: try the next server
          // with a new name, since a refused change may still be applied.
          ++next;
          target = (target + 1) % kServers;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    }

    ReplicationTest& test_;
    const std::string prefix_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<std::string> acknowledged_;
    std::thread thread_;
  };

  // Every name in `names` on server i.
  ::testing::AssertionResult HoldsAll(int i, const std::set<std::string>& names) {
    const auto files = Files(i);
    for (const std::string& name : names) {
      if (files.count(name) == 0) {
        return ::testing::AssertionFailure() << hosts_[i] << " lacks acknowledged " << name;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Sends `count` changes named `prefix`0.. to server i all at once and
  // waits for every answer, for at most `bound`; the acknowledged names go
  // to `acknowledged`, the others to `refused`.
  void Burst(int i, const std::string& prefix, int count, std::set<std::string>& acknowledged,
             std::set<std::string>& refused, Clock::duration bound = testing::kWaitBound) {
    struct Answers {
      std::mutex mutex;
      std::map<std::string, uint32_t> codes;
    };
    auto answers = std::make_shared<Answers>();
    for (int n = 0; n < count; ++n) {
      const std::string name = prefix + std::to_string(n);
      client_.ExecuteClientRequest(end_points_[i], MkDir(name),
                                   [answers, name](const Error& error) {
                                     std::lock_guard<std::mutex> lock(answers->mutex);
                                     answers->codes[name] = error.GetCode();
                                   });
    }
    auto answered = [&answers] {
      std::lock_guard<std::mutex> lock(answers->mutex);
      return answers->codes.size();
    };
    ASSERT_TRUE(testing::WaitFor([&] { return answered() == static_cast<size_t>(count); }, bound))
        << answered() << " of " << count << " changes to " << hosts_[i] << " answered within "
        << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " s\n"
        << Outputs();
    std::lock_guard<std::mutex> lock(answers->mutex);
    for (const auto& [name, code] : answers->codes)
      (code == 0 ? acknowledged : refused).insert(name);
  }

  // Waits until server i's log holds `line` at or past offset `from`.
  bool WaitLogged(int i, const std::string& line, size_t from = 0,
                  Clock::duration bound = testing::kWaitBound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      if (servers_[i]->Out().find(line, from) != std::string::npos) return true;
      // Short: a test stops another server on the line, before its next step.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  // None of `names` on server i.
  ::testing::AssertionResult HoldsNone(int i, const std::set<std::string>& names) {
    const auto files = Files(i);
    for (const std::string& name : names) {
      if (files.count(name) != 0) {
        return ::testing::AssertionFailure() << hosts_[i] << " holds refused " << name;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // A master term that no slave joined: .3 is paused, ten changes go
  // through .1 and .2, .1 is killed and restarted, elected with .2 and
  // given a burst of changes while .2, which made it master, is killed
  // before it joins the term. .1 steps down and is paused; .2 restarts,
  // .3 resumes, and they elect .2, which acknowledges a change.
  // Leaves .1 paused; returns the acknowledged and the refused names.
  void TermNobodyJoined(std::set<std::string>& acknowledged, std::set<std::string>& refused) {
    constexpr int kA = 0, kB = 1, kC = 2;
    StartAll();
    ASSERT_EQ(WaitElected({0, 1, 2}), kA) << Outputs();
    Burst(kA, "base", 200, acknowledged, refused);
    ASSERT_TRUE(refused.empty()) << Outputs();
    servers_[kC]->Signal(SIGSTOP);
    ASSERT_TRUE(servers_[kC]->WaitStopped());
    Burst(kA, "ten", 10, acknowledged, refused);
    ASSERT_TRUE(refused.empty()) << Outputs();
    servers_[kA].reset();  // kill -9
    StartServer(kA);
    // .1 is held at once, before it answers .2's inquiry, and .2 is killed
    // meanwhile: it cannot have joined the term, nor join it later.
    ASSERT_TRUE(WaitLogged(kA, "State changed to MASTER.")) << Outputs();
    servers_[kA]->Signal(SIGSTOP);
    ASSERT_TRUE(servers_[kA]->WaitStopped());
    servers_[kB].reset();  // kill -9
    servers_[kA]->Signal(SIGCONT);
    // Nobody can take these: the slave that made .1 master is gone.
    Burst(kA, "lone", 300, acknowledged, refused);
    ASSERT_TRUE(WaitLogged(kA, "State changed to INITIAL.")) << Outputs();
    servers_[kA]->Signal(SIGSTOP);
    ASSERT_TRUE(servers_[kA]->WaitStopped());
    StartServer(kB);
    servers_[kC]->Signal(SIGCONT);
    ASSERT_EQ(WaitElected({kB, kC}), kB) << Outputs();
    // The new master acknowledges once its slave joined.
    ASSERT_TRUE(testing::WaitFor([&] { return Run(kB, MkDir("joined")) == 0; })) << Outputs();
    acknowledged.insert("joined");
    std::cout << refused.size() << " refused; journal ends " << JournalEnd(kA) << ", "
              << JournalEnd(kB) << ", " << JournalEnd(kC) << std::endl;
  }

  // What the hold file of a server StartHeld started holds: the flush of
  // every snapshot it writes, or only that of a snapshot it downloaded,
  // once every byte has come and before the server takes that state.
  enum class Holds { kFlushes, kDownloads };

  // Starts server i with the held flush library preloaded: while `hold`
  // exists, the flushes `holds` names wait.
  void StartHeld(int i, const fs::path& hold, Holds holds = Holds::kFlushes) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan == nullptr ? "" : asan;
    const char* variable = holds == Holds::kFlushes ? "HELD_FLUSH_FILE" : "HELD_DOWNLOAD_FILE";
    setenv("LD_PRELOAD", HELD_FLUSH_LIBRARY, 1);
    setenv(variable, hold.c_str(), 1);
    // The preloaded library comes before the sanitizer's runtime.
    setenv("ASAN_OPTIONS",
           (saved + (saved.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    StartServer(i);
    unsetenv("LD_PRELOAD");
    unsetenv(variable);
    if (asan == nullptr) {
      unsetenv("ASAN_OPTIONS");
    } else {
      setenv("ASAN_OPTIONS", saved.c_str(), 1);
    }
  }

  // Holds the next snapshot flush of the server started by StartHeld with
  // `hold` for three times the time after which a silent peer is dropped,
  // once it has begun within `work`.
  void HoldSnapshot(const fs::path& hold, const std::function<void()>& work) {
    std::ofstream(hold).close();
    const fs::path held = hold.string() + ".held";
    work();
    ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(held); })) << Outputs();
    std::this_thread::sleep_for(3 * kResetStateTimeout);
    fs::remove(hold);
    ASSERT_TRUE(testing::WaitFor([&] { return !fs::exists(held); })) << Outputs();
  }

  // What makes a held slave read its master's connection no further: the
  // replays it leaves unanswered within the hold take every slot (few
  // parallel requests), or the answer bytes they are expected to add pass
  // what it keeps unwritten (a small bound; with the bundled one, 65
  // replays on a connection that was idle a moment before, as when the
  // master's own snapshot just held them back).
  enum class ReadHeldBy { kSlots, kAnswers };

  // The growth snapshot tests: server `held`, started with the held flush
  // library, has its next growth snapshot held by HoldSnapshot under a load
  // on the master, .1. Every server snapshots its journal at 64 KiB.
  void GrowthSnapshotHeldOn(int held, ReadHeldBy read_held_by = ReadHeldBy::kSlots) {
    const fs::path hold = fs::path(temp_.Path()) / "hold";
    const std::string bound = read_held_by == ReadHeldBy::kSlots
                                  ? "<MaxParallelRequests>16</MaxParallelRequests>"
                                  : "<MaxUnsentAnswerBytes>4096</MaxUnsentAnswerBytes>";
    for (int i = 0; i < kServers; ++i) {
      Configure(i, {{"<FileSizeBase>1048576</FileSizeBase>", "<FileSizeBase>65536</FileSizeBase>"},
                    {"<KeepConnectionTime>", bound + "<KeepConnectionTime>"}});
    }
    for (int i = 0; i < kServers; ++i) {
      if (i == held) {
        StartHeld(i, hold);
      } else {
        StartServer(i);
      }
      if (i == 0) WaitAnswering(0);  // as StartAll
    }
    ASSERT_EQ(WaitElected({0, 1, 2}), 0) << Outputs();
    // The election at start may have sent a proposer back: counted from here.
    std::vector<size_t> initial_before, master_before;
    for (int i = 0; i < kServers; ++i) {
      initial_before.push_back(Logged(i, "State changed to INITIAL."));
      master_before.push_back(Logged(i, "State changed to MASTER."));
    }
    std::set<std::string> acknowledged;
    {
      Load load(*this, "g");
      HoldSnapshot(hold, [] {});
      const size_t before = load.Count();
      EXPECT_TRUE(testing::WaitFor([&] { return load.Count() >= before + 20; })) << Outputs();
      load.Stop();
      acknowledged = load.Acknowledged();
    }
    EXPECT_EQ(WaitElected({0, 1, 2}), 0) << Outputs();
    for (int i = 0; i < kServers; ++i) {
      EXPECT_EQ(Logged(i, "State changed to INITIAL."), initial_before[i]) << hosts_[i] << "\n"
                                                                           << Outputs();
      EXPECT_EQ(Logged(i, "State changed to MASTER."), master_before[i]) << hosts_[i] << "\n"
                                                                         << Outputs();
    }
    EXPECT_TRUE(WaitConverged(0, {0, 1, 2})) << Outputs();
    for (int i = 0; i < kServers; ++i) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
  }

  size_t Logged(int i, const std::string& line) {
    const std::string out = servers_[i]->Out();
    size_t count = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
    return count;
  }

  testing::TempDir temp_;
  std::vector<fs::path> dirs_;
  std::vector<std::string> hosts_;
  std::vector<Network::EndPoint> end_points_;
  std::unique_ptr<testing::Server> servers_[kServers];
  ClientConnectionManagerImpl client_;
};

TEST_F(ReplicationTest, ElectsTheSmallestHostAndReplicatesEveryChange) {
  for (int i = 0; i < kServers; ++i) Unhurried(i);
  StartAll();
  const int master = WaitElected({0, 1, 2});
  ASSERT_EQ(master, 0) << Outputs();
  for (int i = 0; i < kServers; ++i) EXPECT_EQ(MasterOf(i), hosts_[0]);
  // The first server's records reached the others while they started: each
  // waited for its handler.
  for (int i = 0; i < kServers; ++i) {
    EXPECT_EQ(servers_[i]->Out().find("Acceptor for request not found"), std::string::npos)
        << Outputs();
  }

  // Mixed changes on the master.
  constexpr int kChanges = 300;
  for (int n = 0; n < kChanges; ++n) {
    const std::string name = "n" + std::to_string(n);
    switch (n % 4) {
      case 0:
      case 1: {
        ASSERT_EQ(Run(master, MkDir(name)), 0u) << name;
        break;
      }
      case 2: {
        auto open = std::make_shared<MdsRequests::ExtendedOpenCreate>();
        open->path = name;
        open->flags = 1;     // create
        open->lockType = 3;  // no lock
        open->info.n = 3;
        open->info.k = 2;
        open->info.q = 3;
        open->info.fragmentSize = 65536;
        ASSERT_EQ(Run(master, open), 0u) << name;
        break;
      }
      case 3: {
        auto rename = std::make_shared<MdsRequests::RenameFile>();
        rename->sourcePath = "n" + std::to_string(n - 3);
        rename->targetPath = "r" + std::to_string(n);
        ASSERT_EQ(Run(master, rename), 0u) << name;
        break;
      }
    }
  }
  ASSERT_EQ(Files(master).size(), static_cast<size_t>(kChanges / 4 * 3));
  EXPECT_TRUE(WaitConverged(master, {1, 2})) << Outputs();

  // A change sent to a slave has no index; main-only queries are refused.
  EXPECT_EQ(Run(1, MkDir("on-slave")), kWithoutIndex);
  EXPECT_EQ(Run(2, std::make_shared<MdsRequests::AllocateChunkIDs>()), kNotMain);
  EXPECT_EQ(Run(1, std::make_shared<MdsRequests::FetchServerList>()), kNotMain);
  EXPECT_EQ(Run(master, std::make_shared<MdsRequests::AllocateChunkIDs>()), 0u);

  // A replay (a numbered change) from an address that is no peer's is
  // refused; an unnumbered change from there meets the usual answer.
  StrangerClient stranger(Network::EndPoint("127.0.0.9:1"), end_points_[1]);
  auto replay = std::make_shared<MkDirTransaction>();
  replay->path = "replayed";
  replay->SetIndex(1);
  auto done = std::make_shared<std::promise<uint32_t>>();
  stranger.ExecuteClientRequest(end_points_[1], std::shared_ptr<BasicRequest>(replay),
                                [done](const Error& error) { done->set_value(error.GetCode()); });
  auto code = done->get_future();
  ASSERT_EQ(code.wait_for(testing::kWaitBound), std::future_status::ready);
  EXPECT_EQ(code.get(), kNotMain);
  EXPECT_EQ(Files(1).count("replayed"), 0u);
  replay.reset();  // Stop waits for every request it ran
  stranger.Stop();
}

// The bundled configuration with its commented group of three in force, on
// the test's port and with short timeouts.
std::string GroupExample(int i, const std::string& port) {
  std::string config = testing::ReadFile(EXAMPLE_CONFIG);
  auto cut = [&config](const std::string& from, const std::string& to) {
    const size_t begin = config.find(from);
    const size_t end = config.find(to, begin);
    EXPECT_NE(end, std::string::npos) << from;
    const std::string piece = config.substr(begin, end + to.size() - begin);
    config.erase(begin, piece.size());
    return std::pair(begin, piece);
  };
  auto replace = [&config](const std::string& from, const std::string& to) {
    const size_t at = config.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) config.replace(at, from.size(), to);
  };
  const auto solo = cut("<MetadataServers>", "</MetadataServers>");
  const auto comment = cut("<!-- A group of three", "-->");
  const size_t group_begin = comment.second.find("<MetadataServers>");
  const size_t group_end = comment.second.find("</MetadataServers>");
  config.insert(solo.first, comment.second.substr(group_begin, group_end + 18 - group_begin));
  replace("<ListenInterface>127.0.0.1:8720", "<ListenInterface>" + Address(i, port));
  replace("<StorageRegistrationInterface>127.0.0.1:8720",
          "<StorageRegistrationInterface>" + Address(i, port));
  for (int j = 0; j < kServers; ++j)
    replace("<Item>" + Address(j, "8720"), "<Item>" + Address(j, port));
  replace("<SendPeriod><Seconds>1</Seconds>", "<SendPeriod><Milliseconds>50</Milliseconds>");
  replace("<InitialStateTimeout><Seconds>5</Seconds>", "<InitialStateTimeout><Seconds>1</Seconds>");
  // The example's ResetStateTimeout stays: a shorter one drops a peer that a
  // loaded machine delays, and the group elects again and again.
  return config;
}

// The inquiries for a range ("#a - #b" with a below b) in a server's
// output; an inquiry for nothing is not counted.
int RangeInquiries(const std::string& output) {
  static constexpr char kLine[] = "Request transactions #";
  int count = 0;
  for (size_t at = output.find(kLine); at != std::string::npos; at = output.find(kLine, at + 1)) {
    size_t end = 0;
    const uint64_t from = std::stoull(output.substr(at + sizeof(kLine) - 1), &end, 16);
    const size_t next = output.find('#', at + sizeof(kLine) - 1 + end);
    if (next != std::string::npos && std::stoull(output.substr(next + 1, 20), nullptr, 16) > from) {
      ++count;
    }
  }
  return count;
}

// The lines of a slave's output that show a replay reaching its queue out
// of turn ("Processing transaction #i. Expecting #n." with i not n): held
// as early, or a copy of one taken already.
std::vector<std::string> OutOfTurn(const std::string& output) {
  static constexpr char kLine[] = "Processing transaction #";
  std::vector<std::string> lines;
  for (size_t at = output.find(kLine); at != std::string::npos; at = output.find(kLine, at + 1)) {
    const std::string line = output.substr(at, output.find('\n', at) - at);
    size_t end = 0;
    const uint64_t index = std::stoull(line.substr(sizeof(kLine) - 1), &end, 16);
    const size_t expected = line.find('#', sizeof(kLine) - 1 + end);
    if (expected != std::string::npos &&
        std::stoull(line.substr(expected + 1), nullptr, 16) != index) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST_F(ReplicationTest, PipelinedChangesReachEverySlaveInOrder) {
  // Thousands of changes in flight on one connection: the master handles
  // them on several workers, its replays leave for each slave in index
  // order, and each slave takes them in that order though its workers
  // handle them at once, so none is held back, refused or asked for again.
  // Few parallel requests make the slaves' held-replay cap small. Each
  // replay's arrival at a slave's queue is logged with the index expected
  // there: one out of turn shows whether or not it is held long enough to
  // be asked for. A replay that is only late is asked for after
  // InquireTimeout, here longer than a loaded machine delays one.
  for (int i = 0; i < kServers; ++i) {
    Unhurried(i);
    Configure(i, {{"<KeepConnectionTime>",
                   "<MaxParallelRequests>16</MaxParallelRequests><KeepConnectionTime>"},
                  {"<Milliseconds>200</Milliseconds></InquireTimeout>",
                   InMilliseconds(kUnhurried) + "</InquireTimeout>"},
                  {"<Normal>Event</Normal></Severity><Context>TransactionQueue",
                   "<Normal>Info</Normal></Severity><Context>TransactionQueue"}});
  }
  StartAll();
  const int master = WaitElected({0, 1, 2});
  ASSERT_EQ(master, 0) << Outputs();
  // The slaves' first inquiries, which lift their fences, are behind once
  // a first change has reached them.
  ASSERT_EQ(Run(master, MkDir("first")), 0u) << Outputs();
  ASSERT_TRUE(WaitConverged(master, {1, 2})) << Outputs();
  std::map<int, size_t> seen;
  for (int i : {1, 2}) seen[i] = servers_[i]->Out().size();
  constexpr int kChanges = 3000;
  struct Tally {
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
  };
  auto tally = std::make_shared<Tally>();
  for (int n = 0; n < kChanges; ++n) {
    client_.ExecuteClientRequest(end_points_[master], MkDir("p" + std::to_string(n)),
                                 [tally](const Error& error) {
                                   if (error.GetCode() != 0) ++tally->failed;
                                   ++tally->done;
                                 });
  }
  ASSERT_TRUE(testing::WaitFor([&] { return tally->done == kChanges; })) << Outputs();
  EXPECT_EQ(tally->failed, 0) << Outputs();
  EXPECT_TRUE(WaitConverged(master, {1, 2})) << Outputs();
  for (int i : {1, 2}) {
    const std::string output = servers_[i]->Out().substr(seen[i]);
    const std::vector<std::string> out_of_turn = OutOfTurn(output);
    EXPECT_TRUE(out_of_turn.empty()) << hosts_[i] << ": " << out_of_turn.size()
                                     << " out of turn, the first: " << out_of_turn.front();
    EXPECT_EQ(RangeInquiries(output), 0) << Outputs();
  }
}

TEST_F(ReplicationTest, TheBundledGroupExampleElectsAndReplicates) {
  const std::string port = hosts_[0].substr(hosts_[0].find(':') + 1);
  for (int i = 0; i < kServers; ++i) {
    fs::create_directory(dirs_[i] / "logs");
    std::ofstream(dirs_[i] / "transactions.journal");
    std::ofstream(dirs_[i] / "example.xml") << GroupExample(i, port);
    servers_[i] = std::make_unique<testing::Server>(
        dirs_[i], std::vector<std::string>{"--config-file=example.xml"});
    if (i == 0) WaitAnswering(0);  // as StartAll
  }
  ASSERT_EQ(WaitElected({0, 1, 2}), 0) << Outputs();
  ASSERT_EQ(Run(0, MkDir("example")), 0u);
  EXPECT_TRUE(WaitConverged(0, {1, 2})) << Outputs();
  EXPECT_EQ(Files(2).count("example"), 1u);
}

TEST_F(ReplicationTest, ASlaveStartedLateInstallsASnapshotAndConverges) {
  for (int i = 0; i < kServers; ++i) Unhurried(i);
  // Two of three are a quorum.
  StartServer(0);
  StartServer(1);
  const int master = WaitElected({0, 1});
  ASSERT_EQ(master, 0) << Outputs();
  // Long names fill the small journal (FileSizeBase 1 MiB) past a new
  // snapshot, so the master's journal no longer starts where the late one is.
  const std::string padding(4000, 'p');
  for (int n = 0; n < 300; ++n) {
    ASSERT_EQ(Run(master, MkDir("late" + std::to_string(n) + padding)), 0u) << n << Outputs();
  }
  StartServer(2);
  ASSERT_EQ(WaitElected({0, 1, 2}), master) << Outputs();
  EXPECT_TRUE(WaitConverged(master, {1, 2})) << Outputs();
  EXPECT_EQ(Files(2).size(), 300u);
}

// The returning master of a term nobody joined follows the new master at
// once, and once the new master's journal runs past its own it holds
// exactly the new master's names: every acknowledged one and none that
// it refused itself.
TEST_F(ReplicationTest, AMasterOfATermNobodyJoinedRejoinsWithTheGroupsHistory) {
  std::set<std::string> acknowledged, refused;
  TermNobodyJoined(acknowledged, refused);
  if (HasFatalFailure()) return;
  servers_[0]->Signal(SIGCONT);
  ASSERT_EQ(WaitElected({0, 1, 2}), 1) << Outputs();
  std::set<std::string> more_refused;
  Burst(1, "after", static_cast<int>(refused.size()) + 20, acknowledged, more_refused);
  EXPECT_TRUE(more_refused.empty()) << Outputs();
  EXPECT_TRUE(WaitConverged(1, {0, 1, 2})) << Outputs();
  for (int i = 0; i < kServers; ++i) {
    EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
    EXPECT_TRUE(HoldsNone(i, refused)) << Outputs();
  }
}

// With the new master killed, the returning master of a term nobody joined
// does not win on that term: the slave that holds the acknowledged changes
// is elected, and the group keeps them.
TEST_F(ReplicationTest, AMasterOfATermNobodyJoinedDoesNotWinTheNextElection) {
  std::set<std::string> acknowledged, refused;
  TermNobodyJoined(acknowledged, refused);
  if (HasFatalFailure()) return;
  // Fewer than the paused master numbered, where it numbered any: the new
  // master's journal stays below the one of the term nobody joined.
  const uint64_t lone_end = JournalEnd(0);
  const uint64_t group_end = JournalEnd(1);
  const int later = lone_end > group_end + 2 ? static_cast<int>((lone_end - group_end) / 2) : 5;
  std::set<std::string> more_refused;
  Burst(1, "later", later, acknowledged, more_refused);
  EXPECT_TRUE(more_refused.empty()) << Outputs();
  servers_[1].reset();  // kill -9
  servers_[0]->Signal(SIGCONT);
  ASSERT_EQ(WaitElected({0, 2}), 2) << Outputs();
  StartServer(1);
  const int leader = WaitElected({0, 1, 2});
  ASSERT_GE(leader, 0) << Outputs();
  EXPECT_TRUE(WaitConverged(leader, {0, 1, 2})) << Outputs();
  for (int i = 0; i < kServers; ++i) {
    EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
    EXPECT_TRUE(HoldsNone(i, refused)) << Outputs();
  }
}

// How a test takes a server out of the group for a while.
enum class Absence { kKilled, kPaused };

std::string AbsenceName(const ::testing::TestParamInfo<Absence>& info) {
  return info.param == Absence::kKilled ? "Killed" : "Paused";
}

// Group tests run once with a server killed (kill -9, then started again
// on its folder) and once with it paused (SIGSTOP, then SIGCONT).
class ReplicationAbsenceTest : public ReplicationTest,
                               public ::testing::WithParamInterface<Absence> {
 protected:
  void TakeAway(int i) {
    if (GetParam() == Absence::kKilled) {
      servers_[i].reset();
    } else {
      servers_[i]->Signal(SIGSTOP);
      ASSERT_TRUE(servers_[i]->WaitStopped());
    }
  }
  void BringBack(int i) {
    if (GetParam() == Absence::kKilled) {
      StartServer(i);
    } else {
      servers_[i]->Signal(SIGCONT);
    }
  }
};

// .1 is killed; .2 wins the tie with .3 and far flushes, and .3 goes away
// as the far flush's snapshot begins, before it joins .2's term (or, on a
// slow machine, just after: the term stays idle either way). .2 drops its
// slave; .1 comes back, wins the tie with .2 and far flushes from the same
// state, so .2's journal already begins where .1's new one does: .2 has
// joined .1's term, and .1 must count it so. .1 acknowledges changes with
// .2 alone, and .3 converges once back.
TEST_P(ReplicationAbsenceTest, AMasterCountsASlaveWhoseIdleTermBeganWhereItsOwnDoesAsJoined) {
  constexpr int kA = 0, kB = 1, kC = 2;
  Configure(kB, {{"</Or></Filter>",
                  "<And><Severity><Normal>Event</Normal></Severity>"
                  "<Context>TransactionsJournal</Context></And></Or></Filter>"}});
  StartAll();
  ASSERT_EQ(WaitElected({0, 1, 2}), kA) << Outputs();
  std::set<std::string> acknowledged, refused;
  ASSERT_NO_FATAL_FAILURE(Burst(kA, "before", 10, acknowledged, refused));
  ASSERT_TRUE(refused.empty()) << Outputs();
  ASSERT_TRUE(WaitLevel(kA)) << Levels() << Outputs();
  const uint64_t level = JournalEnd(kA);
  const size_t seen = servers_[kB]->Out().size();
  servers_[kA].reset();  // kill -9
  ASSERT_TRUE(WaitLogged(kB, "Start creating snapshot.", seen)) << Outputs();
  ASSERT_NO_FATAL_FAILURE(TakeAway(kC));
  const size_t snapshot = servers_[kB]->Out().find("Start creating snapshot.", seen);
  ASSERT_TRUE(WaitLogged(kB, "State changed to INITIAL.", snapshot)) << Outputs();
  const bool joined = servers_[kB]->Out().find("Slaves joined the term", seen) != std::string::npos;
  StartServer(kA);
  ASSERT_EQ(WaitElected({kA, kB}), kA) << Outputs();
  std::cout << "level #" << std::hex << level << "; journals begin at #" << JournalStart(kA)
            << " and #" << JournalStart(kB) << std::dec << "; " << hosts_[kC]
            << (joined ? " had joined" : " had not joined") << " the idle term" << std::endl;
  ASSERT_NO_FATAL_FAILURE(Burst(kA, "joined", 20, acknowledged, refused, kBurstBound));
  EXPECT_TRUE(refused.empty()) << Outputs();
  for (int i : {kA, kB}) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
  EXPECT_TRUE(WaitConverged(kA, {kB})) << Outputs();
  BringBack(kC);
  const int leader = WaitElected({0, 1, 2});
  ASSERT_GE(leader, 0) << Outputs();
  EXPECT_TRUE(WaitConverged(leader, {0, 1, 2})) << Outputs();
  for (int i = 0; i < kServers; ++i) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
}

INSTANTIATE_TEST_SUITE_P(ThirdServer, ReplicationAbsenceTest,
                         ::testing::Values(Absence::kKilled, Absence::kPaused), AbsenceName);

// Changes sent to a stopped master wait in its socket; with them it
// numbers thousands at once as it runs again.
enum class StaleLoad { kIdle, kQueued };

std::string StaleLoadName(const ::testing::TestParamInfo<StaleLoad>& info) {
  return info.param == StaleLoad::kIdle ? "Idle" : "Queued";
}

class StaleMasterTest : public ReplicationTest, public ::testing::WithParamInterface<StaleLoad> {
 protected:
  // Waits until server i accepts TCP connections: the moment it starts
  // to hear its peers.
  bool WaitAccepting(int i) {
    return testing::WaitFor([&] {
      const int fd = ::socket(end_points_[i].GetData()->sa_family, SOCK_STREAM, 0);
      const bool accepted =
          fd >= 0 && ::connect(fd, end_points_[i].GetData(), end_points_[i].GetLength()) == 0;
      if (fd >= 0) ::close(fd);
      return accepted;
    });
  }
  // The time stamp of the first line of server i's log at or past `from`
  // that holds `text`; empty when there is none.
  std::string LoggedAt(int i, const std::string& text, size_t from = 0) {
    const std::string out = servers_[i]->Out();
    const size_t at = out.find(text, from);
    return at == std::string::npos ? "" : StampBefore(out, at);
  }
  // Whether server i's log shows it entering Slave of `master` before
  // `until` (a time stamp; empty: ever): its own line in the state table
  // logged on each change, stamped by the line that heads the table.
  bool FollowedInLog(int i, int master, const std::string& until) {
    const std::string out = servers_[i]->Out();
    const std::string line = "\t" + hosts_[i] + "\tSlave\t" + hosts_[master] + "\n";
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
      if (until.empty() || StampBefore(out, at) < until) return true;
    }
    return false;
  }

 private:
  // The time stamp ("2026-12-15 14:53:13.319456") of the last log line
  // before offset `at` of `out` that carries one.
  static std::string StampBefore(const std::string& out, size_t at) {
    static constexpr size_t kStamp = 26;
    for (size_t line = out.rfind(" ; ", at); line != std::string::npos;
         line = line == 0 ? std::string::npos : out.rfind(" ; ", line - 1)) {
      if (line + 3 + kStamp <= out.size() && out[line + 3] == '2') {
        return out.substr(line + 3, kStamp);
      }
    }
    return "";
  }
};

// The master m of a whole group loses slave c (kill -9), is dropped by it
// and then stopped itself; c returns and with b elects M2, which takes
// changes; M2's slave S2 is killed and started again, and m runs on just
// as S2 accepts connections. m's first record still says Master, with no
// echo since it had dropped that address, but no record shows it holding
// a quorum: S2 must not follow it, nor ever serve it. Three rounds, the
// roles taken anew in each.
TEST_P(StaleMasterTest, AReturningServerNeverFollowsAMasterThatLostItsQuorum) {
  StartAll();
  int m = WaitElected({0, 1, 2});
  ASSERT_GE(m, 0) << Outputs();
  std::set<std::string> acknowledged, refused;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int stale = m;
    const int b = (m + 1) % kServers;
    const int c = (m + 2) % kServers;
    ASSERT_NO_FATAL_FAILURE(
        Burst(m, "r" + std::to_string(round) + "-", 10, acknowledged, refused, kBurstBound));
    servers_[c].reset();  // kill -9
    std::this_thread::sleep_for(kResetStateTimeout + std::chrono::milliseconds(300));
    servers_[m]->Signal(SIGSTOP);
    ASSERT_TRUE(servers_[m]->WaitStopped());
    if (GetParam() == StaleLoad::kQueued) {
      for (int n = 0; n < 2000; ++n) {
        client_.ExecuteClientRequest(end_points_[m],
                                     MkDir("q" + std::to_string(round) + "-" + std::to_string(n)),
                                     [](const Error&) {});
      }
    }
    std::this_thread::sleep_for(kResetStateTimeout + std::chrono::milliseconds(200));
    StartServer(c);
    const int m2 = WaitElected({b, c});
    ASSERT_GE(m2, 0) << Outputs();
    const int s2 = m2 == b ? c : b;
    // M2's term holds changes that the stale master lacks.
    ASSERT_NO_FATAL_FAILURE(
        Burst(m2, "m2-" + std::to_string(round) + "-", 20, acknowledged, refused, kBurstBound));
    ASSERT_TRUE(refused.empty()) << Outputs();
    servers_[s2].reset();  // kill -9
    StartServer(s2);
    ASSERT_TRUE(WaitAccepting(s2)) << Outputs();
    const size_t resumed = servers_[stale]->Out().size();
    servers_[stale]->Signal(SIGCONT);
    m = WaitElected({0, 1, 2});
    ASSERT_GE(m, 0) << Outputs();
    // Once the stale master stepped down it may propose itself anew, with
    // the history of the term it lacked: following it before that is the
    // fault, and a switch to Slave is logged once its flush is done.
    const std::string proposed = LoggedAt(stale, "State changed to PROPOSED.", resumed);
    EXPECT_FALSE(FollowedInLog(s2, stale, proposed))
        << hosts_[s2] << " followed " << hosts_[stale] << ", which had lost its quorum, before "
        << (proposed.empty() ? "it ever proposed itself again"
                             : "it proposed itself at " + proposed)
        << "\n"
        << Outputs();
    EXPECT_TRUE(WaitConverged(m, {0, 1, 2})) << Outputs();
    for (int i = 0; i < kServers; ++i) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, StaleMasterTest,
                         ::testing::Values(StaleLoad::kIdle, StaleLoad::kQueued), StaleLoadName);

// A is master; C lags (paused while changes are acknowledged, and A
// killed before it runs again); B wins and C, behind B's far flush,
// downloads B's snapshot: every byte of it comes, and C is held (as on a
// slow disk) before it takes that state.
// At that moment B is stopped and A started again: A and C elect A, and
// C's download from B, still held, must not keep it from joining A's
// term; nor may C take B's state once the hold ends. Every change sent to
// A is acknowledged while B stays stopped.
// No step depends on which host plays which part: the indexes decide
// each election.
TEST_F(ReplicationTest, ASlaveLeavesADownloadFromAMasterItNoLongerFollows) {
  // Any of them may play C.
  const fs::path hold = fs::path(temp_.Path()) / "hold";
  const fs::path held = hold.string() + ".held";
  StartHeld(0, hold, Holds::kDownloads);
  WaitAnswering(0);  // as StartAll
  for (int i = 1; i < kServers; ++i) StartHeld(i, hold, Holds::kDownloads);
  ASSERT_GE(WaitElected({0, 1, 2}), 0) << Outputs();
  std::set<std::string> acknowledged, refused;
  // A namespace of 20,000 names for the snapshots. A loaded machine may
  // refuse a few of the changes, or of the lag's, on the short timings:
  // neither is the point of the test. Nor is the master it fills: a master
  // held up past its peers' patience steps down, and the group may elect
  // another. Each part goes to the master of the moment, and the one the
  // group settles on plays A.
  std::set<std::string> fill_refused;
  for (int part = 0; part < 10; ++part) {
    const int master = WaitElected({0, 1, 2});
    ASSERT_GE(master, 0) << Outputs();
    ASSERT_NO_FATAL_FAILURE(Burst(master, "fill" + std::to_string(part) + "-", 2000, acknowledged,
                                  fill_refused, kBurstBound));
  }
  const int a = WaitElected({0, 1, 2});
  ASSERT_GE(a, 0) << Outputs();
  const int b = (a + 1) % kServers, c = (a + 2) % kServers;
  servers_[c]->Signal(SIGSTOP);
  ASSERT_TRUE(servers_[c]->WaitStopped());
  // Dropped by A first: no replay of the changes below waits for C in
  // its socket.
  std::this_thread::sleep_for(kResetStateTimeout + std::chrono::milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(Burst(a, "lag", 200, acknowledged, fill_refused, kBurstBound));
  // A goes before C runs again, so C cannot catch up from it.
  const size_t seen = servers_[c]->Out().size();
  std::ofstream(hold).close();
  servers_[a].reset();  // kill -9
  servers_[c]->Signal(SIGCONT);
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(held); })) << Outputs();
  ASSERT_TRUE(WaitLogged(c, "Downloading snapshot from " + hosts_[b] + ".", seen)) << Outputs();
  servers_[b]->Signal(SIGSTOP);
  ASSERT_TRUE(servers_[b]->WaitStopped());
  StartServer(a);
  ASSERT_EQ(WaitElected({a, c}), a) << Outputs();
  const auto elected = Clock::now();
  std::set<std::string> joined;
  ASSERT_NO_FATAL_FAILURE(Burst(a, "joined", 20, joined, refused, kBurstBound));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - elected).count();
  EXPECT_TRUE(refused.empty()) << refused.size() << " of 20 refused, the last answer after " << took
                               << " ms\n"
                               << Outputs();
  acknowledged.insert(joined.begin(), joined.end());
  // B's snapshot, downloaded for a start that is over, may go on now: C
  // holds the changes only A's term has, and keeps them.
  ASSERT_TRUE(fs::exists(held)) << Outputs();
  fs::remove(hold);
  ASSERT_TRUE(testing::WaitFor([&] { return !fs::exists(held); })) << Outputs();
  servers_[b]->Signal(SIGCONT);
  const int master = WaitElected({0, 1, 2});
  ASSERT_GE(master, 0) << Outputs();
  EXPECT_TRUE(WaitConverged(master, {0, 1, 2})) << Outputs();
  for (int i = 0; i < kServers; ++i) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
}

// A growth snapshot that takes three times as long as the peers wait for
// a silent server (its flush held by the preloaded library), on the master
// or on a slave, while the master takes changes: the server writing it
// goes on sending and taking state records, so nobody is dropped, nobody
// elected, and every acknowledged change reaches every server.
TEST_F(ReplicationTest, AGrowthSnapshotLongerThanThePeersPatienceDropsNobody) {
  GrowthSnapshotHeldOn(0);
}

TEST_F(ReplicationTest, ASlavesGrowthSnapshotLongerThanThePeersPatienceDropsNobody) {
  GrowthSnapshotHeldOn(1);
}

TEST_F(ReplicationTest, ASlavesGrowthSnapshotThatLeavesItsMastersConnectionUnreadDropsNobody) {
  GrowthSnapshotHeldOn(1, ReadHeldBy::kAnswers);
}

// A failover whose new master takes three times as long over its far
// flush as the peers wait for a silent server is one election: the slave
// it keeps exchanging records with waits for it, as Proposed, instead of
// dropping it.
TEST_F(ReplicationTest, AFarFlushLongerThanThePeersPatienceIsOneElection) {
  const fs::path hold = fs::path(temp_.Path()) / "hold";
  StartServer(0);
  WaitAnswering(0);
  StartHeld(1, hold);
  StartServer(2);
  ASSERT_EQ(WaitElected({0, 1, 2}), 0) << Outputs();
  std::set<std::string> acknowledged, refused;
  Burst(0, "f", 200, acknowledged, refused);
  ASSERT_TRUE(refused.empty()) << Outputs();
  const size_t masters = Logged(1, "State changed to MASTER.");
  const size_t initial = Logged(2, "State changed to INITIAL.");
  HoldSnapshot(hold, [this] { servers_[0].reset(); });  // kill -9
  ASSERT_EQ(WaitElected({1, 2}), 1) << Outputs();
  EXPECT_EQ(Logged(1, "State changed to MASTER."), masters + 1) << Outputs();
  EXPECT_EQ(Logged(2, "State changed to INITIAL."), initial + 1) << Outputs();
  EXPECT_TRUE(testing::WaitFor([&] { return Run(1, MkDir("after")) == 0; })) << Outputs();
  acknowledged.insert("after");
  EXPECT_TRUE(WaitConverged(1, {1, 2})) << Outputs();
  for (int i : {1, 2}) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
}

TEST_F(ReplicationTest, KillOfTheMasterLosesNoAcknowledgedChange) {
  StartAll();
  const int master = WaitElected({0, 1, 2});
  ASSERT_EQ(master, 0) << Outputs();
  std::set<std::string> acknowledged;
  {
    Load load(*this, "k");
    ASSERT_TRUE(testing::WaitFor([&] { return load.Count() >= 100; })) << Outputs();
    servers_[master]->Signal(SIGKILL);
    servers_[master]->Wait();
    const int successor = WaitElected({1, 2});
    ASSERT_GE(successor, 1) << Outputs();
    const size_t before = load.Count();
    EXPECT_TRUE(testing::WaitFor([&] { return load.Count() >= before + 50; })) << Outputs();
    load.Stop();
    acknowledged = load.Acknowledged();
    EXPECT_GT(acknowledged.size(), before);
    for (int i : {1, 2}) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
    // The old master comes back as a slave and catches up. On short times
    // a loaded machine may make the group elect again meanwhile, and once
    // level any of the three may win: whoever leads, every server ends
    // level with it and holds every acknowledged change.
    StartServer(master);
    const int leader = WaitElected({0, 1, 2});
    ASSERT_GE(leader, 0) << Outputs();
    EXPECT_TRUE(WaitConverged(leader, {0, 1, 2})) << Outputs();
    EXPECT_TRUE(WaitLevel(leader)) << Levels() << Outputs();
    EXPECT_TRUE(HoldsAll(master, acknowledged));
  }
}

// Kill -9 of a slave under load: the master goes on with the other one,
// the killed one comes back from its journal and catches up, and every
// acknowledged change is on every server.
TEST_F(ReplicationTest, KillOfASlaveLosesNoAcknowledgedChange) {
  constexpr int kKilled = 1;
  StartAll();
  const int master = WaitElected({0, 1, 2});
  ASSERT_EQ(master, 0) << Outputs();
  Load load(*this, "v");
  ASSERT_TRUE(testing::WaitFor([&] { return load.Count() >= 100; })) << Outputs();
  servers_[kKilled]->Signal(SIGKILL);
  servers_[kKilled]->Wait();
  size_t before = load.Count();
  EXPECT_TRUE(testing::WaitFor([&] { return load.Count() >= before + 50; })) << Outputs();
  StartServer(kKilled);
  // On short times a loaded machine may make the group elect again.
  const int leader = WaitElected({0, 1, 2});
  EXPECT_GE(leader, 0) << Outputs();
  before = load.Count();
  EXPECT_TRUE(testing::WaitFor([&] { return load.Count() >= before + 50; })) << Outputs();
  load.Stop();
  const std::set<std::string> acknowledged = load.Acknowledged();
  EXPECT_TRUE(WaitConverged(std::max(leader, 0), {0, 1, 2})) << Outputs();
  for (int i = 0; i < kServers; ++i) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
}

// A slave killed and started again while the master holds its quorum
// follows that master within a few SendPeriods, not once its own
// InitialStateTimeout has run out, and catches up with what it missed.
TEST_F(ReplicationTest, ARestartedSlaveFollowsTheMasterWithoutWaitingOutItsInitialStateTimeout) {
  constexpr int kRestarted = 2;
  Configure(kRestarted, {{"<Seconds>1</Seconds></InitialStateTimeout>",
                          "<Seconds>" + std::to_string(kLongInitialStateTimeout.count()) +
                              "</Seconds></InitialStateTimeout>"}});
  StartAll();
  const int master = WaitElected({0, 1, 2});
  ASSERT_EQ(master, 0) << Outputs();
  std::set<std::string> acknowledged, refused;
  ASSERT_NO_FATAL_FAILURE(Burst(master, "before", 20, acknowledged, refused));
  servers_[kRestarted].reset();  // kill -9
  ASSERT_NO_FATAL_FAILURE(Burst(master, "away", 20, acknowledged, refused));
  ASSERT_TRUE(refused.empty()) << Outputs();
  const auto started = Clock::now();
  StartServer(kRestarted);
  auto slave = [this] {
    return servers_[kRestarted]->Out().find("State changed to SLAVE.") != std::string::npos;
  };
  const bool following = testing::WaitFor(slave, kLongInitialStateTimeout / 2);
  // How long it took, when it is late: the message tells a wait for the
  // timeout from a server that never follows.
  const bool followed = following || testing::WaitFor(slave);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_TRUE(following) << hosts_[kRestarted]
                         << (followed ? " became a slave after " : " was no slave after ")
                         << took.count() << " ms; InitialStateTimeout "
                         << kLongInitialStateTimeout.count() << " s\n"
                         << Outputs();
  EXPECT_TRUE(WaitConverged(master, {0, 1, 2})) << Outputs();
  for (int i = 0; i < kServers; ++i) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
}

TEST_F(ReplicationTest, AMasterWithASlowDiskLeavesAndTheOthersServe) {
  // Thresholds no disk reaches: the first busy period fails.
  const std::string unreachable =
      "<DisksDiagnostics><ControlPeriod><Milliseconds>50</Milliseconds></ControlPeriod>"
      "<ControlPeriodsCount>1</ControlPeriodsCount><RatingThreshold>1000000</RatingThreshold>"
      "<MetaOperationThreshold>1000000000</MetaOperationThreshold>"
      "<RWRateThreshold>1000000000</RWRateThreshold></DisksDiagnostics>";
  const std::string port = hosts_[0].substr(hosts_[0].find(':') + 1);
  std::string config = Config(0, port);
  config.insert(config.find("</MetadataServer>"), unreachable);
  std::ofstream(dirs_[0] / "config.xml") << config;
  StartAll();
  // The load's journal writes keep the disk busy until the rating falls due.
  Load load(*this, "d");
  auto logged = [this](const std::string& line) {
    return servers_[0]->Out().find(line) != std::string::npos ||
           servers_[0]->Err().find(line) != std::string::npos;
  };
  testing::WaitFor([&] { return logged("State changed to DISABLED."); });
  ASSERT_TRUE(logged("Low disk performance.")) << Outputs();
  ASSERT_TRUE(logged("State changed to DISABLED.")) << Outputs();
  const int successor = WaitElected({1, 2});
  ASSERT_GE(successor, 1) << Outputs();
  EXPECT_EQ(StateOf(0), RedundancyTraits::Disabled);
  const size_t before = load.Count();
  testing::WaitFor([&] { return load.Count() >= before + 50; });
  load.Stop();
  const std::set<std::string> acknowledged = load.Acknowledged();
  EXPECT_GE(acknowledged.size(), before + 50);
  EXPECT_TRUE(WaitConverged(successor, {1, 2})) << Outputs();
  for (int i : {1, 2}) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
  EXPECT_EQ(StateOf(0), RedundancyTraits::Disabled);
}

TEST_F(ReplicationTest, AStoppedMasterStepsDownAndLosesNothing) {
  StartAll();
  const int master = WaitElected({0, 1, 2});
  ASSERT_EQ(master, 0) << Outputs();
  Load load(*this, "s");
  ASSERT_TRUE(testing::WaitFor([&] { return load.Count() >= 100; })) << Outputs();
  servers_[master]->Signal(SIGSTOP);
  const int successor = WaitElected({1, 2});
  ASSERT_GE(successor, 1) << Outputs();
  const size_t before = load.Count();
  EXPECT_TRUE(testing::WaitFor([&] { return load.Count() >= before + 50; })) << Outputs();
  servers_[master]->Signal(SIGCONT);
  // On short times a loaded machine may make the group elect again.
  const int leader = WaitElected({0, 1, 2});
  EXPECT_GE(leader, 0) << Outputs();
  load.Stop();
  const std::set<std::string> acknowledged = load.Acknowledged();
  EXPECT_TRUE(WaitConverged(std::max(leader, 0), {0, 1, 2})) << Outputs();
  for (int i = 0; i < kServers; ++i) EXPECT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
}

// Round after round on one group: several clients send changes at once
// while the master is paused until the other two have elected, twice; once
// the clients stop, every server holds the master's names and journal end.
// A fault that strands a slave in one round of two cannot pass them all.
// MaxParallelRequests 8 leaves few slots to the replays a slave holds.
TEST_F(ReplicationTest, EveryServerConvergesAfterPausesOfTheMaster) {
  constexpr int kRounds = 8;
  constexpr int kClients = 4;
  for (int i = 0; i < kServers; ++i) {
    Configure(i, {{"</MetadataServer>",
                   "<MaxParallelRequests>8</MaxParallelRequests></MetadataServer>"}});
  }
  StartAll();
  int master = WaitElected({0, 1, 2});
  ASSERT_EQ(master, 0) << Outputs();
  std::vector<double> convergence_ms;
  std::set<std::string> acknowledged;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Load>> loads;
    for (int c = 0; c < kClients; ++c) {
      loads.push_back(std::make_unique<Load>(
          *this, "p" + std::to_string(round) + "-" + std::to_string(c) + "-"));
    }
    auto count = [&loads] {
      size_t total = 0;
      for (const auto& load : loads) total += load->Count();
      return total;
    };
    auto wait_more = [&](size_t more) {
      const size_t before = count();
      return testing::WaitFor([&] { return count() >= before + more; });
    };
    for (int pause = 0; pause < 2; ++pause) {
      ASSERT_TRUE(wait_more(40)) << Outputs();
      servers_[master]->Signal(SIGSTOP);
      ASSERT_TRUE(servers_[master]->WaitStopped());
      std::set<int> others;
      for (int i = 0; i < kServers; ++i) {
        if (i != master) others.insert(i);
      }
      const int successor = WaitElected(others);
      // A master that ran on through its pause gave the others no reason to
      // elect: the message says so rather than leaving it to the logs.
      const std::string paused = servers_[master]->State();
      servers_[master]->Signal(SIGCONT);
      ASSERT_GE(successor, 0) << "paused master's state: " << paused << "\n" << Outputs();
      master = successor;
    }
    ASSERT_TRUE(wait_more(40)) << Outputs();
    for (const auto& load : loads) {
      load->Stop();
      const auto names = load->Acknowledged();
      acknowledged.insert(names.begin(), names.end());
    }
    const auto stopped = Clock::now();
    ASSERT_TRUE(WaitLevel(master)) << Levels() << Outputs();
    convergence_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - stopped).count());
    for (int i = 0; i < kServers; ++i) ASSERT_TRUE(HoldsAll(i, acknowledged)) << Outputs();
  }
  std::sort(convergence_ms.begin(), convergence_ms.end());
  std::cout << "convergence after the load stopped, ms: p50 " << convergence_ms[kRounds / 2]
            << " max " << convergence_ms.back() << std::endl;
}

// A slave paused longer than the master waits for a silent peer misses the
// changes made meanwhile: the master replays them to no one. It waits for
// the master much longer itself, so it comes back still its slave, and
// catches up with no further change to show it the gap.
TEST_F(ReplicationTest, ASlaveLeftOutOfTheLastChangesCatchesUpWithoutMoreLoad) {
  constexpr int kLate = 2;
  for (int i = 0; i < kServers; ++i) Unhurried(i);
  Configure(kLate, {{InMilliseconds(kUnhurried) + "</ResetStateTimeout>",
                     InMilliseconds(4 * testing::kWaitBound) + "</ResetStateTimeout>"}});
  StartAll();
  const int master = WaitElected({0, 1, 2});
  ASSERT_EQ(master, 0) << Outputs();
  for (int n = 0; n < 20; ++n) {
    ASSERT_EQ(Run(master, MkDir("before" + std::to_string(n))), 0u) << n << Outputs();
  }
  ASSERT_TRUE(WaitLevel(master)) << Levels() << Outputs();
  const size_t seen = servers_[master]->Out().size();
  servers_[kLate]->Signal(SIGSTOP);
  // Silent for the master's ResetStateTimeout, the slave is counted out.
  ASSERT_TRUE(testing::WaitFor([&] {
    return servers_[master]->Out().find("Have 1 slaves.", seen) != std::string::npos;
  })) << Outputs();
  for (int n = 0; n < 20; ++n) {
    ASSERT_EQ(Run(master, MkDir("during" + std::to_string(n))), 0u) << n << Outputs();
  }
  servers_[kLate]->Signal(SIGCONT);
  EXPECT_TRUE(WaitLevel(master)) << Levels() << Outputs();
  EXPECT_EQ(StateOf(kLate), RedundancyTraits::Slave);
}

// A peer that claims to be master: it sends state records and replays from
// its address, and never answers an inquiry.
class ScriptedMaster : public ConnectionManagerImpl {
 public:
  ScriptedMaster(const Network::EndPoint& own, const std::string& host,
                 const Network::EndPoint& slave)
      : host_(host), slave_(slave) {
    listen_interfaces_ = {own};
    keep_connection_time_ = std::chrono::seconds(10);
    SetSourceBoundPeers({slave});
    AddAcceptor(RedundancyTraits::SendInfo::kType,
                [this](const std::shared_ptr<Network::AsyncStream>& stream,
                       const std::weak_ptr<Dispatcher>& dispatcher) {
                  ExecuteServerRequest(stream, dispatcher,
                                       std::make_shared<RedundancyTraits::SendInfo>(
                                           [this](const RedundancyTraits::Info& info) {
                                             std::lock_guard lock(mutex_);
                                             heard_ = info;
                                           }),
                                       nullptr);
                });
    Start();
    sender_ = std::thread([this] {
      while (!stop_) {
        RedundancyTraits::Info info;
        info.state = RedundancyTraits::Master;
        info.master = host_;
        info.election_index = 1000;  // ahead of the slave: it never proposes
        info.time = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
        info.host = host_;
        ExecuteClientRequest(slave_, std::make_shared<RedundancyTraits::SendInfo>(info),
                             [](const Error&) {});
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~ScriptedMaster() override {
    stop_ = true;
    sender_.join();
    Stop();
  }
  // The last record the slave sent.
  std::optional<RedundancyTraits::Info> Heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  const std::string host_;
  const Network::EndPoint slave_;
  std::mutex mutex_;
  std::optional<RedundancyTraits::Info> heard_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

// A slave behind its fence (its master never answered) holds the replays
// that came, at its next index and beyond a gap; SIGTERM answers them and
// the server ends.
TEST_F(ReplicationTest, ASlaveHoldingReplaysStopsOnSigterm) {
  Configure(0, {{"<Normal>Raredump</Normal>", "<Normal>Info</Normal>"}});
  StartServer(0);
  ScriptedMaster master(end_points_[1], hosts_[1], end_points_[0]);
  ASSERT_TRUE(testing::WaitFor([&] {
    return master.Heard() && master.Heard()->state == RedundancyTraits::Slave;
  })) << Outputs();
  const uint64_t next = master.Heard()->election_index;
  std::vector<std::future<uint32_t>> answers;
  std::vector<std::shared_ptr<MkDirTransaction>> replays;
  for (uint64_t index : {next, next + 2}) {
    auto replay = std::make_shared<MkDirTransaction>();
    replay->path = "held" + std::to_string(index);
    replay->SetIndex(index);
    auto done = std::make_shared<std::promise<uint32_t>>();
    answers.push_back(done->get_future());
    master.ExecuteClientRequest(end_points_[0], std::shared_ptr<BasicRequest>(replay),
                                [done](const Error& error) { done->set_value(error.GetCode()); });
    replays.push_back(std::move(replay));
  }
  auto logged = [this](const std::string& line) {
    return servers_[0]->Out().find(line) != std::string::npos;
  };
  const std::string last = "Processing transaction #" + [&] {
    std::ostringstream hex;
    hex << std::hex << std::uppercase << next + 2;
    return hex.str();
  }();
  ASSERT_TRUE(testing::WaitFor([&] { return logged(last); })) << Outputs();
  servers_[0]->Signal(SIGTERM);
  EXPECT_EQ(servers_[0]->Wait(), 0) << Outputs();
  // Dropped; the stop shuts the connection down right after, and may cut
  // the answer off.
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(testing::kWaitBound), std::future_status::ready);
    const uint32_t code = answer.get();
    EXPECT_TRUE(code == kDropped || code == kPeerDisconnected) << std::hex << code;
  }
  // The queue let go of them before the connection manager waited, and
  // every module after it stopped too.
  const std::string out = servers_[0]->Out();
  const size_t dropped = out.find("TransactionQueue: Stopping.");
  const size_t waited = out.find("Connection manager stopping.");
  ASSERT_NE(dropped, std::string::npos) << out;
  EXPECT_LT(dropped, waited) << out;
  EXPECT_NE(out.find("Connection manager stopped.", waited), std::string::npos) << out;
  const std::string end = "--- Logging system stopping. ---";
  const std::string trimmed = out.substr(0, out.find_last_not_of('\n') + 1);
  EXPECT_EQ(trimmed.substr(trimmed.size() - std::min(trimmed.size(), end.size())), end) << out;
  replays.clear();  // Stop waits for every request it ran
}

// Creates streamed to one server on connections of their own, each keeping
// `depth` creates in flight, `per_connection` creates each (0: until
// stopped); every answer is kept.
class CreateStream {
 public:
  CreateStream(const Network::EndPoint& target, const std::string& prefix, int connections,
               int depth, int per_connection = 0)
      : shared_(std::make_shared<Shared>()) {
    shared_->in_flight.resize(connections);
    for (int c = 0; c < connections; ++c)
      clients_.push_back(std::make_unique<ClientConnectionManagerImpl>());
    for (int c = 0; c < connections; ++c) {
      threads_.emplace_back(
          [this, target, c, depth, per_connection, name = prefix + std::to_string(c) + "-"] {
            Send(c, target, name, depth, per_connection);
          });
    }
  }
  ~CreateStream() {
    Stop();
    for (auto& client : clients_) client->Stop();
  }

  // Sends no more.
  void Halt() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stop = true;
    }
    shared_->changed.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Sends no more, and waits for the answers to what was sent for at most
  // `bound`; whether they all came.
  bool Stop(Clock::duration bound = testing::kWaitBound) {
    Halt();
    return WaitAnswered(bound);
  }
  // Waits for the answers to what was sent, and with `per_connection` for
  // every create sent; whether they came within `bound`.
  bool WaitAnswered(Clock::duration bound = testing::kWaitBound) {
    return testing::WaitFor(
        [&] {
          std::lock_guard lock(shared_->mutex);
          return shared_->pending == 0 && (shared_->stop || shared_->finished == threads_.size());
        },
        bound);
  }
  size_t AcknowledgedCount() {
    std::lock_guard lock(shared_->mutex);
    return shared_->acknowledged;
  }
  std::set<std::string> Acknowledged() {
    std::lock_guard lock(shared_->mutex);
    std::set<std::string> names;
    for (const auto& [name, code] : shared_->codes) {
      if (code == 0) names.insert(name);
    }
    return names;
  }
  // How many creates met each answer (~0u: none yet).
  std::string Tally() {
    std::lock_guard lock(shared_->mutex);
    std::map<uint32_t, size_t> counts;
    for (const auto& [name, code] : shared_->codes) ++counts[code];
    std::ostringstream text;
    for (const auto& [code, count] : counts)
      text << std::hex << "0x" << code << std::dec << " " << count << "; ";
    return text.str();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;                      // guarded by mutex
    size_t finished = 0;                    // guarded by mutex: senders done with their count
    size_t pending = 0;                     // guarded by mutex: sent, not answered
    size_t acknowledged = 0;                // guarded by mutex
    std::vector<int> in_flight;             // guarded by mutex: per connection
    std::map<std::string, uint32_t> codes;  // guarded by mutex; ~0u until answered
  };

  void Send(int c, const Network::EndPoint& target, const std::string& prefix, int depth,
            int per_connection) {
    const std::shared_ptr<Shared> shared = shared_;
    std::unique_lock lock(shared->mutex);
    for (int n = 0; !shared->stop && (per_connection == 0 || n < per_connection);) {
      if (shared->in_flight[c] >= depth) {
        shared->changed.wait(lock);
        continue;
      }
      const std::string name = prefix + std::to_string(n++);
      shared->codes[name] = ~0u;
      ++shared->pending;
      ++shared->in_flight[c];
      lock.unlock();
      auto request = std::make_shared<MdsRequests::MkDir>();
      request->path = name;
      clients_[c]->ExecuteClientRequest(target, std::move(request),
                                        [shared, c, name](const Error& error) {
                                          {
                                            std::lock_guard lock(shared->mutex);
                                            shared->codes[name] = error.GetCode();
                                            if (error.GetCode() == 0) ++shared->acknowledged;
                                            --shared->pending;
                                            --shared->in_flight[c];
                                          }
                                          shared->changed.notify_all();
                                        });
      lock.lock();
    }
    ++shared->finished;
  }

  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<ClientConnectionManagerImpl>> clients_;
  std::vector<std::thread> threads_;
};

// The lines of `out`, from offset `from` on, that hold `text`: how many,
// and the first and last `most` of them.
std::string LinesWith(const std::string& out, size_t from, const std::string& text,
                      size_t most = 3) {
  std::vector<std::string> lines;
  for (size_t at = out.find(text, from); at != std::string::npos; at = out.find(text, at + 1)) {
    const size_t begin = out.rfind('\n', at);
    const size_t line = begin == std::string::npos ? 0 : begin + 1;
    lines.push_back(out.substr(line, out.find('\n', at) - line));
    at = out.find('\n', at);
    if (at == std::string::npos) break;
  }
  std::string digest = std::to_string(lines.size()) + " lines with \"" + text + "\"\n";
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k < most || k + most >= lines.size()) digest += "  " + lines[k] + "\n";
    if (k == most && lines.size() > 2 * most) digest += "  ...\n";
  }
  return digest;
}

// A server's part of a failure's digest: `heading`, then the lines of
// `out` from `from` on that hold each of `texts` (LinesWith).
std::string ServerLines(const std::string& heading, const std::string& out, size_t from,
                        std::initializer_list<const char*> texts, size_t most = 3) {
  std::string text = "--- " + heading + "\n";
  for (const char* line : texts) text += LinesWith(out, from, line, most);
  return text;
}

// How long a slave behind a gap may take to fill it once the changes stop,
// and the creates sent while the other slave is stopped to be acknowledged:
// beyond what a loaded machine delays them, and well short of the master's
// RequestTimeout below, which is what ends a wait for a slave that reads
// its master's connection no further.
constexpr auto kConfirmedBound = kUnhurried;
constexpr std::chrono::milliseconds kLongRequestTimeout =
    std::max<std::chrono::milliseconds>(std::chrono::seconds(30), 2 * kConfirmedBound);

// How a slave is left behind a gap: the master drops it for a moment and
// replays what it numbers meanwhile to the other slave alone.
enum class GapMade {
  // Stopped just past the master's ResetStateTimeout while changes stream.
  kPausedUnderLoad,
  // Stopped once its replays are all answered, and continued once the
  // master dropped it and the other slave confirmed a stream's worth of
  // changes without it: nothing was left on its connection from the
  // master, so the replays beyond the gap are the first of that connection
  // it reads again.
  kPausedIdle,
};

// Creates stream to the master on 8 connections, 64 in flight on each; one
// slave, a, is left behind a gap (GapMade): back, it holds the replays
// beyond it, and the replays that fill the gap come on the master's
// connection behind them. As the stream stops, the other slave, b, is
// stopped for 6 s, so that a alone confirms, a maybe still behind its gap:
// the creates sent meanwhile are acknowledged while b is still stopped,
// and a fills the gap: its journal ends where the master's does. The
// master's RequestTimeout, which ends its wait for a replay, is much longer
// than that wait, so only the slave itself can get past the replays it
// holds. The bundled MaxParallelRequests and MaxUnsentAnswerBytes. Every
// acknowledged create ends on every server.
TEST_F(ReplicationTest, ASlaveBehindAGapFillsItWhileChangesStream) {
  constexpr GapMade kRounds[] = {GapMade::kPausedUnderLoad, GapMade::kPausedIdle,
                                 GapMade::kPausedUnderLoad, GapMade::kPausedIdle};
  constexpr int kConnections = 8;
  constexpr int kDepth = 64;
  // Acknowledgements that show a slave confirming: more than the stream
  // has in flight at once.
  constexpr size_t kConfirmed = kConnections * kDepth;
  constexpr auto kStreamBefore = std::chrono::milliseconds(1000);
  constexpr auto kPause = kResetStateTimeout + std::chrono::milliseconds(20);
  constexpr auto kStreamAfter = std::chrono::milliseconds(500);
  constexpr auto kOtherStopped = std::chrono::seconds(6);
  for (int i = 0; i < kServers; ++i) {
    Configure(i, {{"<Seconds>2</Seconds></RequestTimeout>",
                   InMilliseconds(kLongRequestTimeout) + "</RequestTimeout>"}});
  }
  // The slaves wait for their master far longer than it waits for them: a
  // slave paused just past the master's patience comes back its slave still.
  for (int i : {1, 2}) {
    Configure(i, {{"<Milliseconds>500</Milliseconds></RoundtripTimeout>",
                   InMilliseconds(kUnhurried) + "</RoundtripTimeout>"},
                  {"<Milliseconds>500</Milliseconds></ResetStateTimeout>",
                   InMilliseconds(kUnhurried) + "</ResetStateTimeout>"}});
  }
  StartAll();
  std::set<std::string> acknowledged;
  for (size_t round = 0; round < std::size(kRounds); ++round) {
    const GapMade gap_made = kRounds[round];
    SCOPED_TRACE("round " + std::to_string(round) +
                 (gap_made == GapMade::kPausedUnderLoad ? ", paused under load" : ", paused idle"));
    const int m = WaitElected({0, 1, 2});
    ASSERT_GE(m, 0) << Outputs();
    const int a = (m + 1) % kServers;
    const int b = (m + 2) % kServers;
    std::vector<size_t> seen;
    for (int i = 0; i < kServers; ++i) seen.push_back(servers_[i]->Out().size());
    // What the logs show of a gap and of the master's slaves.
    auto digest = [&] {
      std::string text;
      for (int i = 0; i < kServers; ++i) {
        text += ServerLines(hosts_[i] +
                                (i == m   ? " (master)"
                                 : i == a ? " (a)"
                                          : " (b)") +
                                ", journal end " + std::to_string(JournalEnd(i)),
                            servers_[i]->Out(), seen[i],
                            {"State changed to", "Have ", "Request transactions", "from slave",
                             "existent transaction", "Going to Initial"});
      }
      return text;
    };
    auto level = [&] {
      const uint64_t end = JournalEnd(m);
      return end != 0 && JournalEnd(a) == end;
    };
    const std::string name = std::to_string(round) + "-";
    if (gap_made == GapMade::kPausedUnderLoad) {
      CreateStream stream(end_points_[m], "s" + name, kConnections, kDepth);
      std::this_thread::sleep_for(kStreamBefore);
      servers_[a]->Signal(SIGSTOP);
      ASSERT_TRUE(servers_[a]->WaitStopped());
      std::this_thread::sleep_for(kPause);
      servers_[a]->Signal(SIGCONT);
      std::this_thread::sleep_for(kStreamAfter);
      EXPECT_TRUE(stream.Stop()) << stream.Tally() << "\n" << digest();
      const auto names = stream.Acknowledged();
      acknowledged.insert(names.begin(), names.end());
    } else {
      {
        CreateStream stream(end_points_[m], "s" + name, kConnections, kDepth);
        std::this_thread::sleep_for(kStreamBefore);
        EXPECT_TRUE(stream.Stop()) << stream.Tally() << "\n" << digest();
        const auto names = stream.Acknowledged();
        acknowledged.insert(names.begin(), names.end());
      }
      ASSERT_TRUE(testing::WaitFor(level)) << digest();
      // The answers to its last replays written, which may follow the
      // journal by a flush.
      std::this_thread::sleep_for(kResetStateTimeout);
      const size_t before = servers_[m]->Out().size();
      servers_[a]->Signal(SIGSTOP);
      ASSERT_TRUE(servers_[a]->WaitStopped());
      ASSERT_TRUE(WaitLogged(m, "Have 1 slaves.", before)) << digest();
      CreateStream stream(end_points_[m], "g" + name, kConnections, kDepth);
      EXPECT_TRUE(testing::WaitFor([&] { return stream.AcknowledgedCount() >= kConfirmed; }))
          << digest();
      servers_[a]->Signal(SIGCONT);
      std::this_thread::sleep_for(kStreamAfter);
      EXPECT_TRUE(stream.Stop()) << stream.Tally() << "\n" << digest();
      const auto names = stream.Acknowledged();
      acknowledged.insert(names.begin(), names.end());
    }
    const auto stream_stopped = Clock::now();
    // b stops at once, with a maybe still behind its gap: what a drops
    // beyond its cap meanwhile must count once a is past it.
    servers_[b]->Signal(SIGSTOP);
    ASSERT_TRUE(servers_[b]->WaitStopped());
    const auto stopped = Clock::now();
    std::chrono::milliseconds waited{0};
    {
      CreateStream stream(end_points_[m], "t" + name, kConnections, kDepth);
      const bool confirmed = testing::WaitFor(
          [&] { return stream.AcknowledgedCount() >= kConfirmed; }, kConfirmedBound);
      const size_t count = stream.AcknowledgedCount();
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
      stream.Halt();
      const bool filled = testing::WaitFor(level, kConfirmedBound);
      waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stream_stopped);
      std::this_thread::sleep_until(stopped + kOtherStopped);
      servers_[b]->Signal(SIGCONT);
      EXPECT_TRUE(confirmed) << count << " creates acknowledged in " << took.count() << " ms with "
                             << hosts_[b] << " stopped, fewer than " << kConfirmed << "\n"
                             << digest();
      EXPECT_TRUE(filled) << hosts_[a] << "'s journal does not end where the master's does "
                          << waited.count() << " ms after the first stream stopped\n"
                          << digest();
      EXPECT_TRUE(stream.WaitAnswered()) << stream.Tally() << "\n" << digest();
      const auto names = stream.Acknowledged();
      acknowledged.insert(names.begin(), names.end());
    }
    const int leader = WaitElected({0, 1, 2});
    ASSERT_GE(leader, 0) << digest();
    EXPECT_TRUE(WaitConverged(leader, {0, 1, 2})) << digest();
    for (int i = 0; i < kServers; ++i) EXPECT_TRUE(HoldsAll(i, acknowledged)) << digest();
    std::cout << "round " << round << ": " << hosts_[a] << " level " << waited.count()
              << " ms after the stream stopped; " << acknowledged.size() << " acknowledged"
              << std::endl;
    if (HasFailure()) return;
  }
}

// The master of a group is killed and the other two elect one of them, M;
// once M counts its slave S joined its term, S is stopped for a second
// while 6,000 creates come to M at once on 60 connections. Back, S catches
// up through its inquiries, and M's journal, snapshotted at 64 KiB, no
// longer begins where S stands, so S downloads M's snapshot, while M's
// replays of those creates reach it too: a replay S holds, through its
// catch-up, the snapshot or its own journal, is confirmed, and M
// acknowledges every create. The timeouts are long enough that M keeps its
// term through S's stop. Three rounds, the killed server started again
// after each.
TEST_F(ReplicationTest, ASlaveConfirmsTheReplaysItTookThroughItsCatchUp) {
  constexpr int kRounds = 3;
  constexpr int kConnections = 60;
  constexpr int kPerConnection = 100;
  constexpr size_t kCreates = kConnections * kPerConnection;
  constexpr auto kStopped = std::chrono::seconds(1);
  for (int i = 0; i < kServers; ++i) {
    Unhurried(i);
    Configure(i, {{"<FileSizeBase>1048576</FileSizeBase>", "<FileSizeBase>65536</FileSizeBase>"},
                  {"<KeepConnectionTime>",
                   "<MaxParallelRequests>20000</MaxParallelRequests><KeepConnectionTime>"}});
  }
  StartAll();
  int m = WaitElected({0, 1, 2});
  ASSERT_GE(m, 0) << Outputs();
  std::set<std::string> acknowledged;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<size_t> seen;
    for (int i = 0; i < kServers; ++i) seen.push_back(servers_[i]->Out().size());
    const int killed = m;
    servers_[killed].reset();  // kill -9
    int master = -1;
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          for (int i = 0; i < kServers; ++i) {
            if (i != killed &&
                servers_[i]->Out().find("Slaves joined the term", seen[i]) != std::string::npos) {
              master = i;
            }
          }
          return master >= 0;
        },
        kElectionBound))
        << Outputs();
    int slave = 0;
    while (slave == killed || slave == master) ++slave;
    servers_[slave]->Signal(SIGSTOP);
    ASSERT_TRUE(servers_[slave]->WaitStopped());
    const auto stopped = Clock::now();
    auto digest = [&] {
      std::string text;
      for (int i : {master, slave, killed}) {
        // The killed one once it runs again, from its start.
        if (!servers_[i]) continue;
        text += ServerLines(hosts_[i] +
                                (i == master  ? " (master)"
                                 : i == slave ? " (slave)"
                                              : " (restarted)") +
                                ", journal end " + std::to_string(JournalEnd(i)),
                            servers_[i]->Out(), i == killed ? 0 : seen[i],
                            {"State changed to", "Slaves joined", "Request transactions",
                             "Sending transactions", "Downloading snapshot", "Snapshot received",
                             "existent transaction", "Stopping processing", "Going to Initial",
                             "Took no replay", "disappeared", "Request of transactions"},
                            6);
      }
      return text;
    };
    {
      CreateStream stream(end_points_[master], "j" + std::to_string(round) + "-", kConnections,
                          kPerConnection, kPerConnection);
      std::this_thread::sleep_until(stopped + kStopped);
      servers_[slave]->Signal(SIGCONT);
      EXPECT_TRUE(stream.WaitAnswered()) << stream.Tally() << "\n" << digest();
      const auto names = stream.Acknowledged();
      EXPECT_EQ(names.size(), kCreates) << stream.Tally() << "\n" << digest();
      acknowledged.insert(names.begin(), names.end());
    }
    StartServer(killed);
    m = WaitElected({0, 1, 2});
    ASSERT_GE(m, 0) << digest();
    EXPECT_TRUE(WaitConverged(m, {0, 1, 2})) << digest();
    for (int i = 0; i < kServers; ++i) EXPECT_TRUE(HoldsAll(i, acknowledged)) << digest();
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace Vardent
