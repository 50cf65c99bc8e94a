#pragma once

// Intrusive containers for the reply budget: a list of elements that carry their own `prev` and
// `next`, and a ring of elements that carry a RingLink per ring they can be in. Neither owns nor
// allocates anything, so that moving an element between them cannot fail. Not thread-safe.

#include <cstddef>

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

}  // namespace dmzproxy::gateway
