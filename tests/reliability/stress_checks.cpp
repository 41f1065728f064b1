// What the stress host checks of its frames and bitstreams: the ledger of
// accepted and delivered frames, frames passed over, and the decoding of each
// segment with every picture matched to its frame.
#include <algorithm>

#include "tests/reliability/stress_object.h"

namespace kestrel_test {

namespace {

// How many frames accepted after a frame may come out before it: B frames
// reorder (at most 12 between anchors) and nothing else does.
const size_t kReorderWindow = 16;

// Starved of rate (the default 288 kbit/s at 1080p, 60 fps) libx264 codes at
// the coarsest quantisers and leaves whole cells as their reference had them:
// such a picture cannot say which frame it is.
const int kLegibleQp = 44;
// With libx264's own frame threads and the preset's look-ahead (the
// throughput latency) the cells, which change every picture, are coded far
// coarser than the fixed texture around them: from a mean quantiser of 38 a
// picture has shown cells of its reference.
const int kLegibleThroughputQp = 36;

// Whether an Annex B access unit holds an IDR slice (a stream can begin there).
bool HasIdrSlice(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 3 < size; ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if ((data[i + 3] & 0x1F) == 5) return true;
      i += 2;
    }
  return false;
}

}  // namespace

void StressObject::Accept(int64_t stamp, int32_t value, const FrameRecord& record) {
  ledger->Accepted(stamp, value, record.withFormat && record.format.frameRate != 0);
  byStamp[stamp] = frames.size();
  frames.push_back(record);
  // The frame taken next after the request takes it.
  frames.back().keyFrame = keyFrameAsked;
  keyFrameAsked = false;
  ++tally.accepted;
}

void StressObject::Withdraw(int64_t stamp) {
  ledger->Withdraw(stamp);
  --tally.accepted;
  // A frame not taken leaves the key frame request for the next one.
  const auto it = byStamp.find(stamp);
  if (it != byStamp.end() && frames[it->second].keyFrame) {
    frames[it->second].keyFrame = false;
    keyFrameAsked = true;
  }
}

size_t StressObject::Pending() const {
  return ledger ? ledger->Pending() : 0;
}

void StressObject::DropPending(bool lost, const char* why) {
  if (!ledger) return;
  CheckLedger();
  const size_t inside = Pending();
  if (!inside) return;
  ledger->DropPending();
  if (lost) {
    Fault(StressFault::kLost, std::to_string(inside) + " accepted frames lost: " + why);
  } else {
    tally.dropped += inside;
    Note(std::to_string(inside) + " frames dropped by " + why);
  }
}

// Bitstreams leave in decode order, which B frames alone make differ from the
// order frames went in. A frame that far later ones overtook was skipped: it
// is lost, or comes out of order.
void StressObject::CheckPassedOver(size_t delivered) {
  const std::vector<FrameLedger::Submission>& s = ledger->submissions;
  while (oldestPending < s.size() && !s[oldestPending].Inside()) ++oldestPending;
  if (oldestPending < s.size() && delivered > oldestPending + kReorderWindow)
    Fault(StressFault::kLost,
          "frame " + std::to_string(oldestPending) + " was passed over: frame " + std::to_string(delivered) +
              ", accepted " + std::to_string(delivered - oldestPending) + " frames after it, came out first");
}

void StressObject::CheckLedger() {
  if (ledger->Reconcile()) return;
  const std::string& why = ledger->failure;
  StressFault kind = StressFault::kStatus;
  if (why.find("twice") != std::string::npos)
    kind = StressFault::kDuplicated;
  else if (why.find("after Stop") != std::string::npos)
    kind = StressFault::kLateCallback;
  else if (why.find("never accepted") != std::string::npos || why.find("user value") != std::string::npos ||
           why.find("format record") != std::string::npos)
    kind = StressFault::kWrongStamp;
  else if (why.find("empty") != std::string::npos)
    kind = StressFault::kBadDecode;
  Fault(kind, why);
}

// Every bitstream delivered so far goes through the decoder, one segment (one
// pipeline open) to a decoder; `finish` ends the last segment too.
void StressObject::DecodeDelivered(bool finish) {
  if (!ledger) return;
  for (; fed < packets.size() && failure.empty(); ++fed) {
    Packet& packet = packets[fed];
    // A commit in place left the stream as it was.
    bool continues =
        decoder && packet.segment != decoderSegment && !HasIdrSlice(packet.bytes.data(), packet.bytes.size());
    for (uint32_t s = decoderSegment + 1; continues && s <= packet.segment; ++s)
      continues = std::find(mayContinue.begin(), mayContinue.end(), s) != mayContinue.end();
    if (continues) decoderSegment = packet.segment;
    if (!decoder || packet.segment != decoderSegment) {
      if (decoder) FinishSegment();
      decoder.reset(new H264Decoder(DecodeChecks::kStrict));
      decoderSegment = packet.segment;
      segmentPackets = segmentPictures = 0;
      if (!HasIdrSlice(packet.bytes.data(), packet.bytes.size()))
        Fault(StressFault::kBadDecode,
              "bitstream " + std::to_string(fed) + " begins a segment without an IDR picture");
    }
    const auto asked = byStamp.find(ledger->deliveries[fed].timeStamp);
    if (asked != byStamp.end() && frames[asked->second].keyFrame && !packet.bytes.empty() &&
        !HasIdrSlice(packet.bytes.data(), packet.bytes.size()))
      Fault(StressFault::kBadDecode, "bitstream " + std::to_string(fed) + " (frame " +
                                         std::to_string(asked->second) +
                                         ", asked for as a key frame) is no IDR picture");
    decoder->FeedUnit(packet.bytes.data(), packet.bytes.size(), static_cast<int64_t>(fed));
    ++segmentPackets;
    CheckPictures(decoder->TakePictures());
    if (decoder->Errors())
      Fault(StressFault::kBadDecode, "bitstream " + std::to_string(fed) + ": " + decoder->FirstError());
    undecodedBytes -= std::min(undecodedBytes, packet.bytes.size());
    std::vector<uint8_t>().swap(packet.bytes);
  }
  if (finish && decoder && failure.empty()) FinishSegment();
}

void StressObject::FinishSegment() {
  decoder->Finish();
  CheckPictures(decoder->TakePictures());
  if (decoder->Errors()) Fault(StressFault::kBadDecode, "at the end of a segment: " + decoder->FirstError());
  if (segmentPictures != segmentPackets)
    Fault(StressFault::kBadDecode, std::to_string(segmentPackets) + " bitstreams of a segment gave " +
                                       std::to_string(segmentPictures) + " pictures");
  decoder.reset();
}

void StressObject::CheckPictures(const std::vector<DecodedPicture>& pictures) {
  for (const DecodedPicture& p : pictures) {
    ++segmentPictures;
    ++tally.pictures;
    if (p.tag < 0 || static_cast<size_t>(p.tag) >= ledger->deliveries.size()) {
      Fault(StressFault::kBadDecode, "a picture without a bitstream");
      return;
    }
    const auto it = byStamp.find(ledger->deliveries[static_cast<size_t>(p.tag)].timeStamp);
    if (it == byStamp.end()) continue;  // the ledger has said so
    const FrameRecord& frame = frames[it->second];
    const std::string which =
        "bitstream " + std::to_string(p.tag) + " (frame " + std::to_string(it->second) + ")";
    if (p.width != frame.format.width || p.height != frame.format.height)
      Fault(StressFault::kBadDecode, which + " decodes to " + std::to_string(p.width) + "x" +
                                         std::to_string(p.height) + ", its frame was " +
                                         DescribeFormat(frame.format));
    else if (const uint32_t id = ReadPictureId(p.y.data(), p.width, p.height, p.width);
             id != (frame.id & kPictureIdMask) &&
             p.qp < (latency == H264LatencyThroughput ? kLegibleThroughputQp : kLegibleQp))
      Fault(StressFault::kWrongStamp, which + " came with the stamp of picture " +
                                          std::to_string(frame.id & kPictureIdMask) + " but holds picture " +
                                          std::to_string(id) + " (" + std::string(1, p.type) +
                                          " picture, quantiser " + std::to_string(p.qp) + ")");
    if (anyShown && it->second <= lastShown)
      Fault(StressFault::kOutOfOrder,
            "frame " + std::to_string(it->second) + " is shown after frame " + std::to_string(lastShown));
    lastShown = it->second;
    anyShown = true;
  }
}

}  // namespace kestrel_test
