// EncodeFrame allocates nothing per frame on the library's side. Every heap
// allocation of this thread is counted while frames go in; the scripted video
// API's own bookkeeping is left out by wrapping its per-frame entry points
// (linked with --wrap), so what remains is the library's.
#include <stdlib.h>

#include <new>

#include "tests/support/fake_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTREL_TEST_SANITIZER_HOOKS 1
// The sanitizer runtimes' allocation hooks (declared here: gcc ships no
// header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace {

thread_local int counting = 0;
thread_local long allocations = 0;

void Count() {
  if (counting > 0) ++allocations;
}

class Paused {
 public:
  Paused() { --counting; }
  ~Paused() { ++counting; }
};

#if KESTREL_TEST_SANITIZER_HOOKS
void OnMalloc(const volatile void*, size_t) {
  Count();
}
void OnFree(const volatile void*) {}
const int installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
#else
const int installed = 1;
#endif

}  // namespace

#if !KESTREL_TEST_SANITIZER_HOOKS
// Without a sanitizer's hooks, operator new is counted instead.
void* operator new(size_t size) {
  Count();
  if (void* p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete(void* p, size_t) noexcept {
  free(p);
}
#endif

extern "C" {
mfxStatus __real_MFXVideoENCODE_EncodeFrameAsync(mfxSession, mfxEncodeCtrl*, mfxFrameSurface1*, mfxBitstream*,
                                                 mfxSyncPoint*);
mfxStatus __wrap_MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl,
                                                 mfxFrameSurface1* surface, mfxBitstream* bs,
                                                 mfxSyncPoint* syncp) {
  Paused paused;
  return __real_MFXVideoENCODE_EncodeFrameAsync(session, ctrl, surface, bs, syncp);
}
mfxStatus __real_MFXVideoCORE_SyncOperation(mfxSession, mfxSyncPoint, mfxU32);
mfxStatus __wrap_MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
  Paused paused;
  return __real_MFXVideoCORE_SyncOperation(session, syncp, wait);
}
}

namespace {

// A host that takes every bitstream without allocating.
struct QuietHost {
  static void OnBuffer(void* context, uint8_t** out) {
    *out = static_cast<QuietHost*>(context)->buffer.data();
  }
  static void OnOutput(void* context, uint8_t*, const OutputFormatInfo*, uint32_t, int64_t timeStamp,
                       int32_t) {
    QuietHost* self = static_cast<QuietHost*>(context);
    if (self->delivered < self->stamps.size()) self->stamps[self->delivered] = timeStamp;
    ++self->delivered;
  }
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
  std::vector<int64_t> stamps = std::vector<int64_t>(4096);
  size_t delivered = 0;
};

using AllocationTest = FakeEncoderTest;

TEST_F(AllocationTest, CountingSeesAnAllocation) {
  ASSERT_NE(installed, 0);
  counting = 1;
  allocations = 0;
  int* probe = new int(3);
  // An optimiser may drop a new whose pointer goes nowhere; this one escapes.
  asm volatile("" : : "r"(probe) : "memory");
  counting = 0;
  delete probe;
  EXPECT_EQ(allocations, 1);
}

TEST_F(AllocationTest, EncodeFrameAllocatesNothingPerFrame) {
  for (int32_t ioPattern : {H264IOPatternSystemMemory, H264IOPatternVideoMemory}) {
    SCOPED_TRACE(ioPattern);
    fakemfx::Reset();
    encoder = CreateKestrel(0, 0);
    ASSERT_NE(encoder, nullptr);
    FrameFormat format = MakeFormat(KestrelInputFormatYUY2, kWidth, kHeight);
    ASSERT_EQ(encoder->SetInputFormat(&format), S_OK);
    ASSERT_EQ(encoder->SetProperty(&H264PropIOPattern, &ioPattern), S_OK);
    QuietHost quiet;
    encoder->SetBufferCallback(&quiet, &QuietHost::OnBuffer);
    encoder->SetOutputCallback(&quiet, &QuietHost::OnOutput);
    ASSERT_EQ(encoder->Start(), S_OK);
    frame = MakeFrame(KestrelInputFormatYUY2, kWidth, kHeight, 0);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Encode(i, i), S_OK);

    // Past the stamp ring's size, with held-back frames and busy retries too.
    const int frames = 3000;
    std::vector<HRESULT> results(frames);
    fakemfx::Script(fakemfx::Fn::EncodeFrameAsync,
                    {MFX_ERR_MORE_DATA, MFX_ERR_MORE_DATA, MFX_WRN_DEVICE_BUSY});
    allocations = 0;
    counting = 1;
    for (int i = 0; i < frames; ++i) results[i] = Encode(8 + i, 8 + i);
    counting = 0;
    EXPECT_EQ(allocations, 0) << "allocations while " << frames << " frames went in";
    for (int i = 0; i < frames; ++i) ASSERT_EQ(results[i], S_OK) << i;

    ASSERT_EQ(encoder->Flush(), S_OK);
    EXPECT_EQ(quiet.delivered, size_t(8 + frames));
    for (size_t i = 0; i < quiet.delivered && i < quiet.stamps.size(); ++i)
      ASSERT_EQ(quiet.stamps[i], int64_t(i));
    DeleteKestrel(encoder);
    encoder = nullptr;
  }
}

}  // namespace
