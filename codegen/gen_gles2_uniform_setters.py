#!/usr/bin/env python3
"""Generates the uniform value setters of the GLES 2/3 translator.

Inputs: the Khronos GL registry (gl.xml) for the signatures, and
codegen/data/gles2_uniform_setters.txt for the setters, the file named in their log lines and
their transpose rule.

Outputs (into --out-dir):
  GLESv2UniformSetters.h    the declarations of both families in namespace translator::gles2;
  GLESv2UniformSetters.cpp  the definitions: glUniformX translates the location through the
                            program in use, glProgramUniformX through the named program; both
                            then call the host entry of the same name with the host location
                            and every other argument unchanged.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402

SOURCE_DIR = "stream-servers/gl/glestranslator/GLES_V2/"
TRANSPOSE_RULES = {"-", "es2-false"}


def read_data(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if len(words) != 3 or not words[0].startswith("glUniform") \
                    or words[2] not in TRANSPOSE_RULES:
                raise SystemExit("%s:%d: expected '<glUniform name> <file> <rule>'" % (path, number))
            rows.append(tuple(words))
    return rows


def setters(registry, rows):
    """(name, source file, transpose rule, Command) of the glUniform family."""
    out = []
    for name, source, rule in rows:
        cmd = registry.command(name)
        if cmd is None:
            raise SystemExit("%s: not in the registry" % name)
        if not cmd.params or cmd.params[0].name != "location":
            raise SystemExit("%s: the location is not the first parameter" % name)
        if rule == "es2-false" and "transpose" not in [p.name for p in cmd.params]:
            raise SystemExit("%s: a transpose rule without a transpose parameter" % name)
        out.append((name, source, rule, cmd))
    return out


def program_name(name):
    return "glProgram" + name[len("gl"):]


def gen_header(head, items):
    out = [head, "#pragma once", "", "#include <GLES3/gl32.h>", "",
           "namespace translator::gles2 {", ""]
    for name, _, _, cmd in items:
        out.append("void %s(%s);" % (name, cmd.param_list()))
    out.append("")
    for name, _, _, cmd in items:
        out.append("void %s(GLuint program, %s);" % (program_name(name), cmd.param_list()))
    out += ["", "}  // namespace translator::gles2", ""]
    return "\n".join(out)


def gen_source(head, prefix, items):
    out = [head,
           '#include "%s/GLESv2UniformSetters.h"' % prefix, "",
           '#include "stream-servers/gl/glestranslator/GLES_V2/GLESv2Uniforms.h"', "",
           "using D = GLDispatch;", "",
           "namespace translator::gles2 {", ""]
    for name, source, rule, cmd in items:
        file_name = '"%s%s.cpp"' % (SOURCE_DIR, source)
        rest = ", ".join(p.name for p in cmd.params[1:])
        out.append("void %s(%s) {" % (name, cmd.param_list()))
        out.append("    GLESv2Context* ctx = frameContext(%s, \"%s\", __LINE__);" % (file_name, name))
        out.append("    if (!ctx) return;")
        if rule == "es2-false":
            out.append("    if (transpose != GL_FALSE && ctx->getMajorVersion() <= 2) {")
            out.append("        frameError(ctx, %s, \"%s\", __LINE__, GL_INVALID_VALUE);"
                       % (file_name, name))
            out.append("        return;")
            out.append("    }")
        out.append("    const GLint hostLocation = hostUniformLocation(ctx, location, %s, \"%s\", "
                   "__LINE__, D::%s != nullptr);" % (file_name, name, name))
        out.append("    if (hostLocation < -1) return;")
        out.append("    D::%s(hostLocation, %s);" % (name, rest))
        out.append("}")
        out.append("")
    for name, _, _, cmd in items:
        pname = program_name(name)
        file_name = '"%sGLESv31Imp.cpp"' % SOURCE_DIR
        rest = ", ".join(p.name for p in cmd.params[1:])
        out.append("void %s(GLuint program, %s) {" % (pname, cmd.param_list()))
        out.append("    GLESv2Context* ctx = frameContext(%s, \"%s\", __LINE__);" % (file_name, pname))
        out.append("    if (!ctx) return;")
        out.append("    GLuint hostProgram = 0;")
        out.append("    const GLint hostLocation = programUniformHostLocation(ctx, program, "
                   "location, %s, \"%s\", __LINE__, D::%s != nullptr, &hostProgram);"
                   % (file_name, pname, pname))
        out.append("    if (hostLocation < -1) return;")
        out.append("    D::%s(hostProgram, hostLocation, %s);" % (pname, rest))
        out.append("}")
        out.append("")
    out += ["}  // namespace translator::gles2", ""]
    return "\n".join(out)


def main():
    args = emit.registry_data_args(__doc__)
    registry = khronos.Registry(args.registry)
    items = setters(registry, read_data(args.data))
    head = emit.banner(os.path.basename(__file__),
                       [os.path.basename(args.registry), os.path.basename(args.data)])
    emit.write_file(os.path.join(args.out_dir, "GLESv2UniformSetters.h"), gen_header(head, items))
    emit.write_file(os.path.join(args.out_dir, "GLESv2UniformSetters.cpp"),
                    gen_source(head, args.include_prefix, items))


if __name__ == "__main__":
    main()
