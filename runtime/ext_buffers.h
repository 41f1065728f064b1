// The extension buffers the encoder reads from a caller's parameters: the
// video signal description and the third set of coding options (the quality
// of QVBR). Every other kind is left alone, as it always was: a caller that
// attaches one this runtime does not know opens as without it.
#ifndef KESTREL_RUNTIME_EXT_BUFFERS_H
#define KESTREL_RUNTIME_EXT_BUFFERS_H

#include <stddef.h>
#include <vpl/mfxvideo.h>

namespace kestrel_rt {

// The first buffer of kind `id` that par carries and that is at least `size`
// bytes long, or null. Null entries of the list are skipped.
mfxExtBuffer* FindExtBuffer(const mfxVideoParam& par, mfxU32 id, size_t size);

template <typename T>
T* FindExt(const mfxVideoParam& par, mfxU32 id) {
  return reinterpret_cast<T*>(FindExtBuffer(par, id, sizeof(T)));
}

// A caller's parameters with copies of the buffers the runtime reads, so that
// checking and correcting them never writes into the caller's own; `par`
// points at the copies, so the record is neither copied nor moved.
class OwnedParams {
 public:
  OwnedParams() = default;
  OwnedParams(const OwnedParams&) = delete;
  OwnedParams& operator=(const OwnedParams&) = delete;

  // Copies `in`. False when one of its buffers of a kind the runtime reads is
  // shorter than that kind's record: reading it would run past its end.
  bool Take(const mfxVideoParam& in);
  // The copies, as corrected, into the buffers of the same kinds `out`
  // carries.
  void WriteTo(mfxVideoParam& out) const;

  mfxVideoParam par{};

 private:
  mfxExtVideoSignalInfo signal{};
  mfxExtCodingOption3 option3{};
  mfxExtBuffer* list[2] = {};
};

}  // namespace kestrel_rt

#endif
