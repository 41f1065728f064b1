// One timed run of a GStreamer pipeline for the side-by-side with x264enc:
// runs it to the end and prints, as one JSON line, the wall time, the frames
// and bytes that reached the sink, the latency the encoder answers and the
// process's peak resident memory. With a schedule of live changes (a new
// bit rate every few frames, a key unit asked for every few frames) made at
// the encoder's sink pad as the frames reach it, it also gives each coded
// frame as it left the encoder: its presentation number, its size, whether
// it is a key frame, and how many frames had been given by then.
//   gst_encode_run "PIPELINE with an encoder named enc and a fakesink named sink"
//                  [--rate-every N --rates KBPS,KBPS,...] [--key-every M] [--fps F]
#include <gst/gst.h>
#include <gst/video/video.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

struct Counts {
  guint64 frames = 0;
  guint64 bytes = 0;
};

void OnHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
  Counts* counts = static_cast<Counts*>(data);
  counts->frames++;
  counts->bytes += gst_buffer_get_size(buffer);
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// What the encoder itself adds: its answer minus what upstream answers.
gint64 EncoderLatency(GstElement* enc) {
  GstPad* src = gst_element_get_static_pad(enc, "src");
  GstPad* sink = gst_element_get_static_pad(enc, "sink");
  GstQuery* total = gst_query_new_latency();
  GstQuery* upstream = gst_query_new_latency();
  gint64 result = -1;
  if (gst_pad_query(src, total)) {
    GstClockTime min = 0, upMin = 0;
    gst_query_parse_latency(total, nullptr, &min, nullptr);
    if (gst_pad_peer_query(sink, upstream)) gst_query_parse_latency(upstream, nullptr, &upMin, nullptr);
    result = static_cast<gint64>(min - upMin);
  }
  gst_query_unref(total);
  gst_query_unref(upstream);
  gst_object_unref(src);
  gst_object_unref(sink);
  return result;
}

// The live changes, and what they brought out. The probes run on the
// streaming thread, one after the other.
struct Live {
  GstElement* enc = nullptr;
  int rateEvery = 0;
  std::vector<int> rates;  // in turn, the first from frame rateEvery on
  int keyEvery = 0;
  double fps = 30;
  int given = 0;
  struct Out {
    long shown;  // presentation number, from the running time
    gsize size;
    bool key;
    int given;
  };
  std::vector<Out> out;
};

GstPadProbeReturn OnInput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  Live* live = static_cast<Live*>(data);
  const int frame = live->given;
  if (live->rateEvery && frame && frame % live->rateEvery == 0 && !live->rates.empty()) {
    const int rate = live->rates[size_t(frame / live->rateEvery - 1) % live->rates.size()];
    // x264enc's bitrate is unsigned, Kestrel's signed: both take it so.
    g_object_set(live->enc, "bitrate", rate, nullptr);
  }
  if (live->keyEvery && frame && frame % live->keyEvery == 0) {
    // The frame's own running time: a time computed from its number can
    // fall a few nanoseconds after the stamp the source gave it, and the
    // request would go to the next frame.
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    if (GstEvent* e = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
      gst_event_copy_segment(e, &segment);
      gst_event_unref(e);
    }
    const GstClockTime at = gst_segment_to_running_time(&segment, GST_FORMAT_TIME,
                                                        GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info)));
    gst_pad_send_event(pad, gst_video_event_new_downstream_force_key_unit(at, at, at, TRUE, 1));
  }
  live->given++;
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn OnOutput(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  Live* live = static_cast<Live*>(data);
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  if (GstEvent* e = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
    gst_event_copy_segment(e, &segment);
    gst_event_unref(e);
  }
  const GstClockTime shown = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, GST_BUFFER_PTS(b));
  live->out.push_back({long(double(shown) * live->fps / GST_SECOND + 0.5), gst_buffer_get_size(b),
                       !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT), live->given});
  return GST_PAD_PROBE_OK;
}

std::vector<int> NumberList(const char* text) {
  std::vector<int> numbers;
  for (const char* at = text; *at;) {
    numbers.push_back(atoi(at));
    const char* comma = strchr(at, ',');
    if (!comma) break;
    at = comma + 1;
  }
  return numbers;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  Live live;
  bool scheduled = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    scheduled = true;
    if (!strcmp(argv[i], "--rate-every")) {
      live.rateEvery = atoi(argv[i + 1]);
    } else if (!strcmp(argv[i], "--rates")) {
      live.rates = NumberList(argv[i + 1]);
    } else if (!strcmp(argv[i], "--key-every")) {
      live.keyEvery = atoi(argv[i + 1]);
    } else if (!strcmp(argv[i], "--fps")) {
      live.fps = atof(argv[i + 1]);
    } else {
      argc = 0;
    }
  }
  if (argc < 2 || argc % 2) {
    fprintf(stderr,
            "usage: gst_encode_run PIPELINE [--rate-every N --rates KBPS,...] [--key-every M] [--fps F]\n");
    return 2;
  }
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(argv[1], &error);
  if (!pipeline) {
    fprintf(stderr, "gst_encode_run: %s\n", error ? error->message : "no pipeline");
    return 2;
  }
  GstElement* enc = gst_bin_get_by_name(GST_BIN(pipeline), "enc");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (!enc || !sink) {
    fprintf(stderr, "gst_encode_run: the pipeline needs elements named enc and sink\n");
    return 2;
  }
  Counts counts;
  g_object_set(sink, "signal-handoffs", TRUE, nullptr);
  g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), &counts);
  if (scheduled) {
    live.enc = enc;
    GstPad* in = gst_element_get_static_pad(enc, "sink");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_BUFFER, OnInput, &live, nullptr);
    gst_object_unref(in);
    GstPad* out = gst_element_get_static_pad(enc, "src");
    gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, OnOutput, &live, nullptr);
    gst_object_unref(out);
  }
  const double start = Now();
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, GST_CLOCK_TIME_NONE,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double seconds = Now() - start;
  int status = 0;
  if (GST_MESSAGE_TYPE(end) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(end, &e, nullptr);
    fprintf(stderr, "gst_encode_run: %s\n", e->message);
    g_error_free(e);
    status = 1;
  }
  const gint64 latency = EncoderLatency(enc);
  gst_message_unref(end);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::string frames;
  for (const Live::Out& o : live.out) {
    char one[96];
    snprintf(one, sizeof one, "%s[%ld, %" G_GSIZE_FORMAT ", %d, %d]", frames.empty() ? "" : ", ", o.shown,
             o.size, o.key ? 1 : 0, o.given);
    frames += one;
  }
  printf("{\"seconds\": %.4f, \"frames\": %" G_GUINT64_FORMAT ", \"bytes\": %" G_GUINT64_FORMAT
         ", \"latency_ns\": %" G_GINT64_FORMAT ", \"rss_kb\": %ld, \"out\": [%s]}\n",
         seconds, counts.frames, counts.bytes, latency, usage.ru_maxrss, frames.c_str());
  gst_object_unref(enc);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return status;
}
