// The encode calls: checking parameters, opening and running the encoder.
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "runtime/avc_encoder.h"
#include "runtime/encode_config.h"
#include "runtime/export.h"
#include "runtime/ext_buffers.h"
#include "runtime/session.h"
#include "runtime/x264_setup.h"

using kestrel_rt::AvcEncoder;
using kestrel_rt::CompleteConfig;
using kestrel_rt::CorrectVideoParam;
using kestrel_rt::DescribeConfig;
using kestrel_rt::EncodeConfig;
using kestrel_rt::OwnedParams;
using kestrel_rt::Verdict;

namespace {

// Checks a copy of `in`; `corrected` gets the copy as corrected, with copies
// of the extension buffers it reads: the caller's stay as they are.
mfxStatus Check(const mfxVideoParam& in, OwnedParams* corrected, mfxStatus unusable) {
  const bool readable = corrected->Take(in);
  const Verdict verdict = CorrectVideoParam(corrected->par);
  if (verdict == Verdict::kUnsupportedCodec) return MFX_ERR_UNSUPPORTED;
  if (!readable || verdict == Verdict::kUnusable) return unusable;
  return verdict == Verdict::kCorrected ? MFX_WRN_INCOMPATIBLE_VIDEO_PARAM : MFX_ERR_NONE;
}

// Runs under the session's lock, taken by Init. The session is changed only after Open succeeds,
// so a failure leaves it without an encoder and Init can be called again. On success it hands back
// `checked`, which keeps a correction warning alive.
mfxStatus OpenEncoder(_mfxSession* s, const mfxVideoParam& par, const mfxStatus checked) {
  const EncodeConfig cfg = CompleteConfig(par);
  // Surfaces in video memory can be read only through the host's allocator, so it has to be set
  // before Init.
  if (cfg.ioPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY && !s->hasAllocator) return MFX_ERR_INVALID_VIDEO_PARAM;
  std::shared_ptr<AvcEncoder> encoder;
  try {
    encoder = std::make_shared<AvcEncoder>(cfg);
  } catch (const std::bad_alloc&) {
    return MFX_ERR_MEMORY_ALLOC;
  }
  const mfxStatus st = encoder->Open();
  if (st != MFX_ERR_NONE) return st;
  s->encoder = std::move(encoder);
  // Frame numbers run on across encoders: if 10 were issued before, this encoder starts at 11.
  // SyncOperation uses that bound to tell old sync points from current ones.
  s->encoderFirst = s->issued + 1;
  return checked;
}

}  // namespace

KESTREL_RT_API mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!out) return MFX_ERR_NULL_PTR;
  if (!in) {
    kestrel_rt::FillConfigurableMask(*out);
    return MFX_ERR_NONE;
  }
  OwnedParams corrected;
  const mfxStatus st = Check(*in, &corrected, MFX_ERR_UNSUPPORTED);
  mfxExtBuffer** ext = out->ExtParam;
  const mfxU16 numExt = out->NumExtParam;
  *out = corrected.par;
  out->ExtParam = ext;
  out->NumExtParam = numExt;
  corrected.WriteTo(*out);
  return st;
}

KESTREL_RT_API mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                                    mfxFrameAllocRequest* request) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par || !request) return MFX_ERR_NULL_PTR;
  OwnedParams corrected;
  const mfxStatus st = Check(*par, &corrected, MFX_ERR_INVALID_VIDEO_PARAM);
  if (st < MFX_ERR_NONE) return st;
  memset(request, 0, sizeof(*request));
  request->Info = CompleteConfig(corrected.par).frameInfo;
  // A surface stays locked from its submission until libx264 has copied it.
  // Pictures not yet copied are at most those not out of the encoder (the
  // tasks in flight and those libx264 holds before its first output) and at
  // most kPicturesAhead (the encode call waits beyond that); with one more,
  // the one being loaded, a host never waits for a surface. libx264 keeps
  // copies of the pictures it holds, so those need no surface of the host's.
  const kestrel_rt::EncodeConfig cfg = CompleteConfig(corrected.par);
  const int notCopied = kestrel_rt::DepthOf(cfg) + kestrel_rt::PredictedDelay(cfg);
  const int count = std::min(notCopied, kestrel_rt::kPicturesAhead) + 1;
  request->NumFrameMin = mfxU16(std::min(count, 0xFFFF));
  request->NumFrameSuggested = request->NumFrameMin;
  const mfxU16 memory = corrected.par.IOPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY
                            ? MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET
                            : MFX_MEMTYPE_SYSTEM_MEMORY;
  request->Type = MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_EXTERNAL_FRAME | memory;
  return st;
}

KESTREL_RT_API mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(session->lock);
  if (session->encoder) return MFX_ERR_UNDEFINED_BEHAVIOR;
  OwnedParams corrected;
  const mfxStatus st = Check(*par, &corrected, MFX_ERR_INVALID_VIDEO_PARAM);
  if (st < MFX_ERR_NONE) return st;
  const mfxStatus opened = OpenEncoder(session, corrected.par, st);
  if (opened >= MFX_ERR_NONE) {
    session->initWidth = corrected.par.mfx.FrameInfo.Width;
    session->initHeight = corrected.par.mfx.FrameInfo.Height;
  }
  return opened;
}

KESTREL_RT_API mfxStatus MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* par) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(session->lock);
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  OwnedParams corrected;
  const mfxStatus st = Check(*par, &corrected, MFX_ERR_INVALID_VIDEO_PARAM);
  if (st < MFX_ERR_NONE) return st;
  if (corrected.par.mfx.FrameInfo.Width > session->initWidth ||
      corrected.par.mfx.FrameInfo.Height > session->initHeight ||
      corrected.par.IOPattern != session->encoder->Config().ioPattern)
    return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
  // New rates alone that libx264 can change while running go on in the same
  // sequence, from the next picture on. Any other change starts with an IDR
  // picture; frames the encoder still holds are coded under the old settings
  // and handed out first.
  const mfxStatus reset = session->encoder->Reset(CompleteConfig(corrected.par));
  return reset < MFX_ERR_NONE ? reset : st;
}

KESTREL_RT_API mfxStatus MFXVideoENCODE_Close(mfxSession session) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(session->lock);
  // A second Close gets this status, which a host can take as nothing left to do.
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  session->CloseEncoder();
  return MFX_ERR_NONE;
}

KESTREL_RT_API mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(session->lock);
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  // The description comes from the configuration; the next three lines then overwrite profile,
  // level and slice count with what the opened libx264 sequence uses, so they have to come after
  // it. After a Reset these are the new settings, even while older frames are still being coded.
  DescribeConfig(session->encoder->Config(), *par);
  par->mfx.CodecProfile = session->encoder->CodedProfile();
  par->mfx.CodecLevel = session->encoder->CodedLevel();
  par->mfx.NumSlice = session->encoder->CodedSlices();
  return MFX_ERR_NONE;
}

KESTREL_RT_API mfxStatus MFXVideoENCODE_GetEncodeStat(mfxSession session, mfxEncodeStat* stat) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!stat) return MFX_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(session->lock);
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  // GetStat takes the encoder's lock while the session's is held; keep that order, session first,
  // wherever both are needed.
  session->encoder->GetStat(stat);
  return MFX_ERR_NONE;
}

KESTREL_RT_API mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl,
                                                         mfxFrameSurface1* surface, mfxBitstream* bs,
                                                         mfxSyncPoint* syncp) {
  if (!session) return MFX_ERR_INVALID_HANDLE;
  if (!bs || !syncp) return MFX_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(session->lock);
  if (!session->encoder) return MFX_ERR_NOT_INITIALIZED;
  *syncp = nullptr;
  const mfxFrameAllocator* allocator = session->hasAllocator ? &session->allocator : nullptr;
  // The number is only proposed here. The session's lock is held until it is accepted or given up,
  // so two threads cannot be handed the same one.
  const uint64_t number = session->issued + 1;
  const mfxStatus st = session->encoder->Encode(ctrl, surface, bs, allocator, number);
  // Only a call that promises a frame uses up its number. With 7 issued, a call answered
  // MFX_ERR_MORE_DATA leaves the count at 7 and a null sync point, and the next call proposes 8
  // again.
  if (st == MFX_ERR_NONE) {
    session->issued = number;
    *syncp = session->SyncPointOf(number);
  }
  return st;
}
