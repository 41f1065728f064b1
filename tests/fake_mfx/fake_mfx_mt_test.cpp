// Several threads drive their own sessions through the one global fake, as
// the multi-threaded encoder tests do; ThreadSanitizer runs this too.
#include <gtest/gtest.h>
#include <vpl/mfxvideo++.h>

#include <thread>
#include <vector>

#include "tests/fake_mfx/fake_mfx.h"

namespace {

// Four threads each push 200 frames through a session and encoder of their own, syncing and
// parsing each frame before starting the next. Every thread writes just its own element of
// delivered, so the vector needs no lock, and the main thread reads it after the joins. A thread
// whose setup fails returns early and shows up as a count of 0.
TEST(FakeMfxThreadsTest, SessionsOnManyThreadsStayApart) {
  fakemfx::Reset();
  constexpr int kThreads = 4;
  constexpr int kFrames = 200;
  std::vector<int> delivered(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &delivered] {
      MFXVideoSession session;
      mfxVersion version = {{0, 1}};
      if (session.Init(MFX_IMPL_SOFTWARE, &version) != MFX_ERR_NONE) return;
      MFXVideoENCODE encoder(session);
      mfxVideoParam param = {};
      if (encoder.Init(&param) != MFX_ERR_NONE) return;
      std::vector<mfxU8> buffer(64);
      mfxFrameSurface1 surface = {};
      for (int i = 0; i < kFrames; ++i) {
        // A new bitstream each round rewinds the write position; without it the 8-byte default
        // frames would fill the 64 bytes after eight rounds.
        mfxBitstream bs = {};
        bs.Data = buffer.data();
        bs.MaxLength = static_cast<mfxU32>(buffer.size());
        mfxSyncPoint syncp = nullptr;
        if (encoder.EncodeFrameAsync(nullptr, &surface, &bs, &syncp) != MFX_ERR_NONE) continue;
        if (session.SyncOperation(syncp, 190000) != MFX_ERR_NONE) continue;
        if (fakemfx::ParseFrame(bs.Data, bs.DataLength, nullptr)) ++delivered[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kFrames, delivered[t]) << t;
  EXPECT_EQ(kThreads * kFrames, fakemfx::Calls(fakemfx::Fn::EncodeFrameAsync));
  // The encoder and session are locals of the thread's lambda, so their destructors have closed
  // them before join returns.
  EXPECT_EQ(0, fakemfx::OpenSessions());
}

}  // namespace
