#!/usr/bin/env python3
"""Checks codegen/data/vk_dispatch.txt against the function table's definition: the groups in
order with their sizes and end members, the loader-only and private members, the check lists,
the signatures of the members the registry lacks, and the win32 members."""

import argparse
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import gen_vk_dispatch  # noqa: E402
import khronos  # noqa: E402
import vk_dispatch_data  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "vk_dispatch.txt")
REGISTRY = "/usr/share/vulkan/registry/vk.xml"

# (title, members), in table order.
EXPECTED_GROUPS = [
    ('Vulkan 1.0 core', 137), ('Vulkan 1.1 core', 28), ('Vulkan 1.2 core', 13),
    ('VK_KHR_surface', 5), ('VK_KHR_swapchain', 9), ('VK_KHR_display', 7),
    ('VK_KHR_display_swapchain', 1), ('VK_KHR_win32_surface', 2), ('VK_KHR_dynamic_rendering', 2),
    ('VK_KHR_get_physical_device_properties2', 7), ('VK_KHR_device_group', 3),
    ('VK_KHR_maintenance1', 1), ('VK_KHR_device_group_creation', 1),
    ('VK_KHR_external_memory_capabilities', 1), ('VK_KHR_external_memory_win32', 2),
    ('VK_KHR_external_memory_fd', 2), ('VK_KHR_external_semaphore_capabilities', 1),
    ('VK_KHR_external_semaphore_win32', 2), ('VK_KHR_external_semaphore_fd', 2),
    ('VK_KHR_push_descriptor', 2), ('VK_KHR_descriptor_update_template', 3),
    ('VK_KHR_create_renderpass2', 4), ('VK_KHR_shared_presentable_image', 1),
    ('VK_KHR_external_fence_capabilities', 1), ('VK_KHR_external_fence_win32', 2),
    ('VK_KHR_external_fence_fd', 2), ('VK_KHR_performance_query', 4),
    ('VK_KHR_get_surface_capabilities2', 2), ('VK_KHR_get_display_properties2', 4),
    ('VK_KHR_get_memory_requirements2', 3), ('VK_KHR_sampler_ycbcr_conversion', 2),
    ('VK_KHR_bind_memory2', 2), ('VK_KHR_maintenance3', 1), ('VK_KHR_draw_indirect_count', 2),
    ('VK_KHR_timeline_semaphore', 3), ('VK_KHR_fragment_shading_rate', 2),
    ('VK_KHR_present_wait', 1), ('VK_KHR_buffer_device_address', 3),
    ('VK_KHR_deferred_host_operations', 5), ('VK_KHR_pipeline_executable_properties', 3),
    ('VK_KHR_synchronization2', 8), ('VK_KHR_copy_commands2', 6), ('VK_KHR_maintenance4', 3),
    ('VK_TAVORO_native_buffer', 3), ('VK_EXT_debug_report', 3), ('VK_EXT_debug_marker', 5),
    ('VK_EXT_transform_feedback', 6), ('VK_NVX_binary_import', 5), ('VK_NVX_image_view_handle', 2),
    ('VK_AMD_draw_indirect_count', 2), ('VK_AMD_shader_info', 1),
    ('VK_NV_external_memory_capabilities', 1), ('VK_NV_external_memory_win32', 1),
    ('VK_EXT_conditional_rendering', 2), ('VK_NV_clip_space_w_scaling', 1),
    ('VK_EXT_direct_mode_display', 1), ('VK_EXT_display_surface_counter', 1),
    ('VK_EXT_display_control', 4), ('VK_BRONTEL_display_timing', 2),
    ('VK_EXT_discard_rectangles', 1), ('VK_EXT_hdr_metadata', 1), ('VK_MVK_moltenvk', 6),
    ('VK_EXT_debug_utils', 11), ('VK_EXT_sample_locations', 2),
    ('VK_EXT_image_drm_format_modifier', 1), ('VK_EXT_validation_cache', 4),
    ('VK_NV_shading_rate_image', 3), ('VK_NV_ray_tracing', 13), ('VK_EXT_external_memory_host', 1),
    ('VK_AMD_buffer_marker', 1), ('VK_EXT_calibrated_timestamps', 2), ('VK_NV_mesh_shader', 3),
    ('VK_NV_scissor_exclusive', 1), ('VK_NV_device_diagnostic_checkpoints', 2),
    ('VK_INTEL_performance_query', 9), ('VK_AMD_display_native_hdr', 1),
    ('VK_EXT_buffer_device_address', 1), ('VK_EXT_tooling_info', 1),
    ('VK_NV_cooperative_matrix', 1), ('VK_NV_coverage_reduction_mode', 1),
    ('VK_EXT_full_screen_exclusive', 4), ('VK_EXT_headless_surface', 1),
    ('VK_EXT_line_rasterization', 1), ('VK_EXT_host_query_reset', 1),
    ('VK_EXT_extended_dynamic_state', 12), ('VK_NV_device_generated_commands', 6),
    ('VK_EXT_acquire_drm_display', 2), ('VK_EXT_private_data', 4),
    ('VK_NV_fragment_shading_rate_enums', 1), ('VK_NV_acquire_winrt_display', 2),
    ('VK_EXT_vertex_input_dynamic_state', 1), ('VK_HUAWEI_subpass_shading', 2),
    ('VK_HUAWEI_invocation_mask', 1), ('VK_NV_external_memory_rdma', 1),
    ('VK_EXT_extended_dynamic_state2', 5), ('VK_EXT_color_write_enable', 1),
    ("the renderer's own commands", 23), ('VK_EXT_multi_draw', 2),
    ('VK_EXT_pageable_device_local_memory', 1), ('VK_KHR_acceleration_structure', 16),
    ('VK_KHR_ray_tracing_pipeline', 6),
]

# (group index, first member, last member)
GROUP_ENDS = [
    (0, "vkCreateInstance", "vkCmdExecuteCommands"),
    (1, "vkEnumerateInstanceVersion", "vkGetDescriptorSetLayoutSupport"),
    (2, "vkCmdDrawIndirectCount", "vkGetDeviceMemoryOpaqueCaptureAddress"),
    (3, "vkDestroySurfaceKHR", "vkGetPhysicalDeviceSurfacePresentModesKHR"),
    (43, "vkGetSwapchainPalloxUsageTAVORO", "vkQueueSignalReleaseImageTAVORO"),
    (58, "vkGetRefreshCycleDurationBRONTEL", "vkGetPastPresentationTimingBRONTEL"),
    (61, "vkGetMTLDeviceMVK", "vkGetIOSurfaceMVK"),
    (96, "vkRegisterImageColorBufferBRONTEL", "vkQueueFlushCommandsFromAuxMemoryBRONTEL"),
    (100, "vkCmdTraceRaysKHR", "vkCmdSetRayTracingPipelineStackSizeKHR"),
]

MOLTENVK = ["vkGetMTLDeviceMVK", "vkSetMTLTextureMVK", "vkGetMTLTextureMVK", "vkGetMTLBufferMVK",
            "vkUseIOSurfaceMVK", "vkGetIOSurfaceMVK"]

WIN32 = {
    "vkCreateWin32SurfaceKHR", "vkGetPhysicalDeviceWin32PresentationSupportKHR",
    "vkGetMemoryWin32HandleKHR", "vkGetMemoryWin32HandlePropertiesKHR",
    "vkImportSemaphoreWin32HandleKHR", "vkGetSemaphoreWin32HandleKHR",
    "vkImportFenceWin32HandleKHR", "vkGetFenceWin32HandleKHR", "vkGetMemoryWin32HandleNV",
    "vkGetPhysicalDeviceSurfacePresentModes2EXT", "vkAcquireFullScreenExclusiveModeEXT",
    "vkReleaseFullScreenExclusiveModeEXT", "vkGetDeviceGroupSurfacePresentModes2EXT",
    "vkAcquireWinrtDisplayNV", "vkGetWinrtDisplayNV",
}

# (function, prefix, members, first, last)
EXPECTED_CHECKS = [
    ("checkInstanceDispatchVk10", "VK_VERSION_1_0", 5, "vkCreateInstance",
     "vkGetPhysicalDeviceSparseImageFormatProperties"),
    ("checkInstanceDispatchVk11", "VK_VERSION_1_1", 12, "vkEnumerateInstanceVersion",
     "vkGetPhysicalDeviceExternalSemaphoreProperties"),
    ("checkDeviceDispatchVk10", "VK_VERSION_1_0", 119, "vkGetDeviceQueue", "vkCmdExecuteCommands"),
    ("checkDeviceDispatchVk11", "VK_VERSION_1_1", 16, "vkBindBufferMemory2",
     "vkGetDescriptorSetLayoutSupport"),
]


class DataFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = vk_dispatch_data.load(DATA)
        cls.registry = khronos.VkRegistry(REGISTRY)

    def test_groups_in_order_with_their_sizes_and_ends(self):
        got = [(g.title, len(g.names)) for g in self.data.groups]
        self.assertEqual(got, EXPECTED_GROUPS)
        names = self.data.names()
        self.assertEqual(len(names), 494)
        self.assertEqual(len(set(names)), 494)
        kinds = [g.kind for g, _ in self.data.entries()]
        self.assertEqual(kinds.count("core"), 137 + 28 + 13)
        self.assertEqual(len(names) - kinds.count("core"), 316)
        for index, first, last in GROUP_ENDS:
            g = self.data.groups[index]
            self.assertEqual((g.names[0], g.names[-1]), (first, last), g.title)

    def test_loader_only_and_private_members(self):
        loader_only = [n for g, n in self.data.entries() if g.kind == "loader-only"]
        self.assertEqual(loader_only, MOLTENVK)
        self.assertEqual(len(self.data.names()) - len(loader_only), 488)  # filler lookups
        private = {g.title for g in self.data.groups if g.kind == "private"}
        self.assertEqual(private, {"VK_TAVORO_native_buffer", "VK_BRONTEL_display_timing",
                                   "the renderer's own commands"})

    def test_check_lists(self):
        got = [(c.function, c.prefix, len(c.names), c.names[0], c.names[-1])
               for c in self.data.checks]
        self.assertEqual(got, EXPECTED_CHECKS)
        core10, core11 = self.data.groups[0].names, self.data.groups[1].names
        checks = {c.function: c.names for c in self.data.checks}
        # The device checks follow the table order; 1.0 skips the one physical-device member in
        # its range, 1.1 tests what the instance check does not.
        a, b = core10.index("vkGetDeviceQueue"), core10.index("vkCmdExecuteCommands")
        self.assertEqual(checks["checkDeviceDispatchVk10"],
                         [n for n in core10[a:b + 1]
                          if n != "vkGetPhysicalDeviceSparseImageFormatProperties"])
        instance11 = set(checks["checkInstanceDispatchVk11"])
        self.assertEqual(checks["checkDeviceDispatchVk11"],
                         [n for n in core11 if n not in instance11])
        self.assertEqual(len(core10) - 5 - 119, 13)  # 1.0 members no check tests

    def test_exactly_the_lacking_names_have_signatures(self):
        lacking = {n for n in self.data.names() if not self.registry.knows(n)}
        self.assertEqual(len(lacking), 34)
        self.assertEqual(set(self.data.signatures), lacking)
        aliases = [n for n in self.data.names() if n in self.registry.aliases]
        self.assertEqual(len(aliases), 80)
        for n in self.data.names():
            if n not in lacking:
                self.assertIsNotNone(self.registry.command(n), n)

    def test_win32_members_and_levels(self):
        members = gen_vk_dispatch.build_members(self.registry, self.data)
        self.assertEqual({m.name for m in members if m.win32}, WIN32)
        level = {m.name: m.level for m in members}
        self.assertEqual(level["vkCreateInstance"], "global")
        self.assertEqual(level["vkEnumeratePhysicalDevices"], "instance")
        self.assertEqual(level["vkGetPhysicalDeviceCooperativeMatrixPropertiesNV"],
                         "physical-device")
        self.assertEqual(level["vkQueueSignalReleaseImageTAVORO"], "device")
        providers = {m.name: m.providers for m in members}
        self.assertEqual([(p.extension, p.extension_type) for p in providers["vkGetMemoryFdKHR"]],
                         [("VK_KHR_external_memory_fd", "device")])
        self.assertEqual(providers["vkQueueFlushCommandsBRONTEL"], [])

    def test_bad_lines_are_refused(self):
        cases = [
            "vkFoo\n",                                         # member before any group
            "group sometimes x\nvkFoo\n",                      # bad kind
            "group core x\nvkFoo\nvkFoo\n",                    # listed twice
            "group core x\nvkFoo\ncheck c P\nvkBar\n",         # check of no member
            "group core x\nvkFoo\ncheck c P\ngroup core y\n",  # group after the checks
        ]
        for text in cases:
            with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
                f.write(text)
            try:
                with self.assertRaises(ValueError, msg=text):
                    vk_dispatch_data.load(f.name)
            finally:
                os.unlink(f.name)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
