// Raw input: back-to-back YUY2 or NV12 pictures with no header.
#ifndef KESTREL_TOOLS_RAW_READER_H
#define KESTREL_TOOLS_RAW_READER_H

#include <memory>
#include <string>

#include "tools/kestrel-encode/byte_input.h"
#include "tools/kestrel-encode/frame_source.h"

namespace kestrel_encode {

class RawReader : public FrameSource {
 public:
  // format gives layout, size and rate; the frame count is worked out from
  // the file size when the input is a regular file.
  RawReader(std::unique_ptr<ByteInput> input, const SourceFormat& format);

  const SourceFormat& Format() const override { return format; }
  ReadStatus Next(uint8_t* frame, std::string* error) override;

 private:
  std::unique_ptr<ByteInput> input;
  SourceFormat format;
  int64_t index = 0;
};

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_RAW_READER_H
