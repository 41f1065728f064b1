// The tool's side of one encode: the picture and the values from the command
// line go into the client library's HostSession, which drives the library
// through its calling order; the coded frames it delivers go into the stream
// writer, with the counts and decode stamps the tool reports.
#ifndef KESTREL_TOOLS_KESTREL_ENCODE_ENCODE_SESSION_H
#define KESTREL_TOOLS_KESTREL_ENCODE_ENCODE_SESSION_H

#include <stdint.h>

#include <string>
#include <vector>

#include "Kestrel.h"
#include "client/annexb.h"
#include "client/host_session.h"
#include "client/library_loader.h"
#include "tools/kestrel-encode/frame_source.h"
#include "tools/kestrel-encode/options.h"
#include "tools/kestrel-encode/stream_writer.h"

namespace kestrel_encode {

using kestrel_client::KestrelLibrary;
using kestrel_client::ProfileName;
using kestrel_client::ReadSequenceFacts;
using kestrel_client::SequenceFacts;
// A setting the library holds, as read back.
using Setting = kestrel_client::Setting;

struct DeliveredFrame {
  uint32_t size;
  int64_t timeStamp;
  int32_t userValue;  // the frame's number
  bool idr;
  // The encoder's delay in pictures: the frames inside it when this one
  // came out, this one among them (1: out of the call that gave it).
  int64_t delay;
};

// A change of --bitrate-at as made: what was asked, and the rates the
// library holds after it.
struct AppliedRate {
  RateChange asked;
  int32_t targetKbps;
  int32_t maxKbps;
};

// What the tool knows about the run, for the progress line, the summary
// and the statistics file.
struct RunCounters {
  int64_t framesIn = 0;       // taken by EncodeFrame
  int64_t framesOut = 0;      // delivered through the output callback
  int64_t framesDropped = 0;  // refused by EncodeFrame after retries
  int64_t bytes = 0;
  double encoderSeconds = 0;  // inside EncodeFrame and Flush
  std::vector<DeliveredFrame> delivered;
  SequenceFacts stream;  // from the first sequence header delivered
  int64_t maxDelay = 0;  // the largest delay of a frame delivered
  std::vector<AppliedRate> rateChanges;
};

// A value the commit changed: a floor, a profile rule, a fallback.
struct SettingChange {
  Setting before;
  int32_t after;
};

enum class StepResult { kOk, kRefused, kFailed };

// Time stamp of picture n in 100-nanosecond units, the unit capture hosts
// use, at rateNum/rateDen frames per second; n may be negative.
int64_t TimeStampOf(int64_t n, int64_t rateNum, int64_t rateDen);

class EncodeSession : private kestrel_client::FrameSink {
 public:
  explicit EncodeSession(const KestrelLibrary& library);
  EncodeSession(const EncodeSession&) = delete;
  EncodeSession& operator=(const EncodeSession&) = delete;

  // Everything up to and including Start. kRefused: the library refused the
  // input format or a property value, or the picture cannot be coded as
  // asked (a usage error).
  StepResult Open(const SourceFormat& format, const Options& options, std::string* error);
  // Where the encoded frames go; set before the first Submit.
  void Attach(StreamWriter* writer) { this->writer = writer; }
  // Frame number index, after the changes the schedule makes before it.
  StepResult Submit(const uint8_t* frame, int64_t index, std::string* error);
  // Calls Flush until no more output arrives.
  StepResult Drain(std::string* error);
  void Close() { session.Stop(); }
  // True once a delivered frame could not be written: draining more would
  // only fail again.
  bool OutputFailed() const { return !outputError.empty(); }

  const RunCounters& Counters() const { return counters; }
  // The settings the encoder runs with, read back after the commit.
  const std::vector<Setting>& EffectiveSettings() const { return settings; }
  // What the commit changed of what was set.
  const std::vector<SettingChange>& Changes() const { return changes; }
  int32_t Effective(const PropertyRow& row, int32_t fallback) const;

 private:
  bool TakeFrame(const kestrel_client::CodedFrame& frame) override;
  // A failed step in the tool's words: kRefused for a value or a picture
  // the user gave, kFailed for the rest.
  StepResult Say(const kestrel_client::SessionStatus& status, std::string* error) const;
  StepResult CheckCodable(std::string* error) const;
  StepResult StartWithFallback(std::string* error);
  StepResult ApplySchedule(int64_t index, std::string* error);

  kestrel_client::HostSession session;
  std::vector<Setting> asked;        // the command line's values, in table order
  std::vector<std::string> askedAs;  // each as typed, for messages
  StreamWriter* writer = nullptr;
  bool quiet = false;  // -q: the fallback note is not an error
  SourceFormat format;
  int32_t reorderFrames = 0;  // how far decode order may run ahead of display order
  Schedule schedule;
  size_t nextKeyFrame = 0;  // the first of the schedule's not yet reached
  size_t nextRate = 0;
  bool submitting = false;  // inside the EncodeFrame of a frame
  std::string outputError;
  RunCounters counters;
  std::vector<Setting> settings;
  std::vector<SettingChange> changes;
};

}  // namespace kestrel_encode

#endif  // KESTREL_TOOLS_KESTREL_ENCODE_ENCODE_SESSION_H
