// The decode stamps of the element's output, made from the presentation
// stamps given, lowest first: a frame out decodes at the stamp of the frame
// the reorder depth places before it in presentation order, so that gaps,
// drops and uneven rates keep DTS <= PTS and DTS increasing. The first
// frames out after an open take stamps of a lead-in below the first given.
#ifndef KESTREL_HOSTS_GSTREAMER_DECODE_STAMPS_H
#define KESTREL_HOSTS_GSTREAMER_DECODE_STAMPS_H

#include <gst/gst.h>

#include <set>
#include <vector>

class DecodeStamps {
 public:
  // Room between the lead-in stamps, where there is room.
  void SetFrameDuration(GstClockTime duration) { step = duration; }
  // The reorder depth of a pipeline just opened, the old one drained: a
  // deeper one owes more lead-in below the next stamp, a shallower one gives
  // up the lowest stamps left.
  void SetReorder(int depth);
  int Reorder() const { return reorder; }
  // Every stamp forgotten, the lead-in owed again (a flush, a stop).
  void Reset();

  // A frame about to be given with the presentation stamp `pts`. Booked
  // before the encoder takes it, since it may come out inside that call;
  // Unbook takes it back when the frame was not taken.
  void Book(GstClockTime pts);
  void Unbook(GstClockTime pts);
  // The decode stamp of the frame coming out; GST_CLOCK_TIME_NONE when
  // none is booked.
  GstClockTime Take();
  // The highest stamp booked since the reset; GST_CLOCK_TIME_NONE before one.
  GstClockTime Highest() const { return highest; }

 private:
  int reorder = 0;  // pictures the decode stamps lag behind the presentation stamps
  int leadIn = 0;   // lead-in stamps still owed below the next booked
  GstClockTime step = GST_SECOND / 30;
  std::multiset<GstClockTime> unsent;
  GstClockTime highest = GST_CLOCK_TIME_NONE;
  // What the last Book did, for Unbook: the lead-in it placed and the
  // highest stamp before it.
  std::vector<GstClockTime> lastLeadIn;
  GstClockTime highestBefore = GST_CLOCK_TIME_NONE;
};

// `count` stamps below `top` and not below `floor`, `step` apart where the
// room allows, closer where it does not; lowest first.
std::vector<GstClockTime> StampsBelow(GstClockTime top, GstClockTime floor, int count, GstClockTime step);

#endif  // KESTREL_HOSTS_GSTREAMER_DECODE_STAMPS_H
