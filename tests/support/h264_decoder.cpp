/*
 * Turns H.264 bytes into packed 8-bit planes through libavcodec and measures how far a plane is
 * from a reference. Feed cuts a loose byte stream into access units with the parser, while
 * FeedUnit skips that step; both end in Send, which submits one packet and collects the pictures
 * that come out. Finish has to follow the last feed, because the parser and the decoder both hold
 * data back. Failures gather in one ErrorNotes per decoder, which in strict mode also receives
 * libavcodec's log messages through a thread-local pointer set for the length of each call.
 */
#include "tests/support/h264_decoder.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/video_enc_params.h>
}

namespace kestrel_test {

namespace {

// What went wrong, counted and the first said in words.
struct ErrorNotes {
  bool strict = false;
  int count = 0;
  std::string first;

  void Note(const char* what) {
    if (count++ > 0) return;
    // Log messages usually end in a newline, which is cut so that the text fits inside a test's
    // failure line.
    first = what;
    while (!first.empty() && first.back() == '\n') first.pop_back();
  }
};

// libavcodec logs through one process-wide function; a strict decoder works
// on its caller's thread, so the thread says whose message it is.
thread_local ErrorNotes* checking = nullptr;

void LogSink(void* object, int level, const char* format, va_list args) {
  if (!checking) return av_log_default_callback(object, level, format, args);
  // Levels grow as severity falls: a warning (24) is above AV_LOG_ERROR (16) and is swallowed
  // here, a fatal message (8) is noted.
  if (level > AV_LOG_ERROR) return;
  char line[256];
  vsnprintf(line, sizeof(line), format, args);
  checking->Note(line);
}

// Marks the calls of a strict decoder, whose messages count as its errors.
class Checking {
 public:
  // Remembers the previous pointer so that scopes can nest; for notes that are not strict the
  // pointer stays as it was.
  explicit Checking(ErrorNotes* notes) : outer(checking) {
    if (notes->strict) checking = notes;
  }
  ~Checking() { checking = outer; }
  Checking(const Checking&) = delete;
  Checking& operator=(const Checking&) = delete;

 private:
  ErrorNotes* const outer;
};

// Adds each block's delta to the frame's base quantiser and averages, dropping the fraction: base
// 26 with deltas 0, 1 and 3 gives 82 / 3 = 27.
int MeanQp(const AVFrame* frame) {
  const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
  if (!side) return -1;
  AVVideoEncParams* params = reinterpret_cast<AVVideoEncParams*>(side->data);
  // Without blocks the base quantiser is the answer, and the division below would be by zero.
  if (params->nb_blocks == 0) return params->qp;
  int64_t sum = 0;
  for (unsigned i = 0; i < params->nb_blocks; ++i)
    sum += params->qp + av_video_enc_params_block(params, i)->delta_qp;
  return static_cast<int>(sum / params->nb_blocks);
}

}  // namespace

struct H264Decoder::Impl {
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> padded;  // libavcodec reads a little past the input
  ErrorNotes errors;
};

H264Decoder::H264Decoder(DecodeChecks checks) : impl(new Impl) {
  // Must be set before the Checking scope below, which reads it to decide whether to claim the
  // thread's log messages.
  impl->errors.strict = checks == DecodeChecks::kStrict;
  if (impl->errors.strict) {
    // The log callback belongs to the whole process, so the first strict decoder installs it once
    // and it stays; LogSink passes on the messages of threads outside a strict call.
    static std::once_flag sinkInstalled;
    std::call_once(sinkInstalled, [] { av_log_set_callback(LogSink); });
  }
  Checking scope(&impl->errors);
  impl->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl->ctx = avcodec_alloc_context3(impl->codec);
  impl->parser = av_parser_init(AV_CODEC_ID_H264);
  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->ctx || !impl->parser || !impl->packet || !impl->frame) {
    impl->errors.Note("no decoder");
    return;
  }
  // avcodec_open2 reads these settings, so they have to be in place before it runs.
  impl->ctx->thread_count = 1;  // on the caller's thread, where a strict decoder finds its messages
  impl->ctx->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;  // each picture's quantisers
  if (impl->errors.strict) impl->ctx->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
  if (avcodec_open2(impl->ctx, impl->codec, nullptr) < 0) impl->errors.Note("the decoder did not open");
}

// Defined here, where Impl is complete, as the unique_ptr needs. The libavcodec calls accept null,
// so a constructor that stopped early is cleaned up too.
H264Decoder::~H264Decoder() {
  av_frame_free(&impl->frame);
  av_packet_free(&impl->packet);
  av_parser_close(impl->parser);
  avcodec_free_context(&impl->ctx);
}

int H264Decoder::Errors() const {
  return impl->errors.count;
}

const std::string& H264Decoder::FirstError() const {
  return impl->errors.first;
}

// One packet (null: the end of the stream) in, every picture it completes out.
void H264Decoder::Send(const uint8_t* data, size_t size, int64_t pts) {
  AVPacket* pkt = impl->packet;
  if (data) {
    // The packet only borrows these bytes. With no reference-counted buffer behind them,
    // libavcodec copies what it keeps, so padded can be refilled at the next feed.
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = int(size);
    pkt->pts = pts;
    pkt->dts = AV_NOPTS_VALUE;
  }
  int ret = avcodec_send_packet(impl->ctx, data ? pkt : nullptr);
  // AVERROR_EOF means the decoder was already flushed, as on a second Finish, and is not counted.
  if (ret < 0 && ret != AVERROR_EOF)
    impl->errors.Note(data ? "the decoder refused a bitstream" : "the decoder refused the end of stream");
  // One packet may complete no picture or several, since B frames delay output. Draining until
  // EAGAIN also leaves room for the next packet.
  for (;;) {
    ret = avcodec_receive_frame(impl->ctx, impl->frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) {
      impl->errors.Note("receive_frame failed");
      break;
    }
    const AVFrame* f = impl->frame;
    if (impl->errors.strict && (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT)))
      impl->errors.Note("a picture marked corrupt");
    DecodedPicture p;
    p.width = f->width;
    p.height = f->height;
    // The sizes assume 8-bit 4:2:0: 320 x 240 gives 76800 luma bytes and 19200 for each chroma
    // plane.
    p.y.resize(size_t(f->width) * f->height);
    p.u.resize(size_t(f->width / 2) * (f->height / 2));
    p.v.resize(p.u.size());
    // linesize can exceed the width, so rows are copied one by one; the result has no gaps and its
    // stride is the width, which LumaPsnr relies on.
    for (int r = 0; r < f->height; ++r)
      memcpy(&p.y[size_t(r) * f->width], f->data[0] + r * f->linesize[0], f->width);
    for (int r = 0; r < f->height / 2; ++r) {
      memcpy(&p.u[size_t(r) * (f->width / 2)], f->data[1] + r * f->linesize[1], f->width / 2);
      memcpy(&p.v[size_t(r) * (f->width / 2)], f->data[2] + r * f->linesize[2], f->width / 2);
    }
    p.type = av_get_picture_type_char(f->pict_type);
    p.keyFrame = f->key_frame;
    p.interlaced = f->interlaced_frame;
    p.topFieldFirst = f->top_field_first;
    // The pts serves as a label, not a time: libavcodec carries it from the packet to its picture
    // through reordering.
    p.tag = f->pts == AV_NOPTS_VALUE ? -1 : f->pts;
    p.qp = MeanQp(f);
    pictures.push_back(std::move(p));
    av_frame_unref(impl->frame);
  }
}

bool H264Decoder::Feed(const uint8_t* input, size_t size) {
  if (!impl->frame) return false;
  Checking scope(&impl->errors);
  // The padding must be zero so that reading past the end finds no stray data; size still counts
  // only the real bytes.
  impl->padded.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  if (size) memcpy(impl->padded.data(), input, size);
  const uint8_t* data = impl->padded.data();
  // The parser knows a unit is complete only when the next one begins, so a pass may consume bytes
  // and give out nothing, and the last unit waits for Finish.
  while (size > 0) {
    uint8_t* out = nullptr;
    int outSize = 0;
    const int used = av_parser_parse2(impl->parser, impl->ctx, &out, &outSize, data, int(size),
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) {
      impl->errors.Note("the parser failed");
      return false;
    }
    data += used;
    size -= size_t(used);
    if (outSize > 0) Send(out, size_t(outSize), AV_NOPTS_VALUE);
  }
  return impl->errors.count == 0;
}

bool H264Decoder::FeedUnit(const uint8_t* data, size_t size, int64_t tag) {
  if (!impl->frame) return false;
  Checking scope(&impl->errors);
  impl->padded.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  if (size) memcpy(impl->padded.data(), data, size);
  Send(impl->padded.data(), size, tag);
  return impl->errors.count == 0;
}

bool H264Decoder::Finish() {
  if (!impl->frame) return false;
  Checking scope(&impl->errors);
  uint8_t* out = nullptr;
  int outSize = 0;
  // Empty input tells the parser the stream is over and releases its last unit. That unit must go
  // in before the null packet, after which the decoder accepts no more data.
  av_parser_parse2(impl->parser, impl->ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (outSize > 0) Send(out, size_t(outSize), AV_NOPTS_VALUE);
  Send(nullptr, 0, AV_NOPTS_VALUE);
  return impl->errors.count == 0;
}

StreamFacts H264Decoder::Facts() const {
  StreamFacts s;
  const AVCodecContext* c = impl->ctx;
  if (!c) return s;
  // libavcodec keeps constraint flags above the low byte: constrained baseline is 66 + 512 = 578,
  // and the mask leaves 66.
  s.profile = c->profile & 0xFF;
  s.level = c->level;
  s.sarNum = c->sample_aspect_ratio.num;
  s.sarDen = c->sample_aspect_ratio.den;
  s.fpsNum = c->framerate.num;
  s.fpsDen = c->framerate.den;
  s.width = c->width;
  s.height = c->height;
  s.colourRange = c->color_range;
  s.colourPrimaries = c->color_primaries;
  s.transfer = c->color_trc;
  s.matrix = c->colorspace;
  return s;
}

double PlanePsnr(const uint8_t* a, size_t aStride, const uint8_t* b, size_t bStride, int width, int height) {
  double sse = 0;
  for (int r = 0; r < height; ++r) {
    for (int x = 0; x < width; ++x) {
      const double d = double(a[r * aStride + x]) - b[r * bStride + x];
      sse += d * d;
    }
  }
  // Identical planes would divide by zero below. For scale, a difference of 1 in every sample
  // gives a mean square error of 1, about 48.1 dB.
  if (sse == 0) return 99.0;
  const double mse = sse / (double(width) * height);
  return 10.0 * log10(255.0 * 255.0 / mse);
}

double LumaPsnr(const DecodedPicture& picture, const uint8_t* luma, size_t stride) {
  // The reference must cover at least the decoded width and height, since the picture's own size
  // sets the area compared.
  return PlanePsnr(picture.y.data(), size_t(picture.width), luma, stride, picture.width, picture.height);
}

}  // namespace kestrel_test
