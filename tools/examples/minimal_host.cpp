// A minimal Kestrel host: loads the library, encodes two seconds of a moving
// bar at 640 x 480 and writes the H.264 stream to a file.
//   minimal_host out.h264 [path/to/libKestrel_x64.so]
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "Kestrel.h"

struct Output {
  FILE* file;
  std::vector<uint8_t> buffer;  // receives each encoded frame
  int frames;
};

// The encoder asks for memory before each encoded frame...
static void OnBufferRequest(void* context, uint8_t** buffer) {
  *buffer = static_cast<Output*>(context)->buffer.data();
}

// ...and hands the frame over in that memory, in decode order.
static void OnOutput(void* context, uint8_t* data, const OutputFormatInfo*, uint32_t length,
                     int64_t timeStamp, int32_t userValue) {
  Output* out = static_cast<Output*>(context);
  fwrite(data, 1, length, out->file);
  out->frames++;
  (void)timeStamp;  // as given to EncodeFrame
  (void)userValue;
}

int main(int argc, char** argv) {
  if (argc < 2) return fprintf(stderr, "usage: minimal_host OUT.h264 [LIBRARY]\n"), 2;
  void* library = dlopen(argc > 2 ? argv[2] : "libKestrel_x64.so", RTLD_NOW);
  if (!library) return fprintf(stderr, "%s\n", dlerror()), 1;
  auto create = reinterpret_cast<CreateKestrelFn>(dlsym(library, "CreateKestrel"));
  auto destroy = reinterpret_cast<DeleteKestrelFn>(dlsym(library, "DeleteKestrel"));
  CKestrel* encoder = create ? create(0, 0) : nullptr;
  if (!encoder || !destroy) return fprintf(stderr, "no encoder\n"), 1;

  const int width = 640, height = 480, frameCount = 60;
  FrameFormat format = {KestrelInputFormatNV12, width, height, 4, 3, 3000 /* 30.00 fps */};
  if (encoder->SetInputFormat(&format) != S_OK) return fprintf(stderr, "format refused\n"), 1;
  int32_t targetKbps = 1500, maxKbps = 2000;
  encoder->SetProperty(&H264PropTargetKbps, &targetKbps);
  encoder->SetProperty(&H264PropMaxKbps, &maxKbps);
  encoder->CommitProperties();

  // Room for the largest frame: four bytes per pixel of the 16-aligned picture.
  Output out = {fopen(argv[1], "wb"),
                std::vector<uint8_t>(4 * ((width + 15) / 16 * 16) * ((height + 15) / 16 * 16)), 0};
  if (!out.file) return perror(argv[1]), 1;
  encoder->SetBufferCallback(&out, OnBufferRequest);
  encoder->SetOutputCallback(&out, OnOutput);
  HRESULT status = encoder->Start();
  if (status != S_OK) return fprintf(stderr, "Start: %d\n", static_cast<int>(status)), 1;

  // Every frame is width x height x 2 bytes; NV12 fills the first three quarters.
  std::vector<uint8_t> frame(width * height * 2, 128);
  for (int n = 0; n < frameCount; ++n) {
    memset(frame.data(), 16, width * height);
    for (int y = 0; y < height; ++y) memset(&frame[y * width + (n * 8) % (width - 32)], 235, 32);
    int64_t timeStamp = n * 10000000LL / 30;  // 100 ns units, the host's choice
    if (encoder->EncodeFrame(frame.data(), nullptr, static_cast<int32_t>(frame.size()), timeStamp, n) != S_OK)
      fprintf(stderr, "frame %d not taken\n", n);
  }
  // Each Flush pulls at most one more frame out of the encoder: repeat until
  // nothing more arrives.
  for (int before = -1; out.frames != before && out.frames < frameCount;) {
    before = out.frames;
    encoder->Flush();
  }
  encoder->Stop();
  destroy(encoder);
  dlclose(library);
  fclose(out.file);
  printf("%d of %d frames encoded\n", out.frames, frameCount);
  return out.frames == frameCount ? 0 : 1;
}
