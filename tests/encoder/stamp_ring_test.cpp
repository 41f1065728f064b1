// The per-frame stamp table: numbers come back in any order, each exactly
// once, and a stamp still waiting is never overwritten below the bound.
#include "encoder/stamp_ring.h"

#include <gtest/gtest.h>

namespace {

uint64_t Submit(CStampRing& ring, int64_t timeStamp) {
  FrameStamp* slot = ring.Next();
  EXPECT_NE(slot, nullptr);
  if (!slot) return CStampRing::kStampNone;
  slot->timeStamp = timeStamp;
  slot->userValue = static_cast<int32_t>(timeStamp);
  const uint64_t number = ring.NextNumber();
  ring.Commit();
  return number;
}

TEST(StampRingTest, StampsComeBackOnceInAnyOrder) {
  CStampRing ring;
  ASSERT_TRUE(ring.Reserve(5));
  EXPECT_EQ(ring.Capacity(), 8u);
  std::vector<uint64_t> numbers;
  for (int i = 0; i < 6; ++i) numbers.push_back(Submit(ring, 100 + i));
  EXPECT_EQ(ring.Held(), 6u);
  // Decode order of a stream with B frames: 0 3 1 2 5 4.
  for (int index : {0, 3, 1, 2, 5, 4}) {
    FrameStamp stamp;
    ASSERT_TRUE(ring.Take(numbers[index], &stamp)) << index;
    EXPECT_EQ(stamp.timeStamp, 100 + index);
    EXPECT_FALSE(ring.Take(numbers[index], &stamp)) << "delivered twice";
  }
  EXPECT_EQ(ring.Held(), 0u) << "frames still inside";
  FrameStamp stamp;
  EXPECT_FALSE(ring.Take(numbers.back() + 1, &stamp)) << "never submitted";
  EXPECT_FALSE(ring.Take(CStampRing::kStampNone, &stamp));
  Submit(ring, 7);
  ring.Clear();
  EXPECT_EQ(ring.Held(), 0u);
}

TEST(StampRingTest, UncommittedSlotLeavesNoNumberBehind) {
  CStampRing ring;
  ASSERT_TRUE(ring.Reserve(4));
  const uint64_t first = Submit(ring, 1);
  ring.Next()->timeStamp = 99;  // a frame refused after its slot was taken
  const uint64_t second = Submit(ring, 2);
  EXPECT_EQ(second, first + 1);
  FrameStamp stamp;
  ASSERT_TRUE(ring.Take(second, &stamp));
  EXPECT_EQ(stamp.timeStamp, 2);
}

TEST(StampRingTest, GrowsInsteadOfOverwritingAWaitingStamp) {
  CStampRing ring;
  ASSERT_TRUE(ring.Reserve(4));
  std::vector<uint64_t> numbers;
  for (int i = 0; i < 40; ++i) numbers.push_back(Submit(ring, i));  // none delivered yet
  EXPECT_GE(ring.Capacity(), 40u);
  for (int i = 0; i < 40; ++i) {
    FrameStamp stamp;
    ASSERT_TRUE(ring.Take(numbers[i], &stamp)) << i;
    EXPECT_EQ(stamp.timeStamp, i);
  }
  // Delivered as fast as submitted: the ring stays as it is.
  const uint32_t capacity = ring.Capacity();
  for (int i = 0; i < 1000; ++i) {
    FrameStamp stamp;
    ASSERT_TRUE(ring.Take(Submit(ring, i), &stamp));
  }
  EXPECT_EQ(ring.Capacity(), capacity);
}

TEST(StampRingTest, AtTheBoundTheOldestStampMakesRoom) {
  CStampRing ring;
  ASSERT_TRUE(ring.Reserve(CStampRing::kMaxCapacity));
  const uint64_t dropped = Submit(ring, -1);  // never comes back
  for (uint32_t i = 1; i < CStampRing::kMaxCapacity; ++i) {
    FrameStamp stamp;
    ASSERT_TRUE(ring.Take(Submit(ring, i), &stamp));
  }
  const uint64_t next = Submit(ring, 7);
  EXPECT_EQ(ring.Capacity(), CStampRing::kMaxCapacity);
  FrameStamp stamp;
  EXPECT_FALSE(ring.Take(dropped, &stamp));
  ASSERT_TRUE(ring.Take(next, &stamp));
  EXPECT_EQ(stamp.timeStamp, 7);
}

TEST(StampRingTest, EmptyRingRefuses) {
  CStampRing ring;
  EXPECT_EQ(ring.Next(), nullptr);
  FrameStamp stamp;
  EXPECT_FALSE(ring.Take(0, &stamp));
}

}  // namespace
