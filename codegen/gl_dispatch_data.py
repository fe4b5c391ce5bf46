"""Reader of codegen/data/gl_dispatch.txt: the entries of the host GL function table in load
order, with their group, kind and version gate, and the signatures the registry lacks."""

from dataclasses import dataclass, field

KINDS = ("core", "extension")


@dataclass
class Group:
    number: int
    kind: str
    min_version: int   # GLESVersion value a load needs; 0 = always
    title: str
    names: list = field(default_factory=list)


@dataclass
class DispatchData:
    groups: list
    signatures: dict   # name -> "<return> (<params>)"

    def entries(self):
        for g in self.groups:
            for n in g.names:
                yield g, n


def load(path):
    groups, signatures, seen = [], {}, set()
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = "%s:%d" % (path, lineno)
            if line.startswith("group "):
                parts = line.split(None, 4)
                if len(parts) < 4 or parts[2] not in KINDS:
                    raise ValueError("%s: bad group line" % where)
                gate = parts[3]
                if gate == "always":
                    min_version = 0
                elif gate.startswith("gles") and gate[4:].isdigit():
                    min_version = int(gate[4:])
                else:
                    raise ValueError("%s: bad gate %r" % (where, gate))
                number = int(parts[1])
                if number != len(groups) + 1:
                    raise ValueError("%s: groups must be numbered in order" % where)
                groups.append(Group(number, parts[2], min_version,
                                    parts[4] if len(parts) > 4 else ""))
            elif line.startswith("signature "):
                _, name, sig = line.split(None, 2)
                if name in signatures:
                    raise ValueError("%s: second signature for %s" % (where, name))
                signatures[name] = sig
            else:
                if not groups:
                    raise ValueError("%s: entry before the first group" % where)
                if not line.isidentifier():
                    raise ValueError("%s: bad entry name %r" % (where, line))
                if line in seen:
                    raise ValueError("%s: %s listed twice" % (where, line))
                seen.add(line)
                groups[-1].names.append(line)
    return DispatchData(groups, signatures)
