// Cost of the database's queries and snapshots at ten million names: file
// values and a directory listing on memory and stored records, snapshots of
// an all-memory and of an unchanged namespace, and restoring one.
//
// The benchmarks share one namespace and run in order: the all-memory
// snapshot turns it into stored records. DATABASE_BENCH_NAMES sets another
// size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/file_delegate.h"
#include "common/file_lx.h"
#include "metadata_server/database/database.h"
#include "metadata_server/storage/servers_monitor.h"

namespace Vardent {
namespace {

constexpr uint64_t kDefaultNames = 10'000'000;
constexpr uint64_t kNamesPerDirectory = 1000;
constexpr uint32_t kFragmentSize = 1 << 16;

uint64_t NameCount() {
  const char* names = getenv("DATABASE_BENCH_NAMES");
  return names != nullptr ? std::stoull(names) : kDefaultNames;
}

// Counts the writes that reach the file.
class CountingFile final : public FileDelegateBase {
 public:
  explicit CountingFile(File& target) : FileDelegateBase(target) {}
  void Write(uint64_t offset, const ConstBuffer& data) override {
    ++writes_;
    FileDelegateBase::Write(offset, data);
  }
  uint64_t writes_ = 0;
};

// Files of one to three fragments, a thousand to a directory.
struct Namespace {
  Namespace() {
    char pattern[] = "/tmp/corvane-bench-XXXXXX";
    directory = mkdtemp(pattern);
    const uint64_t count = NameCount();
    const uint64_t directories = std::max<uint64_t>(count / kNamesPerDirectory, 1);
    std::mt19937_64 random(count);
    names.reserve(count);
    uint64_t next_fragment = 1;
    for (uint64_t i = 0; i < count; ++i) {
      char name[48];
      std::snprintf(name, sizeof name, "d%llu/f%llu",
                    static_cast<unsigned long long>(random() % directories),
                    static_cast<unsigned long long>(i));
      names.emplace_back(name);
      Metadata::File* file = database->GetTrie().Insert(names.back(), false);
      file->logicalSize = 1 + random() % (3 * uint64_t{kFragmentSize});
      file->fragmentSize = kFragmentSize;
      file->n = 6;
      file->k = 4;
      file->q = 8;
      file->modificationTime = file->creationTime = 1'700'000'000'000'000 + i;
      for (uint64_t end = 0; end < file->logicalSize; end += kFragmentSize) {
        const uint32_t physical = kFragmentSize / 4 * 6;
        file->fragments.push_back({next_fragment, physical});
        database->MakeFragment(next_fragment++, end + kFragmentSize <= file->logicalSize, 6, 4, 8,
                               physical);
      }
    }
    lookups = names;
    std::shuffle(lookups.begin(), lookups.end(), std::mt19937_64(1));
  }
  ~Namespace() { std::filesystem::remove_all(directory); }

  // A snapshot into a new file; returns the write calls. The previous file
  // stays until DropStale.
  uint64_t Snapshot() {
    const std::string path = directory + "/snapshot." + std::to_string(snapshots++);
    LinuxFile file(path, O_RDWR | O_CREAT | O_EXCL);
    CountingFile counting(file);
    database->TakeSnapshot(counting);
    if (!last.empty()) stale.push_back(last);
    last = path;
    size = std::filesystem::file_size(path);
    return counting.writes_;
  }

  // Removes the files of earlier snapshots, no longer mapped.
  void DropStale() {
    for (const std::string& path : stale) unlink(path.c_str());
    stale.clear();
  }

  std::string directory;
  ServersMonitor servers;
  std::unique_ptr<Database> database = std::make_unique<Database>();
  std::vector<std::string> names;
  std::vector<std::string> lookups;  // the names in a random order
  std::string last;                  // the latest snapshot file
  std::vector<std::string> stale;    // earlier ones
  uint64_t size = 0;                 // its size
  int snapshots = 0;
};

Namespace& GetNamespace() {
  static Namespace space;
  return space;
}

void GetFileInfo(benchmark::State& state, bool stored) {
  Namespace& space = GetNamespace();
  if (stored && space.last.empty()) space.Snapshot();
  if (stored != space.database->GetTrie().GetRoot()->IsStored()) {
    state.SkipWithError("the namespace is not in the wanted form");
    return;
  }
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(space.database->GetFileInfo(space.lookups[i]));
    if (++i == space.lookups.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void GetFileList(benchmark::State& state) {
  Namespace& space = GetNamespace();
  uint64_t names = 0;
  uint64_t directory = 0;
  const uint64_t directories = std::max<uint64_t>(space.names.size() / kNamesPerDirectory, 1);
  // The first allocation after a snapshot freed the memory nodes merges the
  // allocator's freed blocks, seconds at ten million records: not a listing's cost.
  Database::FileList warm_up;
  space.database->GetFileList("d0/", warm_up);
  for (auto _ : state) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "d%llu/",
                  static_cast<unsigned long long>(directory++ % directories));
    Database::FileList list;
    space.database->GetFileList(prefix, list);
    names += list.size();
  }
  state.counters["names_per_list"] =
      static_cast<double>(names) / static_cast<double>(state.iterations());
}

void BM_GetFileInfoMemory(benchmark::State& state) { GetFileInfo(state, false); }
void BM_GetFileListMemory(benchmark::State& state) { GetFileList(state); }

// Every record from memory nodes.
void BM_TakeSnapshotAllMemory(benchmark::State& state) {
  Namespace& space = GetNamespace();
  uint64_t writes = 0;
  for (auto _ : state) writes = space.Snapshot();
  space.DropStale();
  state.SetItemsProcessed(state.iterations() * space.database->GetTrie().GetCount());
  state.SetBytesProcessed(state.iterations() * space.size);
  state.counters["write_calls"] = static_cast<double>(writes);
  state.counters["file_bytes"] = static_cast<double>(space.size);
}

void BM_GetFileInfoStored(benchmark::State& state) { GetFileInfo(state, true); }
void BM_GetFileListStored(benchmark::State& state) { GetFileList(state); }

// The whole mapped trie copied as one block.
void BM_TakeSnapshotUnchanged(benchmark::State& state) {
  Namespace& space = GetNamespace();
  for (auto _ : state) {
    space.Snapshot();
    state.PauseTiming();
    space.DropStale();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * space.database->GetTrie().GetCount());
  state.SetBytesProcessed(state.iterations() * space.size);
}

// Restores `file` into a fresh database per iteration; making and dropping
// the database are not timed.
void RestoreInto(benchmark::State& state, File& file, const Namespace& space) {
  for (auto _ : state) {
    state.PauseTiming();
    auto database = std::make_unique<Database>();
    std::shared_ptr<MemoryBuffer> mapping = file.MapForRead(0, file.GetSize());
    state.ResumeTiming();
    database->RestoreSnapshot(std::move(mapping));
    state.PauseTiming();
    state.counters["fragments"] = static_cast<double>(database->GetFragmentIndex().size());
    database.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * space.database->GetTrie().GetCount());
  state.SetBytesProcessed(state.iterations() * space.size);
}

// The latest snapshot file into a fresh database: validation, the fragment
// index and the statistics.
void BM_RestoreSnapshot(benchmark::State& state) {
  Namespace& space = GetNamespace();
  if (space.last.empty()) space.Snapshot();
  LinuxFile file(space.last, O_RDONLY);
  RestoreInto(state, file, space);
}

// The same file with every fragment id zeroed: validation and the walk
// without building the fragment index.
void BM_RestoreSnapshotWithoutFragments(benchmark::State& state) {
  Namespace& space = GetNamespace();
  if (space.last.empty()) space.Snapshot();
  const std::string path = space.last + ".without-fragments";
  std::filesystem::copy_file(space.last, path);
  LinuxFile file(path, O_RDWR);
  {
    std::shared_ptr<MemoryBuffer> mapping = file.MapForWrite(0, file.GetSize());
    char* data = static_cast<char*>(mapping->GetData());
    const uint64_t stream_end = mapping->GetSize() - 12;
    for (uint64_t position = 8; position < stream_end;) {
      const auto* node = reinterpret_cast<const Trie::Node*>(data + position);
      const uint64_t after_fragment = position + 3 + node->GetLength();
      if (!node->IsLeaf()) {
        position = after_fragment + 12;
        continue;
      }
      const auto* record = Metadata::FileRecord::At(data + after_fragment);
      for (uint32_t i = 0; i < record->GetFragmentCount(); ++i) {
        std::memset(data + after_fragment + Metadata::kStoredHeadSize + 12 * i, 0, 8);
      }
      position = after_fragment + record->GetSize();
    }
  }
  RestoreInto(state, file, space);
  unlink(path.c_str());
}

}  // namespace

BENCHMARK(BM_GetFileInfoMemory);
BENCHMARK(BM_GetFileListMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TakeSnapshotAllMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFileInfoStored);
BENCHMARK(BM_GetFileListStored)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TakeSnapshotUnchanged)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreSnapshot)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreSnapshotWithoutFragments)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace Vardent
