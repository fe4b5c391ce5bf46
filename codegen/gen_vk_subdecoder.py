#!/usr/bin/env python3
"""Generates the cases of the command-buffer sub-decoder and their opcode lookup.

Inputs: those of gen_vk_decoder.py, whose parameter reader it shares. Every row of
codegen/data/vk_decoder.txt with a `sub` field gets a case; `sub=handler` runs the decoder
state's on_<command>, `sub` (host) the command of the same name through the command buffer's
table with the host command buffer first.

Outputs (into --out-dir):
  VkSubDecoderCases.h        the declarations of the cases and the lookup
  VkSubDecoderCases<N>.cpp   the cases, spread over several units
  VkSubDecoderLookup.cpp     findVkSubCommand, sorted by opcode and searched by halves

A case reads its parameters within its packet (the command buffer is implicit), the arrays of at
most 16 elements into storage of its own, longer ones into the read stream's pool; then the
to-host transforms and the execution. No reply, call log line, sequence step or pool release:
the stream's loop (VkSubDecoder.cpp) does what is per stream. A packet that does not hold its
command or names a handle that does not resolve stops the stream; a command the host cannot run
is refused (the loop marks the command buffer).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import gen_vk_decoder  # noqa: E402
from vkcodec import commands as vkcommands  # noqa: E402
from vkcodec import valuecheck  # noqa: E402

UNITS = 3
LOCAL_ELEMENTS = 16
# Parameters that carry no handle, whatever their values: a case reading only these (and
# running no handler) cannot leave the stream's unresolved-handle mark set.
HANDLE_FREE_KINDS = ("scalar", "scalars", "byte", "opaque", "size_t", "fixed", "dropped",
                     "allocator")


def sub_name(cmd):
    return "subdecode_" + cmd.name


class SubCaseWriter(gen_vk_decoder.CaseWriter):
    def __init__(self, model, cmd):
        super().__init__(model, cmd)
        self.handler = cmd.row.sub == "handler"

    def host_name(self, p):
        if p is self.cmd.params[0]:
            return "s.boxed" if self.handler else "s.host"
        return super().host_name(p)

    def host_command_buffer(self):
        return "s.host"

    def read_param(self, p):
        """Arrays of at most 16 elements (and the byte behind a marker) stay in the case's own
        storage; everything else is read as the main decoder reads it."""
        if p.kind not in ("struct", "handles", "scalars", "byte"):
            super().read_param(p)
            if self.cmd.row.encodings.get(p.name) == "packed":
                self.w("    (void)%s;  // the host gets the packed element size" % p.name)
            return
        w = self.w
        n = "n_" + p.name
        et = self.elem_type(p)
        count = "1" if p.kind == "byte" else (p.count or "1")
        local = "local_" + p.name
        w("    %s %s[%d];" % (et, local, LOCAL_ELEMENTS if p.count and p.kind != "byte" else 1))
        w("    %s* %s = nullptr;" % (et, p.name))
        w("    uint64_t %s = 0;" % n)
        indent = "    "
        if p.marker:
            w("    if (in.marker()) {")
            indent = "        "
        w("%s%s = %s;" % (indent, n, count))
        if p.kind == "struct":
            w("%s%s = %s == 0 ? nullptr : %s <= %d ? %s : in.storage<%s>(%s);"
              % (indent, p.name, n, n, LOCAL_ELEMENTS if p.count else 1, local, et, n))
            w("%sfor (uint64_t i = 0; %s && i < %s && !in.failed(); ++i) {" % (indent, p.name, n))
            w("%s    reservedunmarshal_%s(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, %s + i, "
              "in.cursor());" % (indent, p.codec, p.name))
            w("%s}" % indent)
        else:
            w("%sif (%s <= %d) {" % (indent, n, LOCAL_ELEMENTS if p.count and p.kind != "byte"
                                          else 1))
            w("%s    in.take(%s, %s * sizeof(%s));" % (indent, local, n, et))
            w("%s    %s = %s == 0 ? nullptr : %s;" % (indent, p.name, n, local))
            w("%s} else {" % indent)
            w("%s    %s = in.copy<%s>(%s);" % (indent, p.name, et, n))
            w("%s}" % indent)
        if p.kind == "handles":
            if self.be64_handles(p):
                w("%sfor (uint64_t i = 0; %s && i < %s; ++i) %s[i] = vkdec::fromU64<%s>("
                  "tavoro::base::swapBe64InPlace(&%s[i]));" % (indent, p.name, n, p.name, p.type,
                                                                p.name))
            else:
                w("%sfor (uint64_t i = 0; %s && i < %s; ++i) %s[i] = %s;"
                  % (indent, p.name, n, p.name, vkcommands.unbox_call(p, p.name + "[i]", True)))
        if p.marker:
            w("    }")
        w("    (void)%s;" % n)

    def fixed_run(self, params):
        """The leading parameters read as single values of a fixed size (scalars and handles):
        a run of two or more is bounds-checked once."""
        run = []
        for p in params:
            if p.kind not in ("scalar", "handle", "dispatch") or \
                    self.cmd.row.encodings.get(p.name) == "u16":
                break
            run.append(p)
        return run if len(run) >= 2 else []

    def read_fixed_run(self, run):
        """The run's values as read_param reads them, with one check for the whole run when it
        fits; a run that does not fit is read value by value, failing where read_param would.
        The handles are unboxed after the run, in order."""
        w = self.w
        reads, after = [], []
        for p in run:
            start = len(self.lines)
            self.read_param(p)
            emitted = self.lines[start:]
            del self.lines[start:]
            first = "    %s %s = in.value<%s>();" % (p.type, p.name, p.type)
            assert emitted[0] == first, emitted[0]
            reads.append(p)
            after.extend(emitted[1:])
        for p in reads:
            w("    %s %s;" % (p.type, p.name))
        w("    if (in.holds(%s)) {" % " + ".join("sizeof(%s)" % p.type for p in reads))
        for p in reads:
            w("        %s = in.fixedValue<%s>();" % (p.name, p.type))
        w("    } else {")
        for p in reads:
            w("        %s = in.value<%s>();" % (p.name, p.type))
        w("    }")
        for line in after:
            w(line)

    def write(self):
        cmd, w = self.cmd, self.w
        row = cmd.row
        name = cmd.name
        params = cmd.params[1:]
        w("SubCommandOutcome %s(SubCommandFrame& s) {" % sub_name(cmd))
        w("    VkCommandFrame& f = s.frame;")
        # The stream's loop makes the read stream the sink of unresolved handles once for
        # the whole stream, and opens each case's trace slice (the entry's traceName).
        w("    vkdec::PacketReader in(f);")
        run = self.fixed_run(params)
        if run:
            self.read_fixed_run(run)
        for p in params[len(run):]:
            self.read_param(p)
        # The loop steps by the packet's length, so the read position is left where it is.
        w("    if (in.failed()) return SubCommandOutcome::Malformed;")
        if self.handler or any(p.kind not in HANDLE_FREE_KINDS for p in params):
            w("    if (in.unresolved()) return SubCommandOutcome::UnknownHandle;")
        # The to-host transforms run the type hooks of the hooked parameter types first.
        lines, checks = valuecheck.checks_and_transforms(
            self.model.types, params, lambda p: vkcommands.tohost_transform(self.model, p))
        for line in lines:
            w(line)
        w("    vkdec::Refusal refusal = vkdec::Refusal::None;")
        if checks or any(p.kind == "scalar" and
                         self.model.types.resolve(p.type) in self.model.types.enums
                         for p in params):
            w("    if (in.badValue()) refusal = vkdec::Refusal::BadValue;")
        hostonly = row.refusal == "hostonly"
        if cmd.unsupported:
            w("    // Not carried by the stream: %s." % cmd.unsupported)
            w("    refusal = vkdec::Refusal::CannotDecode;")
        elif hostonly:
            w("    refusal = vkdec::Refusal::HostOnly;")
        # A required array sent as absent is refused unless it has no elements.
        for p in params:
            if p.marker and p.required:
                w("    if (refusal == vkdec::Refusal::None && !%s && (%s) != 0) refusal = "
                  "vkdec::Refusal::NullPointer;" % (p.name, p.count or "1"))
        for p in params:
            if p.cap is not None:
                w("    if (refusal == vkdec::Refusal::None && n_%s > %du) refusal = "
                  "vkdec::Refusal::OverCap;" % (p.name, p.cap))
        can_run = not cmd.unsupported and not hostonly
        if can_run and not self.handler:
            w("    if (refusal == vkdec::Refusal::None && !s.vk->%s) refusal = "
              "vkdec::Refusal::MissingEntry;" % name)
        if can_run and row.check:
            w("    if (refusal == vkdec::Refusal::None && !%s) refusal = "
              "vkdec::Refusal::OverCap;" % self.check_call(params))
        self.write_render_pass_step(can_run)
        extra = []
        if can_run and self.handler:
            handler_extra = cmd.handler_extra
            if cmd.row.execution != "handler":
                handler_extra = ["context" if a == "context" else "logger&"
                                 for a in cmd.row.handler_args]
            for e in handler_extra:
                if e == "context":
                    extra.append("vkdec::contextOf(f)")
                elif e == "logger&":
                    extra.append("*vkdec::apiLogger(f)")
                else:
                    extra.append("vkdec::apiLogger(f)")
            if any(e.startswith("logger") for e in handler_extra):
                w("    if (refusal == vkdec::Refusal::None && !vkdec::apiLogger(f)) refusal = "
                  "vkdec::Refusal::NoDispatch;")
        w("    if (refusal != vkdec::Refusal::None) {")
        w('        vkdec::noteRefusal(f, "%s", refusal);' % name)
        w("        return SubCommandOutcome::Refused;")
        w("    }")
        if can_run:
            args = [self.host_name(cmd.params[0])] + [self.host_name(p) for p in params]
            if self.handler:
                call = "f.globalState->on_%s(f.decoderPool%s)" % (
                    name, "".join(", " + a for a in args + extra))
            else:
                call = "s.vk->%s(%s)" % (name, ", ".join(args))
            if cmd.returns_result and not row.asynchronous:
                w("    vkdec::checkResult(f, %s, %du);" % (call, cmd.opcode))
            elif cmd.returns_void:
                w("    %s;" % call)
            else:
                w("    (void)%s;" % call)
        else:
            for p in params:
                if p.kind not in ("dropped", "allocator", "fixed"):
                    w("    (void)%s;" % p.name)
        w("    return SubCommandOutcome::Done;")
        w("}")
        return self.lines


def sub_commands(model):
    return [c for c in model.commands if c.row.sub]


def lookup_layout(model):
    """The cases in opcode order, and the first and last opcode of the numbered range (the core
    commands), whose opcodes index a table directly."""
    cmds = sorted(sub_commands(model), key=lambda c: c.opcode)
    dense = [c for c in cmds if model.table.first <= c.opcode <= model.table.last]
    lo = dense[0].opcode if dense else 0
    hi = dense[-1].opcode if dense else -1
    return cmds, lo, hi


def gen_header(model, head):
    cmds, lo, hi = lookup_layout(model)
    out = [head, "#pragma once", "",
           "// The cases of the command-buffer sub-decoder, one per command it knows.", "",
           '#include "stream-servers/vulkan/VkSubDecoderCommands.h"', "",
           "namespace zandle_vk {", ""]
    for cmd in sub_commands(model):
        out.append("SubCommandOutcome %s(SubCommandFrame& s);" % sub_name(cmd))
    out += ["",
            "namespace sub_lookup {",
            "// The cases in ascending opcode order, and for opcodes %d to %d the entry (null for an"
            % (lo, hi),
            "// opcode without one).",
            "extern const SubCommandEntry kSubCommands[%d];" % len(cmds),
            "inline constexpr uint32_t kDenseFirst = %du;" % lo,
            "inline constexpr uint32_t kDenseLast = %du;" % hi,
            "extern const SubCommandEntry* const kDense[%d];" % (hi - lo + 1),
            "}  // namespace sub_lookup", "",
            "// findVkSubCommand with the numbered range looked up in place, for the stream's loop.",
            "inline const SubCommandEntry* findVkSubCommandInline(uint32_t opcode) {",
            "    if (opcode - sub_lookup::kDenseFirst <= sub_lookup::kDenseLast - "
            "sub_lookup::kDenseFirst) {",
            "        return sub_lookup::kDense[opcode - sub_lookup::kDenseFirst];",
            "    }",
            "    return findVkSubCommand(opcode);",
            "}",
            "", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


UNIT_INCLUDES = """#include <cstring>

#include <vulkan/vulkan_core.h>

#include "%(prefix)s/VkSubDecoderCases.h"
#include "base/Stream.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanTransforms.h"
#include "stream-servers/vulkan/codec/VulkanValueChecks.h"
"""


def gen_unit(model, head, cmds, prefix):
    out = [head, UNIT_INCLUDES % {"prefix": prefix}, "namespace zandle_vk {", ""]
    for cmd in cmds:
        out.extend(SubCaseWriter(model, cmd).write())
        out.append("")
    out += ["}  // namespace zandle_vk", ""]
    return "\n".join(out)


def gen_lookup(model, head, prefix):
    cmds, lo, hi = lookup_layout(model)
    slots = {c.opcode: i for i, c in enumerate(cmds)}
    out = [head, "#include <algorithm>", "",
           '#include "%s/VkSubDecoderCases.h"' % prefix, "",
           "namespace zandle_vk {", "", "namespace sub_lookup {", "",
           "// `keeps` marks the commands that begin, end, reset or order the command buffer",
           "// itself (they run after a refusal too).",
           "const SubCommandEntry kSubCommands[%d] = {" % len(cmds)]
    for cmd in cmds:
        keeps = "true" if cmd.row.family == "18.104" else "false"
        out.append('    {%du, "%s", "%s subdecode", %s, %s},'
                   % (cmd.opcode, cmd.name, cmd.name, sub_name(cmd), keeps))
    out += ["};", "",
            "const SubCommandEntry* const kDense[%d] = {" % (hi - lo + 1)]
    row = []
    for op in range(lo, hi + 1):
        row.append("kSubCommands + %d" % slots[op] if op in slots else "nullptr")
        if len(row) == 6:
            out.append("    " + ", ".join(row) + ",")
            row = []
    if row:
        out.append("    " + ", ".join(row) + ",")
    out += ["};", "", "}  // namespace sub_lookup", "",
            "using sub_lookup::kDenseFirst;",
            "using sub_lookup::kDenseLast;",
            "using sub_lookup::kSubCommands;", "",
            "const SubCommandEntry* subCommandEntries(size_t* count) {",
            "    *count = %d;" % len(cmds),
            "    return kSubCommands;",
            "}", "",
            "const SubCommandEntry* findVkSubCommand(uint32_t opcode) {",
            "    if (opcode - kDenseFirst <= kDenseLast - kDenseFirst) {",
            "        return findVkSubCommandInline(opcode);",
            "    }",
            "    const SubCommandEntry* end = kSubCommands + %d;" % len(cmds),
            "    const SubCommandEntry* e = std::lower_bound(kSubCommands, end, opcode,",
            "        [](const SubCommandEntry& a, uint32_t b) { return a.opcode < b; });",
            "    return e != end && e->opcode == opcode ? e : nullptr;",
            "}", "", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--registry", "--data-dir", "--seam", "--out-dir", "--include-prefix"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    model = vkcommands.load(args.registry, args.data_dir, args.seam)
    head = emit.banner("gen_vk_subdecoder.py", ["vk.xml", "vk_opcodes.txt", "vk_dispatch.txt",
                                                "vk_decoder.txt", "VkEmulationSeam.h"])
    emit.write_file(os.path.join(args.out_dir, "VkSubDecoderCases.h"), gen_header(model, head))
    cmds = sub_commands(model)
    per = (len(cmds) + UNITS - 1) // UNITS
    for u in range(UNITS):
        emit.write_file(os.path.join(args.out_dir, "VkSubDecoderCases%d.cpp" % u),
                        gen_unit(model, head, cmds[u * per:(u + 1) * per], args.include_prefix))
    emit.write_file(os.path.join(args.out_dir, "VkSubDecoderLookup.cpp"),
                    gen_lookup(model, head, args.include_prefix))


if __name__ == "__main__":
    main()
