#!/usr/bin/env python3
"""Generates the GLES dispatch tables of the GL emulation (GLESv1Dispatch, GLESv2Dispatch).

Inputs: the Khronos GL registry (gl.xml) for the signatures and types, and
codegen/data/gles_dispatch.txt for the slots of both tables in slot order and the signatures of
the library's own entry points.

Outputs (into --out-dir):
  GlesDispatch.h          the type declarations the slots use and the two table records;
  Gles1DispatchFill.cpp   the GLES 1.x table's names and its fill from the GLES 1.x translator;
  Gles2DispatchFill.cpp   the GLES 2/3 table's names and its fill from the GLES 2/3 translator.

A slot whose name the translator does not declare (yet) is left empty: the fill looks every name
up from inside the translator's namespace, where a null constant of the same name in the
enclosing namespace stands in for an absent entry.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402

# Types of <cstdint> that the library's own entry points use.
STDINT_TYPES = {"int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "uint32_t", "int64_t",
                "uint64_t"}

TABLES = {
    "gles1": dict(record="GLESv1Dispatch", ns="translator::gles1",
                  header="stream-servers/gl/glestranslator/GLES_CM/GLEScmImp.h",
                  fill="gles1_dispatch_fill", names="kGles1DispatchNames",
                  out="Gles1DispatchFill.cpp"),
    "gles2": dict(record="GLESv2Dispatch", ns="translator::gles2",
                  header="stream-servers/gl/glestranslator/GLES_V2/GLESv2Imp.h",
                  fill="gles2_dispatch_fill", names="kGles2DispatchNames",
                  out="Gles2DispatchFill.cpp"),
}


class Data:
    def __init__(self, path):
        self.slots = {"shared": [], "gles1": [], "gles2": []}   # (group title or None, name)
        self.signatures = {}
        table = None
        title = None
        with open(path, encoding="utf-8") as f:
            for lineno, raw in enumerate(f, 1):
                line = raw.strip()
                if not line or line.startswith("#"):
                    continue
                word, _, rest = line.partition(" ")
                if word == "table":
                    if rest not in self.slots:
                        raise SystemExit("%s:%d: unknown table %r" % (path, lineno, rest))
                    table = rest
                elif word == "group":
                    title = rest
                elif word == "signature":
                    name, _, sig = rest.partition(" ")
                    self.signatures[name] = sig
                elif table is None or " " in line:
                    raise SystemExit("%s:%d: not a slot line: %r" % (path, lineno, line))
                else:
                    self.slots[table].append((title, line))
                    title = None

    def table(self, which):
        return self.slots["shared"] + self.slots[which]


def command(registry, data, name):
    if name in data.signatures:
        if registry.command(name):
            raise SystemExit("%s: has a registry signature; drop it from the data file" % name)
        return khronos.parse_signature(name, data.signatures[name])
    cmd = registry.command(name)
    if cmd is None:
        raise SystemExit("%s: neither the registry nor the data file declares it" % name)
    return cmd


def gen_header(head, registry, data, cmds):
    wanted = []
    for c in cmds.values():
        wanted.extend(t for t in c.type_names() if t not in STDINT_TYPES)
    out = [head, "#pragma once", "", "#include <cstddef>", "#include <cstdint>", ""]
    out += [text for _, text in registry.type_declarations(wanted)]
    for which in ("gles1", "gles2"):
        t = TABLES[which]
        slots = data.table(which)
        out += ["", "// %d slots, then the initialised flag." % len(slots),
                "struct %s {" % t["record"]]
        for title, name in slots:
            if title:
                out.append("    // %s" % title)
            c = cmds[name]
            out.append("    %s (KHRONOS_APIENTRY *%s)(%s) = nullptr;" %
                       (c.return_type, name, c.param_list()))
        out += ["    bool initialized = false;", "};", "",
                "inline constexpr size_t k%sSlotCount = %d;" % (t["record"], len(slots)),
                "// The slot names in slot order.",
                "extern const char* const %s[%d];" % (t["names"], len(slots)),
                "// Stores in every slot the translator's entry of its name (null when the",
                "// translator has none).",
                "void %s(%s& table);" % (t["fill"], t["record"])]
    return "\n".join(out) + "\n"


def gen_fill(head, include_prefix, data, which):
    t = TABLES[which]
    names = [n for _, n in data.table(which)]
    outer, inner = t["ns"].split("::")
    out = [head,
           '#include "%s/GlesDispatch.h"' % include_prefix,
           "",
           "#include <type_traits>",
           "",
           '#include "%s"' % t["header"],
           "",
           "const char* const %s[%d] = {" % (t["names"], len(names))]
    out += ['    "%s",' % n for n in names]
    out += ["};", "",
            "namespace %s {" % outer,
            "// Stand-ins found by the lookups below when the translator lacks an entry.",
            "namespace {"]
    out += ["[[maybe_unused]] constexpr std::nullptr_t %s = nullptr;" % n for n in names]
    out += ["}  // namespace", "",
            "namespace %s {" % inner,
            "namespace {",
            "template <class Slot, class Entry>",
            "void bindSlot(Slot& slot, Entry entry) {",
            "    if constexpr (std::is_null_pointer_v<Entry>) {",
            "        slot = nullptr;",
            "    } else {",
            "        slot = entry;",
            "    }",
            "}",
            "}  // namespace", "",
            "void fillDispatch(%s& table) {" % t["record"]]
    out += ["    bindSlot(table.%s, %s);" % (n, n) for n in names]
    out += ["}", "}  // namespace %s" % inner, "}  // namespace %s" % outer, "",
            "void %s(%s& table) { %s::fillDispatch(table); }" % (t["fill"], t["record"], t["ns"])]
    return "\n".join(out) + "\n"


def main():
    args = emit.registry_data_args(__doc__)
    registry = khronos.Registry(args.registry)
    data = Data(args.data)
    for which in ("gles1", "gles2"):
        names = [n for _, n in data.table(which)]
        if len(set(names)) != len(names):
            raise SystemExit("%s: a slot name occurs twice" % which)
    cmds = {}
    for which in ("gles1", "gles2"):
        for _, name in data.table(which):
            cmds[name] = command(registry, data, name)
    unused = set(data.signatures) - set(cmds)
    if unused:
        raise SystemExit("signatures of names that are no slot: %s" % ", ".join(sorted(unused)))
    head = emit.banner("gen_gles_dispatch.py", ["gl.xml", "codegen/data/gles_dispatch.txt"])
    emit.write_file(os.path.join(args.out_dir, "GlesDispatch.h"),
                    gen_header(head, registry, data, cmds))
    for which in ("gles1", "gles2"):
        emit.write_file(os.path.join(args.out_dir, TABLES[which]["out"]),
                        gen_fill(head, args.include_prefix, data, which))


if __name__ == "__main__":
    main()
