# Settings shared by every target of the project.

add_compile_definitions(MFX_DEPRECATED_OFF)
add_compile_options(-Wall -Wextra)
option(KESTREL_WERROR "Treat warnings as errors" OFF)
if(KESTREL_WERROR)
  add_compile_options(-Werror)
endif()

if(KESTREL_SANITIZE)
  add_compile_options(-fsanitize=${KESTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTREL_SANITIZE})
endif()

if(WIN32)
  # The video API headers come from the Linux package; only that folder is
  # put on the cross compiler's path, never /usr/include itself.
  set(KESTREL_VPL_INCLUDE_DIR /usr/include/vpl)
  add_library(kestrel_vpl INTERFACE)
  # Sources include <vpl/...>: a link named vpl in the build tree serves that
  # form, still without exposing the rest of /usr/include.
  set(KESTREL_VPL_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/vpl-include)
  file(MAKE_DIRECTORY ${KESTREL_VPL_INCLUDE_ROOT})
  file(CREATE_LINK ${KESTREL_VPL_INCLUDE_DIR} ${KESTREL_VPL_INCLUDE_ROOT}/vpl SYMBOLIC)
  target_include_directories(kestrel_vpl SYSTEM INTERFACE ${KESTREL_VPL_INCLUDE_DIR} ${KESTREL_VPL_INCLUDE_ROOT})
  # Import library for the dispatcher DLL, made from the list of what we call.
  set(KESTREL_VPL_IMPLIB ${CMAKE_BINARY_DIR}/lib/libvpl.dll.a)
  add_custom_command(OUTPUT ${KESTREL_VPL_IMPLIB}
    COMMAND ${KESTREL_DLLTOOL} -d ${PROJECT_SOURCE_DIR}/cmake/libvpl.def -l ${KESTREL_VPL_IMPLIB} -D libvpl.dll
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/libvpl.def VERBATIM)
  add_custom_target(kestrel_vpl_implib DEPENDS ${KESTREL_VPL_IMPLIB})
  add_library(kestrel_vpl_dispatcher INTERFACE)
  add_dependencies(kestrel_vpl_dispatcher kestrel_vpl_implib)
  target_link_libraries(kestrel_vpl_dispatcher INTERFACE ${KESTREL_VPL_IMPLIB})
else()
  find_package(VPL REQUIRED COMPONENTS dispatcher api)
  # The package names the dispatcher per build type only; a build without
  # one takes the release library.
  get_target_property(kestrel_vpl_configs VPL::dispatcher IMPORTED_CONFIGURATIONS)
  if(NOT kestrel_vpl_configs)
    set_property(TARGET VPL::dispatcher APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
  endif()
  add_library(kestrel_vpl INTERFACE)
  target_link_libraries(kestrel_vpl INTERFACE VPL::api)
  add_library(kestrel_vpl_dispatcher INTERFACE)
  target_link_libraries(kestrel_vpl_dispatcher INTERFACE VPL::dispatcher)
endif()

# Environment for programs that open video API sessions: the dispatcher
# searches the library path for the software runtime.
set(KESTREL_TEST_ENV "LD_LIBRARY_PATH=${KESTREL_LIB_DIR}")
if(KESTREL_SANITIZE MATCHES thread)
  list(APPEND KESTREL_TEST_ENV "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp halt_on_error=1")
endif()

# kestrel_add_test(<target> [PREFIX text] [LABELS l1 l2 ...]) registers each
# case of a gtest program with CTest, with the runtime folder on the library
# path. PREFIX keeps apart the cases of two programs built from one source.
include(GoogleTest)
function(kestrel_add_test target)
  cmake_parse_arguments(ARG "" "PREFIX" "LABELS" ${ARGN})
  # Listed when ctest runs, so a program only has to be built, not run, by
  # the build, and ctest -N still names every case.
  gtest_discover_tests(${target} EXTRA_ARGS --gtest_brief=1 DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_PREFIX "${ARG_PREFIX}" TEST_LIST ${target}_cases)
  # gtest_discover_tests flattens list-valued properties (two labels, two
  # variables), so they are set by a script of our own that CTest reads
  # after the list of cases.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  set(labels gtest ${ARG_LABELS})
  file(WRITE ${script}
       "if(${target}_cases)\n"
       "  set_tests_properties(\${${target}_cases} PROPERTIES\n"
       "    LABELS [==[${labels}]==] ENVIRONMENT [==[${KESTREL_TEST_ENV}]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# kestrel_add_check(<name> <script> [LABELS ...] [ENVIRONMENT ...]) registers a
# shell check of tests/checks with CTest under the label check.
function(kestrel_add_check name script)
  cmake_parse_arguments(ARG "" "" "LABELS;ENVIRONMENT" ${ARGN})
  add_test(NAME check_${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/checks/${script})
  set_property(GLOBAL APPEND PROPERTY KESTREL_CHECK_SCRIPTS ${script})
  set_tests_properties(check_${name} PROPERTIES LABELS "check;${ARG_LABELS}"
                                                ENVIRONMENT "${KESTREL_TEST_ENV};${ARG_ENVIRONMENT}")
endfunction()

# The runtime's worker threads, on Windows too (mingw-w64's posix threads).
find_package(Threads REQUIRED)
