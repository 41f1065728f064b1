// The input formats SetInputFormat accepts, once: the library checks against
// these and every host (kestrel-encode, the media-framework plug-ins) states
// them, so that a picture the encoder would refuse is refused up front.
//
// Header-only, so that hosts that use nothing else of the library can
// include it.
#ifndef KESTREL_CONFIG_FORMAT_LIMITS_H
#define KESTREL_CONFIG_FORMAT_LIMITS_H

#include <stdint.h>

#include "Kestrel.h"

constexpr int32_t kFormatMinSide = 8;
constexpr int32_t kFormatMaxSide = 3008;
constexpr int64_t kFormatMaxArea = 7200000;
constexpr int32_t kFormatMaxFrameRate = 17200;  // frames per second times 100

// What a refusal says the limits are.
constexpr const char* kFormatLimitsText =
    "width and height 8 to 3008, at most 7,200,000 pixels, at most 172 fps";

// Whether SetInputFormat takes format.
constexpr bool FormatWithinLimits(const FrameFormat& format) {
  return format.width >= kFormatMinSide && format.width <= kFormatMaxSide &&
         format.height >= kFormatMinSide && format.height <= kFormatMaxSide &&
         static_cast<int64_t>(format.width) * format.height <= kFormatMaxArea &&
         (format.inputFormat == KestrelInputFormatYUY2 || format.inputFormat == KestrelInputFormatNV12) &&
         format.frameRate <= kFormatMaxFrameRate;
}

// The picture is coded 4:2:0 whatever layout it arrives in, so its sides
// are even, and coded as fields its height goes in fours (each field is
// 4:2:0 on its own); the encoder refuses anything else when it starts.
// Null when the picture can be coded, else the rule it breaks.
constexpr const char* FormatShapeProblem(int32_t width, int32_t height, bool fields) {
  return width % 2    ? "the width must be even (the picture is coded 4:2:0, YUY2 input too)"
         : height % 2 ? "the height must be even (the picture is coded 4:2:0, YUY2 input too)"
         : fields && height % 4
             ? "coded as fields, the height must be a multiple of 4 (each field is coded 4:2:0)"
             : nullptr;
}

#endif  // KESTREL_CONFIG_FORMAT_LIMITS_H
