// Every YUY2 kernel, and the public loaders at each instruction-set level the
// machine has, against the C kernels, byte for byte, including the bytes they
// must leave alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "encoder/loaders/cpu_level.h"
#include "encoder/loaders/loaders.h"
#include "encoder/loaders/yuy2_rows.h"

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xA5;

// An NV12 destination with guard bytes before and after each plane and one
// spare chroma row, so that any stray write shows up as a changed byte.
struct Planes {
  Planes(int32_t height, int32_t pitch, size_t shift)
      : pitch(pitch),
        y(kGuard + static_cast<size_t>(pitch) * height + kGuard + shift, kFill),
        uv(kGuard + static_cast<size_t>(pitch) * (height / 2 + 1) + kGuard + shift, kFill),
        shift(shift) {}
  uint8_t* Y() { return y.data() + kGuard + shift; }
  uint8_t* Uv() { return uv.data() + kGuard + shift; }
  int32_t pitch;
  std::vector<uint8_t> y;
  std::vector<uint8_t> uv;
  size_t shift;
};

// Source exactly 2 x w x h bytes long, ending at the end of its allocation so
// that the sanitizer reports any read past it; `offset` misaligns it.
struct Source {
  Source(int32_t width, int32_t height, size_t offset, uint32_t seed)
      : bytes(offset + static_cast<size_t>(width) * height * 2), offset(offset) {
    std::mt19937 random(seed);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
  }
  const uint8_t* Data() const { return bytes.data() + offset; }
  std::vector<uint8_t> bytes;
  size_t offset;
};

using Kernel = void (*)(uint8_t* y, uint8_t* uv, const uint8_t* source, int32_t w, int32_t h, int32_t pitch);

// One row kernel through the row-pair driver.
template <Yuy2Rows kRows>
void ViaDriver(uint8_t* y, uint8_t* uv, const uint8_t* s, int32_t w, int32_t h, int32_t p) {
  ConvertYuy2RowPairs(kRows, y, uv, uv + 1, s, w, h, p);
}
void FloorPublic(uint8_t* y, uint8_t* uv, const uint8_t* s, int32_t w, int32_t h, int32_t p) {
  ConvertYuy2ToNv12(y, uv, uv + 1, s, w, h, p);
}

// The two public loaders by rounding.
void Load(bool roundUp, uint8_t* y, uint8_t* uv, const uint8_t* s, int32_t w, int32_t h, int32_t p) {
  if (roundUp)
    ConvertYuy2ToNv12RoundUp(y, uv, s, w, h, p);
  else
    ConvertYuy2ToNv12(y, uv, uv + 1, s, w, h, p);
}

// Sets the loaders' level for one scope and puts the previous cap back.
class ScopedCpuLevel {
 public:
  explicit ScopedCpuLevel(CpuLevel level) : previous(MaskCpuLevel(level)) {}
  ~ScopedCpuLevel() { MaskCpuLevel(previous); }

 private:
  CpuLevel previous;
};

// A kernel at the instruction-set level it runs at; the C kernels are the
// reference. The public loaders run once per level the machine has.
struct Variant {
  const char* name;
  CpuLevel level;
  Kernel kernel;
  Kernel reference;
};

void PrintTo(const Variant& variant, std::ostream* os) {
  *os << variant.name;
}

constexpr Kernel kFloorC = ViaDriver<Yuy2RowsFloorC>;
constexpr Kernel kRoundUpC = ViaDriver<Yuy2RowsRoundUpC>;

const Variant kVariants[] = {
    {"FloorRowsSse2", CpuLevel::kSse2, ViaDriver<Yuy2RowsFloorSse2>, kFloorC},
    {"FloorRowsAvx2", CpuLevel::kAvx2, ViaDriver<Yuy2RowsFloorAvx2>, kFloorC},
    {"RoundUpRowsSse2", CpuLevel::kSse2, ViaDriver<Yuy2RowsRoundUpSse2>, kRoundUpC},
    {"RoundUpRowsAvx2", CpuLevel::kAvx2, ViaDriver<Yuy2RowsRoundUpAvx2>, kRoundUpC},
    {"FloorPublicC", CpuLevel::kC, FloorPublic, kFloorC},
    {"FloorPublicSse2", CpuLevel::kSse2, FloorPublic, kFloorC},
    {"FloorPublicAvx2", CpuLevel::kAvx2, FloorPublic, kFloorC},
    {"RoundUpPublicC", CpuLevel::kC, ConvertYuy2ToNv12RoundUp, kRoundUpC},
    {"RoundUpPublicSse2", CpuLevel::kSse2, ConvertYuy2ToNv12RoundUp, kRoundUpC},
    {"RoundUpPublicAvx2", CpuLevel::kAvx2, ConvertYuy2ToNv12RoundUp, kRoundUpC},
};

struct Size {
  int32_t width;
  int32_t height;
};

const Size kSizes[] = {{16, 16},   {320, 240}, {1280, 720}, {1920, 1080}, {1366, 768}, {17, 9},  {8, 8},
                       {3008, 32}, {1, 1},     {2, 2},      {1, 2},       {3, 3},      {15, 15}, {31, 3},
                       {33, 5},    {47, 7},    {64, 2},     {96, 1},      {720, 576},  {2, 17}};

class Yuy2KernelTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    if (DetectedCpuLevel() < GetParam().level) GTEST_SKIP() << "CPU without this instruction set";
    level.emplace(GetParam().level);
  }
  void TearDown() override { level.reset(); }

  std::optional<ScopedCpuLevel> level;

  // Runs kernel and reference on identical destinations and compares every
  // byte, guards and pitch padding included.
  void Compare(Size size, int32_t pitch, size_t sourceOffset, size_t destinationShift) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " pitch " +
                 std::to_string(pitch) + " offset " + std::to_string(sourceOffset) + " shift " +
                 std::to_string(destinationShift));
    const Source source(size.width, size.height, sourceOffset, size.width * 7919u + size.height);
    Planes expected(size.height, pitch, destinationShift);
    Planes actual(size.height, pitch, destinationShift);
    GetParam().reference(expected.Y(), expected.Uv(), source.Data(), size.width, size.height, pitch);
    GetParam().kernel(actual.Y(), actual.Uv(), source.Data(), size.width, size.height, pitch);
    ASSERT_TRUE(expected.y == actual.y) << "luma plane differs";
    ASSERT_TRUE(expected.uv == actual.uv) << "chroma plane differs";
  }
};

TEST_P(Yuy2KernelTest, MatchesReferenceOverSizesAndAlignments) {
  for (const Size& size : kSizes) {
    const bool small = static_cast<int64_t>(size.width) * size.height <= 320 * 240;
    const int32_t padded = (size.width + 31) / 32 * 32 + 32;
    for (size_t offset = 0; offset < 16; ++offset) {
      if (!small && offset != 0 && offset != 1 && offset != 7 && offset != 15) continue;
      Compare(size, padded, offset, (offset * 5) % 16);
      if (HasFatalFailure()) return;
    }
    Compare(size, size.width, 3, 0);  // rows back to back
    if (HasFatalFailure()) return;
  }
}

TEST_P(Yuy2KernelTest, ExtremeSampleValues) {
  // All 0xFF and all 0x00 rows next to each other: the sums that would
  // overflow a byte or be clipped by a saturating pack.
  const int32_t width = 64, height = 4, pitch = 80;
  for (const uint8_t top : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0xFE}}) {
    for (const uint8_t bottom : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x01}}) {
      std::vector<uint8_t> source(static_cast<size_t>(width) * height * 2);
      for (int32_t r = 0; r < height; ++r)
        std::memset(source.data() + r * width * 2, r % 2 ? bottom : top, static_cast<size_t>(width) * 2);
      Planes expected(height, pitch, 0), actual(height, pitch, 0);
      GetParam().reference(expected.Y(), expected.Uv(), source.data(), width, height, pitch);
      GetParam().kernel(actual.Y(), actual.Uv(), source.data(), width, height, pitch);
      EXPECT_TRUE(expected.y == actual.y && expected.uv == actual.uv) << int(top) << "/" << int(bottom);
    }
  }
}

TEST_P(Yuy2KernelTest, EmptyOrNegativeSizesWriteNothing) {
  const Source source(16, 16, 0, 1);
  for (const Size size : {Size{0, 16}, Size{16, 0}, Size{-16, 16}, Size{16, -2}, Size{1, 1}, Size{16, 1}}) {
    Planes planes(16, 32, 0);
    const std::vector<uint8_t> y = planes.y, uv = planes.uv;
    GetParam().kernel(planes.Y(), planes.Uv(), source.Data(), size.width, size.height, 32);
    EXPECT_TRUE(planes.y == y && planes.uv == uv) << size.width << "x" << size.height;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Yuy2KernelTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// The cap reaches the kernels the public loaders choose, one level at a time,
// and never raises them above what the machine runs.
TEST(CpuLevelMask, CapsTheKernelsThePublicLoadersChoose) {
  struct Expected {
    CpuLevel level;
    Yuy2Rows floor, roundUp;
  };
  const Expected levels[] = {{CpuLevel::kC, Yuy2RowsFloorC, Yuy2RowsRoundUpC},
                             {CpuLevel::kSse2, Yuy2RowsFloorSse2, Yuy2RowsRoundUpSse2},
                             {CpuLevel::kAvx2, Yuy2RowsFloorAvx2, Yuy2RowsRoundUpAvx2}};
  const CpuLevel detected = DetectedCpuLevel();
  EXPECT_GE(detected, CpuLevel::kSse2) << "every x86-64 CPU has SSE2";
  for (const Expected& e : levels) {
    const ScopedCpuLevel scoped(e.level);
    const CpuLevel usable = UsableCpuLevel();
    EXPECT_EQ(usable, e.level <= detected ? e.level : detected);
    const Yuy2RowKernels chosen = Yuy2RowKernelsFor(usable);
    if (e.level <= detected) {
      EXPECT_EQ(chosen.floor, e.floor) << static_cast<int>(e.level);
      EXPECT_EQ(chosen.roundUp, e.roundUp) << static_cast<int>(e.level);
    }
  }
  EXPECT_EQ(UsableCpuLevel(), detected) << "the cap starts at the highest level";
}

// The plain definition on a picture small enough to write out by hand.
TEST(Yuy2Reference, PlacesEverySampleAsDefined) {
  // Two rows of four pixels: Y0 U Y1 V, Y2 U' Y3 V'.
  const uint8_t source[] = {
      1, 100, 2, 200, 3, 110, 4, 210,  // row 0
      5, 103, 6, 201, 7, 111, 8, 214,  // row 1
  };
  uint8_t y[2][4] = {};
  uint8_t uv[4] = {};
  kFloorC(&y[0][0], uv, source, 4, 2, 4);
  EXPECT_EQ(std::vector<uint8_t>(&y[0][0], &y[0][0] + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(std::vector<uint8_t>(uv, uv + 4), (std::vector<uint8_t>{101, 200, 110, 212}));
  kRoundUpC(&y[0][0], uv, source, 4, 2, 4);
  EXPECT_EQ(std::vector<uint8_t>(uv, uv + 4), (std::vector<uint8_t>{102, 201, 111, 212}));
}

// Which bytes the loaders write: w / 2 pairs of every row pair, nothing in the
// pitch padding, nothing of an odd last row or column.
TEST(Yuy2Loaders, WriteExactlyTheRowPairsAndPixelPairs) {
  for (const Size size : {Size{1366, 768}, Size{17, 9}, Size{33, 6}, Size{1920, 1081}, Size{3, 1}}) {
    for (const bool roundUp : {false, true}) {
      const int32_t pitch = size.width + 40;
      const Source source(size.width, size.height, 1, 5);
      Planes planes(size.height, pitch, 0);
      Load(roundUp, planes.Y(), planes.Uv(), source.Data(), size.width, size.height, pitch);
      const int32_t rows = size.height / 2 * 2, columns = size.width / 2 * 2;
      size_t wrongY = 0, wrongUv = 0;
      for (size_t i = 0; i < planes.y.size(); ++i) {
        const int64_t at = static_cast<int64_t>(i) - static_cast<int64_t>(kGuard);
        const bool inside = at >= 0 && at / pitch < rows && at % pitch < columns;
        const uint8_t expected =
            inside ? source.Data()[(at / pitch) * size.width * 2 + (at % pitch) * 2] : kFill;
        if (planes.y[i] != expected) ++wrongY;
      }
      for (size_t i = 0; i < planes.uv.size(); ++i) {
        const int64_t at = static_cast<int64_t>(i) - static_cast<int64_t>(kGuard);
        const bool inside = at >= 0 && at / pitch < size.height / 2 && at % pitch < columns;
        if (!inside && planes.uv[i] != kFill) ++wrongUv;
      }
      EXPECT_EQ(wrongY, 0u) << size.width << "x" << size.height
                            << (roundUp ? " rounding up" : " rounding down");
      EXPECT_EQ(wrongUv, 0u) << size.width << "x" << size.height
                             << (roundUp ? " rounding up" : " rounding down");
    }
  }
}

// Rows of a pair with chroma 10 and 11: the per-pixel loader rounds down, the
// block loader up; luma passes through both unchanged.
TEST(Yuy2Loaders, ChromaRoundingDiffersBetweenLoaders) {
  for (const Size size : {Size{16, 16}, Size{1280, 720}, Size{1920, 1080}}) {
    std::vector<uint8_t> source(static_cast<size_t>(size.width) * size.height * 2);
    for (int32_t r = 0; r < size.height; ++r) {
      for (int32_t x = 0; x < size.width * 2; x += 2) {
        source[r * size.width * 2 + x] = static_cast<uint8_t>(r * 3 + x);
        source[r * size.width * 2 + x + 1] = r % 2 ? 11 : 10;
      }
    }
    for (const bool roundUp : {false, true}) {
      const int32_t pitch = size.width + 64;
      Planes planes(size.height, pitch, 0);
      Load(roundUp, planes.Y(), planes.Uv(), source.data(), size.width, size.height, pitch);
      const uint8_t want = roundUp ? 11 : 10;
      size_t wrong = 0;
      for (int32_t r = 0; r < size.height / 2; ++r)
        for (int32_t x = 0; x < size.width; ++x) wrong += planes.Uv()[r * pitch + x] != want;
      for (int32_t r = 0; r < size.height; ++r)
        for (int32_t x = 0; x < size.width; ++x)
          wrong += planes.Y()[r * pitch + x] != source[r * size.width * 2 + x * 2];
      EXPECT_EQ(wrong, 0u) << size.width << "x" << size.height
                           << (roundUp ? " rounding up" : " rounding down");
    }
  }
}

// U and V in planes of their own: only the even bytes of each row are
// written, the bytes between them stay as they were.
TEST(Yuy2Loaders, SeparateChromaPlanesKeepTheBytesBetweenSamples) {
  const int32_t width = 1366, height = 10, pitch = 1400;
  const Source source(width, height, 2, 9);
  Planes expected(height, pitch, 0), actual(height, pitch, 0);
  std::vector<uint8_t> vExpected(expected.uv), vActual(actual.uv);
  ConvertYuy2RowPairs(Yuy2RowsFloorC, expected.Y(), expected.Uv(), vExpected.data() + kGuard, source.Data(),
                      width, height, pitch);
  ConvertYuy2ToNv12(actual.Y(), actual.Uv(), vActual.data() + kGuard, source.Data(), width, height, pitch);
  EXPECT_TRUE(expected.y == actual.y);
  EXPECT_TRUE(expected.uv == actual.uv);
  EXPECT_TRUE(vExpected == vActual);
  EXPECT_EQ(actual.Uv()[1], kFill);
}

}  // namespace
