// The command line of kestrel-encode.
#ifndef KESTREL_TOOLS_OPTIONS_H
#define KESTREL_TOOLS_OPTIONS_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "frame_source.h"
#include "properties.h"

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
  double fps = 0;  // from --fps; 0 when not given
  PixelLayout layout = PixelLayout::kYuy2;
  bool layoutGiven = false;
  int64_t frames = -1;  // --frames; -1: all
  bool quiet = false;
  bool aspectGiven = false;
  int32_t aspectWidth = 0;
  int32_t aspectHeight = 0;
  std::string aspectText;
  std::vector<PropertyRequest> properties;  // in the order of PropertyOptions()
};

enum class ParseOutcome { kRun, kExitSuccess, kUsageError };

// Parses argv; on kUsageError the message has been printed to stderr, on
// kExitSuccess (--help, --version) the text to stdout.
ParseOutcome ParseCommandLine(int argc, char** argv, Options* options);

#endif  // KESTREL_TOOLS_OPTIONS_H
