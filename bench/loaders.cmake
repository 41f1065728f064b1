# Frame loaders against memcpy of the same bytes and libyuv's conversion.
find_library(KESTREL_LIBYUV yuv)
add_executable(bench_loaders ${CMAKE_CURRENT_LIST_DIR}/loaders_bench.cpp)
target_link_libraries(bench_loaders PRIVATE kestrel_core benchmark::benchmark ${KESTREL_LIBYUV})
