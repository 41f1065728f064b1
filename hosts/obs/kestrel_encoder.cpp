#include "hosts/obs/kestrel_encoder.h"

#include <limits.h>
#include <obs-avc.h>
#include <stdio.h>
#include <string.h>
#include <util/platform.h>

#include <numeric>

#include "config/format_limits.h"
#include "hosts/obs/frame_packing.h"
#include "tools/kestrel-encode/status_text.h"

#define KESTREL_LOG(level, format, ...) \
  blog(level, "[Kestrel encoder: '%s'] " format, obs_encoder_get_name(encoder), ##__VA_ARGS__)

namespace {

// Room for the largest frame the library may hand back: four bytes per pixel
// of the 16-aligned picture, the height aligned to 32 for field coding.
size_t OutputCapacity(int32_t width, int32_t height) {
  return 4 * static_cast<size_t>((width + 15) / 16 * 16) * static_cast<size_t>((height + 31) / 32 * 32);
}

int32_t ValueIn(const std::vector<PropertySetting>& settings, const GUID& key, int32_t otherwise) {
  const PropertyRow* row = FindProperty(&key);
  for (const PropertySetting& s : settings)
    if (s.row == row) return s.value;
  return otherwise;
}

}  // namespace

uint64_t KestrelObsEncoder::Stream::Delivered() {
  std::lock_guard<std::mutex> hold(lock);
  return delivered;
}

KestrelObsEncoder::Stream::~Stream() {
  if (object) (void)object->Stop();  // S_OK; what is still inside goes with it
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
  if (!LoadPluginLibrary(&library, std::string(), reinterpret_cast<const void*>(&KestrelObsEncoder::OnOutput),
                         &error)) {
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
  format = {KestrelInputFormatNV12,
            static_cast<int32_t>(width),
            static_cast<int32_t>(height),
            divisor ? static_cast<int32_t>(width) / divisor : 0,
            divisor ? static_cast<int32_t>(height) / divisor : 0,
            rate100 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate100)};
  if (width > INT32_MAX || height > INT32_MAX || !FormatWithinLimits(format) || format.frameRate < 1) {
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

  CKestrel* kestrel = active->object.get();
  int32_t bFrames = 0, target = 0, maximum = 0, gop = 0, speed = 0, profile = 0, rc = 0;
  // Known keys: each read answers S_OK.
  (void)kestrel->GetProperty(&H264PropBFrames, &bFrames);
  (void)kestrel->GetProperty(&H264PropTargetKbps, &target);
  (void)kestrel->GetProperty(&H264PropMaxKbps, &maximum);
  (void)kestrel->GetProperty(&H264PropGopSize, &gop);
  (void)kestrel->GetProperty(&H264PropSearchMode, &speed);
  (void)kestrel->GetProperty(&H264PropProfile, &profile);
  (void)kestrel->GetProperty(&H264PropRCMode, &rc);
  stamps = std::make_unique<DecodeStamps>(bFrames, frameDuration);
  const char* speedWord = WordOf(*FindProperty(&H264PropSearchMode), speed);
  const char* profileWord = WordOf(*FindProperty(&H264PropProfile), profile);
  KESTREL_LOG(LOG_INFO,
              "settings:\n\trate_control: %s\n\tbitrate:      %d\n\tmax_bitrate:  %d\n"
              "\tgop:          %d\n\tspeed:        %s\n\tprofile:      %s\n\tbframes:      %d\n"
              "\twidth:        %d\n\theight:       %d\n\tfps:          %.2f",
              rc == H264RCModeCBR ? "CBR" : "VBR", target, maximum, gop, speedWord ? speedWord : "?",
              profileWord ? profileWord : "?", bFrames, format.width, format.height, fps);
  return true;
}

std::unique_ptr<KestrelObsEncoder::Stream> KestrelObsEncoder::OpenStream(
    const std::vector<PropertySetting>& wanted, std::string* error) {
  auto stream = std::make_unique<Stream>();
  stream->object = KestrelPtr(library.create(0, 0), Destroyer{library.destroy});
  if (!stream->object) {
    *error = "CreateKestrel gave no encoder";
    return nullptr;
  }
  CKestrel* object = stream->object.get();
  HRESULT status = object->SetInputFormat(&format);
  if (status != S_OK) {
    *error = "SetInputFormat refused " + std::to_string(format.width) + "x" + std::to_string(format.height) +
             ": " + kestrel_encode::StatusText(status);
    return nullptr;
  }
  for (const PropertySetting& setting : wanted) {
    status = object->SetProperty(setting.row->key, &setting.value);
    if (status != S_OK)
      KESTREL_LOG(LOG_WARNING, "%s %d refused (%s; takes %s): the previous value stays", setting.row->name,
                  setting.value, kestrel_encode::StatusText(status).c_str(),
                  setting.row->accepted ? setting.row->accepted : "-");
  }
  status = object->CommitProperties();
  if (status != S_OK) {
    *error = "CommitProperties: " + kestrel_encode::StatusText(status);
    return nullptr;
  }
  stream->outputSpace.reset(new uint8_t[OutputCapacity(format.width, format.height)]);
  (void)object->SetBufferCallback(stream.get(), OnBufferRequest);  // S_OK
  (void)object->SetOutputCallback(stream.get(), OnOutput);         // S_OK
  status = object->Start();
  if (status != S_OK) {
    *error = "Start: " + kestrel_encode::StatusText(status);
    return nullptr;  // the stream's Stop clears the failed start
  }
  return stream;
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
  size_t luma = static_cast<size_t>(format.width) * format.height;
  memset(input.get(), 16, luma);
  memset(input.get() + luma, 128, inputSize - luma);
  HRESULT status = probe->object->EncodeFrame(input.get(), nullptr, static_cast<int32_t>(inputSize), 0, 0);
  for (size_t before = SIZE_MAX; status == S_OK && probe->ready.empty() && probe->ready.size() != before;) {
    before = probe->ready.size();
    status = probe->object->Flush();
    if (status == KESTREL_NOT_DONE) status = S_OK;
  }
  if (probe->ready.empty()) {
    Fail("no header: the first frame did not come back (" + kestrel_encode::StatusText(status) + ")");
    return false;
  }
  header = HeaderOf(probe->ready.front().data);
  if (header.empty()) {
    Fail("no header: the first frame carries no SPS and PPS");
    return false;
  }
  return true;
}

void KestrelObsEncoder::OnBufferRequest(void* context, uint8_t** buffer) {
  *buffer = static_cast<Stream*>(context)->outputSpace.get();
}

void KestrelObsEncoder::OnOutput(void* context, uint8_t* data, const OutputFormatInfo*, uint32_t length,
                                 int64_t timeStamp, int32_t) {
  auto* stream = static_cast<Stream*>(context);
  Packet packet{std::vector<uint8_t>(data, data + length), timeStamp};
  std::lock_guard<std::mutex> hold(stream->lock);
  stream->ready.push_back(std::move(packet));
  stream->delivered++;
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
  int32_t after = 0;
  (void)next->object->GetProperty(&H264PropTargetKbps, &after);  // a known key: S_OK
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

// Flush pulls one more frame per call: repeat until a call delivers nothing.
void KestrelObsEncoder::Drain(Stream* stream, std::atomic<bool>* done) {
  for (;;) {
    uint64_t before = stream->Delivered();
    HRESULT status = stream->object->Flush();
    if (status < 0 || stream->Delivered() == before) break;
  }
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
  if (!PackNv12(planes, strides, format.width, format.height, input.get())) {
    KESTREL_LOG(LOG_ERROR, "frame with planes %p/%p and strides %u/%u is no NV12 frame of %dx%d", planes[0],
                planes[1], strides[0], strides[1], format.width, format.height);
    return false;
  }
  HRESULT status =
      active->object->EncodeFrame(input.get(), nullptr, static_cast<int32_t>(inputSize), frame->pts, 0);
  if (status == S_OK) {
    stamps->Submitted(frame->pts);
  } else if (status == KESTREL_NOT_DONE) {
    // Not taken, the encoder stays usable: the frame is dropped, as OBS
    // drops frames an encoder cannot keep up with.
    if (framesRefused++ % 300 == 0)
      KESTREL_LOG(LOG_WARNING, "frame at %lld not taken (%s), %llu so far",
                  static_cast<long long>(frame->pts), kestrel_encode::StatusText(status).c_str(),
                  static_cast<unsigned long long>(framesRefused));
  } else {
    KESTREL_LOG(LOG_ERROR, "EncodeFrame: %s", kestrel_encode::StatusText(status).c_str());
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
