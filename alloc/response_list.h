// The record of live internal allocations: copies of the responses handed
// out, appended at the end and removed from anywhere. Nodes are taken without
// exceptions so a full heap is a status, not a throw.
#ifndef KESTREL_ALLOC_RESPONSE_LIST_H
#define KESTREL_ALLOC_RESPONSE_LIST_H

#include "alloc/mfx_records.h"

class ResponseList {
 public:
  struct Entry {
    mfxFrameAllocResponse response;
    Entry* prev;
    Entry* next;
  };

  ResponseList() = default;
  ~ResponseList() { Clear(); }
  ResponseList(const ResponseList&) = delete;
  ResponseList& operator=(const ResponseList&) = delete;

  Entry* First() const { return first; }
  bool Empty() const { return first == nullptr; }
  // A zeroed entry at the end, or null when memory is short.
  Entry* Append();
  void Remove(Entry* entry);
  // Forgets every entry without looking at what it refers to.
  void Clear();

 private:
  Entry* first = nullptr;
  Entry* last = nullptr;
};

#endif  // KESTREL_ALLOC_RESPONSE_LIST_H
