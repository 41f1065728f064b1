// The plug-in libgstkestrel.so and its one element.
#include <gst/gst.h>

// GST_PLUGIN_DEFINE names the package the plug-in belongs to.
#define PACKAGE "kestrel"

#include "hosts/gstreamer/kestrel_h264_enc.h"

static gboolean PluginInit(GstPlugin* plugin) {
  // Above x264enc (primary) would take over every autoplugged pipeline;
  // a host asks for Kestrel by name.
  return gst_element_register(plugin, "kestrelh264enc", GST_RANK_SECONDARY, GST_TYPE_KESTREL_H264_ENC);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kestrel,
                  "H.264 encoding through the Kestrel library (MFX video API)", PluginInit, KESTREL_VERSION,
                  "GPL", "Kestrel", "Kestrel")
