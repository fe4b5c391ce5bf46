#!/usr/bin/env python3
"""Generates the client-API extension forwarding wrappers of the EGL translator.

Inputs: the Khronos GL registry (gl.xml) for the signatures, and codegen/data/client_api_exts.txt
for the names in table-row order.

Outputs (into --out-dir):
  ClientAPIExtsWrappers.h    the wrappers' declarations in namespace ClientAPIExts;
  ClientAPIExtsWrappers.cpp  their definitions and the name table: each wrapper takes the entry
                             of its row for the calling thread's current context
                             (ClientAPIExts::entryOfCurrentContext) and calls it with its own
                             arguments, or returns 0 (nothing) when there is none.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402


def read_data(path):
    names = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if len(line.split()) != 1 or not line.startswith("gl"):
                raise SystemExit("%s:%d: expected one GL function name" % (path, number))
            if line in names:
                raise SystemExit("%s:%d: %s is listed twice" % (path, number, line))
            names.append(line)
    return names


def wrappers(registry, names):
    out = []
    for name in names:
        cmd = registry.command(name)
        if cmd is None:
            raise SystemExit("%s: not in the registry" % name)
        out.append(cmd)
    return out


def gen_header(head, cmds):
    out = [head, "#pragma once", "",
           "#include <GLES2/gl2.h>", "#include <GLES2/gl2ext.h>", "",
           "namespace ClientAPIExts {", ""]
    for cmd in cmds:
        out.append("%s GL_APIENTRY %s(%s);" % (cmd.return_type, cmd.name, cmd.param_list()))
    out += ["", "}  // namespace ClientAPIExts", ""]
    return "\n".join(out)


def gen_source(head, prefix, cmds):
    out = [head,
           '#include "%s/ClientAPIExtsWrappers.h"' % prefix, "",
           '#include "stream-servers/gl/glestranslator/EGL/ClientAPIExts.h"', "",
           "namespace ClientAPIExts {", "",
           "static_assert(kFunctionCount == %d);" % len(cmds), ""]
    for row, cmd in enumerate(cmds):
        returns = cmd.return_type != "void"
        out.append("%s GL_APIENTRY %s(%s) {" % (cmd.return_type, cmd.name, cmd.param_list()))
        out.append("    using Fn = %s(GL_APIENTRY*)(%s);" % (cmd.return_type, cmd.param_list()))
        out.append("    const auto fn = reinterpret_cast<Fn>(entryOfCurrentContext(%d));" % row)
        out.append("    if (!fn) return%s;" % (" 0" if returns else ""))
        args = ", ".join(p.name for p in cmd.params)
        out.append("    %sfn(%s);" % ("return " if returns else "", args))
        out.append("}")
        out.append("")
    out.append("const FunctionRow kFunctions[kFunctionCount] = {")
    for cmd in cmds:
        out.append('    {"%s", reinterpret_cast<void*>(&%s)},' % (cmd.name, cmd.name))
    out += ["};", "", "}  // namespace ClientAPIExts", ""]
    return "\n".join(out)


def main():
    args = emit.registry_data_args(__doc__)
    cmds = wrappers(khronos.Registry(args.registry), read_data(args.data))
    head = emit.banner(os.path.basename(__file__),
                       [os.path.basename(args.registry), os.path.basename(args.data)])
    emit.write_file(os.path.join(args.out_dir, "ClientAPIExtsWrappers.h"), gen_header(head, cmds))
    emit.write_file(os.path.join(args.out_dir, "ClientAPIExtsWrappers.cpp"),
                    gen_source(head, args.include_prefix, cmds))


if __name__ == "__main__":
    main()
