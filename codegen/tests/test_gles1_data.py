#!/usr/bin/env python3
"""Checks codegen/data/gles1.txt: the command and entry counts, the table positions, the
replies, the layouts, and every standard command's fields against its GLES signature in the
Khronos registry (directions by const, except the commands listed here by hand)."""

import argparse
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import decoder_data  # noqa: E402
import khronos  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "gles1.txt")
REGISTRY = "/usr/share/khronos-api/gl.xml"

# Standard commands whose every pointer travels from the guest whatever its const.
IN_ONLY = set("""glGetPointerv glGetBufferPointervOES glGetTexGenfvOES glGetTexGenivOES
glGetTexGenxvOES glExtGetBufferPointervQCOM glGenFencesNV glExtGetProgramBinarySourceQCOM""".split())

NULL_WHEN_EMPTY = {"glBufferData", "glBufferSubData", "glCompressedTexImage2D",
                   "glCompressedTexSubImage2D", "glTexImage2D", "glTexSubImage2D"}

COMPANIONS = set("""glDeleteBuffers glDeleteTextures glGenBuffers glGenTextures
glDeleteRenderbuffersOES glGenRenderbuffersOES glDeleteFramebuffersOES glGenFramebuffersOES
glDeleteVertexArraysOES glGenVertexArraysOES""".split())

# Commands the registry has only under another suffix.
TWINS = {"glMultiDrawArraysSUN": "glMultiDrawArraysEXT",
         "glMultiDrawElementsSUN": "glMultiDrawElementsEXT"}


def covered(cmd):
    """Header and fields, without the inputs' bytes."""
    return 8 + sum(f.wire_bytes for f in cmd.fields)


def layout(cmd):
    """The layout column of the command: scalar widths, in, in*, out."""
    out = []
    for f in cmd.fields:
        if f.kind == "in":
            out.append("in*" if f.null_when_empty else "in")
        elif f.kind == "out":
            out.append("out")
        else:
            out.append(str(f.wire_bytes))
    return " ".join(out)


class Gles1Data(unittest.TestCase):
    registry = None

    def setUp(self):
        self.cmds = decoder_data.read_gl_commands(DATA)
        self.by_name = {c.name: c for c in self.cmds}

    def test_counts_and_kinds(self):
        self.assertEqual(len(self.cmds), 293)
        self.assertEqual(len(self.by_name), 293)
        self.assertEqual((self.cmds[0].opcode, self.cmds[-1].opcode), (1024, 1316))
        self.assertEqual(sum(2 if c.has_companion else 1 for c in self.cmds), 303)
        kinds = {}
        for c in self.cmds:
            kinds.setdefault(c.target, set()).add(c.name)
        self.assertEqual(set(kinds), {"plain", "companion", "own"})
        self.assertEqual(len(kinds["plain"]), 265)
        self.assertEqual(kinds["companion"], COMPANIONS)
        self.assertEqual({self.by_name[n].opcode for n in kinds["own"]}, set(range(1168, 1186)))
        self.assertFalse(any(c.flags for c in self.cmds))

    def test_positions(self):
        pos = {c.name: c.position for c in self.cmds}
        self.assertEqual(pos["glAlphaFunc"], 0)
        self.assertEqual((pos["glDeleteBuffers"], pos["glDeleteTextures"]), (59, 61))
        self.assertEqual((pos["glDepthFunc"], pos["glGenBuffers"], pos["glGenTextures"]),
                         (63, 81, 83))
        self.assertEqual(pos["glReadnPixelsEXT"], 302)

    def test_replies(self):
        replying = [c for c in self.cmds if c.has_reply]
        self.assertEqual(len(replying), 60)
        self.assertEqual(len([c for c in replying if c.outputs]), 46)
        with_result = [c for c in replying if c.reply_result]
        self.assertEqual(len(with_result), 15)
        self.assertEqual([c.name for c in replying if c.outputs and c.reply_result],
                         ["glQueryMatrixxOES"])
        self.assertEqual(sorted(c.result_bytes for c in with_result), [1] * 10 + [4] * 5)
        self.assertEqual({c.name for c in self.cmds if c.result == "ptr"},
                         {"glGetString", "glMapBufferOES"})
        for name in ("glGetString", "glMapBufferOES", "glGetPointerv", "glGenFencesNV"):
            self.assertFalse(self.by_name[name].has_reply, name)
        self.assertEqual(self.by_name["glFinishRoundTrip"].result_bytes, 4)

    def test_layouts(self):
        for name, length in [("glDepthMask", 9), ("glSampleCoverage", 13),
                             ("glDrawTexsOES", 18), ("glFrustumf", 32), ("glClear", 12),
                             ("glFinishRoundTrip", 8), ("glColor4ub", 12)]:
            self.assertEqual(covered(self.by_name[name]), length, name)
        for name, expected in [("glBufferData", "4 4 in* 4"), ("glBufferSubData", "4 4 4 in*"),
                               ("glTexImage2D", "4 4 4 4 4 4 4 4 in*"),
                               ("glMultiDrawElementsEXT", "4 in 4 in 4"),
                               ("glExtGetTexturesQCOM", "out 4 out"),
                               ("glGetDriverControlStringQCOM", "4 4 out out"),
                               ("glExtGetProgramBinarySourceQCOM", "4 4 in in"),
                               ("glQueryMatrixxOES", "out out"), ("glReadPixels", "4 4 4 4 4 4 out"),
                               ("glTexCoordPointerData", "4 4 4 4 in 4"),
                               ("glGetCompressedTextureFormats", "4 out")]:
            self.assertEqual(layout(self.by_name[name]), expected, name)

    def test_input_bounds(self):
        # What the entry may read behind an input pointer.
        for names, rule in [("glLoadMatrixf glMultMatrixx glLoadMatrixxOES", ("fixed", "64")),
                            ("glClipPlanef glClipPlanexIMG glClipPlanefOES", ("fixed", "16")),
                            ("glDrawTexsvOES", ("fixed", "10")),
                            ("glDrawTexivOES glDrawTexxvOES glDrawTexfvOES", ("fixed", "20")),
                            ("glDeleteTextures glDeleteFencesNV", ("len", "n*4")),
                            ("glFogfv glLightfv glTexParameterxv glGetPointerv glGenFencesNV",
                             ("scratch", None)),
                            ("glVertexPointer glDrawElements glTexImage2D", ("sized", None))]:
            for name in names.split():
                f = [f for f in self.by_name[name].fields if f.kind == "in"][0]
                self.assertEqual(f.rules.get(rule[0], "absent"), rule[1], name)
        for name in ("glGenBuffers", "glGenVertexArraysOES"):
            self.assertEqual(self.by_name[name].outputs[0].rules, {"len": "n*4"})
        for c in self.cmds:
            for f in c.fields:
                if f.is_pointer:
                    self.assertTrue(set(f.rules) & decoder_data.GL_BOUNDING_RULES,
                                    (c.name, f.name))
            if c.name.endswith("Data") and c.target == "own":
                self.assertEqual(c.fields[-1].name, "datalen")
                self.assertEqual(c.fields[-2].rules, {"len": "datalen"})

    def test_against_registry(self):
        for c in self.cmds:
            reg = self.registry.command(TWINS.get(c.name, c.name))
            if c.target == "own":
                self.assertIsNone(reg, c.name)
                continue
            self.assertIsNotNone(reg, c.name)
            self.assertEqual([p.name for p in reg.params], [f.name for f in c.fields], c.name)
            for p, f in zip(reg.params, c.fields):
                ctype = re.sub(r"\s*\*\s*", "*", p.decl[: len(p.decl) - len(p.name)].strip())
                self.assertEqual(ctype, f.ctype, (c.name, p.name))
                if f.is_pointer:
                    expected = "in" if ctype.startswith("const") or c.name in IN_ONLY else "out"
                    self.assertEqual(f.kind, expected, (c.name, p.name))
                    self.assertEqual(f.null_when_empty, c.name in NULL_WHEN_EMPTY, c.name)
            ret = reg.return_type.replace(" ", "")
            if c.result == "ptr":
                self.assertIn("*", ret, c.name)
            else:
                self.assertEqual(c.result, None if ret == "void" else ret, c.name)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    Gles1Data.registry = khronos.Registry(args.registry)
    unittest.main(argv=[sys.argv[0]] + rest)
