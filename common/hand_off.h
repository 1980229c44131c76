// A list that any thread adds to without waiting for the one that works
// through it: the hand-off by which no thread waits for another's long
// work (a snapshot, say) to give it more.
#pragma once

#include <iterator>
#include <utility>
#include <vector>

#include "common/spinlock.h"
#include "common/thread_annotations.h"

namespace Vardent {

// At most one thread at a time is the taker: the adder that found no
// taker becomes it, and takes what was added, batch after batch, until
// More finds nothing left. Every step holds a spin lock for a few
// instructions only; the items are moved, not copied, under it.
template <class T>
class HandOff {
 public:
  // Adds `item`; true when the caller is now the taker and must take.
  bool Add(T item) {
    SpinLocker lock(&lock_);
    items_.push_back(std::move(item));
    return Claim();
  }
  // Puts `items` ahead of what was added, in their order; true when the
  // caller is now the taker and must take.
  bool AddFront(std::vector<T>&& items) {
    SpinLocker lock(&lock_);
    items_.insert(items_.begin(), std::make_move_iterator(items.begin()),
                  std::make_move_iterator(items.end()));
    return !items_.empty() && Claim();
  }
  // The taker's: swaps what was added with `into`, which must be empty.
  // Swapped, both keep their room: no allocation under the spin lock.
  void Take(std::vector<T>& into) {
    SpinLocker lock(&lock_);
    into.swap(items_);
  }
  // The taker's, after a take: true when more was added meanwhile; else
  // the caller is no longer the taker.
  bool More() {
    SpinLocker lock(&lock_);
    if (!items_.empty()) return true;
    taking_ = false;
    return false;
  }

 private:
  bool Claim() REQUIRES(lock_) {
    if (taking_) return false;
    taking_ = true;
    return true;
  }

  Spin lock_;
  std::vector<T> items_ GUARDED_BY(lock_);
  bool taking_ GUARDED_BY(lock_) = false;  // a thread takes until More finds none
};

}  // namespace Vardent
