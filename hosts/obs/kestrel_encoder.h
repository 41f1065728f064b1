// One Kestrel encoder inside OBS: the object behind the callbacks of the
// "kestrel_h264" encoder type. It owns the loaded library and the one
// CKestrel of the encoder's life, turns OBS frames into EncodeFrame calls
// and the encoded frames that come back into OBS packets, one packet per
// call as OBS takes them.
#ifndef KESTREL_HOSTS_OBS_KESTREL_ENCODER_H
#define KESTREL_HOSTS_OBS_KESTREL_ENCODER_H

#include <obs-module.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kestrel.h"
#include "client/host_session.h"
#include "client/plugin_library.h"
#include "hosts/obs/decode_stamps.h"
#include "hosts/obs/encoder_settings.h"

class KestrelObsEncoder final : kestrel_client::FrameSink {
 public:
  // Null, with the reason in OBS's log and on the encoder, when the library
  // cannot be loaded, the picture is beyond its limits, a setting cannot be
  // honoured or Start fails.
  static KestrelObsEncoder* Create(obs_data_t* settings, obs_encoder_t* encoder);
  ~KestrelObsEncoder();

  bool Encode(encoder_frame* frame, encoder_packet* packet, bool* receivedPacket);
  // A change while encoding: the rates take effect at the next frame, in
  // place; settings equal to those in force change nothing.
  bool Update(obs_data_t* settings);
  bool ExtraData(uint8_t** data, size_t* size);
  static void VideoInfo(video_scale_info* info);
  // Whether the library, loaded beside the plug-in, found a hardware
  // encoder; asked once for the process.
  static bool HardwareFound();

 private:
  struct Packet {
    std::vector<uint8_t> data;
    int64_t pts;
  };

  explicit KestrelObsEncoder(obs_encoder_t* encoder);
  bool TakeFrame(const kestrel_client::CodedFrame& frame) override;
  bool Open(obs_data_t* settings);
  bool StartEncoding();
  bool ProbeHeader();
  std::string StartError(const kestrel_client::SessionStatus& status) const;
  static std::vector<uint8_t> HeaderOf(const std::vector<uint8_t>& frame);
  void ApplyPendingUpdate();
  void Fail(const std::string& message);

  obs_encoder_t* encoder;
  kestrel_client::KestrelLibrary library;
  std::optional<kestrel_client::HostSession> session;  // the one encoder, once the library is loaded
  kestrel_client::SessionFormat format;
  EncoderContext context;
  int64_t frameDuration = 1;  // in OBS's time base
  int32_t timebaseNum = 1;
  int32_t timebaseDen = 30;
  std::vector<PropertySetting> started;  // what the settings asked at the start

  std::unique_ptr<uint8_t[]> input;  // one packed frame
  size_t inputSize = 0;
  std::deque<Packet> ready;  // encoded, not yet handed to OBS
  Packet current;            // what the last packet points at
  std::unique_ptr<DecodeStamps> stamps;
  std::vector<uint8_t> header;      // SPS and PPS, Annex B
  bool newHeaderUnchecked = false;  // a rate change was made, no key frame of it seen since
  size_t framesBeforeChange = 0;    // of the ready ones, those coded before the change
  uint64_t framesRefused = 0;

  std::mutex pendingLock;  // Update runs on OBS's UI or output thread
  bool updatePending = false;
  std::vector<PropertySetting> pendingRates;
  std::vector<std::string> pendingWarnings;
  EncoderRequest pendingRequest;
};

#endif  // KESTREL_HOSTS_OBS_KESTREL_ENCODER_H
