// What downstream takes of the element's output, read from the caps its
// peer allows: the stream format, and the profiles and levels it names.
#ifndef KESTREL_HOSTS_GSTREAMER_DOWNSTREAM_CAPS_H
#define KESTREL_HOSTS_GSTREAMER_DOWNSTREAM_CAPS_H

#include <gst/gst.h>

#include <string>
#include <vector>

struct Downstream {
  // Byte-stream unless downstream takes only avc: what a file, a socket or
  // an application sink that takes anything can play, as x264enc gives it.
  bool avc = false;
  // In downstream's order, among those the element makes; empty: any.
  std::vector<std::string> profiles;
  // level_idc (9 for 1b), in downstream's order; empty: any.
  std::vector<int> levels;
};

// False when downstream takes none of the caps the element makes (its
// template); no peer yet takes anything.
bool ReadDownstream(GstPad* src, Downstream* out);

// The caps' words for what the profiles of the stream's sequence header
// satisfy, the stream's own first: a constrained baseline stream is a
// baseline, main and high stream too, a main stream a high one (as x264enc
// counts them).
std::vector<std::string> ProfilesSatisfied(const std::string& streamProfile);

#endif  // KESTREL_HOSTS_GSTREAMER_DOWNSTREAM_CAPS_H
