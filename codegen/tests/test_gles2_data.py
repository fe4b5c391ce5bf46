#!/usr/bin/env python3
"""Checks codegen/data/gles2.txt: the command and entry counts, the table positions, the
replies, and every standard command's layout against its GLES signature in the Khronos
registry (directions by const, except the commands listed here by hand)."""

import argparse
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import decoder_data  # noqa: E402
import khronos  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "gles2.txt")
REGISTRY = "/usr/share/khronos-api/gl.xml"

# Standard commands whose every pointer travels as an input whatever its const.
IN_ONLY = set("""
glGetVertexAttribPointerv glGetProgramBinaryOES glGetPerfMonitorGroupsAMD
glGetPerfMonitorCountersAMD glGetPerfMonitorGroupStringAMD glGetPerfMonitorCounterStringAMD
glGetPerfMonitorCounterInfoAMD glGenPerfMonitorsAMD glDeletePerfMonitorsAMD
glSelectPerfMonitorCountersAMD glGetPerfMonitorCounterDataAMD glGenFencesNV glGetFenceivNV
glGetDriverControlsQCOM glGetDriverControlStringQCOM glExtGetTexturesQCOM glExtGetBuffersQCOM
glExtGetRenderbuffersQCOM glExtGetFramebuffersQCOM glExtGetTexLevelParameterivQCOM
glExtGetTexSubImageQCOM glExtGetBufferPointervQCOM glExtGetShadersQCOM glExtGetProgramsQCOM
glExtGetProgramBinarySourceQCOM glGetBufferParameteri64v glGetBufferPointerv
glGetUniformIndices glGetSynciv""".split())

# Pointers handed over as null when their count is 0.
NULL_WHEN_EMPTY = {
    "glBufferData": {"data"}, "glBufferSubData": {"data"}, "glCompressedTexImage2D": {"data"},
    "glCompressedTexSubImage2D": {"data"}, "glTexImage2D": {"pixels"},
    "glTexSubImage2D": {"pixels"}, "glTexImage3DOES": {"pixels"},
    "glTexSubImage3DOES": {"pixels"}, "glCompressedTexImage3DOES": {"data"},
    "glCompressedTexSubImage3DOES": {"data"}, "glTexImage3D": {"pixels"},
    "glTexSubImage3D": {"pixels"}, "glCompressedTexImage3D": {"data"},
    "glCompressedTexSubImage3D": {"data"},
    "glGetActiveAttrib": {"length", "size", "type", "name"},
    "glGetActiveUniform": {"length", "size", "type", "name"},
    "glGetAttachedShaders": {"count"}, "glGetProgramInfoLog": {"length"},
    "glGetShaderInfoLog": {"length"}, "glGetShaderSource": {"length"},
    "glGetActiveUniformBlockName": {"length", "uniformBlockName"},
    "glGetTransformFeedbackVarying": {"length", "type", "name"},
    "glGetProgramBinary": {"length"}, "glGetProgramPipelineInfoLog": {"length"},
    "glGetProgramResourceiv": {"length"}, "glGetProgramResourceName": {"length"},
}

DROPPED_RESULTS = {"glGetString", "glMapBufferOES", "glMapBufferRange", "glGetStringi"}


def covered(cmd):
    """Header and fields, without the inputs' bytes."""
    return 8 + sum(f.wire_bytes for f in cmd.fields)


def offsets(cmd):
    """Where each field starts in the packet."""
    out, at = {}, 8
    for f in cmd.fields:
        out[f.name] = at
        at += f.wire_bytes
    return out


class Gles2Data(unittest.TestCase):
    registry = None

    def setUp(self):
        self.cmds = decoder_data.read_gl_commands(DATA)
        self.by_name = {c.name: c for c in self.cmds}

    def test_counts(self):
        self.assertEqual(len(self.cmds), 439)
        self.assertEqual((self.cmds[0].opcode, self.cmds[-1].opcode), (2048, 2486))
        self.assertEqual(len(self.by_name), 439)
        companions = [c for c in self.cmds if c.has_companion]
        self.assertEqual(len(companions), 111)
        self.assertEqual(len([c for c in companions if c.opcode <= 2255]), 37)
        self.assertEqual(len([c for c in companions if c.opcode >= 2256]), 74)
        self.assertEqual(sum(2 if c.has_companion else 1 for c in self.cmds), 550)
        own = [c.name for c in self.cmds if c.target == "own"]
        self.assertEqual(len(own), 44)
        self.assertEqual({c.name: c.redirect for c in self.cmds if c.target == "redirect"},
                         {"glUnmapBufferAsyncQUARN": "glUnmapBufferQUARN",
                          "glFlushMappedBufferRangeQUARN2": "glFlushMappedBufferRangeQUARN"})
        self.assertEqual({c.name for c in self.cmds if c.target == "own-entry"},
                         {"glDrawRangeElementsDataQUARN", "glDrawRangeElementsOffsetQUARN"})
        # Every own command but the two plain draws has a handler, its own or another's.
        own_names = {c.name for c in self.cmds if self.registry.command(c.name) is None}
        self.assertEqual(len(own_names), 50)
        self.assertEqual({c.name for c in self.cmds if c.name in own_names and
                          c.target == "plain"},
                         {"glDrawArraysNullQUARN", "glDrawElementsNullQUARN"})

    def test_replies(self):
        replying = [c for c in self.cmds if c.has_reply]
        self.assertEqual(len(replying), 109)
        self.assertEqual(len([c for c in replying if c.outputs]), 68)
        results = [c.result_bytes for c in replying if c.reply_result]
        self.assertEqual((len(results), results.count(1), results.count(4), results.count(8)),
                         (41, 22, 16, 3))
        for c in self.cmds:
            self.assertFalse(c.outputs and c.reply_result, c.name)
        self.assertEqual({c.name for c in self.cmds if c.result == "ptr"}, DROPPED_RESULTS)
        for name in ("glGetString", "glUnmapBufferAsyncQUARN", "glMapBufferRangeDMA",
                     "glGetSynciv", "glGetVertexAttribPointerv"):
            self.assertFalse(self.by_name[name].has_reply, name)
        for name, width in [("glFenceSync", 8), ("glFenceSyncQUARN", 8), ("glClientWaitSync", 4),
                            ("glIsSync", 1), ("glMapBufferRangeDirect", 8),
                            ("glFinishRoundTrip", 4), ("glIsEnablediEXT", 1)]:
            self.assertEqual(self.by_name[name].result_bytes, width, name)

    def test_positions(self):
        pos = {c.name: c.position for c in self.cmds}
        self.assertEqual(pos["glActiveTexture"], 0)
        self.assertEqual(pos["glAttachShader"], 1)
        self.assertEqual(pos["glBindAttribLocation"], 3)
        self.assertEqual(pos["glBindBuffer"], 5)
        self.assertEqual(pos["glIsEnablediEXT"], 548)
        self.assertTrue(self.by_name["glIsEnablediEXT"].has_companion)

    def test_worked_layouts(self):
        at = offsets(self.by_name["glVertexAttribPointer"])
        self.assertEqual((at["stride"], at["pointer"]), (21, 25))
        c = self.by_name["glUnmapBufferDirect"]
        at = offsets(c)
        self.assertEqual((at["paddr"], at["guest_ptr"], at["out_res"], covered(c)),
                         (24, 32, 40, 44))
        at = offsets(self.by_name["glClientWaitSyncQUARN"])
        self.assertEqual((at["wait_on"], at["flags"], at["timeout"]), (8, 16, 20))
        for name, length in [("glDepthMask", 9), ("glColorMask", 12), ("glColorMaskiEXT", 16),
                             ("glClientWaitSync", 28), ("glClientWaitSyncQUARN", 28),
                             ("glMapBufferRangeDMA", 32), ("glMapBufferRangeDirect", 32),
                             ("glVertexAttribPointerOffset", 29), ("glFinishRoundTrip", 8)]:
            self.assertEqual(covered(self.by_name[name]), length, name)
        self.assertEqual(covered(self.by_name["glBufferData"]), 24)

    def test_special_targets_and_refusals(self):
        refused = {c.name for c in self.cmds if "refuse" in c.flags}
        self.assertEqual(refused, {"glShaderSource", "glGetUniformIndices",
                                   "glTransformFeedbackVaryings", "glCreateShaderProgramv"})
        for c in self.cmds:
            if c.target == "redirect":
                served = self.by_name[c.redirect]
                self.assertEqual([f.ctype for f in c.fields], [f.ctype for f in served.fields])

    def test_pointers_are_bounded(self):
        # Every output pointer the entry writes without a count of its own is a scratch area or
        # has a rule tying it to its arguments.
        for c in self.cmds:
            for f in c.fields:
                if f.is_pointer:
                    self.assertTrue(set(f.rules) & decoder_data.GL_BOUNDING_RULES,
                                    (c.name, f.name))

    def test_against_registry(self):
        for c in self.cmds:
            reg = self.registry.command(c.name)
            if reg is None:
                continue
            self.assertEqual([p.name for p in reg.params], [f.name for f in c.fields], c.name)
            for p, f in zip(reg.params, c.fields):
                ctype = re.sub(r"\s*\*\s*", "*", p.decl[: len(p.decl) - len(p.name)].strip())
                self.assertEqual(ctype, f.ctype, (c.name, p.name))
                if f.is_pointer:
                    expected = "in" if ctype.startswith("const") or c.name in IN_ONLY else "out"
                    self.assertEqual(f.kind, expected, (c.name, p.name))
                    self.assertEqual(f.null_when_empty,
                                     p.name in NULL_WHEN_EMPTY.get(c.name, ()),
                                     (c.name, p.name))
            ret = reg.return_type.replace(" ", "")
            if c.name in DROPPED_RESULTS:
                self.assertEqual(c.result, "ptr")
            else:
                self.assertEqual(c.result, None if ret == "void" else ret, c.name)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    Gles2Data.registry = khronos.Registry(args.registry)
    unittest.main(argv=[sys.argv[0]] + rest)
