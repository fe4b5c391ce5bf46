#!/usr/bin/env python3
"""Generates the entries of the stub Vulkan library that tests load in place of the loader.

Every member of the Vulkan function table (codegen/data/vk_dispatch.txt) gets an entry. An entry
records its call, reads every byte its input pointers carry (arrays by their length, structures
by their size, nested arrays and strings of input structures, extension chains of known
structures), writes every byte of its outputs (zeros, a fresh value for each created handle, the
caller's capacity kept as the count of an enumeration, a small count for a count query) and
returns VK_SUCCESS or the result injected for its next call.

Inputs: vk.xml (commands, parameter lengths, structures), codegen/data/vk_dispatch.txt (the
members, the signatures vk.xml lacks), codegen/data/vk_stub.txt (what vk.xml does not say about
those, the loader's exported extensions, the entries with hand-written finishers), the model of
codegen/vkcodec/model.py (structure members; the project's own structures) and the headers the
stub compiles against (which structures exist there).

Outputs (into --out-dir):
  VkStubEntries.cpp       the entries, their name table, the loader's exported symbols;
  VkStubStructs.h         the structure walkers the entries call;
  VkStubStructs<N>.cpp    the walkers, split over --struct-units units.
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402
import vk_dispatch_data  # noqa: E402
from vkcodec import model as vkmodel  # noqa: E402

RUNTIME = "tests/support/vkstub/VkStubRuntime.h"
# A count query (null array) is answered with this many elements.
QUERY_COUNT = 2


class Param:
    def __init__(self, decl, constants, attrs):
        m = vkmodel.parse_member_decl(decl, constants)
        self.decl, self.name, self.type, self.ptr = decl, m.name, m.type, m.ptr
        self.const, self.dims = m.const, m.dims
        self.len = attrs.get("len", "").split(",") if attrs.get("len") else []
        self.altlen = attrs.get("altlen", "")
        opt = attrs.get("optional", "")
        self.optional = opt.split(",")[0] == "true" if opt else False
        self.noauto = attrs.get("noautovalidity") == "true"


class StubData:
    def __init__(self, path):
        self.exports, self.params, self.specials = [], {}, set()
        with open(path, encoding="utf-8") as f:
            for n, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                words = line.split()
                where = "%s:%d" % (path, n)
                if words[0] == "export" and len(words) == 2:
                    self.exports.append(words[1])
                elif words[0] == "special" and len(words) == 2:
                    self.specials.add(words[1])
                elif words[0] == "param" and len(words) >= 3:
                    attrs = {}
                    for w in words[3:]:
                        k, _, v = w.partition("=")
                        if k == "len" and v:
                            attrs["len"] = v
                        elif k == "optional" and not v:
                            attrs["optional"] = "true"
                        else:
                            raise SystemExit("%s: unknown attribute %s" % (where, w))
                    self.params[(words[1], words[2])] = attrs
                else:
                    raise SystemExit("%s: bad line" % where)


def header_types(paths):
    """Structure and union names the stub's headers declare."""
    names = set()
    for p in paths:
        with open(p, encoding="utf-8") as f:
            text = f.read()
        names.update(re.findall(r"typedef\s+(?:struct|union)\s+(\w+)\s*\{", text))
        names.update(re.findall(r"^\s*struct\s+(\w+)\s*\{", text, re.M))
    return names


class Structs:
    """The structures the walkers cover: vk.xml's and the project's, as far as the headers have
    them."""

    def __init__(self, model, available):
        self.model = model
        self.defs = {}
        for name, s in model.xml_structs.items():
            if name in available:
                self.defs[name] = s
        for name, s in model.own_types.items():
            if name in available:
                self.defs[name] = s
        self.stypes = {}    # name -> sType value
        for name, s in self.defs.items():
            if s.is_union or not s.members or s.members[0].name != "sType":
                continue
            value = s.stype if s.own else model.stype_values.get(s.members[0].values)
            if value is not None:
                self.stypes[name] = value
        self._in_memo = {}
        # Structures a driver only writes (vk.xml's returnedonly).
        self.returned = {t.get("name") for t in model._root.find("types").iter("type")
                         if t.get("returnedonly") == "true"}

    def resolve(self, t):
        t = self.model.resolve(t)
        return t if t in self.defs else None

    def is_union(self, t):
        return self.defs[t].is_union

    def has_in_walk(self, t, seen=None):
        """Whether an input structure has more than its own bytes to read."""
        if t in self._in_memo:
            return self._in_memo[t]
        s = self.defs[t]
        if s.is_union:
            return False
        seen = set() if seen is None else seen
        if t in seen:
            return True
        seen.add(t)
        result = False
        for m in s.members:
            if m.bitwidth:
                continue
            if m.ptr:
                result = True
                break
            inner = self.resolve(m.type)
            if inner and self.has_in_walk(inner, seen):
                result = True
                break
        self._in_memo[t] = result
        return result

    def has_out_walk(self, t):
        """Whether clearing an output structure keeps some of its members."""
        s = self.defs[t]
        return not s.is_union and any(m.ptr or m.name == "sType" for m in s.members)


def member_expr(expr, names, prefix):
    """A length expression over structure members (or parameters) as C."""
    return re.sub(r"\b([A-Za-z_]\w*)\b",
                  lambda m: prefix + m.group(1) if m.group(1) in names else m.group(1), expr)


def struct_len(m, names):
    """(count expression or "", second len element) of a pointer member."""
    lens = m.len
    if not lens:
        return "", ""
    first = lens[0]
    second = lens[1] if len(lens) > 1 else ""
    if first.startswith("latexmath"):
        if not m.altlen:
            return None, second
        return "(%s)" % member_expr(m.altlen, names, "p->"), second
    if first == "null-terminated":
        return "null-terminated", second
    if first in names:
        return "p->%s" % first, second
    if re.match(r"^\d+$", first):
        return first, second
    return None, second


def described_count(count, ctype, ptr, name, out):
    """The count a pointer is walked with: "1" for a pointer without a length, the string rule
    for characters; None, with a comment line in `out`, when its length is not described."""
    if count is None:
        out.append("    // %s: its length is not described" % name)
        return None
    if count:
        return count
    if ctype == "void":
        out.append("    // %s: untyped, its length is not described" % name)
        return None
    return "null-terminated" if ctype == "char" and ptr == 1 else "1"


class Writer:
    def __init__(self, structs):
        self.structs = structs

    # --- input structures ---------------------------------------------------------------------

    def in_elements(self, out, ind, ptr_expr, count, m_type, ptr, second):
        """Reads `count` elements at `ptr_expr` (already non-null), and what they point at."""
        if m_type == "void" and ptr == 1:
            out.append("%stouchBytes(%s, %s);" % (ind, ptr_expr, count))
            return
        if m_type == "char" and ptr == 1:
            if count == "null-terminated":
                out.append("%stouchString(%s);" % (ind, ptr_expr))
            else:
                out.append("%stouchBytes(%s, %s);" % (ind, ptr_expr, count))
            return
        if count == "null-terminated":
            return   # a null-terminated array of non-characters: none in the registry
        out.append("%stouchBytes(%s, size_t(%s) * sizeof(*%s));" % (ind, ptr_expr, count, ptr_expr))
        if ptr == 2:
            if m_type == "char" and second == "null-terminated":
                out += ["%sfor (size_t i = 0; i < size_t(%s); ++i) {" % (ind, count),
                        "%s    if (%s[i]) touchString(%s[i]);" % (ind, ptr_expr, ptr_expr),
                        "%s}" % ind]
            elif second == "1":
                inner = self.structs.resolve(m_type)
                out += ["%sfor (size_t i = 0; i < size_t(%s); ++i) {" % (ind, count),
                        "%s    if (!%s[i]) continue;" % (ind, ptr_expr),
                        "%s    touchBytes(%s[i], sizeof(*%s[i]));" % (ind, ptr_expr, ptr_expr)]
                if inner and self.structs.has_in_walk(inner):
                    out.append("%s    in_%s(%s[i]);" % (ind, inner, ptr_expr))
                out.append("%s}" % ind)
            # else: the pointees' lengths are not described
            return
        inner = self.structs.resolve(m_type)
        if inner and self.structs.has_in_walk(inner):
            out += ["%sfor (size_t i = 0; i < size_t(%s); ++i) in_%s(&%s[i]);"
                    % (ind, count, inner, ptr_expr)]

    def in_struct(self, name):
        s = self.structs.defs[name]
        names = {m.name for m in s.members}
        out = ["void in_%s(const %s* p) {" % (name, name)]
        for m in s.members:
            if m.bitwidth:
                continue
            f = "p->%s" % m.name
            if m.name == "pNext" and m.ptr == 1:
                out.append("    inChain(p->pNext);")
                continue
            if m.ptr == 0:
                inner = self.structs.resolve(m.type)
                if inner and self.structs.has_in_walk(inner):
                    if m.dims:
                        total = 1
                        for d in m.dims:
                            total *= d
                        out.append("    for (size_t i = 0; i < %d; ++i) in_%s(&(&%s%s)[i]);"
                                   % (total, inner, f, "[0]" * (len(m.dims) - 1)))
                    else:
                        out.append("    in_%s(&%s);" % (inner, f))
                continue
            if m.type in vkmodel.POINTER_TYPES and m.type != "void":
                continue   # a value of the guest's system behind a pointer type
            count, second = struct_len(m, names)
            count = described_count(count, m.type, m.ptr, m.name, out)
            if count is None:
                continue
            written = self.structs.resolve(m.type)
            if m.ptr == 1 and not m.const and (
                    m.type == "VkResult" or (written and written in self.structs.returned)):
                # An output of an input structure: every element written.
                out.append("    if (%s) {" % f)
                if written and self.structs.has_out_walk(written):
                    out.append("        for (size_t i = 0; i < size_t(%s); ++i) out_%s(&%s[i]);"
                               % (count, written, f))
                else:
                    out.append("        clearBytes(%s, size_t(%s) * sizeof(*%s));" % (f, count, f))
                out.append("    }")
                continue
            body = []
            self.in_elements(body, "        ", f, count, m.type, m.ptr, second)
            out.append("    if (%s) {" % f)
            out += body
            out.append("    }")
        out.append("}")
        return out

    # --- output structures --------------------------------------------------------------------

    def out_struct(self, name):
        s = self.structs.defs[name]
        kept = [m for m in s.members if m.ptr or m.name == "sType"]
        out = ["void out_%s(%s* p) {" % (name, name)]
        for m in kept:
            out.append("    const auto keep_%s = p->%s;" % (m.name, m.name))
        out.append("    clearBytes(p, sizeof(*p));")
        for m in kept:
            out.append("    p->%s = keep_%s;" % (m.name, m.name))
        if any(m.name == "pNext" and m.ptr == 1 for m in s.members):
            out.append("    outChain(const_cast<void*>(static_cast<const void*>(p->pNext)));")
        out.append("}")
        return out


def gen_structs(head, structs, units):
    names = sorted(structs.defs)
    in_names = [n for n in names if structs.has_in_walk(n)]
    out_names = [n for n in names if structs.has_out_walk(n)]
    w = Writer(structs)
    header = [head, "#pragma once", "", '#include "%s"' % RUNTIME, "", "namespace vkstub {", "",
              "// Reads what an input structure points at (its own bytes are read by the caller).",
              "void inChain(const void* next);"]
    header += ["void in_%s(const %s* p);" % (n, n) for n in in_names]
    header += ["", "// Clears an output structure but for its sType and pointers, then its chain.",
               "void outChain(void* next);"]
    header += ["void out_%s(%s* p);" % (n, n) for n in out_names]
    header += ["", "}  // namespace vkstub", ""]

    bodies = []
    for n in in_names:
        bodies.append(w.in_struct(n))
    for n in out_names:
        bodies.append(w.out_struct(n))
    chains = ["// The extension chains: each known structure by its size, an unknown one by its",
              "// header; a chain longer than any valid one ends the walk.",
              "void inChain(const void* next) {",
              "    thread_local int depth = 0;   // structures of the chain above this one",
              "    const ChainDepth nested(&depth);",
              "    for (int step = depth; next && step <= kMaxChain; ++step) {",
              "        touchBytes(next, sizeof(VkBaseInStructure));",
              "        const auto* base = static_cast<const VkBaseInStructure*>(next);",
              "        switch (static_cast<int64_t>(base->sType)) {"]
    # One structure per sType value (aliases share it), in value order.
    chained = {}
    for n in sorted(structs.stypes, key=lambda x: (structs.stypes[x], x)):
        chained.setdefault(structs.stypes[n], n)
    for v, n in chained.items():
        chains.append("        case %d:" % v)
        chains.append("            touchBytes(next, sizeof(%s));" % n)
        if structs.has_in_walk(n):
            chains.append("            in_%s(static_cast<const %s*>(next));" % (n, n))
            chains.append("            return;   // its walker follows its own chain")
        else:
            chains.append("            break;")
    chains += ["        default:", "            break;", "        }", "        next = base->pNext;",
               "    }", "}", "",
               "void outChain(void* next) {",
               "    thread_local int depth = 0;",
               "    const ChainDepth nested(&depth);",
               "    for (int step = depth; next && step <= kMaxChain; ++step) {",
               "        auto* base = static_cast<VkBaseOutStructure*>(next);",
               "        switch (static_cast<int64_t>(base->sType)) {"]
    for v, n in chained.items():
        chains += ["        case %d:" % v,
                   "            out_%s(static_cast<%s*>(next));" % (n, n),
                   "            return;"]
    chains += ["        default:", "            break;", "        }", "        next = base->pNext;",
               "    }", "}"]
    bodies.append(chains)

    files = {"VkStubStructs.h": "\n".join(header)}
    per = (len(bodies) + units - 1) // units
    for u in range(units):
        part = bodies[u * per:(u + 1) * per]
        text = [head, '#include "VkStubStructs.h"', "", "namespace vkstub {", ""]
        for b in part:
            text += b + [""]
        text += ["}  // namespace vkstub", ""]
        files["VkStubStructs%d.cpp" % u] = "\n".join(text)
    return files


class Entry:
    def __init__(self, name, cmd, params, group):
        self.name, self.cmd, self.params, self.group = name, cmd, params, group
        self.ret = cmd.return_type

    def proto(self, fname):
        return "%s VKAPI_CALL %s(%s)" % (self.ret, fname, self.cmd.param_list())

    def args(self):
        return ", ".join(p.name for p in self.params)


def command_params(registry, name):
    """Per parameter of a registry command (or of the one its alias stands for): its attributes."""
    root = registry._root
    target = name
    seen = set()
    while target in registry.aliases and target not in seen:
        seen.add(target)
        target = registry.aliases[target]
    for c in root.find("commands").iter("command"):
        proto = c.find("proto")
        if proto is None or proto.find("name").text != target:
            continue
        if not khronos._supports_vulkan(c.get("api")):
            continue
        return [dict(p.attrib) for p in c.findall("param")
                if khronos._supports_vulkan(p.get("api"))]
    raise SystemExit("%s: not in the registry" % name)


def param_count(p, params):
    """The C count expression of a pointer parameter: "" (one element), "null-terminated", or an
    expression over the other parameters; None when vk.xml gives no usable one."""
    names = {q.name: q for q in params}
    if not p.len:
        return ""
    first = p.len[0]
    if first.startswith("latexmath"):
        if not p.altlen:
            return None
        return "(%s)" % p.altlen
    if first == "null-terminated":
        return first
    if first in names:
        q = names[first]
        return "(*%s)" % first if q.ptr else first
    m = re.match(r"^(\w+)->(\w+)$", first)
    if m and m.group(1) in names:
        return "(%s ? %s : 0)" % (m.group(1), first)
    return None


def gen_entry(e, structs, specials):
    ps = e.params
    names = {p.name: p for p in ps}
    counted = {}   # count parameter -> array parameter of an enumeration
    for p in ps:
        if p.len and p.len[0] in names and names[p.len[0]].ptr and not names[p.len[0]].const \
                and not p.const:
            counted[p.len[0]] = p
    has_result = e.ret == "VkResult"
    out = ["static %s {" % e.proto("e_" + e.name),
           "    %sbeginCall(Entry::%s);" % ("const VkResult r = " if has_result else "", e.name)]
    fail = "r < 0" if has_result else "false"

    def null_required(pname):
        return '        nullRequired("%s", "%s");' % (e.name, pname)

    # Inputs first, as a driver reads them before it writes.
    for p in ps:
        if p.ptr == 0 and not p.dims:
            continue
        if p.dims:
            total = 1
            for d in p.dims:
                total *= d
            out.append("    touchBytes(%s, %d * sizeof(*%s));" % (p.name, total, p.name))
            continue
        if p.name in counted:
            out += ["    if (%s) {" % p.name,
                    "        touchBytes(%s, sizeof(*%s));" % (p.name, p.name),
                    "    } else {", null_required(p.name), "    }"]
            continue
        if not p.const:
            continue
        if p.type in vkmodel.POINTER_TYPES and p.type != "void":
            continue
        count = described_count(param_count(p, ps), p.type, p.ptr, p.name, out)
        if count is None:
            continue
        second = p.len[1] if len(p.len) > 1 else ""
        body = []
        Writer(structs).in_elements(body, "        ", p.name, count, p.type, p.ptr, second)
        out.append("    if (%s) {" % p.name)
        out += body
        if p.optional or p.noauto or p.ptr == 2:
            out.append("    }")
        elif count in ("1", "null-terminated"):
            out += ["    } else {", null_required(p.name), "    }"]
        else:
            out += ["    } else if (%s) {" % count, null_required(p.name), "    }"]

    # Outputs.
    for p in ps:
        if p.ptr == 0 or p.const or p.name in counted:
            continue
        count = param_count(p, ps)
        enum_count = p.len[0] if p.len and p.len[0] in counted else ""
        guard = "    if (%s) {" % p.name
        body = []
        ind = "        "
        inner = structs.resolve(p.type)
        cat = structs.model.type_category(p.type) if p.type != "void" else "void"
        if p.ptr == 2:
            body.append("%s*%s = nullptr;" % (ind, p.name))
        elif count is None:
            out.append("    // %s: its length is not described" % p.name)
            continue
        elif p.type == "void":
            if not count:
                out.append("    // %s: untyped, its length is not described" % p.name)
                continue
            body.append("%sclearBytes(%s, size_t(%s));" % (ind, p.name, count))
        else:
            n = count or "1"
            if cat == "handle":
                body.append("%sfor (size_t i = 0; i < size_t(%s); ++i) %s[i] = %s ? "
                            "VK_NULL_HANDLE : freshHandle<%s>();"
                            % (ind, n, p.name, fail, p.type))
            elif inner and structs.has_out_walk(inner):
                body.append("%sfor (size_t i = 0; i < size_t(%s); ++i) out_%s(&%s[i]);"
                            % (ind, n, inner, p.name))
            elif not count and re.search(r"Fd$", p.name) and p.type == "int":
                body.append("%s*%s = -1;   // no file descriptor" % (ind, p.name))
            else:
                body.append("%sclearBytes(%s, size_t(%s) * sizeof(*%s));" % (ind, p.name, n, p.name))
        if enum_count:
            c = enum_count
            out += ["    if (!%s) {" % c, "    } else if (!%s) {" % p.name,
                    "        *%s = %d;   // a count query" % (c, QUERY_COUNT), "    } else {"]
            out += body
            out.append("    }")
            continue
        out.append(guard)
        out += body
        if p.optional or p.noauto:
            out.append("    }")
        else:
            out += ["    } else {", null_required(p.name), "    }"]

    if e.name in specials:
        if has_result:
            out.append("    return finish_%s(%s%sr);" % (e.name, e.args(), ", " if ps else ""))
        else:
            out.append("    finish_%s(%s);" % (e.name, e.args()))
        out.append("}")
        return out
    if has_result:
        out.append("    return r;")
    elif e.ret != "void":
        out.append("    return %s{};" % e.ret)
    out.append("}")
    return out


def gen_entries(head, entries, structs, specials, exported):
    out = [head, '#include "VkStubStructs.h"', "", "namespace vkstub {", "",
           "// The members, in table order.",
           "enum class Entry : uint32_t {"]
    out += ["    %s," % e.name for e in entries]
    out += ["};", "", "const uint32_t kEntryCount = %d;" % len(entries), ""]
    out += ["// Hand-written finishers of the entries whose outputs a caller works with."]
    for e in entries:
        if e.name in specials:
            if e.ret == "VkResult":
                extra = ", VkResult result" if e.params else "VkResult result"
                out.append("VkResult finish_%s(%s%s);" % (e.name, e.cmd.param_list()
                                                          if e.params else "", extra))
            else:
                out.append("void finish_%s(%s);" % (e.name, e.cmd.param_list()))
    out += ["",
            "// Records the call; the result of an entry that returns one: VK_SUCCESS or the one",
            "// injected for this call.",
            "static VkResult beginCall(Entry entry) {",
            "    return recordCall(static_cast<uint32_t>(entry));",
            "}", "",
            "static PFN_vkVoidFunction lookupEntry(const char* name);", ""]
    for e in entries:
        if e.name in ("vkGetInstanceProcAddr", "vkGetDeviceProcAddr"):
            first = e.params[0].name
            out += ["static %s {" % e.proto("e_" + e.name),
                    "    beginCall(Entry::%s);" % e.name,
                    "    (void)%s;" % first,
                    "    if (!pName) {", '        nullRequired("%s", "pName");' % e.name,
                    "        return nullptr;", "    }",
                    "    touchString(pName);",
                    "    return lookupEntry(pName);", "}", ""]
            continue
        out += gen_entry(e, structs, specials) + [""]
    ordered = sorted(entries, key=lambda x: x.name)
    out += ["const EntryInfo kEntries[kEntryCount] = {"]
    for e in ordered:
        out.append('    {"%s", reinterpret_cast<PFN_vkVoidFunction>(e_%s), %s, %d},'
                   % (e.name, e.name, "true" if e.ret == "VkResult" else "false",
                      entries.index(e)))
    out += ["};", "",
            "static PFN_vkVoidFunction lookupEntry(const char* name) {",
            "    const EntryInfo* info = findEntry(name);",
            "    return info ? info->function : nullptr;", "}", "",
            "}  // namespace vkstub", "",
            "// The symbols a loader exports: the core commands, the window-system ones and the",
            "// loader-only members.",
            'extern "C" {', ""]
    for e in entries:
        if e.name not in exported:
            continue
        call = "vkstub::e_%s(%s)" % (e.name, e.args())
        body = "return %s;" % call if e.ret != "void" else "%s;" % call
        out += ["VKSTUB_EXPORT %s {" % e.proto(e.name), "    %s" % body, "}", ""]
    out += ['}  // extern "C"', ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--registry", required=True)
    ap.add_argument("--data-dir", required=True, help="codegen/data")
    ap.add_argument("--header", action="append", default=[],
                    help="a header the stub compiles against (repeated)")
    ap.add_argument("--struct-units", type=int, default=2)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--include-prefix", default="")
    args = ap.parse_args()

    registry = khronos.VkRegistry(args.registry)
    data = vk_dispatch_data.load(os.path.join(args.data_dir, "vk_dispatch.txt"))
    stub = StubData(os.path.join(args.data_dir, "vk_stub.txt"))
    model = vkmodel.load(args.registry, args.data_dir)
    structs = Structs(model, header_types(args.header))

    entries = []
    for group, name in data.entries():
        if name in data.signatures:
            cmd = khronos.parse_signature(name, data.signatures[name])
            attrs = [stub.params.get((name, p.name), {}) for p in cmd.params]
            for (c, pname) in stub.params:
                if c == name and pname not in {p.name for p in cmd.params}:
                    raise SystemExit("vk_stub.txt: %s has no parameter %s" % (name, pname))
        else:
            cmd = registry.command(name)
            attrs = command_params(registry, name)
            if len(attrs) != len(cmd.params):
                raise SystemExit("%s: parameters do not match the registry" % name)
        params = [Param(p.decl, model.constants, a) for p, a in zip(cmd.params, attrs)]
        entries.append(Entry(name, cmd, params, group))
    known = {e.name for e in entries}
    for (cmd, _p) in stub.params:
        if cmd not in data.signatures:
            raise SystemExit("vk_stub.txt: %s has a registry declaration; drop its param line" % cmd)
    for s in stub.specials:
        if s not in known:
            raise SystemExit("vk_stub.txt: special %s is no member" % s)

    for x in stub.exports:
        if x not in registry.extension_types:
            raise SystemExit("vk_stub.txt: export %s is no extension of the registry" % x)
    exported = set()
    for e in entries:
        if e.group.kind == "loader-only":
            exported.add(e.name)
        for prov in registry.providers.get(e.name, []):
            if prov.core_version or prov.extension in stub.exports:
                exported.add(e.name)

    head = emit.banner("codegen/gen_vk_stub.py",
                       ["vk.xml", "codegen/data/vk_dispatch.txt", "codegen/data/vk_stub.txt"])
    files = gen_structs(head, structs, args.struct_units)
    files["VkStubEntries.cpp"] = gen_entries(head, entries, structs, stub.specials, exported)
    for fname, text in files.items():
        emit.write_file(os.path.join(args.out_dir, fname), text)


if __name__ == "__main__":
    main()
