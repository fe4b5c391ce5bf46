# The stub Vulkan library of the tests (tests/support/VkStubLibrary.h), built as
# <bin>/vkstub/testlib64/libvulkan.so.1: the "mock" loader of the tests that run from <bin>/vkstub.
# The fake loader of the loader tests keeps <bin>/testlib64.
#
#   nimbrel_use_vk_stub(<test target>)
#
# builds the test into <bin>/vkstub, beside the stub, and the stub first. Any directory may call
# it, before or after tests/support defines the stub's target.
include_guard(GLOBAL)

set(NIMBREL_VK_STUB_DIR "${CMAKE_BINARY_DIR}/bin/vkstub")

function(nimbrel_use_vk_stub target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${NIMBREL_VK_STUB_DIR}")
  add_dependencies(${target} nimbrel_vk_stub)
endfunction()
