/*
 * Implements the MFX entry points and the VA display hooks in memory, so that encoder code can be
 * driven through chosen outcomes without a device. Each MFX entry point takes the one mutex and
 * passes through Enter, which counts and logs the call and picks its scripted or default status.
 * Most then check the session and arguments and, unless the status is an error, act on the Session
 * kept in the shared State. Frames move from Accept into the session's queue and out through
 * WriteFrame as tagged bytes that ParseFrame can read back. Tests set the outcomes through the
 * setters in fakemfx, read the records afterwards, and call Reset to start from a fresh State.
 */
#include "tests/fake_mfx/fake_mfx.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "platform/hardware_device.h"
#include "platform/va_display.h"

namespace fakemfx {
namespace {

// Sizes the per-function tables below, so Count has to stay the last enumerator of Fn.
constexpr int kFnCount = static_cast<int>(Fn::Count);
constexpr mfxU32 kTagLength = 8;  // "KFRM" + 32-bit frame number

// Indexed by the value of Fn, so the order has to follow the enumerators. A missing entry at the
// end would still compile and leave a null pointer for Name to return.
const char* const kNames[kFnCount] = {
    "MFXInit",
    "MFXInitEx",
    "MFXClose",
    "MFXQueryIMPL",
    "MFXQueryVersion",
    "MFXJoinSession",
    "MFXDisjoinSession",
    "MFXCloneSession",
    "MFXSetPriority",
    "MFXGetPriority",
    "MFXVideoCORE_SetFrameAllocator",
    "MFXVideoCORE_SetHandle",
    "MFXVideoCORE_GetHandle",
    "MFXVideoCORE_QueryPlatform",
    "MFXVideoCORE_SyncOperation",
    "MFXMemory_GetSurfaceForEncode",
    "MFXMemory_GetSurfaceForDecode",
    "MFXMemory_GetSurfaceForVPP",
    "MFXMemory_GetSurfaceForVPPOut",
    "MFXVideoENCODE_Query",
    "MFXVideoENCODE_QueryIOSurf",
    "MFXVideoENCODE_Init",
    "MFXVideoENCODE_Reset",
    "MFXVideoENCODE_Close",
    "MFXVideoENCODE_GetVideoParam",
    "MFXVideoENCODE_GetEncodeStat",
    "MFXVideoENCODE_EncodeFrameAsync",
    "vaInitialize",
    "vaTerminate",
};

// One input waiting in the encoder. The number comes from a counter shared by all sessions, so it
// tells the order of acceptance across the whole run since Reset.
struct Frame {
  int number;
  mfxU64 timeStamp;
  mfxFrameSurface1* surface;  // Locked raised while the frame is queued
};

// An extra hold on a surface, on top of the one its queued frame has. It outlives the output of
// the frame, the way an encoder keeps a reference picture.
struct SurfaceLock {
  mfxSession session;
  mfxFrameSurface1* surface;
  int remaining;  // further calls until release; negative: until released
};

// What one open session remembers. The encoder part (param, queue, syncPoints, emitted) has
// meaning while encoderReady is set; the handle part is independent of it and survives a close of
// the encoder.
struct Session {
  mfxIMPL impl = MFX_IMPL_SOFTWARE;
  mfxVersion version = {};
  bool encoderReady = false;
  mfxVideoParam param = {};
  std::deque<Frame> queue;
  std::set<mfxSyncPoint> syncPoints;
  bool hasHandle = false;
  mfxHandleType handleType = static_cast<mfxHandleType>(0);
  mfxHDL handle = nullptr;
  int emitted = 0;
};

// Everything the fake knows, in one object, so that Reset can replace it by a single assignment. A
// new member needs an initialiser here or in the constructor, or it would hold garbage after a
// Reset.
struct State {
  std::deque<mfxStatus> scripts[kFnCount];
  mfxStatus defaults[kFnCount];
  int calls[kFnCount];
  std::vector<Fn> log;

  bool hardwareAvailable = false;
  mfxU16 suggestedSurfaces = 3;
  mfxU16 bufferSizeInKB = 0;
  mfxU16 brcParamMultiplier = 0;
  // By default a frame is just its tag, the shortest output ParseFrame accepts.
  mfxU32 frameSize = kTagLength;
  mfxU32 fillerBytes = 0;
  // lockCount is how many of the next accepted surfaces get an extra hold, lockHold how many
  // further calls each such hold lasts.
  int lockCount = 0;
  int lockHold = 0;
  std::vector<SurfaceLock> locks;

  mfxIMPL lastInitImpl = 0;
  std::vector<mfxIMPL> initLog;
  mfxVersion lastInitVersion = {};
  mfxVideoParam lastInitParam = {};
  mfxVideoParam lastResetParam = {};
  mfxVideoParam lastQueryIOSurfParam = {};
  mfxHandleType lastHandleType = static_cast<mfxHandleType>(0);
  mfxHDL lastHandle = nullptr;
  mfxFrameAllocator* lastAllocator = nullptr;
  std::vector<SyncCall> syncLog;
  std::vector<EncodeCall> encodeLog;

  std::set<void*> vaDisplays;
  uintptr_t vaDisplaysMade = 0;
  std::string lastVaNode;
  void* lastVaDisplay = nullptr;

  std::map<mfxSession, Session> sessions;
  uintptr_t sessionsMade = 0;
  uintptr_t syncPointsMade = 0;
  int framesAccepted = 0;

  State() {
    for (int i = 0; i < kFnCount; ++i) {
      calls[i] = 0;
      defaults[i] = MFX_ERR_NONE;
    }
    // These entry points answer "unsupported" unless a test scripts them or changes their default,
    // so an unexpected use shows up as an error.
    const Fn unused[] = {Fn::JoinSession,         Fn::DisjoinSession,      Fn::CloneSession,
                         Fn::SetPriority,         Fn::GetPriority,         Fn::QueryPlatform,
                         Fn::GetSurfaceForEncode, Fn::GetSurfaceForDecode, Fn::GetSurfaceForVPP,
                         Fn::GetSurfaceForVPPOut};
    for (Fn fn : unused) defaults[static_cast<int>(fn)] = MFX_ERR_UNSUPPORTED;
  }
};

// Guards state. The helpers in this namespace expect it to be held already, and it is not
// recursive: a public function that called another public one would deadlock.
std::mutex stateMutex;
State* state = new State;  // never destroyed: entry points may run at exit

// Counts and logs the call and takes its scripted status.
mfxStatus Enter(Fn fn) {
  const int index = static_cast<int>(fn);
  ++state->calls[index];
  state->log.push_back(fn);
  // A script is used up one status per call, then the default applies again. With one failure
  // scripted for EncodeClose, the first close takes it and the second gets MFX_ERR_NONE.
  std::deque<mfxStatus>& queue = state->scripts[index];
  if (queue.empty()) return state->defaults[index];
  const mfxStatus status = queue.front();
  queue.pop_front();
  return status;
}

// Null for an unknown or closed session. The pointer stays good while other sessions come and go,
// since map nodes do not move, but not past the erase of its own entry.
Session* Find(mfxSession session) {
  auto found = state->sessions.find(session);
  return found == state->sessions.end() ? nullptr : &found->second;
}

// Stops at zero, because Locked is unsigned and one decrement too many would wrap and make the
// surface look busy for good.
void Unlock(mfxFrameSurface1* surface) {
  if (surface && surface->Data.Locked > 0) --surface->Data.Locked;
}

// One further call of EncodeFrameAsync or SyncOperation has happened.
void TickLocks() {
  auto& locks = state->locks;
  for (auto it = locks.begin(); it != locks.end();) {
    // The count is tested before it is lowered, so a hold that starts at zero or below is left
    // alone here and ends with ReleaseSurfaces or the close of the encoder. A hold of 2 ends on
    // the second tick.
    if (it->remaining > 0 && --it->remaining == 0) {
      Unlock(it->surface);
      it = locks.erase(it);
    } else {
      ++it;
    }
  }
}

// The encoder of the session lets go of everything it holds.
void CloseEncoder(mfxSession session, Session& s) {
  // A queued surface may carry two holds, one for its place in the queue and one from
  // LockSurfaces. This loop drops the first kind, the loop over locks the second, so Locked falls
  // from 2 to 0.
  for (const Frame& frame : s.queue) Unlock(frame.surface);
  s.queue.clear();
  s.syncPoints.clear();
  s.encoderReady = false;
  // The list is shared by all sessions, so entries of other sessions have to be stepped over.
  auto& locks = state->locks;
  for (auto it = locks.begin(); it != locks.end();) {
    if (it->session == session) {
      Unlock(it->surface);
      it = locks.erase(it);
    } else {
      ++it;
    }
  }
}

bool IsHardware(mfxIMPL impl) {
  // Strips the flags that name the access path, so a hardware value combined with a VIA flag still
  // compares equal to its base type.
  const mfxIMPL base = MFX_IMPL_BASETYPE(impl);
  return base == MFX_IMPL_HARDWARE || base == MFX_IMPL_HARDWARE_ANY || base == MFX_IMPL_HARDWARE2 ||
         base == MFX_IMPL_HARDWARE3 || base == MFX_IMPL_HARDWARE4;
}

// Common end of MFXInit and MFXInitEx. The request is recorded before any check, so InitLog also
// shows attempts that were refused.
mfxStatus OpenSession(mfxStatus status, mfxIMPL impl, const mfxVersion* version, mfxSession* session) {
  state->lastInitImpl = impl;
  state->initLog.push_back(impl);
  state->lastInitVersion = version ? *version : mfxVersion{};
  if (!session) return MFX_ERR_NULL_PTR;
  // Errors are negative and warnings positive in this API. A scripted warning therefore still
  // opens the session and is handed back at the end, as in the other entry points.
  if (status < MFX_ERR_NONE) return status;
  const mfxIMPL base = MFX_IMPL_BASETYPE(impl);
  mfxIMPL resolved = base;
  if (IsHardware(impl)) {
    if (!state->hardwareAvailable) return MFX_ERR_UNSUPPORTED;
  } else if (base == MFX_IMPL_AUTO || base == MFX_IMPL_AUTO_ANY) {
    // An automatic choice does not fail without hardware; it falls back to software, and
    // MFXQueryIMPL reports which one was taken.
    resolved = state->hardwareAvailable ? MFX_IMPL_HARDWARE : MFX_IMPL_SOFTWARE;
  } else if (base != MFX_IMPL_SOFTWARE) {
    return MFX_ERR_UNSUPPORTED;
  }
  // Handles are never dereferenced, so plain distinct values serve; they are
  // never reused, which makes a stale handle an unknown one.
  ++state->sessionsMade;
  // The counter was raised first, so the first session gets 0x5e550010 and the second 0x5e550020;
  // neither can be null.
  const mfxSession handle = reinterpret_cast<mfxSession>(0x5e550000u + state->sessionsMade * 16);
  Session& s = state->sessions[handle];
  s.impl = resolved;
  s.version = version ? *version : mfxVersion{};
  *session = handle;
  return status;
}

void WriteFrame(mfxBitstream* bs, const Frame& frame) {
  // Output is appended behind what the bitstream already holds. The caller must have asked HasRoom
  // first, as nothing here looks at MaxLength.
  mfxU8* out = bs->Data + bs->DataOffset + bs->DataLength;
  const mfxU8 tag[kTagLength] = {'K',
                                 'F',
                                 'R',
                                 'M',
                                 static_cast<mfxU8>(frame.number),
                                 static_cast<mfxU8>(frame.number >> 8),
                                 static_cast<mfxU8>(frame.number >> 16),
                                 static_cast<mfxU8>(frame.number >> 24)};
  // The number is stored low byte first: frame 258 gives K F R M 02 01 00 00. Bytes past the tag
  // hold the low byte of number + index, here 0x0A at index 8. A frame size below 8 cuts the tag
  // short.
  for (mfxU32 i = 0; i < state->frameSize; ++i) {
    out[i] = i < kTagLength ? tag[i] : static_cast<mfxU8>(frame.number + i);
  }
  bs->DataLength += state->frameSize;
  if (state->fillerBytes) {
    // A filler data NAL unit: four-byte start code, type 12, 0xFF, stop bit.
    mfxU8* filler = out + state->frameSize;
    // At least 6, by SetFillerBytes, which the fixed bytes need. For 6 the unit is 00 00 00 01 0C
    // 80, with no 0xFF left between type and stop bit.
    const mfxU32 n = state->fillerBytes;
    memset(filler, 0xFF, n);
    filler[0] = filler[1] = filler[2] = 0;
    filler[3] = 1;
    filler[4] = 12;
    filler[n - 1] = 0x80;
    bs->DataLength += n;
  }
  bs->TimeStamp = frame.timeStamp;
}

bool HasRoom(const mfxBitstream* bs) {
  // With nothing to write even a bitstream without a buffer will do.
  if (state->frameSize + state->fillerBytes == 0) return true;
  if (!bs->Data) return false;
  // Added up in 64 bits, so large 32-bit offsets and sizes cannot wrap to a small sum that seems
  // to fit.
  const mfxU64 end =
      static_cast<mfxU64>(bs->DataOffset) + bs->DataLength + state->frameSize + state->fillerBytes;
  return end <= bs->MaxLength;
}

void Accept(mfxSession session, Session& s, mfxFrameSurface1* surface) {
  // The time stamp is copied now, so the caller may change the surface's stamp later without
  // altering the output.
  s.queue.push_back(Frame{state->framesAccepted++, surface->Data.TimeStamp, surface});
  ++surface->Data.Locked;
  // Counts surfaces accepted, not calls made: a refused frame leaves the remaining count as it
  // was.
  if (state->lockCount > 0) {
    --state->lockCount;
    ++surface->Data.Locked;
    state->locks.push_back(SurfaceLock{session, surface, state->lockHold});
  }
}

// Decides the outcome of one submission. With MORE_DATA scripted once, the first surface is queued
// as frame 0 and gives no output; the second is queued as frame 1 and frame 0 comes out. A call
// without a surface then returns frame 1, and the next one MFX_ERR_MORE_DATA.
mfxStatus Encode(mfxStatus status, mfxSession session, mfxFrameSurface1* surface, mfxBitstream* bs,
                 mfxSyncPoint* syncp, EncodeCall& call) {
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (!s->encoderReady) return MFX_ERR_NOT_INITIALIZED;
  if (!bs || !syncp) return MFX_ERR_NULL_PTR;
  // Must come before the general error test: here "more data" means that the surface was taken and
  // is being held back, while the other errors leave it with the caller.
  if (status == MFX_ERR_MORE_DATA) {
    if (surface) Accept(session, *s, surface);
    return status;
  }
  // Device busy is a positive status, yet nothing was taken, so it is turned away with the errors
  // and the caller can submit the same surface again.
  if (status < MFX_ERR_NONE || status == MFX_WRN_DEVICE_BUSY) return status;
  // A null surface asks for the buffered frames; an empty queue ends the draining.
  if (!surface && s->queue.empty()) return MFX_ERR_MORE_DATA;
  // Tested before Accept, so after enlarging its buffer the caller can resend the same surface
  // without queueing it twice.
  if (!HasRoom(bs)) return MFX_ERR_NOT_ENOUGH_BUFFER;
  if (surface) Accept(session, *s, surface);
  // The oldest frame comes out, which need not be the one just accepted. The queue is not empty
  // here: either a surface was added or the drain test found one waiting.
  const Frame frame = s->queue.front();
  s->queue.pop_front();
  // Gives up the hold of the queue only; one added through LockSurfaces stays until its own count
  // runs out.
  Unlock(frame.surface);
  WriteFrame(bs, frame);
  ++s->emitted;
  ++state->syncPointsMade;
  const mfxSyncPoint point = reinterpret_cast<mfxSyncPoint>(0x5c000000u + state->syncPointsMade * 16);
  // Stays in the set until the encoder closes, so the same point can be synchronised more than
  // once.
  s->syncPoints.insert(point);
  *syncp = point;
  // Filled in only when a frame came out; other calls keep the null point and the frame number -1
  // in the log.
  call.syncPoint = point;
  call.frameNumber = frame.number;
  return status;
}

}  // namespace

const char* Name(Fn fn) {
  const int index = static_cast<int>(fn);
  return index >= 0 && index < kFnCount ? kNames[index] : "?";
}

// Also forgets open sessions and held surfaces without lowering Locked on them, and restarts the
// handle and frame numbering.
void Reset() {
  std::lock_guard<std::mutex> guard(stateMutex);
  *state = State();
}

void Script(Fn fn, std::initializer_list<mfxStatus> statuses) {
  std::lock_guard<std::mutex> guard(stateMutex);
  auto& queue = state->scripts[static_cast<int>(fn)];
  // Appended behind statuses not used yet, so two calls of Script run one after the other.
  queue.insert(queue.end(), statuses.begin(), statuses.end());
}

void SetDefault(Fn fn, mfxStatus status) {
  std::lock_guard<std::mutex> guard(stateMutex);
  state->defaults[static_cast<int>(fn)] = status;
}

int Calls(Fn fn) {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->calls[static_cast<int>(fn)];
}

std::vector<Fn> CallLog() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->log;
}

void SetHardwareAvailable(bool available) {
  std::lock_guard<std::mutex> guard(stateMutex);
  state->hardwareAvailable = available;
}

void SetSuggestedSurfaces(mfxU16 count) {
  std::lock_guard<std::mutex> guard(stateMutex);
  state->suggestedSurfaces = count;
}

void SetBufferSizeInKB(mfxU16 kilobytes) {
  std::lock_guard<std::mutex> guard(stateMutex);
  state->bufferSizeInKB = kilobytes;
}

void SetBrcParamMultiplier(mfxU16 multiplier) {
  std::lock_guard<std::mutex> guard(stateMutex);
  state->brcParamMultiplier = multiplier;
}

void SetFrameSize(mfxU32 bytes) {
  std::lock_guard<std::mutex> guard(stateMutex);
  state->frameSize = bytes;
}

void SetFillerBytes(mfxU32 bytes) {
  std::lock_guard<std::mutex> guard(stateMutex);
  // Zero switches the filler off. Other sizes are raised to 6, room for the four-byte start code,
  // the type and the stop bit: 3 becomes 6, 20 stays 20.
  state->fillerBytes = bytes == 0 ? 0 : std::max<mfxU32>(bytes, 6);
}

mfxU32 FrameSize() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->frameSize;
}

// With (2, 3) the next two accepted surfaces stay locked until the third later call of
// EncodeFrameAsync or SyncOperation. The accepting call does not count, as it ticks before it
// accepts. Holds already in place keep their old count.
void LockSurfaces(int count, int holdCalls) {
  std::lock_guard<std::mutex> guard(stateMutex);
  state->lockCount = count;
  state->lockHold = holdCalls;
}

// Ends the extra holds of all sessions at once. Surfaces still queued keep the lock of their queue
// entry.
void ReleaseSurfaces() {
  std::lock_guard<std::mutex> guard(stateMutex);
  for (const SurfaceLock& lock : state->locks) Unlock(lock.surface);
  state->locks.clear();
}

mfxIMPL LastInitImpl() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastInitImpl;
}

std::vector<mfxIMPL> InitLog() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->initLog;
}

mfxVersion LastInitVersion() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastInitVersion;
}

mfxVideoParam LastInitParam() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastInitParam;
}

mfxVideoParam LastResetParam() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastResetParam;
}

mfxVideoParam LastQueryIOSurfParam() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastQueryIOSurfParam;
}

mfxHandleType LastHandleType() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastHandleType;
}

mfxHDL LastHandle() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastHandle;
}

mfxFrameAllocator* LastAllocator() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastAllocator;
}

std::vector<SyncCall> SyncLog() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->syncLog;
}

std::vector<EncodeCall> EncodeLog() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->encodeLog;
}

int OpenSessions() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return static_cast<int>(state->sessions.size());
}

// Inputs accepted but not yet put out, summed over the open sessions.
int BufferedFrames() {
  std::lock_guard<std::mutex> guard(stateMutex);
  size_t count = 0;
  for (const auto& entry : state->sessions) count += entry.second.queue.size();
  return static_cast<int>(count);
}

// The reverse of the tag in WriteFrame: bytes 02 01 00 00 give 2 + 256 = 258. Only the start is
// examined, so longer frames and filler behind them do not matter, and frameNumber may be null.
bool ParseFrame(const mfxU8* data, mfxU32 length, mfxU32* frameNumber) {
  if (!data || length < kTagLength || memcmp(data, "KFRM", 4) != 0) return false;
  if (frameNumber) {
    *frameNumber = static_cast<mfxU32>(data[4]) | static_cast<mfxU32>(data[5]) << 8 |
                   static_cast<mfxU32>(data[6]) << 16 | static_cast<mfxU32>(data[7]) << 24;
  }
  return true;
}

int OpenVaDisplays() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return static_cast<int>(state->vaDisplays.size());
}

std::string LastVaNode() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastVaNode;
}

mfxHDL LastVaDisplay() {
  std::lock_guard<std::mutex> guard(stateMutex);
  return state->lastVaDisplay;
}

}  // namespace fakemfx

// The scripted machine always has a device; SetHardwareAvailable decides
// whether a hardware session opens on it.
bool PlatformHardwareDevice(std::string* renderNode) {
  if (renderNode) *renderNode = fakemfx::kFakeRenderNode;
  return true;
}

bool PlatformOpenVaDisplay(const char* node, VaDisplayParts* parts) {
  std::lock_guard<std::mutex> guard(fakemfx::stateMutex);
  fakemfx::State* state = fakemfx::state;
  // A scripted failure leaves before anything is recorded or written to parts, so LastVaNode still
  // names the last display that opened.
  if (fakemfx::Enter(fakemfx::Fn::VaOpenDisplay) < MFX_ERR_NONE) return false;
  void* display = reinterpret_cast<void*>(0xda000000u + ++state->vaDisplaysMade * 16);
  state->vaDisplays.insert(display);
  state->lastVaNode = node ? node : "";
  state->lastVaDisplay = display;
  parts->display = display;
  // The first display gets 1001. It is a plain number to tell displays apart, not a descriptor
  // that was opened, so it must not be passed to close.
  parts->descriptor = 1000 + static_cast<int>(state->vaDisplaysMade);
  return true;
}

void PlatformCloseVaDisplay(VaDisplayParts* parts) {
  std::lock_guard<std::mutex> guard(fakemfx::stateMutex);
  (void)fakemfx::Enter(fakemfx::Fn::VaCloseDisplay);
  // The display goes whatever status was scripted, since this function has no way to report one.
  // Erasing one that is not in the set does nothing.
  fakemfx::state->vaDisplays.erase(parts->display);
}

using fakemfx::Fn;
using fakemfx::Session;

namespace {
using Guard = std::lock_guard<std::mutex>;
using fakemfx::Enter;
using fakemfx::Find;
using fakemfx::state;
using fakemfx::stateMutex;
}  // namespace

extern "C" {

mfxStatus MFX_CDECL MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
  Guard guard(stateMutex);
  return fakemfx::OpenSession(Enter(Fn::Init), impl, ver, session);
}

mfxStatus MFX_CDECL MFXInitEx(mfxInitParam par, mfxSession* session) {
  Guard guard(stateMutex);
  return fakemfx::OpenSession(Enter(Fn::InitEx), par.Implementation, &par.Version, session);
}

// A scripted error leaves the session open, and OpenSessions goes on counting it.
mfxStatus MFX_CDECL MFXClose(mfxSession session) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::Close);
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (status < MFX_ERR_NONE) return status;
  // Has to precede the erase, because s refers to the map entry and the surfaces are reached
  // through its queue.
  fakemfx::CloseEncoder(session, *s);
  state->sessions.erase(session);
  return status;
}

mfxStatus MFX_CDECL MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
  Guard guard(stateMutex);
  // Taken before the arguments are checked, here and in the other entry points, so a call with a
  // bad handle is still counted and uses up a scripted status.
  const mfxStatus status = Enter(Fn::QueryIMPL);
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (!impl) return MFX_ERR_NULL_PTR;
  if (status >= MFX_ERR_NONE) *impl = s->impl;
  return status;
}

mfxStatus MFX_CDECL MFXQueryVersion(mfxSession session, mfxVersion* version) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::QueryVersion);
  if (!Find(session)) return MFX_ERR_INVALID_HANDLE;
  if (!version) return MFX_ERR_NULL_PTR;
  if (status >= MFX_ERR_NONE) {
    // Reports 1.35 whatever version the session was opened with.
    version->Major = 1;
    version->Minor = 35;
  }
  return status;
}

mfxStatus MFX_CDECL MFXJoinSession(mfxSession, mfxSession) {
  Guard guard(stateMutex);
  return Enter(Fn::JoinSession);
}

mfxStatus MFX_CDECL MFXDisjoinSession(mfxSession) {
  Guard guard(stateMutex);
  return Enter(Fn::DisjoinSession);
}

mfxStatus MFX_CDECL MFXCloneSession(mfxSession, mfxSession*) {
  Guard guard(stateMutex);
  return Enter(Fn::CloneSession);
}

mfxStatus MFX_CDECL MFXSetPriority(mfxSession, mfxPriority) {
  Guard guard(stateMutex);
  return Enter(Fn::SetPriority);
}

mfxStatus MFX_CDECL MFXGetPriority(mfxSession, mfxPriority*) {
  Guard guard(stateMutex);
  return Enter(Fn::GetPriority);
}

mfxStatus MFX_CDECL MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::SetFrameAllocator);
  // Recorded even if the session is unknown or the status is an error, so LastAllocator tells what
  // was passed, not what was accepted.
  state->lastAllocator = allocator;
  if (!Find(session)) return MFX_ERR_INVALID_HANDLE;
  return status;
}

mfxStatus MFX_CDECL MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::SetHandle);
  state->lastHandleType = type;
  state->lastHandle = hdl;
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (!hdl) return MFX_ERR_NULL_PTR;
  // The session keeps the handle only on success, while LastHandle shows the refused ones too.
  if (status >= MFX_ERR_NONE) {
    s->hasHandle = true;
    s->handleType = type;
    s->handle = hdl;
  }
  return status;
}

mfxStatus MFX_CDECL MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::GetHandle);
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (!hdl) return MFX_ERR_NULL_PTR;
  if (status < MFX_ERR_NONE) return status;
  // One handle is kept per session, so asking for another type than the one set last finds
  // nothing.
  if (!s->hasHandle || s->handleType != type) return MFX_ERR_NOT_FOUND;
  *hdl = s->handle;
  return status;
}

mfxStatus MFX_CDECL MFXVideoCORE_QueryPlatform(mfxSession, mfxPlatform*) {
  Guard guard(stateMutex);
  return Enter(Fn::QueryPlatform);
}

mfxStatus MFX_CDECL MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
  Guard guard(stateMutex);
  mfxStatus status = Enter(Fn::SyncOperation);
  // Time passes for held surfaces on failing calls as well, so a caller that retries will see them
  // released.
  fakemfx::TickLocks();
  Session* s = Find(session);
  // A wrong session or sync point overrides the scripted status, and the log entry below records
  // the status that is really returned.
  if (!s) {
    status = MFX_ERR_INVALID_HANDLE;
  } else if (!syncp) {
    status = MFX_ERR_NULL_PTR;
  } else if (!s->syncPoints.count(syncp)) {
    status = MFX_ERR_INVALID_HANDLE;
  }
  state->syncLog.push_back(fakemfx::SyncCall{session, syncp, wait, status});
  return status;
}

mfxStatus MFX_CDECL MFXMemory_GetSurfaceForEncode(mfxSession, mfxFrameSurface1**) {
  Guard guard(stateMutex);
  return Enter(Fn::GetSurfaceForEncode);
}

mfxStatus MFX_CDECL MFXMemory_GetSurfaceForDecode(mfxSession, mfxFrameSurface1**) {
  Guard guard(stateMutex);
  return Enter(Fn::GetSurfaceForDecode);
}

mfxStatus MFX_CDECL MFXMemory_GetSurfaceForVPP(mfxSession, mfxFrameSurface1**) {
  Guard guard(stateMutex);
  return Enter(Fn::GetSurfaceForVPP);
}

mfxStatus MFX_CDECL MFXMemory_GetSurfaceForVPPOut(mfxSession, mfxFrameSurface1**) {
  Guard guard(stateMutex);
  return Enter(Fn::GetSurfaceForVPPOut);
}

mfxStatus MFX_CDECL MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::EncodeQuery);
  if (!Find(session)) return MFX_ERR_INVALID_HANDLE;
  if (!out) return MFX_ERR_NULL_PTR;
  // Without an input, or with both pointing to the same structure, out is left as it is.
  if (status >= MFX_ERR_NONE && in && in != out) {
    // The list of extension buffers belongs to the caller of out. Copying the whole structure
    // would replace it by the list of in, so it is put aside and restored.
    mfxExtBuffer** ext = out->ExtParam;
    const mfxU16 numExt = out->NumExtParam;
    *out = *in;
    out->ExtParam = ext;
    out->NumExtParam = numExt;
  }
  return status;
}

mfxStatus MFX_CDECL MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                               mfxFrameAllocRequest* request) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::EncodeQueryIOSurf);
  // A shallow copy: its ExtParam still points to the caller's buffers and is good only as long as
  // they are.
  if (par) state->lastQueryIOSurfParam = *par;
  if (!Find(session)) return MFX_ERR_INVALID_HANDLE;
  if (!par || !request) return MFX_ERR_NULL_PTR;
  if (status < MFX_ERR_NONE) return status;
  memset(request, 0, sizeof(*request));
  request->Info = par->mfx.FrameInfo;
  // Minimum and suggestion are the same number, so a test controls the pool size with one setter.
  request->NumFrameMin = state->suggestedSurfaces;
  request->NumFrameSuggested = state->suggestedSurfaces;
  const bool video = (par->IOPattern & MFX_IOPATTERN_IN_VIDEO_MEMORY) != 0;
  request->Type = MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_EXTERNAL_FRAME |
                  (video ? MFX_MEMTYPE_DXVA2_DECODER_TARGET : MFX_MEMTYPE_SYSTEM_MEMORY);
  return status;
}

mfxStatus MFX_CDECL MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::EncodeInit);
  if (par) state->lastInitParam = *par;
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  if (status < MFX_ERR_NONE) return status;
  // A second Init needs a Close first; it leaves the running encoder and its parameters untouched.
  if (s->encoderReady) return MFX_ERR_UNDEFINED_BEHAVIOR;
  s->encoderReady = true;
  s->param = *par;
  // The stored copy must not keep pointers to buffers that may be gone when GetVideoParam reads
  // it.
  s->param.ExtParam = nullptr;
  s->param.NumExtParam = 0;
  s->emitted = 0;
  return status;
}

mfxStatus MFX_CDECL MFXVideoENCODE_Reset(mfxSession session, mfxVideoParam* par) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::EncodeReset);
  if (par) state->lastResetParam = *par;
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  if (!s->encoderReady) return MFX_ERR_NOT_INITIALIZED;
  // Only the parameters change. Queued frames, sync points and the emitted count carry on through
  // a reset.
  if (status >= MFX_ERR_NONE) {
    s->param = *par;
    s->param.ExtParam = nullptr;
    s->param.NumExtParam = 0;
  }
  return status;
}

mfxStatus MFX_CDECL MFXVideoENCODE_Close(mfxSession session) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::EncodeClose);
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  // Comes before the scripted status, so closing an encoder that is not open answers "not
  // initialised" even when another error was scripted, and that entry is used up.
  if (!s->encoderReady) return MFX_ERR_NOT_INITIALIZED;
  // After a scripted error the encoder stays ready with its frames and locks, and can be closed
  // again.
  if (status < MFX_ERR_NONE) return status;
  fakemfx::CloseEncoder(session, *s);
  return status;
}

mfxStatus MFX_CDECL MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::EncodeGetVideoParam);
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (!par) return MFX_ERR_NULL_PTR;
  if (!s->encoderReady) return MFX_ERR_NOT_INITIALIZED;
  if (status < MFX_ERR_NONE) return status;
  mfxExtBuffer** ext = par->ExtParam;
  const mfxU16 numExt = par->NumExtParam;
  *par = s->param;
  par->ExtParam = ext;
  par->NumExtParam = numExt;
  if (state->brcParamMultiplier) par->mfx.BRCParamMultiplier = state->brcParamMultiplier;
  // A size set by the test wins, then the one given at Init or Reset, and last an estimate of 8
  // bytes per pixel. For 320 x 240 that is 614400 bytes, and 614400 / 1000 + 1 = 615.
  if (state->bufferSizeInKB) {
    par->mfx.BufferSizeInKB = state->bufferSizeInKB;
  } else if (!par->mfx.BufferSizeInKB) {
    const mfxU32 bytes =
        static_cast<mfxU32>(s->param.mfx.FrameInfo.Width) * s->param.mfx.FrameInfo.Height * 8;
    // The field has 16 bits; without the cap a very large frame would wrap to a small buffer size.
    par->mfx.BufferSizeInKB = static_cast<mfxU16>(std::min<mfxU32>(bytes / 1000 + 1, 65535));
  }
  return status;
}

mfxStatus MFX_CDECL MFXVideoENCODE_GetEncodeStat(mfxSession session, mfxEncodeStat* stat) {
  Guard guard(stateMutex);
  const mfxStatus status = Enter(Fn::EncodeGetEncodeStat);
  Session* s = Find(session);
  if (!s) return MFX_ERR_INVALID_HANDLE;
  if (!stat) return MFX_ERR_NULL_PTR;
  if (!s->encoderReady) return MFX_ERR_NOT_INITIALIZED;
  if (status >= MFX_ERR_NONE) {
    memset(stat, 0, sizeof(*stat));
    // Frames put out since Init, not frames accepted: those still in the queue are missing from
    // it.
    stat->NumFrame = static_cast<mfxU32>(s->emitted);
  }
  return status;
}

mfxStatus MFX_CDECL MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl,
                                                    mfxFrameSurface1* surface, mfxBitstream* bs,
                                                    mfxSyncPoint* syncp) {
  Guard guard(stateMutex);
  const mfxStatus scripted = Enter(Fn::EncodeFrameAsync);
  // Before Encode, so a hold that ends with this call is already gone when the new surface is
  // judged, and a hold created by this call does not lose a count.
  fakemfx::TickLocks();
  fakemfx::EncodeCall call{
      session, surface, bs, MFX_ERR_NONE, nullptr, -1, ctrl ? ctrl->FrameType : mfxU16(0)};
  // Encode fills in the sync point and frame number of call itself; the entry is logged
  // afterwards, refused calls included.
  call.status = fakemfx::Encode(scripted, session, surface, bs, syncp, call);
  state->encodeLog.push_back(call);
  return call.status;
}

}  // extern "C"
