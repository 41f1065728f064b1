// Base of the records handed to an allocator's Configure; the allocator tells
// the concrete kind apart by its run-time type.
#ifndef KESTREL_ALLOC_ALLOCATOR_PARAMS_H
#define KESTREL_ALLOC_ALLOCATOR_PARAMS_H

struct mfxAllocatorParams {
  virtual ~mfxAllocatorParams() = default;
};

#endif  // KESTREL_ALLOC_ALLOCATOR_PARAMS_H
