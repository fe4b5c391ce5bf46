"""Reader of codegen/data/vk_enum_names.txt: the Vulkan enumerations whose value names the
renderer prints, in table order, and the spellings it prints where the registry's differ."""

from dataclasses import dataclass, field


@dataclass
class EnumNamesData:
    types: list                                  # enumeration names, in table order
    spellings: dict = field(default_factory=dict)  # (type, value) -> spelling


def load(path):
    types, spellings = [], {}
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = "%s:%d" % (path, lineno)
            parts = line.split()
            if parts[0] == "enum" and len(parts) == 2 and parts[1].isidentifier():
                if parts[1] in types:
                    raise ValueError("%s: %s listed twice" % (where, parts[1]))
                types.append(parts[1])
            elif parts[0] == "name" and len(parts) == 4:
                _, enum, value, spelling = parts
                if enum not in types:
                    raise ValueError("%s: a spelling for %s, which is not listed" % (where, enum))
                try:
                    key = (enum, int(value, 0))
                except ValueError:
                    raise ValueError("%s: bad value %r" % (where, value)) from None
                if key in spellings:
                    raise ValueError("%s: second spelling for %s %s" % (where, enum, value))
                spellings[key] = spelling
            else:
                raise ValueError("%s: bad line %r" % (where, line))
    return EnumNamesData(types, spellings)
