// The little of the H.264 byte stream the hosts need to read: NAL units
// between start codes, and the profile and level of a sequence header.
#ifndef KESTREL_CLIENT_ANNEXB_H
#define KESTREL_CLIENT_ANNEXB_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace kestrel_client {

struct NalUnit {
  const uint8_t* data;  // the NAL header byte onwards, no start code
  size_t size;
  int Type() const { return size ? data[0] & 0x1F : -1; }
};

// Every NAL unit of one access unit in Annex B form, in order.
std::vector<NalUnit> SplitNalUnits(const uint8_t* data, size_t size);

// True when the access unit holds an IDR slice (a random access point).
bool HoldsIdr(const uint8_t* data, size_t size);

struct SequenceFacts {
  int profileIdc = 0;  // 0: no sequence header seen
  int constraintFlags = 0;
  int levelIdc = 0;
};

// Profile and level from the first sequence header of the access unit.
SequenceFacts ReadSequenceFacts(const uint8_t* data, size_t size);

// "High", "Constrained Baseline"...; the number for an unknown profile.
const char* ProfileName(const SequenceFacts& facts);

// The sequence and picture headers of the access unit as Annex B bytes,
// the form the muxers turn into avcC.
std::vector<uint8_t> ParameterSets(const uint8_t* data, size_t size);

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_ANNEXB_H
