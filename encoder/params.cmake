# Encoder parameters: the settings turned into video API parameters, with the
# trial initialisation.
add_library(kestrel_params OBJECT ${CMAKE_CURRENT_LIST_DIR}/params.cpp)
target_include_directories(kestrel_params PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(kestrel_params PUBLIC kestrel_config kestrel_task kestrel_platform kestrel_trace kestrel_vpl)
