#!/usr/bin/env python3
"""Generates the table of Vulkan enumerator names the renderer prints.

Inputs: the Khronos Vulkan registry (vk.xml) for every value of each enumeration with its
non-alias name (core versions and extensions included, provisional ones left out, as the
default headers leave them out), and codegen/data/vk_enum_names.txt for the enumerations, in
order, and the spellings printed in place of the registry's (each one an alias of its value).

Outputs (into --out-dir):
  VkEnumTable.h      the enumeration list (zandle_vk::VkEnumType), its per-type description,
                     the mapping from the C enumeration types, and the name lookup;
  VkEnumTable.cpp    one switch per enumeration.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402
import vk_enum_names_data  # noqa: E402


def build_names(registry, data):
    """{type: [(value, name)]} in registry order, one name per value."""
    tables = {}
    for enum in data.types:
        values = registry.enumerants(enum)
        if not values:
            raise SystemExit("%s: the registry has no such enumeration" % enum)
        names, aliases = {}, {}
        for value, name, alias in values:
            if alias is None:
                names.setdefault(value, name)
            else:
                aliases.setdefault(value, set()).add(name)
        for (t, value), spelling in data.spellings.items():
            if t != enum:
                continue
            if spelling not in aliases.get(value, set()):
                raise SystemExit("%s: %s is no alias of %s" % (enum, spelling, value))
            names[value] = spelling
        tables[enum] = sorted(names.items(), key=lambda item: item[0])
    return tables


def is_bitmask(enum):
    return enum.endswith("FlagBits")


def gen_header(head, data):
    out = [head, "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "",
           "#include <vulkan/vulkan_core.h>", "", "namespace zandle_vk {", "",
           "// The enumerations whose value names the renderer prints.",
           "enum class VkEnumType : uint8_t {"]
    out += ["    %s," % enum for enum in data.types]
    out += ["};", "inline constexpr size_t kVkEnumTypeCount = %d;" % len(data.types), "",
            "struct VkEnumTypeInfo {",
            "    const char* name;       // the C type, e.g. \"VkResult\"",
            "    const char* unhandled;  // \"Unhandled \" and the type: the text of a value without a name",
            "    bool bitmask;           // a flag-bits type, whose values combine into flag sets",
            "};", "",
            "const VkEnumTypeInfo& vkEnumTypeInfo(VkEnumType type);",
            "// The name printed for `value`, or null when the enumeration has none for it.",
            "const char* vkEnumName(VkEnumType type, int64_t value);", "",
            "// The VkEnumType of a C enumeration type.",
            "template <class E>",
            "struct VkEnumTypeOf;"]
    for enum in data.types:
        out += ["template <>",
                "struct VkEnumTypeOf<::%s> {" % enum,
                "    static constexpr VkEnumType value = VkEnumType::%s;" % enum,
                "};"]
    out += ["", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


def gen_source(head, include, data, tables):
    out = [head, '#include "%s"' % include, "", "namespace zandle_vk {", "",
           "namespace {", "",
           "const VkEnumTypeInfo kTypes[kVkEnumTypeCount] = {"]
    for enum in data.types:
        out.append('    {"%s", "Unhandled %s", %s},' % (enum, enum,
                                                      "true" if is_bitmask(enum) else "false"))
    out += ["};", ""]
    for enum in data.types:
        out += ["const char* name%s(int64_t value) {" % enum, "    switch (value) {"]
        for value, name in tables[enum]:
            out.append('        case %dLL: return "%s";' % (value, name))
        out += ["        default: return nullptr;", "    }", "}", ""]
    out += ["}  // namespace", "",
            "const VkEnumTypeInfo& vkEnumTypeInfo(VkEnumType type) {",
            "    return kTypes[static_cast<size_t>(type)];", "}", "",
            "const char* vkEnumName(VkEnumType type, int64_t value) {", "    switch (type) {"]
    for enum in data.types:
        out.append("        case VkEnumType::%s: return name%s(value);" % (enum, enum))
    out += ["    }", "    return nullptr;", "}", "", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


def main():
    args = emit.registry_data_args(__doc__)
    registry = khronos.VkRegistry(args.registry)
    data = vk_enum_names_data.load(args.data)
    tables = build_names(registry, data)
    head = emit.banner("codegen/gen_vk_enum_names.py",
                       ["vk.xml", "codegen/data/vk_enum_names.txt"])
    emit.write_file(os.path.join(args.out_dir, "VkEnumTable.h"), gen_header(head, data))
    emit.write_file(os.path.join(args.out_dir, "VkEnumTable.cpp"),
                    gen_source(head, os.path.join(args.include_prefix, "VkEnumTable.h"), data,
                               tables))


if __name__ == "__main__":
    main()
