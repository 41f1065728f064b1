/*
 * Walks an H.264 sequence header up to the colour description and keeps the few fields the caps
 * need. Most fields have variable length, so even unwanted ones must be read, in stream order, to
 * reach the next. BitReader remembers an overrun, which lets the parser run straight through and
 * settle validity once at the end. The two functions after it interpret the header that was read.
 */
#include "hosts/gstreamer/sequence_header.h"

#include <vector>

namespace {

// The RBSP's bits, MSB first, emulation prevention bytes taken out. Reading
// past the end fails the reader; the caller checks once at the end.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) {
    int zeros = 0;
    for (size_t i = 0; i < size; ++i) {
      // The count restarts after a dropped 3, so 00 00 03 00 00 03 01 becomes 00 00 00 00 01.
      if (zeros >= 2 && data[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = data[i] == 0 ? zeros + 1 : 0;
      bytes.push_back(data[i]);
    }
  }
  uint32_t Bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | Bit();
    return value;
  }
  uint32_t Bit() {
    if (at >= bytes.size() * 8) {
      failed = true;
      return 0;
    }
    // Position 10 is in byte 1, shifted right by 5: its third bit from the top.
    const uint32_t bit = bytes[at / 8] >> (7 - at % 8) & 1;
    ++at;
    return bit;
  }
  // ue(v); a code longer than 32 bits fails the reader.
  uint32_t Unsigned() {
    int zeros = 0;
    while (!failed && Bit() == 0)
      if (++zeros > 31) failed = true;
    if (failed) return 0;
    // The loop has already consumed the leading 1. For 00101, zeros is 2 and the last two bits
    // give 1: 4 - 1 + 1 = 4. The cap of 31 zeros keeps the shift inside 32 bits.
    return (uint32_t(1) << zeros) - 1 + Bits(zeros);
  }
  int32_t Signed() {
    const uint32_t code = Unsigned();
    // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
    return code % 2 ? int32_t((code + 1) / 2) : -int32_t(code / 2);
  }
  bool Failed() const { return failed; }

 private:
  std::vector<uint8_t> bytes;
  size_t at = 0;
  bool failed = false;
};

// The profiles whose sequence header carries the chroma format, the bit
// depths and the scaling matrices.
bool HasChromaInfo(int profileIdc) {
  for (int p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135})
    if (profileIdc == p) return true;
  return false;
}

void SkipScalingList(BitReader* r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r->Failed(); ++j) {
    // Once next is 0 the list holds no more deltas and the remaining rounds read nothing. A first
    // delta of -8 does this at once: (8 - 8 + 256) % 256 = 0.
    if (next != 0) next = (last + r->Signed() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

// Table E-1's sample aspect ratios, by aspect_ratio_idc 1 to 16.
constexpr int kSarTable[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                  {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                  {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
constexpr int kExtendedSar = 255;

}  // namespace

SequenceHeader ReadSequenceHeader(const uint8_t* nal, size_t size) {
  SequenceHeader h;
  // The low five bits are the NAL unit type, 7 for a sequence header. Four bytes cover that byte
  // and the three fixed ones read next.
  if (size < 4 || (nal[0] & 0x1F) != 7) return h;
  BitReader r(nal + 1, size - 1);
  h.profileIdc = int(r.Bits(8));
  h.constraintFlags = int(r.Bits(8));
  h.levelIdc = int(r.Bits(8));
  r.Unsigned();  // seq_parameter_set_id
  if (HasChromaInfo(h.profileIdc)) {
    const uint32_t chroma = r.Unsigned();
    if (chroma == 3) r.Bit();  // separate_colour_plane_flag
    r.Unsigned();              // bit_depth_luma_minus8
    r.Unsigned();              // bit_depth_chroma_minus8
    r.Bit();                   // qpprime_y_zero_transform_bypass_flag
    if (r.Bit()) {             // seq_scaling_matrix_present_flag
      // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64. Chroma format 3 (4:4:4)
      // has six 8x8 lists instead of two.
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && !r.Failed(); ++i)
        if (r.Bit()) SkipScalingList(&r, i < 6 ? 16 : 64);
    }
  }
  r.Unsigned();  // log2_max_frame_num_minus4
  const uint32_t pocType = r.Unsigned();
  if (pocType == 0) {
    r.Unsigned();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    r.Bit();     // delta_pic_order_always_zero_flag
    r.Signed();  // offset_for_non_ref_pic
    r.Signed();  // offset_for_top_to_bottom_field
    const uint32_t cycle = r.Unsigned();
    // The count comes from the stream and can be huge in damaged data; the failure test ends the
    // loop at the end of the bytes.
    for (uint32_t i = 0; i < cycle && !r.Failed(); ++i) r.Signed();
  }
  r.Unsigned();           // max_num_ref_frames
  r.Bit();                // gaps_in_frame_num_value_allowed_flag
  r.Unsigned();           // pic_width_in_mbs_minus1
  r.Unsigned();           // pic_height_in_map_units_minus1
  // The second flag is in the stream only when the first is 0.
  if (!r.Bit()) r.Bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.Bit();                // direct_8x8_inference_flag
  if (r.Bit())            // frame_cropping_flag
    for (int i = 0; i < 4; ++i) r.Unsigned();
  if (r.Bit()) {    // vui_parameters_present_flag
    if (r.Bit()) {  // aspect_ratio_info_present_flag
      const int idc = int(r.Bits(8));
      if (idc == kExtendedSar) {
        h.sarWidth = int(r.Bits(16));
        // An idc of 0, or one from 17 to 254, leaves the ratio at 0:0.
        h.sarHeight = int(r.Bits(16));
      } else if (idc > 0 && idc < 17) {
        h.sarWidth = kSarTable[idc][0];
        h.sarHeight = kSarTable[idc][1];
      }
    }
    if (r.Bit()) r.Bit();  // overscan_info_present_flag, overscan_appropriate_flag
    if (r.Bit()) {         // video_signal_type_present_flag
      h.signalType = true;
      r.Bits(3);  // video_format
      h.fullRange = r.Bit();
      if (r.Bit()) {  // colour_description_present_flag
        h.primaries = int(r.Bits(8));
        h.transfer = int(r.Bits(8));
        h.matrix = int(r.Bits(8));
      }
    }
  }
  // The fields are filled as they are read, so after an overrun some hold values from a broken
  // header; test valid first.
  h.valid = !r.Failed();
  return h;
}

int SequenceLevel(const SequenceHeader& header) {
  // constraint_set0_flag is the top bit of the byte, which puts constraint_set3_flag at 0x10.
  const bool constrainedSet3 = header.constraintFlags & 0x10;
  const bool baselineOrMain = header.profileIdc == 66 || header.profileIdc == 77 || header.profileIdc == 88;
  // Profile 66 with level 11 and flags 0x10 gives 9; profile 100 with the same two stays 11.
  return baselineOrMain && constrainedSet3 && header.levelIdc == 11 ? 9 : header.levelIdc;
}

bool HighRateProfile(const SequenceHeader& header) {
  return header.profileIdc >= 100;
}
