# The library's cost over the runtime it drives: one stream both ways.
add_executable(bench_encode_overhead ${CMAKE_CURRENT_LIST_DIR}/encode_overhead.cpp)
target_include_directories(bench_encode_overhead PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(bench_encode_overhead PRIVATE Kestrel_x64 kestrel_core kestrel_sleep_real kestrel_d3d_plain
                                                    kestrel_device_real
                                                    kestrel_vpl_dispatcher benchmark::benchmark)
add_dependencies(bench_encode_overhead kestrel_runtime)
