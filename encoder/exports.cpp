// The library's two entry points. Nothing is created when the library loads;
// every object comes from CreateKestrel and goes back through DeleteKestrel,
// on the library's own heap.
#include <memory>
#include <new>

#include "Kestrel.h"
#include "encoder/IntelKestrel.h"

extern "C" KESTREL_API CKestrel* CreateKestrel(int32_t encoderKind, int32_t codecSelector) {
  if (encoderKind != 0) return nullptr;
  try {
    std::unique_ptr<CIntelKestrel> object(new (std::nothrow) CIntelKestrel(codecSelector));
    if (!object || !object->Built()) return nullptr;
    return object.release();
  } catch (...) {
    // Nothing may cross into the host; running out of memory while building
    // reads as no object.
    return nullptr;
  }
}

extern "C" KESTREL_API void DeleteKestrel(CKestrel* object) {
  if (!object) return;
  // Every object comes from CreateKestrel. The object's own delete decides
  // when it goes: from inside one of its callbacks, once the call that ran
  // them has returned (CIntelKestrel::operator delete).
  try {
#ifdef KESTREL_DELETING_DESTRUCTOR
    object->DeletingDestructor(1);
#else
    delete object;
#endif
  } catch (...) {
  }
}

// The header names the pass-through statuses for hosts without the video
// API's headers; they must stay the video API's own values.
static_assert(KESTREL_ERR_NULL_PTR == MFX_ERR_NULL_PTR, "pass-through status");
static_assert(KESTREL_ERR_UNSUPPORTED == MFX_ERR_UNSUPPORTED, "pass-through status");
static_assert(KESTREL_ERR_MEMORY_ALLOC == MFX_ERR_MEMORY_ALLOC, "pass-through status");
static_assert(KESTREL_ERR_NOT_INITIALIZED == MFX_ERR_NOT_INITIALIZED, "pass-through status");
static_assert(KESTREL_ERR_ABORTED == CIntelKestrel::kRebuildLostFrames, "a rebuild's lost frames");
