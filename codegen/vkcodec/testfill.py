"""Emits, for the codec's tests, a filler per carried structure: every member gets a value from
a seeded source, counts stay small and agree with the arrays they count, pointers point at
filled pool memory (optional ones are sometimes null), and sType is the structure's own. The
table it ends with lets a test run every structure through its writer and reader."""

from .marshal import Emitter


class FillEmitter(Emitter):
    def counts(self, s):
        names = {m.name for m in s.members}
        used = set()
        for m in s.members:
            for expr in (m.count,):
                for word in expr.replace("(", " ").replace(")", " ").split():
                    if word in names:
                        used.add(word)
        return used

    def fill_pointee(self, s, mem, ptr_expr, cnt, out, ind):
        ek = mem.elem_kind
        if ek == "scalar":
            out += ["%s{" % ind,
                    "%s    auto* p = f.array<%s>(%s);" % (ind, mem.type, cnt),
                    "%s    f.bytes(p, %s * sizeof(%s));" % (ind, cnt, mem.type),
                    "%s    %s = p;" % (ind, ptr_expr), "%s}" % ind]
        elif ek in ("struct", "union"):
            t = self.struct_name(mem.type)
            out += ["%s{" % ind,
                    "%s    auto* p = f.array<%s>(%s);" % (ind, t, cnt),
                    "%s    for (uint64_t i = 0; i < %s; ++i) fill_%s(f, p + i);" % (ind, cnt, t),
                    "%s    %s = p;" % (ind, ptr_expr), "%s}" % ind]
        elif ek == "handle":
            out += ["%s{" % ind,
                    "%s    auto* p = f.array<%s>(%s);" % (ind, mem.type, cnt),
                    "%s    for (uint64_t i = 0; i < %s; ++i) p[i] = f.handle<%s>();"
                    % (ind, cnt, mem.type),
                    "%s    %s = p;" % (ind, ptr_expr), "%s}" % ind]
        elif ek == "pointer":
            n = mem.payload or cnt
            out += ["%s{" % ind, "%s    auto* p = f.array<uint8_t>(%s);" % (ind, n),
                    "%s    f.bytes(p, %s);" % (ind, n), "%s    %s = p;" % (ind, ptr_expr),
                    "%s}" % ind]

    def filler(self, s):
        x = "out"
        out = ["void fill_%s(Filler& f, %s* %s) {" % (s.name, s.name, x),
               "    f.bytes(%s, sizeof(*%s));" % (x, x)]
        counts = self.counts(s)
        members = s.members[:1] if s.is_union else s.members
        for mem in members:
            f = "%s->%s" % (x, mem.name)
            k = mem.kind
            if mem.name in counts:
                if s.name == "VkPipelineMultisampleStateCreateInfo" and \
                        mem.name == "rasterizationSamples":
                    out.append("    %s = static_cast<VkSampleCountFlagBits>(1u << f.below(7));" % f)
                else:
                    out.append("    %s = f.count();" % f)
                continue
            if k == "stype":
                out.append("    %s = static_cast<VkStructureType>(%du);" % (f, s.stype or 0))
            elif k in ("pnext", "not_carried"):
                out.append("    %s = nullptr;" % f)
            elif k in ("struct", "union"):
                out.append("    fill_%s(f, &%s);" % (self.struct_name(mem.type), f))
            elif k == "fixed_struct_array":
                n = 1
                for d in mem.dims:
                    n *= d
                out.append("    for (uint32_t i = 0; i < %d; ++i) fill_%s(f, &%s[i]);"
                           % (n, self.struct_name(mem.type), f))
            elif k == "handle":
                out.append("    %s = f.handle<%s>();" % (f, mem.type))
            elif k == "funcptr":
                out.append("    %s = f.below(2) ? reinterpret_cast<%s>(uintptr_t{1}) : nullptr;"
                           % (f, mem.type))
            elif k == "size_t":
                out.append("    %s = f.below(2) ? f.count() : static_cast<size_t>(f.u64());" % f)
            elif k in ("handle_array", "scalar_array", "struct_array"):
                out.append("    %s = nullptr;" % f)
                self.fill_pointee(s, mem, f, self.count(s, mem, x), out, "    ")
            elif k == "optional":
                out.append("    %s = nullptr;" % f)
                out.append("    if (f.below(4)) {")
                self.fill_pointee(s, mem, f, self.count(s, mem, x), out, "        ")
                out.append("    }")
            elif k == "string":
                out.append("    %s = f.text();" % f)
            elif k == "optional_string":
                out.append("    %s = f.below(4) ? f.text() : nullptr;" % f)
            elif k == "string_array":
                out.append("    %s = f.texts(%s);" % (f, self.expr(s, mem.count, x)))
            elif k in ("opaque_data", "spirv_code"):
                n = self.expr(s, mem.count if k == "opaque_data" else "codeSize", x)
                out += ["    {", "        auto* p = f.array<uint8_t>(%s);" % n,
                        "        f.bytes(p, %s);" % n,
                        "        %s = reinterpret_cast<decltype(%s)>(p);" % (f, f), "    }"]
            elif k == "raw_be64":
                out.append("    %s = reinterpret_cast<%s>(static_cast<uintptr_t>(f.u64()));"
                           % (f, mem.type))
            elif k == "value_marker":
                out.append("    %s = f.below(2) ? reinterpret_cast<void*>(uintptr_t{0x5a5a}) : nullptr;"
                           % f)
            elif k == "byte":
                self.fill_pointee(s, mem, f, "1", out, "    ")
            elif k == "user_data":
                out.append("    %s = nullptr;" % f)
                out.append("    if (f.below(2)) {")
                self.fill_pointee(s, mem, f, "1", out, "        ")
                out.append("    }")
        out.append("}")
        return out

    def source(self, head, prefix):
        out = [head, '#include "stream-servers/vulkan/codec/VulkanMarshalingFill.h"', "",
               '#include "%s/VulkanMarshaling.h"' % prefix,
               '#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"', "",
               "namespace zandle_vk {", "namespace testing {", ""]
        for s in self.structs:
            out.append("void fill_%s(Filler& f, %s* out);" % (s.name, s.name))
        out.append("")
        for s in self.structs:
            out += self.filler(s)
            out.append("")
        out.append("const std::vector<StructCodec>& structCodecs() {")
        out.append("    static const std::vector<StructCodec> all = {")
        for s in self.structs:
            out.append('        {"%s", sizeof(%s), %s,' % (s.name, s.name,
                                                          "true" if s.has_stype() else "false"))
            out.append("         [](Filler& f, void* p) { fill_%s(f, static_cast<%s*>(p)); },"
                       % (s.name, s.name))
            out.append("         [](VulkanStream* s, const void* p) { marshal_%s(s, VK_STRUCTURE_TYPE_MAX_ENUM, static_cast<const %s*>(p)); },"
                       % (s.name, s.name))
            out.append("         [](VulkanStream* s, void* p) { unmarshal_%s(s, VK_STRUCTURE_TYPE_MAX_ENUM, static_cast<%s*>(p)); }},"
                       % (s.name, s.name))
        out += ["    };", "    return all;", "}", "", "}  // namespace testing",
                "}  // namespace zandle_vk", ""]
        return "\n".join(out)


def emit(model, head, prefix):
    return {"VulkanMarshalingFill.cpp": FillEmitter(model).source(head, prefix)}
