# The software runtime's cost over libx264: the same frames with the same
# settings through the dispatcher and the runtime, and into libx264 directly.
add_executable(bench_runtime_overhead ${CMAKE_CURRENT_LIST_DIR}/runtime_overhead.cpp)
target_link_libraries(bench_runtime_overhead PRIVATE kestrel_runtime_core kestrel_vpl_dispatcher benchmark::benchmark)
add_dependencies(bench_runtime_overhead kestrel_runtime)
