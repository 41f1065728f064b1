// A small H.264 decoder over libavcodec for tests: takes an Annex B byte
// stream in pieces of any size, or one delivered access unit at a time with a
// tag of the caller's, and keeps every decoded picture with what the decoder
// learned about the stream.
#ifndef KESTREL_TESTS_SUPPORT_H264_DECODER_H
#define KESTREL_TESTS_SUPPORT_H264_DECODER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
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
  int64_t tag = -1;  // that of the access unit (FeedUnit) the picture was coded in; -1 through Feed
  int qp = -1;       // mean quantiser over its macroblocks, -1 when the decoder does not say
};

struct StreamFacts {
  int profile = 0;  // profile_idc, as the decoder reports it
  int level = 0;    // level_idc
  int sarNum = 0, sarDen = 0;
  int fpsNum = 0, fpsDen = 0;  // from the VUI timing
  int width = 0, height = 0;   // after cropping
  // The VUI's signal description as libavcodec reads it: the range 0 when
  // the stream says none, 1 limited, 2 full; the colour codes those of
  // H.264 Annex E, 2 (unspecified) when the stream says none.
  int colourRange = 0;
  int colourPrimaries = 2, transfer = 2, matrix = 2;
};

// What counts as an error of the decoder.
enum class DecodeChecks {
  kAnswers,  // a call of libavcodec that fails
  // Also what libavcodec logs at error level while this decoder works (on
  // the caller's thread) and a picture it marks corrupt, with its bitstream
  // checks on. What else it logs then is not printed.
  kStrict,
};

class H264Decoder {
 public:
  explicit H264Decoder(DecodeChecks checks = DecodeChecks::kAnswers);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // False once the decoder has reported an error. A decoder takes its
  // stream through one of the two feeds, not both.
  bool Feed(const uint8_t* data, size_t size);  // any piece of the stream, through a parser
  // One whole access unit, straight to the decoder; the picture coded in it
  // carries `tag`, whichever later call brings it out in display order.
  bool FeedUnit(const uint8_t* data, size_t size, int64_t tag);
  bool Finish();  // flushes the parser and the decoder

  const std::vector<DecodedPicture>& Pictures() const { return pictures; }
  // The pictures decoded so far, handed over and forgotten here: for a
  // caller that checks each as it comes out of a long stream.
  std::vector<DecodedPicture> TakePictures() { return std::move(pictures); }
  StreamFacts Facts() const;
  int Errors() const;
  const std::string& FirstError() const;  // what the first error was; empty without one

 private:
  struct Impl;
  void Send(const uint8_t* data, size_t size, int64_t pts);
  std::unique_ptr<Impl> impl;
  std::vector<DecodedPicture> pictures;
};

// PSNR in dB of one plane of width x height against another, each with its
// own stride; 99 for identical planes.
double PlanePsnr(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, int width, int height);

// Luma PSNR in dB of `picture` against an NV12/I420 luma plane of the same
// size with the given stride; 99 for identical planes.
double LumaPsnr(const DecodedPicture& picture, const uint8_t* luma, size_t stride);

}  // namespace kestrel_test

#endif  // KESTREL_TESTS_SUPPORT_H264_DECODER_H
