#!/usr/bin/env python3
"""Generates the GLES 1.x exports that do nothing.

Inputs: the Khronos GL registry (gl.xml) for the signatures, and codegen/data/gles1_noops.txt
for the names and the signatures the registry lacks.

Outputs (into --out-dir):
  GLEScmNoops.h    the declarations in namespace translator::gles1;
  GLEScmNoops.cpp  the definitions: every argument ignored, nothing written, no context looked
                   for, 0 returned by those with a result.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402

NOOP_COUNT = 90


def read_data(path):
    names = []
    signatures = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("signature "):
                _, name, text = line.split(" ", 2)
                signatures[name] = text
            elif line.startswith("gl") and " " not in line:
                if line in names:
                    raise SystemExit("%s:%d: %s listed twice" % (path, number, line))
                names.append(line)
            else:
                raise SystemExit("%s:%d: expected a name or a signature line" % (path, number))
    return names, signatures


def commands(registry, names, signatures):
    out = []
    for name in names:
        if name in signatures:
            if registry.command(name):
                raise SystemExit("%s: has a registry signature; drop it from the data file" % name)
            out.append(khronos.parse_signature(name, signatures[name]))
        else:
            cmd = registry.command(name)
            if cmd is None:
                raise SystemExit("%s: neither the registry nor the data file declares it" % name)
            out.append(cmd)
    unused = set(signatures) - set(names)
    if unused:
        raise SystemExit("signatures of names that are no export: %s" % ", ".join(sorted(unused)))
    if len(out) != NOOP_COUNT:
        raise SystemExit("expected %d exports, the data file has %d" % (NOOP_COUNT, len(out)))
    return out


def unnamed(cmd):
    """The parameter list with the names left out (every argument is ignored)."""
    if not cmd.params:
        return ""
    return ", ".join(p.decl[: p.decl.rfind(p.name)].strip() for p in cmd.params)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--registry", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--include-prefix", required=True)
    args = ap.parse_args()

    registry = khronos.Registry(args.registry)
    names, signatures = read_data(args.data)
    cmds = commands(registry, names, signatures)
    head = emit.banner(os.path.basename(__file__),
                       [os.path.basename(args.registry), os.path.basename(args.data)])

    h = [head, "#pragma once", "",
         '#include "stream-servers/gl/glestranslator/GLES_CM/GLEScmGl.h"',
         '#include "stream-servers/gl/glestranslator/GLcommon/GLDispatchEntries.h"', "",
         "namespace translator::gles1 {", ""]
    for c in cmds:
        h.append("%s %s(%s);" % (c.return_type, c.name, unnamed(c)))
    h += ["", "}  // namespace translator::gles1", ""]

    cpp = [head, '#include "%s/GLEScmNoops.h"' % args.include_prefix, "",
           "namespace translator::gles1 {", ""]
    for c in cmds:
        body = "" if c.return_type == "void" else " return 0; "
        cpp.append("%s %s(%s) {%s}" % (c.return_type, c.name, unnamed(c), body))
    cpp += ["", "}  // namespace translator::gles1", ""]

    emit.write_file(os.path.join(args.out_dir, "GLEScmNoops.h"), "\n".join(h))
    emit.write_file(os.path.join(args.out_dir, "GLEScmNoops.cpp"), "\n".join(cpp))


if __name__ == "__main__":
    main()
