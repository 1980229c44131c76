// Test helpers that build namespaces straight through the trie and the
// fragment index, and describe a database by what its queries answer.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/allocator.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/storage/server.h"

namespace Vardent::testing {

using Metadata::Fragment;

// Builds file records by hand, stores them past the database's own operations, and turns what the
// database then answers into plain text. Record makers feed PutRecord, which BuildRandomNamespace
// calls for a whole seeded namespace; the names and prefixes it returns are meant as input for
// DescribeQueries. Errors become text too, so a refused query shows up in a comparison just as a
// result does. DescribeFragments covers the fragment index, which the record answers show only in
// part.
constexpr uint64_t kTime = 1'700'000'000'000'000;

inline Metadata::File MakeFile(uint64_t logicalSize, uint32_t fragmentSize,
                               std::vector<Fragment> fragments, uint8_t n = 4, uint8_t k = 2,
                               uint8_t q = 6, uint64_t time = kTime) {
  Metadata::File file;
  file.logicalSize = logicalSize;
  file.fragmentSize = fragmentSize;
  file.n = n;
  file.k = k;
  file.q = q;
  file.modificationTime = time;
  file.creationTime = time;
  file.fragments = std::move(fragments);
  return file;
}

// What MakeDir leaves: no sizes or parameters, both times its creation time.
inline Metadata::File MakeDirectory(uint64_t time = kTime) {
  return MakeFile(0, 0, {}, 0, 0, 0, time);
}

inline Metadata::File MakePlaceholder() {
  Metadata::File file;
  file.modificationTime = Metadata::kPlaceholderTime;
  file.creationTime = Metadata::kPlaceholderTime;
  return file;
}

// Takes the record by value and replaces any ids it already has; nothing is appended.
inline Metadata::File WithLocks(Metadata::File file, uint8_t level, std::vector<uint64_t> ids) {
  file.lockLevel = level;
  file.lockIds = std::move(ids);
  return file;
}

// Puts `values` at `path` and registers its fragments as SetFragment would.
// The caller stands for the database mutex.
inline void PutRecord(Database& database, std::string_view path, const Metadata::File& values) {
  *database.GetTrie().Insert(path, false) = values;
  // Running end offset of the current fragment, which decides the flag given to MakeFragment: true
  // only when the whole fragment lies within the logical size. With size 10 and fragments of 4 the
  // ends are 4, 8 and 12, so the flags are true, true, false. Empty entries advance it as well.
  uint64_t end_of_fragment = 0;
  for (const Fragment& fragment : values.fragments) {
    end_of_fragment += values.fragmentSize;
    database.MakeFragment(fragment.fragmentId, end_of_fragment <= values.logicalSize, values.n,
                          values.k, values.q, fragment.physicalSize);
  }
}

// A seeded namespace of directories, files with fragments (some of them
// shared by clones, some entries empty), placeholders and locked records.
struct RandomNamespace {
  // What was put at each path, for comparing with what the database gives back.
  std::map<std::string, Metadata::File> records;
  std::vector<std::string> names;     // of the records
  std::vector<std::string> prefixes;  // directories, partial names, absent ones
  std::vector<std::string> absent;    // names of no record
};

// Fragment ids count up from firstFragment, so a second namespace in the same database needs a
// start beyond the ids of the first to keep its fragments apart.
inline RandomNamespace BuildRandomNamespace(Database& database, uint64_t seed, size_t files,
                                            uint64_t firstFragment = 1) {
  std::mt19937_64 random(seed);
  RandomNamespace space;
  uint64_t next_fragment = firstFragment;
  // Each seed gets its own range of lock ids: seed 1 starts at 1000001, seed 2 at 2000001. The
  // ranges stay apart while a namespace draws fewer than a million locks.
  uint64_t next_lock = seed * 1'000'000 + 1;
  std::vector<std::string> directories = {""};
  for (int d = 0; d < 4; ++d) {
    // Seed 9 gives d2 to d5. The number is at most 9, a single digit, so no top directory's name
    // is the beginning of another's.
    const std::string directory = "d" + std::to_string(d + seed % 7);
    directories.push_back(directory + "/");
    directories.push_back(directory + "/s/");
    for (const std::string& path : {directory, directory + "/s"}) {
      PutRecord(database, path, MakeDirectory(kTime + d));
      space.records[path] = MakeDirectory(kTime + d);
      space.names.push_back(path);
    }
  }
  // The size must not be zero, as it is the divisor.
  auto pick = [&random](size_t size) { return static_cast<size_t>(random() % size); };
  // The index is followed by letters or the end of the name, so two indexes cannot give the same
  // path. Names such as f1, f1ab and f12 share leading bytes, which makes the trie split inside
  // them.
  auto new_path = [&](size_t i) {
    std::string path = directories[pick(directories.size())] + "f" + std::to_string(i);
    for (uint64_t extra = random() % 4; extra > 0; --extra)
      path += static_cast<char>('a' + random() % 26);
    return path;
  };
  for (size_t i = 0; i < files; ++i) {
    std::string path = new_path(i);
    // Paths within one build differ, so this skips only records the database held before. Such an
    // index is not drawn again, and the namespace ends up with fewer files.
    if (database.GetTrie().Find(path).IsFound()) continue;
    Metadata::File file;
    const uint64_t kind = random() % 10;
    if (kind == 0) {
      file = MakePlaceholder();
    } else if (kind == 1 && !space.names.empty()) {
      // A clone shares every fragment of its source.
      const FileRef source = database.GetTrie().Find(space.names[pick(space.names.size())]);
      // A found record is either in memory or in stored form, and exactly one pointer is set. It
      // must be copied here: the insertion in PutRecord may rebuild the source's node and free the
      // old one. The source may also be a directory or a placeholder.
      file = source.file != nullptr ? *source.file : Metadata::File(*source.stored);
      // Keeps each lock id with one record.
      file.lockIds.clear();
    } else {
      const uint32_t sizes[] = {4, 4096, 1 << 16};
      const uint32_t fragment_size = sizes[pick(3)];
      const uint64_t logical = random() % (uint64_t{fragment_size} * 6);
      // Rounds up: with fragments of 4, size 8 gives 7 / 4 + 1 = 2 and size 9 gives 8 / 4 + 1 = 3.
      // Size 0 is taken apart because logical - 1 would wrap around. The count is at most 6.
      const uint64_t count = logical == 0 ? 0 : (logical - 1) / fragment_size + 1;
      // N runs from 3 to 8. The lower limit keeps n - 2 above zero as the divisor for K below,
      // which then runs from 2 to N - 1.
      const uint8_t n = static_cast<uint8_t>(3 + random() % 6);
      std::vector<Fragment> fragments;
      for (uint64_t f = 0; f < count; ++f) {
        // An empty entry holds its position, so the fragments after it keep their indexes.
        if (random() % 5 == 0) {
          fragments.push_back(Fragment{0, 0});
        } else {
          fragments.push_back(
              Fragment{next_fragment++, static_cast<uint32_t>(1 + random() % 99999)});
        }
      }
      if (random() % 4 == 0) fragments.push_back(Fragment{0, 0});  // not stored
      file = MakeFile(logical, fragment_size, fragments, n,
                      static_cast<uint8_t>(2 + random() % (n - 2)),
                      static_cast<uint8_t>(random() % 10), kTime + i);
    }
    // Applies to every kind of file, placeholders and clones included.
    if (random() % 4 == 0) {
      const uint8_t level = static_cast<uint8_t>(random() % 3);
      std::vector<uint64_t> ids;
      // Level 2 gets exactly one id, the other levels one to three.
      for (uint64_t l = level == 2 ? 1 : 1 + random() % 3; l > 0; --l) ids.push_back(next_lock++);
      file = WithLocks(std::move(file), level, std::move(ids));
    }
    PutRecord(database, path, file);
    space.records[path] = file;
    space.names.push_back(path);
  }
  // The first directory is the empty string, whose prefix covers the whole namespace. File names
  // begin with f, so the absent names cannot collide with them.
  for (const std::string& directory : directories) {
    space.prefixes.push_back(directory);
    space.prefixes.push_back(directory + "f");
    space.prefixes.push_back(directory + "f1");
    space.absent.push_back(directory + "absent");
  }
  space.prefixes.push_back("zz/");
  // Every directory path begins with this, so the lookup fails by running out of key, not at a
  // differing byte.
  space.absent.push_back("d");
  return space;
}

// The code and message of an error.
inline std::string Refusal(const Error& error) {
  return "error " + std::to_string(error.GetCode()) + " " + MessageOf(error);
}

inline std::string Describe(const FileInfo& info) {
  return std::to_string(info.logicalSize) + "," + std::to_string(info.modificationTime) + "," +
         std::to_string(info.creationTime) + "," + std::to_string(info.fragmentSize) + "," +
         std::to_string(info.n) + "," + std::to_string(info.k) + "," + std::to_string(info.q) +
         "," + std::to_string(info.physicalSize);
}

// What a query answers: the text its result gives, or its error.
template <class Query>
std::string AnswerOf(Query&& query) {
  // Only Error becomes text; any other exception passes through to the caller.
  try {
    return query();
  } catch (const Error& error) {
    return Refusal(error);
  }
}

// "<fragment size> <K>: <physical sizes>".
inline std::string AllocationAnswer(Database& database, const std::string& path, uint64_t offset) {
  return AnswerOf([&] {
    // The outputs start with recognisable values, so one that the query leaves untouched, or a
    // list it only appends to, shows in the answer.
    uint32_t fragment_size = 77;
    uint8_t k = 77;
    std::vector<uint32_t> sizes = {1, 2};
    database.GetAllocationInfo(path, offset, fragment_size, k, sizes);
    std::string result = std::to_string(fragment_size) + " " + std::to_string(k) + ":";
    for (uint32_t size : sizes) result += " " + std::to_string(size);
    return result;
  });
}

// "<id>: <address of chunk 0>,<address of chunk 1>,...".
inline std::string FragmentAnswer(Database& database, const std::string& path, uint32_t index) {
  return AnswerOf([&] {
    std::vector<std::string> servers = {"stale"};
    std::string result = std::to_string(database.GetFragmentInfo(path, index, servers)) + ":";
    // An empty address still gets its comma, so the position of each chunk stays readable: "12:
    // a,,c".
    for (size_t i = 0; i < servers.size(); ++i) result += (i == 0 ? " " : ",") + servers[i];
    return result;
  });
}

// Every query's answer for the names and prefixes, one line each.
inline std::string DescribeQueries(Database& database, const std::vector<std::string>& names,
                                   const std::vector<std::string>& prefixes) {
  std::string text;
  auto answer = [&text](const std::string& what, auto&& query) {
    text += what + ": " + AnswerOf(query) + "\n";
  };
  for (const std::string& name : names) {
    answer("info " + name, [&] { return Describe(database.GetFileInfo(name)); });
    answer("xinfo " + name, [&] {
      std::string xinfo;
      // The string is bound by reference and appended only after the call has filled it.
      return Describe(database.GetFileXInfo(name, xinfo)) + "\n" + xinfo;
    });
    // The start, a middle offset and one past every generated file. Offset 4097 lies in the second
    // fragment at size 4096, in the first at 65536, and beyond the end at size 4.
    for (uint64_t offset : {uint64_t{0}, uint64_t{4097}, uint64_t{1} << 40}) {
      text += "allocation " + name + " " + std::to_string(offset) + ": " +
              AllocationAnswer(database, name, offset) + "\n";
    }
    // A generated file has at most six fragments and one extra entry, so index 7 is always past
    // its list.
    for (uint32_t index = 0; index < 8; ++index) {
      text += "fragment " + name + " " + std::to_string(index) + ": " +
              FragmentAnswer(database, name, index) + "\n";
    }
    const FileRef record = database.GetTrie().Find(name);
    const LocksMonitor::LockState locks(record);
    // One round more than there are locks: the last asks for an id meant to be held by no lock, so
    // a record without locks is queried too.
    for (size_t i = 0; i <= locks.Count(); ++i) {
      const uint64_t id = i < locks.Count() ? locks.Id(i) : 0x5EED;
      answer("lock " + name + " " + std::to_string(id),
             [&] { return std::to_string(database.GetLockInfo(name, id)); });
    }
  }
  for (const std::string& prefix : prefixes) {
    answer("list " + prefix, [&] {
      // The entry put in beforehand shows whether the query keeps or clears what the list holds.
      Database::FileList list{{"kept", 1}};
      database.GetFileList(prefix, list);
      std::string result;
      for (const auto& [name, size] : list) result += " " + name + "=" + std::to_string(size);
      return result;
    });
    answer("infolist " + prefix, [&] {
      Database::FilesInfoList list{{"dropped", FileInfo()}};
      database.GetFilesInfoList(prefix, list);
      std::string result;
      for (const auto& [name, info] : list) result += " " + name + "=" + Describe(info);
      return result;
    });
    answer("statistics " + prefix, [&] {
      const DirStatistics statistics = database.GetDirStatistics(prefix);
      return std::to_string(statistics.size) + " " + std::to_string(statistics.physicalSize) + " " +
             std::to_string(statistics.inodes);
    });
    answer("infoex " + prefix, [&] {
      uint64_t total = 0;
      const std::string path = prefix + "f1";
      // Passes the prefix's length, 3 for "d2/", and 1 for the empty prefix. The call stands in
      // its own statement because total must be read after it returns.
      const FileInfo info = database.GetFileInfoEx(
          path, static_cast<uint32_t>(std::max<size_t>(prefix.size(), 1)), total);
      return Describe(info) + " total " + std::to_string(total);
    });
  }
  return text;
}

// The fragment index, one line per entry in id order.
inline std::string DescribeFragments(Database& database) {
  std::vector<std::string> lines;
  for (const auto& [id, chunks] : database.GetFragmentIndex()) {
    std::string line = std::to_string(id) + ": " + std::to_string(chunks.full) + " " +
                       std::to_string(chunks.wanted) + " " + std::to_string(chunks.minimum) + " " +
                       std::to_string(chunks.k) + " " + std::to_string(chunks.physicalSize) + " " +
                       std::to_string(chunks.references);
    // Slots without a server are skipped, so the line gives the holders' order but not their slot
    // numbers.
    for (uint8_t slot = 0; slot < FragmentChunks::kMaxHolders; ++slot) {
      if (const Server* server = chunks.GetServer(slot)) line += " " + server->GetAddress();
    }
    lines.push_back(line);
  }
  // Sorts the lines as text, so id 10 comes before 2; this makes the result independent of the
  // index's own iteration order.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A snapshot image in a heap block of exactly its size, so that the address
// sanitizer sees any read beyond it.
inline std::shared_ptr<MemoryBuffer> BufferOf(std::string_view bytes) {
  // An empty image still gets a block of one byte; its size is set to 0 below.
  auto buffer = std::make_shared<AllocatedBuffer>(std::max<size_t>(bytes.size(), 1));
  // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(buffer->GetData(), bytes.data(), bytes.size());
  buffer->SetSize(bytes.size());
  return buffer;
}

}  // namespace Vardent::testing
