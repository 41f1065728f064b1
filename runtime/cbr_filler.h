// CBR's filler data, which the runtime writes after each coded frame itself
// rather than letting libx264 write it (see the list of libx264 164's faults
// in runtime/x264_setup.h): the coded picture buffer of a constant stream,
// counted as libx264 counts it, padded so that it never overflows.
#ifndef KESTREL_RUNTIME_CBR_FILLER_H
#define KESTREL_RUNTIME_CBR_FILLER_H

#include <stddef.h>
#include <stdint.h>
#include <x264.h>

#include "runtime/encode_config.h"

namespace kestrel_rt {

// CBR frames are padded from one frame a second on. Below it filler would
// pad each frame to what the rate gives the seconds between two (800 MB at
// 0.01 fps and 65 Mbit/s): the VBV alone holds the rate there.
bool PadsWithFiller(const EncodeConfig& cfg);

// The smallest filler data NAL unit: a three-byte start code, its header and
// the stop bit's byte, no payload.
constexpr size_t kFillerUnitBytes = 5;

// Writes one filler data NAL unit of exactly `bytes` (at least
// kFillerUnitBytes): 00 00 01 0C, 0xFF to its end, then the stop bit.
void WriteFillerUnit(uint8_t* out, size_t bytes);

class CbrFiller {
 public:
  // Pads nothing.
  CbrFiller() = default;
  // The rates, buffer and initial fullness libx264 keeps once its encoder is
  // open (x264_encoder_parameters): it widens a buffer smaller than a frame.
  explicit CbrFiller(const x264_param_t& opened);

  // The filler data to follow a coded frame of `frameBytes`, in decode
  // order: 0, or a unit of at least kFillerUnitBytes.
  size_t After(size_t frameBytes);

  // New rates and buffer for the frames from now on (libx264's
  // reconfiguration): what the buffer holds stays, as much as it can, as
  // libx264's own fullness does. A buffer made smaller than its fullness
  // is not vented as filler: libx264 counts the bits beyond it as gone.
  void Retune(const x264_param_t& reconfigured);

 private:
  // Bits times the frame rate's numerator, so that a frame's share of the
  // rate is a whole number.
  using Scaled = __int128;
  // The buffer's size and a frame's share of the peak rate; libx264 widens
  // a buffer smaller than a frame.
  void SetRates(const x264_param_t& p);

  bool pads = false;
  Scaled fill = 0, size = 0, perFrame = 0, perByte = 0;
};

}  // namespace kestrel_rt

#endif
