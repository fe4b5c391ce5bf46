#!/usr/bin/env python3
"""Checks codegen/data/rendercontrol.txt against the renderControl command table: the opcode
range, the replies, the pointer arguments and the worked layouts, with counts taken by hand."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import decoder_data  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "rendercontrol.txt")


def fixed_bytes(cmd):
    """Argument bytes without the input pointers' contents."""
    size = 0
    for f in cmd.fields:
        size += decoder_data.SCALARS[f.kind][1] if f.kind in decoder_data.SCALARS else \
            (8 if f.kind == "dma" else 4)
    return size


class RenderControlData(unittest.TestCase):
    def setUp(self):
        self.cmds = decoder_data.read_commands(DATA)
        self.by_name = {c.name: c for c in self.cmds}

    def test_range(self):
        self.assertEqual(len(self.cmds), 70)
        self.assertEqual(self.cmds[0].opcode, 10000)
        self.assertEqual(self.cmds[-1].opcode, 10069)
        self.assertEqual(len(self.by_name), 70)
        for opcode, name in [(10000, "rcGetRendererVersion"), (10017, "rcMakeCurrent"),
                             (10028, "rcSelectChecksumHelper"), (10034, "rcUpdateColorBufferDMA"),
                             (10048, "rcCreateColorBufferWithHandle"),
                             (10064, "rcReadColorBufferDMA"), (10068, "rcSetProcessMetadata"),
                             (10069, "rcGetHostExtensionsString")]:
            self.assertEqual(self.cmds[opcode - 10000].name, name)

    def test_replies(self):
        no_reply = [c.opcode for c in self.cmds if not c.has_reply]
        self.assertEqual(no_reply, [10009, 10011, 10013, 10014, 10015, 10018, 10019, 10020, 10021,
                                    10028, 10031, 10033, 10036, 10048, 10050, 10055, 10056,
                                    10057, 10058, 10059, 10061, 10068])
        outputs_only = [c.name for c in self.cmds if c.outputs and not c.result]
        self.assertEqual(outputs_only, ["rcReadColorBuffer", "rcCreateSyncKHR",
                                        "rcReadColorBufferYUV"])
        self.assertEqual(sum(1 for c in self.cmds if c.result), 45)

    def test_pointers(self):
        self.assertEqual(sum(len(c.outputs) for c in self.cmds), 19)
        self.assertEqual(sum(1 for c in self.cmds for f in c.fields if f.kind == "in"), 9)
        self.assertEqual([c.name for c in self.cmds if "dma" in c.flags],
                         ["rcUpdateColorBufferDMA", "rcReadColorBufferDMA"])
        sync = self.by_name["rcCreateSyncKHR"]
        self.assertEqual([f.rules.get("fixed") for f in sync.outputs], ["8", "8"])
        self.assertTrue(self.by_name["rcChooseConfig"].field("configs").null_when_empty)
        self.assertEqual(sum(1 for c in self.cmds for f in c.fields if f.null_when_empty), 1)

    def test_worked_layouts(self):
        self.assertEqual(8 + fixed_bytes(self.by_name["rcMakeCurrent"]), 20)
        self.assertEqual(8 + fixed_bytes(self.by_name["rcClientWaitSyncKHR"]), 28)
        for name in ("rcUpdateColorBufferDMA", "rcReadColorBufferDMA"):
            self.assertEqual(8 + fixed_bytes(self.by_name[name]), 48)
        self.assertEqual(8 + fixed_bytes(self.by_name["rcChooseConfig"]), 24)
        self.assertEqual(8 + fixed_bytes(self.by_name["rcSetProcessMetadata"]) + 13 + 5, 38)
        self.assertEqual(8 + fixed_bytes(self.by_name["rcGetRendererVersion"]), 8)


if __name__ == "__main__":
    unittest.main()
