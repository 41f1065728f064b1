// System-memory frames: the block and frame layouts for every FourCC, the
// buffer allocator's checks, configuration and the failure paths.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include "alloc/d3d_frame_allocator.h"
#include "alloc/sysmem_buffer_allocator.h"
#include "alloc/sysmem_frame_allocator.h"
#include "alloc/sysmem_layout.h"
#include "tests/support/alloc_test_support.h"

namespace {

// Runs SysMemFrameAllocator over a buffer allocator that counts its blocks and can be told to
// fail, and checks statuses, the bytes laid out in memory and the blocks still held. A memory id
// is the address of a block: a buffer header, then a frame header, then the pixels. Configured
// joins the two allocators, and calls go through the allocator's function members with pthis, as a
// host would make them. The remaining tests drive an allocator before it is configured, through
// several configurations, or use the buffer allocator alone.
constexpr mfxU16 kPoolType = MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME;

// Real blocks, counted, with failures on demand.
class CountingBuffers : public SysMemBufferAllocator {
 public:
  // Blocks handed out and not yet released. It moves only when the base call succeeds, so a
  // refused allocation or a failed release leaves it equal to what is really held.
  int live = 0;
  int allocsLeft = 1 << 30;  // Alloc fails once this reaches 0
  int failLockAt = -1;       // the n-th Lock (0-based) fails
  int failFreeAt = -1;       // the n-th Free fails
  // Calls seen so far, failed ones included. A test that arms failLockAt after earlier activity
  // has to reset locks first, since the index counts from the last reset.
  int locks = 0, frees = 0;

  mfxStatus AllocateBuffer(mfxU32 nbytes, mfxU16 type, mfxMemId* mid) override {
    // The old value is tested and then lowered, so allocsLeft = 6 lets six calls through and fails
    // the seventh. Later calls see a negative count and keep failing.
    if (allocsLeft-- <= 0) return MFX_ERR_MEMORY_ALLOC;
    mfxStatus status = SysMemBufferAllocator::AllocateBuffer(nbytes, type, mid);
    if (status == MFX_ERR_NONE) ++live;
    return status;
  }
  mfxStatus MapBuffer(mfxMemId mid, mfxU8** ptr) override {
    // Compares the count before this call, which makes the index 0-based: failLockAt = 2 lets two
    // locks through and fails the third. The default of -1 matches no call.
    if (locks++ == failLockAt) return MFX_ERR_LOCK_MEMORY;
    return SysMemBufferAllocator::MapBuffer(mid, ptr);
  }
  mfxStatus ReleaseBuffer(mfxMemId mid) override {
    // Returns before the base class is reached, so the block stays allocated and live still counts
    // it. The caller can release the same id later, when the index no longer matches.
    if (frees++ == failFreeAt) return MFX_ERR_DEVICE_FAILED;
    mfxStatus status = SysMemBufferAllocator::ReleaseBuffer(mid);
    if (status == MFX_ERR_NONE) --live;
    return status;
  }
};

struct Configured {
  // Declared before the allocator and therefore destroyed after it: the allocator's destructor may
  // still release frames into these buffers. Swapping the two members would leave it calling a
  // dead object.
  CountingBuffers buffers;
  SysMemFrameAllocator allocator;
  Configured() {
    SysMemAllocatorParams params;
    params.bufferAllocator = &buffers;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
    // GoogleTest does not allow that in a constructor.
    EXPECT_EQ(allocator.Configure(&params), MFX_ERR_NONE);
  }
  // Takes the request by value so that a test can pass the result of MakeRequest directly, while
  // the allocator still gets a pointer to a real object.
  mfxStatus Alloc(mfxFrameAllocRequest request, mfxFrameAllocResponse* response) {
    return allocator.Alloc(allocator.pthis, &request, response);
  }
};

// The id is the header's own address, so no lookup or mapping is needed. Nothing is checked here:
// pass only an id that a successful allocation returned.
const BufferHeader& HeaderOf(mfxMemId mid) {
  return *static_cast<const BufferHeader*>(mid);
}

// Follows one frame of each format from request to release. Width and height are rounded up to
// multiples of 32 before anything is sized: 100x50 in RGB3 becomes 128x64, with a pitch of 128 * 3
// = 384 and 128 * 64 * 3 pixel bytes, plus 96 for the frame header.
TEST(SysMemLayout, EveryFourCCMapsAsLaidOut) {
  struct Case {
    mfxU32 fourCC;
    mfxU16 width, height;
    mfxU32 blockBytes;  // asked of the buffer allocator
    mfxU16 pitch;
    // Signed distances in bytes. In packed formats they are positions inside the first pixel
    // group, as with 1 and 3 for YUY2; in planar ones they are whole plane sizes, as with 736 *
    // 480 = 353280 for V in YV12.
    ptrdiff_t second, third, alpha;  // from Y/R: UV|U|G, V|B, A (-1: not written)
  } cases[] = {
      // 1920x1080 rounds to 1920x1088.
      {MFX_FOURCC_NV12, 1920, 1080, 3133536, 1920, 2088960, 2088961, -1},
      // 720x480 rounds to 736x480; U follows V by a quarter of the luma.
      {MFX_FOURCC_YV12, 720, 480, 530016, 736, 353280 + 88320, 353280, -1},
      {MFX_FOURCC_YUY2, 640, 360, 96 + 640 * 384 * 2, 1280, 1, 3, -1},
      {MFX_FOURCC_RGB3, 100, 50, 96 + 128 * 64 * 3, 384, 1, 2, -1},
      {MFX_FOURCC_RGB4, 33, 33, 96 + 64 * 64 * 4, 256, 1, 2, 3},
      {MFX_FOURCC_NV12, 32, 32, 96 + 32 * 32 * 3 / 2, 32, 1024, 1025, -1},  // multiples of 32 stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.fourCC << std::dec << " " << c.width << "x" << c.height);
    Configured t;
    mfxFrameAllocRequest request = MakeRequest(kPoolType, c.fourCC, c.width, c.height, 2, 2);
    mfxFrameAllocResponse response = EmptyResponse();
    ASSERT_EQ(t.Alloc(request, &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 2);

    mfxMemId mid = response.mids[0];
    const BufferHeader& block = HeaderOf(mid);
    EXPECT_EQ(block.signature, kBufferSignature);
    // The size recorded is the one requested, frame header included but buffer header left out:
    // 1920 * 1088 * 3 / 2 + 96 = 3133536 for the first case.
    EXPECT_EQ(block.nbytes, c.blockBytes);
    EXPECT_EQ(block.type, kPoolType);  // the request's whole type
    for (mfxU8 b : block.reserved) EXPECT_EQ(b, 0);

    const mfxU8* frame = static_cast<const mfxU8*>(mid) + kBufferHeaderSize;
    FrameHeader header;
    // Copied out instead of read through a cast pointer, so the check depends on neither the
    // alignment nor the type of the bytes in the block.
    memcpy(&header, frame, sizeof header);
    EXPECT_EQ(header.signature, kFrameSignature);
    // The frame keeps the caller's description byte for byte, so the unrounded width and height
    // survive and the rounding shows only in the pitch and the plane offsets.
    EXPECT_EQ(memcmp(&header.Info, &request.Info, sizeof header.Info), 0);
    for (mfxU8 b : header.reserved) EXPECT_EQ(b, 0);

    mfxFrameData data = EmptyData();
    mfxU8 sentinel = 0;
    // A and MemId get recognisable values before the lock. Formats without alpha must leave A as
    // it was, and MemId belongs to the caller for every format.
    data.A = &sentinel;
    data.MemId = reinterpret_cast<mfxMemId>(7);
    ASSERT_EQ(t.allocator.Lock(t.allocator.pthis, mid, &data), MFX_ERR_NONE);
    EXPECT_EQ(Offset(mid, data.Y), kBufferHeaderSize + kFrameHeaderSize);
    EXPECT_EQ(data.Pitch, c.pitch);
    EXPECT_EQ(Offset(data.Y, data.U), c.second);
    EXPECT_EQ(Offset(data.Y, data.V), c.third);
    if (c.alpha < 0)
      EXPECT_EQ(data.A, &sentinel);
    else
      EXPECT_EQ(Offset(data.Y, data.A), c.alpha);
    EXPECT_EQ(data.MemId, reinterpret_cast<mfxMemId>(7));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data.Y) % 16, 0u);

    // The pixels are zero and the whole area is ours to write (the sanitizer
    // checks the bound).
    mfxU32 pixelBytes = c.blockBytes - kFrameHeaderSize;
    // The last pixel byte is the tightest test of the size. For 32x32 NV12 there are 1632 - 96 =
    // 1536 pixel bytes, so index 1535 must be readable, zero and writable.
    EXPECT_EQ(data.Y[0], 0);
    EXPECT_EQ(data.Y[pixelBytes - 1], 0);
    data.Y[pixelBytes - 1] = 0xAB;

    // Mapping again without unmapping is allowed and gives the same planes.
    mfxFrameData again = EmptyData();
    ASSERT_EQ(t.allocator.Lock(t.allocator.pthis, mid, &again), MFX_ERR_NONE);
    EXPECT_EQ(again.Y, data.Y);
    // One unlock answers two locks here, and the free below still succeeds, so callers need not
    // balance the calls before giving a frame back.
    EXPECT_EQ(t.allocator.Unlock(t.allocator.pthis, mid, &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Pitch, 0);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(data.U, nullptr);
    EXPECT_EQ(data.V, nullptr);
    EXPECT_EQ(t.allocator.Free(t.allocator.pthis, &response), MFX_ERR_NONE);
    EXPECT_EQ(response.mids, nullptr);
    EXPECT_EQ(t.buffers.live, 0);
  }
}

// Two limits apply. The pitch has to fit in 16 bits, so a YUY2 width of 32737 rounds to 32768 and
// fails at 65536. The total has to fit in 32 bits together with the buffer header: 4,294,966,368 +
// 32 is still below 4,294,967,296.
TEST(SysMemLayout, SizesTheLayoutCannotExpressAreRefused) {
  struct Case {
    mfxU32 fourCC;
    mfxU16 width, height;
    bool fits;
  } cases[] = {
      {MFX_FOURCC_NV12, 65504, 32, true},
      {MFX_FOURCC_NV12, 65505, 32, false},  // W32 65536
      {MFX_FOURCC_NV12, 32, 65535, false},  // H32 65536
      {MFX_FOURCC_YUY2, 32736, 32, true},   // Pitch 65472
      {MFX_FOURCC_YUY2, 32737, 32, false},  // Pitch 65536
      {MFX_FOURCC_RGB3, 21824, 32, true},
      {MFX_FOURCC_RGB3, 21825, 32, false},
      {MFX_FOURCC_RGB4, 16352, 65504, true},  // just under 4 GiB
      {MFX_FOURCC_RGB4, 16353, 32, false},
      {MFX_FOURCC_NV12, 65504, 43712, true},   // 4,294,966,368 bytes: the buffer header still fits
      {MFX_FOURCC_NV12, 65504, 43713, false},  // 4,298,110,560 would wrap 32 bits
      {MFX_FOURCC_YV12, 65504, 65504, false},
  };
  for (const Case& c : cases) {
    mfxFrameInfo info = MakeRequest(kPoolType, c.fourCC, c.width, c.height).Info;
    mfxU32 bytes = 0;
    EXPECT_EQ(SysMemFrameBytes(info, &bytes), c.fits ? MFX_ERR_NONE : MFX_ERR_UNSUPPORTED)
        << c.fourCC << " " << c.width << "x" << c.height;
  }
  // Through the allocator nothing is asked of the buffer allocator.
  Configured t;
  mfxFrameAllocResponse response = EmptyResponse();
  EXPECT_EQ(t.Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 65535, 64), &response), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(t.buffers.live, 0);

  SysMemBufferAllocator buffers;
  mfxMemId mid = nullptr;
  // With a 32-byte header in front, UINT32_MAX - 31 is the smallest request whose total no longer
  // fits: 4,294,967,264 + 32 is exactly 2^32 and would wrap to zero.
  for (mfxU32 nbytes : {UINT32_MAX, UINT32_MAX - 31})
    EXPECT_EQ(buffers.Alloc(buffers.pthis, nbytes, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(mid, nullptr);
}

// The type has to name system memory and also say which component the frames come from; the last
// two cases each lack one of these. Formats outside the layout are refused even when the type is
// right.
TEST(SysMemFrameAllocator, RefusesFormatsAndMemoryItDoesNotServe) {
  struct Case {
    mfxU16 type;
    mfxU32 fourCC;
  } cases[] = {
      {kPoolType, MFX_FOURCC_P8},
      {kPoolType, MFX_FOURCC_P010},
      {kPoolType, 0},
      {MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME,
       MFX_FOURCC_NV12},
      {MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_EXTERNAL_FRAME, MFX_FOURCC_NV12},
  };
  for (const Case& c : cases) {
    Configured t;
    mfxFrameAllocResponse response = EmptyResponse();
    EXPECT_EQ(t.Alloc(MakeRequest(c.type, c.fourCC), &response), MFX_ERR_UNSUPPORTED)
        << c.type << " " << c.fourCC;
    EXPECT_EQ(t.buffers.live, 0);
  }
}

TEST(SysMemFrameAllocator, TakesWhatItCanBetweenMinimumAndSuggested) {
  Configured t;
  // Eight frames are suggested and five are the minimum. The seventh allocation fails, and the six
  // already obtained are enough for success.
  t.buffers.allocsLeft = 6;
  mfxFrameAllocResponse response = EmptyResponse();
  ASSERT_EQ(t.Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 8, 5), &response), MFX_ERR_NONE);
  EXPECT_EQ(response.NumFrameActual, 6);
  EXPECT_EQ(t.buffers.live, 6);
  EXPECT_EQ(t.allocator.Free(t.allocator.pthis, &response), MFX_ERR_NONE);
  EXPECT_EQ(t.buffers.live, 0);
}

TEST(SysMemFrameAllocator, TooFewFramesGiveBackTheBlocksObtained) {
  {
    Configured t;
    t.buffers.allocsLeft = 3;
    mfxFrameAllocResponse response = EmptyResponse();
    EXPECT_EQ(t.Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 8, 5), &response),
              MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(response.mids, nullptr);
    EXPECT_EQ(t.buffers.live, 0);
  }
  {
    // A block that cannot be locked is not a frame, and is given back too.
    Configured t;
    // Two frames are complete when the third lock fails. Trying further would have reached the
    // minimum of five, so the error also shows that the allocator stops at the first failure.
    t.buffers.failLockAt = 2;
    mfxFrameAllocResponse response = EmptyResponse();
    EXPECT_EQ(t.Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 8, 5), &response),
              MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(t.buffers.live, 0);

    // Starts the lock index afresh. The second lock now fails with one frame finished, which meets
    // the minimum of one; the block that could not be locked must go back, leaving one live.
    t.buffers.locks = 0;
    t.buffers.failLockAt = 1;
    ASSERT_EQ(t.Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 8, 1), &response), MFX_ERR_NONE);
    EXPECT_EQ(response.NumFrameActual, 1);
    EXPECT_EQ(t.buffers.live, 1);
  }
}

TEST(SysMemFrameAllocator, UseBeforeConfigureIsNotInitialized) {
  SysMemFrameAllocator allocator;
  mfxFrameAllocRequest request = MakeRequest(kPoolType);
  mfxFrameAllocResponse response = EmptyResponse();
  mfxFrameData data = EmptyData();
  // A non-null id with no valid header. Getting MFX_ERR_NOT_INITIALIZED for it shows that the
  // configuration is checked before the block is looked at.
  int block[16] = {};
  EXPECT_EQ(allocator.Alloc(allocator.pthis, &request, &response), MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(allocator.Lock(allocator.pthis, block, &data), MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(allocator.Unlock(allocator.pthis, block, &data), MFX_ERR_NOT_INITIALIZED);

  // Parameters of another kind are refused and adopt nothing.
  D3DAllocatorParams wrong;
  EXPECT_EQ(allocator.Configure(&wrong), MFX_ERR_NOT_INITIALIZED);
  EXPECT_EQ(allocator.Alloc(allocator.pthis, &request, &response), MFX_ERR_NOT_INITIALIZED);
}

TEST(SysMemFrameAllocator, ConfiguringAgainDropsTheBufferAllocatorItMade) {
  // Each step would leak an owned buffer allocator if it were overwritten;
  // the leak checker at exit is the witness.
  CountingBuffers adopted;
  SysMemAllocatorParams adopt, none;
  adopt.bufferAllocator = &adopted;
  SysMemFrameAllocator allocator;
  EXPECT_EQ(allocator.Configure(nullptr), MFX_ERR_NONE);
  EXPECT_EQ(allocator.Configure(nullptr), MFX_ERR_NONE);  // keeps its own
  EXPECT_EQ(allocator.Configure(&none), MFX_ERR_NONE);    // makes a new one
  EXPECT_EQ(allocator.Configure(&adopt), MFX_ERR_NONE);   // adopts, drops its own

  mfxFrameAllocRequest request = MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 2);
  mfxFrameAllocResponse response = EmptyResponse();
  ASSERT_EQ(allocator.Alloc(allocator.pthis, &request, &response), MFX_ERR_NONE);
  EXPECT_EQ(adopted.live, 2);
  EXPECT_EQ(allocator.Free(allocator.pthis, &response), MFX_ERR_NONE);

  EXPECT_EQ(allocator.Configure(&none), MFX_ERR_NONE);  // leaves the adopted one to its owner
  ASSERT_EQ(allocator.Alloc(allocator.pthis, &request, &response), MFX_ERR_NONE);
  // Read while the second pair of frames is outstanding: zero means that those blocks came from
  // the allocator's own buffers and not from the adopted ones.
  EXPECT_EQ(adopted.live, 0);
  EXPECT_EQ(allocator.Free(allocator.pthis, &response), MFX_ERR_NONE);
}

TEST(SysMemFrameAllocator, MappingChecksTheFrame) {
  Configured t;
  mfxFrameAllocResponse response = EmptyResponse();
  ASSERT_EQ(t.Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 1), &response), MFX_ERR_NONE);
  mfxMemId frame = response.mids[0];
  mfxFrameData data = EmptyData();
  EXPECT_EQ(t.allocator.Lock(t.allocator.pthis, frame, nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(t.allocator.Lock(t.allocator.pthis, nullptr, &data), MFX_ERR_INVALID_HANDLE);

  // A buffer that is not a frame.
  mfxMemId raw = nullptr;
  ASSERT_EQ(t.buffers.Alloc(t.buffers.pthis, 256, MFX_MEMTYPE_SYSTEM_MEMORY, &raw), MFX_ERR_NONE);
  // The block is a valid buffer, so only the missing frame signature can give it away. Its 256
  // bytes are more than a frame header, which keeps the check inside the block.
  EXPECT_EQ(t.allocator.Lock(t.allocator.pthis, raw, &data), MFX_ERR_INVALID_HANDLE);
  EXPECT_EQ(data.Y, nullptr);
  EXPECT_EQ(t.buffers.Free(t.buffers.pthis, raw), MFX_ERR_NONE);

  // A frame whose header names a format outside the layout.
  FrameHeader* header = reinterpret_cast<FrameHeader*>(static_cast<mfxU8*>(frame) + kBufferHeaderSize);
  header->Info.FourCC = MFX_FOURCC_P8;
  EXPECT_EQ(t.allocator.Lock(t.allocator.pthis, frame, &data), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(data.Y, nullptr);

  // Unmapping without data still unmaps; A is left alone.
  EXPECT_EQ(t.allocator.Unlock(t.allocator.pthis, frame, nullptr), MFX_ERR_NONE);
  mfxU8 alpha = 0;
  data.A = &alpha;
  // A stale value, so that the zero expected after unlocking has to come from Unlock itself.
  data.Pitch = 5;
  EXPECT_EQ(t.allocator.Unlock(t.allocator.pthis, frame, &data), MFX_ERR_NONE);
  EXPECT_EQ(data.Pitch, 0);
  EXPECT_EQ(data.A, &alpha);
  EXPECT_EQ(t.allocator.Unlock(t.allocator.pthis, nullptr, &data), MFX_ERR_INVALID_HANDLE);

  mfxHDL handle = nullptr;
  // System memory has no device handle to offer, so a real frame and a null id get the same
  // answer.
  for (mfxMemId mid : {frame, static_cast<mfxMemId>(nullptr)})
    EXPECT_EQ(t.allocator.GetHDL(t.allocator.pthis, mid, &handle), MFX_ERR_UNSUPPORTED);
  EXPECT_EQ(t.allocator.Free(t.allocator.pthis, &response), MFX_ERR_NONE);
}

TEST(SysMemFrameAllocator, DeletingFreesOutstandingFrames) {
  CountingBuffers buffers;
  {
    SysMemFrameAllocator allocator;
    SysMemAllocatorParams params;
    params.bufferAllocator = &buffers;
    ASSERT_EQ(allocator.Configure(&params), MFX_ERR_NONE);
    mfxFrameAllocRequest external = MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 3);
    mfxFrameAllocRequest internal = MakeRequest(
        MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_INTERNAL_FRAME, MFX_FOURCC_YUY2);
    mfxFrameAllocResponse a = EmptyResponse(), b = EmptyResponse();
    ASSERT_EQ(allocator.Alloc(allocator.pthis, &external, &a), MFX_ERR_NONE);
    ASSERT_EQ(allocator.Alloc(allocator.pthis, &internal, &b), MFX_ERR_NONE);
    // Three external frames plus the four that MakeRequest suggests by default. Neither response
    // is freed, so the destructor has to release both sets.
    EXPECT_EQ(buffers.live, 7);
  }
  EXPECT_EQ(buffers.live, 0);
  // With a buffer allocator of its own, frames go before it (the leak checker
  // and the use-after-free check watch).
  SysMemFrameAllocator owning;
  ASSERT_EQ(owning.Configure(nullptr), MFX_ERR_NONE);
  mfxFrameAllocRequest request = MakeRequest(kPoolType);
  mfxFrameAllocResponse response = EmptyResponse();
  ASSERT_EQ(owning.Alloc(owning.pthis, &request, &response), MFX_ERR_NONE);
}

TEST(SysMemFrameAllocator, AFailingFreeStopsTheDisposalAndIsReported) {
  Configured t;
  mfxFrameAllocResponse response = EmptyResponse();
  ASSERT_EQ(t.Alloc(MakeRequest(kPoolType, MFX_FOURCC_NV12, 64, 64, 3), &response), MFX_ERR_NONE);
  // Frees are counted from zero, so the first frame goes and the second fails. Two blocks left
  // live, and not one, show that the third was never attempted.
  t.buffers.failFreeAt = 1;
  mfxMemId* mids = response.mids;
  EXPECT_EQ(t.allocator.Free(t.allocator.pthis, &response), MFX_ERR_DEVICE_FAILED);
  // The ids stay with the caller; the one already freed is cleared so that
  // what is left can still be given back.
  ASSERT_EQ(response.mids, mids);
  EXPECT_EQ(mids[0], nullptr);
  EXPECT_EQ(t.buffers.live, 2);
  for (int i = 1; i < 3; ++i) EXPECT_EQ(t.buffers.Free(t.buffers.pthis, mids[i]), MFX_ERR_NONE);
  // After the failed call the array is the caller's to release, with free(). The allocator must no
  // longer hold it, or its destructor would release it a second time.
  free(mids);
}

TEST(SysMemBufferAllocator, ChecksItsArgumentsAndBlocks) {
  SysMemBufferAllocator buffers;
  mfxMemId mid = nullptr;
  mfxU8* ptr = nullptr;
  EXPECT_EQ(buffers.Alloc(buffers.pthis, 16, MFX_MEMTYPE_SYSTEM_MEMORY, nullptr), MFX_ERR_NULL_PTR);
  EXPECT_EQ(buffers.Alloc(buffers.pthis, 16, MFX_MEMTYPE_DXVA2_DECODER_TARGET, &mid), MFX_ERR_UNSUPPORTED);
  // The extra type bit is stored along with the rest, and the size is recorded as 100 without
  // rounding.
  ASSERT_EQ(buffers.Alloc(buffers.pthis, 100, MFX_MEMTYPE_SYSTEM_MEMORY | 0x1000, &mid), MFX_ERR_NONE);
  EXPECT_EQ(HeaderOf(mid).signature, kBufferSignature);
  EXPECT_EQ(HeaderOf(mid).nbytes, 100u);
  EXPECT_EQ(HeaderOf(mid).type, MFX_MEMTYPE_SYSTEM_MEMORY | 0x1000);

  EXPECT_EQ(buffers.Lock(buffers.pthis, mid, nullptr), MFX_ERR_NULL_PTR);
  ASSERT_EQ(buffers.Lock(buffers.pthis, mid, &ptr), MFX_ERR_NONE);
  EXPECT_EQ(Offset(mid, ptr), 32);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ptr[i], 0);
  EXPECT_EQ(buffers.Unlock(buffers.pthis, mid), MFX_ERR_NONE);

  // Ids that are not blocks of this allocator.
  alignas(8) mfxU8 stranger[64] = {'B', 'U', 'F', 'X'};
  // The local array is large enough for a header to be read from it, so it is the signature that
  // gets it refused. Each entry point makes the check itself, Free included, which must not
  // release memory it did not allocate.
  for (mfxMemId bad : {static_cast<mfxMemId>(nullptr), static_cast<mfxMemId>(stranger)}) {
    EXPECT_EQ(buffers.Lock(buffers.pthis, bad, &ptr), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.Unlock(buffers.pthis, bad), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(buffers.Free(buffers.pthis, bad), MFX_ERR_INVALID_HANDLE);
  }
  EXPECT_EQ(buffers.Free(buffers.pthis, mid), MFX_ERR_NONE);
}

}  // namespace
