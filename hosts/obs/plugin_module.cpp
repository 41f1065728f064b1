// The obs-kestrel module: registers the "kestrel_h264" video encoder.
#include <obs-module.h>

#include "hosts/obs/encoder_settings.h"
#include "hosts/obs/kestrel_encoder.h"

// These macros define what libobs looks up in the module and the locale functions behind
// obs_module_text, with en-US as the fallback.
OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("obs-kestrel", "en-US")
OBS_MODULE_AUTHOR("The Kestrel developers")

namespace {

const char* GetName(void*) {
  return obs_module_text("KestrelH264");
}

// Null when the start is refused; OBS then treats the encoder as failed, and the reason is already
// set on it.
void* CreateEncoder(obs_data_t* settings, obs_encoder_t* encoder) {
  return KestrelObsEncoder::Create(settings, encoder);
}

// Deletes the object Create released to OBS, and its session and library with it.
void DestroyEncoder(void* data) {
  delete static_cast<KestrelObsEncoder*>(data);
}

bool EncodeFrame(void* data, encoder_frame* frame, encoder_packet* packet, bool* receivedPacket) {
  return static_cast<KestrelObsEncoder*>(data)->Encode(frame, packet, receivedPacket);
}

void GetDefaults(obs_data_t* settings) {
  SetEncoderDefaults(settings);
}

// The first call may take a while: it loads the library and creates an encoder to ask about
// hardware. Later calls use the kept answer.
obs_properties_t* GetProperties(void*) {
  return MakeEncoderProperties(KestrelObsEncoder::HardwareFound());
}

bool Update(void* data, obs_data_t* settings) {
  return static_cast<KestrelObsEncoder*>(data)->Update(settings);
}

bool GetExtraData(void* data, uint8_t** extraData, size_t* size) {
  return static_cast<KestrelObsEncoder*>(data)->ExtraData(extraData, size);
}

void GetVideoInfo(void*, video_scale_info* info) {
  KestrelObsEncoder::VideoInfo(info);
}

}  // namespace

MODULE_EXPORT const char* obs_module_name(void) {
  return "obs-kestrel";
}

// The project's licence, which libobs and libx264 ask of what links them.
MODULE_EXPORT const char* obs_module_description(void) {
  return "Kestrel H.264 encoder; GPL-2.0-or-later";
}

bool obs_module_load(void) {
  obs_encoder_info info = {};
  info.id = "kestrel_h264";
  info.type = OBS_ENCODER_VIDEO;
  info.codec = "h264";
  info.get_name = GetName;
  info.create = CreateEncoder;
  info.destroy = DestroyEncoder;
  info.encode = EncodeFrame;
  info.get_defaults = GetDefaults;
  info.get_properties = GetProperties;
  info.update = Update;
  info.get_extra_data = GetExtraData;
  info.get_video_info = GetVideoInfo;
  // Tells OBS that the bit rate may change while encoding, which Update then takes for the next
  // frame.
  info.caps = OBS_ENCODER_CAP_DYN_BITRATE;
  obs_register_encoder(&info);
  return true;
}
