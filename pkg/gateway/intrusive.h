#pragma once

// Intrusive containers for the reply budget: a list of elements that carry their own `prev` and
// `next`, a ring of elements that carry a RingLink per ring they can be in, and a heap of elements
// that carry their place in it. None owns anything; only adding to a heap allocates, so that
// moving an element between them, or out of them, cannot fail. Not thread-safe.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dmzproxy::gateway {

// A doubly linked list of T, through T::prev and T::next.
template <typename T>
struct IntrusiveList {
  T* head = nullptr;
  T* tail = nullptr;
  size_t size = 0;

  bool Empty() const { return size == 0; }
  void PushBack(T* t) {
    t->prev = tail;
    t->next = nullptr;
    (tail != nullptr ? tail->next : head) = t;
    tail = t;
    ++size;
  }
  // Requires: `t` is in this list.
  void Remove(T* t) {
    (t->prev != nullptr ? t->prev->next : head) = t->next;
    (t->next != nullptr ? t->next->prev : tail) = t->prev;
    t->prev = t->next = nullptr;
    --size;
  }
};

template <typename T>
struct RingLink {
  T* prev = nullptr;
  T* next = nullptr;
  bool in = false;
};

// A ring of T by turn, through T::turn[Index], a RingLink<T>.
template <typename T, size_t Index>
struct IntrusiveRing {
  T* head = nullptr;
  size_t size = 0;

  bool Has(const T& t) const { return t.turn[Index].in; }
  // At the back; does nothing when there.
  void Add(T* t) {
    RingLink<T>& link = t->turn[Index];
    if (link.in) {
      return;
    }
    if (head == nullptr) {
      link.prev = link.next = t;
      head = t;
    } else {
      T* last = head->turn[Index].prev;
      link.prev = last;
      link.next = head;
      last->turn[Index].next = t;
      head->turn[Index].prev = t;
    }
    link.in = true;
    ++size;
  }
  // Does nothing when not there.
  void Remove(T* t) {
    RingLink<T>& link = t->turn[Index];
    if (!link.in) {
      return;
    }
    if (size == 1) {
      head = nullptr;
    } else {
      link.prev->turn[Index].next = link.next;
      link.next->turn[Index].prev = link.prev;
      if (head == t) {
        head = link.next;
      }
    }
    link = RingLink<T>{};
    --size;
  }
  // Of the first `within` in turn from the head, the one of which `count` is the most; null when
  // the ring is empty.
  template <typename Count>
  T* MostOf(size_t within, Count count) const {
    T* most = nullptr;
    T* t = head;
    for (size_t n = 0; n < size && n < within; ++n, t = t->turn[Index].next) {
      if (most == nullptr || count(*t) > count(*most)) {
        most = t;
      }
    }
    return most;
  }
  // The head goes to the back.
  void Rotate() {
    if (head != nullptr) {
      head = head->turn[Index].next;
    }
  }
};

// The element of T with the most `T::*Key` on top, through T::place[Index], its index in the heap
// plus one (0: not in it). Adding may allocate, unless Reserve has made room; nothing else does.
template <typename T, size_t Index, size_t T::*Key>
struct IntrusiveHeap {
  std::vector<T*> items;

  bool Has(const T& t) const { return t.place[Index] != 0; }
  T* Top() const { return items.empty() ? nullptr : items.front(); }
  // Room for `n` elements, growing by doubling.
  void Reserve(size_t n) {
    if (items.capacity() < n) {
      items.reserve(std::max(n, 2 * items.capacity()));
    }
  }
  // Adds `t`, or puts it in its place once its key has changed.
  void Update(T* t) {
    if (!Has(*t)) {
      items.push_back(t);
      t->place[Index] = items.size();
    }
    settle(t->place[Index] - 1);
  }
  // Does nothing when not there.
  void Remove(T* t) {
    if (!Has(*t)) {
      return;
    }
    const size_t i = t->place[Index] - 1;
    T* last = items.back();
    items.pop_back();
    t->place[Index] = 0;
    if (last != t) {
      put(i, last);
      settle(i);
    }
  }

 private:
  void put(size_t i, T* t) {
    items[i] = t;
    t->place[Index] = i + 1;
  }
  size_t keyAt(size_t i) const { return items[i]->*Key; }
  void settle(size_t i) {
    while (i > 0 && keyAt((i - 1) / 2) < keyAt(i)) {
      T* up = items[(i - 1) / 2];
      put((i - 1) / 2, items[i]);
      put(i, up);
      i = (i - 1) / 2;
    }
    for (;;) {
      size_t most = i;
      for (size_t child : {2 * i + 1, 2 * i + 2}) {
        if (child < items.size() && keyAt(child) > keyAt(most)) {
          most = child;
        }
      }
      if (most == i) {
        return;
      }
      T* down = items[most];
      put(most, items[i]);
      put(i, down);
      i = most;
    }
  }
};

}  // namespace dmzproxy::gateway
