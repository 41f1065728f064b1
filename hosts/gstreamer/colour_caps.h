// Between GStreamer's colorimetry and the colour description the stream's
// VUI carries (H.264 Annex E's codes, those of the library's colour rows).
#ifndef KESTREL_HOSTS_GSTREAMER_COLOUR_CAPS_H
#define KESTREL_HOSTS_GSTREAMER_COLOUR_CAPS_H

#include <gst/video/video.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "Kestrel.h"
#include "hosts/gstreamer/sequence_header.h"

// One part of the colour description: the key of its row, its value, and
// what the stream could not say of it.
struct ColourPart {
  const GUID* key;
  int32_t code;
  std::string lost;  // "primaries ebu3213"; empty when nothing was lost
};

// The caps' colorimetry as the values of the four colour rows (range,
// primaries, transfer, matrix): a part GStreamer does not know is
// unspecified. A part the stream has no code for (EBU 3213 primaries, an
// RGB matrix for YUV pictures) is unspecified too, and named.
std::vector<ColourPart> ColourPartsOf(const GstVideoColorimetry& colorimetry);

// The colorimetry a sequence header describes: unknown where it says none.
GstVideoColorimetry ColorimetryOf(const SequenceHeader& header);

#endif  // KESTREL_HOSTS_GSTREAMER_COLOUR_CAPS_H
