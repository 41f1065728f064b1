/*
 * Draws a synthetic moving picture straight into the caller's frame buffer. TestPattern holds just
 * a running index and hands it to DrawPattern, which derives everything from the picture number,
 * so a given number and size yield the same bytes each time. Luma rows are copied from a ramp
 * table, chroma is computed per column and per row, and the square is painted over both.
 */
#include "tools/kestrel-encode/test_pattern.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace kestrel_encode {

namespace {

struct Square {
  int x0, y0, size;
};

// Bounces between the edges: position t on a track of the given length.
int Bounce(int64_t t, int length) {
  if (length <= 0) return 0;
  int64_t period = 2 * static_cast<int64_t>(length);
  // With length 10 the period is 20, so t = 13 folds back to 7. Both ends, 0 and length, are
  // reached.
  int64_t p = t % period;
  return static_cast<int>(p < length ? p : period - p);
}

// The track is the picture side less the square's side, which keeps the square inside. At 320x240
// the side is 60 and the tracks are 260 and 180 long.
Square SquareAt(int width, int height, int64_t n) {
  int size = (width < height ? width : height) / 4;
  if (size < 2) size = 2;
  return {Bounce(n * 7, width - size), Bounce(n * 5, height - size), size};
}

uint8_t ChromaU(int x, int64_t n, int width) {
  return static_cast<uint8_t>(64 + (x * 128 / width + n) % 128);
}
uint8_t ChromaV(int y, int height) {
  return static_cast<uint8_t>(192 - y * 128 / height);
}

// The luma ramp of a whole row, (x + y + 4n) mod 256 scaled to video range,
// is a window into one table; rows are copied from it rather than computed.
std::vector<uint8_t> RampTable(int width) {
  // A row may start at offset 255 and still needs width entries after it, hence the extra 256.
  std::vector<uint8_t> table(static_cast<size_t>(width) + 256);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(16 + (i & 0xff) * 219 / 255);
  return table;
}

const uint8_t* RampRow(const std::vector<uint8_t>& table, int y, int64_t n) {
  return table.data() + ((y + n * 4) & 0xff);
}

}  // namespace

void DrawPattern(PixelLayout layout, int width, int height, int64_t n, uint8_t* frame) {
  const Square s = SquareAt(width, height, n);
  const std::vector<uint8_t> ramp = RampTable(width);
  std::vector<uint8_t> u(static_cast<size_t>(width / 2));
  for (int i = 0; i < width / 2; ++i) u[i] = ChromaU(2 * i, n, width);
  // Rounding down makes the square's first column grey even when it is the second pixel of a
  // chroma pair: x0 = 7 starts at 6.
  const int sx0 = s.x0 & ~1, sx1 = s.x0 + s.size;  // chroma pairs start even

  if (layout == PixelLayout::kYuy2) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = frame + static_cast<size_t>(y) * width * 2;
      const uint8_t* luma = RampRow(ramp, y, n);
      const uint8_t v = ChromaV(y, height);
      for (int i = 0; i < width / 2; ++i) {
        row[4 * i] = luma[2 * i];
        row[4 * i + 1] = u[i];
        row[4 * i + 2] = luma[2 * i + 1];
        row[4 * i + 3] = v;
      }
      if (y < s.y0 || y >= s.y0 + s.size) continue;
      for (int x = s.x0; x < sx1 && x < width; ++x) row[2 * x] = 235;
      // 128 is neutral chroma, so the square appears white rather than tinted.
      for (int x = sx0; x < sx1 && x + 1 < width; x += 2) row[2 * x + 1] = row[2 * x + 3] = 128;
    }
    return;
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame + static_cast<size_t>(y) * width;
    memcpy(row, RampRow(ramp, y, n), static_cast<size_t>(width));
    if (y >= s.y0 && y < s.y0 + s.size) memset(row + s.x0, 235, static_cast<size_t>(s.size));
  }
  uint8_t* uv = frame + static_cast<size_t>(width) * height;
  for (int y = 0; y < height / 2; ++y) {
    uint8_t* row = uv + static_cast<size_t>(y) * width;
    // One chroma row covers two luma rows, so the upper one's position, 2 * y, is used here and in
    // the square test below.
    const uint8_t v = ChromaV(2 * y, height);
    for (int i = 0; i < width / 2; ++i) {
      row[2 * i] = u[i];
      row[2 * i + 1] = v;
    }
    if (2 * y >= s.y0 && 2 * y < s.y0 + s.size)
      for (int x = sx0; x < sx1 && x + 1 < width; x += 2) row[x] = row[x + 1] = 128;
  }
}

ReadStatus TestPattern::Next(uint8_t* frame, std::string*) {
  // A negative frameCount means no end.
  if (format.frameCount >= 0 && index >= format.frameCount) return ReadStatus::kEnd;
  DrawPattern(format.layout, format.width, format.height, index, frame);
  ++index;
  return ReadStatus::kFrame;
}

}  // namespace kestrel_encode
