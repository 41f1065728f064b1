#include "hosts/gstreamer/kestrel_h264_enc.h"

#include <gst/pbutils/codec-utils.h>
#include <gst/video/video.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <numeric>
#include <queue>
#include <string>
#include <vector>

#include "client/host_session.h"
#include "client/plugin_library.h"
#include "client/status_text.h"
#include "config/format_limits.h"
#include "hosts/gstreamer/avc_stream.h"
#include "hosts/gstreamer/element_properties.h"

GST_DEBUG_CATEGORY_STATIC(kestrel_debug);
#define GST_CAT_DEFAULT kestrel_debug

namespace {

enum { kPropLibrary = 1, kPropFirstEncoder };

using kestrel_client::Outcome;
using kestrel_client::SessionStatus;
using kestrel_client::StatusText;
using kestrel_client::Step;

// Hands the session's coded frames to the element (OnOutput below).
class ElementSink : public kestrel_client::FrameSink {
 public:
  explicit ElementSink(GstKestrelH264Enc* self) : self(self) {}
  bool TakeFrame(const kestrel_client::CodedFrame& frame) override;

 private:
  GstKestrelH264Enc* self;
};

// What the element keeps beside the GObject: C++ members, made in init and
// destroyed in finalize.
struct EncoderState {
  explicit EncoderState(GstKestrelH264Enc* self) : sink(self) {}

  // Properties, written from the application's threads under the object's
  // lock (GST_OBJECT_LOCK).
  std::vector<int32_t> values;
  std::vector<bool> given;
  bool ratesChanged = false;
  std::string libraryPath;

  // The rest belongs to the streaming thread (and the state changes).
  std::unique_ptr<kestrel_client::KestrelLibrary> library;
  ElementSink sink;
  std::unique_ptr<kestrel_client::HostSession> session;
  GstVideoCodecState* input = nullptr;
  FrameFormat format{};
  GstVideoInterlaceMode interlace = GST_VIDEO_INTERLACE_MODE_PROGRESSIVE;
  GstVideoFieldOrder fieldOrder = GST_VIDEO_FIELD_ORDER_UNKNOWN;
  GstClockTime frameDuration = GST_CLOCK_TIME_NONE;
  std::vector<uint8_t> staging;  // one frame as the library takes it: rows packed
  bool avc = true;
  std::string profileAsked;  // downstream's, or empty
  std::vector<uint8_t> sps, pps;
  // Decode stamps come from the presentation stamps given, lowest first: a
  // frame out decodes at the stamp of the frame `reorder` places before it in
  // presentation order, so gaps, drops and uneven rates keep DTS <= PTS. The
  // first `reorder` frames out take stamps of a lead-in below the first.
  int reorder = 0;  // pictures the decode stamps lag behind the presentation stamps
  int leadIn = 0;   // lead-in stamps still to go below the next frame's
  std::priority_queue<GstClockTime, std::vector<GstClockTime>, std::greater<GstClockTime>> unsentPts;
  GstClockTime lastPts = GST_CLOCK_TIME_NONE;  // the highest given, for a frame given without one
  GstClockTime lastDuration = GST_CLOCK_TIME_NONE;
  std::vector<uint32_t> unstamped;  // frames given without a PTS before any frame had one
  int64_t delayPictures = 0;
  GstFlowReturn flow = GST_FLOW_OK;
};

EncoderState* StateOf(GstKestrelH264Enc* self);

}  // namespace

struct _GstKestrelH264Enc {
  GstVideoEncoder parent;
  EncoderState* state;
};

G_DEFINE_TYPE(GstKestrelH264Enc, gst_kestrel_h264_enc, GST_TYPE_VIDEO_ENCODER)

namespace {

EncoderState* StateOf(GstKestrelH264Enc* self) {
  return self->state;
}

GstKestrelH264Enc* Self(gpointer object) {
  return GST_KESTREL_H264_ENC(object);
}

// ---- stamps ----

// `count` stamps below `top` and not below `floor`, `step` apart where the
// room allows, closer where it does not.
std::vector<GstClockTime> StampsBelow(GstClockTime top, GstClockTime floor, int count, GstClockTime step) {
  const GstClockTime room = top > floor ? top - floor : 0;
  if (count > 0 && room / static_cast<GstClockTime>(count) < step)
    step = room / static_cast<GstClockTime>(count);
  std::vector<GstClockTime> stamps;
  for (int k = count; k > 0; --k) stamps.push_back(top - static_cast<GstClockTime>(k) * step);
  return stamps;
}

// A frame given with the presentation stamp `pts`: a lead-in still owed goes
// below it, above every stamp given before.
void GiveStamp(EncoderState* s, GstClockTime pts) {
  if (s->leadIn > 0) {
    const GstClockTime floor = GST_CLOCK_TIME_IS_VALID(s->lastPts) ? s->lastPts + 1 : 0;
    for (GstClockTime t : StampsBelow(pts, floor, s->leadIn, s->frameDuration)) s->unsentPts.push(t);
    s->leadIn = 0;
  }
  s->unsentPts.push(pts);
  if (!GST_CLOCK_TIME_IS_VALID(s->lastPts) || pts > s->lastPts) s->lastPts = pts;
}

// The reorder depth of a pipeline just opened, the old one drained: a
// deeper one owes more lead-in below the next frame's stamp, a shallower one
// gives up the lowest stamps left.
void SetReorder(EncoderState* s, int depth) {
  for (; s->reorder < depth; ++s->reorder) s->leadIn++;
  for (; s->reorder > depth; --s->reorder) {
    if (s->leadIn > 0)
      s->leadIn--;
    else if (!s->unsentPts.empty())
      s->unsentPts.pop();
  }
}

// The frames given without a PTS before any had one: a frame apart below the
// first stamp that came (`next`), or on from the segment's start when they
// come out before one did.
void StampUnstamped(GstKestrelH264Enc* self, GstClockTime next) {
  EncoderState* s = StateOf(self);
  GstVideoEncoder* enc = GST_VIDEO_ENCODER(self);
  const int count = static_cast<int>(s->unstamped.size());
  std::vector<GstClockTime> stamps;
  if (GST_CLOCK_TIME_IS_VALID(next)) {
    stamps = StampsBelow(next, 0, count, s->frameDuration);
  } else {
    const GstClockTime start =
        GST_CLOCK_TIME_IS_VALID(enc->input_segment.start) ? enc->input_segment.start : 0;
    for (int i = 0; i < count; ++i) stamps.push_back(start + static_cast<GstClockTime>(i) * s->frameDuration);
  }
  for (int i = 0; i < count; ++i) {
    if (GstVideoCodecFrame* frame = gst_video_encoder_get_frame(enc, static_cast<int>(s->unstamped[i]))) {
      frame->pts = stamps[i];
      gst_video_codec_frame_unref(frame);
    }
    GiveStamp(s, stamps[i]);
  }
  s->unstamped.clear();
}

void ResetStamps(EncoderState* s) {
  s->unsentPts = {};
  s->leadIn = s->reorder;
  s->lastPts = s->lastDuration = GST_CLOCK_TIME_NONE;
  s->unstamped.clear();
}

// ---- coded frames, from inside EncodeFrame, Flush and the rebuilds ----

// New caps for a new sequence header: profile and level are the stream's.
bool UpdateOutputCaps(GstKestrelH264Enc* self, const AccessUnitFacts& facts) {
  EncoderState* s = StateOf(self);
  GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING,
                                      s->avc ? "avc" : "byte-stream", "alignment", G_TYPE_STRING, "au", NULL);
  if (s->avc) {
    const std::vector<uint8_t> avcc = AvcDecoderConfiguration(facts.sps, facts.pps);
    if (avcc.empty()) {
      gst_caps_unref(caps);
      return false;
    }
    GstBuffer* codecData = gst_buffer_new_memdup(avcc.data(), avcc.size());
    gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codecData, NULL);
    gst_buffer_unref(codecData);
  }
  if (facts.sps.size() > 1)
    gst_codec_utils_h264_caps_set_level_and_profile(caps, facts.sps.data() + 1, facts.sps.size() - 1);
  // A constrained baseline stream is a baseline stream too.
  GstStructure* st = gst_caps_get_structure(caps, 0);
  const gchar* profile = gst_structure_get_string(st, "profile");
  if (profile && s->profileAsked == "baseline" && strcmp(profile, "constrained-baseline") == 0)
    gst_structure_set(st, "profile", G_TYPE_STRING, "baseline", NULL);
  GST_DEBUG_OBJECT(self, "output caps %" GST_PTR_FORMAT, caps);
  GstVideoCodecState* out = gst_video_encoder_set_output_state(GST_VIDEO_ENCODER(self), caps, s->input);
  if (!out) return false;
  gst_video_codec_state_unref(out);
  s->sps = facts.sps;
  s->pps = facts.pps;
  return true;
}

void OnOutput(GstKestrelH264Enc* self, const kestrel_client::CodedFrame& coded) {
  GstVideoEncoder* enc = GST_VIDEO_ENCODER(self);
  EncoderState* s = StateOf(self);
  const uint8_t* buffer = coded.data;
  const uint32_t length = coded.size;
  const int32_t userValue = coded.userValue;
  // The frames still inside when this one came out: the delay in pictures.
  const int64_t inside = coded.held;
  if (inside > s->delayPictures && GST_CLOCK_TIME_IS_VALID(s->frameDuration)) {
    s->delayPictures = inside;
    const GstClockTime latency = s->frameDuration * static_cast<GstClockTime>(inside);
    GST_INFO_OBJECT(self, "delay %" G_GINT64_FORMAT " pictures, latency %" GST_TIME_FORMAT, inside,
                    GST_TIME_ARGS(latency));
    gst_video_encoder_set_latency(enc, latency, latency);
  }
  GstVideoCodecFrame* frame = gst_video_encoder_get_frame(enc, userValue);
  if (frame && !GST_CLOCK_TIME_IS_VALID(frame->pts) && !s->unstamped.empty())
    StampUnstamped(self, GST_CLOCK_TIME_NONE);
  GstClockTime dts = GST_CLOCK_TIME_NONE;
  if (!s->unsentPts.empty()) {
    dts = s->unsentPts.top();
    s->unsentPts.pop();
  }
  if (!frame) {
    GST_WARNING_OBJECT(self, "coded frame %d matches no frame given", userValue);
    return;
  }
  const AccessUnitFacts facts = ReadAccessUnit(buffer, length);
  if (!facts.sps.empty() && (facts.sps != s->sps || facts.pps != s->pps) && !UpdateOutputCaps(self, facts)) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("The coded stream's sequence header cannot be read"), (NULL));
    s->flow = GST_FLOW_ERROR;
  }
  if (facts.idr) GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
  if (GST_CLOCK_TIME_IS_VALID(dts)) frame->dts = dts;
  if (s->avc) {
    const std::vector<uint8_t> units = ToLengthPrefixed(buffer, length);
    frame->output_buffer = gst_video_encoder_allocate_output_buffer(enc, units.size());
    gst_buffer_fill(frame->output_buffer, 0, units.data(), units.size());
  } else {
    frame->output_buffer = gst_video_encoder_allocate_output_buffer(enc, length);
    gst_buffer_fill(frame->output_buffer, 0, buffer, length);
  }
  const GstFlowReturn flow = gst_video_encoder_finish_frame(enc, frame);
  if (flow != GST_FLOW_OK && s->flow == GST_FLOW_OK) s->flow = flow;
}

bool ElementSink::TakeFrame(const kestrel_client::CodedFrame& frame) {
  OnOutput(self, frame);
  return StateOf(self)->flow == GST_FLOW_OK;
}

// ---- set-up ----

bool Refused(GstKestrelH264Enc* self, const char* what, HRESULT hr, const std::string& accepted) {
  GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS, ("Kestrel refused %s: %s", what, StatusText(hr).c_str()),
                    ("accepted: %s", accepted.empty() ? "see the property's description" : accepted.c_str()));
  return false;
}

bool RefuseFormat(GstKestrelH264Enc* self, const FrameFormat& f, HRESULT hr) {
  GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                    ("Kestrel refused the input format %dx%d at %.2f fps: %s", f.width, f.height,
                     f.frameRate / 100.0, StatusText(hr).c_str()),
                    ("accepted: %s", kFormatLimitsText));
  return false;
}

// What a set-up or a change of the session came to, in the element's words:
// false (the error posted) unless it was carried out.
bool Settled(GstKestrelH264Enc* self, const SessionStatus& status) {
  const FrameFormat& f = StateOf(self)->format;
  if (status.outcome == Outcome::kFramesLost) {
    if (status.step == Step::kFormat)
      GST_ELEMENT_WARNING(self, STREAM, ENCODE, ("Frames were lost while the format changed"), (NULL));
    else
      GST_ELEMENT_WARNING(self, STREAM, ENCODE, ("Frames were lost while the encoder was rebuilt"), (NULL));
  }
  if (status.Ok()) return true;
  switch (status.step) {
    case Step::kFormat:
      return RefuseFormat(self, f, status.status);
    case Step::kSetting: {
      const PropertyRow& row = *status.setting.row;
      const std::string what = ElementPropertyName(row) + "=" + std::to_string(status.setting.value);
      std::string accepted = row.accepted ? row.accepted : "";
      if (status.gopSize >= 0)
        accepted += "; the GOP size (key-int-max) is " + std::to_string(status.gopSize);
      if (status.noHardware) accepted += "; no hardware encoder was found on this machine";
      return Refused(self, what.c_str(), status.status, accepted);
    }
    case Step::kCreate:
      GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("CreateKestrel gave no encoder"), (NULL));
      return false;
    case Step::kStart:
      GST_ELEMENT_ERROR(self, LIBRARY, INIT,
                        ("Kestrel could not start the encoder: %s", StatusText(status.status).c_str()),
                        ("%dx%d at %.2f fps", f.width, f.height, f.frameRate / 100.0));
      return false;
    case Step::kDelivery:
      GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("The Kestrel library delivered a frame outside its buffer"),
                        ("%u bytes", status.length));
      return false;
    case Step::kHost:
      return false;  // the flow says why
    case Step::kCommit:
    case Step::kSubmit:
    case Step::kFlush:
    case Step::kNone:
      break;
  }
  return Refused(self, "the settings", status.status, "");
}

// The values the element asks for: the properties given (a rate left at 0
// follows the picture, the session's host default), the caps' interlacing
// and the profile downstream asks for. The rest take the session's host
// defaults; the display aspect comes with the format unless set by hand.
std::vector<kestrel_client::Setting> AskedValues(GstKestrelH264Enc* self, bool ratesOnly) {
  EncoderState* s = StateOf(self);
  std::vector<kestrel_client::Setting> asked;
  const auto& all = ElementProperties();
  GST_OBJECT_LOCK(self);
  for (size_t i = 0; i < all.size(); ++i) {
    if (ratesOnly && all[i].row->kind != PropertyKind::kRate) continue;
    if (s->given[i] && !(all[i].automatic && s->values[i] == 0)) asked.push_back({all[i].row, s->values[i]});
  }
  s->ratesChanged = false;
  GST_OBJECT_UNLOCK(self);
  if (ratesOnly) return asked;
  auto ask = [&](const GUID& key, int32_t value) {
    const PropertyRow* row = FindProperty(&key);
    for (kestrel_client::Setting& setting : asked)
      if (setting.row == row) return void(setting.value = value);
    if (row) asked.push_back({row, value});
  };
  const GstVideoInfo* info = &s->input->info;
  if (GST_VIDEO_INFO_INTERLACE_MODE(info) != GST_VIDEO_INTERLACE_MODE_PROGRESSIVE)
    ask(H264PropPicCodingMode, GST_VIDEO_INFO_FIELD_ORDER(info) == GST_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST
                                   ? H264PicCodingFieldBFF
                                   : H264PicCodingFieldTFF);
  if (!s->profileAsked.empty()) {
    const std::string& p = s->profileAsked;
    ask(H264PropProfile, p == "high"   ? H264ProfileUnrestricted
                         : p == "main" ? H264ProfileMain
                                       : H264ProfileBaseline);
  }
  return asked;
}

kestrel_client::SessionFormat SessionFormatOf(const FrameFormat& f) {
  kestrel_client::SessionFormat format;
  format.frame = f;  // the rate x 100: the picture's defaults follow it
  return format;
}

// What the pipeline opened last holds back: the B frames, which the decode
// stamps lag behind (SetReorder).
void ReadReorder(EncoderState* s) {
  const PropertyRow* bFrames = FindProperty(&H264PropBFrames);
  const int32_t depth = bFrames ? s->session->Value(*bFrames) : 0;
  SetReorder(s, depth > 0 ? depth : 0);
}

// Which stream format and profile downstream takes.
void ReadDownstream(GstKestrelH264Enc* self) {
  EncoderState* s = StateOf(self);
  s->avc = true;
  s->profileAsked.clear();
  GstCaps* allowed = gst_pad_get_allowed_caps(GST_VIDEO_ENCODER_SRC_PAD(self));
  if (!allowed || gst_caps_is_any(allowed) || gst_caps_is_empty(allowed)) {
    if (allowed) gst_caps_unref(allowed);
    return;
  }
  allowed = gst_caps_make_writable(allowed);
  allowed = gst_caps_fixate(allowed);
  const GstStructure* st = gst_caps_get_structure(allowed, 0);
  const gchar* format = gst_structure_get_string(st, "stream-format");
  if (format) s->avc = strcmp(format, "byte-stream") != 0;
  // A profile downstream insists on (a fixed one) is honoured.
  GstCaps* peer = gst_pad_peer_query_caps(GST_VIDEO_ENCODER_SRC_PAD(self), nullptr);
  if (peer && !gst_caps_is_any(peer) && gst_caps_get_size(peer) > 0) {
    const GValue* p = gst_structure_get_value(gst_caps_get_structure(peer, 0), "profile");
    if (p && G_VALUE_HOLDS_STRING(p)) s->profileAsked = g_value_get_string(p);
  }
  if (peer) gst_caps_unref(peer);
  gst_caps_unref(allowed);
}

bool FormatFrom(const GstVideoInfo* info, FrameFormat* f) {
  f->inputFormat =
      GST_VIDEO_INFO_FORMAT(info) == GST_VIDEO_FORMAT_NV12 ? KestrelInputFormatNV12 : KestrelInputFormatYUY2;
  f->width = GST_VIDEO_INFO_WIDTH(info);
  f->height = GST_VIDEO_INFO_HEIGHT(info);
  const int64_t n = GST_VIDEO_INFO_FPS_N(info), d = GST_VIDEO_INFO_FPS_D(info);
  // A variable rate (0/1) is coded as 30 fps; the stamps stay the buffers'.
  f->frameRate = n > 0 && d > 0 ? static_cast<int32_t>((n * 100 + d / 2) / d) : 3000;
  const int64_t aw = static_cast<int64_t>(f->width) * GST_VIDEO_INFO_PAR_N(info);
  const int64_t ah = static_cast<int64_t>(f->height) * GST_VIDEO_INFO_PAR_D(info);
  const int64_t g = std::gcd(aw, ah) ? std::gcd(aw, ah) : 1;
  f->aspectWidth = static_cast<int32_t>(aw / g);
  f->aspectHeight = static_cast<int32_t>(ah / g);
  return FormatWithinLimits(*f);
}

// Rows packed as the library takes them, whatever the upstream strides.
bool PackFrame(EncoderState* s, GstBuffer* buffer) {
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &s->input->info, buffer, GST_MAP_READ)) return false;
  const int w = s->format.width, h = s->format.height;
  uint8_t* out = s->staging.data();
  auto copyPlane = [&](int plane, int rowBytes, int rows) {
    const uint8_t* in = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    for (int y = 0; y < rows; ++y, out += rowBytes)
      memcpy(out, in + static_cast<ptrdiff_t>(y) * stride, rowBytes);
  };
  if (s->format.inputFormat == KestrelInputFormatNV12) {
    copyPlane(0, w, h);
    copyPlane(1, w + w % 2, h / 2);
  } else {
    copyPlane(0, w * 2, h);
  }
  gst_video_frame_unmap(&frame);
  return true;
}

GstCaps* SinkCaps() {
  gchar* text = g_strdup_printf(
      "video/x-raw, format=(string){ NV12, YUY2 }, width=(int)[ %d, %d ], height=(int)[ %d, %d ], "
      "framerate=(fraction)[ 0/1, %d/100 ]",
      kFormatMinSide, kFormatMaxSide, kFormatMinSide, kFormatMaxSide, kFormatMaxFrameRate);
  GstCaps* caps = gst_caps_from_string(text);
  g_free(text);
  return caps;
}

}  // namespace

// ---- the GstVideoEncoder's virtual functions ----

static gboolean gst_kestrel_h264_enc_set_format(GstVideoEncoder* enc, GstVideoCodecState* state) {
  GstKestrelH264Enc* self = Self(enc);
  EncoderState* s = StateOf(self);
  FrameFormat f{};
  if (!FormatFrom(&state->info, &f)) return RefuseFormat(self, f, E_FAIL);
  if (s->input) gst_video_codec_state_unref(s->input);
  s->input = gst_video_codec_state_ref(state);
  const GstClockTime duration = GST_VIDEO_INFO_FPS_N(&state->info) > 0
                                    ? gst_util_uint64_scale(GST_SECOND, GST_VIDEO_INFO_FPS_D(&state->info),
                                                            GST_VIDEO_INFO_FPS_N(&state->info))
                                    : GST_SECOND / 30;
  // Any change of what the library is told (a layout too, at the same
  // size, or the interlacing) reopens it; other caps changes need nothing.
  const GstVideoInterlaceMode interlace = GST_VIDEO_INFO_INTERLACE_MODE(&state->info);
  const GstVideoFieldOrder fieldOrder = GST_VIDEO_INFO_FIELD_ORDER(&state->info);
  const bool started = s->session->Running();
  const bool newPicture = !started || memcmp(&f, &s->format, sizeof f) != 0 || interlace != s->interlace ||
                          fieldOrder != s->fieldOrder;
  s->interlace = interlace;
  s->fieldOrder = fieldOrder;
  s->staging.assign(static_cast<size_t>(f.width) * f.height * 2, 0);

  if (!started) {
    ReadDownstream(self);
    s->format = f;
    s->frameDuration = duration;
    if (!Settled(self, s->session->Configure(SessionFormatOf(f), AskedValues(self, false)))) return FALSE;
    ReadReorder(s);
    if (!Settled(self, s->session->Start())) return FALSE;
    // Room below the first frame for the decode stamps of the reordered
    // ones, and for a frame given without a PTS before it.
    if (s->reorder > 0) gst_video_encoder_set_min_pts(enc, duration * (s->reorder + 1));
    return TRUE;
  }
  if (!newPicture) {
    s->format = f;
    return TRUE;
  }
  // A new size or rate mid-stream: the library drains the frames it holds
  // (they come out through the callbacks) and reopens with the new format.
  const FrameFormat old = s->format;
  s->format = f;
  s->frameDuration = duration;
  s->delayPictures = 0;
  const SessionStatus status = s->session->ChangeFormat(SessionFormatOf(f), AskedValues(self, false));
  if (status.step == Step::kFormat && !status.Ok()) s->format = old;
  if (!Settled(self, status)) return FALSE;
  ReadReorder(s);
  return TRUE;
}

static GstFlowReturn gst_kestrel_h264_enc_handle_frame(GstVideoEncoder* enc, GstVideoCodecFrame* frame) {
  GstKestrelH264Enc* self = Self(enc);
  EncoderState* s = StateOf(self);
  s->flow = GST_FLOW_OK;
  if (!GST_CLOCK_TIME_IS_VALID(frame->duration)) frame->duration = s->frameDuration;
  // A frame without a PTS follows the one before it; the first frames
  // without one wait for a stamp to count back from. (The input buffer
  // says which had none: once the base class shifts the stamps to make room
  // for the decode stamps, it adds the shift to a missing one too.)
  if (!GST_BUFFER_PTS_IS_VALID(frame->input_buffer)) {
    frame->pts = GST_CLOCK_TIME_IS_VALID(s->lastPts) ? s->lastPts + s->lastDuration : GST_CLOCK_TIME_NONE;
  }
  if (GST_CLOCK_TIME_IS_VALID(frame->pts) && !s->unstamped.empty()) StampUnstamped(self, frame->pts);
  GST_OBJECT_LOCK(self);
  const bool rates = s->ratesChanged;
  GST_OBJECT_UNLOCK(self);
  // A new bit rate between two frames: the commit drains what is inside
  // through the callbacks, so no frame is lost, and reopens at the new rate
  // (a library of version 0.2 on takes it in place).
  if (rates && !Settled(self, s->session->ChangeRates(AskedValues(self, true)))) {
    gst_video_codec_frame_unref(frame);
    return s->flow != GST_FLOW_OK ? s->flow : GST_FLOW_ERROR;
  }
  if (GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame)) {
    const SessionStatus status = s->session->RequestKeyFrame();
    if (status.outcome == Outcome::kFramesLost)
      GST_ELEMENT_WARNING(self, STREAM, ENCODE, ("Frames were lost while a key frame was forced"), (NULL));
    else if (!status.Ok())
      GST_ELEMENT_WARNING(self, STREAM, ENCODE,
                          ("No key frame could be forced: %s", StatusText(status.status).c_str()), (NULL));
  }
  if (!PackFrame(s, frame->input_buffer)) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("An input frame could not be mapped"), (NULL));
    gst_video_codec_frame_unref(frame);
    return GST_FLOW_ERROR;
  }
  const int64_t stamp = GST_CLOCK_TIME_IS_VALID(frame->pts) ? static_cast<int64_t>(frame->pts) : -1;
  const uint32_t number = frame->system_frame_number;
  const GstClockTime pts = frame->pts;
  const GstClockTime duration = frame->duration;
  // The base class keeps its own reference; the output callback asks for
  // the frame again by its number.
  gst_video_codec_frame_unref(frame);
  const SessionStatus status = s->session->Submit(s->staging.data(), stamp, static_cast<int32_t>(number));
  if (status.outcome == Outcome::kDone) {
    if (GST_CLOCK_TIME_IS_VALID(pts))
      GiveStamp(s, pts);
    else
      s->unstamped.push_back(number);
    s->lastDuration = duration;
  }
  if (s->flow != GST_FLOW_OK) return s->flow;
  if (status.step == Step::kDelivery) {
    Settled(self, status);
    return GST_FLOW_ERROR;
  }
  if (status.outcome != Outcome::kDone) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE,
                      ("Kestrel did not take frame %u: %s", number, StatusText(status.status).c_str()),
                      (NULL));
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

static GstFlowReturn gst_kestrel_h264_enc_finish(GstVideoEncoder* enc) {
  GstKestrelH264Enc* self = Self(enc);
  EncoderState* s = StateOf(self);
  if (!s->session || !s->session->Running()) return GST_FLOW_OK;
  s->flow = GST_FLOW_OK;
  const SessionStatus status = s->session->Drain();
  if (s->flow != GST_FLOW_OK) return s->flow;
  if (status.step == Step::kDelivery) {
    Settled(self, status);
    return GST_FLOW_ERROR;
  }
  if (!status.Ok()) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE,
                      ("Kestrel could not drain the encoder: %s", StatusText(status.status).c_str()), (NULL));
    return GST_FLOW_ERROR;
  }
  const int64_t missing = s->session->Taken() - s->session->Delivered();
  if (missing > 0)
    GST_ELEMENT_WARNING(self, STREAM, ENCODE, ("%" G_GINT64_FORMAT " frames did not come back", missing),
                        (NULL));
  return GST_FLOW_OK;
}

// A flushing seek: what is inside is dropped (the base class drops its
// frames too) and the next pipeline starts with a key frame.
static gboolean gst_kestrel_h264_enc_flush(GstVideoEncoder* enc) {
  EncoderState* s = StateOf(Self(enc));
  if (s->session && s->session->Running()) {
    s->session->Stop();
    const SessionStatus status = s->session->Start();
    if (!status.Ok()) {
      GST_ELEMENT_ERROR(enc, LIBRARY, INIT,
                        ("Kestrel could not restart the encoder: %s", StatusText(status.status).c_str()),
                        (NULL));
      return FALSE;
    }
  }
  ResetStamps(s);
  return TRUE;
}

static gboolean gst_kestrel_h264_enc_open(GstVideoEncoder* enc) {
  GstKestrelH264Enc* self = Self(enc);
  EncoderState* s = StateOf(self);
  GST_OBJECT_LOCK(self);
  const std::string path = s->libraryPath;
  GST_OBJECT_UNLOCK(self);
  auto library = std::make_unique<kestrel_client::KestrelLibrary>();
  std::string error;
  if (!kestrel_client::LoadPluginLibrary(library.get(), path,
                                         reinterpret_cast<const void*>(&gst_kestrel_h264_enc_open), &error)) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("The Kestrel library could not be loaded"),
                      ("%s", error.c_str()));
    return FALSE;
  }
  auto session = std::make_unique<kestrel_client::HostSession>(*library, &s->sink);
  if (!session->Create().Ok()) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("CreateKestrel gave no encoder"),
                      ("%s", library->Path().c_str()));
    return FALSE;
  }
  GST_INFO_OBJECT(self, "using %s", library->Path().c_str());
  s->library = std::move(library);
  s->session = std::move(session);
  return TRUE;
}

static gboolean gst_kestrel_h264_enc_close(GstVideoEncoder* enc) {
  EncoderState* s = StateOf(Self(enc));
  s->session.reset();  // before the library it came from
  s->library.reset();
  return TRUE;
}

static gboolean gst_kestrel_h264_enc_stop(GstVideoEncoder* enc) {
  EncoderState* s = StateOf(Self(enc));
  if (s->session) s->session->Stop();
  if (s->input) gst_video_codec_state_unref(s->input);
  s->input = nullptr;
  s->sps.clear();
  s->pps.clear();
  s->reorder = 0;
  ResetStamps(s);
  s->delayPictures = 0;
  return TRUE;
}

static gboolean gst_kestrel_h264_enc_propose_allocation(GstVideoEncoder* enc, GstQuery* query) {
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_VIDEO_ENCODER_CLASS(gst_kestrel_h264_enc_parent_class)->propose_allocation(enc, query);
}

// ---- properties ----

// The encoder property of a GObject property id, with its place among the
// values; null, with GLib's warning, for an id the class did not install.
static const ElementProperty* EncoderProperty(GObject* object, guint id, GParamSpec* pspec, size_t* index) {
  const auto& all = ElementProperties();
  *index = id - kPropFirstEncoder;
  if (id >= kPropFirstEncoder && *index < all.size()) return &all[*index];
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  return nullptr;
}

static void gst_kestrel_h264_enc_set_property(GObject* object, guint id, const GValue* value,
                                              GParamSpec* pspec) {
  GstKestrelH264Enc* self = Self(object);
  EncoderState* s = StateOf(self);
  if (id == kPropLibrary) {
    const gchar* path = g_value_get_string(value);
    GST_OBJECT_LOCK(self);
    s->libraryPath = path ? path : "";
    GST_OBJECT_UNLOCK(self);
    return;
  }
  size_t index = 0;
  const ElementProperty* property = EncoderProperty(object, id, pspec, &index);
  if (!property) return;
  const int32_t v = LibraryValue(*property, value);
  if (!InRange(*property, v)) {
    g_warning("kestrelh264enc: %s=%d is not accepted (%s)", property->name.c_str(), v,
              property->row->accepted ? property->row->accepted : "");
    return;
  }
  GST_OBJECT_LOCK(self);
  s->values[index] = v;
  s->given[index] = true;
  if (property->row->kind == PropertyKind::kRate) s->ratesChanged = true;
  GST_OBJECT_UNLOCK(self);
}

static void gst_kestrel_h264_enc_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  GstKestrelH264Enc* self = Self(object);
  EncoderState* s = StateOf(self);
  if (id == kPropLibrary) {
    GST_OBJECT_LOCK(self);
    g_value_set_string(value, s->libraryPath.c_str());
    GST_OBJECT_UNLOCK(self);
    return;
  }
  size_t index = 0;
  const ElementProperty* property = EncoderProperty(object, id, pspec, &index);
  if (!property) return;
  GST_OBJECT_LOCK(self);
  const int32_t v = s->values[index];
  GST_OBJECT_UNLOCK(self);
  SetGValue(*property, v, value);
}

static void gst_kestrel_h264_enc_finalize(GObject* object) {
  GstKestrelH264Enc* self = Self(object);
  delete self->state;
  self->state = nullptr;
  G_OBJECT_CLASS(gst_kestrel_h264_enc_parent_class)->finalize(object);
}

static void gst_kestrel_h264_enc_class_init(GstKestrelH264EncClass* klass) {
  GST_DEBUG_CATEGORY_INIT(kestrel_debug, "kestrelh264enc", 0, "Kestrel H.264 encoder");
  GObjectClass* object = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstVideoEncoderClass* video = GST_VIDEO_ENCODER_CLASS(klass);
  object->set_property = gst_kestrel_h264_enc_set_property;
  object->get_property = gst_kestrel_h264_enc_get_property;
  object->finalize = gst_kestrel_h264_enc_finalize;

  g_object_class_install_property(
      object, kPropLibrary,
      g_param_spec_string(
          "library", "Library",
          "Path of libKestrel_x64.so; empty: beside the plug-in, then the system's search", "",
          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
  const auto& all = ElementProperties();
  for (size_t i = 0; i < all.size(); ++i)
    g_object_class_install_property(object, kPropFirstEncoder + i, g_param_spec_ref_sink(all[i].pspec));

  GstCaps* sink = SinkCaps();
  gst_element_class_add_pad_template(element,
                                     gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink));
  gst_caps_unref(sink);
  GstCaps* src = gst_caps_from_string(
      "video/x-h264, stream-format=(string){ avc, byte-stream }, alignment=(string)au, "
      "profile=(string){ high, main, constrained-baseline, baseline }");
  gst_element_class_add_pad_template(element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src));
  gst_caps_unref(src);
  gst_element_class_set_static_metadata(
      element, "Kestrel H.264 encoder", "Codec/Encoder/Video",
      "Codes YUY2 or NV12 to H.264 through the Kestrel library. A forced key unit (either direction) makes "
      "the frame asked for a key frame: the encoder is reopened there.",
      "Kestrel developers");

  video->open = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_open);
  video->close = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_close);
  video->stop = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_stop);
  video->set_format = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_set_format);
  video->handle_frame = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_handle_frame);
  video->finish = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_finish);
  video->flush = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_flush);
  video->propose_allocation = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_propose_allocation);
}

static void gst_kestrel_h264_enc_init(GstKestrelH264Enc* self) {
  self->state = new EncoderState(self);
  for (const ElementProperty& p : ElementProperties()) {
    self->state->values.push_back(InitialValue(p));
    self->state->given.push_back(false);
  }
}
