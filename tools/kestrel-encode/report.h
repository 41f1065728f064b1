// What the tool tells a person: the progress line on a terminal, the summary
// at the end and the statistics file.
#ifndef KESTREL_TOOLS_REPORT_H
#define KESTREL_TOOLS_REPORT_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "tools/kestrel-encode/encode_session.h"
#include "tools/kestrel-encode/frame_source.h"

namespace kestrel_encode {

struct RunReport {
  std::string input;  // "pattern", a path or "-"
  std::string output;
  std::string library;
  SourceFormat format;
  RunCounters counters;
  std::string container;    // "h264", "mp4"...
  double seconds = 0;       // wall time of the encode, start to drained
  double inputSeconds = 0;  // of that, waiting for the input's frames
  bool interrupted = false;
  int64_t inputErrorFrame = -1;  // the frame the input failed at; -1: none
  std::string inputError;        // and why
  std::vector<Setting> settings;
};

// True when the input, not the encoder, set the pace: three quarters of the
// time or more went waiting for frames (a live source, a slow producer).
bool PacedByInput(const RunReport& r);

double AverageKbps(const RunReport& r);
double EncodeFps(const RunReport& r);

// A progress line, rewritten in place; prints nothing unless enabled.
class ProgressLine {
 public:
  explicit ProgressLine(bool enabled) : enabled(enabled) {}
  void Update(const RunCounters& c, int64_t total, int32_t frameRate, double elapsed);
  void Clear();

 private:
  bool enabled;
  bool shown = false;
  double lastShown = -1;
};

std::string SummaryText(const RunReport& r);
std::string StatsJson(const RunReport& r);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_REPORT_H
