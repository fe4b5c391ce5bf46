#!/usr/bin/env python3
"""Checks codegen/data/gl_dispatch.txt: the groups of the host GL function table with their
sizes, kinds and gates, the signatures of the entries the registry lacks, and the generator's
reading of a few registry signatures."""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import gen_gl_dispatch  # noqa: E402
import gl_dispatch_data  # noqa: E402
import khronos  # noqa: E402

DATA = os.path.join(os.path.dirname(HERE), "data", "gl_dispatch.txt")
REGISTRY = "/usr/share/khronos-api/gl.xml"

# (entries, kind, GLES version the group waits for; 0 = always), groups 1 to 8.
EXPECTED_GROUPS = [
    (71, "core", 0), (50, "extension", 0), (103, "core", 0), (54, "extension", 0),
    (78, "core", 0), (16, "extension", 0), (117, "extension", 3), (66, "extension", 4),
]

HAND_SIGNATURES = {
    "glDrawArraysNullQUARN", "glDrawElementsNullQUARN", "glTexParameteriHOST",
    "glGetGlobalTexName", "glTestHostDriverPerformance", "glColorPointerWithDataSize",
    "glNormalPointerWithDataSize", "glTexCoordPointerWithDataSize", "glVertexPointerWithDataSize",
    "glVertexAttribPointerWithDataSize", "glVertexAttribIPointerWithDataSize",
}


class DataFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = gl_dispatch_data.load(DATA)

    def test_group_sizes_kinds_and_gates(self):
        got = [(len(g.names), g.kind, g.min_version) for g in self.data.groups]
        self.assertEqual(got, EXPECTED_GROUPS)
        names = [n for _, n in self.data.entries()]
        self.assertEqual(len(names), 555)
        self.assertEqual(len(set(names)), 555)
        kinds = [g.kind for g, _ in self.data.entries()]
        self.assertEqual(kinds.count("core"), 252)
        self.assertEqual(kinds.count("extension"), 303)

    def test_group_order_and_ends(self):
        g = self.data.groups
        self.assertEqual((g[0].names[0], g[0].names[-1]), ("glActiveTexture", "glPopClientAttrib"))
        self.assertEqual((g[1].names[0], g[1].names[-1]), ("glIsRenderbufferEXT", "glGetGlobalTexName"))
        self.assertEqual((g[2].names[0], g[2].names[-1]), ("glAlphaFunc", "glGetClipPlanex"))
        self.assertEqual(g[3].names[-1], "glGetTexGenxvOES")
        self.assertEqual((g[4].names[0], g[4].names[-1]), ("glBlendColor", "glGenerateMipmap"))
        self.assertEqual(g[5].names[-1], "glPopDebugGroupKHR")
        self.assertEqual((g[6].names[0], g[6].names[-1]), ("glGetStringi", "glIsEnablediEXT"))
        self.assertEqual((g[7].names[0], g[7].names[-1]),
                         ("glGetBooleani_v", "glGetFramebufferParameteriv"))

    def test_signatures_cover_exactly_what_the_registry_lacks(self):
        self.assertEqual(set(self.data.signatures), HAND_SIGNATURES)
        registry = khronos.Registry(REGISTRY)
        lacking = {n for _, n in self.data.entries() if registry.command(n) is None}
        self.assertEqual(lacking, HAND_SIGNATURES)

    def test_bad_lines_are_refused(self):
        import tempfile
        cases = [
            "glFoo\n",                                   # entry before any group
            "group 1 core sometimes x\nglFoo\n",         # bad gate
            "group 2 core always x\n",                   # out of order
            "group 1 core always x\nglFoo\nglFoo\n",     # listed twice
        ]
        for text in cases:
            with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
                f.write(text)
            try:
                with self.assertRaises(ValueError, msg=text):
                    gl_dispatch_data.load(f.name)
            finally:
                os.unlink(f.name)


class RegistryReadingTest(unittest.TestCase):
    """Prototypes as the generator reads them, written out by hand from the GL headers."""

    @classmethod
    def setUpClass(cls):
        cls.registry = khronos.Registry(REGISTRY)

    def decl(self, name):
        return gen_gl_dispatch.pointer_decl(self.registry.command(name))

    def test_prototypes(self):
        cases = {
            "glGetString": "const GLubyte * (KHRONOS_APIENTRY *glGetString)(GLenum name)",
            "glFinish": "void (KHRONOS_APIENTRY *glFinish)(void)",
            "glDepthRange":
                "void (KHRONOS_APIENTRY *glDepthRange)(GLdouble n, GLdouble f)",
            "glShaderSource":
                "void (KHRONOS_APIENTRY *glShaderSource)(GLuint shader, GLsizei count, "
                "const GLchar *const *string, const GLint *length)",
            "glFenceSync":
                "GLsync (KHRONOS_APIENTRY *glFenceSync)(GLenum condition, GLbitfield flags)",
        }
        for name, want in cases.items():
            self.assertEqual(self.decl(name), want, name)

    def test_hand_signature(self):
        cmd = khronos.parse_signature(
            "glGetGlobalTexName", "GLuint (GLuint localName)")
        self.assertEqual(gen_gl_dispatch.pointer_decl(cmd),
                         "GLuint (KHRONOS_APIENTRY *glGetGlobalTexName)(GLuint localName)")

    def test_types_come_with_their_dependencies(self):
        names = [n for n, _ in self.registry.type_declarations(["GLDEBUGPROCKHR"])]
        self.assertIn("GLchar", names)
        self.assertIn("GLenum", names)
        self.assertLess(names.index("GLchar"), names.index("GLDEBUGPROCKHR"))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", default=REGISTRY)
    args, rest = ap.parse_known_args()
    REGISTRY = args.registry
    unittest.main(argv=[sys.argv[0]] + rest)
