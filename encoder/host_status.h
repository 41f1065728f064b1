// Where a video API status becomes a status of the host interface. Inside,
// the pipeline and the pool speak mfxStatus; the operations of CKestrel
// speak HRESULT, and each conversion between the two goes through here.
#ifndef KESTREL_ENCODER_HOST_STATUS_H
#define KESTREL_ENCODER_HOST_STATUS_H

#include <vpl/mfxdefs.h>

#include "Kestrel.h"

// Failures pass through unchanged, as the host header promises (negative,
// above -100). Success and warnings read as S_OK: a positive value passed on
// would read as KESTREL_NOT_DONE.
constexpr HRESULT HostStatus(mfxStatus status) {
  return status < MFX_ERR_NONE ? static_cast<HRESULT>(status) : S_OK;
}

#endif  // KESTREL_ENCODER_HOST_STATUS_H
