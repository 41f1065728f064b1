/*
 * Turns a YUV4MPEG2 byte stream into frames of NV12 or YUY2. Open reads the first line, has
 * ParseY4mHeader fill a Y4mHeader, and derives from it the SourceFormat and the byte size of one
 * frame. After that, Next reads a FRAME line and the planar samples behind it, then rearranges
 * them into the caller's buffer. Both consume the same ByteInput in sequence, and the reader takes
 * it over only once the header has been accepted.
 */
#include "tools/kestrel-encode/y4m_reader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <sstream>

#include "tools/kestrel-encode/rational.h"

namespace kestrel_encode {

namespace {

const char kMagic[] = "YUV4MPEG2";
const size_t kMaxLine = 4096;

// Both halves must be whole decimal numbers: "30000:1001" passes, "30:" and "30:1x" do not. Zero
// passes because 0:0 stands for an unknown pixel aspect; ParseY4mHeader refuses it for the frame
// rate afterwards.
bool ParseRatio(const std::string& text, int64_t* num, int64_t* den) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string a = text.substr(0, colon), b = text.substr(colon + 1);
  if (a.empty() || b.empty()) return false;
  char* endA = nullptr;
  char* endB = nullptr;
  errno = 0;
  long long n = strtoll(a.c_str(), &endA, 10);
  long long d = strtoll(b.c_str(), &endB, 10);
  // errno is cleared once ahead of both conversions, so an overflow in either half is caught here.
  if (errno || *endA || *endB || n < 0 || d < 0) return false;
  *num = n;
  *den = d;
  return true;
}

bool ParseDimension(const std::string& text, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // Accepts 1 to 65536. Refusing zero lets a width or height of 0 in Y4mHeader mean that the tag
  // was absent.
  if (errno || text.empty() || *end || v <= 0 || v > 1 << 16) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

// Adding 0.5 before floor rounds to nearest: 30000/1001 gives 2997 and 24000/1001 gives 2398. The
// result is capped at the int32_t maximum, and a ratio without a positive value on both sides
// gives 0.
int32_t FrameRateTimes100(int64_t num, int64_t den) {
  if (num <= 0 || den <= 0) return 0;
  double rate = std::floor(static_cast<double>(num) * 100.0 / static_cast<double>(den) + 0.5);
  return rate > 2147483647.0 ? 2147483647 : static_cast<int32_t>(rate);
}

// Tags may come in any order, and a repeated one overrides the earlier. The error returns use the
// comma operator: the message is assigned, then false is returned.
bool ParseY4mHeader(const std::string& line, Y4mHeader* header, std::string* error) {
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const std::string value = word.substr(1);
    switch (word[0]) {
      case 'W':
        if (!ParseDimension(value, &header->width)) return *error = "bad width '" + value + "'", false;
        break;
      case 'H':
        if (!ParseDimension(value, &header->height)) return *error = "bad height '" + value + "'", false;
        break;
      case 'F':
        if (!ParseRatio(value, &header->rateNum, &header->rateDen))
          return *error = "bad frame rate '" + value + "'", false;
        break;
      case 'A':
        if (!ParseRatio(value, &header->pixelAspectNum, &header->pixelAspectDen))
          return *error = "bad pixel aspect '" + value + "'", false;
        break;
      case 'C':
        // Kept as text; Open decides which colour spaces can be read.
        header->colourSpace = value;
        break;
      case 'I':
        if (value.size() != 1 || !strchr("ptbm?", value[0]))
          return *error = "bad interlace mode 'I" + value + "'", false;
        header->interlace = value[0];
        break;
      case 'X':  // extensions; only the sample range changes what the picture means
        if (value == "COLORRANGE=FULL") header->range = SampleRange::kFull;
        if (value == "COLORRANGE=LIMITED") header->range = SampleRange::kLimited;
        break;
      default:  // comments do not change the layout
        break;
    }
  }
  if (header->width == 0 || header->height == 0) return *error = "the header gives no picture size", false;
  if (header->rateNum <= 0 || header->rateDen <= 0) return *error = "the header gives no frame rate", false;
  return true;
}

// Copies luma unchanged and weaves the two quarter-size chroma planes into one. For a 4x2 picture
// the luma takes 8 bytes, followed by U0 V0 U1 V1.
void InterleaveI420ToNv12(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                          uint8_t* out) {
  memcpy(out, y, static_cast<size_t>(width) * height);
  uint8_t* uv = out + static_cast<size_t>(width) * height;
  const int cw = width / 2, ch = height / 2;
  for (int r = 0; r < ch; ++r) {
    const uint8_t* ur = u + static_cast<size_t>(r) * cw;
    const uint8_t* vr = v + static_cast<size_t>(r) * cw;
    uint8_t* row = uv + static_cast<size_t>(r) * width;
    for (int x = 0; x < cw; ++x) {
      row[2 * x] = ur[x];
      row[2 * x + 1] = vr[x];
    }
  }
}

// Each pair of pixels becomes four bytes, Y0 U Y1 V, sharing one chroma sample of each kind. A row
// therefore takes width * 2 bytes.
void PackI422ToYuy2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height,
                    uint8_t* out) {
  const int cw = width / 2;
  for (int r = 0; r < height; ++r) {
    const uint8_t* yr = y + static_cast<size_t>(r) * width;
    const uint8_t* ur = u + static_cast<size_t>(r) * cw;
    const uint8_t* vr = v + static_cast<size_t>(r) * cw;
    uint8_t* row = out + static_cast<size_t>(r) * width * 2;
    for (int x = 0; x < cw; ++x) {
      row[4 * x] = yr[2 * x];
      row[4 * x + 1] = ur[x];
      row[4 * x + 2] = yr[2 * x + 1];
      row[4 * x + 3] = vr[x];
    }
  }
}

std::unique_ptr<Y4mReader> Y4mReader::Open(std::unique_ptr<ByteInput> input, std::string* error) {
  std::string line;
  if (!input->ReadLine(&line, kMaxLine) || line.compare(0, sizeof kMagic - 1, kMagic) != 0) {
    *error = "not a YUV4MPEG2 stream";
    return nullptr;
  }
  Y4mHeader header;
  if (!ParseY4mHeader(line.substr(sizeof kMagic - 1), &header, error)) return nullptr;

  std::unique_ptr<Y4mReader> reader(new Y4mReader);
  // 8-bit 4:2:0 in any of its chroma sitings, or 8-bit 4:2:2; deeper samples
  // (420p10, 422p12...) have no place in the library's layouts.
  const std::string& c = header.colourSpace;
  // A header without a C tag arrives here as 420jpeg, the default in Y4mHeader, and is read as
  // 4:2:0.
  if (c == "420" || c == "420jpeg" || c == "420paldv" || c == "420mpeg2") {
    reader->format.layout = PixelLayout::kNv12;
  } else if (c == "422") {
    reader->format.layout = PixelLayout::kYuy2;
    reader->chroma422 = true;
  } else {
    *error = "colour space C" + c + " is not supported (8-bit 4:2:0 or 4:2:2 only)";
    return nullptr;
  }
  reader->format.width = header.width;
  reader->format.height = header.height;
  reader->format.frameRate = FrameRateTimes100(header.rateNum, header.rateDen);
  // ParseY4mHeader has ensured both terms are positive, so the divisor cannot be zero. A rate of
  // 60000:2000 is stored as 30/1.
  const int64_t g = Gcd(header.rateNum, header.rateDen);
  reader->format.rateNum = header.rateNum / g;
  reader->format.rateDen = header.rateDen / g;
  reader->format.interlace = header.interlace;
  reader->format.range = header.range;
  // Pixel aspect times picture size gives the display aspect: 720x576 with 16:15 is 11520:8640,
  // reduced to 4:3. An unknown aspect, or one too large for int32_t after reduction, leaves the
  // format's own values in place.
  if (header.pixelAspectNum > 0 && header.pixelAspectDen > 0) {
    int64_t w = header.width * header.pixelAspectNum, h = header.height * header.pixelAspectDen;
    int64_t s = Gcd(w, h);
    w /= s;
    h /= s;
    if (w <= INT32_MAX && h <= INT32_MAX) {
      reader->format.aspectWidth = static_cast<int32_t>(w);
      reader->format.aspectHeight = static_cast<int32_t>(h);
    }
  }
  size_t pixels = static_cast<size_t>(header.width) * header.height;
  size_t planeBytes = reader->chroma422 ? pixels * 2 : pixels * 3 / 2;
  reader->planeBytes = planeBytes;
  int64_t remaining = input->RemainingIfKnown();
  // Six bytes are "FRAME" and its newline, so a 320x240 4:2:0 frame counts as 115206. The count
  // assumes FRAME lines without parameters, and the division drops a partial frame at the end.
  if (remaining >= 0) reader->format.frameCount = remaining / static_cast<int64_t>(planeBytes + 6);
  reader->input = std::move(input);
  return reader;
}

ReadStatus Y4mReader::Next(uint8_t* frame, std::string* error) {
  std::string line;
  if (!input->ReadLine(&line, kMaxLine)) {
    if (input->Failed()) return *error = "read error in the input", ReadStatus::kError;
    // Input ending exactly between frames is the normal end; leftover bytes mean that a frame was
    // cut inside its FRAME line.
    if (input->Exhausted()) {
      if (line.empty()) return ReadStatus::kEnd;
      *error = CutFrameWarning(index, line.size(), planeBytes + 6);
      return ReadStatus::kCut;
    }
    *error = "bad frame header";
    return ReadStatus::kError;
  }
  if (line.compare(0, 5, "FRAME") != 0) {
    *error = "expected FRAME, found '" + line.substr(0, 16) + "'";
    return ReadStatus::kError;
  }
  // Sized on first use: a picture the library refuses is never allocated.
  if (planes.empty()) planes.resize(planeBytes);
  const size_t got = input->Read(planes.data(), planes.size());
  // A short read is either a failed input or a frame cut in its samples. The + 1 in the message
  // counts the newline, which line does not hold.
  if (got != planes.size()) {
    if (input->Failed()) return *error = "read error in the input", ReadStatus::kError;
    *error = CutFrameWarning(index, line.size() + 1 + got, line.size() + 1 + planes.size());
    return ReadStatus::kCut;
  }
  const int w = format.width, h = format.height;
  // The planes lie back to back as Y, U, V. At 320x240 luma is 76800 bytes, and each chroma plane
  // is 19200 for 4:2:0 or 38400 for 4:2:2.
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t chroma = chroma422 ? luma / 2 : luma / 4;
  const uint8_t* y = planes.data();
  if (chroma422)
    PackI422ToYuy2(y, y + luma, y + luma + chroma, w, h, frame);
  else
    InterleaveI420ToNv12(y, y + luma, y + luma + chroma, w, h, frame);
  // Advances only after a complete frame, so a cut frame is reported under its own number, counted
  // from 0.
  ++index;
  return ReadStatus::kFrame;
}

}  // namespace kestrel_encode
