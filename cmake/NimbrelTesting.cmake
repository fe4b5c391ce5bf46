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

# A build that runs only some labels (as `ctest -L` picks them: a regular expression searched in
# each label) builds only their test executables: the others stay out of `all` and of CTest.
set(NIMBREL_TEST_LABELS "" CACHE STRING
    "Regular expression of the test labels this build runs (empty: every test)")
# A build can also be taken in shards ("k/n": the test executables whose order of definition is k
# modulo n), built, run and removed one after the other, so that a small disk never holds every
# test executable of a sanitizer build at once. Shard 0 also runs the tests that are no test
# executable of this kind (the exports, install and demo checks).
set(NIMBREL_TEST_SHARD "" CACHE STRING "Shard of the test executables this build holds (k/n; empty: all)")
if(NIMBREL_TEST_SHARD MATCHES "^([0-9]+)/([0-9]+)$")
  set(NIMBREL_SHARD_INDEX ${CMAKE_MATCH_1})
  set(NIMBREL_SHARD_COUNT ${CMAKE_MATCH_2})
  if(NIMBREL_SHARD_COUNT EQUAL 0 OR NOT NIMBREL_SHARD_INDEX LESS NIMBREL_SHARD_COUNT)
    message(FATAL_ERROR "NIMBREL_TEST_SHARD ${NIMBREL_TEST_SHARD}: k must be below n")
  endif()
elseif(NOT NIMBREL_TEST_SHARD STREQUAL "")
  message(FATAL_ERROR "NIMBREL_TEST_SHARD is k/n, not ${NIMBREL_TEST_SHARD}")
endif()
set_property(GLOBAL PROPERTY NIMBREL_TEST_ORDINAL 0)

# Whether this build holds the test executable just defined (by its labels and its shard).
function(nimbrel_test_selected labels out)
  get_property(ordinal GLOBAL PROPERTY NIMBREL_TEST_ORDINAL)
  math(EXPR next "${ordinal} + 1")
  set_property(GLOBAL PROPERTY NIMBREL_TEST_ORDINAL ${next})
  set(selected TRUE)
  if(DEFINED NIMBREL_SHARD_COUNT)
    math(EXPR index "${ordinal} % ${NIMBREL_SHARD_COUNT}")
    if(NOT index EQUAL NIMBREL_SHARD_INDEX)
      set(selected FALSE)
    endif()
  endif()
  if(selected AND NOT NIMBREL_TEST_LABELS STREQUAL "")
    set(selected FALSE)
    foreach(label IN LISTS labels)
      if(label MATCHES "${NIMBREL_TEST_LABELS}")
        set(selected TRUE)
      endif()
    endforeach()
  endif()
  set(${out} ${selected} PARENT_SCOPE)
endfunction()

# Names the test executable a test added with add_test runs, so that the test is left out of the
# builds (shards, label sets) that do not hold that executable.
function(nimbrel_test_runs test target)
  set_tests_properties(${test} PROPERTIES NIMBREL_RUNS_TARGET ${target})
endfunction()

# Called at the end of each directory that adds tests with add_test: a test that runs a test
# executable this build does not hold is left out (disabled), and so, in a shard past the first,
# is every other one.
function(nimbrel_finish_test_shard)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} NIMBREL_RUNS_TARGET target)
    if(target)
      get_target_property(held ${target} NIMBREL_TEST_SELECTED)
    elseif(DEFINED NIMBREL_SHARD_INDEX AND NOT NIMBREL_SHARD_INDEX EQUAL 0)
      set(held FALSE)
    else()
      set(held TRUE)
    endif()
    if(NOT held)
      set_tests_properties(${test} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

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
  nimbrel_test_selected("${T_LABELS}" selected)
  if(NOT selected)
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  set_target_properties(${T_NAME} PROPERTIES NIMBREL_TEST_SELECTED TRUE)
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
