"""Emits the deep copies `deepcopy_<S>` of every indexed structure and the extension dispatcher
`deepcopy_extension_struct`, from the member kinds of the model.

A copy takes the source's bytes, resolves the root type, copies the extension chain (dropping
the structures the size table does not know for the root type) and then replaces every pointer
member by a copy in the allocator: arrays with their counts, strings with their NUL, string
arrays element by element (a null element stays null), untyped pointers without a length as
one byte. Values that are no memory of this process (function pointers, Win32 values, the
pointers the wire does not carry) and unions keep their bytes; the one union of structures
with a chain has that chain copied once. Every allocation goes through
deepcopy_support::allocate, which ends the process with the size when the allocator has
nothing."""

from . import extension
from .marshal import Emitter

BYTES_KINDS = ("stype", "scalar", "bitfield", "bitfield_cont", "size_t", "funcptr",
               "fixed_scalar_array", "fixed_handle_array_raw", "handle", "raw_be64", "raw8",
               "not_carried")
ONE_BYTE_KINDS = ("user_data", "value_marker", "byte")


class DeepcopyEmitter(Emitter):
    def __init__(self, model):
        super().__init__(model)
        self._needs = {}

    def chain_union(self, s):
        """A union whose alternatives all start with sType and pNext: its chain is copied once."""
        if not s.is_union:
            return False
        return all(self.m.type_category(mem.type) == "struct"
                   and self.m.definition(mem.type).has_stype() for mem in s.members)

    def needs(self, s):
        """Whether the copy does more than take the bytes."""
        if s.name in self._needs:
            return self._needs[s.name]
        self._needs[s.name] = False
        if s.is_union:
            result = self.chain_union(s)
        else:
            result = False
            for mem in s.members:
                if mem.kind in BYTES_KINDS:
                    continue
                if mem.kind in ("struct", "union", "fixed_struct_array"):
                    if self.needs(self.elem_struct_of(mem)):
                        result = True
                    continue
                result = True
        self._needs[s.name] = result
        return result

    def elem_struct_of(self, mem):
        return self.m.structs[self.struct_name(mem.type)]

    def array_copy(self, s, mem, cnt, out, ind):
        f, t = "from->%s" % mem.name, "to->%s" % mem.name
        ek = mem.elem_kind
        out.append("%s%s = nullptr;" % (ind, t))
        out.append("%sif (%s) {" % (ind, f))
        i2 = ind + "    "
        if ek in ("struct", "union") and self.needs(self.elem_struct_of(mem)):
            name = self.struct_name(mem.type)
            out += ["%sconst uint64_t count = %s;" % (i2, cnt),
                    "%sauto* copy = deepcopy_support::allocateArray<%s>(alloc, count);" % (i2, name),
                    "%sfor (uint64_t i = 0; i < count; ++i) {" % i2,
                    "%s    deepcopy_%s(alloc, rootType, %s + i, copy + i);" % (i2, name, f),
                    "%s}" % i2,
                    "%s%s = copy;" % (i2, t)]
        elif ek == "pointer":
            n = mem.payload or cnt
            out.append("%s%s = deepcopy_support::copyBytes(alloc, %s, %s);" % (i2, t, f, n))
        else:
            out.append("%s%s = deepcopy_support::copyArray(alloc, %s, %s);" % (i2, t, f, cnt))
        out.append("%s}" % ind)

    def member(self, s, mem, out):
        k, ind = mem.kind, "    "
        f, t = "from->%s" % mem.name, "to->%s" % mem.name
        if k in BYTES_KINDS:
            return
        if k == "pnext":
            out.append("    %s = static_cast<decltype(%s)>(deepcopy_support::copyChain(alloc, rootType, %s));"
                       % (t, t, f))
        elif k in ("struct", "union"):
            if self.needs(self.elem_struct_of(mem)):
                out.append("    deepcopy_%s(alloc, rootType, &%s, &%s);"
                           % (self.struct_name(mem.type), f, t))
        elif k == "fixed_struct_array":
            if self.needs(self.elem_struct_of(mem)):
                n = 1
                for d in mem.dims:
                    n *= d
                out.append("    for (uint32_t i = 0; i < %d; ++i) deepcopy_%s(alloc, rootType, &%s[i], &%s[i]);"
                           % (n, self.struct_name(mem.type), f, t))
        elif k in ("handle_array", "scalar_array", "struct_array", "optional"):
            self.array_copy(s, mem, self.count(s, mem, "from"), out, ind)
        elif k in ("string", "optional_string"):
            out.append("    %s = deepcopy_support::copyString(alloc, %s);" % (t, f))
        elif k == "string_array":
            out.append("    %s = deepcopy_support::copyStringArray(alloc, %s, %s);"
                       % (t, f, self.expr(s, mem.count, "from")))
        elif k in ("opaque_data", "spirv_code") or k in ONE_BYTE_KINDS:
            if k == "opaque_data":
                n = self.expr(s, mem.count, "from")
            elif k == "spirv_code":
                n = "from->codeSize & ~size_t(3)"
            else:
                n = "1"
            out += ["    %s = nullptr;" % t,
                    "    if (%s) {" % f,
                    "        %s = static_cast<decltype(%s)>(deepcopy_support::copyBytes(alloc, %s, %s));"
                    % (t, t, f, n),
                    "    }"]
        else:
            raise SystemExit("%s.%s: no deep copy for kind %s" % (s.name, mem.name, k))

    def function(self, s):
        out = ["void deepcopy_%s(Allocator* alloc, VkStructureType rootType, const %s* from, %s* to) {"
               % (s.name, s.name, s.name),
               "    (void)alloc;", "    (void)rootType;", "    *to = *from;"]
        if s.is_union:
            if self.chain_union(s):
                first = s.members[0].name
                out.append("    to->%s.pNext = deepcopy_support::copyChain(alloc, rootType, from->%s.pNext);"
                           % (first, first))
        else:
            if s.has_stype():
                out.append("    if (rootType == VK_STRUCTURE_TYPE_MAX_ENUM) rootType = from->sType;")
            for mem in s.members:
                self.member(s, mem, out)
        out += ["}", ""]
        return out

    def dispatcher(self):
        rows = extension.chain_rows(self.m)
        by = dict(rows)
        out = ["void deepcopy_extension_struct(Allocator* alloc, VkStructureType rootType, const void* from, void* to) {",
               "    if (!from) return;",
               "    const uint32_t sType = extension_struct_type(from);",
               "    if (rootType == VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO) {",
               "        switch (sType) {"]

        def case(value, name, ind):
            return ["%scase %du:" % (ind, value),
                    "%s    deepcopy_%s(alloc, rootType, static_cast<const %s*>(from), static_cast<%s*>(to));"
                    % (ind, name, name, name),
                    "%s    return;" % ind]

        for old, new in sorted(extension.ROOT5_REMAP.items()):
            out += case(old, by[new].name, "            ")
        out += ["            default:", "                break;", "        }", "    }",
                "    switch (sType) {"]
        for value, s in rows:
            out += case(value, s.name, "        ")
        out += ["        default:", "            return;", "    }", "}", ""]
        return out

    def header(self, head):
        out = [head, "#pragma once", "",
               "// Deep copies of the Vulkan structures into an allocator: the structure, everything",
               "// it points to and its extension chain, so that the copy outlives the source.", "",
               '#include "base/BumpPool.h"',
               '#include "stream-servers/vulkan/codec/VulkanTypes.h"', "",
               "namespace zandle_vk {", "",
               "using tavoro::base::Allocator;", "",
               "// Copies one chained structure, chosen by its sType under the root type, into `to`,",
               "// which holds extension_struct_size(rootType, from) bytes. A null `from` or a type",
               "// the size table does not know copies nothing.",
               "void deepcopy_extension_struct(Allocator* alloc, VkStructureType rootType, const void* from, void* to);",
               ""]
        for s in self.structs:
            out.append("void deepcopy_%s(Allocator* alloc, VkStructureType rootType, const %s* from, %s* to);"
                       % (s.name, s.name, s.name))
        out += ["", "}  // namespace zandle_vk", ""]
        return "\n".join(out)

    def source(self, head, prefix):
        out = [head, '#include "%s/VulkanDeepcopy.h"' % prefix, "",
               '#include "stream-servers/vulkan/codec/VkExtensionStructs.h"',
               '#include "stream-servers/vulkan/codec/VulkanDeepcopySupport.h"',
               '#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"', "",
               "namespace zandle_vk {", ""]
        for s in self.structs:
            out += self.function(s)
        out += self.dispatcher()
        out += ["}  // namespace zandle_vk", ""]
        return "\n".join(out)

    def table(self, head, prefix):
        """For tests: every structure's copy by name, in family order."""
        out = [head, '#include "stream-servers/vulkan/codec/VulkanDeepcopyTable.h"', "",
               '#include "%s/VulkanDeepcopy.h"' % prefix, "",
               "namespace zandle_vk {", "namespace testing {", "",
               "const std::vector<StructDeepcopy>& structDeepcopies() {",
               "    static const std::vector<StructDeepcopy> all = {"]
        for s in self.structs:
            out.append('        {"%s", [](Allocator* a, VkStructureType r, const void* f, void* t) {'
                       ' deepcopy_%s(a, r, static_cast<const %s*>(f), static_cast<%s*>(t)); }},'
                       % (s.name, s.name, s.name, s.name))
        out += ["    };", "    return all;", "}", "", "}  // namespace testing",
                "}  // namespace zandle_vk", ""]
        return "\n".join(out)


def emit(model, head, prefix):
    e = DeepcopyEmitter(model)
    return {"VulkanDeepcopy.h": e.header(head), "VulkanDeepcopy.cpp": e.source(head, prefix)}


def emit_table(model, head, prefix):
    return {"VulkanDeepcopyTable.cpp": DeepcopyEmitter(model).table(head, prefix)}


def load_coverage(path):
    """[(section, name, count, [own types])] in file order."""
    rows = []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if words[0] not in ("core", "khr", "ext", "rt") or len(words) < 3 \
                    or not words[2].isdigit():
                raise SystemExit("%s:%d: expected <section> <name> <count> [<own type>...]"
                                 % (path, n))
            rows.append((words[0], words[1], int(words[2]), words[3:]))
    return rows


def attribute(model, rows):
    """{coverage name: [indexed structures]}: core structures by their group, the types a line
    lists with that line, every other one with the first listed extension whose registry entry
    requires it (under its name or the name it aliases)."""
    import xml.etree.ElementTree as ET
    required = {}
    for x in ET.parse(model.registry_path).getroot().find("extensions"):
        names = set()
        for req in x.iter("require"):
            for t in req.findall("type"):
                names.add(t.get("name"))
        required[x.get("name")] = names
    own = {t: name for _, name, _, types in rows for t in types}
    order = [name for section, name, _, _ in rows if section != "core"]
    out = {name: [] for _, name, _, _ in rows}
    for s in model.index:
        if s.group in ("1.0", "1.1", "1.2"):
            out[s.group].append(s.name)
        elif s.name in own:  # placed by name
            out[own[s.name]].append(s.name)
        else:
            names = {s.name, s.alias_of or s.name}
            names |= {a for a, real in model.aliases.items() if real in names}
            for ext in order:
                if required.get(ext, set()) & names:
                    out[ext].append(s.name)
                    break
            else:
                out.setdefault("(none)", []).append(s.name)
    return out
