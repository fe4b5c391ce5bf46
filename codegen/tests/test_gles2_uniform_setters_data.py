#!/usr/bin/env python3
"""Checks codegen/data/gles2_uniform_setters.txt: the setter families and their sizes, the files
named in their log lines and the transpose rule, against the registry's signatures."""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import gen_gles2_uniform_setters as gen  # noqa: E402
import khronos  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "gles2_uniform_setters.txt")
REGISTRY = "/usr/share/khronos-api/gl.xml"


class UniformSetterData(unittest.TestCase):
    def setUp(self):
        self.rows = gen.read_data(DATA)

    def test_family_sizes(self):
        # GLES 2.0: 16 vector forms and 3 square matrices; GLES 3.0: 8 unsigned forms and 6
        # non-square matrices. Each also gives its program-naming member: 33 of those.
        by_file = {}
        for name, source, _ in self.rows:
            by_file.setdefault(source, []).append(name)
        self.assertEqual(len(by_file["GLESv2Imp"]), 19)
        self.assertEqual(len(by_file["GLESv30Imp"]), 14)
        self.assertEqual(len({r[0] for r in self.rows}), 33)

    def test_transpose_rule_only_on_square_matrices(self):
        ruled = [n for n, _, rule in self.rows if rule == "es2-false"]
        self.assertEqual(ruled, ["glUniformMatrix2fv", "glUniformMatrix3fv", "glUniformMatrix4fv"])

    def test_signatures(self):
        items = gen.setters(khronos.Registry(REGISTRY), self.rows)
        sig = {name: cmd.param_list() for name, _, _, cmd in items}
        self.assertEqual(sig["glUniform4f"],
                         "GLint location, GLfloat v0, GLfloat v1, GLfloat v2, GLfloat v3")
        self.assertEqual(sig["glUniformMatrix4x3fv"],
                         "GLint location, GLsizei count, GLboolean transpose, const GLfloat *value")
        self.assertEqual(gen.program_name("glUniform1uiv"), "glProgramUniform1uiv")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
