// Several encoder objects on several threads at once, through the real
// dispatcher, runtime and libx264: each thread encodes, drains, changes the
// input format (directly and with a frame), commits settings and restarts,
// all at the same time as the others. Each stream must come back whole, in
// order, with its own stamps; under ThreadSanitizer nothing may race.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/frame_ledger.h"

namespace {

const int kThreads = 6;
const int kRounds = 20;

struct Size {
  int32_t inputFormat, width, height;
};
const Size kSizes[] = {{0, 64, 48}, {1, 48, 32}, {0, 32, 16}, {1, 64, 32}};

std::atomic<long> operations{0};

// One host thread's whole life with its own encoder. Returns what went wrong.
std::string Host(int id) {
  CKestrel* encoder = CreateKestrel(0, 0);
  if (!encoder) return "no encoder";
  FrameLedger ledger(2048, 1 << 20);
  ledger.base = static_cast<int64_t>(id) << 40;
  std::string fault;
  long calls = 0;
  auto expect = [&](bool ok, const char* what) {
    ++calls;
    if (!ok && fault.empty()) fault = what;
  };

  // B frames off, so the stream must come back in submission order.
  const int32_t noBFrames = 0;
  expect(encoder->SetProperty(&H264PropBFrames, &noBFrames) == S_OK, "B frames refused");
  Size size = kSizes[id % 4];
  FrameFormat format = {size.inputFormat, size.width, size.height, 4, 3, 2500};
  expect(encoder->SetInputFormat(&format) == S_OK, "format refused");
  ledger.Attach(encoder);
  expect(encoder->Start() == S_OK, "Start failed");

  std::vector<uint8_t> frame(64 * 48 * 2, static_cast<uint8_t>(40 + id));
  auto encode = [&](int count, const FrameFormat* newFormat) {
    for (int i = 0; i < count; ++i) {
      const int32_t bytes = (newFormat ? newFormat->width * newFormat->height : size.width * size.height) * 2;
      const int64_t stamp = ledger.NextStamp(i);
      const int32_t value = id * 1000 + i;
      const HRESULT r = encoder->EncodeFrame(frame.data(), i == 0 ? newFormat : nullptr, bytes, stamp, value);
      expect(r == S_OK, "a frame refused");
      if (r == S_OK) ledger.Accepted(stamp, value, i == 0 && newFormat != nullptr);
    }
  };

  for (int round = 0; round < kRounds && fault.empty(); ++round) {
    encode(5, nullptr);
    expect(encoder->Flush() == S_OK, "Flush failed");
    // A new format straight away, then one that travels with a frame.
    size = kSizes[(id + round + 1) % 4];
    format = {size.inputFormat, size.width, size.height, 4, 3, 2500};
    expect(encoder->SetInputFormat(&format) == S_OK, "format change refused");
    encode(3, nullptr);
    size = kSizes[(id + round + 2) % 4];
    FrameFormat travelling = {size.inputFormat, size.width, size.height, 16, 9, 3000};
    encode(3, &travelling);
    // A commit while running.
    const int32_t gop = 10 + round;
    expect(encoder->SetProperty(&H264PropGopSize, &gop) == S_OK, "GOP refused");
    expect(encoder->CommitProperties() == S_OK, "commit failed");
    encode(2, nullptr);
    expect(encoder->Flush() == S_OK, "Flush failed");
    if (round % 2) {
      // A restart with nothing inside.
      expect(encoder->Stop() == S_OK, "Stop failed");
      expect(encoder->Start() == S_OK, "restart failed");
    }
    expect(ledger.Reconcile(), "a stray or repeated bitstream");
  }
  expect(encoder->Flush() == S_OK, "final Flush failed");
  expect(encoder->Stop() == S_OK, "Stop failed");
  DeleteKestrel(encoder);
  if (fault.empty() && !ledger.Reconcile()) fault = ledger.failure;
  if (fault.empty() && ledger.Pending() != 0) fault = "accepted frames never came back";
  if (fault.empty() && !ledger.InSubmissionOrder()) fault = "bitstreams out of order";
  if (fault.empty() && ledger.submissions.size() != static_cast<size_t>(kRounds) * 13)
    fault = "fewer frames accepted than submitted";
  operations += calls;
  return fault;
}

TEST(LoadThreads, SeveralEncodersChangeAndDrainAtOnce) {
  std::vector<std::string> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([t, &faults] { faults[t] = Host(t); });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
  printf("threads %d, host operations %ld\n", kThreads, operations.load());
}

// Objects created on one thread, used on another and destroyed on a third,
// while other threads do the same: nothing of an object belongs to the
// thread that made it.
TEST(LoadThreads, ObjectsMoveBetweenThreads) {
  const int kObjects = 4;
  std::vector<CKestrel*> encoders(kObjects, nullptr);
  std::vector<std::unique_ptr<FrameLedger>> ledgers;
  for (int i = 0; i < kObjects; ++i) ledgers.emplace_back(new FrameLedger(256, 1 << 20));
  {
    std::vector<std::thread> makers;
    for (int i = 0; i < kObjects; ++i)
      makers.emplace_back([i, &encoders, &ledgers] {
        encoders[i] = CreateKestrel(0, 0);
        if (!encoders[i]) return;
        FrameFormat format = {KestrelInputFormatYUY2, 32, 16, 4, 3, 2500};
        encoders[i]->SetInputFormat(&format);
        ledgers[i]->Attach(encoders[i]);
        encoders[i]->Start();
      });
    for (std::thread& t : makers) t.join();
  }
  {
    std::vector<std::thread> users;
    for (int i = 0; i < kObjects; ++i)
      users.emplace_back([i, &encoders, &ledgers] {
        if (!encoders[i]) return;
        std::vector<uint8_t> frame(32 * 16 * 2, 0x70);
        for (int f = 0; f < 8; ++f) {
          const int64_t stamp = ledgers[i]->NextStamp();
          if (encoders[i]->EncodeFrame(frame.data(), nullptr, 32 * 16 * 2, stamp, f) == S_OK)
            ledgers[i]->Accepted(stamp, f, false);
        }
        encoders[i]->Flush();
      });
    for (std::thread& t : users) t.join();
  }
  {
    std::vector<std::thread> enders;
    for (int i = 0; i < kObjects; ++i)
      enders.emplace_back([i, &encoders] {
        if (encoders[i]) DeleteKestrel(encoders[i]);
      });
    for (std::thread& t : enders) t.join();
  }
  for (int i = 0; i < kObjects; ++i) {
    ASSERT_NE(encoders[i], nullptr);
    EXPECT_TRUE(ledgers[i]->Reconcile()) << ledgers[i]->failure;
    EXPECT_EQ(ledgers[i]->submissions.size(), 8u);
    EXPECT_EQ(ledgers[i]->Pending(), 0u);
  }
}

}  // namespace
