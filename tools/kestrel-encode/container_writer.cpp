#include "tools/kestrel-encode/container_writer.h"

#include <stdio.h>
#include <string.h>

#include "client/annexb.h"
#include "tools/kestrel-encode/av_api.h"

namespace kestrel_encode {

namespace {

// The unit of the time stamps the library hands back.
const AVRational kStampUnit = {1, 10000000};
const int kIoBufferBytes = 1 << 16;

std::string AvError(const AvApi* av, const std::string& what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av->av_strerror(code, text, sizeof text);
  return what + ": " + text;
}

const char* MuxerName(Container c) {
  switch (c) {
    case Container::kMp4:
      return "mp4";
    case Container::kMov:
      return "mov";
    case Container::kMkv:
      return "matroska";
    case Container::kTs:
      return "mpegts";
    case Container::kRaw:
      break;
  }
  return nullptr;
}

class ContainerWriter : public StreamWriter {
 public:
  ContainerWriter(Container c, OutputSink& s, const AvApi* api) : container(c), sink(s), av(api) {}
  ~ContainerWriter() override;
  bool SetUp(const StreamInfo& info, std::string* error);
  bool Write(const uint8_t* data, size_t size, int64_t pts, int64_t dts, std::string* error) override;
  bool Finish(std::string* error) override;

 private:
#if LIBAVFORMAT_VERSION_MAJOR >= 61
  static int WritePacket(void* opaque, const uint8_t* data, int size);
#else
  static int WritePacket(void* opaque, uint8_t* data, int size);
#endif
  static int64_t SeekPacket(void* opaque, int64_t offset, int whence);
  bool WriteHeader(const uint8_t* data, size_t size, std::string* error);
  // What went wrong writing: the output's own error ("No space left on
  // device") where the muxer only passes on the EIO it was handed.
  std::string OutputError(int code) const {
    return sink.WriteError().empty() ? AvError(av, sink.Path(), code) : sink.WriteError();
  }

  Container container;
  OutputSink& sink;
  const AvApi* av;
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  AVRational frameDuration = {1, 1};
  bool headerWritten = false;
};

ContainerWriter::~ContainerWriter() {
  av->av_packet_free(&packet);
  if (io) {
    av->av_freep(&io->buffer);
    av->avio_context_free(&io);
  }
  if (format) format->pb = nullptr;
  av->avformat_free_context(format);
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int ContainerWriter::WritePacket(void* opaque, const uint8_t* data, int size) {
#else
int ContainerWriter::WritePacket(void* opaque, uint8_t* data, int size) {
#endif
  OutputSink& sink = static_cast<ContainerWriter*>(opaque)->sink;
  return sink.Write(data, static_cast<size_t>(size)) ? size : AVERROR(EIO);
}

int64_t ContainerWriter::SeekPacket(void* opaque, int64_t offset, int whence) {
  OutputSink& sink = static_cast<ContainerWriter*>(opaque)->sink;
  if (whence & AVSEEK_SIZE) {
    const int64_t here = sink.Seek(0, SEEK_CUR);
    const int64_t size = here < 0 ? -1 : sink.Seek(0, SEEK_END);
    if (here >= 0) sink.Seek(here, SEEK_SET);
    return size < 0 ? AVERROR(ENOSYS) : size;
  }
  const int64_t at = sink.Seek(offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(EIO) : at;
}

bool ContainerWriter::SetUp(const StreamInfo& info, std::string* error) {
  int r = av->avformat_alloc_output_context2(&format, nullptr, MuxerName(container), nullptr);
  if (r < 0 || !format)
    return *error = AvError(av, std::string("container ") + ContainerWord(container), r), false;
  stream = av->avformat_new_stream(format, nullptr);
  packet = av->av_packet_alloc();
  uint8_t* buffer = static_cast<uint8_t*>(av->av_malloc(kIoBufferBytes));
  if (buffer)
    io = av->avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &ContainerWriter::WritePacket,
                                sink.Seekable() ? &ContainerWriter::SeekPacket : nullptr);
  if (!stream || !packet || !io) {
    if (!io) av->av_free(buffer);
    return *error = "out of memory setting up the container", false;
  }
  io->seekable = sink.Seekable() ? AVIO_SEEKABLE_NORMAL : 0;
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;

  AVCodecParameters* par = stream->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->format = AV_PIX_FMT_YUV420P;
  par->width = info.width;
  par->height = info.height;
  par->field_order = info.fieldOrder == 1   ? AV_FIELD_TT
                     : info.fieldOrder == 2 ? AV_FIELD_BB
                                            : AV_FIELD_PROGRESSIVE;
  if (info.aspectWidth > 0 && info.aspectHeight > 0) {
    // Display aspect to the shape of one sample: (aw / ah) / (w / h).
    av->av_reduce(&par->sample_aspect_ratio.num, &par->sample_aspect_ratio.den,
                  static_cast<int64_t>(info.aspectWidth) * info.height,
                  static_cast<int64_t>(info.aspectHeight) * info.width, 1 << 30);
    stream->sample_aspect_ratio = par->sample_aspect_ratio;
  }
  // The containers' own colour boxes (MP4's colr, Matroska's Colour), which
  // players read before the stream's VUI. Annex E's codes are libavutil's.
  par->color_range = info.colourRange == 0   ? AVCOL_RANGE_MPEG
                     : info.colourRange == 1 ? AVCOL_RANGE_JPEG
                                             : AVCOL_RANGE_UNSPECIFIED;
  par->color_primaries = static_cast<AVColorPrimaries>(info.colourPrimaries);
  par->color_trc = static_cast<AVColorTransferCharacteristic>(info.transferCharacteristics);
  par->color_space = static_cast<AVColorSpace>(info.matrixCoefficients);
  AVRational rate;
  av->av_reduce(&rate.num, &rate.den, info.rateNum, info.rateDen, 1 << 30);
  stream->avg_frame_rate = rate;
  stream->r_frame_rate = rate;
  frameDuration = av_inv_q(rate);
  // One tick per frame; the muxer may choose a finer clock of its own.
  stream->time_base = frameDuration;
  return true;
}

bool ContainerWriter::WriteHeader(const uint8_t* data, size_t size, std::string* error) {
  // avcC (MP4, MOV) and CodecPrivate (Matroska) are made by the muxers from
  // the parameter sets of the first frame.
  std::vector<uint8_t> sets = kestrel_client::ParameterSets(data, size);
  if (sets.empty() && container != Container::kTs)
    return *error = "the first encoded frame carries no sequence header", false;
  AVCodecParameters* par = stream->codecpar;
  if (!sets.empty()) {
    par->extradata = static_cast<uint8_t*>(av->av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return *error = "out of memory", false;
    memcpy(par->extradata, sets.data(), sets.size());
    par->extradata_size = static_cast<int>(sets.size());
  }
  const kestrel_client::SequenceFacts facts = kestrel_client::ReadSequenceFacts(data, size);
  if (facts.profileIdc) {
    par->profile = facts.profileIdc;
    par->level = facts.levelIdc;
  }
  AVDictionary* options = nullptr;
  if (container == Container::kMp4 || container == Container::kMov)
    av->av_dict_set(&options, "movflags", "frag_keyframe+delay_moov+default_base_moof", 0);
  int r = av->avformat_write_header(format, &options);
  av->av_dict_free(&options);
  if (r < 0) return *error = OutputError(r), false;
  headerWritten = true;
  return true;
}

bool ContainerWriter::Write(const uint8_t* data, size_t size, int64_t pts, int64_t dts, std::string* error) {
  if (!headerWritten && !WriteHeader(data, size, error)) return false;
  packet->data = const_cast<uint8_t*>(data);
  packet->size = static_cast<int>(size);
  packet->stream_index = stream->index;
  packet->pts = av->av_rescale_q(pts, kStampUnit, stream->time_base);
  packet->dts = av->av_rescale_q(dts, kStampUnit, stream->time_base);
  packet->duration = av->av_rescale_q(1, frameDuration, stream->time_base);
  packet->flags = kestrel_client::HoldsIdr(data, size) ? AV_PKT_FLAG_KEY : 0;
  int r = av->av_write_frame(format, packet);
  av->av_packet_unref(packet);
  if (r < 0) return *error = OutputError(r), false;
  return true;
}

bool ContainerWriter::Finish(std::string* error) {
  if (!headerWritten) return true;
  headerWritten = false;
  int r = av->av_write_trailer(format);
  av->avio_flush(io);
  if (r < 0) return *error = OutputError(r), false;
  if (io->error < 0) return *error = OutputError(io->error), false;
  return true;
}

}  // namespace

std::unique_ptr<StreamWriter> MakeContainerWriter(Container container, const StreamInfo& info,
                                                  OutputSink& sink, std::string* error) {
  const AvApi* av = LoadAvApi(error);
  if (!av) return nullptr;
  std::unique_ptr<ContainerWriter> writer(new ContainerWriter(container, sink, av));
  if (!writer->SetUp(info, error)) return nullptr;
  return std::unique_ptr<StreamWriter>(writer.release());
}

std::string MuxerVersions() {
  std::string error;
  const AvApi* av = LoadAvApi(&error);
  if (!av) return error;
  char text[160];
  const unsigned f = av->avformat_version(), c = av->avcodec_version();
  snprintf(text, sizeof text, "libavformat %u.%u.%u, libavcodec %u.%u.%u", f >> 16, f >> 8 & 0xFF, f & 0xFF,
           c >> 16, c >> 8 & 0xFF, c & 0xFF);
  return text;
}

}  // namespace kestrel_encode
