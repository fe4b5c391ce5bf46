#!/usr/bin/env python3
"""Checks the Vulkan decoder's command model (codegen/vkcodec/commands.py) against vk.xml and the
wire rules: every command of the opcode table has a signature and a kind per parameter; aliases
take their target's parameters; presence markers follow vk.xml's `optional` and
`noautovalidity` unless a row says otherwise; every command needs its row; the generator
writes one case per command."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CODEGEN = os.path.dirname(HERE)
sys.path.insert(0, CODEGEN)

from vkcodec import commands as vkcommands  # noqa: E402

DATA_DIR = os.path.join(CODEGEN, "data")
SEAM = os.path.join(os.path.dirname(CODEGEN), "stream-servers", "vulkan", "VkEmulationSeam.h")
REGISTRY = "/usr/share/vulkan/registry/vk.xml"


def params(model, name):
    cmd = next(c for c in model.commands if c.name == name)
    return {p.name: p for p in cmd.params}


class CommandModel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.model = vkcommands.load(REGISTRY, DATA_DIR, SEAM)
        cls.by_name = {c.name: c for c in cls.model.commands}

    def test_every_command_and_parameter_has_a_kind(self):
        self.assertEqual(len(self.model.commands), 494)
        self.assertEqual(sum(not c.in_registry for c in self.model.commands), 34)
        for c in self.model.commands:
            for p in c.params:
                self.assertTrue(p.kind, "%s.%s" % (c.name, p.name))
        # Only the pointer arrays of the acceleration-structure builds are not carried: those
        # commands are refused, by their rows or for the parameter.
        builds = ["vkBuildAccelerationStructuresKHR", "vkCmdBuildAccelerationStructuresIndirectKHR",
                  "vkCmdBuildAccelerationStructuresKHR"]
        unsupported = [c.name for c in self.model.commands if c.unsupported]
        self.assertLessEqual(set(unsupported), set(builds))
        for name in builds:
            c = self.by_name[name]
            self.assertTrue(c.unsupported or c.row.refusal == "hostonly", name)

    def test_an_alias_keeps_its_name_and_takes_its_targets_parameters(self):
        alias = self.by_name["vkCmdDrawIndirectCountKHR"]
        target = self.by_name["vkCmdDrawIndirectCount"]
        self.assertEqual(alias.alias_of, "vkCmdDrawIndirectCount")
        self.assertEqual([(p.name, p.kind) for p in alias.params],
                         [(p.name, p.kind) for p in target.params])
        self.assertNotEqual(alias.opcode, target.opcode)
        # A 1.3 core target whose structures the codecs carry under their extension names.
        copy = params(self.model, "vkCmdCopyBuffer2KHR")["pCopyBufferInfo"]
        self.assertEqual((copy.kind, copy.codec), ("struct", "VkCopyBufferInfo2KHR"))

    def test_markers_follow_optional_and_noautovalidity(self):
        cases = [
            ("vkCmdBindVertexBuffers2EXT", {"pBuffers": True, "pOffsets": False,
                                            "pSizes": True, "pStrides": True}),
            ("vkFreeCommandBuffers", {"pCommandBuffers": True}),
            ("vkFreeDescriptorSets", {"pDescriptorSets": True}),
            ("vkCmdSetColorWriteEnableEXT", {"pColorWriteEnables": False}),
            ("vkGetCalibratedTimestampsEXT", {"pTimestampInfos": False, "pTimestamps": False}),
            ("vkEnumeratePhysicalDevices", {"pPhysicalDeviceCount": True,
                                            "pPhysicalDevices": True}),
            ("vkGetMemoryHostPointerPropertiesEXT", {"pHostPointer": True}),
        ]
        for name, markers in cases:
            ps = params(self.model, name)
            for pname, marker in markers.items():
                self.assertEqual(ps[pname].marker, marker, "%s.%s" % (name, pname))

    def test_wire_kinds(self):
        cases = [
            ("vkCreateGraphicsPipelines", "pAllocator", "allocator"),
            ("vkCreateGraphicsPipelines", "pCreateInfos", "struct"),
            ("vkCreateGraphicsPipelines", "pPipelines", "out_handles"),
            ("vkCmdSetBlendConstants", "blendConstants", "fixed"),
            ("vkEnumerateInstanceExtensionProperties", "pLayerName", "optstring"),
            ("vkGetInstanceProcAddr", "pName", "string"),
            ("vkGetQueryPoolResults", "dataSize", "size_t"),
            ("vkGetQueryPoolResults", "pData", "out_opaque"),
            ("vkGetPipelineCacheData", "pDataSize", "out_scalars"),
            ("vkQueueFlushCommandsBRONTEL", "pData", "opaque"),
            ("vkUpdateDescriptorSetWithTemplate", "pData", "byte"),
            ("vkMapMemory", "ppData", "out_pointer"),
            ("vkGetPhysicalDeviceProperties", "pProperties", "out_struct"),
            ("vkCmdPushConstants", "pValues", "opaque"),
            ("vkSetPrivateDataEXT", "privateDataSlot", "be64"),
            ("vkGetPhysicalDeviceWin32PresentationSupportKHR", "physicalDevice", "dispatch"),
        ]
        for name, pname, kind in cases:
            self.assertEqual(params(self.model, name)[pname].kind, kind, "%s.%s" % (name, pname))
        # Counts: a count pointer, a member of an earlier structure, a scalar.
        self.assertIn("*pPropertyCount",
                      params(self.model, "vkEnumerateDeviceExtensionProperties")["pProperties"].count)
        self.assertIn("pAllocateInfo->commandBufferCount",
                      params(self.model, "vkAllocateCommandBuffers")["pCommandBuffers"].count)
        self.assertIn("dataSize", params(self.model, "vkGetQueryPoolResults")["pData"].count)

    def test_every_command_needs_its_row(self):
        # A command of another system's platform is refused here.
        self.assertEqual(self.by_name["vkGetMemoryWin32HandleKHR"].row.refusal, "hostonly")
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            shutil.copytree(DATA_DIR, data)
            path = os.path.join(data, "vk_decoder.txt")
            with open(path, encoding="utf-8") as f:
                kept = [line for line in f if not line.startswith("cmd vkCmdDraw ")]
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(kept)
            with self.assertRaises(SystemExit) as raised:
                vkcommands.load(REGISTRY, data, SEAM)
            self.assertIn("vkCmdDraw: no decoder row", str(raised.exception))


class RowsOverride(unittest.TestCase):
    def test_a_rows_encodings_lengths_and_caps_hold(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            shutil.copytree(DATA_DIR, data)
            overridden = ("vkCmdSetLineStippleEXT", "vkCmdPushConstants",
                          "vkGetMemoryHostPointerPropertiesEXT", "vkCreateEvent",
                          "vkCmdBindVertexBuffers", "vkAllocateCommandBuffers")
            path = os.path.join(data, "vk_decoder.txt")
            with open(path, encoding="utf-8") as f:
                kept = [line for line in f
                        if not (line.startswith("cmd ") and line.split()[1] in overridden)]
            with open(path, "w", encoding="utf-8") as f:
                f.writelines(kept)
            with open(path, "a", encoding="utf-8") as f:
                f.write("cmd vkCmdSetLineStippleEXT 18.160 host enc=lineStipplePattern:u16\n")
                f.write("cmd vkCmdPushConstants 18.150 host cap=pValues:256\n")
                f.write("cmd vkGetMemoryHostPointerPropertiesEXT 18.123 host "
                        "enc=pHostPointer:markerbyte refuse=hostonly\n")
                f.write("cmd vkCreateEvent 18.132 host box=create rec=create\n")
                f.write("cmd vkCmdBindVertexBuffers 18.150 host enc=pBuffers:be64 "
                        "len=pOffsets:bindingCount\n")
                f.write("cmd vkAllocateCommandBuffers 18.104 handler "
                        "len=pCommandBuffers:pAllocateInfo.commandBufferCount\n")
            model = vkcommands.load(REGISTRY, data, SEAM)
            self.assertIn("pAllocateInfo->commandBufferCount",
                          params(model, "vkAllocateCommandBuffers")["pCommandBuffers"].count)
            out = os.path.join(tmp, "out")
            subprocess.run([sys.executable, os.path.join(CODEGEN, "gen_vk_decoder.py"),
                            "--registry", REGISTRY, "--data-dir", data, "--seam", SEAM,
                            "--out-dir", out, "--include-prefix", "stream-servers/vulkan"],
                           check=True)
            text = ""
            for n in range(8):
                with open(os.path.join(out, "VkDecoderCases%d.cpp" % n)) as g:
                    text += g.read()

            def case(name):
                start = text.index("decode_%s(VkCommandFrame& f) {" % name)
                return text[start:text.index("\n}\n", start)]
            stipple = case("vkCmdSetLineStippleEXT")
            self.assertIn("static_cast<uint16_t>(in.value<uint16_t>())", stipple)
            bind = case("vkCmdBindVertexBuffers")
            self.assertIn("swapBe64InPlace(&pBuffers[i])", bind)
            self.assertNotIn("unbox_VkBuffer(pBuffers[i])", bind)
            self.assertIn("HostOnly", case("vkGetMemoryHostPointerPropertiesEXT"))
            self.assertIn("n_pValues > 256u) refusal = vkdec::Refusal::OverCap",
                          case("vkCmdPushConstants"))
            self.assertIn("mapHandles_VkEvent", case("vkCreateEvent"))
            self.assertEqual(params(model, "vkCmdSetLineStippleEXT")["lineStipplePattern"].size, 2)
            self.assertEqual(params(model, "vkCmdPushConstants")["pValues"].cap, 256)
            host_pointer = params(model, "vkGetMemoryHostPointerPropertiesEXT")["pHostPointer"]
            self.assertEqual((host_pointer.kind, host_pointer.marker), ("byte", True))
            by_name = {c.name: c for c in model.commands}
            self.assertEqual(by_name["vkGetMemoryHostPointerPropertiesEXT"].row.refusal,
                             "hostonly")
            self.assertEqual(by_name["vkCreateEvent"].row.boxing, "create")


class Generator(unittest.TestCase):
    def test_one_case_per_command_and_both_tables(self):
        with tempfile.TemporaryDirectory() as out:
            subprocess.run([sys.executable, os.path.join(CODEGEN, "gen_vk_decoder.py"),
                            "--registry", REGISTRY, "--data-dir", DATA_DIR, "--seam", SEAM,
                            "--out-dir", out, "--include-prefix", "stream-servers/vulkan"],
                           check=True)
            cases = 0
            for n in range(8):
                with open(os.path.join(out, "VkDecoderCases%d.cpp" % n)) as f:
                    text = f.read()
                defined = re.findall(r"^VkCommandOutcome decode_\w+\(VkCommandFrame& f\) \{",
                                     text, re.M)
                self.assertGreater(len(defined), 0, n)
                cases += len(defined)
            self.assertEqual(cases, 494)
            with open(os.path.join(out, "VkDecoderLookup.cpp")) as f:
                lookup = f.read()
            self.assertIn("kConsecutive[341]", lookup)
            self.assertIn("kSparse[178]", lookup)
            self.assertEqual(lookup.count("{%d, nullptr, nullptr}" % 20187), 1)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
