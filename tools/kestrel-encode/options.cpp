#include "options.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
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

std::string Words(const PropertyOption& option) {
  std::string out;
  for (const PropertyName& name : option.names) out += (out.empty() ? "" : "|") + std::string(name.word);
  return out;
}

}  // namespace

ParseOutcome ParseCommandLine(int argc, char** argv, Options* options) {
  CLI::App app{
      "Encodes raw video to an H.264 elementary stream through the Kestrel library.\n"
      "Input is a Y4M stream, raw YUY2/NV12 frames (--size, --fps) or, by default, a moving test pattern.",
      "kestrel-encode"};
  app.set_version_flag("--version", "kestrel-encode 0.1.0");
  // An option given twice keeps its last value, as people expect from
  // commands they extend at the end.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  std::string size, format;
  app.add_option("-i,--input", options->input,
                 "Y4M or raw input file, '-' for standard input (default: the built-in pattern)");
  app.add_option("-o,--output", options->output, "H.264 output file, '-' for standard output")->required();
  app.add_option("--size", size,
                 "picture size WxH (raw input and the pattern; default 1280x720 for the pattern)");
  app.add_option("--fps", options->fps, "frame rate (raw input and the pattern; default 30 for the pattern)");
  app.add_option("--format", format, "raw/pattern layout: yuy2|nv12 (default yuy2)");
  app.add_option("--frames", options->frames, "encode at most N frames (the pattern: default 10 seconds)");
  app.add_option("--library", options->library, "path of libKestrel_x64.so (default: next to this program)");
  app.add_option("--stats-json", options->statsJson, "write a JSON report with per-frame sizes to FILE");
  app.add_flag("-q,--quiet", options->quiet, "no progress line");

  std::map<const PropertyOption*, std::string> typed;
  for (const PropertyOption& p : PropertyOptions()) {
    std::string help = p.help;
    if (!p.names.empty()) help += ": " + Words(p);
    app.add_option(std::string("--") + p.option, typed[&p], help);
  }
  app.add_option("--aspect", options->aspectText, "display aspect ratio W:H (default: from the input)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return ParseOutcome::kExitSuccess;
  } catch (const CLI::CallForVersion& e) {
    app.exit(e);
    return ParseOutcome::kExitSuccess;
  } catch (const CLI::ParseError& e) {
    fprintf(stderr, "kestrel-encode: %s\n", e.what());
    fprintf(stderr, "Run with --help for more information.\n");
    return ParseOutcome::kUsageError;
  }

  auto fail = [](const std::string& message) {
    fprintf(stderr, "kestrel-encode: %s\n", message.c_str());
    return ParseOutcome::kUsageError;
  };
  if (!size.empty() && !ParseSize(size, &options->width, &options->height))
    return fail("--size " + size + ": expected WxH, for example 1280x720");
  if (app.count("--fps") && !(options->fps > 0 && options->fps <= 1000))
    return fail("--fps: expected a frame rate above 0, for example 29.97");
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
    options->aspectGiven = true;
  }
  return ParseOutcome::kRun;
}
