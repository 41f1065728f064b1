/*
 * Runs one encoder element in a GstHarness and turns its output into Coded records that tests can
 * check. The constructor sets the element up and puts a probe on the harness's sink pad. Each push
 * raises a counter, and the probe stores the caps and that counter for every buffer arriving.
 * PullAll later pairs pulled buffers with those arrivals by position, inspects the bytes and can
 * feed a decoder, so buffers must leave the harness through it alone. ExpectStamps and KeyFrames
 * then judge the records, while Messages sorts what the element posted on the bus.
 */
#include "tests/hosts/gstreamer/element_harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace kestrel_gst_test {

namespace {

// An avc frame as Annex B, for the decoder: the codec_data's headers in
// front of a key frame.
std::vector<uint8_t> AnnexB(const uint8_t* d, size_t n, const std::vector<uint8_t>& avcc, bool idr) {
  static const uint8_t kStart[] = {0, 0, 0, 1};
  std::vector<uint8_t> out;
  auto unit = [&](const uint8_t* at, size_t size) {
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), at, at + size);
  };
  if (idr && avcc.size() > 8) {
    // Bytes 6 and 7 hold the SPS length and the SPS starts at byte 8; one PPS count byte follows
    // it, then the PPS length. With an SPS of 20 bytes, ppsAt is 29 and the PPS starts at 31. Only
    // the first SPS and the first PPS are copied.
    const size_t spsLength = (size_t(avcc[6]) << 8) | avcc[7];
    const size_t ppsAt = 8 + spsLength + 1;
    if (ppsAt + 2 <= avcc.size()) {
      unit(avcc.data() + 8, spsLength);
      const size_t ppsLength = (size_t(avcc[ppsAt]) << 8) | avcc[ppsAt + 1];
      if (ppsAt + 2 + ppsLength <= avcc.size()) unit(avcc.data() + ppsAt + 2, ppsLength);
    }
  }
  for (size_t at = 0; at + 4 <= n;) {
    const size_t len = (size_t(d[at]) << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
    // A zero or overrunning length ends the conversion and drops the rest; HoldsIdr stops at the
    // same place and reports the frame as malformed.
    if (len == 0 || at + 4 + len > n) break;
    unit(d + at + 4, len);
    at += 4 + len;
  }
  return out;
}

}  // namespace

bool HoldsIdr(const uint8_t* d, size_t n, bool avc, bool* wellFormed, bool* parameterSets) {
  bool idr = false, sps = false, pps = false;
  *wellFormed = true;
  auto see = [&](uint8_t header) {
    // The low five bits of a NAL header are its type: 0x65 gives 5 (IDR slice), 0x67 gives 7
    // (SPS), 0x68 gives 8 (PPS).
    const int type = header & 0x1F;
    idr |= type == 5;
    sps |= type == 7;
    pps |= type == 8;
  };
  if (avc) {
    size_t at = 0;
    // The walk reaches n exactly only if every length fits, so one to three stray bytes at the end
    // also make the frame malformed.
    while (at + 4 <= n) {
      const size_t len = (size_t(d[at]) << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
      if (len == 0 || at + 4 + len > n) break;
      see(d[at + 4]);
      at += 4 + len;
    }
    *wellFormed = at == n;
  } else {
    // The three-byte pattern also finds four-byte start codes, one position later. Emulation
    // prevention keeps it out of NAL payloads, so a match is a real unit.
    for (size_t i = 0; i + 3 < n; ++i)
      if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) see(d[i + 3]);
    *wellFormed = n > 4 && d[0] == 0 && d[1] == 0;
  }
  if (parameterSets) *parameterSets = sps && pps;
  return idr;
}

GstBuffer* MakeFrame(const std::string& format, int w, int h, int index) {
  // NV12 takes 1.5 bytes per pixel (320x240 is 115200 bytes), any other format is taken as 2. Rows
  // lie end to end without padding.
  const size_t size = format == "NV12" ? size_t(w) * h * 3 / 2 : size_t(w) * h * 2;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  // The period w + 7 differs from the row length, so the pattern shifts from row to row, and index
  // * 5 changes it from frame to frame.
  for (size_t i = 0; i < size; ++i) map.data[i] = uint8_t((i % (w + 7)) * 3 + index * 5 + (i / w) % 11);
  gst_buffer_unmap(buffer, &map);
  GST_BUFFER_PTS(buffer) = index * kFrame;
  GST_BUFFER_DURATION(buffer) = kFrame;
  return buffer;
}

// The extra text is appended as it is, so it must be empty or start with a comma.
std::string RawCaps(const std::string& format, int w, int h, const std::string& extra,
                    const std::string& rate) {
  return "video/x-raw,format=" + format + ",width=" + std::to_string(w) + ",height=" + std::to_string(h) +
         ",framerate=" + rate + extra;
}

Harness::Harness(const char* sinkCaps, const std::string& properties) {
  GstElement* element = gst_element_factory_make("kestrelh264enc", nullptr);
  // Properties are split at white space and then at the first '=', so a value may contain '=' but
  // no space.
  std::istringstream words(properties);
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    EXPECT_NE(equals, std::string::npos) << word;
    if (equals == std::string::npos) continue;
    gst_util_set_object_arg(G_OBJECT(element), word.substr(0, equals).c_str(),
                            word.substr(equals + 1).c_str());
  }
  // An element outside a pipeline has no bus and its messages would be lost. This one is attached
  // before the harness starts the element, so early errors are kept too.
  bus = gst_bus_new();
  gst_element_set_bus(element, bus);
  h = gst_harness_new_with_element(element, "sink", "src");
  gst_object_unref(element);
  // The probe keeps a pointer to this object, which must therefore stay at one address while the
  // harness lives.
  gst_pad_add_probe(h->sinkpad, GST_PAD_PROBE_TYPE_BUFFER, &Harness::OnArrival, this, nullptr);
  if (sinkCaps) gst_harness_set_sink_caps_str(h, sinkCaps);
}

Harness::~Harness() {
  gst_element_set_bus(h->element, nullptr);
  gst_object_unref(bus);
  // Teardown comes before the arrivals are released, because until then the probe could still add
  // one.
  gst_harness_teardown(h);
  for (Arrival& a : arrivals)
    if (a.caps) gst_caps_unref(a.caps);
}

GstPadProbeReturn Harness::OnArrival(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  Harness* self = static_cast<Harness*>(data);
  std::lock_guard<std::mutex> hold(self->lock);
  // The caps reference taken here belongs to the arrival and is dropped in the destructor.
  self->arrivals.push_back({gst_pad_get_current_caps(pad), self->pushed});
  return GST_PAD_PROBE_OK;
}

GstFlowReturn Harness::Push(const std::string& format, int w, int hgt, int index) {
  // Counted before the push, since output can arrive during it: a frame that comes out while the
  // first input is being pushed records 1, not 0.
  pushed++;
  return gst_harness_push(h, MakeFrame(format, w, hgt, index));
}

GstFlowReturn Harness::PushAt(const std::string& format, int w, int hgt, int index, GstClockTime pts,
                              GstClockTime duration) {
  // The index only chooses the picture here; the stamps MakeFrame derived from it are replaced.
  GstBuffer* buffer = MakeFrame(format, w, hgt, index);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  pushed++;
  return gst_harness_push(h, buffer);
}

void Harness::Eos() {
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
}

// Takes what is queued now without waiting, so frames the encoder still holds back appear only
// after Eos. The pulled count lasts across calls, which keeps later calls paired with the right
// arrivals.
std::vector<Coded> Harness::PullAll(kestrel_test::H264Decoder* decoder, std::string* bytes) {
  std::vector<Coded> out;
  while (GstBuffer* b = gst_harness_try_pull(h)) {
    Arrival arrival{nullptr, 0};
    {
      std::lock_guard<std::mutex> hold(lock);
      if (pulled < arrivals.size()) arrival = arrivals[pulled];
    }
    pulled++;
    // The caps seen on arrival are used, not the pad's current ones, because the format may have
    // changed between this frame and the last one.
    const GstStructure* st = arrival.caps ? gst_caps_get_structure(arrival.caps, 0) : nullptr;
    const gchar* format = st ? gst_structure_get_string(st, "stream-format") : nullptr;
    const bool avc = format && strcmp(format, "avc") == 0;
    std::vector<uint8_t> codecData;
    if (const GValue* value = st ? gst_structure_get_value(st, "codec_data") : nullptr) {
      GstMapInfo map;
      if (gst_buffer_map(gst_value_get_buffer(value), &map, GST_MAP_READ)) {
        codecData.assign(map.data, map.data + map.size);
        gst_buffer_unmap(gst_value_get_buffer(value), &map);
      }
    }
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_READ);
    bool wellFormed = false, sets = false;
    const bool idr = HoldsIdr(map.data, map.size, avc, &wellFormed, &sets);
    if (decoder) {
      if (avc) {
        // The decoder is fed Annex B only, so avc frames are converted, with the headers from this
        // frame's own codec_data.
        const std::vector<uint8_t> unit = AnnexB(map.data, map.size, codecData, idr);
        EXPECT_TRUE(decoder->Feed(unit.data(), unit.size()));
      } else {
        EXPECT_TRUE(decoder->Feed(map.data, map.size));
      }
    }
    if (bytes) bytes->append(reinterpret_cast<const char*>(map.data), map.size);
    EXPECT_TRUE(wellFormed) << "frame " << out.size() << " is not " << (avc ? "avc" : "byte-stream");
    out.push_back({GST_BUFFER_PTS(b), GST_BUFFER_DTS(b), GST_BUFFER_DURATION(b),
                   GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT), idr, map.size,
                   RunningTime(h->sinkpad, GST_BUFFER_PTS(b)), avc, sets, arrival.pushed});
    gst_buffer_unmap(b, &map);
    gst_buffer_unref(b);
  }
  return out;
}

GstCaps* Harness::OutCaps() {
  return gst_pad_get_current_caps(h->sinkpad);
}

std::string Harness::StreamFormat() {
  return CapsField("stream-format");
}

std::string Harness::CapsField(const char* field) {
  GstCaps* caps = OutCaps();
  // The string belongs to the caps, so it is copied before they are released. Missing caps, a
  // missing field and a field that is not a string all give an empty result.
  const gchar* v = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), field) : nullptr;
  std::string out = v ? v : "";
  if (caps) gst_caps_unref(caps);
  return out;
}

// Empties the bus into posted, then hands out and removes the entries of the wanted type. Each
// text is thus returned once: a second Errors() gives only newer errors, while warnings wait for
// Warnings().
std::vector<std::string> Harness::Messages(GstMessageType type) {
  // Popping by type would drop the messages of other types before it.
  while (GstMessage* m = gst_bus_pop(bus)) {
    const GstMessageType got = GST_MESSAGE_TYPE(m);
    if (got == GST_MESSAGE_ERROR || got == GST_MESSAGE_WARNING) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (got == GST_MESSAGE_ERROR)
        gst_message_parse_error(m, &error, &debug);
      else
        gst_message_parse_warning(m, &error, &debug);
      posted.push_back({got, std::string(error->message) + " | " + (debug ? debug : "")});
      g_error_free(error);
      g_free(debug);
    }
    gst_message_unref(m);
  }
  std::vector<std::string> texts;
  for (auto at = posted.begin(); at != posted.end();) {
    if (at->first == type) {
      texts.push_back(at->second);
      at = posted.erase(at);
    } else {
      ++at;
    }
  }
  return texts;
}

std::vector<std::string> Harness::Errors() {
  return Messages(GST_MESSAGE_ERROR);
}

std::vector<std::string> Harness::Warnings() {
  return Messages(GST_MESSAGE_WARNING);
}

// Takes all pending errors but returns just the first; the others are gone afterwards.
std::string Harness::Error() {
  const std::vector<std::string> errors = Errors();
  return errors.empty() ? "" : errors[0];
}

std::vector<Given> Regular(int frames) {
  std::vector<Given> given;
  for (int i = 0; i < frames; ++i) given.push_back({i * kFrame, kFrame});
  return given;
}

void ExpectStamps(const std::vector<Coded>& out, const std::vector<Given>& given) {
  ASSERT_EQ(out.size(), given.size());
  std::map<GstClockTime, GstClockTime> durations;
  // Coded order differs from display order when there are B-frames, so stamps are compared as
  // sorted multisets, which still catch a lost or doubled frame.
  std::multiset<GstClockTime> wanted, shown;
  for (const Given& g : given) {
    durations[g.pts] = g.duration;
    wanted.insert(g.pts);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE("coded frame " + std::to_string(i));
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(out[i].pts));
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(out[i].dts));
    EXPECT_LE(out[i].dts, out[i].pts);
    if (i) {
      EXPECT_GT(out[i].dts, out[i - 1].dts);
    }
    const auto d = durations.find(out[i].shown);
    // An input without a valid duration sets no expected value; the output must then merely have
    // one.
    if (d != durations.end() && GST_CLOCK_TIME_IS_VALID(d->second)) {
      EXPECT_EQ(out[i].duration, d->second);
    } else {
      EXPECT_TRUE(GST_CLOCK_TIME_IS_VALID(out[i].duration));
    }
    EXPECT_EQ(out[i].delta, !out[i].idr);
    shown.insert(out[i].shown);
  }
  EXPECT_FALSE(out[0].delta);
  EXPECT_EQ(shown, wanted);
}

void ExpectStamps(const std::vector<Coded>& out, int frames) {
  ExpectStamps(out, Regular(frames));
}

// Gives display-order frame numbers, which are right only for input stamped at multiples of
// kFrame.
std::vector<int> KeyFrames(const std::vector<Coded>& out) {
  std::vector<int> keys;
  for (const Coded& f : out)
    if (f.idr) keys.push_back(int(f.shown / kFrame));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Removes the segment's offset: with a segment start of 1000 s and base 0, a PTS of 1000.5 s
// becomes 0.5 s. Without a segment event the default segment leaves the PTS unchanged.
GstClockTime RunningTime(GstPad* pad, GstClockTime pts) {
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  if (GstEvent* e = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
    gst_event_copy_segment(e, &segment);
    gst_event_unref(e);
  }
  return gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts);
}

// Expects counts that never fall, as the subtraction is unsigned. {3, 4, 8} gives 4; fewer than
// two entries give 0.
size_t LargestGap(const std::vector<size_t>& inputsWhenOut) {
  size_t gap = 0;
  for (size_t i = 1; i < inputsWhenOut.size(); ++i)
    gap = std::max(gap, inputsWhenOut[i] - inputsWhenOut[i - 1]);
  return gap;
}

void InitGstreamer(int* argc, char*** argv, const char* pluginPath, const char* registry) {
  // The variables must be set before gst_init, which reads them while it scans for plugins. The
  // empty system path keeps installed plugins out, and the separate registry file leaves the
  // user's cache alone.
  setenv("GST_PLUGIN_PATH", pluginPath, 1);
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
  setenv("GST_REGISTRY_1_0", registry, 1);
  setenv("GST_REGISTRY_FORK", "no", 1);
  gst_init(argc, argv);
}

}  // namespace kestrel_gst_test
