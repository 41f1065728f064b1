/*
 * Turns H.264 bitstreams into picture records and a running error count. Decode sends one padded
 * copy to libavcodec and Receive then empties the decoder into the caller's list; Finish signals
 * the end of the stream and empties it the same way, after which libavcodec takes no more packets.
 * Failures are neither thrown nor returned: they go to NoteError, as do log lines, which LogSink
 * routes through the thread-local pointer that a Decoding scope sets around the libavcodec calls.
 */
#include "tests/reliability/stress_decoder.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "tests/reliability/stress_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/video_enc_params.h>
}

namespace kestrel_test {

namespace {

// libavcodec logs through one process-wide function; each decoder runs on its
// host's thread, so the thread says whose message it is.
thread_local StressDecoder* decoding = nullptr;

void LogSink(void*, int level, const char* format, va_list args) {
  // Lower levels are graver in libavutil, so fatal messages pass and warnings do not. Messages
  // from threads outside a Decoding scope are dropped.
  if (level > AV_LOG_ERROR || !decoding) return;
  char line[256];
  vsnprintf(line, sizeof(line), format, args);
  decoding->NoteError(line);
}

// Averages the frame's base quantiser plus each block's delta, rounding toward zero: base 26 with
// deltas 0, 2 and 3 gives 83 / 3 = 27. Without block entries the base alone is the answer, which
// also avoids dividing by zero.
int MeanQp(const AVFrame* frame) {
  const AVFrameSideData* side = av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
  if (!side) return -1;
  AVVideoEncParams* params = reinterpret_cast<AVVideoEncParams*>(side->data);
  if (params->nb_blocks == 0) return params->qp;
  int64_t sum = 0;
  for (unsigned i = 0; i < params->nb_blocks; ++i)
    sum += params->qp + av_video_enc_params_block(params, i)->delta_qp;
  return static_cast<int>(sum / params->nb_blocks);
}

// Scopes must not nest on one thread: the destructor clears the pointer and does not restore an
// earlier one.
class Decoding {
 public:
  explicit Decoding(StressDecoder* decoder) { decoding = decoder; }
  ~Decoding() { decoding = nullptr; }
};

}  // namespace

struct StressDecoder::Impl {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> padded;
};

StressDecoder::StressDecoder() : impl(new Impl) {
  static std::once_flag sinkInstalled;
  std::call_once(sinkInstalled, [] { av_log_set_callback(LogSink); });
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl->context = avcodec_alloc_context3(codec);
  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
  if (!impl->context || !impl->packet || !impl->frame) {
    NoteError("no decoder");
    return;
  }
  impl->context->thread_count = 1;  // on the host's thread, so its messages are found
  impl->context->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
  impl->context->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;  // each picture's quantisers
  // Set before the open, so that errors logged while opening are counted too.
  Decoding scope(this);
  if (avcodec_open2(impl->context, codec, nullptr) < 0) NoteError("the decoder did not open");
}

StressDecoder::~StressDecoder() {
  av_frame_free(&impl->frame);
  av_packet_free(&impl->packet);
  avcodec_free_context(&impl->context);
}

void StressDecoder::NoteError(const std::string& what) {
  // Every error counts, but only the first text is kept.
  if (errors++ == 0) firstError = what;
  while (!firstError.empty() && firstError.back() == '\n') firstError.pop_back();
}

void StressDecoder::Receive(std::vector<StressPictureOut>* out) {
  for (;;) {
    const int got = avcodec_receive_frame(impl->context, impl->frame);
    // One packet may yield no picture or several; EAGAIN means more input is needed, EOF that
    // draining is complete.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
    if (got < 0) {
      NoteError("receive_frame failed");
      return;
    }
    const AVFrame* f = impl->frame;
    if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT)) NoteError("a picture marked corrupt");
    out->push_back(StressPictureOut{f->pts, f->width, f->height,
                                    ReadPictureId(f->data[0], f->width, f->height, f->linesize[0]),
                                    MeanQp(f)});
    av_frame_unref(impl->frame);
  }
}

void StressDecoder::Decode(const uint8_t* data, size_t size, int64_t tag,
                           std::vector<StressPictureOut>* out) {
  if (!impl->frame) return;
  Decoding scope(this);
  // libavcodec's readers may run past the end of the data, so zeroed padding must follow it.
  impl->padded.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  if (size) memcpy(impl->padded.data(), data, size);
  impl->packet->data = impl->padded.data();
  impl->packet->size = static_cast<int>(size);
  impl->packet->pts = tag;
  impl->packet->dts = AV_NOPTS_VALUE;
  if (avcodec_send_packet(impl->context, impl->packet) < 0) NoteError("the decoder refused a bitstream");
  Receive(out);
}

void StressDecoder::Finish(std::vector<StressPictureOut>* out) {
  if (!impl->frame) return;
  Decoding scope(this);
  if (avcodec_send_packet(impl->context, nullptr) < 0) NoteError("the decoder refused the end of stream");
  Receive(out);
}

bool HasIdrSlice(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // The low five bits of the byte after the start code are the NAL unit type: 0x65 gives 5, an
      // IDR slice, while 0x41 gives 1.
      if ((data[i + 3] & 0x1F) == 5) return true;
      i += 2;
    }
  return false;
}

}  // namespace kestrel_test
