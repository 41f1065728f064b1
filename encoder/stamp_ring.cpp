#include "encoder/stamp_ring.h"

#include <new>

CStampRing::~CStampRing() {
  Release();
}

bool CStampRing::Reserve(uint32_t inFlight) {
  uint32_t wanted = 1;
  while (wanted < inFlight && wanted < (1u << 30)) wanted <<= 1;
  if (wanted != capacity) {
    Release();
    slots = new (std::nothrow) FrameStamp[wanted];
    if (!slots) return false;
    capacity = wanted;
  }
  Clear();
  return true;
}

void CStampRing::Release() {
  delete[] slots;
  slots = nullptr;
  capacity = 0;
}

void CStampRing::Clear() {
  for (uint32_t i = 0; i < capacity; ++i) {
    slots[i] = FrameStamp();
    slots[i].number = kStampNone;
  }
}

FrameStamp* CStampRing::Next() {
  if (!capacity) return nullptr;
  FrameStamp* slot = &slots[nextNumber & (capacity - 1)];
  *slot = FrameStamp();
  slot->number = kStampNone;
  return slot;
}

void CStampRing::Commit() {
  if (!capacity) return;
  slots[nextNumber & (capacity - 1)].number = nextNumber;
  // The encoder's "unknown time stamp" is all ones; never hand that out.
  nextNumber = (nextNumber + 1) & 0x7FFFFFFFFFFFFFFFull;
}

FrameStamp* CStampRing::Find(uint64_t number) {
  if (!capacity || number == kStampNone) return nullptr;
  FrameStamp* slot = &slots[number & (capacity - 1)];
  return slot->number == number ? slot : nullptr;
}

bool CStampRing::Take(uint64_t number, FrameStamp* out) {
  FrameStamp* slot = Find(number);
  if (!slot) return false;
  *out = *slot;
  slot->number = kStampNone;
  return true;
}
