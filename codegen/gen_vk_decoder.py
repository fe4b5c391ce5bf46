#!/usr/bin/env python3
"""Generates the command cases of the Vulkan decoder and their opcode lookup.

Inputs: vk.xml, codegen/data/vk_opcodes.txt, vk_dispatch.txt (signatures vk.xml lacks),
vk_decoder.txt (the per-command rows), the structure data of the codec, and the decoder state's
header for its handlers (stream-servers/vulkan/VkEmulationSeam.h).

Outputs (into --out-dir):
  VkDecoderCases.h        the declarations of the cases
  VkDecoderCases<N>.cpp   the cases, spread over several units
  VkDecoderLookup.cpp     findVkCommand: the 341-entry table of the consecutive range and the
                          sorted table of the others, searched by halves

Every case follows the common command sequence: trace slice; parameters, read within the packet;
their enumerations and flags held to the registry's values (vkcodec/valuecheck.py); to-host
transforms; the call log line; removal of destroyed handles; execution (the first dispatchable
handle's table, the decoder's own table, or the decoder state's handler; a host destroy deferred
past the direct driver calls) or a refusal; result checks; the reply (outputs in parameter order,
the result last, one commit); trace bytes; the snapshot recording point; pool release; the
sequence step (before execution for the rows marked early).

Rows marked `hand` have a hand-written case (stream-servers/vulkan/VkDecoderHand*.cpp); the
generator gives each its common sequence as decode_<command>_common, which the hand-written case
runs where it keeps the common steps. What the cases do not do yet: the snapshot recorder is not
called (its point is marked in every case); commands with a parameter the stream does not carry (pointer arrays such as
the acceleration-structure build ranges) are read and refused.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
from vkcodec import commands as vkcommands  # noqa: E402
from vkcodec import valuecheck  # noqa: E402

# The 64-bit value handles the guest holds as ids of the decoder's table (private-data slots keep
# their own rule).
ID_HANDLES = {"VkDeferredOperationKHR", "VkCuModuleNVX", "VkCuFunctionNVX",
              "VkPerformanceConfigurationINTEL"}

UNITS = 8
# The families of commands that record into the command buffer named by their first parameter.
RECORDING_FAMILIES = ("18.150", "18.160")


def c_name(cmd):
    return "decode_" + cmd.name


def common_name(cmd):
    """The generated common sequence of a case whose row is marked `hand`: the hand-written
    case (stream-servers/vulkan/VkDecoderHand*.cpp) may run it for the steps it keeps."""
    return "decode_" + cmd.name + "_common"


def load_snapshot_rules(path):
    """The recorder's rules beyond its kind (vk_snapshot.txt): {command: (kind, {key: value})}."""
    rules = {}
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            kind, name = line[0], line[1]
            fields = dict(x.split("=", 1) for x in line[2:])
            if name in rules:
                raise SystemExit("vk_snapshot.txt: %s twice" % name)
            rules[name] = (kind, fields)
    return rules


class CaseWriter:
    # Set by main: the snapshot recorder's rules.
    snapshot_rules = {}

    def __init__(self, model, cmd):
        self.model = model
        self.cmd = cmd
        self.lines = []
        self.handler = cmd.row.execution == "handler"

    def w(self, text=""):
        self.lines.append(text)

    # --- names --------------------------------------------------------------------------------

    def host_name(self, p):
        """The value a host call or handler gets for parameter p."""
        if p.kind == "dispatch":
            return p.name if self.handler else p.name + "_host"
        if p.kind == "handle":
            return p.name + "_host"
        if p.kind == "allocator":
            return "nullptr"
        if p.kind == "dropped":
            return "nullptr"
        if self.cmd.row.encodings.get(p.name) == "packed":
            packed = next(q for q in self.cmd.params if q.kind == "struct")
            return "static_cast<%s>(sizeof(%s))" % (p.type, self.elem_type(packed))
        return p.name

    def elem_type(self, p):
        if p.type == "void" and p.ptr == 1:
            return "uint8_t"
        return p.type if p.ptr == 1 else p.type + "*"

    def is_chained(self, p):
        s = self.model.types.structs.get(p.codec)
        return bool(s and s.has_stype())

    def is_id(self, p):
        """Whether p is a host object the guest holds as an id (VkDecoderHostIds.h)."""
        return self.model.types.resolve(p.type) in ID_HANDLES

    def be64_handles(self, p):
        row = self.cmd.row
        return p.be64 or row.encodings.get(p.name) == "be64" or (
            p.kind == "out_handles" and row.boxing == "be64")

    # --- reading ------------------------------------------------------------------------------

    def table_with_handle(self, p):
        """Whether dispatchable parameter p's dispatch table is read with its host handle: the
        first one of a command the driver runs directly, whose table the call goes through."""
        cmd = self.cmd
        return (p.kind == "dispatch" and p is cmd.first_dispatch and not self.handler and
                cmd.row.execution == "host" and not cmd.unsupported and
                cmd.row.refusal != "hostonly")

    def read_param(self, p):
        w = self.w
        n = "n_" + p.name
        if self.table_with_handle(p):
            w("    %s %s = in.value<%s>();" % (p.type, p.name, p.type))
            w("    VulkanDispatch* %s_vk = nullptr;" % p.name)
            w("    %s %s_host = unbox_dispatch_%s(%s, &%s_vk);"
              % (p.type, p.name, p.type, p.name, p.name))
            w("    (void)%s_host;" % p.name)
            return
        if p.kind == "dispatch" or p.kind == "handle":
            w("    %s %s = in.value<%s>();" % (p.type, p.name, p.type))
            if p.kind == "handle" or not self.handler:
                w("    %s %s_host = %s;" % (p.type, p.name, vkcommands.unbox_call(p, p.name)))
                w("    (void)%s_host;" % p.name)
            else:
                w("    (void)unbox_%s(%s);" % (p.type, p.name))
            return
        if p.kind == "be64" and self.is_id(p):
            # Looked up once the device's table is known.
            w("    const uint64_t %s_id = in.be64();" % p.name)
            w("    (void)%s_id;" % p.name)
            w("    %s %s = VK_NULL_HANDLE;" % (p.type, p.name))
            return
        if p.kind == "be64":
            w("    %s %s = vkdec::fromU64<%s>(in.be64());" % (p.type, p.name, p.type))
            return
        if p.kind == "scalar":
            if self.cmd.row.encodings.get(p.name) == "u16":
                w("    %s %s = static_cast<%s>(in.value<uint16_t>());" % (p.type, p.name, p.type))
            else:
                w("    %s %s = in.value<%s>();" % (p.type, p.name, p.type))
            return
        if p.kind == "size_t":
            w("    size_t %s = static_cast<size_t>(in.be64());" % p.name)
            return
        if p.kind == "fixed":
            dims = "".join("[%d]" % d for d in p.dims)
            w("    %s %s%s;" % (p.type, p.name, dims))
            w("    in.take(%s, sizeof(%s));" % (p.name, p.name))
            return
        if p.kind == "string":
            w("    char* %s = in.string();" % p.name)
            return
        if p.kind == "optstring":
            w("    char* %s = in.optionalString();" % p.name)
            return
        if p.kind == "dropped":
            return
        if p.kind == "allocator":
            w("    VkAllocationCallbacks* %s = nullptr;" % p.name)
            w("    if (in.marker()) {")
            w("        %s = in.storage<VkAllocationCallbacks>(1);" % p.name)
            w("        if (%s) reservedunmarshal_VkAllocationCallbacks(in.stream(), "
              "VK_STRUCTURE_TYPE_MAX_ENUM, %s, in.cursor());" % (p.name, p.name))
            w("    }")
            return
        et = self.elem_type(p)
        count = p.count or "1"
        w("    %s%s* %s = nullptr;" % ("const " if p.kind == "opaque" else "", et, p.name))
        w("    uint64_t %s = 0;" % n)
        indent = "    "
        if p.marker:
            w("    if (in.marker()) {")
            indent = "        "
        w("%s%s = %s;" % (indent, n, count))
        if p.kind in ("struct", "out_struct"):
            w("%s%s = in.storage<%s>(%s);" % (indent, p.name, et, n))
            w("%sfor (uint64_t i = 0; %s && i < %s && !in.failed(); ++i) {" % (indent, p.name, n))
            w("%s    reservedunmarshal_%s(in.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, %s + i, "
              "in.cursor());" % (indent, p.codec, p.name))
            w("%s}" % indent)
        elif p.kind == "out_pointer":
            w("%s%s = in.copy<%s>(%s);" % (indent, p.name, et, n))
        elif p.kind in ("out_scalars",) and p.is_count and p.size == 8 and \
                self.model.types.resolve(p.type) == "size_t":
            w("%s%s = in.storage<%s>(%s);" % (indent, p.name, et, n))
            w("%sif (%s) *%s = static_cast<size_t>(in.be64());" % (indent, p.name, p.name))
        elif p.kind == "byte":
            w("%s%s = in.copy<uint8_t>(1);" % (indent, p.name))
        elif p.kind == "opaque":
            w("%s%s = in.view(%s);" % (indent, p.name, n))
        elif p.kind == "out_opaque":
            w("%s%s = in.copy<uint8_t>(%s);" % (indent, p.name, n))
        else:
            w("%s%s = in.copy<%s>(%s);" % (indent, p.name, et, n))
        if p.kind == "handles" and not self.be64_handles(p):
            if self.removes(p):
                w("%s%s_boxed = in.duplicate(%s, %s);" % (indent, p.name, p.name, n))
            elif self.cmd.row.recorder == "destroy" and self.destroyed() is p:
                # The guest's values, for the snapshot recorder.
                w("%s%s_snap = in.duplicate(%s, %s);" % (indent, p.name, p.name, n))
            w("%sfor (uint64_t i = 0; %s && i < %s; ++i) %s[i] = %s;"
              % (indent, p.name, n, p.name, vkcommands.unbox_call(p, p.name + "[i]", True)))
        elif p.kind in ("handles", "out_handles") and self.be64_handles(p):
            w("%sfor (uint64_t i = 0; %s && i < %s; ++i) %s[i] = vkdec::fromU64<%s>("
              "tavoro::base::swapBe64InPlace(&%s[i]));" % (indent, p.name, n, p.name, p.type,
                                                            p.name))
        if p.marker:
            w("    }")
            counted = self.cmd.row.lengths.get(p.name)
            if p.name in self.cmd.row.zero_counts and counted:
                # An absent array carries no elements, whatever its count says.
                w("    if (!%s) %s = 0;" % (p.name, counted))
        w("    (void)%s;" % n)

    def held_call(self, params, call):
        """A host call made while the row's hold= rule holds what it uses; refused as an unknown
        handle when nothing is held."""
        if self.cmd.return_type != "VkResult":
            raise ValueError("%s: hold= wants a command that returns a VkResult" % self.cmd.name)
        return ("[&] { const auto held = %s; if (held) return %s; "
                "vkdec::noteRefusal(f, \"%s\", vkdec::Refusal::UnknownHandle); "
                "return vkdec::refusalResult(vkdec::Refusal::UnknownHandle); }()"
                % (self.check_call(params, self.cmd.row.hold), call, self.cmd.name))

    def check_call(self, params, rule=None):
        """The call of the row's check= rule (or its hold= rule): a method of the decoder state
        gets handles as host handles; a function of the decoder's support (vkdec::...) gets them
        as the guest sent them, boxed."""
        method, names = rule or self.cmd.row.check
        byname = {p.name: p for p in params}
        missing = [n for n in names if n not in byname and not n.isdigit()]
        if missing:
            raise ValueError("%s: check= names unknown parameters %s" % (self.cmd.name, missing))
        free = method.startswith("vkdec::")

        def arg(n):
            if n.isdigit():
                return n + "u"
            return n if free and byname[n].kind == "handle" else self.host_name(byname[n])
        target = method if free else "f.globalState->" + method
        return "%s(%s)" % (target, ", ".join(arg(n) for n in names))

    def removes(self, p):
        """Whether p holds the handles the command destroys (row remove=now)."""
        if self.cmd.row.removal != "now":
            return False
        handles = [q for q in self.cmd.params if q.kind in ("handle", "handles")
                   or (q.kind == "dispatch" and q is not self.cmd.params[0])]
        return bool(handles) and handles[-1] is p

    # --- the case -----------------------------------------------------------------------------

    def write(self):
        cmd, w = self.cmd, self.w
        row = cmd.row
        name = cmd.name
        params = cmd.params
        for p in params:
            if row.encodings.get(p.name) == "atonce" and not (p.kind == "be64" and self.is_id(p)):
                raise ValueError("%s: atonce on %s, which is no deferred operation id"
                                 % (name, p.name))
        if row.hand:
            w("// The common sequence of a hand-written case, which runs it where it fits.")
        w("VkCommandOutcome %s(VkCommandFrame& f) {"
          % (common_name(cmd) if row.hand else c_name(cmd)))
        w('    vkdec::CaseScope scope(f, "%s decode");' % name)
        w("    vkdec::PacketReader in(f);")
        # A call straight to the driver holds no share of what it names: from its first unbox
        # to the driver's return it is inside a window, which a host destroy of what it may have
        # unboxed waits past (VkDriverCallWindows.h). The window closes before anything that
        # may wait for another thread: refusals, result checks, the reply.
        # So is a recording command the decoder state runs: its handler calls the driver with
        # what it names, and some without the lock.
        direct = (not cmd.unsupported and row.refusal != "hostonly" and
                  (not self.handler or row.family in RECORDING_FAMILIES))
        if direct:
            w("    DriverCallWindow window(f.driverCallSlot);")
        for p in params:
            if p.kind == "handles" and self.removes(p):
                w("    %s* %s_boxed = nullptr;" % (p.type, p.name))
            elif p.kind == "handles" and row.recorder == "destroy" and self.destroyed() is p:
                w("    %s* %s_snap = nullptr;" % (p.type, p.name))
            self.read_param(p)
        w("    in.finish();")
        # A recording command that does not run leaves its command buffer's recording
        # incomplete: the buffer is marked, so its end and any submission naming it are refused.
        marks = (row.family in RECORDING_FAMILIES and params and params[0].type == "VkCommandBuffer")
        if marks or direct:
            w("    if (in.failed()) {")
            if direct:
                w("        window.close();")
            if marks:
                w("        vkdec::markRecordingRefused(f, %s);" % params[0].name)
            w('        return vkdec::framingFault(f, "%s");' % name)
            w("    }")
        else:
            w('    if (in.failed()) return vkdec::framingFault(f, "%s");' % name)
        # Enumerations and flags held to the values their types define, before anything
        # (transforms included) reads them; the to-host transforms run the type hooks of the
        # hooked parameter types first.
        lines, checks = valuecheck.checks_and_transforms(
            self.model.types, params, lambda p: vkcommands.tohost_transform(self.model, p))
        for line in lines:
            w(line)
        # The call log line.
        if params:
            w("    if (f.logCalls) {")
            vals = []
            for p in params:
                if p.kind == "dispatch":
                    vals.append("vkdec::logValue(%s)" % p.name)
                elif p.kind == "handle":
                    vals.append("vkdec::logValue(%s_host)" % p.name)
                elif p.kind == "dropped":
                    vals.append("uint64_t{0}")
                elif p.kind == "fixed":
                    vals.append("vkdec::logValue(static_cast<const void*>(%s))" % p.name)
                else:
                    vals.append("vkdec::logValue(%s)" % p.name)
            w("        const uint64_t values[] = {%s};" % ", ".join(vals))
            w('        vkdec::logCall(f, "%s", values, %d);' % (name, len(vals)))
            w("    }")
        else:
            w('    if (f.logCalls) vkdec::logCall(f, "%s", nullptr, 0);' % name)
        if row.early:
            w("    f.advanceSequence();")
        # Execution or refusal.
        if row.recorder == "create":
            # The handles this command boxes, in order, while the recorder watches.
            w("    std::vector<uint64_t> boxedByCommand;")
            w("    BoxedHandleWatch boxWatch(f.snapshot ? &boxedByCommand : nullptr);")
        w("    vkdec::Refusal refusal = vkdec::Refusal::None;")
        w("    if (in.unresolved()) refusal = vkdec::Refusal::UnknownHandle;")
        if checks or any(p.kind == "scalar" and
                         self.model.types.resolve(p.type) in self.model.types.enums
                         for p in params):
            w("    if (refusal == vkdec::Refusal::None && in.badValue()) refusal = "
              "vkdec::Refusal::BadValue;")
        hostonly = row.refusal == "hostonly"
        if cmd.unsupported:
            w("    // Not carried by the stream yet: %s." % cmd.unsupported)
            w("    refusal = vkdec::Refusal::CannotDecode;")
        elif hostonly:
            w("    refusal = vkdec::Refusal::HostOnly;")
        for p in params:
            if p.marker and p.required:
                w("    if (refusal == vkdec::Refusal::None && !%s) refusal = "
                  "vkdec::Refusal::NullPointer;" % p.name)
        for p in params:
            if p.cap is not None:
                w("    if (refusal == vkdec::Refusal::None && n_%s > %du) refusal = "
                  "vkdec::Refusal::OverCap;" % (p.name, p.cap))
        disp = cmd.first_dispatch
        can_run = not cmd.unsupported and not hostonly
        if can_run and not self.handler:
            if disp is not None and row.execution == "host":
                # (Read with the host handle; a handle that did not resolve refused above.)
                w("    VulkanDispatch* vk = refusal == vkdec::Refusal::None && %s ? "
                  "%s_vk : nullptr;" % (disp.name, disp.name))
            else:
                w("    VulkanDispatch* vk = vkdec::ownDispatch(f);")
            w("    if (refusal == vkdec::Refusal::None && !vk) refusal = vkdec::Refusal::NoDispatch;")
            w("    if (refusal == vkdec::Refusal::None && !vk->%s) refusal = "
              "vkdec::Refusal::MissingEntry;" % name)
            for p in params:
                if p.kind == "be64" and self.is_id(p):
                    w("    if (refusal == vkdec::Refusal::None && !vkids::find(vk, %s_id, &%s)) "
                      "refusal = vkdec::Refusal::UnknownHandle;" % (p.name, p.name))
                    if row.encodings.get(p.name) == "atonce":
                        w("    %s = VK_NULL_HANDLE;  // run at once: the arguments live in the pool"
                          % p.name)
        ret_t = cmd.return_type
        if not cmd.returns_void:
            if ret_t == "VkResult":
                w("    VkResult result = VK_SUCCESS;")
            else:
                w("    %s result{};" % ret_t)
        args = [self.host_name(p) for p in params]
        if can_run and self.handler and any(e.startswith("logger") for e in cmd.handler_extra):
            w("    if (refusal == vkdec::Refusal::None && !vkdec::apiLogger(f)) refusal = "
              "vkdec::Refusal::NoDispatch;")
        if can_run and row.check:
            w("    if (refusal == vkdec::Refusal::None && !%s) refusal = "
              "vkdec::Refusal::OverCap;" % self.check_call(params))
        self.write_render_pass_step(can_run)
        w("    if (refusal == vkdec::Refusal::None) {")
        # A destroy's boxes go before anything else: from here on no lookup finds them, and the
        # host destroy (a handler's, or the deferred call below) runs past the direct driver
        # calls that found them before.
        removed = self.write_box_removal() if can_run else None
        if can_run:
            if self.handler:
                extra = []
                for e in cmd.handler_extra:
                    if e == "context":
                        extra.append("vkdec::contextOf(f)")
                    elif e == "logger&":
                        extra.append("*vkdec::apiLogger(f)")
                    else:
                        extra.append("vkdec::apiLogger(f)")
                call = "f.globalState->on_%s(f.decoderPool%s)" % (
                    name, "".join(", " + a for a in args + extra))
            elif row.sliced:
                if row.sliced not in args:
                    raise ValueError("%s: sliced= names no parameter" % name)
                sliced_args = ["slice" if a == row.sliced else a for a in args]
                inner = "vk->%s(%s)" % (name, ", ".join(sliced_args))
                if row.hold:
                    inner = self.held_call(params, inner)
                call = "vkdec::waitInSlices(f, %s, [&](uint64_t slice) { return %s; })" % (
                    row.sliced, inner)
            else:
                call = "vk->%s(%s)" % (name, ", ".join(args))
                if row.hold:
                    call = "[&] { return %s; }()" % self.held_call(params, call)
                if removed is not None:
                    if not cmd.returns_void or removed.kind == "handles":
                        raise ValueError("%s: remove=now on a host call wants a void destroy "
                                         "of one handle" % name)
                    w("        window.close();")
                    call = "runPastDriverCalls([=] { %s; })" % call
            if direct and row.hold:
                # What the call uses is held (each slice's hold, for a sliced wait), so the
                # window closes first: a wait that lasts holds back no destroy but its own
                # objects'.
                w("        window.close();")
            if cmd.returns_void:
                w("        %s;" % call)
            else:
                w("        result = %s;" % call)
            if direct and not row.hold:
                w("        window.close();")
            for p in params:
                if p.kind == "be64" and row.encodings.get(p.name) == "idfree":
                    w("        vkids::remove(vk, %s_id);" % p.name)
                if p.kind == "be64" and row.encodings.get(p.name) == "atonce":
                    w("        result = vkdec::notDeferred(%s_id, result);" % p.name)
            if cmd.returns_result and not row.asynchronous:
                w("        vkdec::checkResult(f, result, %du);" % cmd.opcode)
        w("    } else {")
        if direct:
            w("        window.close();")
        w('        vkdec::noteRefusal(f, "%s", refusal);' % name)
        if marks:
            w("        vkdec::markRecordingRefused(f, %s);" % params[0].name)
        if cmd.returns_result:
            w("        result = vkdec::refusalResult(refusal);")
        for p in params:
            if not p.is_output:
                continue
            if p.kind == "out_struct":
                w("        vkdec::zeroStructs(%s, sizeof(%s), n_%s, %s);"
                  % (p.name, self.elem_type(p), p.name, "true" if self.is_chained(p) else "false"))
            else:
                w("        if (%s) std::memset(static_cast<void*>(%s), 0, n_%s * sizeof(*%s));"
                  % (p.name, p.name, p.name, p.name))
        w("    }")
        # Counts of arrays the guest sent stay within what it sent.
        for p in params:
            if p.is_output and p.count_param:
                cp = p.count_param
                ct = self.elem_type(next(q for q in params if q.name == cp))
                w("    if (%s && %s) {" % (p.name, cp))
                w("        if (*%s > n_%s) *%s = static_cast<%s>(n_%s);" % (cp, p.name, cp, ct,
                                                                           p.name))
                w("        n_%s = static_cast<uint64_t>(*%s);" % (p.name, cp))
                w("    }")
        # Host addresses never go back to the guest: a handler's mapping answers its offset in
        # its page, a host call's pointer output nothing.
        for p in params:
            if p.kind == "out_pointer":
                if self.handler:
                    w("    for (uint64_t i = 0; %s && i < n_%s; ++i) %s[i] = "
                      "vkdec::inPageOffset(%s[i]);" % (p.name, p.name, p.name, p.name))
                else:
                    w("    if (%s) std::memset(static_cast<void*>(%s), 0, n_%s * sizeof(*%s));"
                      % (p.name, p.name, p.name, p.name))
        # The reply.
        w("    VkCommandOutcome outcome = VkCommandOutcome::Done;")
        if cmd.has_reply:
            w("    {")
            w("        vkdec::Reply out(f);")
            for p in params:
                if p.is_output:
                    self.write_output(p)
            if not cmd.returns_void:
                if cmd.return_type.startswith("PFN_"):
                    # A host function's address stays on the host: the guest learns whether
                    # there is one.
                    w("        out.value(uint64_t{result != nullptr ? 1u : 0u});")
                else:
                    w("        out.value(result);")
            w("        outcome = out.commit();")
            w("    }")
        else:
            w("    f.replyStream->unsetHandleMapping();")
        # The bytes the command consumed, counted only for a snapshot recorder that takes them.
        if self.recorder_takes_trace_bytes():
            w("    const size_t traceBytes = in.traceBytes();")
            w("    (void)traceBytes;")
        self.write_recording()
        w("    f.readStream->clearPool();")
        w("    f.advanceSequence();")
        w("    return outcome;")
        w("}")
        return self.lines

    def write_box_removal(self):
        """Drops the boxes of the handles a remove=now row destroys; the parameter, or None."""
        row, w = self.cmd.row, self.w
        if row.removal != "now":
            return None
        target = next((p for p in reversed(self.cmd.params) if self.removes(p)), None)
        if target is None:
            return None
        if target.kind == "handles":
            w("        for (uint64_t i = 0; %s_boxed && i < n_%s; ++i) delete_%s(%s_boxed[i]);"
              % (target.name, target.name, target.type, target.name))
        else:
            if row.child:
                w("        VkDecoderGlobalState::forgetChild(%s_host);" % target.name)
            w("        delete_%s(%s);" % (target.type, target.name))
        return target

    def host_command_buffer(self):
        """The host handle of the command buffer a recording command names (a handler gets the
        boxed one, so the step's record is found by its unbox)."""
        p = self.cmd.params[0]
        return "unbox_VkCommandBuffer(%s)" % p.name if self.handler else p.name + "_host"

    def write_render_pass_step(self, can_run):
        """The last check before the call of a command that steps into or out of a render pass:
        a step out of place refuses it; one in place is taken."""
        step = vkcommands.render_pass_step(self.cmd, self.host_command_buffer())
        if can_run and step:
            self.w("    if (refusal == vkdec::Refusal::None && !%s) refusal = "
                   "vkdec::Refusal::OutOfPlace;" % step)

    def destroyed(self):
        """The parameter whose handles a destroy removes from the snapshot's record."""
        params = self.cmd.params
        handles = [q for q in params if q.kind in ("handle", "handles")
                   or (q.kind == "dispatch" and q is not params[0])]
        return handles[-1] if handles else params[0]

    def recorder_takes_trace_bytes(self):
        """Whether write_recording's call is given the bytes the command consumed."""
        kind, _ = self.snapshot_rules.get(self.cmd.name, (self.cmd.row.recorder, {}))
        recorder = self.cmd.row.recorder
        return recorder in ("create", "modify") or (recorder == "bind" and kind == "bind")

    def write_recording(self):
        """The snapshot recorder's call: only for commands that succeeded as the guest sent them."""
        w, cmd, row = self.w, self.cmd, self.cmd.row
        kind, fields = self.snapshot_rules.get(cmd.name, (row.recorder, {}))
        if row.recorder == "none":
            return
        ok = "refusal == vkdec::Refusal::None"
        if not cmd.returns_void and cmd.return_type == "VkResult":
            ok += " && result == VK_SUCCESS"
        w("    if (f.snapshot && %s) {" % ok)
        if row.recorder == "create":
            out = next(p for p in cmd.params if p.kind == "out_handles")
            count = "static_cast<uint32_t>(n_%s)" % out.name
            if "count" in fields:
                c = fields["count"]
                count = "static_cast<uint32_t>(%s ? std::min<uint64_t>(*%s, n_%s) : 0)" % (
                    c, c, out.name)
            parent = fields.get("parent")
            if parent == "none":
                parent_expr = "0"
            elif parent:
                ptype, pexpr = parent.split(":", 1)
                parent_expr = "vkdec::handleValue(unboxed_to_boxed_%s(%s))" % (ptype, pexpr)
            else:
                parent_expr = "vkdec::handleValue(%s)" % cmd.params[0].name
            extra = ""
            if "free" in fields:
                free = next(c for c in self.model.commands if c.name == fields["free"])
                pool = "0"
                if "pool" in fields:
                    ptype, pexpr = fields["pool"].split(":", 1)
                    pool = "vkdec::handleValue(unboxed_to_boxed_%s(%s))" % (ptype, pexpr)
                extra = ",\n                                 %du, vkdec::handleValue(%s), %s" % (
                    free.opcode, cmd.params[0].name, pool)
            w("        f.snapshot->recordCreate(f, traceBytes, vkdec::handleValues(%s), %s, %s,"
              % (out.name, count, parent_expr))
            w("                                 boxedByCommand%s);" % extra)
        elif row.recorder == "modify":
            target = next(p for p in cmd.params if p.kind == "handle")
            w("        f.snapshot->recordModify(f, traceBytes, vkdec::handleValue(%s));"
              % target.name)
        elif row.recorder == "bind":
            if kind == "bind":
                w("        f.snapshot->recordBind(f.opcode, f.packet + 8, traceBytes,"
                  " vkdec::handleValue(%s));" % fields["object"])
            else:
                arr = next(p for p in cmd.params if p.kind == "struct")
                single = next(c for c in self.model.commands if c.name == fields["single"])
                w("        for (uint64_t i = 0; %s && i < n_%s; ++i) {" % (arr.name, arr.name))
                w("            const %s& e = %s[i];" % (arr.type, arr.name))
                w("            vkdec::recordSingleBind(f, %du, vkdec::handleValue(%s),"
                  % (single.opcode, cmd.params[0].name))
                w("                vkdec::handleValue(unboxed_to_boxed_%s(e.%s)),"
                  % (self.member_type(arr.type, fields["object"]), fields["object"]))
                w("                vkdec::handleValue(unboxed_to_boxed_VkDeviceMemory(e.%s)), e.%s);"
                  % (fields["memory"], fields["offset"]))
                w("        }")
        elif row.recorder == "destroy":
            target = self.destroyed()
            if target.kind == "handles":
                src = ("%s_boxed" % target.name) if self.removes(target) else target.name + "_snap"
                w("        f.snapshot->recordDestroy(vkdec::handleValues(%s), "
                  "static_cast<uint32_t>(n_%s));" % (src, target.name))
            else:
                w("        const uint64_t destroyed = vkdec::handleValue(%s);" % target.name)
                w("        f.snapshot->recordDestroy(&destroyed, 1);")
        w("    }")

    @staticmethod
    def member_type(struct, member):
        return {"buffer": "VkBuffer", "image": "VkImage"}[member]

    def write_output(self, p):
        w = self.w
        cmd = self.cmd
        ind = "        "
        if p.marker:
            w("%sout.marker(%s);" % (ind, p.name))
        guard = "%sfor (uint64_t i = 0; %s && i < n_%s; ++i) {" % (ind, p.name, p.name)
        if p.kind == "out_struct":
            w(guard)
            hook = vkcommands.fromhost_hook(self.model, p)
            if hook:
                w("%s    %s" % (ind, hook))
            w("%s    transform_fromhost_%s(f.globalState, %s + i);" % (ind, p.codec, p.name))
            w("%s    marshal_%s(out.stream(), VK_STRUCTURE_TYPE_MAX_ENUM, %s + i);"
              % (ind, p.codec, p.name))
            w("%s}" % ind)
        elif p.kind == "out_handles":
            if self.be64_handles(p) and self.is_id(p):
                # The guest gets an id for each new host object, never its value.
                w(guard)
                if cmd.row.refusal == "hostonly" or cmd.unsupported:
                    w("%s    out.be64(0);" % ind)
                else:
                    w("%s    out.be64(result == VK_SUCCESS && refusal == vkdec::Refusal::None ? "
                      "vkids::add(vk, vkdec::toU64(%s[i])) : 0);" % (ind, p.name))
                w("%s}" % ind)
                return
            if self.be64_handles(p):
                w(guard)
                w("%s    out.be64(vkdec::toU64(%s[i]));" % (ind, p.name))
                w("%s}" % ind)
                return
            created = cmd.row.boxing == "create"
            nondisp = p.type not in vkcommands.DISPATCHABLE
            if created:
                w("%sif (%s && result == VK_SUCCESS && refusal == vkdec::Refusal::None) {"
                  % (ind, p.name))
                if cmd.row.child:
                    # Kept by their host values, before the mapping boxes them in place.
                    w("%s    VkDecoderGlobalState::keepChildren(%s_host, %s, n_%s);"
                      % (ind, cmd.first_dispatch.name, p.name, p.name))
                w("%s    out.stream()->setHandleMapping(f.createMapping);" % ind)
                w("%s    out.stream()->handleMapping()->mapHandles_%s(%s, n_%s);"
                  % (ind, p.type, p.name, p.name))
                w("%s}" % ind)
            w("%sif (%s) out.raw(%s, n_%s * sizeof(%s));" % (ind, p.name, p.name, p.name,
                                                             p.type))
            if nondisp and cmd.row.boxing in ("create", "handler"):
                w("%sout.stream()->setHandleMapping(f.unwrapMapping);" % ind)
        elif p.kind == "out_scalars" and self.model.types.resolve(p.type) == "size_t":
            w(guard)
            w("%s    out.be64(static_cast<uint64_t>(%s[i]));" % (ind, p.name))
            w("%s}" % ind)
        elif p.kind == "out_pointer":
            w(guard)
            w("%s    out.value(vkdec::toU64(%s[i]));" % (ind, p.name))
            w("%s}" % ind)
        else:
            w("%sif (%s) out.raw(%s, n_%s * sizeof(*%s));" % (ind, p.name, p.name, p.name,
                                                              p.name))


def gen_header(model, head):
    out = [head, "#pragma once", "", "#include <cstddef>", "",
           "// The command cases of the Vulkan decoder, one per command (VkDecoderCommands.h).",
           "",
           '#include "stream-servers/vulkan/VkDecoderCommands.h"', "",
           "namespace zandle_vk {", ""]
    out.append("// Every command with a case, in opcode order.")
    out.append("const VkCommandEntry* vkCommandEntries(size_t* count);")
    out.append("")
    for cmd in model.commands:
        out.append("VkCommandOutcome %s(VkCommandFrame& frame);" % c_name(cmd))
    out.append("")
    out.append("// The generated common sequences of the hand-written cases.")
    for cmd in model.commands:
        if cmd.row.hand:
            out.append("VkCommandOutcome %s(VkCommandFrame& frame);" % common_name(cmd))
    out += ["", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


UNIT_INCLUDES = """#include <algorithm>
#include <cstring>
#include <vector>

#include <vulkan/vulkan_core.h>

#include "%(prefix)s/VkDecoderCases.h"
#include "base/Stream.h"
#include "stream-servers/vulkan/BoxedHandleMappings.h"
#include "stream-servers/vulkan/VkBoxFunctions.h"
#include "stream-servers/vulkan/VkDecoderSnapshot.h"
#include "stream-servers/vulkan/VkDecoderHostIds.h"
#include "stream-servers/vulkan/VkDecoderSupport.h"
#include "stream-servers/vulkan/VkDriverCallWindows.h"
#include "stream-servers/vulkan/VkEmulationSeam.h"
#include "stream-servers/vulkan/VulkanDispatch.h"
#include "stream-servers/vulkan/codec/VulkanMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanReservedMarshaling.h"
#include "stream-servers/vulkan/codec/VulkanTransforms.h"
#include "stream-servers/vulkan/codec/VulkanValueChecks.h"
"""


def gen_unit(model, head, cmds, prefix):
    out = [head, UNIT_INCLUDES % {"prefix": prefix},
           "namespace zandle_vk {", ""]
    for cmd in cmds:
        out.extend(CaseWriter(model, cmd).write())
        out.append("")
    out += ["}  // namespace zandle_vk", ""]
    return "\n".join(out)


def gen_lookup(model, head, prefix):
    table = model.table
    by_name = {c.name: c for c in model.commands}
    first = table.first
    dense = [None] * (table.last - first + 1)
    for op in table.sequential:
        dense[op.value - first] = by_name[op.name]
    sparse = sorted((op.value, by_name[op.name]) for op in table.derived)
    out = [head, '#include <algorithm>', "",
           '#include "%s/VkDecoderCases.h"' % prefix, "",
           "namespace zandle_vk {", "", "namespace {", "",
           "// Opcodes %d to %d, indexed by opcode - %d; an entry without a command has no case."
           % (first, table.last, first),
           "constexpr VkCommandEntry kConsecutive[%d] = {" % len(dense)]
    for i, cmd in enumerate(dense):
        if cmd is None:
            out.append("    {%d, nullptr, nullptr}," % (first + i))
        else:
            out.append('    {%d, "%s", %s},' % (cmd.opcode, cmd.name, c_name(cmd)))
    out += ["};", "", "// The others, in ascending opcode order.",
            "constexpr VkCommandEntry kSparse[%d] = {" % len(sparse)]
    for value, cmd in sparse:
        out.append('    {%du, "%s", %s},' % (value, cmd.name, c_name(cmd)))
    out += ["};", "", "}  // namespace", "",
            "const VkCommandEntry* vkCommandEntries(size_t* count) {",
            "    static const VkCommandEntry* const kAll = [] {",
            "        static VkCommandEntry all[%d];" % len(model.commands),
            "        size_t n = 0;",
            "        for (const VkCommandEntry& e : kConsecutive) {",
            "            if (e.decode) all[n++] = e;",
            "        }",
            "        for (const VkCommandEntry& e : kSparse) all[n++] = e;",
            "        return all;",
            "    }();",
            "    *count = %d;" % len(model.commands),
            "    return kAll;",
            "}", "",
            "const VkCommandEntry* findVkCommand(uint32_t opcode) {",
            "    if (opcode >= %du && opcode <= %du) {" % (first, table.last),
            "        const VkCommandEntry& e = kConsecutive[opcode - %du];" % first,
            "        return e.decode ? &e : nullptr;",
            "    }",
            "    const VkCommandEntry* end = kSparse + %d;" % len(sparse),
            "    const VkCommandEntry* e = std::lower_bound(kSparse, end, opcode,",
            "        [](const VkCommandEntry& a, uint32_t b) { return a.opcode < b; });",
            "    return e != end && e->opcode == opcode ? e : nullptr;",
            "}", "", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("--registry", "--data-dir", "--seam", "--out-dir", "--include-prefix"):
        ap.add_argument(name, required=True)
    args = ap.parse_args()
    model = vkcommands.load(args.registry, args.data_dir, args.seam)
    CaseWriter.snapshot_rules = load_snapshot_rules(os.path.join(args.data_dir, "vk_snapshot.txt"))
    head = emit.banner("gen_vk_decoder.py", ["vk.xml", "vk_opcodes.txt", "vk_dispatch.txt",
                                             "vk_decoder.txt", "VkEmulationSeam.h"])
    emit.write_file(os.path.join(args.out_dir, "VkDecoderCases.h"), gen_header(model, head))
    cmds = model.commands
    per = (len(cmds) + UNITS - 1) // UNITS
    for u in range(UNITS):
        emit.write_file(os.path.join(args.out_dir, "VkDecoderCases%d.cpp" % u),
                        gen_unit(model, head, cmds[u * per:(u + 1) * per], args.include_prefix))
    emit.write_file(os.path.join(args.out_dir, "VkDecoderLookup.cpp"), gen_lookup(model, head, args.include_prefix))


if __name__ == "__main__":
    main()
