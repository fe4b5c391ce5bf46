#!/usr/bin/env python3
"""Checks the decoder's per-command rows (the `cmd` lines of codegen/data/vk_decoder.txt),
counted from the rows: one row per opcode and none more, the size of every family, the
sub-decoder's commands, the create-mapping creates, the early sequence steps, the snapshot
recorder's kinds, that every command is declared by vk.xml or by a signature line, that every
handler row names a handler the decoder state declares, and that the encodings, length rules
and caps name parameters of their commands. The opcode numbers themselves (ranges, holes, the
digest rule) are checked by test_vk_opcodes_data.py."""

import argparse
import os
import re
import sys
import tempfile
import unittest
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))

import gen_vk_decoder_state  # noqa: E402
import khronos  # noqa: E402
import vk_dispatch_data  # noqa: E402
from vkcodec import decoder_rows, opcodes  # noqa: E402

DATA_DIR = os.path.join(ROOT, "codegen", "data")
ROWS = os.path.join(DATA_DIR, "vk_decoder.txt")
SEAM = os.path.join(ROOT, "stream-servers", "vulkan", "VkEmulationSeam.h")
REGISTRY = "/usr/share/vulkan/registry/vk.xml"

# The family sizes, in family order.
FAMILY_SIZES = [14, 19, 39, 7, 20, 14, 9, 16, 26, 9, 31, 4, 2, 9, 9, 21, 25, 70, 21, 78, 51]

# The creates whose host handles the create mapping boxes. Buffer views are created and
# destroyed by the decoder state's handlers instead, which record them: texel-buffer descriptor
# writes are checked against that record, so views made past it could never be written.
# The decoder state boxes query pools itself: it keeps each pool's query count with it, to which
# the commands naming a range of its queries are held.
BOXED_BY_HANDLER_INSTEAD = {"vkCreateBufferView", "vkCreateQueryPool"}
CREATE_MAPPING = {
    "vkCreateEvent", "vkCreateQueryPool", "vkCreateBufferView", "vkCreateComputePipelines",
    "vkCreatePipelineLayout", "vkCreateSwapchainKHR", "vkCreateDisplayModeKHR",
    "vkCreateDebugReportCallbackEXT", "vkCreateDebugUtilsMessengerEXT",
    "vkCreateValidationCacheEXT", "vkCreateAccelerationStructureKHR",
    "vkCreateAccelerationStructureNV", "vkCreateIndirectCommandsLayoutNV",
}
# Creates whose handles would otherwise reach the guest as the driver's values, which no later
# unbox could resolve: boxed by the create mapping too.
CREATE_MAPPING |= {
    "vkCreateRayTracingPipelinesNV", "vkCreateRayTracingPipelinesKHR",
    "vkCreateHeadlessSurfaceEXT", "vkCreateDisplayPlaneSurfaceKHR",
    "vkCreateSharedSwapchainsKHR", "vkRegisterDeviceEventEXT", "vkRegisterDisplayEventEXT",
}

EARLY = {"vkQueueFlushCommandsBRONTEL", "vkQueueWaitIdle", "vkDeviceWaitIdle", "vkWaitForFences",
         "vkWaitSemaphores", "vkWaitSemaphoresKHR"}

# The command-buffer commands of the sub-decoder; the rest of its cases are the two recording
# families.
SUB_COMMAND_BUFFER = {
    "vkBeginCommandBuffer", "vkEndCommandBuffer", "vkResetCommandBuffer",
    "vkBeginCommandBufferAsyncBRONTEL", "vkEndCommandBufferAsyncBRONTEL",
    "vkResetCommandBufferAsyncBRONTEL", "vkCommandBufferHostSyncBRONTEL",
}
SUB_HANDLERS = SUB_COMMAND_BUFFER | {
    "vkCmdBindPipeline", "vkCmdBindDescriptorSets", "vkCmdCopyImage", "vkCmdCopyBufferToImage",
    "vkCmdCopyImageToBuffer", "vkCmdPipelineBarrier", "vkCmdCopyQueryPoolResults",
    "vkCmdExecuteCommands",
    # Checked against the buffers and images the decoder state tracks (the driver does not
    # bound them), refused on emulated images (the version-2 forms), or given an opaque marker.
    "vkCmdCopyBuffer", "vkCmdUpdateBuffer", "vkCmdFillBuffer", "vkCmdDrawIndirect",
    "vkCmdDrawIndexedIndirect", "vkCmdDispatchIndirect", "vkCmdDrawIndirectCount",
    "vkCmdDrawIndexedIndirectCount", "vkCmdDrawIndirectCountKHR",
    "vkCmdDrawIndexedIndirectCountKHR", "vkCmdDrawIndirectCountAMD",
    "vkCmdDrawIndexedIndirectCountAMD", "vkCmdClearColorImage",
    "vkCmdClearDepthStencilImage", "vkCmdBlitImage", "vkCmdResolveImage", "vkCmdCopyImage2KHR",
    "vkCmdCopyBufferToImage2KHR", "vkCmdCopyImageToBuffer2KHR", "vkCmdPipelineBarrier2KHR",
    "vkCmdSetCheckpointNV",
}

# The snapshot recorder's kinds: 43 creates (they add handles and keep the command's bytes),
# 1 modification (vkMapMemoryIntoAddressSpaceBRONTEL), 36 destroys, and 414 that record nothing.
# Among the 414, the memory binds are filed with the object they bind, so that a restored
# buffer or image is bound again before its first use.
RECORDER_COUNTS = {"create": 43, "modify": 1, "destroy": 36, "none": 408, "bind": 6}
BINDS = {"vkBindBufferMemory", "vkBindImageMemory", "vkBindBufferMemory2", "vkBindImageMemory2",
         "vkBindBufferMemory2KHR", "vkBindImageMemory2KHR"}

METAL = {"vkGetMTLDeviceMVK", "vkSetMTLTextureMVK", "vkGetMTLTextureMVK", "vkGetMTLBufferMVK",
         "vkUseIOSurfaceMVK", "vkGetIOSurfaceMVK"}

# Refused beside the Win32 and Metal commands: fds, DRM descriptors and host pointers in either
# direction; outputs that are host addresses; and commands whose packets lack what the driver
# reads (one byte of template data, acceleration-structure builds without their ranges, a kernel
# launch without its parameters).
REFUSED_ON_LINUX = {
    "vkGetMemoryFdKHR", "vkGetMemoryFdPropertiesKHR", "vkImportFenceFdKHR", "vkGetFenceFdKHR",
    "vkAcquireDrmDisplayEXT", "vkGetDrmDisplayEXT", "vkGetMemoryHostPointerPropertiesEXT",
    "vkGetMemoryRemoteAddressNV", "vkGetQueueCheckpointDataNV", "vkGetQueueCheckpointData2NV",
    "vkUpdateDescriptorSetWithTemplate", "vkUpdateDescriptorSetWithTemplateKHR",
    "vkCmdPushDescriptorSetWithTemplateKHR", "vkBuildAccelerationStructuresKHR",
    "vkCmdBuildAccelerationStructuresKHR", "vkCmdBuildAccelerationStructuresIndirectKHR",
    "vkCmdCuLaunchKernelNVX",
}
# Queries that would hand the guest the driver's swapchain images, displays or display modes,
# which no create boxes.
REFUSED_ON_LINUX |= {
    "vkGetSwapchainImagesKHR", "vkGetDisplayPlaneSupportedDisplaysKHR",
    "vkGetPhysicalDeviceDisplayPropertiesKHR", "vkGetPhysicalDeviceDisplayPlanePropertiesKHR",
    "vkGetDisplayModePropertiesKHR", "vkGetPhysicalDeviceDisplayProperties2KHR",
    "vkGetPhysicalDeviceDisplayPlaneProperties2KHR", "vkGetDisplayModeProperties2KHR",
    # Its create info carries a module the driver would get as the guest's id.
    "vkCreateCuFunctionNVX",
}


def parameter_names(cmd):
    return [p.name for p in cmd.params]


class DecoderRows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = decoder_rows.load(ROWS)
        cls.by_name = {r.name: r for r in cls.rows}
        cls.opcodes = opcodes.load(os.path.join(DATA_DIR, "vk_opcodes.txt"))
        cls.registry = khronos.VkRegistry(REGISTRY)
        cls.signatures = vk_dispatch_data.load(os.path.join(DATA_DIR, "vk_dispatch.txt")).signatures
        cls.declared = {}   # handler -> [its parameter declarations], one list per overload
        with open(SEAM, encoding="utf-8") as f:
            for m in re.finditer(r"\bon_(vk\w+)\s*\(([^)]*)\)", f.read()):
                cls.declared.setdefault(m.group(1), []).append(
                    [" ".join(p.split()) for p in m.group(2).split(",")])
        cls.listed = {c for c, _, _ in gen_vk_decoder_state.read_data(ROWS)}

    def names_where(self, test):
        return {r.name for r in self.rows if test(r)}

    def declaration(self, name):
        if name in self.signatures:
            return khronos.parse_signature(name, self.signatures[name])
        return self.registry.command(name)

    def test_one_row_per_opcode(self):
        sequential = {o.name for o in self.opcodes.sequential}
        derived = {o.name for o in self.opcodes.derived}
        names = [r.name for r in self.rows]
        self.assertEqual(494, len(names))
        self.assertEqual(len(names), len(set(names)))
        self.assertEqual((316, 178), (len(sequential & set(names)), len(derived & set(names))))
        self.assertEqual(sequential | derived, set(names))

    def test_family_sizes(self):
        counted = Counter(r.family for r in self.rows)
        self.assertEqual(decoder_rows.FAMILIES, dict(counted))
        self.assertEqual(FAMILY_SIZES, [counted[f] for f in sorted(counted, key=float)])

    def test_sub_decoder_cases(self):
        sub = self.names_where(lambda r: r.sub)
        self.assertEqual(155, len(sub))
        self.assertEqual(SUB_COMMAND_BUFFER | self.names_where(
            lambda r: r.family in ("18.150", "18.160")), sub)
        self.assertEqual(SUB_HANDLERS, self.names_where(lambda r: r.sub == "handler"))
        # The one command that the sub-decoder hands to the decoder state while the packet
        # stream calls the driver.
        self.assertEqual({"vkCmdCopyQueryPoolResults"}, self.names_where(
            lambda r: r.sub == "handler" and r.execution != "handler"))

    def test_boxing(self):
        self.assertEqual(CREATE_MAPPING - BOXED_BY_HANDLER_INSTEAD,
                         self.names_where(lambda r: r.boxing == "create"))
        by_name = {r.name: r for r in self.rows}
        for name in BOXED_BY_HANDLER_INSTEAD:
            self.assertEqual(("handler", "handler"),
                             (by_name[name].execution, by_name[name].boxing))
        for r in self.rows:
            with self.subTest(r.name):
                if r.boxing == "create":
                    self.assertEqual("host", r.execution)
                if r.boxing == "handler":
                    self.assertEqual("handler", r.execution)

    def test_early_sequence_steps(self):
        self.assertEqual(EARLY, self.names_where(lambda r: r.early))

    def test_recorder_kinds(self):
        self.assertEqual(RECORDER_COUNTS, dict(Counter(r.recorder for r in self.rows)))
        self.assertEqual(BINDS, self.names_where(lambda r: r.recorder == "bind"))
        self.assertEqual({"vkMapMemoryIntoAddressSpaceBRONTEL"},
                         self.names_where(lambda r: r.recorder == "modify"))
        # A destroy the recorder sees is also a box that leaves the registry, and the reverse.
        self.assertEqual(self.names_where(lambda r: r.recorder == "destroy"),
                         self.names_where(lambda r: r.removal != "none"))
        self.assertEqual({"vkDestroyPipelineLayout"},
                         self.names_where(lambda r: r.removal == "delayed"))

    def test_names_come_from_the_registry_or_a_signature(self):
        names = {r.name for r in self.rows}
        in_registry = {n for n in names if self.registry.knows(n)}
        self.assertEqual(460, len(in_registry))
        self.assertEqual(80, len({n for n in in_registry if n in self.registry.aliases}))
        self.assertEqual(34, len(self.signatures))
        self.assertEqual(names - in_registry, set(self.signatures))
        self.assertFalse(in_registry & set(self.signatures))

    def test_handler_rows_name_declared_handlers(self):
        for r in self.rows:
            if r.execution == "handler":
                with self.subTest(r.name):
                    self.assertTrue(r.name in self.declared or r.name in self.listed,
                                    "no on_%s" % r.name)
            else:
                self.assertFalse(r.handler_args, r.name)

    def test_handler_arguments_match_the_declarations(self):
        # The decoder pool, the command's parameters, then the extra arguments of the row.
        extra = {"context": "const VkDecoderContext& context",
                 "logger": "cindra::ApiStreamLogger"}
        for r in self.rows:
            if r.execution != "handler" or r.name not in self.declared:
                continue
            n = len(self.declaration(r.name).params)
            with self.subTest(r.name):
                for params in self.declared[r.name]:
                    self.assertTrue(params[0].startswith("Pool*"), params[0])
                    self.assertEqual(1 + n + len(r.handler_args), len(params), params)
                    for arg, decl in zip(r.handler_args, params[1 + n:]):
                        self.assertTrue(decl.startswith(extra[arg]), decl)

    def test_keys_name_parameters(self):
        for r in self.rows:
            cmd = self.declaration(r.name)
            params = parameter_names(cmd)
            with self.subTest(r.name):
                for key in (*r.encodings, *r.lengths, *r.caps):
                    self.assertIn(key, params)
                for count in r.lengths.values():
                    if not count.isdigit():
                        self.assertIn(re.split(r"->|\.", count)[0], params)
                # Every length rule has its cap.
                self.assertLessEqual(set(r.lengths), set(r.caps))
                for cap in r.caps.values():
                    self.assertGreater(cap, 0)

    def test_asynchronous_rows(self):
        asynchronous = self.names_where(lambda r: r.asynchronous)
        self.assertTrue(asynchronous)
        for name in asynchronous:
            r = self.by_name[name]
            self.assertEqual("none", r.reply, name)
            self.assertEqual("void", self.declaration(name).return_type, name)
        for name in self.names_where(lambda r: name_is_async_form(r.name)):
            self.assertIn(name, asynchronous)

    def test_host_only_refusals(self):
        refused = self.names_where(lambda r: r.refusal == "hostonly")
        win32 = {r.name for r in self.rows if self.registry.platforms.get(r.name) == "win32"}
        self.assertEqual(15, len(win32))
        self.assertEqual(win32 | METAL | REFUSED_ON_LINUX, refused)
        # Nothing the decoder state handles is refused as a whole.
        self.assertFalse(refused & self.names_where(lambda r: r.execution == "handler"))

    def test_malformed_rows_are_refused(self):
        cases = [
            ("unknown family", "cmd vkCmdDraw 18.999 host"),
            ("unknown execution", "cmd vkCmdDraw 18.150 driver"),
            ("unknown field", "cmd vkCmdDraw 18.150 host fast"),
            ("args on a host row", "cmd vkCmdDraw 18.150 host args=context"),
            ("asynchronous with a reply", "cmd vkQueueWaitIdleAsyncBRONTEL 18.130 handler async"),
            ("cap not a number", "cmd vkCmdUpdateBuffer 18.150 host cap=pData:lots"),
            ("unknown encoding", "cmd vkCmdSetLineStippleEXT 18.160 host enc=lineStipplePattern:u8"),
            ("row twice", "cmd vkCmdDraw 18.150 host\ncmd vkCmdDraw 18.150 host"),
        ]
        for what, text in cases:
            with self.subTest(what), tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
                f.write(text + "\n")
                f.flush()
                with self.assertRaises(ValueError):
                    decoder_rows.load(f.name)


def name_is_async_form(name):
    return "Async" in name


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--registry", default=REGISTRY)
    args, rest = parser.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
