// The command line of kestrel-encode.
#ifndef KESTREL_TOOLS_OPTIONS_H
#define KESTREL_TOOLS_OPTIONS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "frame_source.h"
#include "output_sink.h"
#include "properties.h"
#include "stream_writer.h"

struct PropertyRequest {
  const PropertyOption* option;
  std::string text;  // as typed, for messages
  int32_t value;
};

struct Options {
  std::string input;    // empty: the built-in pattern; "-": standard input
  std::string output;   // "-": standard output
  std::string library;  // empty: the default search
  std::string statsJson;
  int32_t width = 0;  // from --size; 0 when not given
  int32_t height = 0;
  int64_t fpsNum = 0;  // from --fps (30, 29.97 or 30000/1001); 0 when not given
  int64_t fpsDen = 1;
  PixelLayout layout = PixelLayout::kYuy2;
  bool layoutGiven = false;
  int64_t frames = -1;  // --frames; -1: all
  bool quiet = false;
  Overwrite overwrite = Overwrite::kRefuse;  // -y, -n
  bool containerGiven = false;               // --container; else from the extension
  Container container = Container::kRaw;
  bool showVersion = false;
  bool aspectGiven = false;
  int32_t aspectWidth = 0;
  int32_t aspectHeight = 0;
  std::string aspectText;
  std::vector<PropertyRequest> properties;  // in the order of PropertyOptions()
};

enum class ParseOutcome { kRun, kExitSuccess, kUsageError };

// Parses argv; on kUsageError the message has been printed to stderr, on
// kExitSuccess (--help) the text to stdout. --version sets showVersion: the
// versions of the library and what it loads need the library.
ParseOutcome ParseCommandLine(int argc, char** argv, Options* options);

// "30", "29.97", "30000/1001" as num/den reduced; false for anything else or
// a rate outside (0, 1000].
bool ParseFrameRate(const std::string& text, int64_t* num, int64_t* den);

// The target bit rate when --bitrate is not given: 0.1 bit per pixel,
// within what the library takes (41 to 65535 kbit/s).
int32_t DefaultTargetKbps(int32_t width, int32_t height, int64_t rateNum, int64_t rateDen);

#endif  // KESTREL_TOOLS_OPTIONS_H
