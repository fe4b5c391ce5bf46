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


class Registry:
    def __init__(self, path):
        self.path = path
        root = ET.parse(path).getroot()
        self.commands = {}
        for c in root.find("commands").iter("command"):
            proto = c.find("proto")
            name = proto.find("name").text
            ret = _text(proto)
            ret = ret[: ret.rfind(name)]
            cmd = Command(name=name, return_type=_squash(ret))
            for p in c.findall("param"):
                cmd.params.append(Param(p.find("name").text, _squash(_text(p))))
            self.commands[name] = cmd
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
