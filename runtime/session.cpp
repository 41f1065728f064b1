#include "runtime/session.h"

#include <stdint.h>

namespace {
constexpr int kSequenceBits = 40;
}

mfxSyncPoint _mfxSession::NextSyncPoint() {
  const uint64_t seq = issued.fetch_add(1) + 1;
  return reinterpret_cast<mfxSyncPoint>(uintptr_t((tag << kSequenceBits) | seq));
}

bool _mfxSession::Issued(mfxSyncPoint syncp) const {
  const uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(syncp));
  const uint64_t seq = value & ((uint64_t(1) << kSequenceBits) - 1);
  return (value >> kSequenceBits) == tag && seq != 0 && seq <= issued.load();
}
