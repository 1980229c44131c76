// Cost of the servers monitor's work under the database mutex, the memory of
// a record's chunks, and the load of polling many storage servers.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/thread_pool.h"
#include "connection_manager/client_connection_manager.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/storage/servers_monitor.h"
#include "metadata_server/storage/storage_server_double_test_util.h"
#include "network/async_stream.h"
#include "network/free_port_test_util.h"
#include "network/multiplexer.h"
#include "requests/server_role_test_util.h"

namespace Vardent {
namespace {

using testing::ServiceSection;

// The modules the monitor reaches, with a pool whose delayed polls are
// dropped at the end; the monitor is not started, so posted polls send
// nothing.
struct Modules {
  Modules() {
    pool.LoadConfiguration(*ServiceSection("<ThreadCount>2</ThreadCount>"));
    pool.Start();
    // With a 60-second period, each applied reply that leaves nothing remaining parks its next
    // poll in the pool for a minute. If that poll does come due, RequestChunksTable returns at
    // once because the monitor was never started.
    monitor.LoadConfiguration(*ServiceSection(
        "<StorageRegistrationInterface>127.0.0.1:1</StorageRegistrationInterface>"
        "<ChunksTableUpdatePeriod><Seconds>60</Seconds></ChunksTableUpdatePeriod>"
        "<RestorationsPerServerLimit>2</RestorationsPerServerLimit><DataBalancer><Latency>"
        "<Seconds>1</Seconds></Latency><Sensitivity>0.5</Sensitivity>"
        "<SimultaneousMovements>8</SimultaneousMovements></DataBalancer>"));
  }
  // Posted polls capture a raw pointer to the monitor. The destructor body runs before the members
  // are destroyed, so the pool's threads end while the monitor and the database still exist.
  ~Modules() { pool.Stop(); }

  ThreadPool pool;
  Database database;
  ServersMonitor monitor;
  Redundancy redundancy;
  testing::ScopedServerRole redundancy_wired{&redundancy};
};

// Chunk i of the reply is chunk 0 of fragment i + 1; all fragments known.
std::vector<uint64_t> MakeFragments(Database& database, uint64_t count) {
  std::vector<uint64_t> ids;
  ids.reserve(count);
  Database::Lock lock = database.GetLock();
  for (uint64_t i = 1; i <= count; ++i) {
    database.MakeFragment(i, true, 3, 2, 3, 100);
    // The low four bits of a chunk id are its index in the fragment, so fragment 3 gives 0x30.
    // Each id needs its own fragment: a record keeps one chunk per fragment, and consecutive ids
    // would leave only a sixteenth of them.
    ids.push_back(i << 4);
  }
  return ids;
}

// AddServer returns the record but not its id, so the id is found by comparing pointers over the
// server table. The scan is short because the callers here keep a single record at a time.
uint64_t AddRecord(Modules& modules) {
  Database::Lock lock = modules.database.GetLock();
  Server* server = modules.monitor.AddServer("10.0.0.1:1", kNodeUsable);
  for (auto const& [id, record] : modules.monitor.GetServers()) {
    if (record.get() == server) return id;
  }
  return 0;
}

// The id must belong to a record still in the table, as FindServer's result is passed on without a
// check. One lock covers both the lookup and the removal, so the entry cannot change in between.
void RemoveRecord(Modules& modules, uint64_t id) {
  Database::Lock lock = modules.database.GetLock();
  modules.monitor.RemoveServer(modules.monitor.FindServer(id));
}

// A reply adding `range(0)` chunks of known fragments to a fresh record,
// applied under the mutex (the target: 2M ids/s); also the bytes per chunk.
void BM_ReplyOfAddedIds(benchmark::State& state) {
  Modules modules;
  const std::vector<uint64_t> ids = MakeFragments(modules.database, state.range(0));
  double bytes_per_chunk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t id = AddRecord(modules);
    // OnGetChunksTable takes its lists by non-const reference, so every iteration works on a fresh
    // copy, made while the timer is paused.
    std::vector<uint64_t> added = ids;
    std::vector<uint64_t> removed;
    state.ResumeTiming();
    // This call takes the database mutex itself. The timed work is the record lookup, the chunk
    // updates in record and database, and posting the next poll.
    modules.monitor.OnGetChunksTable(id, kNodeUsable, added, removed, 0, 5000, 0, 0);
    state.PauseTiming();
    {
      // The inner block releases the mutex before RemoveRecord takes it again.
      Database::Lock lock = modules.database.GetLock();
      Server const& server = *modules.monitor.GetServers().at(id);
      bytes_per_chunk = static_cast<double>(server.GetChunksMemory()) /
                        static_cast<double>(server.GetChunksCount());
    }
    RemoveRecord(modules, id);
    // The timer must be running when an iteration ends, because the library stops it itself after
    // the last one.
    state.ResumeTiming();
  }
  // Counting ids rather than replies makes the reported rate comparable with the target: 1,000,000
  // ids in 500 ms are 2M/s.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["bytes_per_chunk"] = bytes_per_chunk;
}
BENCHMARK(BM_ReplyOfAddedIds)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// RemoveServer of a record holding `range(0)` located chunks (target 2M/s).
void BM_RemoveServer(benchmark::State& state) {
  Modules modules;
  const std::vector<uint64_t> ids = MakeFragments(modules.database, state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t id = AddRecord(modules);
    std::vector<uint64_t> added = ids;
    std::vector<uint64_t> removed;
    // Filling the record stays outside the timing; only the lock, the lookup and the removal are
    // measured.
    modules.monitor.OnGetChunksTable(id, kNodeUsable, added, removed, 0, 5000, 0, 0);
    state.ResumeTiming();
    RemoveRecord(modules, id);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RemoveServer)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A reply without changes, as most are (target ≤ 5 µs).
void BM_EmptyReply(benchmark::State& state) {
  Modules modules;
  const uint64_t id = AddRecord(modules);
  std::vector<uint64_t> added;
  std::vector<uint64_t> removed;
  for (auto _ : state) {
    // Both lists are empty, so the chunk loops do nothing. What remains is the lock, the lookup,
    // the status update and one delayed task per iteration.
    modules.monitor.OnGetChunksTable(id, kNodeUsable, added, removed, 0, 5000, 0, 0);
  }
}
BENCHMARK(BM_EmptyReply);

// The datagram of a server already registered, among 1000 (target ≤ 2 µs).
void BM_CheckKnownSession(benchmark::State& state) {
  Modules modules;
  // Outside the main role a datagram is only logged, so the role must be set before the sessions
  // are registered.
  modules.redundancy.ChangeState(RedundancyTraits::Solo);
  for (int i = 0; i < 1000; ++i) {
    modules.monitor.CheckSession(
        "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":7000", 1000 + i);
  }
  const std::string address = "10.0.2.0:7000";  // i = 500
  // Address and session both match what the loop registered for i = 500 (500 / 250 = 2, 500 % 250
  // = 0, 1000 + 500 = 1500), so the record is kept and not replaced.
  for (auto _ : state) modules.monitor.CheckSession(address, 1500);
  modules.redundancy.ChangeState(RedundancyTraits::Initial);
}
BENCHMARK(BM_CheckKnownSession);

double CpuSeconds(clockid_t clock) {
  timespec time{};
  clock_gettime(clock, &time);
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// 1000 storage-server doubles on 127.0.x.y, polled every second through the
// real transport for POLL_SECONDS (default 60). Reports the CPU share of
// everything but the doubles' own threads (target ≤ 5 % of a core) and the
// longest gap between two polls of one server in periods (target ≤ 1.1).
void BM_PollThousandServers(benchmark::State& state) {
  const int seconds = std::getenv("POLL_SECONDS") ? std::atoi(std::getenv("POLL_SECONDS")) : 60;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Threads inherit the signal mask, so this comes before any are started. A write to a closed
  // connection then fails with an error instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (auto _ : state) {
    ServersMonitor::ResetIds();
    Network::AsyncStream::SetDefaultTimeout(std::chrono::seconds(30));
    SetKeepConnectionTime(std::chrono::seconds(30));  // as configured: connections stay
    ThreadPool pool;
    pool.LoadConfiguration(*ServiceSection("<ThreadCount>4</ThreadCount>"));
    pool.Start();
    Network::Multiplexer multiplexer;
    std::string text =
        "<MetadataServer><NetworkOptions><ThreadCount>2</ThreadCount><InterruptTimeout>"
        "<Milliseconds>100</Milliseconds></InterruptTimeout></NetworkOptions>"
        "</MetadataServer>";
    text.append(2, '\0');
    multiplexer.LoadConfiguration(
        *Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer"));
    multiplexer.Start();
    ClientConnectionManagerImpl client;
    client.RegisterInstance();
    auto database = std::make_unique<Database>();
    auto monitor = std::make_unique<ServersMonitor>();
    Redundancy redundancy;
    testing::ScopedServerRole redundancy_wired{&redundancy};
    redundancy.ChangeState(RedundancyTraits::Solo);
    const uint16_t port = Network::testing::UnusedLoopbackPort();
    monitor->LoadConfiguration(*ServiceSection(
        "<StorageRegistrationInterface>127.0.0.1:" + std::to_string(port) +
        "</StorageRegistrationInterface>"
        "<ChunksTableUpdatePeriod><Seconds>1</Seconds></ChunksTableUpdatePeriod>"
        "<RestorationsPerServerLimit>2</RestorationsPerServerLimit><DataBalancer><Latency>"
        "<Seconds>1</Seconds></Latency><Sensitivity>0.5</Sensitivity>"
        "<SimultaneousMovements>8</SimultaneousMovements></DataBalancer>"));
    monitor->Start();
    std::vector<std::unique_ptr<testing::StorageServerDouble>> doubles;
    const uint16_t storage_port = Network::testing::UnusedLoopbackPort();
    for (int i = 0; i < 1000; ++i) {
      doubles.push_back(std::make_unique<testing::StorageServerDouble>(
          "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200), storage_port,
          port, std::chrono::milliseconds(1000)));
      doubles.back()->AddChunks({static_cast<uint64_t>(i + 1) << 4});
    }
    // Settle: every double registered and polled once.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto doubles_cpu = [&] {
      double total = 0;
      for (auto& storage : doubles)
        total += std::chrono::duration<double>(storage->CpuTime()).count();
      return total;
    };
    // The process clock includes the doubles' threads, so both are sampled at each end of the
    // window, in the same order, and subtracted later.
    const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double doubles0 = doubles_cpu();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double process1 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double doubles1 = doubles_cpu();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double worst_gap = 0;
    size_t polls = 0;
    for (auto& storage : doubles) {
      const auto list = storage->Polls();
      for (size_t i = 1; i < list.size(); ++i) {
        // Polls in the first second are skipped as end points, since their gap may have begun
        // during settling. With polls at 0.4, 1.45 and 2.47 s, the gaps counted are 1.05 and 1.02.
        if (list[i].when < wall0 + std::chrono::seconds(1)) continue;
        worst_gap = std::max(
            worst_gap, std::chrono::duration<double>(list[i].when - list[i - 1].when).count());
        ++polls;
      }
    }
    // This is a percentage of one core: if the process used 5 s and the doubles 3 s over 60 s, the
    // result is about 3.3.
    state.counters["monitor_cpu_percent"] =
        100 * ((process1 - process0) - (doubles1 - doubles0)) / wall;
    // The gap is in seconds and equals periods only because the update period above is 1 second;
    // another period would need a division here.
    state.counters["worst_gap_periods"] = worst_gap;
    state.counters["polls"] = static_cast<double>(polls);
    state.counters["servers"] = static_cast<double>(monitor->GetServerCount());
    // The monitor stops first, so no new polls start while the client, the doubles and the
    // transport are taken down.
    monitor->Stop();
    client.Stop();
    doubles.clear();
    multiplexer.Stop();
    pool.Stop();
  }
}
// One iteration already spans the settling time and the whole polling window, so the counters
// carry the result, not the time per iteration.
BENCHMARK(BM_PollThousandServers)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace Vardent
