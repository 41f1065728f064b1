/*
 * Puts one decision, Refuse(), in front of malloc, calloc, realloc and operator new: pass the
 * request on or report failure. Scope objects raise and lower per-thread depths that tell Refuse()
 * whether an allocation counts, and the wrapped video API calls open an outside scope around the
 * real call. Because the state is per thread, arming, the library call and reading the result must
 * happen on the same thread; allocations on other threads neither count nor fail through it.
 */
#include "tests/support/alloc_failure.h"

#include <stddef.h>
#include <stdlib.h>
#include <vpl/mfxvideo.h>

#include <new>

extern "C" {
// With --wrap the linker sends calls of malloc to __wrap_malloc and resolves __real_malloc to the
// C library's function. The names must stay unmangled for that to match.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* p, size_t size);
void* __wrap_malloc(size_t size);
void* __wrap_calloc(size_t count, size_t size);
void* __wrap_realloc(void* p, size_t size);
// Present only in sanitized builds; weak so that plain builds link too.
void __sanitizer_print_stack_trace() __attribute__((weak));
}

namespace allocfail {
namespace {

// Depths rather than flags, because scopes nest: closing an inner one must not end the outer. Any
// open outside scope wins over any number of library calls.
thread_local int insideLibrary = 0;
thread_local int outside = 0;
// Indexes start at 0 and only rise, so -1 matches none.
thread_local long failAt = -1;
thread_local long counted = 0;
thread_local bool failed = false;

// True when this allocation is the one to refuse.
bool Refuse() {
  if (insideLibrary == 0 || outside > 0) return false;
  // After FailAt(2), indexes 0 and 1 pass, 2 is refused and 3 onwards pass again. Counting also
  // goes on with nothing armed, which gives the total for a run.
  const long index = counted++;
  if (index != failAt) return false;
  failed = true;
  // ALLOCFAIL_STACKS=1 shows where each refused allocation was asked for.
  static const bool stacks = getenv("ALLOCFAIL_STACKS") != nullptr;
  // The weak function's address is null in plain builds, hence the test before the call.
  if (stacks && __sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
  return true;
}

}  // namespace

// Leaves the scope depths alone, so it may be called with a LibraryCall already open, as
// FailingCall does.
void FailAt(long n) {
  failAt = n;
  counted = 0;
  failed = false;
}
// Includes the refused allocation itself: 3 if the one at index 2 failed and nothing followed.
long Counted() {
  return counted;
}
// False after a run means it made too few counted allocations to reach the armed index.
bool Failed() {
  return failed;
}

LibraryCall::LibraryCall() {
  ++insideLibrary;
}
LibraryCall::~LibraryCall() {
  --insideLibrary;
}
OutsideLibrary::OutsideLibrary() {
  ++outside;
}
OutsideLibrary::~OutsideLibrary() {
  --outside;
}

}  // namespace allocfail

extern "C" void* __wrap_malloc(size_t size) {
  return allocfail::Refuse() ? nullptr : __real_malloc(size);
}
extern "C" void* __wrap_calloc(size_t count, size_t size) {
  return allocfail::Refuse() ? nullptr : __real_calloc(count, size);
}
// As with any failed realloc, the old block stays valid and still belongs to the caller.
extern "C" void* __wrap_realloc(void* p, size_t size) {
  return allocfail::Refuse() ? nullptr : __real_realloc(p, size);
}

// operator new in every form. free() pairs with __real_malloc.
namespace {
// Calls __real_malloc directly, since going through the wrapper would count the allocation twice.
// Zero bytes become one because malloc(0) may return null, which would look like a failure.
void* Allocate(size_t size, bool nothrow) {
  void* p = allocfail::Refuse() ? nullptr : __real_malloc(size ? size : 1);
  if (!p && !nothrow) throw std::bad_alloc();
  return p;
}
void* AllocateAligned(size_t size, std::align_val_t alignment, bool nothrow) {
  void* p = nullptr;
  if (!allocfail::Refuse()) {
    const size_t a = static_cast<size_t>(alignment);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc requires in C11: 40
    // bytes at alignment 32 give 71 / 32 * 32 = 64.
    p = aligned_alloc(a, (size + a - 1) / a * a);
  }
  if (!p && !nothrow) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t size) {
  return Allocate(size, false);
}
void* operator new[](size_t size) {
  return Allocate(size, false);
}
// Being noexcept, the nothrow forms must pass true; a bad_alloc thrown here would end the program.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, true);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, true);
}
void* operator new(size_t size, std::align_val_t a) {
  return AllocateAligned(size, a, false);
}
void* operator new[](size_t size, std::align_val_t a) {
  return AllocateAligned(size, a, false);
}
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, a, true);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, a, true);
}
// Both allocation helpers return memory that free() accepts, so every delete form can ignore its
// size and alignment. They are replaced along with new to keep the pairs matched.
void operator delete(void* p) noexcept {
  free(p);
}
void operator delete[](void* p) noexcept {
  free(p);
}
void operator delete(void* p, size_t) noexcept {
  free(p);
}
void operator delete[](void* p, size_t) noexcept {
  free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  free(p);
}

// The video API's own allocations are not the library's: every entry point
// the library calls is wrapped (-Wl,--wrap) and runs outside the count. The
// real entry point is a weak reference, so that a program which calls no
// video API (the property store's tests) links without one.
#define KESTREL_WRAP(ret, name, params, args)                \
  extern "C" ret __real_##name params __attribute__((weak)); \
  extern "C" ret __wrap_##name params;                       \
  extern "C" ret __wrap_##name params {                      \
    allocfail::OutsideLibrary away;                          \
    return __real_##name args;                               \
  }

// This line defines __wrap_MFXInit, which holds an OutsideLibrary until the real call has
// returned. A further entry point needs both a line here and its --wrap option, and calling one in
// a program without the video API would jump through a null reference.
KESTREL_WRAP(mfxStatus, MFXInit, (mfxIMPL impl, mfxVersion* ver, mfxSession* session), (impl, ver, session))
KESTREL_WRAP(mfxStatus, MFXInitEx, (mfxInitParam par, mfxSession* session), (par, session))
KESTREL_WRAP(mfxStatus, MFXClose, (mfxSession session), (session))
KESTREL_WRAP(mfxStatus, MFXQueryIMPL, (mfxSession session, mfxIMPL* impl), (session, impl))
KESTREL_WRAP(mfxStatus, MFXQueryVersion, (mfxSession session, mfxVersion* version), (session, version))
KESTREL_WRAP(mfxStatus, MFXVideoCORE_SetFrameAllocator, (mfxSession session, mfxFrameAllocator* allocator),
             (session, allocator))
KESTREL_WRAP(mfxStatus, MFXVideoCORE_SetHandle, (mfxSession session, mfxHandleType type, mfxHDL hdl),
             (session, type, hdl))
KESTREL_WRAP(mfxStatus, MFXVideoCORE_GetHandle, (mfxSession session, mfxHandleType type, mfxHDL* hdl),
             (session, type, hdl))
KESTREL_WRAP(mfxStatus, MFXVideoCORE_SyncOperation, (mfxSession session, mfxSyncPoint syncp, mfxU32 wait),
             (session, syncp, wait))
KESTREL_WRAP(mfxStatus, MFXVideoENCODE_Query, (mfxSession session, mfxVideoParam* in, mfxVideoParam* out),
             (session, in, out))
KESTREL_WRAP(mfxStatus, MFXVideoENCODE_QueryIOSurf,
             (mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request), (session, par, request))
KESTREL_WRAP(mfxStatus, MFXVideoENCODE_Init, (mfxSession session, mfxVideoParam* par), (session, par))
KESTREL_WRAP(mfxStatus, MFXVideoENCODE_Reset, (mfxSession session, mfxVideoParam* par), (session, par))
KESTREL_WRAP(mfxStatus, MFXVideoENCODE_Close, (mfxSession session), (session))
KESTREL_WRAP(mfxStatus, MFXVideoENCODE_GetVideoParam, (mfxSession session, mfxVideoParam* par),
             (session, par))
KESTREL_WRAP(mfxStatus, MFXVideoENCODE_EncodeFrameAsync,
             (mfxSession session, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
              mfxSyncPoint* syncp),
             (session, ctrl, surface, bs, syncp))
