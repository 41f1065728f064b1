// One Kestrel encoder inside OBS: the object behind the callbacks of the
// "kestrel_h264" encoder type. It owns the loaded library and the CKestrel
// objects, turns OBS frames into EncodeFrame calls and the encoded frames
// that come back into OBS packets, one packet per call as OBS takes them.
#ifndef KESTREL_HOSTS_OBS_KESTREL_ENCODER_H
#define KESTREL_HOSTS_OBS_KESTREL_ENCODER_H

#include <obs-module.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kestrel.h"
#include "client/host_session.h"
#include "client/plugin_library.h"
#include "hosts/obs/decode_stamps.h"
#include "hosts/obs/encoder_settings.h"

class KestrelObsEncoder {
 public:
  // Null, with the reason in OBS's log and on the encoder, when the library
  // cannot be loaded, the picture is beyond its limits or Start fails.
  static KestrelObsEncoder* Create(obs_data_t* settings, obs_encoder_t* encoder);
  ~KestrelObsEncoder();

  bool Encode(encoder_frame* frame, encoder_packet* packet, bool* receivedPacket);
  // A change while encoding: only the bit rates take effect at once.
  bool Update(obs_data_t* settings);
  bool ExtraData(uint8_t** data, size_t* size);
  static void VideoInfo(video_scale_info* info);

 private:
  struct Packet {
    std::vector<uint8_t> data;
    int64_t pts;
  };
  // One encoder of the library with the packets it gave. A bit-rate change
  // opens a second one beside the first, whose last frames drain on a
  // thread of their own, so that OBS's encoding thread never waits for a
  // reopen.
  struct Stream : kestrel_client::FrameSink {
    explicit Stream(const kestrel_client::KestrelLibrary& library) : session(library, this) {}
    bool TakeFrame(const kestrel_client::CodedFrame& frame) override;
    kestrel_client::HostSession session;
    std::mutex lock;           // the drain thread adds while Encode takes
    std::deque<Packet> ready;  // encoded, not yet handed to OBS
  };

  explicit KestrelObsEncoder(obs_encoder_t* encoder);
  bool Open(obs_data_t* settings);
  // A started stream with the format and settings; null with *error set.
  std::unique_ptr<Stream> OpenStream(const std::vector<PropertySetting>& settings, std::string* error);
  bool ProbeHeader();
  static std::vector<uint8_t> HeaderOf(const std::vector<uint8_t>& frame);
  void StartPendingChange();
  void FinishSwitch();
  static void Drain(Stream* stream, std::atomic<bool>* done);
  bool TakePacket(Packet* out);
  void Fail(const std::string& message);

  obs_encoder_t* encoder;
  kestrel_client::KestrelLibrary library;
  kestrel_client::SessionFormat format;
  int64_t frameDuration = 1;  // in OBS's time base
  int32_t timebaseNum = 1;
  int32_t timebaseDen = 30;
  std::vector<PropertySetting> inForce;  // what the active stream was opened with

  std::unique_ptr<uint8_t[]> input;  // one packed frame
  size_t inputSize = 0;
  std::unique_ptr<Stream> active;  // takes the frames
  Packet current;                  // what the last packet points at
  std::unique_ptr<DecodeStamps> stamps;
  std::vector<uint8_t> header;      // SPS and PPS, Annex B
  bool newHeaderUnchecked = false;  // a rate change's stream has given no key frame yet
  uint64_t framesRefused = 0;

  // A bit-rate change in progress: the new stream opens on `opener`, then
  // the old one drains on `drainer` while the new one takes the frames.
  std::vector<PropertySetting> opening;
  std::unique_ptr<Stream> next;
  std::string nextError;
  uint64_t changeBegan = 0;
  std::thread opener;
  std::atomic<bool> opened{false};
  std::unique_ptr<Stream> draining;
  std::thread drainer;
  std::atomic<bool> drained{false};

  std::mutex pendingLock;  // Update runs on OBS's UI or output thread
  bool bitratePending = false;
  std::vector<PropertySetting> pendingBitrate;
};

#endif  // KESTREL_HOSTS_OBS_KESTREL_ENCODER_H
