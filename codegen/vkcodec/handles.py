"""Emitters of the handle families: the handle-type lists, the handle-mapping interface and its
identity implementation."""

KINDS = ("mapHandles", "mapHandlesToU64", "mapHandlesFromU64")


def operation_signature(kind, t):
    """The parameter list of one mapping operation on type t."""
    n = t.name
    if kind == "mapHandles":
        return "%s* handles, uint64_t count" % n
    if kind == "mapHandlesToU64":
        return "const %s* handles, uint64_t* handleU64s, uint64_t count" % n
    return "const uint64_t* handleU64s, %s* handles, uint64_t count" % n


def operations(types):
    """(kind, type) in slot order: per type, the three kinds."""
    return [(k, t) for t in types for k in KINDS]


def gen_handle_types(head, types):
    disp = [t for t in types if t.dispatchable]
    nondisp = [t for t in types if not t.dispatchable]

    def xmacro(name, ts):
        body = " \\\n".join("    f(%s, %d)" % (t.name, t.tag) for t in ts)
        return "#define %s(f) \\\n%s\n" % (name, body)

    out = [head, "#pragma once", "", "#include <cstdint>", "",
           "// The boxed Vulkan handle types in handle-mapping order, as X-macros: f(Type, tag).",
           xmacro("NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES", disp),
           xmacro("NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES", nondisp),
           "#define NIMBREL_VK_HANDLE_TYPES(f) \\\n"
           "    NIMBREL_VK_DISPATCHABLE_HANDLE_TYPES(f) NIMBREL_VK_NON_DISPATCHABLE_HANDLE_TYPES(f)",
           "", "namespace zandle_vk {", "",
           "// Bits 48-63 of a boxed handle: the type it stands for.",
           "enum BoxedHandleTypeTag : uint16_t {"]
    for t in sorted(types, key=lambda t: t.tag):
        out.append("    Tag_%s = %d," % (t.name, t.tag))
    out += ["};", "",
            "inline constexpr uint32_t kBoxedHandleTypeCount = %d;" % len(types), "",
            "struct BoxedHandleTypeInfo {",
            "    const char* name;",
            "    uint16_t tag;",
            "    bool dispatchable;",
            "};", "",
            "// In handle-mapping order.",
            "inline constexpr BoxedHandleTypeInfo kBoxedHandleTypes[kBoxedHandleTypeCount] = {"]
    for t in types:
        out.append('    {"%s", %d, %s},' % (t.name, t.tag, "true" if t.dispatchable else "false"))
    out += ["};", "", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


def gen_mapping_header(head, types, include_prefix):
    ops = operations(types)
    out = [head, "#pragma once", "", "#include <cstdint>", "",
           "#include <vulkan/vulkan_core.h>", "",
           '#include "%s/VkHandleTypes.h"' % include_prefix, "",
           "namespace zandle_vk {", "",
           "inline constexpr uint32_t kVulkanHandleMappingOperationCount = %d;" % len(ops), "",
           "// How every Vulkan handle crossing the codec is converted: per handle type, in place,",
           "// to 64-bit values and from them. Elements at index `count` and beyond are never",
           "// touched; a mapping keeps no pointer to the arrays it is given.",
           "class VulkanHandleMapping {",
           "public:",
           "    virtual ~VulkanHandleMapping() = default;", ""]
    for kind, t in ops:
        out.append("    virtual void %s_%s(%s) = 0;" % (kind, t.name, operation_signature(kind, t)))
    out += ["};", "",
            "// The identity: handles cross as their own 64-bit values. Every Vulkan stream carries",
            "// one and uses it while no other mapping is current.",
            "class DefaultHandleMapping : public VulkanHandleMapping {",
            "public:",
            "    ~DefaultHandleMapping() override = default;", ""]
    for kind, t in ops:
        out.append("    void %s_%s(%s) override;" % (kind, t.name, operation_signature(kind, t)))
    out += ["};", "", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


def to_u64(expr):
    return "static_cast<uint64_t>(reinterpret_cast<uintptr_t>(%s))" % expr


def from_u64(type_name, expr):
    return "reinterpret_cast<%s>(static_cast<uintptr_t>(%s))" % (type_name, expr)


def gen_mapping_source(head, types, include_prefix):
    out = [head, '#include "%s/VulkanHandleMapping.h"' % include_prefix, "",
           "#include <cstddef>", "", "namespace zandle_vk {", ""]
    for t in types:
        n = t.name
        out += ["void DefaultHandleMapping::mapHandles_%s(%s*, uint64_t) {}" % (n, n), "",
                "void DefaultHandleMapping::mapHandlesToU64_%s(%s) {"
                % (n, operation_signature("mapHandlesToU64", t)),
                "    for (uint64_t i = 0; i < count; ++i) handleU64s[i] = %s;"
                % to_u64("handles[i]"),
                "}", "",
                "void DefaultHandleMapping::mapHandlesFromU64_%s(%s) {"
                % (n, operation_signature("mapHandlesFromU64", t)),
                "    for (uint64_t i = 0; i < count; ++i) handles[i] = %s;"
                % from_u64(n, "handleU64s[i]"),
                "}", ""]
    out += ["}  // namespace zandle_vk", ""]
    return "\n".join(out)
