/*
 * Chooses the output format from an option word or a file name, then builds the matching writer.
 * One word table serves lookups in both directions. Raw streams are handled here by passing bytes
 * straight to the sink; the other containers go to MakeContainerWriter.
 */
#include "tools/kestrel-encode/stream_writer.h"

#include <strings.h>

#include "tools/kestrel-encode/container_writer.h"

namespace kestrel_encode {

namespace {

// Each word doubles as the file extension for its container, so a new row changes both option
// parsing and the choice by path.
const struct {
  const char* word;
  Container container;
} kWords[] = {{"h264", Container::kRaw},
              {"mp4", Container::kMp4},
              {"mov", Container::kMov},
              {"mkv", Container::kMkv},
              {"ts", Container::kTs}};

// Ignores the time stamps, as a raw stream has nowhere to put them. The sink is borrowed and must
// outlive the writer.
class RawWriter : public StreamWriter {
 public:
  explicit RawWriter(OutputSink& sink) : sink(sink) {}
  bool Write(const uint8_t* data, size_t size, int64_t, int64_t, std::string* error) override {
    if (sink.Write(data, size)) return true;
    *error = sink.WriteError();
    return false;
  }
  bool Finish(std::string*) override { return true; }

 private:
  OutputSink& sink;
};

// The extension of the last part of path without its dot; empty when none.
std::string ExtensionOf(const std::string& path) {
  // A dot counts only when no slash follows it: "a/clip.mp4" gives "mp4", but "out.d/clip" gives
  // an empty string.
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::string();
  return path.substr(dot + 1);
}

}  // namespace

// The match is case-sensitive, unlike ContainerForPath, and *container is left untouched on
// failure.
bool ContainerFromWord(const std::string& word, Container* container) {
  for (const auto& w : kWords) {
    if (word == w.word) {
      *container = w.container;
      return true;
    }
  }
  return false;
}

Container ContainerForPath(const std::string& path) {
  const std::string ext = ExtensionOf(path);
  for (const auto& w : kWords)
    if (strcasecmp(ext.c_str(), w.word) == 0) return w.container;
  return Container::kRaw;
}

// The returned pointer refers to a string literal, so the caller need not free it.
const char* ForeignExtension(const std::string& path) {
  // Containers, other codecs' streams and picture formats people name
  // outputs after: raw H.264 under such a name would only mislead.
  static const char* const kForeign[] = {
      "263",  "265",  "3g2",  "3gp",  "asf",  "av1",  "avi",  "bmp",  "divx", "dv",  "f4v", "flv",
      "gif",  "h263", "h265", "hevc", "ivf",  "jpeg", "jpg",  "m1v",  "m2ts", "m2v", "m4v", "mjpeg",
      "mjpg", "mpeg", "mpg",  "mpv",  "mts",  "mxf",  "nut",  "obu",  "ogg",  "ogv", "png", "rm",
      "rmvb", "vob",  "vp8",  "vp9",  "webm", "wmv",  "x265", "xvid", "y4m",  "yuv"};
  const std::string ext = ExtensionOf(path);
  for (const char* foreign : kForeign)
    if (strcasecmp(ext.c_str(), foreign) == 0) return foreign;
  return nullptr;
}

const char* ContainerWord(Container container) {
  for (const auto& w : kWords)
    if (w.container == container) return w.word;
  return "h264";
}

std::unique_ptr<StreamWriter> MakeStreamWriter(Container container, const StreamInfo& info, OutputSink& sink,
                                               std::string* error) {
  // The raw case needs no info and leaves *error alone.
  if (container == Container::kRaw) return std::unique_ptr<StreamWriter>(new RawWriter(sink));
  return MakeContainerWriter(container, info, sink, error);
}

}  // namespace kestrel_encode
