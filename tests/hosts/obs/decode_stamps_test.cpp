// Decode stamps of frames that come back reordered by B frames.
#include "hosts/obs/decode_stamps.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Display indices in decode order for an I P B B pattern with a pyramid
// (I0 P4 B2 B1 B3 P8 B6 B5 B7 ...) and a plain one (I0 P3 B1 B2 P6 B4 B5).
const std::vector<int> kPyramid = {0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11};
const std::vector<int> kPlain = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};

struct Case {
  const char* name;
  std::vector<int> order;
  int depth;
  std::vector<int64_t> stamps;  // presentation stamp per display index
};

TEST(DecodeStamps, NeverAbovePresentationAndAlwaysIncreasing) {
  std::vector<int64_t> even, uneven;
  for (int i = 0; i < 13; ++i) even.push_back(i * 1001), uneven.push_back(i * 1001 + (i > 5 ? 3003 : 0));
  const Case cases[] = {{"pyramid", kPyramid, 3, even},
                        {"plain", kPlain, 2, even},
                        {"skipped frames", kPyramid, 3, uneven},
                        {"no B frames", {0, 1, 2, 3, 4}, 0, even}};
  for (const Case& c : cases) {
    DecodeStamps stamps(c.depth, 1001);
    size_t submitted = 0;
    int64_t last = INT64_MIN;
    for (size_t out = 0; out < c.order.size(); ++out) {
      // The encoder gives frame `out` back once it holds every frame up to
      // the one shown last among those decoded so far.
      int needed = 0;
      for (size_t k = 0; k <= out; ++k) needed = std::max(needed, c.order[k]);
      while (submitted <= static_cast<size_t>(needed)) stamps.Submitted(c.stamps[submitted++]);
      int64_t dts = 0;
      ASSERT_TRUE(stamps.NextOut(&dts)) << c.name << " frame " << out;
      int64_t pts = c.stamps[c.order[out]];
      EXPECT_LE(dts, pts) << c.name << " frame " << out;
      EXPECT_GT(dts, last) << c.name << " frame " << out;
      last = dts;
    }
  }
}

TEST(DecodeStamps, NoStampForMoreFramesThanWentIn) {
  DecodeStamps stamps(2, 1);
  int64_t dts = 7;
  EXPECT_FALSE(stamps.NextOut(&dts));
  stamps.Submitted(100);
  EXPECT_TRUE(stamps.NextOut(&dts));
  EXPECT_EQ(dts, 98);  // two frames ahead of the first
  EXPECT_FALSE(stamps.NextOut(&dts));
  EXPECT_EQ(dts, 98);
}

}  // namespace
