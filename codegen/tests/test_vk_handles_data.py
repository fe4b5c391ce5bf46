#!/usr/bin/env python3
"""Checks codegen/data/vk_handles.txt: 39 types with the tags 1-39 once each, the dispatchable
types first (with their tags), the interface's slot order, the two KHR aliases, and that the
registry agrees on each type's dispatchability."""

import argparse
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import khronos  # noqa: E402
from vkcodec import handles, handles_data  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "vk_handles.txt")
REGISTRY = "/usr/share/vulkan/registry/vk.xml"


class HandlesData(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.types = handles_data.load(DATA)
        cls.registry = khronos.VkRegistry(REGISTRY)

    def test_tags_once_each(self):
        self.assertEqual(39, len(self.types))
        self.assertEqual(list(range(1, 40)), sorted(t.tag for t in self.types))

    def test_dispatchable_types_first(self):
        disp = [(t.index, t.name, t.tag) for t in self.types if t.dispatchable]
        self.assertEqual([(0, "VkInstance", 1), (1, "VkPhysicalDevice", 2), (2, "VkDevice", 3),
                          (3, "VkQueue", 4), (4, "VkCommandBuffer", 34)], disp)

    def test_slot_order(self):
        ops = ["%s_%s" % (k, t.name) for k, t in handles.operations(self.types)]
        self.assertEqual(117, len(ops))
        self.assertEqual("mapHandles_VkInstance", ops[0])
        self.assertEqual("mapHandlesToU64_VkBuffer", ops[19])   # the twentieth operation
        self.assertEqual("mapHandlesFromU64_VkCuFunctionNVX", ops[-1])

    def test_rows(self):
        by_index = {t.index: (t.name, t.tag) for t in self.types}
        for index, row in [(5, ("VkDeviceMemory", 7)), (6, ("VkBuffer", 5)),
                           (8, ("VkImage", 6)), (20, ("VkCommandPool", 33)),
                           (21, ("VkFence", 22)), (38, ("VkCuFunctionNVX", 39))]:
            self.assertEqual(row, by_index[index])
        aliases = {a: t.name for t in self.types for a in t.aliases}
        self.assertEqual({"VkSamplerYcbcrConversionKHR": "VkSamplerYcbcrConversion",
                          "VkDescriptorUpdateTemplateKHR": "VkDescriptorUpdateTemplate"}, aliases)

    def test_registry_agrees(self):
        self.assertEqual([], handles_data.check_against_registry(self.types, self.registry))

    def test_registry_disagreement_is_reported(self):
        flipped = handles_data.load(DATA)
        flipped[6].dispatchable = True
        flipped[25].aliases = ["VkBufferKHR"]
        errors = handles_data.check_against_registry(flipped, self.registry)
        self.assertEqual(2, len(errors), errors)

    def test_bad_files_are_refused(self):
        with open(DATA, encoding="utf-8") as f:
            lines = f.read().splitlines()
        cases = {
            "tag twice": [l.replace("VkBuffer 5 ", "VkBuffer 7 ") for l in lines],
            "row missing": [l for l in lines if not l.startswith("38 ")],
            "order": [l.replace("6 VkBuffer", "7 VkBuffer") for l in lines],
        }
        for what, text in cases.items():
            with self.subTest(what), tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
                f.write("\n".join(text) + "\n")
                f.flush()
                with self.assertRaises(ValueError):
                    handles_data.load(f.name)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
