// The built-in moving picture, so there is always something to encode: a
// colour ramp that scrolls and a bright square that bounces across it.
#ifndef KESTREL_TOOLS_TEST_PATTERN_H
#define KESTREL_TOOLS_TEST_PATTERN_H

#include "tools/kestrel-encode/frame_source.h"

namespace kestrel_encode {

class TestPattern : public FrameSource {
 public:
  // format.frameCount frames, then the end.
  explicit TestPattern(const SourceFormat& format) : format(format) {}

  const SourceFormat& Format() const override { return format; }
  ReadStatus Next(uint8_t* frame, std::string* error) override;

 private:
  SourceFormat format;
  int64_t index = 0;
};

// Picture number n of the pattern, for tests and benchmarks.
void DrawPattern(PixelLayout layout, int width, int height, int64_t n, uint8_t* frame);

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_TEST_PATTERN_H
