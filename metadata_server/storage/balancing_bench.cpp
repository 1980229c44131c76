// Cost of a balancing pass, of choosing the chunks of one move from a large
// source, and of removing a storage server with many chunks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "logging_lib/xml_test_util.h"
#include "metadata_server/database/database.h"
#include "metadata_server/storage/servers_monitor.h"
#include "requests/fragment_ids.h"
#include "xml/section.h"

namespace Vardent {
namespace {

void Configure(ServersMonitor& servers, double sensitivity, uint32_t movements) {
  servers.UpdateConfiguration(*LoggingLib::testing::ParseElement(
      "<MetadataServer><DataBalancer><Latency><Seconds>10</Seconds></Latency><Sensitivity>" +
          std::to_string(sensitivity) + "</Sensitivity><SimultaneousMovements>" +
          std::to_string(movements) +
          "</SimultaneousMovements></DataBalancer><ChunksTableUpdatePeriod><Seconds>1</Seconds>"
          "</ChunksTableUpdatePeriod><RestorationsPerServerLimit>1</RestorationsPerServerLimit>"
          "</MetadataServer>",
      "MetadataServer"));
}

// Gives `server` chunk index 0 of `count` fragments from `first` on.
void Fill(Server& server, uint64_t first, uint64_t count) {
  std::vector<uint64_t> added(count);
  for (uint64_t i = 0; i < count; ++i) added[i] = MakeChunkId(first + i, 0);
  std::vector<uint64_t> none;
  server.UpdateChunks(added, none);
}

// One pass over 1000 records of 10 000 chunks each: utilization spread
// evenly over the band, plus `outliers` records far below it and as many
// far above it, which trade chunks. Move requests are dropped; between
// passes the receivers are made idle again.
void BM_BalanceData(benchmark::State& state) {
  const auto outliers = static_cast<uint64_t>(state.range(0));
  constexpr uint64_t kRecords = 1000;
  constexpr uint64_t kChunks = 10'000;
  auto servers = std::make_unique<ServersMonitor>();
  auto database = std::make_unique<Database>();
  database->SetStorageRequestSender(
      [](std::string const&, std::shared_ptr<BasicRequest>, std::function<void(Error const&)>) {});
  Configure(*servers, 0.5, 100);
  std::vector<Server*> records;
  for (uint64_t i = 0; i < kRecords; ++i) {
    uint32_t utilization = static_cast<uint32_t>(4000 + i % 10);  // within the margin
    if (i < outliers) utilization = 100;
    if (i >= kRecords - outliers) utilization = 9000;
    Server* const server = servers->AddServer("10.0." + std::to_string(i / 250) + "." +
                                              std::to_string(i % 250) + ":7000");
    server->Update(server->GetSession(), kNodeUsable, utilization, 0, 0);
    Fill(*server, i * kChunks + 1, kChunks);
    records.push_back(server);
  }
  for (auto _ : state) {
    {
      Database::Lock const lock = database->GetLock();
      benchmark::DoNotOptimize(servers->BalanceData());
    }
    state.PauseTiming();
    for (Server* server : records) {
      const uint64_t requested = server->GetMovements().requested;
      if (requested != 0) server->OnMovementsDone(static_cast<uint32_t>(requested), false);
    }
    database->GetGarbageHeap().Clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BalanceData)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The chunks of one move from a source of ten million chunks.
void BM_SelectChunksToMove(benchmark::State& state) {
  Server source(0, "s:1");
  Server receiver(0, "r:1");
  Fill(source, 1, 10'000'000);
  Fill(receiver, 1, 1000);  // a few skipped
  std::unordered_set<uint64_t> reserved;
  uint64_t start = 1;
  for (auto _ : state) {
    reserved.clear();
    start = start * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(Server::SelectChunksToMove(source, receiver, 100, reserved, start));
  }
}
BENCHMARK(BM_SelectChunksToMove)->Unit(benchmark::kMicrosecond);

// Removing a record whose 1M chunks each fill a fragment's slot: every
// location leaves the index and every fragment becomes monitored.
void BM_RemoveServerOfIncompleteFragments(benchmark::State& state) {
  constexpr uint64_t kCount = 1'000'000;
  for (auto _ : state) {
    Server other(0, "t:1");  // holds the other chunk of each fragment, unregistered
    auto servers = std::make_unique<ServersMonitor>();
    auto database = std::make_unique<Database>();
    Database::Lock const lock = database->GetLock();
    Server* const server = servers->AddServer("s:1");
    for (uint64_t id = 1; id <= kCount; ++id) {
      database->MakeFragment(id, true, 2, 1, 2, 4096);
      database->AddChunk(MakeChunkId(id, 1), &other);
    }
    Fill(*server, 1, kCount);
    server->ForEachChunk([&](uint64_t chunk) { database->AddChunk(chunk, server); });
    const auto start = std::chrono::steady_clock::now();
    servers->RemoveAllServers();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    state.counters["monitored"] = static_cast<double>(database->GetToleranceMonitor().Size());
  }
}
BENCHMARK(BM_RemoveServerOfIncompleteFragments)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
