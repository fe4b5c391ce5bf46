#!/usr/bin/env python3
"""Checks codegen/data/vk_opcodes.txt: 316 consecutive opcodes from 20000 with their 25
unassigned numbers, 178 derived opcodes in ascending order with the five fixed ones, the rows
that place each run, and that the commands are exactly the function table's."""

import hashlib
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import vk_dispatch_data  # noqa: E402
from vkcodec import opcodes  # noqa: E402

DATA_DIR = os.path.join(os.path.dirname(HERE), "data")

UNASSIGNED = ([*range(20187, 20196), 20267, *range(20270, 20279), 20281, 20282, 20292, 20293,
               20305, 20306])

FIXED = {
    "vkCollectDescriptorPoolIdsBRONTEL": 213659202,
    "vkQueueSignalReleaseImageTAVOROAsyncBRONTEL": 243985229,
    "vkQueueCommitDescriptorSetUpdatesBRONTEL": 267932433,
    "vkGetLinearImageLayout2BRONTEL": 282325414,
    "vkQueueFlushCommandsFromAuxMemoryBRONTEL": 290633483,
}


def digest_opcode(name):
    return int.from_bytes(hashlib.sha256(name.encode()).digest()[:4], "big") % 10**8 + 2 * 10**8


class OpcodesData(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.table = opcodes.load(os.path.join(DATA_DIR, "vk_opcodes.txt"))
        cls.by_value = {o.value: o.name for o in cls.table.all()}

    def test_counts(self):
        self.assertEqual(316, len(self.table.sequential))
        self.assertEqual(178, len(self.table.derived))
        names = [o.name for o in self.table.all()]
        self.assertEqual(494, len(set(names)))
        self.assertEqual(494, len(self.by_value))

    def test_consecutive_range_and_its_holes(self):
        self.assertEqual((20000, 20340), (self.table.first, self.table.last))
        self.assertEqual(UNASSIGNED, self.table.unassigned)
        values = {o.value for o in self.table.sequential}
        self.assertEqual(set(range(20000, 20341)) - set(UNASSIGNED), values)

    def test_rows(self):
        for value, name in [(20000, "vkCreateInstance"), (20136, "vkCmdExecuteCommands"),
                            (20137, "vkEnumerateInstanceVersion"),
                            (20138, "vkBindBufferMemory2"),
                            (20186, "vkCreateSharedSwapchainsKHR"),
                            (20196, "vkCreateWin32SurfaceKHR"),
                            (20228, "vkCmdEndRenderPass2KHR"),
                            (20246, "vkBindBufferMemory2KHR"),
                            (20317, "vkMapMemoryIntoAddressSpaceBRONTEL"),
                            (20333, "vkGetLinearImageLayoutBRONTEL"),
                            (20340, "vkQueueFlushCommandsBRONTEL"),
                            (200651584, "vkCmdEndRenderingKHR"),
                            (221297834, "vkCmdEndRenderPass2"),
                            (299567883, "vkCmdSetPrimitiveRestartEnableEXT")]:
            self.assertEqual(name, self.by_value.get(value), value)
        # The run of the stream's own commands.
        for value in range(20317, 20334):
            self.assertTrue(self.by_value[value].endswith("BRONTEL"), self.by_value[value])

    def test_derived_values(self):
        derived = self.table.derived
        values = [o.value for o in derived]
        self.assertEqual(sorted(set(values)), values)
        self.assertEqual((200651584, 299567883), (values[0], values[-1]))
        self.assertEqual(FIXED, {o.name: o.value for o in derived if o.fixed})
        for o in derived:
            if o.fixed:
                self.assertNotEqual(digest_opcode(o.name), o.value, o.name)
            else:
                self.assertEqual(digest_opcode(o.name), o.value, o.name)

    def test_commands_are_the_function_tables(self):
        table = vk_dispatch_data.load(os.path.join(DATA_DIR, "vk_dispatch.txt"))
        self.assertEqual(sorted(table.names()), sorted(o.name for o in self.table.all()))

    def test_malformed_files_are_refused(self):
        cases = [
            ("no consecutive range", "derived\nvkCmdEndRenderingKHR\n"),
            ("hole not at the next number",
             "sequential 1\nvkA\nunassigned 3 4\nvkB\nderived\nvkCmdEndRenderingKHR\n"),
            ("ends on a hole",
             "sequential 1\nvkA\nunassigned 2 2\nderived\nvkCmdEndRenderingKHR\n"),
            ("name twice", "sequential 1\nvkA\nvkA\nderived\nvkCmdEndRenderingKHR\n"),
            ("derived out of order",
             "sequential 1\nvkA\nderived\nvkCmdSetPrimitiveRestartEnableEXT\n"
             "vkCmdEndRenderingKHR\n"),
            ("fixed value past the range", "sequential 1\nvkA\nderived\nvkB 300000000\n"),
            ("value in the consecutive range", "sequential 1\nvkA 5\nderived\nvkB 200000000\n"),
            ("no derived range", "sequential 1\nvkA\n"),
        ]
        for what, text in cases:
            with self.subTest(what), tempfile.NamedTemporaryFile("w", suffix=".txt") as f:
                f.write(text)
                f.flush()
                with self.assertRaises(ValueError):
                    opcodes.load(f.name)


if __name__ == "__main__":
    unittest.main()
