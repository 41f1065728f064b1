// The shared bookkeeping of frame allocators: the C table, the external slots
// shared by origin, the internal list and the release rules. A small
// allocator stands in for the memory kind and counts what it creates.
#include "alloc/base_frame_allocator.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include "alloc/mfx_buffer_allocator.h"
#include "tests/support/alloc_test_support.h"

namespace {

// Origin bits. External requests share an allocation when these overlap, so the tests choose them
// to make requests meet or stay apart.
constexpr mfxU16 kEncode = MFX_MEMTYPE_FROM_ENCODE;
constexpr mfxU16 kDecode = MFX_MEMTYPE_FROM_DECODE;
constexpr mfxU16 kVppIn = MFX_MEMTYPE_FROM_VPPIN;
constexpr mfxU16 kVppOut = MFX_MEMTYPE_FROM_VPPOUT;
// These two choose between the shared slots and memory of the request's own; with both set
// external wins, with neither the request is internal.
constexpr mfxU16 kExternal = MFX_MEMTYPE_EXTERNAL_FRAME;
constexpr mfxU16 kInternal = MFX_MEMTYPE_INTERNAL_FRAME;

// Memory ids are distinct small numbers; the arrays are real heap blocks so the
// sanitizers see a double or foreign free.
class CountingAllocator : public BaseFrameAllocator {
 public:
  // Shutdown has to run here: once the base class's destructor is running, virtual calls no longer
  // reach DisposeResponse below, and arrays still held would leak. A test that has already called
  // Shutdown itself gets a second call from here, which must find nothing left to free.
  ~CountingAllocator() override { (void)BaseFrameAllocator::Shutdown(); }  // always MFX_ERR_NONE

  mfxStatus Configure(mfxAllocatorParams*) override { return MFX_ERR_NONE; }
  mfxStatus MapFrame(mfxMemId, mfxFrameData*) override { return MFX_ERR_NONE; }
  mfxStatus UnmapFrame(mfxMemId, mfxFrameData*) override { return MFX_ERR_NONE; }
  // Differs from the status a null pthis gives, so the table test can tell that a call reached
  // this object.
  mfxStatus QueryNativeHandle(mfxMemId, mfxHDL*) override { return MFX_ERR_UNSUPPORTED; }

  int created = 0;         // successful CreateFrames
  int disposedArrays = 0;  // DisposeResponse calls that freed an array
  // Anything but MFX_ERR_NONE makes the next creations fail with that status, until a test sets it
  // back.
  mfxStatus createStatus = MFX_ERR_NONE;
  // Skips the base class's check of the request, so that a type without an origin bit gets as far
  // as the search for a slot.
  bool acceptAnyType = false;

 protected:
  mfxStatus ValidateRequest(mfxFrameAllocRequest* request) override {
    if (acceptAnyType) return MFX_ERR_NONE;
    return BaseFrameAllocator::ValidateRequest(request);
  }
  mfxStatus CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override {
    // Fails before anything is allocated or counted, so created stays a count of successes.
    if (createStatus != MFX_ERR_NONE) return createStatus;
    mfxMemId* mids = static_cast<mfxMemId*>(calloc(request->NumFrameSuggested, sizeof(mfxMemId)));
    for (mfxU16 i = 0; i < request->NumFrameSuggested; ++i)
      mids[i] = reinterpret_cast<mfxMemId>(uintptr_t(nextId++));
    // The array now belongs to the allocator under test, which hands it back through
    // DisposeResponse; the tests never free it themselves.
    response->mids = mids;
    response->NumFrameActual = request->NumFrameSuggested;
    ++created;
    return MFX_ERR_NONE;
  }
  mfxStatus DisposeResponse(mfxFrameAllocResponse* response) override {
    // A response without an array is no error, but it isn't counted either, so disposedArrays
    // tells exactly how many arrays were freed.
    if (!response->mids) return MFX_ERR_NONE;
    free(response->mids);
    // Clearing the pointer keeps a repeated call from freeing the array twice.
    response->mids = nullptr;
    ++disposedArrays;
    return MFX_ERR_NONE;
  }

 private:
  // Runs on across allocations and never restarts: four frames take 0x1000 to 0x1003 and the next
  // allocation starts at 0x1004. No two allocations of one allocator have an id in common, so
  // comparing first ids is enough to tell them apart.
  uintptr_t nextId = 0x1000;
};

// Takes the request by value so that a test can pass a temporary, though the table wants a
// pointer.
mfxStatus Alloc(mfxFrameAllocator& table, mfxFrameAllocRequest request, mfxFrameAllocResponse* response) {
  return table.Alloc(table.pthis, &request, response);
}

// The callbacks are plain function pointers that find their object through pthis alone, so a null
// one must be refused before any operation runs.
TEST(FrameAllocatorTable, EveryBridgeRefusesANullPthis) {
  CountingAllocator allocator;
  mfxFrameAllocRequest request = MakeRequest(kEncode | kExternal);
  mfxFrameAllocResponse response = EmptyResponse();
  mfxFrameData data = EmptyData();
  mfxHDL handle = nullptr;
  EXPECT_EQ(allocator.Alloc(nullptr, &request, &response), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(allocator.Lock(nullptr, nullptr, &data), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(allocator.Unlock(nullptr, nullptr, &data), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(allocator.GetHDL(nullptr, nullptr, &handle), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(allocator.Free(nullptr, &response), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(allocator.created, 0);

  // The table's pthis leads back to the object's own operations.
  mfxFrameAllocator* table = &allocator;
  // The void pointer must hold the address of the MFXFrameAllocator part, since it may only be
  // cast back to the type it was made from; another base of the same object can have another
  // address.
  EXPECT_EQ(table->pthis, static_cast<void*>(static_cast<MFXFrameAllocator*>(&allocator)));
  EXPECT_EQ(table->GetHDL(table->pthis, nullptr, &handle), MFX_ERR_UNSUPPORTED);
}

TEST(FrameAllocatorTable, BufferBridgesRefuseANullPthis) {
  // Every operation here succeeds, so an error can only come from the bridge in front of it.
  struct NullBuffers : MFXBufferAllocator {
    mfxStatus AllocateBuffer(mfxU32, mfxU16, mfxMemId*) override { return MFX_ERR_NONE; }
    mfxStatus MapBuffer(mfxMemId, mfxU8**) override { return MFX_ERR_NONE; }
    mfxStatus UnmapBuffer(mfxMemId) override { return MFX_ERR_NONE; }
    mfxStatus ReleaseBuffer(mfxMemId) override { return MFX_ERR_NONE; }
  } buffers;
  mfxMemId mid = nullptr;
  mfxU8* ptr = nullptr;
  EXPECT_EQ(buffers.Alloc(nullptr, 16, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(buffers.Lock(nullptr, mid, &ptr), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(buffers.Unlock(nullptr, mid), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(buffers.Free(nullptr, mid), MFX_ERR_MEMORY_ALLOC);
  // The same request with a real pthis goes through, which shows that the refusals above were due
  // to the null pointer.
  EXPECT_EQ(buffers.Alloc(buffers.pthis, 16, MFX_MEMTYPE_SYSTEM_MEMORY, &mid), MFX_ERR_NONE);
}

TEST(BaseFrameAllocator, RefusesRequestsItCannotServe) {
  struct Case {
    const char* what;
    bool nullRequest, nullResponse;
    mfxU16 type, suggested;
    mfxStatus expected;
  } cases[] = {
      {"null request", true, false, kEncode | kExternal, 4, MFX_ERR_MEMORY_ALLOC},
      {"null response", false, true, kEncode | kExternal, 4, MFX_ERR_MEMORY_ALLOC},
      {"zero frames", false, false, kEncode | kExternal, 0, MFX_ERR_MEMORY_ALLOC},
      {"no origin bit", false, false, kExternal, 4, MFX_ERR_UNSUPPORTED},
      {"no origin bit, internal", false, false, kInternal, 4, MFX_ERR_UNSUPPORTED},
  };
  // A fresh allocator for each case, so that created speaks for that case alone.
  for (const Case& c : cases) {
    CountingAllocator allocator;
    mfxFrameAllocRequest request = MakeRequest(c.type, MFX_FOURCC_NV12, 64, 64, c.suggested);
    mfxFrameAllocResponse response = EmptyResponse();
    EXPECT_EQ(allocator.Alloc(allocator.pthis, c.nullRequest ? nullptr : &request,
                              c.nullResponse ? nullptr : &response),
              c.expected)
        << c.what;
    EXPECT_EQ(allocator.created, 0) << c.what;
  }
}

TEST(BaseFrameAllocator, ExternalRequestsOfOneOriginShareOneAllocation) {
  CountingAllocator allocator;
  mfxFrameAllocResponse first = EmptyResponse(), second = EmptyResponse();
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kExternal), &first), MFX_ERR_NONE);
  // Suggests only 2 frames, yet the response must report the 4 that the shared allocation has.
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kExternal, MFX_FOURCC_NV12, 64, 64, 2, 4), &second),
            MFX_ERR_NONE);
  EXPECT_EQ(allocator.created, 1);
  EXPECT_EQ(second.mids, first.mids);
  EXPECT_EQ(second.NumFrameActual, 4);

  // The first release only drops a holder and leaves the caller's ids alone.
  mfxMemId* shared = first.mids;
  EXPECT_EQ(allocator.Free(allocator.pthis, &first), MFX_ERR_NONE);
  EXPECT_EQ(first.mids, shared);
  EXPECT_EQ(allocator.disposedArrays, 0);
  // The last holder's release is the one that frees the array and clears the caller's pointer.
  EXPECT_EQ(allocator.Free(allocator.pthis, &second), MFX_ERR_NONE);
  EXPECT_EQ(second.mids, nullptr);
  EXPECT_EQ(allocator.disposedArrays, 1);
  // first still carries the old pointer, but no record is left to match it, so the release is
  // refused and nothing is freed twice.
  EXPECT_EQ(allocator.Free(allocator.pthis, &first), MFX_ERR_INVALID_HANDLE);
}

// Sharing needs overlapping origin bits, not equal types: the second request adds a VPP input bit
// and still meets the first through the encoder bit.
TEST(BaseFrameAllocator, OneSharedOriginBitIsEnough) {
  CountingAllocator allocator;
  mfxFrameAllocResponse encoder = EmptyResponse(), vpp = EmptyResponse();
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kExternal), &encoder), MFX_ERR_NONE);
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kVppIn | kExternal), &vpp), MFX_ERR_NONE);
  EXPECT_EQ(vpp.mids, encoder.mids);
  EXPECT_EQ(allocator.created, 1);
  // Internal and external together count as external, so it shares as well.
  mfxFrameAllocResponse both = EmptyResponse();
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kInternal | kExternal), &both), MFX_ERR_NONE);
  EXPECT_EQ(both.mids, encoder.mids);
  EXPECT_EQ(allocator.created, 1);
}

TEST(BaseFrameAllocator, ASharedAllocationTooSmallIsRefusedAndKept) {
  CountingAllocator allocator;
  mfxFrameAllocResponse first = EmptyResponse(), larger = EmptyResponse();
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kExternal, MFX_FOURCC_NV12, 64, 64, 4), &first),
            MFX_ERR_NONE);
  // Both counts asked for, 8 and 5, are more than the 4 frames there are. A shared allocation
  // can't grow, because its ids are already in the first caller's hands.
  EXPECT_EQ(Alloc(allocator, MakeRequest(kEncode | kExternal, MFX_FOURCC_NV12, 64, 64, 8, 5), &larger),
            MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(larger.mids, nullptr);
  EXPECT_EQ(allocator.created, 1);
  // Still one holder: a single release frees it.
  EXPECT_EQ(allocator.Free(allocator.pthis, &first), MFX_ERR_NONE);
  // Had the refused request been counted as a holder, this release would only have dropped one and
  // freed nothing.
  EXPECT_EQ(allocator.disposedArrays, 1);
}

TEST(BaseFrameAllocator, FourSlotsThenAFifthOriginIsRefused) {
  CountingAllocator allocator;
  allocator.acceptAnyType = true;  // lets a request carry no origin bit at all
  mfxFrameAllocResponse responses[4];
  // Four bits without overlap, so that no request can share and each takes a slot of its own.
  const mfxU16 origins[4] = {kEncode, kDecode, kVppIn, kVppOut};
  for (int i = 0; i < 4; ++i) {
    responses[i] = EmptyResponse();
    ASSERT_EQ(Alloc(allocator, MakeRequest(origins[i] | kExternal), &responses[i]), MFX_ERR_NONE);
  }
  mfxFrameAllocResponse fifth = EmptyResponse();
  // A type without an origin bit overlaps none of the four, so it can't share and needs a slot
  // when all are taken.
  EXPECT_EQ(Alloc(allocator, MakeRequest(kExternal), &fifth), MFX_ERR_MEMORY_ALLOC);
  EXPECT_EQ(allocator.created, 4);

  // A freed slot is reused by the next new origin.
  EXPECT_EQ(allocator.Free(allocator.pthis, &responses[1]), MFX_ERR_NONE);
  EXPECT_EQ(Alloc(allocator, MakeRequest(kExternal), &fifth), MFX_ERR_NONE);
  // Counts creations over the allocator's life, not live allocations: the four from before and the
  // one in the reused slot.
  EXPECT_EQ(allocator.created, 5);
}

// Two requests of the same origin would share if they were external; as internal ones they must
// not.
TEST(BaseFrameAllocator, InternalRequestsGetMemoryOfTheirOwn) {
  CountingAllocator allocator;
  mfxFrameAllocResponse a = EmptyResponse(), b = EmptyResponse(), c = EmptyResponse();
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kInternal), &a), MFX_ERR_NONE);
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kInternal), &b), MFX_ERR_NONE);
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode), &c), MFX_ERR_NONE);  // neither bit: internal
  EXPECT_EQ(allocator.created, 3);
  EXPECT_NE(a.mids[0], b.mids[0]);

  // Kept so that the check after the release of a can show that b's array was left alone.
  mfxMemId firstOfB = b.mids[0];
  EXPECT_EQ(allocator.Free(allocator.pthis, &a), MFX_ERR_NONE);
  EXPECT_EQ(a.mids, nullptr);
  EXPECT_EQ(b.mids[0], firstOfB);
  // Released out of the order of allocation, c before b, so a record must be removable from any
  // place in the list.
  EXPECT_EQ(allocator.Free(allocator.pthis, &c), MFX_ERR_NONE);
  EXPECT_EQ(allocator.Free(allocator.pthis, &b), MFX_ERR_NONE);
  EXPECT_EQ(allocator.disposedArrays, 3);
}

TEST(BaseFrameAllocator, ReleaseOfWhatWasNotHandedOut) {
  CountingAllocator allocator;
  mfxFrameAllocResponse held = EmptyResponse();
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kInternal), &held), MFX_ERR_NONE);

  // None of the releases from here on matches a record; each must be refused with held left
  // intact, which the count at the end confirms.
  EXPECT_EQ(allocator.Free(allocator.pthis, nullptr), MFX_ERR_INVALID_HANDLE);
  mfxFrameAllocResponse empty = EmptyResponse();
  EXPECT_EQ(allocator.Free(allocator.pthis, &empty), MFX_ERR_INVALID_HANDLE);
  // Ids from CreateFrames start at 0x1000, so 1 can't match. The array is on the stack, and
  // freeing it would be caught by the sanitizers.
  mfxMemId strangers[4] = {reinterpret_cast<mfxMemId>(1), nullptr, nullptr, nullptr};
  mfxFrameAllocResponse stranger = EmptyResponse();
  stranger.mids = strangers;
  stranger.NumFrameActual = 4;
  EXPECT_EQ(allocator.Free(allocator.pthis, &stranger), MFX_ERR_INVALID_HANDLE);
  // Same first id but another count is not the same response.
  mfxFrameAllocResponse shorter = held;
  shorter.NumFrameActual = 3;
  EXPECT_EQ(allocator.Free(allocator.pthis, &shorter), MFX_ERR_INVALID_HANDLE);
  EXPECT_EQ(allocator.disposedArrays, 0);
}

// A response is recognised by the ids in its array, not by the array's address.
TEST(BaseFrameAllocator, ACopyOfTheIdsReleasesTheAllocatorsOwnArray) {
  CountingAllocator allocator;
  mfxFrameAllocResponse held = EmptyResponse();
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kExternal), &held), MFX_ERR_NONE);
  // A caller that copied the ids into an array of its own: only the
  // allocator's array may be freed, never the caller's (a stack array here).
  mfxMemId copy[4];
  memcpy(copy, held.mids, sizeof copy);
  mfxFrameAllocResponse copied = held;
  copied.mids = copy;
  EXPECT_EQ(allocator.Free(allocator.pthis, &copied), MFX_ERR_NONE);
  // The caller's pointer is cleared although the array freed was the allocator's own; copy itself
  // is untouched.
  EXPECT_EQ(copied.mids, nullptr);
  EXPECT_EQ(allocator.disposedArrays, 1);
}

TEST(BaseFrameAllocator, AFailedCreationLeavesNoRecord) {
  // Shared slots and the internal list keep separate records, so the failure is tried on both.
  for (mfxU16 kind : {kExternal, kInternal}) {
    CountingAllocator allocator;
    allocator.createStatus = MFX_ERR_LOCK_MEMORY;  // any status passes up unchanged
    mfxFrameAllocResponse response = EmptyResponse();
    EXPECT_EQ(Alloc(allocator, MakeRequest(kEncode | kind), &response), MFX_ERR_LOCK_MEMORY);
    allocator.createStatus = MFX_ERR_NONE;
    // The slot stayed free and the list empty: the same origin gets new memory.
    ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kind), &response), MFX_ERR_NONE);
    // The failed attempt isn't counted, so the one creation is the second request's.
    EXPECT_EQ(allocator.created, 1);
    EXPECT_EQ(allocator.Free(allocator.pthis, &response), MFX_ERR_NONE);
    // Just one record existed: had the failed attempt left another behind, the bookkeeping would
    // no longer be empty after the release above.
    EXPECT_EQ(allocator.Free(allocator.pthis, &response), MFX_ERR_INVALID_HANDLE);
  }
}

// Mixes a shared allocation with two holders, a second origin and an internal one, so that
// Shutdown has to clear both the slots and the list.
TEST(BaseFrameAllocator, ShutdownDisposesEverythingStillHeld) {
  CountingAllocator allocator;
  mfxFrameAllocResponse shared1 = EmptyResponse(), shared2 = EmptyResponse(), internal = EmptyResponse(),
                        other = EmptyResponse();
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kExternal), &shared1), MFX_ERR_NONE);
  ASSERT_EQ(Alloc(allocator, MakeRequest(kEncode | kExternal), &shared2), MFX_ERR_NONE);
  ASSERT_EQ(Alloc(allocator, MakeRequest(kDecode | kExternal), &other), MFX_ERR_NONE);
  ASSERT_EQ(Alloc(allocator, MakeRequest(kVppIn | kInternal), &internal), MFX_ERR_NONE);
  EXPECT_EQ(allocator.Shutdown(), MFX_ERR_NONE);
  EXPECT_EQ(allocator.disposedArrays, 3);  // the shared one once, whatever its holders
}

}  // namespace
