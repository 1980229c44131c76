// The file trie: its stored bytes, copy-on-write over stored nodes, walks,
// refused keys, depth without recursion, and a run against an ordered map.
#include "metadata_server/database/trie.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/exception.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRIE_TEST_COUNTS_ALLOCATIONS 1
// The sanitizer runtime's allocation hooks (its headers are not installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace Vardent {
namespace {

using Metadata::File;
using TrieImplementation::DumpNode;
using TrieImplementation::GetChild;
using TrieImplementation::GetRecord;
using TrieImplementation::Node;

std::string Dump(const Trie& trie) {
  std::string bytes;
  if (trie.GetRoot() != nullptr) {
    DumpNode(trie.GetRoot(), [&](const void* data, uint64_t length) {
      bytes.append(static_cast<const char*>(data), length);
    });
  }
  return bytes;
}

// Stored nodes kept alive for a trie based on them.
class StoredTrie {
 public:
  // Replaces `trie` by an all-stored copy of itself.
  void Rebase(Trie& trie) {
    auto bytes = std::make_unique<std::string>();
    const Node* root = nullptr;
    if (trie.GetRoot() != nullptr) {
      const auto sizes = DumpNode(trie.GetRoot(), [&](const void* data, uint64_t length) {
        bytes->append(static_cast<const char*>(data), length);
      });
      EXPECT_EQ(sizes.first + sizes.second, bytes->size());
      root = reinterpret_cast<const Node*>(bytes->data() + bytes->size() - sizes.second);
    }
    trie.Assign(root, trie.GetCount());
    bytes_ = std::move(bytes);
  }
  const std::string& GetBytes() const { return *bytes_; }

 private:
  std::unique_ptr<std::string> bytes_;
};

uint64_t LogicalSize(const FileRef& ref) {
  return ref.file != nullptr ? ref.file->logicalSize : ref.stored->GetLogicalSize();
}

// Every key in in-order, placeholders included, with its record; a stack of
// its own, as the trie may be deep.
std::vector<std::pair<std::string, FileRef>> AllKeys(const Trie& trie) {
  std::vector<std::pair<std::string, FileRef>> keys;
  if (trie.GetRoot() == nullptr) return keys;
  std::vector<std::pair<const Node*, size_t>> stack{{trie.GetRoot(), 0}};
  std::string path;
  while (!stack.empty()) {
    auto [node, size] = stack.back();
    stack.pop_back();
    path.resize(size);
    path.append(node->GetFragment(), node->GetLength());
    if (node->IsLeaf()) {
      keys.emplace_back(path, GetRecord(node));
    } else {
      stack.emplace_back(GetChild(node, 1), path.size());
      stack.emplace_back(GetChild(node, 0), path.size());
    }
  }
  return keys;
}

// Memory nodes anywhere in the trie, and nodes on the path of `key`.
uint64_t CountMemoryNodes(const Trie& trie) {
  uint64_t count = 0;
  std::vector<const Node*> stack;
  if (trie.GetRoot() != nullptr) stack.push_back(trie.GetRoot());
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (!node->IsStored()) ++count;
    if (!node->IsLeaf()) {
      stack.push_back(GetChild(node, 0));
      stack.push_back(GetChild(node, 1));
    }
  }
  return count;
}

uint64_t PathLength(const Trie& trie, const std::string& key) {
  uint64_t nodes = 1;
  uint64_t used = 0;
  const Node* node = trie.GetRoot();
  while (!node->IsLeaf()) {
    used += node->GetLength();
    const uint8_t byte = used < key.size() ? static_cast<uint8_t>(key[used]) : 0;
    node = GetChild(node, (byte >> node->GetBit()) & 1);
    ++nodes;
  }
  return nodes;
}

std::vector<std::string> Walk(const Trie& trie, const std::string& prefix, char separator) {
  std::vector<std::string> keys;
  trie.WalkPrefix(prefix, separator,
                  [&](std::string_view key, const FileRef&) { keys.emplace_back(key); });
  return keys;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes;
}

const std::string kBareRecord(38, '\0');

TEST(TrieTest, OneKey) {
  Trie trie;
  File* record = trie.Insert("a", false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(trie.GetCount(), 1u);
  ASSERT_NE(trie.GetRoot(), nullptr);
  EXPECT_TRUE(trie.GetRoot()->IsLeaf());
  EXPECT_FALSE(trie.GetRoot()->IsStored());
  EXPECT_EQ(trie.Find("a").file, record);
  EXPECT_FALSE(trie.Find("b").IsFound());
  EXPECT_FALSE(trie.Find("").IsFound());
  EXPECT_FALSE(trie.Find("aa").IsFound());
  EXPECT_EQ(Dump(trie), Bytes({0xC0, 1, 0, 'a'}) + kBareRecord);

  // The empty name, also as a view without bytes.
  File* empty = trie.Insert(std::string_view(), true);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(trie.Find(std::string_view()).file, empty);
  EXPECT_EQ(Walk(trie, "", 0), (std::vector<std::string>{"", "a"}));
  uint64_t visited = 0;
  trie.WalkPrefix(std::string_view(), '/', [&](std::string_view, const FileRef&) { ++visited; });
  EXPECT_EQ(visited, 2u);
}

TEST(TrieTest, SplitOfALeafByAShorterKey) {
  Trie trie;
  trie.Insert("xab", false)->logicalSize = 1;
  trie.Insert("xa", false)->logicalSize = 2;
  std::pair<uint64_t, uint64_t> sizes;
  std::string bytes;
  sizes = DumpNode(trie.GetRoot(), [&](const void* data, uint64_t length) {
    bytes.append(static_cast<const char*>(data), length);
  });
  std::string record_xa = kBareRecord;
  record_xa[0] = 2;
  std::string record_xab = kBareRecord;
  record_xab[0] = 1;
  // Side 0: the empty leaf 'xa'; side 1: leaf 'b'; then the parent 'xa' on bit 6.
  const std::string expected = Bytes({0xC0, 0, 0}) + record_xa +               // 41 bytes
                               Bytes({0xC0, 1, 0, 'b'}) + record_xab +         // 42 bytes
                               Bytes({0x86, 2, 0, 'x', 'a'}) +                 //
                               Bytes({83, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0});  // back-offsets
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(sizes, (std::pair<uint64_t, uint64_t>(83, 17)));

  // Erasing one of the two leaves the other as a single leaf with the whole key.
  EXPECT_TRUE(trie.Erase("xa"));
  EXPECT_EQ(Dump(trie), Bytes({0xC0, 3, 0, 'x', 'a', 'b'}) + record_xab);
  EXPECT_EQ(trie.GetCount(), 1u);
}

TEST(TrieTest, InsertExistingAndErase) {
  Trie trie;
  File* record = trie.Insert("key", false);
  record->logicalSize = 5;
  EXPECT_EQ(trie.Insert("key", true), nullptr);
  EXPECT_EQ(trie.GetCount(), 1u);
  EXPECT_EQ(trie.Insert("key", false), record);
  EXPECT_EQ(trie.GetCount(), 1u);

  EXPECT_FALSE(trie.Erase("ke"));
  EXPECT_FALSE(trie.Erase("keys"));
  EXPECT_EQ(trie.GetCount(), 1u);
  EXPECT_TRUE(trie.Erase("key"));
  EXPECT_EQ(trie.GetCount(), 0u);
  EXPECT_EQ(trie.GetRoot(), nullptr);
  EXPECT_FALSE(trie.Erase("key"));
}

TEST(TrieTest, InOrderWhateverTheInsertionOrder) {
  std::vector<std::string> keys = {"a", "b", "c", "a/b", "ab", "", "b\x80", "b\xFF"};
  std::sort(keys.begin(), keys.end());  // std::string orders bytes as unsigned
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(keys.begin(), keys.end(), random);
    Trie trie;
    for (const std::string& key : keys) trie.Insert(key, true);
    std::vector<std::string> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Walk(trie, "", 0), sorted);
  }
}

TEST(TrieTest, PrefixWalks) {
  StoredTrie stored;  // outlives the trie based on it
  Trie trie;
  for (const char* key : {"d/x", "d/y", "d/s/z", "d", "d2/q", "e/x"}) trie.Insert(key, true);
  trie.Insert("d/p", true)->modificationTime = Metadata::kPlaceholderTime;
  struct Case {
    const char* prefix;
    char separator;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"d/", '/', {"d/x", "d/y"}},
      {"d/", 0, {"d/s/z", "d/x", "d/y"}},
      {"d", 0, {"d", "d/s/z", "d/x", "d/y", "d2/q"}},
      {"d", '/', {"d"}},
      {"d/s", '/', {}},
      {"d/s/", '/', {"d/s/z"}},
      {"d/s/z", '/', {"d/s/z"}},
      {"d/s/zz", 0, {}},
      {"f", 0, {}},
      {"", '/', {"d"}},
      {"", 0, {"d", "d/s/z", "d/x", "d/y", "d2/q", "e/x"}},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      EXPECT_EQ(Walk(trie, c.prefix, c.separator), c.keys)
          << "prefix '" << c.prefix << "' separator " << int(c.separator) << " pass " << pass;
    }
    stored.Rebase(trie);
  }
  Trie empty;
  EXPECT_TRUE(Walk(empty, "", 0).empty());
}

TEST(TrieTest, RefusedKeysLeaveTheTrieUnchanged) {
  Trie trie;
  for (const char* key : {"a", "ab", "b/c"}) trie.Insert(key, true);
  const std::string before = Dump(trie);
  const std::string refused[] = {std::string("a\0", 2), std::string("\0", 1),
                                 std::string("b/\0c", 4), std::string(65536, 'a')};
  for (const std::string& key : refused) {
    for (bool fail_if_exists : {false, true}) {
      try {
        trie.Insert(key, fail_if_exists);
        ADD_FAILURE() << "inserted a key of " << key.size() << " bytes";
      } catch (const Vardent::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x980001u);
      }
      EXPECT_EQ(Dump(trie), before);
      EXPECT_EQ(trie.GetCount(), 3u);
    }
  }
  EXPECT_NE(trie.Insert(std::string(65535, 'a'), true), nullptr);
  EXPECT_TRUE(trie.Find(std::string(65535, 'a')).IsFound());
}

TEST(TrieTest, CopyOnWriteOverStoredNodes) {
  StoredTrie stored;  // outlives the trie based on it
  Trie trie;
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i)
    keys.push_back("dir" + std::to_string(i % 7) + "/f" + std::to_string(i));
  for (const std::string& key : keys) trie.Insert(key, true)->logicalSize = key.size();
  stored.Rebase(trie);
  EXPECT_EQ(CountMemoryNodes(trie), 0u);
  for (const std::string& key : keys) {
    const FileRef ref = trie.Find(key);
    ASSERT_NE(ref.stored, nullptr);
    EXPECT_EQ(ref.file, nullptr);
    EXPECT_EQ(ref.stored->GetLogicalSize(), key.size());
  }

  // With failIfExists the leaf stays stored, the inner nodes of its path do not.
  const std::string& key = keys[123];
  const uint64_t path = PathLength(trie, key);
  ASSERT_GT(path, 3u);
  EXPECT_EQ(trie.Insert(key, true), nullptr);
  EXPECT_EQ(CountMemoryNodes(trie), path - 1);
  File* record = trie.Insert(key, false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->logicalSize, key.size());
  EXPECT_EQ(trie.Find(key).file, record);
  EXPECT_EQ(CountMemoryNodes(trie), path);

  // Untouched stored subtrees are written as they are, one block each: one
  // call per inner node of the path and one per subtree beside it, two for
  // the bare leaf.
  std::string bytes;
  uint64_t calls = 0;
  DumpNode(trie.GetRoot(), [&](const void* data, uint64_t length) {
    bytes.append(static_cast<const char*>(data), length);
    ++calls;
  });
  EXPECT_EQ(bytes, stored.GetBytes());
  EXPECT_EQ(calls, 2 * (path - 1) + 2);
}

#if TRIE_TEST_COUNTS_ALLOCATIONS
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
void OnAllocate(const volatile void*, size_t) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
}
void OnFree(const volatile void*) {}
#endif

TEST(TrieTest, LookupsAndWalksOverStoredNodesAllocateNothing) {
#if TRIE_TEST_COUNTS_ALLOCATIONS
  static std::once_flag installed;
  std::call_once(installed, [] { __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree); });
  StoredTrie stored;  // outlives the trie based on it
  Trie trie;
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i)
    keys.push_back("d" + std::to_string(i % 10) + "/" + std::to_string(i));
  for (const std::string& key : keys) trie.Insert(key, true);
  stored.Rebase(trie);
  uint64_t visited = 0;
  uint64_t found = 0;
  const Trie::Visitor visitor = [&](std::string_view, const FileRef&) { ++visited; };
  counting = true;
  for (const std::string& key : keys) found += trie.Find(key).IsFound() ? 1 : 0;
  trie.WalkPrefix("", 0, visitor);
  trie.WalkPrefix("d3/", '/', visitor);
  counting = false;
  EXPECT_EQ(allocations.load(), 0u);
  EXPECT_EQ(found, keys.size());
  EXPECT_EQ(visited, keys.size() + keys.size() / 10);
#else
  GTEST_SKIP() << "allocations are counted through the sanitizer's hooks";
#endif
}

TEST(TrieTest, DumpIsCanonical) {
  std::mt19937 random(11);
  const char alphabet[] = {'a', 'b', '/', '\x80', '\xFF'};
  std::vector<std::string> keys;
  std::vector<std::string> extra;
  for (int i = 0; i < 600; ++i) {
    std::string key;
    const int length = random() % 8;
    for (int j = 0; j < length; ++j) key += alphabet[random() % 5];
    ((i % 3 == 0) ? extra : keys).push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const auto in_keys = [&](const std::string& key) {
    return std::binary_search(keys.begin(), keys.end(), key);
  };

  StoredTrie stored;  // outlives the trie based on it
  Trie reference;
  for (const std::string& key : keys) reference.Insert(key, true);
  const std::string canonical = Dump(reference);

  std::vector<std::string> order = keys;
  std::reverse(order.begin(), order.end());
  for (int round = 0; round < 4; ++round) {
    StoredTrie stored;  // outlives the trie based on it
    Trie trie;
    for (size_t i = 0; i < order.size(); ++i) {
      trie.Insert(order[i], false);
      if (round == 3 && i == order.size() / 2) stored.Rebase(trie);
    }
    if (round >= 2) {
      for (const std::string& key : extra) trie.Insert(key, false);
      for (const std::string& key : extra) {
        if (!in_keys(key)) trie.Erase(key);
      }
    }
    EXPECT_EQ(trie.GetCount(), keys.size());
    EXPECT_EQ(Dump(trie), canonical) << "round " << round;
    std::shuffle(order.begin(), order.end(), random);
  }

  // A trie based on its own dump dumps the same bytes.
  stored.Rebase(reference);
  EXPECT_EQ(stored.GetBytes(), canonical);
  EXPECT_EQ(Dump(reference), canonical);
  reference.Release();
}

// Inserting where a Find noted a missing key builds the trie Insert builds,
// over memory and stored nodes (walking on from the first stored inner node
// on the way), and a found key notes no point.
TEST(TrieTest, InsertAtTheNotedPointMatchesInsert) {
  std::mt19937 random(5);
  const char alphabet[] = {'a', 'b', '/', '\x80', '\xFF'};
  uint64_t onward_inserts = 0;
  for (int round = 0; round < 3; ++round) {
    StoredTrie stored_plain;  // both outlive the tries based on them
    StoredTrie stored_noted;
    Trie plain;
    Trie noted;
    for (int i = 0; i < 800; ++i) {
      std::string key;
      const int length = random() % 9;
      for (int j = 0; j < length; ++j) key += alphabet[random() % 5];
      const bool known = plain.Find(key).IsFound();
      Trie::InsertPoint point;
      ASSERT_EQ(noted.Find(key, point).IsFound(), known) << key;
      if (known) {
        EXPECT_EQ(point.slot, nullptr) << key;
        continue;
      }
      plain.Insert(key, false);
      if (point.onward) ++onward_inserts;
      noted.Insert(key, point)->logicalSize = 1;
      // Stored nodes on the way from here on, for the rounds after the first.
      if (round > 0 && i == 200 * round) {
        stored_plain.Rebase(plain);
        stored_noted.Rebase(noted);
      }
    }
    EXPECT_EQ(noted.GetCount(), plain.GetCount());
    const auto plain_keys = AllKeys(plain);
    const auto noted_keys = AllKeys(noted);
    ASSERT_EQ(noted_keys.size(), plain_keys.size());
    for (size_t i = 0; i < noted_keys.size(); ++i) {
      EXPECT_EQ(noted_keys[i].first, plain_keys[i].first);
      // The record Insert returned is the key's own.
      EXPECT_EQ(LogicalSize(noted_keys[i].second), 1u) << noted_keys[i].first;
    }
    noted.Release();
    plain.Release();
  }
  EXPECT_GT(onward_inserts, 0u);
}

// Finds `key` resuming and from the root; both must give the same record
// and point, which are returned.
std::pair<FileRef, Trie::InsertPoint> FindBothWays(Trie& trie, const std::string& key) {
  Trie::InsertPoint point;
  const FileRef found = trie.Find(key, point);
  Trie::InsertPoint full_point;
  const FileRef full = trie.Find(key, full_point, false);
  EXPECT_EQ(found.file, full.file) << key;
  EXPECT_EQ(found.stored, full.stored) << key;
  EXPECT_EQ(point.slot, full_point.slot) << key;
  EXPECT_EQ(point.top_slot, full_point.top_slot) << key;
  EXPECT_EQ(point.consumed, full_point.consumed) << key;
  EXPECT_EQ(point.onward, full_point.onward) << key;
  return {found, point};
}

// A walk that resumes where an earlier one of the same folder passed finds
// what a walk from the root finds and notes the same point, while creates,
// erases, renames, conversions of stored leaves and rebases onto stored
// nodes change the trie between them. Names share folder prefixes and
// digits, as a folder's consecutive names do. The second table has more
// folders than are kept, so that folders take over each other's places, and
// folders whose names begin as the names beside them do.
void CheckResumedWalks(const std::vector<std::string>& folders) {
  std::map<std::string, uint64_t> model;
  StoredTrie stored;  // outlives the trie based on it
  Trie trie;
  std::mt19937_64 random(41);
  const auto random_key = [&] {
    if (!model.empty() && random() % 8 == 0) {
      auto at = model.lower_bound("d" + std::to_string(random() % 20));
      return at == model.end() ? model.begin()->first : at->first;
    }
    const std::string folder = folders[random() % folders.size()];
    // Numbers that grow within a folder, and now and then a short one.
    const uint64_t number = random() % 4 == 0 ? random() % 100 : 100000 + random() % 3000;
    return folder + (folder.empty() ? "" : "/") + "f" + std::to_string(number);
  };
  uint64_t resumed_creates = 0;
  constexpr int kOperations = 60000;
  for (int op = 1; op <= kOperations; ++op) {
    const uint64_t choice = random() % 100;
    const std::string key = random_key();
    if (choice < 60) {
      const auto [found, point] = FindBothWays(trie, key);
      ASSERT_FALSE(::testing::Test::HasFailure());
      ASSERT_EQ(found.IsFound(), model.count(key) == 1) << key;
      if (found.IsFound()) {
        // An existing name: a stored leaf is converted to memory.
        File* record = trie.Insert(key, false);
        ASSERT_EQ(record->logicalSize, model[key]) << key;
        record->logicalSize = static_cast<uint64_t>(op);
      } else if (random() % 4 != 0) {
        trie.Insert(key, point)->logicalSize = static_cast<uint64_t>(op);
        if (point.slot != nullptr) ++resumed_creates;
      } else {
        trie.Insert(key, true)->logicalSize = static_cast<uint64_t>(op);
      }
      model[key] = static_cast<uint64_t>(op);
    } else if (choice < 80) {
      // Mostly found first, as a drop does, so that the erased key is the
      // last one walked.
      if (random() % 4 != 0) {
        Trie::InsertPoint point;
        ASSERT_EQ(trie.Find(key, point).IsFound(), model.count(key) == 1) << key;
      }
      ASSERT_EQ(trie.Erase(key), model.erase(key) == 1) << key;
    } else if (choice < 95) {
      // A rename: the target is created, then the source erased.
      const std::string target = random_key();
      if (model.count(key) == 0 || model.count(target) == 1) continue;
      Trie::InsertPoint point;
      ASSERT_FALSE(trie.Find(target, point).IsFound()) << target;
      trie.Insert(target, point)->logicalSize = model[key];
      ASSERT_TRUE(trie.Erase(key)) << key;
      model[target] = model[key];
      model.erase(key);
    } else {
      const FileRef ref = trie.Find(key);
      ASSERT_EQ(ref.IsFound(), model.count(key) == 1) << key;
      if (ref.IsFound()) {
        ASSERT_EQ(LogicalSize(ref), model[key]) << key;
      }
    }
    if (op % 5000 == 0) {
      stored.Rebase(trie);
      const auto keys = AllKeys(trie);
      ASSERT_EQ(keys.size(), model.size());
      auto expected = model.begin();
      for (const auto& [name, ref] : keys) {
        ASSERT_EQ(name, expected->first);
        ASSERT_EQ(LogicalSize(ref), expected->second) << name;
        ++expected;
      }
    }
  }
  EXPECT_GT(resumed_creates, 0u);
}

TEST(TrieTest, ResumedWalkMatchesAWalkFromTheRoot) {
  std::vector<std::vector<std::string>> tables = {
      {"", "d", "d1", "d1/e", "d12", "d12/e5", "dx/d1"}};
  tables.emplace_back();
  for (int i = 0; i < 150; ++i) {
    const std::string folder = "d" + std::to_string(i % 30);
    // Folders below a folder named as its files are.
    tables.back().push_back(i < 30 ? folder : folder + "/f" + std::to_string(100000 + i * 20));
  }
  for (const std::vector<std::string>& folders : tables) {
    SCOPED_TRACE(folders.size());
    CheckResumedWalks(folders);
    if (HasFatalFailure()) return;
  }
}

// A create forgets the places kept for another folder whose names share
// the bytes above the create's join, whether they sort after or before the
// created name: here the join splits the node the folder's places begin at.
TEST(TrieTest, AJoinForgetsThePlacesOfAFolderOnEitherSide) {
  for (const std::string joined : {"d/f57", "d/f5z"}) {
    SCOPED_TRACE(joined);
    Trie trie;
    std::vector<std::string> created;
    const auto create = [&](const std::string& key) {
      ASSERT_FALSE(trie.Find(key).IsFound()) << key;
      const Trie::InsertPoint point = FindBothWays(trie, key).second;
      ASSERT_FALSE(HasFailure());
      trie.Insert(key, point)->logicalSize = created.size();
      created.push_back(key);
    };
    for (const std::string key : {"d/f5x/a1", "d/f5x/a2", "d/f5x/a3"}) create(key);
    create(joined);
    create("d/f5x/a4");
    for (size_t i = 0; i < created.size(); ++i) {
      ASSERT_EQ(LogicalSize(trie.Find(created[i])), i) << created[i];
    }
  }
}

// An erase forgets the places of the names whose walks pass the erased
// leaf's parent: the parent goes and its other child takes its slot,
// rebuilt with the parent's bytes when the parent has any. The erased names
// leave a folder beside d/f5x/, d/f5x/ itself, or lie below one of its names.
TEST(TrieTest, AnEraseForgetsThePlacesBelowTheLeafsParent) {
  for (const std::string erased : {"d/f57", "d/f5z", "d/f5x/a", "d/f5x/a2b"}) {
    SCOPED_TRACE(erased);
    Trie trie;
    std::vector<std::string> created;
    for (const std::string& key :
         std::vector<std::string>{"d/f5x/a1", "d/f5x/a2", "d/f5x/a3", erased}) {
      trie.Insert(key, false)->logicalSize = created.size();
      created.push_back(key);
    }
    for (const std::string& key : std::vector<std::string>{"d/f5x/a2", "d/f5x/a4", erased}) {
      FindBothWays(trie, key);
    }
    ASSERT_TRUE(trie.Erase(erased));
    created.pop_back();
    for (const std::string& key :
         std::vector<std::string>{"d/f5x/a2", "d/f5x/a4", "d/f5x/a3", erased}) {
      FindBothWays(trie, key);
    }
    ASSERT_FALSE(HasFailure());
    trie.Insert("d/f5x/a4", false)->logicalSize = created.size();
    created.push_back("d/f5x/a4");
    for (size_t i = 0; i < created.size(); ++i) {
      ASSERT_EQ(LogicalSize(trie.Find(created[i])), i) << created[i];
    }
  }
}

// Each way a kept leaf moves or goes, with the names a walk then finds.
TEST(TrieTest, TheLeafCacheFollowsItsLeaf) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::function<void(Trie&)> change;
  };
  const std::vector<Case> cases = {
      {"its node splits", {"xab"}, [](Trie& trie) { trie.Insert("xac", false); }},
      {"its sibling goes, the parent at the root having bytes",
       {"xab", "xac"},
       [](Trie& trie) { trie.Erase("xac"); }},
      {"its sibling goes, the parent lower having bytes",
       {"a", "bxy1", "bxy2"},
       [](Trie& trie) { trie.Erase("bxy2"); }},
      {"it goes as the root", {"xab"}, [](Trie& trie) { trie.Erase("xab"); }},
      {"it goes and comes back",
       {"xab", "xac"},
       [](Trie& trie) {
         trie.Erase("xab");
         trie.Insert("xab", false)->logicalSize = 7;
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Trie trie;
    for (const std::string& key : test.keys) trie.Insert(key, false);
    for (const std::string& key : test.keys) {
      ASSERT_EQ(trie.FindLeaf(key).file, trie.Find(key).file) << key;
    }
    test.change(trie);
    for (const std::string& key : std::vector<std::string>{"a", "bxy1", "bxy2", "xab", "xac"}) {
      ASSERT_EQ(trie.FindLeaf(key).file, trie.Find(key).file) << key;
    }
  }
}

// Lookups through the leaf cache give what a walk gives while the trie
// changes around the leaves it keeps: splits of their nodes, erases of
// their siblings and of themselves, rebases onto stored nodes and their
// conversion, the cache turned off and on, and names too long to keep.
TEST(TrieTest, TheLeafCacheAgreesWithAWalk) {
  std::map<std::string, uint64_t> model;
  StoredTrie stored;  // outlives the trie based on it
  Trie trie;
  std::mt19937_64 random(41);
  const char alphabet[] = {'a', 'b', '/'};
  const auto random_key = [&] {
    // A few are longer than an entry holds.
    const uint64_t length = random() % 16 == 0 ? 50 + random() % 10 : random() % 8;
    std::string key;
    for (uint64_t i = 0; i < length; ++i) key += alphabet[random() % 3];
    return key;
  };
  const auto check = [&](const std::string& key) {
    const FileRef walked = trie.Find(key);
    const FileRef cached = trie.FindLeaf(key);
    ASSERT_EQ(cached.file, walked.file) << key;
    ASSERT_EQ(cached.stored, walked.stored) << key;
    const auto at = model.find(key);
    ASSERT_EQ(cached.IsFound(), at != model.end()) << key;
    if (cached.IsFound()) {
      ASSERT_EQ(LogicalSize(cached), at->second) << key;
    }
  };
  for (uint64_t op = 1; op <= 60000; ++op) {
    const uint64_t choice = random() % 100;
    const std::string key = random_key();
    if (choice < 35) {
      trie.Insert(key, false)->logicalSize = op;
      model[key] = op;
    } else if (choice < 60) {
      ASSERT_EQ(trie.Erase(key), model.erase(key) == 1) << key;
    } else if (choice < 98) {
      check(key);
      if (HasFatalFailure()) return;
    } else if (choice < 99) {
      stored.Rebase(trie);
    } else {
      trie.SetLeafCache(random() % 2 == 0);
    }
  }
  trie.SetLeafCache(true);
  for (const auto& [key, size] : model) {
    check(key);
    if (HasFatalFailure()) return;
  }
}

// Chunks faulted in ahead on a helper hold the same trie, also once
// prefaulting stops with spare chunks left (more than the insertions used,
// from the size of the records said to come).
TEST(TrieTest, PrefaultedChunksHoldTheTrie) {
  constexpr int kKeys = 100000;  // several huge chunks
  const auto key = [](int i) { return "dir/file" + std::to_string(i * 7919 % kKeys); };
  Trie trie;
  trie.SetPrefault(true, uint64_t{64} << 20);
  for (int i = 0; i < kKeys / 2; ++i) trie.Insert(key(i), false)->logicalSize = i;
  trie.SetPrefault(false);
  for (int i = kKeys / 2; i < kKeys; ++i) trie.Insert(key(i), false)->logicalSize = i;
  ASSERT_EQ(trie.GetCount(), uint64_t{kKeys});
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(LogicalSize(trie.Find(key(i))), uint64_t(i)) << i;
  trie.SetPrefault(true);
  trie.Release();
  EXPECT_EQ(trie.GetCount(), 0u);
}

// Runs `body` on a thread with a small stack: only code without recursion
// proportional to the trie's depth survives it.
void RunOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  auto* task = new std::function<void()>(body);
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* argument) -> void* {
                  std::unique_ptr<std::function<void()>> run(
                      static_cast<std::function<void()>*>(argument));
                  (*run)();
                  return nullptr;
                },
                task),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(TrieTest, DeepTrieNeedsNoDeepStack) {
  // Each byte of 'a' x p branches eight ways, one level per bit: about 100k
  // levels. Longest keys first, so that each insertion splits near the root.
  constexpr int kBytes = 12500;
  auto trie = std::make_unique<Trie>();
  std::string run(kBytes, 'a');
  for (int p = kBytes - 1; p >= 0; --p) {
    run.pop_back();
    for (int bit = 0; bit < 8; ++bit) trie->Insert(run + static_cast<char>('a' ^ (1 << bit)), true);
  }
  const uint64_t depth = PathLength(*trie, std::string(kBytes - 1, 'a') + 'c');
  EXPECT_GE(depth, 8u * (kBytes - 1));
  uint64_t dumped = 0;
  uint64_t walked = 0;
  uint64_t listed = 0;
  std::string copy;
  RunOnSmallStack([&] {
    const auto sizes = DumpNode(trie->GetRoot(), [&](const void* data, uint64_t length) {
      copy.append(static_cast<const char*>(data), length);
    });
    dumped = sizes.first + sizes.second;
    trie->WalkPrefix("", 0, [&](std::string_view, const FileRef&) { ++walked; });
    trie->WalkPrefix(std::string(kBytes / 2, 'a'), 0,
                     [&](std::string_view, const FileRef&) { ++listed; });
    trie.reset();
  });
  EXPECT_EQ(dumped, copy.size());
  EXPECT_EQ(walked, 8u * kBytes);
  EXPECT_EQ(listed, 8u * (kBytes - kBytes / 2));
  EXPECT_EQ(trie, nullptr);
}

// Against an ordered map: inserts with and without failIfExists, erases,
// finds, walks and placeholders over a small alphabet, so that prefixes
// collide and chains form; the trie is now and then replaced by a trie based
// on its own dump, so memory and stored nodes mix.
TEST(TrieTest, AgreesWithAnOrderedMap) {
  struct Value {
    uint64_t size;
    bool placeholder;
  };
  std::map<std::string, Value> model;
  StoredTrie stored;  // outlives the trie based on it
  Trie trie;
  std::mt19937_64 random(2024);
  const char alphabet[] = {'a', 'b', '/', '\x80', '\xFF'};
  const auto random_key = [&](int max_length) {
    if (!model.empty() && random() % 2 == 0) {
      auto at = model.lower_bound(std::string(1, alphabet[random() % 5]));
      if (at == model.end()) at = model.begin();
      std::string key = at->first;
      if (random() % 4 == 0 && !key.empty()) key.pop_back();
      return key;
    }
    std::string key;
    const int length = random() % (max_length + 1);
    for (int i = 0; i < length; ++i) key += alphabet[random() % 5];
    return key;
  };
  const auto check_record = [&](const std::string& key, const FileRef& ref) {
    const auto at = model.find(key);
    ASSERT_NE(at, model.end()) << key;
    ASSERT_TRUE(ref.IsFound());
    EXPECT_EQ(LogicalSize(ref), at->second.size) << key;
    EXPECT_EQ(ref.IsPlaceholder(), at->second.placeholder) << key;
  };
  const auto check_all = [&] {
    ASSERT_EQ(trie.GetCount(), model.size());
    const auto keys = AllKeys(trie);
    ASSERT_EQ(keys.size(), model.size());
    auto expected = model.begin();
    for (const auto& [key, ref] : keys) {
      EXPECT_EQ(key, expected->first);
      check_record(expected->first, ref);
      check_record(expected->first, trie.Find(expected->first));
      ++expected;
    }
  };

  constexpr int kOperations = 100000;
  for (int op = 1; op <= kOperations; ++op) {
    const uint64_t choice = random() % 100;
    const std::string key = random_key(10);
    if (choice < 45) {
      const bool fail_if_exists = random() % 2 == 0;
      const bool existed = model.count(key) != 0;
      File* record = trie.Insert(key, fail_if_exists);
      if (existed && fail_if_exists) {
        ASSERT_EQ(record, nullptr) << key;
        continue;
      }
      ASSERT_NE(record, nullptr) << key;
      if (existed) {
        ASSERT_EQ(record->logicalSize, model[key].size) << key;
      } else {
        ASSERT_EQ(record->logicalSize, 0u);
        ASSERT_EQ(uint64_t{record->modificationTime}, 0u);
      }
      const bool placeholder = random() % 5 == 0;
      record->logicalSize = static_cast<uint64_t>(op);
      record->modificationTime = placeholder ? Metadata::kPlaceholderTime : 1;
      model[key] = Value{static_cast<uint64_t>(op), placeholder};
    } else if (choice < 75) {
      ASSERT_EQ(trie.Erase(key), model.erase(key) == 1) << key;
    } else if (choice < 97) {
      const FileRef ref = trie.Find(key);
      ASSERT_EQ(ref.IsFound(), model.count(key) == 1) << key;
      if (ref.IsFound()) check_record(key, ref);
    } else {
      const std::string prefix = random_key(3);
      const char separator = random() % 2 == 0 ? '/' : 0;
      std::vector<std::pair<std::string, uint64_t>> expected;
      for (auto at = model.lower_bound(prefix);
           at != model.end() && at->first.compare(0, prefix.size(), prefix) == 0; ++at) {
        if (at->second.placeholder) continue;
        if (separator != 0 && at->first.find(separator, prefix.size()) != std::string::npos)
          continue;
        expected.emplace_back(at->first, at->second.size);
      }
      std::vector<std::pair<std::string, uint64_t>> walked;
      trie.WalkPrefix(prefix, separator, [&](std::string_view found, const FileRef& ref) {
        walked.emplace_back(std::string(found), LogicalSize(ref));
      });
      ASSERT_EQ(walked, expected) << "prefix '" << prefix << "' separator " << int(separator);
    }
    ASSERT_EQ(trie.GetCount(), model.size());
    if (op % 4000 == 0) {
      check_all();
      if (::testing::Test::HasFatalFailure()) return;
      stored.Rebase(trie);
      check_all();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace Vardent
