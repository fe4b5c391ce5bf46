# The stub Vulkan library of the tests (tests/support/VkStubLibrary.h): target nimbrel_vk_stub,
# built as <bin>/vkstub/testlib64/libvulkan.so.1, the "mock" loader of the programs that run from
# <bin>/vkstub. The fake loader of the loader tests keeps <bin>/testlib64. Include this file from
# any directory that needs the stub (once is enough; later includes do nothing):
#
#   nimbrel_use_vk_stub(<target>)
#
# builds the program into <bin>/vkstub, beside the stub, and the stub first.
include_guard(GLOBAL)

# Global, as the function below may run in a directory that did not include this file first.
set(NIMBREL_VK_STUB_DIR "${CMAKE_BINARY_DIR}/bin/vkstub" CACHE INTERNAL "where the stub and its programs sit")
set(NIMBREL_VULKAN_HEADERS "/usr/include/vulkan" CACHE PATH
    "Khronos Vulkan headers (Debian package libvulkan-dev)")

function(nimbrel_use_vk_stub target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${NIMBREL_VK_STUB_DIR}")
  add_dependencies(${target} nimbrel_vk_stub)
endfunction()

set(vk_stub_src ${PROJECT_SOURCE_DIR}/tests/support/vkstub)
# Built only for the programs that use it.
add_library(nimbrel_vk_stub SHARED EXCLUDE_FROM_ALL ${vk_stub_src}/VkStubRuntime.cpp)
nimbrel_target_defaults(nimbrel_vk_stub)
# Entries take every parameter of their command and use few.
target_compile_options(nimbrel_vk_stub PRIVATE -Wno-unused-parameter)
target_compile_definitions(nimbrel_vk_stub PRIVATE VK_NO_PROTOTYPES)
# A finisher missing from the hand-written part fails the link, not the loader's open (clang's
# sanitizers leave their runtime to the program, so a fuzz build cannot check this).
if(NOT NIMBREL_FUZZ)
  target_link_options(nimbrel_vk_stub PRIVATE -Wl,--no-undefined)
endif()
set(vk_stub_headers ${NIMBREL_VULKAN_HEADERS}/vulkan_core.h ${NIMBREL_VULKAN_HEADERS}/vulkan_win32.h
  ${PROJECT_SOURCE_DIR}/stream-servers/vulkan/codec/VulkanTypes.h
  ${PROJECT_SOURCE_DIR}/stream-servers/vulkan/VulkanPrivateTypes.h)
set(vk_stub_header_args)
foreach(h ${vk_stub_headers})
  list(APPEND vk_stub_header_args --header ${h})
endforeach()
file(GLOB vk_stub_model CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/codegen/vkcodec/*.py
  ${PROJECT_SOURCE_DIR}/codegen/data/vk_*.txt)
nimbrel_generate_sources(TARGET nimbrel_vk_stub
  GENERATOR gen_vk_stub.py
  SUBDIR tests/support/vkstub
  OUTPUTS VkStubEntries.cpp VkStubStructs.h VkStubStructs0.cpp VkStubStructs1.cpp
  INPUTS ${NIMBREL_VK_REGISTRY} ${vk_stub_model} ${vk_stub_headers}
  ARGS --registry ${NIMBREL_VK_REGISTRY} --data-dir ${PROJECT_SOURCE_DIR}/codegen/data
       ${vk_stub_header_args} --struct-units 2)
set_target_properties(nimbrel_vk_stub PROPERTIES OUTPUT_NAME vulkan PREFIX lib SUFFIX .so.1
  NO_SONAME ON LIBRARY_OUTPUT_DIRECTORY ${NIMBREL_VK_STUB_DIR}/testlib64)
