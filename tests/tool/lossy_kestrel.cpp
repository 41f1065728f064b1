// A stand-in for libKestrel_x64.so that misbehaves on purpose, for the tool's
// handling of failures a real encoder does not produce on demand. Each frame
// is "encoded" to a fixed start code and delivered during the next call; the
// mode comes from KESTREL_LOSSY_MODE:
//   lose         frame 7 never comes back
//   refuse       EncodeFrame answers "not done" for frame 5, however often
//   flush-error  Flush fails with a video API error
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>

#include "Kestrel.h"

namespace {

class LossyKestrel : public CKestrel {
 public:
  LossyKestrel() {
    const char* m = getenv("KESTREL_LOSSY_MODE");
    mode = m ? m : "";
  }
  HRESULT SetInputFormat(const FrameFormat* f) override {
    size = f->width * f->height * 2;
    return S_OK;
  }
  HRESULT GetInfo(int32_t* a, int32_t* b) override {
    *a = 360000;
    *b = 1;
    return S_OK;
  }
  HRESULT SetProperty(const GUID*, const int32_t*) override { return S_OK; }
  HRESULT GetProperty(const GUID*, int32_t* v) override {
    *v = 0;
    return S_OK;
  }
  HRESULT GetPropertyDefault(const GUID*, int32_t* v) override { return GetProperty(nullptr, v); }
  HRESULT ResetProperties() override { return S_OK; }
  HRESULT CommitProperties() override { return S_OK; }
  HRESULT SetBufferCallback(void* c, BufferRequestCallback f) override {
    bufferContext = c;
    bufferFn = f;
    return S_OK;
  }
  HRESULT SetOutputCallback(void* c, OutputCallback f) override {
    outputContext = c;
    outputFn = f;
    return S_OK;
  }
  HRESULT Start() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  HRESULT EncodeFrame(const uint8_t*, const FrameFormat*, int32_t frameSize, int64_t stamp,
                      int32_t value) override {
    if (frameSize != size) return E_INVALIDARG;
    if (mode == "refuse" && value == 5) return KESTREL_NOT_DONE;
    Deliver();
    if (!(mode == "lose" && value == 7)) pending.push_back({stamp, value});
    return S_OK;
  }
  HRESULT Flush() override {
    if (mode == "flush-error") return -17;
    Deliver();
    return S_OK;
  }

 private:
  struct Pending {
    int64_t stamp;
    int32_t value;
  };
  void Deliver() {
    while (!pending.empty()) {
      uint8_t* buffer = nullptr;
      bufferFn(bufferContext, &buffer);
      if (!buffer) return;
      static const uint8_t kAud[] = {0, 0, 0, 1, 0x09, 0xF0};
      memcpy(buffer, kAud, sizeof kAud);
      outputFn(outputContext, buffer, nullptr, sizeof kAud, pending.front().stamp, pending.front().value);
      pending.pop_front();
    }
  }
  std::string mode;
  int32_t size = 0;
  void* bufferContext = nullptr;
  void* outputContext = nullptr;
  BufferRequestCallback bufferFn = nullptr;
  OutputCallback outputFn = nullptr;
  std::deque<Pending> pending;
};

}  // namespace

extern "C" KESTREL_API CKestrel* CreateKestrel(int32_t kind, int32_t) {
  return kind == 0 ? new LossyKestrel : nullptr;
}
extern "C" KESTREL_API void DeleteKestrel(CKestrel* object) {
  delete object;
}
