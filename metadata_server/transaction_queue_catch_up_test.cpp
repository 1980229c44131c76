// A slave's catch-up over real loopback sockets: the queue's inquiries and
// snapshot downloads go through the running connection manager to a
// scripted master in a child process, built from the same server transport,
// which answers from a real snapshot file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_lx.h"
#include "common/thread_pool.h"
#include "connection_manager/client_connection_manager.h"
#include "connection_manager/connection_manager.h"
#include "metadata_server/loopback_transport_test_util.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/transaction_factory.h"
#include "metadata_server/transaction_queue.h"
#include "metadata_server/transactions.h"
#include "metadata_server/transactions_journal/journal_test_util.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "requests/mds_requests.h"
#include "requests/server_role_test_util.h"
#include "ssl/security_test_util.h"
#include "ssl/universal_certificates_manager.h"
#include "ssl/universal_connection_manager.h"

namespace Vardent {
namespace {

using testing::HasRecord;
using testing::JournalModules;
using testing::TempDir;

constexpr char kNoSnapshots[] = "1000000000";

std::string Address(uint16_t port) { return testing::LoopbackAddress(port); }

using Transport = testing::LoopbackTransport;

// What the scripted master answers: every inquiry with `digest` and
// `first`, every download with the file at `serve` after `delay`.
struct Script {
  uint64_t first = 0;
  SnapshotDigest digest{};
  std::string serve;
  std::chrono::milliseconds delay{0};
  // When set, the master is a journal over this folder instead: it resends
  // the inquired range as replays and answers with its journal's start.
  std::string journal;
};

// The child's body: serves until killed, writing "I <from> <to>" for each
// inquiry and "D" for each download to `report`.
[[noreturn]] void RunMaster(uint16_t port, const Script& script, int report) {
  alarm(60);  // watchdog
  auto write_line = [report](const std::string& line) {
    const std::string text = line + "\n";
    if (write(report, text.data(), text.size()) < 0) _exit(3);
  };
  std::unique_ptr<JournalModules> journal;
  if (!script.journal.empty()) {
    journal = std::make_unique<JournalModules>(script.journal, kNoSnapshots);
    journal->Remake().SetTransactionFactory(&MakeTransaction);
    journal->Journal().Start();
    // Replays travel through this process's running connection manager.
    Transaction::SetRequestSender([](const std::string& host, std::shared_ptr<BasicRequest> request,
                                     Transaction::Handler handler) {
      ClientConnectionManagerImpl::GetRunning()->ExecuteClientRequest(
          Network::EndPoint(host), std::move(request),
          [handler](const Error& result) { handler(result); });
    });
  }
  TransactionsJournal* const source = journal ? &journal->Journal() : nullptr;
  Transport transport(port, [&](Ssl::UniversalConnectionManager& manager) {
    manager.AddAcceptor(
        MdsRequests::InquireTransactions::kType,
        [&manager, &script, write_line, source](const std::shared_ptr<Network::AsyncStream>& stream,
                                                const std::weak_ptr<Dispatcher>& dispatcher) {
          manager.ExecuteServerRequest(
              stream, dispatcher,
              std::make_shared<MdsRequests::InquireTransactions>(
                  [&script, write_line, source](const uint64_t& from, const uint64_t& to,
                                                const std::string& requester,
                                                SnapshotDigest& digest, uint64_t& first) {
                    write_line("I " + std::to_string(from) + " " + std::to_string(to));
                    if (source != nullptr) {
                      source->SendTransactions(from, to, requester, digest, first);
                      return;
                    }
                    digest = script.digest;
                    first = script.first;
                  }),
              nullptr);
        });
    manager.AddAcceptor(
        MdsRequests::DownloadSnapshot::kType,
        [&manager, &script, write_line](const std::shared_ptr<Network::AsyncStream>& stream,
                                        const std::weak_ptr<Dispatcher>& dispatcher) {
          manager.ExecuteServerRequest(
              stream, dispatcher,
              std::make_shared<MdsRequests::DownloadSnapshot>(
                  [&script, write_line](std::shared_ptr<File>& file, const SnapshotDigest&) {
                    write_line("D");
                    std::this_thread::sleep_for(script.delay);
                    file = std::make_shared<LinuxFile>(script.serve, O_RDONLY);
                  }),
              nullptr);
        });
  });
  write_line("R");
  for (;;) pause();
}

// A slave's queue over a real database and journal, its inquiries and
// downloads going out through its own running connection manager.
class CatchUpTest : public ::testing::Test {
 protected:
  ~CatchUpTest() override {
    Transaction::SetJournalPush(nullptr);
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (report_ >= 0) close(report_);
  }

  // Makes `digest` name a snapshot holding "/x" at `path`, written by a
  // database and journal of their own in another folder.
  void MakeSnapshot(const std::string& path, SnapshotDigest& digest) {
    JournalModules modules(master_dir_.Path(), kNoSnapshots);
    std::ofstream(master_dir_.Path() + "/journal");
    modules.Restart();
    testing::Pusher pusher(modules.Journal(), modules.Journal().GetNextIndex());
    pusher.Push();
    ASSERT_TRUE(pusher.WaitForCompleted(1));
    modules.Journal().Flush();
    const auto state = modules.Journal().GetDatabaseState();
    std::copy(state.data.begin(), state.data.end(), digest.begin());
    std::filesystem::copy_file(SnapshotDigestName(master_dir_.Path() + "/snapshot", digest), path);
    modules.Stop();
  }

  // Forks the scripted master and waits until it listens.
  void StartMaster(const Script& script) {
    master_port_ = Network::testing::UnusedLoopbackPort();
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      close(pipe_ends[0]);
      RunMaster(master_port_, script, pipe_ends[1]);
    }
    close(pipe_ends[1]);
    report_ = pipe_ends[0];
    ASSERT_EQ(NextLine(), "R");
  }

  // The master's next report line; empty after the wait bound of silence.
  std::string NextLine() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd polled{report_, POLLIN, 0};
      if (poll(&polled, 1, static_cast<int>(testing::kWaitBound.count())) <= 0 ||
          read(report_, &c, 1) != 1)
        return "";
      if (c == '\n') return line;
      line += c;
    }
  }

  // Everything the master reported within `patience`.
  std::vector<std::string> LinesWithin(std::chrono::milliseconds patience) {
    std::vector<std::string> lines;
    const auto end = std::chrono::steady_clock::now() + patience;
    std::string line;
    char c = 0;
    while (std::chrono::steady_clock::now() < end) {
      pollfd polled{report_, POLLIN, 0};
      if (poll(&polled, 1, 10) <= 0) continue;
      if (read(report_, &c, 1) != 1) break;
      if (c != '\n') {
        line += c;
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }

  // The slave, started after the master: its own transport, database,
  // journal and queue following the master.
  // With `serve_replays` the slave serves MkDir replays, as the service's
  // acceptor does, and follows the master through a redundancy module.
  void StartSlave(const std::string& timeout_ms, bool serve_replays = false) {
    const uint16_t port = Network::testing::UnusedLoopbackPort();
    slave_address_ = Address(port);
    transport_ = std::make_unique<Transport>(port, [&](Ssl::UniversalConnectionManager& manager) {
      if (!serve_replays) return;
      manager.AddAcceptor(
          MkDirTransaction::kType, [&manager](const std::shared_ptr<Network::AsyncStream>& stream,
                                              const std::weak_ptr<Dispatcher>& dispatcher) {
            auto replay = std::make_shared<MkDirTransaction>();
            MkDirTransaction* const raw = replay.get();
            replay->SetHandler(
                RequestHandler([raw](RequestCompletion completion) { raw->Execute(completion); }));
            manager.ExecuteServerRequest(stream, dispatcher, std::move(replay),
                                         RequestCompletion());
          });
    });
    std::ofstream(dir_.Path() + "/journal");
    modules_ = std::make_unique<JournalModules>(dir_.Path(), kNoSnapshots);
    modules_->Restart();
    queue_ = std::make_unique<TransactionQueue>();
    queue_->LoadConfiguration(
        *testing::ServiceSection("<TransactionQueue><InquireTimeout><Milliseconds>" + timeout_ms +
                                 "</Milliseconds></InquireTimeout></TransactionQueue>"));
    const std::string master = Address(master_port_);
    TransactionQueue* const queue = queue_.get();
    const std::string self = slave_address_;
    queue_->SetInquirySender([queue, self](const std::string& host, uint64_t from, uint64_t to) {
      ClientConnectionManagerImpl::GetRunning()->ExecuteClientRequest(
          Network::EndPoint(host),
          std::make_shared<MdsRequests::InquireTransactions>(
              from, to, self,
              [queue, host](const SnapshotDigest& digest, uint64_t first) {
                queue->OnTransactionsInquired(host, digest, first);
              }),
          nullptr);
    });
    queue_->SetSnapshotDownloader([](const std::string& host, const SnapshotDigest& digest,
                                     std::shared_ptr<File> file, Transaction::Handler done) {
      ClientConnectionManagerImpl::GetRunning()->ExecuteClientRequest(
          Network::EndPoint(host),
          std::make_shared<MdsRequests::DownloadSnapshot>(std::move(file), digest, [] {}),
          [done](const Error& result) { done(result); });
    });
    JournalModules* const modules = modules_.get();
    Transaction::SetJournalPush(
        [modules](const std::shared_ptr<Transaction>& t) { modules->Journal().Push(t); });
    if (serve_replays) {
      redundancy_ = std::make_unique<Redundancy>();
      redundancy_wired_ = std::make_unique<testing::ScopedServerRole>(redundancy_.get());
      redundancy_->SetRoleFollower(queue_.get());
      redundancy_->ChangeState(RedundancyTraits::Slave, master);  // starts the queue
    } else {
      queue_->Start(RedundancyTraits::Slave, master);
    }
    // As the master's first record does before the exchange inquires.
    queue_->OnMasterAnnounced(master, 1);
    next_ = queue_->GetNextIndex();
  }
  void StopSlave() {
    queue_->Stop();
    // No download completes and no replay is handled after this: a late
    // replay's handler asks the redundancy module for the server's state.
    transport_.reset();
    redundancy_wired_.reset();
    redundancy_.reset();
    queue_.reset();
    Transaction::SetJournalPush(nullptr);
    modules_.reset();
  }

  // A replay that puts a record at `path` when applied.
  void Replay(uint64_t index, const std::string& path) {
    auto transaction = std::static_pointer_cast<testing::TestTransaction>(
        testing::PuttingFactory()(testing::TestTransaction::kTypeId));
    transaction->path = path;
    transaction->SetIndex(index);
    transaction->AddHandler([](const Error&) {});
    queue_->PushToSlave(transaction);
  }
  // A replay the slave holds until it catches up: it starts the inquiries.
  void HoldReplay(uint64_t index) { Replay(index, "/held"); }

  bool WaitForNextIndex(uint64_t index) {
    return testing::WaitFor([&] { return queue_->GetNextIndex() == index; });
  }

  // No temporary snapshot left in the slave's folder.
  bool NoTemporaryFiles() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
      if (entry.path().extension() == ".tmp") return false;
    return true;
  }

  TempDir dir_;
  TempDir master_dir_;
  pid_t child_ = -1;
  int report_ = -1;
  uint16_t master_port_ = 0;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<JournalModules> modules_;
  std::unique_ptr<TransactionQueue> queue_;
  std::unique_ptr<Redundancy> redundancy_;
  std::unique_ptr<testing::ScopedServerRole> redundancy_wired_;
  std::string slave_address_;
  uint64_t next_ = 0;
};

TEST_F(CatchUpTest, AnsweredInquiryLetsTheResentRangeApply) {
  Script script;
  script.first = 1;
  StartMaster(script);
  StartSlave("20");
  HoldReplay(next_ + 2);
  EXPECT_EQ(NextLine(), "I " + std::to_string(next_) + " " + std::to_string(next_ + 2));
  // The master keeps the range: the resends come, in any order.
  for (uint64_t index : {next_ + 1, next_}) Replay(index, "/r" + std::to_string(index));
  EXPECT_TRUE(WaitForNextIndex(next_ + 3));
  EXPECT_TRUE(HasRecord(modules_->Db(), "/held"));
  StopSlave();
}

TEST_F(CatchUpTest, MasterResendsTheGapFromItsJournalOverTheNetwork) {
  constexpr uint64_t kJournaled = 5;
  {
    // The master's journal: MkDir of d1 to d5 under indices 1 to 5.
    std::ofstream(master_dir_.Path() + "/journal");
    JournalModules modules(master_dir_.Path(), kNoSnapshots);
    modules.Remake().SetTransactionFactory(&MakeTransaction);
    modules.Journal().Start();
    Transaction::SetJournalPush(
        [&](const std::shared_ptr<Transaction>& t) { modules.Journal().Push(t); });
    for (uint64_t index = 1; index <= kJournaled; ++index) {
      auto mkdir = std::make_shared<MkDirTransaction>();
      mkdir->path = "d" + std::to_string(index);
      std::promise<Error> done;
      mkdir->SetIndex(index);
      mkdir->SetState(RedundancyTraits::Solo);
      mkdir->AddHandler([&](const Error& result) { done.set_value(result); });
      mkdir->Process();
      ASSERT_EQ(done.get_future().get().GetCode(), 0u);
    }
    Transaction::SetJournalPush(nullptr);
  }
  Script script;
  script.journal = master_dir_.Path();
  StartMaster(script);
  StartSlave("20", true);
  ASSERT_EQ(next_, 1u);
  // A replay past the gap; the rest comes from the master's journal.
  auto last = std::make_shared<MkDirTransaction>();
  last->path = "d6";
  last->SetIndex(kJournaled + 1);
  std::promise<Error> answered;
  last->Execute([&](const Error& result) { answered.set_value(result); });
  // A slow start may let the fenced slave's timer ask for nothing first.
  std::string inquiry = NextLine();
  while (inquiry == "I 1 1") inquiry = NextLine();
  EXPECT_EQ(inquiry, "I 1 6");
  ASSERT_TRUE(WaitForNextIndex(kJournaled + 2));
  EXPECT_EQ(answered.get_future().get().GetCode(), 0u);
  for (uint64_t index = 1; index <= kJournaled + 1; ++index)
    EXPECT_TRUE(HasRecord(modules_->Db(), "d" + std::to_string(index))) << index;
  StopSlave();
}

TEST_F(CatchUpTest, SnapshotIsDownloadedOnceValidatedAndInstalled) {
  Script script;
  MakeSnapshot(master_dir_.Path() + "/served", script.digest);
  script.serve = master_dir_.Path() + "/served";
  script.first = 1000;
  script.delay = std::chrono::milliseconds(300);  // many inquiry periods
  StartMaster(script);
  StartSlave("10");
  HoldReplay(next_ + 5);
  ASSERT_TRUE(WaitForNextIndex(1000));
  EXPECT_TRUE(HasRecord(modules_->Db(), testing::PathOf(1)));
  const auto lines = LinesWithin(std::chrono::milliseconds(200));
  int downloads = 0;
  for (const auto& line : lines) downloads += line == "D" ? 1 : 0;
  EXPECT_LE(downloads, 1);  // the one before the install may still be unread
  EXPECT_TRUE(NoTemporaryFiles());
  StopSlave();
}

TEST_F(CatchUpTest, CorruptedDownloadIsRejectedUnlinkedAndTriedAgain) {
  Script script;
  MakeSnapshot(master_dir_.Path() + "/served", script.digest);
  {
    // One byte changed: the digest no longer matches.
    LinuxFile file(master_dir_.Path() + "/served", O_RDWR);
    const char flipped = 0x5A;
    file.Write(20, ConstBuffer(&flipped, 1));
  }
  script.serve = master_dir_.Path() + "/served";
  script.first = 1000;
  StartMaster(script);
  StartSlave("20");
  const uint64_t next = next_;
  HoldReplay(next + 5);
  int downloads = 0;
  for (int i = 0; i < 100 && downloads < 2; ++i) downloads += NextLine() == "D" ? 1 : 0;
  EXPECT_EQ(downloads, 2);
  EXPECT_EQ(queue_->GetNextIndex(), next);
  StopSlave();
  EXPECT_TRUE(NoTemporaryFiles());
}

}  // namespace
}  // namespace Vardent
