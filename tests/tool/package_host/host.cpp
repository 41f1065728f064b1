// Links the installed library directly and encodes a few frames in memory.
#include <stdio.h>

#include <vector>

#include "Kestrel.h"

namespace {

struct Sink {
  std::vector<uint8_t> buffer;
  size_t bytes = 0;
  int frames = 0;
};

// One buffer serves every frame, since OnOutput counts the bytes and does not keep them.
void OnBuffer(void* context, uint8_t** buffer) {
  *buffer = static_cast<Sink*>(context)->buffer.data();
}

void OnOutput(void* context, uint8_t*, const OutputFormatInfo*, uint32_t length, int64_t, int32_t) {
  Sink* sink = static_cast<Sink*>(context);
  sink->bytes += length;
  sink->frames++;
}

}  // namespace

int main() {
  const int width = 320, height = 240, frames = 10;
  CKestrel* encoder = CreateKestrel(0, 0);
  if (!encoder) return 1;
  FrameFormat format = {KestrelInputFormatNV12, width, height, 4, 3, 2500};
  Sink sink;
  sink.buffer.resize(4 * width * height);
  if (encoder->SetInputFormat(&format) != S_OK) return 1;
  encoder->SetBufferCallback(&sink, OnBuffer);
  encoder->SetOutputCallback(&sink, OnOutput);
  if (encoder->Start() != S_OK) return 1;
  std::vector<uint8_t> frame(width * height * 2, 128);
  // The statuses are not looked at here; a frame that fails shows up as a short count at the end.
  // The frame number serves as both time stamp and user value.
  for (int n = 0; n < frames; ++n) encoder->EncodeFrame(frame.data(), nullptr, int32_t(frame.size()), n, n);
  // Flushes again as long as the last flush brought something and frames are still due. Starting
  // `before` at -1 lets the first round run even with no frame out yet, and a flush that adds
  // nothing ends the loop.
  for (int before = -1; sink.frames != before && sink.frames < frames;) {
    before = sink.frames;
    encoder->Flush();
  }
  encoder->Stop();
  DeleteKestrel(encoder);
  printf("package host: %d of %d frames, %zu bytes\n", sink.frames, frames, sink.bytes);
  // The exit code is 0 only when all ten frames came back.
  return sink.frames == frames ? 0 : 1;
}
