// Preloaded into kestrel-encode to stand for a runtime without Direct3D 9
// support (as every Linux hardware runtime is): the device manager handle is
// refused, so a video-memory Start fails the way it does there, with the
// library's failure trace, while every other call reaches the real runtime.
#include <dlfcn.h>
#include <vpl/mfxvideo.h>

extern "C" __attribute__((visibility("default"))) mfxStatus MFXVideoCORE_SetHandle(mfxSession session,
                                                                                   mfxHandleType type,
                                                                                   mfxHDL hdl) {
  if (type == MFX_HANDLE_DIRECT3D_DEVICE_MANAGER9) return MFX_ERR_UNSUPPORTED;
  using SetHandleFn = mfxStatus (*)(mfxSession, mfxHandleType, mfxHDL);
  static SetHandleFn real = reinterpret_cast<SetHandleFn>(dlsym(RTLD_NEXT, "MFXVideoCORE_SetHandle"));
  return real ? real(session, type, hdl) : MFX_ERR_UNSUPPORTED;
}
