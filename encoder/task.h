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

#include <stdint.h>
#include <vpl/mfxvideo++.h>

#include "Kestrel.h"

struct EncodingTask {
  mfxBitstream bitstream;       // owned buffer; Data, DataOffset, DataLength, MaxLength
  mfxSyncPoint syncPoint;       // null: free; non-null: queued and not yet delivered
  OutputFormatInfo formatInfo;  // present when frameRate is not 0
  int64_t timeStamp;
  int32_t userValue;
  uint64_t fillNumber;  // kept by the pool: position among fills, 0 until noticed
};

// What AcquireTask and DeliverOldest answer: a video API status (of the
// synchronisation, or the pool's own checks), or one of two outcomes the
// video API has no value for. Every answer must be looked at.
class [[nodiscard]] TaskStatus {
 public:
  // A video API status, unchanged; implicit, so the pool returns its
  // statuses as they are.
  constexpr TaskStatus(mfxStatus status) : status(status), kind(kVideoApi) {}
  // The host's buffer request left the pointer null; the task stays pending.
  static constexpr TaskStatus NoHostBuffer() { return TaskStatus(MFX_ERR_NONE, kNoHostBuffer); }
  // The host's callback tore the pool down (Stop, a rebuild): nothing of the
  // delivery under way was touched after it, its frame went with the pool.
  static constexpr TaskStatus PoolReplaced() { return TaskStatus(MFX_ERR_NONE, kPoolReplaced); }

  constexpr bool Ok() const { return kind == kVideoApi && status == MFX_ERR_NONE; }
  // A failure as AcquireTask passes it on: a negative video API status or
  // either of the pool's own outcomes (warnings are not failures).
  constexpr bool Failed() const { return kind != kVideoApi || status < MFX_ERR_NONE; }
  // The video API status; MFX_ERR_NONE for the pool's own outcomes.
  constexpr mfxStatus VideoStatus() const { return status; }
  constexpr bool IsNoHostBuffer() const { return kind == kNoHostBuffer; }
  constexpr bool IsPoolReplaced() const { return kind == kPoolReplaced; }

  friend constexpr bool operator==(TaskStatus a, TaskStatus b) {
    return a.kind == b.kind && a.status == b.status;
  }
  friend constexpr bool operator!=(TaskStatus a, TaskStatus b) { return !(a == b); }

 private:
  enum Kind : uint8_t { kVideoApi, kNoHostBuffer, kPoolReplaced };
  constexpr TaskStatus(mfxStatus status, Kind kind) : status(status), kind(kind) {}

  mfxStatus status;
  Kind kind;
};

class CEncTaskPool {
 public:
  CEncTaskPool();
  virtual ~CEncTaskPool();

  // Makes poolSize tasks with a buffer of bufferSize bytes each. Called on an
  // empty pool; a prepared pool is torn down first (its output discarded).
  // Fails with MFX_ERR_NULL_PTR for a null session, callback or context,
  // MFX_ERR_NOT_FOUND for a zero size and MFX_ERR_NOT_INITIALIZED when a
  // buffer cannot be had; the tasks after that one read as empty.
  [[nodiscard]] virtual mfxStatus Prepare(MFXVideoSession* session, mfxU32 poolSize, mfxU32 bufferSize,
                                          BufferRequestCallback bufferRequestFunction,
                                          OutputCallback outputFunction, void* bufferRequestContext,
                                          void* outputContext);
  // Points *task at a free task with a buffer. The task stays free until the
  // encoder sets its syncPoint, so two calls without an encode in between
  // give the same task. With every task pending it first delivers the oldest
  // one (at most one delivery per call); a failed delivery is returned, and
  // MFX_ERR_NOT_ENOUGH_BUFFER when every task is still pending. When the
  // host's callbacks replaced the pool during that delivery the answer is
  // PoolReplaced() and no task is handed out.
  virtual TaskStatus AcquireTask(EncodingTask** task);
  // Synchronises the oldest pending task (a wait of 190000 ms) and hands its
  // bitstream to the host. MFX_ERR_NOT_FOUND when no task is pending; any
  // synchronisation status other than MFX_ERR_NONE is returned and
  // NoHostBuffer() when the host gave no buffer, the task staying pending in
  // both cases. The host may submit, or do anything else, from its output
  // function: the task is free and the pool consistent by then, and nothing
  // of the pool is used after it returns. A delivery asked for from inside
  // the buffer request is refused with MFX_ERR_UNDEFINED_BEHAVIOR; a buffer
  // request that tore the pool down answers PoolReplaced().
  virtual TaskStatus DeliverOldest();
  // DeliverOldest without waiting: the oldest pending task goes to the host
  // only when its encode has finished; MFX_WRN_IN_EXECUTION, the task still
  // pending and no callback run, when it has not.
  TaskStatus DeliverOldestIfDone();
  // Frees every buffer and the tasks; pending output is discarded unseen.
  virtual void Teardown();
  // No delivery hands the host more than `bytes` (0: no bound, until the
  // next Teardown). A larger frame loses what no decoder needs (filler data,
  // then SEI); one still larger is given up, as is one that no buffer the
  // pool can grow to holds: DeliverOldest then frees its task and answers
  // MFX_ERR_NOT_ENOUGH_BUFFER, so that the call reports it and the frames
  // after it flow.
  void LimitDeliveries(mfxU32 bytes) { hostLimit = bytes; }
  // Lowest index whose task is free, poolSize when none is.
  virtual mfxU32 FindIdleTask();

  // Read-only views for the encoder's checks and for tests.
  mfxU32 Size() const { return poolSize; }
  mfxU32 CurrentIndex() const { return currentIndex; }
  const EncodingTask* TaskAt(mfxU32 index) const {
    return tasks && index < poolSize ? &tasks[index] : nullptr;
  }
  // Counts Prepare and Teardown: a caller that ran the host's callbacks
  // compares it to know whether the tasks it held still exist.
  uint64_t Generation() const { return generation; }

 protected:
  // The pool's members in their kept order (docs/CONTRACT.md, "What layout is
  // interface"), up to outputContext: `tasks` is an owned raw array
  // (Prepare makes it, Teardown frees it), the session and callbacks borrowed.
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
  uint64_t generation;    // see Generation()
  mfxU32 hostLimit;       // see LimitDeliveries

 private:
  void NoteFills();
  // DeliverOldest, its synchronisation waiting up to waitMs.
  TaskStatus Deliver(mfxU32 waitMs);
  // Syncs the task again while its frame did not fit, with room doubled.
  mfxStatus SyncGrowing(EncodingTask& task, mfxU32 waitMs);
  TaskStatus GiveUp(EncodingTask& task);
  mfxU32 FindOldestPending();

  CEncTaskPool(const CEncTaskPool&) = delete;
  CEncTaskPool& operator=(const CEncTaskPool&) = delete;
};

#endif  // KESTREL_ENCODER_TASK_H
