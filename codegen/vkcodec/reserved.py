"""Emits the reserved readers `reservedunmarshal_<S>` of every indexed structure, the
extension-structure reader `reservedunmarshal_extension_struct`, and the table of members that
hold values of the guest's process, from the member kinds of the model.

A reserved reader takes a structure straight out of a packet through a raw cursor, builds it in
the stream's pool and unboxes its handles through the global unbox functions. It shares the
kind walk of the stream codec (plain runs, least wire sizes, count formulas: marshal.Emitter) and
differs from the stream reader only in where the bytes come from and how handles resolve:
  - every take is bounded by the packet's end, every array's count by the bytes left;
  - handles Vulkan uses go through unbox_<T> (an unknown value gives null, a line and a mark),
    those it requires (neither `optional` nor `noautovalidity` in vk.xml, in a structure the
    guest fills) through unbox_required_<T> (null too gives a line and a mark), handles it
    ignores through the lenient try_unbox_<T>, dispatchable ones silently;
  - a chained structure keeps the type of the reader that read it."""

import re

from . import extension
from . import marshal
from . import model as vkmodel

BIT1 = marshal.BIT1
BIT2 = marshal.BIT2

# Handles Vulkan ignores in some uses: the condition under which the handle is used (and an
# unknown value refuses the command); otherwise an unknown value passes as null.
USED_WHEN = {
    ("VkDescriptorImageInfo", "sampler"): "reserved_support::descriptorUsesSampler(c.descriptorType)",
    ("VkDescriptorImageInfo", "imageView"):
        "reserved_support::descriptorUsesImageView(c.descriptorType)",
    ("VkDescriptorBufferInfo", "buffer"): "reserved_support::descriptorUsesBuffer(c.descriptorType)",
    ("VkWriteDescriptorSet", "pTexelBufferView"):
        "reserved_support::descriptorUsesTexelBuffer(c.descriptorType)",
}
# A base pipeline is used only by a derivative (flag bit 4) that names no index.
BASE_PIPELINE_USED = "(out->flags & 4u) && out->basePipelineIndex == -1"
# Handles vk.xml lets be null that a host driver still needs under a condition on the
# structure: a shader stage names its module unless its chain carries the module's code.
REQUIRED_WHEN = {
    ("VkPipelineShaderStageCreateInfo", "module"):
        "!reserved_support::chainHas(out->pNext, VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO)",
}

# Members of fd imports whose integers are descriptors of the guest's process.
FD_MEMBERS = {("VkImportMemoryFdInfoKHR", "fd"), ("VkImportSemaphoreFdInfoKHR", "fd"),
              ("VkImportFenceFdInfoKHR", "fd")}
HOST_POINTER_MEMBERS = {("VkImportMemoryHostPointerInfoEXT", "pHostPointer")}
ADDRESS_UNIONS = ("VkDeviceOrHostAddressKHR", "VkDeviceOrHostAddressConstKHR")


# The checked take that opens a member's reader, and its unchecked form.
TAKE = re.compile(r"if \(!c\.(take|takeBe32|takeBe64)\((.*)\)\) return;")


def unchecked(line):
    m = TAKE.search(line)
    return line[:m.start()] + "c.%sUnchecked(%s);" % (m.group(1), m.group(2)) + line[m.end():]


def fixed_wire(mem):
    """(wire bytes of the member's fixed part, whether bytes of varying length follow it), or
    (None, True) for a member read otherwise."""
    k = mem.kind
    if k in ("stype", "bitfield"):
        return "4", False
    if k == "pnext":
        return "4", True
    if k in ("handle", "raw_be64", "size_t", "funcptr"):
        return "8", False
    if k in ("scalar", "fixed_scalar_array", "fixed_handle_array_raw", "raw8"):
        return "sizeof(out->%s)" % mem.name, False
    if k == "optional" and not mem.marker_bit2_only:
        return "8", True
    if k in ("user_data", "value_marker"):
        return "8", True
    return None, True


class Emitter(marshal.Emitter):
    def __init__(self, model, handle_types):
        super().__init__(model)
        self.boxed = {t.name: t for t in handle_types}
        for t in handle_types:
            for a in t.aliases:
                self.boxed[a] = t
        self.all = list(model.index)
        self._leaf = {}

    # --- handles ------------------------------------------------------------------------------

    def handle_type(self, s, mem):
        t = self.boxed.get(mem.type) or self.boxed.get(self.m.resolve(mem.type))
        if t is None:
            raise SystemExit("%s.%s: %s is no boxed handle type" % (s.name, mem.name, mem.type))
        return t

    @staticmethod
    def null_refused(s, mem):
        """Whether a null value of the handle member (or of each handle of its array) refuses
        the command: vk.xml lets it be neither null nor unchecked, and the structure is an input
        (what the driver fills may hold anything the guest left in it)."""
        if s.returnedonly or mem.noautovalidity or (s.name, mem.name) in USED_WHEN:
            return False
        # An array's optional flags: the pointer's, then the elements'.
        flags = mem.optional[1:] if mem.kind != "handle" else mem.optional[:1]
        return not any(flags)

    def unbox(self, s, mem, value, used=None):
        """The expression of the host handle for the boxed `value` (of the member's type)."""
        t = self.handle_type(s, mem)
        strict = "unbox_%s(%s)" % (t.name, value)
        lenient = "try_unbox_%s(%s)" % (t.name, value)
        if t.dispatchable:
            return lenient
        cond = used or USED_WHEN.get((s.name, mem.name))
        if cond:
            return "(%s) ? %s : %s" % (cond, strict, lenient)
        required = "unbox_required_%s(%s)" % (t.name, value)
        if (s.name, mem.name) in REQUIRED_WHEN:
            return "(%s) ? %s : %s" % (REQUIRED_WHEN[(s.name, mem.name)], required, strict)
        if self.null_refused(s, mem):
            return required
        return strict

    @staticmethod
    def deferred_base(s, mem):
        return mem.name == "basePipelineHandle" and "basePipelineIndex" in {
            m.name for m in s.members}

    # --- readers ------------------------------------------------------------------------------

    def nested_types(self, s):
        """The structures whose readers the reader of `s` calls (not those read as one block)."""
        out = []
        for mem in s.members[:1] if s.is_union else s.members:
            if mem.kind in ("struct", "union", "fixed_struct_array"):
                t = self.m.structs[self.struct_name(mem.type)]
            elif mem.kind in ("struct_array", "optional") and mem.elem_kind in ("struct", "union"):
                t = self.m.structs[self.struct_name(mem.type)]
            else:
                continue
            if not self.is_plain_struct(t):
                out.append(t)
        return out

    def is_leaf(self, s):
        """Whether the reader of `s` calls nothing out of line (no chain, only leaf structures
        below it): it is then inlined into every caller, whose cursor stays in registers."""
        if s.name not in self._leaf:
            self._leaf[s.name] = False  # no structure holds itself
            self._leaf[s.name] = (not any(m.kind == "pnext" for m in s.members)
                                  and all(self.is_leaf(t) for t in self.nested_types(s)))
        return self._leaf[s.name]

    def inline_reader(self, s):
        """Whether the public reader of `s` is the one copy of its host bytes, inline in the
        header (the reader b_<S> emits for it is that copy)."""
        return not s.is_union and self.is_plain_struct(s)

    def read_call(self, t, dest):
        """The statement that reads one structure of type `t` into `dest`: a leaf's reader
        inline on the caller's cursor; any other's out of line on a copy of it, whose end the
        caller then takes (the caller's cursor never has its address taken)."""
        if self.is_leaf(self.m.structs[t]):
            return "b_%s(c, rootType, %s);" % (t, dest)
        return ("{ reserved_support::ReadEnd e; r_%s(c.branch(), rootType, %s, &e); c.resume(e); }"
                % (t, dest))

    @staticmethod
    def fail(ind):
        return "%sif (c.failed) return;" % ind

    def read_pointee(self, s, mem, dest, cnt, out, ind):
        ek = mem.elem_kind
        what = '"%s::%s"' % (s.name, mem.name)
        if ek == "scalar":
            t = mem.type
            out += ["%sif (!c.fits(%s, sizeof(%s), %s)) return;" % (ind, cnt, t, what),
                    "%s{" % ind,
                    "%s    auto* p = static_cast<%s*>(c.alloc(%s, sizeof(%s)));" % (ind, t, cnt, t),
                    "%s    if (p && c.take(p, %s * sizeof(%s))) %s = p;" % (ind, cnt, t, dest),
                    "%s}" % ind, self.fail(ind)]
        elif ek in ("struct", "union") and self.is_plain_struct(self.m.structs[self.struct_name(mem.type)]):
            # Wire bytes are host bytes: the whole array in one block.
            t = self.struct_name(mem.type)
            out += ["%sif (!c.fits(%s, sizeof(%s), %s)) return;" % (ind, cnt, t, what),
                    "%s{" % ind,
                    "%s    auto* p = static_cast<%s*>(c.alloc(%s, sizeof(%s)));" % (ind, t, cnt, t),
                    "%s    if (p && c.take(p, %s * sizeof(%s))) %s = p;" % (ind, cnt, t, dest),
                    "%s}" % ind, self.fail(ind)]
        elif ek in ("struct", "union"):
            t = self.struct_name(mem.type)
            out += ["%sif (!c.fits(%s, %d, %s)) return;"
                    % (ind, cnt, max(1, self.min_wire(self.m.structs[t])), what),
                    "%s{" % ind,
                    "%s    auto* p = static_cast<%s*>(c.alloc(%s, sizeof(%s)));" % (ind, t, cnt, t),
                    "%s    %s = p;" % (ind, dest),
                    "%s    for (uint64_t i = 0; p && i < %s; ++i) {" % (ind, cnt),
                    "%s        %s" % (ind, self.read_call(t, "p + i")),
                    "%s        if (c.failed) {" % ind,
                    "%s            std::memset(static_cast<void*>(p + i), 0, (%s - i) * sizeof(%s));"
                    % (ind, cnt, t),
                    "%s            return;" % ind,
                    "%s        }" % ind,
                    "%s    }" % ind,
                    "%s}" % ind, self.fail(ind)]
        elif ek == "handle":
            t = self.handle_type(s, mem).name
            out += ["%sif (!c.fits(%s, 8, %s)) return;" % (ind, cnt, what),
                    "%s{" % ind,
                    "%s    auto* p = static_cast<%s*>(c.alloc(%s, sizeof(%s)));" % (ind, t, cnt, t),
                    "%s    if (p && c.take(p, 8 * %s)) {" % (ind, cnt),
                    "%s        for (uint64_t i = 0; i < %s; ++i) p[i] = %s;"
                    % (ind, cnt, self.unbox(s, mem, "p[i]")),
                    "%s        %s = p;" % (ind, dest),
                    "%s    }" % ind,
                    "%s}" % ind, self.fail(ind)]
        elif ek == "pointer":
            n = mem.payload or cnt
            out += ["%sif (!c.fits(%s, 1, %s)) return;" % (ind, n, what),
                    "%s{" % ind,
                    "%s    void* p = c.alloc(%s, 1);" % (ind, n),
                    "%s    if (p && c.take(p, %s)) %s = p;" % (ind, n, dest),
                    "%s}" % ind, self.fail(ind)]
        else:
            raise SystemExit("%s.%s: no pointee reader" % (s.name, mem.name))

    def reader(self, s):
        out = ["[[gnu::always_inline]] static inline void b_%s(reserved_support::Cursor& c, VkStructureType rootType, %s* out) {"
               % (s.name, s.name), "    (void)rootType;"]
        ind = "    "
        if not self.is_plain_struct(s):
            # Members the wire does not carry, union bytes past the carried member and what a
            # refused read leaves are zero, never pool garbage.
            out.append("    std::memset(static_cast<void*>(out), 0, sizeof(*out));")
        if s.gate:
            out.append("    const bool ignoredHandles = (c.featureBits & %s) != 0;" % BIT2)
            out.append("    (void)ignoredHandles;")
        if s.gate == "pipeline":
            out += ["    uint32_t hasRasterization = 1;", "    uint32_t hasTessellation = 1;",
                    "    if (ignoredHandles) {",
                    "        if (!c.takeBe32(&hasRasterization) || !c.takeBe32(&hasTessellation)) return;",
                    "    }"]
        members = s.members[:1] if s.is_union else s.members
        deferred = []
        # Runs of members of fixed wire size: one check of the bytes left before a run, then
        # unchecked takes (a run ends with a member whose fixed part is followed by bytes of
        # varying length: the chain word, an array's marker).
        group = []     # [(out index of the member's take, wire bytes, index of its first line)]

        def close_group():
            if len(group) > 1:
                for at, _, _ in group:
                    out[at] = unchecked(out[at])
                total = " + ".join(w for _, w, _ in group)
                out.insert(group[0][2], "%sif (!c.need(%s)) return;" % (ind, total))
            group.clear()

        i = 0
        while i < len(members):
            mem = members[i]
            if self.is_plain_member(mem) and not s.is_union:
                j, end = i, mem.offset
                while j < len(members) and (members[j].kind == "bitfield_cont" or (
                        self.is_plain_member(members[j]) and members[j].offset == end)):
                    if members[j].kind != "bitfield_cont":
                        end = members[j].offset + members[j].size
                    j += 1
                group.append((len(out), str(end - mem.offset), len(out)))
                out.append("%sif (!c.take(reinterpret_cast<uint8_t*>(out) + %d, %d)) return;"
                           % (ind, mem.offset, end - mem.offset))
                i = j
                continue
            wire, ends = (None, True) if s.is_union or s.gate == "pipeline" else fixed_wire(mem)
            start = len(out)
            if s.name == "VkWriteDescriptorSet" and mem.name == "pImageInfo":
                out.append("%sreserved_support::DescriptorTypeScope descriptorScope(c, "
                           "marshal_support::rawValue(out->descriptorType));" % ind)
            if mem.kind == "handle" and self.deferred_base(s, mem):
                out += ["%suint64_t %sRaw = 0;" % (ind, mem.name),
                        "%sif (!c.take(&%sRaw, 8)) return;" % (ind, mem.name)]
                deferred.append(mem)
            else:
                self.read_member(s, mem, out, ind)
            if wire is None:
                close_group()
            else:
                at = next(k for k in range(start, len(out)) if TAKE.search(out[k]))
                group.append((at, wire, start))
                if ends:
                    close_group()
            i += 1
        close_group()
        for mem in deferred:
            t = self.handle_type(s, mem).name
            value = "handleFromU64<%s>(%sRaw)" % (t, mem.name)
            out.append("%sout->%s = %s;" % (ind, mem.name,
                                            self.unbox(s, mem, value, BASE_PIPELINE_USED)))
        out.append("}")
        if not self.is_leaf(s):
            out += ["static void r_%s(const reserved_support::Cursor& from, VkStructureType rootType, %s* out, reserved_support::ReadEnd* end) {"
                    % (s.name, s.name),
                    "    reserved_support::Cursor c = from;",
                    "    b_%s(c, rootType, out);" % s.name,
                    "    *end = c.readEnd();", "}"]
        return out

    def read_member(self, s, mem, out, ind):
        k, f = mem.kind, "out->%s" % mem.name
        gate = "(!ignoredHandles || (%s))" % self.expr(s, mem.body_if, "out") if mem.body_if else ""
        if k == "stype":
            out += ["%s{" % ind, "%s    uint32_t sType = 0;" % ind,
                    "%s    if (!c.take(&sType, 4)) return;" % ind,
                    "%s    if (sType > 0x7FFFFFFFu) {" % ind,
                    '%s        c.refuse(VulkanStreamFailure::Malformed, "a structure type out of range");'
                    % ind,
                    "%s        return;" % ind, "%s    }" % ind]
            if s.fixed_stype:
                out.append("%s    sType = %du;" % (ind, s.stype))
            out += ["%s    %s = static_cast<VkStructureType>(sType);" % (ind, f),
                    "%s    if (rootType == VK_STRUCTURE_TYPE_MAX_ENUM) {" % ind,
                    "%s        rootType = static_cast<VkStructureType>(sType);" % ind,
                    "%s    }" % ind, "%s}" % ind]
        elif k == "pnext":
            out += ["%s{" % ind, "%s    uint32_t word = 0;" % ind,
                    "%s    if (!c.takeBe32(&word)) return;" % ind,
                    "%s    if (word) {" % ind,
                    "%s        void* next = nullptr;" % ind,
                    "%s        c.resume(readChain(c.branch(), rootType, &next));" % ind,
                    "%s        if (c.failed) return;" % ind,
                    "%s        %s = static_cast<decltype(%s)>(next);" % (ind, f, f),
                    "%s    }" % ind, "%s}" % ind]
        elif k in ("scalar", "fixed_scalar_array", "fixed_handle_array_raw", "raw8"):
            out.append("%sif (!c.take(&%s, sizeof(%s))) return;" % (ind, f, f))
        elif k == "raw_be64":
            out += ["%s{" % ind, "%s    uint64_t v = 0;" % ind,
                    "%s    if (!c.takeBe64(&v)) return;" % ind,
                    "%s    %s = reinterpret_cast<%s>(static_cast<uintptr_t>(v));" % (ind, f, mem.type),
                    "%s}" % ind]
        elif k == "byte":
            self.read_pointee(s, mem, f, "1", out, ind)
        elif k == "bitfield":
            out.append("%sif (!c.take(reinterpret_cast<uint8_t*>(out) + %d, 4)) return;"
                       % (ind, mem.offset))
        elif k in ("bitfield_cont", "not_carried"):
            pass   # zero from the start
        elif k == "size_t":
            out += ["%s{" % ind, "%s    uint64_t v = 0;" % ind,
                    "%s    if (!c.takeBe64(&v)) return;" % ind,
                    "%s    %s = static_cast<size_t>(v);" % (ind, f), "%s}" % ind]
        elif k == "funcptr":
            out += ["%s{" % ind, "%s    uint64_t v = 0;" % ind,
                    "%s    if (!c.takeBe64(&v)) return;" % ind,
                    "%s    %s = reinterpret_cast<%s>(static_cast<uintptr_t>(v));" % (ind, f, mem.type),
                    "%s}" % ind]
        elif k in ("struct", "union"):
            out += ["%s%s" % (ind, self.read_call(self.struct_name(mem.type), "&" + f)),
                    self.fail(ind)]
        elif k == "fixed_struct_array":
            n = 1
            for d in mem.dims:
                n *= d
            out += ["%sfor (uint32_t i = 0; i < %d; ++i) {" % (ind, n),
                    "%s    %s" % (ind, self.read_call(self.struct_name(mem.type), "&%s[i]" % f)),
                    "%s    if (c.failed) return;" % ind, "%s}" % ind]
        elif k == "handle":
            t = self.handle_type(s, mem).name
            out += ["%s{" % ind, "%s    uint64_t v = 0;" % ind,
                    "%s    if (!c.take(&v, 8)) return;" % ind,
                    "%s    %s = %s;" % (ind, f, self.unbox(s, mem, "handleFromU64<%s>(v)" % t)),
                    "%s}" % ind]
        elif k in ("handle_array", "scalar_array", "struct_array"):
            cnt = self.count(s, mem, "out")
            if gate:
                out.append("%sif %s {" % (ind, gate))
                self.read_pointee(s, mem, f, cnt, out, ind + "    ")
                out.append("%s}" % ind)
            else:
                self.read_pointee(s, mem, f, cnt, out, ind)
        elif k == "optional":
            cnt = self.count(s, mem, "out")
            body = ["%s    uint64_t marker = 0;" % ind,
                    "%s    if (!c.take(&marker, 8)) return;" % ind,
                    "%s    if (marker%s) {" % (ind, " && " + gate if gate else "")]
            self.read_pointee(s, mem, f, cnt, body, ind + "        ")
            body.append("%s    }" % ind)
            if mem.marker_bit2_only:
                out.append("%sif (ignoredHandles) {" % ind)
                out += body
                out.append("%s} else {" % ind)
                self.read_pointee(s, mem, f, cnt, out, ind + "    ")
                out.append("%s}" % ind)
            else:
                out.append("%s{" % ind)
                out += body
                out.append("%s}" % ind)
        elif k == "string":
            out.append("%sif (!c.takeString(&%s)) return;" % (ind, f))
        elif k == "optional_string":
            out += ["%s{" % ind, "%s    uint64_t marker = 1;" % ind,
                    "%s    if ((c.featureBits & %s) && !c.take(&marker, 8)) return;" % (ind, BIT1),
                    "%s    if (marker && !c.takeString(&%s)) return;" % (ind, f),
                    "%s}" % ind]
        elif k == "string_array":
            cnt = self.expr(s, mem.count, "out")
            out += ["%s{" % ind, "%s    uint32_t n = 0;" % ind,
                    "%s    if (!c.takeBe32(&n)) return;" % ind,
                    "%s    // The driver walks the count member: fewer names than it counts refuse."
                    % ind,
                    "%s    if (n < static_cast<uint64_t>(%s)) {" % (ind, cnt),
                    '%s        c.refuse(VulkanStreamFailure::Malformed, "%s::%s: fewer names than '
                    'its count");' % (ind, s.name, mem.name),
                    "%s        return;" % ind, "%s    }" % ind,
                    '%s    if (!c.fits(n, 4, "%s::%s")) return;' % (ind, s.name, mem.name),
                    "%s    auto** p = static_cast<const char**>(c.alloc(n, sizeof(char*)));" % ind,
                    "%s    for (uint32_t i = 0; p && i < n; ++i) p[i] = \"\";" % ind,
                    "%s    %s = p;" % (ind, f),
                    "%s    for (uint32_t i = 0; p && i < n; ++i) {" % ind,
                    "%s        if (!c.takeString(&p[i])) return;" % ind,
                    "%s    }" % ind, self.fail(ind + "    "), "%s}" % ind]
        elif k in ("opaque_data", "spirv_code"):
            n = self.expr(s, mem.count if k == "opaque_data" else "codeSize", "out")
            if k == "spirv_code":
                n = "(%s & ~size_t(3))" % n
            t = "uint8_t" if k == "opaque_data" else "uint32_t"
            out += ['%sif (!c.fits(%s, 1, "%s::%s")) return;' % (ind, n, s.name, mem.name),
                    "%s{" % ind,
                    "%s    void* p = c.alloc(%s, 1);" % (ind, n),
                    "%s    if (p && c.take(p, %s)) %s = static_cast<const %s*>(p);" % (ind, n, f, t)
                    if k == "spirv_code" else "%s    if (p && c.take(p, %s)) %s = p;" % (ind, n, f),
                    "%s}" % ind, self.fail(ind)]
        elif k in ("user_data", "value_marker"):
            out += ["%s{" % ind, "%s    uint64_t marker = 0;" % ind,
                    "%s    if (!c.take(&marker, 8)) return;" % ind,
                    "%s    if (marker) {" % ind]
            self.read_pointee(s, mem, f, "1", out, ind + "        ")
            out += ["%s    }" % ind, "%s}" % ind]
        else:
            raise SystemExit("%s.%s: no reserved reader for kind %s" % (s.name, mem.name, k))

    # --- the chain ----------------------------------------------------------------------------

    def chain(self):
        rows = extension.chain_rows(self.m)
        by = dict(rows)
        out = ["// One chain entry at the cursor: its selecting sType, then its structure, read into",
               "// pool memory of the size the root type and feature bits give it. The structure keeps",
               "// the type of the reader that read it, whatever its own sType bytes said.",
               "// The caller passes a copy of its cursor and resumes at the end this returns.",
               "static reserved_support::ReadEnd readChain(reserved_support::Cursor c, VkStructureType rootType, void** next) {",
               "    if (c.chainDepth >= kMaxExtensionChainLength) {",
               '        c.refuse(VulkanStreamFailure::Malformed, "an extension chain longer than the known types");',
               "        return c.readEnd();",
               "    }",
               "    uint32_t sType = 0;",
               "    if (!c.take(&sType, 4)) return c.readEnd();",
               "    const size_t size = extension_struct_size_of_type_with_stream_features(",
               "        c.featureBits, static_cast<uint32_t>(rootType), sType);",
               "    if (size == 0) {",
               '        c.refuse(VulkanStreamFailure::Malformed, "a chained structure type the stream does not carry");',
               "        return c.readEnd();",
               "    }",
               "    void* ext = c.alloc(1, size);",
               "    if (!ext) return c.readEnd();",
               "    std::memcpy(ext, &sType, sizeof(sType));",
               "    ++c.chainDepth;",
               "    c.resume(readExtension(c, rootType, ext));",
               "    if (!c.failed) *next = ext;",
               "    return c.readEnd();",
               "}",
               ""]
        def case(st, value, ind):
            # Chained structures all have a chain of their own: none is read inline. The cursor
            # is passed on as it came, so that even an unoptimised build keeps no temporary per
            # case in a frame that a long chain repeats.
            if self.is_leaf(st):
                raise SystemExit("%s: a chained structure without a chain" % st.name)
            return ["%sr_%s(c, rootType, static_cast<%s*>(ext), &e);"
                    % (ind, st.name, st.name),
                    "%sstatic_cast<%s*>(ext)->sType = static_cast<VkStructureType>(%du);"
                    % (ind, st.name, value),
                    "%sreturn e;" % ind]

        disp = ["// Reads the chained structure at ext from where the cursor stands; the caller resumes",
                "// at the end this returns.",
                "static reserved_support::ReadEnd readExtension(const reserved_support::Cursor& c, VkStructureType rootType, void* ext) {",
                "    reserved_support::ReadEnd e{};",
                "    const uint32_t sType = extension_struct_type(ext);",
                "    if (rootType == %du) {" % vkmodel.ROOT_MEMORY_ALLOCATE_INFO,
                "        switch (sType) {"]
        for old, new in sorted(extension.ROOT5_REMAP.items()):
            st = by[new]
            disp += ["            case %du:" % old] + case(st, new, "                ")
        disp += ["            default: break;", "        }", "    }", "    switch (sType) {"]
        for value, st in rows:
            disp += ["        case %du:" % value] + case(st, value, "            ")
        disp += ["        default:",
                 "            break;", "    }",
                 "    reserved_support::Cursor refused = c;",
                 '    refused.refuse(VulkanStreamFailure::Malformed, "a chained structure type without a reader");',
                 "    return refused.readEnd();", "}", ""]
        return disp + out

    # --- guest values -------------------------------------------------------------------------

    def guest_values(self):
        """[(Struct, member, kind)] of members holding values of the guest's process."""
        rows = []
        for s in self.all:
            for mem in s.members[:1] if s.is_union else s.members:
                what = None
                if mem.kind == "raw8":
                    what = "Win32Value"
                elif (s.name, mem.name) in FD_MEMBERS:
                    what = "FileDescriptor"
                elif (s.name, mem.name) in HOST_POINTER_MEMBERS:
                    what = "HostPointer"
                elif s.name in ADDRESS_UNIONS and mem.name == "deviceAddress":
                    rows.append((s, "hostAddress", "HostAddress"))
                    continue
                elif mem.kind == "funcptr":
                    what = "Callback"
                elif mem.kind in ("user_data", "byte") and mem.name == "pUserData":
                    what = "UserData"
                elif mem.type == "SECURITY_ATTRIBUTES":
                    what = "Win32Value"
                if what:
                    rows.append((s, mem.name, what))
        return rows

    def guest_value_source(self):
        rows = self.guest_values()
        out = ["const GuestValueMember kGuestValueMembers[] = {"]
        for s, name, what in rows:
            out.append('    {"%s", "%s", %du, GuestValueKind::%s},'
                       % (s.name, name, s.chain_stype if s.chain_stype is not None else 0, what))
        out += ["};", "",
                "const GuestValueMember* guestValueMembers(size_t* count) {",
                "    *count = sizeof(kGuestValueMembers) / sizeof(kGuestValueMembers[0]);",
                "    return kGuestValueMembers;", "}", "",
                "const GuestValueMember* chainGuestValue(const void* pNext) {",
                "    uint32_t walked = 0;",
                "    for (auto* p = static_cast<const VkBaseInStructure*>(pNext); p && walked <= kMaxExtensionChainLength;",
                "         p = p->pNext, ++walked) {",
                "        switch (static_cast<uint32_t>(p->sType)) {"]
        seen = set()
        for i, (s, name, what) in enumerate(rows):
            if s.chain_stype is None or s.chain_stype in seen:
                continue
            seen.add(s.chain_stype)
            # Under the allocation root the remapped values are already the imports' own.
            out.append("            case %du: return &kGuestValueMembers[%d];" % (s.chain_stype, i))
        out += ["            default: break;", "        }", "    }", "    return nullptr;", "}", ""]
        return out

    # --- files --------------------------------------------------------------------------------

    def header(self, head):
        out = [head, "#pragma once", "",
               "// Reserved readers of every indexed Vulkan structure: one structure out of a packet",
               "// in the stream's buffer at *ptr, into pool memory, handles unboxed; *ptr is left",
               "// behind it. A reader that meets bytes past the packet, a count or length the bytes",
               "// left cannot hold, a chain entry it cannot read or a chain longer than the known",
               "// types fails the stream and returns (the structure then holds zeros where it was",
               "// not read); a handle that does not resolve marks the stream. The decoder tests",
               "// failed() and the mark and refuses the command.", "",
               "#include <cstddef>", "#include <cstdint>", "",
               '#include "stream-servers/vulkan/VulkanStream.h"',
               '#include "stream-servers/vulkan/codec/VulkanReservedSupport.h"',
               '#include "stream-servers/vulkan/codec/VulkanTypes.h"', "",
               "namespace zandle_vk {", "",
               "void reservedunmarshal_extension_struct(VulkanStream* vkStream, VkStructureType rootType,",
               "                                        void* structExtension_out, uint8_t** ptr);", "",
               "// A structure whose wire bytes are its host bytes is one bounded copy: its reader is",
               "// inline, as a call would cost more than the copy (arrays of regions, viewports,",
               "// rectangles are read one element per call)."]
        for s in self.all:
            if self.inline_reader(s):
                out += ["[[gnu::always_inline]] inline void reservedunmarshal_%s(VulkanStream* vkStream, "
                        "VkStructureType, %s* forUnmarshaling, uint8_t** ptr) {" % (s.name, s.name),
                        "    reserved_support::readPlain(vkStream, ptr, forUnmarshaling, sizeof(%s));"
                        % s.name,
                        "}"]
            else:
                out.append("void reservedunmarshal_%s(VulkanStream* vkStream, VkStructureType rootType, "
                           "%s* forUnmarshaling, uint8_t** ptr);" % (s.name, s.name))
        out += ["",
                "// Members that hold values of the guest's process (Win32 values, the fd of an fd",
                "// import, a host-pointer import, host addresses, callbacks, user data). The readers",
                "// carry them as they arrive; before any host call the handlers refuse the command",
                "// or strip the structure.",
                "enum class GuestValueKind : uint8_t { Win32Value, FileDescriptor, HostPointer,",
                "                                      HostAddress, Callback, UserData };",
                "struct GuestValueMember {",
                "    const char* structure;",
                "    const char* member;",
                "    uint32_t chainSType;  // its case in an extension chain, 0 for none",
                "    GuestValueKind kind;",
                "};",
                "const GuestValueMember* guestValueMembers(size_t* count);",
                "// The first structure of a chain (pNext onward) that holds one, or null.",
                "const GuestValueMember* chainGuestValue(const void* pNext);", "",
                "}  // namespace zandle_vk", ""]
        return "\n".join(out)

    def source(self, head, prefix):
        out = [head, '#include "%s/VulkanReservedMarshaling.h"' % prefix, "",
               "#include <cstring>", "",
               '#include "stream-servers/vulkan/VkBoxFunctions.h"',
               '#include "stream-servers/vulkan/VkGuestLimits.h"',
               '#include "stream-servers/vulkan/VulkanHandleMapping.h"',
               '#include "stream-servers/vulkan/codec/VkExtensionStructs.h"',
               '#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"',
               '#include "stream-servers/vulkan/codec/VulkanReservedSupport.h"', "",
               "namespace zandle_vk {", "",
               "static reserved_support::ReadEnd readChain(reserved_support::Cursor c, VkStructureType rootType, void** next);"]
        for s in self.all:
            out.append("[[gnu::always_inline]] static inline void b_%s(reserved_support::Cursor& c, VkStructureType rootType, %s* out);"
                       % (s.name, s.name))
            if not self.is_leaf(s):
                out.append("static void r_%s(const reserved_support::Cursor& from, VkStructureType rootType, %s* out, reserved_support::ReadEnd* end);"
                           % (s.name, s.name))
        out.append("")
        for s in self.all:
            out += self.reader(s)
            if self.inline_reader(s):
                out.append("")
                continue
            out += ["",
                    "void reservedunmarshal_%s(VulkanStream* vkStream, VkStructureType rootType, "
                    "%s* forUnmarshaling, uint8_t** ptr) {" % (s.name, s.name),
                    "    reserved_support::Cursor c;",
                    "    if (!reserved_support::begin(c, vkStream, ptr)) {",
                    "        std::memset(static_cast<void*>(forUnmarshaling), 0, sizeof(*forUnmarshaling));",
                    "        return;",
                    "    }",
                    "    %s" % self.read_call(s.name, "forUnmarshaling"),
                    "    *ptr = c.cur;", "}", ""]
        out += self.chain()
        out += ["void reservedunmarshal_extension_struct(VulkanStream* vkStream, VkStructureType rootType,",
                "                                        void* structExtension_out, uint8_t** ptr) {",
                "    reserved_support::Cursor c;",
                "    if (!reserved_support::begin(c, vkStream, ptr)) return;",
                "    if (!structExtension_out ||",
                "        !extension_struct_size_with_stream_features(c.featureBits, rootType, structExtension_out)) {",
                '        c.refuse(VulkanStreamFailure::Malformed, "a chained structure type the stream does not carry");',
                "        *ptr = c.cur;",
                "        return;",
                "    }",
                "    c.resume(readExtension(c, rootType, structExtension_out));",
                "    *ptr = c.cur;", "}", ""]
        out += self.guest_value_source()
        out += ["}  // namespace zandle_vk", ""]
        return "\n".join(out)

    def index_source(self, head, prefix):
        """For tests and the fuzz target: every reserved reader by index."""
        out = [head, '#include "%s/VulkanReservedMarshalingIndex.h"' % prefix, "",
               '#include "%s/VulkanReservedMarshaling.h"' % prefix, "",
               "namespace zandle_vk {", "namespace testing {", "",
               "const std::vector<ReservedReader>& reservedReaders() {",
               "    static const std::vector<ReservedReader> kReaders = {"]
        for s in self.all:
            out.append('        {"%s", sizeof(%s), [](VulkanStream* s, VkStructureType r, void* o, uint8_t** p) {'
                       ' reservedunmarshal_%s(s, r, static_cast<%s*>(o), p); }},'
                       % (s.name, s.name, s.name, s.name))
        out += ["    };", "    return kReaders;", "}", "",
                "}  // namespace testing", "}  // namespace zandle_vk", ""]
        return "\n".join(out)


def emit(model, handle_types, head, prefix):
    e = Emitter(model, handle_types)
    return {"VulkanReservedMarshaling.h": e.header(head),
            "VulkanReservedMarshaling.cpp": e.source(head, prefix)}


def emit_index(model, handle_types, head, prefix):
    return {"VulkanReservedMarshalingIndex.cpp":
            Emitter(model, handle_types).index_source(head, prefix)}
