#include "test_pattern.h"

#include <stdlib.h>

namespace {

struct Square {
  int x0, y0, size;
  bool Contains(int x, int y) const { return x >= x0 && x < x0 + size && y >= y0 && y < y0 + size; }
};

// Bounces between the edges: position t on a track of the given length.
int Bounce(int64_t t, int length) {
  if (length <= 0) return 0;
  int64_t period = 2 * static_cast<int64_t>(length);
  int64_t p = t % period;
  return static_cast<int>(p < length ? p : period - p);
}

Square SquareAt(int width, int height, int64_t n) {
  int size = (width < height ? width : height) / 4;
  if (size < 2) size = 2;
  return {Bounce(n * 7, width - size), Bounce(n * 5, height - size), size};
}

uint8_t Luma(int x, int y, int64_t n, const Square& s) {
  if (s.Contains(x, y)) return 235;
  return static_cast<uint8_t>(16 + ((x + y + n * 4) & 0xff) * 219 / 255);
}

uint8_t ChromaU(int x, int64_t n, int width) {
  return static_cast<uint8_t>(64 + (x * 128 / width + n) % 128);
}
uint8_t ChromaV(int y, int height) {
  return static_cast<uint8_t>(192 - y * 128 / height);
}

}  // namespace

void DrawPattern(PixelLayout layout, int width, int height, int64_t n, uint8_t* frame) {
  const Square s = SquareAt(width, height, n);
  if (layout == PixelLayout::kYuy2) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = frame + static_cast<size_t>(y) * width * 2;
      uint8_t v = ChromaV(y, height);
      for (int x = 0; x + 1 < width; x += 2) {
        bool in = s.Contains(x, y);
        row[2 * x] = Luma(x, y, n, s);
        row[2 * x + 1] = in ? 128 : ChromaU(x, n, width);
        row[2 * x + 2] = Luma(x + 1, y, n, s);
        row[2 * x + 3] = in ? 128 : v;
      }
    }
    return;
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) row[x] = Luma(x, y, n, s);
  }
  uint8_t* uv = frame + static_cast<size_t>(width) * height;
  for (int y = 0; y < height / 2; ++y) {
    uint8_t* row = uv + static_cast<size_t>(y) * width;
    uint8_t v = ChromaV(2 * y, height);
    for (int x = 0; x + 1 < width; x += 2) {
      bool in = s.Contains(x, 2 * y);
      row[x] = in ? 128 : ChromaU(x, n, width);
      row[x + 1] = in ? 128 : v;
    }
  }
}

ReadStatus TestPattern::Next(uint8_t* frame, std::string*) {
  if (format.frameCount >= 0 && index >= format.frameCount) return ReadStatus::kEnd;
  DrawPattern(format.layout, format.width, format.height, index, frame);
  ++index;
  return ReadStatus::kFrame;
}
