/*
 * Packs the session's tag and a running number into a sync point, and checks both when one comes
 * back.
 */
#include "runtime/session.h"

#include <stdint.h>

namespace {
constexpr int kSequenceBits = 40;
}

mfxSyncPoint _mfxSession::SyncPointOf(uint64_t number) const {
  return reinterpret_cast<mfxSyncPoint>(uintptr_t((tag << kSequenceBits) | number));
}

uint64_t _mfxSession::NumberOf(mfxSyncPoint syncp) const {
  const uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(syncp));
  const uint64_t number = value & ((uint64_t(1) << kSequenceBits) - 1);
  return (value >> kSequenceBits) == tag && number <= issued ? number : 0;
}

void _mfxSession::CloseEncoder() {
  if (!encoder) return;
  const uint64_t unwritten = encoder->Shutdown();
  // Both ends count: with 9 issued and 7 returned, 7 to 9 are recorded; 10 returned records
  // nothing.
  if (unwritten <= issued) dropped.emplace_back(unwritten, issued);
  encoder.reset();
  encoderFirst = issued + 1;
}
