// What the element's caps say of a coded stream, read from its sequence
// header as the encoder wrote it: the profile and level, the sample aspect
// ratio and the colour description of the VUI. The caps then say what the
// stream says, whatever was asked.
#ifndef KESTREL_HOSTS_GSTREAMER_SEQUENCE_HEADER_H
#define KESTREL_HOSTS_GSTREAMER_SEQUENCE_HEADER_H

#include <stddef.h>
#include <stdint.h>

struct SequenceHeader {
  bool valid = false;  // false: too short or not a sequence header; nothing below is known
  int profileIdc = 0;
  int constraintFlags = 0;  // the byte of constraint_set0_flag to constraint_set5_flag
  int levelIdc = 0;  // as written: level 1b of the Baseline and Main profiles is 11 with constraint_set3
  // The VUI's sample aspect ratio; 0:0 when the stream gives none.
  int sarWidth = 0;
  int sarHeight = 0;
  // The VUI's video signal type: whether it is there, the range flag and,
  // when a colour description is there, its codes (H.264 Annex E; 2, the
  // code for unspecified, where none is written).
  bool signalType = false;
  bool fullRange = false;
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
};

// The sequence header of one NAL unit, its header byte first (no start
// code), emulation prevention bytes still in place.
SequenceHeader ReadSequenceHeader(const uint8_t* nal, size_t size);

// The level the header says, as level_idc of the High profiles: 9 for 1b.
int SequenceLevel(const SequenceHeader& header);

// Whether the header's profile allows the High profiles' larger rates and
// buffers (Table A-2: 1.25 times those of the others).
bool HighRateProfile(const SequenceHeader& header);

#endif  // KESTREL_HOSTS_GSTREAMER_SEQUENCE_HEADER_H
