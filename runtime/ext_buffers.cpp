#include "runtime/ext_buffers.h"

#include <string.h>

namespace kestrel_rt {
namespace {

// The first buffer of kind `id` in par's list, whatever its size.
mfxExtBuffer* FirstOfKind(const mfxVideoParam& par, mfxU32 id) {
  if (!par.ExtParam) return nullptr;
  for (mfxU16 i = 0; i < par.NumExtParam; ++i)
    if (par.ExtParam[i] && par.ExtParam[i]->BufferId == id) return par.ExtParam[i];
  return nullptr;
}

}  // namespace

mfxExtBuffer* FindExtBuffer(const mfxVideoParam& par, mfxU32 id, size_t size) {
  mfxExtBuffer* buffer = FirstOfKind(par, id);
  return buffer && buffer->BufferSz >= size ? buffer : nullptr;
}

bool OwnedParams::Take(const mfxVideoParam& in) {
  par = in;
  // A count without a list stays as it came, for the check to refuse.
  if (in.NumExtParam && !in.ExtParam) return true;
  mfxU16 count = 0;
  bool readable = true;
  const auto copy = [&](mfxU32 id, mfxExtBuffer* own, size_t size) {
    const mfxExtBuffer* theirs = FirstOfKind(in, id);
    if (!theirs) return;
    if (theirs->BufferSz < size) {
      readable = false;
      return;
    }
    memcpy(own, theirs, size);
    own->BufferSz = mfxU32(size);
    list[count++] = own;
  };
  copy(MFX_EXTBUFF_VIDEO_SIGNAL_INFO, &signal.Header, sizeof(signal));
  copy(MFX_EXTBUFF_CODING_OPTION3, &option3.Header, sizeof(option3));
  par.ExtParam = count ? list : nullptr;
  par.NumExtParam = count;
  return readable;
}

void OwnedParams::WriteTo(mfxVideoParam& out) const {
  if (!par.ExtParam) return;  // none copied, or a count without a list, which the check refused
  for (mfxU16 i = 0; i < par.NumExtParam; ++i) {
    const mfxExtBuffer* own = par.ExtParam[i];
    mfxExtBuffer* theirs = FindExtBuffer(out, own->BufferId, own->BufferSz);
    if (!theirs) continue;
    const mfxU32 size = theirs->BufferSz;
    memcpy(theirs, own, own->BufferSz);
    theirs->BufferSz = size;
  }
}

}  // namespace kestrel_rt
