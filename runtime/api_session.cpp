// Opening, closing and describing sessions.
#include <stdint.h>

#include <new>

#include "runtime/export.h"
#include "runtime/session.h"

namespace {

// The newest 1.x interface; the encoder paths are those of 1.0.
constexpr mfxU16 kApiMajor = 1;
constexpr mfxU16 kApiMinor = 35;

// The base type drops the bits that name an acceleration interface, so only the kind of
// implementation counts. Requests for hardware alone are refused.
bool SoftwareWanted(mfxIMPL impl) {
  const mfxIMPL base = MFX_IMPL_BASETYPE(impl);
  return base == MFX_IMPL_SOFTWARE || base == MFX_IMPL_AUTO || base == MFX_IMPL_AUTO_ANY;
}

// Clears the host's pointer before the checks, so a failed open leaves null. The tag is never
// zero: address 0x12340 gives 0x1234 + 1 = 0x1235.
mfxStatus OpenSession(const mfxInitParam& par, mfxSession* session) {
  if (!session) return MFX_ERR_NULL_PTR;
  *session = nullptr;
  if (!SoftwareWanted(par.Implementation)) return MFX_ERR_UNSUPPORTED;
  const mfxVersion v = par.Version;
  // Versions up to 1.35 pass; 1.36 and 2.0 are refused.
  if (v.Major > kApiMajor || (v.Major == kApiMajor && v.Minor > kApiMinor)) return MFX_ERR_UNSUPPORTED;
  _mfxSession* s = new (std::nothrow) _mfxSession;
  if (!s) return MFX_ERR_MEMORY_ALLOC;
  // The tag comes from the session's own address so that no counter is
  // shared between sessions.
  s->tag = ((uint64_t(reinterpret_cast<uintptr_t>(s)) >> 4) & 0xFFFFFF) + 1;
  *session = s;
  return MFX_ERR_NONE;
}

}  // namespace

KESTREL_RT_API mfxStatus MFXInitEx(mfxInitParam par, mfxSession* session) {
  return OpenSession(par, session);
}

KESTREL_RT_API mfxStatus MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
  mfxInitParam par{};
  par.Implementation = impl;
  par.Version.Major = 1;
  par.Version.Minor = 0;
  // A null version asks for 1.0, the lowest of the 1.x interfaces.
  if (ver) par.Version = *ver;
  return OpenSession(par, session);
}

KESTREL_RT_API mfxStatus MFXClose(mfxSession session) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  // The session's lock goes with it, so no other call may still be using the session.
  delete session;
  return MFX_ERR_NONE;
}

KESTREL_RT_API mfxStatus MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  // Names what runs, not what was asked for: an automatic request also reads back as software.
  if (!impl) return MFX_ERR_NULL_PTR;
  *impl = MFX_IMPL_SOFTWARE;
  return MFX_ERR_NONE;
}

KESTREL_RT_API mfxStatus MFXQueryVersion(mfxSession session, mfxVersion* version) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!version) return MFX_ERR_NULL_PTR;
  // Reports the runtime's own version, whichever one the host requested.
  version->Major = kApiMajor;
  version->Minor = kApiMinor;
  return MFX_ERR_NONE;
}
