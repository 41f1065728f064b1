// One Kestrel encoder inside OBS: the object behind the callbacks of the
// "kestrel_h264" encoder type. It owns the loaded library and one CKestrel,
// turns OBS frames into EncodeFrame calls and the encoded frames that come
// back into OBS packets, one packet per call as OBS takes them.
#ifndef KESTREL_HOSTS_OBS_KESTREL_ENCODER_H
#define KESTREL_HOSTS_OBS_KESTREL_ENCODER_H

#include <obs-module.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kestrel.h"
#include "hosts/common/module_library.h"
#include "hosts/obs/decode_stamps.h"
#include "hosts/obs/encoder_settings.h"

class KestrelObsEncoder {
 public:
  // Null, with the reason in OBS's log and on the encoder, when the library
  // cannot be loaded, the picture is beyond its limits or Start fails.
  static KestrelObsEncoder* Create(obs_data_t* settings, obs_encoder_t* encoder);
  ~KestrelObsEncoder();

  bool Encode(encoder_frame* frame, encoder_packet* packet, bool* receivedPacket);
  // A change while encoding: only the bit rates take effect at once; they
  // are applied on the encoding thread before the next frame.
  bool Update(obs_data_t* settings);
  bool ExtraData(uint8_t** data, size_t* size);
  static void VideoInfo(video_scale_info* info);

 private:
  struct Packet {
    std::vector<uint8_t> data;
    int64_t pts;
  };
  struct Destroyer {
    DeleteKestrelFn destroy;
    void operator()(CKestrel* object) const { destroy(object); }
  };
  using KestrelPtr = std::unique_ptr<CKestrel, Destroyer>;

  explicit KestrelObsEncoder(obs_encoder_t* encoder);
  bool Open(obs_data_t* settings);
  // Sets up object with the format and settings; false (logged) on failure.
  bool Configure(CKestrel* object, const std::vector<PropertySetting>& settings);
  bool StartObject(CKestrel* object);
  bool ProbeHeader(const std::vector<PropertySetting>& settings);
  void ApplyPendingBitrate();
  void Fail(const std::string& message);

  static void OnBufferRequest(void* context, uint8_t** buffer);
  static void OnOutput(void* context, uint8_t* data, const OutputFormatInfo* format, uint32_t length,
                       int64_t timeStamp, int32_t userValue);

  obs_encoder_t* encoder;
  ModuleLibrary library;
  KestrelPtr kestrel{nullptr, Destroyer{nullptr}};
  FrameFormat format = {};
  int64_t frameDuration = 1;  // in OBS's time base
  int32_t timebaseNum = 1;
  int32_t timebaseDen = 30;

  std::unique_ptr<uint8_t[]> input;  // one packed frame
  size_t inputSize = 0;
  std::unique_ptr<uint8_t[]> outputSpace;  // the buffer the library fills
  std::deque<Packet> ready;                // encoded, not yet handed to OBS
  Packet current;                          // what the last packet points at
  std::unique_ptr<DecodeStamps> stamps;
  std::vector<uint8_t> header;  // SPS and PPS, Annex B
  uint64_t framesRefused = 0;

  std::mutex pendingLock;  // Update runs on OBS's UI or output thread
  bool bitratePending = false;
  std::vector<PropertySetting> pendingBitrate;
};

#endif  // KESTREL_HOSTS_OBS_KESTREL_ENCODER_H
