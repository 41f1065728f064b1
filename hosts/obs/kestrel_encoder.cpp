#include "hosts/obs/kestrel_encoder.h"

#include <limits.h>
#include <obs-avc.h>
#include <stdio.h>
#include <string.h>
#include <util/platform.h>

#include <numeric>

#include "config/format_limits.h"
#include "hosts/obs/frame_packing.h"
#include "status_text.h"

#define KESTREL_LOG(level, format, ...) \
  blog(level, "[Kestrel encoder: '%s'] " format, obs_encoder_get_name(encoder), ##__VA_ARGS__)

namespace {

// Room for the largest frame the library may hand back: four bytes per pixel
// of the 16-aligned picture, the height aligned to 32 for field coding.
size_t OutputCapacity(int32_t width, int32_t height) {
  return 4 * static_cast<size_t>((width + 15) / 16 * 16) * static_cast<size_t>((height + 31) / 32 * 32);
}

}  // namespace

KestrelObsEncoder::KestrelObsEncoder(obs_encoder_t* encoder) : encoder(encoder) {}

KestrelObsEncoder::~KestrelObsEncoder() {
  if (kestrel) (void)kestrel->Stop();  // Stop answers S_OK; what was inside goes with the encoder
  kestrel.reset();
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
  if (!library.Load(reinterpret_cast<const void*>(&KestrelObsEncoder::OnOutput), &error)) {
    Fail("libKestrel_x64.so could not be loaded: " + error);
    return false;
  }
  KESTREL_LOG(LOG_INFO, "library: %s", library.Path().c_str());
  kestrel = KestrelPtr(library.create(0, 0), Destroyer{library.destroy});
  if (!kestrel) {
    Fail("CreateKestrel gave no encoder");
    return false;
  }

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
  std::vector<PropertySetting> wanted = ReadEncoderSettings(settings, fps, &notes);
  for (const std::string& note : notes) KESTREL_LOG(LOG_WARNING, "%s", note.c_str());
  if (!Configure(kestrel.get(), wanted)) return false;

  int32_t bFrames = 0;
  (void)kestrel->GetProperty(&H264PropBFrames, &bFrames);  // a known key: S_OK
  stamps = std::make_unique<DecodeStamps>(bFrames, frameDuration);
  inputSize = PackedFrameSize(width, height);
  input.reset(new uint8_t[inputSize]);
  outputSpace.reset(new uint8_t[OutputCapacity(format.width, format.height)]);

  if (!ProbeHeader(wanted) || !StartObject(kestrel.get())) return false;

  int32_t target = 0, maximum = 0, gop = 0, speed = 0, profile = 0, rc = 0;
  (void)kestrel->GetProperty(&H264PropTargetKbps, &target);
  (void)kestrel->GetProperty(&H264PropMaxKbps, &maximum);
  (void)kestrel->GetProperty(&H264PropGopSize, &gop);
  (void)kestrel->GetProperty(&H264PropSearchMode, &speed);
  (void)kestrel->GetProperty(&H264PropProfile, &profile);
  (void)kestrel->GetProperty(&H264PropRCMode, &rc);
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

bool KestrelObsEncoder::Configure(CKestrel* object, const std::vector<PropertySetting>& wanted) {
  HRESULT status = object->SetInputFormat(&format);
  if (status != S_OK) {
    Fail("SetInputFormat refused " + std::to_string(format.width) + "x" + std::to_string(format.height) +
         ": " + StatusText(status));
    return false;
  }
  for (const PropertySetting& setting : wanted) {
    status = object->SetProperty(setting.row->key, &setting.value);
    if (status != S_OK)
      KESTREL_LOG(LOG_WARNING, "%s %d refused (%s; takes %s): %s", setting.row->name, setting.value,
                  StatusText(status).c_str(), setting.row->accepted ? setting.row->accepted : "-",
                  "the previous value stays");
  }
  status = object->CommitProperties();
  if (status != S_OK) {
    Fail("CommitProperties: " + StatusText(status));
    return false;
  }
  return true;
}

bool KestrelObsEncoder::StartObject(CKestrel* object) {
  (void)object->SetBufferCallback(this, OnBufferRequest);  // S_OK
  (void)object->SetOutputCallback(this, OnOutput);         // S_OK
  HRESULT status = object->Start();
  if (status != S_OK) {
    (void)object->Stop();  // a failed Start leaves it marked running
    Fail("Start: " + StatusText(status));
    return false;
  }
  return true;
}

// OBS's muxers and the RTMP output ask for the stream's header before the
// first packet. It depends only on the format and the settings, so a second
// object with the same ones codes one grey picture and gives its SPS and PPS.
bool KestrelObsEncoder::ProbeHeader(const std::vector<PropertySetting>& wanted) {
  KestrelPtr probe(library.create(0, 0), Destroyer{library.destroy});
  if (!probe || !Configure(probe.get(), wanted) || !StartObject(probe.get())) return false;
  memset(input.get(), 16, static_cast<size_t>(format.width) * format.height);
  memset(input.get() + static_cast<size_t>(format.width) * format.height, 128,
         inputSize - static_cast<size_t>(format.width) * format.height);
  HRESULT status = probe->EncodeFrame(input.get(), nullptr, static_cast<int32_t>(inputSize), 0, 0);
  for (size_t before = SIZE_MAX; status == S_OK && ready.size() != before && ready.empty();) {
    before = ready.size();
    status = probe->Flush();
    if (status == KESTREL_NOT_DONE) status = S_OK;
  }
  (void)probe->Stop();  // S_OK
  probe.reset();
  if (ready.empty()) {
    Fail("no header: the first frame did not come back (" + StatusText(status) + ")");
    return false;
  }
  uint8_t *rest = nullptr, *sps = nullptr, *sei = nullptr;
  size_t restSize = 0, spsSize = 0, seiSize = 0;
  obs_extract_avc_headers(ready.front().data.data(), ready.front().data.size(), &rest, &restSize, &sps,
                          &spsSize, &sei, &seiSize);
  if (sps) header.assign(sps, sps + spsSize);
  bfree(rest);
  bfree(sps);
  bfree(sei);
  ready.clear();
  if (header.empty()) {
    Fail("no header: the first frame carries no SPS and PPS");
    return false;
  }
  return true;
}

void KestrelObsEncoder::OnBufferRequest(void* context, uint8_t** buffer) {
  *buffer = static_cast<KestrelObsEncoder*>(context)->outputSpace.get();
}

void KestrelObsEncoder::OnOutput(void* context, uint8_t* data, const OutputFormatInfo*, uint32_t length,
                                 int64_t timeStamp, int32_t) {
  auto* self = static_cast<KestrelObsEncoder*>(context);
  self->ready.push_back(Packet{std::vector<uint8_t>(data, data + length), timeStamp});
}

bool KestrelObsEncoder::Update(obs_data_t* settings) {
  std::lock_guard<std::mutex> hold(pendingLock);
  pendingBitrate = ReadBitrateSettings(settings);
  bitratePending = true;
  return true;
}

void KestrelObsEncoder::ApplyPendingBitrate() {
  std::vector<PropertySetting> wanted;
  {
    std::lock_guard<std::mutex> hold(pendingLock);
    if (!bitratePending) return;
    wanted.swap(pendingBitrate);
    bitratePending = false;
  }
  int32_t before = 0;
  (void)kestrel->GetProperty(&H264PropTargetKbps, &before);
  for (const PropertySetting& setting : wanted) {
    HRESULT status = kestrel->SetProperty(setting.row->key, &setting.value);
    if (status != S_OK)
      KESTREL_LOG(LOG_WARNING, "%s %d refused: %s", setting.row->name, setting.value,
                  StatusText(status).c_str());
  }
  // The commit drains the running encoder into `ready` and reopens it with
  // the new rates: every frame taken so far still comes out. OBS's encoding
  // thread waits meanwhile, which the log says, since it may skip frames.
  uint64_t began = os_gettime_ns();
  HRESULT status = kestrel->CommitProperties();
  uint64_t took = (os_gettime_ns() - began) / 1000000;
  int32_t after = 0;
  (void)kestrel->GetProperty(&H264PropTargetKbps, &after);
  if (status == S_OK)
    KESTREL_LOG(LOG_INFO, "bitrate %d -> %d kbit/s (drain and reopen: %llu ms)", before, after,
                static_cast<unsigned long long>(took));
  else
    KESTREL_LOG(LOG_WARNING, "bitrate change to %d kbit/s: %s", after, StatusText(status).c_str());
}

bool KestrelObsEncoder::Encode(encoder_frame* frame, encoder_packet* packet, bool* receivedPacket) {
  *receivedPacket = false;
  if (!frame || !packet) return false;
  ApplyPendingBitrate();
  const uint8_t* planes[2] = {frame->data[0], frame->data[1]};
  const uint32_t strides[2] = {frame->linesize[0], frame->linesize[1]};
  if (!PackNv12(planes, strides, format.width, format.height, input.get())) {
    KESTREL_LOG(LOG_ERROR, "frame with planes %p/%p and strides %u/%u is no NV12 frame of %dx%d", planes[0],
                planes[1], strides[0], strides[1], format.width, format.height);
    return false;
  }
  HRESULT status = kestrel->EncodeFrame(input.get(), nullptr, static_cast<int32_t>(inputSize), frame->pts, 0);
  if (status == S_OK) {
    stamps->Submitted(frame->pts);
  } else if (status == KESTREL_NOT_DONE) {
    // Not taken, the encoder stays usable: the frame is dropped, as OBS
    // drops frames an encoder cannot keep up with.
    if (framesRefused++ % 300 == 0)
      KESTREL_LOG(LOG_WARNING, "frame at %lld not taken (%s), %llu so far",
                  static_cast<long long>(frame->pts), StatusText(status).c_str(),
                  static_cast<unsigned long long>(framesRefused));
  } else {
    KESTREL_LOG(LOG_ERROR, "EncodeFrame: %s", StatusText(status).c_str());
    return false;
  }
  if (ready.empty()) return true;

  current = std::move(ready.front());
  ready.pop_front();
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
