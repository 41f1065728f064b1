#include "runtime/avc_encoder.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "runtime/x264_setup.h"

namespace kestrel_rt {
namespace {

// The room a bitstream needs for one frame: the buffer size reported, but no
// more than the bound reported at constant QP, twice the raw picture, which
// no frame reaches (a VBV far larger than a small picture's frames would
// otherwise make every host buffer "too small").
uint32_t BufferBytesOf(const EncodeConfig& cfg) {
  mfxVideoParam par{};
  DescribeConfig(cfg, par);
  const uint64_t reported =
      uint64_t(par.mfx.BufferSizeInKB) * std::max<uint32_t>(1, par.mfx.BRCParamMultiplier) * 1000;
  const uint64_t frameBound = (uint64_t(cfg.codedWidth) * cfg.codedHeight * 3 + 999) / 1000 * 1000;
  return uint32_t(std::min(reported, frameBound));
}

size_t Room(const mfxBitstream* bs) {
  return bs->MaxLength - (size_t(bs->DataOffset) + bs->DataLength);
}

}  // namespace

AvcEncoder::AvcEncoder(const EncodeConfig& cfg) : cfg_(cfg), bufferBytes_(BufferBytesOf(cfg)) {}

AvcEncoder::~AvcEncoder() {
  Shutdown();
}

void AvcEncoder::TakeSettings(const EncodeConfig& cfg, const X264Sequence& sequence) {
  cfg_ = cfg;
  bufferBytes_ = BufferBytesOf(cfg);
  codedProfile_ = sequence.Profile();
  codedLevel_ = sequence.Level();
  codedSlices_ = sequence.Slices();
  delay_ = sequence.Delay();
  sequenceOpen_ = true;
  inSequence_ = 0;
}

mfxStatus AvcEncoder::Open() {
  mfxStatus st;
  std::unique_ptr<X264Sequence> sequence = X264Sequence::Open(cfg_, &st);
  if (!sequence) return st;
  TakeSettings(cfg_, *sequence);
  current_ = std::move(sequence);
  // Room for what a host keeps in flight, so that steady encoding allocates
  // nothing; the rings grow if a host keeps more.
  jobs_.Reserve(64);
  slots_.Reserve(16);
  try {
    worker_ = std::thread(&AvcEncoder::Run, this);
  } catch (const std::system_error&) {
    current_.reset();
    return MFX_ERR_MEMORY_ALLOC;
  }
  return MFX_ERR_NONE;
}

mfxStatus AvcEncoder::Reset(const EncodeConfig& cfg) {
  mfxStatus st;
  Job job;
  job.start = X264Sequence::Open(cfg, &st);
  if (!job.start) return st;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (failure_ != MFX_ERR_NONE) return failure_;
  }
  // What the old sequence holds is coded to its end before the new one starts.
  if (sequenceOpen_) finishedFrames_ += uint64_t(inSequence_);
  TakeSettings(cfg, *job.start);
  {
    std::lock_guard<std::mutex> hold(lock_);
    Queue(job);
  }
  work_.notify_one();
  return MFX_ERR_NONE;
}

void AvcEncoder::Queue(Job& job) {
  jobs_.PushBack() = std::move(job);
}

void AvcEncoder::Issue(uint64_t id, mfxBitstream* bs) {
  Slot& slot = slots_.PushBack();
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
    std::lock_guard<std::mutex> hold(lock_);
    if (failure_ != MFX_ERR_NONE) return failure_;
  }

  Job open, job;
  if (surface) {
    const bool opens = !sequenceOpen_;
    if (opens) {
      // After a drain: a new sequence, opened here so that a failure is
      // this call's to report.
      mfxStatus st;
      open.start = X264Sequence::Open(cfg_, &st);
      if (!open.start) return st;
    }
    const int delay = opens ? open.start->Delay() : delay_;
    const int64_t inSequence = opens ? 0 : inSequence_;
    const uint64_t promised = finishedFrames_ + uint64_t(std::max<int64_t>(0, inSequence + 1 - delay));
    const bool issues = promised > issued_;
    // A frame is never left with a bitstream it cannot take.
    if (issues && Room(bs) < bufferBytes_) return MFX_ERR_NOT_ENOUGH_BUFFER;

    x264_picture_t& pic = job.picture;
    x264_picture_init(&pic);
    const mfxStatus taken = job.input.Take(cfg_, surface, allocator, &pic.img);
    if (taken != MFX_ERR_NONE) return taken;
    job.hasPicture = true;
    // The host's time stamp rides through libx264 untouched; presentation
    // order for libx264 is the count of pictures in the sequence.
    pic.opaque = reinterpret_cast<void*>(uintptr_t(surface->Data.TimeStamp));
    pic.i_pts = inSequence;
    pic.i_type = X264_TYPE_AUTO;
    const uint16_t forced = ctrl ? ctrl->FrameType : 0;
    if (forced & MFX_FRAMETYPE_IDR) {
      pic.i_type = X264_TYPE_IDR;
    } else if (forced & MFX_FRAMETYPE_I) {
      pic.i_type = X264_TYPE_I;
    } else if (cfg_.idrInterval && inSequence % IdrDistance(cfg_) == 0) {
      pic.i_type = X264_TYPE_IDR;
    } else if (cfg_.idrInterval && inSequence % cfg_.gopPicSize == 0) {
      pic.i_type = X264_TYPE_I;
    }
    if (opens) TakeSettings(cfg_, *open.start);
    ++inSequence_;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (open.start) Queue(open);
      Queue(job);
      ++submitted_;
      if (issues) Issue(id, bs);
    }
    work_.notify_one();
    if (!issues) return MFX_ERR_MORE_DATA;
    ++issued_;
    return MFX_ERR_NONE;
  }

  // Draining: the open sequence is coded to its end, one frame per call.
  const bool finishes = sequenceOpen_ && inSequence_ > 0;
  const uint64_t promised = finishedFrames_ + (finishes ? uint64_t(inSequence_) : 0);
  const bool issues = promised > issued_;
  if (issues && Room(bs) < bufferBytes_) return MFX_ERR_NOT_ENOUGH_BUFFER;
  if (finishes) {
    finishedFrames_ += uint64_t(inSequence_);
    inSequence_ = 0;
    sequenceOpen_ = false;
  }
  if (!finishes && !issues) return MFX_ERR_MORE_DATA;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (finishes) {
      job.drain = true;
      Queue(job);
    }
    if (issues) Issue(id, bs);
  }
  if (finishes) work_.notify_one();
  if (!issues) return MFX_ERR_MORE_DATA;
  ++issued_;
  return MFX_ERR_NONE;
}

void AvcEncoder::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    work_.wait(hold, [this] { return stopping_ || !jobs_.Empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.Front());
    jobs_.PopFront();
    if (failure_ != MFX_ERR_NONE) continue;  // the job's surface goes back as it is dropped
    hold.unlock();
    Process(job);
    job.input.Release();
    hold.lock();
  }
}

void AvcEncoder::FinishSequence() {
  if (!current_) return;
  CodedView view;
  bool failed = false;
  while (current_->Drain(&view, &failed)) {
    std::lock_guard<std::mutex> hold(lock_);
    Emit(view);
  }
  current_.reset();
  if (failed) {
    std::lock_guard<std::mutex> hold(lock_);
    failure_ = MFX_ERR_UNKNOWN;
    done_.notify_all();
  }
}

void AvcEncoder::Process(Job& job) {
  if (job.start || job.drain) FinishSequence();
  if (job.start) current_ = std::move(job.start);
  if (!job.hasPicture) return;
  CodedView view;
  const bool encoded = current_ && current_->Encode(&job.picture, &view);
  // libx264 has its own copy of the picture now.
  job.input.Release();
  std::lock_guard<std::mutex> hold(lock_);
  if (!encoded) {
    failure_ = MFX_ERR_UNKNOWN;
    done_.notify_all();
    return;
  }
  if (view.size) Emit(view);
}

bool AvcEncoder::Write(Slot& slot, const CodedView& frame) {
  mfxBitstream* bs = slot.bs;
  if (Room(bs) < frame.size) return false;
  memcpy(bs->Data + bs->DataOffset + bs->DataLength, frame.data, frame.size);
  bs->DataLength += mfxU32(frame.size);
  bs->TimeStamp = frame.timeStamp;
  bs->DecodeTimeStamp = frame.decodeTimeStamp;
  bs->FrameType = frame.frameType;
  bs->PicStruct = frame.picStruct;
  ++framesOut_;
  bitsOut_ += uint64_t(frame.size) * 8;
  slot.written = true;
  return true;
}

namespace {
CodedView ViewOf(const CodedFrame& frame) {
  CodedView view;
  view.data = frame.bytes.data();
  view.size = frame.bytes.size();
  view.timeStamp = frame.timeStamp;
  view.decodeTimeStamp = frame.decodeTimeStamp;
  view.frameType = frame.frameType;
  view.picStruct = frame.picStruct;
  return view;
}
}  // namespace

AvcEncoder::Slot* AvcEncoder::NextToFill() {
  for (size_t i = 0; i < slots_.Size(); ++i)
    if (!slots_[i].written && !slots_[i].refused) return &slots_[i];
  return nullptr;
}

void AvcEncoder::PopWritten() {
  while (!slots_.Empty() && slots_.Front().written) slots_.PopFront();
}

void AvcEncoder::Emit(const CodedView& view) {
  // Straight into the host's bitstream when one is waiting for it.
  Slot* slot = frames_.Empty() ? NextToFill() : nullptr;
  if (slot && Write(*slot, view)) {
    PopWritten();
    done_.notify_all();
    return;
  }
  CodedFrame& frame = frames_.PushBack();
  frame.bytes.assign(view.data, view.data + view.size);
  frame.timeStamp = view.timeStamp;
  frame.decodeTimeStamp = view.decodeTimeStamp;
  frame.frameType = view.frameType;
  frame.picStruct = view.picStruct;
  Assign();
}

void AvcEncoder::Assign() {
  bool settled = false;
  Slot* slot;
  while (!frames_.Empty() && (slot = NextToFill()) != nullptr) {
    CodedFrame& frame = frames_.Front();
    if (!Write(*slot, ViewOf(frame))) {
      // Larger than the buffer size reported: kept with its sync point until
      // the host offers more room.
      std::swap(slot->frame, frame);
      slot->refused = true;
    }
    frames_.PopFront();
    settled = true;
  }
  if (settled) {
    PopWritten();
    done_.notify_all();
  }
}

AvcEncoder::Slot* AvcEncoder::Find(uint64_t id) {
  for (size_t i = 0; i < slots_.Size(); ++i)
    if (slots_[i].id == id) return slots_[i].written ? nullptr : &slots_[i];
  return nullptr;
}

mfxStatus AvcEncoder::Sync(uint64_t id, uint32_t waitMs) {
  std::unique_lock<std::mutex> hold(lock_);
  const auto settled = [&] {
    const Slot* slot = Find(id);
    return !slot || slot->refused || failure_ != MFX_ERR_NONE || stopping_;
  };
  if (!done_.wait_for(hold, std::chrono::milliseconds(waitMs), settled)) return MFX_WRN_IN_EXECUTION;
  Slot* slot = Find(id);
  if (!slot) return MFX_ERR_NONE;
  if (slot->refused) {
    if (!Write(*slot, ViewOf(slot->frame))) return MFX_ERR_NOT_ENOUGH_BUFFER;
    slot->refused = false;
    PopWritten();
    return MFX_ERR_NONE;
  }
  return stopping_ ? MFX_ERR_ABORTED : failure_;
}

void AvcEncoder::GetStat(mfxEncodeStat* stat) {
  std::lock_guard<std::mutex> hold(lock_);
  memset(stat, 0, sizeof(*stat));
  stat->NumFrame = mfxU32(framesOut_);
  stat->NumBit = bitsOut_;
  stat->NumCachedFrame = mfxU32(submitted_ - framesOut_);
}

uint64_t AvcEncoder::Shutdown() {
  uint64_t unwritten = UINT64_MAX;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    PopWritten();
    if (!slots_.Empty()) unwritten = slots_.Front().id;
  }
  work_.notify_all();
  done_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> hold(lock_);
  while (!jobs_.Empty()) {
    // Gives the surface back and closes a sequence that never started.
    Job dropped = std::move(jobs_.Front());
    jobs_.PopFront();
  }
  current_.reset();
  return unwritten;
}

}  // namespace kestrel_rt
