// The coded frames as GStreamer carries H.264: Annex B for byte-stream, or
// NAL units with four-byte lengths and the parameter sets in codec_data
// (avcC) for avc, which the MP4 and Matroska muxers need.
#ifndef KESTREL_HOSTS_GSTREAMER_AVC_STREAM_H
#define KESTREL_HOSTS_GSTREAMER_AVC_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct AccessUnitFacts {
  std::vector<uint8_t> sps;  // the NAL units without start code; empty: none in this unit
  std::vector<uint8_t> pps;
  bool idr = false;
};

// The first sequence and picture header of one access unit in Annex B form,
// and whether it holds an IDR slice.
AccessUnitFacts ReadAccessUnit(const uint8_t* data, size_t size);

// The avcC record of ISO/IEC 14496-15 for one sequence and one picture
// header; empty when the sequence header is too short to name a profile.
std::vector<uint8_t> AvcDecoderConfiguration(const std::vector<uint8_t>& sps,
                                             const std::vector<uint8_t>& pps);

// The access unit with each NAL unit behind its four-byte length. The
// access unit delimiters are left out, and so are the parameter sets (in
// codec_data) unless asked to keep them.
std::vector<uint8_t> ToLengthPrefixed(const uint8_t* data, size_t size, bool keepParameterSets = false);

// The Annex B access unit with the sequence and picture header given (NAL
// units without start codes) in front, unless it carries its own already.
std::vector<uint8_t> WithParameterSets(const uint8_t* data, size_t size, const std::vector<uint8_t>& sps,
                                       const std::vector<uint8_t>& pps);

#endif  // KESTREL_HOSTS_GSTREAMER_AVC_STREAM_H
