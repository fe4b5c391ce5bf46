#!/usr/bin/env python3
"""Generates the staging layout table of the formats colour buffers move through host memory.

Inputs: the Khronos Vulkan registry (vk.xml) for each format's value and texel block size, and
codegen/data/vk_format_layouts.txt for the formats in the table and the layout of the
multi-planar ones.

Output (into --out-dir):
  VkFormatLayoutTable.cpp   buildFormatPlaneLayoutMap(), declared in VkFormatLayouts.h.
"""

import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402


def load_data(path):
    """[(kind, args)] in file order."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            kind, args = line[0], line[1:]
            if kind == "single" and len(args) in (1, 2):
                rows.append((kind, args))
            elif kind == "planar" and len(args) >= 3:
                rows.append((kind, args))
            else:
                raise SystemExit("%s:%d: cannot read this line" % (path, number))
    return rows


def block_sizes(path):
    """{format name: texel block size in bytes} from vk.xml's <formats>."""
    root = ET.parse(path).getroot()
    sizes = {}
    for f in root.iter("format"):
        sizes[f.get("name")] = int(f.get("blockSize"))
    return sizes


def parse_plane(text, where):
    try:
        sub, size = text.split(":")
        w, h = sub.split("x")
        plane = (int(w), int(h), int(size))
    except ValueError:
        raise SystemExit("%s: bad plane %s" % (where, text))
    if plane[0] not in (1, 2) or plane[1] not in (1, 2) or plane[2] <= 0:
        raise SystemExit("%s: bad plane %s" % (where, text))
    return plane


def build_table(registry, sizes, rows):
    """[(value, name, width alignment, [(wdiv, hdiv, bytes, aspect)])] sorted by value."""
    values = {}
    for value, name, alias in registry.enumerants("VkFormat"):
        if alias is None:
            values[name] = value
    names = {v: n for n, v in values.items()}
    table = {}

    def add(value, entry):
        if value in table:
            raise SystemExit("format %s listed twice" % names[value])
        table[value] = entry

    def single(name):
        if name not in sizes:
            raise SystemExit("%s: vk.xml gives no block size" % name)
        add(values[name], (values[name], name, 1, [(1, 1, sizes[name], 0x1)]))

    for kind, args in rows:
        if kind == "single" and len(args) == 2:
            first, last = int(args[0]), int(args[1])
            for value in range(first, last + 1):
                if value not in names:
                    raise SystemExit("no VkFormat has the value %d" % value)
                single(names[value])
        elif kind == "single":
            if args[0] not in values:
                raise SystemExit("%s: no such VkFormat" % args[0])
            single(args[0])
        else:
            name, alignment = args[0], int(args[1])
            if name not in values:
                raise SystemExit("%s: no such VkFormat" % name)
            if alignment <= 0 or alignment & (alignment - 1):
                raise SystemExit("%s: the width alignment must be a power of two" % name)
            planes = [parse_plane(p, name) for p in args[2:]]
            if len(planes) > 3:
                raise SystemExit("%s: at most three planes" % name)
            add(values[name], (values[name], name, alignment,
                               [p + (0x10 << i,) for i, p in enumerate(planes)]))
    return [table[v] for v in sorted(table)]


def gen_source(head, table):
    out = [head, '#include "stream-servers/vulkan/VkFormatLayouts.h"', "",
           "std::unordered_map<uint32_t, FormatLayout> buildFormatPlaneLayoutMap() {",
           "    std::unordered_map<uint32_t, FormatLayout> map;",
           "    map.reserve(%d);" % len(table)]
    for value, name, alignment, planes in table:
        body = ", ".join("{%d, %d, %d, 0x%x}" % p for p in planes)
        out.append("    map[%du] = {%d, {%s}};  // %s" % (value, alignment, body, name))
    out += ["    return map;", "}", ""]
    return "\n".join(out)


def main():
    args = emit.registry_data_args(__doc__)
    registry = khronos.VkRegistry(args.registry)
    table = build_table(registry, block_sizes(args.registry), load_data(args.data))
    head = emit.banner("codegen/gen_vk_format_layouts.py",
                       ["vk.xml", "codegen/data/vk_format_layouts.txt"])
    emit.write_file(os.path.join(args.out_dir, "VkFormatLayoutTable.cpp"), gen_source(head, table))


if __name__ == "__main__":
    main()
