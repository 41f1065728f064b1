// Entry points of the interface that this encode-only runtime does not
// offer. The dispatcher accepts a runtime only if every one of them exists.
#include <vpl/mfximplcaps.h>
#include <vpl/mfxvideo.h>

#include "runtime/export.h"

// Defines one entry point that refuses its call. The variadic part takes the whole parameter list,
// commas included, as types without names: the body cannot read an argument, so null sessions get
// the same status as valid ones and output pointers are left unwritten. For example,
// MFXVideoDECODE_Close with mfxSession becomes a function of one unnamed mfxSession that returns
// MFX_ERR_UNSUPPORTED. The expansion ends with its closing brace, so uses take no semicolon.
#define KESTREL_RT_UNSUPPORTED(name, ...)      \
  KESTREL_RT_API mfxStatus name(__VA_ARGS__) { \
    return MFX_ERR_UNSUPPORTED;                \
  }

// The types in each line have to match the declaration in the oneVPL headers included above, since
// these are the definitions of those same functions. To offer one of them for real, take its line
// out of this list first: a second definition with the same name and parameters does not build.
KESTREL_RT_UNSUPPORTED(MFXInitialize, mfxInitializationParam, mfxSession*)
KESTREL_RT_UNSUPPORTED(MFXJoinSession, mfxSession, mfxSession)
KESTREL_RT_UNSUPPORTED(MFXDisjoinSession, mfxSession)
KESTREL_RT_UNSUPPORTED(MFXCloneSession, mfxSession, mfxSession*)
KESTREL_RT_UNSUPPORTED(MFXSetPriority, mfxSession, mfxPriority)
KESTREL_RT_UNSUPPORTED(MFXGetPriority, mfxSession, mfxPriority*)
KESTREL_RT_UNSUPPORTED(MFXVideoCORE_QueryPlatform, mfxSession, mfxPlatform*)
KESTREL_RT_UNSUPPORTED(MFXMemory_GetSurfaceForVPP, mfxSession, mfxFrameSurface1**)
KESTREL_RT_UNSUPPORTED(MFXMemory_GetSurfaceForVPPOut, mfxSession, mfxFrameSurface1**)
KESTREL_RT_UNSUPPORTED(MFXMemory_GetSurfaceForEncode, mfxSession, mfxFrameSurface1**)
KESTREL_RT_UNSUPPORTED(MFXMemory_GetSurfaceForDecode, mfxSession, mfxFrameSurface1**)
KESTREL_RT_UNSUPPORTED(MFXReleaseImplDescription, mfxHDL)

KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_Query, mfxSession, mfxVideoParam*, mfxVideoParam*)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_DecodeHeader, mfxSession, mfxBitstream*, mfxVideoParam*)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_QueryIOSurf, mfxSession, mfxVideoParam*, mfxFrameAllocRequest*)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_Init, mfxSession, mfxVideoParam*)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_Reset, mfxSession, mfxVideoParam*)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_Close, mfxSession)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_GetVideoParam, mfxSession, mfxVideoParam*)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_GetDecodeStat, mfxSession, mfxDecodeStat*)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_SetSkipMode, mfxSession, mfxSkipMode)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_GetPayload, mfxSession, mfxU64*, mfxPayload*)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_DecodeFrameAsync, mfxSession, mfxBitstream*, mfxFrameSurface1*,
                       mfxFrameSurface1**, mfxSyncPoint*)

KESTREL_RT_UNSUPPORTED(MFXVideoVPP_Query, mfxSession, mfxVideoParam*, mfxVideoParam*)
KESTREL_RT_UNSUPPORTED(MFXVideoVPP_QueryIOSurf, mfxSession, mfxVideoParam*, mfxFrameAllocRequest*)
KESTREL_RT_UNSUPPORTED(MFXVideoVPP_Init, mfxSession, mfxVideoParam*)
KESTREL_RT_UNSUPPORTED(MFXVideoVPP_Reset, mfxSession, mfxVideoParam*)
KESTREL_RT_UNSUPPORTED(MFXVideoVPP_Close, mfxSession)
KESTREL_RT_UNSUPPORTED(MFXVideoVPP_GetVideoParam, mfxSession, mfxVideoParam*)
KESTREL_RT_UNSUPPORTED(MFXVideoVPP_GetVPPStat, mfxSession, mfxVPPStat*)
KESTREL_RT_UNSUPPORTED(MFXVideoVPP_RunFrameVPPAsync, mfxSession, mfxFrameSurface1*, mfxFrameSurface1*,
                       mfxExtVppAuxData*, mfxSyncPoint*)
KESTREL_RT_UNSUPPORTED(MFXVideoVPP_ProcessFrameAsync, mfxSession, mfxFrameSurface1*, mfxFrameSurface1**)

KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_VPP_Init, mfxSession, mfxVideoParam*, mfxVideoChannelParam**, mfxU32)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_VPP_DecodeFrameAsync, mfxSession, mfxBitstream*, mfxU32*, mfxU32,
                       mfxSurfaceArray**)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_VPP_Reset, mfxSession, mfxVideoParam*, mfxVideoChannelParam**, mfxU32)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_VPP_GetChannelParam, mfxSession, mfxVideoChannelParam*, mfxU32)
KESTREL_RT_UNSUPPORTED(MFXVideoDECODE_VPP_Close, mfxSession)

// The 2.x capability query: a 1.x runtime describes no implementation.
KESTREL_RT_API mfxHDL* MFXQueryImplsDescription(mfxImplCapsDeliveryFormat, mfxU32* num_impls) {
  // Written out by hand because it returns a pointer, not an mfxStatus, and has an output to fill.
  // The count is set to zero beside the null result, so a host that loops over the count reads no
  // entry; a null count pointer is accepted.
  if (num_impls) *num_impls = 0;
  return nullptr;
}
