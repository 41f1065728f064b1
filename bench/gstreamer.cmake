# gst_encode_run: one timed GStreamer pipeline, for the side-by-side of
# kestrelh264enc and x264enc (bench/gstreamer/side_by_side.py).
if(KESTREL_GST_PLUGIN)
  add_executable(gst_encode_run ${CMAKE_CURRENT_LIST_DIR}/gstreamer/gst_encode_run.cpp)
  target_link_libraries(gst_encode_run PRIVATE PkgConfig::KESTREL_GST)
  add_dependencies(gst_encode_run gstkestrel)
endif()
