// What the library adds to an encode: the same NV12 frames through
// Kestrel_x64 (CKestrel interface) and straight through the video API on the
// software runtime, with the parameters the library would send (FillVideoParam
// over the default settings), the same four output buffers and the same
// synchronisation rhythm. Both include opening and closing the session; the
// library's object is made and configured outside the timing, as a host does
// once per stream.
#include <benchmark/benchmark.h>
#include <string.h>
#include <vpl/mfxvideo.h>

#include <deque>
#include <vector>

#include "Kestrel.h"
#include "encoder/params.h"

namespace {

const int32_t kWidth = 640;
const int32_t kHeight = 480;
const int kFrames = 150;
// Both sides work with four output buffers. ThroughRuntime can therefore have at most four frames
// in flight, and a fifth submission first has to wait for the oldest.
const int kTasks = 4;

// Each buffer takes 2 bytes per pixel, 614400 in all. The NV12 picture fills the first 460800 and
// the rest stays zero from resize.
std::vector<std::vector<uint8_t>> MakeFrames() {
  std::vector<std::vector<uint8_t>> frames(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    frames[i].resize(static_cast<size_t>(kWidth) * kHeight * 2);
    // A diagonal luma ramp that moves with the frame number, so successive frames differ. Values
    // stay within 16 to 215: x=10, y=20, i=5 gives 16 + 45 = 61.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        frames[i][static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(16 + (x + y + 3 * i) % 200);
    // Constant 128 in the interleaved chroma plane makes the picture grey. The plane starts at
    // byte 307200 and is 153600 bytes long.
    memset(frames[i].data() + kWidth * kHeight, 128, kWidth * kHeight / 2);
  }
  return frames;
}

// Built on the first call and then shared. Both benchmarks call it ahead of their timing loop, so
// making the pictures is not measured.
const std::vector<std::vector<uint8_t>>& Frames() {
  static const std::vector<std::vector<uint8_t>> frames = MakeFrames();
  return frames;
}

// ThroughRuntime passes the whole record to FillVideoParam, while ThroughLibrary reads just four
// of its fields. The aspect and rate values are repeated as literals in that function's
// FrameFormat, so a change here has to be made there too, or the two sides stop encoding alike.
H264EncoderConfig DefaultSettings() {
  H264EncoderConfig c = {};
  c.width = kWidth;
  c.height = kHeight;
  c.inputFormat = KestrelInputFormatNV12;
  c.profile = H264ProfileUnrestricted;
  c.level = H264Level52;
  c.gopSize = 30;
  c.bFrames = 2;
  c.refFrames = 3;
  c.rcMode = H264RCModeVBR;
  c.maxKbps = 2000;
  c.targetKbps = 1500;
  c.aspectWidth = 4;
  c.aspectHeight = 3;
  c.implement = H264ImplementSoftware;
  c.ioPattern = H264IOPatternSystemMemory;
  c.searchMode = H264SearchModeSpeed;
  c.frameRate = 2500;
  c.quality = 23;
  c.colourRange = H264ColourRangeUnspecified;
  c.colourPrimaries = H264PrimariesUnspecified;
  c.transferCharacteristics = H264TransferUnspecified;
  c.matrixCoefficients = H264MatrixUnspecified;
  return c;
}

// Every output lands in the same buffer and overwrites the one before; only the lengths are added
// up.
struct Sink {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kWidth * kHeight * 4);
  size_t bytes = 0;
  static void OnBuffer(void* context, uint8_t** out) { *out = static_cast<Sink*>(context)->buffer.data(); }
  static void OnOutput(void* context, uint8_t*, const OutputFormatInfo*, uint32_t length, int64_t, int32_t) {
    static_cast<Sink*>(context)->bytes += length;
  }
};

void ThroughLibrary(benchmark::State& state) {
  const auto& frames = Frames();
  const H264EncoderConfig settings = DefaultSettings();
  size_t bytes = 0;
  for (auto _ : state) {
    // A host makes and configures its object once per stream, before the
    // first frame; the stream itself is Start to Stop.
    state.PauseTiming();
    CKestrel* encoder = CreateKestrel(0, 0);
    FrameFormat format = {KestrelInputFormatNV12, kWidth, kHeight, 4, 3, 2500};
    encoder->SetInputFormat(&format);
    const struct {
      const GUID* key;
      int32_t value;
    } properties[] = {{&H264PropImplement, settings.implement},
                      {&H264PropSearchMode, settings.searchMode},
                      {&H264PropTargetKbps, settings.targetKbps},
                      {&H264PropMaxKbps, settings.maxKbps}};
    for (const auto& p : properties) encoder->SetProperty(p.key, &p.value);
    encoder->CommitProperties();
    Sink sink;
    encoder->SetBufferCallback(&sink, &Sink::OnBuffer);
    encoder->SetOutputCallback(&sink, &Sink::OnOutput);
    state.ResumeTiming();
    if (encoder->Start() != S_OK) state.SkipWithError("Start failed");
    for (int i = 0; i < kFrames; ++i)
      encoder->EncodeFrame(frames[i].data(), nullptr, static_cast<int32_t>(frames[i].size()), i, i);
    encoder->Flush();
    encoder->Stop();
    state.PauseTiming();
    DeleteKestrel(encoder);
    state.ResumeTiming();
    // Read after Stop and DeleteKestrel, so output delivered during those calls is counted. The
    // value is replaced on each iteration and the counter shows one stream, not a sum.
    bytes = sink.bytes;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// A null `sync` marks the task as free; `bitstream.Data` points into `data`, which must not be
// resized afterwards.
struct Task {
  mfxBitstream bitstream = {};
  mfxSyncPoint sync = nullptr;
  std::vector<uint8_t> data;
};

// Waits for the task's output, copies it out and frees the task. It leaves the pending queue
// alone: the caller removes the index.
void Drain(mfxSession session, Task& task, size_t* bytes, std::vector<uint8_t>* out) {
  MFXVideoCORE_SyncOperation(session, task.sync, 190000);
  memcpy(out->data(), task.bitstream.Data + task.bitstream.DataOffset, task.bitstream.DataLength);
  *bytes += task.bitstream.DataLength;
  // The runtime appends after the bytes already in the bitstream, so both fields go back to zero
  // before the buffer is reused.
  task.bitstream.DataLength = 0;
  task.bitstream.DataOffset = 0;
  task.sync = nullptr;
}

void ThroughRuntime(benchmark::State& state) {
  const auto& frames = Frames();
  H264EncoderConfig settings = DefaultSettings();
  size_t bytes = 0;
  for (auto _ : state) {
    mfxVideoParam param = {};
    VideoParamExtensions extensions;
    param.mfx.CodecId = MFX_CODEC_AVC;
    FillVideoParam(settings, &extensions, &param);
    mfxVersion version = {};
    version.Major = 1;
    mfxSession session = nullptr;
    if (MFXInit(MFX_IMPL_SOFTWARE, &version, &session) != MFX_ERR_NONE) state.SkipWithError("MFXInit failed");
    // Warnings are positive statuses and let the run go on; only negative ones are errors.
    if (MFXVideoENCODE_Init(session, &param) < MFX_ERR_NONE) state.SkipWithError("Init failed");

    const mfxFrameInfo& info = param.mfx.FrameInfo;
    // Sized from the encoder's frame dimensions, not the picture's, because `info.Width` is also
    // the pitch the rows are copied with.
    std::vector<uint8_t> plane(static_cast<size_t>(info.Width) * info.Height * 3 / 2);
    mfxFrameSurface1 surface = {};
    surface.Info = info;
    surface.Data.Y = plane.data();
    surface.Data.UV = plane.data() + static_cast<size_t>(info.Width) * info.Height;
    surface.Data.Pitch = info.Width;
    std::vector<uint8_t> host(static_cast<size_t>(kWidth) * kHeight * 4);

    std::vector<Task> tasks(kTasks);
    for (Task& t : tasks) {
      t.data.resize(static_cast<size_t>(info.Width) * info.Height * 4);
      t.bitstream.Data = t.data.data();
      t.bitstream.MaxLength = static_cast<mfxU32>(t.data.size());
    }
    // Task indexes in submission order, the oldest at the front.
    std::deque<int> pending;
    // With tasks 0 to 3 all in flight, the next call waits for task 0 and reuses it. The queue
    // cannot be empty at that point, since every task with a sync point was queued by submit.
    auto freeTask = [&]() -> Task& {
      for (Task& t : tasks)
        if (!t.sync) return t;
      Task& oldest = tasks[pending.front()];
      pending.pop_front();
      Drain(session, oldest, &bytes, &host);
      return oldest;
    };
    // An encoder that only buffers the frame sets no sync point. The task then stays free and is
    // not queued, and the next call picks it up again.
    auto submit = [&](mfxFrameSurface1* s) -> mfxStatus {
      Task& t = freeTask();
      mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(session, nullptr, s, &t.bitstream, &t.sync);
      if (t.sync) pending.push_back(static_cast<int>(&t - tasks.data()));
      return st;
    };
    bytes = 0;
    for (int i = 0; i < kFrames; ++i) {
      // The same plane copy the library's NV12 loader makes.
      for (int y = 0; y < kHeight; ++y)
        memcpy(surface.Data.Y + static_cast<size_t>(y) * surface.Data.Pitch, frames[i].data() + y * kWidth,
               kWidth);
      // Chroma has half the rows but full-width ones, since U and V bytes alternate: 240 rows of
      // 640 bytes.
      for (int y = 0; y < kHeight / 2; ++y)
        memcpy(surface.Data.UV + static_cast<size_t>(y) * surface.Data.Pitch,
               frames[i].data() + kWidth * kHeight + y * kWidth, kWidth);
      surface.Data.TimeStamp = i;
      submit(&surface);
    }
    // A null surface asks for frames the encoder still holds back, such as those delayed by
    // B-frame reordering; MFX_ERR_MORE_DATA says none are left.
    while (submit(nullptr) != MFX_ERR_MORE_DATA) {
    }
    // Up to four tasks can still be in flight here, and their output has to be collected before
    // the session closes.
    while (!pending.empty()) {
      Drain(session, tasks[pending.front()], &bytes, &host);
      pending.pop_front();
    }
    MFXVideoENCODE_Close(session);
    MFXClose(session);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

// Wall time is what counts, since the CPU time of the calling thread would leave out work done on
// the runtime's own threads.
BENCHMARK(ThroughRuntime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(ThroughLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
