// A libobs host without OBS's window: records a moving test pattern with a
// chosen video encoder into a file through OBS's own muxer output, the way
// OBS Studio records, or streams it through OBS's RTMP output to a server of
// one's own, the way OBS Studio streams, and reports what OBS counted. The
// tests and the side-by-side benchmark run it under Xvfb.
//   libobs_host --plugin-dir DIR --encoder ID (--out FILE | --rtmp URL) [--size WxH] [--scale WxH]
//               [--fps N] [--format NV12|I420|I444] [--colour-space 601|709|sRGB|2100PQ|2100HLG]
//               [--range partial|full] [--seconds S] [--settings JSON] [--change-at S --change JSON]...
//               [--dump-source FILE]
// URL is rtmp://HOST[:PORT]/APP/KEY: OBS's server field takes all but the
// last part, its stream key the last part. --format, --colour-space and
// --range are OBS's (Settings, Advanced, Video: NV12, 709 and partial by
// default); --scale is the encoder's rescaled output. Each --change-at S
// --change JSON pair updates the encoder's settings S seconds into the
// output, as OBS does (right after the start with the same settings, and
// for a bit rate while it runs). --dump-source numbers each picture of the
// pattern in its top 16 rows (bit i of the number in the 16-pixel block i,
// 16 for 0 and 235 for 1, least significant first) and writes its luma
// there, one picture after another, so that a check can compare a recording
// with what the source gave however OBS timed the pictures.
// Prints one JSON line: frames OBS made and skipped for encoding lag, frames
// the output dropped, the process's CPU time and peak resident memory, the
// encoder's extra data.
// Exit status 0 when the output ran, 3 when it did not start.
#include <dlfcn.h>
#include <obs-nix-platform.h>
#include <obs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string pluginDir;  // holds 64bit/obs-kestrel.so and data/obs-kestrel
  std::string encoder = "kestrel_h264";
  std::string out;
  std::string rtmp;
  uint32_t width = 1280, height = 720, fps = 30;
  video_format format = VIDEO_FORMAT_NV12;
  uint32_t scaleWidth = 0, scaleHeight = 0;  // 0: the output size
  video_colorspace colourSpace = VIDEO_CS_709;
  video_range_type range = VIDEO_RANGE_PARTIAL;
  double seconds = 5.0;
  std::string settings = "{}";
  struct Change {
    double at;
    std::string json;
  };
  std::vector<Change> changes;  // in the order given, which is the order in time
  std::string dumpSource;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--plugin-dir")
      options->pluginDir = value;
    else if (key == "--encoder")
      options->encoder = value;
    else if (key == "--out")
      options->out = value;
    else if (key == "--rtmp")
      options->rtmp = value;
    else if (key == "--size") {
      if (sscanf(value.c_str(), "%ux%u", &options->width, &options->height) != 2) return false;
    } else if (key == "--scale") {
      if (sscanf(value.c_str(), "%ux%u", &options->scaleWidth, &options->scaleHeight) != 2) return false;
    } else if (key == "--fps")
      options->fps = static_cast<uint32_t>(atoi(value.c_str()));
    else if (key == "--format") {
      if (value == "NV12")
        options->format = VIDEO_FORMAT_NV12;
      else if (value == "I420")
        options->format = VIDEO_FORMAT_I420;
      else if (value == "I444")
        options->format = VIDEO_FORMAT_I444;
      else
        return false;
    } else if (key == "--colour-space") {
      const struct {
        const char* name;
        video_colorspace space;
      } spaces[] = {{"601", VIDEO_CS_601},
                    {"709", VIDEO_CS_709},
                    {"sRGB", VIDEO_CS_SRGB},
                    {"2100PQ", VIDEO_CS_2100_PQ},
                    {"2100HLG", VIDEO_CS_2100_HLG}};
      bool known = false;
      for (const auto& s : spaces)
        if (value == s.name) options->colourSpace = s.space, known = true;
      if (!known) return false;
    } else if (key == "--range") {
      if (value != "partial" && value != "full") return false;
      options->range = value == "full" ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
    } else if (key == "--seconds")
      options->seconds = atof(value.c_str());
    else if (key == "--settings")
      options->settings = value;
    else if (key == "--dump-source")
      options->dumpSource = value;
    else if (key == "--change-at")
      options->changes.push_back({atof(value.c_str()), ""});
    else if (key == "--change" && !options->changes.empty() && options->changes.back().json.empty())
      options->changes.back().json = value;
    else
      return false;
  }
  for (const Options::Change& change : options->changes)
    if (change.json.empty()) return false;
  return argc % 2 == 1 && options->out.empty() != options->rtmp.empty() && options->fps > 0;
}

// OBS keeps the server and the stream key apart, as its stream settings ask
// for them; the stream key is the URL's last part.
bool SplitRtmpUrl(const std::string& url, std::string* server, std::string* key) {
  const std::string scheme = "rtmp://";
  size_t host = url.compare(0, scheme.size(), scheme) == 0 ? scheme.size() : std::string::npos;
  size_t app = host == std::string::npos ? host : url.find('/', host);
  size_t last = url.rfind('/');
  if (app == std::string::npos || app == host || last <= app + 1 || last + 1 == url.size()) return false;
  *server = url.substr(0, last);
  *key = url.substr(last + 1);
  return true;
}

// The test pattern: diagonal bars moving right, over a fresh grain in every
// row of every frame, so that the encoder has real work at every bit rate;
// made from two tables with copies and adds, cheap at 1080p60.
class PatternSource {
 public:
  static void Register() {
    obs_source_info info = {};
    info.id = "kestrel_test_pattern";
    info.type = OBS_SOURCE_TYPE_INPUT;
    info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    info.get_name = [](void*) -> const char* { return "Kestrel test pattern"; };
    info.create = [](obs_data_t* settings, obs_source_t* source) -> void* {
      return new PatternSource(source, static_cast<uint32_t>(obs_data_get_int(settings, "width")),
                               static_cast<uint32_t>(obs_data_get_int(settings, "height")),
                               static_cast<uint32_t>(obs_data_get_int(settings, "fps")),
                               obs_data_get_string(settings, "dump"));
    };
    info.destroy = [](void* data) { delete static_cast<PatternSource*>(data); };
    obs_register_source(&info);
  }

 private:
  PatternSource(obs_source_t* source, uint32_t width, uint32_t height, uint32_t fps, const char* dumpPath)
      : source(source), width(width), height(height), fps(fps) {
    if (dumpPath && *dumpPath) dump = fopen(dumpPath, "wb");
    bars.resize(static_cast<size_t>(width) * 2 * height);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width * 2; ++x)
        bars[y * width * 2 + x] = static_cast<uint8_t>(40 + ((x + y) / 48 % 2) * 120 + (x * 7 + y * 3) % 40);
    grain.resize(65536 + width);
    uint32_t state = 2463534242u;
    for (uint8_t& g : grain) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      g = static_cast<uint8_t>(state & 15);
    }
    luma.resize(static_cast<size_t>(width) * height);
    chroma.resize(static_cast<size_t>(width) * (height / 2));
    worker = std::thread([this] { Run(); });
  }

  ~PatternSource() {
    stop = true;
    worker.join();
    if (dump) fclose(dump);
  }

  void Run() {
    obs_source_frame frame = {};
    frame.width = width;
    frame.height = height;
    frame.format = VIDEO_FORMAT_NV12;
    frame.data[0] = luma.data();
    frame.data[1] = chroma.data();
    frame.linesize[0] = width;
    frame.linesize[1] = width;
    video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, frame.color_matrix, frame.color_range_min,
                                frame.color_range_max);
    uint64_t start = os_gettime_ns(), period = 1000000000ull / fps;
    for (uint64_t n = 0; !stop; ++n) {
      uint32_t shift = static_cast<uint32_t>(n * 4 % width);
      for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* bar = &bars[y * width * 2 + shift];
        const uint8_t* g = &grain[(n * 7919 + y * 104729) % 65536];
        uint8_t* row = &luma[y * static_cast<size_t>(width)];
        for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(bar[x] + g[x]);
      }
      for (uint32_t y = 0; y < height / 2; ++y)
        for (uint32_t x = 0; x < width; x += 2) {
          chroma[y * width + x] = static_cast<uint8_t>(128 + ((x + shift) / 64 % 4) * 16);
          chroma[y * width + x + 1] = static_cast<uint8_t>(112 + (y / 32 % 3) * 16);
        }
      if (dump) {
        for (uint32_t y = 0; y < 16 && y < height; ++y)
          for (uint32_t x = 0; x < width; ++x)
            luma[y * static_cast<size_t>(width) + x] = (x / 16 < 64 && (n >> (x / 16)) & 1) ? 235 : 16;
        fwrite(luma.data(), 1, luma.size(), dump);
      }
      frame.timestamp = start + n * period;
      obs_source_output_video(source, &frame);
      os_sleepto_ns(start + (n + 1) * period);
    }
  }

  obs_source_t* source;
  uint32_t width, height, fps;
  std::vector<uint8_t> bars, grain, luma, chroma;
  FILE* dump = nullptr;  // the lumas given, numbered
  std::atomic<bool> stop{false};
  std::thread worker;
};

// The service that tells the RTMP output where to connect, as OBS's custom
// server (rtmp_custom) does: its server and stream key, nothing else. Not
// that one itself, since its module fetches OBS's list of services from the
// network as it loads.
class CustomServer {
 public:
  static void Register() {
    obs_service_info info = {};
    info.id = "kestrel_custom_server";
    info.get_name = [](void*) -> const char* { return "Kestrel test server"; };
    info.create = [](obs_data_t* settings, obs_service_t*) -> void* {
      return new CustomServer{obs_data_get_string(settings, "server"), obs_data_get_string(settings, "key")};
    };
    info.destroy = [](void* data) { delete static_cast<CustomServer*>(data); };
    info.get_url = [](void* data) { return static_cast<CustomServer*>(data)->server.c_str(); };
    info.get_key = [](void* data) { return static_cast<CustomServer*>(data)->key.c_str(); };
    obs_register_service(&info);
  }

  std::string server, key;
};

// The output's start and stop signals. The RTMP output starts once it has
// connected, on a thread of its own, and stops there when it cannot.
struct OutputWait {
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  bool stopped = false;
  long long code = 0;
};

void OnStart(void* data, calldata_t*) {
  auto* wait = static_cast<OutputWait*>(data);
  std::lock_guard<std::mutex> hold(wait->lock);
  wait->started = true;
  wait->changed.notify_all();
}

void OnStop(void* data, calldata_t* params) {
  auto* wait = static_cast<OutputWait*>(data);
  std::lock_guard<std::mutex> hold(wait->lock);
  wait->stopped = true;
  wait->code = calldata_int(params, "code");
  wait->changed.notify_all();
}

bool LoadModule(const std::string& binary, const std::string& data) {
  obs_module_t* module = nullptr;
  if (obs_open_module(&module, binary.c_str(), data.c_str()) != MODULE_SUCCESS) {
    fprintf(stderr, "cannot open %s\n", binary.c_str());
    return false;
  }
  if (!obs_init_module(module)) {
    fprintf(stderr, "%s did not initialise\n", binary.c_str());
    return false;
  }
  return true;
}

// A module may load and still lack a type: say which is missing, since
// libobs makes an output of an unknown type all the same, one that never starts.
bool OutputRegistered(const char* id, const char* module) {
  const char* each = nullptr;
  for (size_t i = 0; obs_enum_output_types(i, &each); ++i)
    if (strcmp(each, id) == 0) return true;
  fprintf(stderr, "%s registered no output %s\n", module, id);
  return false;
}

long PeakRssKib() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double CpuSeconds() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) out += digits[data[i] >> 4], out += digits[data[i] & 15];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fprintf(
        stderr,
        "usage: libobs_host --plugin-dir DIR --encoder ID (--out FILE | --rtmp rtmp://HOST[:PORT]/APP/KEY)\n"
        "                   [--size WxH] [--scale WxH] [--fps N] [--format NV12|I420|I444]\n"
        "                   [--colour-space 601|709|sRGB|2100PQ|2100HLG] [--range partial|full]\n"
        "                   [--seconds S] [--settings JSON] [--change-at S --change JSON]...\n"
        "                   [--dump-source FILE]\n");
    return 2;
  }
  std::string server, key;
  if (!options.rtmp.empty() && !SplitRtmpUrl(options.rtmp, &server, &key))
    return fprintf(stderr, "--rtmp %s is no rtmp://HOST[:PORT]/APP/KEY\n", options.rtmp.c_str()), 2;
  // OBS draws with EGL on X11: Xvfb gives the display, Mesa the renderer.
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  auto openDisplay = x11 ? reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay")) : nullptr;
  void* display = openDisplay ? openDisplay(nullptr) : nullptr;
  if (!display) return fprintf(stderr, "no X display (run under xvfb-run)\n"), 1;
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(display);
  if (!obs_startup("en-US", nullptr, nullptr)) return fprintf(stderr, "obs_startup failed\n"), 1;

  obs_audio_info audio = {48000, SPEAKERS_STEREO};
  obs_video_info video = {};
  video.graphics_module = "libobs-opengl";
  video.fps_num = options.fps;
  video.fps_den = 1;
  video.base_width = video.output_width = options.width;
  video.base_height = video.output_height = options.height;
  video.output_format = options.format;
  video.gpu_conversion = true;
  video.colorspace = options.colourSpace;
  video.range = options.range;
  video.scale_type = OBS_SCALE_BICUBIC;
  if (!obs_reset_audio(&audio)) return fprintf(stderr, "obs_reset_audio failed\n"), 1;
  if (obs_reset_video(&video) != OBS_VIDEO_SUCCESS) return fprintf(stderr, "obs_reset_video failed\n"), 1;

  const std::string system = "/usr/lib/x86_64-linux-gnu/obs-plugins/", data = "/usr/share/obs/obs-plugins/";
  if (!LoadModule(system + "obs-ffmpeg.so", data + "obs-ffmpeg") ||
      !LoadModule(system + "obs-x264.so", data + "obs-x264"))
    return 1;
  if (!options.rtmp.empty() && (!LoadModule(system + "obs-outputs.so", data + "obs-outputs") ||
                                !OutputRegistered("rtmp_output", "obs-outputs.so")))
    return 1;
  if (!options.pluginDir.empty() &&
      !LoadModule(options.pluginDir + "/64bit/obs-kestrel.so", options.pluginDir + "/data/obs-kestrel"))
    return 1;
  obs_post_load_modules();
  PatternSource::Register();
  CustomServer::Register();

  obs_data_t* sourceSettings = obs_data_create();
  obs_data_set_int(sourceSettings, "width", options.width);
  obs_data_set_int(sourceSettings, "height", options.height);
  obs_data_set_int(sourceSettings, "fps", options.fps);
  obs_data_set_string(sourceSettings, "dump", options.dumpSource.c_str());
  obs_source_t* source = obs_source_create("kestrel_test_pattern", "pattern", sourceSettings, nullptr);
  obs_set_output_source(0, source);

  obs_data_t* videoSettings = obs_data_create_from_json(options.settings.c_str());
  if (!videoSettings) return fprintf(stderr, "--settings is no JSON object\n"), 2;
  obs_encoder_t* videoEncoder =
      obs_video_encoder_create(options.encoder.c_str(), "video", videoSettings, nullptr);
  obs_encoder_t* audioEncoder = obs_audio_encoder_create("ffmpeg_aac", "audio", nullptr, 0, nullptr);
  if (!videoEncoder || !audioEncoder) return fprintf(stderr, "no encoder %s\n", options.encoder.c_str()), 1;
  if (options.scaleWidth) obs_encoder_set_scaled_size(videoEncoder, options.scaleWidth, options.scaleHeight);
  obs_encoder_set_video(videoEncoder, obs_get_video());
  obs_encoder_set_audio(audioEncoder, obs_get_audio());

  obs_data_t* outputSettings = obs_data_create();
  obs_data_t* serviceSettings = obs_data_create();
  obs_service_t* service = nullptr;
  obs_output_t* output = nullptr;
  if (options.rtmp.empty()) {
    obs_data_set_string(outputSettings, "path", options.out.c_str());
    output = obs_output_create("ffmpeg_muxer", "recording", outputSettings, nullptr);
  } else {
    obs_data_set_string(serviceSettings, "server", server.c_str());
    obs_data_set_string(serviceSettings, "key", key.c_str());
    service = obs_service_create("kestrel_custom_server", "server", serviceSettings, nullptr);
    output = obs_output_create("rtmp_output", "stream", outputSettings, nullptr);
    obs_output_set_service(output, service);
  }
  obs_output_set_video_encoder(output, videoEncoder);
  obs_output_set_audio_encoder(output, audioEncoder, 0);
  OutputWait wait;
  signal_handler_connect(obs_output_get_signal_handler(output), "start", OnStart, &wait);
  signal_handler_connect(obs_output_get_signal_handler(output), "stop", OnStop, &wait);

  int status = 0;
  std::string report;  // printed last, after libobs's own lines on standard output
  double cpuBefore = CpuSeconds();
  // What libobs, the renderer and the source hold before any encoder opens:
  // the peak above it is the output's, encoders and muxer.
  const long rssBefore = PeakRssKib();
  bool started = obs_output_start(output);
  if (started) {
    std::unique_lock<std::mutex> hold(wait.lock);
    wait.changed.wait_for(hold, std::chrono::seconds(30), [&] { return wait.started || wait.stopped; });
    started = wait.started && !wait.stopped;
  }
  if (!started) {
    const char* why = obs_output_get_last_error(output);
    report = std::string("{\"started\": false, \"stop_code\": ") + std::to_string(wait.code) +
             ", \"error\": \"" + (why ? why : "") + "\"}";
    status = 3;
  } else {
    // From here frames reach the output: the encoders are open. Their
    // header is theirs only while they are: OBS shuts them down as the
    // output stops, on a thread of its own.
    auto began = std::chrono::steady_clock::now();
    uint8_t* extra = nullptr;
    size_t extraSize = 0;
    obs_encoder_get_extra_data(videoEncoder, &extra, &extraSize);
    std::string header = Hex(extra, extraSize);
    for (const Options::Change& each : options.changes) {
      std::this_thread::sleep_until(began + std::chrono::duration<double>(each.at));
      obs_data_t* change = obs_data_create_from_json(each.json.c_str());
      obs_encoder_update(videoEncoder, change);
      obs_data_release(change);
    }
    std::this_thread::sleep_until(began + std::chrono::duration<double>(options.seconds));
    obs_output_stop(output);
    // OBS ends a recording within a second or two; an output that does not
    // end is a fault, told here rather than waited out.
    std::unique_lock<std::mutex> hold(wait.lock);
    if (!wait.changed.wait_for(hold, std::chrono::seconds(20), [&] { return wait.stopped; })) {
      fprintf(stderr, "the output did not stop within 20 s\n");
      fflush(stderr);
      _exit(1);
    }
    hold.unlock();
    char text[512];
    snprintf(text, sizeof text,
             "{\"started\": true, \"stop_code\": %lld, \"total_frames\": %u, \"skipped_frames\": %u, "
             "\"output_frames\": %d, \"dropped_frames\": %d, \"cpu_seconds\": %.3f",
             wait.code, video_output_get_total_frames(obs_get_video()),
             video_output_get_skipped_frames(obs_get_video()), obs_output_get_total_frames(output),
             obs_output_get_frames_dropped(output), CpuSeconds() - cpuBefore);
    report = text + std::string(", \"extra_data\": \"") + header + "\"";
  }

  obs_output_release(output);
  obs_service_release(service);
  obs_encoder_release(videoEncoder);
  obs_encoder_release(audioEncoder);
  obs_set_output_source(0, nullptr);
  obs_source_release(source);
  obs_data_release(outputSettings);
  obs_data_release(serviceSettings);
  obs_data_release(videoSettings);
  obs_data_release(sourceSettings);
  obs_shutdown();
  if (status == 0)
    report += ", \"max_rss_kib\": " + std::to_string(PeakRssKib()) +
              ", \"rss_before_output_kib\": " + std::to_string(rssBefore) + "}";
  printf("%s\n", report.c_str());
  return status;
}
