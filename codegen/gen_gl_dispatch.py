#!/usr/bin/env python3
"""Generates the entries of the host GL function table (GLDispatch).

Inputs: the Khronos GL registry (gl.xml) for the signatures and types, and
codegen/data/gl_dispatch.txt for the entries, their groups, kinds and version gates, and the
signatures of entries the registry does not declare.

Outputs (into --out-dir):
  GLDispatchEntries.h    the type declarations the entries use, the static entry pointers of
                         struct GLDispatchEntries, and the entry description table;
  GLDispatchEntries.cpp  the entry definitions (null at start-up), the description table, the
                         per-group resolution and the test accessors.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import gl_dispatch_data  # noqa: E402
import khronos  # noqa: E402


def build_commands(registry, data):
    cmds = []
    for group, name in data.entries():
        if name in data.signatures:
            if registry.command(name):
                raise SystemExit("%s: has a registry signature; drop it from the data file" % name)
            cmd = khronos.parse_signature(name, data.signatures[name])
        else:
            cmd = registry.command(name)
            if cmd is None:
                raise SystemExit("%s: neither the registry nor the data file declares it" % name)
        cmds.append((group, cmd))
    unused = set(data.signatures) - {c.name for _, c in cmds}
    if unused:
        raise SystemExit("signatures of names that are no entry: %s" % ", ".join(sorted(unused)))
    return cmds


def pointer_decl(cmd, name=None):
    name = name or cmd.name
    return "%s (KHRONOS_APIENTRY *%s)(%s)" % (cmd.return_type, name, cmd.param_list())


def gen_header(head, registry, cmds, data):
    wanted = []
    for _, c in cmds:
        wanted.extend(c.type_names())
    out = [head, "#pragma once", "", "#include <cstddef>", "#include <cstdint>", ""]
    for name, text in registry.type_declarations(wanted):
        out.append(text)
    out += [
        "",
        "// How an entry's name is resolved: through the library with suffix and alias",
        "// fall-backs (core), or through the library and then the getProcAddress callable",
        "// (extension).",
        "enum class GLDispatchKind : uint8_t { Core, Extension };",
        "",
        "struct GLDispatchEntryInfo {",
        "    const char* name;",
        "    uint8_t group;        // 1-based, in load order",
        "    GLDispatchKind kind;",
        "    int32_t minVersion;   // GLESVersion a load asks for before the group is resolved; 0 = always",
        "};",
        "",
        "inline constexpr size_t kGLDispatchEntryCount = %d;" % len(cmds),
        "inline constexpr unsigned kGLDispatchGroupCount = %d;" % len(data.groups),
        "",
        "// Looks one name up by its kind's rules.",
        "class GLDispatchResolver {",
        "public:",
        "    virtual void* resolve(GLDispatchKind kind, const char* name) = 0;",
        "",
        "protected:",
        "    ~GLDispatchResolver() = default;",
        "};",
        "",
        "// The process-wide entry pointers, one per host entry point, null until resolved.",
        "struct GLDispatchEntries {",
    ]
    for _, c in cmds:
        out.append("    static %s;" % pointer_decl(c))
    out += [
        "",
        "    // Description of every entry, in load order.",
        "    static const GLDispatchEntryInfo kEntryInfo[kGLDispatchEntryCount];",
        "    // Resolves the entries of one group (1-based) that are still null, in order.",
        "    static void resolveGroup(unsigned group, GLDispatchResolver& resolver);",
        "    // The value of entry `index` (in load order) as an untyped address.",
        "    static void* entryAddress(size_t index);",
        "    // Sets every entry back to null.",
        "    static void clearEntries();",
        "};",
        "",
    ]
    return "\n".join(out)


def gen_source(head, header_include, cmds, data):
    kind = {"core": "GLDispatchKind::Core", "extension": "GLDispatchKind::Extension"}
    out = [head, '#include "%s"' % header_include, "", "namespace {", "",
           "template <typename F>",
           "void resolveInto(F& entry, GLDispatchResolver& resolver, GLDispatchKind kind,",
           "                 const char* name) {",
           "    if (entry) return;  // set earlier: kept",
           "    entry = reinterpret_cast<F>(resolver.resolve(kind, name));",
           "}", "", "}  // namespace", ""]
    for _, c in cmds:
        out.append("decltype(GLDispatchEntries::%s) GLDispatchEntries::%s = nullptr;"
                   % (c.name, c.name))
    out += ["", "const GLDispatchEntryInfo GLDispatchEntries::kEntryInfo[kGLDispatchEntryCount] = {"]
    for g, c in cmds:
        out.append('    {"%s", %d, %s, %d},' % (c.name, g.number, kind[g.kind], g.min_version))
    out += ["};", "", "void GLDispatchEntries::resolveGroup(unsigned group, GLDispatchResolver& resolver) {",
            "    switch (group) {"]
    for g in data.groups:
        out.append("    case %d:  // %s" % (g.number, g.title))
        for n in g.names:
            out.append('        resolveInto(%s, resolver, %s, "%s");' % (n, kind[g.kind], n))
        out.append("        break;")
    out += ["    default:", "        break;", "    }", "}", "",
            "void* GLDispatchEntries::entryAddress(size_t index) {", "    switch (index) {"]
    for i, (_, c) in enumerate(cmds):
        out.append("    case %d: return reinterpret_cast<void*>(%s);" % (i, c.name))
    out += ["    default: return nullptr;", "    }", "}", "",
            "void GLDispatchEntries::clearEntries() {"]
    for _, c in cmds:
        out.append("    %s = nullptr;" % c.name)
    out += ["}", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--registry", required=True, help="path of gl.xml")
    ap.add_argument("--data", required=True, help="path of codegen/data/gl_dispatch.txt")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--include-prefix", default="",
                    help="directory part of the header's include path")
    args = ap.parse_args()

    registry = khronos.Registry(args.registry)
    data = gl_dispatch_data.load(args.data)
    cmds = build_commands(registry, data)
    head = emit.banner("codegen/gen_gl_dispatch.py",
                       ["gl.xml", "codegen/data/gl_dispatch.txt"])
    include = os.path.join(args.include_prefix, "GLDispatchEntries.h")
    emit.write_file(os.path.join(args.out_dir, "GLDispatchEntries.h"),
                          gen_header(head, registry, cmds, data))
    emit.write_file(os.path.join(args.out_dir, "GLDispatchEntries.cpp"),
                          gen_source(head, include, cmds, data))


if __name__ == "__main__":
    main()
