// Fuzz target: the software runtime alone, through the real dispatcher. Any
// mfxVideoParam field values go into Query, QueryIOSurf, Init and Reset; when
// an encoder comes up, a few frames and a drain follow. Besides "no crash",
// every answer must be a status the video API defines.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <vpl/mfxvideo.h>

#include <vector>

#include "fuzz/keep_runtime.h"

namespace {

// Figures for the run log.
unsigned long long initsTaken = 0, resetsTaken = 0, framesOut = 0;
void PrintFigures() {
  fprintf(stderr, "figures: Init taken %llu, Reset taken %llu, bitstreams %llu\n", initsTaken, resetsTaken,
          framesOut);
}

bool Defined(mfxStatus status) {
  if (status >= MFX_ERR_NOT_IMPLEMENTED && status <= MFX_ERR_NONE) return status != -19 && status != -20;
  return (status >= MFX_WRN_IN_EXECUTION && status <= MFX_WRN_OUT_OF_RANGE) ||
         status == MFX_WRN_FILTER_SKIPPED || status == MFX_ERR_NONE_PARTIAL_OUTPUT ||
         status == MFX_WRN_ALLOC_TIMEOUT_EXPIRED;
}

void Expect(mfxStatus status, const char* call) {
  if (Defined(status)) return;
  fprintf(stderr, "%s answered %d, not a status of the video API\n", call, static_cast<int>(status));
  abort();
}

// Raw bytes over the record, the extension list left out: the list is
// pointers, which a fuzzer can only make dangle. Its count stays fuzzed, so
// a count without a list is tried.
void FillParams(FuzzedDataProvider& in, mfxVideoParam* par) {
  memset(par, 0, sizeof(*par));
  const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof(*par));
  if (!bytes.empty()) memcpy(par, bytes.data(), bytes.size());
  par->ExtParam = nullptr;
  if (in.ConsumeBool()) par->NumExtParam = 0;
  // Mostly a picture the encoder can afford; sometimes whatever came.
  if (in.ConsumeIntegralInRange<int>(0, 7)) {
    mfxFrameInfo& fi = par->mfx.FrameInfo;
    fi.Width = static_cast<mfxU16>(16 * in.ConsumeIntegralInRange<int>(0, 8));
    fi.Height = static_cast<mfxU16>(16 * in.ConsumeIntegralInRange<int>(0, 6));
    fi.CropX = in.ConsumeIntegralInRange<mfxU16>(0, 4);
    fi.CropY = in.ConsumeIntegralInRange<mfxU16>(0, 4);
    fi.CropW = in.ConsumeIntegralInRange<mfxU16>(0, fi.Width + 2);
    fi.CropH = in.ConsumeIntegralInRange<mfxU16>(0, fi.Height + 2);
    if (in.ConsumeIntegralInRange<int>(0, 3)) {
      fi.FourCC = MFX_FOURCC_NV12;
      fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
      par->mfx.CodecId = MFX_CODEC_AVC;
      par->IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
      par->AsyncDepth = in.ConsumeIntegralInRange<mfxU16>(0, 4);
    }
    // Settings a host would give, so that Init gets past its first checks.
    if (in.ConsumeBool()) {
      static const mfxU16 kRateControls[] = {MFX_RATECONTROL_CBR, MFX_RATECONTROL_VBR, MFX_RATECONTROL_CQP,
                                             MFX_RATECONTROL_AVBR};
      fi.FrameRateExtN = in.ConsumeIntegralInRange<mfxU32>(1, 60);
      fi.FrameRateExtD = 1;
      fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
      par->mfx.RateControlMethod = kRateControls[in.ConsumeIntegralInRange<int>(0, 3)];
      par->mfx.TargetKbps = in.ConsumeIntegralInRange<mfxU16>(0, 2000);
      par->mfx.MaxKbps = in.ConsumeIntegralInRange<mfxU16>(0, 4000);
      par->mfx.GopPicSize = in.ConsumeIntegralInRange<mfxU16>(0, 60);
      par->mfx.GopRefDist = in.ConsumeIntegralInRange<mfxU16>(0, 4);
      par->mfx.TargetUsage = in.ConsumeIntegralInRange<mfxU16>(0, 8);
    }
  }
}

struct Picture {
  std::vector<mfxU8> planes;
  mfxFrameSurface1 surface;
};

bool MakePicture(const mfxVideoParam& par, Picture* picture) {
  const mfxFrameInfo& fi = par.mfx.FrameInfo;
  if (!fi.Width || !fi.Height || size_t(fi.Width) * fi.Height > 256 * 256) return false;
  picture->planes.assign(size_t(fi.Width) * fi.Height * 3 / 2, 0x60);
  memset(&picture->surface, 0, sizeof(picture->surface));
  picture->surface.Info = fi;
  picture->surface.Data.Y = picture->planes.data();
  picture->surface.Data.UV = picture->planes.data() + size_t(fi.Width) * fi.Height;
  picture->surface.Data.Pitch = fi.Width;
  return true;
}

void EncodeAFew(FuzzedDataProvider& in, mfxSession session) {
  mfxVideoParam current;
  memset(&current, 0, sizeof(current));
  mfxStatus status = MFXVideoENCODE_GetVideoParam(session, &current);
  Expect(status, "GetVideoParam");
  if (status < MFX_ERR_NONE) return;
  Picture picture;
  if (!MakePicture(current, &picture)) return;

  const mfxU32 capacity = in.ConsumeBool()
                              ? in.ConsumeIntegralInRange<mfxU32>(0, 64)
                              : mfxU32(current.mfx.FrameInfo.Width) * current.mfx.FrameInfo.Height * 4;
  std::vector<mfxU8> out(capacity + 1);
  const int frames = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i <= frames; ++i) {
    mfxBitstream bs;
    memset(&bs, 0, sizeof(bs));
    bs.Data = out.data();
    bs.MaxLength = capacity;
    mfxSyncPoint sync = nullptr;
    const bool drain = i == frames;
    mfxFrameSurface1* surface = drain ? nullptr : &picture.surface;
    picture.surface.Data.TimeStamp = in.ConsumeIntegral<mfxU64>();
    for (int round = 0; round < 64; ++round) {
      status = MFXVideoENCODE_EncodeFrameAsync(session, nullptr, surface, &bs, &sync);
      Expect(status, "EncodeFrameAsync");
      if (sync) {
        // The bitstream is the runtime's until its sync point is done.
        mfxStatus synced;
        while ((synced = MFXVideoCORE_SyncOperation(session, sync, 1000)) == MFX_WRN_IN_EXECUTION) {
        }
        Expect(synced, "SyncOperation");
        ++framesOut;
        bs.DataLength = 0;
        bs.DataOffset = 0;
        sync = nullptr;
        if (!drain) break;
        continue;
      }
      if (status != MFX_WRN_DEVICE_BUSY) break;
    }
  }
  // The runtime holds a surface until it has copied the picture.
  while (__atomic_load_n(&picture.surface.Data.Locked, __ATOMIC_ACQUIRE) != 0) usleep(1000);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return StartRun(PrintFigures);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  mfxVersion version = {{0, 1}};
  mfxSession session = nullptr;
  mfxStatus status = MFXInit(MFX_IMPL_SOFTWARE, &version, &session);
  if (status != MFX_ERR_NONE) {
    fprintf(stderr, "the software runtime does not open (%d): is it on LD_LIBRARY_PATH?\n", int(status));
    abort();
  }

  mfxVideoParam par, out;
  FillParams(in, &par);
  memset(&out, 0, sizeof(out));
  if (in.ConsumeBool()) {
    Expect(MFXVideoENCODE_Query(session, nullptr, &out), "Query(null)");
  }
  Expect(MFXVideoENCODE_Query(session, &par, &out), "Query");
  mfxFrameAllocRequest request;
  memset(&request, 0, sizeof(request));
  Expect(MFXVideoENCODE_QueryIOSurf(session, &par, &request), "QueryIOSurf");

  // KESTREL_FUZZ_DUMP=file writes the record Init gets, for a replay
  // outside the fuzzer.
  if (const char* dump = getenv("KESTREL_FUZZ_DUMP")) {
    if (FILE* out = fopen(dump, "wb")) {
      fwrite(&par, sizeof(par), 1, out);
      fclose(out);
    }
  }
  status = MFXVideoENCODE_Init(session, &par);
  Expect(status, "Init");
  if (status >= MFX_ERR_NONE) {
    ++initsTaken;
    EncodeAFew(in, session);
    // Half the time the same stream with other rate settings, which a
    // Reset must be able to take; otherwise anything.
    mfxVideoParam again = par;
    if (in.ConsumeBool()) {
      again.mfx.TargetKbps = in.ConsumeIntegral<mfxU16>();
      again.mfx.MaxKbps = in.ConsumeIntegral<mfxU16>();
      again.mfx.GopPicSize = in.ConsumeIntegral<mfxU16>();
    } else {
      FillParams(in, &again);
    }
    status = MFXVideoENCODE_Reset(session, &again);
    Expect(status, "Reset");
    if (status >= MFX_ERR_NONE) ++resetsTaken;
    EncodeAFew(in, session);
  }
  Expect(MFXVideoENCODE_Close(session), "Close");
  Expect(MFXClose(session), "MFXClose");
  return 0;
}
