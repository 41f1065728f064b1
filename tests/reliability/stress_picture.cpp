/*
 * Spells a 16-bit number into a test picture as a 4 by 4 grid of dark and bright cells, and reads
 * it back from luma samples. Prepare must come before Draw, because it builds the two full
 * pictures that Draw copies cells from. ReadPictureId needs neither picture, only the same grid
 * and levels.
 */
#include "tests/reliability/stress_picture.h"

#include <string.h>

namespace kestrel_test {

namespace {

const int kCells = 4;  // per side
// Texture adds -16 to 15, so luma stays within 32 to 63 or 192 to 223, well clear of the threshold
// of 128.
const int kDark = 48, kBright = 208;

int CellStart(int cell, int extent) {
  // Multiplying first leaves no gaps: an extent of 90 gives 0, 22, 45, 67 and 90.
  return cell * extent / kCells;
}

uint8_t Texture(int x, int y) {
  uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u;
  h ^= h >> 15;
  return static_cast<uint8_t>((h & 31) - 16);
}

void Fill(std::vector<uint8_t>* out, const FrameFormat& f, int level) {
  const size_t w = static_cast<size_t>(f.width), h = static_cast<size_t>(f.height);
  // Two bytes per pixel fill YUY2 exactly and exceed NV12's one and a half; 128 is neutral chroma.
  out->assign(w * h * 2, 128);
  uint8_t* p = out->data();
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      const uint8_t luma = static_cast<uint8_t>(level + static_cast<int8_t>(Texture(int(x), int(y))));
      if (f.inputFormat == KestrelInputFormatYUY2)
        p[(y * w + x) * 2] = luma;
      else
        p[y * w + x] = luma;
    }
}

}  // namespace

void StressPicture::Prepare(const FrameFormat& f) {
  if (f.inputFormat == format.inputFormat && f.width == format.width && f.height == format.height &&
      !frame.empty())
    return;
  format = f;
  Fill(&dark, f, kDark);
  Fill(&bright, f, kBright);
  frame = dark;
}

const uint8_t* StressPicture::Draw(uint32_t id) {
  // Luma samples per row and bytes per sample of the layout: YUY2 carries
  // each sample's chroma byte beside it, NV12's chroma plane stays as filled.
  const size_t sample = format.inputFormat == KestrelInputFormatYUY2 ? 2 : 1;
  const size_t rowBytes = static_cast<size_t>(format.width) * sample;
  for (int cy = 0; cy < kCells; ++cy)
    for (int y = CellStart(cy, format.height); y < CellStart(cy + 1, format.height); ++y)
      for (int cx = 0; cx < kCells; ++cx) {
        // Bits above 15 are ignored, so 65536 draws like 0. Dark cells are copied too, which
        // erases the previous id.
        const std::vector<uint8_t>& from = (id >> (cy * kCells + cx)) & 1 ? bright : dark;
        const size_t begin = static_cast<size_t>(y) * rowBytes + CellStart(cx, format.width) * sample;
        const size_t end = static_cast<size_t>(y) * rowBytes + CellStart(cx + 1, format.width) * sample;
        memcpy(&frame[begin], &from[begin], end - begin);
      }
  return frame.data();
}

uint32_t ReadPictureId(const uint8_t* luma, int width, int height, ptrdiff_t stride) {
  uint32_t id = 0;
  for (int cy = 0; cy < kCells; ++cy)
    for (int cx = 0; cx < kCells; ++cx) {
      // The middle half of the cell: its edges blur into the neighbours.
      const int x0 = CellStart(cx, width), x1 = CellStart(cx + 1, width);
      const int y0 = CellStart(cy, height), y1 = CellStart(cy + 1, height);
      const int mx = (x1 - x0) / 4, my = (y1 - y0) / 4;
      uint64_t sum = 0, count = 0;
      for (int y = y0 + my; y < y1 - my; y += 2)
        for (int x = x0 + mx; x < x1 - mx; x += 2) {
          sum += luma[y * stride + x];
          ++count;
        }
      // A cell without samples, or one averaging exactly 128, reads as 0.
      if (count && sum > count * (kDark + kBright) / 2) id |= 1u << (cy * kCells + cx);
    }
  return id;
}

}  // namespace kestrel_test
