/*
 * Builds the Schedule of key frames and rate changes out of command-line text. AddKeyFrames and
 * AddRateChange check what was typed and insert each entry at its sorted place, in any order of
 * calls. LastFrame relies on that order and reads just the ends of the two lists.
 */
#include "tools/kestrel-encode/schedule.h"

#include <stdlib.h>

#include <algorithm>

#include "client/property_text.h"

namespace kestrel_encode {
namespace {

// A frame number: digits only, at most twelve of them.
bool ParseFrame(const std::string& text, int64_t* frame) {
  // Twelve digits stay far below the int64_t limit, so strtoll cannot overflow and needs no errno
  // check. Signs and spaces fail the digit test.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *frame = strtoll(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

int64_t Schedule::LastFrame() const {
  int64_t last = keyFrames.empty() ? -1 : keyFrames.back();
  if (!rates.empty()) last = std::max(last, rates.back().frame);
  return last;
}

bool AddKeyFrames(const std::string& text, Schedule* schedule, std::string* error) {
  size_t from = 0;
  // Runs at least once, so empty text is refused as an empty item, and so is the one after a
  // trailing comma, as in "5,". Items go in as they are read: after a false return those before
  // the bad one remain.
  do {
    const size_t comma = text.find(',', from);
    const std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    int64_t frame = 0;
    if (!ParseFrame(item, &frame)) {
      *error = "--keyframes " + text + ": expected frame numbers separated by commas, for example 0,90,250";
      return false;
    }
    std::vector<int64_t>& frames = schedule->keyFrames;
    const auto at = std::lower_bound(frames.begin(), frames.end(), frame);
    if (at == frames.end() || *at != frame) frames.insert(at, frame);
    from = comma == std::string::npos ? comma : comma + 1;
  } while (from != std::string::npos);
  return true;
}

bool AddRateChange(const std::string& text, const PropertyRow& target, Schedule* schedule,
                   std::string* error) {
  const std::string typed = "--bitrate-at " + text;
  const size_t colon = text.find(':');
  int64_t frame = 0;
  int32_t kbps = 0;
  if (colon == std::string::npos || !ParseFrame(text.substr(0, colon), &frame) ||
      !kestrel_client::ParsePropertyValue(target, text.substr(colon + 1), &kbps)) {
    *error = typed + ": expected FRAME:KBPS, for example 300:2000 or 300:2M";
    return false;
  }
  // Runs after parsing, so a well-formed rate outside the row's rule gets its own message.
  if (!PropertyAccepts(target, kbps, 0, false)) {
    *error = typed + ": the rate accepted: " + (target.accepted ? target.accepted : "?");
    return false;
  }
  if (frame == 0) {
    *error = typed + ": frame 0 starts at --bitrate; a change takes a frame from 1 on";
    return false;
  }
  std::vector<RateChange>& rates = schedule->rates;
  const auto at = std::lower_bound(rates.begin(), rates.end(), frame,
                                   [](const RateChange& change, int64_t f) { return change.frame < f; });
  if (at != rates.end() && at->frame == frame) {
    *error = at->typed + " and " + typed + " change the rate at the same frame; give one of them";
    return false;
  }
  // Reached once every check has passed, so a refused change leaves the schedule as it was. With
  // changes at 100 and 300, one for 200 goes in before 300.
  rates.insert(at, {frame, kbps, typed});
  return true;
}

}  // namespace kestrel_encode
