// A slave's drop of a replay costs the master no vote: the replay goes again
// once the slave's journal is past it, and only then.
#include "metadata_server/replay_resend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_pool.h"
#include "common/wait_test_util.h"
#include "metadata_server/transactions.h"
#include "requests/server_role_test_util.h"

namespace Vardent {
namespace {

constexpr char kSlave[] = "127.0.0.2:7000";
constexpr char kOther[] = "127.0.0.3:7000";

// A master of one term with the slaves' journals as their records say.
class FakeRole : public ServerRole {
 public:
  StateType GetState() const override { return RedundancyTraits::Master; }
  bool IsMain() const override { return true; }
  std::shared_ptr<const std::set<std::string>> GetSlaves() override {
    return std::make_shared<const std::set<std::string>>(std::set<std::string>{kSlave, kOther});
  }
  size_t GetSlaveCount() override { return 2; }
  std::optional<uint64_t> GetSlaveIndex(const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = journals_.find(host);
    return found == journals_.end() ? std::optional<uint64_t>(0) : found->second;
  }
  uint64_t GetRequiredSlaves() const override { return 1; }
  void GoInitial() override {}
  uint64_t CurrentTerm() const override { return term_.load(); }
  void LeaveTerm(uint64_t) override {}
  void Disable() override {}

  void SetJournal(const std::string& host, std::optional<uint64_t> next) {
    std::lock_guard<std::mutex> lock(mutex_);
    journals_[host] = next;
  }

  std::atomic<uint64_t> term_{7};

 private:
  std::mutex mutex_;
  std::map<std::string, std::optional<uint64_t>> journals_;  // guarded by mutex_
};

class ReplayResendTest : public ::testing::Test {
 protected:
  ReplayResendTest() { pool_.Start(); }
  ~ReplayResendTest() override {
    ReplayResends::AnswerAll();
    pool_.Stop();
  }

  // A dropped replay of index 10 of term 7 to kSlave; its resends and its
  // answers are counted.
  void Drop(const std::shared_ptr<std::atomic<bool>>& decided) {
    ReplayResends::Dropped dropped;
    dropped.host = kSlave;
    dropped.index = 10;
    dropped.term = 7;
    dropped.decided = decided;
    dropped.send_again = [this](ReplayResends::Handler reply) {
      ++resent_;
      reply(Success());
    };
    dropped.reply = [this](const Error& result) {
      std::lock_guard<std::mutex> lock(answers_mutex_);
      answers_.push_back(result.GetCode());
    };
    dropped.drop =
        Error(0x98004C, 1, Trace::Text("test"), Trace::Text("Push"), Trace::Text("dropped"));
    ReplayResends::Wait(std::move(dropped));
  }

  std::vector<uint32_t> Answers() {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    return answers_;
  }

  ThreadPool pool_;
  FakeRole role_;
  testing::ScopedServerRole wired_{&role_};
  std::atomic<int> resent_{0};
  std::mutex answers_mutex_;
  std::vector<uint32_t> answers_;  // guarded by answers_mutex_
};

TEST_F(ReplayResendTest, ADroppedReplayGoesAgainOnlyOnceTheSlavesJournalIsPastIt) {
  struct Case {
    const char* name;
    std::optional<uint64_t> journal;  // kSlave's next index, nullopt: busy
    bool decided;
    uint64_t term;  // the role's term by the pass
    // Expected after the pass: resent, answered with the drop, or waiting.
    int resent;
    std::vector<uint32_t> answers;
  };
  const Case cases[] = {
      {"journal past it", 11, false, 7, 1, {0}},
      {"journal at it", 10, false, 7, 0, {}},
      {"exchange busy", std::nullopt, false, 7, 0, {}},
      {"no longer a slave", 0, false, 7, 0, {0x98004C}},
      {"term ended", 11, false, 8, 0, {0x98004C}},
      {"decided meanwhile", 11, true, 7, 0, {0x98004C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resent_ = 0;
    {
      std::lock_guard<std::mutex> lock(answers_mutex_);
      answers_.clear();
    }
    role_.term_ = 7;
    role_.SetJournal(kSlave, 5);
    Drop(std::make_shared<std::atomic<bool>>(c.decided));
    EXPECT_EQ(ReplayResends::WaitingCount(), 1u);
    role_.SetJournal(kSlave, c.journal);
    role_.term_ = c.term;
    // The pool's passes weigh it too.
    if (c.answers.empty()) {
      std::this_thread::sleep_for(3 * ReplayResends::kCheckPeriod);
      EXPECT_EQ(ReplayResends::WaitingCount(), 1u);
    } else {
      EXPECT_TRUE(testing::WaitFor([&] { return Answers() == c.answers; }));
    }
    EXPECT_EQ(resent_.load(), c.resent);
    EXPECT_EQ(Answers(), c.answers);
    ReplayResends::AnswerAll();
  }
}

// The road through a change: its only slave answering drops it still
// counts that slave's vote, once its journal has caught up.
TEST_F(ReplayResendTest, AChangeWhoseSlaveDroppedItsReplayIsTakenOnceThatSlaveCatchesUp) {
  std::mutex mutex;
  std::vector<std::string> sent;  // guarded by mutex
  Transaction::SetRequestSender([&](const std::string& host, std::shared_ptr<BasicRequest>,
                                    Transaction::Handler reply) {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back(host);
    // The other slave is away: its replay is never answered.
    if (host != kSlave) return;
    const bool first = std::count(sent.begin(), sent.end(), kSlave) == 1;
    reply(first
              ? Error(0x98004C, 1, Trace::Text("test"), Trace::Text("Push"), Trace::Text("dropped"))
              : Success());
  });
  role_.SetJournal(kSlave, 3);
  role_.SetJournal(kOther, 3);
  std::atomic<int> calls{0};
  std::atomic<uint32_t> code{~0u};
  auto change = std::make_shared<MkDirTransaction>();
  change->path = "d";
  change->SetState(RedundancyTraits::Master);
  change->SetIndex(10);
  change->AddHandler([&](const Error& result) {
    code = result.GetCode();
    ++calls;
  });
  change->ToRedundancy();
  ASSERT_TRUE(testing::WaitFor([] { return ReplayResends::WaitingCount() == 1; }));
  std::this_thread::sleep_for(3 * ReplayResends::kCheckPeriod);
  EXPECT_EQ(calls.load(), 0);
  role_.SetJournal(kSlave, 11);
  ASSERT_TRUE(testing::WaitFor([&] { return calls.load() == 1; }));
  EXPECT_EQ(code.load(), 0u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kSlave), 2);
  }
  Transaction::SetRequestSender(nullptr);
}

}  // namespace
}  // namespace Vardent
