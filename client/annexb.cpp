#include "client/annexb.h"

namespace kestrel_client {

namespace {

enum { kNalIdr = 5, kNalSps = 7, kNalPps = 8 };

// Position of the next 00 00 01 at or after from; size when there is none.
size_t NextStartCode(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 2 < size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  return size;
}

}  // namespace

std::vector<NalUnit> SplitNalUnits(const uint8_t* data, size_t size) {
  std::vector<NalUnit> units;
  size_t start = NextStartCode(data, size, 0);
  while (start < size) {
    const size_t begin = start + 3;
    const size_t next = NextStartCode(data, size, begin);
    size_t end = next;
    // Trailing zeros belong to the next start code (00 00 00 01) or are
    // padding; neither is part of the unit.
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.push_back({data + begin, end - begin});
    start = next;
  }
  return units;
}

bool HoldsIdr(const uint8_t* data, size_t size) {
  for (const NalUnit& nal : SplitNalUnits(data, size))
    if (nal.Type() == kNalIdr) return true;
  return false;
}

SequenceFacts ReadSequenceFacts(const uint8_t* data, size_t size) {
  SequenceFacts facts;
  for (const NalUnit& nal : SplitNalUnits(data, size)) {
    // profile_idc, the constraint flags and level_idc are the three bytes
    // after the header; none of them can hold an emulation prevention byte
    // (that needs two zero bytes before it, and profile_idc is never zero).
    if (nal.Type() != kNalSps || nal.size < 4) continue;
    facts.profileIdc = nal.data[1];
    facts.constraintFlags = nal.data[2];
    facts.levelIdc = nal.data[3];
    break;
  }
  return facts;
}

const char* ProfileName(const SequenceFacts& f) {
  const bool set1 = f.constraintFlags & 0x40, set3 = f.constraintFlags & 0x10;
  switch (f.profileIdc) {
    case 66:
      return set1 ? "Constrained Baseline" : "Baseline";
    case 77:
      return "Main";
    case 88:
      return "Extended";
    case 100:
      return "High";
    case 110:
      return set3 ? "High 10 Intra" : "High 10";
    case 122:
      return "High 4:2:2";
    case 244:
      return "High 4:4:4 Predictive";
    default:
      return "unknown";
  }
}

std::vector<uint8_t> ParameterSets(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  for (const NalUnit& nal : SplitNalUnits(data, size)) {
    if (nal.Type() != kNalSps && nal.Type() != kNalPps) continue;
    static const uint8_t kStart[] = {0, 0, 0, 1};
    out.insert(out.end(), kStart, kStart + sizeof kStart);
    out.insert(out.end(), nal.data, nal.data + nal.size);
  }
  return out;
}

}  // namespace kestrel_client
