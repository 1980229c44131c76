// The order of one connection's replays: pushes run in the order their
// tickets were taken, one at a time, whichever thread uses a ticket first;
// a dropped ticket lets the ones behind it go on; connections do not wait
// for each other.
#include "metadata_server/replay_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "connection_manager/buffered_stream.h"

namespace Vardent {
namespace {

// Only its identity matters: the order is kept per stream object.
std::shared_ptr<Network::AsyncStream> MakeStream() {
  return std::make_shared<BufferedStream>(nullptr, 16);
}

TEST(ReplayOrderTest, PushesRunInTicketOrderOneAtATime) {
  constexpr int kTickets = 2000;
  constexpr int kThreads = 8;
  const auto stream = MakeStream();
  std::vector<std::shared_ptr<ReplayOrder::Ticket>> tickets;
  for (int i = 0; i < kTickets; ++i) tickets.push_back(ReplayOrder::Take(stream));
  std::vector<int> order(kTickets);
  for (int i = 0; i < kTickets; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int at = next++; at < kTickets; at = next++) {
        const int number = order[at];
        tickets[number]->Run([&, number] {
          if (inside++ != 0) overlapped = true;
          {
            std::lock_guard lock(mutex);
            ran.push_back(number);
          }
          --inside;
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), static_cast<size_t>(kTickets));
  for (int i = 0; i < kTickets; ++i) ASSERT_EQ(ran[i], i);
}

TEST(ReplayOrderTest, DroppedOrSkippedTicketsLetTheNextGoOn) {
  const auto stream = MakeStream();
  auto first = ReplayOrder::Take(stream);
  auto second = ReplayOrder::Take(stream);
  auto third = ReplayOrder::Take(stream);
  auto fourth = ReplayOrder::Take(stream);
  std::vector<int> ran;
  fourth->Run([&] { ran.push_back(4); });
  second->Run([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  first.reset();  // its request never reached its handler
  EXPECT_EQ(ran, std::vector<int>({2}));
  third->Skip();
  EXPECT_EQ(ran, std::vector<int>({2, 4}));
  // A used ticket's drop changes nothing.
  second.reset();
  fourth.reset();
  EXPECT_EQ(ran, std::vector<int>({2, 4}));
}

TEST(ReplayOrderTest, ConnectionsKeepOrdersOfTheirOwn) {
  const auto one = MakeStream();
  const auto other = MakeStream();
  auto waiting = ReplayOrder::Take(one);
  auto behind = ReplayOrder::Take(one);
  auto elsewhere = ReplayOrder::Take(other);
  std::vector<int> ran;
  behind->Run([&] { ran.push_back(2); });
  elsewhere->Run([&] { ran.push_back(3); });
  EXPECT_EQ(ran, std::vector<int>({3}));
  waiting->Run([&] { ran.push_back(1); });
  EXPECT_EQ(ran, std::vector<int>({3, 1, 2}));
  // Once its tickets are gone, a connection starts afresh.
  waiting.reset();
  behind.reset();
  auto again = ReplayOrder::Take(one);
  again->Run([&] { ran.push_back(4); });
  EXPECT_EQ(ran, std::vector<int>({3, 1, 2, 4}));
}

}  // namespace
}  // namespace Vardent
