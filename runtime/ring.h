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
  bool Empty() const { return count_ == 0; }
  size_t Size() const { return count_; }
  T& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  T& Front() { return (*this)[0]; }
  T& Back() { return (*this)[count_ - 1]; }
  void Reserve(size_t n) {
    if (n > slots_.size()) Regrow(n);
  }
  // A slot at the back, as the last pop left it (moved from or fresh).
  T& PushBack() {
    if (count_ == slots_.size()) Regrow(slots_.size() * 2 + 4);
    ++count_;
    return Back();
  }
  void PopFront() {
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  void Regrow(size_t n) {
    std::vector<T> grown(n);
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move((*this)[i]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  std::vector<T> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace kestrel_rt

#endif
