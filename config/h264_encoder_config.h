// The settings record every property binds to. The encoder object embeds it;
// the property store and the parameter code only point at it.
#ifndef KESTREL_CONFIG_H264_ENCODER_CONFIG_H
#define KESTREL_CONFIG_H264_ENCODER_CONFIG_H

#include <stdint.h>

#include "Kestrel.h"

// 32-bit fields, the first nineteen in this order; the enumerations are 32
// bits wide. Every field but inputFormat is bound by a row of the property
// table, which checks the record's size against its rows.
struct H264EncoderConfig {
  int32_t width;                    // pixels
  int32_t height;                   // pixels
  int32_t inputFormat;              // a KestrelInputFormat; written by the input format only
  H264Profile profile;              // steers the normalisation and CodecProfile
  H264Level level;                  // steers the normalisation and CodecLevel
  H264PicCodingMode picCodingMode;  // progressive or interlaced
  int32_t gopSize;                  // pictures per group of pictures
  int32_t bFrames;                  // B pictures between anchors
  int32_t refFrames;                // reference frames
  H264RCMode rcMode;                // rate control method
  int32_t maxKbps;                  // kbit/s
  int32_t targetKbps;               // kbit/s
  int32_t aspectWidth;              // display aspect, horizontal term
  int32_t aspectHeight;             // display aspect, vertical term
  int32_t hardwareAvailable;        // 1 when the hardware probe succeeded
  H264Implement implement;          // which implementation to open
  H264IOPattern ioPattern;          // where input surfaces live
  H264SearchMode searchMode;        // speed / quality trade-off
  int32_t frameRate;                // frames per second x 100
  int32_t quality;                  // H264RCModeCRF's rate factor, 1 (best) to 51
  int32_t qualityMaxKbps;           // H264RCModeCRF's cap, kbit/s; 0: none
  int32_t colourRange;              // an H264ColourRange
  int32_t colourPrimaries;          // an H264ColourPrimaries
  int32_t transferCharacteristics;  // an H264TransferCharacteristics
  int32_t matrixCoefficients;       // an H264MatrixCoefficients
  int32_t latency;                  // an H264Latency: the delay the encoder may hold
  // Not a setting: 1 while a host's request for a key frame waits for the
  // next frame taken, which consumes it (no commit puts it in force).
  int32_t keyFrameRequest;
};

static_assert(sizeof(H264Profile) == 4 && sizeof(H264Level) == 4 && sizeof(H264PicCodingMode) == 4 &&
                  sizeof(H264RCMode) == 4 && sizeof(H264SearchMode) == 4 && sizeof(H264IOPattern) == 4 &&
                  sizeof(H264Implement) == 4,
              "every enumeration of the settings is 32 bits wide");

#endif  // KESTREL_CONFIG_H264_ENCODER_CONFIG_H
