// Clients that try to exhaust the server's memory or descriptors, against the
// executable in a child process: what they may make it hold is bounded, and
// good clients are served meanwhile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/solo_server_test_util.h"

namespace Vardent::Tools::testing {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// What the server may hold besides what is bounded: sanitizer quarantine of
// freed blocks, thread stacks, the database.
constexpr uint64_t kMarginBytes = 160 * kMiB;
// How long the good client keeps asking while an attack goes on.
constexpr std::chrono::seconds kAttackTime{3};

// The address sanitizer keeps freed blocks in a quarantine of up to 256 MB,
// which would hide what the server holds; the child gets a small one.
void SmallQuarantine() {
  const char* options = getenv("ASAN_OPTIONS");
  const std::string joined =
      std::string(options == nullptr ? "" : options) + ":quarantine_size_mb=4";
  setenv("ASAN_OPTIONS", joined.c_str(), 1);
}

uint64_t Rss(SoloServer& server) {
  std::string status;
  server.Process().WaitFor("status", [&status](const std::string& text) {
    status = text;
    return true;
  });
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoull(status.substr(at + 6)) * 1024;
}

// Asks GetState on its own connection until the attack time has passed,
// each answer due within the connection's timeout; returns the peak RSS
// seen meanwhile.
uint64_t ServeGoodClient(SoloServer& server) {
  Connection good(server.Port(), kIoTimeout);
  uint64_t peak = 0;
  const auto until = std::chrono::steady_clock::now() + kAttackTime;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_EQ(good.Call(Id::kGetState, "").code, 0u);
    peak = std::max(peak, Rss(server));
    std::this_thread::sleep_for(milliseconds(50));
  }
  return peak;
}

// Starts `server` with its open-files limit lowered to `limit`.
void StartWithFileLimit(SoloServer& server, rlim_t limit) {
  // The child inherits the lowered limit; this process gets its own back.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit lowered = own;
  lowered.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  server.Start();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
}

int Snapshots(SoloServer& server) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(server.Dir().Path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("snapshot.", 0) == 0 && name.find(".tmp") == std::string::npos) ++count;
  }
  return count;
}

// The lines of an episode in the log's order: 'S' for `start`, 'E' for
// `end`.
std::string EpisodeLines(const std::string& out, const std::string& start, const std::string& end) {
  std::string order;
  for (size_t at = 0;;) {
    const size_t started = out.find(start, at);
    const size_t ended = out.find(end, at);
    const size_t next = std::min(started, ended);
    if (next == std::string::npos) return order;
    order += next == started ? 'S' : 'E';
    at = next + 1;
  }
}

// One line at each start and each end of an episode, never one per event.
void ExpectOneLinePerEpisode(const std::string& order) {
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], i % 2 == 0 ? 'S' : 'E') << "one line per episode: " << order;
  }
}

// Storage servers that never answer: loopback listeners whose connections
// are taken and left unanswered, each announcing itself with registration
// datagrams from its own port.
class SilentStorageServers {
 public:
  SilentStorageServers(int count, uint16_t registration_port) {
    registration_.sin_family = AF_INET;
    registration_.sin_port = htons(registration_port);
    registration_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (static_cast<int>(listeners_.size()) < count) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      socklen_t length = sizeof(own);
      if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0 ||
          listen(listener, 4) != 0 ||
          getsockname(listener, reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        ADD_FAILURE() << "listener " << listeners_.size() << ": " << strerror(errno);
        if (listener >= 0) close(listener);
        return;
      }
      // The datagrams leave from the port that takes the polls.
      const int datagrams = socket(AF_INET, SOCK_DGRAM, 0);
      if (datagrams < 0 || bind(datagrams, reinterpret_cast<sockaddr*>(&own), sizeof(own)) != 0) {
        // That port's datagram side is taken: another one.
        if (datagrams >= 0) close(datagrams);
        close(listener);
        continue;
      }
      listeners_.push_back(listener);
      datagrams_.push_back(datagrams);
    }
  }
  ~SilentStorageServers() {
    for (const std::vector<int>* fds : {&listeners_, &datagrams_, &taken_}) {
      for (int fd : *fds) close(fd);
    }
  }
  SilentStorageServers(const SilentStorageServers&) = delete;
  SilentStorageServers& operator=(const SilentStorageServers&) = delete;

  // One datagram of session 0 from each; takes the connections made so far.
  void Announce() {
    const unsigned char session[8] = {};
    for (int fd : datagrams_) {
      sendto(fd, session, sizeof(session), 0, reinterpret_cast<const sockaddr*>(&registration_),
             sizeof(registration_));
    }
    for (int listener : listeners_) {
      for (int fd; (fd = accept(listener, nullptr, nullptr)) >= 0;) taken_.push_back(fd);
    }
  }

 private:
  sockaddr_in registration_{};
  std::vector<int> listeners_;
  std::vector<int> datagrams_;
  std::vector<int> taken_;
};

// UpdateChunkTable with `count` chunk entries announced and `sent` of them
// written.
std::string ChunkTable(uint32_t count, uint32_t sent) {
  WireBytes bytes;
  bytes.U64(Id::kUpdateChunkTable).U64(1).U32(count);
  for (uint32_t i = 0; i < sent; ++i) bytes.Str("server-" + std::to_string(i % 100)).U64(i);
  return bytes.Get();
}

TEST(HostileClients, ClientsThatDoNotReadTheirAnswersHoldOnlyTheBound) {
  constexpr uint64_t kBound = 1 * kMiB;
  constexpr int kHostile = 8;
  constexpr int kFiles = 2000;
  constexpr int kRequests = 1000;
  SmallQuarantine();
  SoloServer server("<MaxUnsentAnswerBytes>" + std::to_string(kBound) + "</MaxUnsentAnswerBytes>");
  server.Start();
  {
    // A directory whose list is about 100 KB.
    Connection setup(server.Port(), kIoTimeout);
    ASSERT_EQ(setup.Call(Id::kMkDir, Fields::MkDir("w")).code, 0u);
    for (int i = 0; i < kFiles; ++i) {
      setup.Send(Id::kExtendedOpenCreate,
                 Fields::ExtendedOpenCreate("w/" + std::string(40, 'f') + std::to_string(i),
                                            kCreate, kNoLock, 0, 0, 3, 2, 2, 131072));
    }
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(setup.Receive().code, 0u);
  }
  const uint64_t before = Rss(server);

  std::vector<std::unique_ptr<Connection>> hostile;
  for (int c = 0; c < kHostile; ++c) {
    hostile.push_back(std::make_unique<Connection>(server.Port(), kIoTimeout));
    for (int i = 0; i < kRequests; ++i) hostile.back()->Send(Id::kGetFileList, Fields::Path("w/"));
  }
  const uint64_t peak = ServeGoodClient(server);
  EXPECT_LT(peak, before + kHostile * kBound + kMarginBytes)
      << "before " << before << ", peak " << peak;

  // Reading resumes as the client reads: every answer arrives.
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(hostile.front()->Receive().code, 0u);
}

TEST(HostileClients, LargeRequestsWaitForTheMemoryBudgetAndOneBeyondItIsRefused) {
  constexpr uint64_t kBudget = 64 * kMiB;
  constexpr int kHostile = 16;
  // About 100 bytes of memory each, so the table needs more than the budget.
  constexpr uint32_t kEntries = 1000000;
  SmallQuarantine();
  // The read of the budget's worth must not outlast the request's one
  // RequestTimeout, however slow the build.
  SoloServer server("<RequestMemoryLimit>" + std::to_string(kBudget) + "</RequestMemoryLimit>",
                    kPatience);
  server.Start();

  {
    const std::string table = ChunkTable(kEntries, kEntries);
    RawClient large(server.Port());
    ASSERT_TRUE(large.Connected());
    const auto until = std::chrono::steady_clock::now() + kPatience;
    bool open = true;
    while (open && std::chrono::steady_clock::now() < until) {
      open = large.Push(table) && !large.Closed(milliseconds(10));
    }
    EXPECT_FALSE(open) << "a request larger than the budget was read on";
    // Its refusal arrives before the close: result code and invoke id.
    while (!large.Closed(milliseconds(10)) && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_EQ(large.Received(), WireBytes().U32(0x980001).U64(1).Get());
  }

  const uint64_t before = Rss(server);
  // Each sends the first half of its table and stops.
  const std::string half = ChunkTable(kEntries, kEntries / 2);
  std::vector<std::unique_ptr<RawClient>> hostile;
  for (int c = 0; c < kHostile; ++c) {
    hostile.push_back(std::make_unique<RawClient>(server.Port()));
    ASSERT_TRUE(hostile.back()->Connected());
  }
  // Until the server takes no more of them.
  for (int round = 0; round < 20; ++round) {
    for (auto& client : hostile) EXPECT_TRUE(client->Push(half));
    std::this_thread::sleep_for(milliseconds(50));
  }
  const uint64_t peak = ServeGoodClient(server);
  EXPECT_LT(peak, before + 2 * kBudget + kMarginBytes) << "before " << before << ", peak " << peak;
}

// Senders that stall one entry short of their large requests hold most of
// the budget; complete requests queue behind them. A request's read has one
// RequestTimeout from its start, however often it waits for memory, so none
// of them lasts several timeouts.
TEST(HostileClients, StalledLargeRequestsEndWithinOneTimeoutOfTheirStart) {
  constexpr uint64_t kBudget = 16 * kMiB;
  // About 100 bytes of memory each: a table is 0.3 of the budget.
  constexpr uint32_t kEntries = kBudget * 3 / 10 / 100;
  constexpr int kStalled = 4;
  constexpr int kComplete = 2;
  constexpr uint64_t kAnswerBytes = 12;
  // Long beside the time the server takes to read the tables.
  constexpr milliseconds kTimeout = std::chrono::seconds(2) * Vardent::testing::kSlowBuildFactor;
  SmallQuarantine();
  SoloServer server("<RequestMemoryLimit>" + std::to_string(kBudget) + "</RequestMemoryLimit>",
                    kTimeout);
  server.Start();

  struct Sender {
    std::unique_ptr<RawClient> client;
    std::string bytes;
    std::chrono::steady_clock::time_point first;  // before its first byte left
    std::chrono::steady_clock::time_point ended;  // closed, or answered
    bool done = false;
  };
  std::vector<Sender> senders;
  for (int i = 0; i < kStalled + kComplete; ++i) {
    Sender sender;
    sender.client = std::make_unique<RawClient>(server.Port());
    ASSERT_TRUE(sender.client->Connected());
    sender.bytes =
        i < kStalled ? ChunkTable(kEntries, kEntries - 1) : ChunkTable(kEntries, kEntries);
    sender.first = std::chrono::steady_clock::now();
    sender.client->Push(sender.bytes);
    senders.push_back(std::move(sender));
  }
  const auto until = std::chrono::steady_clock::now() + kPatience + 3 * kTimeout;
  auto pending = [&senders] {
    return std::any_of(senders.begin(), senders.end(), [](const Sender& s) { return !s.done; });
  };
  while (pending() && std::chrono::steady_clock::now() < until) {
    for (Sender& sender : senders) {
      if (sender.done) continue;
      sender.client->Push(sender.bytes);
      if (sender.client->Closed(milliseconds(1)) ||
          sender.client->Received().size() >= kAnswerBytes) {
        sender.ended = std::chrono::steady_clock::now();
        sender.done = true;
      }
    }
  }
  for (size_t i = 0; i < senders.size(); ++i) {
    const Sender& sender = senders[i];
    SCOPED_TRACE(i < kStalled ? "stalled sender " + std::to_string(i)
                              : "complete request " + std::to_string(i - kStalled));
    ASSERT_TRUE(sender.done);
    if (i < kStalled) {
      EXPECT_EQ(sender.client->Received(), "") << "a stalled request answered";
    }
    // One timeout and the time to read; a wait for memory that renewed it
    // would take a second or a third.
    EXPECT_LT(sender.ended - sender.first, 2 * kTimeout)
        << std::chrono::duration_cast<milliseconds>(sender.ended - sender.first).count() << " ms";
  }
}

// The server's own descriptors: journal, snapshots, logs, its listener.
TEST(HostileClients, ConnectionsBeyondTheDescriptorReserveAreRefused) {
  constexpr rlim_t kLimit = 128;
  constexpr int kFlood = 200;
  SoloServer server;
  StartWithFileLimit(server, kLimit);
  Connection good(server.Port(), kIoTimeout);
  ASSERT_EQ(good.Call(Id::kGetState, "").code, 0u);

  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) flood.push_back(std::make_unique<RawClient>(server.Port()));
  ASSERT_TRUE(server.WaitLog("Refusing connections"));

  for (int round = 0; round < 2; ++round) {
    const int taken = Snapshots(server);
    ASSERT_EQ(good.Call(Id::kMkDir, Fields::MkDir("d" + std::to_string(round))).code, 0u);
    ASSERT_EQ(good.Call(Id::kFlushDatabase, "").code, 0u);
    EXPECT_GT(Snapshots(server), taken);
  }
  // Some of the flood was closed by the server.
  EXPECT_TRUE(Vardent::testing::WaitFor([&flood] {
    return std::any_of(flood.begin(), flood.end(),
                       [](const auto& client) { return client->Closed(milliseconds(1)); });
  }));

  auto episode_lines = [&server] {
    return EpisodeLines(server.Out(), "Refusing connections", "Accepting connections again");
  };
  // A busy machine may let a quiet second pass between refusals (an accept
  // retried after running out of descriptors), which ends the episode; the
  // next refusal starts another.
  const std::string order = episode_lines();
  ASSERT_FALSE(order.empty());
  ExpectOneLinePerEpisode(order);

  // The episode ends with the first connection accepted after a quiet time.
  flood.clear();
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (episode_lines().size() % 2 != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    Connection after(server.Port(), kIoTimeout);
    EXPECT_EQ(after.Call(Id::kGetState, "").code, 0u);
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// Registration datagrams for more listeners than the descriptors allow,
// each taking the server's connection and never answering: the server keeps
// descriptors for its clients and its files, serves new clients and takes
// the snapshots that fall due. With the default bounds it registers only
// some; with bounds above what the descriptors allow, its connections stop
// at their share and the polls beyond wait.
TEST(HostileClients, RegistrationsOfServersThatNeverAnswerLeaveDescriptorsForClientsAndFiles) {
  constexpr rlim_t kLimit = 256;
  constexpr int kListeners = 400;
  struct Case {
    const char* name;
    std::string extra;
    const char* start;  // the episode line awaited, and its end
    const char* end;
  };
  const Case cases[] = {
      {"default bounds", "", "Refusing storage server registrations",
       "Registering storage servers again"},
      {"bounds above the descriptors",
       "<MaxStorageServers>1000</MaxStorageServers><MaxChunksTablePolls>1000</"
       "MaxChunksTablePolls>",
       "Deferring chunks table polls", "Polling again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoloServer server(c.extra);
    StartWithFileLimit(server, kLimit);
    Connection good(server.Port(), kIoTimeout);
    SilentStorageServers storages(kListeners, server.Port());
    storages.Announce();
    ASSERT_TRUE(server.WaitLog(c.start));

    for (int round = 0; round < 3; ++round) {
      storages.Announce();
      Connection fresh(server.Port(), kIoTimeout);
      EXPECT_EQ(fresh.Call(Id::kGetState, "").code, 0u);
      const int taken = Snapshots(server);
      ASSERT_EQ(good.Call(Id::kMkDir, Fields::MkDir("d" + std::to_string(round))).code, 0u);
      ASSERT_EQ(good.Call(Id::kFlushDatabase, "").code, 0u);
      EXPECT_GT(Snapshots(server), taken);
    }
    const std::string out = server.Out();
    // The accepts never ran out of descriptors.
    EXPECT_EQ(out.find("Error on incoming connection"), std::string::npos) << out;
    EXPECT_EQ(out.find("Too many open files"), std::string::npos);
    ExpectOneLinePerEpisode(EpisodeLines(out, c.start, c.end));
  }
}

}  // namespace
}  // namespace Vardent::Tools::testing
