// The state behind the test controls of d3d_control.h: the stand-in objects
// report here (platform/d3d/standin_state.h) in test programs.
#include "tests/support/d3d_control.h"

#include <mutex>

namespace d3dstandin {
namespace {

// Count serves as the array size, so it must stay greater than every enumerator used as an index.
constexpr int kCalls = static_cast<int>(Call::Count);
constexpr int kKinds = static_cast<int>(Kind::Count);

// Process-wide on purpose: a test reaches objects the code under test made.
struct State {
  std::mutex mutex;
  unsigned calls[kCalls] = {};
  // Kept apart from failAfter because a threshold of 0 is meaningful: it fails every call,
  // including the first.
  bool failing[kCalls] = {};
  // An absolute value of the matching calls counter, not a number of calls still to go.
  unsigned failAfter[kCalls] = {};
  UINT forcedPitch = 0;
  bool decoderSurfacesRefused = false;
  unsigned live[kKinds] = {};
  unsigned locked = 0;
  unsigned handles = 0;
  UINT sdkVersion = 0;
  POINT windowPoint = {};
  HWND window = nullptr;
  DeviceRequest device = {};
  SurfaceRequest surface = {};
  IID serviceId = {};
  IDirect3DDevice9* resetDevice = nullptr;
  UINT resetToken = 0;
};

// The function-local static is built on first use, in a thread-safe way, so even an object created
// during static initialisation finds the state ready.
State& Shared() {
  static State state;
  return state;
}

}  // namespace

void ObjectBorn(Kind kind) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.live[static_cast<int>(kind)];
}

void ObjectDied(Kind kind) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.live[static_cast<int>(kind)];
}

// Counts the call and tells the caller whether to fail it, comparing the count from before this
// call. With 2 calls made, FailCall(call, 1) sets the threshold to 3: the third call sees 2 and
// passes, the fourth sees 3 and fails, as do those after it.
bool Enter(Call call) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  int i = static_cast<int>(call);
  unsigned made = s.calls[i]++;
  return s.failing[i] && made >= s.failAfter[i];
}

UINT PitchFor(UINT rowBytes) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.forcedPitch) return s.forcedPitch;
  // Adding 63 and clearing the low six bits rounds up to a multiple of 64: 100 becomes 163 and
  // then 128, while 128 becomes 191 and returns to 128.
  return (rowBytes + 63) & ~63u;
}

// The counter is unsigned, so every unlock reported here must follow a reported lock, or the count
// wraps to a huge number.
void SurfaceLockChanged(bool locked) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (locked)
    ++s.locked;
  else
    --s.locked;
}

// A negative delta works on the unsigned counter because the addition is modular: 3 plus -1 gives
// 2.
void HandlesChanged(int delta) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.handles += delta;
}

void RecordSdkVersion(UINT version) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sdkVersion = version;
}

void RecordWindowPoint(POINT point, HWND window) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.windowPoint = point;
  s.window = window;
}

void RecordDeviceRequest(const DeviceRequest& request) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.device = request;
}

void RecordSurfaceRequest(const SurfaceRequest& request) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.surface = request;
}

void RecordServiceId(const IID& id) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.serviceId = id;
}

void RecordReset(IDirect3DDevice9* device, UINT token) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.resetDevice = device;
  s.resetToken = token;
}

// The skip is added to the calls already counted, so earlier traffic does not use it up. A second
// request for the same call replaces the first.
void FailCall(Call call, unsigned skip) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  int i = static_cast<int>(call);
  s.failing[i] = true;
  s.failAfter[i] = s.calls[i] + skip;
}

void RefuseDecoderSurfaces() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.decoderSurfacesRefused = true;
}

bool DecoderSurfacesRefused() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.decoderSurfacesRefused;
}

void ForcePitch(UINT pitch) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.forcedPitch = pitch;
}

// The live, locked and handle counts stay because the objects behind them may outlive a reset. The
// recorded requests stay too, so a Last... getter can still return a value from before it.
void Reset() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (int i = 0; i < kCalls; ++i) {
    s.calls[i] = 0;
    s.failing[i] = false;
    s.failAfter[i] = 0;
  }
  s.forcedPitch = 0;
  s.decoderSurfacesRefused = false;
}

// One recorded field, read under the state's lock.
template <typename T>
T Read(T State::*field) {
  // The return value is copied out before the lock is released. The mutex is not recursive, so a
  // function already holding it must not call this.
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.*field;
}

unsigned Calls(Call call) {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls[static_cast<int>(call)];
}

unsigned LiveObjects() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  unsigned total = 0;
  for (unsigned count : s.live) total += count;
  return total;
}

unsigned LiveSurfaces() {
  State& s = Shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.live[static_cast<int>(Kind::Surface)];
}

unsigned LockedSurfaces() {
  return Read(&State::locked);
}

unsigned OpenHandles() {
  return Read(&State::handles);
}

SurfaceRequest LastSurfaceRequest() {
  return Read(&State::surface);
}

DeviceRequest LastDeviceRequest() {
  return Read(&State::device);
}

UINT LastSdkVersion() {
  return Read(&State::sdkVersion);
}

POINT LastWindowPoint() {
  return Read(&State::windowPoint);
}

HWND DesktopWindow() {
  return Read(&State::window);
}

IID LastServiceId() {
  return Read(&State::serviceId);
}

UINT LastResetToken() {
  return Read(&State::resetToken);
}

IDirect3DDevice9* LastResetDevice() {
  return Read(&State::resetDevice);
}

}  // namespace d3dstandin
