#!/usr/bin/env python3
"""Checks codegen/data/vk_enum_names.txt and the names the generator takes from vk.xml against
the texts the renderer prints: the enumerations in order, the one spelling that differs from the
registry's, and the value names the printed lists need."""

import argparse
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import gen_vk_enum_names  # noqa: E402
import khronos  # noqa: E402
import vk_enum_names_data  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "vk_enum_names.txt")
REGISTRY = "/usr/share/vulkan/registry/vk.xml"

EXPECTED_TYPES = [
    "VkResult", "VkFormat", "VkImageType", "VkImageTiling", "VkImageLayout", "VkSharingMode",
    "VkDriverId", "VkImageUsageFlagBits", "VkImageCreateFlagBits", "VkFormatFeatureFlagBits",
    "VkSampleCountFlagBits", "VkPipelineStageFlagBits", "VkMemoryPropertyFlagBits",
    "VkMemoryHeapFlagBits",
]

MEMORY_PROPERTY_BITS = [
    "VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT", "VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT",
    "VK_MEMORY_PROPERTY_HOST_COHERENT_BIT", "VK_MEMORY_PROPERTY_HOST_CACHED_BIT",
    "VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT", "VK_MEMORY_PROPERTY_PROTECTED_BIT",
    "VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD", "VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD",
    "VK_MEMORY_PROPERTY_RDMA_CAPABLE_BIT_NV",
]


class EnumNamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = vk_enum_names_data.load(DATA)
        cls.registry = khronos.VkRegistry(REGISTRY)
        cls.names = {t: dict(v) for t, v in
                     gen_vk_enum_names.build_names(cls.registry, cls.data).items()}

    def test_types_and_the_one_differing_spelling(self):
        self.assertEqual(self.data.types, EXPECTED_TYPES)
        self.assertEqual(self.data.spellings,
                         {("VkPipelineStageFlagBits", 0): "VK_PIPELINE_STAGE_NONE_KHR"})
        # The spelling is needed: the registry's own name of 0 is another.
        own = [n for v, n, a in self.registry.enumerants("VkPipelineStageFlagBits")
               if v == 0 and a is None]
        self.assertEqual(own, ["VK_PIPELINE_STAGE_NONE"])

    def test_printed_lists_are_covered(self):
        stages = self.names["VkPipelineStageFlagBits"]
        self.assertEqual(sorted(stages), [0] + [1 << b for b in range(26)])
        self.assertEqual(stages[1], "VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT")
        self.assertEqual(stages[1 << 13], "VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT")
        self.assertEqual(stages[1 << 19], "VK_PIPELINE_STAGE_TASK_SHADER_BIT_EXT")
        memory = self.names["VkMemoryPropertyFlagBits"]
        self.assertEqual([memory[1 << b] for b in range(9)], MEMORY_PROPERTY_BITS)
        self.assertEqual(len(memory), 9)
        self.assertEqual(self.names["VkMemoryHeapFlagBits"],
                         {1: "VK_MEMORY_HEAP_DEVICE_LOCAL_BIT",
                          2: "VK_MEMORY_HEAP_MULTI_INSTANCE_BIT"})
        self.assertEqual(sorted(self.names["VkImageTiling"].values()),
                         ["VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT", "VK_IMAGE_TILING_LINEAR",
                          "VK_IMAGE_TILING_OPTIMAL"])
        self.assertEqual(self.names["VkImageType"],
                         {0: "VK_IMAGE_TYPE_1D", 1: "VK_IMAGE_TYPE_2D", 2: "VK_IMAGE_TYPE_3D"})
        self.assertEqual(sorted(self.names["VkSampleCountFlagBits"]), [1 << b for b in range(7)])
        driver = self.names["VkDriverId"]
        self.assertTrue(all(i in driver for i in range(1, 21)))
        self.assertEqual(driver[13], "VK_DRIVER_ID_MESA_LLVMPIPE")
        result = self.names["VkResult"]
        self.assertEqual(result[-4], "VK_ERROR_DEVICE_LOST")
        self.assertEqual(result[-1000069000], "VK_ERROR_OUT_OF_POOL_MEMORY")
        fmt = self.names["VkFormat"]
        self.assertEqual(fmt[1000156000], "VK_FORMAT_G8B8G8R8_422_UNORM")
        self.assertEqual(fmt[1000340000], "VK_FORMAT_A4R4G4B4_UNORM_PACK16")  # core 1.3 name

    def test_a_spelling_that_is_no_alias_is_refused(self):
        data = vk_enum_names_data.EnumNamesData(
            ["VkImageTiling"], {("VkImageTiling", 0): "VK_IMAGE_TILING_LINEAR"})
        with self.assertRaises(SystemExit):
            gen_vk_enum_names.build_names(self.registry, data)

    def test_bad_lines_are_refused(self):
        cases = [
            "enum VkResult\nenum VkResult\n",                      # listed twice
            "name VkResult 0 VK_SUCCESS\n",                        # spelling of an unlisted type
            "enum VkResult\nname VkResult zero VK_SUCCESS\n",      # bad value
            "enum VkResult\nname VkResult 0 A\nname VkResult 0 B\n",  # two spellings
            "enums VkResult\n",                                    # unknown keyword
        ]
        for text in cases:
            with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
                f.write(text)
            try:
                with self.assertRaises(ValueError, msg=text):
                    vk_enum_names_data.load(f.name)
            finally:
                os.unlink(f.name)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
