#!/usr/bin/env python3
"""Generates the decoder state's shared-body handlers.

Inputs: the Khronos Vulkan registry (vk.xml) for the signatures, and codegen/data/vk_decoder.txt
for the handled commands, their families and bodies.

Outputs (into --out-dir):
  VkDecoderGlobalStateForwarders.cpp  for every command whose body is another command's, the
                                      public handler that calls that command's handler with
                                      every argument unchanged.
"""

import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402


def read_data(path, signatures_out=None):
    rows = []
    seen = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("cmd "):
                # A decoder row (codegen/vkcodec/decoder_rows.py).
                continue
            if line.startswith("signature "):
                # The C signature of a command the Khronos registry does not declare.
                _, name, text = line.split(None, 2)
                cmd = khronos.parse_signature(name, text)
                if signatures_out is not None:
                    signatures_out[name] = (cmd.return_type,
                                            [(p.decl, p.name) for p in cmd.params])
                continue
            parts = line.split()
            if len(parts) != 3 or not parts[0].startswith("vk"):
                raise SystemExit("%s:%d: expected <command> <family> <body>" % (path, number))
            if parts[0] in seen:
                raise SystemExit("%s:%d: %s listed twice" % (path, number, parts[0]))
            seen.add(parts[0])
            rows.append(tuple(parts))
    for command, _, body in rows:
        if body != "own" and body not in seen:
            raise SystemExit("%s: %s shares the body of %s, which is not listed"
                             % (path, command, body))
    return rows


def signatures(registry):
    commands = {}
    aliases = {}
    for c in ET.parse(registry).getroot().iter("command"):
        if c.get("alias"):
            aliases[c.get("name")] = c.get("alias")
            continue
        proto = c.find("proto")
        if proto is None:
            continue
        params = []
        for p in c.findall("param"):
            if p.get("api") == "vulkansc":
                continue
            params.append((" ".join("".join(p.itertext()).split()), p.findtext("name")))
        commands[proto.findtext("name")] = (proto.findtext("type"), params)
    for name, target in aliases.items():
        if target in commands:
            commands[name] = commands[target]
    return commands


def main():
    args = emit.registry_data_args(__doc__)
    own_signatures = {}
    rows = read_data(args.data, own_signatures)
    commands = signatures(args.registry)
    for name, signature in own_signatures.items():
        if name in commands:
            raise SystemExit("vk_decoder.txt: the registry declares %s; drop its signature" % name)
        commands[name] = signature
    out = [emit.banner("gen_vk_decoder_state.py", ["vk.xml", "vk_decoder.txt"]),
           '#include "%s/VkEmulationSeam.h"\n\n#include "base/BumpPool.h"\n'
           % args.include_prefix]
    for command, _, body in rows:
        if body == "own":
            continue
        if command not in commands:
            raise SystemExit("vk_decoder.txt: %s is not in the registry" % command)
        result, params = commands[command]
        decl = ", ".join(["Pool* pool"] + [text for text, _ in params])
        call = ", ".join(["pool"] + [name for _, name in params])
        ret = "" if result == "void" else "return "
        out.append("\n%s VkDecoderGlobalState::on_%s(%s) {\n    %son_%s(%s);\n}\n"
                   % (result, command, decl, ret, body, call))
    emit.write_file(os.path.join(args.out_dir, "VkDecoderGlobalStateForwarders.cpp"),
                    "".join(out))


if __name__ == "__main__":
    main()
