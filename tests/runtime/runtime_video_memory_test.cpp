// Input in video memory: the surface carries only a MemId, and the runtime
// reaches the picture through the session's frame allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "tests/support/decode_check.h"
#include "tests/support/runtime_harness.h"

namespace kestrel_test {
namespace {

// Frames kept by the allocator; MemId is the index plus one.
class TestAllocator {
 public:
  // The callback table stores this object's address in pthis, so the allocator must not be moved
  // or copied once a session has the table. Entries other than Lock and Unlock stay null.
  TestAllocator(const mfxFrameInfo& info, uint32_t pitch, int count) {
    for (int i = 0; i < count; ++i) frames.emplace_back(new OwnedSurface(info, pitch));
    callbacks.pthis = this;
    callbacks.Lock = &TestAllocator::Lock;
    callbacks.Unlock = &TestAllocator::Unlock;
  }
  mfxFrameAllocator* Table() { return &callbacks; }
  // MemId 1 names frames[0] and 3 names frames[2]; a null MemId has no frame and would index out
  // of range.
  OwnedSurface& frame(mfxMemId mid) { return *frames[reinterpret_cast<uintptr_t>(mid) - 1]; }
  // The runtime unlocks from its worker thread.
  std::atomic<int> locks{0}, unlocks{0};
  // While set, Lock returns before it counts or fills anything, so a refused lock calls for no
  // unlock and the two counters can still match.
  std::atomic<bool> failLock{false};

 private:
  static mfxStatus MFX_CDECL Lock(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr) {
    TestAllocator* self = static_cast<TestAllocator*>(pthis);
    if (self->failLock) return MFX_ERR_LOCK_MEMORY;
    ++self->locks;
    OwnedSurface& f = self->frame(mid);
    ptr->Y = f.y.data();
    ptr->UV = f.uv.data();
    ptr->Pitch = f.surface.Data.Pitch;
    return MFX_ERR_NONE;
  }
  static mfxStatus MFX_CDECL Unlock(mfxHDL pthis, mfxMemId, mfxFrameData* ptr) {
    TestAllocator* self = static_cast<TestAllocator*>(pthis);
    ++self->unlocks;
    // The planes stay allocated after an unlock; clearing the pointers makes a late read through
    // this structure hit null instead of quietly working.
    ptr->Y = ptr->UV = nullptr;
    return MFX_ERR_NONE;
  }
  std::vector<std::unique_ptr<OwnedSurface>> frames;
  mfxFrameAllocator callbacks{};
};

TEST(RuntimeVideoMemory, FramesAreMappedThroughTheAllocator) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
  PictureSource source(320, 240);
  TestAllocator allocator(par.mfx.FrameInfo, source.Pitch(), 3);
  ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(s.Handle(), allocator.Table()), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);

  const uint32_t count = 16;
  std::vector<uint8_t> buffer(320 * 240 * 3);
  std::vector<CodedOutput> out;
  // Submits one surface, or drains when given null. The calls share one buffer, so the output is
  // waited for and copied out before the next call reuses it; DataLength is final only after the
  // sync.
  auto call = [&](mfxFrameSurface1* surface) {
    mfxBitstream bs{};
    bs.Data = buffer.data();
    bs.MaxLength = mfxU32(buffer.size());
    mfxSyncPoint sync = nullptr;
    const mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, surface, &bs, &sync);
    if (st == MFX_ERR_NONE) {
      EXPECT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 1000), MFX_ERR_NONE);
      out.push_back(CodedOutput{std::vector<uint8_t>(bs.Data, bs.Data + bs.DataLength), bs.TimeStamp, 0, 0});
    }
    return st;
  };
  // Zeroed, so Y and UV are null and MemId is the sole way to the picture.
  mfxFrameSurface1 surfaces[3] = {};
  for (uint32_t i = 0; i < count; ++i) {
    mfxFrameSurface1& surface = surfaces[i % 3];
    // Picture 3 reuses the surface and frame of picture 0; filling it before its release could
    // change a picture still being read.
    WaitUnlocked(surface);
    // Mapped from submission until the picture is copied, then released.
    EXPECT_LE(allocator.locks - allocator.unlocks, 2);
    surface.Info = par.mfx.FrameInfo;
    surface.Data.MemId = reinterpret_cast<mfxMemId>(uintptr_t(i % 3 + 1));
    // Picture 4 has MemId 2, so it is drawn into frames[1] and not through the submitted surface.
    source.Fill(i, &allocator.frame(surface.Data.MemId).surface);
    surface.Data.TimeStamp = StampOf(i);
    const mfxStatus st = call(&surface);
    ASSERT_TRUE(st == MFX_ERR_NONE || st == MFX_ERR_MORE_DATA) << st;
  }
  while (call(nullptr) == MFX_ERR_NONE) {
  }
  // Unlocks come from another thread, so the counts are compared only after the surfaces are
  // released. Equal to count, they mean one mapping per picture.
  for (const mfxFrameSurface1& surface : surfaces) WaitUnlocked(surface);
  EXPECT_EQ(allocator.locks, int(count));
  EXPECT_EQ(allocator.unlocks, int(count));
  ASSERT_EQ(out.size(), count);

  ExpectSourcePictures(out, source, count, 30.0);
}

TEST(RuntimeVideoMemory, LockFailureIsReportedAndNothingIsLost) {
  Session s;
  mfxVideoParam par = OrdinaryParams();
  par.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
  // Without B frames the single picture needs no later one before it can be coded.
  par.mfx.GopRefDist = 1;
  PictureSource source(320, 240);
  TestAllocator allocator(par.mfx.FrameInfo, source.Pitch(), 1);
  ASSERT_EQ(MFXVideoCORE_SetFrameAllocator(s.Handle(), allocator.Table()), MFX_ERR_NONE);
  ASSERT_EQ(MFXVideoENCODE_Init(s.Handle(), &par), MFX_ERR_NONE);
  // The allocator cannot be swapped under a running encoder.
  EXPECT_EQ(MFXVideoCORE_SetFrameAllocator(s.Handle(), allocator.Table()), MFX_ERR_UNDEFINED_BEHAVIOR);

  std::vector<uint8_t> buffer(320 * 240 * 3);
  mfxFrameSurface1 surface{};
  surface.Info = par.mfx.FrameInfo;
  mfxBitstream bs{};
  bs.Data = buffer.data();
  bs.MaxLength = mfxU32(buffer.size());
  mfxSyncPoint sync = nullptr;
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surface, &bs, &sync),
            MFX_ERR_NULL_PTR);  // no MemId
  surface.Data.MemId = reinterpret_cast<mfxMemId>(uintptr_t(1));
  allocator.failLock = true;
  // The failure must come back from the submission itself, and the null sync shows that no output
  // was promised for it.
  EXPECT_EQ(MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surface, &bs, &sync), MFX_ERR_LOCK_MEMORY);
  EXPECT_EQ(sync, nullptr);
  allocator.failLock = false;
  source.Fill(0, &allocator.frame(surface.Data.MemId).surface);
  mfxStatus st = MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, &surface, &bs, &sync);
  ASSERT_TRUE(st == MFX_ERR_NONE || st == MFX_ERR_MORE_DATA);
  // One if the picture came out at once, zero if it is held until the drain. The total must be one
  // either way, so the refused submission left no extra frame.
  int frames = st == MFX_ERR_NONE;
  if (st == MFX_ERR_NONE) {
    EXPECT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 60000), MFX_ERR_NONE);
  }
  while ((st = MFXVideoENCODE_EncodeFrameAsync(s.Handle(), nullptr, nullptr, &bs, &sync)) == MFX_ERR_NONE) {
    EXPECT_EQ(MFXVideoCORE_SyncOperation(s.Handle(), sync, 60000), MFX_ERR_NONE);
    ++frames;
  }
  EXPECT_EQ(st, MFX_ERR_MORE_DATA);
  EXPECT_EQ(frames, 1);
  WaitUnlocked(surface);
  EXPECT_EQ(allocator.locks, allocator.unlocks);
}

}  // namespace
}  // namespace kestrel_test
