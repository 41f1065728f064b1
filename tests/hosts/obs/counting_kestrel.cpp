// A libKestrel_x64.so that counts the encoder objects a plug-in holds, so
// that a test can tell one encoder from several without asking the plug-in:
// it loads the real library named by KESTREL_COUNTED_LIBRARY, passes
// CreateKestrel and DeleteKestrel through to it, and prints on standard
// error at each one how many objects were created and how many are alive.
// With KESTREL_COUNTED_REFUSE_RUNNING_COMMITS set, each object stands in
// front of the real one and refuses every commit once started
// (E_UNEXPECTED, as when the library's store fails inside), for a change
// while encoding that a real encoder does not refuse on demand.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "Kestrel.h"

namespace {

std::atomic<int> created{0};
std::atomic<int> alive{0};

struct RealLibrary {
  RealLibrary() {
    const char* path = getenv("KESTREL_COUNTED_LIBRARY");
    void* handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!handle) {
      fprintf(stderr, "counting_kestrel: KESTREL_COUNTED_LIBRARY %s: %s\n", path ? path : "is not set",
              path ? dlerror() : "");
      return;
    }
    create = reinterpret_cast<CreateKestrelFn>(dlsym(handle, "CreateKestrel"));
    destroy = reinterpret_cast<DeleteKestrelFn>(dlsym(handle, "DeleteKestrel"));
  }
  CreateKestrelFn create = nullptr;
  DeleteKestrelFn destroy = nullptr;
};

const RealLibrary& Real() {
  static const RealLibrary real;
  return real;
}

bool RefusingRunningCommits() {
  static const bool refusing = getenv("KESTREL_COUNTED_REFUSE_RUNNING_COMMITS") != nullptr;
  return refusing;
}

// Every operation passed to the real object, but a commit once started.
class CommitRefusing final : public CKestrel {
 public:
  explicit CommitRefusing(CKestrel* inner) : inner(inner) {}
  CKestrel* const inner;  // the real object, which DeleteKestrel destroys

  HRESULT SetInputFormat(const FrameFormat* format) override { return inner->SetInputFormat(format); }
  HRESULT GetInfo(int32_t* first, int32_t* second) override { return inner->GetInfo(first, second); }
  HRESULT SetProperty(const GUID* key, const int32_t* value) override {
    return inner->SetProperty(key, value);
  }
  HRESULT GetProperty(const GUID* key, int32_t* value) override { return inner->GetProperty(key, value); }
  HRESULT GetPropertyDefault(const GUID* key, int32_t* value) override {
    return inner->GetPropertyDefault(key, value);
  }
  HRESULT ResetProperties() override { return inner->ResetProperties(); }
  HRESULT CommitProperties() override {
    if (!started) return inner->CommitProperties();
    fprintf(stderr, "counting_kestrel: a commit while running refused\n");
    return E_UNEXPECTED;
  }
  HRESULT SetBufferCallback(void* context, BufferRequestCallback fn) override {
    return inner->SetBufferCallback(context, fn);
  }
  HRESULT SetOutputCallback(void* context, OutputCallback fn) override {
    return inner->SetOutputCallback(context, fn);
  }
  HRESULT Start() override {
    started = true;
    return inner->Start();
  }
  HRESULT Stop() override {
    started = false;
    return inner->Stop();
  }
  HRESULT EncodeFrame(const uint8_t* frame, const FrameFormat* newFormat, int32_t frameSize,
                      int64_t timeStamp, int32_t userValue) override {
    return inner->EncodeFrame(frame, newFormat, frameSize, timeStamp, userValue);
  }
  HRESULT Flush() override { return inner->Flush(); }

 private:
  bool started = false;
};

}  // namespace

extern "C" KESTREL_API CKestrel* CreateKestrel(int32_t encoderKind, int32_t codecSelector) {
  if (!Real().create || !Real().destroy) return nullptr;
  CKestrel* object = Real().create(encoderKind, codecSelector);
  if (!object) return nullptr;
  const int made = ++created, now = ++alive;
  fprintf(stderr, "counting_kestrel: created %d, alive %d\n", made, now);
  return RefusingRunningCommits() ? new CommitRefusing(object) : object;
}

extern "C" KESTREL_API void DeleteKestrel(CKestrel* object) {
  if (!object || !Real().destroy) return;
  if (RefusingRunningCommits()) {
    CommitRefusing* refusing = static_cast<CommitRefusing*>(object);
    Real().destroy(refusing->inner);
    delete refusing;
  } else {
    Real().destroy(object);
  }
  const int now = --alive;
  fprintf(stderr, "counting_kestrel: created %d, alive %d\n", created.load(), now);
}
