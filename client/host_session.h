// One CKestrel driven the way every host drives it, so that the calling
// order and its rules (docs/CONTRACT.md) are written once for kestrel-encode
// and both plug-ins: the format, the values asked for, the host defaults of
// the rest, the commit, the maximum raised again when the library lifted
// the target to a floor, the output buffer, Start, frames offered again
// while the encoder has no room, draining until nothing more comes, and the
// changes while running. A host adapts its framework around it and words
// its failures itself; the session says which step failed and with what.
//
// One thread at a time calls a session (different sessions may run on
// different threads). The host's FrameSink must not call back into the
// session that is delivering to it.
#ifndef KESTREL_CLIENT_HOST_SESSION_H
#define KESTREL_CLIENT_HOST_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <vector>

#include "Kestrel.h"
#include "client/library_loader.h"
#include "config/property_table.h"

namespace kestrel_client {

// A value for one row.
struct Setting {
  const PropertyRow* row;
  int32_t value;
};

// The picture a session codes.
struct SessionFormat {
  FrameFormat frame{};  // as SetInputFormat takes it
  // The exact rate, num/den frames per second, for the defaults that follow
  // the picture; rateNum 0: frame.frameRate / 100.
  int64_t rateNum = 0;
  int64_t rateDen = 1;
};

// One coded frame, from inside the call that delivered it.
struct CodedFrame {
  const uint8_t* data;  // one access unit, Annex B
  uint32_t size;
  int64_t timeStamp;  // as given to Submit
  int32_t userValue;
  int64_t index;  // frames delivered before it since Start
  // Frames taken by earlier calls and not yet delivered as it came out,
  // itself among them unless it came out inside the call that gave it: the
  // encoder's delay in pictures, 0 for a frame that never waited for
  // another (the lowest delay without B frames), as a GStreamer latency
  // counts it.
  int64_t held;
};

// Where a session's coded frames go.
class FrameSink {
 public:
  // False: the host cannot take more (a write failed, its pipeline
  // stopped). The session then offers no frame again and drains no more
  // in the call under way, which answers Outcome::kFailed, Step::kHost;
  // frames the library delivers in that call still come here.
  virtual bool TakeFrame(const CodedFrame& frame) = 0;

 protected:
  ~FrameSink() = default;
};

enum class Outcome {
  kDone,        // carried out
  kFramesLost,  // carried out, but the rebuild it took lost the frames inside
  kNotTaken,    // Submit: the encoder had no room for the frame, however often offered
  kRefused,     // the library refused the format or a value (status, step, setting)
  kFailed,      // a step failed (status, step)
};

// The step a status speaks of.
enum class Step { kNone, kCreate, kFormat, kSetting, kCommit, kStart, kSubmit, kFlush, kDelivery, kHost };

// What a session's operation came to. It cannot be ignored.
struct [[nodiscard]] SessionStatus {
  Outcome outcome = Outcome::kDone;
  Step step = Step::kNone;
  HRESULT status = S_OK;  // the library's answer to that step
  Setting setting{};      // Step::kSetting: the value refused
  // Step::kSetting, where the row's rule checked more than the value: the
  // GOP size stored when it was refused (else -1), and whether the value is
  // one only a hardware encoder takes while none was found.
  int32_t gopSize = -1;
  bool noHardware = false;
  uint32_t length = 0;  // Step::kDelivery: the bytes delivered outside the buffer

  // Carried out, frames lost or not.
  bool Ok() const { return outcome == Outcome::kDone || outcome == Outcome::kFramesLost; }
};

// What Configure does with a value the library refuses.
enum class OnRefusal {
  kStop,          // answer it, nothing after it set
  kKeepPrevious,  // leave the previous value, note it (Refusals) and go on
};

// The room a coded frame of width x height may take: four bytes per pixel of
// the 16-aligned picture, the height aligned to 32 for field coding.
size_t OutputCapacity(int32_t width, int32_t height);

class HostSession {
 public:
  // library: loaded, and kept loaded for the session's life.
  HostSession(const KestrelLibrary& library, FrameSink* sink);
  // Stops the encoder (what is inside is dropped) and destroys it.
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Creates the encoder object; Configure does when not done yet.
  SessionStatus Create();
  // Puts format and asked in force: the format, each value asked in table
  // order, the host default (HostDefaultValue) of every settable row not
  // asked whose default is not the library's, the commit, and the maximum
  // made again from the target in force when the commit lifted the target.
  // asked: every value the host asks for; each row once.
  SessionStatus Configure(const SessionFormat& format, std::span<const Setting> asked,
                          OnRefusal onRefusal = OnRefusal::kStop);
  // Sizes the output buffer, sets the callbacks and starts. A Start that
  // failed is stopped again by the next Stop or the destructor.
  SessionStatus Start();
  // Drops what is inside and closes the encoder; the counts start again.
  void Stop();

  // Offers one frame of format.frame.width x height x 2 bytes, again while
  // the encoder has no room. Frames may be delivered during the call, at
  // the lowest delay this one too: a host books what it needs for the frame
  // before the call and takes it back when the frame is not taken.
  SessionStatus Submit(const uint8_t* frame, int64_t timeStamp, int32_t userValue);
  // Flushes until every frame taken is out or flushes bring nothing more.
  SessionStatus Drain();

  // A new picture (and the values asked with it): on a running encoder the
  // library drains into a buffer that holds the larger of the two pictures
  // and reopens, then the defaults that follow the picture are made again.
  SessionStatus ChangeFormat(const SessionFormat& format, std::span<const Setting> asked);
  // New values asked, every one as for Configure: only what differs from
  // the stored value is set, then committed. A running encoder is drained
  // and reopened, or (a library of version 0.2 on) takes a change of the
  // rates alone in place.
  SessionStatus ChangeSettings(std::span<const Setting> asked);
  // New rates while running: rates holds every rate the host asks for now
  // (rows of PropertyKind::kRate), a rate row left out takes its host
  // default, and the other values stay as they are: the change a running
  // encoder can take without a drain. Another row is refused (E_INVALIDARG),
  // nothing changed.
  SessionStatus ChangeRates(std::span<const Setting> rates);
  // The next frame taken starts a new coded sequence with an IDR picture:
  // the library's key frame request where it has one (version 0.2 on: no
  // drain, the frames inside keep going), else a commit of the values in
  // force, which drains and reopens.
  SessionStatus RequestKeyFrame();

  bool Created() const { return encoder != nullptr; }
  bool Running() const { return started; }
  const SessionFormat& Format() const { return format; }
  // The value the library holds for row now; otherwise when it cannot say.
  int32_t Value(const PropertyRow& row, int32_t otherwise = 0) const;
  // Every row's value as the library holds it now, in table order.
  std::vector<Setting> InForce() const;
  // What Configure stored before its commit (the values asked, the host
  // defaults and the library's own), as read back: what the commit then
  // changed is the difference from InForce.
  const std::vector<Setting>& Requested() const { return requested; }
  // The values refused under OnRefusal::kKeepPrevious.
  const std::vector<SessionStatus>& Refusals() const { return refusals; }
  // Frames the encoder took, and frames delivered, since Start.
  int64_t Taken() const { return taken; }
  int64_t Delivered() const { return delivered; }

 private:
  static void OnBufferRequest(void* context, uint8_t** buffer);
  static void OnOutput(void* context, uint8_t* buffer, const OutputFormatInfo* format, uint32_t length,
                       int64_t timeStamp, int32_t userValue);
  SessionStatus SetFormat(const SessionFormat& newFormat);
  SessionStatus SetOne(const PropertyRow& row, int32_t value);
  SessionStatus Apply(bool onlyChanges, bool onlyRates, OnRefusal onRefusal, int* changed);
  SessionStatus Commit();
  int32_t DefaultFor(const PropertyRow& row) const;
  const Setting* Asked(const PropertyRow& row) const;
  void GrowBuffer(int32_t width, int32_t height);
  void BeginCall();
  SessionStatus EndCall(SessionStatus status) const;

  const KestrelLibrary& library;
  FrameSink* sink;
  CKestrel* encoder = nullptr;
  bool started = false;
  SessionFormat format;
  int32_t frameBytes = 0;
  std::vector<Setting> asked;
  std::vector<Setting> requested;
  std::vector<SessionStatus> refusals;
  std::vector<uint8_t> outputBuffer;
  int64_t taken = 0;
  int64_t delivered = 0;
  int64_t sinceOpen = 0;  // frames taken by the pipeline opened last
  // What the callbacks met in the call under way.
  bool hostStopped = false;
  uint32_t strayLength = 0;
  bool strayDelivery = false;
  // Set by a commit that made the maximum again from the target in force.
  Setting raisedMaximum{};
};

}  // namespace kestrel_client

#endif  // KESTREL_CLIENT_HOST_SESSION_H
