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


def read_commands(path):
    commands = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            where = "%s:%d" % (path, number)
            words = line.split()
            if len(words) < 5 or not words[0].isdigit():
                raise SystemExit("%s: expected '<opcode> <name> <result> <target> <flags> ...'" % where)
            opcode, name, result, target, flags = words[:5]
            if result != "-" and result not in RESULTS:
                raise SystemExit("%s: bad result %r" % (where, result))
            if target not in TARGETS or flags not in FLAGS:
                raise SystemExit("%s: bad target or flags" % where)
            cmd = Command(int(opcode), name, None if result == "-" else result, target,
                          set() if flags == "-" else {flags},
                          [_parse_field(w, where) for w in words[5:]])
            _check_command(cmd, where)
            if commands and cmd.opcode != commands[-1].opcode + 1:
                raise SystemExit("%s: opcodes must follow one another" % where)
            commands.append(cmd)
    return commands
