#include "tests/support/h264_decoder.h"

#include <math.h>
#include <string.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace kestrel_test {

struct H264Decoder::Impl {
  const AVCodec* codec = nullptr;
  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> padded;  // libavcodec reads a little past the input
};

H264Decoder::H264Decoder() : impl(new Impl) {
  impl->codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  impl->ctx = avcodec_alloc_context3(impl->codec);
  impl->ctx->thread_count = 1;
  avcodec_open2(impl->ctx, impl->codec, nullptr);
  impl->parser = av_parser_init(AV_CODEC_ID_H264);
  impl->packet = av_packet_alloc();
  impl->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() {
  av_frame_free(&impl->frame);
  av_packet_free(&impl->packet);
  av_parser_close(impl->parser);
  avcodec_free_context(&impl->ctx);
}

bool H264Decoder::Send(const uint8_t* data, size_t size) {
  AVPacket* pkt = impl->packet;
  if (data) {
    pkt->data = const_cast<uint8_t*>(data);
    pkt->size = int(size);
  }
  int ret = avcodec_send_packet(impl->ctx, data ? pkt : nullptr);
  if (ret < 0 && ret != AVERROR_EOF) ++errors;
  for (;;) {
    ret = avcodec_receive_frame(impl->ctx, impl->frame);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
    if (ret < 0) {
      ++errors;
      break;
    }
    const AVFrame* f = impl->frame;
    DecodedPicture p;
    p.width = f->width;
    p.height = f->height;
    p.y.resize(size_t(f->width) * f->height);
    p.u.resize(size_t(f->width / 2) * (f->height / 2));
    p.v.resize(p.u.size());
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
    pictures.push_back(std::move(p));
    av_frame_unref(impl->frame);
  }
  return errors == 0;
}

bool H264Decoder::Feed(const uint8_t* input, size_t size) {
  impl->padded.assign(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  if (size) memcpy(impl->padded.data(), input, size);
  const uint8_t* data = impl->padded.data();
  while (size > 0) {
    uint8_t* out = nullptr;
    int outSize = 0;
    const int used = av_parser_parse2(impl->parser, impl->ctx, &out, &outSize, data, int(size),
                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) {
      ++errors;
      return false;
    }
    data += used;
    size -= size_t(used);
    if (outSize > 0) Send(out, size_t(outSize));
  }
  return errors == 0;
}

bool H264Decoder::Finish() {
  uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(impl->parser, impl->ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (outSize > 0) Send(out, size_t(outSize));
  Send(nullptr, 0);
  return errors == 0;
}

StreamFacts H264Decoder::Facts() const {
  StreamFacts s;
  const AVCodecContext* c = impl->ctx;
  s.profile = c->profile & 0xFF;
  s.level = c->level;
  s.sarNum = c->sample_aspect_ratio.num;
  s.sarDen = c->sample_aspect_ratio.den;
  s.fpsNum = c->framerate.num;
  s.fpsDen = c->framerate.den;
  s.width = c->width;
  s.height = c->height;
  return s;
}

double LumaPsnr(const DecodedPicture& picture, const uint8_t* luma, size_t stride) {
  double sse = 0;
  for (int r = 0; r < picture.height; ++r) {
    for (int x = 0; x < picture.width; ++x) {
      const double d = double(picture.y[size_t(r) * picture.width + x]) - luma[r * stride + x];
      sse += d * d;
    }
  }
  if (sse == 0) return 99.0;
  const double mse = sse / (double(picture.width) * picture.height);
  return 10.0 * log10(255.0 * 255.0 / mse);
}

}  // namespace kestrel_test
