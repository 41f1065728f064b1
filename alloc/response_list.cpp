/*
 * Keeps a doubly linked list whose ends, first and last, are both null when it is empty.
 */
#include "alloc/response_list.h"

#include <new>

ResponseList::Entry* ResponseList::Append() {
  Entry* entry = new (std::nothrow) Entry();
  if (!entry) return nullptr;
  entry->prev = last;
  if (last)
    last->next = entry;
  else
    first = entry;
  last = entry;
  return entry;
}

// Deletes entry, so a caller walking the list must not read entry->next afterwards.
void ResponseList::Remove(Entry* entry) {
  if (entry->prev)
    entry->prev->next = entry->next;
  else
    first = entry->next;
  if (entry->next)
    entry->next->prev = entry->prev;
  else
    last = entry->prev;
  delete entry;
}

void ResponseList::Clear() {
  while (first) Remove(first);
}
