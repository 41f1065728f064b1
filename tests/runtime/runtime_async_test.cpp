// The encode calls return at once and the runtime's worker codes behind
// them: sync points that wait, surfaces held until copied, a host that
// synchronises on another thread, Close with work still queued, and the
// same bytes for the same input.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/decode_check.h"
#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

using Clock = std::chrono::steady_clock;

// Turns the buffer size the encoder reports into bytes. The size field is 16 bits wide and scaled
// by BRCParamMultiplier, where 0 counts as 1: a BufferSizeInKB of 150 with multiplier 0 gives 150
// * 1 * 1000 = 150000 bytes. A failed query gives 0, so a caller that allocates from the result
// needs an encoder that is already initialised.
size_t ReportedBufferBytes(mfxSession session) {
  mfxVideoParam now{};
  if (MFXVideoENCODE_GetVideoParam(session, &now) != MFX_ERR_NONE) return 0;
  return size_t(now.mfx.BufferSizeInKB) * (now.mfx.BRCParamMultiplier ? now.mfx.BRCParamMultiplier : 1) *
         1000;
}

// Video memory whose Unlock, which the worker calls once libx264 has copied
// the picture, waits until the test opens the gate: the worker stops there.
class GatedAllocator {
 public:
  // The callbacks are static, so pthis carries the object back to them. The table therefore holds
  // this object's own address, and the object must stay where it was built for as long as a
  // session uses the table. Entries not set here stay null.
  GatedAllocator(const mfxFrameInfo& info, uint32_t pitch) : ownedFrame(info, pitch) {
    callbacks.pthis = this;
    callbacks.Lock = &GatedAllocator::Lock;
    callbacks.Unlock = &GatedAllocator::Unlock;
  }
  mfxFrameAllocator* Table() { return &callbacks; }
  OwnedSurface& Frame() { return ownedFrame; }
  // The flag changes under the same mutex the waiter holds while it tests it, so a wake-up cannot
  // fall between the test and the sleep. The gate is never closed again: an Unlock that comes
  // later passes straight through.
  void Open() {
    std::lock_guard<std::mutex> hold(lock);
    open = true;
    changed.notify_all();
  }

 private:
  // Ignores the memory id and hands out the one owned frame for any of them. It does not wait, so
  // the worker can get at the pixels while the gate is still closed.
  static mfxStatus MFX_CDECL Lock(mfxHDL pthis, mfxMemId, mfxFrameData* ptr) {
    GatedAllocator* self = static_cast<GatedAllocator*>(pthis);
    ptr->Y = self->ownedFrame.y.data();
    ptr->UV = self->ownedFrame.uv.data();
    ptr->Pitch = self->ownedFrame.surface.Data.Pitch;
    return MFX_ERR_NONE;
  }
  static mfxStatus MFX_CDECL Unlock(mfxHDL pthis, mfxMemId, mfxFrameData*) {
    GatedAllocator* self = static_cast<GatedAllocator*>(pthis);
    std::unique_lock<std::mutex> hold(self->lock);
    // The predicate is tested before sleeping, so an Unlock that arrives after Open does not
    // block, and a spurious wake-up goes back to sleep.
    self->changed.wait(hold, [self] { return self->open; });
    return MFX_ERR_NONE;
  }
  OwnedSurface ownedFrame;
  mfxFrameAllocator callbacks{};
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
};

// One submitted frame with the memory it is written to. The runtime keeps using bs and its buffer
// after the submit call returns, so the tests hold these by unique_ptr: moving the pointer between
// containers leaves the bitstream at its address.
struct InFlight {
  mfxSyncPoint sync = nullptr;
  std::vector<uint8_t> buffer;
  mfxBitstream bs{};
};

// With the gate closed the worker stops inside Unlock, which pins the task in its unfinished
// state. The waiting, the polling and the surface lock can then be checked without a race, and
// opening the gate lets the same task finish.
TEST(RuntimeAsync, SyncWaitsAsLongAsAskedAndTheSurfaceStaysLockedUntilCopied) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
  par.mfx.GopRefDist = 1;
  par.mfx.TargetUsage = 7;
  par.AsyncDepth = 1;  // lowest latency: the first picture brings its frame
  PictureSource source(320, 240);
  GatedAllocator allocator(par.mfx.FrameInfo, source.Pitch());
  ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(s.Handle(), allocator.Table()), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  // The pixels go into the allocator's frame, not into the surface submitted below, because Lock
  // points the runtime at that frame.
  source.Fill(0, &allocator.Frame().surface);

  mfxFrameSurface1 surface{};
  surface.Info = par.mfx.FrameInfo;
  // Lock disregards the id, so the value does not select anything. The data pointers of this
  // surface stay null: the picture can be reached only through the allocator.
  surface.Data.MemId = reinterpret_cast<mfxMemId>(uintptr_t(1));
  surface.Data.TimeStamp = 777;
  std::vector<uint8_t> buffer(ReportedBufferBytes(s.Handle()));
  mfxBitstream bs{};
  bs.Data = buffer.data();
  bs.MaxLength = mfxU32(buffer.size());
  mfxSyncPoint sync = nullptr;
  const Clock::time_point submitted = Clock::now();
  ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surface, &bs, &sync), MFX_ERR_NONE);
  ASSERT_NE(sync, nullptr);
  // The gate is still closed here, so a call that waited for the coding would not come back at
  // all; the bound of two seconds only leaves room for a slow machine.
  EXPECT_LT(Clock::now() - submitted, std::chrono::seconds(2));  // returned without coding

  const Clock::time_point before = Clock::now();
  // The task cannot finish yet, so the wait has to run its full 80 ms and end in a warning, not an
  // error. The lower bound of 75 ms leaves a little slack for timer granularity, and the upper one
  // catches a wait that ignores its limit.
  EXPECT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 80), MFX_WRN_IN_EXECUTION);
  const auto waited = Clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(75));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // A wait of 0 polls: it reports the unfinished task at once and leaves the sync point usable for
  // the later calls.
  EXPECT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 0), MFX_WRN_IN_EXECUTION);
  // The lock count is changed from the worker's thread, hence the atomic read. It is still 1
  // because the worker has not got past Unlock.
  EXPECT_EQ(__atomic_load_n(&surface.Data.Locked, __ATOMIC_ACQUIRE), 1);
  EXPECT_EQ(bs.DataLength, 0u);

  // From here on the worker can run to the end, so the long wait below is a limit for a hung
  // runtime and not an expected duration.
  allocator.Open();
  ASSERT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 60000), MFX_ERR_NONE);
  EXPECT_EQ(__atomic_load_n(&surface.Data.Locked, __ATOMIC_ACQUIRE), 0);
  EXPECT_GT(bs.DataLength, 0u);
  EXPECT_EQ(bs.TimeStamp, 777u);
  EXPECT_TRUE(bs.FrameType & MFX_FRAMETYPE_IDR);
  EXPECT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 0), MFX_ERR_NONE);  // done stays done
}

TEST(RuntimeAsync, AnEncodeCallWaitsWhileLibx264HasPicturesLeftToCopy) {
  // The worker stops in the first picture's Unlock; the host, on a thread
  // of its own, submits without synchronising. As many pictures as
  // QueryIOSurf leaves beside the one being loaded wait for libx264, and the
  // next call waits with them until the worker goes on: a host never needs
  // more surfaces than that, however far libx264's delay reaches. Then
  // every frame comes out.
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
  par.mfx.GopRefDist = 1;
  par.mfx.TargetUsage = 7;
  par.AsyncDepth = 0;  // four tasks: more than the pictures that may wait
  PictureSource source(320, 240);
  GatedAllocator allocator(par.mfx.FrameInfo, source.Pitch());
  ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(s.Handle(), allocator.Table()), MFX_ERR_NONE);
  mfxFrameAllocRequest request{};
  ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(s.Handle(), &par, &request), MFX_ERR_NONE);
  const int waiting = request.NumFrameMin - 1;
  ASSERT_GE(waiting, 1);
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  source.Fill(0, &allocator.Frame().surface);
  const size_t room = ReportedBufferBytes(s.Handle());
  const int count = waiting + 5;
  std::vector<mfxFrameSurface1> surfaces(count);
  std::vector<std::unique_ptr<InFlight>> tasks;
  for (int i = 0; i < count; ++i) {
    surfaces[i].Info = par.mfx.FrameInfo;
    surfaces[i].Data.MemId = reinterpret_cast<mfxMemId>(uintptr_t(i + 1));
    surfaces[i].Data.TimeStamp = StampOf(uint32_t(i));
    tasks.emplace_back(new InFlight);
    tasks.back()->buffer.resize(room);
    tasks.back()->bs.Data = tasks.back()->buffer.data();
    tasks.back()->bs.MaxLength = mfxU32(room);
  }
  std::mutex lock;
  std::condition_variable changed;
  int returned = 0;
  std::thread host([&] {
    for (int i = 0; i < count; ++i) {
      const mfxStatus st =
          MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surfaces[i], &tasks[i]->bs, &tasks[i]->sync);
      EXPECT_EQ(st, MFX_ERR_NONE) << "picture " << i;
      std::lock_guard<std::mutex> hold(lock);
      ++returned;
      changed.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return returned >= waiting; });
    // A call that did not wait would return within this.
    changed.wait_for(hold, std::chrono::milliseconds(300), [&] { return returned > waiting; });
    EXPECT_EQ(returned, waiting);
  }
  int locked = 0;
  for (const mfxFrameSurface1& surface : surfaces)
    locked += __atomic_load_n(&surface.Data.Locked, __ATOMIC_ACQUIRE);
  EXPECT_EQ(locked, waiting);
  allocator.Open();
  host.join();
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), tasks[i]->sync, 60000), MFX_ERR_NONE) << i;
    EXPECT_EQ(tasks[i]->bs.TimeStamp, StampOf(uint32_t(i)));
  }
}

// The room that counts is MaxLength less DataOffset. If need were 1000, the first call would offer
// 1007 - 8 = 999 bytes and be refused, and the second 1008 - 8 = 1000 and be accepted. The refusal
// must come at submission, before the surface is locked or a sync point handed out.
TEST(RuntimeAsync, RoomIsCheckedAgainstTheReportedBufferWhenTheFrameIsTaken) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.mfx.GopRefDist = 1;
  par.mfx.TargetUsage = 7;
  par.AsyncDepth = 1;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  const size_t need = ReportedBufferBytes(s.Handle());
  ASSERT_GT(need, 0u);
  PictureSource source(320, 240);
  OwnedSurface owned(par.mfx.FrameInfo, source.Pitch());
  source.Fill(0, &owned.surface);
  std::vector<uint8_t> buffer(need + 8);
  mfxBitstream bs{};
  bs.Data = buffer.data();
  bs.DataOffset = 8;
  bs.MaxLength = mfxU32(need + 7);  // one byte short after the offset
  mfxSyncPoint sync = nullptr;
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &owned.surface, &bs, &sync),
            MFX_ERR_NOT_ENOUGH_BUFFER);
  EXPECT_EQ(sync, nullptr);
  EXPECT_EQ(owned.surface.Data.Locked, 0);  // not taken
  bs.MaxLength = mfxU32(need + 8);
  ASSERT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &owned.surface, &bs, &sync), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 60000), MFX_ERR_NONE);
  EXPECT_GT(bs.DataLength, 0u);
  mfxEncodeStat stat{};
  ASSERT_EQ(MFXVideoENCODE_GetEncodeStat(s.Handle(), &stat), MFX_ERR_NONE);
  EXPECT_EQ(stat.NumFrame, 1u);  // the refused call took nothing
}

// The main thread submits and a second thread synchronises, with a bounded queue between them.
// There is one producer and one consumer, so frames reach `out` in the order in which the encoder
// issued their sync points, which is decode order.
TEST(RuntimeAsync, AHostThatSynchronisesOnAnotherThreadGetsEveryFrameInOrder) {
  Session s;
  mfxVideoParam par = OrdinaryParams(352, 288);
  par.mfx.TargetUsage = 4;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  const size_t room = ReportedBufferBytes(s.Handle());
  const uint32_t count = 40;
  PictureSource source(352, 288);
  std::vector<std::unique_ptr<OwnedSurface>> surfaces;
  // Six surfaces serve 40 pictures in rotation, picture 6 using surface 0 again, so each must be
  // unlocked before it is refilled.
  for (int i = 0; i < 6; ++i) surfaces.emplace_back(new OwnedSurface(par.mfx.FrameInfo, source.Pitch()));

  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::unique_ptr<InFlight>> queue;
  bool ended = false;
  std::vector<CodedOutput> out;
  mfxStatus syncFailure = MFX_ERR_NONE;
  std::thread syncer([&] {
    for (;;) {
      std::unique_ptr<InFlight> task;
      {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return ended || !queue.empty(); });
        // The queue is looked at after the wait, not the flag: when `ended` is set with tasks
        // still queued, the thread goes on until the last one is taken.
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
        changed.notify_all();
      }
      // Waits without holding the mutex, so the main thread can go on submitting while this frame
      // is being coded.
      const mfxStatus st = MFXVideoCORE_SyncOperation(s.Handle(), task->sync, 60000);
      if (st != MFX_ERR_NONE) syncFailure = st;
      const mfxBitstream& bs = task->bs;
      // The bytes are copied because the task and its buffer die at the end of this iteration.
      // `out` and `syncFailure` need no lock: the main thread reads them only after the join.
      out.push_back(
          CodedOutput{std::vector<uint8_t>(bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength),
                      bs.TimeStamp, bs.DecodeTimeStamp, bs.FrameType});
    }
  });
  // Only a call that returned MFX_ERR_NONE has a sync point to pass on. With MFX_ERR_MORE_DATA the
  // picture was taken but no frame belongs to this bitstream, so the task is simply dropped.
  auto submit = [&](mfxFrameSurface1* surface) {
    std::unique_ptr<InFlight> task(new InFlight);
    task->buffer.resize(room);
    task->bs.Data = task->buffer.data();
    task->bs.MaxLength = mfxU32(room);
    const mfxStatus st =
        MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, surface, &task->bs, &task->sync);
    if (st == MFX_ERR_NONE) {
      std::unique_lock<std::mutex> hold(lock);
      // Holds the submitting thread back while four tasks are queued; the syncer's notify after
      // each pop wakes it. Both sides share one condition variable, which is why each change
      // notifies all.
      changed.wait(hold, [&] { return queue.size() < 4; });  // four tasks in flight
      queue.push_back(std::move(task));
      changed.notify_all();
    }
    return st;
  };
  for (uint32_t i = 0; i < count; ++i) {
    mfxFrameSurface1& surface = surfaces[i % surfaces.size()]->surface;
    WaitUnlocked(surface);
    source.Fill(i, &surface);
    surface.Data.TimeStamp = StampOf(i);
    const mfxStatus st = submit(&surface);
    ASSERT_TRUE(st == MFX_ERR_NONE || st == MFX_ERR_MORE_DATA) << st;
  }
  mfxStatus st;
  // A null surface asks for the delayed frames, one per call, until MFX_ERR_MORE_DATA says that
  // none is left.
  while ((st = submit(nullptr)) == MFX_ERR_NONE) {
  }
  EXPECT_EQ(st, MFX_ERR_MORE_DATA);
  {
    std::lock_guard<std::mutex> hold(lock);
    // Set after the last push, so the syncer cannot see the end before it can see the final task.
    ended = true;
    changed.notify_all();
  }
  syncer.join();
  EXPECT_EQ(syncFailure, MFX_ERR_NONE);
  ASSERT_EQ(out.size(), count);
  int64_t lastDts = INT64_MIN;
  for (const CodedOutput& o : out) {
    EXPECT_GT(o.decodeTimeStamp, lastDts);  // decode order
    lastDts = o.decodeTimeStamp;
  }
  ExpectSourcePictures(out, source, count, 28.0);
}

// Sixteen pictures are submitted without a single wait, so Close can meet frames that are
// finished, in progress and untouched. Each picture has a surface and a bitstream of its own, all
// prepared beforehand, so the submit loop never has to wait for one to come free.
TEST(RuntimeAsync, CloseWithWorkQueuedGivesEverySurfaceBack) {
  Session s;
  mfxVideoParam par = OrdinaryParams(640, 480);
  par.mfx.GopRefDist = 1;
  par.mfx.TargetUsage = 7;
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  const size_t room = ReportedBufferBytes(s.Handle());
  PictureSource source(640, 480, true);
  const int count = 16;
  std::vector<std::unique_ptr<OwnedSurface>> surfaces;
  std::vector<std::unique_ptr<InFlight>> tasks;
  for (int i = 0; i < count; ++i) {
    surfaces.emplace_back(new OwnedSurface(par.mfx.FrameInfo, source.Pitch()));
    source.Fill(uint32_t(i), &surfaces.back()->surface);
    tasks.emplace_back(new InFlight);
    tasks.back()->buffer.resize(room);
    tasks.back()->bs.Data = tasks.back()->buffer.data();
    tasks.back()->bs.MaxLength = mfxU32(room);
  }
  for (int i = 0; i < count; ++i) {
    const mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surfaces[i]->surface,
                                                         &tasks[i]->bs, &tasks[i]->sync);
    ASSERT_TRUE(st == MFX_ERR_NONE || st == MFX_ERR_MORE_DATA) << st;
  }
  ASSERT_EQ(MFXVideoENCODE_Close(s.Handle()), MFX_ERR_NONE);
  // Nothing of the runtime's is left on the surfaces, and each sync point
  // is either written or dropped, the written ones first.
  for (const auto& owned : surfaces) EXPECT_EQ(owned->surface.Data.Locked, 0);
  // Enforces the order of the outcomes: NONE, NONE, ABORTED, ABORTED passes, while a NONE after an
  // ABORTED fails, since tasks are coded in the order they were queued.
  bool droppedOne = false;
  for (const auto& task : tasks) {
    // A submission that returned MFX_ERR_MORE_DATA left its sync point null, so there is nothing
    // to ask about.
    if (!task->sync) continue;
    // A wait of 0 is enough: Close has already settled each task, and its sync point must still
    // answer afterwards.
    const mfxStatus st = MFXVideoCORE_SyncOperation(s.Handle(), task->sync, 0);
    if (droppedOne) {
      EXPECT_EQ(st, MFX_ERR_ABORTED);
    }
    EXPECT_TRUE(st == MFX_ERR_NONE || st == MFX_ERR_ABORTED) << st;
    if (st == MFX_ERR_NONE) {
      EXPECT_GT(task->bs.DataLength, 0u);
    }
    droppedOne |= st == MFX_ERR_ABORTED;
  }
  // The session takes a new encoder.
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  mfxStatus status;
  EXPECT_EQ(EncodeAndDrain(s.Handle(), par, 5, &status).size(), 5u);
  EXPECT_EQ(status, MFX_ERR_NONE);
}

TEST(RuntimeAsync, AHostThatNeverWaitsNeedsNoMoreSurfacesThanQueryIOSurfAsks) {
  // A host with the surfaces QueryIOSurf asks for submits as fast as it can
  // and synchronises only when every task is in flight, as the library does:
  // it always finds a free surface, because the encode call waits while
  // libx264 has pictures left to copy. At quality libx264 holds far more
  // pictures than it is asked for surfaces.
  for (uint16_t targetUsage : {1, 4, 7}) {
    for (uint16_t asyncDepth : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << "TargetUsage " << targetUsage << " AsyncDepth " << asyncDepth);
      Session s;
      mfxVideoParam par = OrdinaryParams(640, 480);
      par.mfx.TargetUsage = targetUsage;
      par.AsyncDepth = asyncDepth;
      mfxFrameAllocRequest request{};
      ASSERT_EQ(MFXVideoENCODE_QueryIOSurf(s.Handle(), &par, &request), MFX_ERR_NONE);
      EXPECT_EQ(request.NumFrameSuggested, request.NumFrameMin);
      EXPECT_LE(request.NumFrameMin, 4);
      ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
      const size_t room = ReportedBufferBytes(s.Handle());
      PictureSource source(640, 480);
      std::vector<std::unique_ptr<OwnedSurface>> pool;
      for (int i = 0; i < request.NumFrameMin; ++i) {
        pool.emplace_back(new OwnedSurface(par.mfx.FrameInfo, source.Pitch()));
      }
      const size_t depth = asyncDepth ? asyncDepth : 4;
      std::deque<std::unique_ptr<InFlight>> tasks;
      size_t out = 0;
      const auto syncOldest = [&] {
        ASSERT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), tasks.front()->sync, 60000), MFX_ERR_NONE);
        ++out;
        tasks.pop_front();
      };
      const uint32_t count = 40;
      for (uint32_t i = 0; i < count; ++i) {
        if (tasks.size() == depth) syncOldest();
        OwnedSurface* free = nullptr;
        for (auto& owned : pool) {
          if (__atomic_load_n(&owned->surface.Data.Locked, __ATOMIC_ACQUIRE) == 0) free = owned.get();
        }
        ASSERT_NE(free, nullptr) << "no free surface for picture " << i;
        source.Fill(i, &free->surface);
        std::unique_ptr<InFlight> task(new InFlight);
        task->buffer.resize(room);
        task->bs.Data = task->buffer.data();
        task->bs.MaxLength = mfxU32(room);
        const mfxStatus st =
            MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &free->surface, &task->bs, &task->sync);
        ASSERT_TRUE(st == MFX_ERR_NONE || st == MFX_ERR_MORE_DATA) << st;
        if (st == MFX_ERR_NONE) tasks.push_back(std::move(task));
      }
      while (!tasks.empty()) syncOldest();
      for (;;) {
        std::unique_ptr<InFlight> task(new InFlight);
        task->buffer.resize(room);
        task->bs.Data = task->buffer.data();
        task->bs.MaxLength = mfxU32(room);
        const mfxStatus st =
            MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, nullptr, &task->bs, &task->sync);
        if (st == MFX_ERR_MORE_DATA) break;
        ASSERT_EQ(st, MFX_ERR_NONE);
        tasks.push_back(std::move(task));
        syncOldest();
      }
      EXPECT_EQ(out, count);  // and none lost for it
    }
  }
}

// One encoder set-up for the sync point test. A gopRefDist of 3 allows two B frames between
// reference pictures, 1 allows none, and an asyncDepth of 0 leaves the depth to the runtime.
struct LayoutCase {
  const char* name;
  uint16_t targetUsage, gopRefDist, asyncDepth, rateControl;
  // With threads libx264 plans a VBV with the sizes of frames or slices
  // still being coded (its own command line gives other bytes run to run),
  // so only constant QP gives the same bytes every run.
  bool repeatable;
};

TEST(RuntimeAsync, EverySyncPointCompletesWithoutFurtherPicturesAndBytesRepeat) {
  // The harness waits for each sync point before it submits the next
  // picture: a sync point that needed a later picture would time out.
  const LayoutCase cases[] = {
      {"quality, B frames", 1, 3, 0, MFX_RATECONTROL_VBR, false},
      {"balanced, B frames", 4, 3, 0, MFX_RATECONTROL_CBR, false},
      {"quality, constant QP", 1, 3, 0, MFX_RATECONTROL_CQP, true},
      {"balanced, no B, depth 2, constant QP", 4, 1, 2, MFX_RATECONTROL_CQP, true},
      {"speed", 7, 1, 0, MFX_RATECONTROL_VBR, false},
      {"speed, depth 1", 7, 1, 1, MFX_RATECONTROL_CBR, false},
      {"speed, constant QP", 7, 1, 0, MFX_RATECONTROL_CQP, true},
      {"quality, depth 1", 1, 3, 1, MFX_RATECONTROL_VBR, false},
      {"balanced, depth 1, constant QP", 4, 3, 1, MFX_RATECONTROL_CQP, true},
  };
  const uint32_t count = 30;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> first;
    // A repeatable case runs twice, each time with a new session and encoder, so no state can
    // carry over from the first run to the second.
    for (int run = 0; run < (c.repeatable ? 2 : 1); ++run) {
      Session s;
      mfxVideoParam par = OrdinaryParams(640, 480);
      par.mfx.TargetUsage = c.targetUsage;
      par.mfx.GopRefDist = c.gopRefDist;
      par.mfx.RateControlMethod = c.rateControl;
      if (c.rateControl == MFX_RATECONTROL_CQP) {
        par.mfx.QPI = par.mfx.QPP = par.mfx.QPB = 26;  // shares its fields with the rates
      } else {
        // The rates are set only in this branch: they occupy the same storage as QPP and QPB, so
        // writing them in a constant QP case would replace the quantisers.
        par.mfx.TargetKbps = 1500;
        par.mfx.MaxKbps = 2000;
      }
      par.AsyncDepth = c.asyncDepth;
      ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
      EncodeRun encode(s.Handle(), par);
      ASSERT_EQ(encode.EncodeAndDrain(count), MFX_ERR_NONE);
      ASSERT_EQ(encode.out.size(), count);
      const std::vector<uint8_t> bytes = Concatenate(encode.out);
      if (run == 0) {
        // The first run is decoded and compared with the source pictures, then serves as the
        // reference. The second needs only the byte comparison, since equal bytes decode alike.
        first = bytes;
        ExpectSourcePictures(encode.out, encode.source, count, 28.0);
      } else {
        EXPECT_TRUE(bytes == first) << "the same input and settings gave other bytes";
      }
    }
  }
}

}  // namespace
}  // namespace kestrel_test
