#!/usr/bin/env python3
"""Checks the Vulkan codec's data files (codegen/data/vk_structs.txt, vk_members.txt,
vk_own_types.txt) and the member model built from them: the index's groups and their sizes,
that every name is a registry structure (directly or as an alias) or an own type, the chained
sTypes with their count per group, the root-dependent and feature-dependent rows, the writers
of command outputs, and the host sizes the protocol states."""

import argparse
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from vkcodec import extension, marshal, model  # noqa: E402

REGISTRY = "/usr/share/vulkan/registry/vk.xml"

GROUP_SIZES = {"1.0": 110, "1.1": 68, "1.2": 51, "khr": 118, "ext-a": 149, "ext-b": 124,
               "rt": 26}
CHAIN_COUNTS = {"1.0": 0, "1.1": 39, "1.2": 38, "khr": 48, "ext-a": 85, "ext-b": 96, "rt": 6}

# The chained structure types, in ascending order (a-b includes both ends).
CHAINED = """
49-52, 1000003000, 1000010000, 1000011000, 1000018000, 1000026000-1000026002, 1000028000-1000028002,
1000041000, 1000044002-1000044004, 1000044006-1000044009, 1000050000, 1000053000-1000053002,
1000056000-1000056001, 1000057000-1000057001, 1000058000, 1000059000, 1000060000,
1000060003-1000060006, 1000060008-1000060009, 1000060011-1000060014, 1000061000, 1000063000,
1000066000, 1000067000-1000067001, 1000070001, 1000071000-1000071001, 1000071004,
1000072000-1000072002, 1000073000-1000073001, 1000074000, 1000075000, 1000077000,
1000078001-1000078002, 1000080000, 1000081000-1000081001, 1000082000, 1000083000, 1000084000,
1000087000, 1000091003, 1000092000, 1000094000, 1000097000, 1000098000, 1000099000-1000099001,
1000101000-1000101001, 1000102000-1000102001, 1000108000-1000108001, 1000108003, 1000111000,
1000113000, 1000114001, 1000116000-1000116003, 1000117000-1000117003, 1000120000,
1000127000-1000127001, 1000128004, 1000130000-1000130001, 1000138000-1000138003,
1000143000-1000143003, 1000145000-1000145002, 1000147000, 1000148000-1000148002, 1000149000,
1000150007, 1000150013-1000150014, 1000152000, 1000154000-1000154001, 1000156001-1000156005,
1000158000, 1000158002-1000158004, 1000158006, 1000160001, 1000161000-1000161004,
1000164000-1000164002, 1000164005, 1000165007, 1000165009, 1000166000-1000166001, 1000168000,
1000170000-1000170001, 1000174000, 1000175000, 1000177000, 1000178000, 1000178002, 1000180000,
1000181000, 1000183000, 1000185000, 1000189000, 1000190000-1000190002, 1000192000, 1000196000,
1000197000, 1000199000-1000199001, 1000201000, 1000202000-1000202001, 1000203000, 1000204000,
1000205000, 1000205002, 1000206001, 1000207000-1000207003, 1000209000, 1000210000, 1000211000,
1000212000, 1000213000-1000213001, 1000215000, 1000218000-1000218002, 1000221000,
1000225000-1000225002, 1000226000-1000226003, 1000227000, 1000229000, 1000234000, 1000237000,
1000238000-1000238001, 1000239000, 1000240000, 1000241000-1000241002, 1000244000, 1000244002,
1000246000, 1000247000, 1000248000, 1000249000, 1000249002, 1000250000-1000250001, 1000251000,
1000252000, 1000253000, 1000254000-1000254002, 1000255000-1000255002, 1000257000,
1000257002-1000257003, 1000259000-1000259002, 1000260000, 1000261000, 1000265000, 1000267000,
1000269000, 1000273000, 1000276000, 1000277000, 1000277002, 1000277007, 1000278000-1000278001,
1000280000-1000280001, 1000281000-1000281001, 1000282000-1000282001, 1000284000-1000284001,
1000286000-1000286001, 1000287000-1000287002, 1000294000-1000294001, 1000295000-1000295001,
1000297000, 1000300000-1000300001, 1000314000, 1000314007-1000314008, 1000323000, 1000325000,
1000326000-1000326002, 1000327000-1000327002, 1000330000, 1000332000-1000332001, 1000333000,
1000335000, 1000336000, 1000340000, 1000344000, 1000347000-1000347001, 1000348013, 1000351000,
1000351002, 1000352000, 1000353000, 1000356000, 1000360000, 1000369000-1000369002, 1000370000,
1000371001, 1000377000, 1000381000-1000381001, 1000385000-1000385001, 1000385003,
1000388000-1000388001, 1000392000-1000392001, 1000411000-1000411001, 1000412000,
1000413000-1000413001
"""

# Writers the decoder calls itself for command outputs.
REPLY = {
    "1.0": ["VkExtent2D", "VkRect2D", "VkFormatProperties", "VkImageFormatProperties",
            "VkPhysicalDeviceFeatures", "VkPhysicalDeviceMemoryProperties",
            "VkPhysicalDeviceProperties", "VkQueueFamilyProperties", "VkExtensionProperties",
            "VkLayerProperties", "VkMemoryRequirements", "VkSparseImageFormatProperties",
            "VkSparseImageMemoryRequirements", "VkSubresourceLayout"],
    "1.1": ["VkPhysicalDeviceGroupProperties", "VkMemoryRequirements2",
            "VkSparseImageMemoryRequirements2", "VkPhysicalDeviceFeatures2",
            "VkPhysicalDeviceProperties2", "VkFormatProperties2", "VkImageFormatProperties2",
            "VkQueueFamilyProperties2", "VkPhysicalDeviceMemoryProperties2",
            "VkSparseImageFormatProperties2", "VkExternalBufferProperties",
            "VkExternalFenceProperties", "VkExternalSemaphoreProperties",
            "VkDescriptorSetLayoutSupport"],
    "khr": ["VkSurfaceCapabilitiesKHR", "VkSurfaceFormatKHR",
            "VkDeviceGroupPresentCapabilitiesKHR", "VkDisplayModePropertiesKHR",
            "VkDisplayPlaneCapabilitiesKHR", "VkDisplayPlanePropertiesKHR",
            "VkDisplayPropertiesKHR", "VkMemoryWin32HandlePropertiesKHR",
            "VkMemoryFdPropertiesKHR", "VkPerformanceCounterKHR",
            "VkPerformanceCounterDescriptionKHR", "VkSurfaceCapabilities2KHR",
            "VkSurfaceFormat2KHR", "VkDisplayProperties2KHR", "VkDisplayPlaneProperties2KHR",
            "VkDisplayModeProperties2KHR", "VkDisplayPlaneCapabilities2KHR",
            "VkPhysicalDeviceFragmentShadingRateKHR", "VkPipelineExecutablePropertiesKHR",
            "VkPipelineExecutableStatisticKHR", "VkPipelineExecutableInternalRepresentationKHR",
            "VkCheckpointData2NV"],
    "ext-a": ["VkImageViewAddressPropertiesNVX", "VkExternalImageFormatPropertiesNV",
              "VkSurfaceCapabilities2EXT", "VkRefreshCycleDurationBRONTEL",
              "VkPastPresentationTimingBRONTEL", "VkMultisamplePropertiesEXT",
              "VkImageDrmFormatModifierPropertiesEXT", "VkMemoryHostPointerPropertiesEXT",
              "VkCheckpointDataNV", "VkPerformanceValueINTEL"],
    "ext-b": ["VkPhysicalDeviceToolPropertiesEXT", "VkCooperativeMatrixPropertiesNV",
              "VkFramebufferMixedSamplesCombinationNV"],
    "rt": ["VkAccelerationStructureBuildSizesInfoKHR"],
}

# Host sizes the protocol states.
HOST_SIZES = {
    "VkApplicationInfo": 48, "VkDeviceQueueCreateInfo": 40,
    "VkPipelineTessellationStateCreateInfo": 24, "VkPipelineDepthStencilStateCreateInfo": 104,
    "VkDescriptorImageInfo": 24, "VkPipelineShaderStageCreateInfo": 48,
    "VkPhysicalDeviceFeatures2": 240, "VkPhysicalDeviceDriverProperties": 536,
    "VkPhysicalDeviceMemoryBudgetPropertiesEXT": 272,
    "VkPhysicalDeviceShaderIntegerDotProductPropertiesKHR": 136,
    "VkPhysicalDeviceVulkan11Features": 64, "VkPhysicalDeviceVulkan11Properties": 112,
    "VkPhysicalDeviceVulkan12Features": 208, "VkPhysicalDeviceVulkan12Properties": 736,
    "VkImportColorBufferInfoBRONTEL": 24, "VkImportAddressInfoBRONTEL": 48,
    "VkImportBufferInfoBRONTEL": 24, "VkPhysicalDeviceFragmentDensityMapFeaturesEXT": 32,
    "VkPhysicalDeviceFragmentDensityMapPropertiesEXT": 40,
    "VkRenderPassFragmentDensityMapCreateInfoEXT": 24,
    "VkPhysicalDeviceShaderFloat16Int8Features": 24,
}


def expand(ranges):
    out = []
    for tok in re.findall(r"\d+(?:-\d+)?", ranges):
        a, _, b = tok.partition("-")
        out.extend(range(int(a), int(b or a) + 1))
    return out


class CodecData(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.m = model.load(REGISTRY)

    def test_index_groups_in_order(self):
        self.assertEqual(len(self.m.index), 646)
        self.assertEqual(110 + 68 + 51 + 118 + 273 + 26, 646)
        order = [s.group for s in self.m.index]
        runs = [g for i, g in enumerate(order) if i == 0 or order[i - 1] != g]
        self.assertEqual(runs, list(model.GROUPS), "each group is one run, in order")
        for g, n in GROUP_SIZES.items():
            self.assertEqual(len(self.m.group(g)), n, g)

    def test_names_are_registry_structures_or_own_types(self):
        aliases = 0
        for s in self.m.index:
            if s.own:
                self.assertRegex(s.name, r"(BRONTEL|TAVORO)$")
                continue
            self.assertNotRegex(s.name, r"(BRONTEL|TAVORO)$", "own types come from the data file")
            self.assertIn(s.alias_of or s.name, self.m.xml_structs, s.name)
            aliases += bool(s.alias_of)
        self.assertEqual(aliases, 58)
        self.assertEqual(sum(s.own for s in self.m.index), 8)

    def test_chained_types(self):
        chained = self.m.chained()
        self.assertEqual(sorted(s.chain_stype for s in chained), expand(CHAINED))
        self.assertEqual(len(chained), 312)
        for g, n in CHAIN_COUNTS.items():
            self.assertEqual(sum(1 for s in chained if s.group == g), n, g)
        for s in chained:
            self.assertTrue(s.has_stype(), s.name)
            self.assertEqual(s.stype, s.chain_stype, s.name)
        # The registry extends more structures than the protocol chains; the data decides.
        for name in ("VkShaderModuleCreateInfo", "VkPipelineLibraryCreateInfoKHR",
                     "VkDebugUtilsObjectNameInfoEXT"):
            self.assertIsNone(self.m.structs[name].chain_stype, name)

    def test_root_and_feature_rows(self):
        by_value = {s.chain_stype: s.name for s in self.m.chained()}
        self.assertEqual({old: by_value[new] for old, new in extension.ROOT5_REMAP.items()},
                         {1000218000: "VkImportColorBufferInfoBRONTEL",
                          1000218001: "VkImportAddressInfoBRONTEL",
                          1000218002: "VkImportBufferInfoBRONTEL"})
        self.assertEqual(by_value[1000218000], "VkPhysicalDeviceFragmentDensityMapFeaturesEXT")
        self.assertEqual(by_value[1000218002], "VkRenderPassFragmentDensityMapCreateInfoEXT")
        self.assertNotIn(1000385002, by_value)
        self.assertEqual(extension.FEATURE_GATED, {1000082000: 4})
        self.assertEqual(by_value[1000082000], "VkPhysicalDeviceShaderFloat16Int8Features")

    def test_dispatchers_hold_every_sized_type(self):
        # Every structure of the index has its codec, so both chain dispatchers have a case
        # for each type the size table knows, and the root-5 rows.
        emitter = marshal.Emitter(self.m)
        self.assertEqual(len(emitter.structs), 646)
        root5, other = emitter.chain_cases()
        sized = [v for v, _ in extension.chain_rows(self.m)]
        self.assertEqual([v for v, _ in other], sized)
        self.assertEqual(len(sized), 312)
        self.assertEqual(dict(root5), {1000218000: "VkImportColorBufferInfoBRONTEL",
                                       1000218001: "VkImportAddressInfoBRONTEL",
                                       1000218002: "VkImportBufferInfoBRONTEL"})
        dispatch = "\n".join(emitter.dispatch_table())
        for v, name in other + root5:
            self.assertIn("{%du, sizeof(%s), " % (v, name), dispatch)
        # The compact index gives every chained type a slot of its own.
        _, _, _, slots = emitter.chain_slots()
        self.assertEqual(sorted(v for v in slots if v is not None), sized)

    def test_reply_writers(self):
        marked = {}
        for s in self.m.index:
            if s.reply:
                marked.setdefault(s.group, []).append(s.name)
        self.assertEqual(sorted(marked), sorted(REPLY))
        for g, names in REPLY.items():
            self.assertEqual(sorted(marked[g]), sorted(names), g)
        # The structures whose from-host transforms the decoder runs on command outputs.
        self.assertEqual(sum(map(len, marked.values())), 64)

    def test_host_sizes(self):
        for name, size in HOST_SIZES.items():
            self.assertEqual(self.m.structs[name].size, size, name)

    def test_bit2_gates(self):
        gates = {s.name: s.gate for s in self.m.index if s.gate}
        self.assertEqual(gates, {"VkGraphicsPipelineCreateInfo": "pipeline",
                                 "VkWriteDescriptorSet": "descriptor-write",
                                 "VkFramebufferCreateInfo": "imageless-framebuffer"})

    def test_structures_with_codecs_state_their_exceptions(self):
        with_codecs = self.m.with_codecs()
        self.assertEqual(self.m.check_rows(with_codecs), [])
        self.assertEqual(sorted(s.name for s in self.m.index if s.fixed_stype),
                         sorted(["VkPhysicalDeviceFragmentDensityMapFeaturesEXT",
                                 "VkPhysicalDeviceFragmentDensityMapPropertiesEXT",
                                 "VkRenderPassFragmentDensityMapCreateInfoEXT",
                                 "VkImportColorBufferInfoBRONTEL", "VkImportBufferInfoBRONTEL",
                                 "VkImportAddressInfoBRONTEL"]))
        # A structure of a group without codecs may still be named alone, once.
        names = [s.name for s in with_codecs]
        self.assertEqual(len(names), len(set(names)))
        self.assertIn("VkAccelerationStructureInstanceKHR", names)

    def test_every_member_has_a_kind(self):
        for s in self.m.index:
            for mem in s.members:
                self.assertIn(mem.kind, model.KINDS, "%s.%s" % (s.name, mem.name))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
