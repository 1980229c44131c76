// Cost of the namespace handlers at namespace sizes, on records in memory and
// on the first change of records stored in a snapshot.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "metadata_server/database/database.h"

namespace Vardent {
namespace {

// Each benchmark draws its existing names from its own slice of the
// namespace, so that none sees another's changes.
enum Slice { kSetFragmentSlice, kRenameSlice, kDropSlice, kLockSlice, kSlices };
// With a million names each of the four slices holds 250,000 names, and 40,000 iterations times 3
// repetitions draw 120,000 of them. No slice wraps around, so a rename or drop doesn't meet a name
// that an earlier iteration took away. Raising either constant needs this sum done again.
constexpr int64_t kIterations = 40'000;
constexpr int kRepetitions = 3;

// A file of one full fragment in a directory of about a thousand.
std::string FileName(uint64_t directory, uint64_t i) {
  char name[64];
  // The casts match %llu, since uint64_t may be another type of the same width. The longest name
  // takes 5 + 20 + 5 + 20 characters and the terminator, 51 bytes, so it fits.
  std::snprintf(name, sizeof name, "vol/d%llu/file%llu", static_cast<unsigned long long>(directory),
                static_cast<unsigned long long>(i));
  return name;
}

struct Namespace {
  uint64_t count = 0;
  bool stored = false;
  uint64_t directories = 0;
  std::vector<std::string> names;  // shuffled
  // Holds the bytes that the trie's root points into once the records are stored. It is declared
  // before the database so that it is destroyed after it, and it must not change after Assign.
  std::string dump;
  std::unique_ptr<Database> database;
  uint64_t next[kSlices] = {};  // the next name of each slice
  uint64_t fresh = 0;           // numbers new names and ids

  // Walks through one slice and wraps at its end. With 1,000,000 names a slice has 250,000, so
  // kDropSlice starts at index 500,000. The namespace needs at least kSlices names, or the
  // remainder would divide by zero. The reference stays good because the list isn't changed after
  // the build.
  std::string const& Take(Slice slice) {
    const uint64_t size = names.size() / kSlices;
    return names[slice * size + next[slice]++ % size];
  }
  // Built names number below `count` and have no suffix, so a new name can't equal one of them.
  // With 1,000 directories and a million names, number 1001 gives "vol/d1/file1001001n".
  std::string NewName() {
    const uint64_t number = fresh++;
    return FileName(number % directories, count + number) + "n";
  }
};

// One namespace at a time keeps the process within memory.
Namespace& GetNamespace(uint64_t count, bool stored) {
  static std::unique_ptr<Namespace> space;
  if (space != nullptr && space->count == count && space->stored == stored) return *space;
  // Frees the old namespace first; a plain assignment would build the new object while the old one
  // still exists.
  space = nullptr;
  space = std::make_unique<Namespace>();
  space->count = count;
  space->stored = stored;
  space->directories = std::max<uint64_t>(count / 1000, 1);
  space->database = std::make_unique<Database>();
  // Seeding with the count gives the memory and the stored form the same names in the same
  // shuffled order, so their times compare like with like.
  std::mt19937_64 random(count);
  Trie& trie = space->database->GetTrie();
  space->names.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    space->names.push_back(FileName(random() % space->directories, i));
    Metadata::File* file = trie.Insert(space->names.back(), false);
    file->logicalSize = 4096;
    file->fragmentSize = 4096;
    file->n = 3;
    file->k = 2;
    file->q = 3;
    file->modificationTime = file->creationTime = 1;
    // Ids are distinct and nonzero, starting at 256 for the first record; GetFragmentInfo reads a
    // zero id as a hole.
    file->fragments.push_back({(i + 1) << 8, 100});
  }
  std::shuffle(space->names.begin(), space->names.end(), random);
  if (stored) {
    const auto sizes =
        TrieImplementation::DumpNode(trie.GetRoot(), [&](const void* data, uint64_t length) {
          space->dump.append(static_cast<const char*>(data), length);
        });
    // The root's address is taken only after the dump is complete, because appending can move the
    // string's buffer.
    trie.Assign(reinterpret_cast<const Trie::Node*>(space->dump.data() + sizes.first), count);
  }
  return *space;
}

// The namespace is fetched before the timed loop, so building it isn't measured. Changes stay in
// it for the following repetitions and operations, and the "names" counter shows the size they
// left.
template <class Operation>
void Measure(benchmark::State& state, Operation&& operation) {
  Namespace& space = GetNamespace(static_cast<uint64_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) operation(space);
  state.counters["names"] = static_cast<double>(space.database->GetTrie().GetCount());
}

void BM_MakeDir(benchmark::State& state) {
  Measure(state, [](Namespace& space) { space.database->MakeDir(2, space.NewName()); });
}

void BM_CreateWithLock(benchmark::State& state) {
  Measure(state, [](Namespace& space) {
    FileInfo info;
    info.fragmentSize = 4096;
    info.n = 3;
    info.k = 2;
    info.q = 3;
    uint64_t unlock = 0;
    const std::string name = space.NewName();
    // NewName has already advanced `fresh`, so each file gets its own lock id, counting down from
    // the top of the 64-bit range: the first is 2^64 - 2.
    space.database->ExtendedOpenCreate(name, info, 2, 0x01, 1, ~space.fresh, unlock, true, false);
  });
}

// The built file has one fragment of 4096 bytes at index 0, so index 1 with size 8192 extends it
// by one full fragment. This holds for the first draw of a name only.
void BM_SetFragmentAppend(benchmark::State& state) {
  Measure(state, [](Namespace& space) {
    space.database->SetFragment({.time = 2,
                                 .path = space.Take(kSetFragmentSlice),
                                 .isMaster = true,
                                 .index = 1,
                                 .newId = ++space.fresh,
                                 .physicalSize = 100,
                                 .size = 8192,
                                 .n = 3,
                                 .k = 2,
                                 .q = 3,
                                 .fragmentSize = 4096});
  });
}

void BM_RenameFile(benchmark::State& state) {
  Measure(state, [](Namespace& space) {
    std::string const& from = space.Take(kRenameSlice);
    space.database->RenameFile(2, from, from + "r", 0, 0, true, false);
  });
}

void BM_DropFile(benchmark::State& state) {
  Measure(state,
          [](Namespace& space) { space.database->DropFile(2, space.Take(kDropSlice), 0, true); });
}

void BM_LockUnlock(benchmark::State& state) {
  Measure(state, [](Namespace& space) {
    std::string const& name = space.Take(kLockSlice);
    const uint64_t id = ++space.fresh;
    uint64_t unlock = 0;
    // The unlock takes the same id, so each iteration pairs one lock with its release.
    space.database->LockFile(name, 1, id, unlock, true, false);
    space.database->UnlockFile(name, id);
  });
}

// Size by size and form by form (memory records, then the first change of
// stored ones), so that each namespace is built once.
const bool registered = [] {
  const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> operations = {
      {"MakeDir", BM_MakeDir},
      {"CreateWithLock", BM_CreateWithLock},
      {"SetFragmentAppend", BM_SetFragmentAppend},
      {"RenameFile", BM_RenameFile},
      {"DropFile", BM_DropFile},
      {"LockUnlock", BM_LockUnlock}};
  // The operations form the innermost loop because GetNamespace keeps a single namespace: any
  // other nesting would rebuild it between benchmarks.
  for (int64_t count : {1'000'000, 10'000'000}) {
    for (int64_t stored : {0, 1}) {
      for (auto const& [name, function] : operations) {
        benchmark::RegisterBenchmark(name, function)
            ->ArgNames({"names", "stored"})
            ->Args({count, stored})
            ->Iterations(kIterations)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  return true;
}();

}  // namespace
}  // namespace Vardent
