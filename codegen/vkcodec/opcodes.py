"""The Vulkan command opcodes: the reader of codegen/data/vk_opcodes.txt and the emitter of the
opcode enum and of api_opcode_to_string."""

import hashlib
from dataclasses import dataclass

DERIVED_BASE = 200000000
DERIVED_SPAN = 100000000
UNKNOWN = "OP_UNKNOWN_API_CALL"


def derived_opcode(name):
    """The opcode a derived-range command takes from its name."""
    digest = hashlib.sha256(name.encode("ascii")).digest()
    return int.from_bytes(digest[:4], "big") % DERIVED_SPAN + DERIVED_BASE


@dataclass
class Opcode:
    name: str
    value: int
    fixed: bool = False   # a derived-range opcode that does not follow from the name


@dataclass
class OpcodeTable:
    first: int            # the first number of the consecutive range
    sequential: list      # Opcode, ascending
    unassigned: list      # numbers of the consecutive range without a command
    derived: list         # Opcode, ascending

    @property
    def last(self):
        return self.sequential[-1].value

    def all(self):
        return self.sequential + self.derived


def load(path):
    first, sequential, unassigned, derived = None, [], [], []
    section, seen = None, set()
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = "%s:%d" % (path, lineno)
            parts = line.split()
            if parts[0] == "sequential":
                if section is not None or len(parts) != 2 or not parts[1].isdigit():
                    raise ValueError("%s: want one 'sequential <first>' line, first" % where)
                section, first = "sequential", int(parts[1])
                nxt = first
                continue
            if parts[0] == "derived":
                if section != "sequential" or len(parts) != 1:
                    raise ValueError("%s: 'derived' follows the consecutive range" % where)
                section = "derived"
                continue
            if section is None:
                raise ValueError("%s: an opcode before 'sequential'" % where)
            if parts[0] == "unassigned":
                if section != "sequential" or len(parts) != 3 or not all(
                        p.isdigit() for p in parts[1:]):
                    raise ValueError("%s: want 'unassigned <from> <to>' in the consecutive range"
                                     % where)
                lo, hi = int(parts[1]), int(parts[2])
                if lo != nxt or hi < lo:
                    raise ValueError("%s: unassigned %d %d does not start at %d"
                                     % (where, lo, hi, nxt))
                unassigned.extend(range(lo, hi + 1))
                nxt = hi + 1
                continue
            name = parts[0]
            if not (name.isidentifier() and name.startswith("vk")):
                raise ValueError("%s: bad command name %r" % (where, name))
            if name in seen:
                raise ValueError("%s: %s listed twice" % (where, name))
            seen.add(name)
            if section == "sequential":
                if len(parts) != 1:
                    raise ValueError("%s: consecutive opcodes take no value" % where)
                sequential.append(Opcode(name, nxt))
                nxt += 1
                continue
            if len(parts) == 1:
                op = Opcode(name, derived_opcode(name))
            elif len(parts) == 2 and parts[1].isdigit():
                op = Opcode(name, int(parts[1]), fixed=True)
                if not DERIVED_BASE <= op.value < DERIVED_BASE + DERIVED_SPAN:
                    raise ValueError("%s: %d is outside the derived range" % (where, op.value))
            else:
                raise ValueError("%s: want '<name> [<opcode>]'" % where)
            if derived and op.value <= derived[-1].value:
                raise ValueError("%s: %s (%d) does not follow %s (%d)" % (
                    where, name, op.value, derived[-1].name, derived[-1].value))
            derived.append(op)
    if not sequential or not derived:
        raise ValueError("%s: both ranges need opcodes" % path)
    if unassigned and unassigned[-1] > sequential[-1].value:
        raise ValueError("%s: the consecutive range ends with unassigned numbers" % path)
    if sequential[-1].value >= DERIVED_BASE:
        raise ValueError("%s: the consecutive range reaches the derived one" % path)
    return OpcodeTable(first, sequential, unassigned, derived)


def emit(table, head, include_prefix):
    ops = table.all()
    header = [head, "#pragma once", "", "#include <cstdint>", "",
              "namespace zandle_vk {", "",
              "// The opcode that starts a Vulkan command packet.",
              "enum VkOpcode : int32_t {"]
    header += ["    OP_%s = %d," % (o.name, o.value) for o in ops]
    header += ["};", "",
               "inline constexpr int32_t kVkOpcodeCount = %d;" % len(ops), "",
               "// The opcodes as an X-macro, in ascending order: f(command name, opcode).",
               "#define NIMBREL_VK_OPCODES(f) \\"]
    header += ["    f(%s, %d)%s" % (o.name, o.value, " \\" if i + 1 < len(ops) else "")
               for i, o in enumerate(ops)]
    header += ["",
               '// "OP_" and the command\'s name for an opcode, "%s" for any other' % UNKNOWN,
               "// value.",
               "// The string is static; the call keeps no state and may come from any thread.",
               "const char* api_opcode_to_string(int32_t opcode);", "",
               "}  // namespace zandle_vk", ""]

    span = table.last - table.first + 1
    named = {o.value: o.name for o in table.sequential}
    source = [head, '#include "%s/VkOpcodes.h"' % include_prefix, "",
              "#include <algorithm>", "#include <iterator>", "",
              "namespace zandle_vk {", "", "namespace {", "",
              "constexpr int32_t kFirstSequential = %d;" % table.first,
              "constexpr int32_t kLastSequential = %d;" % table.last, "",
              "// Indexed by opcode - kFirstSequential; null for the numbers without a command.",
              "constexpr const char* kSequentialNames[%d] = {" % span]
    for v in range(table.first, table.last + 1):
        source.append('    "OP_%s",' % named[v] if v in named else "    nullptr,  // %d" % v)
    source += ["};", "",
               "struct DerivedOpcode {", "    int32_t opcode;", "    const char* name;", "};", "",
               "// Ascending, for a binary search.",
               "constexpr DerivedOpcode kDerived[%d] = {" % len(table.derived)]
    source += ['    {%d, "OP_%s"},' % (o.value, o.name) for o in table.derived]
    source += ["};", "",
               "}  // namespace", "",
               "const char* api_opcode_to_string(int32_t opcode) {",
               "    if (opcode >= kFirstSequential && opcode <= kLastSequential) {",
               "        const char* name = kSequentialNames[opcode - kFirstSequential];",
               '        return name ? name : "%s";' % UNKNOWN,
               "    }",
               "    const DerivedOpcode* end = kDerived + std::size(kDerived);",
               "    const DerivedOpcode* it = std::lower_bound(",
               "        kDerived, end, opcode,",
               "        [](const DerivedOpcode& d, int32_t value) { return d.opcode < value; });",
               '    return it != end && it->opcode == opcode ? it->name : "%s";' % UNKNOWN,
               "}", "", "}  // namespace zandle_vk", ""]
    return {"VkOpcodes.h": "\n".join(header), "VkOpcodes.cpp": "\n".join(source)}
