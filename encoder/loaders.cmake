# Frame loading kernels (YUY2 conversion, NV12 copy), kept apart from the
# LoadSurface driver of the encoder object.
add_library(kestrel_loaders OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/loaders/cpu_level.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loaders/loaders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loaders/nv12_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loaders/yuy2_convert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loaders/yuy2_rows_c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loaders/yuy2_sse2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loaders/yuy2_avx2.cpp)
# Only this unit may hold AVX2 code; it runs after a CPU check.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/loaders/yuy2_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
target_include_directories(kestrel_loaders PUBLIC ${PROJECT_SOURCE_DIR})
