# Test helpers.
#
#   nimbrel_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] LABELS <labels...>)
#
# Builds a GoogleTest executable linked with the project's test main and registers every test
# case with CTest under the given labels. Labels follow the subsystem names (base, transport,
# framebuffer, ...); tests that need a GL, Vulkan or X server also carry gl, vk or x11, and tests
# that feed guest bytes or parse streams carry guest.
#  - vk tests get the lavapipe ICD;
#  - each x11 test runs on an X server of its own (tools/run-on-own-xvfb.sh); every other test
#    runs without DISPLAY.
include(GoogleTest)
find_package(GTest REQUIRED)

set(NIMBREL_LAVAPIPE_ICD "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json" CACHE FILEPATH
    "Vulkan ICD manifest used by vk-labelled tests")

# The launcher of x11 tests: the command it is given runs on a new Xvfb of its own.
set(NIMBREL_OWN_XVFB "${PROJECT_SOURCE_DIR}/tools/run-on-own-xvfb.sh")

function(nimbrel_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_NAME OR NOT T_SOURCES OR NOT T_LABELS)
    message(FATAL_ERROR "nimbrel_add_test needs NAME, SOURCES and LABELS")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  nimbrel_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} nimbrel_test_main GTest::gtest GTest::gmock)
  # The test main sets MESA_SHADER_CACHE_DISABLE=true itself.
  set(props TIMEOUT ${T_TIMEOUT})
  if("vk" IN_LIST T_LABELS)
    list(APPEND props ENVIRONMENT "VK_ICD_FILENAMES=${NIMBREL_LAVAPIPE_ICD}")
  endif()
  # Tests read their windows back from the X server: each has a server no other test draws on,
  # so they run side by side.
  if("x11" IN_LIST T_LABELS)
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${NIMBREL_OWN_XVFB}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # Labels are set on the discovered tests afterwards: a list given through PROPERTIES is split
  # into separate arguments on its way, so every label after the first would be lost.
  set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake")
  file(WRITE "${label_file}"
    "foreach(t IN LISTS ${T_NAME}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
endfunction()

# Adds one test executable per *_test.cpp file of the calling directory, named
# <prefix>_<file stem>, linked with LIBS and labelled LABELS. Files listed in EXCLUDE are left
# for explicit nimbrel_add_test calls (extra labels, extra sources).
function(nimbrel_add_dir_tests)
  cmake_parse_arguments(T "" "PREFIX" "LIBS;LABELS;EXCLUDE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    get_filename_component(name ${src} NAME)
    if(name IN_LIST T_EXCLUDE)
      continue()
    endif()
    nimbrel_add_test(NAME ${T_PREFIX}_${stem} SOURCES ${src} LIBS ${T_LIBS} LABELS ${T_LABELS})
  endforeach()
endfunction()

# Gives a test the paths of the loadable stand-ins of tests/support as NIMBREL_FAKE_DIAG_LIBRARY
# (tracing and crash-reporting functions) and NIMBREL_FAKE_ADD_ONLY_LIBRARY (add_memory_range
# only), and builds them first.
function(nimbrel_use_fake_diag_libraries target)
  target_compile_definitions(${target} PRIVATE
    NIMBREL_FAKE_DIAG_LIBRARY="$<TARGET_FILE:nimbrel_fake_diag>"
    NIMBREL_FAKE_ADD_ONLY_LIBRARY="$<TARGET_FILE:nimbrel_fake_add_only>")
  add_dependencies(${target} nimbrel_fake_diag nimbrel_fake_add_only)
endfunction()
