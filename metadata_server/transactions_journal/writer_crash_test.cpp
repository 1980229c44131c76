// SIGKILL of a child that pushes from many threads, at random moments, with
// journals small enough that kills land in snapshots and new journals: every
// restart replays consecutive indexes and holds every transaction the child
// saw completed with success.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "metadata_server/transactions_journal/journal_test_util.h"

namespace Vardent {
namespace {

using testing::HasRecord;
using testing::JournalModules;
using testing::PathOf;
using testing::Pusher;
using testing::TempDir;

constexpr char kFileSizeBase[] = "32768";
constexpr int kPushingThreads = 16;
constexpr int kRounds = 20;
// Rounds stop early past this, so a slow machine stays within bounds.
constexpr auto kTimeBudget = std::chrono::seconds(40);
constexpr uint64_t kReady = 0;  // what the child reports once started
constexpr auto kFlushPeriod = std::chrono::milliseconds(15);

// The child: starts over `dir` and pushes until killed, writing the index of
// each transaction completed with success to `out`.
[[noreturn]] void PushUntilKilled(const std::string& dir, int out) {
  JournalModules modules(dir, kFileSizeBase);
  try {
    modules.Restart();
  } catch (const Error&) {
    _exit(2);
  }
  TransactionsJournal& journal = modules.Journal();
  Pusher pusher(journal, journal.GetNextIndex(), [out](uint64_t index, const Error& result) {
    if (result.GetCode() == 0 && write(out, &index, sizeof index) != sizeof index) _exit(3);
  });
  if (write(out, &kReady, sizeof kReady) != sizeof kReady) _exit(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kPushingThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) pusher.WaitForIndex(pusher.Push());
    });
  }
  // Snapshots and new journals beside the growth trigger, as flush requests make them.
  for (int i = 0; i < 100000; ++i) {
    std::this_thread::sleep_for(kFlushPeriod);
    journal.Flush();
  }
  for (std::thread& thread : threads) thread.join();
  _exit(0);
}

// Reads whole indexes from `in` until `deadline` (or its end when none),
// appending them to `indexes`; false once the pipe has ended.
bool ReadIndexes(int in, std::vector<uint64_t>& indexes,
                 std::chrono::steady_clock::time_point deadline, std::string& partial) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd ready{in, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char bytes[4096];
    const ssize_t count = read(in, bytes, sizeof bytes);
    if (count <= 0) return false;
    partial.append(bytes, static_cast<size_t>(count));
    size_t whole = partial.size() / sizeof(uint64_t) * sizeof(uint64_t);
    for (size_t offset = 0; offset < whole; offset += sizeof(uint64_t)) {
      uint64_t index = 0;
      std::memcpy(&index, partial.data() + offset, sizeof index);
      indexes.push_back(index);
    }
    partial.erase(0, whole);
  }
}

TEST(WriterCrashTest, EveryCompletedTransactionSurvivesAKill) {
  TempDir dir;
  std::ofstream(dir / "journal");
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 250);
  const auto began = std::chrono::steady_clock::now();
  uint64_t verified = 0;  // indexes 1 to this were found after a restart
  int rounds = 0;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - began < kTimeBudget; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_ends[0]);
      PushUntilKilled(dir.Path(), pipe_ends[1]);
    }
    close(pipe_ends[1]);
    std::vector<uint64_t> reported;
    std::string partial;
    const auto now = std::chrono::steady_clock::now;
    bool open = true;
    while (open && reported.empty() && now() - began < kTimeBudget + testing::kWaitBound)
      open = ReadIndexes(pipe_ends[0], reported, now() + std::chrono::milliseconds(10), partial);
    ASSERT_FALSE(reported.empty()) << "the child did not start";
    EXPECT_EQ(reported.front(), kReady);
    ReadIndexes(pipe_ends[0], reported, now() + std::chrono::milliseconds(delay_ms(random)),
                partial);
    kill(child, SIGKILL);
    while (ReadIndexes(pipe_ends[0], reported, now() + testing::kWaitBound, partial)) {
    }
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    JournalModules modules(dir.Path(), kFileSizeBase);
    TransactionsJournal& journal = modules.Restart();  // throws on a gap
    const uint64_t next = journal.GetNextIndex();
    ASSERT_GT(next, verified);
    for (uint64_t index = verified + 1; index < next; ++index)
      ASSERT_TRUE(HasRecord(modules.Db(), PathOf(index))) << index;
    for (size_t i = 1; i < reported.size(); ++i) {
      ASSERT_LT(reported[i], next);
      ASSERT_TRUE(HasRecord(modules.Db(), PathOf(reported[i]))) << reported[i];
    }
    verified = next - 1;
  }
  EXPECT_GE(rounds, 5);
  int journals = 1;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    journals += entry.path().extension() == ".bak" ? 1 : 0;
  std::cout << rounds << " rounds, " << verified << " transactions, " << journals << " journals\n";
}

}  // namespace
}  // namespace Vardent
