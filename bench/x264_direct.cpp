// x264_direct: the shortest honest path from raw frames to H.264 without
// Kestrel. It converts YUY2 with libyuv and feeds libx264's own API, so the
// comparison shows what the library, the dispatcher and the runtime cost on
// top of the encoder itself.
//
//   x264_direct -i in.yuv -o out.h264 --size 1920x1080 --fps 30 --format yuy2
//               [--frames N] [--preset P] [--tune T] [--profile P]
//               [--param key=value ...]
//
// --param takes the option names of x264_param_parse (those of the x264
// command line without the dashes), so one list of settings drives this
// program, the x264 command line and ffmpeg's -x264-params alike.
#include <libyuv/planar_functions.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "bench/bench_args.h"

namespace {

// Holds the command line settings, with the defaults that apply when an option is absent. A
// negative frames reads to the end of the input, while 0 encodes nothing.
struct Options {
  std::string input;
  std::string output;
  int width = 0;
  int height = 0;
  int fpsNum = 30;
  int fpsDen = 1;
  bool yuy2 = true;
  long frames = -1;
  std::string preset = "medium";
  std::string tune;
  std::string profile;
  std::vector<std::pair<std::string, std::string>> params;
};

int Usage(const char* why) {
  return kestrel_bench::Usage("x264_direct", why,
                              "-i IN -o OUT --size WxH [--fps N[/D]] [--format yuy2|nv12]\n"
                              "                   [--frames N] [--preset P] [--tune T] [--profile P]\n"
                              "                   [--param key=value ...]\n");
}

// Fills *opt and returns false when an option does not parse or a required one is missing. For
// --fps, "30000/1001" sets both numbers, while "25" matches only the first and leaves fpsDen as it
// was.
bool ParseArgs(int argc, char** argv, Options* opt) {
  using namespace kestrel_bench;
  const bool parsed = ParseOptions(
      argc, argv,
      {{"-i", [&](const char* v) { return TakeText(v, &opt->input); }},
       {"-o", [&](const char* v) { return TakeText(v, &opt->output); }},
       {"--size", [&](const char* v) { return TakeSize(v, &opt->width, &opt->height); }},
       {"--fps", [&](const char* v) { return sscanf(v, "%d/%d", &opt->fpsNum, &opt->fpsDen) >= 1; }},
       {"--format",
        [&](const char* v) {
          int yuy2 = 1;
          if (!TakeChoice(v, {{"yuy2", 1}, {"nv12", 0}}, &yuy2)) return false;
          opt->yuy2 = yuy2 != 0;
          return true;
        }},
       {"--frames", [&](const char* v) { return TakeLong(v, &opt->frames); }},
       {"--preset", [&](const char* v) { return TakeText(v, &opt->preset); }},
       {"--tune", [&](const char* v) { return TakeText(v, &opt->tune); }},
       {"--profile", [&](const char* v) { return TakeText(v, &opt->profile); }},
       {"--param", [&](const char* v) {
          // The split is at the first '=', so a value may itself contain one. The pairs stay in a
          // list and reach x264 in command line order, repeats included.
          const char* eq = strchr(v, '=');
          if (!eq) return false;
          opt->params.emplace_back(std::string(v, eq), std::string(eq + 1));
          return true;
        }}});
  if (!parsed) return false;
  return !opt->input.empty() && !opt->output.empty() && opt->width > 0 && opt->height > 0 &&
         opt->fpsNum > 0 && opt->fpsDen > 0;
}

// Reads the monotonic clock, so a change of the system time during a run cannot distort the
// measured duration.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Writes one call's output with a single fwrite starting at the first payload, and adds its size
// to *total. A size of 0 means the encoder returned nothing yet, so nals is not touched; callers
// test for negative sizes first, because this function would report them as success.
bool WriteNals(FILE* out, x264_nal_t* nals, int count, int bytes, long* total) {
  if (bytes <= 0) return true;
  // x264 lays the NAL payloads of one call out back to back.
  if (fwrite(nals[0].p_payload, 1, bytes, out) != static_cast<size_t>(bytes)) return false;
  (void)count;
  *total += bytes;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, &opt)) return Usage("bad arguments");
  // The OR has its lowest bit set if either size is odd. NV12 keeps one chroma pair for each 2x2
  // block of luma, so both must be even.
  if ((opt.width | opt.height) & 1) return Usage("width and height must be even");

  x264_param_t param;
  // This fills the whole structure, so it has to run before any field is set below.
  if (x264_param_default_preset(&param, opt.preset.c_str(), opt.tune.empty() ? nullptr : opt.tune.c_str()) <
      0) {
    return Usage("unknown preset or tune");
  }
  param.i_width = opt.width;
  param.i_height = opt.height;
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = opt.fpsNum;
  param.i_fps_den = opt.fpsDen;
  // The time base is the inverse of the frame rate, so one tick is one picture and the frame
  // counter can serve as the timestamp. At 30000/1001, picture 30000 falls at 30000 * 1001 / 30000
  // = 1001 seconds.
  param.i_timebase_num = opt.fpsDen;
  param.i_timebase_den = opt.fpsNum;
  // The output is a bare stream without a container, so it needs start codes between NAL units and
  // parameter sets repeated at keyframes.
  param.b_annexb = 1;
  param.b_repeat_headers = 1;
  param.i_log_level = X264_LOG_WARNING;
  // Applied after the preset and the fields above, so that a --param can override them.
  for (const auto& kv : opt.params) {
    if (x264_param_parse(&param, kv.first.c_str(), kv.second.c_str()) != 0) {
      fprintf(stderr, "x264_direct: x264 refused %s=%s\n", kv.first.c_str(), kv.second.c_str());
      return 2;
    }
  }
  // The profile comes last because it constrains the settings gathered so far; applied earlier, a
  // later --param could undo it.
  if (!opt.profile.empty() && x264_param_apply_profile(&param, opt.profile.c_str()) < 0) {
    return Usage("profile does not fit the settings");
  }

  FILE* in = fopen(opt.input.c_str(), "rb");
  if (!in) return Usage("cannot open the input");
  FILE* out = fopen(opt.output.c_str(), "wb");
  if (!out) return Usage("cannot open the output");

  const size_t lumaSize = static_cast<size_t>(opt.width) * opt.height;
  // YUY2 takes 2 bytes per pixel and NV12 takes 1.5: at 1920x1080 that is 4147200 or 3110400 bytes
  // per picture.
  const size_t frameBytes = opt.yuy2 ? lumaSize * 2 : lumaSize * 3 / 2;
  std::vector<uint8_t> raw(frameBytes);
  std::vector<uint8_t> nv12(lumaSize * 3 / 2);

  // The timed span covers opening the encoder, reading, converting, encoding, writing, draining
  // and closing.
  const double start = Now();
  x264_t* encoder = x264_encoder_open(&param);
  if (!encoder) {
    fprintf(stderr, "x264_direct: x264_encoder_open failed\n");
    return 1;
  }

  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  // NV12 input is encoded straight from the read buffer, without a copy. Both buffers hold the
  // luma plane followed directly by interleaved chroma, so the same plane offsets fit either.
  uint8_t* source = opt.yuy2 ? nv12.data() : raw.data();
  pic.img.plane[0] = source;
  pic.img.plane[1] = source + lumaSize;
  pic.img.i_stride[0] = opt.width;
  // A chroma row holds width / 2 pairs of 2 bytes, hence the same stride as luma.
  pic.img.i_stride[1] = opt.width;

  x264_picture_t picOut;
  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  long framesIn = 0;
  long framesOut = 0;
  long bytes = 0;
  long maxDelay = 0;  // pictures held inside libx264, the encoder's own latency
  int status = 0;
  while (opt.frames < 0 || framesIn < opt.frames) {
    // A partial picture at the end of the file is dropped and ends the loop like a normal end of
    // input.
    if (fread(raw.data(), 1, frameBytes, in) != frameBytes) break;
    if (opt.yuy2) {
      libyuv::YUY2ToNV12(raw.data(), opt.width * 2, nv12.data(), opt.width, nv12.data() + lumaSize, opt.width,
                         opt.width, opt.height);
    }
    pic.i_pts = framesIn++;
    int size = x264_encoder_encode(encoder, &nals, &nalCount, &pic, &picOut);
    if (size < 0 || !WriteNals(out, nals, nalCount, size, &bytes)) {
      status = 1;
      break;
    }
    if (size > 0) ++framesOut;
    // If the first output arrives during the fourth call, the third leaves 3 in and 0 out, and the
    // fourth 4 in and 1 out, so the delay is 3.
    if (framesIn - framesOut > maxDelay) maxDelay = framesIn - framesOut;
  }
  // A null picture asks x264 for the pictures it still holds. After an error the drain is skipped.
  while (status == 0 && x264_encoder_delayed_frames(encoder) > 0) {
    int size = x264_encoder_encode(encoder, &nals, &nalCount, nullptr, &picOut);
    if (size < 0 || !WriteNals(out, nals, nalCount, size, &bytes)) {
      status = 1;
      break;
    }
    if (size > 0) ++framesOut;
  }
  x264_encoder_close(encoder);
  const double seconds = Now() - start;

  // Buffered data may reach the disk only here, so a failed close counts as a failed write.
  if (fclose(out) != 0) status = 1;
  fclose(in);
  if (framesOut != framesIn) status = 1;
  fprintf(stderr, "x264_direct: %ld frames in, %ld out, %ld bytes, %.3f s, %.2f fps, delay %ld frames\n",
          framesIn, framesOut, bytes, seconds, seconds > 0 ? framesIn / seconds : 0.0, maxDelay);
  return status;
}
