// Soak: one encoder object through many Start / Stop cycles and a long run
// of small frames, with resident memory and heap in use sampled after every
// tenth of each phase. Fails when either grows between the end of the first
// tenth and the end of the last by more than the bound, or when a frame is
// lost, repeated or comes back with another frame's values.
//
// Under AddressSanitizer resident memory is reported but not bounded: the
// sanitizer keeps bookkeeping for every thread that ever ran, and libx264
// starts new threads with every open. The heap in use (the sanitizer's own
// count) is bounded there instead.
//
//   kestrel_soak [--cycles N] [--frames N] [--max-growth-kb N]
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "Kestrel.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

bool Sanitized() {
  return __sanitizer_get_current_allocated_bytes != nullptr;
}

long HeapKb() {
  if (Sanitized()) return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

long ResidentKb() {
  FILE* statm = fopen("/proc/self/statm", "r");
  if (!statm) return -1;
  long size = 0, resident = 0;
  if (fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = -1;
  fclose(statm);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Without B frames bitstreams come back in submission order, so one counter
// checks every delivery without keeping anything per frame.
struct StreamingHost {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
  int64_t nextExpected = 0;
  int64_t submitted = 0;
  long faults = 0;

  static void OnBuffer(void* context, uint8_t** out) {
    *out = static_cast<StreamingHost*>(context)->buffer.data();
  }
  static void OnOutput(void* context, uint8_t*, const OutputFormatInfo*, uint32_t length, int64_t timeStamp,
                       int32_t userValue) {
    StreamingHost* self = static_cast<StreamingHost*>(context);
    if (timeStamp != self->nextExpected || userValue != static_cast<int32_t>(timeStamp * 7) || length == 0)
      ++self->faults;
    self->nextExpected = timeStamp + 1;
  }
  bool Submit(CKestrel* encoder, const std::vector<uint8_t>& frame) {
    if (encoder->EncodeFrame(frame.data(), nullptr, static_cast<int32_t>(frame.size()), submitted,
                             static_cast<int32_t>(submitted * 7)) != S_OK)
      return false;
    ++submitted;
    return true;
  }
  bool Whole() const { return faults == 0 && nextExpected == submitted; }
};

struct Phase {
  const char* name;
  long count;
  std::vector<long> resident;  // kB after each tenth
  std::vector<long> heap;
  void Sample() {
    resident.push_back(ResidentKb());
    heap.push_back(HeapKb());
  }
};

long Growth(const std::vector<long>& tenths) {
  return tenths.size() < 2 ? 0 : tenths.back() - tenths.front();
}

}  // namespace

int main(int argc, char** argv) {
  long cycles = 1000, frames = 100000, boundKb = 2048;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--cycles"))
      cycles = atol(argv[i + 1]);
    else if (!strcmp(argv[i], "--frames"))
      frames = atol(argv[i + 1]);
    else if (!strcmp(argv[i], "--max-growth-kb"))
      boundKb = atol(argv[i + 1]);
  }
  if (cycles < 10 || frames < 10) {
    fprintf(stderr, "soak: at least 10 cycles and 10 frames\n");
    return 2;
  }

  CKestrel* encoder = CreateKestrel(0, 0);
  if (!encoder) {
    fprintf(stderr, "soak: no encoder\n");
    return 1;
  }
  const int32_t noBFrames = 0;
  encoder->SetProperty(&H264PropBFrames, &noBFrames);
  FrameFormat format = {KestrelInputFormatYUY2, 64, 48, 4, 3, 2500};
  encoder->SetInputFormat(&format);
  StreamingHost host;
  encoder->SetBufferCallback(&host, &StreamingHost::OnBuffer);
  encoder->SetOutputCallback(&host, &StreamingHost::OnOutput);
  std::vector<uint8_t> frame(64 * 48 * 2, 0x80);
  const long startKb = ResidentKb();
  bool ok = true;

  Phase cyclePhase = {"Start/Stop cycles", cycles, {}, {}};
  for (long c = 0; c < cycles && ok; ++c) {
    ok = encoder->Start() == S_OK && host.Submit(encoder, frame) && encoder->Flush() == S_OK &&
         encoder->Stop() == S_OK;
    if ((c + 1) % (cycles / 10) == 0) cyclePhase.Sample();
  }
  if (!ok) fprintf(stderr, "soak: a cycle failed\n");

  Phase framePhase = {"frames", frames, {}, {}};
  if (ok) ok = encoder->Start() == S_OK;
  for (long f = 0; f < frames && ok; ++f) {
    frame[static_cast<size_t>(f % frame.size())] ^= 0x5A;  // a picture that changes
    ok = host.Submit(encoder, frame);
    if ((f + 1) % (frames / 10) == 0) framePhase.Sample();
  }
  if (ok) ok = encoder->Flush() == S_OK;
  if (!ok) fprintf(stderr, "soak: a frame failed\n");
  encoder->Stop();
  DeleteKestrel(encoder);
  const long endKb = ResidentKb();

  bool flat = true;
  for (const Phase* p : {&cyclePhase, &framePhase}) {
    const long residentGrowth = Growth(p->resident);
    const long heapGrowth = Growth(p->heap);
    printf(
        "soak %s: %ld; resident after the first tenth %ld kB, after the last %ld kB (growth %ld kB); "
        "heap in use %ld kB, then %ld kB (growth %ld kB); bound %ld kB%s\n",
        p->name, p->count, p->resident.front(), p->resident.back(), residentGrowth, p->heap.front(),
        p->heap.back(), heapGrowth, boundKb, Sanitized() ? " on the heap (sanitizer build)" : "");
    flat = flat && heapGrowth <= boundKb && (Sanitized() || residentGrowth <= boundKb);
  }
  printf("soak: resident at start %ld kB, at end %ld kB; frames submitted %lld, delivered in order %s\n",
         startKb, endKb, static_cast<long long>(host.submitted), host.Whole() ? "all" : "NOT all");
  if (!ok || !flat || !host.Whole()) {
    printf("soak: FAILED\n");
    return 1;
  }
  printf("soak: ok\n");
  return 0;
}
