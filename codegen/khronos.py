"""Reading the Khronos API registries (gl.xml) for the generators.

Only the standard library is used. A registry gives, per command, its C prototype, and per type
its C declaration; generators pick the commands they need and ask for the declarations of the
types those commands use.
"""

import re
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

C_KEYWORDS = {"void", "const", "struct", "unsigned", "signed", "int", "char", "short", "long",
              "float", "double"}


@dataclass
class Param:
    name: str
    decl: str          # the whole declaration, e.g. "const GLchar *name"


@dataclass
class Command:
    name: str
    return_type: str   # e.g. "const GLubyte *"
    params: list = field(default_factory=list)

    def param_list(self):
        return ", ".join(p.decl for p in self.params) if self.params else "void"

    def type_names(self):
        """Identifiers of non-builtin types used by the prototype."""
        words = re.findall(r"[A-Za-z_]\w*", self.return_type)
        for p in self.params:
            decl_words = re.findall(r"[A-Za-z_]\w*", p.decl)
            words.extend(decl_words[:-1])  # the last word is the parameter's name
        return [w for w in words if w not in C_KEYWORDS]


def _text(elem):
    return "".join(elem.itertext())


def _squash(s):
    s = re.sub(r"\s+", " ", s).strip()
    return re.sub(r"\s*\*\s*", " *", s).replace("* *", "**").strip()


def parse_declaration(text):
    """Splits a C declaration "<type> <name>" into (type, name)."""
    text = _squash(text)
    m = re.match(r"^(.*?)([A-Za-z_]\w*)$", text)
    if not m:
        raise ValueError("not a declaration: %r" % text)
    return m.group(1).strip(), m.group(2)


def parse_signature(name, text):
    """Parses "<return type> (<parameters>)" into a Command named `name`."""
    m = re.match(r"^\s*(.+?)\s*\((.*)\)\s*$", text)
    if not m:
        raise ValueError("bad signature for %s: %r" % (name, text))
    cmd = Command(name=name, return_type=_squash(m.group(1)))
    params = m.group(2).strip()
    if params and params != "void":
        for p in params.split(","):
            _, pname = parse_declaration(p)
            cmd.params.append(Param(pname, _squash(p)))
    return cmd


def parse_command(elem, keep_param=lambda p: True):
    """A registry <command> element with a <proto> as a Command."""
    proto = elem.find("proto")
    name = proto.find("name").text
    ret = _text(proto)
    ret = ret[: ret.rfind(name)]
    cmd = Command(name=name, return_type=_squash(ret))
    for p in elem.findall("param"):
        if keep_param(p):
            cmd.params.append(Param(p.find("name").text, _squash(_text(p))))
    return cmd


class Registry:
    def __init__(self, path):
        self.path = path
        root = ET.parse(path).getroot()
        self.commands = {}
        for c in root.find("commands").iter("command"):
            cmd = parse_command(c)
            self.commands[cmd.name] = cmd
        # Type declarations in registry order (which is dependency order).
        self.types = []   # (name, C text, required type name or None)
        for t in root.find("types").iter("type"):
            if t.get("api"):
                continue
            name = t.get("name") or (t.find("name").text if t.find("name") is not None else None)
            if name is None:
                continue
            parts = []
            if t.text:
                parts.append(t.text)
            for child in t:
                if child.tag == "apientry":
                    parts.append("KHRONOS_APIENTRY")
                else:
                    parts.append(_text(child))
                if child.tail:
                    parts.append(child.tail)
            self.types.append((name, "".join(parts), t.get("requires")))

    def command(self, name):
        return self.commands.get(name)

    def type_declarations(self, wanted):
        """C declarations of the `wanted` type names and of everything they use, in order."""
        by_name = {n: (text, req) for n, text, req in self.types}
        needed = set()

        def need(n):
            if n in needed or n not in by_name:
                return
            needed.add(n)
            text, req = by_name[n]
            if req:
                need(req)
            for w in re.findall(r"[A-Za-z_]\w*", text):
                if w != n:
                    need(w)

        for w in wanted:
            need(w)
        missing = [w for w in wanted if w not in by_name]
        if missing:
            raise KeyError("types not in %s: %s" % (self.path, ", ".join(sorted(set(missing)))))
        return [(n, text) for n, text, _ in self.types if n in needed]


# --- The Vulkan registry (vk.xml) -------------------------------------------------------------

def vk_version(name):
    """VK_VERSION_1_2 -> the packed API version (VK_MAKE_API_VERSION(0, 1, 2, 0))."""
    m = re.match(r"^VK_VERSION_(\d+)_(\d+)$", name)
    if not m:
        raise ValueError("not a core version: %r" % name)
    return (int(m.group(1)) << 22) | (int(m.group(2)) << 12)


def enum_value(e, extnumber):
    """The value of a registry <enum>: value, bitpos, or an extension offset (the number of
    the extension it is listed in unless extnumber says otherwise)."""
    if e.get("value") is not None:
        return int(e.get("value"), 0)
    if e.get("bitpos") is not None:
        return 1 << int(e.get("bitpos"))
    if e.get("offset") is not None:
        number = int(e.get("extnumber") or extnumber)
        value = 1000000000 + (number - 1) * 1000 + int(e.get("offset"))
        return -value if e.get("dir") == "-" else value
    raise ValueError("%s: an enum without a value" % e.get("name"))


@dataclass
class VkProvider:
    """One way a command becomes available: a core version, or an extension, each possibly
    under a further condition (a core version or an extension) of its <require> block."""
    core_version: int = 0         # nonzero for a core version
    extension: str = ""           # else the extension's name
    extension_type: str = ""      # "instance" or "device"
    needs_version: int = 0        # further condition: this core version
    needs_extension: str = ""     # or this extension


def _supports_vulkan(attr):
    return attr is None or "vulkan" in attr.split(",")


class VkRegistry:
    """Commands, command aliases, handles and the <require> blocks of vk.xml."""

    def __init__(self, path):
        self.path = path
        root = ET.parse(path).getroot()
        self._root = root
        self.commands = {}      # name -> Command (declared commands)
        self.aliases = {}       # alias name -> the command it stands for
        for c in root.find("commands").iter("command"):
            if not _supports_vulkan(c.get("api")):
                continue
            if c.get("alias"):
                self.aliases[c.get("name")] = c.get("alias")
                continue
            cmd = parse_command(c, lambda p: _supports_vulkan(p.get("api")))
            self.commands[cmd.name] = cmd
        self.dispatchable_handles = set()
        for t in root.find("types").iter("type"):
            if t.get("category") == "handle" and t.find("type") is not None:
                if t.find("type").text == "VK_DEFINE_HANDLE":
                    self.dispatchable_handles.add(t.find("name").text)
        self.extension_types = {}   # extension name -> "instance" / "device"
        self.platforms = {}         # command name -> platform of an extension that requires it
        self.providers = {}         # command name -> [VkProvider]
        for f in root.iter("feature"):
            if not _supports_vulkan(f.get("api")):
                continue
            version = vk_version(f.get("name"))
            for req in f.findall("require"):
                for c in req.findall("command"):
                    self.providers.setdefault(c.get("name"), []).append(
                        VkProvider(core_version=version))
        for e in root.find("extensions").iter("extension"):
            supported = e.get("supported", "")
            if supported != "disabled" and not _supports_vulkan(supported):
                continue
            name, etype = e.get("name"), e.get("type", "")
            self.extension_types[name] = etype
            for req in e.findall("require"):
                if not _supports_vulkan(req.get("api")):
                    continue
                dep = req.get("feature") or req.get("extension") or req.get("depends") or ""
                for c in req.findall("command"):
                    p = VkProvider(extension=name, extension_type=etype)
                    if dep.startswith("VK_VERSION_"):
                        p.needs_version = vk_version(dep)
                    elif dep:
                        p.needs_extension = dep
                    self.providers.setdefault(c.get("name"), []).append(p)
                    if e.get("platform"):
                        self.platforms[c.get("name")] = e.get("platform")

    def enumerants(self, enum_name):
        """[(value, name, alias)] of an enumeration or flag-bits type with the values extensions
        and core versions add to it, in registry order (alias: the name an alias stands for, else
        None). Provisional and disabled extensions are left out, as the default headers leave
        them out."""
        out, seen = [], set()

        def add(e, extnumber):
            name = e.get("name")
            if name in seen or not _supports_vulkan(e.get("api")):
                return
            seen.add(name)
            if e.get("alias"):
                out.append((None, name, e.get("alias")))
                return
            out.append((enum_value(e, extnumber), name, None))

        for block in self._root.iter("enums"):
            if block.get("name") == enum_name:
                for e in block.findall("enum"):
                    add(e, None)
        for f in self._root.iter("feature"):
            if _supports_vulkan(f.get("api")):
                for req in f.findall("require"):
                    for e in req.findall("enum"):
                        if e.get("extends") == enum_name:
                            add(e, None)
        for x in self._root.find("extensions").iter("extension"):
            if not _supports_vulkan(x.get("supported", "")) or x.get("provisional") == "true":
                continue
            for req in x.findall("require"):
                if not _supports_vulkan(req.get("api")):
                    continue
                for e in req.findall("enum"):
                    if e.get("extends") == enum_name:
                        add(e, int(x.get("number")))
        values = {name: value for value, name, _ in out if value is not None}
        resolved = []
        for value, name, alias in out:
            if alias is not None:
                value = values.get(alias)
                if value is None:
                    raise ValueError("%s: alias of %s, which has no value" % (name, alias))
            resolved.append((value, name, alias))
        return resolved

    def knows(self, name):
        return name in self.commands or name in self.aliases

    def command(self, name):
        """The declaration of a command or of the command an alias stands for."""
        seen = set()
        while name in self.aliases and name not in seen:
            seen.add(name)
            name = self.aliases[name]
        return self.commands.get(name)

    def level(self, cmd):
        """"global", "instance", "physical-device" or "device", from the first parameter."""
        return command_level(cmd, self.dispatchable_handles)


DEVICE_HANDLES = {"VkDevice", "VkQueue", "VkCommandBuffer"}


def command_level(cmd, dispatchable_handles=("VkInstance", "VkPhysicalDevice", "VkDevice",
                                             "VkQueue", "VkCommandBuffer")):
    if not cmd.params:
        return "global"
    first = re.findall(r"[A-Za-z_]\w*", cmd.params[0].decl)[:-1]
    handle = next((w for w in first if w in dispatchable_handles), None)
    if handle is None:
        return "global"
    if handle == "VkInstance":
        return "instance"
    if handle == "VkPhysicalDevice":
        return "physical-device"
    return "device"
