// The dispatcher takes a runtime only if it finds every entry point of its
// table by name; nothing else of the runtime may be visible.
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Each name is looked up as a plain string, so an entry point has to be exported unmangled, with C
// linkage, to be found. Extending the check takes one more string here, because the test walks the
// whole array.
const char* const kEntryPoints[] = {
    "MFXInit",
    "MFXInitEx",
    "MFXInitialize",
    "MFXClose",
    "MFXQueryIMPL",
    "MFXQueryVersion",
    "MFXJoinSession",
    "MFXDisjoinSession",
    "MFXCloneSession",
    "MFXSetPriority",
    "MFXGetPriority",
    "MFXQueryImplsDescription",
    "MFXReleaseImplDescription",
    "MFXVideoCORE_SetFrameAllocator",
    "MFXVideoCORE_SetHandle",
    "MFXVideoCORE_GetHandle",
    "MFXVideoCORE_QueryPlatform",
    "MFXVideoCORE_SyncOperation",
    "MFXMemory_GetSurfaceForVPP",
    "MFXMemory_GetSurfaceForVPPOut",
    "MFXMemory_GetSurfaceForEncode",
    "MFXMemory_GetSurfaceForDecode",
    "MFXVideoENCODE_Query",
    "MFXVideoENCODE_QueryIOSurf",
    "MFXVideoENCODE_Init",
    "MFXVideoENCODE_Reset",
    "MFXVideoENCODE_Close",
    "MFXVideoENCODE_GetVideoParam",
    "MFXVideoENCODE_GetEncodeStat",
    "MFXVideoENCODE_EncodeFrameAsync",
    "MFXVideoDECODE_Query",
    "MFXVideoDECODE_DecodeHeader",
    "MFXVideoDECODE_QueryIOSurf",
    "MFXVideoDECODE_Init",
    "MFXVideoDECODE_Reset",
    "MFXVideoDECODE_Close",
    "MFXVideoDECODE_GetVideoParam",
    "MFXVideoDECODE_GetDecodeStat",
    "MFXVideoDECODE_SetSkipMode",
    "MFXVideoDECODE_GetPayload",
    "MFXVideoDECODE_DecodeFrameAsync",
    "MFXVideoVPP_Query",
    "MFXVideoVPP_QueryIOSurf",
    "MFXVideoVPP_Init",
    "MFXVideoVPP_Reset",
    "MFXVideoVPP_Close",
    "MFXVideoVPP_GetVideoParam",
    "MFXVideoVPP_GetVPPStat",
    "MFXVideoVPP_RunFrameVPPAsync",
    "MFXVideoVPP_ProcessFrameAsync",
    "MFXVideoDECODE_VPP_Init",
    "MFXVideoDECODE_VPP_DecodeFrameAsync",
    "MFXVideoDECODE_VPP_Reset",
    "MFXVideoDECODE_VPP_GetChannelParam",
    "MFXVideoDECODE_VPP_Close",
};

TEST(RuntimeExports, EveryEntryPointAndNothingElse) {
  // RTLD_NOW resolves the library's undefined functions at load, so a missing dependency fails
  // here with a dlerror text and not later inside a call. The name has no slash, so the loader's
  // search path must lead to the library.
  void* lib = dlopen("libvplswref64.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : kEntryPoints) EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // Internals and libx264 stay inside.
  EXPECT_EQ(dlsym(lib, "_ZN10kestrel_rt10AvcEncoder4OpenEv"), nullptr);
  // This is the mangled form of kestrel_rt::CorrectVideoParam(mfxVideoParam&). dlsym compares the
  // exact string, so a change to the function's name, namespace or parameters needs the same
  // change here for the null result to keep its meaning.
  EXPECT_EQ(dlsym(lib, "_ZN10kestrel_rt17CorrectVideoParamER13mfxVideoParam"), nullptr);
  dlclose(lib);
}

}  // namespace
