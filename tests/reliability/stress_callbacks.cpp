// The stress host's callbacks: what each delivery is checked for, and the
// calls they make into the object that runs them.
#include "tests/reliability/stress_object.h"

namespace kestrel_test {

// The library hands back the context pointer it was given, which must be the StressObject itself;
// the cast relies on that, and the member does the work.
void StressObject::OnBuffer(void* context, uint8_t** buffer) {
  static_cast<StressObject*>(context)->BufferRequest(buffer);
}

void StressObject::OnOutput(void* context, uint8_t* buffer, const OutputFormatInfo* format, uint32_t length,
                            int64_t timeStamp, int32_t userValue) {
  static_cast<StressObject*>(context)->Output(buffer, format, length, timeStamp, userValue);
}

// Reports at most one fault per callback, the first condition that holds: deletion is tested
// before Stop, and both before the depth tests. A quietDepth of 0 means no call is marked;
// otherwise a callback arriving while depth equals it is late.
void StressObject::CallbackAllowed(const char* which) {
  Touch();
  if (deleted)
    Fault(StressFault::kLateCallback, std::string(which) + " after DeleteKestrel returned");
  else if (stopped)
    Fault(StressFault::kLateCallback, std::string(which) + " after Stop returned");
  else if (quietDepth && depth == quietDepth)
    Fault(StressFault::kLateCallback,
          std::string(which) +
              " from the call whose callback stopped or deleted the encoder, after it returned");
  else if (depth == 0)
    Fault(StressFault::kLateCallback, std::string(which) + " outside any call of the host");
}

// Answers with the ledger's buffer or with null. The order matters: the planned call runs before
// the buffer is sized and its pointer read, because that call can change how many bytes are owed.
void StressObject::BufferRequest(uint8_t** buffer) {
  CallbackAllowed("a buffer request");
  bool give = ledger != nullptr;
  // Each request uses up one planned null, so nullBuffers of 2 refuses this request and the next.
  // The planned call below can still run in a request answered with null.
  if (nullBuffers) {
    --nullBuffers;
    ++nullsGiven;
    give = false;
    Note("buffer request: null");
  }
  // inCall is shared with the output plan, so callbacks raised by a planned call start no further
  // planned call. After a first failure nothing more is started either.
  if (!inCall && bufferPlan.armed && failure.empty() && !deleted && ledger) {
    // A countdown of 2 lets two eligible requests pass and makes the call in the third. The plan
    // is disarmed before the call, so it fires once.
    if (bufferPlan.countdown) {
      --bufferPlan.countdown;
    } else {
      bufferPlan.armed = false;
      inCall = true;
      RunCall(bufferPlan.call, true);
      inCall = false;
    }
  }
  // The request does not say which format the frame has: after a format
  // change from a callback it may be the old one or the new one.
  if (give) GrowBuffer();
  if (give && ledger->buffer.size() < owed) {
    // Null instead, so that the report is not lost in a broken heap.
    Fault(StressFault::kBuffer, "the host hands out a buffer of " + std::to_string(ledger->buffer.size()) +
                                    " bytes where it owes " + std::to_string(owed));
    ++nullsGiven;
    give = false;
  }
  *buffer = give ? ledger->buffer.data() : nullptr;
}

// Checks one delivery and keeps its bytes for DecodeDelivered. The ledger records it first, since
// the packet and the checks below read what it recorded; a stamp missing from byStamp skips the
// checks that need a frame.
void StressObject::Output(uint8_t* buffer, const OutputFormatInfo* format, uint32_t length, int64_t timeStamp,
                          int32_t userValue) {
  CallbackAllowed("an output callback");
  if (!ledger) return;
  // The mask drops the object index held above bit 40: object 3's stamp (3 << 40) + 17 is logged
  // as 17.
  Note("output " + std::to_string(length) + " bytes, stamp " + std::to_string(timeStamp & 0xFFFFFFFFFFll) +
       (format ? " with a format record" : ""));
  FrameLedger::OnOutput(ledger.get(), buffer, format, length, timeStamp, userValue);
  ++tally.delivered;
  const auto it = byStamp.find(timeStamp);
  // One packet is added per recorded delivery, even when no bytes can be copied, because
  // DecodeDelivered uses the same index for packets and ledger->deliveries.
  if (ledger->deliveries.size() > packets.size()) {
    // A bitstream belongs to the pipeline its frame went into.
    Packet packet{it != byStamp.end() ? frames[it->second].segment : segment, {}};
    // The bytes are copied since the buffer is handed out again for later frames. A length beyond
    // the buffer copies nothing rather than read past its end.
    if (buffer && length <= ledger->buffer.size()) packet.bytes.assign(buffer, buffer + length);
    undecodedBytes += length;
    packets.push_back(std::move(packet));
  }
  CheckLedger();
  // The position in frames also serves as the position in ledger->submissions, because Accept adds
  // to both together.
  if (it != byStamp.end()) CheckPassedOver(it->second);
  if (it != byStamp.end() && length > BufferBytes(frames[it->second].format))
    Fault(StressFault::kBuffer, "a bitstream of " + std::to_string(length) + " bytes for a frame of " +
                                    DescribeFormat(frames[it->second].format) +
                                    ", more than four bytes a pixel");
  // The record is compared with the format its own frame was accepted with, not the current one,
  // which may have changed while the frame was inside.
  if (format && it != byStamp.end()) {
    const FrameFormat& f = frames[it->second].format;
    if (format->width != f.width || format->height != f.height || format->frameRate != f.frameRate)
      Fault(StressFault::kWrongStamp,
            "the format record says " + std::to_string(format->width) + "x" + std::to_string(format->height) +
                " at " + std::to_string(format->frameRate) + " for a frame of " + DescribeFormat(f));
  }
  // The planned call comes last: it may stop or delete the encoder or bring further deliveries, so
  // this one must be copied and checked by then.
  if (!inCall && outputPlan.armed && failure.empty() && !deleted) {
    if (outputPlan.countdown) {
      --outputPlan.countdown;
    } else {
      outputPlan.armed = false;
      inCall = true;
      RunCall(outputPlan.call, false);
      inCall = false;
    }
  }
}

// Makes one call into the encoder from inside its own callback. Calls that the mix or the current
// state rules out become a Query; the log line above that choice still names the call first
// wanted.
void StressObject::RunCall(StressCall wanted, bool fromBuffer) {
  StressCall call = wanted;
  ++callbackCalls;
  const int outer = depth;  // the call whose callback this is
  Note(std::string("from the ") + (fromBuffer ? "buffer request: " : "output callback: ") +
       StressCallName(call));
  // What the buffer request must refuse, changing nothing (Kestrel.h).
  auto refused = [&](HRESULT r, const char* what) {
    Expect(r != S_OK && r != KESTREL_ERR_ABORTED, what, r);
    ExpectFormatUnchanged(what);
  };
  if (draining && !mix.stopInDrain && (call == StressCall::kStop || call == StressCall::kRestart))
    call = StressCall::kQuery;
  // Example: while draining with encodeInFlush on and encodeInDrain off, kEncode passes this test
  // but still ends as a Query in its own case below.
  if ((flushing || draining) && !mix.encodeInFlush &&
      (call == StressCall::kEncode || call == StressCall::kEncodeFormat || call == StressCall::kCommit ||
       call == StressCall::kReset))
    call = StressCall::kQuery;
  switch (call) {
    case StressCall::kEncode:
      if (draining && !mix.encodeInDrain)
        Query();
      else
        Submit(nullptr, 0, true);
      break;
    case StressCall::kEncodeFormat: {
      const FrameFormat next = RandomFormat();
      if (fromBuffer) {
        FrameFormat copy = next;
        StressPicture& picture = Picture();
        picture.Prepare(copy);
        const uint32_t id = nextId++;
        const int64_t stamp = (static_cast<int64_t>(index) << 40) + nextStamp++;
        // The new format's bytes are owed before the encoder is called, so a buffer request raised
        // within the call is already measured against them.
        const HRESULT r = Call("EncodeFrame new format " + DescribeFormat(next), [&] {
          Owe(next);
          return encoder->EncodeFrame(picture.Draw(id), &copy, next.width * next.height * 2, stamp, 0);
        });
        // Should the encoder take the frame after all, it is recorded so that its delivery is
        // recognised; the check that follows still reports the S_OK.
        if (r == S_OK) Accept(stamp, 0, FrameRecord{id, next, true, segment});
        refused(r, "EncodeFrame with a new format inside the buffer request is refused");
      } else {
        Submit(&next, 0, true);
      }
      break;
    }
    case StressCall::kFlush: {
      const HRESULT r = FlushOnce(true);
      if (fromBuffer) Expect(r == KESTREL_NOT_DONE, "Flush inside the buffer request answers 1", r);
      break;
    }
    case StressCall::kStop:
      StopEncoder(true);
      break;
    case StressCall::kStart:
      StartEncoder();
      break;
    case StressCall::kRestart:
      StopEncoder(true);
      // Start is skipped when the object is gone by the time the stop returns.
      if (!deleted) StartEncoder();
      break;
    case StressCall::kFormat: {
      const FrameFormat next = RandomFormat();
      if (fromBuffer) {
        const HRESULT r = Call("SetInputFormat " + DescribeFormat(next), [&] {
          Owe(next);
          return encoder->SetInputFormat(&next);
        });
        refused(r, "SetInputFormat inside the buffer request is refused");
      } else {
        ChangeFormat(next, true);
      }
      break;
    }
    case StressCall::kBadFormat: {
      const FrameFormat bad = BadFormat();
      const HRESULT r = Call("SetInputFormat " + DescribeFormat(bad) + " (refused)",
                             [&] { return encoder->SetInputFormat(&bad); });
      Expect(r == E_FAIL, "SetInputFormat with a format out of range answers E_FAIL", r);
      formatValid = false;
      // The frame of the call that delivered is not taken; a Flush or a
      // rebuild goes on (docs/CONTRACT.md).
      refusedDepth = outer;
      break;
    }
    case StressCall::kCommit:
    case StressCall::kReset: {
      const bool reset = call == StressCall::kReset;
      if (fromBuffer) {
        // Only a commit may answer S_OK here. A reset that succeeds, or either call answering
        // KESTREL_ERR_ABORTED, is a fault.
        const HRESULT r = reset ? Call("ResetProperties", [&] { return encoder->ResetProperties(); })
                                : Call("CommitProperties", [&] { return encoder->CommitProperties(); });
        // A commit of new rates alone goes to the running encoder in place,
        // there too: nothing is drained, the stream goes on.
        if (!(r == S_OK && !reset))
          refused(r, reset ? "ResetProperties inside the buffer request is refused"
                           : "CommitProperties inside the buffer request is refused unless made in place");
      } else {
        Rebuild(reset, true);
      }
      break;
    }
    case StressCall::kProperty:
      SetRandomProperties(1);
      break;
    case StressCall::kQuery:
      Query();
      break;
    case StressCall::kKeyFrame:
      AskForKeyFrame();
      break;
    case StressCall::kDelete:
    case StressCall::kHostDelete:
      Destroy(call == StressCall::kHostDelete);
      // Marks the call that was running when this callback began, not the deletion nested in it,
      // so CallbackAllowed can recognise callbacks that call still makes.
      quietDepth = reformedDepth = outer;
      break;
    case StressCall::kCount:
      break;
  }
}

}  // namespace kestrel_test
