// kestrel_scaling: a capture-style host that measures what several encoder
// objects cost side by side. Like kestrel-encode it loads the library by file
// name and drives only the CKestrel interface.
//
//   kestrel_scaling --mode throughput|memory|latency --input FILE --size WxH
//                   [--format yuy2|nv12] [--encoders N] [--frames N]
//                   [--speed quality|balanced|speed] [--bframes N] [--refs N]
//                   [--gop N] [--bitrate KBPS] [--maxrate KBPS] [--pace FPS]
//                   [--lib PATH]
//
// throughput: N encoders on N threads, each encodes --frames pictures; total
//             and per-encoder frames per second.
// memory:     resident memory of N running encoders, per encoder.
// latency:    one encoder; for the k-th bitstream delivered, how many pictures
//             later and how many milliseconds after EncodeFrame of the k-th
//             picture it reached the output callback. --pace feeds pictures at
//             a capture rate instead of as fast as possible.
//
// The result is one line "RESULT {json}" on standard error; standard output
// belongs to the library's failure trace.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kestrel.h"
#include "bench/bench_args.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "throughput";
  std::string input;
  std::string lib;
  int width = 0;
  int height = 0;
  int inputFormat = KestrelInputFormatYUY2;
  int encoders = 1;
  int frames = 300;
  int speed = H264SearchModeSpeed;
  int bFrames = 2;
  int refs = 3;
  int gop = 30;
  int bitrate = 4000;
  int maxrate = 0;
  double pace = 0;
  int frameRate = 3000;
};

int Usage(const char* why) {
  return kestrel_bench::Usage(
      "kestrel_scaling", why,
      "--mode throughput|memory|latency --input FILE --size WxH\n"
      "       [--format yuy2|nv12] [--encoders N] [--frames N] [--speed quality|balanced|speed]\n"
      "       [--bframes N] [--refs N] [--gop N] [--bitrate KBPS] [--maxrate KBPS]\n"
      "       [--pace FPS] [--lib PATH]\n");
}

bool ParseArgs(int argc, char** argv, Options* opt) {
  using namespace kestrel_bench;
  const bool parsed = ParseOptions(
      argc, argv,
      {{"--mode", [&](const char* v) { return TakeText(v, &opt->mode); }},
       {"--input", [&](const char* v) { return TakeText(v, &opt->input); }},
       {"--lib", [&](const char* v) { return TakeText(v, &opt->lib); }},
       {"--size", [&](const char* v) { return TakeSize(v, &opt->width, &opt->height); }},
       {"--format",
        [&](const char* v) {
          return TakeChoice(v, {{"yuy2", KestrelInputFormatYUY2}, {"nv12", KestrelInputFormatNV12}},
                            &opt->inputFormat);
        }},
       {"--encoders", [&](const char* v) { return TakeInt(v, &opt->encoders); }},
       {"--frames", [&](const char* v) { return TakeInt(v, &opt->frames); }},
       {"--speed",
        [&](const char* v) {
          return TakeChoice(v,
                            {{"quality", H264SearchModeQuality},
                             {"balanced", H264SearchModeBalanced},
                             {"speed", H264SearchModeSpeed}},
                            &opt->speed);
        }},
       {"--bframes", [&](const char* v) { return TakeInt(v, &opt->bFrames); }},
       {"--refs", [&](const char* v) { return TakeInt(v, &opt->refs); }},
       {"--gop", [&](const char* v) { return TakeInt(v, &opt->gop); }},
       {"--bitrate", [&](const char* v) { return TakeInt(v, &opt->bitrate); }},
       {"--maxrate", [&](const char* v) { return TakeInt(v, &opt->maxrate); }},
       {"--pace", [&](const char* v) { return TakeDouble(v, &opt->pace); }}});
  if (!parsed) return false;
  if (opt->maxrate == 0) opt->maxrate = opt->bitrate;
  return !opt->input.empty() && opt->width > 0 && opt->height > 0 && opt->encoders > 0 && opt->frames > 0 &&
         (opt->mode == "throughput" || opt->mode == "memory" || opt->mode == "latency");
}

// A few seconds of the input, held in memory and replayed, so that reading
// the file never shows up in the figures.
struct Pictures {
  std::vector<uint8_t> data;
  size_t stride = 0;  // bytes per picture as EncodeFrame is told: w x h x 2
  int count = 0;
  const uint8_t* Get(int i) const { return data.data() + (i % count) * stride; }
};

bool LoadPictures(const Options& opt, int maxCount, Pictures* pics) {
  const size_t luma = static_cast<size_t>(opt.width) * opt.height;
  const size_t fileBytes = opt.inputFormat == KestrelInputFormatYUY2 ? luma * 2 : luma * 3 / 2;
  pics->stride = luma * 2;
  FILE* f = fopen(opt.input.c_str(), "rb");
  if (!f) return false;
  pics->data.assign(pics->stride * maxCount, 0);
  pics->count = 0;
  while (pics->count < maxCount &&
         fread(pics->data.data() + pics->count * pics->stride, 1, fileBytes, f) == fileBytes) {
    ++pics->count;
  }
  fclose(f);
  return pics->count > 0;
}

struct Library {
  void* handle = nullptr;
  CreateKestrelFn create = nullptr;
  DeleteKestrelFn destroy = nullptr;
};

bool OpenLibrary(const std::string& path, Library* lib) {
  lib->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib->handle) {
    fprintf(stderr, "kestrel_scaling: %s\n", dlerror());
    return false;
  }
  lib->create = reinterpret_cast<CreateKestrelFn>(dlsym(lib->handle, "CreateKestrel"));
  lib->destroy = reinterpret_cast<DeleteKestrelFn>(dlsym(lib->handle, "DeleteKestrel"));
  return lib->create && lib->destroy;
}

std::string DefaultLibraryPath() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return "libKestrel_x64.so";
  exe[n] = 0;
  std::string dir(exe);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../lib/libKestrel_x64.so";
}

long ReadStatusKb(const char* field) {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const size_t len = strlen(field);
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, field, len) == 0 && line[len] == ':') {
      value = atol(line + len + 1);
      break;
    }
  }
  fclose(f);
  return value;
}

// One encoder object with its host-side buffer and the delivery record.
class Stream {
 public:
  Stream(const Library& library, const Options& options) : lib(library), opt(options) {
    const size_t w16 = (options.width + 15) & ~15;
    const size_t h16 = (options.height + 31) & ~31;
    buffer.resize(w16 * h16 * 4);
  }
  ~Stream() {
    if (encoder) {
      encoder->Stop();
      lib.destroy(encoder);
    }
  }

  bool Open() {
    encoder = lib.create(0, 0);
    if (!encoder) return Fail("CreateKestrel", 0);
    FrameFormat fmt = {opt.inputFormat, opt.width, opt.height, 16, 9, opt.frameRate};
    HRESULT hr = encoder->SetInputFormat(&fmt);
    if (hr != S_OK) return Fail("SetInputFormat", hr);
    // The GOP first: B and reference frames are checked against it.
    const struct {
      const GUID* key;
      int32_t value;
      const char* name;
    } props[] = {
        {&H264PropGopSize, opt.gop, "gop"},
        {&H264PropBFrames, opt.bFrames, "bframes"},
        {&H264PropRefFrames, opt.refs, "refs"},
        {&H264PropRCMode, H264RCModeVBR, "rc"},
        {&H264PropMaxKbps, opt.maxrate, "maxrate"},
        {&H264PropTargetKbps, opt.bitrate, "bitrate"},
        {&H264PropSearchMode, opt.speed, "speed"},
        {&H264PropAspectWidth, 16, "aspect"},
        {&H264PropAspectHeight, 9, "aspect"},
        // The software runtime is what is measured, even where a hardware
        // runtime is installed.
        {&H264PropImplement, H264ImplementSoftware, "impl"},
    };
    for (const auto& p : props) {
      hr = encoder->SetProperty(p.key, &p.value);
      if (hr != S_OK) return Fail(p.name, hr);
    }
    if ((hr = encoder->CommitProperties()) != S_OK) return Fail("CommitProperties", hr);
    if ((hr = encoder->SetBufferCallback(this, &Stream::OnBuffer)) != S_OK) {
      return Fail("SetBufferCallback", hr);
    }
    if ((hr = encoder->SetOutputCallback(this, &Stream::OnOutput)) != S_OK) {
      return Fail("SetOutputCallback", hr);
    }
    if ((hr = encoder->Start()) != S_OK) return Fail("Start", hr);
    return true;
  }

  // Submits pictures 0..count-1, paced when pace > 0, then drains.
  bool Run(const Pictures& pics, int count, double pace) {
    submitTimes.reserve(count);
    deliveries.reserve(count);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (pace > 0) {
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / pace)));
      }
      submitted = i;
      submitTimes.push_back(Clock::now());
      HRESULT hr =
          encoder->EncodeFrame(pics.Get(i), nullptr, static_cast<int32_t>(pics.stride), i * 333333LL, i);
      if (hr != S_OK) return Fail("EncodeFrame", hr);
    }
    submitted = count;
    // Each Flush pulls at most one more frame out of the encoder; stop when
    // everything came back or the encoder stops giving.
    int idle = 0;
    while (static_cast<int>(deliveries.size()) < count && idle < 64) {
      const size_t before = deliveries.size();
      HRESULT hr = encoder->Flush();
      if (hr != S_OK && hr != KESTREL_NOT_DONE) return Fail("Flush", hr);
      idle = deliveries.size() == before ? idle + 1 : 0;
    }
    if (static_cast<int>(deliveries.size()) != count) {
      fprintf(stderr, "kestrel_scaling: %zu of %d frames came back\n", deliveries.size(), count);
      return false;
    }
    return true;
  }

  struct Delivery {
    Clock::time_point when;
    int duringSubmission;  // picture being submitted; the count when draining
    uint32_t length;
  };
  const std::vector<Delivery>& Deliveries() const { return deliveries; }
  const std::vector<Clock::time_point>& SubmitTimes() const { return submitTimes; }
  uint64_t Bytes() const { return bytes; }

 private:
  static void OnBuffer(void* context, uint8_t** where) {
    *where = static_cast<Stream*>(context)->buffer.data();
  }
  static void OnOutput(void* context, uint8_t*, const OutputFormatInfo*, uint32_t length, int64_t, int32_t) {
    Stream* self = static_cast<Stream*>(context);
    self->deliveries.push_back({Clock::now(), self->submitted, length});
    self->bytes += length;
  }
  bool Fail(const char* what, HRESULT hr) {
    fprintf(stderr, "kestrel_scaling: %s failed (0x%08x)\n", what, static_cast<unsigned>(hr));
    return false;
  }

  const Library& lib;
  const Options& opt;
  CKestrel* encoder = nullptr;
  std::vector<uint8_t> buffer;
  std::vector<Clock::time_point> submitTimes;
  std::vector<Delivery> deliveries;
  int submitted = 0;
  uint64_t bytes = 0;
};

// Releases every waiting thread once all have arrived.
class Gate {
 public:
  explicit Gate(int count) : parties(count) {}
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex);
    if (++arrived == parties) {
      cv.notify_all();
    } else {
      cv.wait(lock, [this] { return arrived >= parties; });
    }
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  int parties;
  int arrived = 0;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int RunThroughput(const Library& lib, const Options& opt, const Pictures& pics, bool memory) {
  const long rssBefore = ReadStatusKb("VmRSS");
  const int n = opt.encoders;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < n; ++i) streams.emplace_back(new Stream(lib, opt));
  std::vector<double> seconds(n, 0);
  std::vector<int> ok(n, 0);
  Gate opened(n + 1), ran(n + 1), closing(n + 1);
  Clock::time_point begin, end;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      bool good = streams[i]->Open();
      opened.Arrive();
      if (good) {
        const auto t0 = Clock::now();
        good = streams[i]->Run(pics, opt.frames, 0);
        seconds[i] = Seconds(Clock::now() - t0);
      }
      ok[i] = good;
      ran.Arrive();
      closing.Arrive();
      streams[i].reset();  // Stop and delete on the encoder's own thread
    });
  }
  opened.Arrive();
  begin = Clock::now();
  ran.Arrive();
  end = Clock::now();
  // Every encoder is still open here: its memory is all resident.
  const long rssRunning = ReadStatusKb("VmRSS");
  closing.Arrive();
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) {
    if (!ok[i]) return 1;
  }

  const double wall = Seconds(end - begin);
  if (memory) {
    fprintf(stderr,
            "RESULT {\"mode\":\"memory\",\"width\":%d,\"height\":%d,\"encoders\":%d,"
            "\"rss_before_kb\":%ld,\"rss_running_kb\":%ld,\"hwm_kb\":%ld,"
            "\"per_encoder_mb\":%.1f}\n",
            opt.width, opt.height, n, rssBefore, rssRunning, ReadStatusKb("VmHWM"),
            (rssRunning - rssBefore) / 1024.0 / n);
    return 0;
  }
  std::string each;
  for (int i = 0; i < n; ++i) {
    char item[32];
    snprintf(item, sizeof(item), "%s%.2f", i ? "," : "", opt.frames / seconds[i]);
    each += item;
  }
  fprintf(stderr,
          "RESULT {\"mode\":\"throughput\",\"width\":%d,\"height\":%d,\"encoders\":%d,"
          "\"frames\":%d,\"seconds\":%.4f,\"total_fps\":%.2f,\"per_encoder_fps\":[%s]}\n",
          opt.width, opt.height, n, opt.frames, wall, n * opt.frames / wall, each.c_str());
  return 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int RunLatency(const Library& lib, const Options& opt, const Pictures& pics) {
  Stream stream(lib, opt);
  if (!stream.Open() || !stream.Run(pics, opt.frames, opt.pace)) return 1;
  // Frames drained by Flush at the end wait for the end of the stream, not for
  // the encoder: only deliveries during EncodeFrame measure the pipeline.
  std::vector<double> frames, ms;
  int firstDelivery = -1;
  const auto& d = stream.Deliveries();
  for (size_t k = 0; k < d.size(); ++k) {
    if (d[k].duringSubmission >= opt.frames) break;
    if (firstDelivery < 0) firstDelivery = d[k].duringSubmission;
    frames.push_back(d[k].duringSubmission - static_cast<double>(k));
    ms.push_back(1000.0 * Seconds(d[k].when - stream.SubmitTimes()[k]));
  }
  fprintf(stderr,
          "RESULT {\"mode\":\"latency\",\"width\":%d,\"height\":%d,\"speed\":%d,\"bframes\":%d,"
          "\"pace\":%.2f,\"frames\":%d,\"first_delivery_during\":%d,\"steady\":%zu,"
          "\"latency_frames_median\":%.1f,\"latency_frames_max\":%.1f,"
          "\"latency_ms_median\":%.2f,\"latency_ms_p95\":%.2f,\"latency_ms_max\":%.2f}\n",
          opt.width, opt.height, opt.speed, opt.bFrames, opt.pace, opt.frames, firstDelivery, frames.size(),
          Percentile(frames, 0.5), Percentile(frames, 1.0), Percentile(ms, 0.5), Percentile(ms, 0.95),
          Percentile(ms, 1.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, &opt)) return Usage("bad arguments");
  Pictures pics;
  if (!LoadPictures(opt, 60, &pics)) return Usage("cannot read pictures from the input");
  Library lib;
  if (!OpenLibrary(opt.lib.empty() ? DefaultLibraryPath() : opt.lib, &lib)) return 1;
  if (opt.mode == "latency") return RunLatency(lib, opt, pics);
  return RunThroughput(lib, opt, pics, opt.mode == "memory");
}
