// The encoding task pool: a small ring of output buffers between the video
// API encoder and the host. Each task owns one bitstream buffer and the sync
// point of the encode queued into it; the pool synchronises finished encodes
// one at a time and hands them to the host's callbacks.
//
// The pool has no lock; every operation runs on the caller's thread under the
// caller's lock, and the host callbacks run inside DeliverOldest.
//
// Delivery order. Bitstreams must reach the host in the order the encoder
// produced them. The pool does not see the encode call, so it learns of a
// fill by looking: on entry to AcquireTask and DeliverOldest it stamps every
// task whose syncPoint became non-null since the last look with the next
// fill number (in index order, should there be several). Because the caller
// acquires a task before every encode and encodes only into that task, at
// most one task is filled between two looks, so the stamps follow the
// encoder's order exactly. DeliverOldest always takes the pending task with
// the lowest fill number, whatever happened before (a drain that stopped
// mid-way, submissions answered MFX_ERR_MORE_DATA, a delivery that failed and
// is retried); currentIndex names that task.
#ifndef KESTREL_ENCODER_TASK_H
#define KESTREL_ENCODER_TASK_H

#include <Kestrel.h>
#include <stdint.h>
#include <vpl/mfxvideo++.h>

struct EncodingTask {
  mfxBitstream bitstream;       // owned buffer; Data, DataOffset, DataLength, MaxLength
  mfxSyncPoint syncPoint;       // null: free; non-null: queued and not yet delivered
  OutputFormatInfo formatInfo;  // present when frameRate is not 0
  int64_t timeStamp;
  int32_t userValue;
  uint64_t fillNumber;  // kept by the pool: position among fills, 0 until noticed
};

// AcquireTask and DeliverOldest answer mfxStatus values and, for a host that
// gave no buffer, E_FAIL. E_FAIL lies outside the range of the mfxStatus
// enumeration, so those two answer a plain 32-bit integer.
class CEncTaskPool {
 public:
  CEncTaskPool();
  virtual ~CEncTaskPool();

  // Makes poolSize tasks with a buffer of bufferSize bytes each. Called on an
  // empty pool; a prepared pool is torn down first (its output discarded).
  // Fails with MFX_ERR_NULL_PTR for a null session, callback or context,
  // MFX_ERR_NOT_FOUND for a zero size and MFX_ERR_NOT_INITIALIZED when a
  // buffer cannot be had; the tasks after that one read as empty.
  virtual mfxStatus Prepare(MFXVideoSession* session, mfxU32 poolSize, mfxU32 bufferSize,
                            BufferRequestCallback bufferRequestFunction, OutputCallback outputFunction,
                            void* bufferRequestContext, void* outputContext);
  // Points *task at a free task with a buffer. The task stays free until the
  // encoder sets its syncPoint, so two calls without an encode in between
  // give the same task. With every task pending it first delivers the oldest
  // one (at most one delivery per call); a failed delivery is returned, and
  // MFX_ERR_NOT_ENOUGH_BUFFER when every task is still pending.
  virtual mfxI32 AcquireTask(EncodingTask** task);
  // Synchronises the oldest pending task (a wait of 190000 ms) and hands its
  // bitstream to the host. MFX_ERR_NOT_FOUND when no task is pending; any
  // synchronisation status other than MFX_ERR_NONE is returned and E_FAIL when
  // the host gave no buffer, the task staying pending in both cases. The
  // host may submit from its output function (the task is free by then);
  // a delivery asked for from inside its buffer request is refused with
  // MFX_ERR_UNDEFINED_BEHAVIOR.
  virtual mfxI32 DeliverOldest();
  // Frees every buffer and the tasks; pending output is discarded unseen.
  virtual void Teardown();
  // Lowest index whose task is free, poolSize when none is.
  virtual mfxU32 FindIdleTask();

  // Read-only views for the encoder's checks and for tests.
  mfxU32 Size() const { return poolSize; }
  mfxU32 CurrentIndex() const { return currentIndex; }
  const EncodingTask* TaskAt(mfxU32 index) const {
    return tasks && index < poolSize ? &tasks[index] : nullptr;
  }

 protected:
  EncodingTask* tasks;
  mfxU32 poolSize;
  mfxU32 currentIndex;
  MFXVideoSession* poolSession;  // not owned
  uint8_t* outputBuffer;         // host buffer of the delivery under way
  BufferRequestCallback bufferRequestFunction;
  OutputCallback outputFunction;
  void* bufferRequestContext;
  void* outputContext;
  mfxU32 bufferSize;      // a task whose buffer was given up gets a new one
  uint64_t fillCounter;   // last fill number stamped
  bool requestingBuffer;  // inside the host's buffer request

 private:
  void NoteFills();
  mfxU32 FindOldestPending();

  CEncTaskPool(const CEncTaskPool&) = delete;
  CEncTaskPool& operator=(const CEncTaskPool&) = delete;
};

#endif  // KESTREL_ENCODER_TASK_H
