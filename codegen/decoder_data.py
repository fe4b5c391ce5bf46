"""Reads the command tables of the generated packet decoders (codegen/data/<api>.txt).

One command a line, in opcode order: <opcode> <name> <result> <target> <flags> <field>..., each
field <kind>:<name>[:<rule>[,<rule>]]. The file's own header explains the columns."""

SCALARS = {"u32": ("uint32_t", 4), "i32": ("int32_t", 4), "u64": ("uint64_t", 8)}
POINTERS = {"in", "out", "dma"}
RESULTS = {"i32": "int32_t", "u32": "uint32_t"}
TARGETS = {"plain"}
FLAGS = {"-", "dma"}
IN_RULES = {"fixed", "len", "sized", "cstr", "any", "null"}
OUT_RULES = {"fixed", "clamp", "sized", "null"}
DMA_RULES = {"size"}


class Field:
    def __init__(self, kind, name, rules):
        self.kind = kind
        self.name = name
        self.rules = rules  # rule name -> value (None for a bare rule)

    @property
    def is_pointer(self):
        return self.kind in POINTERS

    @property
    def ctype(self):
        if self.kind in SCALARS:
            return SCALARS[self.kind][0]
        return "const void*" if self.kind == "in" else "void*"

    @property
    def null_when_empty(self):
        return "null" in self.rules


class Command:
    def __init__(self, opcode, name, result, target, flags, fields):
        self.opcode = opcode
        self.name = name
        self.result = result  # None, "i32" or "u32"
        self.target = target
        self.flags = flags
        self.fields = fields

    @property
    def result_ctype(self):
        return RESULTS[self.result] if self.result else "void"

    @property
    def outputs(self):
        return [f for f in self.fields if f.kind == "out"]

    @property
    def has_reply(self):
        return bool(self.result or self.outputs)

    def field(self, name):
        for f in self.fields:
            if f.name == name:
                return f
        return None

    def params(self):
        """(C type, name) of the handler's parameters, in order."""
        out = [(f.ctype, f.name) for f in self.fields]
        out += [("uint32_t", f.name + "Bytes") for f in self.fields if "sized" in f.rules]
        return out


def _parse_field(text, where):
    parts = text.split(":")
    if len(parts) not in (2, 3) or not parts[1].isidentifier():
        raise SystemExit("%s: bad field %r" % (where, text))
    kind, name = parts[0], parts[1]
    rules = {}
    if len(parts) == 3:
        for rule in parts[2].split(","):
            key, _, value = rule.partition("=")
            rules[key] = value or None
    allowed = {"in": IN_RULES, "out": OUT_RULES, "dma": DMA_RULES}.get(kind, set())
    if kind not in SCALARS and kind not in POINTERS:
        raise SystemExit("%s: unknown kind %r" % (where, kind))
    if set(rules) - allowed:
        raise SystemExit("%s: rules %s not allowed on %s" % (where, sorted(set(rules) - allowed), kind))
    return Field(kind, name, rules)


def _check_command(cmd, where):
    for f in cmd.fields:
        if f.kind == "in" and not set(f.rules) & {"fixed", "len", "sized", "cstr", "any"}:
            raise SystemExit("%s: input %s has no length rule" % (where, f.name))
        if f.kind == "out" and not set(f.rules) & {"fixed", "clamp", "sized"}:
            raise SystemExit("%s: output %s has no length rule" % (where, f.name))
        for key in ("len", "clamp", "size"):
            if key in f.rules:
                arg = f.rules[key].split("*")[0]
                target = cmd.field(arg)
                if target is None or target.kind not in SCALARS:
                    raise SystemExit("%s: %s=%s names no scalar" % (where, key, arg))
        if f.kind == "dma" and "size" not in f.rules:
            raise SystemExit("%s: dma field %s names no size" % (where, f.name))
    has_dma = any(f.kind == "dma" for f in cmd.fields)
    if has_dma != ("dma" in cmd.flags):
        raise SystemExit("%s: the dma flag and the dma field disagree" % where)
    if has_dma and cmd.result != "i32":
        raise SystemExit("%s: a dma command refuses with -1 and needs a signed result" % where)


def table_lines(path):
    """(where, words) of each command line of a table: comments dropped, the five leading
    columns checked for presence."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            where = "%s:%d" % (path, number)
            words = line.split()
            if len(words) < 5 or not words[0].isdigit():
                raise SystemExit("%s: expected '<opcode> <name> <result> <target> <flags> ...'" % where)
            yield where, words


def append_in_order(commands, cmd, where):
    if commands and cmd.opcode != commands[-1].opcode + 1:
        raise SystemExit("%s: opcodes must follow one another" % where)
    commands.append(cmd)


def read_commands(path):
    commands = []
    for where, words in table_lines(path):
        opcode, name, result, target, flags = words[:5]
        if result != "-" and result not in RESULTS:
            raise SystemExit("%s: bad result %r" % (where, result))
        if target not in TARGETS or flags not in FLAGS:
            raise SystemExit("%s: bad target or flags" % where)
        cmd = Command(int(opcode), name, None if result == "-" else result, target,
                      set() if flags == "-" else {flags},
                      [_parse_field(w, where) for w in words[5:]])
        _check_command(cmd, where)
        append_in_order(commands, cmd, where)
    return commands


# ---- The GLES command tables (codegen/data/gles1.txt, gles2.txt) ----------------------------
#
# Fields carry GL types; the wire width and the way a value is widened come from the type.

# GL type -> (wire bytes, PacketReader read, C format (%s: the read value) turning it into the
# entry's argument, or None when the read value is used as it stands).
GL_SCALARS = {
    "GLboolean": (1, "u8", None),
    "GLubyte": (1, "u8", None),
    "GLshort": (2, "i16", None),
    "GLfixed": (4, "i32", None),
    "GLclampx": (4, "i32", None),
    "GLenum": (4, "u32", None),
    "GLbitfield": (4, "u32", None),
    "GLuint": (4, "u32", None),
    "GLint": (4, "i32", None),
    "GLsizei": (4, "i32", None),
    "GLfloat": (4, "f32", None),
    "GLclampf": (4, "f32", None),
    "GLintptr": (4, "i32", "static_cast<GLintptr>(%s)"),
    "GLsizeiptr": (4, "i32", "static_cast<GLsizeiptr>(%s)"),
    "GLeglImageOES": (4, "u32", "reinterpret_cast<GLeglImageOES>(static_cast<uintptr_t>(%s))"),
    "GLsync": (8, "u64", "reinterpret_cast<GLsync>(static_cast<uintptr_t>(%s))"),
    "GLint64": (8, "i64", None),
    "GLuint64": (8, "u64", None),
}
GL_RESULTS = {"GLboolean": 1, "GLenum": 4, "GLbitfield": 4, "GLint": 4, "GLuint": 4, "GLsync": 8, "GLuint64": 8}
GL_TARGETS = {"plain", "companion", "own", "own-entry"}
GL_FLAGS = {"-", "refuse"}
GL_POINTER_RULES = {"null", "fixed", "len", "orempty", "clamp", "cstr", "sized", "scratch",
                    "indices"}
GL_IN_RULES = GL_POINTER_RULES
# Rules that bound what the entry reads or writes; every pointer needs one.
GL_BOUNDING_RULES = {"fixed", "len", "clamp", "cstr", "sized", "scratch", "indices"}


class GlField:
    def __init__(self, kind, name, ctype, rules):
        self.kind = kind          # a GL scalar type, "in" or "out"
        self.name = name
        self.ctype = ctype
        self.rules = rules        # rule name -> value (None for a bare rule)

    @property
    def is_pointer(self):
        return self.kind in ("in", "out")

    @property
    def wire_bytes(self):
        return 4 if self.is_pointer else GL_SCALARS[self.kind][0]

    @property
    def null_when_empty(self):
        return "null" in self.rules


class GlCommand:
    def __init__(self, opcode, name, result, target, flags, fields):
        self.opcode = opcode
        self.name = name
        self.result = result      # None, "ptr" or a GL type of GL_RESULTS
        self.target = target      # one of GL_TARGETS, or "redirect"
        self.redirect = None      # for "redirect": the command whose handler serves this one
        self.flags = flags
        self.fields = fields
        self.position = 0         # of the command's own entry in the table
        self.has_companion = target == "companion"

    @property
    def outputs(self):
        return [f for f in self.fields if f.kind == "out"]

    @property
    def reply_result(self):
        """The result that the reply carries (a dropped pointer is none)."""
        return self.result if self.result in GL_RESULTS else None

    @property
    def result_bytes(self):
        return GL_RESULTS[self.result] if self.reply_result else 0

    @property
    def has_reply(self):
        return bool(self.reply_result or self.outputs)

    @property
    def takes_decoder(self):
        """Whether the decoder passes itself first."""
        return self.target != "plain"

    def field(self, name):
        for f in self.fields:
            if f.name == name:
                return f
        return None


def _parse_gl_field(text, where):
    parts = text.split(":")
    if parts[0] in GL_SCALARS:
        if len(parts) != 2 or not parts[1].isidentifier():
            raise SystemExit("%s: bad scalar field %r" % (where, text))
        return GlField(parts[0], parts[1], parts[0], {})
    if parts[0] not in ("in", "out") or len(parts) not in (3, 4) or not parts[1].isidentifier():
        raise SystemExit("%s: bad field %r" % (where, text))
    rules = {}
    if len(parts) == 4:
        for rule in parts[3].split(","):
            key, _, value = rule.partition("=")
            rules[key] = value or None
    allowed = GL_IN_RULES if parts[0] == "in" else GL_POINTER_RULES
    if set(rules) - allowed:
        raise SystemExit("%s: rules %s not allowed on %s" % (where, sorted(set(rules) - allowed),
                                                              parts[0]))
    ctype = parts[2].replace("_", " ")
    if "*" not in ctype:
        raise SystemExit("%s: %s is not a pointer type" % (where, ctype))
    return GlField(parts[0], parts[1], ctype, rules)


def _check_gl_command(cmd, where):
    for f in cmd.fields:
        if not f.is_pointer:
            continue
        if not set(f.rules) & GL_BOUNDING_RULES:
            raise SystemExit("%s: %s has no rule that bounds it" % (where, f.name))
        if f.kind == "in" and "clamp" in f.rules and "scratch" not in f.rules:
            raise SystemExit("%s: an input clamps only to its scratch area (%s)" % (where, f.name))
        if "orempty" in f.rules and not ("null" in f.rules and "len" in f.rules):
            raise SystemExit("%s: orempty needs null and len on %s" % (where, f.name))
        named = [f.rules[k].split("*")[0] for k in ("len", "clamp") if k in f.rules]
        if "indices" in f.rules:
            named += f.rules["indices"].split("/")
        for arg in named:
            target = cmd.field(arg)
            if target is None or target.is_pointer:
                raise SystemExit("%s: %s names no scalar" % (where, arg))


def read_gl_commands(path):
    """The commands of a GLES table, with the table positions of their entries."""
    commands = []
    for where, words in table_lines(path):
        opcode, name, result, target, flags = words[:5]
        if result not in ("-", "ptr") and result not in GL_RESULTS:
            raise SystemExit("%s: bad result %r" % (where, result))
        redirect = None
        if target.startswith("redirect="):
            target, redirect = "redirect", target.split("=", 1)[1]
        elif target not in GL_TARGETS:
            raise SystemExit("%s: bad target %r" % (where, target))
        if flags not in GL_FLAGS:
            raise SystemExit("%s: bad flags %r" % (where, flags))
        cmd = GlCommand(int(opcode), name, None if result == "-" else result, target,
                        set() if flags == "-" else {flags},
                        [_parse_gl_field(w, where) for w in words[5:]])
        cmd.redirect = redirect
        _check_gl_command(cmd, where)
        append_in_order(commands, cmd, where)
    by_name = {c.name: c for c in commands}
    position = 0
    for cmd in commands:
        cmd.position = position
        position += 2 if cmd.has_companion else 1
        if cmd.redirect:
            served = by_name.get(cmd.redirect)
            if served is None or served.target != "own":
                raise SystemExit("%s: %s redirects to %r, which has no handler"
                                 % (path, cmd.name, cmd.redirect))
            if [(f.kind in ("in", "out"), f.ctype) for f in cmd.fields] != \
                    [(f.kind in ("in", "out"), f.ctype) for f in served.fields]:
                raise SystemExit("%s: %s and %s take different arguments"
                                 % (path, cmd.name, cmd.redirect))
    return commands
