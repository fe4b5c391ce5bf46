"""Emits the guest-host structure transforms `transform_tohost_<S>` / `transform_fromhost_<S>`
of every indexed structure and the two extension-chain walks, from the member model and the
hooks of codegen/data/vk_transform_hooks.txt.

Each structure's class follows from the model alone:
  empty       nothing to do: no pNext, no device-memory terms, no member that needs work;
              emitted inline, so callers lose nothing by calling them;
  chain-only  one pNext chain to walk (its own, or that of its one structure member); emitted
              inline too, so a null chain costs its caller one test;
  working     everything else: device-memory hooks, then the own chain, then the members that
              need work, in declaration order (with the member hooks of hooked member types).
The chain walks loop over chain-only structures, call the hooks of the hooked chained types,
hand working structures to their transforms (which walk the rest themselves), and stop at the
first type they do not know."""

import os

from . import extension
from .marshal import Emitter

DIRECTIONS = ("tohost", "fromhost")
MEMORY_TERMS = ("memory", "offset", "size", "typeIndex", "typeBits")
MEMORY_TYPES = {"memory": "VkDeviceMemory", "offset": "VkDeviceSize", "size": "VkDeviceSize",
                "typeIndex": "uint32_t", "typeBits": "uint32_t"}
CALLERS = ("chain", "decoder", "member")
STRUCT_KINDS = ("struct", "union", "fixed_struct_array", "struct_array", "optional")


def load_hooks(path, model):
    """({hooked type: [callers]}, {structure: [(term, member, count member or "")]})."""
    hooks, memory = {}, {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            where = "%s:%d" % (path, n)
            if words[0] == "hook" and len(words) >= 3:
                name = words[1]
                if name not in model.structs or name in hooks:
                    raise SystemExit("%s: %s is not indexed, or named twice" % (where, name))
                bad = [c for c in words[2:] if c not in CALLERS]
                if bad:
                    raise SystemExit("%s: unknown caller %s" % (where, bad[0]))
                hooks[name] = words[2:]
            elif words[0] == "memory" and len(words) >= 3:
                name = words[1]
                s = model.structs.get(name)
                if s is None or name in memory:
                    raise SystemExit("%s: %s is not indexed, or named twice" % (where, name))
                terms = []
                for w in words[2:]:
                    term, _, rest = w.partition("=")
                    member, _, count = rest.partition(":")
                    if term not in MEMORY_TERMS:
                        raise SystemExit("%s: unknown term %s" % (where, term))
                    s.member(member)
                    if count:
                        s.member(count)
                    terms.append((term, member, count))
                memory[name] = terms
            else:
                raise SystemExit("%s: expected hook <type> <caller>... or memory <structure> "
                                 "<term>=<member>..." % where)
    return hooks, memory


class TransformEmitter(Emitter):
    def __init__(self, model, hooks, memory):
        super().__init__(model)
        self.hooks = hooks
        self.memory = memory
        self.member_hooked = {t for t, c in hooks.items() if "member" in c}
        self.chain_hooked = {t for t, c in hooks.items() if "chain" in c}
        self._needs = {}
        self.classes = {s.name: self._class(s) for s in self.structs}

    # --- classes ------------------------------------------------------------------------------

    def struct_members(self, s):
        """The members whose type is a structure or union."""
        out = []
        for mem in s.members:
            if mem.kind not in STRUCT_KINDS:
                continue
            if mem.kind == "optional" and mem.elem_kind not in ("struct", "union"):
                continue
            if mem.kind == "struct_array" and mem.elem_kind not in ("struct", "union"):
                continue
            out.append(mem)
        return out

    def has_pnext(self, s):
        return any(mem.kind == "pnext" for mem in s.members)

    def working_members(self, s):
        """The structure members whose transform does something or whose type is hooked."""
        out = []
        for mem in self.struct_members(s):
            t = self.struct_name(mem.type)
            if t in self.member_hooked or self.needs(self.m.structs[t]):
                out.append(mem)
        return out

    def needs(self, s):
        if s.name not in self._needs:
            self._needs[s.name] = False  # no structure holds itself
            self._needs[s.name] = (self.has_pnext(s) or s.name in self.memory
                                   or bool(self.working_members(s)))
        return self._needs[s.name]

    def _class(self, s):
        if not self.needs(s):
            return "empty"
        if s.name in self.memory:
            return "working"
        members = self.working_members(s)
        if self.has_pnext(s):
            return "chain-only" if not members else "working"
        if len(members) == 1 and members[0].kind == "struct" and not s.is_union:
            inner = self.m.structs[self.struct_name(members[0].type)]
            if self._class(inner) == "chain-only" and self.has_pnext(inner) \
                    and inner.name not in self.member_hooked:
                return "chain-only"
        return "working"

    def chain_hooked_stypes(self):
        return {self.m.structs[t].stype: t for t in self.chain_hooked}

    # --- bodies -------------------------------------------------------------------------------

    def call(self, d, t, ptr, ind):
        out = []
        if t in self.member_hooked:
            out.append("%sstate->transformImpl_%s_%s(%s, 1);" % (ind, t, d, ptr))
        if self.needs(self.m.structs[t]):
            out.append("%stransform_%s_%s(state, %s);" % (ind, d, t, ptr))
        return out

    def memory_call(self, d, s, x):
        args = []
        terms = {term: (member, count) for term, member, count in self.memory[s.name]}
        for term in MEMORY_TERMS:
            if term not in terms:
                args.append("nullptr, 0")
                continue
            member, count = terms[term]
            if count:
                args.append("const_cast<%s*>(%s->%s), %s->%s"
                            % (MEMORY_TYPES[term], x, member, x, count))
            else:
                args.append("&%s->%s, 1" % (x, member))
        return ["    state->transformImpl_VkDeviceMemory_%s(%s);" % (d, ", ".join(args))]

    def body(self, d, s):
        x = "toTransform"
        out = []
        if s.name in self.memory:
            out += self.memory_call(d, s, x)
        if self.has_pnext(s):
            out += ["    if (%s->pNext) {" % x,
                    "        transform_%s_extension_struct(state, const_cast<void*>(static_cast<const void*>(%s->pNext)));"
                    % (d, x),
                    "    }"]
        members = self.working_members(s)
        if s.is_union:
            # The alternatives share their storage: when each is a structure whose only work is
            # the chain at the same place, that chain is walked once (the to-host conversions
            # are not idempotent, so walking it per alternative would convert twice).
            types = [self.m.structs[self.struct_name(mem.type)] for mem in members]
            offsets = {t.member("pNext").offset for t in types if self.has_pnext(t)}
            if not all(self.classes[t.name] == "chain-only" and self.has_pnext(t) for t in types) \
                    or len(offsets) != 1:
                raise SystemExit("%s: no transform rule for this union" % s.name)
            members = members[:1]
        for mem in members:
            t = self.struct_name(mem.type)
            f = "%s->%s" % (x, mem.name)
            if mem.kind in ("struct", "union"):
                out += self.call(d, t, "&" + f, "    ")
            elif mem.kind == "fixed_struct_array":
                n = 1
                for dim in mem.dims:
                    n *= dim
                out.append("    for (uint32_t i = 0; i < %d; ++i) {" % n)
                out += self.call(d, t, "&%s[i]" % f, "        ")
                out.append("    }")
            else:
                cnt = self.count(s, mem, x)
                out.append("    if (%s) {" % f)
                if cnt == "1":
                    out += self.call(d, t, "const_cast<%s*>(%s)" % (t, f), "        ")
                else:
                    out.append("        for (uint64_t i = 0; i < %s; ++i) {" % cnt)
                    out += self.call(d, t, "const_cast<%s*>(%s + i)" % (t, f), "            ")
                    out.append("        }")
                out.append("    }")
        return out

    def function(self, d, s, inline=False):
        return ["%svoid transform_%s_%s(VkDecoderGlobalState* state, %s* toTransform) {"
                % ("inline " if inline else "", d, s.name, s.name),
                "    (void)state;"] + self.body(d, s) + ["}"]

    def chain_walk(self, d):
        rows = extension.chain_rows(self.m)
        hooked = self.chain_hooked_stypes()
        out = ["void transform_%s_extension_struct(VkDecoderGlobalState* state, void* structExtension) {"
               % d,
               "    void* next = structExtension;",
               "    for (uint32_t walked = 0; next && walked < kMaxExtensionChainLength; ++walked) {",
               "        switch (extension_struct_type(next)) {"]
        plain = []
        for value, s in rows:
            name = s.name
            lines = []
            if value in hooked:
                lines.append("                state->transformImpl_%s_%s(static_cast<%s*>(next), 1);"
                             % (name, d, name))
            if self.classes[name] == "working":
                lines.append("                transform_%s_%s(state, static_cast<%s*>(next));"
                             % (d, name, name))
                lines.append("                return;")
            elif lines:
                lines.append("                break;")
            if lines:
                out.append("            case %du:" % value)
                out += lines
            else:
                plain.append(value)
        for value in plain:
            out.append("            case %du:" % value)
        out += ["                break;",
                "            default:",
                "                return;",
                "        }",
                "        next = const_cast<void*>(",
                "            static_cast<const void*>(static_cast<const VkBaseInStructure*>(next)->pNext));",
                "    }",
                "}", ""]
        return out

    # --- files --------------------------------------------------------------------------------

    def header(self, head):
        out = [head, "#pragma once", "",
               "// Guest-host transforms of the Vulkan structures: each rewrites, in place, the",
               "// members of a decoded structure tree that carry guest or host terms, through the",
               "// decoder state's hooks. One pair per structure and one pair of chain walks.", "",
               '#include "stream-servers/vulkan/VkEmulationSeam.h"',
               '#include "stream-servers/vulkan/codec/VulkanTypes.h"', "",
               "namespace zandle_vk {", "",
               "void transform_tohost_extension_struct(VkDecoderGlobalState* state, void* structExtension);",
               "void transform_fromhost_extension_struct(VkDecoderGlobalState* state, void* structExtension);",
               ""]
        for s in self.structs:
            for d in DIRECTIONS:
                if self.classes[s.name] == "empty":
                    out.append("inline void transform_%s_%s(VkDecoderGlobalState*, %s*) {}"
                               % (d, s.name, s.name))
                elif self.classes[s.name] == "chain-only":
                    out.append("inline void transform_%s_%s(VkDecoderGlobalState* state, %s* toTransform);"
                               % (d, s.name, s.name))
                else:
                    out.append("void transform_%s_%s(VkDecoderGlobalState* state, %s* toTransform);"
                               % (d, s.name, s.name))
        out.append("")
        for s in self.structs:
            if self.classes[s.name] == "chain-only":
                for d in DIRECTIONS:
                    out += self.function(d, s, inline=True)
        out += ["", "}  // namespace zandle_vk", "",
                "// The structures whose transforms are empty, for callers that list them.",
                "#define NIMBREL_VK_EMPTY_TRANSFORM_TYPES(X) \\"]
        empty = [s.name for s in self.structs if self.classes[s.name] == "empty"]
        out += ["    X(%s) \\" % name for name in empty[:-1]]
        out += ["    X(%s)" % empty[-1], ""]
        return "\n".join(out)

    def source(self, head, prefix):
        out = [head, '#include "%s/VulkanTransforms.h"' % prefix, "",
               '#include "stream-servers/vulkan/VkGuestLimits.h"',
               '#include "stream-servers/vulkan/codec/VkExtensionStructs.h"',
               '#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"', "",
               "namespace zandle_vk {", ""]
        for d in DIRECTIONS:
            out += self.chain_walk(d)
        for s in self.structs:
            if self.classes[s.name] == "working":
                for d in DIRECTIONS:
                    out += self.function(d, s) + [""]
        out += ["}  // namespace zandle_vk", ""]
        return "\n".join(out)

    def table(self, head, prefix):
        """For tests and fuzz targets: every structure's transforms by name, in family order."""
        out = [head, '#include "stream-servers/vulkan/codec/VulkanTransformsTable.h"', "",
               '#include "%s/VulkanTransforms.h"' % prefix, "",
               "namespace zandle_vk {", "namespace testing {", "",
               "const std::vector<StructTransform>& structTransforms() {",
               "    static const std::vector<StructTransform> all = {"]
        for s in self.structs:
            out.append('        {"%s",' % s.name)
            for d in DIRECTIONS:
                out.append('         [](VkDecoderGlobalState* st, void* t) {'
                           ' transform_%s_%s(st, static_cast<%s*>(t)); }%s'
                           % (d, s.name, s.name, "," if d == "tohost" else "},"))
        out += ["    };", "    return all;", "}", "", "}  // namespace testing",
                "}  // namespace zandle_vk", ""]
        return "\n".join(out)


def emitter(model, data_dir):
    hooks, memory = load_hooks(os.path.join(data_dir, "vk_transform_hooks.txt"), model)
    return TransformEmitter(model, hooks, memory)


def emit(model, data_dir, head, prefix):
    e = emitter(model, data_dir)
    return {"VulkanTransforms.h": e.header(head), "VulkanTransforms.cpp": e.source(head, prefix)}


def emit_table(model, data_dir, head, prefix):
    return {"VulkanTransformsTable.cpp": emitter(model, data_dir).table(head, prefix)}
