#!/usr/bin/env python3
"""Checks codegen/data/gles1_noops.txt: the 90 GLES 1.x exports that do nothing, the seven with
a result, and the parameter widths of a few against the table they come from."""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import gen_gles1_noops as gen  # noqa: E402
import khronos  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "gles1_noops.txt")
REGISTRY = "/usr/share/khronos-api/gl.xml"


class Gles1NoopData(unittest.TestCase):
    def setUp(self):
        names, signatures = gen.read_data(DATA)
        self.cmds = {c.name: c for c in gen.commands(khronos.Registry(REGISTRY), names, signatures)}

    def test_count_and_results(self):
        self.assertEqual(len(self.cmds), 90)
        with_result = sorted(n for n, c in self.cmds.items() if c.return_type != "void")
        self.assertEqual(with_result, sorted([
            "glIsSemaphoreEXT", "glIsRenderbufferEXT", "glIsFramebufferEXT",
            "glCheckFramebufferStatusEXT", "glGetGraphicsResetStatusEXT", "glGetGlobalTexName",
            "glIsMemoryObjectEXT"]))

    def test_signatures(self):
        self.assertEqual(gen.unnamed(self.cmds["glWaitSemaphoreEXT"]),
                         "GLuint, GLuint, const GLuint *, GLuint, const GLuint *, const GLenum *")
        self.assertEqual(gen.unnamed(self.cmds["glBufferStorageMemEXT"]),
                         "GLenum, GLsizeiptr, GLuint, GLuint64")
        self.assertEqual(gen.unnamed(self.cmds["glPopAttrib"]), "")
        self.assertEqual(self.cmds["glGetGlobalTexName"].return_type, "GLuint")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
