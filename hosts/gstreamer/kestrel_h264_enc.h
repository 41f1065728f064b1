// kestrelh264enc: a GstVideoEncoder that codes YUY2 or NV12 to H.264 through
// the Kestrel library, which it loads at run time and drives only through
// CKestrel (include/Kestrel.h).
#ifndef KESTREL_HOSTS_GSTREAMER_KESTREL_H264_ENC_H
#define KESTREL_HOSTS_GSTREAMER_KESTREL_H264_ENC_H

#include <gst/video/gstvideoencoder.h>

G_BEGIN_DECLS

#define GST_TYPE_KESTREL_H264_ENC (gst_kestrel_h264_enc_get_type())
G_DECLARE_FINAL_TYPE(GstKestrelH264Enc, gst_kestrel_h264_enc, GST, KESTREL_H264_ENC, GstVideoEncoder)

G_END_DECLS

#endif  // KESTREL_HOSTS_GSTREAMER_KESTREL_H264_ENC_H
