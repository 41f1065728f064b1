// The changes an encode makes as it goes, by frame number: pictures coded as
// key frames (--keyframes, as x264's qpfile marks them) and new target rates
// (--bitrate-at), each made just before its frame goes in.
#ifndef KESTREL_TOOLS_KESTREL_ENCODE_SCHEDULE_H
#define KESTREL_TOOLS_KESTREL_ENCODE_SCHEDULE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "config/property_table.h"

namespace kestrel_encode {

// The target rate from one frame on.
struct RateChange {
  int64_t frame;
  int32_t kbps;
  std::string typed;  // "--bitrate-at 100:2M", for messages
};

struct Schedule {
  std::vector<int64_t> keyFrames;  // ascending, each once
  std::vector<RateChange> rates;   // ascending by frame, one per frame

  bool Empty() const { return keyFrames.empty() && rates.empty(); }
  // The highest frame named; -1 when none is.
  int64_t LastFrame() const;
};

// Adds the frames of "0,30,95" (whole numbers, any order; one named twice
// counts once). False with *error naming what was typed.
bool AddKeyFrames(const std::string& text, Schedule* schedule, std::string* error);

// Adds "FRAME:KBPS" ("100:2000", "100:2M"), the rate as target's row parses
// it and within its rule, from frame 1 on (frame 0 takes --bitrate); a second
// change at one frame is refused. False with *error naming what was typed.
bool AddRateChange(const std::string& text, const PropertyRow& target, Schedule* schedule,
                   std::string* error);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_KESTREL_ENCODE_SCHEDULE_H
