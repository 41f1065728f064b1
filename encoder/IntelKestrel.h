// The encoder object behind CreateKestrel: one H.264 stream on one video API
// session. It owns everything of an encoding run (session, encoder, surfaces,
// allocator and Direct3D device, tasks) and releases it in a fixed order.
//
// The virtual operations after CKestrel's are part of the object's layout and
// keep their order. No thread, no global state: every call runs on the host's
// thread under one of the object's two locks (frameLock before stateLock).
#ifndef KESTREL_ENCODER_INTELKESTREL_H
#define KESTREL_ENCODER_INTELKESTREL_H

#include <Kestrel.h>
#include <stdint.h>
#include <vpl/mfxvideo++.h>

#include "config/H264EncoderConfig.h"
#include "config/PTConfig.h"
#include "encoder/stamp_ring.h"
#include "encoder/task.h"
#include "encoder/trace.h"
#include "platform/d3d.h"
#include "platform/win32.h"

class BaseFrameAllocator;
struct mfxAllocatorParams;

class CIntelKestrel : public CKestrel, public CPTConfig {
 public:
  explicit CIntelKestrel(int32_t codecSelector);
  ~CIntelKestrel() override;
  CIntelKestrel(const CIntelKestrel&) = delete;
  CIntelKestrel& operator=(const CIntelKestrel&) = delete;

  // CKestrel, slots 1 to 13.
  HRESULT SetInputFormat(const FrameFormat* format) override;
  HRESULT GetInfo(int32_t* first, int32_t* second) override;
  HRESULT SetProperty(const GUID* key, const int32_t* value) override;
  HRESULT GetProperty(const GUID* key, int32_t* value) override;
  HRESULT GetPropertyDefault(const GUID* key, int32_t* value) override;
  HRESULT ResetProperties() override;
  HRESULT CommitProperties() override;
  HRESULT SetBufferCallback(void* context, BufferRequestCallback fn) override;
  HRESULT SetOutputCallback(void* context, OutputCallback fn) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT EncodeFrame(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize,
                      int64_t timeStamp, int32_t userValue) override;
  HRESULT Flush() override;

  // The object's own operations, slots 14 to 21.
  virtual mfxStatus CreateAllocator();
  virtual void DeleteAllocator();
  virtual mfxStatus CreateVideoDevice();
  virtual void DeleteVideoDevice();
  virtual mfxStatus AllocateSurfaces();
  virtual void FreeSurfaces();
  virtual mfxStatus ResetVideoDevice();
  virtual mfxStatus ResetEncoder();

  // The property store's decisions.
  HRESULT Validate(const GUID* key, const VARIANT* value) override;
  HRESULT IsSupported(const GUID* key) override;
  HRESULT Apply() override;

  // False when a part of the object could not be built (no memory); the
  // factory then gives the object back and answers null.
  bool Built() const;

  // The lowest index whose surface the encoder does not hold, or 0xFFFF.
  static mfxU16 FindUnlockedSurface(mfxFrameSurface1* surfaces, mfxU16 count);

 protected:
  mfxStatus OpenPipeline();
  mfxStatus ClosePipeline();
  void PrepareParameters();
  void ReleasePipeline();  // the close steps shared by Stop, Apply and destruction

  // Writes the host picture into the surface; false when a video-memory
  // surface could not be mapped (nothing was written then).
  bool LoadSurface(const uint8_t* frame, mfxFrameSurface1* surface);
  // Bytes of the host buffer that loading into a surface of `info` reads.
  uint64_t LoadBytes(const mfxFrameInfo& info) const;

  // One call of the encoder for a task (surface null to drain), retried while
  // the device is busy and while the task's buffer is grown. `caller` is the
  // trace point of the caller, traced after a failed growth.
  // *growthFailed tells a failed growth (its status is returned as it is)
  // from the encoder's own answer.
  mfxStatus SubmitToEncoder(mfxFrameSurface1* surface, EncodingTask* task, TracePoint caller,
                            bool* growthFailed);
  mfxStatus GrowTaskBuffer(EncodingTask* task, TracePoint caller);
  HRESULT EncodeFrameLocked(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize,
                            int64_t timeStamp, int32_t userValue);
  HRESULT FrameSizeCheck(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize) const;
  // Marks a task so that its delivery can find the bitstream it carries.
  static void TagTask(EncodingTask* task);

  // The pool delivers through these, so each bitstream leaves with the values
  // of its own frame whatever task it was written into.
  static void BufferTrampoline(void* context, uint8_t** buffer);
  static void OutputTrampoline(void* context, uint8_t* buffer, const OutputFormatInfo* format,
                               uint32_t length, int64_t timeStamp, int32_t userValue);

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

  // Beyond the described layout: what keeps each frame's values and geometry
  // honest.
  CStampRing stamps;      // per accepted frame, until its bitstream leaves
  int32_t formatWidth;    // geometry of the last accepted input format,
  int32_t formatHeight;   // 0 x 0 until one is accepted
  mfxU32 taskBufferSize;  // the pool's per-task buffer size
  // The host callbacks as they were when the pool was prepared: a change
  // while running waits for the next open.
  BufferRequestCallback poolBufferCallback;
  OutputCallback poolOutputCallback;
  void* poolBufferContext;
  void* poolOutputContext;
};

#endif  // KESTREL_ENCODER_INTELKESTREL_H
