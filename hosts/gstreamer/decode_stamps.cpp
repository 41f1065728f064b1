/*
 * Holds the stamps of frames given in a sorted multiset, so a frame coming out takes the lowest
 * one left. A deeper reorder or a reset only counts the lead-in owed, and the next Book places it.
 * Unbook can undo just the latest Book.
 */
#include "hosts/gstreamer/decode_stamps.h"

std::vector<GstClockTime> StampsBelow(GstClockTime top, GstClockTime floor, int count, GstClockTime step) {
  const GstClockTime room = top > floor ? top - floor : 0;
  // With top 50, floor 20, count 3 and step 33, the room is 30, so the step shrinks to 10 and the
  // stamps are 20, 30, 40.
  if (count > 0 && room / static_cast<GstClockTime>(count) < step)
    step = room / static_cast<GstClockTime>(count);
  std::vector<GstClockTime> stamps;
  for (int k = count; k > 0; --k) stamps.push_back(top - static_cast<GstClockTime>(k) * step);
  return stamps;
}

void DecodeStamps::SetReorder(int depth) {
  for (; reorder < depth; ++reorder) leadIn++;
  for (; reorder > depth; --reorder) {
    if (leadIn > 0)
      leadIn--;
    else if (!unsent.empty())
      unsent.erase(unsent.begin());
  }
}

void DecodeStamps::Reset() {
  unsent.clear();
  leadIn = reorder;
  highest = highestBefore = GST_CLOCK_TIME_NONE;
  lastLeadIn.clear();
}

void DecodeStamps::Book(GstClockTime pts) {
  lastLeadIn.clear();
  if (leadIn > 0) {
    // Above every stamp booked before, below this one.
    const GstClockTime floor = GST_CLOCK_TIME_IS_VALID(highest) ? highest + 1 : 0;
    lastLeadIn = StampsBelow(pts, floor, leadIn, step);
    unsent.insert(lastLeadIn.begin(), lastLeadIn.end());
    leadIn = 0;
  }
  unsent.insert(pts);
  highestBefore = highest;
  if (!GST_CLOCK_TIME_IS_VALID(highest) || pts > highest) highest = pts;
}

void DecodeStamps::Unbook(GstClockTime pts) {
  auto take = [this](GstClockTime t) {
    // Take may already have handed this stamp out. Erasing by iterator removes one of several
    // equal stamps, where erasing by value would remove them all.
    const auto at = unsent.find(t);
    if (at != unsent.end()) unsent.erase(at);
  };
  take(pts);
  for (GstClockTime t : lastLeadIn) take(t);
  leadIn += static_cast<int>(lastLeadIn.size());
  lastLeadIn.clear();
  highest = highestBefore;
}

GstClockTime DecodeStamps::Take() {
  if (unsent.empty()) return GST_CLOCK_TIME_NONE;
  const GstClockTime dts = *unsent.begin();
  unsent.erase(unsent.begin());
  return dts;
}
