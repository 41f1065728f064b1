/*
 * Repackages Annex B access units for GStreamer's two H.264 forms. ReadAccessUnit picks out the
 * parameter sets, from which AvcDecoderConfiguration builds the avcC record, and ToLengthPrefixed
 * writes the matching frames. WithParameterSets serves the start-code form instead. The functions
 * share no state and return fresh buffers.
 */
#include "hosts/gstreamer/avc_stream.h"

#include "client/annexb.h"

namespace {

enum { kNalIdr = 5, kNalSps = 7, kNalPps = 8, kNalDelimiter = 9 };

// Most significant byte first; bits above the given width are dropped. 300 in two bytes gives 0x01
// 0x2C.
void PutBig(std::vector<uint8_t>* out, size_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out->push_back(uint8_t(value >> shift));
}

}  // namespace

AccessUnitFacts ReadAccessUnit(const uint8_t* data, size_t size) {
  AccessUnitFacts facts;
  for (const kestrel_client::NalUnit& unit : kestrel_client::SplitNalUnits(data, size)) {
    if (unit.Type() == kNalIdr) facts.idr = true;
    if (unit.Type() == kNalSps && facts.sps.empty()) facts.sps.assign(unit.data, unit.data + unit.size);
    if (unit.Type() == kNalPps && facts.pps.empty()) facts.pps.assign(unit.data, unit.data + unit.size);
  }
  return facts;
}

std::vector<uint8_t> AvcDecoderConfiguration(const std::vector<uint8_t>& sps,
                                             const std::vector<uint8_t>& pps) {
  std::vector<uint8_t> out;
  // Bytes 1 to 3 of the sps are copied below, and each set's length must fit a 16-bit field.
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF) return out;
  const uint8_t profile = sps[1];
  // The low two bits of 0xFF hold the length size minus one, so they must agree with the 4 passed
  // to PutBig in ToLengthPrefixed.
  out = {1, profile, sps[2], sps[3], 0xFF /* four-byte lengths */, 0xE1 /* one sequence header */};
  PutBig(&out, sps.size(), 2);
  out.insert(out.end(), sps.begin(), sps.end());
  out.push_back(1);
  PutBig(&out, pps.size(), 2);
  out.insert(out.end(), pps.begin(), pps.end());
  // The high profiles carry the sampling and depth: Kestrel codes 4:2:0 at
  // 8 bits, whatever it was given.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    // Under the reserved one bits, 1 means 4:2:0 and the two zeros mean depth minus 8; the last
    // byte counts no sps extensions.
    out.push_back(0xFC | 1);
    out.push_back(0xF8);
    out.push_back(0xF8);
    out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> ToLengthPrefixed(const uint8_t* data, size_t size, bool keepParameterSets) {
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  for (const kestrel_client::NalUnit& unit : kestrel_client::SplitNalUnits(data, size)) {
    const int type = unit.Type();
    if (type == kNalDelimiter || (!keepParameterSets && (type == kNalSps || type == kNalPps))) continue;
    PutBig(&out, unit.size, 4);
    out.insert(out.end(), unit.data, unit.data + unit.size);
  }
  return out;
}

std::vector<uint8_t> WithParameterSets(const uint8_t* data, size_t size, const std::vector<uint8_t>& sps,
                                       const std::vector<uint8_t>& pps) {
  const AccessUnitFacts facts = ReadAccessUnit(data, size);
  std::vector<uint8_t> out;
  // One missing set is enough to put both in front, sps first because the pps refers to it.
  if (facts.sps.empty() || facts.pps.empty()) {
    static const uint8_t kStart[] = {0, 0, 0, 1};
    for (const std::vector<uint8_t>* set : {&sps, &pps}) {
      out.insert(out.end(), kStart, kStart + sizeof kStart);
      out.insert(out.end(), set->begin(), set->end());
    }
  }
  out.insert(out.end(), data, data + size);
  return out;
}
