"""The member model of the Vulkan structures that the codec carries.

vk.xml gives the members (types, pointers, array bounds, `len`/`altlen`, `optional`,
`noautovalidity`, sType values, bit-fields, unions and aliases). The project's data files give
what only the protocol fixes: the structure index in family order with each structure's group
and chain sType (`vk_structs.txt`), the structures of the protocol's own extensions
(`vk_own_types.txt`) and the per-member exceptions to the encoding rules (`vk_members.txt`).

Every member of every indexed structure gets exactly one kind (see KINDS); the emitters of all
families work from the kinds. x86-64 sizes, alignments and offsets are computed here, so that
emitted `static_assert`s check the model against the compiler's view of the headers.
"""

import os
import re
import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import khronos  # noqa: E402

ROOT_MAX = 0x7FFFFFFF
ROOT_MEMORY_ALLOCATE_INFO = 5

# What each member kind is on the wire.
KINDS = {
    "stype": "sType: 4 raw bytes; resolves the root type",
    "pnext": "the extension chain",
    "scalar": "raw, its host size (1, 2, 4 or 8 bytes)",
    "bitfield": "a 32-bit word of packed bit-fields, raw (first field of the word carries it)",
    "bitfield_cont": "a further bit-field of the word before: nothing of its own",
    "size_t": "BE64",
    "funcptr": "BE64 of the pointer value",
    "fixed_scalar_array": "the whole array in one raw write",
    "fixed_struct_array": "every declared element",
    "fixed_handle_array_raw": "the whole array as raw 64-bit values, no mapping",
    "struct": "embedded structure",
    "union": "embedded union: its first member",
    "handle": "through the mapping, 8 bytes",
    "handle_array": "count handles through one mapping call",
    "scalar_array": "count raw elements behind a pointer",
    "struct_array": "count elements behind a pointer",
    "optional": "BE64 marker, then the pointee when not null",
    "string": "BE32 length and the bytes",
    "optional_string": "marker with feature bit 1, then the string",
    "string_array": "BE32 count and the strings",
    "opaque_data": "size_t length member in place, then the bytes",
    "spirv_code": "codeSize BE64 in place, then codeSize & ~3 bytes",
    "user_data": "BE64 marker, then one byte",
    "value_marker": "BE64 marker of a pointer-sized guest value, then one zero byte when it is not "
                    "null (the value is not host memory)",
    "byte": "one byte, no marker (a null pointer sends 0)",
    "raw_be64": "a value that no mapping translates, BE64",
    "raw8": "a value of the guest's process (Win32 handle, name, window), 8 raw bytes",
    "not_carried": "not on the wire",
}

SCALAR_SIZES = {
    "char": 1, "uint8_t": 1, "int8_t": 1, "uint16_t": 2, "int16_t": 2,
    "uint32_t": 4, "int32_t": 4, "float": 4, "uint64_t": 8, "int64_t": 8, "double": 8,
    "size_t": 8, "int": 4,
    # Win32 stand-ins (declared by the project's own header on Linux).
    "DWORD": 4, "BOOL": 4,
}
# Pointer-sized opaque types (Win32 handles and text pointers, guest system pointers).
POINTER_TYPES = {"HANDLE", "HWND", "HINSTANCE", "HMONITOR", "LPCWSTR", "void"}
# Opaque structures of another system, carried as raw bytes: (size, alignment).
OPAQUE_STRUCTS = {"SECURITY_ATTRIBUTES": (24, 8)}


@dataclass
class Member:
    name: str
    type: str
    ptr: int = 0                 # pointer depth
    const: bool = False
    dims: list = field(default_factory=list)     # fixed array bounds
    len: list = field(default_factory=list)      # `len` split at commas
    altlen: str = ""
    optional: list = field(default_factory=list)  # booleans of `optional`
    noautovalidity: bool = False
    values: str = ""
    bitwidth: int = 0
    # Filled by the model.
    kind: str = ""
    count: str = ""              # the count member or formula of an array
    elem_kind: str = ""          # scalar / struct / union / handle / string ... of a pointee
    marker_bit2_only: bool = False   # marker written only under feature bit 2
    body_if: str = ""            # feature-bit-2 condition that gates a pointee's body
    payload: int = 0             # fixed pointee bytes (optional pointers to untyped data)
    offset: int = 0
    size: int = 0
    align: int = 1

    def decl_dims(self):
        return "".join("[%d]" % d for d in self.dims)


@dataclass
class Struct:
    name: str
    is_union: bool = False
    members: list = field(default_factory=list)
    stype: int = None            # the value of its sType, when it has one
    stype_enum: str = ""
    alias_of: str = ""           # the vk.xml name this index name aliases
    own: bool = False            # declared by the project, not by the Khronos headers
    platform: str = ""
    index: int = -1
    group: str = ""
    chain_stype: int = None      # its case in the chain dispatchers (from the index)
    size: int = 0
    align: int = 1
    gate: str = ""               # a feature-bit-2 encoding of its own
    carries: str = ""            # a union: the member it is carried by
    fixed_stype: bool = False    # its reader stores its own sType over the value read
    reply: bool = False          # written by the decoder itself as a command output
    returnedonly: bool = False   # filled by the implementation only (vk.xml returnedonly)

    def has_stype(self):
        return bool(self.members) and self.members[0].name == "sType"

    def member(self, name):
        for m in self.members:
            if m.name == name:
                return m
        raise KeyError("%s has no member %s" % (self.name, name))


GROUPS = ("1.0", "1.1", "1.2", "khr", "ext-a", "ext-b", "rt")


def _text_without_comments(elem):
    parts = [elem.text or ""]
    for child in elem:
        if child.tag != "comment":
            parts.append("".join(child.itertext()))
        parts.append(child.tail or "")
    return "".join(parts)


def _supports_vulkan(attr):
    return attr is None or "vulkan" in attr.split(",")


def parse_member_decl(text, constants):
    """A C member declaration "const T* const* name[N][M] : bits" as a Member."""
    text = re.sub(r"\s+", " ", text).strip()
    bitwidth = 0
    m = re.match(r"^(.*?)\s*:\s*(\d+)$", text)
    if m:
        text, bitwidth = m.group(1), int(m.group(2))
    dims = []
    while True:
        m = re.match(r"^(.*)\[\s*([A-Za-z_0-9]+)\s*\]$", text)
        if not m:
            break
        text = m.group(1).strip()
        bound = m.group(2)
        dims.insert(0, int(bound) if bound.isdigit() else constants[bound])
    m = re.match(r"^(.*?)([A-Za-z_]\w*)$", text)
    if not m:
        raise ValueError("not a member declaration: %r" % text)
    tpart, name = m.group(1), m.group(2)
    ptr = tpart.count("*")
    words = [w for w in re.findall(r"[A-Za-z_]\w*", tpart) if w not in ("const", "struct")]
    if len(words) != 1:
        raise ValueError("member %s: cannot read the type of %r" % (name, text))
    return Member(name=name, type=words[0], ptr=ptr, const="const" in tpart.split(),
                  dims=dims, bitwidth=bitwidth)


class Model:
    def __init__(self, registry_path, data_dir):
        self.registry_path = registry_path
        self.data_dir = data_dir
        root = ET.parse(registry_path).getroot()
        self._root = root
        self.constants = {}
        self.flag_widths = {}     # flag or flag-bits type -> 4 or 8
        self.enums = set()
        self.handles = {}         # name -> dispatchable
        self.funcpointers = set()
        self.basetypes = {}       # name -> underlying type
        self.xml_structs = {}     # name -> Struct (registry definitions)
        self.aliases = {}         # alias -> name
        self._read_types(root)
        self.stype_values = self._read_stype_values(root)
        self.structs = {}         # index name -> Struct (merged with own types)
        self.enabled_groups = ()  # the groups whose structures have codecs (vk_structs.txt)
        self.codec_extras = []    # and single structures of other groups that have them
        self.index = []           # Struct in family order
        self._read_own_types(os.path.join(data_dir, "vk_own_types.txt"))
        self._read_index(os.path.join(data_dir, "vk_structs.txt"))
        for name in self.codec_extras:
            if name not in self.structs:
                raise SystemExit("vk_structs.txt: codecs: %s is neither a group nor indexed" % name)
        self.exceptions = self._read_exceptions(os.path.join(data_dir, "vk_members.txt"))
        for s in self.index:
            self._classify(s)
        self.layout_cache = {}
        for s in self.index:
            self.layout(s.name)

    # --- vk.xml -------------------------------------------------------------------------------

    def _read_types(self, root):
        for blk in root.iter("enums"):
            if blk.get("name") == "API Constants":
                for e in blk.findall("enum"):
                    if e.get("value") and re.match(r"^\d+$", e.get("value")):
                        self.constants[e.get("name")] = int(e.get("value"))
                for e in blk.findall("enum"):
                    if e.get("alias") and e.get("alias") in self.constants:
                        self.constants[e.get("name")] = self.constants[e.get("alias")]
            elif blk.get("type") in ("enum", "bitmask"):
                self.flag_widths[blk.get("name")] = 8 if blk.get("bitwidth") == "64" else 4
        for t in root.find("types").iter("type"):
            if not _supports_vulkan(t.get("api")):
                continue
            cat = t.get("category")
            name = t.get("name") or (t.find("name").text if t.find("name") is not None else None)
            if name is None:
                continue
            if t.get("alias"):
                self.aliases[name] = t.get("alias")
                continue
            if cat == "bitmask":
                base = t.find("type").text
                self.flag_widths[name] = 8 if base == "VkFlags64" else 4
            elif cat == "enum":
                self.enums.add(name)
            elif cat == "handle":
                self.handles[name] = t.find("type").text == "VK_DEFINE_HANDLE"
            elif cat == "funcpointer":
                self.funcpointers.add(name)
            elif cat == "basetype":
                under = t.find("type")
                self.basetypes[name] = under.text if under is not None else None
            elif cat in ("struct", "union"):
                s = Struct(name=name, is_union=(cat == "union"),
                           returnedonly=t.get("returnedonly") == "true")
                for me in t.findall("member"):
                    if not _supports_vulkan(me.get("api")):
                        continue
                    m = parse_member_decl(_text_without_comments(me), self.constants)
                    if me.get("len"):
                        m.len = me.get("len").split(",")
                    m.altlen = me.get("altlen") or ""
                    if me.get("optional"):
                        m.optional = [v == "true" for v in me.get("optional").split(",")]
                    m.noautovalidity = me.get("noautovalidity") == "true"
                    m.values = me.get("values") or ""
                    s.members.append(m)
                self.xml_structs[name] = s

    def _read_stype_values(self, root):
        vals, pending = {}, {}
        for blk in root.iter("enums"):
            if blk.get("name") == "VkStructureType":
                for e in blk.findall("enum"):
                    vals[e.get("name")] = int(e.get("value"))

        def take(e, number):
            if e.get("extends") != "VkStructureType":
                return
            if e.get("alias"):
                pending[e.get("name")] = e.get("alias")
            else:
                vals[e.get("name")] = khronos.enum_value(e, number)

        for f in root.iter("feature"):
            for e in f.iter("enum"):
                take(e, None)
        for x in root.find("extensions").iter("extension"):
            for e in x.iter("enum"):
                take(e, int(x.get("number")))
        for _ in range(4):
            for k, v in pending.items():
                if v in vals:
                    vals[k] = vals[v]
        return vals

    def resolve(self, name):
        seen = set()
        while name in self.aliases and name not in seen:
            seen.add(name)
            name = self.aliases[name]
        return name

    # --- data files ---------------------------------------------------------------------------

    @staticmethod
    def _lines(path):
        with open(path) as f:
            for n, line in enumerate(f, 1):
                line = line.split("#", 1)[0].rstrip()
                if line.strip():
                    yield n, line

    def _read_own_types(self, path):
        """Blocks "struct|union Name [sType=V enum=E]" followed by indented member lines
        "<declaration> [optional] [len=member]"."""
        self.own_types = {}
        cur = None
        for n, line in self._lines(path):
            if not line.startswith((" ", "\t")):
                words = line.split()
                if words[0] not in ("struct", "union"):
                    raise SystemExit("%s:%d: expected a struct or union" % (path, n))
                cur = Struct(name=words[1], is_union=words[0] == "union", own=True)
                for w in words[2:]:
                    k, _, v = w.partition("=")
                    if k == "sType":
                        cur.stype = int(v)
                    elif k == "enum":
                        cur.stype_enum = v
                    else:
                        raise SystemExit("%s:%d: unknown attribute %s" % (path, n, k))
                self.own_types[cur.name] = cur
                continue
            if cur is None:
                raise SystemExit("%s:%d: a member outside a structure" % (path, n))
            decl, _, attrs = line.strip().partition(";")
            m = parse_member_decl(decl, self.constants)
            for w in attrs.split():
                k, _, v = w.partition("=")
                if k == "optional":
                    m.optional = [True]
                elif k == "len":
                    m.len = [v]
                else:
                    raise SystemExit("%s:%d: unknown member attribute %s" % (path, n, k))
            if m.name == "sType" and cur.stype is not None:
                m.values = cur.stype_enum
            cur.members.append(m)

    def _read_index(self, path):
        for n, line in self._lines(path):
            words = line.split()
            if words[0] == "codecs:":
                self.enabled_groups += tuple(w for w in words[1:] if w in GROUPS)
                self.codec_extras += [w for w in words[1:] if w not in GROUPS]
                continue
            reply = words[-1] == "reply"
            if reply:
                words.pop()
            if len(words) not in (2, 3) or words[1] not in GROUPS:
                raise SystemExit("%s:%d: expected <name> <group> [<chain sType>] [reply]"
                                 % (path, n))
            name = words[0]
            if name in self.structs:
                raise SystemExit("%s:%d: %s twice" % (path, n, name))
            if name in self.own_types:
                src = self.own_types[name]
                s = Struct(name=name, is_union=src.is_union, members=src.members, own=True,
                           stype=src.stype, stype_enum=src.stype_enum)
            else:
                real = self.resolve(name)
                if real not in self.xml_structs:
                    raise SystemExit("%s:%d: %s is neither in the registry nor an own type"
                                     % (path, n, name))
                src = self.xml_structs[real]
                s = Struct(name=name, is_union=src.is_union,
                           members=[Member(**vars(m)) for m in src.members],
                           alias_of=real if real != name else "",
                           returnedonly=src.returnedonly)
                if s.has_stype():
                    s.stype_enum = s.members[0].values
                    s.stype = self.stype_values.get(s.stype_enum)
            s.index = len(self.index)
            s.group = words[1]
            s.reply = reply
            if len(words) == 3:
                s.chain_stype = int(words[2], 0)
            self.structs[name] = s
            self.index.append(s)

    def _read_exceptions(self, path):
        """Lines "Struct.member rule [argument...]" or "Struct gate <name>"."""
        out = {}
        for n, line in self._lines(path):
            words = line.split(None, 2)
            target, rule = words[0], words[1]
            arg = words[2] if len(words) > 2 else ""
            sname, _, mname = target.partition(".")
            s = self.structs.get(sname)
            if s is None:
                raise SystemExit("%s:%d: %s is not indexed" % (path, n, sname))
            if not mname:
                if rule == "gate":
                    s.gate = arg
                elif rule == "carries" and s.is_union and s.members[0].name == arg:
                    s.carries = arg
                elif rule == "fixed-stype" and s.stype is not None:
                    s.fixed_stype = True
                else:
                    raise SystemExit("%s:%d: a structure takes a gate, fixed-stype (with an sType) "
                                     "or, a union, carries <its first member>" % (path, n))
                continue
            s.member(mname)   # must exist
            rules = ("marker", "body-if", "payload", "not-carried", "length", "kind")
            if rule not in rules:
                raise SystemExit("%s:%d: unknown rule %s" % (path, n, rule))
            out.setdefault((sname, mname), []).append((rule, arg))
        return out

    # --- kinds --------------------------------------------------------------------------------

    def type_category(self, t):
        t = self.resolve(t)
        if t in self.handles:
            return "handle"
        if t in self.funcpointers:
            return "funcptr"
        if t in self.xml_structs or t in self.own_types:
            src = self.xml_structs.get(t) or self.own_types[t]
            return "union" if src.is_union else "struct"
        if t in OPAQUE_STRUCTS:
            return "opaque"
        if t == "size_t":
            return "size_t"
        if t in SCALAR_SIZES or t in self.flag_widths or t in self.enums or t in self.basetypes:
            return "scalar"
        if t in POINTER_TYPES:
            return "pointer"
        raise SystemExit("unknown member type %s" % t)

    def definition(self, t):
        if t in self.structs:
            return self.structs[t]
        t = self.resolve(t)
        return self.xml_structs.get(t) or self.own_types[t]

    def _classify(self, s):
        names = {m.name for m in s.members}
        for m in s.members:
            rules = self.exceptions.get((s.name, m.name), [])
            m.kind = self._kind(s, m, names)
            for rule, arg in rules:
                if rule == "not-carried":
                    m.kind = "not_carried"
                elif rule == "marker":
                    if arg == "on":
                        m.kind = "optional"
                    elif arg == "off":
                        m.kind = {"struct": "struct_array", "handle": "handle_array"}.get(
                            m.elem_kind, "scalar_array")
                    elif arg == "bit2":
                        m.kind = "optional"
                        m.marker_bit2_only = True
                    else:
                        raise SystemExit("%s.%s: marker on, off or bit2" % (s.name, m.name))
                elif rule == "body-if":
                    m.body_if = arg
                elif rule == "payload":
                    m.payload = int(arg)
                elif rule == "length":
                    m.count = arg
                elif rule == "kind":
                    if arg not in KINDS:
                        raise SystemExit("%s.%s: unknown kind %s" % (s.name, m.name, arg))
                    m.kind = arg
            if not m.kind:
                raise SystemExit("%s.%s: no kind" % (s.name, m.name))

    def check_rows(self, structs):
        """The exceptions that every structure with a codec must state in vk_members.txt."""
        errors = []
        for s in structs:
            if s.is_union and not s.carries:
                errors.append("%s: a union needs its row: carries %s" % (s.name, s.members[0].name))
            for m in s.members[:1] if s.is_union else s.members:
                what = "%s.%s" % (s.name, m.name)
                if m.kind == "bitfield" and (s.name, m.name) not in self.exceptions:
                    errors.append("%s: a bit-field word needs its row: kind bitfield" % what)
                if m.ptr == 0 and not m.dims and self.type_category(m.type) == "pointer" \
                        and m.kind not in ("raw8", "not_carried"):
                    errors.append("%s: a guest value needs its row: kind raw8" % what)
                if m.kind in ("optional", "user_data") and m.elem_kind == "pointer" \
                        and not m.payload and not m.count:
                    errors.append("%s: an untyped pointer needs its row: payload <bytes>" % what)
                if m.ptr == 1 and self.type_category(m.type) == "opaque" and m.kind != "not_carried" \
                        and m.payload != OPAQUE_STRUCTS[m.type][0]:
                    errors.append("%s: needs its row: payload %d" % (what, OPAQUE_STRUCTS[m.type][0]))
        return errors

    def _count_of(self, s, m, names):
        if m.altlen:
            return m.altlen
        for l in m.len:
            if l in names:
                return l
            if l == "1":
                return "1"
        if m.len and m.len[0] not in ("null-terminated",):
            return m.len[0]
        return ""

    def _kind(self, s, m, names):
        if m.name == "sType" and m.type == "VkStructureType" and m is s.members[0]:
            return "stype"
        if m.name == "pNext":
            return "pnext"
        cat = self.type_category(m.type)
        if m.bitwidth:
            return "bitfield" if self._bits_before(s, m) % 32 == 0 else "bitfield_cont"
        if m.ptr == 0:
            if m.dims:
                if cat in ("struct", "union"):
                    m.elem_kind = cat
                    return "fixed_struct_array"
                if cat == "handle":
                    return "fixed_handle_array_raw"
                return "fixed_scalar_array"
            if cat == "opaque":
                return "fixed_scalar_array"
            if cat in ("struct", "union"):
                return cat
            if cat in ("scalar", "size_t", "handle", "funcptr"):
                return cat
            if cat == "pointer":        # a pointer-sized opaque value (Win32 HANDLE ...)
                return "scalar"
            raise SystemExit("%s.%s: cannot classify" % (s.name, m.name))
        optional = bool(m.optional and m.optional[0]) or m.noautovalidity
        count = self._count_of(s, m, names)
        m.count = count
        if m.type == "char" and m.ptr == 1:
            return "optional_string" if optional else "string"
        if m.type == "char" and m.ptr == 2:
            return "string_array"
        if m.ptr == 2 and not (m.type == "char"):
            return "not_carried"
        if m.type == "void" or (cat == "pointer"):
            m.elem_kind = "pointer"
            if count and count in names and self.type_category(
                    s.member(count).type) == "size_t":
                return "opaque_data"
            if count:
                return "opaque_data"
            return "user_data"
        m.elem_kind = cat if cat in ("struct", "union", "handle") else "scalar"
        if cat == "opaque":
            m.elem_kind = "scalar"
        if optional:
            return "optional"
        if cat == "handle":
            return "handle_array"
        if cat in ("struct", "union"):
            return "struct_array"
        return "scalar_array"

    def _bits_before(self, s, m):
        bits = 0
        for x in s.members:
            if x is m:
                return bits
            bits = bits + x.bitwidth if x.bitwidth else 0
        return bits

    # --- layout -------------------------------------------------------------------------------

    def scalar_layout(self, t):
        t = self.resolve(t)
        if t in SCALAR_SIZES:
            n = SCALAR_SIZES[t]
            return n, n
        if t in self.flag_widths:
            n = self.flag_widths[t]
            return n, n
        if t in self.enums:
            return 4, 4
        if t in self.basetypes:
            under = self.basetypes[t]
            if under is None or under == "void":
                return 8, 8
            return self.scalar_layout(under)
        if t in self.handles or t in self.funcpointers or t in POINTER_TYPES:
            return 8, 8
        if t in OPAQUE_STRUCTS:
            return OPAQUE_STRUCTS[t]
        raise SystemExit("no layout for %s" % t)

    def type_layout(self, t):
        cat = self.type_category(t)
        if cat in ("struct", "union"):
            d = self.definition(t)
            return self.layout(d.name)
        return self.scalar_layout(t)

    def layout(self, name):
        """(size, alignment) of a structure or union; fills member offsets of indexed ones."""
        if name in self.layout_cache:
            return self.layout_cache[name]
        s = self.definition(name)
        off, align, bit_used, bit_word = 0, 1, 0, None
        size = 0
        for m in s.members:
            if m.ptr:
                msize, malign = 8, 8
            else:
                esize, malign = self.type_layout(m.type)
                msize = esize
                for d in m.dims:
                    msize *= d
            if m.bitwidth:
                if bit_word is not None and bit_used + m.bitwidth <= msize * 8:
                    m.offset, m.size, m.align = bit_word, 0, malign
                    bit_used += m.bitwidth
                    continue
                bit_used = m.bitwidth
            else:
                bit_used = 0
            align = max(align, malign)
            if s.is_union:
                m.offset, m.size, m.align = 0, msize, malign
                size = max(size, msize)
            else:
                off = (off + malign - 1) // malign * malign
                m.offset, m.size, m.align = off, msize, malign
                bit_word = off if m.bitwidth else None
                off += msize
                size = off
        size = (size + align - 1) // align * align
        s.size, s.align = size, align
        self.layout_cache[name] = (size, align)
        return size, align

    # --- queries ------------------------------------------------------------------------------

    def chained(self):
        return [s for s in self.index if s.chain_stype is not None]

    def with_codecs(self):
        return [s for s in self.index
                if s.group in (self.enabled_groups or ()) or s.name in self.codec_extras]

    def group(self, g):
        return [s for s in self.index if s.group == g]


def load(registry_path, data_dir=None):
    if data_dir is None:
        data_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "data")
    return Model(registry_path, data_dir)
