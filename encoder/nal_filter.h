// Fitting a coded frame into the host's buffer. A host's buffer holds what
// Kestrel.h promises (four bytes per pixel of the aligned picture); a frame
// padded by CBR filler, or a tiny picture with its headers, can be larger.
// What goes first is what no decoder needs for a picture: filler data, then
// SEI messages. The picture's own NAL units are never touched.
#ifndef KESTREL_ENCODER_NAL_FILTER_H
#define KESTREL_ENCODER_NAL_FILTER_H

#include <stdint.h>

// Removes, in place, every NAL unit of `nalType` (with its start code) from
// the Annex B bytes; bytes before the first start code stay. Returns the
// new length.
uint32_t DropNalUnits(uint8_t* data, uint32_t length, int nalType);

// Drops filler data, then SEI, until the frame holds at most `limit` bytes.
// Returns the new length; more than `limit` when the picture itself is
// larger.
uint32_t FitNalUnits(uint8_t* data, uint32_t length, uint32_t limit);

#endif  // KESTREL_ENCODER_NAL_FILTER_H
