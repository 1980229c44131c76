// Chunk locations, garbage runs and SetNKQ at a million fragments or files:
// reports filling empty slots under the database mutex, the mutex hold of a
// garbage run over due entries, and SetNKQ against a plain snapshot.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "common/file_lx.h"
#include "common/thread_pool.h"
#include "metadata_server/database/database.h"
#include "metadata_server/storage/server.h"
#include "metadata_server/storage/servers_monitor.h"
#include "metadata_server/transactions_journal/folder_bench_util.h"

namespace Vardent {
namespace {

using testing::Folder;
using Steady = std::chrono::steady_clock;

constexpr uint64_t kFragments = 1'000'000;
constexpr int64_t kHour = 3'600'000'000'000;

int64_t now_ns = 0;
Clock::time_point BenchNow() { return Clock::time_point(Clock::duration(now_ns)); }

double Seconds(Steady::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// Storage servers reporting chunks of known fragments into empty slots: the
// first four slots of every fragment, one slot pass after another.
void BM_AddChunkIntoEmptySlots(benchmark::State& state) {
  constexpr uint64_t kSlots = 4;
  for (auto _ : state) {
    ServersMonitor servers;
    Database database;
    Server const* server = servers.AddServer("s1:1");
    for (uint64_t id = 1; id <= kFragments; ++id) database.MakeFragment(id, true, 6, 4, 6, 4096);
    const auto start = Steady::now();
    {
      const Database::Lock lock = database.GetLock();
      for (uint64_t slot = 0; slot < kSlots; ++slot) {
        for (uint64_t id = 1; id <= kFragments; ++id) database.AddChunk((id << 4) | slot, server);
      }
    }
    const double seconds = Seconds(Steady::now() - start);
    state.SetIterationTime(seconds);
    state.counters["reports_per_s"] = double(kFragments * kSlots) / seconds;
  }
}
BENCHMARK(BM_AddChunkIntoEmptySlots)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// A garbage run over a million due entries of unknown fragments on four
// servers: the time from the run's start to its first delete request, which
// it sends only after releasing the database mutex.
void BM_GarbageRunMutexHold(benchmark::State& state) {
  ThreadPool pool;
  pool.Start();
  ServersMonitor servers;
  Server const* holders[4] = {servers.AddServer("s1:1"), servers.AddServer("s2:1"),
                              servers.AddServer("s3:1"), servers.AddServer("s4:1")};
  for (auto _ : state) {
    // Sent entries stay in the heap: a fresh database for every run.
    auto database = std::make_unique<Database>();
    GarbageHeap& heap = database->GetGarbageHeap();
    heap.SetClock(&BenchNow);
    heap.SetRemoveDelay(kHour);
    Steady::time_point first_send{};
    uint64_t sent = 0;
    database->SetStorageRequestSender(
        [&](std::string const&, std::shared_ptr<BasicRequest>, std::function<void(Error const&)>) {
          if (sent++ == 0) first_send = Steady::now();
        });
    {
      const Database::Lock lock = database->GetLock();
      for (uint64_t i = 0; i < kFragments; ++i)
        heap.Drop(((kFragments + i) << 4) | (i & 15), holders[i % 4]);
    }
    now_ns += 2 * kHour;
    const auto start = Steady::now();
    database->CollectGarbage();
    const double seconds = Seconds(first_send - start);
    state.SetIterationTime(seconds);
    state.counters["ns_per_entry"] = seconds * 1e9 / double(kFragments);
    state.counters["requests"] = double(sent);
    // Its successor is posted an hour of the heap's clock ahead, in real
    // time: it never runs before the pool stops.
  }
  pool.Stop();
}
BENCHMARK(BM_GarbageRunMutexHold)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// SetNKQ over a million files (two Ks, one changed) against a plain snapshot
// of the same database into a file of the same folder.
void BM_SetNKQAgainstSnapshot(benchmark::State& state) {
  const Folder folder;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.Path());
  ServersMonitor servers;
  Database database;
  database.GetGarbageHeap().SetRemoveDelay(kHour);
  database.SetStorageRequestSender(
      [](std::string const&, std::shared_ptr<BasicRequest>, std::function<void(Error const&)>) {});
  for (uint64_t i = 0; i < kFragments; ++i) {
    const uint8_t k = static_cast<uint8_t>(2 + i % 2);
    char name[64];
    std::snprintf(name, sizeof name, "d%llu/f%llu", static_cast<unsigned long long>(i / 1000),
                  static_cast<unsigned long long>(i));
    database.SetFragment({.time = 1000,
                          .path = name,
                          .isMaster = true,
                          .newId = i + 1,
                          .physicalSize = 100,
                          .size = 12288,
                          .n = static_cast<uint8_t>(k + 1),
                          .k = k,
                          .q = static_cast<uint8_t>(k + 1),
                          .fragmentSize = 12288});
  }
  uint8_t n = 4;
  for (auto _ : state) {
    double snapshot = 1e9;
    double set_nkq = 1e9;
    for (int round = 0; round < 3; ++round) {
      {
        // The database stays mapped on each: a new file every round.
        LinuxFile file(folder / ("plain" + std::to_string(round)), O_RDWR | O_CREAT | O_TRUNC);
        const auto start = Steady::now();
        database.TakeSnapshot(file);
        snapshot = std::min(snapshot, Seconds(Steady::now() - start));
      }
      const auto start = Steady::now();
      database.SetNKQ(n, 2, n);
      set_nkq = std::min(set_nkq, Seconds(Steady::now() - start));
      n = n == 4 ? 5 : 4;
    }
    state.SetIterationTime(set_nkq);
    state.counters["snapshot_ms"] = snapshot * 1e3;
    state.counters["set_nkq_ms"] = set_nkq * 1e3;
    state.counters["ratio"] = set_nkq / snapshot;
  }
  std::filesystem::current_path(previous);
}
BENCHMARK(BM_SetNKQAgainstSnapshot)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
