// How encoded frames are laid down in the output: as the raw Annex B
// stream, or in a container through libavformat, with each frame's own time
// stamps.
#ifndef KESTREL_TOOLS_STREAM_WRITER_H
#define KESTREL_TOOLS_STREAM_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "tools/kestrel-encode/output_sink.h"

namespace kestrel_encode {

enum class Container { kRaw, kMp4, kMov, kMkv, kTs };

// --container words: h264 (raw), mp4, mov, mkv, ts; false for anything else.
bool ContainerFromWord(const std::string& word, Container* container);
// By the file name's extension; raw for .h264, .264 and anything unknown.
Container ContainerForPath(const std::string& path);
const char* ContainerWord(Container container);
// The extension when the name asks for a format this tool does not write
// (out.avi, out.webm, out.y4m), where raw H.264 under that name would only
// mislead; null otherwise.
const char* ForeignExtension(const std::string& path);

// What the container says about the video beside the frames.
struct StreamInfo {
  int32_t width = 0;
  int32_t height = 0;
  int64_t rateNum = 0;  // exact frame rate num/den
  int64_t rateDen = 1;
  int32_t aspectWidth = 0;  // display aspect ratio; 0: square pixels
  int32_t aspectHeight = 0;
  int fieldOrder = 0;  // 0 progressive, 1 top field first, 2 bottom field first
  // The colour description the stream's VUI carries, in H.264's codes
  // (Kestrel.h's H264ColourRange and the Annex E codes; 2: unspecified).
  int colourRange = 2;
  int colourPrimaries = 2;
  int transferCharacteristics = 2;
  int matrixCoefficients = 2;
};

class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // One access unit in decode order; the stamps are in 100 ns units.
  virtual bool Write(const uint8_t* data, size_t size, int64_t pts, int64_t dts, std::string* error) = 0;
  // Ends the stream (the container's index and trailer); the sink stays open.
  virtual bool Finish(std::string* error) = 0;
};

// A writer onto sink, which outlives it. Null with a reason when the
// container cannot be set up.
std::unique_ptr<StreamWriter> MakeStreamWriter(Container container, const StreamInfo& info, OutputSink& sink,
                                               std::string* error);

// "libavformat 59.27.100" and friends, for --version.
std::string MuxerVersions();

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_STREAM_WRITER_H
