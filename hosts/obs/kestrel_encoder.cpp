/*
 * Runs one Kestrel encoder for an OBS output. Open loads the library, checks the picture, reads
 * the settings, starts the session and codes a throwaway picture to learn the stream header; a
 * failure on the way refuses the encoder. After that each Encode call first applies a waiting
 * settings change, packs the frame, submits it and hands out at most one packet. Coded frames
 * arrive through TakeFrame and wait in ready, which also receives what the probe or a rate change
 * drains. Update only leaves its values under pendingLock, so the open session is driven from the
 * encoding thread.
 */
#include "hosts/obs/kestrel_encoder.h"

#include <limits.h>
#include <obs-avc.h>
#include <stdio.h>
#include <string.h>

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

// The key must be one the property table has. The reference is to the table's own row, so callers
// can compare rows by address.
const PropertyRow& Row(const GUID& key) {
  return *FindProperty(&key);
}

const char* WordOr(const PropertyRow& row, int32_t value) {
  const char* word = WordOf(row, value);
  return word ? word : "?";
}

bool SameValues(const std::vector<PropertySetting>& a, const std::vector<PropertySetting>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].row != b[i].row || a[i].value != b[i].value) return false;
  return true;
}

}  // namespace

KestrelObsEncoder::KestrelObsEncoder(obs_encoder_t* encoder) : encoder(encoder) {}

// Members go in reverse order of declaration, so the session is destroyed while the library it
// calls is still loaded.
KestrelObsEncoder::~KestrelObsEncoder() = default;

void KestrelObsEncoder::Fail(const std::string& message) {
  KESTREL_LOG(LOG_ERROR, "%s", message.c_str());
  obs_encoder_set_last_error(encoder, message.c_str());
}

// Until Open succeeds the unique_ptr owns the object, so a failed start also frees the library and
// the session; after release the caller owns it and must delete it.
KestrelObsEncoder* KestrelObsEncoder::Create(obs_data_t* settings, obs_encoder_t* encoder) {
  std::unique_ptr<KestrelObsEncoder> object(new KestrelObsEncoder(encoder));
  if (!object->Open(settings)) return nullptr;
  return object.release();
}

// The static is initialised once, under the language's own lock, so a failed load also stays false
// until the process ends. probeLibrary is declared before probe so that it outlives the session
// that uses it.
bool KestrelObsEncoder::HardwareFound() {
  static const bool found = [] {
    kestrel_client::KestrelLibrary probeLibrary;
    std::string error;
    if (!kestrel_client::LoadPluginLibrary(&probeLibrary, std::string(),
                                           reinterpret_cast<const void*>(&KestrelObsEncoder::VideoInfo),
                                           &error))
      return false;
    kestrel_client::HostSession probe(probeLibrary, nullptr);
    return probe.Create().Ok() && probe.Value(Row(H264PropHardwareAvailable)) != 0;
  }();
  return found;
}

bool KestrelObsEncoder::TakeFrame(const kestrel_client::CodedFrame& frame) {
  ready.push_back({std::vector<uint8_t>(frame.data, frame.data + frame.size), frame.timeStamp});
  return true;
}

bool KestrelObsEncoder::Open(obs_data_t* settings) {
  std::string error;
  if (!kestrel_client::LoadPluginLibrary(
          &library, std::string(), reinterpret_cast<const void*>(&KestrelObsEncoder::VideoInfo), &error)) {
    Fail("libKestrel_x64.so could not be loaded: " + error);
    return false;
  }
  KESTREL_LOG(LOG_INFO, "library: %s", library.Path().c_str());
  session.emplace(library, static_cast<kestrel_client::FrameSink*>(this));

  video_t* video = obs_encoder_video(encoder);
  const video_output_info* info = video_output_get_info(video);
  uint32_t width = obs_encoder_get_width(encoder), height = obs_encoder_get_height(encoder);
  timebaseNum = static_cast<int32_t>(info->fps_den);
  timebaseDen = static_cast<int32_t>(info->fps_num);
  // OBS's time base is 1/fps_num and each frame advances the stamp by fps_den.
  frameDuration = info->fps_den;
  double fps = static_cast<double>(info->fps_num) / info->fps_den;
  // Hundredths of a frame per second, rounded to nearest: 30000/1001 gives (3000000 + 500) / 1001
  // = 2997. The 64-bit product cannot overflow.
  int64_t rate100 = (static_cast<int64_t>(info->fps_num) * 100 + info->fps_den / 2) / info->fps_den;
  // Reduces the size to its aspect: 1920x1080 has divisor 120 and gives 16:9. The divisor is 0
  // only for 0x0, where no division is made.
  int32_t divisor = std::gcd(static_cast<int32_t>(width), static_cast<int32_t>(height));
  format.frame = {KestrelInputFormatNV12,
                  static_cast<int32_t>(width),
                  static_cast<int32_t>(height),
                  divisor ? static_cast<int32_t>(width) / divisor : 0,
                  divisor ? static_cast<int32_t>(height) / divisor : 0,
                  rate100 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rate100)};
  format.rateNum = info->fps_num;
  format.rateDen = info->fps_den;
  char text[256];
  // width and height are tested unsigned as well, because the casts into format.frame turn a value
  // above INT32_MAX negative. A rate under 0.005 fps rounds to 0 hundredths and is refused too.
  if (width > INT32_MAX || height > INT32_MAX || !FormatWithinLimits(format.frame) ||
      format.frame.frameRate < 1) {
    snprintf(text, sizeof text, "%ux%u at %.2f fps is beyond what Kestrel encodes (%s)", width, height, fps,
             kFormatLimitsText);
    Fail(text);
    return false;
  }
  if (width % 2 || height % 2) {
    snprintf(text, sizeof text,
             "%ux%u: width and height must be even (H.264 codes the picture 4:2:0); choose an even "
             "output or rescale size",
             width, height);
    Fail(text);
    return false;
  }

  // The session has to exist before the settings are read, because the answer about hardware that
  // ReadEncoderSettings needs comes from it.
  const SessionStatus created = session->Create();
  if (!created.Ok()) {
    Fail("CreateKestrel gave no encoder");
    return false;
  }
  context.framesPerSecond = fps;
  context.width = format.frame.width;
  context.height = format.frame.height;
  context.hardwareFound = session->Value(Row(H264PropHardwareAvailable)) != 0;
  context.colourSpace = info->colorspace;
  context.range = info->range;
  EncoderRequest request = ReadEncoderSettings(settings, context);
  for (const std::string& warning : request.warnings) KESTREL_LOG(LOG_WARNING, "%s", warning.c_str());
  if (!request.refusal.empty()) {
    Fail(request.refusal);
    return false;
  }
  started = request.values;
  // Interlaced, each field has half the lines and its chroma half of those: 1080 gives 540 and
  // 270, while 1082 would give 541, which has no whole half.
  for (const PropertySetting& s : started)
    if (s.row == &Row(H264PropPicCodingMode) && s.value != H264PicCodingProgressive && height % 4) {
      snprintf(text, sizeof text,
               "%ux%u: interlaced, the height must be a multiple of 4 (each field is 4:2:0)", width, height);
      Fail(text);
      return false;
    }

  // The buffer must be there before StartEncoding, whose header probe already writes a picture
  // into it.
  inputSize = PackedFrameSize(width, height);
  input.reset(new uint8_t[inputSize]);
  if (!StartEncoding()) return false;

  // Read back from the started session, not from the request, so the stamps and the log follow
  // what is in force. The probe's picture is over by now and is never booked in stamps.
  const kestrel_client::HostSession& kestrel = *session;
  const int32_t bFrames = kestrel.Value(Row(H264PropBFrames)), rc = kestrel.Value(Row(H264PropRCMode));
  stamps = std::make_unique<DecodeStamps>(bFrames, frameDuration);
  const char* rcWord = rc == H264RCModeCBR ? "CBR" : rc == H264RCModeVBR ? "VBR" : "CRF";
  const PropertyRow &range = Row(H264PropColourRange), &primaries = Row(H264PropColourPrimaries),
                    &transfer = Row(H264PropTransferCharacteristics),
                    &matrix = Row(H264PropMatrixCoefficients);
  // A level still at its default is logged as auto. The string behind LevelText's c_str lives to
  // the end of this one call, so it must stay inside the argument list.
  KESTREL_LOG(
      LOG_INFO,
      "settings:\n\trate_control: %s\n\tbitrate:      %d\n\tmax_bitrate:  %d\n\tcrf:          %d\n"
      "\tcrf_cap:      %d\n\tgop:          %d\n\tspeed:        %s\n\tlatency:      %s\n\tprofile:      %s\n"
      "\tlevel:        %s\n\tbframes:      %d\n\twidth:        %d\n\theight:       %d\n"
      "\tfps:          %.2f\n\tcolour:       %s, %s/%s/%s",
      rcWord, kestrel.Value(Row(H264PropTargetKbps)), kestrel.Value(Row(H264PropMaxKbps)),
      kestrel.Value(Row(H264PropQuality)), kestrel.Value(Row(H264PropQualityMaxKbps)),
      kestrel.Value(Row(H264PropGopSize)),
      WordOr(Row(H264PropSearchMode), kestrel.Value(Row(H264PropSearchMode))),
      WordOr(Row(H264PropLatency), kestrel.Value(Row(H264PropLatency))),
      WordOr(Row(H264PropProfile), kestrel.Value(Row(H264PropProfile))),
      kestrel.Value(Row(H264PropLevel)) == Row(H264PropLevel).defaultValue
          ? "auto"
          : kestrel_client::LevelText(kestrel.Value(Row(H264PropLevel))).c_str(),
      bFrames, format.frame.width, format.frame.height, fps, WordOr(range, kestrel.Value(range)),
      WordOr(primaries, kestrel.Value(primaries)), WordOr(transfer, kestrel.Value(transfer)),
      WordOr(matrix, kestrel.Value(matrix)));
  return true;
}

std::string KestrelObsEncoder::StartError(const SessionStatus& status) const {
  const std::string code = StatusText(status.status);
  switch (status.step) {
    case Step::kCreate:
      return "CreateKestrel gave no encoder";
    case Step::kFormat:
      return "SetInputFormat refused " + std::to_string(format.frame.width) + "x" +
             std::to_string(format.frame.height) + ": " + code;
    case Step::kSetting: {
      const PropertyRow& row = *status.setting.row;
      return std::string(row.name) + " " + kestrel_client::ValueText(row, status.setting.value) +
             " refused (" + code + "; Kestrel takes " + (row.accepted ? row.accepted : "-") + ")";
    }
    case Step::kStart:
      return "Start: " + code;
    default:
      return "CommitProperties: " + code;
  }
}

// The one encoder: the settings, the commit, Start, then the header, and
// Start again for the frames.
bool KestrelObsEncoder::StartEncoding() {
  SessionStatus status = session->Configure(format, started);
  if (status.Ok()) status = session->Start();
  if (!status.Ok()) {
    Fail(StartError(status));
    return false;
  }
  return ProbeHeader();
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
// first frame. It depends only on the format and the settings, so the
// encoder codes one grey picture and gives its SPS and PPS, then starts
// again, the same object, for the frames of the output.
bool KestrelObsEncoder::ProbeHeader() {
  size_t luma = static_cast<size_t>(format.frame.width) * format.frame.height;
  memset(input.get(), 16, luma);
  memset(input.get() + luma, 128, inputSize - luma);
  SessionStatus status = session->Submit(input.get(), 0, 0);
  // One picture alone may be held back for reordering, so the drain pushes it out. Success is
  // judged by ready rather than by status: a coded picture is enough to read the header from.
  if (status.Ok()) status = session->Drain();
  if (ready.empty()) {
    Fail("no header: the first frame did not come back (" + StatusText(status.status) + ")");
    return false;
  }
  header = HeaderOf(ready.front().data);
  // Must be empty before the output's frames come: otherwise the probe's picture would go out as
  // the first packet.
  ready.clear();
  if (header.empty()) {
    Fail("no header: the first frame carries no SPS and PPS");
    return false;
  }
  // The restart ends the probe's stream, so the first real frame begins one of its own with the
  // same settings.
  session->Stop();
  status = session->Start();
  if (!status.Ok()) {
    Fail(StartError(status));
    return false;
  }
  return true;
}

// The settings are read before the lock is taken, which keeps it short. A second change before the
// next frame replaces the first whole. True means only that the change is stored: refusals and
// failures show up in the log when it is applied.
bool KestrelObsEncoder::Update(obs_data_t* settings) {
  std::vector<std::string> warnings;
  std::vector<PropertySetting> rates = ReadRateSettings(settings, &warnings);
  EncoderRequest request = ReadEncoderSettings(settings, context);
  std::lock_guard<std::mutex> hold(pendingLock);
  pendingRates = std::move(rates);
  pendingWarnings = std::move(warnings);
  pendingRequest = std::move(request);
  updatePending = true;
  return true;
}

// On OBS's encoding thread, before the next frame: the new rates in place,
// nothing when they are those in force; what cannot change while encoding
// is said and stays.
void KestrelObsEncoder::ApplyPendingUpdate() {
  std::vector<PropertySetting> rates;
  std::vector<std::string> warnings;
  EncoderRequest request;
  {
    std::lock_guard<std::mutex> hold(pendingLock);
    if (!updatePending) return;
    rates.swap(pendingRates);
    warnings.swap(pendingWarnings);
    request = std::move(pendingRequest);
    updatePending = false;
  }
  // One entry per asked rate, in the same order, which SameValues needs as it compares by
  // position; the list also serves to put the old rates back when the change fails.
  std::vector<PropertySetting> inForce;
  for (const PropertySetting& rate : rates) inForce.push_back({rate.row, session->Value(*rate.row)});
  const PropertyRow& target = Row(H264PropTargetKbps);
  const bool crf = session->Value(Row(H264PropRCMode)) == H264RCModeCRF;
  const PropertyRow& shown = crf ? Row(H264PropQualityMaxKbps) : target;
  const char* name = crf ? "crf cap" : "bitrate";
  if (!SameValues(rates, inForce)) {
    for (const std::string& warning : warnings) KESTREL_LOG(LOG_WARNING, "%s", warning.c_str());
    int32_t before = 0, after = 0;
    for (const PropertySetting& s : inForce)
      if (s.row == &shown) before = s.value;
    for (const PropertySetting& s : rates)
      if (s.row == &shown) after = s.value;
    // The count is taken before the change because a difference afterwards is how a drain is
    // noticed: 120 before and 123 after means that three frames were flushed.
    const int64_t delivered = session->Delivered();
    const SessionStatus status = session->ChangeRates(rates);
    if (status.Ok()) {
      // Frames delivered inside the change: the encoder was drained and
      // reopened (a rate its level cannot hold), its next frame an IDR.
      KESTREL_LOG(LOG_INFO, "%s %d -> %d kbit/s (%s)", name, before, after,
                  session->Delivered() == delivered ? "in place"
                                                    : "the encoder was drained and reopened: a new keyframe");
      // With two packets waiting and three from a drain, ready holds five: Encode lets five
      // packets pass before it takes a key frame for one coded at the new rates.
      newHeaderUnchecked = true;
      framesBeforeChange = ready.size();  // among them what a drain for the change delivered
    } else {
      KESTREL_LOG(LOG_WARNING, "%s change to %d kbit/s could not be made (%s): %d kbit/s stays", name, after,
                  StatusText(status.status).c_str(), before);
      (void)session->ChangeRates(inForce);  // the rates in force, set again; they were taken before
    }
  }
  // The rest takes effect when the output starts again.
  if (!request.refusal.empty()) {
    KESTREL_LOG(LOG_WARNING, "settings not taken while encoding: %s", request.refusal.c_str());
    return;
  }
  // The rates were dealt with above, so both lists leave them out. started is what was asked at
  // the start and is not updated, so each later Update that still differs from it warns again, and
  // one that returns to it does not.
  std::vector<PropertySetting> askedNow, askedThen;
  for (const PropertySetting& s : request.values)
    if (s.row->kind != PropertyKind::kRate) askedNow.push_back(s);
  for (const PropertySetting& s : started)
    if (s.row->kind != PropertyKind::kRate) askedThen.push_back(s);
  if (!SameValues(askedNow, askedThen))
    KESTREL_LOG(LOG_WARNING,
                "only the bit rates change while encoding: the other settings changed take effect when the "
                "output starts again");
}

// False tells OBS that the encoder failed; true without a packet means only that nothing is ready
// yet. Pending changes come first so that the new rates already hold for this frame.
bool KestrelObsEncoder::Encode(encoder_frame* frame, encoder_packet* packet, bool* receivedPacket) {
  *receivedPacket = false;
  if (!frame || !packet) return false;
  ApplyPendingUpdate();
  const uint8_t* planes[2] = {frame->data[0], frame->data[1]};
  const uint32_t strides[2] = {frame->linesize[0], frame->linesize[1]};
  if (!PackNv12(planes, strides, format.frame.width, format.frame.height, input.get())) {
    KESTREL_LOG(LOG_ERROR, "frame with planes %p/%p and strides %u/%u is no NV12 frame of %dx%d", planes[0],
                planes[1], strides[0], strides[1], format.frame.width, format.frame.height);
    return false;
  }
  // The packets are read after the call, so the stamp is booked once the
  // frame is taken, even where the frame comes out inside the call.
  const SessionStatus status = session->Submit(input.get(), frame->pts, 0);
  // Only a frame that was taken is booked, or stamps would count one that never comes out. After a
  // refused frame the code still goes on to the queue below, so packets already waiting do not
  // stall; the 1st, 301st and 601st refusals are logged.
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
  if (ready.empty()) return true;
  // packet->data will point into current, so the bytes must stay here until the next packet
  // replaces them.
  current = std::move(ready.front());
  ready.pop_front();
  // Taken before the count drops, so the last old packet still counts as old: with 1 left this one
  // is skipped and the next is checked.
  const bool codedBeforeChange = framesBeforeChange > 0;
  if (codedBeforeChange) --framesBeforeChange;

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
  if (newHeaderUnchecked && !codedBeforeChange && packet->keyframe) {
    // The first key frame coded after a rate change. The library keeps the rates
    // out of the header, but a rate beyond the stream's level raises the
    // level, and OBS took the header once.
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

// Lends the object's own bytes: the caller must not free them, and they last as long as the
// encoder, since header is written only while opening.
bool KestrelObsEncoder::ExtraData(uint8_t** data, size_t* size) {
  if (header.empty()) return false;
  *data = header.data();
  *size = header.size();
  return true;
}

// Encode packs two planes, so OBS is asked to convert to NV12 whatever the output's format; size,
// colour space and range pass unchanged.
void KestrelObsEncoder::VideoInfo(video_scale_info* info) {
  if (info->format != VIDEO_FORMAT_NV12) info->format = VIDEO_FORMAT_NV12;
}
