// Encodes the same NV12 frames at 1280 x 720 once through the dispatcher and
// the runtime and once into libx264 directly, with the settings the runtime
// itself derives, and prints the ratio of the two times. The two streams must
// be the same bytes, and every call must succeed: otherwise the program says
// so and exits with 1. Run with the runtime's folder on LD_LIBRARY_PATH.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <vpl/mfxvideo.h>
#include <x264.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "runtime/encode_config.h"
#include "runtime/x264_setup.h"

namespace {

constexpr uint16_t kWidth = 1280;
constexpr uint16_t kHeight = 720;
constexpr int kFrames = 60;

mfxVideoParam Params() {
  mfxVideoParam par{};
  par.mfx.CodecId = MFX_CODEC_AVC;
  par.mfx.TargetUsage = 4;  // a fast preset
  par.mfx.GopPicSize = 60;
  par.mfx.GopRefDist = 3;
  par.mfx.NumRefFrame = 2;
  par.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  par.mfx.TargetKbps = 3000;
  par.mfx.MaxKbps = 4000;
  // One encoding thread on both sides: the comparison is of the work done,
  // not of how the scheduler shares a busy machine between threads.
  par.mfx.NumThread = 1;
  mfxFrameInfo& fi = par.mfx.FrameInfo;
  fi.FourCC = MFX_FOURCC_NV12;
  fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  fi.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  fi.Width = fi.CropW = kWidth;
  fi.Height = fi.CropH = kHeight;
  fi.FrameRateExtN = 30;
  fi.FrameRateExtD = 1;
  par.IOPattern = MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  return par;
}

struct Frames {
  Frames() : planes(kFrames) {
    for (int f = 0; f < kFrames; ++f) {
      std::vector<uint8_t>& p = planes[f];
      p.resize(size_t(kWidth) * kHeight * 3 / 2);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) p[size_t(y) * kWidth + x] = uint8_t((x + 2 * y + 5 * f) % 220 + 16);
      for (size_t i = size_t(kWidth) * kHeight; i < p.size(); ++i) p[i] = uint8_t(128 + (i + f) % 16);
    }
  }
  std::vector<std::vector<uint8_t>> planes;
};

const Frames& TheFrames() {
  static const Frames frames;
  return frames;
}

// The stream of the last iteration of each side, compared at the end.
std::vector<uint8_t> runtimeStream;
std::vector<uint8_t> directStream;
bool failed = false;

// One stream through the dispatcher and the runtime into *stream; null, or
// what failed.
const char* ThroughRuntime(const Frames& frames, std::vector<uint8_t>* stream) {
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
  mfxVersion version{};
  version.Major = 1;
  mfxSession session = nullptr;
  if (MFXInit(MFX_IMPL_SOFTWARE, &version, &session) != MFX_ERR_NONE)
    return "no software runtime on the library path";
  mfxVideoParam par = Params();
  const char* error = nullptr;
  if (MFXVideoENCODE_Init(session, &par) != MFX_ERR_NONE)
    error = "MFXVideoENCODE_Init refused the parameters";
  mfxFrameSurface1 surface{};
  surface.Info = par.mfx.FrameInfo;
  surface.Data.Pitch = kWidth;
  for (int f = 0; !error && f <= kFrames + 64; ++f) {
    const bool draining = f >= kFrames;
    if (!draining) {
      surface.Data.Y = const_cast<uint8_t*>(frames.planes[f].data());
      surface.Data.UV = surface.Data.Y + size_t(kWidth) * kHeight;
      surface.Data.TimeStamp = uint64_t(f) * 3000;
    }
    mfxBitstream bs{};
    bs.Data = out.data();
    bs.MaxLength = mfxU32(out.size());
    mfxSyncPoint sync = nullptr;
    const mfxStatus st =
        MFXVideoENCODE_EncodeFrameAsync(session, nullptr, draining ? nullptr : &surface, &bs, &sync);
    if (st == MFX_ERR_NONE) {
      if (MFXVideoCORE_SyncOperation(session, sync, 60000) != MFX_ERR_NONE) {
        error = "MFXVideoCORE_SyncOperation failed";
      } else {
        stream->insert(stream->end(), bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength);
      }
    } else if (st == MFX_ERR_MORE_DATA) {
      if (draining) break;  // everything is out
    } else {
      error = "MFXVideoENCODE_EncodeFrameAsync failed";
    }
  }
  MFXClose(session);
  return error;
}

// The same stream from libx264 fed directly with the runtime's settings.
const char* X264Direct(const Frames& frames, std::vector<uint8_t>* stream) {
  const kestrel_rt::EncodeConfig cfg = kestrel_rt::CompleteConfig(Params());
  std::vector<uint8_t> out(size_t(kWidth) * kHeight * 2);
  x264_param_t param;
  if (!kestrel_rt::SetUpX264(cfg, &param)) return "the runtime's settings make no libx264 parameters";
  x264_t* h = x264_encoder_open(&param);
  if (!h) return "x264_encoder_open refused the parameters";
  x264_picture_t in, pic;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.i_stride[0] = in.img.i_stride[1] = kWidth;
  x264_nal_t* nals;
  int count;
  const char* error = nullptr;
  // The runtime hands every frame on in the caller's buffer: so does this.
  const auto take = [&](int size) {
    if (size < 0) error = "x264_encoder_encode failed";
    if (size <= 0) return;
    memcpy(out.data(), nals[0].p_payload, size_t(size));
    stream->insert(stream->end(), out.data(), out.data() + size);
  };
  for (int f = 0; !error && f < kFrames; ++f) {
    in.img.plane[0] = const_cast<uint8_t*>(frames.planes[f].data());
    in.img.plane[1] = in.img.plane[0] + size_t(kWidth) * kHeight;
    in.i_pts = f;
    take(x264_encoder_encode(h, &nals, &count, &in, &pic));
  }
  while (!error && x264_encoder_delayed_frames(h) > 0)
    take(x264_encoder_encode(h, &nals, &count, nullptr, &pic));
  x264_encoder_close(h);
  return error;
}

// Times one side; its last stream is kept for the comparison at the end.
void Measure(benchmark::State& state, const char* (*encode)(const Frames&, std::vector<uint8_t>*),
             std::vector<uint8_t>* kept) {
  const Frames& frames = TheFrames();
  size_t bytes = 0;
  for (auto _ : state) {
    kept->clear();
    if (const char* error = encode(frames, kept)) {
      failed = true;
      state.SkipWithError(error);
      break;
    }
    bytes += kept->size();
  }
  state.counters["bytes"] =
      double(bytes) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

void BM_ThroughRuntime(benchmark::State& state) {
  Measure(state, ThroughRuntime, &runtimeStream);
}

void BM_X264Direct(benchmark::State& state) {
  Measure(state, X264Direct, &directStream);
}

BENCHMARK(BM_ThroughRuntime)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(9);
BENCHMARK(BM_X264Direct)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Repetitions(9);

// Keeps the median of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  // Alternating the two halves evens out drift in the machine's load.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int count = int(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto runtime = reporter.medians.find("BM_ThroughRuntime");
  const auto direct = reporter.medians.find("BM_X264Direct");
  if (runtime != reporter.medians.end() && direct != reporter.medians.end() && direct->second > 0) {
    const double ratio = runtime->second / direct->second;
    printf("runtime / libx264 direct (median process CPU time): %.4f (overhead %+.2f%%, limit +3%%)\n", ratio,
           (ratio - 1) * 100);
  }
  benchmark::Shutdown();
  if (failed) {
    fprintf(stderr, "a call failed: no comparison\n");
    return 1;
  }
  const bool bothRan = runtime != reporter.medians.end() && direct != reporter.medians.end();
  if (!bothRan) return 0;
  if (runtimeStream.empty() || runtimeStream != directStream) {
    fprintf(stderr, "the streams differ: %zu bytes through the runtime, %zu from libx264 directly\n",
            runtimeStream.size(), directStream.size());
    return 1;
  }
  printf("streams byte-identical: %zu bytes each\n", runtimeStream.size());
  return 0;
}
