"""Emits the value checks of guest structures: every enumeration and flag member a guest sends is
held to the values vk.xml defines for its type (core versions and every extension that the
default headers carry), by table lookup, before any host call.

  - an enumeration (and a flag-bits type used as one value) takes a value its type names: a
    value below the type's dense end (0, 1, ... all defined) passes at once, any other is
    searched by halves in the type's sorted table of further values;
  - a flags member takes only the bits its flag-bits type defines (a flags type without one
    takes 0), or a value the flag-bits type names whole (VK_SHADER_STAGE_ALL);
  - a flag-bits member takes one named value; 0 passes too where vk.xml lets it be left out;
  - sType is held by the readers, VkResult is no input; output structures (returnedonly) are
    not checked, their guest contents are overwritten by the host.

Members that Vulkan ignores in some uses may hold anything there: where the use is known from
the structure (NEUTRAL_UNLESS) an out-of-range value is refused only when the member is used and
is otherwise replaced by a defined value, so the host never sees it; where it is not known
(NEUTRAL_ALWAYS) it is always replaced.

The check of a structure walks what the reader built: nested structures, arrays behind their
pointers and the extension chain (one switch on the sType of each element)."""

import xml.etree.ElementTree as ET

import khronos

from . import marshal

# Members used only under a condition on their own structure (a C expression over `s`); an
# unused member with a value out of range is replaced by NEUTRAL_VALUE (or 0).
NEUTRAL_UNLESS = {
    ("VkPipelineColorBlendStateCreateInfo", "logicOp"): "s->logicOpEnable",
    ("VkSamplerCreateInfo", "compareOp"): "s->compareEnable",
    ("VkDescriptorSetLayoutBinding", "stageFlags"): "s->descriptorCount != 0",
    ("VkCommandBufferInheritanceInfo", "queryFlags"): "s->occlusionQueryEnable",
    ("VkQueryPoolCreateInfo", "pipelineStatistics"):
        "marshal_support::rawValue(s->queryType) == VK_QUERY_TYPE_PIPELINE_STATISTICS",
    ("VkDescriptorUpdateTemplateCreateInfo", "pipelineBindPoint"):
        "marshal_support::rawValue(s->templateType) == "
        "VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS_KHR",
}
# Members whose use the structure does not show: a sampler descriptor's image layout, the
# statistics of an inheritance, the build mode of a size query.
NEUTRAL_ALWAYS = {
    ("VkDescriptorImageInfo", "imageLayout"),
    ("VkCommandBufferInheritanceInfo", "pipelineStatistics"),
    ("VkAccelerationStructureBuildGeometryInfoKHR", "mode"),
    ("VkMicromapBuildInfoEXT", "mode"),
}
NEUTRAL_VALUE = {
    ("VkDescriptorImageInfo", "imageLayout"): "VK_IMAGE_LAYOUT_GENERAL",
}
# Types that are not checked here.
UNCHECKED = {"VkStructureType", "VkResult"}


def _supports_vulkan(attr):
    return attr is None or "vulkan" in attr.split(",")


class Tables:
    """The value sets of the registry's enumerations and flag-bits types, and which flag-bits
    type each flags type takes its bits from."""

    def __init__(self, model, registry):
        self.m = model
        self.registry = registry
        root = ET.parse(model.registry_path).getroot()
        self.root = root
        self.block_kind = {}     # enum or flag-bits type -> "enum" / "bitmask"
        for blk in root.iter("enums"):
            if blk.get("type") in ("enum", "bitmask"):
                self.block_kind[blk.get("name")] = blk.get("type")
        self.flags = {}          # flags type -> its flag-bits type, or None
        self.flags_width = {}
        self.returnedonly = set()
        for t in root.find("types").iter("type"):
            if not _supports_vulkan(t.get("api")):
                continue
            cat = t.get("category")
            if cat == "bitmask" and not t.get("alias"):
                name = t.find("name").text
                self.flags[name] = t.get("requires") or t.get("bitvalues")
                self.flags_width[name] = 8 if t.find("type").text == "VkFlags64" else 4
            elif cat == "enum" and not t.get("alias") and t.get("name") not in self.block_kind:
                self.block_kind[t.get("name")] = "bitmask" if "FlagBits" in t.get("name") \
                    else "enum"
            elif cat in ("struct", "union") and t.get("returnedonly") == "true":
                self.returnedonly.add(t.get("name"))
        self.sets = sorted(self.block_kind)
        self.set_index = {n: i for i, n in enumerate(self.sets)}
        self._values = {}
        self._wide = {}          # with the values past 32 bits of 64-bit flag-bits types

    def values(self, name):
        """The sorted distinct values a type names (32-bit, as the wire carries them)."""
        if name not in self._values:
            vals = set()
            for value in self.registry_values(name):
                if value is not None:
                    vals.add(value & 0xFFFFFFFF if value < 0 else value)
            self._wide[name] = sorted(vals)
            vals = {v for v in vals if v <= 0xFFFFFFFF}
            self._values[name] = sorted(vals)
        return self._values[name]

    def registry_values(self, name):
        """The values of a type's enumerants (aliases name values listed already), from its
        block, the core versions and the extensions the default headers carry (not the
        provisional or disabled ones)."""
        root = self.root
        out = []
        for block in root.iter("enums"):
            if block.get("name") == name:
                out += [khronos.enum_value(e, None) for e in block.findall("enum")
                        if not e.get("alias") and _supports_vulkan(e.get("api"))]
        for f in root.iter("feature"):
            if not _supports_vulkan(f.get("api")):
                continue
            for req in f.findall("require"):
                out += [khronos.enum_value(e, None) for e in req.findall("enum")
                        if e.get("extends") == name and not e.get("alias")
                        and _supports_vulkan(e.get("api"))]
        for x in root.find("extensions").iter("extension"):
            if not _supports_vulkan(x.get("supported", "")) or x.get("provisional") == "true":
                continue
            for req in x.findall("require"):
                if not _supports_vulkan(req.get("api")):
                    continue
                out += [khronos.enum_value(e, int(x.get("number"))) for e in req.findall("enum")
                        if e.get("extends") == name and not e.get("alias")
                        and _supports_vulkan(e.get("api"))]
        return out

    def dense_end(self, name):
        end = 0
        for v in self.values(name):
            if v != end:
                break
            end += 1
        return end

    def bit_mask(self, bits):
        """The single-bit values of a flag-bits type, ORed."""
        mask = 0
        if bits:
            self.values(bits)
        for v in self._wide.get(bits, []) if bits else []:
            if v and (v & (v - 1)) == 0:
                mask |= v
        return mask

    def kind(self, t):
        """("enum", set) / ("bits", set) / ("flags", bits set or None, width), or None."""
        t = self.m.resolve(t)
        if t in UNCHECKED:
            return None
        if t in self.block_kind:
            return ("bits" if self.block_kind[t] == "bitmask" else "enum", t)
        if t in self.flags:
            bits = self.flags[t]
            return ("flags", self.m.resolve(bits) if bits else None, self.flags_width[t])
        return None

    # --- the C++ of one value ------------------------------------------------------------------

    def set_ref(self, name):
        return "value_checks::kValueSets[%d]" % self.set_index[name]

    def test(self, kind, value, zero_ok=False):
        """A C++ condition that holds when `value` (an lvalue of the type) is one the registry
        defines."""
        if kind[0] == "bits" and self.m.flag_widths.get(kind[1], 4) == 8:
            # A 64-bit flag-bits type used as one value: its bits.
            kind = ("flags", kind[1], 8)
        if kind[0] in ("enum", "bits"):
            raw = "marshal_support::rawValue(%s)" % value
            cond = "value_checks::known(%s, %s)" % (self.set_ref(kind[1]), raw)
            if kind[0] == "bits" and zero_ok:
                cond = "(%s == 0u || %s)" % (raw, cond)
            return cond
        _, bits, width = kind
        mask = self.bit_mask(bits)
        suffix = "ull" if width == 8 else "u"
        if not bits or mask == 0:
            return "((%s) == 0)" % value
        return "value_checks::flagsKnown(static_cast<uint64_t>(%s), 0x%x%s, %s)" % (
            value, mask, suffix, self.set_ref(bits))


class Emitter(marshal.Emitter):
    def __init__(self, model, registry):
        super().__init__(model)
        self.t = Tables(model, registry)
        self._has = {}

    def checked(self, s):
        """Whether the structure (or anything its check walks) has a value to check."""
        if s.name not in self._has:
            self._has[s.name] = False   # no structure holds itself
            self._has[s.name] = bool(self.member_lines(s))
        return self._has[s.name]

    def is_output(self, s):
        return (s.alias_of or s.name) in self.t.returnedonly or s.name in self.t.returnedonly

    def elem_struct_checked(self, mem):
        s = self.m.structs.get(self.struct_name(mem.type))
        return s if s is not None and not s.is_union and self.checked(s) else None

    def value_lines(self, s, mem, lvalue, ind):
        kind = self.t.kind(mem.type)
        if kind is None:
            return []
        zero_ok = bool(mem.optional and mem.optional[-1]) or mem.noautovalidity
        cond = self.t.test(kind, lvalue, zero_ok)
        key = (s.name, mem.name)
        neutral = NEUTRAL_VALUE.get(key, "0")
        if key in NEUTRAL_ALWAYS or key in NEUTRAL_UNLESS:
            used = NEUTRAL_UNLESS.get(key)
            out = ["%sif (!%s) {" % (ind, cond)]
            if used:
                out.append("%s    if (%s) return false;" % (ind, used))
            out += ["%s    marshal_support::setRaw(%s, %s);" % (ind, lvalue, neutral),
                    "%s}" % ind]
            return out
        return ["%sif (!%s) return false;" % (ind, cond)]

    def member_lines(self, s):
        if self.is_output(s) or s.is_union:
            return []
        out = []
        for mem in s.members:
            k, f = mem.kind, "s->%s" % mem.name
            if k == "scalar":
                out += self.value_lines(s, mem, f, "    ")
            elif k == "fixed_scalar_array":
                inner = self.value_lines(s, mem, f + "[i]", "        ")
                if inner:
                    n = 1
                    for d in mem.dims:
                        n *= d
                    out += ["    for (uint32_t i = 0; i < %du; ++i) {" % n] + inner + ["    }"]
            elif k == "pnext":
                out.append("    if (s->pNext && !checkChain(s->pNext)) return false;")
            elif k == "struct":
                t = self.elem_struct_checked(mem)
                if t:
                    out.append("    if (!check_%s(&s->%s)) return false;" % (t.name, mem.name))
            elif k == "fixed_struct_array":
                t = self.elem_struct_checked(mem)
                if t:
                    out += ["    for (uint32_t i = 0; i < %du; ++i) {" % mem.dims[0],
                            "        if (!check_%s(&s->%s[i])) return false;" % (t.name, mem.name),
                            "    }"]
            elif k in ("struct_array", "optional", "scalar_array"):
                cnt = self.count(s, mem, "s")
                if mem.elem_kind in ("struct",):
                    t = self.elem_struct_checked(mem)
                    if not t:
                        continue
                    p = "const_cast<%s*>(s->%s)" % (t.name, mem.name)
                    out += ["    if (s->%s) {" % mem.name,
                            "        %s* p = %s;" % (t.name, p),
                            "        for (uint64_t i = 0; i < %s; ++i) {" % cnt,
                            "            if (!check_%s(p + i)) return false;" % t.name,
                            "        }", "    }"]
                elif mem.elem_kind == "scalar" and self.t.kind(mem.type):
                    inner = self.value_lines(s, mem, "p[i]", "            ")
                    out += ["    if (s->%s) {" % mem.name,
                            "        auto* p = const_cast<%s*>(s->%s);" % (mem.type, mem.name),
                            "        for (uint64_t i = 0; i < %s; ++i) {" % cnt] + inner + [
                            "        }", "    }"]
        return out

    def header(self, head, prefix):
        out = [head, "#pragma once", "",
               "// The value checks of guest structures (codegen/vkcodec/valuecheck.py).", "",
               '#include "%s/VulkanMarshalingSupport.h"' % prefix,
               '#include "%s/VulkanTypes.h"' % prefix, "",
               "#include <cstddef>", "#include <cstdint>", "",
               "namespace zandle_vk {", "namespace value_checks {", "",
               "// The values one enumeration or flag-bits type names: every value below",
               "// `denseEnd`, and the `count` values of `sorted` (ascending).",
               "struct ValueSet {",
               "    uint32_t denseEnd;",
               "    uint32_t count;",
               "    const uint32_t* sorted;",
               "};",
               "inline constexpr size_t kValueSetCount = %d;" % len(self.t.sets),
               "extern const ValueSet kValueSets[kValueSetCount];",
               "// The names of the types of kValueSets, in its order.",
               "extern const char* const kValueSetNames[kValueSetCount];", "",
               "// Whether the set names `value`.",
               "inline bool known(const ValueSet& set, uint32_t value) {",
               "    if (value < set.denseEnd) [[likely]] return true;",
               "    size_t lo = 0, hi = set.count;",
               "    while (lo < hi) {",
               "        const size_t mid = (lo + hi) / 2;",
               "        if (set.sorted[mid] < value) lo = mid + 1; else hi = mid;",
               "    }",
               "    return lo < set.count && set.sorted[lo] == value;",
               "}",
               "// Whether a flags value holds only the bits of `bits`, or is a value the flag-bits",
               "// type names whole.",
               "inline bool flagsKnown(uint64_t value, uint64_t bits, const ValueSet& named) {",
               "    return (value & ~bits) == 0 ||",
               "           (value <= UINT32_MAX && known(named, static_cast<uint32_t>(value)));",
               "}",
               "// The set of the type called `name` (\"VkFormat\"), or null.",
               "const ValueSet* valueSetNamed(const char* name);", ""]
        for s in self.m.index:
            if self.checked(s):
                out.append("bool check_%s(%s* s);" % (s.name, s.name))
        out += ["", "// The same under one name, for hand-written cases."]
        for s in self.m.index:
            if self.checked(s):
                out.append("inline bool check(%s* s) { return check_%s(s); }" % (s.name, s.name))
        out += ["// An extension chain, element by element.",
                "bool checkChain(const void* chain);", "",
                "}  // namespace value_checks", "}  // namespace zandle_vk", ""]
        return "\n".join(out)

    def source(self, head, prefix):
        out = [head, '#include "%s/VulkanValueChecks.h"' % prefix, "",
               "#include <cstring>", "",
               "namespace zandle_vk {", "namespace value_checks {", "namespace {", ""]
        for i, name in enumerate(self.t.sets):
            rest = [v for v in self.t.values(name) if v >= self.t.dense_end(name)]
            if rest:
                out.append("constexpr uint32_t kValues%d[] = {%s};  // %s"
                           % (i, ", ".join("%du" % v for v in rest), name))
        out += ["", "}  // namespace", "",
                "const ValueSet kValueSets[kValueSetCount] = {"]
        for i, name in enumerate(self.t.sets):
            rest = [v for v in self.t.values(name) if v >= self.t.dense_end(name)]
            out.append("    {%du, %du, %s},  // %s" % (self.t.dense_end(name), len(rest),
                                                     "kValues%d" % i if rest else "nullptr", name))
        out += ["};", "", "const char* const kValueSetNames[kValueSetCount] = {"]
        out += ['    "%s",' % name for name in self.t.sets]
        out += ["};", "",
                "const ValueSet* valueSetNamed(const char* name) {",
                "    for (size_t i = 0; i < kValueSetCount; ++i) {",
                "        if (std::strcmp(kValueSetNames[i], name) == 0) return &kValueSets[i];",
                "    }",
                "    return nullptr;",
                "}", ""]
        for s in self.m.index:
            if not self.checked(s):
                continue
            out.append("bool check_%s(%s* s) {" % (s.name, s.name))
            out += self.member_lines(s)
            out += ["    return true;", "}", ""]
        out += ["bool checkChain(const void* chain) {",
                "    auto* s = static_cast<VkBaseOutStructure*>(const_cast<void*>(chain));",
                "    switch (marshal_support::rawValue(s->sType)) {"]
        seen = set()
        for s in self.m.chained():
            if not self.checked(s) or s.stype is None or s.stype in seen:
                continue
            seen.add(s.stype)
            out.append("        case %du: return check_%s(reinterpret_cast<%s*>(s));"
                       % (s.stype, s.name, s.name))
        out += ["        default: return !s->pNext || checkChain(s->pNext);", "    }", "}", "",
                "}  // namespace value_checks", "}  // namespace zandle_vk", ""]
        return "\n".join(out)


def emit(model, registry, head, prefix):
    e = Emitter(model, registry)
    return {"VulkanValueChecks.h": e.header(head, prefix),
            "VulkanValueChecks.cpp": e.source(head, prefix)}


def struct_check(model, registry, codec):
    """For the decoders: whether structures of codec name `codec` have a check."""
    e = _emitter(model, registry)
    s = model.structs.get(codec)
    return s is not None and e.checked(s)


_EMITTERS = {}


def _emitter(model, registry):
    key = id(model)
    if key not in _EMITTERS:
        _EMITTERS[key] = Emitter(model, registry)
    return _EMITTERS[key]


def scalar_test(model, registry, type_name, value, zero_ok):
    """For the decoders: the condition on a scalar command parameter, or None."""
    e = _emitter(model, registry)
    kind = e.t.kind(type_name)
    return e.t.test(kind, value, zero_ok) if kind else None


def command_lines(model, params):
    """For the decoders: the statements that mark the packet reader `in` when an input parameter
    of a command holds a value its type does not define (structures by their check, scalars
    and arrays of them by the table of their type)."""
    e = _emitter(model, None)
    out = []
    for p in params:
        if p.kind == "struct" and struct_check(model, None, p.codec):
            out.append("    for (uint64_t i = 0; %s && i < n_%s; ++i) {" % (p.name, p.name))
            out.append("        if (!value_checks::check_%s(%s + i)) in.refuseValue();"
                       % (p.codec, p.name))
            out.append("    }")
        elif p.kind == "scalar" and p.ptr == 0:
            kind = e.t.kind(p.type)
            if kind:
                out.append("    if (!(%s)) in.refuseValue();" % e.t.test(kind, p.name, p.optional))
        elif p.kind == "scalars":
            kind = e.t.kind(p.type)
            if kind:
                out.append("    for (uint64_t i = 0; %s && i < n_%s; ++i) {" % (p.name, p.name))
                out.append("        if (!(%s)) in.refuseValue();"
                           % e.t.test(kind, "%s[i]" % p.name, p.optional))
                out.append("    }")
    return out


def checks_and_transforms(model, params, transform_line):
    """For the decoders: the value checks of the parameters, then their to-host transforms
    (inputs and outputs alike, each the line `transform_line(p)` gives), which run only on values
    that passed. Returns (lines, whether there are checks)."""
    checks = command_lines(model, params)
    out = list(checks)
    transforms = [p for p in params if p.kind in ("struct", "out_struct")]
    if transforms and checks:
        out.append("    if (!in.badValue()) {")
    for p in transforms:
        out.append(transform_line(p))
    if transforms and checks:
        out.append("    }")
    return out, bool(checks)
