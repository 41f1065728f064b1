# The encoding task pool and the bitstream / aspect helpers it shares with the
# encoder object.
add_library(kestrel_task OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/sample_utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task.cpp)
target_include_directories(kestrel_task PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(kestrel_task PUBLIC kestrel_platform kestrel_trace kestrel_vpl)
