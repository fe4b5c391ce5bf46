#!/usr/bin/env python3
"""Checks codegen/data/client_api_exts.txt: 48 rows in table order, the three that return a
value, and signatures from the registry (fixed-point forms take GLfixed)."""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import gen_client_api_exts as gen  # noqa: E402
import khronos  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "client_api_exts.txt")
REGISTRY = "/usr/share/khronos-api/gl.xml"


class ClientApiExtsData(unittest.TestCase):
    def setUp(self):
        self.names = gen.read_data(DATA)
        self.cmds = gen.wrappers(khronos.Registry(REGISTRY), self.names)

    def test_rows(self):
        self.assertEqual(len(self.names), 48)
        self.assertEqual(self.names[0], "glEGLImageTargetTexture2DOES")
        self.assertEqual(self.names[1], "glEGLImageTargetRenderbufferStorageOES")
        self.assertEqual(self.names[10], "glFrustumfOES")
        self.assertEqual(self.names[47], "glDrawTexxvOES")
        self.assertTrue(all(n.endswith("OES") for n in self.names))

    def test_value_returning_rows(self):
        returning = {row: cmd.return_type for row, cmd in enumerate(self.cmds)
                     if cmd.return_type != "void"}
        self.assertEqual(returning, {25: "GLboolean", 31: "GLboolean", 35: "GLenum"})

    def test_signatures(self):
        sig = {cmd.name: cmd.param_list() for cmd in self.cmds}
        self.assertEqual(sig["glTexGenxOES"], "GLenum coord, GLenum pname, GLfixed param")
        self.assertEqual(sig["glDrawTexxvOES"], "const GLfixed *coords")
        self.assertEqual(sig["glFrustumfOES"],
                         "GLfloat l, GLfloat r, GLfloat b, GLfloat t, GLfloat n, GLfloat f")
        self.assertEqual(sig["glLoadPaletteFromModelViewMatrixOES"], "void")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
