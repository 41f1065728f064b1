// A host for tests: owns an output buffer, records every bitstream with the
// values it came with, and can refuse a buffer on demand.
#ifndef KESTREL_TESTS_SUPPORT_TEST_HOST_H
#define KESTREL_TESTS_SUPPORT_TEST_HOST_H

#include <stdint.h>

#include <functional>
#include <vector>

#include "Kestrel.h"

// One output callback's arguments, copied. `format` holds real values only when hasFormat is true.
struct Delivered {
  std::vector<uint8_t> bytes;
  bool hasFormat;
  OutputFormatInfo format;
  int64_t timeStamp;
  int32_t userValue;
};

class TestHost {
 public:
  explicit TestHost(size_t bufferBytes = 4 << 20) : buffer(bufferBytes) {}

  // The encoder is given this object's address, so the host must stay in place and outlive any
  // call that can deliver a frame.
  void Attach(CKestrel* encoder) {
    encoder->SetBufferCallback(this, &TestHost::OnBuffer);
    encoder->SetOutputCallback(this, &TestHost::OnOutput);
  }

  std::vector<uint8_t> Stream() const {
    std::vector<uint8_t> all;
    for (const Delivered& d : outputs) all.insert(all.end(), d.bytes.begin(), d.bytes.end());
    return all;
  }

  std::vector<Delivered> outputs;
  std::vector<uint8_t> buffer;
  bool refuseBuffer = false;
  int bufferRequests = 0;
  // A host that calls into the encoder from inside its callbacks: before
  // each buffer is handed out, after each bitstream is recorded.
  std::function<void()> onBuffer, onOutput;

 private:
  static void OnBuffer(void* context, uint8_t** out) {
    TestHost* self = static_cast<TestHost*>(context);
    ++self->bufferRequests;
    if (self->onBuffer) self->onBuffer();
    *out = self->refuseBuffer ? nullptr : self->buffer.data();
  }
  static void OnOutput(void* context, uint8_t* data, const OutputFormatInfo* format, uint32_t length,
                       int64_t timeStamp, int32_t userValue) {
    TestHost* self = static_cast<TestHost*>(context);
    Delivered d;
    d.bytes.assign(data, data + length);
    d.hasFormat = format != nullptr;
    d.format = format ? *format : OutputFormatInfo();
    d.timeStamp = timeStamp;
    d.userValue = userValue;
    self->outputs.push_back(d);
    if (self->onOutput) self->onOutput();
  }
};

inline FrameFormat MakeFormat(int32_t inputFormat, int32_t width, int32_t height, int32_t frameRate = 2500,
                              int32_t aspectWidth = 4, int32_t aspectHeight = 3) {
  FrameFormat format;
  format.inputFormat = inputFormat;
  format.width = width;
  format.height = height;
  format.aspectWidth = aspectWidth;
  format.aspectHeight = aspectHeight;
  format.frameRate = frameRate;
  return format;
}

// A host buffer of width x height x 2 bytes holding a moving pattern in the
// layout: YUY2 (packed) or NV12 (planes at the front of the buffer).
inline std::vector<uint8_t> MakeFrame(int32_t inputFormat, int32_t width, int32_t height, int index) {
  // Widened before multiplying so that large sizes do not overflow 32 bits.
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 2);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Stays within 16..215 and shifts by three pixels a picture: x = 0 in picture 1 has the
      // value x = 3 had in picture 0.
      const uint8_t luma = static_cast<uint8_t>(16 + ((x + y + index * 3) % 200));
      if (inputFormat == KestrelInputFormatYUY2) {
        uint8_t* px = &frame[(static_cast<size_t>(y) * width + x) * 2];
        px[0] = luma;
        // In YUY2 even pixels carry U and odd ones V. U falls with x and V rises with y: x = 10
        // gives 118, and y = 70 gives 128 + 6 = 134 for odd x.
        px[1] = static_cast<uint8_t>(x % 2 ? 128 + (y % 64) : 128 - (x % 64));
      } else {
        frame[static_cast<size_t>(y) * width + x] = luma;
      }
    }
  }
  if (inputFormat == KestrelInputFormatNV12) {
    // Chroma follows the luma directly: for 320 x 240 it runs from byte 76800 to 115200, and the
    // rest of the 153600 bytes stays zero. The values follow the same rule as in YUY2, with one
    // chroma row for two luma rows.
    uint8_t* uv = frame.data() + static_cast<size_t>(width) * height;
    for (int32_t y = 0; y < height / 2; ++y)
      for (int32_t x = 0; x < width; ++x)
        uv[static_cast<size_t>(y) * width + x] =
            static_cast<uint8_t>(x % 2 ? 128 + (y % 64) : 128 - (x % 64));
  }
  return frame;
}

#endif  // KESTREL_TESTS_SUPPORT_TEST_HOST_H
