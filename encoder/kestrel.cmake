# The encoder object and the exports, and the shared library a host loads.
set(kestrel_objects kestrel_platform kestrel_trace kestrel_config kestrel_params kestrel_task kestrel_alloc
                    kestrel_loaders)
if(NOT WIN32)
  list(APPEND kestrel_objects kestrel_d3d_standin kestrel_sleep_real)
endif()
foreach(object ${kestrel_objects})
  if(NOT TARGET ${object})
    message(STATUS "Kestrel_x64 waits for ${object}")
    return()
  endif()
endforeach()

add_library(kestrel_encoder OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/IntelKestrel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hardware_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/encode_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_surface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flush.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delivery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stamp_ring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exports.cpp)
target_include_directories(kestrel_encoder PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(kestrel_encoder PUBLIC kestrel_config kestrel_params kestrel_task kestrel_alloc kestrel_loaders
                                             kestrel_platform kestrel_trace kestrel_vpl)
if(NOT WIN32)
  target_link_libraries(kestrel_encoder PUBLIC kestrel_d3d_standin)
endif()
target_compile_definitions(kestrel_encoder PRIVATE KESTREL_BUILDING_LIBRARY)
set_target_properties(kestrel_encoder PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# Only the two entry points leave the library.
list(APPEND kestrel_objects kestrel_encoder)
set(kestrel_object_files)
foreach(object ${kestrel_objects})
  list(APPEND kestrel_object_files $<TARGET_OBJECTS:${object}>)
endforeach()

add_library(Kestrel_x64 SHARED ${kestrel_object_files})
set_target_properties(Kestrel_x64 PROPERTIES OUTPUT_NAME Kestrel_x64 CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(Kestrel_x64 PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(Kestrel_x64 PRIVATE kestrel_vpl_dispatcher kestrel_vpl)
target_compile_definitions(Kestrel_x64 PRIVATE KESTREL_BUILDING_LIBRARY)
if(WIN32)
  set_target_properties(Kestrel_x64 PROPERTIES PREFIX "")
  target_link_libraries(Kestrel_x64 PRIVATE d3d9 dxva2 user32)
  # Exports come from the dllexport of the two entry points alone; the C++
  # and thread run-times are linked in so the DLL needs only system DLLs and
  # the dispatcher.
  target_link_options(Kestrel_x64 PRIVATE -static -Wl,--exclude-all-symbols)
else()
  target_link_libraries(Kestrel_x64 PRIVATE Threads::Threads)
  set(kestrel_version_script ${CMAKE_CURRENT_LIST_DIR}/Kestrel_x64.map)
  target_link_options(Kestrel_x64 PRIVATE -Wl,--version-script=${kestrel_version_script})
  set_target_properties(Kestrel_x64 PROPERTIES LINK_DEPENDS ${kestrel_version_script})
  # The dispatcher dlopens the software runtime by bare file name. An
  # old-style RPATH of $ORIGIN (unlike RUNPATH it also serves the objects this
  # library pulls in) lets it find the runtime installed beside the library,
  # with nothing on the library path.
  set_target_properties(Kestrel_x64 PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  target_link_options(Kestrel_x64 PRIVATE -Wl,--disable-new-dtags)
endif()
# The same library folder as the runtime, which the RPATH above relies on.
include(GNUInstallDirs)
install(TARGETS Kestrel_x64 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                            ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
