// A capture host's run of the library, the same on Windows and Linux.
//
// On Windows it loads Kestrel_x64.dll by name and reaches the object only
// through the table an MSVC-built host calls (KestrelTable), slot 0 included.
// On Linux the same table is made of calls through the C++ interface, so the
// two builds can be compared. It writes every status and value it sees to
// transcript.txt and every stream to <name>.h264 in the current folder, and
// lists the streams in streams.txt; the run script compares both builds'
// files byte for byte. It runs on one processor, so the runtime's threads
// slice each picture the same way in both builds.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "Kestrel.h"
#include "tests/windows/msvc_table.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace {

// Drives the encoder through a table of function pointers and judges the answers in two ways:
// Expect checks a fixed rule and counts failures for the exit code, while Note records what is
// only to be compared between builds. Encoder owns one library object and Sink collects what its
// callbacks deliver. A stream test runs Configure, Attach, Start, Submit, Drain, Stop and
// CheckFrames in that order, since Start needs the callbacks and the checks need all frames back.
// The transcript and manifest must be open before the first test runs.
int checks = 0;
int failures = 0;
FILE* transcript = nullptr;
FILE* manifest = nullptr;

// A failed check is printed and counted, but the run goes on, so a caller must return by itself
// when later steps would use a null object. The text is a printf format and its arguments are
// evaluated even when the check passes.
void Expect(bool ok, const char* what, ...) {
  ++checks;
  if (ok) return;
  ++failures;
  va_list args;
  va_start(args, what);
  fputs("FAIL: ", stdout);
  vprintf(what, args);
  fputs("\n", stdout);
  va_end(args);
}

// A line of the transcript that both builds must write alike.
void Note(const char* what, ...) {
  va_list args;
  va_start(args, what);
  vfprintf(transcript, what, args);
  fputs("\n", transcript);
  va_end(args);
}

// Both pointers are set once LoadKestrel has answered true. Encoder keeps a reference to this
// struct, so it must outlive every Encoder.
struct Library {
  CreateKestrelFn create = nullptr;
  DeleteKestrelFn destroy = nullptr;
};

#ifdef _WIN32
bool LoadKestrel(Library* library) {
  // The module is not freed again, so the two entry points stay valid until the process ends.
  HMODULE module = LoadLibraryA("Kestrel_x64.dll");
  if (!module) return false;
  // Through void*: the entry points' own types replace FARPROC's.
  library->create =
      reinterpret_cast<CreateKestrelFn>(reinterpret_cast<void*>(GetProcAddress(module, "CreateKestrel")));
  library->destroy =
      reinterpret_cast<DeleteKestrelFn>(reinterpret_cast<void*>(GetProcAddress(module, "DeleteKestrel")));
  return library->create && library->destroy;
}

const KestrelTable* TableOf(void* object) {
  // An object with virtual functions starts with the pointer to its table, so the first
  // pointer-sized word of the object is what is read here.
  return *static_cast<const KestrelTable* const*>(object);
}

// A crash ends the run with a status instead of waiting for a debugger.
LONG WINAPI Crashed(EXCEPTION_POINTERS* exception) {
  printf("FAIL: exception %08lx at %p\n", exception->ExceptionRecord->ExceptionCode,
         exception->ExceptionRecord->ExceptionAddress);
  // Status 3 tells a crash from failed checks, 1, and from a run that could not be set up, 2.
  ExitProcess(3);
}

bool PinToOneProcessor() {
  SetUnhandledExceptionFilter(Crashed);
  // Without these flags Windows may open an error box, and an unattended run would wait for
  // someone to close it.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || !process) return false;
  // x & (~x + 1) keeps only the lowest set bit: a mask of 1100 in binary becomes 0100. The
  // processor is thus one the process may already use.
  return SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1)) != 0;
}
#else
bool LoadKestrel(Library* library) {
  library->create = CreateKestrel;
  library->destroy = DeleteKestrel;
  return true;
}

CKestrel* Object(void* self) {
  return static_cast<CKestrel*>(self);
}

// The entries are matched to the table's fields by position alone, so their order is the slot
// order, the same as in HeaderSlots. Lambdas without a capture convert to plain function pointers,
// which is what the table holds.
const KestrelTable kInterfaceTable = {
    [](void* self, unsigned int flags) -> void* {
      // Only bit 0 deletes. With the bit clear this version leaves the object alive, unlike a real
      // slot 0, which destroys it and keeps the memory; Factory makes that call on Windows only.
      if (flags & 1) DeleteKestrel(Object(self));
      return self;
    },
    [](void* self, const FrameFormat* f) { return Object(self)->SetInputFormat(f); },
    [](void* self, int32_t* a, int32_t* b) { return Object(self)->GetInfo(a, b); },
    [](void* self, const GUID* k, const int32_t* v) { return Object(self)->SetProperty(k, v); },
    [](void* self, const GUID* k, int32_t* v) { return Object(self)->GetProperty(k, v); },
    [](void* self, const GUID* k, int32_t* v) { return Object(self)->GetPropertyDefault(k, v); },
    [](void* self) { return Object(self)->ResetProperties(); },
    [](void* self) { return Object(self)->CommitProperties(); },
    [](void* self, void* c, BufferRequestCallback fn) { return Object(self)->SetBufferCallback(c, fn); },
    [](void* self, void* c, OutputCallback fn) { return Object(self)->SetOutputCallback(c, fn); },
    [](void* self) { return Object(self)->Start(); },
    [](void* self) { return Object(self)->Stop(); },
    [](void* self, const uint8_t* frame, const FrameFormat* f, int32_t size, int64_t stamp, int32_t value) {
      return Object(self)->EncodeFrame(frame, f, size, stamp, value);
    },
    [](void* self) { return Object(self)->Flush(); },
};

// All objects share the one table here, so the argument is not looked at.
const KestrelTable* TableOf(void*) {
  return &kInterfaceTable;
}

bool PinToOneProcessor() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  // The first processor in the allowed set is taken rather than number 0, which the process may be
  // barred from. The set is then reused for the new mask, which works because the loop returns at
  // once.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
  }
  return false;
}
#endif

#ifdef KESTREL_DELETING_DESTRUCTOR
// A mingw host compiling against the header gets the slots an MSVC host
// calls: g++ encodes a pointer to a virtual operation as 1 + its byte offset
// in the table.
template <typename Member>
long SlotOf(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(void*), "g++ member pointer");
  uintptr_t words[2];
  memcpy(words, &member, sizeof words);
  // With 8-byte pointers, slot 2 lies at offset 16 and is stored as 17; (17 - 1) / 8 gives 2. An
  // even word is the address of an ordinary function, and the -1 for it matches no slot.
  return words[0] & 1 ? long((words[0] - 1) / sizeof(void*)) : -1;
}

void HeaderSlots(const Library& library) {
  // The position in this list is the expected slot, so an operation added to or moved within the
  // class has to be entered here in its table order.
  const long slots[] = {SlotOf(&CKestrel::DeletingDestructor),
                        SlotOf(&CKestrel::SetInputFormat),
                        SlotOf(&CKestrel::GetInfo),
                        SlotOf(&CKestrel::SetProperty),
                        SlotOf(&CKestrel::GetProperty),
                        SlotOf(&CKestrel::GetPropertyDefault),
                        SlotOf(&CKestrel::ResetProperties),
                        SlotOf(&CKestrel::CommitProperties),
                        SlotOf(&CKestrel::SetBufferCallback),
                        SlotOf(&CKestrel::SetOutputCallback),
                        SlotOf(&CKestrel::Start),
                        SlotOf(&CKestrel::Stop),
                        SlotOf(&CKestrel::EncodeFrame),
                        SlotOf(&CKestrel::Flush)};
  for (long i = 0; i < 14; ++i)
    Expect(slots[i] == i, "header: operation %ld of CKestrel in slot %ld", i, slots[i]);
  // And a call through the header lands where the table says.
  CKestrel* object = library.create(0, 0);
  int32_t first = 0, second = 0;
  Expect(object && object->GetInfo(&first, &second) == S_OK && first == 360000 && second == 1,
         "header: GetInfo through the C++ interface");
  library.destroy(object);
}
#endif

// Owns one object from create to destroy. If create gives none, self and t are both null, and
// since Set and the table calls go through t, each test checks self first.
struct Encoder {
  explicit Encoder(const Library& library) : library(library), self(library.create(0, 0)) {
    if (self) t = TableOf(self);
  }
  // DeleteFromCallback clears self after the object is gone, so this call then gets null instead
  // of freeing it twice.
  ~Encoder() { library.destroy(static_cast<CKestrel*>(self)); }
  // A copy would hold the same object, and both destructors would destroy it.
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  HRESULT Set(const GUID& key, int32_t value) { return t->SetProperty(self, &key, &value); }

  const Library& library;
  void* self;
  const KestrelTable* t = nullptr;
};

// The rate is in hundredths of a frame a second, so 2500 is 25, and the 4, 3 before it is the
// picture's aspect.
FrameFormat Format(int32_t layout, int32_t width, int32_t height, int32_t frameRate = 2500) {
  return FrameFormat{layout, width, height, 4, 3, frameRate};
}

// A moving picture with some grain: width x height x 2 bytes for both
// layouts, as the host declares them.
std::vector<uint8_t> MakeFrame(int32_t layout, int32_t width, int32_t height, int index) {
  std::vector<uint8_t> frame(size_t(width) * height * 2);
  // The seed depends on the frame number alone, so both builds encode the same bytes; a library
  // random generator could differ between platforms.
  uint32_t seed = 0x9E3779B9u * uint32_t(index + 1);
  auto grain = [&]() {
    // The arithmetic is unsigned, so it wraps at 32 bits in a defined way. The top four bits give
    // a grain of 0 to 15.
    seed = seed * 1664525u + 1013904223u;
    return int(seed >> 28);
  };
  // The largest value is 16 + 199 + 15 = 230, so adding grain cannot overflow a byte. Each call
  // also moves the seed on, so the order of calls is part of the picture.
  auto luma = [&](int x, int y) { return uint8_t(16 + ((x * 2 + y + index * 5) % 200) + grain()); };
  if (layout == 0) {
    for (int y = 0; y < height; ++y) {
      uint8_t* row = &frame[size_t(y) * width * 2];
      // Each step writes two pixels, so the width must be even. The luma calls run in the same
      // order as in the NV12 branch, which gives both layouts the same luma.
      for (int x = 0; x < width; x += 2) {
        row[x * 2] = luma(x, y);
        row[x * 2 + 1] = uint8_t(128 + ((x / 2 + index * 3) % 64) - 32);
        row[x * 2 + 2] = luma(x + 1, y);
        row[x * 2 + 3] = uint8_t(128 + ((y + index) % 48) - 24);
      }
    }
  } else {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) frame[size_t(y) * width + x] = luma(x, y);
    // NV12 fills one and a half bytes a pixel; the last quarter of the buffer stays zero.
    uint8_t* uv = &frame[size_t(width) * height];
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width; x += 2) {
        uv[size_t(y) * width + x] = uint8_t(128 + ((x / 2 + index * 3) % 64) - 32);
        // y * 2 is the picture row this chroma row starts at, so V equals that of the even rows in
        // the YUY2 branch.
        uv[size_t(y) * width + x + 1] = uint8_t(128 + ((y * 2 + index) % 48) - 24);
      }
    }
  }
  return frame;
}

int64_t StampOf(int i) {
  // The stamps are all different, because CheckFrames finds a frame's number by its stamp. The
  // first, 4886718338, already needs more than 32 bits.
  return int64_t(0x123456789LL) * (i + 1) - 7;  // wide values: both halves must cross
}
int32_t ValueOf(int i) {
  // Odd frames get a negative value: 0, 1 and 2 give 1000, -1001 and 1002, so a lost sign shows as
  // a mismatch.
  return i % 2 ? -1000 - i : 1000 + i;
}

// Receives the encoded frames of one stream.
struct Sink {
  // What one delivery brought. The format is copied so that it can be read after the callback has
  // returned, and it means something only when hasFormat is true.
  struct Frame {
    int64_t stamp;
    int32_t value;
    uint32_t length;
    bool hasFormat;
    OutputFormatInfo format;
    bool ownBuffer;
  };

  // One buffer of 4 MiB serves every request, so Output has to write the data to the file before
  // the next frame overwrites it.
  explicit Sink(const char* name) : buffer(4 << 20) {
    char path[128];
    snprintf(path, sizeof path, "%s.h264", name);
    file = fopen(path, "wb");
  }
  ~Sink() {
    if (file) fclose(file);
  }
  // The library holds this object's address as the callback context, and a copy would also close
  // the same file again.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  static void Request(void* context, uint8_t** out) {
    Sink* sink = static_cast<Sink*>(context);
    // CheckFrames compares this count with the frames delivered, so a request without a frame, or
    // a frame without a request, is noticed.
    ++sink->requests;
    *out = sink->buffer.data();
  }
  static void Output(void* context, uint8_t* data, const OutputFormatInfo* format, uint32_t length,
                     int64_t stamp, int32_t value) {
    Sink* sink = static_cast<Sink*>(context);
    // data is compared with the address handed out by Request, which shows whether the library
    // delivered through the host's buffer or through memory of its own.
    Frame frame{stamp, value, length, format != nullptr, {}, data == sink->buffer.data()};
    if (format) frame.format = *format;
    sink->frames.push_back(frame);
    if (sink->file && data) fwrite(data, 1, length, sink->file);
  }

  std::vector<uint8_t> buffer;
  FILE* file = nullptr;
  int requests = 0;
  std::vector<Frame> frames;
};

void Attach(Encoder& e, Sink& sink) {
  Expect(e.t->SetBufferCallback(e.self, &sink, Sink::Request) == S_OK, "SetBufferCallback");
  Expect(e.t->SetOutputCallback(e.self, &sink, Sink::Output) == S_OK, "SetOutputCallback");
}

// Flushes until every submitted frame is back, as a host ends a stream.
void Drain(Encoder& e, Sink& sink, int submitted, const char* name) {
  int calls = 0;
  HRESULT hr = S_OK;
  // The limit of 64 calls turns a lost frame into a failed check below instead of an endless loop.
  while (int(sink.frames.size()) < submitted && calls < 64) {
    hr = e.t->Flush(e.self);
    ++calls;
    // KESTREL_NOT_DONE is an ordinary answer while frames are still held back; another status ends
    // the draining early, and the Note below records it.
    if (hr != S_OK && hr != KESTREL_NOT_DONE) break;
  }
  Note("%s: %d flushes, last %08x, %zu frames back", name, calls, unsigned(hr), sink.frames.size());
  Expect(int(sink.frames.size()) == submitted, "%s: %zu of %d frames back", name, sink.frames.size(),
         submitted);
}

// Every submitted frame came back once with its own stamp and value, in
// submission order where no frame is reordered, through the host's buffer.
void CheckFrames(const Sink& sink, int first, int count, bool inOrder, const char* name) {
  std::vector<int> seen(count, 0);
  int position = 0;
  for (const Sink::Frame& f : sink.frames) {
    int index = -1;
    // The index found is relative to first, and -1 means the stamp belongs to no submitted frame.
    for (int i = 0; i < count; ++i)
      if (StampOf(first + i) == f.stamp) index = i;
    Expect(index >= 0, "%s: unknown stamp %lld", name, static_cast<long long>(f.stamp));
    // An unknown stamp has been reported already; going on would index seen with -1.
    if (index < 0) continue;
    ++seen[index];
    Expect(f.value == ValueOf(first + index), "%s: frame %d came back with value %d", name, index, f.value);
    // position counts the recognised deliveries so far. With B frames the output comes in coding
    // order, so callers pass inOrder as false then.
    if (inOrder) Expect(index == position, "%s: frame %d delivered in place %d", name, index, position);
    Expect(f.ownBuffer && f.length > 0, "%s: frame %d not in the host's buffer", name, index);
    Note("%s: frame %d, %u bytes", name, first + index, f.length);
    ++position;
  }
  // A count of 0 is a lost frame and 2 a repeated one; the loop above could not notice a frame
  // that did not come at all.
  for (int i = 0; i < count; ++i) Expect(seen[i] == 1, "%s: frame %d came back %d times", name, i, seen[i]);
  Expect(sink.requests == int(sink.frames.size()), "%s: %d buffer requests for %zu frames", name,
         sink.requests, sink.frames.size());
}

// Called before the first successful Start in each test that encodes. The input format goes in
// first, and the commit comes last, when all settings are in place.
void Configure(Encoder& e, int32_t layout, int32_t width, int32_t height, int32_t ioPattern,
               int32_t bFrames) {
  FrameFormat format = Format(layout, width, height);
  Expect(e.t->SetInputFormat(e.self, &format) == S_OK, "SetInputFormat %dx%d", width, height);
  // The software implementation is ours; a hardware one must not answer.
  Expect(e.Set(H264PropImplement, H264ImplementSoftware) == S_OK, "implement software");
  Expect(e.Set(H264PropIOPattern, ioPattern) == S_OK, "io pattern %d", ioPattern);
  Expect(e.Set(H264PropBFrames, bFrames) == S_OK, "B frames %d", bFrames);
  Expect(e.Set(H264PropSearchMode, H264SearchModeSpeed) == S_OK, "search mode");
  Expect(e.Set(H264PropTargetKbps, 800) == S_OK, "target rate");
  Expect(e.Set(H264PropMaxKbps, 1200) == S_OK, "maximum rate");
  Expect(e.t->CommitProperties(e.self) == S_OK, "CommitProperties");
}

void Submit(Encoder& e, int32_t layout, int32_t width, int32_t height, int first, int count, const char* name,
            const FrameFormat* newFormat = nullptr) {
  for (int i = first; i < first + count; ++i) {
    // The frame's memory is released at the end of each round, so the library must have finished
    // with it, or copied it, by the time EncodeFrame returns.
    const std::vector<uint8_t> frame = MakeFrame(layout, width, height, i);
    // The new format travels with the first frame of the batch only; the rest get null, which
    // means no change.
    const HRESULT hr = e.t->EncodeFrame(e.self, frame.data(), i == first ? newFormat : nullptr,
                                        int32_t(frame.size()), StampOf(i), ValueOf(i));
    Expect(hr == S_OK, "%s: EncodeFrame %d answered %08x", name, i, unsigned(hr));
  }
}

void ListStream(const char* name, int frames, int32_t width, int32_t height) {
  // A line reads like "system_yuy2 24 176 144": stream name, frames, width, height.
  fprintf(manifest, "%s %d %d %d\n", name, frames, width, height);
}

// One stream in one layout and memory mode.
void Stream(const Library& library, const char* name, int32_t layout, int32_t ioPattern, int32_t bFrames) {
  const int32_t width = 176, height = 144;
  const int frames = 24;
  Encoder e(library);
  Sink sink(name);
  Expect(e.self != nullptr, "%s: CreateKestrel", name);
  if (!e.self) return;
  Configure(e, layout, width, height, ioPattern, bFrames);
  Attach(e, sink);
  const HRESULT started = e.t->Start(e.self);
  Note("%s: Start %08x", name, unsigned(started));
  Expect(started == S_OK, "%s: Start answered %08x", name, unsigned(started));
  // Leaving here keeps the stream out of the manifest, though the Sink has already created its
  // file.
  if (started != S_OK) return;
  Submit(e, layout, width, height, 0, frames, name);
  Drain(e, sink, frames, name);
  Expect(e.t->Stop(e.self) == S_OK, "%s: Stop", name);
  CheckFrames(sink, 0, frames, bFrames == 0, name);
  // Submit was given no new format, so no frame may carry one back, not even the first.
  for (const Sink::Frame& f : sink.frames)
    Expect(!f.hasFormat, "%s: a format with a frame sent without one", name);
  ListStream(name, frames, width, height);
}

// A new format with a frame while running: the pipeline is rebuilt for it
// and the output callback hands the new geometry with that frame.
void FormatChange(const Library& library) {
  const char* name = "format_change";
  Encoder e(library);
  Sink sink(name);
  if (!e.self) return;
  // With two B frames some of the first ten pictures may still be waiting when the format changes,
  // and the check for 20 frames shows that the rebuild lost none.
  Configure(e, 0, 176, 144, H264IOPatternSystemMemory, 2);
  Attach(e, sink);
  Expect(e.t->Start(e.self) == S_OK, "%s: Start", name);
  Submit(e, 0, 176, 144, 0, 10, name);
  const FrameFormat smaller = {1, 160, 128, 16, 9, 3000};
  // Numbering goes on at 10, which keeps the stamps distinct and makes frame 10 the one that
  // carries the format.
  Submit(e, 1, 160, 128, 10, 10, name, &smaller);
  Drain(e, sink, 20, name);
  Expect(e.t->Stop(e.self) == S_OK, "%s: Stop", name);
  CheckFrames(sink, 0, 20, false, name);
  for (const Sink::Frame& f : sink.frames) {
    const bool first = f.stamp == StampOf(10);
    // Works both ways: frame 10 must bring the format, and none of the other frames may.
    Expect(f.hasFormat == first, "%s: format info with frame stamped %lld", name,
           static_cast<long long>(f.stamp));
    if (first)
      Expect(f.format.width == 160 && f.format.height == 128 && f.format.frameRate == 3000,
             "%s: format %dx%d at %d", name, f.format.width, f.format.height, f.format.frameRate);
  }
  // The size listed is that of the second half; the first ten frames are 176x144.
  ListStream(name, 20, 160, 128);
}

// New settings committed while running take effect for the frames after.
void CommitRunning(const Library& library) {
  const char* name = "commit_running";
  Encoder e(library);
  Sink sink(name);
  if (!e.self) return;
  Configure(e, 1, 176, 144, H264IOPatternVideoMemory, 0);
  Attach(e, sink);
  Expect(e.t->Start(e.self) == S_OK, "%s: Start", name);
  Submit(e, 1, 176, 144, 0, 10, name);
  // Both rates are set before the single commit, so the encoder is not asked to run with the new
  // target and the old maximum. No B frames are in use, so order can be checked across the change.
  Expect(e.Set(H264PropTargetKbps, 300) == S_OK && e.Set(H264PropMaxKbps, 450) == S_OK, "%s: new rates",
         name);
  Expect(e.Set(H264PropGopSize, 5) == S_OK, "%s: new GOP", name);
  Expect(e.t->CommitProperties(e.self) == S_OK, "%s: CommitProperties while running", name);
  Submit(e, 1, 176, 144, 10, 10, name);
  Drain(e, sink, 20, name);
  Expect(e.t->Stop(e.self) == S_OK, "%s: Stop", name);
  CheckFrames(sink, 0, 20, true, name);
  ListStream(name, 20, 176, 144);
}

void Factory(const Library& library) {
  Expect(library.create(1, 0) == nullptr, "CreateKestrel(1, 0) gives no object");
  // There is no result to check: the call passes if it returns.
  library.destroy(nullptr);

  // What an MSVC host's delete does: slot 0 with bit 0.
  void* other = library.create(0, 5);
  Expect(other != nullptr, "CreateKestrel(0, 5) gives an object");
  // The object is gone when the answer comes back, so only the pointer's value is compared.
  if (other) Expect(TableOf(other)->DeletingDestructor(other, 1) == other, "slot 0 answers the object");

#ifdef _WIN32
  // Bit 0 clear, as an MSVC host's explicit destructor call: destroyed, the
  // memory stays (the host cannot give it back to the library's heap).
  void* kept = library.create(0, 0);
  if (kept) Expect(TableOf(kept)->DeletingDestructor(kept, 0) == kept, "slot 0 without freeing");
#endif

  Encoder e(library);
  if (!e.self) return;
  int32_t first = 0, second = 0;
  const HRESULT hr = e.t->GetInfo(e.self, &first, &second);
  Note("GetInfo %08x %d %d", unsigned(hr), first, second);
  Expect(hr == S_OK && first == 360000 && second == 1, "GetInfo gives 360000 and 1");
}

// For a settable key, good must be accepted and read back, while the answer to bad is only noted
// for comparison. For a read-only key, good is the value whose refusal is tested, and bad is not
// used.
struct Key {
  const char* name;
  const GUID* key;
  bool settable;
  int32_t good;
  int32_t bad;
};

const Key kKeys[] = {
    {"profile", &H264PropProfile, true, H264ProfileMain, 70},
    {"level", &H264PropLevel, true, H264Level31, 33},
    {"gop", &H264PropGopSize, true, 60, -1},
    {"bframes", &H264PropBFrames, true, 1, -1},
    {"refframes", &H264PropRefFrames, true, 2, -1},
    {"rcmode", &H264PropRCMode, true, H264RCModeCBR, 4},
    {"maxkbps", &H264PropMaxKbps, true, 2000, -5},
    {"targetkbps", &H264PropTargetKbps, true, 1000, -5},
    {"piccoding", &H264PropPicCodingMode, true, H264PicCodingFieldTFF, 3},
    {"search", &H264PropSearchMode, true, H264SearchModeBalanced, 3},
    {"aspectwidth", &H264PropAspectWidth, true, 16, -1},
    {"aspectheight", &H264PropAspectHeight, true, 9, -1},
    {"iopattern", &H264PropIOPattern, true, H264IOPatternVideoMemory, 3},
    {"implement", &H264PropImplement, true, H264ImplementSoftware, 3},
    {"width", &H264PropWidth, false, 640, 0},
    {"height", &H264PropHeight, false, 480, 0},
    {"framerate", &H264PropFrameRate, false, 3000, 0},
    {"hardware", &H264PropHardwareAvailable, false, 1, 0},
};

void Properties(const Library& library) {
  Encoder e(library);
  if (!e.self) return;
  for (const Key& k : kKeys) {
    // The odd starting value shows up in the transcript if a call answers S_OK without writing its
    // result.
    int32_t def = -12345, cur = -12345;
    const HRESULT hd = e.t->GetPropertyDefault(e.self, k.key, &def);
    const HRESULT hc = e.t->GetProperty(e.self, k.key, &cur);
    Expect(hd == S_OK && hc == S_OK, "%s: get %08x, default %08x", k.name, unsigned(hc), unsigned(hd));
    // Whether hardware answers is the machine's, not the build's.
    if (k.key == &H264PropHardwareAvailable)
      Note("%s: default %08x, current %08x", k.name, unsigned(hd), unsigned(hc));
    else
      Note("%s: default %08x %d, current %08x %d", k.name, unsigned(hd), def, unsigned(hc), cur);
    const HRESULT hs = e.Set(*k.key, k.good);
    if (!k.settable) {
      // Refused as a key the host may not set.
      Expect(hs == E_INVALIDARG, "%s: set answered %08x, not E_INVALIDARG", k.name, unsigned(hs));
      continue;
    }
    int32_t now = -12345;
    Expect(hs == S_OK && e.t->GetProperty(e.self, k.key, &now) == S_OK && now == k.good,
           "%s: set %d answered %08x, reads %d", k.name, k.good, unsigned(hs), now);
    const HRESULT hb = e.Set(*k.key, k.bad);
    // The status is not looked at: if the read fails, now still holds the good value. The Note
    // then shows what the refused or accepted bad value left behind.
    e.t->GetProperty(e.self, k.key, &now);
    Note("%s: set %d %08x, set %d %08x, reads %d", k.name, k.good, unsigned(hs), k.bad, unsigned(hb), now);
  }
  const GUID unknown = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  int32_t value = 0;
  Expect(e.t->GetProperty(e.self, &unknown, &value) == E_INVALIDARG, "unknown key: E_INVALIDARG");
  Expect(e.t->SetProperty(e.self, &unknown, &value) == E_INVALIDARG, "unknown key set: E_INVALIDARG");
  // A missing key and an unknown one have different answers, E_POINTER and E_INVALIDARG.
  Expect(e.t->GetProperty(e.self, nullptr, &value) == E_POINTER, "null key: E_POINTER");
  Expect(e.t->GetPropertyDefault(e.self, nullptr, &value) == E_POINTER, "null key default: E_POINTER");

  // Reset brings every property back to its default.
  FrameFormat vga = Format(0, 640, 480);
  Expect(e.t->SetInputFormat(e.self, &vga) == S_OK, "SetInputFormat 640x480");
  Expect(e.t->ResetProperties(e.self) == S_OK, "ResetProperties");
  for (const Key& k : kKeys) {
    if (k.key == &H264PropHardwareAvailable) continue;  // the probe's answer, not a default
    // The two start out different, so calls that write nothing fail the comparison below.
    int32_t def = 0, cur = 1;
    e.t->GetPropertyDefault(e.self, k.key, &def);
    e.t->GetProperty(e.self, k.key, &cur);
    Expect(def == cur, "%s after reset: %d, default %d", k.name, cur, def);
  }
  Expect(e.t->CommitProperties(e.self) == S_OK, "CommitProperties");
}

void Formats(const Library& library) {
  struct Case {
    FrameFormat format;
    HRESULT expected;
  };
  // The pairs sit on either side of a limit: 8 and 7, 3008 and 3009, 17200 and 17201. The area has
  // a limit too: 3000 x 2400 is 7200000 pixels and passes, while 3008 x 2400 is 7219200 and fails
  // although each side alone is allowed.
  const Case cases[] = {
      {Format(0, 8, 8), S_OK},
      {Format(1, 3008, 16), S_OK},
      {Format(0, 7, 240), E_FAIL},
      {Format(0, 3009, 240), E_FAIL},
      {Format(0, 320, 7), E_FAIL},
      {Format(0, 16, 3009), E_FAIL},
      {Format(0, 3000, 2400), S_OK},
      {Format(0, 3008, 2400), E_FAIL},
      {Format(2, 320, 240), E_FAIL},
      {Format(0, 320, 240, 17200), S_OK},
      {Format(1, 320, 240, 17201), E_FAIL},
  };
  Encoder e(library);
  if (!e.self) return;
  // All cases go to the same object, so an accepted format after refused ones also shows that a
  // refusal does not stick.
  for (const Case& c : cases) {
    const HRESULT hr = e.t->SetInputFormat(e.self, &c.format);
    Note("SetInputFormat %d %dx%d %d: %08x", c.format.inputFormat, c.format.width, c.format.height,
         c.format.frameRate, unsigned(hr));
    Expect(hr == c.expected, "SetInputFormat %d %dx%d at %d answered %08x", c.format.inputFormat,
           c.format.width, c.format.height, c.format.frameRate, unsigned(hr));
  }
}

// What an MSVC host's delete does, from inside the output callback: slot 0
// with bit 0. The object must stay whole until the call that delivered
// returns (a freed block would have its first bytes, the table pointer,
// taken by the heap), and neither callback may run again.
struct DeletingHost {
  static void Request(void* context, uint8_t** out) {
    DeletingHost* host = static_cast<DeletingHost*>(context);
    if (host->deleted) host->calledAfter = true;
    *out = host->buffer.data();
  }
  static void Output(void* context, uint8_t*, const OutputFormatInfo*, uint32_t, int64_t, int32_t) {
    DeletingHost* host = static_cast<DeletingHost*>(context);
    if (host->deleted) host->calledAfter = true;
    // Acts once only: not before the test sets armed, and not again after the deletion.
    if (!host->armed || host->deleted) return;
    // The table pointer is read before slot 0 runs and compared again afterwards, while the call
    // that delivered is still on the stack.
    const void* const table = *static_cast<const void* const*>(host->self);
    host->answer = TableOf(host->self)->DeletingDestructor(host->self, 1);
    host->deleted = true;
    host->kept = *static_cast<const void* const*>(host->self) == table;
  }
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
  void* self = nullptr;
  void* answer = nullptr;
  bool armed = false, deleted = false, kept = false, calledAfter = false;
};

void DeleteFromCallback(const Library& library) {
  Encoder e(library);
  if (!e.self) return;
  DeletingHost host;
  host.self = e.self;
  Configure(e, 1, 176, 144, H264IOPatternSystemMemory, 0);
  Expect(e.t->SetBufferCallback(e.self, &host, DeletingHost::Request) == S_OK, "SetBufferCallback");
  Expect(e.t->SetOutputCallback(e.self, &host, DeletingHost::Output) == S_OK, "SetOutputCallback");
  Expect(e.t->Start(e.self) == S_OK, "delete_in_callback: Start");
  // Set only after Start has answered, so that the deletion comes from a delivery during the loop
  // below.
  host.armed = true;
  HRESULT hr = S_OK;
  const KestrelTable* t = e.t;
  // The encoder may hold frames back, so several may go in before one is delivered; 40 bounds the
  // wait.
  for (int i = 0; i < 40 && !host.deleted && hr == S_OK; ++i) {
    const std::vector<uint8_t> frame = MakeFrame(1, 176, 144, i);
    hr = t->EncodeFrame(e.self, frame.data(), nullptr, int32_t(frame.size()), StampOf(i), ValueOf(i));
  }
  e.self = nullptr;  // gone with the call that delivered
  Note("delete_in_callback: deleted %d, EncodeFrame %08x", host.deleted, unsigned(hr));
  Expect(host.deleted, "delete_in_callback: no delivery called back");
  Expect(host.answer == host.self, "delete_in_callback: slot 0 answers the object");
  Expect(host.kept, "delete_in_callback: the object went before the call that delivered returned");
  Expect(hr == KESTREL_NOT_DONE, "delete_in_callback: EncodeFrame answered %08x, not 1", unsigned(hr));
  // calledAfter can be set by either callback, so a buffer request after the deletion counts as
  // well as a delivery.
  Expect(!host.calledAfter, "delete_in_callback: a callback after slot 0");
}

// Start and Stop, and what EncodeFrame refuses around them.
void Lifecycle(const Library& library) {
  Encoder e(library);
  if (!e.self) return;
  // This stream is not listed in the manifest, and its frames are not matched one by one, since
  // Stop may end a cycle with a frame still inside.
  Sink sink("lifecycle");
  const std::vector<uint8_t> frame = MakeFrame(0, 176, 144, 0);
  const int32_t size = int32_t(frame.size());
  Configure(e, 0, 176, 144, H264IOPatternSystemMemory, 0);
  Expect(e.t->EncodeFrame(e.self, frame.data(), nullptr, size, 1, 1) == -8, "EncodeFrame before Start: -8");
  // Start comes before Attach on purpose, to get the answer for missing callbacks.
  Expect(e.t->Start(e.self) == -2, "Start without callbacks: -2");
  Expect(e.t->Stop(e.self) == S_OK, "Stop after a failed Start");
  Attach(e, sink);
  for (int cycle = 0; cycle < 3; ++cycle) {
    // A second Start, like a second Stop below, must answer S_OK, so a host need not keep track of
    // the state.
    Expect(e.t->Start(e.self) == S_OK && e.t->Start(e.self) == S_OK, "Start twice, cycle %d", cycle);
    Expect(e.t->EncodeFrame(e.self, frame.data(), nullptr, size - 1, 1, 1) == E_INVALIDARG,
           "EncodeFrame one byte short: E_INVALIDARG");
    // A call without a frame is accepted, unlike the one with a wrong size just before it.
    Expect(e.t->EncodeFrame(e.self, nullptr, nullptr, size, 1, 1) == S_OK, "EncodeFrame without a frame");
    Expect(e.t->EncodeFrame(e.self, frame.data(), nullptr, size, StampOf(cycle), ValueOf(cycle)) == S_OK,
           "EncodeFrame, cycle %d", cycle);
    Expect(e.t->Stop(e.self) == S_OK && e.t->Stop(e.self) == S_OK, "Stop twice, cycle %d", cycle);
  }
  // A refused format stops frames until one is accepted.
  Expect(e.t->Start(e.self) == S_OK, "Start");
  const FrameFormat bad = Format(2, 176, 144), good = Format(0, 176, 144);
  Expect(e.t->SetInputFormat(e.self, &bad) == E_FAIL, "refused format while running");
  Expect(e.t->EncodeFrame(e.self, frame.data(), nullptr, size, 7, 7) == E_FAIL,
         "EncodeFrame after it: E_FAIL");
  Expect(e.t->SetInputFormat(e.self, &good) == S_OK, "accepted format while running");
  // Counted here because the earlier cycles may have delivered any number of their frames; Drain
  // then waits for one more.
  const int before = int(sink.frames.size());
  Expect(e.t->EncodeFrame(e.self, frame.data(), nullptr, size, StampOf(3), ValueOf(3)) == S_OK,
         "EncodeFrame after an accepted format");
  Drain(e, sink, before + 1, "lifecycle");
  Expect(e.t->Stop(e.self) == S_OK, "Stop");
}

}  // namespace

int main() {
  // Unbuffered, so the failures printed before a crash are not lost with the buffer.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // Binary mode keeps Windows from writing each newline as two bytes, which would make the
  // transcripts differ between builds.
  transcript = fopen("transcript.txt", "wb");
  manifest = fopen("streams.txt", "wb");
  if (!transcript || !manifest) {
    puts("FAIL: cannot write in the current folder");
    return 2;
  }
  // This comes before the library is loaded and starts threads. A failure is counted, but the run
  // continues.
  Expect(PinToOneProcessor(), "could not keep the process on one processor");
  Library library;
  if (!LoadKestrel(&library)) {
    puts("FAIL: Kestrel_x64 or its entry points not found");
    return 2;
  }
#ifdef KESTREL_DELETING_DESTRUCTOR
  HeaderSlots(library);
#endif
  Factory(library);
  Properties(library);
  Formats(library);
  Lifecycle(library);
  // Each layout and each memory mode is run once with two B frames and once with none, which
  // covers reordering for all of them in four streams.
  Stream(library, "system_yuy2", 0, H264IOPatternSystemMemory, 2);
  Stream(library, "system_nv12", 1, H264IOPatternSystemMemory, 0);
  Stream(library, "video_yuy2", 0, H264IOPatternVideoMemory, 0);
  Stream(library, "video_nv12", 1, H264IOPatternVideoMemory, 2);
  FormatChange(library);
  CommitRunning(library);
  DeleteFromCallback(library);
  fclose(transcript);
  fclose(manifest);
  printf("host: %d checks, %d failed\n", checks, failures);
  return failures ? 1 : 0;
}
