// The command line of kestrel-encode: the tool's own options, one option per
// settable property of the library's table (with the names x264 and ffmpeg
// users type), and the names of theirs that have no counterpart here.
#ifndef KESTREL_TOOLS_KESTREL_ENCODE_OPTIONS_H
#define KESTREL_TOOLS_KESTREL_ENCODE_OPTIONS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/kestrel-encode/frame_source.h"
#include "tools/kestrel-encode/output_sink.h"
#include "tools/kestrel-encode/properties.h"
#include "tools/kestrel-encode/schedule.h"
#include "tools/kestrel-encode/stream_writer.h"

namespace kestrel_encode {

// A property value from the command line.
struct PropertyRequest {
  const PropertyRow* row;
  std::string name;  // the option as typed ("--keyint"), for messages
  std::string text;  // the value as typed
  int32_t value;
};

struct Options {
  std::string input;     // empty: none given; "-": standard input
  bool pattern = false;  // --pattern: the built-in moving picture
  std::string output;    // "-": standard output
  std::string library;   // empty: the default search
  std::string statsJson;
  int32_t width = 0;  // from --size; 0 when not given
  int32_t height = 0;
  int64_t fpsNum = 0;  // from --fps (30, 29.97 or 30000/1001); 0 when not given
  int64_t fpsDen = 1;
  PixelLayout layout = PixelLayout::kYuy2;
  bool layoutGiven = false;
  int64_t frames = -1;                       // --frames; -1: all
  bool quiet = false;                        // only errors
  Overwrite overwrite = Overwrite::kRefuse;  // -y, -n
  bool containerGiven = false;               // --container; else from the extension
  Container container = Container::kRaw;
  bool showVersion = false;
  // In table order; --aspect W:H gives one for each ratio row.
  std::vector<PropertyRequest> properties;
  Schedule schedule;  // --keyframes, --bitrate-at
};

enum class ParseOutcome { kRun, kExitSuccess, kUsageError };

// Parses argv; on kUsageError the message has been printed to stderr, on
// kExitSuccess (--help) the text to stdout. --version sets showVersion: the
// versions of the library and what it loads need the library.
ParseOutcome ParseCommandLine(int argc, char** argv, Options* options);

// The --help text.
std::string HelpText();

// Whether row is one of the constant quality's (--crf, --crf-maxrate), which
// imply --rc crf when --rc is not given.
bool ImpliesConstantQuality(const PropertyRow& row);

// The request for row, or null when the command line gives none.
const PropertyRequest* RequestFor(const Options& options, const PropertyRow& row);

// "30", "29.97", "30000/1001" as num/den reduced; false for anything else or
// a rate the library does not take (above 0, at most 172).
bool ParseFrameRate(const std::string& text, int64_t* num, int64_t* den);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_KESTREL_ENCODE_OPTIONS_H
