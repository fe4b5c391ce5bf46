"""Emits the stream writers `marshal_<S>` and readers `unmarshal_<S>` of the carried structures
and the two extension-chain dispatchers, from the member kinds of the model.

A writer writes `sType` (resolving the root type), the chain, then every member by its kind;
runs of members whose wire bytes are their host bytes go out in one write. Presence markers and
function pointers go out as 1 or 0, never as host addresses. A reader mirrors it
and checks every count against the bytes left before it allocates (see
VulkanMarshalingSupport.h)."""

import re

from . import extension
from . import model as vkmodel

BIT1 = "kVulkanStreamFeatureNullOptionalStrings"
BIT2 = "kVulkanStreamFeatureIgnoredHandles"
EXT_BASE = 1000000000  # the first extension structure-type value


class Emitter:
    def __init__(self, model):
        self.m = model
        chosen = {s.name for s in model.with_codecs()}
        # With the structures they hold, wherever the index places those.
        todo = list(chosen)
        while todo:
            for mem in model.structs[todo.pop()].members:
                if mem.kind in ("not_carried", "scalar") or \
                        model.type_category(mem.type) not in ("struct", "union"):
                    continue
                name = self.struct_name(mem.type)
                if name not in chosen:
                    chosen.add(name)
                    todo.append(name)
        self.structs = [s for s in model.index if s.name in chosen]
        self.names = chosen
        errors = model.check_rows(self.structs)
        if errors:
            raise SystemExit("codegen/data/vk_members.txt:\n  " + "\n  ".join(errors))
        self._plain = {}
        self._minwire = {}

    # --- facts about types --------------------------------------------------------------------

    def elem_struct(self, mem):
        return self.m.definition(mem.type)

    def struct_name(self, t):
        """The codec name of a structure type: the index name that stands for it."""
        if t in self.m.structs:
            return t
        real = self.m.resolve(t)
        for s in self.m.index:
            if (s.alias_of or s.name) == real:
                return s.name
        raise SystemExit("no codec for %s" % t)

    def is_plain_struct(self, s):
        """Wire bytes equal host bytes: no sType, no padding, only plain members."""
        if s.name in self._plain:
            return self._plain[s.name]
        self._plain[s.name] = False
        if s.is_union:
            first = s.members[0]
            ok = self.is_plain_member(first) and first.size == s.size
        else:
            end, ok = 0, not s.has_stype()
            for mem in s.members:
                if mem.kind == "bitfield_cont":
                    continue
                if not self.is_plain_member(mem) or mem.offset != end:
                    ok = False
                    break
                end = mem.offset + mem.size
            ok = ok and end == s.size
        self._plain[s.name] = ok
        return ok

    def plain_prefix(self, s):
        """The bytes of a structure whose wire bytes are its host bytes up to trailing padding
        (no sType, only plain members laid out back to back from 0), else None."""
        if s.is_union or s.has_stype():
            return None
        end = 0
        for mem in s.members:
            if mem.kind == "bitfield_cont":
                continue
            if not self.is_plain_member(mem) or mem.offset != end:
                return None
            end = mem.offset + mem.size
        return end or None

    def is_plain_member(self, mem):
        if mem.kind in ("scalar", "fixed_scalar_array", "fixed_handle_array_raw", "bitfield",
                        "raw8"):
            return True
        if mem.kind in ("struct", "union", "fixed_struct_array"):
            return self.is_plain_struct(self.elem_struct(mem))
        return False

    def min_wire(self, s):
        """A lower bound of a structure's encoding in bytes (arrays counted as empty)."""
        if s.name in self._minwire:
            return self._minwire[s.name]
        members = s.members[:1] if s.is_union else s.members
        total = 0
        for mem in members:
            k = mem.kind
            if k in ("stype", "pnext", "string", "optional_string", "string_array", "bitfield"):
                total += 4
            elif k in ("scalar", "fixed_scalar_array", "fixed_handle_array_raw"):
                total += mem.size
            elif k in ("size_t", "funcptr", "handle", "user_data", "value_marker", "raw_be64",
                       "raw8"):
                total += 8
            elif k == "byte":
                total += 1
            elif k == "optional" and not mem.marker_bit2_only:
                total += 8
            elif k in ("struct", "union"):
                total += self.min_wire(self.elem_struct(mem))
            elif k == "fixed_struct_array":
                n = 1
                for d in mem.dims:
                    n *= d
                total += n * self.min_wire(self.elem_struct(mem))
        self._minwire[s.name] = total
        return total

    def expr(self, s, text, obj):
        """A formula over members; enumerations are taken as their raw 32-bit values, which a
        guest may set outside the enumeration's range."""
        types = {mem.name: mem.type for mem in s.members}

        def member(mt):
            name = mt.group(1)
            if name not in types:
                return name
            if self.m.resolve(types[name]) in self.m.enums:
                return "marshal_support::rawValue(%s->%s)" % (obj, name)
            return "%s->%s" % (obj, name)

        return re.sub(r"\b([A-Za-z_]\w*)\b", member, text)

    def count(self, s, mem, obj):
        if not mem.count or mem.count == "1":
            return "1"
        return "(uint64_t)(%s)" % self.expr(s, mem.count, obj)

    # --- writers ------------------------------------------------------------------------------

    def write_pointee(self, s, mem, ptr, cnt, out, ind):
        ek = mem.elem_kind
        if ek == "scalar":
            out.append("%sscope.put(%s, %s * sizeof(*%s));" % (ind, ptr, cnt, ptr))
        elif ek in ("struct", "union"):
            t = self.struct_name(mem.type)
            out.append("%sfor (uint64_t i = 0; i < %s; ++i) write_%s(scope, vkStream, rootType, %s + i);"
                       % (ind, cnt, t, ptr))
        elif ek == "handle":
            self.write_handles(mem.type, ptr, cnt, out, ind)
        elif ek == "pointer":
            out.append("%sscope.put(%s, %s);" % (ind, ptr, mem.payload or cnt))
        else:
            raise SystemExit("%s.%s: no pointee writer" % (s.name, mem.name))

    def write_null_pointee(self, s, mem, cnt, out, ind):
        out.append('%smarshal_support::noteNullMember("%s", "%s");' % (ind, s.name, mem.name))
        ek = mem.elem_kind
        if ek in ("struct", "union"):
            t = self.struct_name(mem.type)
            out.append("%sconst %s zero{};" % (ind, t))
            out.append("%sfor (uint64_t i = 0; i < %s; ++i) write_%s(scope, vkStream, rootType, &zero);"
                       % (ind, cnt, t))
        elif ek == "handle":
            out.append("%sscope.putZeros(8 * %s);" % (ind, cnt))
        else:
            out.append("%sscope.putZeros(%s * sizeof(%s));"
                       % (ind, cnt, mem.type))

    @staticmethod
    def write_handles(htype, ptr, cnt, out, ind):
        out += ["%sif (%s) {" % (ind, cnt),
                "%s    uint64_t* u64s = static_cast<uint64_t*>(marshal_support::allocArray(vkStream, %s, 8));"
                % (ind, cnt),
                "%s    if (u64s) {" % ind,
                "%s        vkStream->handleMapping()->mapHandlesToU64_%s(%s, u64s, %s);"
                % (ind, htype, ptr, cnt),
                "%s        scope.put(u64s, 8 * %s);" % (ind, cnt),
                "%s    } else {" % ind,
                "%s        scope.putZeros(8 * %s);" % (ind, cnt),
                "%s    }" % ind,
                "%s}" % ind]

    def writer(self, s):
        x = "forMarshaling"
        out = ["void marshal_%s(VulkanStream* vkStream, VkStructureType rootType, const %s* %s) {"
               % (s.name, s.name, x),
               "    marshal_support::WriteScope scope(vkStream);",
               "    write_%s(scope, vkStream, rootType, %s);" % (s.name, x), "}", "",
               "void write_%s(marshal_support::WriteScope& scope, VulkanStream* vkStream," % s.name,
               "        VkStructureType rootType, const %s* %s) {" % (s.name, x),
               "    (void)rootType;", "    (void)vkStream;"]
        ind = "    "
        if s.gate:
            out.append("    const bool ignoredHandles = (vkStream->getFeatureBits() & %s) != 0;"
                       % BIT2)
        if s.gate == "pipeline":
            out += ["    uint32_t hasRasterization = 1;", "    uint32_t hasTessellation = 1;",
                    "    if (ignoredHandles) {",
                    "        hasRasterization = (%s->pRasterizationState &&" % x,
                    "                            !%s->pRasterizationState->rasterizerDiscardEnable) ? 1 : 0;" % x,
                    "        hasTessellation = 0;",
                    "        for (uint32_t i = 0; %s->pStages && i < %s->stageCount; ++i) {" % (x, x),
                    "            const uint32_t stage = marshal_support::rawValue(%s->pStages[i].stage);" % x,
                    "            if (stage == VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT ||",
                    "                stage == VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT) hasTessellation = 1;",
                    "        }",
                    "        scope.putBe32(hasRasterization);",
                    "        scope.putBe32(hasTessellation);", "    }"]
        members = s.members[:1] if s.is_union else s.members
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
                out.append("%sscope.put(reinterpret_cast<const uint8_t*>(%s) + %d, %d);"
                           % (ind, x, mem.offset, end - mem.offset))
                i = j
                continue
            self.write_member(s, mem, x, out, ind)
            i += 1
        out.append("}")
        return out

    def write_member(self, s, mem, x, out, ind):
        k, f = mem.kind, "%s->%s" % (x, mem.name)
        gate = "(!ignoredHandles || (%s))" % self.expr(s, mem.body_if, x) if mem.body_if else ""
        if k == "stype":
            out += ["%sscope.put(&%s, sizeof(VkStructureType));" % (ind, f),
                    "%sif (rootType == VK_STRUCTURE_TYPE_MAX_ENUM) rootType = %s;" % (ind, f)]
        elif k == "pnext":
            out.append("%swriteChain(scope, vkStream, rootType, %s);" % (ind, f))
        elif k in ("scalar", "fixed_scalar_array", "fixed_handle_array_raw", "raw8"):
            out.append("%sscope.put(&%s, sizeof(%s));" % (ind, f, f))
        elif k == "raw_be64":
            out.append("%sscope.putBe64(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(%s)));"
                       % (ind, f))
        elif k == "value_marker":
            out += ["%sscope.putBe64(%s != nullptr);" % (ind, f),
                    "%sif (%s) {" % (ind, f),
                    '%s    marshal_support::noteGuestValue("%s", "%s");' % (ind, s.name, mem.name),
                    "%s    scope.putZeros(1);" % ind, "%s}" % ind]
        elif k == "byte":
            out += ["%sif (%s) {" % (ind, f),
                    "%s    scope.put(%s, 1);" % (ind, f), "%s} else {" % ind,
                    '%s    marshal_support::noteNullMember("%s", "%s");' % (ind, s.name, mem.name),
                    "%s    scope.putZeros(1);" % ind, "%s}" % ind]
        elif k == "bitfield":
            out.append("%sscope.put(reinterpret_cast<const uint8_t*>(%s) + %d, 4);"
                       % (ind, x, mem.offset))
        elif k == "bitfield_cont" or k == "not_carried":
            pass
        elif k == "size_t":
            out.append("%sscope.putBe64(static_cast<uint64_t>(%s));" % (ind, f))
        elif k == "funcptr":
            out.append("%sscope.putBe64(%s != nullptr);" % (ind, f))
        elif k in ("struct", "union"):
            out.append("%swrite_%s(scope, vkStream, rootType, &%s);"
                       % (ind, self.struct_name(mem.type), f))
        elif k == "fixed_struct_array":
            n = 1
            for d in mem.dims:
                n *= d
            t = self.struct_name(mem.type)
            wire = self.plain_prefix(self.elem_struct(mem))
            if wire is not None:
                out.append("%sscope.putStrided(&%s[0], sizeof(%s), %d, %d);" % (ind, f, t, wire, n))
            else:
                out.append("%sfor (uint32_t i = 0; i < %d; ++i) write_%s(scope, vkStream, rootType, &%s[i]);"
                           % (ind, n, t, f))
        elif k == "handle":
            out += ["%s{" % ind, "%s    uint64_t u64 = 0;" % ind,
                    "%s    vkStream->handleMapping()->mapHandlesToU64_%s(&%s, &u64, 1);"
                    % (ind, mem.type, f),
                    "%s    scope.put(&u64, 8);" % ind, "%s}" % ind]
        elif k in ("handle_array", "scalar_array", "struct_array"):
            cnt = self.count(s, mem, x)
            if gate:
                out.append("%sif %s {" % (ind, gate))
                ind2 = ind + "    "
            else:
                ind2 = ind
            out.append("%sif (%s) {" % (ind2, f))
            self.write_pointee(s, mem, f, cnt, out, ind2 + "    ")
            out.append("%s} else if (%s) {" % (ind2, cnt))
            self.write_null_pointee(s, mem, cnt, out, ind2 + "    ")
            out.append("%s}" % ind2)
            if gate:
                out.append("%s}" % ind)
        elif k == "optional":
            cnt = self.count(s, mem, x)
            body = ["%s    scope.putBe64(%s != nullptr);" % (ind, f)]
            cond = "%s && %s" % (f, gate) if gate else f
            body.append("%s    if (%s) {" % (ind, cond))
            self.write_pointee(s, mem, f, cnt, body, ind + "        ")
            body.append("%s    }" % ind)
            if mem.marker_bit2_only:
                out.append("%sif (ignoredHandles) {" % ind)
                out += body
                out.append("%s} else if (%s) {" % (ind, f))
                self.write_pointee(s, mem, f, cnt, out, ind + "    ")
                out.append("%s} else {" % ind)
                self.write_null_pointee(s, mem, cnt, out, ind + "    ")
                out.append("%s}" % ind)
            else:
                out.append("%s{" % ind)
                out += body
                out.append("%s}" % ind)
        elif k == "string":
            out.append('%smarshal_support::writeString(scope, %s, "%s", "%s");'
                       % (ind, f, s.name, mem.name))
        elif k == "optional_string":
            out += ["%sif (vkStream->getFeatureBits() & %s) {" % (ind, BIT1),
                    "%s    scope.putBe64(%s != nullptr);" % (ind, f),
                    "%s    if (%s) scope.putCString(%s);" % (ind, f, f),
                    "%s} else {" % ind,
                    '%s    marshal_support::writeString(scope, %s, "%s", "%s");'
                    % (ind, f, s.name, mem.name),
                    "%s}" % ind]
        elif k == "string_array":
            out.append('%smarshal_support::writeStringArray(scope, %s, %s, "%s", "%s");'
                       % (ind, f, self.expr(s, mem.count, x), s.name, mem.name))
        elif k in ("opaque_data", "spirv_code"):
            n = self.expr(s, mem.count if k == "opaque_data" else "codeSize", x)
            if k == "spirv_code":
                n = "(%s & ~size_t(3))" % n
            out += ["%sif (%s) {" % (ind, n),
                    "%s    if (%s) {" % (ind, f),
                    "%s        scope.put(%s, %s);" % (ind, f, n),
                    "%s    } else {" % ind,
                    '%s        marshal_support::noteNullMember("%s", "%s");' % (ind, s.name, mem.name),
                    "%s        scope.putZeros(%s);" % (ind, n),
                    "%s    }" % ind, "%s}" % ind]
        elif k == "user_data":
            out += ["%sscope.putBe64(%s != nullptr);" % (ind, f),
                    "%sif (%s) scope.put(%s, %d);" % (ind, f, f, mem.payload or 1)]
        else:
            raise SystemExit("%s.%s: no writer for kind %s" % (s.name, mem.name, k))

    # --- readers ------------------------------------------------------------------------------

    def read_pointee(self, s, mem, dest, cnt, out, ind):
        """Allocates and reads `cnt` elements; assigns the pointer to `dest`."""
        ek = mem.elem_kind
        if ek == "scalar":
            t = mem.type
            out += ["%sif (marshal_support::countFits(vkStream, %s, sizeof(%s), \"%s::%s\")) {"
                    % (ind, cnt, t, s.name, mem.name),
                    "%s    auto* p = static_cast<%s*>(marshal_support::allocArray(vkStream, %s, sizeof(%s)));"
                    % (ind, t, cnt, t),
                    "%s    if (p) vkStream->read(p, %s * sizeof(%s));" % (ind, cnt, t),
                    "%s    %s = p;" % (ind, dest), "%s}" % ind]
        elif ek in ("struct", "union"):
            t = self.struct_name(mem.type)
            out += ["%sif (marshal_support::countFits(vkStream, %s, %d, \"%s::%s\")) {"
                    % (ind, cnt, self.min_wire(self.m.structs[t]), s.name, mem.name),
                    "%s    auto* p = static_cast<%s*>(marshal_support::allocArray(vkStream, %s, sizeof(%s)));"
                    % (ind, t, cnt, t),
                    "%s    for (uint64_t i = 0; p && i < %s; ++i) unmarshal_%s(vkStream, rootType, p + i);"
                    % (ind, cnt, t),
                    "%s    %s = p;" % (ind, dest), "%s}" % ind]
        elif ek == "handle":
            t = mem.type
            out += ["%sif (marshal_support::countFits(vkStream, %s, 8, \"%s::%s\")) {"
                    % (ind, cnt, s.name, mem.name),
                    "%s    auto* p = static_cast<%s*>(marshal_support::allocArray(vkStream, %s, sizeof(%s)));"
                    % (ind, t, cnt, t),
                    "%s    auto* u64s = static_cast<uint64_t*>(marshal_support::allocArray(vkStream, %s, 8));"
                    % (ind, cnt),
                    "%s    if (p && u64s) {" % ind,
                    "%s        vkStream->read(u64s, 8 * %s);" % (ind, cnt),
                    "%s        vkStream->handleMapping()->mapHandlesFromU64_%s(u64s, p, %s);"
                    % (ind, t, cnt),
                    "%s    }" % ind,
                    "%s    %s = p;" % (ind, dest), "%s}" % ind]
        elif ek == "pointer":
            n = mem.payload or cnt
            out += ["%sif (marshal_support::countFits(vkStream, %s, 1, \"%s::%s\")) {"
                    % (ind, n, s.name, mem.name),
                    "%s    void* p = marshal_support::allocArray(vkStream, %s, 1);" % (ind, n),
                    "%s    if (p) vkStream->read(p, %s);" % (ind, n),
                    "%s    %s = p;" % (ind, dest), "%s}" % ind]
        else:
            raise SystemExit("%s.%s: no pointee reader" % (s.name, mem.name))

    def reader(self, s):
        y = "forUnmarshaling"
        out = ["void unmarshal_%s(VulkanStream* vkStream, VkStructureType rootType, %s* %s) {"
               % (s.name, s.name, y), "    (void)rootType;"]
        ind = "    "
        if s.is_union:
            out.append("    // Only the first member travels: the union's other bytes are zero.")
            out.append("    std::memset(static_cast<void*>(%s), 0, sizeof(*%s));" % (y, y))
        if s.gate:
            out.append("    const bool ignoredHandles = (vkStream->getFeatureBits() & %s) != 0;"
                       % BIT2)
        if s.gate == "pipeline":
            out += ["    uint32_t hasRasterization = 1;", "    uint32_t hasTessellation = 1;",
                    "    if (ignoredHandles) {",
                    "        hasRasterization = vkStream->readBe32();",
                    "        hasTessellation = vkStream->readBe32();", "    }"]
        members = s.members[:1] if s.is_union else s.members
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
                out.append("%svkStream->read(reinterpret_cast<uint8_t*>(%s) + %d, %d);"
                           % (ind, y, mem.offset, end - mem.offset))
                i = j
                continue
            self.read_member(s, mem, y, out, ind)
            i += 1
        out.append("}")
        return out

    def read_member(self, s, mem, y, out, ind):
        k, f = mem.kind, "%s->%s" % (y, mem.name)
        gate = "(!ignoredHandles || (%s))" % self.expr(s, mem.body_if, y) if mem.body_if else ""
        if k == "stype":
            out += ["%s{" % ind,
                    "%s    uint32_t sType = marshal_support::readStructureType(vkStream);" % ind]
            if s.fixed_stype:
                # Older values name these too: the structure keeps its own.
                out.append("%s    sType = %du;" % (ind, s.stype))
            out += ["%s    %s = static_cast<VkStructureType>(sType);" % (ind, f),
                    "%s    if (rootType == VK_STRUCTURE_TYPE_MAX_ENUM) rootType = %s;" % (ind, f),
                    "%s}" % ind]
        elif k == "pnext":
            out += ["%s{" % ind, "%s    const void* next = nullptr;" % ind,
                    "%s    marshal_support::readChain(vkStream, rootType, &next);" % ind,
                    "%s    %s = static_cast<decltype(%s)>(const_cast<void*>(next));" % (ind, f, f),
                    "%s}" % ind]
        elif k in ("scalar", "fixed_scalar_array", "fixed_handle_array_raw", "raw8"):
            out.append("%svkStream->read(&%s, sizeof(%s));" % (ind, f, f))
        elif k == "raw_be64":
            out.append("%s%s = reinterpret_cast<%s>(static_cast<uintptr_t>(vkStream->readBe64()));"
                       % (ind, f, mem.type))
        elif k == "byte":
            out.append("%s%s = nullptr;" % (ind, f))
            self.read_pointee(s, mem, f, "1", out, ind)
        elif k == "bitfield":
            out.append("%svkStream->read(reinterpret_cast<uint8_t*>(%s) + %d, 4);"
                       % (ind, y, mem.offset))
        elif k == "bitfield_cont":
            pass
        elif k == "not_carried":
            out.append("%s%s = nullptr;" % (ind, f))
        elif k == "size_t":
            out.append("%s%s = static_cast<size_t>(vkStream->readBe64());" % (ind, f))
        elif k == "funcptr":
            out.append("%s%s = reinterpret_cast<%s>(vkStream->readBe64());" % (ind, f, mem.type))
        elif k in ("struct", "union"):
            out.append("%sunmarshal_%s(vkStream, rootType, &%s);"
                       % (ind, self.struct_name(mem.type), f))
        elif k == "fixed_struct_array":
            n = 1
            for d in mem.dims:
                n *= d
            out.append("%sfor (uint32_t i = 0; i < %d; ++i) unmarshal_%s(vkStream, rootType, &%s[i]);"
                       % (ind, n, self.struct_name(mem.type), f))
        elif k == "handle":
            out += ["%s{" % ind, "%s    uint64_t u64 = 0;" % ind,
                    "%s    vkStream->read(&u64, 8);" % ind,
                    "%s    vkStream->handleMapping()->mapHandlesFromU64_%s(&u64, &%s, 1);"
                    % (ind, mem.type, f), "%s}" % ind]
        elif k in ("handle_array", "scalar_array", "struct_array"):
            cnt = self.count(s, mem, y)
            out.append("%s%s = nullptr;" % (ind, f))
            if gate:
                out.append("%sif %s {" % (ind, gate))
                self.read_pointee(s, mem, f, cnt, out, ind + "    ")
                out.append("%s}" % ind)
            else:
                self.read_pointee(s, mem, f, cnt, out, ind)
        elif k == "optional":
            cnt = self.count(s, mem, y)
            body = ["%s    const uint64_t marker = vkStream->readBe64();" % ind,
                    "%s    %s = nullptr;" % (ind, f),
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
            out += ["%s{" % ind, "%s    char* text = nullptr;" % ind,
                    "%s    vkStream->loadStringInPlace(&text);" % ind,
                    "%s    %s = text;" % (ind, f), "%s}" % ind]
        elif k == "optional_string":
            out += ["%s{" % ind, "%s    char* text = nullptr;" % ind,
                    "%s    if (!(vkStream->getFeatureBits() & %s) || vkStream->readBe64()) {"
                    % (ind, BIT1),
                    "%s        vkStream->loadStringInPlace(&text);" % ind,
                    "%s    }" % ind,
                    "%s    %s = text;" % (ind, f), "%s}" % ind]
        elif k == "string_array":
            out.append('%smarshal_support::readStringArray(vkStream, %s, &%s, "%s", "%s");'
                       % (ind, self.expr(s, mem.count, y), f, s.name, mem.name))
        elif k in ("opaque_data", "spirv_code"):
            n = self.expr(s, mem.count if k == "opaque_data" else "codeSize", y)
            if k == "spirv_code":
                n = "(%s & ~size_t(3))" % n
            t = "uint8_t" if k == "opaque_data" else "uint32_t"
            out += ["%s%s = nullptr;" % (ind, f),
                    "%sif (marshal_support::countFits(vkStream, %s, 1, \"%s::%s\")) {"
                    % (ind, n, s.name, mem.name),
                    "%s    void* p = marshal_support::allocArray(vkStream, %s, 1);" % (ind, n),
                    "%s    if (p) vkStream->read(p, %s);" % (ind, n),
                    "%s    %s = static_cast<const %s*>(p);" % (ind, f, t) if k == "spirv_code"
                    else "%s    %s = p;" % (ind, f),
                    "%s}" % ind]
        elif k in ("user_data", "value_marker"):
            out += ["%s%s = nullptr;" % (ind, f),
                    "%sif (vkStream->readBe64()) {" % ind]
            self.read_pointee(s, mem, f, "1", out, ind + "    ")
            out.append("%s}" % ind)
        else:
            raise SystemExit("%s.%s: no reader for kind %s" % (s.name, mem.name, k))

    # --- chain dispatch -----------------------------------------------------------------------

    def chain_cases(self):
        """(root-5 cases, other cases): [(sType, codec name)] the family has codecs for."""
        rows = extension.chain_rows(self.m)
        by = dict(rows)
        root5 = [(old, by[new].name) for old, new in sorted(extension.ROOT5_REMAP.items())
                 if by[new].name in self.names]
        other = [(v, s.name) for v, s in rows if s.name in self.names]
        return root5, other

    def chain_slots(self):
        """The compact index of the chained sTypes, which the dispatch table is laid out by:
        the core values (below the extension base) by their distance from the lowest, then one
        block per extension number ((value - base) / 1000), as long as its highest offset needs.
        Returns (core_lo, core_count, blocks [(first slot, count)] by extension number,
        slots [sType or None])."""
        values = [v for v, _ in extension.chain_rows(self.m)]
        core = [v for v in values if v < EXT_BASE]
        core_lo = min(core)
        slots = [None] * (max(core) - core_lo + 1)
        for v in core:
            slots[v - core_lo] = v
        by_ext = {}
        for v in values:
            if v >= EXT_BASE:
                by_ext.setdefault((v - EXT_BASE) // 1000, []).append((v - EXT_BASE) % 1000)
        blocks = []
        for e in range(max(by_ext) + 1):
            offsets = by_ext.get(e)
            if not offsets:
                blocks.append((0, 0))
                continue
            first = len(slots)
            slots += [None] * (max(offsets) + 1)
            for n in offsets:
                slots[first + n] = EXT_BASE + 1000 * e + n
            blocks.append((first, max(offsets) + 1))
        if len(slots) > 0xFFFF:
            raise SystemExit("chain dispatch table too large for 16-bit slots")
        return core_lo, len(slots) - sum(c for _, c in blocks), blocks, slots

    def dispatch_table(self):
        by = dict(extension.chain_rows(self.m))
        remapped = sorted(extension.ROOT5_REMAP)
        if remapped != list(range(remapped[0], remapped[0] + len(remapped))):
            raise SystemExit("the root-5 values are not consecutive")
        core_lo, core_count, blocks, slots = self.chain_slots()
        root = vkmodel.ROOT_MEMORY_ALLOCATE_INFO

        position = {st.name: i for i, st in enumerate(self.m.index)}

        def row(value, name):
            if name not in self.names:
                return "    {%du, sizeof(%s), 0u, %du, nullptr, nullptr}," % (value, name, position[name])
            return ("    {%du, sizeof(%s), %du, %du, &writeAs<%s, &write_%s>, &readAs<%s, &unmarshal_%s>},"
                    % (value, name, extension.FEATURE_GATED.get(value, 0), position[name], name,
                       name, name, name))

        out = ["namespace {", "",
               "// What a chain entry of one structure type is written and read with: its host size",
               "// (the entry's size word), the feature bits without which a stream does not carry",
               "// it, the structure (its place in the structure index), and its writer and reader",
               "// (none where this family has no codec).",
               "struct ChainCodec {",
               "    uint32_t sType;  // kNoChainCodec in a slot no type takes",
               "    uint32_t size;",
               "    uint16_t featureBits;",
               "    uint16_t structure;",
               "    void (*write)(marshal_support::WriteScope&, VulkanStream*, VkStructureType, const void*);",
               "    void (*read)(VulkanStream*, VkStructureType, void*);",
               "};",
               "constexpr uint32_t kNoChainCodec = 0xFFFFFFFFu;  // no structure type has the top bit",
               "",
               "template <typename T, void (*W)(marshal_support::WriteScope&, VulkanStream*, VkStructureType, const T*)>",
               "void writeAs(marshal_support::WriteScope& scope, VulkanStream* vkStream, VkStructureType rootType,",
               "             const void* structExtension) {",
               "    W(scope, vkStream, rootType, static_cast<const T*>(structExtension));",
               "}",
               "",
               "template <typename T, void (*R)(VulkanStream*, VkStructureType, T*)>",
               "void readAs(VulkanStream* vkStream, VkStructureType rootType, void* structExtension) {",
               "    R(vkStream, rootType, static_cast<T*>(structExtension));",
               "}",
               "",
               "// The chained types by a compact index: the core values from %du, then one block of" % core_lo,
               "// slots per extension number ((sType - %du) / 1000)." % EXT_BASE,
               "struct ChainBlock {",
               "    uint16_t first;",
               "    uint16_t count;",
               "};",
               "constexpr uint32_t kChainCoreFirst = %du;" % core_lo,
               "constexpr uint32_t kChainCoreCount = %du;" % core_count,
               "constexpr ChainBlock kChainBlocks[%d] = {" % len(blocks)]
        line = "   "
        for first, count in blocks:
            item = " {%d, %d}," % (first, count)
            if len(line) + len(item) > 96:
                out.append(line)
                line = "   "
            line += item
        out += [line, "};", "", "constexpr ChainCodec kChainCodecs[%d] = {" % len(slots)]
        for v in slots:
            out.append(row(v, by[v].name) if v is not None else
                       "    {kNoChainCodec, 0u, 0u, 0u, nullptr, nullptr},")
        out += ["};", "",
                "// Under the allocation root these values name the own import structures.",
                "constexpr ChainCodec kRootAllocationChainCodecs[%d] = {" % len(remapped)]
        for old in remapped:
            out.append(row(old, by[extension.ROOT5_REMAP[old]].name))
        out += ["};", "",
                "// The codec of a chained structure type under a root type, or null.",
                "inline const ChainCodec* chainCodec(uint32_t rootType, uint32_t sType) {",
                "    if (rootType == %du && sType - %du < %du) {" % (root, remapped[0], len(remapped)),
                "        return &kRootAllocationChainCodecs[sType - %du];" % remapped[0],
                "    }",
                "    uint32_t slot;",
                "    if (sType < %du) {" % EXT_BASE,
                "        slot = sType - kChainCoreFirst;",
                "        if (slot >= kChainCoreCount) return nullptr;",
                "    } else {",
                "        const uint32_t offset = sType - %du;" % EXT_BASE,
                "        const uint32_t extensionNumber = offset / 1000u;",
                "        if (extensionNumber >= %du) return nullptr;" % len(blocks),
                "        const ChainBlock block = kChainBlocks[extensionNumber];",
                "        const uint32_t n = offset - extensionNumber * 1000u;",
                "        if (n >= block.count) return nullptr;",
                "        slot = block.first + n;",
                "    }",
                "    const ChainCodec* codec = &kChainCodecs[slot];",
                "    return codec->sType == sType ? codec : nullptr;",
                "}", "", "}  // namespace", "",
                "static void writeChainWalk(marshal_support::WriteScope& scope, VulkanStream* vkStream,",
                "                           VkStructureType rootType, const void* structExtension);",
                "",
                "// Writes the chain at `structExtension`. Inline for the common case, a chain whose",
                "// first structure the stream carries whatever its feature bits, within the depth cap:",
                "// the entry's head, then its writer, which writes the rest of the chain.",
                "__attribute__((always_inline)) static inline void writeChain(",
                "        marshal_support::WriteScope& scope, VulkanStream* vkStream, VkStructureType rootType,",
                "        const void* structExtension) {",
                "    if (!structExtension) {",
                "        scope.putBe32(0);",
                "        return;",
                "    }",
                "    const uint32_t sType = extension_struct_type(structExtension);",
                "    const ChainCodec* codec = chainCodec(static_cast<uint32_t>(rootType), sType);",
                "    if (__builtin_expect(codec && codec->write && !codec->featureBits, 1)) {",
                "        marshal_support::WriteScope::ChainLevel depth(scope);",
                "        if (__builtin_expect(!depth.tooDeep(), 1)) {",
                "            scope.putChainEntryHead(codec->size, sType);",
                "            codec->write(scope, vkStream, rootType, structExtension);",
                "            return;",
                "        }",
                "    }",
                "    writeChainWalk(scope, vkStream, rootType, structExtension);",
                "}", ""]
        return out

    def dispatch(self):
        out = ["void marshal_extension_struct(VulkanStream* vkStream, VkStructureType rootType,",
                "                              const void* structExtension) {",
                "    marshal_support::WriteScope scope(vkStream);",
                "    writeChain(scope, vkStream, rootType, structExtension);",
                "}",
                "",
                "// Writes the first structure of the chain the stream carries under the feature bits",
                "// and the root type (its writer writes the rest), skipping the others; one the family",
                "// has no writer for is left out with a line.",
                "__attribute__((noinline)) void writeChainWalk(marshal_support::WriteScope& scope,",
                "                                              VulkanStream* vkStream, VkStructureType rootType,",
                "                                              const void* structExtension) {",
                "    marshal_support::WriteScope::ChainLevel depth(scope);",
                "    if (structExtension && depth.tooDeep()) {",
                "        marshal_support::noteChainMemberLeftOut(extension_struct_type(structExtension));",
                "        structExtension = nullptr;",
                "    }",
                "    const uint32_t featureBits = vkStream->getFeatureBits();",
                "    uint32_t walked = 0;",
                "    while (structExtension) {",
                "        const uint32_t sType = extension_struct_type(structExtension);",
                "        const ChainCodec* codec = chainCodec(static_cast<uint32_t>(rootType), sType);",
                "        if (codec && (featureBits & codec->featureBits) == codec->featureBits) {",
                "            if (codec->write) {",
                "                scope.putChainEntryHead(codec->size, sType);",
                "                codec->write(scope, vkStream, rootType, structExtension);",
                "                return;",
                "            }",
                "            marshal_support::noteChainMemberLeftOut(sType);",
                "        }",
                "        structExtension = static_cast<const VkBaseInStructure*>(structExtension)->pNext;",
                "        if (++walked > kMaxExtensionChainLength) break;",
                "    }",
                "    scope.putBe32(0);",
                "}",
                "",
                "void unmarshal_extension_struct(VulkanStream* vkStream, VkStructureType rootType,",
                "                                void* structExtension_out) {",
                "    if (!structExtension_out) return;",
                "    if (!extension_struct_size_with_stream_features(vkStream->getFeatureBits(), rootType,",
                "                                                    structExtension_out)) return;",
                "    const uint32_t root = static_cast<uint32_t>(rootType);",
                "    const ChainCodec* codec = chainCodec(root, extension_struct_type(structExtension_out));",
                "    if (!codec || !codec->read) {",
                "        vkStream->fail(VulkanStreamFailure::Malformed,",
                "                       \"a chained structure type without a reader\");",
                "        return;",
                "    }",
                "    codec->read(vkStream, rootType, structExtension_out);",
                "    // The structure repeats its sType, and the writers pick a chain entry's codec and",
                "    // size by what it holds: a value naming another structure than the head's would",
                "    // have them take this block for that one.",
                "    const ChainCodec* stored = chainCodec(root, extension_struct_type(structExtension_out));",
                "    if (!stored || stored->structure != codec->structure) {",
                "        vkStream->fail(VulkanStreamFailure::Malformed,",
                "                       \"a chained structure whose type is not its entry's\");",
                "    }",
                "}", ""]
        return out

    # --- files --------------------------------------------------------------------------------

    def header(self, head):
        out = [head, "#pragma once", "",
               "// Stream writers and readers of the carried Vulkan structures, and the two",
               "// extension-chain dispatchers.", "",
               '#include "stream-servers/vulkan/VulkanStream.h"',
               '#include "stream-servers/vulkan/codec/VulkanTypes.h"', "",
               "namespace zandle_vk {", "",
               "void marshal_extension_struct(VulkanStream* vkStream, VkStructureType rootType,",
               "                              const void* structExtension);",
               "void unmarshal_extension_struct(VulkanStream* vkStream, VkStructureType rootType,",
               "                                void* structExtension_out);", ""]
        for s in self.structs:
            out.append("void marshal_%s(VulkanStream* vkStream, VkStructureType rootType, const %s* forMarshaling);"
                       % (s.name, s.name))
            out.append("void unmarshal_%s(VulkanStream* vkStream, VkStructureType rootType, %s* forUnmarshaling);"
                       % (s.name, s.name))
        out += ["", "}  // namespace zandle_vk", ""]
        return "\n".join(out)

    def source(self, head, prefix):
        out = [head, '#include "%s/VulkanMarshaling.h"' % prefix, "", "#include <cstring>", "",
               '#include "stream-servers/vulkan/VkGuestLimits.h"',
               '#include "stream-servers/vulkan/VulkanHandleMapping.h"',
               '#include "stream-servers/vulkan/codec/VkExtensionStructs.h"',
               '#include "stream-servers/vulkan/codec/VulkanMarshalingSupport.h"', "",
               "namespace zandle_vk {", "",
               "// The writers' bodies, which nested members and chain entries reach through the",
               "// write scope of the outermost writer."]
        for s in self.structs:
            out.append("static void write_%s(marshal_support::WriteScope& scope, VulkanStream* vkStream, VkStructureType rootType, const %s* forMarshaling);"
                       % (s.name, s.name))
        out.append("")
        out += self.dispatch_table()
        for s in self.structs:
            out += self.writer(s)
            out.append("")
            out += self.reader(s)
            out.append("")
        out += self.dispatch()
        out += ["}  // namespace zandle_vk", ""]
        return "\n".join(out)


def emit(model, head, prefix):
    e = Emitter(model)
    return {"VulkanMarshaling.h": e.header(head), "VulkanMarshaling.cpp": e.source(head, prefix)}
