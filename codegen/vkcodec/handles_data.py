"""Reader of codegen/data/vk_handles.txt: the boxed Vulkan handle types in handle-mapping order,
with their boxed-value type tags, whether they are dispatchable and their alias names."""

from dataclasses import dataclass, field

TYPE_COUNT = 39


@dataclass
class HandleType:
    index: int          # position in handle-mapping order
    name: str
    tag: int            # bits 48-63 of the boxed value
    dispatchable: bool
    aliases: list = field(default_factory=list)

    @property
    def fence(self):
        return self.name == "VkFence"


def load(path):
    types = []
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            where = "%s:%d" % (path, lineno)
            parts = line.split()
            if len(parts) < 4 or parts[3] not in ("yes", "no"):
                raise ValueError("%s: want '<index> <type> <tag> <yes|no> [aliases]'" % where)
            try:
                index, tag = int(parts[0]), int(parts[2])
            except ValueError:
                raise ValueError("%s: index and tag are numbers" % where) from None
            if index != len(types):
                raise ValueError("%s: index %d out of order" % (where, index))
            for name in [parts[1]] + parts[4:]:
                if not name.isidentifier() or not name.startswith("Vk"):
                    raise ValueError("%s: bad type name %r" % (where, name))
            types.append(HandleType(index, parts[1], tag, parts[3] == "yes", parts[4:]))
    check(types, path)
    return types


def check(types, path):
    if len(types) != TYPE_COUNT:
        raise ValueError("%s: %d types, want %d" % (path, len(types), TYPE_COUNT))
    tags = sorted(t.tag for t in types)
    if tags != list(range(1, TYPE_COUNT + 1)):
        raise ValueError("%s: the tags are not 1-%d, each once" % (path, TYPE_COUNT))
    names = [n for t in types for n in [t.name] + t.aliases]
    if len(set(names)) != len(names):
        raise ValueError("%s: a type name is listed twice" % path)
    first_non = next(i for i, t in enumerate(types) if not t.dispatchable)
    if any(t.dispatchable for t in types[first_non:]):
        raise ValueError("%s: the dispatchable types come first" % path)


def registry_handles(registry):
    """vk.xml's handle types: name -> dispatchable, and alias -> name."""
    handles, aliases = {}, {}
    for t in registry._root.find("types").iter("type"):
        if t.get("category") != "handle" or not _supports_vulkan(t.get("api")):
            continue
        if t.get("alias"):
            aliases[t.get("name")] = t.get("alias")
        elif t.find("type") is not None:
            handles[t.find("name").text] = t.find("type").text == "VK_DEFINE_HANDLE"
    return handles, aliases


def _supports_vulkan(attr):
    return attr is None or "vulkan" in attr.split(",")


def check_against_registry(types, registry):
    """Every type is a vk.xml handle of the same dispatchability; every alias is its alias."""
    handles, aliases = registry_handles(registry)
    errors = []
    for t in types:
        if t.name not in handles:
            errors.append("%s is no handle type of the registry" % t.name)
        elif handles[t.name] != t.dispatchable:
            errors.append("%s: the registry says dispatchable=%s" % (t.name, handles[t.name]))
        for a in t.aliases:
            if aliases.get(a) != t.name:
                errors.append("%s is no registry alias of %s" % (a, t.name))
    return errors
