#include "options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <map>

namespace {

bool ParseSize(const std::string& text, int32_t* width, int32_t* height) {
  size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  try {
    size_t used = 0;
    long w = std::stol(text.substr(0, x), &used);
    if (used != x) return false;
    long h = std::stol(text.substr(x + 1), &used);
    if (used != text.size() - x - 1 || w <= 0 || h <= 0 || w > 1 << 16 || h > 1 << 16) return false;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ParseWhole(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *value = strtoll(text.c_str(), nullptr, 10);
  return true;
}

int64_t Gcd(int64_t a, int64_t b) {
  while (b) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

std::string Words(const PropertyOption& option) {
  std::string out;
  for (const PropertyName& name : option.names) out += (out.empty() ? "" : "|") + std::string(name.word);
  return out;
}

}  // namespace

bool ParseFrameRate(const std::string& text, int64_t* num, int64_t* den) {
  int64_t n = 0, d = 1;
  const size_t slash = text.find('/'), dot = text.find('.');
  if (slash != std::string::npos) {
    if (!ParseWhole(text.substr(0, slash), &n) || !ParseWhole(text.substr(slash + 1), &d)) return false;
  } else if (dot != std::string::npos) {
    // A decimal is taken exactly: 29.97 is 2997/100, not 30000/1001.
    const std::string whole = text.substr(0, dot), fraction = text.substr(dot + 1);
    int64_t w = 0, f = 0;
    if ((!whole.empty() && !ParseWhole(whole, &w)) || !ParseWhole(fraction, &f) || fraction.size() > 6)
      return false;
    for (size_t i = 0; i < fraction.size(); ++i) d *= 10;
    n = w * d + f;
  } else if (!ParseWhole(text, &n)) {
    return false;
  }
  if (n <= 0 || d <= 0 || n > 1000 * d) return false;
  const int64_t g = Gcd(n, d);
  *num = n / g;
  *den = d / g;
  return true;
}

int32_t DefaultTargetKbps(int32_t width, int32_t height, int64_t rateNum, int64_t rateDen) {
  if (rateNum <= 0 || rateDen <= 0) return 41;
  const double kbps = static_cast<double>(width) * height * rateNum / rateDen / 10000.0;
  return kbps < 41 ? 41 : kbps > 65535 ? 65535 : static_cast<int32_t>(std::lround(kbps));
}

ParseOutcome ParseCommandLine(int argc, char** argv, Options* options) {
  CLI::App app{
      "Encodes raw video to H.264 through the Kestrel library, as a raw stream or in MP4, MOV, Matroska or "
      "MPEG-TS.\n"
      "Input is a Y4M stream, raw YUY2/NV12 frames (--size, --fps) or, by default, a moving test pattern.\n"
      "Ctrl-C (or SIGTERM) stops the recording and keeps every frame coded so far; a second one aborts.",
      "kestrel-encode"};
  app.add_flag("--version", options->showVersion,
               "the versions of this program, the library, the runtime and libx264");
  // An option given twice keeps its last value, as people expect from
  // commands they extend at the end.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::string size, format, fps, container, positional;
  bool yes = false, never = false;
  app.add_option("-i,--input", options->input,
                 "Y4M or raw input file, '-' for standard input (default: the built-in pattern)");
  app.add_option("input", positional, "the input, as with -i");
  app.add_option("-o,--output", options->output,
                 "output file, '-' for standard output; .mp4 .mov .mkv .ts get that container, anything else "
                 "(.h264, .264) raw H.264");
  app.add_option("--container", container,
                 "h264|mp4|mov|mkv|ts, whatever the output's name (default: from the extension; "
                 "standard output: h264)");
  app.add_flag("-y", yes, "overwrite an output file that exists (default: refuse)");
  app.add_flag("-n", never, "never overwrite an output file that exists");
  app.add_option("--size", size,
                 "picture size WxH (raw input and the pattern; default 1280x720 for the pattern)");
  app.add_option(
      "--fps", fps,
      "frame rate, e.g. 25, 29.97 or 30000/1001 (raw input and the pattern; default 30 for the pattern)");
  app.add_option("--format", format, "raw/pattern layout: yuy2|nv12 (default yuy2)");
  app.add_option("--frames", options->frames,
                 "encode at most N frames (default: all; the pattern: 10 seconds)");
  app.add_option("--library", options->library, "path of libKestrel_x64.so (default: next to this program)");
  app.add_option("--stats-json", options->statsJson, "write a JSON report with per-frame sizes to FILE");
  app.add_flag("-q,--quiet", options->quiet, "no progress line");

  std::map<const PropertyOption*, std::string> typed;
  for (const PropertyOption& p : PropertyOptions()) {
    std::string help = p.help;
    if (!p.names.empty()) help += ": " + Words(p);
    if (SameKey(p.key, H264PropTargetKbps) || SameKey(p.key, H264PropMaxKbps)) help += "; also 4000k or 4M";
    help += " (default: " + p.byDefault + ")";
    app.add_option(std::string("--") + p.option, typed[&p], help);
  }
  app.add_option(
      "--aspect", options->aspectText,
      "display aspect ratio W:H, both terms positive (default: from the input, else square pixels)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return ParseOutcome::kExitSuccess;
  } catch (const CLI::ParseError& e) {
    fprintf(stderr, "kestrel-encode: %s\n", e.what());
    fprintf(stderr, "Run with --help for more information.\n");
    return ParseOutcome::kUsageError;
  }
  if (options->showVersion) return ParseOutcome::kRun;

  auto fail = [](const std::string& message) {
    fprintf(stderr, "kestrel-encode: %s\n", message.c_str());
    return ParseOutcome::kUsageError;
  };
  if (!positional.empty()) {
    if (app.count("--input")) return fail("give the input once: -i " + options->input + " or " + positional);
    options->input = positional;
  }
  if (!app.count("--output")) return fail("no output: give -o FILE (or -o - for standard output)");
  if (yes && never) return fail("-y and -n contradict each other");
  options->overwrite = yes ? Overwrite::kYes : never ? Overwrite::kNever : Overwrite::kRefuse;
  if (app.count("--container")) {
    if (!ContainerFromWord(container, &options->container))
      return fail("--container " + container + ": accepted: h264, mp4, mov, mkv or ts");
    options->containerGiven = true;
  } else if (options->output != "-") {
    options->container = ContainerForPath(options->output);
  }
  if (!size.empty() && !ParseSize(size, &options->width, &options->height))
    return fail("--size " + size + ": expected WxH, for example 1280x720");
  if (app.count("--fps") && !ParseFrameRate(fps, &options->fpsNum, &options->fpsDen))
    return fail("--fps " + fps +
                ": expected a frame rate above 0 and at most 1000, for example 25, 29.97 or 30000/1001");
  if (!format.empty()) {
    if (format == "yuy2")
      options->layout = PixelLayout::kYuy2;
    else if (format == "nv12")
      options->layout = PixelLayout::kNv12;
    else
      return fail("--format " + format + ": accepted: yuy2 or nv12");
    options->layoutGiven = true;
  }
  if (app.count("--frames") && options->frames < 1) return fail("--frames: expected 1 or more");
  for (const PropertyOption& p : PropertyOptions()) {
    if (!app.count(std::string("--") + p.option)) continue;
    const std::string& text = typed[&p];
    PropertyRequest request{&p, text, 0};
    if (!ParsePropertyValue(p, text, &request.value))
      return fail(std::string("--") + p.option + " " + text + ": accepted: " + p.accepted);
    options->properties.push_back(request);
  }
  if (app.count("--aspect")) {
    if (!ParseRatioText(options->aspectText, &options->aspectWidth, &options->aspectHeight))
      return fail("--aspect " + options->aspectText + ": expected W:H, for example 16:9");
    if (options->aspectWidth <= 0 || options->aspectHeight <= 0)
      return fail("--aspect " + options->aspectText + ": both terms must be positive, for example 16:9");
    options->aspectGiven = true;
  }
  return ParseOutcome::kRun;
}
