#include "stream_writer.h"

#include <strings.h>

#include "container_writer.h"

namespace {

const struct {
  const char* word;
  Container container;
} kWords[] = {{"h264", Container::kRaw},
              {"mp4", Container::kMp4},
              {"mov", Container::kMov},
              {"mkv", Container::kMkv},
              {"ts", Container::kTs}};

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

}  // namespace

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
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return Container::kRaw;
  const std::string ext = path.substr(dot + 1);
  for (const auto& w : kWords)
    if (strcasecmp(ext.c_str(), w.word) == 0) return w.container;
  return Container::kRaw;
}

const char* ContainerWord(Container container) {
  for (const auto& w : kWords)
    if (w.container == container) return w.word;
  return "h264";
}

std::unique_ptr<StreamWriter> MakeStreamWriter(Container container, const StreamInfo& info, OutputSink& sink,
                                               std::string* error) {
  if (container == Container::kRaw) return std::unique_ptr<StreamWriter>(new RawWriter(sink));
  return MakeContainerWriter(container, info, sink, error);
}
