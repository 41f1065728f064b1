// What the tool tells a person: the progress line on a terminal, the summary
// at the end and the statistics file.
#ifndef KESTREL_TOOLS_REPORT_H
#define KESTREL_TOOLS_REPORT_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "encode_session.h"
#include "frame_source.h"

struct RunReport {
  std::string input;  // "pattern", a path or "-"
  std::string output;
  std::string library;
  SourceFormat format;
  RunCounters counters;
  std::string container;  // "h264", "mp4"...
  double seconds = 0;     // wall time of the encode, start to drained
  bool interrupted = false;
  std::vector<Setting> settings;
};

// "4.0" for level_idc 40, "1b" for 9.
std::string LevelText(int levelIdc);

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

#endif  // KESTREL_TOOLS_REPORT_H
