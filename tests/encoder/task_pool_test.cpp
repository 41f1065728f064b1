// The task pool against the scripted video API: delivery order under
// adversarial sequences, the host callbacks, failure codes and traces.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/sample_utils.h"
#include "encoder/task.h"
#include "tests/fake_mfx/fake_mfx.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/trace_capture.h"

// Readable failure messages for the pool's answers.
void PrintTo(const TaskStatus& status, std::ostream* out) {
  // The two answers that only the pool gives are tested first; anything else is printed as the
  // number of its mfxStatus.
  if (status.IsNoHostBuffer())
    *out << "NoHostBuffer";
  else if (status.IsPoolReplaced())
    *out << "PoolReplaced";
  else
    *out << "mfxStatus " << status.VideoStatus();
}

namespace {

using fakemfx::Fn;

// One call of the output function, copied out so that it can be checked after the host buffer has
// been overwritten.
struct Delivery {
  std::vector<uint8_t> bytes;
  // Whether the format pointer was non-null; when it was null, format holds zeros and says
  // nothing.
  bool hasFormat;
  OutputFormatInfo format;
  uint32_t length;
  int64_t timeStamp;
  int32_t userValue;
  // Kept for comparing addresses only; the payload is in bytes.
  uint8_t* buffer;
  void* context;
};

// The host side: hands out one buffer, or null while refusing.
struct Host {
  // The same memory answers every request, so a delivery must be copied before the next one
  // overwrites it.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
  // Requests still to be refused; RequestBuffer counts it down, one per refusal.
  int refuseNext = 0;
  // Counts refused requests as well as answered ones.
  int requests = 0;
  void* requestContext = nullptr;
  std::vector<Delivery> deliveries;
  std::function<void()> duringRequest;  // the host calling back into the encoder
  std::function<void()> duringOutput;

  // Reads the frame numbers back from the tags the fake encoder wrote. A delivery without a whole
  // tag, such as an empty frame, fails the expectation and counts as 0, so tests with empty frames
  // check the deliveries directly.
  std::vector<mfxU32> FrameNumbers() const {
    std::vector<mfxU32> numbers;
    for (const Delivery& d : deliveries) {
      mfxU32 number = 0;
      EXPECT_TRUE(fakemfx::ParseFrame(d.bytes.data(), d.length, &number));
      numbers.push_back(number);
    }
    return numbers;
  }
};

void RequestBuffer(void* context, uint8_t** buffer) {
  Host* host = static_cast<Host*>(context);
  ++host->requests;
  host->requestContext = context;
  // The hook runs before the answer is chosen, so a nested call into the pool meets a delivery
  // that has no buffer yet.
  if (host->duringRequest) host->duringRequest();
  if (host->refuseNext > 0) {
    --host->refuseNext;
    return;  // leaves *buffer as it was: null
  }
  *buffer = host->buffer.data();
}

void ReceiveOutput(void* context, uint8_t* buffer, const OutputFormatInfo* format, uint32_t length,
                   int64_t timeStamp, int32_t userValue) {
  Host* host = static_cast<Host*>(context);
  Delivery d{std::vector<uint8_t>(buffer, buffer + length),
             format != nullptr,
             format ? *format : OutputFormatInfo{},
             length,
             timeStamp,
             userValue,
             buffer,
             context};
  // Recorded before the hook runs, so a frame delivered by a nested call is listed after this one.
  host->deliveries.push_back(d);
  if (host->duringOutput) host->duringOutput();
}

// Puts a real pool between a recording host and the fake encoder. Submit and Flush play the
// encoder's part by hand, so that a test can choose the status of each step.
class TaskPoolTest : public testing::Test {
 protected:
  // A failed ASSERT inside OpenEncoder returns only from OpenEncoder; the wrapper also stops the
  // set-up here.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenEncoder());
    ASSERT_EQ(MFX_ERR_NONE, Prepare(4));
  }
  // A clean fake with a session and an encoder open on it.
  void OpenEncoder() {
    // Must come before Init: the reset also forgets sessions, and a handle opened earlier would
    // become unknown.
    fakemfx::Reset();
    mfxVersion version = {{0, 1}};
    ASSERT_EQ(MFX_ERR_NONE, session.Init(MFX_IMPL_SOFTWARE, &version));
    encoder.reset(new MFXVideoENCODE(session));
    mfxVideoParam param = {};
    ASSERT_EQ(MFX_ERR_NONE, encoder->Init(&param));
  }
  // The encoder is closed while the surfaces still exist, because the fake lowers the lock count
  // of queued surfaces on closing.
  void TearDown() override {
    pool.Teardown();
    encoder.reset();
  }

  // The default of 64 bytes leaves ample room for the fake's 8-byte frames. The host serves as the
  // context of both callbacks.
  mfxStatus Prepare(mfxU32 size, mfxU32 bytes = 64) {
    return pool.Prepare(&session, size, bytes, RequestBuffer, ReceiveOutput, &host, &host);
  }

  // What the encoder does per frame: take a task, stamp it, queue the
  // surface. A scripted status for the encode (MORE_DATA, ...) is consumed
  // here. Returns the status of AcquireTask when it fails, else the encode's.
  TaskStatus Submit(mfxStatus scripted = MFX_ERR_NONE, OutputFormatInfo format = {}) {
    EncodingTask* task = nullptr;
    const TaskStatus acquired = pool.AcquireTask(&task);
    // Returns before a status is scripted; otherwise the unused status would wait in the queue and
    // hit a later encode.
    if (!acquired.Ok()) return acquired;
    // The fake keeps raw surface pointers while frames are queued. Each surface is allocated on
    // its own, so growth of the vector doesn't move it.
    surfaces.emplace_back(new mfxFrameSurface1());
    // Runs in step with the fake's own frame numbers as long as every encode is accepted and the
    // fake isn't reset in between.
    const int number = submitted++;
    surfaces.back()->Data.TimeStamp = number;
    // Without a given format the task keeps what the pool left in it, so a stale format would show
    // up in the delivery.
    if (format.width || format.frameRate) task->formatInfo = format;
    // The stamp belongs to the acquisition, not to the frame that comes out. After one buffering
    // encode the next Submit stamps 1001 on the task, although the encoder then puts out frame 0.
    task->timeStamp = 1000 + number;
    task->userValue = number;
    fakemfx::Script(Fn::EncodeFrameAsync, {scripted});
    // The encode sets the task's sync point itself, and that is what turns the task from free into
    // pending.
    return encoder->EncodeFrameAsync(nullptr, surfaces.back().get(), &task->bitstream, &task->syncPoint);
  }

  // What Flush does: one encode without a surface, then deliveries while
  // they succeed. Returns the last delivery status.
  TaskStatus Flush() {
    EncodingTask* task = nullptr;
    // With a full pool this already delivers the oldest frame, before the loop below starts.
    const TaskStatus acquired = pool.AcquireTask(&task);
    if (!acquired.Ok()) return acquired;
    // MFX_ERR_MORE_DATA when the scripted encoder holds nothing more.
    (void)encoder->EncodeFrameAsync(nullptr, nullptr, &task->bitstream, &task->syncPoint);
    TaskStatus status = MFX_ERR_NONE;
    // MFX_ERR_NOT_FOUND is the normal end, with nothing pending. A refused buffer or a failed
    // synchronisation also ends the loop and leaves tasks pending.
    while ((status = pool.DeliverOldest()) == MFX_ERR_NONE) {
    }
    return status;
  }

  // A task counts as pending while it has a sync point. A torn-down pool has size 0 and so gives
  // 0.
  int Pending() const {
    int count = 0;
    for (mfxU32 i = 0; i < pool.Size(); ++i) count += pool.TaskAt(i)->syncPoint != nullptr;
    return count;
  }

  TraceCapture trace;
  MFXVideoSession session;
  std::unique_ptr<MFXVideoENCODE> encoder;
  Host host;
  CEncTaskPool pool;
  std::vector<std::unique_ptr<mfxFrameSurface1>> surfaces;
  int submitted = 0;
};

using Numbers = std::vector<mfxU32>;

TEST_F(TaskPoolTest, FreshPoolDeliversTheFirstFrameOnTheFifthAcquisition) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  EXPECT_EQ(0, host.requests);
  EXPECT_EQ(4, Pending());

  EncodingTask* task = nullptr;
  // All four tasks are pending, so the pool has to deliver frame 0 and hand back task 0, which
  // held it.
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&task));
  EXPECT_EQ(pool.TaskAt(0), task);
  EXPECT_EQ(Numbers{0}, host.FrameNumbers());
  EXPECT_EQ(1000, host.deliveries[0].timeStamp);
  EXPECT_EQ(0, host.deliveries[0].userValue);
  // The index has moved on to task 1, which now holds the oldest frame.
  EXPECT_EQ(1u, pool.CurrentIndex());
  const auto syncs = fakemfx::SyncLog();
  ASSERT_EQ(1u, syncs.size());
  EXPECT_EQ(190000u, syncs[0].wait);
  EXPECT_EQ(static_cast<mfxSession>(session), syncs[0].session);

  // In steady state every acquisition delivers exactly one frame.
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(MFX_ERR_NONE, Submit());
    // The first round takes task 0, freed above but not yet encoded into, so the count stays 1.
    // The later rounds add one each and end at 6.
    EXPECT_EQ(static_cast<size_t>(i + 1), host.deliveries.size());
  }
}

TEST_F(TaskPoolTest, TaskStaysFreeUntilItsEncodeGivesASyncPoint) {
  EncodingTask* first = nullptr;
  EncodingTask* second = nullptr;
  // Acquiring reserves nothing: two acquisitions without an encode between them return the same
  // task.
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&first));
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.TaskAt(0), first);

  EXPECT_EQ(MFX_ERR_MORE_DATA, Submit(MFX_ERR_MORE_DATA));
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&second));
  EXPECT_EQ(pool.TaskAt(0), second) << "a buffering encode leaves the task free";
  // The frame sits in the encoder and no task has a sync point, so the host isn't even asked for a
  // buffer.
  EXPECT_EQ(MFX_ERR_NOT_FOUND, pool.DeliverOldest());
  EXPECT_EQ(0, host.requests);
}

// The sequence that a ring walk from currentIndex gets wrong: a drain leaves
// the index on task 2 and new frames fill from task 0.
TEST_F(TaskPoolTest, DrainThatLeftTheIndexMidRingKeepsFillOrder) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  // Flush acquires task 3, its encode finds nothing buffered, and tasks 0 to 2 are then delivered.
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Flush());
  EXPECT_EQ((Numbers{0, 1, 2}), host.FrameNumbers());
  EXPECT_EQ(2u, pool.CurrentIndex()) << "rests on the last task delivered";

  // Frames 3, 4, 5 and 6 go into tasks 0, 1, 2 and 3 while the index rests on 2. Delivering from
  // the index would send frame 5 first.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  EncodingTask* task = nullptr;
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&task));
  EXPECT_EQ(pool.TaskAt(0), task) << "lowest free index";
  EXPECT_EQ((Numbers{0, 1, 2, 3}), host.FrameNumbers());
  // Task 0 was freed by the acquisition above and is still free, so Flush starts without a
  // delivery and then sends frames 4 to 6.
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Flush());
  EXPECT_EQ((Numbers{0, 1, 2, 3, 4, 5, 6}), host.FrameNumbers());
  EXPECT_EQ((std::vector<int64_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006}), [&] {
    std::vector<int64_t> stamps;
    for (const Delivery& d : host.deliveries) stamps.push_back(d.timeStamp);
    return stamps;
  }());
}

TEST_F(TaskPoolTest, PendingTaskBesideAFreeCurrentIndexIsStillDelivered) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Flush());
  ASSERT_EQ(2u, pool.CurrentIndex());
  ASSERT_EQ(MFX_ERR_NONE, Submit());  // task 0, while the index rests on free task 2
  ASSERT_EQ(nullptr, pool.TaskAt(2)->syncPoint);
  // Looking only at the current index would report that nothing is pending; the pool has to find
  // task 0.
  EXPECT_EQ(MFX_ERR_NONE, pool.DeliverOldest());
  EXPECT_EQ((Numbers{0, 1, 2, 3}), host.FrameNumbers());
  EXPECT_EQ(0u, pool.CurrentIndex());
  EXPECT_EQ(MFX_ERR_NOT_FOUND, pool.DeliverOldest()) << "only when nothing is pending";
  // One request for each delivered frame; the call that found nothing made none.
  EXPECT_EQ(4, host.requests);
}

TEST_F(TaskPoolTest, RefusedHostBufferKeepsTheTaskForALaterDelivery) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  host.refuseNext = 1;
  // Empties the capture, so that the next Take shows only what the step under test traced.
  trace.Take();
  // The refusal happens inside AcquireTask, so this Submit never reaches the encoder and leaves no
  // gap in the frame numbers.
  EXPECT_EQ(TaskStatus::NoHostBuffer(), Submit());
  EXPECT_EQ(TracePoints{TracePoint::kPoolDeliverOldest}, trace.Take());
  EXPECT_TRUE(host.deliveries.empty());
  EXPECT_EQ(4, Pending());
  // The index must stay on the refused task, or the retry would deliver frame 1 before frame 0.
  EXPECT_EQ(0u, pool.CurrentIndex());

  ASSERT_EQ(MFX_ERR_NONE, Submit());
  EXPECT_EQ(Numbers{0}, host.FrameNumbers());
  EXPECT_EQ(2, host.requests);
  EXPECT_EQ(&host, host.requestContext);
  EXPECT_EQ(&host, host.deliveries[0].context);
  EXPECT_EQ(host.buffer.data(), host.deliveries[0].buffer);
  // The frame refused earlier was synchronised again before its delivery.
  EXPECT_EQ(2u, fakemfx::SyncLog().size());
  EXPECT_EQ(fakemfx::SyncLog()[0].syncPoint, fakemfx::SyncLog()[1].syncPoint);
}

// One synchronisation result, and how it must look through AcquireTask.
struct SyncFailure {
  mfxStatus sync;
  mfxStatus acquire;  // what AcquireTask answers
  // Whether AcquireTask leaves a trace point for it.
  bool traced;
};

TEST_F(TaskPoolTest, SynchronisationFailuresLeaveTheTaskPending) {
  const SyncFailure cases[] = {
      {MFX_ERR_ABORTED, MFX_ERR_ABORTED, true},
      {MFX_ERR_DEVICE_FAILED, MFX_ERR_DEVICE_FAILED, true},
      {MFX_WRN_IN_EXECUTION, MFX_ERR_NOT_ENOUGH_BUFFER, false},  // a warning is no delivery
  };
  for (int i = 0; i < 4; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  for (const SyncFailure& c : cases) {
    // A scripted status lasts for one call, so it is queued again before the direct DeliverOldest
    // below.
    fakemfx::Script(Fn::SyncOperation, {c.sync});
    trace.Take();
    EncodingTask* task = nullptr;
    EXPECT_EQ(c.acquire, pool.AcquireTask(&task)) << c.sync;
    EXPECT_EQ(c.traced ? TracePoints{TracePoint::kPoolDeliverOldest} : TracePoints{}, trace.Take());
    fakemfx::Script(Fn::SyncOperation, {c.sync});
    // DeliverOldest passes the status on unchanged, even the warning that AcquireTask turns into
    // MFX_ERR_NOT_ENOUGH_BUFFER.
    EXPECT_EQ(c.sync, pool.DeliverOldest());
    // Synchronisation comes before the buffer request, so after a failure the host hears nothing.
    EXPECT_EQ(0, host.requests);
    EXPECT_EQ(4, Pending());
    EXPECT_EQ(0u, pool.CurrentIndex());
  }
  // The scripted failures are used up, so the same four tasks now synchronise and leave in order.
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Flush());
  EXPECT_EQ((Numbers{0, 1, 2, 3}), host.FrameNumbers());
}

TEST_F(TaskPoolTest, FormatPointerOnlyWithAFrameRateAndEmptyFramesStillLeave) {
  OutputFormatInfo noRate = {};
  noRate.width = 720;
  noRate.height = 480;
  OutputFormatInfo withRate = {};
  withRate.width = 1280;
  withRate.height = 720;
  withRate.frameRate = 2997;
  ASSERT_EQ(MFX_ERR_NONE, Submit(MFX_ERR_NONE, noRate));
  ASSERT_EQ(MFX_ERR_NONE, Submit(MFX_ERR_NONE, withRate));
  // Affects only the third encode, as the first two frames are already written. It still gets a
  // sync point, so the task is pending with no bytes.
  fakemfx::SetFrameSize(0);
  ASSERT_EQ(MFX_ERR_NONE, Submit());
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Flush());

  ASSERT_EQ(3u, host.deliveries.size());
  EXPECT_FALSE(host.deliveries[0].hasFormat);
  EXPECT_TRUE(host.deliveries[1].hasFormat);
  EXPECT_EQ(1280, host.deliveries[1].format.width);
  EXPECT_EQ(720, host.deliveries[1].format.height);
  EXPECT_EQ(2997, host.deliveries[1].format.frameRate);
  EXPECT_EQ(0u, host.deliveries[2].length);
  EXPECT_FALSE(host.deliveries[2].hasFormat) << "format cleared after its delivery";
  // Delivery must leave every task empty, or the next encode would append to old bytes or pass on
  // an old format.
  for (mfxU32 i = 0; i < pool.Size(); ++i) {
    EXPECT_EQ(0u, pool.TaskAt(i)->bitstream.DataLength);
    EXPECT_EQ(0, pool.TaskAt(i)->formatInfo.frameRate);
  }
}

TEST_F(TaskPoolTest, FrameRateZeroGivesNoFormatWhateverTheSize) {
  EncodingTask* task = nullptr;
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&task));
  // Set directly on the task, with the frame rate left at zero.
  task->formatInfo.width = 720;
  task->formatInfo.height = 480;
  surfaces.emplace_back(new mfxFrameSurface1());
  ASSERT_EQ(MFX_ERR_NONE,
            encoder->EncodeFrameAsync(nullptr, surfaces.back().get(), &task->bitstream, &task->syncPoint));
  ASSERT_EQ(MFX_ERR_NONE, pool.DeliverOldest());
  ASSERT_EQ(1u, host.deliveries.size());
  EXPECT_FALSE(host.deliveries[0].hasFormat);
}

TEST_F(TaskPoolTest, PayloadIsCopiedFromItsOffset) {
  EncodingTask* task = nullptr;
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&task));
  // The fake writes its tag to bytes 10 to 17. A copy starting at byte 0 would not begin with the
  // tag, and FrameNumbers would fail.
  task->bitstream.DataOffset = 10;
  surfaces.emplace_back(new mfxFrameSurface1());
  ASSERT_EQ(MFX_ERR_NONE,
            encoder->EncodeFrameAsync(nullptr, surfaces.back().get(), &task->bitstream, &task->syncPoint));
  ASSERT_EQ(MFX_ERR_NONE, pool.DeliverOldest());
  EXPECT_EQ(Numbers{0}, host.FrameNumbers());
  EXPECT_EQ(0u, task->bitstream.DataOffset);
}

TEST_F(TaskPoolTest, AfterTheLastDeliveryTheIndexRestsAndFillingRestartsAtZero) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Flush());
  // There is no pending task to move on to, so the index stays on task 3.
  EXPECT_EQ(3u, pool.CurrentIndex());
  EncodingTask* task = nullptr;
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&task));
  EXPECT_EQ(pool.TaskAt(0), task);
}

// Random mixes of everything that disturbs the ring: buffering encodes,
// drains that stop part-way, refused host buffers, failing and unfinished
// synchronisations. Whatever happens, the host sees every frame the encoder
// produced exactly once, in order, and never more than one per acquisition.
TEST_F(TaskPoolTest, AdversarialSequencesDeliverInEncoderOrder) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    // The pool goes first, then the encoder, then the session they both use. OpenEncoder resets
    // the fake, so frame numbers start at 0 for each seed.
    pool.Teardown();
    encoder.reset();
    session.Close();
    ASSERT_NO_FATAL_FAILURE(OpenEncoder());
    host = Host();
    // Seeded with the loop number, so a failing sequence can be repeated from the seed in the
    // message.
    std::mt19937 random(seed);
    // Sizes 1 to 5. With a single task, each frame must leave before the next one can be encoded.
    const mfxU32 size = 1 + random() % 5;
    ASSERT_EQ(MFX_ERR_NONE, Prepare(size));

    for (int step = 0; step < 60; ++step) {
      const unsigned roll = random() % 100;
      // Set, not added to, so at most one refusal is outstanding.
      if (random() % 8 == 0) host.refuseNext = 1;
      if (random() % 10 == 0) {
        const mfxStatus faults[] = {MFX_ERR_ABORTED, MFX_WRN_IN_EXECUTION, MFX_ERR_DEVICE_FAILED};
        // Faults queue up until a synchronisation uses them, so one may strike many steps later.
        fakemfx::Script(Fn::SyncOperation, {faults[random() % 3]});
      }
      const size_t before = host.deliveries.size();
      // Every answer is allowed here; what counts is what the host sees.
      if (roll < 60) {
        (void)Submit(roll < 15 ? MFX_ERR_MORE_DATA : MFX_ERR_NONE);
        EXPECT_LE(host.deliveries.size(), before + 1) << "one delivery per acquisition";
      } else if (roll < 80) {
        // Up to two deliveries, which may leave the index anywhere in the ring.
        for (unsigned n = random() % 3; n > 0; --n) (void)pool.DeliverOldest();
      } else {
        (void)Flush();
      }
    }
    // Undisturbed drain to the end.
    host.refuseNext = 0;
    // Faults already queued are not removed by this; the drain below uses them up.
    fakemfx::SetDefault(Fn::SyncOperation, MFX_ERR_NONE);
    // A round draws at most one buffered frame from the encoder and a leftover fault can end it
    // early, so many rounds may be needed.
    for (int round = 0; round < 100 && (fakemfx::BufferedFrames() || Pending()); ++round) {
      (void)Flush();  // the loop condition tells when it is done
    }
    ASSERT_EQ(0, Pending());
    ASSERT_EQ(0, fakemfx::BufferedFrames());
    int produced = 0;
    // Encodes that gave no frame are logged with frame number -1.
    for (const auto& call : fakemfx::EncodeLog()) produced += call.frameNumber >= 0;
    Numbers expected;
    for (int i = 0; i < produced; ++i) expected.push_back(i);
    ASSERT_EQ(expected, host.FrameNumbers());
  }
}

TEST_F(TaskPoolTest, HostSubmittingFromItsCallbacksGetsNoFrameTwice) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  // From the output function: the delivered task is already free, so the
  // nested submission takes it and the outer one is told the pool is full;
  // no frame is delivered twice.
  bool nested = false;
  // The flag limits this to one nested submission; the later deliveries in Flush run the hook too.
  host.duringOutput = [&] {
    if (!nested) {
      nested = true;
      EXPECT_EQ(MFX_ERR_NONE, Submit());
    }
  };
  // The nested call put frame 4 into task 0, the only free one. The outer frame is never encoded,
  // so the host ends up with frames 0 to 4.
  EXPECT_EQ(MFX_ERR_NOT_ENOUGH_BUFFER, Submit());
  host.duringOutput = nullptr;
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Flush());
  Numbers expected;
  for (mfxU32 i = 0; i < 5; ++i) expected.push_back(i);
  EXPECT_EQ(expected, host.FrameNumbers());

  // From the buffer request: the task is still pending there.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  // A second delivery started here would send the same task twice, so the pool refuses it and the
  // outer delivery goes on.
  host.duringRequest = [&] { EXPECT_EQ(MFX_ERR_UNDEFINED_BEHAVIOR, pool.DeliverOldest()); };
  ASSERT_EQ(MFX_ERR_NONE, pool.DeliverOldest());
  host.duringRequest = nullptr;
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Flush());
  expected.clear();
  // Five frames from the first half and four from the second.
  for (mfxU32 i = 0; i < 9; ++i) expected.push_back(i);
  EXPECT_EQ(expected, host.FrameNumbers());
}

// A host that stops or rebuilds the encoder from inside a callback tears the
// pool down (and may prepare a new one) under the delivery. Nothing of the
// old tasks may be touched afterwards (AddressSanitizer watches), and the
// caller learns that the pool it was working on is gone.
TEST_F(TaskPoolTest, PoolTornDownFromInsideACallback) {
  for (bool fromRequest : {true, false}) {
    for (bool prepareAgain : {false, true}) {
      SCOPED_TRACE(std::string(fromRequest ? "buffer request" : "output function") +
                   (prepareAgain ? ", a new pool prepared" : ", no pool left"));
      pool.Teardown();
      host = Host();
      ASSERT_EQ(MFX_ERR_NONE, Prepare(4));
      for (int i = 0; i < 4; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
      // The generation lets a caller notice a replaced pool even when the new one has the same
      // size.
      const uint64_t generation = pool.Generation();
      bool done = false;
      (fromRequest ? host.duringRequest : host.duringOutput) = [&] {
        if (done) return;
        done = true;
        pool.Teardown();
        if (prepareAgain) {
          ASSERT_EQ(MFX_ERR_NONE, Prepare(4));
        }
      };
      EncodingTask* task = nullptr;
      trace.Take();
      EXPECT_EQ(TaskStatus::PoolReplaced(), pool.AcquireTask(&task));
      EXPECT_EQ(TracePoints{}, trace.Take()) << "the host's doing, not a failure";
      EXPECT_EQ(nullptr, task);
      EXPECT_NE(generation, pool.Generation());
      // A teardown in the buffer request comes before the output call; one in the output function
      // comes after the frame was received.
      EXPECT_EQ(fromRequest ? 0u : 1u, host.deliveries.size());
      host.duringRequest = host.duringOutput = nullptr;
      if (prepareAgain) {
        EXPECT_EQ(0, Pending());
        ASSERT_EQ(MFX_ERR_NONE, Submit());
        EXPECT_EQ(MFX_ERR_NOT_FOUND, Flush());
      } else {
        EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, pool.DeliverOldest());
      }
    }
  }
}

TEST_F(TaskPoolTest, TeardownDiscardsPendingOutputSilently) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MFX_ERR_NONE, Submit());
  pool.Teardown();
  EXPECT_EQ(0, host.requests);
  EXPECT_TRUE(fakemfx::SyncLog().empty());
  EXPECT_EQ(0u, pool.Size());
  EXPECT_EQ(nullptr, pool.TaskAt(0));
  EncodingTask* task = nullptr;
  EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, pool.AcquireTask(&task));
  EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, pool.DeliverOldest());
  // This 0 is no usable index, as the pool has no tasks; callers have to check the size first.
  EXPECT_EQ(0u, pool.FindIdleTask());
  pool.Teardown();  // twice is harmless
  ASSERT_EQ(MFX_ERR_NONE, Prepare(2));
  EXPECT_EQ(2u, pool.Size());
  EXPECT_EQ(0u, pool.CurrentIndex());
}

TEST_F(TaskPoolTest, PrepareRefusals) {
  // SetUp has already prepared the pool; the size checks below need it empty.
  pool.Teardown();
  // Gives a valid context distinct from null, so that only one of the two contexts is missing in a
  // case.
  int other = 0;
  struct Case {
    MFXVideoSession* session;
    BufferRequestCallback request;
    OutputCallback output;
    void* requestContext;
    void* outputContext;
  };
  const Case nulls[] = {
      {nullptr, RequestBuffer, ReceiveOutput, &host, &host},
      {&session, nullptr, ReceiveOutput, &host, &host},
      {&session, RequestBuffer, nullptr, &host, &host},
      {&session, RequestBuffer, ReceiveOutput, nullptr, &other},
      {&session, RequestBuffer, ReceiveOutput, &other, nullptr},
  };
  trace.Take();
  for (const Case& c : nulls) {
    EXPECT_EQ(MFX_ERR_NULL_PTR,
              pool.Prepare(c.session, 4, 64, c.request, c.output, c.requestContext, c.outputContext));
    EXPECT_EQ(0u, pool.Size());
  }
  // Null arguments are refused without a trace point, unlike the zero sizes below.
  EXPECT_EQ(TracePoints{}, trace.Take());

  trace.Take();
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Prepare(0, 64));
  EXPECT_EQ(TracePoints{TracePoint::kPoolSizeZero}, trace.Take());
  trace.Take();
  EXPECT_EQ(MFX_ERR_NOT_FOUND, Prepare(4, 0));
  EXPECT_EQ(TracePoints{TracePoint::kPoolBufferSizeZero}, trace.Take());
  EXPECT_EQ(nullptr, pool.TaskAt(0));
  EncodingTask* task = nullptr;
  EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, pool.AcquireTask(&task));
  // The null argument is reported first, although the pool isn't prepared either.
  EXPECT_EQ(MFX_ERR_NULL_PTR, pool.AcquireTask(nullptr));
}

TEST_F(TaskPoolTest, PrepareFailingAtOneTaskLeavesTheRestEmpty) {
  pool.Teardown();
  trace.Take();
  // Allocation 0 is the task array, 1 task 0's buffer, 2 task 1's buffer.
  const mfxStatus status = allocfail::WithFailureAt(2, [&] { return Prepare(4, 64); });
  EXPECT_EQ(MFX_ERR_NOT_INITIALIZED, status);
  EXPECT_EQ(TracePoints{TracePoint::kPoolAllocBitstream}, trace.Take());
  // The task array exists, so the size is already 4 although three tasks have no buffer.
  ASSERT_EQ(4u, pool.Size());
  EXPECT_NE(nullptr, pool.TaskAt(0)->bitstream.Data);
  for (mfxU32 i = 1; i < 4; ++i) {
    EXPECT_EQ(nullptr, pool.TaskAt(i)->bitstream.Data) << i;
    EXPECT_EQ(nullptr, pool.TaskAt(i)->syncPoint) << i;
  }
  EXPECT_EQ(0u, pool.FindIdleTask());
  pool.Teardown();  // frees only what exists (the sanitizer checks)
}

TEST_F(TaskPoolTest, TaskThatGaveUpItsBufferGetsANewOne) {
  EncodingTask* task = nullptr;
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&task));
  FreeBitstreamData(&task->bitstream);  // what a failed growth leaves
  // The same free task comes back, with a new buffer of the size given to Prepare.
  ASSERT_EQ(MFX_ERR_NONE, pool.AcquireTask(&task));
  ASSERT_NE(nullptr, task->bitstream.Data);
  EXPECT_EQ(64u, task->bitstream.MaxLength);

  FreeBitstreamData(&task->bitstream);
  // Failing the first allocation hits the replacement buffer, and the caller gets the memory
  // error.
  EXPECT_EQ(MFX_ERR_MEMORY_ALLOC, allocfail::WithFailureAt(0, [&] { return pool.AcquireTask(&task); }));
}

}  // namespace
