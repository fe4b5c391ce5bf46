#!/usr/bin/env python3
"""Generates the test-side guest Vulkan encoder: a function table shaped like VulkanDispatch whose
entries write each command's packet as the decoder's cases read it and read back its reply.

Inputs: the command model (vkcodec/commands.py: every command's parameters with their wire
kinds, from vk.xml, the opcode list, the signature lines and the per-command rows).

Outputs (into --out-dir):
  VkGuestEncoderCommands<N>.cpp   one entry per command, spread over several units
  VkGuestEncoderTable.cpp         fillGeneratedVkGuestEncoder: the table of the entries

Each entry takes the encoder of the calling thread (VkGuestEncoder.h, written by hand), writes
the parameters in declaration order (handles as 8 bytes, size_t and markers big-endian, strings
with a big-endian length, input structures through their marshalers, output placeholders as the
decoder reads them), sends the packet and, for a command with a reply, reads the outputs in
parameter order (structures through their unmarshalers) and then the return value. The entries
of the commands a command buffer's own stream can carry (the rows with a `sub` field) say so, so
that the encoder may write them into that stream instead of a packet.

Entries left null: commands the decoder cannot carry (the model's `unsupported`), commands of
other platforms' types and commands returning function pointers.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
from vkcodec import commands as vkcommands  # noqa: E402

UNITS = 4


def encodable(cmd):
    return (not cmd.unsupported and cmd.has_dispatch_entry
            and not cmd.return_type.startswith("PFN_"))


def entry_name(cmd):
    return "encode_" + cmd.name


class EntryWriter:
    def __init__(self, model, cmd):
        self.model = model
        self.cmd = cmd
        self.lines = []

    def w(self, text=""):
        self.lines.append(text)

    def elem_type(self, p):
        if p.type == "void" and p.ptr == 1:
            return "uint8_t"
        return p.type if p.ptr == 1 else p.type + "*"

    def be64_handles(self, p):
        row = self.cmd.row
        return p.be64 or row.encodings.get(p.name) == "be64" or (
            p.kind == "out_handles" and row.boxing == "be64")

    def is_size_t(self, p):
        return self.model.types.resolve(p.type) == "size_t"

    def count(self, p):
        return p.count or "1"

    # --- the request --------------------------------------------------------------------------

    def write_param(self, p):
        w = self.w
        k = p.kind
        if k in ("dispatch", "handle"):
            w("    c.u64(vkenc::bits(%s));" % p.name)
            return
        if k == "be64":
            w("    c.be64(vkenc::bits(%s));" % p.name)
            return
        if k == "scalar":
            if self.cmd.row.encodings.get(p.name) == "u16":
                w("    c.value(static_cast<uint16_t>(%s));" % p.name)
            else:
                w("    c.value(%s);" % p.name)
            return
        if k == "size_t":
            w("    c.be64(static_cast<uint64_t>(%s));" % p.name)
            return
        if k == "fixed":
            w("    c.raw(%s, sizeof(%s[0]) * %d);" % (p.name, p.name, _elements(p)))
            return
        if k == "string":
            w("    c.string(%s);" % p.name)
            return
        if k == "optstring":
            w("    c.optionalString(%s);" % p.name)
            return
        if k == "dropped":
            w("    (void)%s;  // not carried: the decoder passes it as null" % p.name)
            return
        if k == "allocator":
            w("    c.marker(%s);" % p.name)
            w("    if (%s) marshal_VkAllocationCallbacks(c.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, "
              "%s);" % (p.name, p.name))
            return
        ind = "    "
        if p.marker:
            w("    c.marker(%s);" % p.name)
            w("    if (%s) {" % p.name)
            ind = "        "
        n = self.count(p)
        if k in ("struct", "out_struct"):
            w("%sfor (uint64_t i = 0; %s && i < %s; ++i) {" % (ind, p.name, n))
            w("%s    marshal_%s(c.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, %s + i);"
              % (ind, p.codec, p.name))
            w("%s}" % ind)
        elif k in ("handles", "out_handles"):
            if self.be64_handles(p):
                w("%sfor (uint64_t i = 0; %s && i < %s; ++i) c.be64(vkenc::bits(%s[i]));"
                  % (ind, p.name, n, p.name))
            else:
                w("%sfor (uint64_t i = 0; %s && i < %s; ++i) c.u64(vkenc::bits(%s[i]));"
                  % (ind, p.name, n, p.name))
        elif k == "out_scalars" and p.is_count and p.size == 8 and self.is_size_t(p):
            w("%sif (%s) c.be64(static_cast<uint64_t>(*%s));" % (ind, p.name, p.name))
        elif k == "out_pointer":
            w("%sfor (uint64_t i = 0; i < %s; ++i) c.u64(vkenc::bits(%s ? %s[i] : nullptr));"
              % (ind, n, p.name, p.name))
        elif k == "byte":
            w("%sc.byte(%s);" % (ind, p.name))
        elif k in ("opaque", "out_opaque", "scalars", "out_scalars"):
            w("%sif (%s) c.raw(%s, static_cast<size_t>(%s) * sizeof(%s));"
              % (ind, p.name, p.name, n, self.elem_type(p)))
        else:
            raise SystemExit("%s: no encoding of kind %s" % (self.cmd.name, k))
        if p.marker:
            w("    }")

    # --- the reply ----------------------------------------------------------------------------

    def read_output(self, p):
        w = self.w
        k = p.kind
        ind = "    "
        if p.marker:
            w("    if (c.replyMarker()) {")
            ind = "        "
        else:
            w("    if (%s) {" % p.name)
            ind = "        "
        n = self.count(p)
        if k == "out_struct":
            s = self.model.types.structs.get(p.codec)
            w("%sfor (uint64_t i = 0; %s && i < %s; ++i) {" % (ind, p.name, n))
            if s and s.has_stype():
                # The reader puts the chain in the stream's pool; the guest's own chain is filled.
                w("%s    vkenc::readChained(%s + i, [&](%s* s) { unmarshal_%s(c.stream(), "
                  "VK_STRUCTURE_TYPE_MAX_ENUM, s); });" % (ind, p.name, p.type, p.codec))
            else:
                w("%s    unmarshal_%s(c.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, %s + i);"
                  % (ind, p.codec, p.name))
            w("%s}" % ind)
        elif k == "out_handles":
            if self.be64_handles(p):
                w("%sfor (uint64_t i = 0; %s && i < %s; ++i) %s[i] = vkenc::fromBits<%s>(c.readBe64());"
                  % (ind, p.name, n, p.name, p.type))
            else:
                w("%sfor (uint64_t i = 0; %s && i < %s; ++i) %s[i] = vkenc::fromBits<%s>(c.readU64());"
                  % (ind, p.name, n, p.name, p.type))
        elif k == "out_scalars" and self.is_size_t(p):
            w("%sfor (uint64_t i = 0; %s && i < %s; ++i) %s[i] = static_cast<size_t>(c.readBe64());"
              % (ind, p.name, n, p.name))
        elif k == "out_pointer":
            w("%sfor (uint64_t i = 0; %s && i < %s; ++i) %s[i] = vkenc::fromBits<void*>(c.readU64());"
              % (ind, p.name, n, p.name))
        else:
            w("%sc.read(%s, static_cast<size_t>(%s) * sizeof(%s));"
              % (ind, p.name, n, self.elem_type(p)))
        w("    }")

    def write(self):
        cmd, w = self.cmd, self.w
        args = ", ".join(p.decl for p in cmd.params)
        w("%s VKAPI_CALL %s(%s) {" % (cmd.return_type, entry_name(cmd), args))
        if cmd.row.sub:
            w("    vkenc::Call c(%du, vkenc::Carried::InCommandStreams);" % cmd.opcode)
        else:
            w("    vkenc::Call c(%du);" % cmd.opcode)
        for p in cmd.params:
            self.write_param(p)
        if not cmd.has_reply:
            w("    c.send();")
            if cmd.returns_result:
                w("    return c.ok() ? VK_SUCCESS : VK_ERROR_DEVICE_LOST;")
            elif not cmd.returns_void:
                w("    return {};")
            w("}")
            return self.lines
        w("    if (!c.send()) {")
        if cmd.returns_result:
            w("        return VK_ERROR_DEVICE_LOST;")
        elif cmd.returns_void:
            w("        return;")
        else:
            w("        return {};")
        w("    }")
        for p in cmd.params:
            if p.is_output:
                self.read_output(p)
        if not cmd.returns_void:
            w("    %s result{};" % cmd.return_type)
            w("    c.read(&result, sizeof(result));")
            if cmd.returns_result:
                w("    return c.ok() ? result : VK_ERROR_DEVICE_LOST;")
            else:
                w("    return result;")
        w("}")
        return self.lines


def _elements(p):
    n = 1
    for d in p.dims:
        n *= d
    return n


UNIT_INCLUDES = """#include <cstdint>

#include <vulkan/vulkan_core.h>

#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"
#include "tests/support/VkGuestEncoder.h"

namespace zandle_vk {
namespace vkenc = nimbrel::testing::vkenc;
"""


def gen_unit(model, head, cmds):
    out = [head, UNIT_INCLUDES]
    for cmd in cmds:
        out.extend(EntryWriter(model, cmd).write())
        out.append("")
    out += ["}  // namespace zandle_vk", ""]
    return "\n".join(out)


def gen_table(model, head):
    cmds = [c for c in model.commands if encodable(c)]
    out = [head, "#include <vulkan/vulkan_core.h>", "",
           '#include "stream-servers/vulkan/VulkanDispatch.h"',
           '#include "tests/support/VkGuestEncoder.h"', "",
           "namespace zandle_vk {", ""]
    for cmd in cmds:
        args = ", ".join(p.decl for p in cmd.params)
        out.append("%s VKAPI_CALL %s(%s);" % (cmd.return_type, entry_name(cmd), args))
    out += ["", "}  // namespace zandle_vk", "", "namespace nimbrel::testing {", "",
            "void fillGeneratedVkGuestEncoder(zandle_vk::VulkanDispatch* table) {"]
    for cmd in cmds:
        out.append("    table->%s = zandle_vk::%s;" % (cmd.name, entry_name(cmd)))
    out += ["}", "", "}  // namespace nimbrel::testing", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--registry", "--data-dir", "--seam", "--out-dir", "--include-prefix"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    model = vkcommands.load(args.registry, args.data_dir, args.seam)
    head = emit.banner("gen_vk_guest_encoder.py", ["vk.xml", "vk_opcodes.txt", "vk_dispatch.txt",
                                                   "vk_decoder.txt", "VkEmulationSeam.h"])
    cmds = [c for c in model.commands if encodable(c)]
    per = (len(cmds) + UNITS - 1) // UNITS
    for u in range(UNITS):
        emit.write_file(os.path.join(args.out_dir, "VkGuestEncoderCommands%d.cpp" % u),
                        gen_unit(model, head, cmds[u * per:(u + 1) * per]))
    emit.write_file(os.path.join(args.out_dir, "VkGuestEncoderTable.cpp"), gen_table(model, head))


if __name__ == "__main__":
    main()
