// A first-in first-out ring that keeps its storage: once it has held as many
// elements as a stream needs, pushing and popping allocate nothing.
#ifndef KESTREL_RUNTIME_RING_H
#define KESTREL_RUNTIME_RING_H

#include <stddef.h>

#include <utility>
#include <vector>

namespace kestrel_rt {

template <typename T>
class Ring {
 public:
  bool Empty() const { return count == 0; }
  size_t Size() const { return count; }
  T& operator[](size_t i) { return slots[(head + i) % slots.size()]; }
  T& Front() { return (*this)[0]; }
  T& Back() { return (*this)[count - 1]; }
  void Reserve(size_t n) {
    if (n > slots.size()) Regrow(n);
  }
  // A slot at the back, as the last pop left it (moved from or fresh).
  T& PushBack() {
    if (count == slots.size()) Regrow(slots.size() * 2 + 4);
    ++count;
    return Back();
  }
  void PopFront() {
    head = (head + 1) % slots.size();
    --count;
  }

 private:
  void Regrow(size_t n) {
    std::vector<T> grown(n);
    for (size_t i = 0; i < count; ++i) grown[i] = std::move((*this)[i]);
    slots = std::move(grown);
    head = 0;
  }
  std::vector<T> slots;
  size_t head = 0;
  size_t count = 0;
};

}  // namespace kestrel_rt

#endif
