// A small H.264 decoder over libavcodec for tests: takes an Annex B byte
// stream in pieces of any size and keeps every decoded picture with what the
// decoder learned about the stream.
#ifndef KESTREL_TESTS_SUPPORT_H264_DECODER_H
#define KESTREL_TESTS_SUPPORT_H264_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

namespace kestrel_test {

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y;  // width x height
  std::vector<uint8_t> u;  // (width / 2) x (height / 2)
  std::vector<uint8_t> v;
  char type = '?';  // 'I', 'P' or 'B'
  bool keyFrame = false;
  bool interlaced = false;
  bool topFieldFirst = false;
};

struct StreamFacts {
  int profile = 0;  // profile_idc, as the decoder reports it
  int level = 0;    // level_idc
  int sarNum = 0, sarDen = 0;
  int fpsNum = 0, fpsDen = 0;  // from the VUI timing
  int width = 0, height = 0;   // after cropping
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // False if the decoder reports an error.
  bool Feed(const uint8_t* data, size_t size);
  bool Finish();  // flushes the parser and the decoder

  const std::vector<DecodedPicture>& Pictures() const { return pictures; }
  StreamFacts Facts() const;
  int Errors() const { return errors; }

 private:
  struct Impl;
  bool Send(const uint8_t* data, size_t size);
  std::unique_ptr<Impl> impl;
  std::vector<DecodedPicture> pictures;
  int errors = 0;
};

// Luma PSNR in dB of `picture` against an NV12/I420 luma plane of the same
// size with the given stride; 99 for identical planes.
double LumaPsnr(const DecodedPicture& picture, const uint8_t* luma, size_t stride);

}  // namespace kestrel_test

#endif  // KESTREL_TESTS_SUPPORT_H264_DECODER_H
