// Bookkeeping of a host that must get back every frame it handed over: what
// EncodeFrame accepted, what came out, and whether the two agree. Shared by
// the fuzz target of the host interface and the load and fault tests.
//
// Every accepted frame carries a unique time stamp; the user value and the
// presence of a format record are remembered with it, so a delivery can be
// matched to exactly one submission. The callbacks record into storage that
// was reserved up front, so they never allocate inside a library call.
#ifndef KESTREL_TESTS_SUPPORT_FRAME_LEDGER_H
#define KESTREL_TESTS_SUPPORT_FRAME_LEDGER_H

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "Kestrel.h"

class FrameLedger {
 public:
  struct Submission {
    int64_t timeStamp;
    int32_t userValue;
    bool hasFormat;
    bool delivered;
    bool dropped;    // the host stopped the encoder while the frame was inside
    bool withdrawn;  // booked before EncodeFrame, which did not take it
    // Still owed by the encoder.
    bool Inside() const { return !delivered && !dropped && !withdrawn; }
  };

  explicit FrameLedger(size_t capacity = 4096, size_t bufferBytes = 4 << 20) : buffer(bufferBytes) {
    submissions.reserve(capacity);
    deliveries.reserve(capacity);
    byStamp.reserve(capacity * 2);
  }
  // The callbacks hold its address, and a copy would not keep the room
  // reserved for them.
  FrameLedger(const FrameLedger&) = delete;
  FrameLedger& operator=(const FrameLedger&) = delete;

  // Which buffer the host hands out: 0 always one, k > 0 none at every k-th
  // request (a host that runs out of buffers now and then).
  void SetRefuseEvery(uint32_t every) { refuseEvery = every; }

  static void OnBuffer(void* context, uint8_t** out) {
    FrameLedger* self = static_cast<FrameLedger*>(context);
    ++self->bufferRequests;
    if (self->refuseEvery && self->bufferRequests % self->refuseEvery == 0) {
      *out = nullptr;
      self->bufferRefused = true;
      return;
    }
    *out = self->buffer.data();
  }

  static void OnOutput(void* context, uint8_t* data, const OutputFormatInfo* format, uint32_t length,
                       int64_t timeStamp, int32_t userValue) {
    FrameLedger* self = static_cast<FrameLedger*>(context);
    if (data != self->buffer.data() || length > self->buffer.size())
      self->Fault("output outside the host buffer");
    if (DeliveriesFull(self)) return;
    self->deliveries.push_back(Delivery{timeStamp, userValue, format != nullptr, length});
    self->bytes += length;
  }

  void Attach(CKestrel* encoder) {
    encoder->SetBufferCallback(this, &FrameLedger::OnBuffer);
    encoder->SetOutputCallback(this, &FrameLedger::OnOutput);
  }

  // A unique stamp for a submission; record it once EncodeFrame took it.
  // Unique per call, so a frame submitted from inside a callback never
  // shares one with the frame whose call delivered.
  int64_t NextStamp(int64_t salt = 0) {
    return (static_cast<int64_t>(stampsIssued++) << 20) ^ (salt & 0xFFFFF) ^ base;
  }
  void Accepted(int64_t timeStamp, int32_t userValue, bool hasFormat) {
    if (submissions.size() == submissions.capacity()) return;
    byStamp[timeStamp] = submissions.size();
    submissions.push_back(Submission{timeStamp, userValue, hasFormat, false, false, false});
  }
  // A host whose frames may come out inside the EncodeFrame that takes them
  // (the lowest latency) books each before the call, and takes the booking
  // back when the call answers anything but S_OK.
  void Withdraw(int64_t timeStamp) {
    auto it = byStamp.find(timeStamp);
    if (it != byStamp.end()) submissions[it->second].withdrawn = true;
  }

  // Matches deliveries made since the last call; false (with a reason) on a
  // stray, repeated or mislabelled delivery.
  bool Reconcile() {
    for (; matched < deliveries.size(); ++matched) {
      const Delivery& d = deliveries[matched];
      auto it = byStamp.find(d.timeStamp);
      if (it == byStamp.end()) return Fault("a bitstream with a time stamp never accepted");
      Submission& s = submissions[it->second];
      if (s.delivered) return Fault("a frame delivered twice");
      if (s.dropped) return Fault("a frame delivered after Stop dropped it");
      if (s.withdrawn) return Fault("a bitstream of a frame EncodeFrame did not take");
      if (s.userValue != d.userValue) return Fault("a bitstream with another frame's user value");
      if (s.hasFormat != d.hasFormat) return Fault("format record present on the wrong frame");
      s.delivered = true;
      if (d.length == 0) return Fault("an empty bitstream");
    }
    return failure.empty();
  }

  // Stop drops what the encoder still held (after what it delivered before).
  void DropPending() {
    Reconcile();
    for (Submission& s : submissions)
      if (!s.delivered && !s.withdrawn) s.dropped = true;
  }

  size_t Pending() const {
    size_t pending = 0;
    for (const Submission& s : submissions) pending += s.Inside();
    return pending;
  }

  // Deliveries came in submission order (an encoder without B frames).
  bool InSubmissionOrder() const {
    size_t last = 0;
    bool first = true;
    for (const Delivery& d : deliveries) {
      auto it = byStamp.find(d.timeStamp);
      if (it == byStamp.end()) return false;
      if (!first && it->second <= last) return false;
      last = it->second;
      first = false;
    }
    return true;
  }

  bool Fault(const char* what) {
    if (failure.empty()) failure = what;
    return false;
  }

  std::vector<Submission> submissions;
  struct Delivery {
    int64_t timeStamp;
    int32_t userValue;
    bool hasFormat;
    uint32_t length;
  };
  std::vector<Delivery> deliveries;
  std::string failure;
  std::vector<uint8_t> buffer;
  uint64_t bytes = 0;
  uint32_t bufferRequests = 0;
  bool bufferRefused = false;
  int64_t base = 0;

 private:
  static bool DeliveriesFull(FrameLedger* self) {
    if (self->deliveries.size() < self->deliveries.capacity()) return false;
    self->Fault("more deliveries than the ledger holds");
    return true;
  }

  std::unordered_map<int64_t, size_t> byStamp;
  size_t matched = 0;
  uint64_t stampsIssued = 0;
  uint32_t refuseEvery = 0;
};

#endif  // KESTREL_TESTS_SUPPORT_FRAME_LEDGER_H
