// The video API maps and unmaps video-memory frames from threads of its own,
// beside the encoder's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "alloc/d3d_frame_allocator.h"
#include "tests/support/alloc_test_support.h"
#include "tests/support/d3d_test_support.h"

namespace {

// Four threads run 300 rounds each against one allocator. A round maps the thread's own surface,
// where a failure counts as an error, and then tries the shared one, where a failure just means it
// is not this thread's turn.
TEST(D3DFrameAllocatorThreads, MappingFromSeveralThreads) {
  d3dstandin::Reset();
  {
    D3DDevice d3d;
    ASSERT_NE(d3d.manager, nullptr);
    D3DFrameAllocator allocator;
    D3DAllocatorParams params;
    params.deviceManager = d3d.manager;
    ASSERT_EQ(allocator.Configure(&params), MFX_ERR_NONE);
    constexpr int kThreads = 4;
    // Five surfaces for four threads: mids[0] to mids[3] belong to one thread each, and mids[4] is
    // the shared one.
    mfxFrameAllocRequest request =
        MakeRequest(MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_EXTERNAL_FRAME,
                    MFX_FOURCC_NV12, 64, 32, kThreads + 1);
    mfxFrameAllocResponse response = EmptyResponse();
    ASSERT_EQ(allocator.Alloc(allocator.pthis, &request, &response), MFX_ERR_NONE);

    // Each thread fills a surface of its own, and all of them take turns on a
    // shared one, which only one may hold at a time.
    mfxMemId shared = response.mids[kThreads];
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it; the rest is captured by reference and
      // outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          mfxFrameData data = EmptyData();
          if (allocator.Lock(allocator.pthis, response.mids[t], &data) != MFX_ERR_NONE) {
            // A refused mapping of the thread's own surface is counted here too, so the one zero
            // check after the join covers both kinds of error.
            ++overlaps;
            continue;
          }
          // The index stays below 64, the width of a row, and comes back to 0 at rounds 0, 64,
          // 128, 192 and 256.
          data.Y[i % 64] = static_cast<mfxU8>(t);
          data.UV[i % 64] = static_cast<mfxU8>(t);
          allocator.Unlock(allocator.pthis, response.mids[t], &data);

          mfxFrameData turn = EmptyData();
          if (allocator.Lock(allocator.pthis, shared, &turn) == MFX_ERR_NONE) {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // thread is also between Lock and Unlock. The count goes down before Unlock; the other
            // way round, the next holder could still see a 1.
            if (holders.fetch_add(1) != 0) ++overlaps;
            turn.Y[0] = static_cast<mfxU8>(t);
            holders.fetch_sub(1);
            allocator.Unlock(allocator.pthis, shared, &turn);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
      mfxFrameData data = EmptyData();
      ASSERT_EQ(allocator.Lock(allocator.pthis, response.mids[t], &data), MFX_ERR_NONE);
      // Y[0] was last written by the surface's own thread, so another number here would mean that
      // mappings got mixed up.
      EXPECT_EQ(data.Y[0], t);
      allocator.Unlock(allocator.pthis, response.mids[t], &data);
    }
    EXPECT_EQ(d3dstandin::LockedSurfaces(), 0u);
    EXPECT_EQ(allocator.Free(allocator.pthis, &response), MFX_ERR_NONE);
  }
  // Leaving the block destroyed the allocator first and the device after it.
  EXPECT_EQ(d3dstandin::LiveObjects(), 0u);
}

}  // namespace
