// YUV4MPEG2 input: 4:2:0 streams become NV12, 4:2:2 streams become YUY2.
#ifndef KESTREL_TOOLS_Y4M_READER_H
#define KESTREL_TOOLS_Y4M_READER_H

#include <memory>
#include <string>
#include <vector>

#include "tools/kestrel-encode/byte_input.h"
#include "tools/kestrel-encode/frame_source.h"

namespace kestrel_encode {

// What the stream header says, before anything is converted.
struct Y4mHeader {
  int32_t width = 0;
  int32_t height = 0;
  int64_t rateNum = 0;
  int64_t rateDen = 0;
  int64_t pixelAspectNum = 0;  // 0:0 or absent: unknown
  int64_t pixelAspectDen = 0;
  std::string colourSpace = "420jpeg";
  char interlace = 'p';                       // p, t, b, m or ?; progressive when the header says nothing
  SampleRange range = SampleRange::kUnknown;  // XCOLORRANGE=FULL or LIMITED
};

// Parses the text after "YUV4MPEG2"; false with a reason when it is unusable.
bool ParseY4mHeader(const std::string& line, Y4mHeader* header, std::string* error);

// Frames per second x 100, rounded to nearest.
int32_t FrameRateTimes100(int64_t num, int64_t den);

class Y4mReader : public FrameSource {
 public:
  // Reads the header from input; null with a reason when it is unusable.
  static std::unique_ptr<Y4mReader> Open(std::unique_ptr<ByteInput> input, std::string* error);

  const SourceFormat& Format() const override { return format; }
  ReadStatus Next(uint8_t* frame, std::string* error) override;

 private:
  std::unique_ptr<ByteInput> input;
  SourceFormat format;
  bool chroma422 = false;
  int64_t index = 0;
  size_t planeBytes = 0;
  std::vector<uint8_t> planes;
};

// Plane conversions, exposed for the tests.
void InterleaveI420ToNv12(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                          uint8_t* out);
void PackI422ToYuy2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                    uint8_t* out);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_Y4M_READER_H
