// A stand-in for libKestrel_x64.so whose Start fails, as a runtime that
// cannot open the encoder does: the plug-in must refuse the output with the
// status in words and neither crash nor hang. Everything else succeeds.
#include "Kestrel.h"

namespace {

class StartFailingKestrel : public CKestrel {
 public:
  HRESULT SetInputFormat(const FrameFormat*) override { return S_OK; }
  HRESULT GetInfo(int32_t* first, int32_t* second) override {
    *first = 360000;
    *second = 1;
    return S_OK;
  }
  HRESULT SetProperty(const GUID*, const int32_t*) override { return S_OK; }
  HRESULT GetProperty(const GUID*, int32_t* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT GetPropertyDefault(const GUID*, int32_t* value) override { return GetProperty(nullptr, value); }
  HRESULT ResetProperties() override { return S_OK; }
  HRESULT CommitProperties() override { return S_OK; }
  HRESULT SetBufferCallback(void*, BufferRequestCallback) override { return S_OK; }
  HRESULT SetOutputCallback(void*, OutputCallback) override { return S_OK; }
  HRESULT Start() override { return KESTREL_ERR_UNSUPPORTED; }
  HRESULT Stop() override { return S_OK; }
  HRESULT EncodeFrame(const uint8_t*, const FrameFormat*, int32_t, int64_t, int32_t) override {
    return KESTREL_ERR_NOT_INITIALIZED;
  }
  HRESULT Flush() override { return KESTREL_ERR_NOT_INITIALIZED; }
};

}  // namespace

extern "C" KESTREL_API CKestrel* CreateKestrel(int32_t, int32_t) {
  return new StartFailingKestrel;
}

extern "C" KESTREL_API void DeleteKestrel(CKestrel* object) {
  delete object;
}
