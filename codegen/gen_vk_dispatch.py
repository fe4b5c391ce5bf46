#!/usr/bin/env python3
"""Generates the Vulkan function table (zandle_vk::VulkanDispatch) and its description.

Inputs: the Khronos Vulkan registry (vk.xml) for the commands, aliases, handles and the
<require> blocks that provide each command, and codegen/data/vk_dispatch.txt for the members in
table order, their groups, the completeness check lists and the signatures of the members the
registry does not declare.

Outputs (into --out-dir):
  VulkanDispatch.h          the table, the member enumeration and the description types;
  VulkanDispatchInfo.cpp    per member: name, offset, level, group kind and providers; the check
                            lists.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402
import vk_dispatch_data  # noqa: E402

LEVELS = {"global": "Global", "instance": "Instance", "physical-device": "PhysicalDevice",
          "device": "Device"}
KINDS = {"core": "Core", "extension": "Extension", "private": "Private",
         "loader-only": "LoaderOnly"}


class Member:
    def __init__(self, group, name, cmd, level, win32, providers):
        self.group, self.name, self.cmd, self.level = group, name, cmd, level
        self.win32, self.providers = win32, providers


def build_members(registry, data):
    members = []
    for group, name in data.entries():
        if name in data.signatures:
            if registry.knows(name):
                raise SystemExit("%s: the registry declares it; drop its signature" % name)
            if group.kind not in ("private", "loader-only"):
                raise SystemExit("%s: a member without a registry entry must be private" % name)
            cmd = khronos.parse_signature(name, data.signatures[name])
            members.append(Member(group, name, cmd, khronos.command_level(cmd), False, []))
            continue
        if group.kind in ("private", "loader-only"):
            raise SystemExit("%s: private and loader-only members need a signature" % name)
        cmd = registry.command(name)
        if cmd is None:
            raise SystemExit("%s: neither the registry nor the data file declares it" % name)
        platform = registry.platforms.get(name)
        if platform not in (None, "win32"):
            raise SystemExit("%s: needs the %s platform headers" % (name, platform))
        providers = registry.providers.get(name, [])
        if not providers:
            raise SystemExit("%s: no feature or extension provides it" % name)
        members.append(Member(group, name, cmd, registry.level(cmd), platform == "win32",
                              providers))
    unused = set(data.signatures) - {m.name for m in members}
    if unused:
        raise SystemExit("signatures of names that are no member: %s" % ", ".join(sorted(unused)))
    return members


def member_type(m):
    if m.win32:
        return "PFN_vkVoidFunction"  # the platform's types are not declared on this host
    return "PFN_%s" % m.name


def gen_header(head, members, data):
    out = [head, "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "",
           "#include <vulkan/vulkan_core.h>", "",
           '#include "stream-servers/vulkan/VulkanPrivateTypes.h"', "",
           "// Function types of the members that the Khronos headers do not declare.", ""]
    for m in members:
        if m.name in data.signatures:
            out.append("typedef %s (VKAPI_PTR *PFN_%s)(%s);"
                       % (m.cmd.return_type, m.name, m.cmd.param_list()))
    out += ["", "namespace zandle_vk {", "",
            "inline constexpr size_t kVulkanDispatchEntryCount = %d;" % len(members), "",
            "// One pointer per Vulkan command, named like the command; null: not available",
            "// through this table. Owns nothing and copies by value.",
            "struct VulkanDispatch {"]
    for m in members:
        out.append("    %s %s;" % (member_type(m), m.name))
    out += ["",
            "    // True when the table can reach a loader: any of",
            "    // vkEnumerateInstanceExtensionProperties, vkGetInstanceProcAddr and",
            "    // vkGetDeviceProcAddr is set.",
            "    static bool hasLoaderEntryPoints(const VulkanDispatch& table);",
            "};", "",
            "static_assert(sizeof(VulkanDispatch) == kVulkanDispatchEntryCount * sizeof(void*));",
            "",
            "// The members, in table order.",
            "enum class VulkanEntry : uint16_t {"]
    for m in members:
        out.append("    %s," % m.name)
    out += ["};", "",
            "// The dispatchable handle a command takes first.",
            "enum class VulkanEntryLevel : uint8_t { Global, Instance, PhysicalDevice, Device };",
            "// Core and extension members come from the host driver; private members are the",
            "// guest protocol's own commands and loader-only ones exist only in some loaders:",
            "// neither is ever taken as available from a host.",
            "enum class VulkanEntryKind : uint8_t { Core, Extension, Private, LoaderOnly };",
            "",
            "// One way an entry becomes available: a core version, or an extension; either",
            "// possibly under a further condition (a core version or an extension).",
            "struct VulkanEntryProvider {",
            "    uint32_t coreVersion;           // nonzero: this core version provides the entry",
            "    const char* extension;          // else this extension does",
            "    bool deviceExtension;           // the extension is a device extension",
            "    uint32_t neededVersion;         // further condition, 0 when none",
            "    const char* neededExtension;    // further condition, null when none",
            "    bool neededDeviceExtension;",
            "};", "",
            "struct VulkanEntryInfo {",
            "    const char* name;",
            "    uint16_t offset;                // of the member in VulkanDispatch",
            "    VulkanEntryLevel level;",
            "    VulkanEntryKind kind;",
            "    uint16_t firstProvider;         // into kVulkanEntryProviders",
            "    uint8_t providerCount;",
            "};", "",
            "// A completeness check: the members it tests, in order, and its line prefix.",
            "struct VulkanCheckList {",
            "    const char* prefix;",
            "    const VulkanEntry* entries;",
            "    size_t count;",
            "};", "",
            "extern const VulkanEntryInfo kVulkanEntryInfo[kVulkanDispatchEntryCount];",
            "extern const VulkanEntryProvider kVulkanEntryProviders[];",
            "extern const size_t kVulkanEntryProviderCount;", ""]
    for c in data.checks:
        out.append("extern const VulkanCheckList k%sList;" % check_variable(c))
    out += ["", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


def check_variable(check):
    """checkInstanceDispatchVk10 -> CheckInstanceDispatchVk10 (kCheckInstanceDispatchVk10List)."""
    return check.function[0].upper() + check.function[1:]


def c_str(s):
    return '"%s"' % s if s else "nullptr"


def gen_source(head, header_include, registry, members, data):
    out = [head, '#include "%s"' % header_include, "", "namespace zandle_vk {", "",
           "const VulkanEntryProvider kVulkanEntryProviders[] = {"]
    first = []
    n = 0
    for m in members:
        first.append(n)
        for p in m.providers:
            needed_dev = registry.extension_types.get(p.needs_extension) == "device"
            out.append("    {0x%x, %s, %s, 0x%x, %s, %s},  // %s" % (
                p.core_version, c_str(p.extension),
                "true" if p.extension_type == "device" else "false",
                p.needs_version, c_str(p.needs_extension), "true" if needed_dev else "false",
                m.name))
            n += 1
    out += ["};", "const size_t kVulkanEntryProviderCount = %d;" % n, "",
            "const VulkanEntryInfo kVulkanEntryInfo[kVulkanDispatchEntryCount] = {"]
    for m, f in zip(members, first):
        out.append('    {"%s", offsetof(VulkanDispatch, %s), VulkanEntryLevel::%s, '
                   'VulkanEntryKind::%s, %d, %d},' % (m.name, m.name, LEVELS[m.level],
                                                      KINDS[m.group.kind], f, len(m.providers)))
    out += ["};", ""]
    for c in data.checks:
        var = check_variable(c)
        out.append("static const VulkanEntry k%sEntries[] = {" % var)
        for name in c.names:
            out.append("    VulkanEntry::%s," % name)
        out += ["};",
                'const VulkanCheckList k%sList = {"%s", k%sEntries, %d};' % (var, c.prefix, var,
                                                                             len(c.names)),
                ""]
    out += ["}  // namespace zandle_vk", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--registry", required=True, help="path of vk.xml")
    ap.add_argument("--data", required=True, help="path of codegen/data/vk_dispatch.txt")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--include-prefix", default="",
                    help="directory part of the header's include path")
    args = ap.parse_args()

    registry = khronos.VkRegistry(args.registry)
    data = vk_dispatch_data.load(args.data)
    members = build_members(registry, data)
    head = emit.banner("codegen/gen_vk_dispatch.py", ["vk.xml", "codegen/data/vk_dispatch.txt"])
    include = os.path.join(args.include_prefix, "VulkanDispatch.h")
    emit.write_file(os.path.join(args.out_dir, "VulkanDispatch.h"),
                    gen_header(head, members, data))
    emit.write_file(os.path.join(args.out_dir, "VulkanDispatchInfo.cpp"),
                    gen_source(head, include, registry, members, data))


if __name__ == "__main__":
    main()
