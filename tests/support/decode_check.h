// Decodes what a runtime test collected and compares each picture with the
// source it came from, so a lost, doubled or misplaced picture shows.
#ifndef KESTREL_TESTS_SUPPORT_DECODE_CHECK_H
#define KESTREL_TESTS_SUPPORT_DECODE_CHECK_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "tests/support/h264_decoder.h"
#include "tests/support/runtime_harness.h"

namespace kestrel_test {

inline void ExpectSourcePictures(const std::vector<CodedOutput>& frames, PictureSource& source,
                                 uint32_t count, double minPsnr) {
  H264Decoder decoder;
  for (const CodedOutput& o : frames) decoder.Feed(o.bytes.data(), o.bytes.size());
  decoder.Finish();
  ASSERT_EQ(decoder.Pictures().size(), count);
  for (uint32_t i = 0; i < count; ++i)
    EXPECT_GT(LumaPsnr(decoder.Pictures()[i], source.Luma(i).data(), source.Pitch()), minPsnr) << i;
}

}  // namespace kestrel_test

#endif
