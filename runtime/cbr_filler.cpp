#include "runtime/cbr_filler.h"

#include <string.h>

#include <algorithm>

namespace kestrel_rt {

bool PadsWithFiller(const EncodeConfig& cfg) {
  return cfg.rateControl == MFX_RATECONTROL_CBR && cfg.frameInfo.FrameRateExtN >= cfg.frameInfo.FrameRateExtD;
}

void WriteFillerUnit(uint8_t* out, size_t bytes) {
  out[0] = out[1] = 0;
  out[2] = 1;
  out[3] = 12;  // nal_ref_idc 0, type 12: filler data
  memset(out + 4, 0xFF, bytes - kFillerUnitBytes);
  out[bytes - 1] = 0x80;
}

CbrFiller::CbrFiller(const x264_param_t& opened) {
  const x264_param_t& p = opened;
  if (p.rc.i_vbv_max_bitrate <= 0 || p.rc.i_vbv_buffer_size <= 0 || p.i_fps_num == 0 || p.i_fps_den == 0)
    return;
  pads = true;
  SetRates(p);
  const double init = std::min(1.0, std::max(0.0, double(p.rc.f_vbv_buffer_init)));
  fill = Scaled(double(p.rc.i_vbv_buffer_size) * 1000 * init) * Scaled(p.i_fps_num);
}

void CbrFiller::SetRates(const x264_param_t& p) {
  const Scaled rateN = p.i_fps_num;
  // As libx264 has it: no buffer smaller than a frame at the peak rate.
  const int oneFrame = int(p.rc.i_vbv_max_bitrate / (float(p.i_fps_num) / float(p.i_fps_den)));
  size = Scaled(std::max(p.rc.i_vbv_buffer_size, oneFrame)) * 1000 * rateN;
  perFrame = Scaled(p.rc.i_vbv_max_bitrate) * 1000 * p.i_fps_den;
  perByte = 8 * rateN;
}

void CbrFiller::Retune(const x264_param_t& reconfigured) {
  if (!pads || reconfigured.rc.i_vbv_max_bitrate <= 0 || reconfigured.rc.i_vbv_buffer_size <= 0) return;
  SetRates(reconfigured);
  fill = std::min(fill, size);
}

size_t CbrFiller::After(size_t frameBytes) {
  if (!pads) return 0;
  // The frame leaves the buffer (an underflow empties it), the rate refills
  // it for a frame's time, and what would overflow is filler.
  fill = std::max<Scaled>(0, fill - Scaled(frameBytes) * perByte);
  fill += perFrame;
  if (fill <= size) return 0;
  const Scaled over = (fill - size + perByte - 1) / perByte;
  const size_t bytes = std::max(size_t(over), kFillerUnitBytes);
  fill -= Scaled(bytes) * perByte;
  return bytes;
}

}  // namespace kestrel_rt
