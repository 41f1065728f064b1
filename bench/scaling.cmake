# kestrel_scaling: several encoder objects on as many threads, their memory,
# and the latency from EncodeFrame to delivery. A host program: it loads the
# library at run time through include/Kestrel.h and links nothing of it.
add_executable(kestrel_scaling ${CMAKE_CURRENT_LIST_DIR}/scaling.cpp)
target_include_directories(kestrel_scaling PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(kestrel_scaling PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(kestrel_scaling Kestrel_x64 kestrel_runtime)
