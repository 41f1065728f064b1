# x264_direct: libx264's API fed directly (YUY2 converted with libyuv), the
# baseline that bench/compare.sh measures Kestrel against.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(X264 QUIET IMPORTED_TARGET x264)
endif()
find_path(LIBYUV_INCLUDE_DIR libyuv/planar_functions.h)
find_library(LIBYUV_LIBRARY yuv)

if(X264_FOUND AND LIBYUV_INCLUDE_DIR AND LIBYUV_LIBRARY)
  add_executable(x264_direct ${CMAKE_CURRENT_LIST_DIR}/x264_direct.cpp)
  target_include_directories(x264_direct PRIVATE ${PROJECT_SOURCE_DIR})
  target_include_directories(x264_direct SYSTEM PRIVATE ${LIBYUV_INCLUDE_DIR})
  target_link_libraries(x264_direct PRIVATE PkgConfig::X264 ${LIBYUV_LIBRARY})
else()
  message(STATUS "x264_direct skipped: libx264-dev or libyuv-dev missing")
endif()
