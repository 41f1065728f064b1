// The encoder object behind CreateKestrel: one H.264 stream on one video API
// session. It owns everything of an encoding run (session, encoder, surfaces,
// allocator and Direct3D device, tasks) and releases it in a fixed order.
//
// The virtual operations after CKestrel's, the bases' order and the members'
// order are kept, but are not interface: docs/CONTRACT.md ("What layout is
// interface") says why. No thread, no global state: every call runs on the host's
// thread under one of the object's two locks (frameLock before stateLock).
#ifndef KESTREL_ENCODER_INTELKESTREL_H
#define KESTREL_ENCODER_INTELKESTREL_H

#include <stdint.h>
#include <vpl/mfxvideo++.h>

#include <new>
#include <string>

#include "Kestrel.h"
#include "config/h264_encoder_config.h"
#include "config/pt_config.h"
#include "encoder/params.h"
#include "encoder/stamp_ring.h"
#include "encoder/task.h"
#include "platform/d3d.h"
#include "platform/trace.h"
#include "platform/va_display.h"
#include "platform/win32.h"

class BaseFrameAllocator;
struct mfxAllocatorParams;

class CIntelKestrel : public CKestrel, public CPTConfig {
 public:
  explicit CIntelKestrel(int32_t codecSelector);
  CIntelKestrel(const CIntelKestrel&) = delete;
  CIntelKestrel& operator=(const CIntelKestrel&) = delete;

#ifdef KESTREL_DELETING_DESTRUCTOR
  // CKestrel, slot 0: runs the destructor and, with flag bit 0, gives the
  // memory back to the library's heap.
  void* DeletingDestructor(unsigned int flags) override;
#endif

  // CKestrel, slots 1 to 13. Called from inside one of the object's own
  // callbacks, each is either carried out or refused with a status that says
  // so and nothing changed (docs/CONTRACT.md has the table; Kestrel.h the
  // short form, next to the callbacks).
  [[nodiscard]] HRESULT SetInputFormat(const FrameFormat* format) override;
  [[nodiscard]] HRESULT GetInfo(int32_t* first, int32_t* second) override;
  [[nodiscard]] HRESULT SetProperty(const GUID* key, const int32_t* value) override;
  [[nodiscard]] HRESULT GetProperty(const GUID* key, int32_t* value) override;
  [[nodiscard]] HRESULT GetPropertyDefault(const GUID* key, int32_t* value) override;
  [[nodiscard]] HRESULT ResetProperties() override;
  [[nodiscard]] HRESULT CommitProperties() override;
  [[nodiscard]] HRESULT SetBufferCallback(void* context, BufferRequestCallback fn) override;
  [[nodiscard]] HRESULT SetOutputCallback(void* context, OutputCallback fn) override;
  [[nodiscard]] HRESULT Start() override;
  [[nodiscard]] HRESULT Stop() override;
  [[nodiscard]] HRESULT EncodeFrame(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize,
                                    int64_t timeStamp, int32_t userValue) override;
  [[nodiscard]] HRESULT Flush() override;

  // The object's own operations, which follow CKestrel's in the table.
  [[nodiscard]] virtual mfxStatus CreateAllocator();
  virtual void DeleteAllocator();
  [[nodiscard]] virtual mfxStatus CreateVideoDevice();
  virtual void DeleteVideoDevice();
  [[nodiscard]] virtual mfxStatus AllocateSurfaces();
  virtual void FreeSurfaces();
  [[nodiscard]] virtual mfxStatus ResetVideoDevice();
  [[nodiscard]] virtual mfxStatus ResetEncoder();

  // Declared after the object's own operations: where slot 0 is not a
  // destructor, g++ gives this one (an overrider of the property store's)
  // entries of its own in the table, and they go after them.
  ~CIntelKestrel() override;

  // The property store's decisions.
  [[nodiscard]] HRESULT Validate(const GUID* key, const VARIANT* value) override;
  [[nodiscard]] HRESULT IsSupported(const GUID* key) override;
  [[nodiscard]] HRESULT Apply() override;

  // What a format change or a commit on a running encoder answers when the
  // old encoder failed in the drain and frames it had accepted went with it;
  // the new settings are in force all the same.
  static constexpr mfxStatus kRebuildLostFrames = MFX_ERR_ABORTED;

  // Every way of destroying the object ends here: DeleteKestrel, a C++
  // host's own delete (the virtual destructor dispatches to it without
  // running the destructor first) and, on Windows, slot 0 with flag bit 0.
  // From inside one of the object's callbacks the call that ran the callback
  // still uses the object (its locks, task pool and memory), so nothing is
  // destroyed then: the outermost such call destroys and frees the object as
  // it returns, and no callback reaches the host in between.
  static void operator delete(CIntelKestrel* object, std::destroying_delete_t);
  // The memory is the library's heap; the two plain deletes give it back
  // when a constructor throws (no object was made then).
  static void* operator new(size_t size) {
    return ::operator new(size);
  }
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return ::operator new(size, std::nothrow);
  }
  static void operator delete(void* memory) noexcept {
    ::operator delete(memory);
  }
  static void operator delete(void* memory, const std::nothrow_t&) noexcept {
    ::operator delete(memory);
  }

  // False when a part of the object could not be built (no memory); the
  // factory then gives the object back and answers null.
  bool Built() const;

  // The lowest index whose surface the encoder does not hold, or 0xFFFF.
  static mfxU16 FindUnlockedSurface(mfxFrameSurface1* surfaces, mfxU16 count);

 protected:
  [[nodiscard]] mfxStatus OpenPipeline();
  // Everything back, in the fixed order. Answers the first failure the video
  // API reports on the way (closing the encoder, closing the session); the
  // other steps report nothing. Whatever it answers, the pipeline is gone.
  [[nodiscard]] mfxStatus ClosePipeline();
  void PrepareParameters();
  // A hardware session's VA display, set before the encoder is queried or
  // initialised; nothing for a software session.
  [[nodiscard]] mfxStatus AttachHardwareDevice();
  // The session, then its display; answers the session's refusal to close.
  [[nodiscard]] mfxStatus CloseSession();

  // What a drain comes to, before a host operation makes a status of it.
  enum class DrainEnd : uint8_t {
    kEmptied,         // every pending bitstream went out
    kNoHostBuffer,    // the host's buffer request gave null; the frame stays pending
    kNoRoom,          // frames the host submitted from its callbacks took every task
    kPipelineFailed,  // the encoder, its synchronisation or the pool failed
    kGrowthFailed,    // a task's buffer could not grow; `status` says why
    kHostIntervened,  // the host's callbacks stopped, rebuilt or deleted the encoder
  };
  struct DrainResult {
    DrainEnd end;
    mfxStatus status;  // of a failed growth; MFX_ERR_NONE otherwise
  };
  // Flush without the host boundary: what it did, for Flush and the drain
  // before a rebuild to answer each in its own terms.
  [[nodiscard]] DrainResult Drain();
  // Why the pool could not go on.
  static DrainEnd EndOf(TaskStatus failed);

  // The drain a rebuild of a running encoder begins with.
  enum class RebuildDrain : uint8_t {
    kEmpty,        // nothing accepted is inside any more: rebuild
    kKeepOld,      // a delivery failed with frames inside: change nothing
    kOldFailed,    // the old pipeline failed with frames inside: rebuild, they are lost
    kHostStopped,  // the host's callbacks stopped or deleted the encoder
  };
  [[nodiscard]] RebuildDrain DrainForRebuild();
  // The format in force, after the drain: close, new settings, open (or
  // prepare when idle). Answers the open's status.
  [[nodiscard]] mfxStatus RebuildWithFormat(const FrameFormat& format);
  // The settings in config take effect, after the drain (Apply's work).
  [[nodiscard]] HRESULT RebuildWithSettings(RebuildDrain drained);
  // A commit whose only changes are the rates, made on the running encoder
  // through the video API's Reset: nothing drains or reopens. False, with
  // nothing changed, when it cannot be made so and the commit must rebuild.
  [[nodiscard]] bool ResetRatesInPlace();

  // Writes the host picture into the surface; false when a video-memory
  // surface could not be mapped (nothing was written then).
  [[nodiscard]] bool LoadSurface(const uint8_t* frame, mfxFrameSurface1* surface);
  void UnmapSurface(mfxFrameData* data);
  // Bytes of the host buffer that loading into a surface of `info` reads.
  uint64_t LoadBytes(const mfxFrameInfo& info) const;

  // One call of the encoder for a task (surface null to drain), retried while
  // the device is busy and while the task's buffer is grown; `control` is the
  // frame's own (null: none). `caller` is the trace point of the caller,
  // traced after a failed growth. *growthFailed tells a failed growth (its
  // status is returned as it is) from the encoder's own answer.
  [[nodiscard]] mfxStatus SubmitToEncoder(mfxEncodeCtrl* control, mfxFrameSurface1* surface,
                                          EncodingTask* task, TracePoint caller, bool* growthFailed);
  [[nodiscard]] mfxStatus GrowTaskBuffer(EncodingTask* task, TracePoint caller);
  [[nodiscard]] HRESULT EncodeFrameLocked(const uint8_t* frame, const FrameFormat* newFormat,
                                          int32_t frameSize, int64_t timeStamp, int32_t userValue);
  [[nodiscard]] HRESULT FrameSizeCheck(const uint8_t* frame, const FrameFormat* newFormat,
                                       int32_t frameSize) const;
  // The surfaces in place fit what this frame declares and the format the
  // host's frames have (E_INVALIDARG, E_FAIL otherwise).
  [[nodiscard]] HRESULT GeometryCheck(int32_t frameSize) const;
  // AcquireTask, again while its delivery made room that a frame the host
  // submitted from its output callback took (at most once per task).
  [[nodiscard]] TaskStatus AcquireFreeTask(EncodingTask** task);
  // Lowest latency: what is pending goes out, oldest first, once the frame
  // of the call is taken; waiting for each frame when `wait` (the call got a
  // bitstream of its own to wait for), else only those already finished.
  // Stops at the first that cannot go, or when the callbacks replaced the
  // pipeline or destroyed the object.
  void DeliverPending(bool wait);
  // Inside one of the host's callbacks on this object.
  bool InsideCallback() const {
    return bufferRequestDepth != 0 || outputDepth != 0;
  }
  // Marks a task so that its delivery can find the bitstream it carries.
  static void TagTask(EncodingTask* task);

  // A destruction asked for from inside a callback; false when no host call
  // is under way and the caller destroys at once. `free` as flag bit 0.
  bool DeferDestruction(bool free);
  void DestroyDeferred();

  // A host call that may run the callbacks. The outermost one destroys the
  // object when the host asked for that from inside them, once every lock it
  // held is let go: declare it before any lock holder.
  class CHostCall {
   public:
    explicit CHostCall(CIntelKestrel* object) : object(object) { ++object->hostCallDepth; }
    ~CHostCall() {
      if (--object->hostCallDepth == 0 && object->destructionDeferred) object->DestroyDeferred();
    }
    CHostCall(const CHostCall&) = delete;
    CHostCall& operator=(const CHostCall&) = delete;

   private:
    CIntelKestrel* object;
  };

  // The pool delivers through these, so each bitstream leaves with the values
  // of its own frame whatever task it was written into.
  static void BufferTrampoline(void* context, uint8_t** buffer);
  static void OutputTrampoline(void* context, uint8_t* buffer, const OutputFormatInfo* format,
                               uint32_t length, int64_t timeStamp, int32_t userValue);

  // The object's members in their kept order (docs/CONTRACT.md, "What layout
  // is interface"; nothing reads them by offset). The owned pointers among them
  // (encoder, frameAllocator, allocatorParams, surfaces) stay raw: the layout
  // fixes their types, and ClosePipeline frees them in the fixed close order.
  MFXVideoSession session;
  MFXVideoENCODE* encoder;
  CEncTaskPool taskPool;
  mfxU16 taskCount;
  bool formatValid;
  bool running;
  mfxVideoParam videoParam;
  bool hardwareDetected;
  H264EncoderConfig config;
  mfxU32 inputFrameSize;
  bool useVideoMemory;
  BaseFrameAllocator* frameAllocator;
  mfxAllocatorParams* allocatorParams;
  mfxFrameSurface1* surfaces;
  mfxFrameAllocResponse allocResponse;
  IDirect3D9* direct3d;
  IDirect3DDeviceManager9* deviceManager;
  IDirect3DDevice9* d3dDevice;
  mfxU32 resetToken;
  BufferRequestCallback bufferCallback;
  OutputCallback outputCallback;
  void* bufferCallbackContext;
  void* outputCallbackContext;
  CRITICAL_SECTION frameLock;
  CRITICAL_SECTION stateLock;

  // Beyond the kept layout, free to change: what keeps each frame's values and geometry
  // honest.
  CStampRing stamps;      // per accepted frame, until its bitstream leaves
  int32_t formatWidth;    // geometry of the last accepted input format,
  int32_t formatHeight;   // 0 x 0 until one is accepted
  mfxU32 taskBufferSize;  // the pool's per-task buffer size
  // What videoParam's list of extension buffers points at.
  VideoParamExtensions videoParamExtensions;
  // The host callbacks as they were when the pool was prepared: a change
  // while running waits for the next open.
  BufferRequestCallback poolBufferCallback;
  OutputCallback poolOutputCallback;
  void* poolBufferContext;
  void* poolOutputContext;
  // What lets a call find out that the host's callbacks changed what it was
  // working on: counts every close and open of the pipeline, so a call that
  // ran them compares it before it uses a task, surface or geometry again.
  uint64_t pipelineChanges;
  uint64_t framesDelivered;     // bitstreams handed to the host's output
  uint32_t bufferRequestDepth;  // inside the host's buffer request
  uint32_t outputDepth;         // inside the host's output callback
  uint32_t hostCallDepth;       // see CHostCall
  bool destructionDeferred;     // asked for from inside a callback
  bool freeDeferred;            // and the memory goes back with it
  // Hardware sessions on Linux run on a VA display on the render node the
  // probe found (empty on Windows); the display lives as long as the
  // pipeline's session and is closed after it.
  std::string renderNode;
  VaDisplay vaDisplay;
  // Whether the pipeline in place delivers each frame as soon as it is coded
  // (H264LatencyLowest when it opened).
  bool eagerDelivery;
  // What the open pipeline runs with, for a commit to tell a change of rates
  // alone: the settings as normalised when its parameters were prepared, and
  // the level the encoder reported (0 while no pipeline is open, or the
  // encoder said none).
  H264EncoderConfig configInForce;
  mfxU16 levelInForce;
  // The per-frame control that asks for an IDR picture. It never changes, so
  // one serves every frame that asks, for as long as the encoder reads it.
  mfxEncodeCtrl keyFrameControl;
};

#endif  // KESTREL_ENCODER_INTELKESTREL_H
