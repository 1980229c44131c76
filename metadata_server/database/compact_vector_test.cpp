/*
 * Checks CompactVector against std::vector by making the same edit to both and comparing the
 * results. A table pairs each edit of an Ids with its counterpart on a Model, and one loop replays
 * both from equal starting elements. That loop also ties a null data() to an empty model, which
 * shows that the block is gone. The copy and move test compares data() pointers to tell a copied
 * block from one handed over, and the swap test exchanges an empty sequence with a filled one.
 */
#include "metadata_server/database/compact_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace Vardent::Metadata {
namespace {

using Ids = CompactVector<uint64_t>;
using Model = std::vector<uint64_t>;

// Count(3) is {1, 2, 3}. Starting at 1 keeps these elements distinct from the zeros that resize
// fills in.
std::vector<uint64_t> Count(size_t n) {
  std::vector<uint64_t> values(n);
  std::iota(values.begin(), values.end(), 1);
  return values;
}

// Each change is made to the sequence and to a std::vector alike; they must
// then hold the same elements, and an empty sequence must own no block.
TEST(CompactVectorTest, ChangesMatchStdVector) {
  struct Case {
    std::string name;
    std::vector<uint64_t> start;
    std::function<void(Ids&)> change;
    std::function<void(Model&)> model;
  };
  // Count(n) starts with capacity exactly n, so a single push or insert already replaces the
  // block. The rows that pass the sequence's own front or back work because the value parameter is
  // a copy, made before the old block is freed.
  const Case cases[] = {
      {"push onto empty", {}, [](Ids& v) { v.push_back(7); }, [](Model& v) { v.push_back(7); }},
      {"push past capacity many times",
       {},
       [](Ids& v) {
         // Capacity doubles from 1 to 1024 on the way, so the elements are carried into a new
         // block ten times.
         for (uint64_t i = 0; i < 1000; ++i) v.push_back(i);
       },
       [](Model& v) {
         for (uint64_t i = 0; i < 1000; ++i) v.push_back(i);
       }},
      {"push its own front while growing", Count(4), [](Ids& v) { v.push_back(v.front()); },
       [](Model& v) { v.push_back(v.front()); }},
      {"insert at the front", Count(3), [](Ids& v) { EXPECT_EQ(*v.insert(v.begin(), 9), 9u); },
       [](Model& v) { v.insert(v.begin(), 9); }},
      {"insert at the end", Count(3), [](Ids& v) { EXPECT_EQ(*v.insert(v.end(), 9), 9u); },
       [](Model& v) { v.insert(v.end(), 9); }},
      {"insert into empty",
       {},
       [](Ids& v) { v.insert(v.begin(), 9); },
       [](Model& v) { v.insert(v.begin(), 9); }},
      {"insert its own back at the front", Count(2), [](Ids& v) { v.insert(v.begin(), v.back()); },
       [](Model& v) { v.insert(v.begin(), v.back()); }},
      {"erase the front", Count(3), [](Ids& v) { EXPECT_EQ(*v.erase(v.begin()), 2u); },
       [](Model& v) { v.erase(v.begin()); }},
      {"erase the back", Count(3),
       [](Ids& v) {
         // The result is stored first so that end() is read after the erase; both then point at
         // index 2, just past the two remaining elements.
         const auto* at = v.erase(v.end() - 1);
         EXPECT_EQ(at, v.end());
       },
       [](Model& v) { v.erase(v.end() - 1); }},
      {"erase the only one",
       {5},
       [](Ids& v) {
         // Erasing the last element frees the block, so the returned position and end() are both
         // null.
         const auto* at = v.erase(v.begin());
         EXPECT_EQ(at, v.end());
       },
       [](Model& v) { v.erase(v.begin()); }},
      {"erase a middle range", Count(6), [](Ids& v) { v.erase(v.begin() + 1, v.begin() + 4); },
       [](Model& v) { v.erase(v.begin() + 1, v.begin() + 4); }},
      {"erase an empty range", Count(2), [](Ids& v) { v.erase(v.end(), v.end()); },
       [](Model& v) { v.erase(v.end(), v.end()); }},
      {"erase everything", Count(4), [](Ids& v) { v.erase(v.begin(), v.end()); },
       [](Model& v) { v.erase(v.begin(), v.end()); }},
      {"erase what remove leaves",
       {1, 2, 1, 3, 1},
       [](Ids& v) { v.erase(std::remove(v.begin() + 1, v.end(), 1), v.end()); },
       [](Model& v) { v.erase(std::remove(v.begin() + 1, v.end(), 1), v.end()); }},
      {"resize up fills zeros", {4}, [](Ids& v) { v.resize(5); }, [](Model& v) { v.resize(5); }},
      {"resize up from empty", {}, [](Ids& v) { v.resize(3); }, [](Model& v) { v.resize(3); }},
      {"resize down", Count(5), [](Ids& v) { v.resize(2); }, [](Model& v) { v.resize(2); }},
      {"resize to zero", Count(5), [](Ids& v) { v.resize(0); }, [](Model& v) { v.resize(0); }},
      {"shrink then grow again zeroes", Count(5),
       [](Ids& v) {
         // The old 2 to 5 stay in the block beyond the new size. Growing to 4 fits the capacity of
         // 5, so resize itself must zero them to give {1, 0, 0, 0}.
         v.resize(1);
         v.resize(4);
       },
       [](Model& v) {
         v.resize(1);
         v.resize(4);
       }},
      {"assign fewer", Count(5), [](Ids& v) { v.assign(1, 8); }, [](Model& v) { v.assign(1, 8); }},
      {"assign more", Count(2), [](Ids& v) { v.assign(9, 8); }, [](Model& v) { v.assign(9, 8); }},
      {"assign its own front", Count(2), [](Ids& v) { v.assign(40, v.front()); },
       [](Model& v) { v.assign(40, v.front()); }},
      {"assign none", Count(2), [](Ids& v) { v.assign(0, 8); }, [](Model& v) { v.assign(0, 8); }},
      {"clear", Count(3), [](Ids& v) { v.clear(); }, [](Model& v) { v.clear(); }},
      {"rotate through its iterators", Count(4),
       [](Ids& v) {
         // {1, 2, 3, 4} becomes {2, 3, 4, 1}, and the two writes below make it {0, 1, 4, 1}.
         std::rotate(v.begin(), v.begin() + 1, v.end());
         v.front() = 0;
         v[1] = 1;
       },
       [](Model& v) {
         std::rotate(v.begin(), v.begin() + 1, v.end());
         v.front() = 0;
         v[1] = 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ids ids = c.start;
    Model model = c.start;
    c.change(ids);
    c.model(model);
    EXPECT_EQ(ids, model);
    // Fatal, unlike the checks around it: if only ids were empty, back() below would index from a
    // null pointer.
    ASSERT_EQ(ids.size(), model.size());
    EXPECT_EQ(ids.empty(), model.empty());
    EXPECT_EQ(ids.data() == nullptr, model.empty());
    if (!model.empty()) {
      EXPECT_EQ(ids.back(), model.back());
    }
  }
}

TEST(CompactVectorTest, CopiesAndMovesAreValues) {
  for (const std::vector<uint64_t>& start : {std::vector<uint64_t>{}, Count(1), Count(33)}) {
    SCOPED_TRACE(start.size());
    const Ids original = start;

    Ids copy = original;
    EXPECT_EQ(copy, original);
    if (!start.empty()) {
      EXPECT_NE(copy.data(), original.data());
      copy[0] = 99;
      EXPECT_EQ(original, Ids(start));
    }

    // Starting with capacity 3 takes the assignment through each path: no elements free the block,
    // one reuses it and 33 need a larger one.
    Ids target = {5, 6, 7};
    target = original;
    EXPECT_EQ(target, original);
    const Ids& same = target;
    target = same;  // a self-assignment keeps the elements
    EXPECT_EQ(target, original);

    Ids source = original;
    const uint64_t* block = source.data();
    Ids moved = std::move(source);
    EXPECT_TRUE(source.empty());
    // The same address shows that the block changed hands without a copy; for the empty start both
    // pointers are null.
    EXPECT_EQ(moved.data(), block);
    EXPECT_EQ(moved, original);

    Ids assigned = {1};
    assigned = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(assigned.data(), block);
    Ids& alias = assigned;
    // Without the self check in operator=, the block would be freed and its dangling pointer
    // stored back.
    assigned = std::move(alias);  // a self-move keeps the elements
    EXPECT_EQ(assigned, original);
  }
}

TEST(CompactVectorTest, SwapExchangesEmptyAndNonEmpty) {
  Ids a = {1, 2, 3};
  Ids b;
  swap(a, b);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b, (Model{1, 2, 3}));
  // The qualified call goes through the move constructor and move assignments, while the
  // unqualified one above finds the class's own swap.
  std::swap(a, b);
  EXPECT_EQ(a, (Model{1, 2, 3}));
  EXPECT_TRUE(b.empty());
  b = {4};
  a.swap(b);
  EXPECT_EQ(a, Model{4});
  EXPECT_EQ(b, (Model{1, 2, 3}));
}

}  // namespace
}  // namespace Vardent::Metadata
