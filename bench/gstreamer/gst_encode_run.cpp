// One timed run of a GStreamer pipeline for the side-by-side with x264enc:
// runs it to the end and prints, as one JSON line, the wall time, the frames
// and bytes that reached the sink, the latency the encoder answers and the
// process's peak resident memory.
//   gst_encode_run "PIPELINE with an encoder named enc and a fakesink named sink"
#include <gst/gst.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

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

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: gst_encode_run PIPELINE\n");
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
  printf("{\"seconds\": %.4f, \"frames\": %" G_GUINT64_FORMAT ", \"bytes\": %" G_GUINT64_FORMAT
         ", \"latency_ns\": %" G_GINT64_FORMAT ", \"rss_kb\": %ld}\n",
         seconds, counts.frames, counts.bytes, latency, usage.ru_maxrss);
  gst_object_unref(enc);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return status;
}
