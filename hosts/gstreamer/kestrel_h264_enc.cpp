#include "hosts/gstreamer/kestrel_h264_enc.h"

#include <gst/pbutils/codec-utils.h>
#include <gst/video/video.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "config/format_limits.h"
#include "hosts/common/plugin_library.h"
#include "hosts/gstreamer/avc_stream.h"
#include "hosts/gstreamer/element_properties.h"
#include "tools/kestrel-encode/status_text.h"

GST_DEBUG_CATEGORY_STATIC(kestrel_debug);
#define GST_CAT_DEFAULT kestrel_debug

namespace {

enum { kPropLibrary = 1, kPropFirstEncoder };

// EncodeFrame answers "not done" when no task could be freed; the frame was
// not taken, so offering it again is safe.
constexpr int kSubmitAttempts = 4;
// Flush calls in a row that bring nothing before the encoder counts as empty.
constexpr int kIdleFlushes = 3;

// What the element keeps beside the GObject: C++ members, made in init and
// destroyed in finalize.
struct EncoderState {
  // Properties, written from the application's threads.
  std::mutex settingsLock;
  std::vector<int32_t> values;
  std::vector<bool> given;
  bool ratesChanged = false;
  std::string libraryPath;

  // The rest belongs to the streaming thread (and the state changes).
  std::unique_ptr<kestrel_encode::KestrelLibrary> library;
  CKestrel* encoder = nullptr;
  bool started = false;
  GstVideoCodecState* input = nullptr;
  FrameFormat format{};
  GstVideoInterlaceMode interlace = GST_VIDEO_INTERLACE_MODE_PROGRESSIVE;
  GstVideoFieldOrder fieldOrder = GST_VIDEO_FIELD_ORDER_UNKNOWN;
  GstClockTime frameDuration = GST_CLOCK_TIME_NONE;
  std::vector<uint8_t> staging;  // one frame as the library takes it: rows packed
  std::vector<uint8_t> coded;    // the memory each coded frame is written into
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
  uint64_t submitted = 0;
  uint64_t delivered = 0;
  uint64_t sinceOpen = 0;  // frames given to the pipeline opened last
  int64_t delayPictures = 0;
  GstFlowReturn flow = GST_FLOW_OK;
};

EncoderState* StateOf(GstKestrelH264Enc* self);

int32_t AutoTargetKbps(const FrameFormat& f) {
  // 0.1 bit per pixel, the rule kestrel-encode applies.
  const double kbps = static_cast<double>(f.width) * f.height * f.frameRate / 100.0 / 10000.0;
  return kbps < 41 ? 41 : kbps > 65535 ? 65535 : static_cast<int32_t>(lround(kbps));
}

int32_t AutoMaxKbps(int32_t target) {
  return target > 65535 / 3 * 2 ? 65535 : target + target / 2;
}

int64_t Gcd(int64_t a, int64_t b) {
  while (b) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a ? a : 1;
}

int AlignUp(int v, int a) {
  return (v + a - 1) / a * a;
}

const ElementProperty* PropertyOf(const GUID& key, size_t* index) {
  const auto& all = ElementProperties();
  const PropertyRow* row = FindProperty(&key);
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].row == row) {
      *index = i;
      return &all[i];
    }
  return nullptr;
}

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

void OnBufferRequest(void* context, uint8_t** buffer) {
  *buffer = StateOf(static_cast<GstKestrelH264Enc*>(context))->coded.data();
}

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

void OnOutput(void* context, uint8_t* buffer, const OutputFormatInfo*, uint32_t length, int64_t,
              int32_t userValue) {
  GstKestrelH264Enc* self = static_cast<GstKestrelH264Enc*>(context);
  GstVideoEncoder* enc = GST_VIDEO_ENCODER(self);
  EncoderState* s = StateOf(self);
  // The frames still inside when this one came out: the delay in pictures.
  const int64_t inside = static_cast<int64_t>(s->submitted - s->delivered);
  s->delivered++;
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
  if (length > s->coded.size() || buffer != s->coded.data()) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("The Kestrel library delivered a frame outside its buffer"),
                      ("%u bytes", length));
    s->flow = GST_FLOW_ERROR;
    gst_video_codec_frame_unref(frame);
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

// ---- set-up ----

bool Refused(GstKestrelH264Enc* self, const char* what, HRESULT hr, const char* accepted) {
  GST_ELEMENT_ERROR(self, LIBRARY, SETTINGS,
                    ("Kestrel refused %s: %s", what, kestrel_encode::StatusText(hr).c_str()),
                    ("accepted: %s", accepted ? accepted : "see the property's description"));
  return false;
}

// Writes the properties into the library: the values given (and the
// defaults of the rest) in table order, the caps' interlacing and the
// profile downstream asks for, and rates that follow the picture unless set.
bool ApplyProperties(GstKestrelH264Enc* self) {
  EncoderState* s = StateOf(self);
  std::vector<int32_t> values;
  std::vector<bool> given;
  {
    std::lock_guard<std::mutex> hold(s->settingsLock);
    values = s->values;
    given = s->given;
    s->ratesChanged = false;
  }
  const auto& all = ElementProperties();
  size_t target = 0, max = 0, coding = 0, profile = 0;
  PropertyOf(H264PropTargetKbps, &target);
  PropertyOf(H264PropMaxKbps, &max);
  const bool hasCoding = PropertyOf(H264PropPicCodingMode, &coding) != nullptr;
  const bool hasProfile = PropertyOf(H264PropProfile, &profile) != nullptr;

  const GstVideoInfo* info = &s->input->info;
  if (hasCoding && GST_VIDEO_INFO_INTERLACE_MODE(info) != GST_VIDEO_INTERLACE_MODE_PROGRESSIVE)
    values[coding] = GST_VIDEO_INFO_FIELD_ORDER(info) == GST_VIDEO_FIELD_ORDER_BOTTOM_FIELD_FIRST
                         ? H264PicCodingFieldBFF
                         : H264PicCodingFieldTFF;
  if (hasProfile && !s->profileAsked.empty()) {
    const std::string& p = s->profileAsked;
    values[profile] = p == "high"   ? H264ProfileUnrestricted
                      : p == "main" ? H264ProfileMain
                                    : H264ProfileBaseline;
  }
  if (values[target] == 0) {
    values[target] = AutoTargetKbps(s->format);
    if (values[max] != 0 && values[max] < values[target]) values[target] = values[max];
  }
  const bool autoMax = values[max] == 0;
  if (autoMax) values[max] = AutoMaxKbps(values[target]);

  for (size_t i = 0; i < all.size(); ++i) {
    // The display aspect comes with the format unless set by hand.
    if (all[i].row->kind == PropertyKind::kRatio && !given[i]) continue;
    const HRESULT hr = s->encoder->SetProperty(all[i].row->key, &values[i]);
    if (hr != S_OK) {
      const std::string what = all[i].name + "=" + std::to_string(values[i]);
      return Refused(self, what.c_str(), hr, all[i].row->accepted);
    }
  }
  HRESULT hr = s->encoder->CommitProperties();
  // The default maximum follows the target in force, which the library may
  // have raised to its floor for the picture.
  int32_t inForce = values[target];
  if (hr == S_OK && autoMax && s->encoder->GetProperty(&H264PropTargetKbps, &inForce) == S_OK &&
      inForce != values[target]) {
    int32_t raised = AutoMaxKbps(inForce);
    hr = s->encoder->SetProperty(&H264PropMaxKbps, &raised);
    if (hr == S_OK) hr = s->encoder->CommitProperties();
  }
  if (hr == KESTREL_ERR_ABORTED)
    GST_ELEMENT_WARNING(self, STREAM, ENCODE, ("Frames were lost while the encoder was rebuilt"), (NULL));
  else if (hr != S_OK)
    return Refused(self, "the settings", hr, nullptr);
  int32_t bFrames = 0;
  if (s->encoder->GetProperty(&H264PropBFrames, &bFrames) == S_OK) SetReorder(s, bFrames > 0 ? bFrames : 0);
  s->sinceOpen = 0;
  return true;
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
  const int64_t g = Gcd(aw, ah);
  f->aspectWidth = static_cast<int32_t>(aw / g);
  f->aspectHeight = static_cast<int32_t>(ah / g);
  return FormatWithinLimits(*f);
}

bool RefuseFormat(GstKestrelH264Enc* self, const FrameFormat& f, HRESULT hr) {
  GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                    ("Kestrel refused the input format %dx%d at %.2f fps: %s", f.width, f.height,
                     f.frameRate / 100.0, kestrel_encode::StatusText(hr).c_str()),
                    ("accepted: %s", kFormatLimitsText));
  return false;
}

gboolean SetFormat(GstVideoEncoder* enc, GstVideoCodecState* state) {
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
  const bool newPicture = !s->started || memcmp(&f, &s->format, sizeof f) != 0 || interlace != s->interlace ||
                          fieldOrder != s->fieldOrder;
  s->interlace = interlace;
  s->fieldOrder = fieldOrder;
  // The old pipeline's frames are drained into the buffer while the new
  // format is set: it must hold the larger of the two.
  const size_t need = static_cast<size_t>(AlignUp(f.width, 16)) * AlignUp(f.height, 32) * 4;
  if (s->coded.size() < need) s->coded.assign(need, 0);
  s->staging.assign(static_cast<size_t>(f.width) * f.height * 2, 0);

  if (!s->started) {
    ReadDownstream(self);
    HRESULT hr = s->encoder->SetInputFormat(&f);
    if (hr != S_OK) return RefuseFormat(self, f, hr);
    s->format = f;
    s->frameDuration = duration;
    if (!ApplyProperties(self)) return FALSE;
    s->encoder->SetBufferCallback(self, OnBufferRequest);
    s->encoder->SetOutputCallback(self, OnOutput);
    hr = s->encoder->Start();
    s->started = true;  // a failed Start still needs its Stop
    if (hr != S_OK) {
      GST_ELEMENT_ERROR(self, LIBRARY, INIT,
                        ("Kestrel could not start the encoder: %s", kestrel_encode::StatusText(hr).c_str()),
                        ("%dx%d at %.2f fps", f.width, f.height, f.frameRate / 100.0));
      return FALSE;
    }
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
  HRESULT hr = s->encoder->SetInputFormat(&f);
  if (hr == KESTREL_ERR_ABORTED)
    GST_ELEMENT_WARNING(self, STREAM, ENCODE, ("Frames were lost while the format changed"), (NULL));
  else if (hr != S_OK)
    return RefuseFormat(self, f, hr);
  s->format = f;
  s->frameDuration = duration;
  s->delayPictures = 0;
  return ApplyProperties(self) ? TRUE : FALSE;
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
    copyPlane(1, AlignUp(w, 2), h / 2);
  } else {
    copyPlane(0, w * 2, h);
  }
  gst_video_frame_unmap(&frame);
  return true;
}

GstFlowReturn HandleFrame(GstVideoEncoder* enc, GstVideoCodecFrame* frame) {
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
  bool rates = false;
  {
    std::lock_guard<std::mutex> hold(s->settingsLock);
    rates = s->ratesChanged;
  }
  // A new bit rate between two frames: the commit drains what is inside
  // through the callbacks, so no frame is lost, and reopens at the new rate.
  if (rates && !ApplyProperties(self)) {
    gst_video_codec_frame_unref(frame);
    return GST_FLOW_ERROR;
  }
  // The interface has no key frame request: a reopened pipeline starts with
  // one, so the frame asked for is the first of a new pipeline.
  if (GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame) && s->sinceOpen > 0) {
    const HRESULT hr = s->encoder->CommitProperties();
    if (hr == KESTREL_ERR_ABORTED)
      GST_ELEMENT_WARNING(self, STREAM, ENCODE, ("Frames were lost while a key frame was forced"), (NULL));
    s->sinceOpen = 0;
  }
  if (!PackFrame(s, frame->input_buffer)) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("An input frame could not be mapped"), (NULL));
    gst_video_codec_frame_unref(frame);
    return GST_FLOW_ERROR;
  }
  const int32_t size = static_cast<int32_t>(s->staging.size());
  const int64_t stamp = GST_CLOCK_TIME_IS_VALID(frame->pts) ? static_cast<int64_t>(frame->pts) : -1;
  const uint32_t number = frame->system_frame_number;
  const GstClockTime pts = frame->pts;
  const GstClockTime duration = frame->duration;
  // The base class keeps its own reference; the output callback asks for
  // the frame again by its number.
  gst_video_codec_frame_unref(frame);
  HRESULT hr = KESTREL_NOT_DONE;
  for (int attempt = 0; attempt < kSubmitAttempts && hr == KESTREL_NOT_DONE && s->flow == GST_FLOW_OK;
       ++attempt)
    hr = s->encoder->EncodeFrame(s->staging.data(), nullptr, size, stamp, static_cast<int32_t>(number));
  if (hr == S_OK) {
    s->submitted++;
    s->sinceOpen++;
    if (GST_CLOCK_TIME_IS_VALID(pts))
      GiveStamp(s, pts);
    else
      s->unstamped.push_back(number);
    s->lastDuration = duration;
  }
  if (s->flow != GST_FLOW_OK) return s->flow;
  if (hr != S_OK) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE,
                      ("Kestrel did not take frame %u: %s", number, kestrel_encode::StatusText(hr).c_str()),
                      (NULL));
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

GstFlowReturn Finish(GstVideoEncoder* enc) {
  GstKestrelH264Enc* self = Self(enc);
  EncoderState* s = StateOf(self);
  if (!s->started) return GST_FLOW_OK;
  s->flow = GST_FLOW_OK;
  int idle = 0;
  const uint64_t maxCalls = s->submitted - s->delivered + 256;
  for (uint64_t calls = 0; s->delivered < s->submitted && idle < kIdleFlushes && calls < maxCalls; ++calls) {
    const uint64_t before = s->delivered;
    const HRESULT hr = s->encoder->Flush();
    if (s->flow != GST_FLOW_OK) return s->flow;
    if (hr < 0) {
      GST_ELEMENT_ERROR(self, STREAM, ENCODE,
                        ("Kestrel could not drain the encoder: %s", kestrel_encode::StatusText(hr).c_str()),
                        (NULL));
      return GST_FLOW_ERROR;
    }
    idle = s->delivered == before ? idle + 1 : 0;
  }
  if (s->delivered < s->submitted)
    GST_ELEMENT_WARNING(self, STREAM, ENCODE,
                        ("%" G_GUINT64_FORMAT " frames did not come back", s->submitted - s->delivered),
                        (NULL));
  return GST_FLOW_OK;
}

// A flushing seek: what is inside is dropped (the base class drops its
// frames too) and the next pipeline starts with a key frame.
gboolean Flush(GstVideoEncoder* enc) {
  EncoderState* s = StateOf(Self(enc));
  if (s->started) {
    (void)s->encoder->Stop();  // always S_OK
    const HRESULT hr = s->encoder->Start();
    if (hr != S_OK) {
      GST_ELEMENT_ERROR(enc, LIBRARY, INIT,
                        ("Kestrel could not restart the encoder: %s", kestrel_encode::StatusText(hr).c_str()),
                        (NULL));
      return FALSE;
    }
  }
  ResetStamps(s);
  s->submitted = s->delivered = s->sinceOpen = 0;
  return TRUE;
}

gboolean Open(GstVideoEncoder* enc) {
  GstKestrelH264Enc* self = Self(enc);
  EncoderState* s = StateOf(self);
  std::string path;
  {
    std::lock_guard<std::mutex> hold(s->settingsLock);
    path = s->libraryPath;
  }
  auto library = std::make_unique<kestrel_encode::KestrelLibrary>();
  std::string error;
  if (!LoadPluginLibrary(library.get(), path, reinterpret_cast<const void*>(&Open), &error)) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("The Kestrel library could not be loaded"),
                      ("%s", error.c_str()));
    return FALSE;
  }
  CKestrel* encoder = library->create(0, 0);
  if (!encoder) {
    GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("CreateKestrel gave no encoder"),
                      ("%s", library->Path().c_str()));
    return FALSE;
  }
  GST_INFO_OBJECT(self, "using %s", library->Path().c_str());
  s->library = std::move(library);
  s->encoder = encoder;
  return TRUE;
}

gboolean Close(GstVideoEncoder* enc) {
  EncoderState* s = StateOf(Self(enc));
  if (s->encoder) s->library->destroy(s->encoder);
  s->encoder = nullptr;
  s->library.reset();
  return TRUE;
}

gboolean Stop(GstVideoEncoder* enc) {
  EncoderState* s = StateOf(Self(enc));
  if (s->started) (void)s->encoder->Stop();  // always S_OK
  s->started = false;
  if (s->input) gst_video_codec_state_unref(s->input);
  s->input = nullptr;
  s->sps.clear();
  s->pps.clear();
  s->reorder = 0;
  ResetStamps(s);
  s->submitted = s->delivered = s->sinceOpen = 0;
  s->delayPictures = 0;
  return TRUE;
}

gboolean ProposeAllocation(GstVideoEncoder* enc, GstQuery* query) {
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_VIDEO_ENCODER_CLASS(gst_kestrel_h264_enc_parent_class)->propose_allocation(enc, query);
}

// ---- properties ----

void SetPropertyOf(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  EncoderState* s = StateOf(Self(object));
  std::lock_guard<std::mutex> hold(s->settingsLock);
  if (id == kPropLibrary) {
    const gchar* path = g_value_get_string(value);
    s->libraryPath = path ? path : "";
    return;
  }
  const auto& all = ElementProperties();
  const size_t index = id - kPropFirstEncoder;
  if (index >= all.size()) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  const int32_t v = LibraryValue(all[index], value);
  if (!InRange(all[index], v)) {
    g_warning("kestrelh264enc: %s=%d is not accepted (%s)", all[index].name.c_str(), v,
              all[index].row->accepted ? all[index].row->accepted : "");
    return;
  }
  s->values[index] = v;
  s->given[index] = true;
  if (all[index].row->kind == PropertyKind::kRate) s->ratesChanged = true;
}

void GetPropertyOf(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  EncoderState* s = StateOf(Self(object));
  std::lock_guard<std::mutex> hold(s->settingsLock);
  if (id == kPropLibrary) {
    g_value_set_string(value, s->libraryPath.c_str());
    return;
  }
  const auto& all = ElementProperties();
  const size_t index = id - kPropFirstEncoder;
  if (index >= all.size()) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  SetGValue(all[index], s->values[index], value);
}

void Finalize(GObject* object) {
  GstKestrelH264Enc* self = Self(object);
  delete self->state;
  self->state = nullptr;
  G_OBJECT_CLASS(gst_kestrel_h264_enc_parent_class)->finalize(object);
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

static void gst_kestrel_h264_enc_class_init(GstKestrelH264EncClass* klass) {
  GST_DEBUG_CATEGORY_INIT(kestrel_debug, "kestrelh264enc", 0, "Kestrel H.264 encoder");
  GObjectClass* object = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstVideoEncoderClass* video = GST_VIDEO_ENCODER_CLASS(klass);
  object->set_property = SetPropertyOf;
  object->get_property = GetPropertyOf;
  object->finalize = Finalize;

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

  video->open = Open;
  video->close = Close;
  video->stop = Stop;
  video->set_format = SetFormat;
  video->handle_frame = HandleFrame;
  video->finish = Finish;
  video->flush = Flush;
  video->propose_allocation = ProposeAllocation;
}

static void gst_kestrel_h264_enc_init(GstKestrelH264Enc* self) {
  self->state = new EncoderState();
  for (const ElementProperty& p : ElementProperties()) {
    self->state->values.push_back(InitialValue(p));
    self->state->given.push_back(false);
  }
}
