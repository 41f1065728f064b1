#include "client/host_session.h"

#include <algorithm>

#include "client/property_text.h"

namespace kestrel_client {
namespace {

// EncodeFrame answers "not done" when no task could be freed; the frame was
// not taken, so offering it again is safe.
constexpr int kSubmitAttempts = 4;
// Flush calls in a row that bring nothing before the encoder counts as empty.
constexpr int kIdleFlushes = 3;
// Flush calls beyond one per frame inside, for the calls that bring nothing.
constexpr int64_t kSpareFlushes = 256;

int32_t AlignUp(int32_t value, int32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

SessionStatus Failed(Step step, HRESULT status) {
  SessionStatus failed;
  failed.outcome = Outcome::kFailed;
  failed.step = step;
  failed.status = status;
  return failed;
}

// A commit, a format change or a reset on a running encoder drains it
// first: KESTREL_ERR_ABORTED says the old pipeline failed in the drain, and
// the change was made all the same.
SessionStatus Rebuilt(Step step, HRESULT status) {
  if (status == S_OK) return {};
  if (status != KESTREL_ERR_ABORTED) return Failed(step, status);
  SessionStatus lost;
  lost.outcome = Outcome::kFramesLost;
  lost.step = step;
  lost.status = status;
  return lost;
}

// The later of two statuses of one operation, keeping that frames were lost.
SessionStatus Then(const SessionStatus& before, SessionStatus after) {
  if (after.outcome == Outcome::kDone && before.outcome == Outcome::kFramesLost) return before;
  return after;
}

}  // namespace

size_t OutputCapacity(int32_t width, int32_t height) {
  return static_cast<size_t>(AlignUp(width, 16)) * static_cast<size_t>(AlignUp(height, 32)) * 4;
}

HostSession::HostSession(const KestrelLibrary& library, FrameSink* sink) : library(library), sink(sink) {}

HostSession::~HostSession() {
  Stop();
  if (encoder) library.destroy(encoder);
}

SessionStatus HostSession::Create() {
  if (encoder) return {};
  encoder = library.create ? library.create(0, 0) : nullptr;
  if (!encoder) return Failed(Step::kCreate, E_UNEXPECTED);
  return {};
}

void HostSession::Stop() {
  if (encoder && started) (void)encoder->Stop();  // always S_OK; drops what is inside
  started = false;
  taken = delivered = sinceOpen = 0;
}

const Setting* HostSession::Asked(const PropertyRow& row) const {
  for (const Setting& setting : asked)
    if (setting.row == &row) return &setting;
  return nullptr;
}

int32_t HostSession::Value(const PropertyRow& row, int32_t otherwise) const {
  int32_t value = 0;
  return encoder && encoder->GetProperty(row.key, &value) == S_OK ? value : otherwise;
}

std::vector<Setting> HostSession::InForce() const {
  std::vector<Setting> out;
  if (!encoder) return out;
  for (const PropertyRow& row : kPropertyTable) {
    int32_t value = 0;
    if (encoder->GetProperty(row.key, &value) == S_OK) out.push_back({&row, value});
  }
  return out;
}

// What a host sets for a row its user gave no value: the rates follow the
// picture (the target from the pixels, no higher than a maximum asked for;
// the maximum from the target in force), the reference frames the speed.
int32_t HostSession::DefaultFor(const PropertyRow& row) const {
  const SessionFormat& f = format;
  const int64_t num = f.rateNum > 0 ? f.rateNum : f.frame.frameRate, den = f.rateNum > 0 ? f.rateDen : 100;
  switch (row.hostDefault) {
    case HostDefault::kPerPixel: {
      int32_t value = HostDefaultValue(row, f.frame.width, f.frame.height, num, den, 0);
      const PropertyRow* maximum = RowWithHostDefault(HostDefault::kAboveTarget);
      const Setting* maximumAsked = maximum ? Asked(*maximum) : nullptr;
      if (maximumAsked && maximumAsked->value < value) value = maximumAsked->value;
      return value;
    }
    case HostDefault::kAboveTarget: {
      const PropertyRow* target = RowWithHostDefault(HostDefault::kPerPixel);
      return HostDefaultValue(row, 0, 0, 0, 1, target ? Value(*target) : 0);
    }
    case HostDefault::kLibrary:
    case HostDefault::kBySpeed:
      break;
  }
  return HostStartValue(row);
}

void HostSession::GrowBuffer(int32_t width, int32_t height) {
  const size_t need = OutputCapacity(width, height);
  if (outputBuffer.size() < need) outputBuffer.assign(need, 0);
}

SessionStatus HostSession::SetFormat(const SessionFormat& newFormat) {
  // A running encoder drains into the buffer the frames of the old picture
  // while the new one goes in: it must hold the larger of the two.
  GrowBuffer(newFormat.frame.width, newFormat.frame.height);
  const HRESULT hr = encoder->SetInputFormat(&newFormat.frame);
  if (hr == E_FAIL || hr == E_POINTER) {
    SessionStatus refused = Failed(Step::kFormat, hr);
    refused.outcome = Outcome::kRefused;
    return refused;
  }
  // Anything else puts the format in force, whatever the reopen answered.
  format = newFormat;
  frameBytes = newFormat.frame.width * newFormat.frame.height * 2;
  sinceOpen = 0;
  return Rebuilt(Step::kFormat, hr);
}

SessionStatus HostSession::SetOne(const PropertyRow& row, int32_t value) {
  const HRESULT hr = encoder->SetProperty(row.key, &value);
  if (hr == S_OK) return {};
  SessionStatus refused = Failed(Step::kSetting, hr);
  refused.outcome = Outcome::kRefused;
  refused.setting = {&row, value};
  const PropertyRow* gop = GopSizeRow();
  if (row.rule.gop != GopBound::kNone && gop) refused.gopSize = Value(*gop, -1);
  refused.noHardware = row.rule.hardwareOnly == value;
  return refused;
}

// Each value asked, in table order (the GOP size before what is checked
// against it), and the host default of each settable row not asked; the
// maximum that follows the target last, from the target then stored.
SessionStatus HostSession::Apply(bool onlyChanges, bool onlyRates, OnRefusal onRefusal, int* changed) {
  *changed = 0;
  for (const bool followsTarget : {false, true}) {
    for (const PropertyRow& row : kPropertyTable) {
      if (onlyRates && row.kind != PropertyKind::kRate) continue;
      const Setting* given = Asked(row);
      if (!given && (!row.settable || row.hostDefault == HostDefault::kLibrary)) continue;
      if ((!given && row.hostDefault == HostDefault::kAboveTarget) != followsTarget) continue;
      const int32_t value = given ? given->value : DefaultFor(row);
      if (onlyChanges && Value(row, ~value) == value) continue;
      SessionStatus status = SetOne(row, value);
      if (status.Ok()) {
        ++*changed;
        continue;
      }
      if (onRefusal == OnRefusal::kStop) return status;
      refusals.push_back(status);
    }
  }
  return {};
}

SessionStatus HostSession::Commit() {
  raisedMaximum = {};
  const PropertyRow* target = RowWithHostDefault(HostDefault::kPerPixel);
  const PropertyRow* maximum = RowWithHostDefault(HostDefault::kAboveTarget);
  const int32_t targetStored = target ? Value(*target) : 0;
  SessionStatus status = Rebuilt(Step::kCommit, encoder->CommitProperties());
  sinceOpen = 0;
  // A default maximum follows the target in force: when the commit raised
  // the target to a floor, a maximum made from the target asked would sit
  // below it and be raised to it, leaving no room above the target.
  if (!status.Ok() || !target || !maximum || Asked(*maximum) || Value(*target) == targetStored) return status;
  const int32_t raised = DefaultFor(*maximum);
  SessionStatus set = SetOne(*maximum, raised);
  if (!set.Ok()) return set;
  raisedMaximum = {maximum, raised};
  return Then(status, Rebuilt(Step::kCommit, encoder->CommitProperties()));
}

SessionStatus HostSession::Configure(const SessionFormat& newFormat, std::span<const Setting> values,
                                     OnRefusal onRefusal) {
  SessionStatus status = Create();
  if (!status.Ok()) return status;
  asked.assign(values.begin(), values.end());
  refusals.clear();
  requested.clear();
  status = SetFormat(newFormat);
  if (!status.Ok()) return status;
  int changed = 0;
  SessionStatus applied = Apply(false, false, onRefusal, &changed);
  if (!applied.Ok()) return applied;
  requested = InForce();
  status = Then(status, Commit());
  for (Setting& setting : requested)
    if (setting.row == raisedMaximum.row) setting.value = raisedMaximum.value;
  return status;
}

SessionStatus HostSession::Start() {
  if (!encoder) return Failed(Step::kStart, KESTREL_ERR_NOT_INITIALIZED);
  if (started) return {};
  GrowBuffer(format.frame.width, format.frame.height);
  (void)encoder->SetBufferCallback(this, &HostSession::OnBufferRequest);  // always S_OK
  (void)encoder->SetOutputCallback(this, &HostSession::OnOutput);         // always S_OK
  const HRESULT hr = encoder->Start();
  started = true;  // a failed Start still needs its Stop
  sinceOpen = 0;
  return hr == S_OK ? SessionStatus{} : Failed(Step::kStart, hr);
}

void HostSession::BeginCall() {
  hostStopped = false;
  strayDelivery = false;
  strayLength = 0;
}

SessionStatus HostSession::EndCall(SessionStatus status) const {
  if (strayDelivery) {
    SessionStatus stray = Failed(Step::kDelivery, status.status);
    stray.length = strayLength;
    return stray;
  }
  if (hostStopped) return Failed(Step::kHost, status.status);
  return status;
}

SessionStatus HostSession::Submit(const uint8_t* frame, int64_t timeStamp, int32_t userValue) {
  if (!encoder) return Failed(Step::kSubmit, KESTREL_ERR_NOT_INITIALIZED);
  BeginCall();
  HRESULT hr = KESTREL_NOT_DONE;
  for (int attempt = 0; attempt < kSubmitAttempts && hr == KESTREL_NOT_DONE && !hostStopped && !strayDelivery;
       ++attempt)
    hr = encoder->EncodeFrame(frame, nullptr, frameBytes, timeStamp, userValue);
  if (hr == S_OK) {
    taken++;
    sinceOpen++;
  }
  SessionStatus status;
  if (hr == KESTREL_NOT_DONE) {
    status.outcome = Outcome::kNotTaken;
    status.step = Step::kSubmit;
    status.status = hr;
  } else if (hr != S_OK) {
    status = Failed(Step::kSubmit, hr);
  }
  return EndCall(status);
}

SessionStatus HostSession::Drain() {
  if (!encoder || !started) return {};
  BeginCall();
  int idle = 0;
  const int64_t maxCalls = taken - delivered + kSpareFlushes;
  for (int64_t calls = 0; delivered < taken && idle < kIdleFlushes && calls < maxCalls; ++calls) {
    const int64_t before = delivered;
    const HRESULT hr = encoder->Flush();
    if (strayDelivery || hostStopped) return EndCall(Failed(Step::kFlush, hr));
    if (hr < 0) return Failed(Step::kFlush, hr);
    idle = delivered == before ? idle + 1 : 0;
  }
  return {};
}

SessionStatus HostSession::ChangeFormat(const SessionFormat& newFormat, std::span<const Setting> values) {
  if (!encoder) return Configure(newFormat, values);
  BeginCall();
  asked.assign(values.begin(), values.end());
  SessionStatus status = SetFormat(newFormat);
  if (!status.Ok()) return EndCall(status);
  // The values asked with it and the defaults made again for the picture;
  // a commit (another drain and reopen) only when one of them differs from
  // what the format change left in force.
  int changed = 0;
  SessionStatus applied = Apply(true, false, OnRefusal::kStop, &changed);
  if (!applied.Ok()) return EndCall(applied);
  return EndCall(changed ? Then(status, Commit()) : status);
}

SessionStatus HostSession::ChangeSettings(std::span<const Setting> values) {
  if (!encoder) return Failed(Step::kCommit, KESTREL_ERR_NOT_INITIALIZED);
  BeginCall();
  asked.assign(values.begin(), values.end());
  int changed = 0;
  SessionStatus applied = Apply(true, false, OnRefusal::kStop, &changed);
  if (!applied.Ok()) return EndCall(applied);
  return EndCall(Commit());
}

SessionStatus HostSession::ChangeRates(std::span<const Setting> rates) {
  if (!encoder) return Failed(Step::kCommit, KESTREL_ERR_NOT_INITIALIZED);
  for (const Setting& rate : rates) {
    if (rate.row && rate.row->kind == PropertyKind::kRate) continue;
    SessionStatus refused = Failed(Step::kSetting, E_INVALIDARG);
    refused.outcome = Outcome::kRefused;
    refused.setting = rate;
    return refused;
  }
  BeginCall();
  std::erase_if(asked, [](const Setting& s) { return s.row->kind == PropertyKind::kRate; });
  asked.insert(asked.end(), rates.begin(), rates.end());
  // Only the rates are set, so that nothing else counts as changed.
  int changed = 0;
  SessionStatus applied = Apply(true, true, OnRefusal::kStop, &changed);
  if (!applied.Ok()) return EndCall(applied);
  return EndCall(changed ? Commit() : SessionStatus{});
}

SessionStatus HostSession::RequestKeyFrame() {
  if (!encoder || !started) return {};
  // A library of version 0.2 on takes the request for the next frame taken,
  // with no commit and no drain.
  for (const PropertyRow& row : kPropertyTable) {
    int32_t one = 1;
    if (row.request && encoder->SetProperty(row.key, &one) == S_OK) return {};
  }
  // The next frame of a pipeline just opened is an IDR picture already.
  if (sinceOpen == 0) return {};
  // The interface of version 0.1 has no key frame request: a reopened
  // pipeline starts with one, so the commit of the values in force (a
  // drain and a reopen) makes the next frame taken a key frame.
  BeginCall();
  SessionStatus status = Rebuilt(Step::kCommit, encoder->CommitProperties());
  sinceOpen = 0;
  return EndCall(status);
}

void HostSession::OnBufferRequest(void* context, uint8_t** buffer) {
  *buffer = static_cast<HostSession*>(context)->outputBuffer.data();
}

void HostSession::OnOutput(void* context, uint8_t* buffer, const OutputFormatInfo*, uint32_t length,
                           int64_t timeStamp, int32_t userValue) {
  HostSession* self = static_cast<HostSession*>(context);
  if (buffer != self->outputBuffer.data() || length > self->outputBuffer.size()) {
    self->strayDelivery = true;
    self->strayLength = length;
    return;
  }
  const CodedFrame frame{buffer,    length,          timeStamp,
                         userValue, self->delivered, std::max<int64_t>(self->taken - self->delivered, 0)};
  self->delivered++;
  if (!self->sink->TakeFrame(frame)) self->hostStopped = true;
}

}  // namespace kestrel_client
