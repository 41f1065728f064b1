#include "encoder/stamp_ring.h"

#include <new>

CStampRing::~CStampRing() {
  Release();
}

bool CStampRing::Reserve(uint32_t inFlight) {
  uint32_t wanted = 1;
  while (wanted < inFlight && wanted < kMaxCapacity) wanted <<= 1;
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
  held = 0;
}

void CStampRing::Clear() {
  for (uint32_t i = 0; i < capacity; ++i) {
    slots[i] = FrameStamp();
    slots[i].number = kStampNone;
  }
  held = 0;
}

FrameStamp* CStampRing::Next() {
  if (!capacity) return nullptr;
  FrameStamp* slot = &slots[nextNumber & (capacity - 1)];
  if (slot->number != kStampNone && capacity < kMaxCapacity) {
    // More frames in flight than the ring was sized for (an encoder that
    // holds far more than its surfaces): grow rather than lose a stamp. At
    // the bound the occupant is taken for a frame the encoder dropped.
    if (!Grow()) return nullptr;
    slot = &slots[nextNumber & (capacity - 1)];
  }
  if (slot->number != kStampNone) --held;  // the occupant is given up
  *slot = FrameStamp();
  slot->number = kStampNone;
  return slot;
}

void CStampRing::Commit() {
  if (!capacity) return;
  slots[nextNumber & (capacity - 1)].number = nextNumber;
  ++held;
  // The encoder's "unknown time stamp" is all ones; never hand that out.
  nextNumber = (nextNumber + 1) & 0x7FFFFFFFFFFFFFFFull;
}

FrameStamp* CStampRing::Find(uint64_t number) {
  if (!capacity || number == kStampNone) return nullptr;
  FrameStamp* slot = &slots[number & (capacity - 1)];
  return slot->number == number ? slot : nullptr;
}

bool CStampRing::Grow() {
  const uint32_t grown = capacity * 2;
  FrameStamp* larger = new (std::nothrow) FrameStamp[grown];
  if (!larger) return false;
  for (uint32_t i = 0; i < grown; ++i) {
    larger[i] = FrameStamp();
    larger[i].number = kStampNone;
  }
  for (uint32_t i = 0; i < capacity; ++i)
    if (slots[i].number != kStampNone) larger[slots[i].number & (grown - 1)] = slots[i];
  delete[] slots;
  slots = larger;
  capacity = grown;
  return true;
}

bool CStampRing::Take(uint64_t number, FrameStamp* out) {
  FrameStamp* slot = Find(number);
  if (!slot) return false;
  *out = *slot;
  slot->number = kStampNone;
  --held;
  return true;
}
