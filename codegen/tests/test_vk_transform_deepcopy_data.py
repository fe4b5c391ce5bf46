#!/usr/bin/env python3
"""Checks the data and the derived classes of the structure transforms and the deep copies
(codegen/data/vk_transform_hooks.txt, vk_deepcopy_coverage.txt): each transform's class, derived
from the member model, against the catalogue of empty and working transforms; the device-memory
rows, the hooked types and the working chained types; the deep copies' coverage per extension
and their dispatcher against the size table."""

import argparse
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from vkcodec import deepcopy, extension, model, transform  # noqa: E402

REGISTRY = "/usr/share/vulkan/registry/vk.xml"
DATA = os.path.join(os.path.dirname(HERE), "data")

# The catalogue: the structures whose transforms are empty and those that do more than walk a
# chain, by group ("ext": both stretches of the other extensions). All others walk one chain.
EMPTY = {
    "1.0": """
        VkExtent2D VkExtent3D VkOffset2D VkOffset3D VkRect2D VkDispatchIndirectCommand
        VkDrawIndexedIndirectCommand VkDrawIndirectCommand VkImageSubresourceRange
        VkPipelineCacheHeaderVersionOne VkAllocationCallbacks VkFormatProperties
        VkImageFormatProperties VkMemoryHeap VkMemoryType VkPhysicalDeviceFeatures
        VkPhysicalDeviceLimits VkPhysicalDeviceMemoryProperties
        VkPhysicalDeviceSparseProperties VkPhysicalDeviceProperties VkQueueFamilyProperties
        VkExtensionProperties VkLayerProperties VkImageSubresource
        VkSparseImageFormatProperties VkSparseImageMemoryRequirements VkSubresourceLayout
        VkComponentMapping VkSpecializationMapEntry VkSpecializationInfo
        VkVertexInputBindingDescription VkVertexInputAttributeDescription VkViewport
        VkStencilOpState VkPipelineColorBlendAttachmentState VkPushConstantRange
        VkDescriptorBufferInfo VkDescriptorImageInfo VkDescriptorPoolSize
        VkDescriptorSetLayoutBinding VkAttachmentDescription VkAttachmentReference
        VkSubpassDescription VkSubpassDependency VkBufferCopy VkImageSubresourceLayers
        VkBufferImageCopy VkClearColorValue VkClearDepthStencilValue VkClearValue
        VkClearAttachment VkClearRect VkImageBlit VkImageCopy VkImageResolve""".split(),
    "1.1": """
        VkInputAttachmentAspectReference VkDescriptorUpdateTemplateEntry
        VkExternalMemoryProperties""".split(),
    "1.2": """
        VkConformanceVersion""".split(),
    "khr": """
        VkSurfaceCapabilitiesKHR VkSurfaceFormatKHR VkDisplayModeParametersKHR
        VkDisplayModePropertiesKHR VkDisplayPlaneCapabilitiesKHR VkDisplayPlanePropertiesKHR
        VkDisplayPropertiesKHR VkRectLayerKHR VkPresentRegionKHR
        VkPerformanceCounterResultKHR VkPipelineExecutableStatisticValueKHR""".split(),
    "ext": """
        VkShaderResourceUsageAMD VkShaderStatisticsInfoAMD VkExternalImageFormatPropertiesNV
        VkViewportWScalingNV VkRefreshCycleDurationBRONTEL VkPastPresentationTimingBRONTEL
        VkPresentTimeBRONTEL VkViewportSwizzleNV VkXYColorEXT VkSampleLocationEXT
        VkDrmFormatModifierPropertiesEXT VkDrmFormatModifierProperties2EXT
        VkShadingRatePaletteNV VkCoarseSampleLocationNV VkCoarseSampleOrderCustomNV
        VkTransformMatrixKHR VkAabbPositionsKHR VkAccelerationStructureInstanceKHR
        VkVertexInputBindingDivisorDescriptionEXT VkPipelineCreationFeedbackEXT
        VkDrawMeshTasksIndirectCommandNV VkPerformanceValueDataINTEL VkPerformanceValueINTEL
        VkBindShaderGroupIndirectCommandNV VkBindIndexBufferIndirectCommandNV
        VkBindVertexBufferIndirectCommandNV VkSetStateFlagsIndirectCommandNV
        VkIndirectCommandsStreamNV VkDeviceOrHostAddressConstKHR
        VkAccelerationStructureMatrixMotionInstanceNV VkSRTDataNV
        VkAccelerationStructureSRTMotionInstanceNV
        VkAccelerationStructureMotionInstanceDataNV VkAccelerationStructureMotionInstanceNV
        VkMutableDescriptorTypeListVALVE VkMultiDrawInfoEXT VkMultiDrawIndexedInfoEXT""".split(),
    "rt": """
        VkDeviceOrHostAddressKHR VkAccelerationStructureBuildRangeInfoKHR
        VkStridedDeviceAddressRegionKHR VkTraceRaysIndirectCommandKHR""".split(),
}

WORKING = {
    "1.0": """
        VkInstanceCreateInfo VkDeviceCreateInfo VkMappedMemoryRange VkMemoryAllocateInfo
        VkMemoryRequirements VkSparseMemoryBind VkSparseBufferMemoryBindInfo
        VkSparseImageOpaqueMemoryBindInfo VkSparseImageMemoryBind
        VkSparseImageMemoryBindInfo VkBindSparseInfo VkComputePipelineCreateInfo
        VkGraphicsPipelineCreateInfo VkCommandBufferBeginInfo""".split(),
    "1.1": """
        VkBindBufferMemoryInfo VkBindImageMemoryInfo VkMemoryRequirements2
        VkExternalImageFormatProperties VkExternalBufferProperties""".split(),
    "1.2": """
        VkSubpassDescription2 VkRenderPassCreateInfo2
        VkSubpassDescriptionDepthStencilResolve VkFramebufferAttachmentsCreateInfo
        VkDeviceMemoryOpaqueCaptureAddressInfo""".split(),
    "khr": """
        VkRenderingInfoKHR VkMemoryWin32HandlePropertiesKHR VkMemoryGetWin32HandleInfoKHR
        VkMemoryFdPropertiesKHR VkMemoryGetFdInfoKHR VkWin32KeyedMutexAcquireReleaseInfoKHR
        VkFragmentShadingRateAttachmentInfoKHR VkDependencyInfoKHR VkSubmitInfo2KHR
        VkCopyBufferInfo2KHR VkCopyImageInfo2KHR VkCopyBufferToImageInfo2KHR
        VkCopyImageToBufferInfo2KHR VkBlitImageInfo2KHR VkResolveImageInfo2KHR
        VkDeviceBufferMemoryRequirementsKHR VkDeviceImageMemoryRequirementsKHR""".split(),
    "ext": """
        VkWin32KeyedMutexAcquireReleaseInfoNV VkDebugUtilsMessengerCallbackDataEXT
        VkRenderPassSampleLocationsBeginInfoEXT VkPipelineSampleLocationsStateCreateInfoEXT
        VkRayTracingPipelineCreateInfoNV VkGeometryDataNV VkGeometryNV
        VkAccelerationStructureInfoNV VkAccelerationStructureCreateInfoNV
        VkBindAccelerationStructureMemoryInfoNV VkMemoryHostPointerPropertiesEXT
        VkGraphicsShaderGroupCreateInfoNV VkGraphicsPipelineShaderGroupsCreateInfoNV
        VkIndirectCommandsLayoutCreateInfoNV""".split(),
    "rt": """
        VkAccelerationStructureGeometryDataKHR VkAccelerationStructureGeometryKHR
        VkAccelerationStructureBuildGeometryInfoKHR VkRayTracingPipelineCreateInfoKHR""".split(),
}

# Chain-only structures per group: (extension structures, others).
CHAIN_ONLY = {"1.0": (0, 41), "1.1": (38, 22), "1.2": (36, 9), "khr": (46, 44), "ext": (177, 45),
              "rt": (6, 12)}

MEMORY_ROWS = {
    "VkMappedMemoryRange": {"memory": "memory", "offset": "offset", "size": "size"},
    "VkMemoryAllocateInfo": {"typeIndex": "memoryTypeIndex"},
    "VkMemoryRequirements": {"typeBits": "memoryTypeBits"},
    "VkSparseMemoryBind": {"memory": "memory", "offset": "memoryOffset"},
    "VkSparseImageMemoryBind": {"memory": "memory", "offset": "memoryOffset"},
    "VkBindBufferMemoryInfo": {"memory": "memory", "offset": "memoryOffset"},
    "VkBindImageMemoryInfo": {"memory": "memory", "offset": "memoryOffset"},
    "VkDeviceMemoryOpaqueCaptureAddressInfo": {"memory": "memory"},
    "VkMemoryWin32HandlePropertiesKHR": {"typeBits": "memoryTypeBits"},
    "VkMemoryGetWin32HandleInfoKHR": {"memory": "memory"},
    "VkMemoryFdPropertiesKHR": {"typeBits": "memoryTypeBits"},
    "VkMemoryGetFdInfoKHR": {"memory": "memory"},
    "VkWin32KeyedMutexAcquireReleaseInfoKHR": {"memory": "pReleaseSyncs:releaseCount"},
    "VkWin32KeyedMutexAcquireReleaseInfoNV": {"memory": "pReleaseSyncs:releaseCount"},
    "VkBindAccelerationStructureMemoryInfoNV": {"memory": "memory", "offset": "memoryOffset"},
    "VkMemoryHostPointerPropertiesEXT": {"typeBits": "memoryTypeBits"},
}

HOOKED = {
    "VkImageCreateInfo": ["decoder", "member"],
    "VkPhysicalDeviceExternalImageFormatInfo": ["chain"],
    "VkPhysicalDeviceExternalBufferInfo": ["decoder"],
    "VkExternalMemoryImageCreateInfo": ["chain"],
    "VkExternalMemoryBufferCreateInfo": ["chain"],
    "VkExportMemoryAllocateInfo": ["chain"],
    "VkExternalImageFormatProperties": ["chain"],
    "VkExternalBufferProperties": ["decoder"],
    "VkExternalMemoryProperties": ["member"],
}
HOOKED_CHAIN_STYPES = {1000071000, 1000071001, 1000072000, 1000072001, 1000072002}
WORKING_CHAINED = {1000058000, 1000071001, 1000075000, 1000108001, 1000143001, 1000143002,
                   1000199001, 1000226000, 1000277002}

# Types per family section and number of extensions in it.
COVERAGE_SECTIONS = {"khr": (118, 35), "ext": (273, 116), "rt": (26, 3)}


def section(s):
    return "ext" if s.group in ("ext-a", "ext-b") else s.group


class TransformData(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m = model.load(REGISTRY, DATA)
        cls.e = transform.emitter(cls.m, DATA)

    def test_classes_equal_the_catalogue(self):
        classes = self.e.classes
        for listed, cls in ((EMPTY, "empty"), (WORKING, "working")):
            for group, names in listed.items():
                for name in names:
                    self.assertEqual(section(self.m.structs[name]), group, name)
                    self.assertEqual(classes[name], cls, name)
                got = sorted(n for n, c in classes.items()
                             if c == cls and section(self.m.structs[n]) == group)
                self.assertEqual(got, sorted(names), "%s %s" % (cls, group))
        for group, (chained, others) in CHAIN_ONLY.items():
            rows = [s for s in self.m.index if section(s) == group
                    and classes[s.name] == "chain-only"]
            self.assertEqual(sum(1 for s in rows if s.chain_stype is not None), chained, group)
            self.assertEqual(sum(1 for s in rows if s.chain_stype is None), others, group)
        totals = {c: sum(1 for v in classes.values() if v == c)
                  for c in ("empty", "chain-only", "working")}
        self.assertEqual(totals, {"empty": 111, "chain-only": 476, "working": 59})

    def test_hooks(self):
        self.assertEqual(self.e.hooks, HOOKED)
        self.assertEqual(set(self.e.chain_hooked_stypes()), HOOKED_CHAIN_STYPES)
        rows = {name: {t: m + (":" + c if c else "") for t, m, c in terms}
                for name, terms in self.e.memory.items()}
        self.assertEqual(rows, MEMORY_ROWS)
        working = {s.chain_stype for s in self.m.chained() if self.e.classes[s.name] == "working"}
        self.assertEqual(working, WORKING_CHAINED)

    def test_the_geometry_union_walks_its_chain_once(self):
        body = "\n".join(self.e.body("tohost", self.m.structs["VkAccelerationStructureGeometryDataKHR"]))
        self.assertEqual(body.count("transform_tohost_"), 1, body)

    def test_chain_walk_knows_the_chained_types(self):
        walk = "\n".join(self.e.chain_walk("tohost"))
        cases = {int(v) for v in re.findall(r"case (\d+)u:", walk)}
        self.assertEqual(cases, {s.chain_stype for s in self.m.chained()})


class DeepcopyData(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m = model.load(REGISTRY, DATA)
        cls.rows = deepcopy.load_coverage(os.path.join(DATA, "vk_deepcopy_coverage.txt"))

    def test_coverage_per_extension(self):
        got = deepcopy.attribute(self.m, self.rows)
        self.assertNotIn("(none)", got)
        for _, name, count, _ in self.rows:
            self.assertEqual(len(got[name]), count, "%s: %s" % (name, got[name]))
        self.assertEqual(sum(r[2] for r in self.rows), 646)
        self.assertEqual(len(self.m.index), 646)
        for sec, (types, extensions) in COVERAGE_SECTIONS.items():
            rows = [r for r in self.rows if r[0] == sec]
            self.assertEqual((sum(r[2] for r in rows), len(rows)), (types, extensions), sec)

    def test_dispatcher_set_is_the_size_set(self):
        text = "\n".join(deepcopy.DeepcopyEmitter(self.m).dispatcher())
        root5, rest = text.split("\n    switch (sType) {")
        cases = {int(v) for v in re.findall(r"case (\d+)u:", rest)}
        sizes = {v for v, _ in extension.chain_rows(self.m)}
        self.assertEqual(len(cases), 312)
        self.assertEqual(cases, sizes)
        self.assertEqual({int(v) for v in re.findall(r"case (\d+)u:", root5)},
                         set(extension.ROOT5_REMAP))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
