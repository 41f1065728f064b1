#include "tools/kestrel-encode/options.h"

#include <stdio.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "config/format_limits.h"
#include "tools/kestrel-encode/rational.h"

namespace kestrel_encode {
namespace {

// x264's and ffmpeg's options that have no counterpart here, and what comes
// nearest; each is refused with one line rather than taken as a mistake.
struct Unavailable {
  // The first name is the one shown in the help's footer. "--crf -crf" ends up as one parser
  // option, since both register as --crf, while "--vbv-bufsize -bufsize" makes two.
  const char* names;  // as typed, separated by spaces
  const char* nearest;
};

constexpr Unavailable kUnavailable[] = {
    {"--qp -qp", "no constant quantiser; nearest: --crf, a constant quality"},
    {"--threads -threads", "the runtime sets its threads from the cores; nearest: --speed"},
    {"--vbv-bufsize -bufsize",
     "the buffer holds one second of the maximum rate (half a second under --rc cbr); nearest: --maxrate"},
};

// x264's tunes (its --tune, ffmpeg's -tune). Only zerolatency sets what the
// library has rows for: the lowest latency and no B frames; the others tune
// the psychovisual and decoding trade-offs that --speed sets here.
constexpr char kTuneNames[] = "--tune -tune";
constexpr const char* kX264Tunes[] = {"film", "animation",  "grain",       "stillimage", "psnr",
                                      "ssim", "fastdecode", "zerolatency", "touhou"};

// What the tool does with a row beyond setting it, for its help.
struct ToolNote {
  const GUID* key;
  const char* text;
};

constexpr ToolNote kToolNotes[] = {
    {&H264PropQuality, "given without --rc, it implies --rc crf, as x264's --crf does"},
    {&H264PropQualityMaxKbps, "given without --rc, it implies --rc crf"},
    {&H264PropColourRange, "auto takes a Y4M header's XCOLORRANGE, as x264's auto does"},
};

// The raw layouts by the names ffmpeg (pix_fmt) and x264 (--input-csp) use.
constexpr struct {
  // Compared exactly as typed, so capitals are refused. Several words may lead to one layout.
  const char* word;
  PixelLayout layout;
} kLayoutWords[] = {{"yuy2", PixelLayout::kYuy2},
                    {"yuyv", PixelLayout::kYuy2},
                    {"yuyv422", PixelLayout::kYuy2},
                    {"nv12", PixelLayout::kNv12}};

// ffmpeg's names are long names behind one dash ("-b:v", "-bufsize"),
// which the parser would read as a short option with a value.
bool SingleDashLong(const std::string& name) {
  // "-crf" and "-b:v" qualify; "-g" is too short and "--gop" has its second dash.
  return name.size() > 2 && name[0] == '-' && name[1] != '-';
}

// What the parser registers for a name as typed: ffmpeg's become long names,
// with the ':' the parser keeps for values turned into '_'.
std::string Registered(const std::string& typed) {
  if (!SingleDashLong(typed)) return typed;
  // One more dash makes it long: "-bufsize" becomes "--bufsize", and "-b:v" becomes "--b_v".
  // Rewritten uses this same function, so what is typed and what is registered cannot drift apart.
  std::string name = "-" + typed;
  for (char& c : name)
    if (c == ':') c = '_';
  return name;
}

// One thing typed by several names (--gop, --keyint, -g): each name is an
// option of its own, so that two names at once, which contradict each
// other, can be told from one name given twice, which keeps the last.
class NamedValue {
 public:
  // optional: the name may come without a value; hidden: not in --help.
  void Add(CLI::App& app, const std::vector<std::string>& names, const std::string& help,
           bool optional = false, bool hidden = false) {
    for (const std::string& name : names) {
      const std::string registered = Registered(name);
      bool known = false;
      for (const Name& n : this->names) known = known || n.registered == registered;
      if (known) continue;  // "-refs" is "--refs"
      this->names.push_back({name, registered, nullptr, std::make_unique<std::string>()});
      Name& n = this->names.back();
      n.option = app.add_option(registered, *n.value, help);
      if (optional) n.option->expected(0, 1);
      if (this->names.size() > 1 || hidden) n.option->group("");  // named in the first one's help
    }
  }
  // False with *error set when two of the names were given.
  bool Resolve(std::string* name, std::string* value, std::string* error) const {
    const Name* given = nullptr;
    for (const Name& n : names) {
      if (!n.option->count()) continue;
      if (given) {
        *error = given->typed + " and " + n.typed + " set the same thing; give one of them";
        return false;
      }
      given = &n;
    }
    if (given) {
      *name = given->typed;
      *value = *given->value;
    }
    return true;
  }

 private:
  struct Name {
    std::string typed;
    std::string registered;
    // Owned by the CLI::App, so it must not be used after the app is gone.
    CLI::Option* option;
    std::unique_ptr<std::string> value;
  };
  std::vector<Name> names;
};

// The parser with every option bound.
struct CommandLine {
  CLI::App app{
      "Encodes raw video to H.264 through the Kestrel library, as a raw stream or in MP4, MOV, Matroska or "
      "MPEG-TS.\n"
      "Input is a Y4M stream or raw YUY2/NV12 frames (--size, --fps), from a file or standard input (-i -), "
      "or the built-in moving test pattern (--pattern).\n"
      "Ctrl-C (or SIGTERM) stops the recording and keeps every frame coded so far; a second one aborts.",
      "kestrel-encode"};
  std::string positional, container, fps, aspect;
  bool yes = false, never = false;
  NamedValue size, format;
  std::vector<NamedValue> properties;  // one per PropertyOptions() entry
  NamedValue ratio;                    // --aspect
  NamedValue tune;
  std::vector<NamedValue> unavailable;
  std::vector<std::string> keyFrames, rateChanges;  // each as typed, every time given

  // The parser is bound to the members of this object and to the fields of the given Options, so
  // both must stay where they are until parsing is over.
  explicit CommandLine(Options* options);
};

CommandLine::CommandLine(Options* o)
    : properties(PropertyOptions().size()), unavailable(std::size(kUnavailable)) {
  app.add_flag("--version", o->showVersion,
               "the versions of this program, the library, the runtime and libx264");
  // An option given twice keeps its last value, as people expect from
  // commands they extend at the end.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("-i,--input", o->input, "Y4M or raw input file, '-' for standard input");
  app.add_option("input", positional, "the input, as with -i");
  app.add_flag("--pattern", o->pattern, "encode the built-in moving test pattern instead of an input");
  app.add_option("-o,--output", o->output,
                 "output file, '-' for standard output; .mp4 .mov .mkv .ts get that container, .h264, .264 "
                 "and names without an extension raw H.264");
  app.add_option("--container", container,
                 "h264|mp4|mov|mkv|ts, whatever the output's name (default: from the extension; "
                 "standard output: h264)");
  app.add_flag("-y", yes, "overwrite an output file that exists (default: refuse)");
  app.add_flag("-n", never, "never overwrite an output file that exists");
  size.Add(
      app, {"--size", "--input-res"},
      "picture size WxH (raw input and the pattern; default 1280x720 for the pattern) (also --input-res)");
  app.add_option(
      "--fps", fps,
      "frame rate, e.g. 25, 29.97 or 30000/1001 (raw input and the pattern; default 30 for the pattern)");
  format.Add(app, {"--format", "--input-csp"},
             "raw/pattern layout: yuy2|nv12, also yuyv and yuyv422 (default yuy2) (also --input-csp)");
  app.add_option("--frames", o->frames, "encode at most N frames (default: all; the pattern: 10 seconds)");
  app.add_option("--library", o->library, "path of libKestrel_x64.so (default: next to this program)");
  app.add_option("--stats-json", o->statsJson, "write a JSON report with per-frame sizes to FILE");
  app.add_flag("-q,--quiet", o->quiet, "print only errors");
  const std::vector<PropertyOption>& options = PropertyOptions();
  for (size_t i = 0; i < options.size(); ++i) {
    std::string help = PropertyHelp(*options[i].row);
    for (const ToolNote& note : kToolNotes)
      if (FindProperty(note.key) == options[i].row) help += std::string("; ") + note.text;
    properties[i].Add(app, options[i].names, help);
  }
  ratio.Add(app, {"--aspect"},
            "display aspect ratio W:H, both terms positive (default: from the input, else square pixels)");
  tune.Add(
      app, kestrel_client::SplitNames(kTuneNames),
      "zerolatency, x264's tune for live pictures: --latency lowest, and no B frames unless --bframes is "
      "given; x264's other tunes are not available (also -tune) (default: none)");
  // Lists that grow each time they are given, one value at a time, so that
  // an input named after them stays the input.
  for (const auto& [name, values, help] :
       {std::tuple{
            "--keyframes", &keyFrames,
            "frame numbers coded as IDR pictures, e.g. 0,90,250; may be given more than once (default: "
            "the GOP's alone)"},
        std::tuple{"--bitrate-at", &rateChanges,
                   "FRAME:KBPS, the target bit rate from that frame on (the maximum follows it as --maxrate "
                   "says); once per change (default: none)"}})
    app.add_option(name, *values, help)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->expected(1)
        ->allow_extra_args(false);
  for (size_t i = 0; i < std::size(kUnavailable); ++i)
    unavailable[i].Add(app, kestrel_client::SplitNames(kUnavailable[i].names), "not available here", true,
                       true);
  std::string names;
  for (const Unavailable& u : kUnavailable)
    names += (names.empty() ? "" : ", ") + kestrel_client::SplitNames(u.names)[0];
  app.footer("x264's and ffmpeg's " + names + " have no counterpart; each says what comes nearest.");
}

bool ParseSize(const std::string& text, int32_t* width, int32_t* height) {
  size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  // stol throws when it finds no number or one out of range, which counts as a plain refusal.
  try {
    size_t used = 0;
    long w = std::stol(text.substr(0, x), &used);
    if (used != x) return false;
    long h = std::stol(text.substr(x + 1), &used);
    // The number must use up the rest of the text: in "1280x720" the x is at 4 and 8 - 4 - 1
    // leaves 3 characters, all used, while "1280x720p" leaves one over. Sides up to 65536 pass
    // here; the library's own limits are tested once the source is open.
    if (used != text.size() - x - 1 || w <= 0 || h <= 0 || w > 1 << 16 || h > 1 << 16) return false;
    *width = static_cast<int32_t>(w);
    *height = static_cast<int32_t>(h);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool ParseWhole(const std::string& text, int64_t* value) {
  // Twelve digits stay far below the range of strtoll. Accepting digits alone also keeps out the
  // signs and leading spaces that strtoll would let through.
  if (text.empty() || text.size() > 12) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *value = strtoll(text.c_str(), nullptr, 10);
  return true;
}

ParseOutcome Fail(const std::string& message) {
  fprintf(stderr, "kestrel-encode: %s\n", message.c_str());
  return ParseOutcome::kUsageError;
}

// The names of x264 and ffmpeg that have no counterpart: the first is the
// news, before anything else of the command line.
bool RefuseUnavailable(const CommandLine& line, std::string* error) {
  // The search follows the table, not the command line: if both --threads and --crf were typed,
  // --crf is the one reported.
  for (size_t i = 0; i < line.unavailable.size(); ++i) {
    std::string name, value;
    if (!line.unavailable[i].Resolve(&name, &value, error)) return false;
    if (name.empty()) continue;
    *error = name + ": not available: " + kUnavailable[i].nearest;
    return false;
  }
  return true;
}

bool TakeProperties(const CommandLine& line, Options* o, std::string* error) {
  const std::vector<PropertyOption>& options = PropertyOptions();
  for (size_t i = 0; i < options.size(); ++i) {
    const PropertyRow& row = *options[i].row;
    PropertyRequest request{&row, "", "", 0};
    if (!line.properties[i].Resolve(&request.name, &request.text, error)) return false;
    // A setting that was not typed gets no request at all, which is how RequestFor can later tell
    // it from one typed with its default value.
    if (request.name.empty()) continue;
    if (!ParsePropertyValue(row, request.text, &request.value)) {
      *error = request.name + " " + request.text + ": accepted: " + row.accepted;
      return false;
    }
    o->properties.push_back(request);
  }
  std::string name, text;
  if (!line.ratio.Resolve(&name, &text, error)) return false;
  if (name.empty()) return true;
  // One option sets two properties, so its terms are parsed together and checked before either is
  // stored.
  int32_t terms[2] = {0, 0};
  if (!ParseRatioText(text, &terms[0], &terms[1]))
    return *error = name + " " + text + ": expected W:H, for example 16:9", false;
  if (terms[0] <= 0 || terms[1] <= 0)
    return *error = name + " " + text + ": both terms must be positive, for example 16:9", false;
  const std::vector<const PropertyRow*> rows = RatioRows();
  // "16:9" becomes two requests, 16 for the first row and 9 for the second, both with the name and
  // text as typed so that messages can quote them.
  for (size_t i = 0; i < rows.size() && i < 2; ++i) o->properties.push_back({rows[i], name, text, terms[i]});
  return true;
}

// x264's --crf chooses its rate control: here the constant quality's rows
// imply --rc crf where --rc is not given. A rate the rate control in force
// would not use is refused rather than left unused.
bool ChooseRateControl(Options* o, std::string* error) {
  const PropertyRow* rc = FindProperty(&H264PropRCMode);
  if (!rc) return true;
  // Copies: the list may grow below.
  std::optional<PropertyRequest> quality, rate, mode;
  for (const PropertyRequest& p : o->properties) {
    if (ImpliesConstantQuality(*p.row)) {
      if (!quality) quality = p;
    } else if (p.row->kind == PropertyKind::kRate) {
      if (!rate) rate = p;
    } else if (p.row == rc) {
      mode = p;
    }
  }
  if (!mode && !quality) return true;
  if (!mode) {
    mode = PropertyRequest{rc, quality->name, quality->text, H264RCModeCRF};
    o->properties.push_back(*mode);
  }
  const std::string modeText = mode->name + " " + mode->text;
  if (mode->value != H264RCModeCRF && quality)
    return *error = quality->name + " " + quality->text + " is for --rc crf, and " + modeText +
                    " holds a bit rate; give one of them",
           false;
  if (mode->value == H264RCModeCRF && rate)
    return *error = rate->name + " " + rate->text + ": " + modeText +
                    " codes at a constant quality, with no bit rate to hold; cap it with --crf-maxrate",
           false;
  return true;
}

// The changes made as the encode goes, checked against the rates given: a
// constant quality has no bit rate to change, and a target above a maximum
// given would lift the maximum with it.
bool TakeSchedule(const CommandLine& line, Options* o, std::string* error) {
  for (const std::string& text : line.keyFrames)
    if (!AddKeyFrames(text, &o->schedule, error)) return false;
  const PropertyRow* target = FindProperty(&H264PropTargetKbps);
  const PropertyRow* maximum = FindProperty(&H264PropMaxKbps);
  const PropertyRow* rc = FindProperty(&H264PropRCMode);
  if (line.rateChanges.empty() || !target || !maximum || !rc) return true;
  for (const std::string& text : line.rateChanges)
    if (!AddRateChange(text, *target, &o->schedule, error)) return false;
  const RateChange& first = o->schedule.rates.front();
  const PropertyRequest* mode = RequestFor(*o, *rc);
  if (mode && mode->value == H264RCModeCRF)
    return *error = first.typed + ": " + mode->name + " " + mode->text +
                    " codes at a constant quality, with no bit rate to change",
           false;
  const PropertyRequest* cap = RequestFor(*o, *maximum);
  for (const RateChange& change : o->schedule.rates)
    if (cap && change.kbps > cap->value)
      return *error = change.typed + ": above " + cap->name + " " + cap->text +
                      ", the maximum for the whole run; give a higher maximum, or none to have it follow "
                      "each target",
             false;
  return true;
}

// --tune zerolatency as x264 sets it, where the library has rows for it.
bool TakeTune(const CommandLine& line, Options* o, std::string* error) {
  std::string name, text;
  if (!line.tune.Resolve(&name, &text, error)) return false;
  if (name.empty()) return true;
  const std::string typed = name + " " + text;
  std::istringstream words(text);
  for (std::string word; std::getline(words, word, ',');) {
    if (word == "zerolatency") continue;
    bool x264s = false;
    for (const char* tune : kX264Tunes) x264s = x264s || word == tune;
    *error = x264s
                 ? typed + ": not available: x264's " + word +
                       " tunes settings that follow --speed here; taken: zerolatency (--latency lowest, and "
                       "no B frames unless --bframes is given)"
                 : typed + ": accepted: zerolatency (x264's other tunes are not available)";
    return false;
  }
  if (text.empty() || text.back() == ',') return *error = typed + ": accepted: zerolatency", false;
  const PropertyRow* latency = FindProperty(&H264PropLatency);
  const PropertyRow* bFrames = FindProperty(&H264PropBFrames);
  if (!latency || !bFrames) return true;
  if (const PropertyRequest* asked = RequestFor(*o, *latency)) {
    if (asked->value != H264LatencyLowest)
      return *error = typed + " and " + asked->name + " " + asked->text +
                      " contradict each other; give one of them",
             false;
  } else {
    o->properties.push_back({latency, name, text, H264LatencyLowest});
  }
  if (!RequestFor(*o, *bFrames)) o->properties.push_back({bFrames, name, text, 0});
  return true;
}

bool TakeInputShape(const CommandLine& line, Options* o, std::string* error) {
  std::string name, text;
  if (!line.size.Resolve(&name, &text, error)) return false;
  if (!name.empty() && !ParseSize(text, &o->width, &o->height))
    return *error = name + " " + text + ": expected WxH, for example 1280x720", false;
  // --fps is a plain option with a single name, so its count shows whether it was given. The limit
  // is kept in hundredths of a frame per second, hence the division by 100 in the message.
  if (line.app.count("--fps") && !ParseFrameRate(line.fps, &o->fpsNum, &o->fpsDen))
    return *error = "--fps " + line.fps + ": expected a frame rate above 0 and at most " +
                    std::to_string(kFormatMaxFrameRate / 100) + ", for example 25, 29.97 or 30000/1001",
           false;
  // Resolve leaves the name alone when nothing was given. Without this, "--size" would still be in
  // it and the size's text would be looked up as a layout.
  name.clear();
  if (!line.format.Resolve(&name, &text, error)) return false;
  if (name.empty()) return true;
  for (const auto& w : kLayoutWords) {
    if (text == w.word) {
      o->layout = w.layout;
      // Set even when the word names the default layout, because MakeSource must know that it was
      // typed in order to refuse it for a Y4M stream.
      o->layoutGiven = true;
      return true;
    }
  }
  *error = name + " " + text + ": accepted: yuy2 (also yuyv, yuyv422) or nv12; other layouts come as Y4M";
  return false;
}

// argv with ffmpeg's single-dash names turned into the long names the
// parser registered for them.
std::vector<std::string> Rewritten(int argc, char** argv) {
  std::vector<std::string> typed;
  for (const PropertyOption& option : PropertyOptions())
    for (const std::string& name : option.names)
      if (SingleDashLong(name)) typed.push_back(name);
  for (const Unavailable& u : kUnavailable)
    for (const std::string& name : kestrel_client::SplitNames(u.names))
      if (SingleDashLong(name)) typed.push_back(name);
  for (const std::string& name : kestrel_client::SplitNames(kTuneNames))
    if (SingleDashLong(name)) typed.push_back(name);
  std::vector<std::string> args(argv, argv + argc);
  for (size_t i = 1; i < args.size(); ++i)
    for (const std::string& name : typed)
      if (args[i] == name) args[i] = Registered(name);
  return args;
}

}  // namespace

bool ParseFrameRate(const std::string& text, int64_t* num, int64_t* den) {
  int64_t n = 0, d = 1;
  // The slash is looked at first, so "29.97/1" is read as a fraction and refused for the dot in
  // its first half.
  const size_t slash = text.find('/'), dot = text.find('.');
  if (slash != std::string::npos) {
    if (!ParseWhole(text.substr(0, slash), &n) || !ParseWhole(text.substr(slash + 1), &d)) return false;
  } else if (dot != std::string::npos) {
    // A decimal is taken exactly: 29.97 is 2997/100, not 30000/1001.
    const std::string whole = text.substr(0, dot), fraction = text.substr(dot + 1);
    int64_t w = 0, f = 0;
    // The whole part may be missing but the fraction may not: ".5" is accepted and becomes 1/2,
    // while "25." is refused. More than six decimals are refused too.
    if ((!whole.empty() && !ParseWhole(whole, &w)) || !ParseWhole(fraction, &f) || fraction.size() > 6)
      return false;
    for (size_t i = 0; i < fraction.size(); ++i) d *= 10;
    // For 29.97 the loop has made d 100, so n is 29 * 100 + 97 = 2997.
    n = w * d + f;
  } else if (!ParseWhole(text, &n)) {
    return false;
  }
  // What the library takes: frames per second times 100, 1 to the limit.
  if (n <= 0 || d <= 0 || n * 100 > static_cast<int64_t>(kFormatMaxFrameRate) * d || n * 100 < d)
    return false;
  // Reduced to lowest terms, so "50/2" and "25" give the same 25/1. The results are written after
  // the last check, so a refusal leaves the caller's values as they were.
  const int64_t g = Gcd(n, d);
  *num = n / g;
  *den = d / g;
  return true;
}

bool ImpliesConstantQuality(const PropertyRow& row) {
  return &row == FindProperty(&H264PropQuality) || &row == FindProperty(&H264PropQualityMaxKbps);
}

const PropertyRequest* RequestFor(const Options& options, const PropertyRow& row) {
  // Rows are compared by address, so the row must be the table's own entry and not a copy. The
  // pointer returned goes into the list and is void once the list grows.
  for (const PropertyRequest& request : options.properties)
    if (request.row == &row) return &request;
  return nullptr;
}

std::string HelpText() {
  // The parser needs fields to bind to even though nothing is parsed here.
  Options unused;
  CommandLine line(&unused);
  return line.app.help();
}

ParseOutcome ParseCommandLine(int argc, char** argv, Options* o) {
  CommandLine line(o);
  const std::vector<std::string> args = Rewritten(argc, argv);
  std::vector<char*> pointers;
  for (const std::string& arg : args) pointers.push_back(const_cast<char*>(arg.c_str()));
  try {
    line.app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp& e) {
    line.app.exit(e);
    return ParseOutcome::kExitSuccess;
  } catch (const CLI::ParseError& e) {
    fprintf(stderr, "kestrel-encode: %s\n", e.what());
    fprintf(stderr, "Run with --help for more information.\n");
    return ParseOutcome::kUsageError;
  }
  if (o->showVersion) return ParseOutcome::kRun;

  std::string error;
  if (!RefuseUnavailable(line, &error)) return Fail(error);
  if (!line.positional.empty()) {
    if (line.app.count("--input"))
      return Fail("give the input once: -i " + o->input + " or " + line.positional);
    o->input = line.positional;
  }
  if (o->pattern && !o->input.empty()) return Fail("give an input or --pattern, not both");
  if (line.yes && line.never) return Fail("-y and -n contradict each other");
  o->overwrite = line.yes ? Overwrite::kYes : line.never ? Overwrite::kNever : Overwrite::kRefuse;
  if (line.app.count("--container")) {
    if (!ContainerFromWord(line.container, &o->container))
      return Fail("--container " + line.container + ": accepted: h264, mp4, mov, mkv or ts");
    o->containerGiven = true;
  } else if (o->output != "-") {
    o->container = ContainerForPath(o->output);
  }
  if (!TakeInputShape(line, o, &error)) return Fail(error);
  if (line.app.count("--frames") && o->frames < 1) return Fail("--frames: expected 1 or more");
  if (!TakeProperties(line, o, &error) || !TakeTune(line, o, &error) || !ChooseRateControl(o, &error) ||
      !TakeSchedule(line, o, &error))
    return Fail(error);
  // Last: a value typed wrong is the news, not the output still to come.
  if (!line.app.count("--output")) return Fail("no output: give -o FILE (or -o - for standard output)");
  return ParseOutcome::kRun;
}

}  // namespace kestrel_encode
