#include "hosts/gstreamer/kestrel_h264_enc.h"

#include <gst/pbutils/codec-utils.h>
#include <gst/video/video.h>
#include <string.h>

#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "client/host_session.h"
#include "client/plugin_library.h"
#include "client/property_text.h"
#include "client/status_text.h"
#include "config/format_limits.h"
#include "hosts/gstreamer/avc_stream.h"
#include "hosts/gstreamer/colour_caps.h"
#include "hosts/gstreamer/decode_stamps.h"
#include "hosts/gstreamer/downstream_caps.h"
#include "hosts/gstreamer/element_properties.h"
#include "hosts/gstreamer/element_settings.h"
#include "hosts/gstreamer/h264_levels.h"
#include "hosts/gstreamer/sequence_header.h"
#include "hosts/gstreamer/x264enc_properties.h"

GST_DEBUG_CATEGORY_STATIC(kestrel_debug);
#define GST_CAT_DEFAULT kestrel_debug

namespace {

enum { kPropLibrary = 1, kPropFirstX264enc, kPropFirstEncoder = kPropFirstX264enc + kX264encPropertyCount };

using kestrel_client::Outcome;
using kestrel_client::SessionStatus;
using kestrel_client::Setting;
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
  X264encValues x264enc;
  // Raised by SetPropertyOf for rate rows, seen by HandleFrame, and lowered by ApplyProperties in
  // the same locked section that copies the values.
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
  GstVideoColorimetry colorimetry{};
  GstClockTime frameDuration = GST_CLOCK_TIME_NONE;
  std::vector<uint8_t> staging;  // one frame as the library takes it, for buffers laid out otherwise
  Downstream downstream;
  bool avc = false;
  ElementSettings settings;  // what the encoder was opened with
  std::vector<uint8_t> sps, pps;
  SequenceHeader header;  // of `sps`
  DecodeStamps stamps;
  GstClockTime lastDuration = GST_CLOCK_TIME_NONE;
  std::vector<uint32_t> unstamped;   // frames given without a PTS before any frame had one
  std::set<uint32_t> headersWanted;  // frames whose key unit asked for all headers
  bool keyFrameWanted = false;       // the stream format changed: a new key frame in the new headers
  bool converting = false;           // between a frame's bytes made for the stream format and its push
  bool rateHeldSaid = false;         // the warning that the level holds a rate back, said once
  GstCaps* refusedCaps = nullptr;    // the input caps refused last, whose refusal was said
  // The largest delay seen so far; the latency is reported again only when this grows.
  int64_t delayPictures = 0;
  // The first failure met in OnOutput. HandleFrame and Finish set it to OK before they call the
  // library and check it afterwards.
  GstFlowReturn flow = GST_FLOW_OK;
};

EncoderState* StateOf(GstKestrelH264Enc* self);

}  // namespace

// GObject casts between the instance and its parent, so parent must stay the first member. state
// is a separate C++ object because GObject allocates and frees the instance without running
// constructors or destructors.
struct _GstKestrelH264Enc {
  GstVideoEncoder parent;
  EncoderState* state;
};

// Also defines gst_kestrel_h264_enc_parent_class, through which Finalize and ProposeAllocation
// chain up.
G_DEFINE_TYPE(GstKestrelH264Enc, gst_kestrel_h264_enc, GST_TYPE_VIDEO_ENCODER)

namespace {

EncoderState* StateOf(GstKestrelH264Enc* self) {
  return self->state;
}

GstKestrelH264Enc* Self(gpointer object) {
  return GST_KESTREL_H264_ENC(object);
}

// ---- stamps ----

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
    s->stamps.Book(stamps[i]);
  }
  s->unstamped.clear();
}

void ResetStamps(EncoderState* s) {
  s->stamps.Reset();
  s->lastDuration = GST_CLOCK_TIME_NONE;
  s->unstamped.clear();
}

// ---- coded frames, from inside EncodeFrame, Flush and the rebuilds ----

// Caps for the sequence header in force, in the stream format in force:
// profile, level, aspect and colour as the header says them.
bool SetOutputCaps(GstKestrelH264Enc* self) {
  EncoderState* s = StateOf(self);
  GstCaps* caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING,
                                      s->avc ? "avc" : "byte-stream", "alignment", G_TYPE_STRING, "au", NULL);
  if (s->avc) {
    const std::vector<uint8_t> avcc = AvcDecoderConfiguration(s->sps, s->pps);
    if (avcc.empty()) {
      gst_caps_unref(caps);
      return false;
    }
    GstBuffer* codecData = gst_buffer_new_memdup(avcc.data(), avcc.size());
    gst_caps_set_simple(caps, "codec_data", GST_TYPE_BUFFER, codecData, NULL);
    gst_buffer_unref(codecData);
  }
  if (s->sps.size() > 1)
    gst_codec_utils_h264_caps_set_level_and_profile(caps, s->sps.data() + 1, s->sps.size() - 1);
  // A stream of a profile that is a subset of the one downstream asked for
  // is one of that profile too (a constrained baseline stream is a baseline
  // stream): the caps say downstream's word.
  GstStructure* st = gst_caps_get_structure(caps, 0);
  const gchar* profile = gst_structure_get_string(st, "profile");
  const std::string& word = s->settings.profileWord;
  if (profile && !word.empty() && word != profile) {
    for (const std::string& satisfied : ProfilesSatisfied(profile))
      if (satisfied == word) gst_structure_set(st, "profile", G_TYPE_STRING, word.c_str(), NULL);
  }
  const GstVideoColorimetry colour = ColorimetryOf(s->header);
  if (gchar* text = gst_video_colorimetry_to_string(&colour)) {
    gst_structure_set(st, "colorimetry", G_TYPE_STRING, text, NULL);
    g_free(text);
  }
  GstVideoCodecState* out = gst_video_encoder_set_output_state(GST_VIDEO_ENCODER(self), caps, s->input);
  if (!out) return false;
  // The stream's sample aspect ratio, an override included, and its colour.
  if (s->header.sarWidth > 0 && s->header.sarHeight > 0) {
    out->info.par_n = s->header.sarWidth;
    out->info.par_d = s->header.sarHeight;
  }
  out->info.colorimetry = colour;
  GST_DEBUG_OBJECT(self, "output caps %" GST_PTR_FORMAT, out->caps);
  gst_video_codec_state_unref(out);
  return true;
}

void OnOutput(GstKestrelH264Enc* self, const kestrel_client::CodedFrame& coded) {
  GstVideoEncoder* enc = GST_VIDEO_ENCODER(self);
  EncoderState* s = StateOf(self);
  // The frames still inside when this one came out: the delay in pictures.
  const int64_t inside = coded.held;
  if (inside > s->delayPictures && GST_CLOCK_TIME_IS_VALID(s->frameDuration)) {
    s->delayPictures = inside;
    const GstClockTime latency = s->frameDuration * static_cast<GstClockTime>(inside);
    GST_INFO_OBJECT(self, "delay %" G_GINT64_FORMAT " pictures, latency %" GST_TIME_FORMAT, inside,
                    GST_TIME_ARGS(latency));
    gst_video_encoder_set_latency(enc, latency, latency);
  }
  GstVideoCodecFrame* frame = gst_video_encoder_get_frame(enc, coded.userValue);
  if (frame && !GST_CLOCK_TIME_IS_VALID(frame->pts) && !s->unstamped.empty())
    StampUnstamped(self, GST_CLOCK_TIME_NONE);
  const GstClockTime dts = s->stamps.Take();
  if (!frame) {
    GST_WARNING_OBJECT(self, "coded frame %d matches no frame given", coded.userValue);
    return;
  }
  const AccessUnitFacts facts = ReadAccessUnit(coded.data, coded.size);
  bool newCaps = false;
  if (!facts.sps.empty() && (facts.sps != s->sps || facts.pps != s->pps)) {
    s->sps = facts.sps;
    s->pps = facts.pps;
    s->header = ReadSequenceHeader(s->sps.data(), s->sps.size());
    if (!SetOutputCaps(self)) {
      GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("The coded stream's sequence header cannot be read"), (NULL));
      s->flow = GST_FLOW_ERROR;
    }
    newCaps = true;
  }
  // Caps go out (and downstream's wishes are read again) before the bytes
  // are made in the stream format they settle.
  // (A failed negotiation marks the pad again, and the push answers it.)
  if (newCaps || gst_pad_check_reconfigure(GST_VIDEO_ENCODER_SRC_PAD(enc)))
    (void)gst_video_encoder_negotiate(enc);
  if (facts.idr) GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
  if (GST_CLOCK_TIME_IS_VALID(dts)) frame->dts = dts;
  // A key unit asked for with all headers carries them in band, in either
  // format.
  const bool allHeaders = s->headersWanted.erase(static_cast<uint32_t>(coded.userValue)) > 0 && facts.idr;
  const std::vector<uint8_t> unit = allHeaders ? WithParameterSets(coded.data, coded.size, s->sps, s->pps)
                                               : std::vector<uint8_t>(coded.data, coded.data + coded.size);
  const std::vector<uint8_t> bytes = s->avc ? ToLengthPrefixed(unit.data(), unit.size(), allHeaders) : unit;
  s->converting = true;
  frame->output_buffer = gst_video_encoder_allocate_output_buffer(enc, bytes.size());
  gst_buffer_fill(frame->output_buffer, 0, bytes.data(), bytes.size());
  const GstFlowReturn flow = gst_video_encoder_finish_frame(enc, frame);
  s->converting = false;
  if (flow != GST_FLOW_OK && s->flow == GST_FLOW_OK) s->flow = flow;
}

bool ElementSink::TakeFrame(const kestrel_client::CodedFrame& frame) {
  OnOutput(self, frame);
  return StateOf(self)->flow == GST_FLOW_OK;
}

// ---- set-up ----

// A value the element or the library cannot honour, in one error that names
// it and says what is accepted; `detail` (the library's status) goes to the
// debug text.
bool RefuseSetting(GstKestrelH264Enc* self, const SettingRefusal& refusal, const std::string& detail = "") {
  const std::string why = refusal.why.empty() ? "" : ": " + refusal.why;
  const std::string accepted =
      ElementWords(refusal.accepted.empty() ? "see gst-inspect-1.0 kestrelh264enc" : refusal.accepted);
  GST_ELEMENT_ERROR(
      self, LIBRARY, SETTINGS,
      ("Kestrel refused %s%s; accepted: %s", refusal.what.c_str(), why.c_str(), accepted.c_str()),
      ("%s", detail.c_str()));
  return false;
}

bool RefuseFormat(GstKestrelH264Enc* self, const FrameFormat& f, const std::string& why,
                  const char* accepted) {
  GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                    ("Kestrel refused the input format %dx%d at %.2f fps: %s", f.width, f.height,
                     f.frameRate / 100.0, why.c_str()),
                    ("accepted: %s", accepted));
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
      return RefuseFormat(self, f, StatusText(status.status), kFormatLimitsText);
    case Step::kSetting: {
      const PropertyRow& row = *status.setting.row;
      const ElementProperty* property = ElementPropertyOf(row);
      SettingRefusal refusal;
      refusal.what = ElementPropertyName(row) + "=" +
                     (property ? LibraryValueText(*property, status.setting.value)
                               : kestrel_client::ValueText(row, status.setting.value));
      refusal.accepted = row.accepted ? row.accepted : "";
      if (status.gopSize >= 0)
        refusal.accepted += "; the GOP size (key-int-max) is " + std::to_string(status.gopSize);
      if (status.noHardware) refusal.accepted += "; no hardware encoder was found on this machine";
      return RefuseSetting(self, refusal, "the library answered " + StatusText(status.status));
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
  return RefuseSetting(self, {"the settings", "", ""}, "the library answered " + StatusText(status.status));
}

// The values the element asks for the format in force, or false with the
// refusal posted: the properties, the caps, what downstream takes.
bool MakeSettings(GstKestrelH264Enc* self, ElementSettings* settings) {
  EncoderState* s = StateOf(self);
  SettingsInput in;
  GST_OBJECT_LOCK(self);
  in.values = s->values;
  in.given = s->given;
  in.x264enc = s->x264enc;
  s->ratesChanged = false;
  GST_OBJECT_UNLOCK(self);
  in.format = s->format;
  in.fields = s->interlace != GST_VIDEO_INTERLACE_MODE_PROGRESSIVE;
  in.fieldOrder = s->fieldOrder;
  in.colorimetry = s->colorimetry;
  in.downstream = s->downstream;
  SettingRefusal refusal;
  if (!MakeElementSettings(in, settings, &refusal)) return RefuseSetting(self, refusal);
  for (const std::string& warning : settings->warnings)
    GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS, ("%s", warning.c_str()), (NULL));
  return true;
}

kestrel_client::SessionFormat SessionFormatOf(const FrameFormat& f) {
  kestrel_client::SessionFormat format;
  format.frame = f;  // the rate x 100: the picture's defaults follow it
  return format;
}

// What the pipeline opened last holds back: the B frames, which the decode
// stamps lag behind.
void ReadReorder(EncoderState* s) {
  const PropertyRow* bFrames = FindProperty(&H264PropBFrames);
  const int32_t depth = bFrames ? s->session->Value(*bFrames) : 0;
  s->stamps.SetReorder(depth > 0 ? depth : 0);
}

// The level the stream holds its rates within: the one its caps say, or
// before the first caps the one downstream asked for; 0 for none yet.
int LevelInForce(const EncoderState* s, bool* high) {
  if (s->header.valid) {
    *high = HighRateProfile(s->header);
    return SequenceLevel(s->header);
  }
  *high = true;
  return s->settings.levelAsked;
}

// New rates between two frames, within the level the stream has begun
// with, so that its caps hold. VBR and CBR take them in place (a library of
// version 0.2 on; an older one drains and reopens); a constant quality's cap
// rebuilds, with the level kept.
bool ApplyRates(GstKestrelH264Enc* self) {
  EncoderState* s = StateOf(self);
  const auto& all = ElementProperties();
  std::vector<Setting> rates;
  GST_OBJECT_LOCK(self);
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].row->kind == PropertyKind::kRate && s->given[i] && !(all[i].automatic && s->values[i] == 0))
      rates.push_back({all[i].row, s->values[i]});
  s->ratesChanged = false;
  GST_OBJECT_UNLOCK(self);
  const PropertyRow* modeRow = FindProperty(&H264PropRCMode);
  const int32_t mode = modeRow ? s->session->Value(*modeRow) : H264RCModeVBR;
  // The rates of the other modes stay as they are, so that they bring no commit.
  for (const GUID* key : {&H264PropTargetKbps, &H264PropMaxKbps, &H264PropQualityMaxKbps}) {
    const bool applies = key == &H264PropQualityMaxKbps ? mode == H264RCModeCRF : mode != H264RCModeCRF;
    const PropertyRow* row = FindProperty(key);
    if (!applies && row) Put(&rates, *key, s->session->Value(*row));
  }
  bool high = true;
  const int level = LevelInForce(s, &high);
  std::string said;
  if (level && HoldRates(LevelMaxKbps(level, high), RatesOf(rates, s->format, 0, 1, mode), &rates, &said)) {
    if (!s->rateHeldSaid)
      GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS,
                          ("%s, the most of H.264 level %s: the stream keeps the level its caps say",
                           said.c_str(), kestrel_client::LevelText(level).c_str()),
                          ("set level when the encoder starts for more room"));
    else
      GST_INFO_OBJECT(self, "%s", said.c_str());
    s->rateHeldSaid = true;
  }
  if (mode != H264RCModeCRF) return Settled(self, s->session->ChangeRates(rates));
  std::vector<Setting> asked = s->settings.asked;
  for (const Setting& rate : rates) Put(&asked, *rate.row->key, rate.value);
  if (level) Put(&asked, H264PropLevel, level);
  return Settled(self, s->session->ChangeSettings(asked));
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

// The frame as the library reads it, rows packed and the chroma right after
// the luma: the mapped buffer itself when its planes already lie so (most
// sources' NV12 and YUY2 at widths of four), else a packed copy in the
// staging buffer. The library copies it into its own surface inside the call
// that takes it, so the buffer stays mapped only until then.
const uint8_t* LibraryLayout(EncoderState* s, const GstVideoFrame& frame) {
  const int w = s->format.width, h = s->format.height;
  const bool nv12 = s->format.inputFormat == KestrelInputFormatNV12;
  const uint8_t* luma = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const int lumaRow = nv12 ? w : w * 2, chromaRow = w + w % 2;
  if (GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) == lumaRow &&
      (!nv12 || (GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 1) == chromaRow &&
                 GST_VIDEO_FRAME_PLANE_DATA(&frame, 1) == luma + static_cast<ptrdiff_t>(w) * h)))
    return luma;
  s->staging.resize(static_cast<size_t>(w) * h * 2);
  uint8_t* out = s->staging.data();
  auto copyPlane = [&](int plane, int rowBytes, int rows) {
    const uint8_t* in = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    for (int y = 0; y < rows; ++y, out += rowBytes)
      memcpy(out, in + static_cast<ptrdiff_t>(y) * stride, rowBytes);
  };
  copyPlane(0, lumaRow, h);
  if (nv12) copyPlane(1, chromaRow, h / 2);
  return s->staging.data();
}

// The 0/1 lower bound admits variable-rate streams. The upper bound is in hundredths, the unit of
// FrameFormat::frameRate.
GstCaps* SinkCaps() {
  gchar* text = g_strdup_printf(
      "video/x-raw, format=(string){ NV12, YUY2 }, width=(int)[ %d, %d ], height=(int)[ %d, %d ], "
      "framerate=(fraction)[ 0/1, %d/100 ]",
      kFormatMinSide, kFormatMaxSide, kFormatMinSide, kFormatMaxSide, kFormatMaxFrameRate);
  GstCaps* caps = gst_caps_from_string(text);
  g_free(text);
  return caps;
}

bool SameColour(const GstVideoColorimetry& a, const GstVideoColorimetry& b) {
  return a.range == b.range && a.matrix == b.matrix && a.transfer == b.transfer && a.primaries == b.primaries;
}

}  // namespace

// ---- the GstVideoEncoder's virtual functions ----

namespace {

bool SetFormat(GstVideoEncoder* enc, GstVideoCodecState* state) {
  GstKestrelH264Enc* self = Self(enc);
  EncoderState* s = StateOf(self);
  FrameFormat f{};
  if (!FormatFrom(&state->info, &f)) return RefuseFormat(self, f, "outside the limits", kFormatLimitsText);
  const GstVideoInterlaceMode interlace = GST_VIDEO_INFO_INTERLACE_MODE(&state->info);
  const GstVideoFieldOrder fieldOrder = GST_VIDEO_INFO_FIELD_ORDER(&state->info);
  if (const char* problem =
          FormatShapeProblem(f.width, f.height, interlace != GST_VIDEO_INTERLACE_MODE_PROGRESSIVE))
    return RefuseFormat(self, f, problem, "even sides; coded as fields, a height in fours");
  if (s->input) gst_video_codec_state_unref(s->input);
  s->input = gst_video_codec_state_ref(state);
  const GstClockTime duration = GST_VIDEO_INFO_FPS_N(&state->info) > 0
                                    ? gst_util_uint64_scale(GST_SECOND, GST_VIDEO_INFO_FPS_D(&state->info),
                                                            GST_VIDEO_INFO_FPS_N(&state->info))
                                    : GST_SECOND / 30;
  // Any change of what the library is told (a layout too, at the same
  // size, the interlacing or the colour) reopens it; other caps changes
  // need nothing.
  const bool started = s->session->Running();
  const bool newPicture = !started || memcmp(&f, &s->format, sizeof f) != 0 || interlace != s->interlace ||
                          fieldOrder != s->fieldOrder || !SameColour(state->info.colorimetry, s->colorimetry);
  s->interlace = interlace;
  s->fieldOrder = fieldOrder;
  s->colorimetry = state->info.colorimetry;
  // Made at the first frame that needs it: most sources' frames never do.
  s->staging.clear();
  if (!newPicture) {
    s->format = f;
    return true;
  }
  const FrameFormat old = s->format;
  s->format = f;
  s->frameDuration = duration;
  s->stamps.SetFrameDuration(duration);
  if (!ReadDownstream(GST_VIDEO_ENCODER_SRC_PAD(enc), &s->downstream)) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("Downstream takes no H.264 that kestrelh264enc makes"),
                      ("it makes video/x-h264, stream-format avc or byte-stream, alignment au"));
    return false;
  }
  ElementSettings settings;
  if (!MakeSettings(self, &settings)) return false;
  s->settings = settings;
  if (!started) {
    s->avc = s->downstream.avc;
    if (!Settled(self, s->session->Configure(SessionFormatOf(f), s->settings.asked))) return false;
    ReadReorder(s);
    if (!Settled(self, s->session->Start())) return false;
    // Room below the first frame for the decode stamps of the reordered
    // ones, and for a frame given without a PTS before it.
    const int reorder = s->stamps.Reorder();
    if (reorder > 0) gst_video_encoder_set_min_pts(enc, duration * (reorder + 1));
    return true;
  }
  // A new picture mid-stream: the library drains the frames it holds (they
  // come out through the callbacks) and reopens with the new format.
  s->delayPictures = 0;
  const SessionStatus status = s->session->ChangeFormat(SessionFormatOf(f), s->settings.asked);
  if (status.step == Step::kFormat && !status.Ok()) s->format = old;
  if (!Settled(self, status)) return false;
  ReadReorder(s);
  return true;
}

}  // namespace

// The base class offers caps it was refused again, at each frame: the
// refusal was said once.
static gboolean gst_kestrel_h264_enc_set_format(GstVideoEncoder* enc, GstVideoCodecState* state) {
  EncoderState* s = StateOf(Self(enc));
  if (s->refusedCaps && state->caps && gst_caps_is_equal(s->refusedCaps, state->caps)) {
    GST_DEBUG_OBJECT(enc, "caps refused before: %" GST_PTR_FORMAT, state->caps);
    return FALSE;
  }
  const bool taken = SetFormat(enc, state);
  gst_caps_replace(&s->refusedCaps, taken ? nullptr : state->caps);
  return taken;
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
    const GstClockTime last = s->stamps.Highest();
    frame->pts = GST_CLOCK_TIME_IS_VALID(last) ? last + s->lastDuration : GST_CLOCK_TIME_NONE;
  }
  if (GST_CLOCK_TIME_IS_VALID(frame->pts) && !s->unstamped.empty()) StampUnstamped(self, frame->pts);
  GST_OBJECT_LOCK(self);
  const bool rates = s->ratesChanged;
  GST_OBJECT_UNLOCK(self);
  // A new bit rate between two frames: no frame is lost either way.
  if (rates && !ApplyRates(self)) {
    gst_video_codec_frame_unref(frame);
    return s->flow != GST_FLOW_OK ? s->flow : GST_FLOW_ERROR;
  }
  const uint32_t number = frame->system_frame_number;
  if (GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame) || s->keyFrameWanted) {
    s->keyFrameWanted = false;
    if (GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME_HEADERS(frame)) s->headersWanted.insert(number);
    const SessionStatus status = s->session->RequestKeyFrame();
    if (status.outcome == Outcome::kFramesLost)
      GST_ELEMENT_WARNING(self, STREAM, ENCODE, ("Frames were lost while a key frame was forced"), (NULL));
    else if (!status.Ok())
      GST_ELEMENT_WARNING(self, STREAM, ENCODE,
                          ("No key frame could be forced: %s", StatusText(status.status).c_str()), (NULL));
  }
  // Mapped with a reference of its own: the buffer outlives the frame's
  // release below, and whatever the callbacks inside the call finish.
  GstVideoFrame mapped;
  if (!gst_video_frame_map(&mapped, &s->input->info, frame->input_buffer, GST_MAP_READ)) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("An input frame could not be mapped"), (NULL));
    gst_video_codec_frame_unref(frame);
    return GST_FLOW_ERROR;
  }
  const uint8_t* pixels = LibraryLayout(s, mapped);
  const int64_t stamp = GST_CLOCK_TIME_IS_VALID(frame->pts) ? static_cast<int64_t>(frame->pts) : -1;
  const GstClockTime pts = frame->pts;
  const GstClockTime duration = frame->duration;
  // The base class keeps its own reference; the output callback asks for
  // the frame again by its number.
  gst_video_codec_frame_unref(frame);
  // Booked before the library takes the frame, which may come out inside
  // the call at the lowest delay.
  if (GST_CLOCK_TIME_IS_VALID(pts))
    s->stamps.Book(pts);
  else
    s->unstamped.push_back(number);
  const GstClockTime lastDuration = s->lastDuration;
  s->lastDuration = duration;
  const SessionStatus status = s->session->Submit(pixels, stamp, static_cast<int32_t>(number));
  gst_video_frame_unmap(&mapped);
  if (status.outcome != Outcome::kDone) {
    if (GST_CLOCK_TIME_IS_VALID(pts))
      s->stamps.Unbook(pts);
    else if (!s->unstamped.empty() && s->unstamped.back() == number)
      s->unstamped.pop_back();
    s->lastDuration = lastDuration;
    s->headersWanted.erase(number);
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
  s->headersWanted.clear();
  return TRUE;
}

// Caps go downstream, or downstream asks again (a reconfigure): the stream
// format follows what downstream takes now, never one it refused. A format
// that changes mid-stream asks for a key frame, so that whoever reads the
// new one can start.
static gboolean gst_kestrel_h264_enc_negotiate(GstVideoEncoder* enc) {
  GstKestrelH264Enc* self = Self(enc);
  EncoderState* s = StateOf(self);
  Downstream now;
  if (!s->converting && !s->sps.empty() && ReadDownstream(GST_VIDEO_ENCODER_SRC_PAD(enc), &now) &&
      now.avc != s->avc) {
    GST_INFO_OBJECT(self, "downstream takes %s now", now.avc ? "avc" : "byte-stream");
    s->avc = now.avc;
    s->keyFrameWanted = true;
    if (!SetOutputCaps(self)) return FALSE;
  }
  return GST_VIDEO_ENCODER_CLASS(gst_kestrel_h264_enc_parent_class)->negotiate(enc);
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
  s->header = SequenceHeader{};
  s->settings = ElementSettings{};
  s->stamps.SetReorder(0);
  ResetStamps(s);
  s->headersWanted.clear();
  s->keyFrameWanted = false;
  s->rateHeldSaid = false;
  s->delayPictures = 0;
  gst_caps_replace(&s->refusedCaps, nullptr);
  return TRUE;
}

static gboolean gst_kestrel_h264_enc_propose_allocation(GstVideoEncoder* enc, GstQuery* query) {
  gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_VIDEO_ENCODER_CLASS(gst_kestrel_h264_enc_parent_class)->propose_allocation(enc, query);
}

// ---- properties ----

// The encoder property of a GObject property id, with its place among the
// values; null for an id that is none of them.
static const ElementProperty* EncoderProperty(guint id, size_t* index) {
  const auto& all = ElementProperties();
  *index = id - kPropFirstEncoder;
  return id >= kPropFirstEncoder && *index < all.size() ? &all[*index] : nullptr;
}

// As x264enc: a property that takes effect only when the encoder opens is
// refused once it has (PAUSED and PLAYING), with a warning, and keeps its
// value. Called with the object's lock held.
static bool SettableNow(GstKestrelH264Enc* self, GParamSpec* pspec) {
  if (GST_STATE(self) <= GST_STATE_READY || (pspec->flags & GST_PARAM_MUTABLE_PLAYING)) return true;
  GST_OBJECT_UNLOCK(self);
  GST_ELEMENT_WARNING(
      self, LIBRARY, SETTINGS,
      ("%s cannot change while the element is PAUSED or PLAYING: the value stays as it was", pspec->name),
      ("set it in the READY or NULL state; only the rates change while playing"));
  GST_OBJECT_LOCK(self);
  return false;
}

static void gst_kestrel_h264_enc_set_property(GObject* object, guint id, const GValue* value,
                                              GParamSpec* pspec) {
  GstKestrelH264Enc* self = Self(object);
  EncoderState* s = StateOf(self);
  GST_OBJECT_LOCK(self);
  if (!SettableNow(self, pspec)) {
    GST_OBJECT_UNLOCK(self);
    return;
  }
  size_t index = 0;
  if (id == kPropLibrary) {
    const gchar* path = g_value_get_string(value);
    s->libraryPath = path ? path : "";
  } else if (id >= kPropFirstX264enc && id < kPropFirstEncoder) {
    SetX264encProperty(&s->x264enc, id - kPropFirstX264enc, value);
  } else if (const ElementProperty* property = EncoderProperty(id, &index)) {
    const int32_t v = ElementValue(value);
    // Before the start the library checks every value, and refuses the
    // start for one it cannot take; while playing a rate it cannot take
    // leaves the one in force.
    if (GST_STATE(self) > GST_STATE_READY && !InRange(*property, v)) {
      GST_OBJECT_UNLOCK(self);
      GST_ELEMENT_WARNING(self, LIBRARY, SETTINGS,
                          ("%s=%d is not accepted: the rate stays as it was", property->name.c_str(), v),
                          ("accepted: %s", property->row->accepted ? property->row->accepted : ""));
      return;
    }
    s->values[index] = v;
    s->given[index] = true;
    if (property->row->kind == PropertyKind::kRate) s->ratesChanged = true;
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
  GST_OBJECT_UNLOCK(self);
}

static void gst_kestrel_h264_enc_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  GstKestrelH264Enc* self = Self(object);
  EncoderState* s = StateOf(self);
  size_t index = 0;
  GST_OBJECT_LOCK(self);
  if (id == kPropLibrary)
    g_value_set_string(value, s->libraryPath.c_str());
  else if (id >= kPropFirstX264enc && id < kPropFirstEncoder)
    GetX264encProperty(s->x264enc, id - kPropFirstX264enc, value);
  else if (EncoderProperty(id, &index))
    SetGValue(s->values[index], value);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  GST_OBJECT_UNLOCK(self);
}

static void gst_kestrel_h264_enc_finalize(GObject* object) {
  GstKestrelH264Enc* self = Self(object);
  gst_caps_replace(&self->state->refusedCaps, nullptr);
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
  InstallX264encProperties(object, kPropFirstX264enc);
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
      "Codes YUY2 or NV12 to H.264 through the Kestrel library: byte-stream unless downstream takes only "
      "avc. A forced key unit (either direction) makes the frame asked for a key frame.",
      "Kestrel developers");

  video->open = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_open);
  video->close = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_close);
  video->stop = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_stop);
  video->set_format = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_set_format);
  video->handle_frame = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_handle_frame);
  video->finish = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_finish);
  video->flush = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_flush);
  video->negotiate = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_negotiate);
  video->propose_allocation = GST_DEBUG_FUNCPTR(gst_kestrel_h264_enc_propose_allocation);
}

static void gst_kestrel_h264_enc_init(GstKestrelH264Enc* self) {
  self->state = new EncoderState(self);
  for (const ElementProperty& p : ElementProperties()) {
    self->state->values.push_back(InitialValue(p));
    self->state->given.push_back(false);
  }
}
