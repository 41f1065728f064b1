# The library's cost over the runtime it drives: one stream both ways.
if(TARGET Kestrel_x64)
  add_executable(bench_encode_overhead ${CMAKE_CURRENT_LIST_DIR}/encode_overhead.cpp)
  target_include_directories(bench_encode_overhead PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(bench_encode_overhead PRIVATE Kestrel_x64 kestrel_params kestrel_config kestrel_task
                                                      kestrel_platform kestrel_trace kestrel_vpl_dispatcher
                                                      benchmark::benchmark)
  add_dependencies(bench_encode_overhead kestrel_runtime)
endif()
