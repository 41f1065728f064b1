#include "runtime/avc_encoder.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "runtime/x264_setup.h"

namespace kestrel_rt {
namespace {

// The room a bitstream needs for one frame: the buffer size reported. Without
// filler no more than the bound reported at constant QP, twice the raw
// picture, which no frame's own data reaches (a VBV far larger than a small
// picture's frames would otherwise make every host buffer "too small"). With
// CBR filler a frame is padded up to what the buffer holds, so the whole
// buffer is needed.
uint32_t BufferBytesOf(const EncodeConfig& cfg) {
  mfxVideoParam par{};
  DescribeConfig(cfg, par);
  const uint64_t reported =
      uint64_t(par.mfx.BufferSizeInKB) * std::max<uint32_t>(1, par.mfx.BRCParamMultiplier) * 1000;
  if (cfg.rateControl == MFX_RATECONTROL_CBR) return uint32_t(std::min<uint64_t>(reported, UINT32_MAX));
  const uint64_t frameBound = (uint64_t(cfg.codedWidth) * cfg.codedHeight * 3 + 999) / 1000 * 1000;
  return uint32_t(std::min(reported, frameBound));
}

size_t Room(const mfxBitstream* bs) {
  return bs->MaxLength - (size_t(bs->DataOffset) + bs->DataLength);
}

}  // namespace

AvcEncoder::AvcEncoder(const EncodeConfig& config) : cfg(config), bufferBytes(BufferBytesOf(config)) {}

AvcEncoder::~AvcEncoder() {
  Shutdown();
}

void AvcEncoder::TakeSettings(const EncodeConfig& config, const X264Sequence& sequence) {
  cfg = config;
  bufferBytes = BufferBytesOf(config);
  codedProfile = sequence.Profile();
  codedLevel = sequence.Level();
  codedSlices = sequence.Slices();
  delay = sequence.Delay();
  sequenceOpen = true;
  inSequence = 0;
}

mfxStatus AvcEncoder::Open() {
  mfxStatus st;
  std::unique_ptr<X264Sequence> sequence = X264Sequence::Open(cfg, &st);
  if (!sequence) return st;
  TakeSettings(cfg, *sequence);
  current = std::move(sequence);
  // Room for what a host keeps in flight, so that steady encoding allocates
  // nothing; the rings grow if a host keeps more.
  jobs.Reserve(64);
  slots.Reserve(16);
  try {
    worker = std::thread(&AvcEncoder::Run, this);
  } catch (const std::system_error&) {
    current.reset();
    return MFX_ERR_MEMORY_ALLOC;
  }
  return MFX_ERR_NONE;
}

mfxStatus AvcEncoder::Reset(const EncodeConfig& config) {
  if (X264Sequence::TakesInPlace(cfg, config)) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (failure != MFX_ERR_NONE) return failure;
    }
    // No new sequence: the worker gives the rates to the open one with the
    // next picture (or the next one opens at them, after a drain). The
    // sequence's facts stay.
    cfg = config;
    bufferBytes = BufferBytesOf(config);
    ratesPending = sequenceOpen;
    return MFX_ERR_NONE;
  }
  mfxStatus st;
  Job job;
  job.start = X264Sequence::Open(config, &st);
  if (!job.start) return st;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (failure != MFX_ERR_NONE) return failure;
  }
  // What the old sequence holds is coded to its end before the new one starts.
  if (sequenceOpen) finishedFrames += uint64_t(inSequence);
  TakeSettings(config, *job.start);
  ratesPending = false;  // the new sequence opens at them
  {
    std::lock_guard<std::mutex> hold(lock);
    Queue(job);
  }
  work.notify_one();
  return MFX_ERR_NONE;
}

void AvcEncoder::Queue(Job& job) {
  jobs.PushBack() = std::move(job);
}

void AvcEncoder::Issue(uint64_t id, mfxBitstream* bs) {
  Slot& slot = slots.PushBack();
  slot.id = id;
  slot.bs = bs;
  slot.written = false;
  slot.refused = false;
  Assign();
}

mfxStatus AvcEncoder::Encode(const mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs,
                             const mfxFrameAllocator* allocator, uint64_t id) {
  if (bs->DataOffset + uint64_t(bs->DataLength) > bs->MaxLength || (!bs->Data && bs->MaxLength)) {
    return MFX_ERR_UNDEFINED_BEHAVIOR;
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    if (surface)
      room.wait(hold, [this] { return picturesWaiting < kPicturesAhead || failure != MFX_ERR_NONE; });
    if (failure != MFX_ERR_NONE) return failure;
  }

  Job open, job;
  if (surface) {
    const bool opens = !sequenceOpen;
    if (opens) {
      // After a drain: a new sequence, opened here so that a failure is
      // this call's to report.
      mfxStatus st;
      open.start = X264Sequence::Open(cfg, &st);
      if (!open.start) return st;
    }
    const int pictureDelay = opens ? open.start->Delay() : delay;
    const int64_t position = opens ? 0 : inSequence;
    const uint64_t promised = finishedFrames + uint64_t(std::max<int64_t>(0, position + 1 - pictureDelay));
    const bool issues = promised > issued;
    // A frame is never left with a bitstream it cannot take.
    if (issues && Room(bs) < bufferBytes) return MFX_ERR_NOT_ENOUGH_BUFFER;
    if (ratesPending && !opens) {
      job.rates = NewRates(cfg);
      if (!job.rates) return MFX_ERR_MEMORY_ALLOC;
    }

    x264_picture_t& pic = job.picture;
    x264_picture_init(&pic);
    const mfxStatus taken = job.input.Take(cfg, surface, allocator, &pic.img);
    if (taken != MFX_ERR_NONE) return taken;
    job.hasPicture = true;
    // The host's time stamp rides through libx264 untouched; presentation
    // order for libx264 is the count of pictures in the sequence.
    pic.opaque = reinterpret_cast<void*>(uintptr_t(surface->Data.TimeStamp));
    pic.i_pts = position;
    pic.i_type = X264_TYPE_AUTO;
    const uint16_t forced = ctrl ? ctrl->FrameType : 0;
    if (forced & MFX_FRAMETYPE_IDR) {
      pic.i_type = X264_TYPE_IDR;
    } else if (forced & MFX_FRAMETYPE_I) {
      pic.i_type = X264_TYPE_I;
    } else if (cfg.idrInterval && position % IdrDistance(cfg) == 0) {
      pic.i_type = X264_TYPE_IDR;
    } else if (cfg.idrInterval && position % cfg.gopPicSize == 0) {
      pic.i_type = X264_TYPE_I;
    }
    if (opens) TakeSettings(cfg, *open.start);
    ratesPending = false;
    ++inSequence;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (open.start) Queue(open);
      Queue(job);
      ++picturesWaiting;
      ++submitted;
      if (issues) Issue(id, bs);
    }
    work.notify_one();
    if (!issues) return MFX_ERR_MORE_DATA;
    ++issued;
    return MFX_ERR_NONE;
  }

  // Draining: the open sequence is coded to its end, one frame per call.
  const bool finishes = sequenceOpen && inSequence > 0;
  const uint64_t promised = finishedFrames + (finishes ? uint64_t(inSequence) : 0);
  const bool issues = promised > issued;
  if (issues && Room(bs) < bufferBytes) return MFX_ERR_NOT_ENOUGH_BUFFER;
  if (finishes) {
    finishedFrames += uint64_t(inSequence);
    inSequence = 0;
    sequenceOpen = false;
  }
  if (!finishes && !issues) return MFX_ERR_MORE_DATA;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (finishes) {
      job.drain = true;
      Queue(job);
    }
    if (issues) Issue(id, bs);
  }
  if (finishes) work.notify_one();
  if (!issues) return MFX_ERR_MORE_DATA;
  ++issued;
  return MFX_ERR_NONE;
}

void AvcEncoder::Run() {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    work.wait(hold, [this] { return stopping || !jobs.Empty(); });
    if (stopping) return;
    Job job = std::move(jobs.Front());
    jobs.PopFront();
    if (failure == MFX_ERR_NONE) {
      hold.unlock();
      Process(job);
      job.input.Release();
      hold.lock();
    }
    // After a failure the job's surface goes back as it is dropped.
    if (job.hasPicture) --picturesWaiting;
    room.notify_one();
  }
}

void AvcEncoder::FinishSequence() {
  if (!current) return;
  CodedView view;
  bool failed = false;
  while (current->Drain(&view, &failed)) {
    std::lock_guard<std::mutex> hold(lock);
    Emit(view);
  }
  current.reset();
  if (failed) {
    std::lock_guard<std::mutex> hold(lock);
    failure = MFX_ERR_UNKNOWN;
    done.notify_all();
  }
}

void AvcEncoder::Process(Job& job) {
  if (job.start || job.drain) FinishSequence();
  if (job.start) current = std::move(job.start);
  if (!job.hasPicture) return;
  CodedView view;
  const bool encoded = current && (job.rates ? current->Encode(&job.picture, &view, std::move(job.rates))
                                             : current->Encode(&job.picture, &view));
  // libx264 has its own copy of the picture now.
  job.input.Release();
  std::lock_guard<std::mutex> hold(lock);
  if (!encoded) {
    failure = MFX_ERR_UNKNOWN;
    done.notify_all();
    return;
  }
  if (view.size) Emit(view);
}

bool AvcEncoder::Write(Slot& slot, const CodedView& frame) {
  mfxBitstream* bs = slot.bs;
  const size_t total = frame.size + frame.filler;
  if (Room(bs) < total) return false;
  uint8_t* out = bs->Data + bs->DataOffset + bs->DataLength;
  memcpy(out, frame.data, frame.size);
  if (frame.filler) WriteFillerUnit(out + frame.size, frame.filler);
  bs->DataLength += mfxU32(total);
  bs->TimeStamp = frame.facts.timeStamp;
  bs->DecodeTimeStamp = frame.facts.decodeTimeStamp;
  bs->FrameType = frame.facts.frameType;
  bs->PicStruct = frame.facts.picStruct;
  ++framesOut;
  bitsOut += uint64_t(total) * 8;
  slot.written = true;
  return true;
}

namespace {
CodedView ViewOf(const CodedFrame& frame) {
  CodedView view;
  view.data = frame.bytes.data();
  view.size = frame.bytes.size();
  view.facts = frame.facts;
  return view;
}
}  // namespace

AvcEncoder::Slot* AvcEncoder::NextToFill() {
  for (size_t i = 0; i < slots.Size(); ++i)
    if (!slots[i].written && !slots[i].refused) return &slots[i];
  return nullptr;
}

void AvcEncoder::PopWritten() {
  while (!slots.Empty() && slots.Front().written) slots.PopFront();
}

void AvcEncoder::Emit(const CodedView& view) {
  // Straight into the host's bitstream when one is waiting for it.
  Slot* slot = frames.Empty() ? NextToFill() : nullptr;
  if (slot && Write(*slot, view)) {
    PopWritten();
    done.notify_all();
    return;
  }
  CodedFrame& frame = frames.PushBack();
  frame.bytes.resize(view.size + view.filler);
  memcpy(frame.bytes.data(), view.data, view.size);
  if (view.filler) WriteFillerUnit(frame.bytes.data() + view.size, view.filler);
  frame.facts = view.facts;
  Assign();
}

void AvcEncoder::Assign() {
  bool settled = false;
  Slot* slot;
  while (!frames.Empty() && (slot = NextToFill()) != nullptr) {
    CodedFrame& frame = frames.Front();
    if (!Write(*slot, ViewOf(frame))) {
      // Larger than the buffer size reported: kept with its sync point until
      // the host offers more room.
      std::swap(slot->frame, frame);
      slot->refused = true;
    }
    frames.PopFront();
    settled = true;
  }
  if (settled) {
    PopWritten();
    done.notify_all();
  }
}

AvcEncoder::Slot* AvcEncoder::Find(uint64_t id) {
  for (size_t i = 0; i < slots.Size(); ++i)
    if (slots[i].id == id) return slots[i].written ? nullptr : &slots[i];
  return nullptr;
}

mfxStatus AvcEncoder::Sync(uint64_t id, uint32_t waitMs) {
  std::unique_lock<std::mutex> hold(lock);
  const auto settled = [&] {
    const Slot* slot = Find(id);
    return !slot || slot->refused || failure != MFX_ERR_NONE || stopping;
  };
  if (!done.wait_for(hold, std::chrono::milliseconds(waitMs), settled)) return MFX_WRN_IN_EXECUTION;
  Slot* slot = Find(id);
  if (!slot) return MFX_ERR_NONE;
  if (slot->refused) {
    if (!Write(*slot, ViewOf(slot->frame))) return MFX_ERR_NOT_ENOUGH_BUFFER;
    slot->refused = false;
    PopWritten();
    return MFX_ERR_NONE;
  }
  return stopping ? MFX_ERR_ABORTED : failure;
}

void AvcEncoder::GetStat(mfxEncodeStat* stat) {
  std::lock_guard<std::mutex> hold(lock);
  memset(stat, 0, sizeof(*stat));
  stat->NumFrame = mfxU32(framesOut);
  stat->NumBit = bitsOut;
  stat->NumCachedFrame = mfxU32(submitted - framesOut);
}

uint64_t AvcEncoder::Shutdown() {
  uint64_t unwritten = UINT64_MAX;
  {
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
    PopWritten();
    if (!slots.Empty()) unwritten = slots.Front().id;
  }
  work.notify_all();
  done.notify_all();
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> hold(lock);
  while (!jobs.Empty()) {
    // Gives the surface back and closes a sequence that never started.
    Job dropped = std::move(jobs.Front());
    jobs.PopFront();
  }
  current.reset();
  return unwritten;
}

}  // namespace kestrel_rt
