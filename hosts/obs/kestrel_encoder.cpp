#include "hosts/obs/kestrel_encoder.h"

#include <limits.h>
#include <obs-avc.h>
#include <stdio.h>
#include <string.h>
#include <util/platform.h>

#include <numeric>

#include "client/property_text.h"
#include "client/status_text.h"
#include "config/format_limits.h"
#include "hosts/obs/frame_packing.h"

#define KESTREL_LOG(level, format, ...) \
  blog(level, "[Kestrel encoder: '%s'] " format, obs_encoder_get_name(encoder), ##__VA_ARGS__)

namespace {

using kestrel_client::Outcome;
using kestrel_client::SessionStatus;
using kestrel_client::StatusText;
using kestrel_client::Step;

const PropertyRow& Row(const GUID& key) {
  return *FindProperty(&key);
}

int32_t ValueIn(const std::vector<PropertySetting>& settings, const GUID& key, int32_t otherwise) {
  const PropertyRow* row = FindProperty(&key);
  for (const PropertySetting& s : settings)
    if (s.row == row) return s.value;
  return otherwise;
}

}  // namespace

bool KestrelObsEncoder::Stream::TakeFrame(const kestrel_client::CodedFrame& frame) {
  Packet packet{std::vector<uint8_t>(frame.data, frame.data + frame.size), frame.timeStamp};
  std::lock_guard<std::mutex> hold(lock);
  ready.push_back(std::move(packet));
  return true;
}

KestrelObsEncoder::KestrelObsEncoder(obs_encoder_t* encoder) : encoder(encoder) {}

KestrelObsEncoder::~KestrelObsEncoder() {
  if (opener.joinable()) opener.join();
  if (drainer.joinable()) drainer.join();
}

void KestrelObsEncoder::Fail(const std::string& message) {
  KESTREL_LOG(LOG_ERROR, "%s", message.c_str());
  obs_encoder_set_last_error(encoder, message.c_str());
}

KestrelObsEncoder* KestrelObsEncoder::Create(obs_data_t* settings, obs_encoder_t* encoder) {
  std::unique_ptr<KestrelObsEncoder> object(new KestrelObsEncoder(encoder));
  if (!object->Open(settings)) return nullptr;
  return object.release();
}

bool KestrelObsEncoder::Open(obs_data_t* settings) {
  std::string error;
  if (!kestrel_client::LoadPluginLibrary(
          &library, std::string(), reinterpret_cast<const void*>(&KestrelObsEncoder::VideoInfo), &error)) {
    Fail("libKestrel_x64.so could not be loaded: " + error);
    return false;
  }
  KESTREL_LOG(LOG_INFO, "library: %s", library.Path().c_str());

  video_t* video = obs_encoder_video(encoder);
  const video_output_info* info = video_output_get_info(video);
  uint32_t width = obs_encoder_get_width(encoder), height = obs_encoder_get_height(encoder);
  timebaseNum = static_cast<int32_t>(info->fps_den);
  timebaseDen = static_cast<int32_t>(info->fps_num);
  // OBS's time base is 1/fps_num and each frame advances the stamp by fps_den.
  frameDuration = info->fps_den;
  double fps = static_cast<double>(info->fps_num) / info->fps_den;
  int64_t rate100 = (static_cast<int64_t>(info->fps_num) * 100 + info->fps_den / 2) / info->fps_den;
  int32_t divisor = std::gcd(static_cast<int32_t>(width), static_cast<int32_t>(height));
  format.frame = {KestrelInputFormatNV12,
                  static_cast<int32_t>(width),
                  static_cast<int32_t>(height),
                  divisor ? static_cast<int32_t>(width) / divisor : 0,
                  divisor ? static_cast<int32_t>(height) / divisor : 0,
                  rate100 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate100)};
  format.rateNum = info->fps_num;
  format.rateDen = info->fps_den;
  if (width > INT32_MAX || height > INT32_MAX || !FormatWithinLimits(format.frame) ||
      format.frame.frameRate < 1) {
    char text[256];
    snprintf(text, sizeof text, "%ux%u at %.2f fps is beyond what Kestrel encodes (%s)", width, height, fps,
             kFormatLimitsText);
    Fail(text);
    return false;
  }

  std::vector<std::string> notes;
  inForce = ReadEncoderSettings(settings, fps, &notes);
  for (const std::string& note : notes) KESTREL_LOG(LOG_WARNING, "%s", note.c_str());
  inputSize = PackedFrameSize(width, height);
  input.reset(new uint8_t[inputSize]);
  if (!ProbeHeader()) return false;
  active = OpenStream(inForce, &error);
  if (!active) {
    Fail(error);
    return false;
  }

  const kestrel_client::HostSession& kestrel = active->session;
  const int32_t bFrames = kestrel.Value(Row(H264PropBFrames)),
                target = kestrel.Value(Row(H264PropTargetKbps)),
                maximum = kestrel.Value(Row(H264PropMaxKbps)), gop = kestrel.Value(Row(H264PropGopSize)),
                speed = kestrel.Value(Row(H264PropSearchMode)), profile = kestrel.Value(Row(H264PropProfile)),
                rc = kestrel.Value(Row(H264PropRCMode));
  stamps = std::make_unique<DecodeStamps>(bFrames, frameDuration);
  const char* speedWord = WordOf(Row(H264PropSearchMode), speed);
  const char* profileWord = WordOf(Row(H264PropProfile), profile);
  KESTREL_LOG(LOG_INFO,
              "settings:\n\trate_control: %s\n\tbitrate:      %d\n\tmax_bitrate:  %d\n"
              "\tgop:          %d\n\tspeed:        %s\n\tprofile:      %s\n\tbframes:      %d\n"
              "\twidth:        %d\n\theight:       %d\n\tfps:          %.2f",
              rc == H264RCModeCBR ? "CBR" : "VBR", target, maximum, gop, speedWord ? speedWord : "?",
              profileWord ? profileWord : "?", bFrames, format.frame.width, format.frame.height, fps);
  return true;
}

std::unique_ptr<KestrelObsEncoder::Stream> KestrelObsEncoder::OpenStream(
    const std::vector<PropertySetting>& wanted, std::string* error) {
  auto stream = std::make_unique<Stream>(library);
  kestrel_client::HostSession& session = stream->session;
  SessionStatus status = session.Configure(format, wanted, kestrel_client::OnRefusal::kKeepPrevious);
  for (const SessionStatus& refused : session.Refusals())
    KESTREL_LOG(LOG_WARNING, "%s %d refused (%s; takes %s): the previous value stays",
                refused.setting.row->name, refused.setting.value, StatusText(refused.status).c_str(),
                refused.setting.row->accepted ? refused.setting.row->accepted : "-");
  if (status.Ok()) status = session.Start();
  if (status.Ok()) return stream;
  const std::string code = StatusText(status.status);
  switch (status.step) {
    case Step::kCreate:
      *error = "CreateKestrel gave no encoder";
      break;
    case Step::kFormat:
      *error = "SetInputFormat refused " + std::to_string(format.frame.width) + "x" +
               std::to_string(format.frame.height) + ": " + code;
      break;
    case Step::kStart:
      *error = "Start: " + code;
      break;
    default:
      *error = "CommitProperties: " + code;
      break;
  }
  return nullptr;  // the session's Stop clears a failed start
}

// The SPS and PPS of a coded frame, Annex B; empty when it carries none.
std::vector<uint8_t> KestrelObsEncoder::HeaderOf(const std::vector<uint8_t>& frame) {
  uint8_t *rest = nullptr, *sets = nullptr, *sei = nullptr;
  size_t restSize = 0, setsSize = 0, seiSize = 0;
  obs_extract_avc_headers(frame.data(), frame.size(), &rest, &restSize, &sets, &setsSize, &sei, &seiSize);
  std::vector<uint8_t> out;
  if (sets) out.assign(sets, sets + setsSize);
  bfree(rest);
  bfree(sets);
  bfree(sei);
  return out;
}

// OBS's muxers and the RTMP output ask for the stream's header before the
// first packet. It depends only on the format and the settings, so a stream
// of its own with the same ones codes one grey picture and gives its SPS
// and PPS.
bool KestrelObsEncoder::ProbeHeader() {
  std::string error;
  std::unique_ptr<Stream> probe = OpenStream(inForce, &error);
  if (!probe) {
    Fail(error);
    return false;
  }
  size_t luma = static_cast<size_t>(format.frame.width) * format.frame.height;
  memset(input.get(), 16, luma);
  memset(input.get() + luma, 128, inputSize - luma);
  SessionStatus status = probe->session.Submit(input.get(), 0, 0);
  if (status.Ok()) status = probe->session.Drain();
  if (probe->ready.empty()) {
    Fail("no header: the first frame did not come back (" + StatusText(status.status) + ")");
    return false;
  }
  header = HeaderOf(probe->ready.front().data);
  if (header.empty()) {
    Fail("no header: the first frame carries no SPS and PPS");
    return false;
  }
  return true;
}

bool KestrelObsEncoder::Update(obs_data_t* settings) {
  std::lock_guard<std::mutex> hold(pendingLock);
  pendingBitrate = ReadBitrateSettings(settings);
  bitratePending = true;
  return true;
}

// Opens the stream with the asked-for rates on a thread of its own, while
// the active one goes on taking frames.
void KestrelObsEncoder::StartPendingChange() {
  if (opener.joinable() || draining) return;  // one change at a time
  std::vector<PropertySetting> rates;
  {
    std::lock_guard<std::mutex> hold(pendingLock);
    if (!bitratePending) return;
    rates.swap(pendingBitrate);
    bitratePending = false;
  }
  opening = inForce;
  for (const PropertySetting& rate : rates) {
    bool replaced = false;
    for (PropertySetting& setting : opening)
      if (setting.row == rate.row) setting.value = rate.value, replaced = true;
    if (!replaced) opening.push_back(rate);
  }
  changeBegan = os_gettime_ns();
  opened = false;
  opener = std::thread([this] {
    next = OpenStream(opening, &nextError);
    opened = true;
  });
}

// Once the new stream is open it takes the frames; the old one drains beside
// it, and its frames go to OBS first, so none is lost and decode order holds.
void KestrelObsEncoder::FinishSwitch() {
  if (!opener.joinable() || !opened) return;
  opener.join();
  int32_t before = ValueIn(inForce, H264PropTargetKbps, 0);
  if (!next) {
    KESTREL_LOG(LOG_WARNING, "bitrate change to %d kbit/s: %s; %d kbit/s stays",
                ValueIn(opening, H264PropTargetKbps, 0), nextError.c_str(), before);
    return;
  }
  const int32_t after = next->session.Value(Row(H264PropTargetKbps));
  KESTREL_LOG(LOG_INFO,
              "bitrate %d -> %d kbit/s (new encoder open after %llu ms; the previous one drains beside it)",
              before, after, static_cast<unsigned long long>((os_gettime_ns() - changeBegan) / 1000000));
  inForce = opening;
  newHeaderUnchecked = true;
  draining = std::move(active);
  active = std::move(next);
  drained = false;
  drainer = std::thread(Drain, draining.get(), &drained);
}

// Everything the old stream holds comes out; a drain that fails leaves the
// rest inside, which goes when the stream does.
void KestrelObsEncoder::Drain(Stream* stream, std::atomic<bool>* done) {
  (void)stream->session.Drain();
  *done = true;
}

bool KestrelObsEncoder::TakePacket(Packet* out) {
  if (draining) {
    std::lock_guard<std::mutex> hold(draining->lock);
    if (!draining->ready.empty()) {
      *out = std::move(draining->ready.front());
      draining->ready.pop_front();
      return true;
    }
  }
  if (draining) {
    // Nothing of the old stream waits; until it has drained, the new one's
    // frames must wait behind what may still come.
    if (!drained) return false;
    // Drained: the queue only shrinks now, over as many calls as it holds.
    if (drainer.joinable()) drainer.join();
    std::lock_guard<std::mutex> hold(draining->lock);
    if (!draining->ready.empty()) {
      *out = std::move(draining->ready.front());
      draining->ready.pop_front();
      return true;
    }
  }
  if (draining) draining.reset();
  std::lock_guard<std::mutex> hold(active->lock);
  if (active->ready.empty()) return false;
  *out = std::move(active->ready.front());
  active->ready.pop_front();
  return true;
}

bool KestrelObsEncoder::Encode(encoder_frame* frame, encoder_packet* packet, bool* receivedPacket) {
  *receivedPacket = false;
  if (!frame || !packet) return false;
  StartPendingChange();
  FinishSwitch();
  const uint8_t* planes[2] = {frame->data[0], frame->data[1]};
  const uint32_t strides[2] = {frame->linesize[0], frame->linesize[1]};
  if (!PackNv12(planes, strides, format.frame.width, format.frame.height, input.get())) {
    KESTREL_LOG(LOG_ERROR, "frame with planes %p/%p and strides %u/%u is no NV12 frame of %dx%d", planes[0],
                planes[1], strides[0], strides[1], format.frame.width, format.frame.height);
    return false;
  }
  // The packets are read after the call, so the stamp is booked once the
  // frame is taken, even where the frame comes out inside the call.
  const SessionStatus status = active->session.Submit(input.get(), frame->pts, 0);
  if (status.outcome == Outcome::kDone) {
    stamps->Submitted(frame->pts);
  } else if (status.outcome == Outcome::kNotTaken) {
    // Not taken, the encoder stays usable: the frame is dropped, as OBS
    // drops frames an encoder cannot keep up with.
    if (framesRefused++ % 300 == 0)
      KESTREL_LOG(LOG_WARNING, "frame at %lld not taken (%s), %llu so far",
                  static_cast<long long>(frame->pts), StatusText(status.status).c_str(),
                  static_cast<unsigned long long>(framesRefused));
  } else {
    KESTREL_LOG(LOG_ERROR, "EncodeFrame: %s", StatusText(status.status).c_str());
    return false;
  }
  if (!TakePacket(&current)) return true;

  int64_t dts = current.pts;
  if (!stamps->NextOut(&dts)) KESTREL_LOG(LOG_WARNING, "more frames out than in");
  packet->data = current.data.data();
  packet->size = current.data.size();
  packet->pts = current.pts;
  packet->dts = dts;
  packet->timebase_num = timebaseNum;
  packet->timebase_den = timebaseDen;
  packet->type = OBS_ENCODER_VIDEO;
  packet->keyframe = obs_avc_keyframe(packet->data, packet->size);
  if (newHeaderUnchecked && !draining && packet->keyframe) {
    // The first key frame of the stream opened by a rate change. The
    // library keeps the rates out of the header, but a rate beyond the
    // stream's level raises the level, and OBS took the header once.
    newHeaderUnchecked = false;
    if (HeaderOf(current.data) != header)
      KESTREL_LOG(
          LOG_WARNING,
          "the new bitrate needs another sequence header (a higher H.264 level) than the one the "
          "output took at its start; players that read only that one may refuse what follows. Restart "
          "the output to record or stream at this bitrate with its own header");
  }
  packet->priority = obs_parse_avc_packet_priority(packet);
  *receivedPacket = true;
  return true;
}

bool KestrelObsEncoder::ExtraData(uint8_t** data, size_t* size) {
  if (header.empty()) return false;
  *data = header.data();
  *size = header.size();
  return true;
}

void KestrelObsEncoder::VideoInfo(video_scale_info* info) {
  if (info->format != VIDEO_FORMAT_NV12) info->format = VIDEO_FORMAT_NV12;
}
