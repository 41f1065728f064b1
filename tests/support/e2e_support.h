// End-to-end helpers: drive a whole stream through the library (real
// dispatcher, our runtime, libx264) and look at what a decoder makes of it.
#ifndef KESTREL_TESTS_SUPPORT_E2E_SUPPORT_H
#define KESTREL_TESTS_SUPPORT_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/h264_decoder.h"
#include "tests/support/processors.h"
#include "tests/support/test_host.h"

struct Property {
  const GUID* key;
  int32_t value;
};

// The luma plane a host frame of the layout carries.
inline std::vector<uint8_t> SourceLuma(int32_t inputFormat, const std::vector<uint8_t>& frame, int32_t width,
                                       int32_t height) {
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < luma.size(); ++i)
    luma[i] = inputFormat == KestrelInputFormatYUY2 ? frame[i * 2] : frame[i];
  return luma;
}

// Slice type of the first slice in one encoded frame: 'I', 'P', 'B', or '?'.
inline char FirstSliceType(const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const int nalType = bytes[i + 3] & 0x1F;
    if (nalType != 1 && nalType != 5) continue;
    // first_mb_in_slice then slice_type, both unsigned Exp-Golomb.
    size_t bit = (i + 4) * 8;
    auto readBit = [&]() -> int {
      if (bit / 8 >= bytes.size()) return 1;
      const int b = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
      ++bit;
      return b;
    };
    auto readUe = [&]() -> uint32_t {
      int zeros = 0;
      while (readBit() == 0 && zeros < 32) ++zeros;
      uint32_t value = 0;
      for (int z = 0; z < zeros; ++z) value = (value << 1) | static_cast<uint32_t>(readBit());
      return (1u << zeros) - 1 + value;
    };
    readUe();
    switch (readUe() % 5) {
      case 0:
        return 'P';
      case 1:
        return 'B';
      case 2:
        return 'I';
      default:
        return '?';
    }
  }
  return '?';
}

struct StreamRun {
  std::vector<Delivered> outputs;
  std::vector<kestrel_test::DecodedPicture> pictures;
  kestrel_test::StreamFacts facts;
  int decodeErrors = 0;
};

inline StreamRun DecodeOutputs(const std::vector<Delivered>& outputs) {
  StreamRun run;
  run.outputs = outputs;
  kestrel_test::H264Decoder decoder;
  for (const Delivered& d : outputs) decoder.Feed(d.bytes.data(), d.bytes.size());
  decoder.Finish();
  run.pictures = decoder.Pictures();
  run.facts = decoder.Facts();
  run.decodeErrors = decoder.Errors();
  return run;
}

// The time stamp given to frame i of a run.
inline int64_t StampOf(int i) {
  return 900000 + 3600 * static_cast<int64_t>(i);
}

// Checks that the host got every frame exactly once, each bitstream with its
// own frame's values: the stamps name each frame once, and the slice type of
// each bitstream is the type the decoder shows for the frame it names.
inline void ExpectOwnStamps(const StreamRun& run, int frames, int firstFrame = 0) {
  ASSERT_EQ(static_cast<int>(run.outputs.size()), frames);
  ASSERT_EQ(static_cast<int>(run.pictures.size()), frames);
  std::vector<int> seen(frames, 0);
  for (const Delivered& d : run.outputs) {
    const int index = static_cast<int>(d.userValue) - firstFrame;
    ASSERT_GE(index, 0);
    ASSERT_LT(index, frames);
    ++seen[index];
    EXPECT_EQ(d.timeStamp, StampOf(d.userValue)) << "value and stamp of different frames";
    EXPECT_EQ(FirstSliceType(d.bytes), run.pictures[index].type)
        << "bitstream stamped for frame " << index << " does not carry that frame";
  }
  for (int i = 0; i < frames; ++i) EXPECT_EQ(seen[i], 1) << "frame " << i;
}

// One encoder of the shipped library with a test host: configured on the
// software implementation, fed with MakeFrame's pictures.
class EncodeRun {
 public:
  EncodeRun() : encoder(CreateKestrel(0, 0)) {}
  ~EncodeRun() { DeleteKestrel(encoder); }

  void Configure(int32_t inputFormat, int32_t width, int32_t height, const std::vector<Property>& properties,
                 int32_t aspectWidth = 4, int32_t aspectHeight = 3) {
    ASSERT_NE(encoder, nullptr);
    FrameFormat format = MakeFormat(inputFormat, width, height, 2500, aspectWidth, aspectHeight);
    ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
    // Our runtime is the software implementation; a hardware library of the
    // machine must not answer instead.
    int32_t software = H264ImplementSoftware;
    ASSERT_EQ(encoder->SetProperty(&H264PropImplement, &software), S_OK);
    for (const Property& p : properties) ASSERT_EQ(encoder->SetProperty(p.key, &p.value), S_OK);
    ASSERT_EQ(encoder->CommitProperties(), S_OK);
    host.Attach(encoder);
    this->inputFormat = inputFormat;
    this->width = width;
    this->height = height;
  }

  void Frames(int first, int count) {
    for (int i = first; i < first + count; ++i) {
      sources.push_back(MakeFrame(inputFormat, width, height, i));
      if (noise) AddNoise(&sources.back(), i);
      ASSERT_EQ(encoder->EncodeFrame(sources.back().data(), nullptr,
                                     static_cast<int32_t>(sources.back().size()), StampOf(i), i),
                S_OK)
          << "frame " << i;
    }
  }

  CKestrel* encoder;
  TestHost host{16 << 20};
  std::vector<std::vector<uint8_t>> sources;
  int32_t inputFormat = KestrelInputFormatYUY2, width = 0, height = 0;
  bool noise = false;  // fine noise over the luma, which costs many bits to code

 private:
  void AddNoise(std::vector<uint8_t>* frame, int index) const {
    uint32_t state = static_cast<uint32_t>(index) * 2654435761u + 1;
    const size_t pixels = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < pixels; ++i) {
      state = state * 1664525u + 1013904223u;
      uint8_t& luma = (*frame)[inputFormat == KestrelInputFormatYUY2 ? i * 2 : i];
      luma = static_cast<uint8_t>(luma / 2 + (state >> 25));
    }
  }
};

#endif  // KESTREL_TESTS_SUPPORT_E2E_SUPPORT_H
