// A scripted stand-in for the video API dispatcher. Test programs link
// kestrel_fake_mfx instead of libvpl to drive failure paths that a real
// encoder will not produce on demand (a warning from Init, a failing or
// unfinished synchronisation, a busy device, buffering, a full bitstream).
//
// The fake defines every C entry point that MFXVideoSession and
// MFXVideoENCODE of <vpl/mfxvideo++.h> reference. Its state is global and
// guarded by one mutex; call Reset() at the start of every test.
//
// Scripting. Each entry point has a queue of statuses: a call takes the next
// one, or the function's default once the queue is empty. What a status
// means per function:
//   - negative: the call fails with it and changes nothing (no session, no
//     initialised encoder, no frame taken), except that arguments are logged;
//   - MFX_ERR_NONE or a warning: the call does its normal work and returns it.
// EncodeFrameAsync reads a few statuses as behaviours instead:
//   - MFX_ERR_MORE_DATA: the surface is taken and buffered (its Locked count
//     raised) and no sync point is given; a later call emits it;
//   - MFX_WRN_DEVICE_BUSY: nothing is taken, no sync point;
//   - MFX_ERR_NOT_ENOUGH_BUFFER: nothing is taken (the fake also answers this
//     by itself when the frame does not fit behind DataOffset + DataLength).
//
// Default behaviour, enough for a whole pipeline:
//   - MFXInit / MFXInitEx give a distinct non-null session per call. A
//     hardware implementation is refused with MFX_ERR_UNSUPPORTED unless
//     SetHardwareAvailable(true); MFX_IMPL_AUTO resolves to software then.
//     The fake also answers the library's device check
//     (PlatformHardwareDevice) with yes, render node kFakeRenderNode, so the
//     probe always asks it, and stands in the VA display the library opens
//     on that node: each open gives a distinct non-null display (unless its
//     scripted status is negative), each close is logged.
//   - QueryIOSurf copies FrameInfo and suggests SetSuggestedSurfaces() frames
//     (default 3).
//   - Init keeps a copy of the parameters; GetVideoParam returns that copy,
//     with mfx.BufferSizeInKB replaced by SetBufferSizeInKB() when it was set
//     to a non-zero value. When neither Init nor the setting gave one, it
//     reports Width x Height x 8 / 1000, more than the pool's buffer.
//   - EncodeFrameAsync queues the surface (frames leave in input order) and
//     writes the oldest queued frame at bs->Data + DataOffset + DataLength:
//     FrameSize() bytes (default 8), "KFRM" then the frame number as 32-bit
//     little endian (numbers count accepted surfaces from 0 since Reset),
//     then filler; it adds to DataLength, sets bs->TimeStamp to the
//     surface's Data.TimeStamp and returns a non-null sync point unique per
//     call. With a null surface it drains: the oldest buffered frame, or
//     MFX_ERR_MORE_DATA when none is left.
//   - SyncOperation answers its scripted status (default MFX_ERR_NONE) for a
//     sync point this fake handed out on that session (repeated syncs are
//     allowed), MFX_ERR_NULL_PTR for null and MFX_ERR_INVALID_HANDLE for an
//     unknown one; every call is logged with its wait.
//   - Close of the encoder drops the buffered frames and releases the
//     surfaces the fake locked; MFXClose of a session does the same.
// Functions the library does not use (Join, Clone, priorities, platform,
// GetSurfaceFor*) answer MFX_ERR_UNSUPPORTED by default.
#ifndef KESTREL_TESTS_FAKE_MFX_H
#define KESTREL_TESTS_FAKE_MFX_H

#include <vpl/mfxstructures.h>
#include <vpl/mfxvideo.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace fakemfx {

enum class Fn {
  Init,
  InitEx,
  Close,
  QueryIMPL,
  QueryVersion,
  JoinSession,
  DisjoinSession,
  CloneSession,
  SetPriority,
  GetPriority,
  SetFrameAllocator,
  SetHandle,
  GetHandle,
  QueryPlatform,
  SyncOperation,
  GetSurfaceForEncode,
  GetSurfaceForDecode,
  GetSurfaceForVPP,
  GetSurfaceForVPPOut,
  EncodeQuery,
  EncodeQueryIOSurf,
  EncodeInit,
  EncodeReset,
  EncodeClose,
  EncodeGetVideoParam,
  EncodeGetEncodeStat,
  EncodeFrameAsync,
  VaOpenDisplay,  // the library's VA display seam: a negative status opens none
  VaCloseDisplay,
  Count
};

const char* Name(Fn fn);  // the C function's name, e.g. "MFXVideoENCODE_Init"

// Forgets everything: scripts, defaults, counters, logs, sessions, settings.
// Surfaces the fake locked are forgotten without being touched.
void Reset();

// Appends statuses to the queue of fn; each call of fn consumes one.
void Script(Fn fn, std::initializer_list<mfxStatus> statuses);
// Status returned once the queue of fn is empty.
void SetDefault(Fn fn, mfxStatus status);

int Calls(Fn fn);
std::vector<Fn> CallLog();  // every call in order

// Settings (kept until Reset).
void SetHardwareAvailable(bool available);
void SetSuggestedSurfaces(mfxU16 count);
void SetBufferSizeInKB(mfxU16 kilobytes);
void SetBrcParamMultiplier(mfxU16 multiplier);  // GetVideoParam reports it when not 0
void SetFrameSize(mfxU32 bytes);                // 0 gives empty frames
// Every frame written is followed by an Annex B filler data NAL unit of this
// many bytes (at least 6; 0, the default, writes none), as CBR padding is.
void SetFillerBytes(mfxU32 bytes);
mfxU32 FrameSize();
// The surfaces given to the next `count` accepted EncodeFrameAsync calls keep
// Data.Locked raised by one for `holdCalls` further calls of EncodeFrameAsync
// or SyncOperation (any session); a negative holdCalls holds them until
// ReleaseSurfaces, the encoder's Close or MFXClose.
void LockSurfaces(int count, int holdCalls);
void ReleaseSurfaces();  // drops every lock the fake holds (surfaces must be alive)

// Recorded arguments.
struct SyncCall {
  mfxSession session;
  mfxSyncPoint syncPoint;
  mfxU32 wait;
  mfxStatus status;
};
struct EncodeCall {
  mfxSession session;
  mfxFrameSurface1* surface;
  mfxBitstream* bitstream;
  mfxStatus status;
  mfxSyncPoint syncPoint;  // null unless the call gave one
  int frameNumber;         // frame written, -1 when none
  mfxU16 frameType;        // the per-frame control's FrameType, 0 without one
};
mfxIMPL LastInitImpl();
std::vector<mfxIMPL> InitLog();  // the implementation of every session request, in order
mfxVersion LastInitVersion();
mfxVideoParam LastInitParam();   // as given to MFXVideoENCODE_Init
mfxVideoParam LastResetParam();  // as given to MFXVideoENCODE_Reset
mfxVideoParam LastQueryIOSurfParam();
mfxHandleType LastHandleType();
mfxHDL LastHandle();
mfxFrameAllocator* LastAllocator();
std::vector<SyncCall> SyncLog();
std::vector<EncodeCall> EncodeLog();

constexpr const char* kFakeRenderNode = "/dev/dri/renderD128";
int OpenVaDisplays();      // VA displays opened and not yet closed
std::string LastVaNode();  // the node of the last display opened
mfxHDL LastVaDisplay();    // the last display opened

int OpenSessions();    // sessions opened and not yet closed
int BufferedFrames();  // frames taken but not yet emitted, all sessions

// Reads a frame written by the fake; false when it is not one. Frames
// shorter than 8 bytes carry no number.
bool ParseFrame(const mfxU8* data, mfxU32 length, mfxU32* frameNumber);

}  // namespace fakemfx

#endif  // KESTREL_TESTS_FAKE_MFX_H
