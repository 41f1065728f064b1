// Where raw pictures come from: a Y4M stream, raw frames or the built-in
// pattern. Every source hands out pictures already in one of the two layouts
// the library takes, in a buffer of width x height x 2 bytes.
#ifndef KESTREL_TOOLS_FRAME_SOURCE_H
#define KESTREL_TOOLS_FRAME_SOURCE_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "Kestrel.h"

namespace kestrel_encode {

// The library's input layouts, as the tool passes them in FrameFormat.
enum class PixelLayout { kYuy2 = KestrelInputFormatYUY2, kNv12 = KestrelInputFormatNV12 };

// What a source says of its samples: limited (16 to 235), full (0 to 255),
// or nothing.
enum class SampleRange { kUnknown, kLimited, kFull };

struct SourceFormat {
  PixelLayout layout = PixelLayout::kYuy2;
  int32_t width = 0;
  int32_t height = 0;
  int32_t frameRate = 0;  // frames per second x 100, as the library takes it
  int64_t rateNum = 0;    // the exact rate, num/den frames per second
  int64_t rateDen = 1;
  int32_t aspectWidth = 0;  // display aspect; 0 when the source does not say
  int32_t aspectHeight = 0;
  int64_t frameCount = -1;  // -1 when not known in advance
  // Y4M's interlace letter: p progressive, t top field first, b bottom
  // field first, m mixed, ? unknown.
  char interlace = 'p';
  SampleRange range = SampleRange::kUnknown;
};

// Bytes the library expects per frame, whatever the layout.
inline size_t HostFrameBytes(const SourceFormat& f) {
  return static_cast<size_t>(f.width) * static_cast<size_t>(f.height) * 2;
}

// Bytes of picture data in a layout (NV12 uses the first three quarters).
inline size_t LayoutBytes(PixelLayout layout, int32_t width, int32_t height) {
  size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  return layout == PixelLayout::kYuy2 ? pixels * 2 : pixels * 3 / 2;
}

// kCut: the input ended inside a frame; those bytes are dropped and *error
// says how many.
enum class ReadStatus { kFrame, kEnd, kCut, kError };

// "the input ends 1234 bytes into frame 10 (of 115206); those bytes are
// dropped".
inline std::string CutFrameWarning(int64_t frame, size_t got, size_t frameBytes) {
  return "the input ends " + std::to_string(got) + " bytes into frame " + std::to_string(frame) + " (of " +
         std::to_string(frameBytes) + "); those bytes are dropped";
}

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual const SourceFormat& Format() const = 0;
  // Writes the next picture into frame (HostFrameBytes bytes). On kError the
  // reason is in *error (the caller names the frame), on kCut the warning.
  virtual ReadStatus Next(uint8_t* frame, std::string* error) = 0;
};

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_FRAME_SOURCE_H
