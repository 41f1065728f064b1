/*
 * Cuts a byte input into frames of one fixed size, worked out from the layout and dimensions.
 */
#include "tools/kestrel-encode/raw_reader.h"

namespace kestrel_encode {

RawReader::RawReader(std::unique_ptr<ByteInput> in, const SourceFormat& f) : input(std::move(in)), format(f) {
  // Reads through the member, since in has been moved from. Division rounds down, leaving out a
  // partial last frame.
  int64_t remaining = input->RemainingIfKnown();
  size_t bytes = LayoutBytes(format.layout, format.width, format.height);
  if (remaining >= 0 && bytes > 0) format.frameCount = remaining / static_cast<int64_t>(bytes);
}

ReadStatus RawReader::Next(uint8_t* frame, std::string* error) {
  const size_t bytes = LayoutBytes(format.layout, format.width, format.height);
  size_t got = input->Read(frame, bytes);
  if (got == bytes) {
    ++index;
    return ReadStatus::kFrame;
  }
  // Tested before the end check, so a failure at zero bytes is not taken for a normal end.
  if (input->Failed()) {
    *error = "read error in the input";
    return ReadStatus::kError;
  }
  if (got == 0) return ReadStatus::kEnd;
  *error = CutFrameWarning(index, got, bytes);
  return ReadStatus::kCut;
}

}  // namespace kestrel_encode
