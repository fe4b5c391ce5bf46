"""Reader of codegen/data/vk_dispatch.txt: the members of the Vulkan function table in table
order with their groups, the completeness check lists, and the signatures the registry lacks."""

from dataclasses import dataclass, field

KINDS = ("core", "extension", "private", "loader-only")


@dataclass
class Group:
    kind: str
    title: str
    names: list = field(default_factory=list)


@dataclass
class Check:
    function: str
    prefix: str
    names: list = field(default_factory=list)


@dataclass
class DispatchData:
    groups: list
    checks: list
    signatures: dict   # name -> "<return> (<params>)"

    def entries(self):
        for g in self.groups:
            for n in g.names:
                yield g, n

    def names(self):
        return [n for _, n in self.entries()]


def load(path):
    groups, checks, signatures, seen = [], [], {}, set()
    current = None   # the group or check that name lines go to
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = "%s:%d" % (path, lineno)
            if line.startswith("group "):
                parts = line.split(None, 2)
                if len(parts) < 3 or parts[1] not in KINDS:
                    raise ValueError("%s: bad group line" % where)
                if checks:
                    raise ValueError("%s: groups must come before the checks" % where)
                current = Group(parts[1], parts[2])
                groups.append(current)
            elif line.startswith("check "):
                parts = line.split()
                if len(parts) != 3:
                    raise ValueError("%s: bad check line" % where)
                current = Check(parts[1], parts[2])
                checks.append(current)
            elif line.startswith("signature "):
                parts = line.split(None, 2)
                if len(parts) < 3:
                    raise ValueError("%s: bad signature line" % where)
                if parts[1] in signatures:
                    raise ValueError("%s: second signature for %s" % (where, parts[1]))
                signatures[parts[1]] = parts[2]
            else:
                if current is None:
                    raise ValueError("%s: member before the first group" % where)
                if not line.isidentifier():
                    raise ValueError("%s: bad member name %r" % (where, line))
                if isinstance(current, Group):
                    if line in seen:
                        raise ValueError("%s: %s listed twice" % (where, line))
                    seen.add(line)
                elif line not in seen:
                    raise ValueError("%s: check of %s, which is no member" % (where, line))
                current.names.append(line)
    return DispatchData(groups, checks, signatures)
