// Cost of the file trie at namespace sizes: lookups over memory and stored
// nodes, insertion, memory per record and writing snapshots.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "metadata_server/database/trie.h"

namespace Vardent {
namespace {

using TrieImplementation::DumpNode;
using TrieImplementation::Node;

// Names of 8 to 24 bytes shaped like files in shared directories, numbered
// from `first` and spread at random over the directories.
std::vector<std::string> MakeNames(uint64_t count, uint64_t directories, uint64_t first,
                                   uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> names;
  names.reserve(count);
  for (uint64_t i = first; i < first + count; ++i) {
    char name[32];
    int length = std::snprintf(name, sizeof name, "d%llu/f%llu",
                               static_cast<unsigned long long>(random() % directories),
                               static_cast<unsigned long long>(i));
    const int wanted = 8 + static_cast<int>(random() % 17);
    while (length < wanted) name[length++] = static_cast<char>('a' + random() % 26);
    names.emplace_back(name, std::min(length, 24));
  }
  return names;
}

uint64_t DirectoriesOf(uint64_t count) { return std::max<uint64_t>(count / 1000, 1); }

// The ordinary heap and the trie's own arenas.
uint64_t HeapInUse() { return mallinfo2().uordblks + TrieImplementation::GetArenaBytes(); }

// One namespace per size, built once and kept for every benchmark of it.
struct Namespace {
  std::vector<std::string> names;
  std::vector<std::string> lookups;  // the names in a random order
  Trie memory;
  uint64_t memory_bytes = 0;  // heap taken by the memory trie
  std::string dump;           // the memory trie in the stored form
  Trie stored;                // based on `dump`
};

Namespace& GetNamespace(uint64_t count) {
  static std::map<uint64_t, std::unique_ptr<Namespace>> namespaces;
  if (namespaces.count(count) != 0) return *namespaces[count];
  // One size at a time keeps the process within memory.
  namespaces.clear();
  std::unique_ptr<Namespace>& space = namespaces[count];
  space = std::make_unique<Namespace>();
  // About a thousand names per directory.
  space->names = MakeNames(count, DirectoriesOf(count), 0, count);
  const uint64_t before = HeapInUse();
  for (const std::string& name : space->names) space->memory.Insert(name, false);
  space->memory_bytes = HeapInUse() - before;
  space->lookups = space->names;
  std::shuffle(space->lookups.begin(), space->lookups.end(), std::mt19937_64(1));
  const auto sizes = DumpNode(space->memory.GetRoot(), [&](const void* data, uint64_t length) {
    space->dump.append(static_cast<const char*>(data), length);
  });
  space->stored.Assign(
      reinterpret_cast<const Node*>(space->dump.data() + space->dump.size() - sizes.second),
      space->memory.GetCount());
  return *space;
}

void Find(benchmark::State& state, const Trie& trie, const std::vector<std::string>& lookups) {
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(trie.Find(lookups[i]));
    if (++i == lookups.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FindMemory(benchmark::State& state) {
  Namespace& space = GetNamespace(state.range(0));
  Find(state, space.memory, space.lookups);
}

void BM_FindStored(benchmark::State& state) {
  Namespace& space = GetNamespace(state.range(0));
  Find(state, space.stored, space.lookups);
}

// Lookups that stay within a few thousand names, whose nodes the caches hold.
void BM_FindMemoryHot(benchmark::State& state) {
  Namespace& space = GetNamespace(state.range(0));
  const std::vector<std::string> hot(space.lookups.begin(), space.lookups.begin() + 4096);
  Find(state, space.memory, hot);
}

// A changing thread's lookups of 100000 names met lately, the names a run
// of changes touches, as walks and through the leaf cache.
void FindLately(benchmark::State& state, bool cached) {
  Namespace& space = GetNamespace(state.range(0));
  const std::vector<std::string> lately(space.lookups.begin(), space.lookups.begin() + 100000);
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string& name = lately[i];
    benchmark::DoNotOptimize(cached ? space.memory.FindLeaf(name) : space.memory.Find(name));
    if (++i == lately.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Nodes from the root to a leaf, on average over every leaf.
double AverageDepth(const Trie& trie) {
  std::vector<std::pair<const Node*, uint64_t>> stack{{trie.GetRoot(), 1}};
  uint64_t total = 0;
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->IsLeaf()) {
      total += depth;
    } else {
      stack.emplace_back(TrieImplementation::GetChild(node, 0), depth + 1);
      stack.emplace_back(TrieImplementation::GetChild(node, 1), depth + 1);
    }
  }
  return static_cast<double>(total) / static_cast<double>(trie.GetCount());
}

// New names into the existing directories of the full memory trie; they are
// erased again outside the timing.
void BM_InsertNew(benchmark::State& state) {
  Namespace& space = GetNamespace(state.range(0));
  const std::vector<std::string> fresh =
      MakeNames(1000000, DirectoriesOf(state.range(0)), state.range(0), 99);
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string& name = fresh[i++ % fresh.size()];
    benchmark::DoNotOptimize(space.memory.Insert(name, false));
    if (i % fresh.size() == 0) {
      state.PauseTiming();
      for (const std::string& old : fresh) space.memory.Erase(old);
      state.ResumeTiming();
    }
  }
  for (const std::string& old : fresh) space.memory.Erase(old);
  state.SetItemsProcessed(state.iterations());
}

// Erasing an existing name and inserting it again, as a rename's or drop's
// changes do, in the full memory trie.
void BM_EraseInsert(benchmark::State& state) {
  Namespace& space = GetNamespace(state.range(0));
  uint64_t i = 0;
  for (auto _ : state) {
    const std::string& name = space.lookups[i];
    space.memory.Erase(name);
    benchmark::DoNotOptimize(space.memory.Insert(name, false));
    if (++i == space.lookups.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// Heap bytes per record of a memory trie of records without fragments or locks.
void BM_MemoryPerRecord(benchmark::State& state) {
  Namespace& space = GetNamespace(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(space.memory_bytes);
  state.counters["bytes_per_record"] =
      static_cast<double>(space.memory_bytes) / static_cast<double>(space.memory.GetCount());
  state.counters["average_depth"] = AverageDepth(space.memory);
  state.counters["stored_bytes_per_record"] =
      static_cast<double>(space.dump.size()) / static_cast<double>(space.memory.GetCount());
}

void Dump(benchmark::State& state, const Trie& trie, uint64_t size) {
  std::unique_ptr<char[]> target(new char[size]);
  std::memset(target.get(), 0, size);
  for (auto _ : state) {
    char* at = target.get();
    DumpNode(trie.GetRoot(), [&](const void* data, uint64_t length) {
      std::memcpy(at, data, length);
      at += length;
    });
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations() * trie.GetCount());
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_DumpMemory(benchmark::State& state) {
  Namespace& space = GetNamespace(state.range(0));
  Dump(state, space.memory, space.dump.size());
}

void BM_DumpStored(benchmark::State& state) {
  Namespace& space = GetNamespace(state.range(0));
  Dump(state, space.stored, space.dump.size());
}

}  // namespace

// Every benchmark of one size runs before the next size is built.
BENCHMARK(BM_FindMemory)->Arg(1000000);
BENCHMARK(BM_FindStored)->Arg(1000000);
BENCHMARK(BM_FindMemoryHot)->Arg(1000000);
BENCHMARK_CAPTURE(FindLately, walk, false)->Arg(1000000);
BENCHMARK_CAPTURE(FindLately, cache, true)->Arg(1000000);
BENCHMARK(BM_MemoryPerRecord)->Arg(1000000)->Iterations(1);
BENCHMARK(BM_EraseInsert)->Arg(1000000);
BENCHMARK(BM_FindMemory)->Arg(10000000);
BENCHMARK(BM_FindStored)->Arg(10000000);
BENCHMARK(BM_FindMemoryHot)->Arg(10000000);
BENCHMARK(BM_MemoryPerRecord)->Arg(10000000)->Iterations(1);
BENCHMARK(BM_InsertNew)->Arg(10000000);
BENCHMARK(BM_DumpMemory)->Arg(10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpStored)->Arg(10000000)->Unit(benchmark::kMillisecond);

}  // namespace Vardent
