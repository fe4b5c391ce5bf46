#!/usr/bin/env python3
"""Generates a packet decoder of the guest command stream, or its test-side counterpart.

Input: a command table in codegen/data/ (see decoder_data.py and the file's header).

Outputs (into --out-dir), for --emit decoder:
  <api>_server_context.h  the server-context table: one typed entry per command in opcode order,
                          each a stub answering 0 until filled, and the command names;
  <api>_dec.h, .cpp       the decoder context: one switch case per opcode over the frame of
                          stream-servers/decoders/DecoderFrame.h, with constant trace and
                          checksum texts;
for --emit encoder (tests):
  <api>_enc.h, .cpp       a guest-side encoder taking every byte count explicitly, with its
                          checksum writer, the expected reply of each packet and a reply reader,
                          and recording handlers that note what they receive.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import decoder_data  # noqa: E402
import emit  # noqa: E402


def names(api):
    return {"server": "%s_server_context_t" % api, "decoder": "%s_decoder_context_t" % api}


def proc_type(cmd):
    return "%s_server_proc_t" % cmd.name


def param_list(cmd):
    return ", ".join("%s %s" % p for p in cmd.params())


def gen_server_header(head, api, cmds):
    n = names(api)
    out = [head, "#pragma once", "", "#include <cstdint>", ""]
    for cmd in cmds:
        out.append("using %s = %s (*)(%s);" % (proc_type(cmd), cmd.result_ctype, param_list(cmd)))
    out += ["", "namespace %s_stubs {" % api]
    for cmd in cmds:
        params = ", ".join(t for t, _ in cmd.params())
        body = "{ return 0; }" if cmd.result else "{}"
        out.append("inline %s %s(%s) %s" % (cmd.result_ctype, cmd.name, params, body))
    out += ["}  // namespace %s_stubs" % api, ""]
    out += ["// The table of handlers; entry i serves opcode %d + i." % cmds[0].opcode,
            "struct %s {" % n["server"],
            "    static constexpr uint32_t kFirstOpcode = %d;" % cmds[0].opcode,
            "    static constexpr uint32_t kLastOpcode = %d;" % cmds[-1].opcode,
            "    static constexpr uint32_t kCommandCount = %d;" % len(cmds), "",
            "    virtual ~%s() = default;" % n["server"], ""]
    for cmd in cmds:
        out.append("    %s %s = &%s_stubs::%s;" % (proc_type(cmd), cmd.name, api, cmd.name))
    out += ["};", "",
            "// The command names in table order, as the dispatch loaders look them up.",
            "extern const char* const %s_command_names[%d];" % (api, len(cmds)), ""]
    return "\n".join(out)


def gen_decoder_header(head, api, prefix, cmds):
    n = names(api)
    return "\n".join([
        head, "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "",
        '#include "%s/%s_server_context.h"' % (prefix, api), "",
        "class ChecksumCalculator;", "class IOStream;", "",
        "struct %s : public %s {" % (n["decoder"], n["server"]),
        "    // Decodes the whole packets of this command set at the start of `buffer` and returns",
        "    // the bytes consumed: it stops at an incomplete packet, a foreign opcode or a refused",
        "    // packet, which stays unconsumed.",
        "    size_t decode(void* buffer, size_t length, IOStream* stream, ChecksumCalculator* checksum);",
        "",
        "private:",
        "    bool decodePacket(uint32_t opcode, const unsigned char* packet, uint32_t packetLength,",
        "                      IOStream* stream, ChecksumCalculator* checksum, uint32_t checksumSize);",
        "};", ""])


def rule_arg(cmd, text):
    """(argument name, unit) of a rule value 'arg' or 'arg*K'."""
    arg, _, unit = text.partition("*")
    return arg, int(unit or 1)


def pointer_view(ctx, q, f, view_class, ctype, source):
    """The aligned view a handler gets of a pointer argument."""
    return ["        %s %s_view;" % (view_class, f.name),
            "        %s %s = %s_view.view(%s, %s);"
            % (ctype, f.name, f.name, source, "true" if f.null_when_empty else "false")] + \
        view_failed_lines(ctx, q, f)


def case_head(a, cmd):
    """The first lines of a command's case: its trace slice and its field reader."""
    a("    case %d: {" % cmd.opcode)
    a('        ScopedTrace trace("%s decode");' % cmd.name)
    a("        PacketReader args(packet, packetLength);")


def case_finish(a, ctx, q):
    a("        if (!args.finish(checksumSize)) {")
    a('            return framingFault("%s", %s, "the arguments run past the packet");' % (ctx, q))
    a("        }")


def case_checksum(a, ctx, cmd):
    a("        if (!packetChecksumValid(checksum, args, checksumSize)) {")
    a('            return checksumFault(checksum, "%s::decode, OP_%s: GL checksumCalculator failure\\n");'
      % (ctx, cmd.name))
    a("        }")


def case_refusal(a, q, cond, why):
    a("        if (!refused && %s) {" % cond)
    a('            argumentFault(%s, "%s");' % (q, why))
    a("            refused = true;")
    a("        }")


def case_reply_begin(a, ctx, q, cmd, result_bytes):
    total = " + ".join("uint64_t{%s_count}" % f.name for f in cmd.outputs) or "0"
    a("        Reply reply;")
    a("        if (!reply.begin(stream, %s, %d, checksumSize)) {" % (total, result_bytes))
    a('            return framingFault("%s", %s, "no room for the reply");' % (ctx, q))
    a("        }")


def case_end(L, cmd):
    """Commits the reply, if any, and closes the case."""
    if cmd.has_reply:
        L.append("        reply.finish(checksum);")
    L += ["        return true;", "    }"]
    return L


def view_failed_lines(ctx, q, f):
    return ["        if (%s_view.failed()) {" % f.name,
            '            return framingFault("%s", %s, "no memory for %s");' % (ctx, q, f.name),
            "        }"]


def gen_case(api, cmd):
    ctx = names(api)["decoder"]
    q = '"%s"' % cmd.name
    L = []
    a = L.append
    case_head(a, cmd)
    clamped = {rule_arg(cmd, f.rules["clamp"])[0] for f in cmd.outputs if "clamp" in f.rules}
    dma_sizes = {f.rules["size"] for f in cmd.fields if f.kind == "dma"}
    for f in cmd.fields:
        if f.kind in decoder_data.SCALARS:
            const = "" if f.name in clamped | dma_sizes else "const "
            a("        %s%s %s = args.%s();" % (const, f.ctype, f.name, f.kind))
        elif f.kind == "in":
            a("        const PacketReader::In %s_in = args.in();" % f.name)
        elif f.kind == "out":
            a("        const uint32_t %s_count = args.outCount();" % f.name)
        else:
            a("        const uint64_t %s_address = args.u64();" % f.name)
    case_finish(a, ctx, q)
    a("        bool refused = false;")
    for f in cmd.fields:
        if f.kind != "dma":
            continue
        size = f.rules["size"]
        a("        uint64_t %s_region = 0;" % f.name)
        a("        void* %s = stream->mapDmaRegionForReading(%s_address, &%s_region);"
          % (f.name, f.name, f.name))
        a("        DmaRelease %s_release(stream, %s, %s_address);" % (f.name, f.name, f.name))
        a("        if (!%s || %s_region == 0) {" % (f.name, f.name))
        a('            argumentFault(%s, "the guest memory of %s is not mapped");' % (q, f.name))
        a("            refused = true;")
        a("        } else if (%s > %s_region) {" % (size, f.name))
        a("            %s = static_cast<uint32_t>(%s_region);" % (size, f.name))
        a("        }")
    case_checksum(a, ctx, cmd)
    for f in cmd.fields:
        if not f.is_pointer or f.kind == "dma":
            continue
        count = "%s_in.count" % f.name if f.kind == "in" else "%s_count" % f.name
        checks = []
        if "fixed" in f.rules:
            checks.append(("%s < %su" % (count, f.rules["fixed"]),
                           "%s holds fewer than %s bytes" % (f.name, f.rules["fixed"])))
        if "len" in f.rules:
            checks.append(("static_cast<int64_t>(%s) < static_cast<int64_t>(%s)"
                           % (count, f.rules["len"]),
                           "%s holds fewer bytes than %s" % (f.name, f.rules["len"])))
        if "cstr" in f.rules:
            checks.append(("!hasTerminator(%s_in)" % f.name, "%s has no terminating zero" % f.name))
        for cond, why in checks:
            case_refusal(a, q, cond, why)
    for f in cmd.fields:
        if f.kind == "in":
            L += pointer_view(ctx, q, f, "InputView", "const void*", "%s_in" % f.name)
    if cmd.has_reply:
        case_reply_begin(a, ctx, q, cmd, 4 if cmd.result else 0)
        if cmd.outputs:
            a("        uint64_t outputOffset = 0;")
        for f in cmd.outputs:
            L += pointer_view(ctx, q, f, "OutputView", "void*",
                              "reply.output(outputOffset), %s_count" % f.name)
            a("        outputOffset += %s_count;" % f.name)
    for f in cmd.outputs:
        if "clamp" in f.rules:
            arg, unit = rule_arg(cmd, f.rules["clamp"])
            t = cmd.field(arg).ctype
            a("        %s = static_cast<%s>(clampToArea(%s, %s_count, %d));" % (arg, t, arg, f.name, unit))
    call_args = []
    for f in cmd.fields:
        call_args.append(f.name)
    for f in cmd.fields:
        if "sized" in f.rules:
            call_args.append("%s_in.count" % f.name if f.kind == "in" else "%s_count" % f.name)
    call = "this->%s(%s)" % (cmd.name, ", ".join(call_args))
    if cmd.result:
        refused_value = "-1" if "dma" in cmd.flags else "0"
        a("        %s result = %s;" % (cmd.result_ctype, refused_value))
        a("        if (!refused) result = %s;" % call)
    else:
        a("        if (!refused) %s;" % call)
    for f in cmd.outputs:
        a("        %s_view.copyBack();" % f.name)
    if cmd.result:
        a("        reply.putResult(&result);")
    for f in cmd.fields:
        if f.kind == "dma":
            a("        %s_release.release();" % f.name)
    return case_end(L, cmd)


def gen_decoder_source(head, api, prefix, cmds):
    n = names(api)
    out = [head, '#include "%s/%s_dec.h"' % (prefix, api), "",
           '#include "base/Tracing.h"',
           '#include "stream-servers/decoders/DecoderFrame.h"', "",
           "using namespace nimbrel::decoders;", "",
           "const char* const %s_command_names[%d] = {" % (api, len(cmds))]
    out += ['    "%s",' % c.name for c in cmds]
    out += ["};", ""]
    out += decode_loop(n["decoder"], "%s_command_names[opcode - kFirstOpcode]" % api,
                       per_packet_checksum=True)
    for cmd in cmds:
        out += gen_case(api, cmd)
    out += ["    default:", "        return false;", "    }", "}", ""]
    return "\n".join(out)


def decode_loop(ctx, name_expr, per_packet_checksum):
    """The scanning loop of a decoder and the head of its per-packet switch. The checksum size
    is read before every packet, or once per call."""
    once = [] if per_packet_checksum else [
        "    const uint32_t checksumSize = checksum->checksumByteSize();"]
    each = ["        // A checksum version chosen by one packet applies from the next on.",
            "        const uint32_t checksumSize = checksum->checksumByteSize();"] \
        if per_packet_checksum else []
    return ["size_t %s::decode(void* buffer, size_t length, IOStream* stream," % ctx,
            "                  ChecksumCalculator* checksum) {",
            "    const unsigned char* const start = static_cast<const unsigned char*>(buffer);",
            "    size_t position = 0;"] + once + [
            "    while (length - position >= 8) {",
            "        const unsigned char* packet = start + position;",
            "        prefetchStreamAhead(start, position, length);",
            "        const uint32_t opcode = readLe<uint32_t>(packet);",
            "        const uint32_t packetLength = readLe<uint32_t>(packet + 4);",
            "        if (packetLength > length - position) break;",
            "        if (opcode < kFirstOpcode || opcode > kLastOpcode) break;",
            "        if (checksum->streamBroken()) break;",
            "        if (packetLength < 8) {",
            '            framingFault("%s", %s,' % (ctx, name_expr),
            '                         "the length is shorter than the header");',
            "            break;",
            "        }"] + each + [
            "        if (!decodePacket(opcode, packet, packetLength, stream, checksum, checksumSize)) {",
            "            break;",
            "        }",
            "        position += packetLength;",
            "    }",
            "    return position;",
            "}", "",
            "bool %s::decodePacket(uint32_t opcode, const unsigned char* packet," % ctx,
            "                      uint32_t packetLength, IOStream* stream,",
            "                      ChecksumCalculator* checksum, uint32_t checksumSize) {",
            "    switch (opcode) {"]


# ---- test side -------------------------------------------------------------------------------

def enc_params(cmd):
    ps = []
    for f in cmd.fields:
        if f.kind in decoder_data.SCALARS:
            ps.append("%s %s" % (f.ctype, f.name))
        elif f.kind == "in":
            ps.append("const void* %s, uint32_t %sCount" % (f.name, f.name))
        elif f.kind == "out":
            ps.append("uint32_t %sCount" % f.name)
        else:
            ps.append("uint64_t %sAddress" % f.name)
    return ", ".join(ps)


def gen_encoder_header(head, api, prefix, cmds):
    out = [head, "#pragma once", "", "#include <cstdint>", "#include <functional>", "#include <mutex>",
           "#include <vector>", "",
           '#include "%s/%s_server_context.h"' % (prefix, api),
           '#include "stream-servers/decoders/ChecksumCalculator.h"', "",
           "namespace nimbrel::testing {", "",
           "// What a packet's reply holds.",
           "struct %sExpectedReply {" % api,
           "    uint32_t opcode;",
           "    std::vector<uint32_t> outputs;  // byte counts of the output areas",
           "    uint32_t resultBytes;",
           "    uint32_t checksumBytes;",
           "    uint64_t size() const {",
           "        uint64_t n = resultBytes + checksumBytes;",
           "        for (uint32_t o : outputs) n += o;",
           "        return n;",
           "    }",
           "};", "",
           "// Encodes packets as a guest does, every byte count given explicitly. With a checksum",
           "// version set, each packet ends with its checksum.",
           "class %sEncoder {" % api,
           "public:",
           "    void setChecksumVersion(uint32_t version) {",
           "        sendChecksum.setVersion(version);",
           "        receiveChecksum.setVersion(version);",
           "    }"]
    for cmd in cmds:
        out.append("    void %s(%s);" % (cmd.name, enc_params(cmd)))
    out += ["",
            "    // Checks a reply's checksum against the next expected reply; true without checksum.",
            "    bool checkReply(const unsigned char* reply, const %sExpectedReply& expected);" % api,
            "",
            "    std::vector<unsigned char> bytes;",
            "    // One entry per packet that gets a reply, in order.",
            "    std::vector<%sExpectedReply> replies;" % api,
            "    uint64_t packets = 0;",
            "    ChecksumCalculator sendChecksum;",
            "    ChecksumCalculator receiveChecksum;", "",
            "private:",
            "    void begin(uint32_t opcode, uint64_t argumentBytes);",
            "    void put(const void* data, size_t n);",
            "    void end();",
            "    size_t m_start = 0;",
            "};", "",
            "// One call that a recording handler received: its scalars widened to 64 bits, and the",
            "// bytes of its inputs, as far as the command's length rules say they reach.",
            "struct %sRecordedCall {" % api,
            "    uint32_t opcode;",
            "    std::vector<uint64_t> scalars;",
            "    std::vector<std::vector<unsigned char>> inputs;",
            "    bool pointersAligned;",
            "};", "",
            "struct %sRecording {" % api,
            "    std::mutex lock;",
            "    std::vector<%sRecordedCall> calls;" % api,
            "    // Told the opcode of each call once it is recorded, outside the lock; set it before",
            "    // the handlers run.",
            "    std::function<void(uint32_t opcode)> onCall;",
            "};", "",
            "// Encodes `opcode` with sample arguments that keep every length rule and gives the call",
            "// its recording handler should then see (DMA commands expect a mapped region of at",
            "// least %d bytes at the sample address)." % SAMPLE_DMA_BYTES,
            "%sRecordedCall encode%sSample(%sEncoder& encoder, uint32_t opcode);"
            % (api, api[0].upper() + api[1:], api), "",
            "// Fills every entry with a handler that records its call into `recording`, fills its",
            "// outputs with byte i = (opcode + i) & 0xff and answers opcode - %d + 1." % cmds[0].opcode,
            "void install%sRecordingHandlers(%s* table, %sRecording* recording);"
            % (api[0].upper() + api[1:], names(api)["server"], api), "",
            "}  // namespace nimbrel::testing", ""]
    return "\n".join(out)


def input_length_expr(cmd, f):
    """How many bytes of an input a handler may read, as a C expression, or None."""
    if "sized" in f.rules:
        return "%sBytes" % f.name
    if "len" in f.rules:
        return "static_cast<size_t>(%s)" % f.rules["len"]
    if "fixed" in f.rules:
        return f.rules["fixed"]
    if "cstr" in f.rules:
        return "std::strlen(static_cast<const char*>(%s)) + 1" % f.name
    return None


def output_length_expr(cmd, f):
    if "sized" in f.rules:
        return "%sBytes" % f.name
    if "fixed" in f.rules:
        return f.rules["fixed"]
    arg, unit = rule_arg(cmd, f.rules["clamp"])
    return "(%s > 0 ? static_cast<size_t>(%s) * %d : 0)" % (arg, arg, unit)


def gen_encoder_source(head, api, prefix, cmds):
    cap = api[0].upper() + api[1:]
    out = [head, '#include "%s/%s_enc.h"' % (prefix, api), "",
           "#include <cstdint>", "#include <cstring>", "",
           "namespace nimbrel::testing {", "",
           "void %sEncoder::begin(uint32_t opcode, uint64_t argumentBytes) {" % api,
           "    m_start = bytes.size();",
           "    const uint32_t length = static_cast<uint32_t>(8 + argumentBytes +"
           " sendChecksum.checksumByteSize());",
           "    put(&opcode, 4);",
           "    put(&length, 4);",
           "}", "",
           "void %sEncoder::put(const void* data, size_t n) {" % api,
           "    const unsigned char* p = static_cast<const unsigned char*>(data);",
           "    if (n) bytes.insert(bytes.end(), p, p + n);",
           "}", "",
           "void %sEncoder::end() {" % api,
           "    const size_t covered = bytes.size() - m_start;",
           "    const uint32_t c = sendChecksum.checksumByteSize();",
           "    bytes.resize(bytes.size() + c);",
           "    if (c) writeChecksumForPacket(&sendChecksum, bytes.data() + m_start, covered,",
           "                                  bytes.data() + m_start + covered, c);",
           "    ++packets;",
           "}", "",
           "bool %sEncoder::checkReply(const unsigned char* reply, const %sExpectedReply& expected) {"
           % (api, api),
           "    if (expected.checksumBytes == 0) return true;",
           "    const uint64_t covered = expected.size() - expected.checksumBytes;",
           "    return validateChecksumForPacket(&receiveChecksum, reply, covered, reply + covered,",
           "                                     expected.checksumBytes);",
           "}", ""]
    for cmd in cmds:
        out.append("void %sEncoder::%s(%s) {" % (api, cmd.name, enc_params(cmd)))
        sizes = []
        for f in cmd.fields:
            if f.kind in decoder_data.SCALARS:
                sizes.append(str(decoder_data.SCALARS[f.kind][1]))
            elif f.kind == "in":
                sizes.append("4 + uint64_t{%sCount}" % f.name)
            elif f.kind == "out":
                sizes.append("4")
            else:
                sizes.append("8")
        out.append("    begin(%d, %s);" % (cmd.opcode, " + ".join(sizes) or "0"))
        for f in cmd.fields:
            if f.kind in decoder_data.SCALARS:
                out.append("    put(&%s, sizeof(%s));" % (f.name, f.name))
            elif f.kind == "in":
                out.append("    put(&%sCount, 4);" % f.name)
                out.append("    put(%s, %sCount);" % (f.name, f.name))
            elif f.kind == "out":
                out.append("    put(&%sCount, 4);" % f.name)
            else:
                out.append("    put(&%sAddress, 8);" % f.name)
        out.append("    end();")
        if cmd.has_reply:
            outs = ", ".join("%sCount" % f.name for f in cmd.outputs)
            out.append("    replies.push_back({%d, {%s}, %d, sendChecksum.checksumByteSize()});"
                       % (cmd.opcode, outs, 4 if cmd.result else 0))
        out.append("}")
        out.append("")
    out += gen_samples(api, cmds)
    # recording handlers
    out += ["namespace {", "", "%sRecording* sRecording = nullptr;" % api, "",
            "bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % 8 == 0; }", "",
            "void fillOutput(void* area, size_t n, uint32_t opcode) {",
            "    unsigned char* bytes = static_cast<unsigned char*>(area);",
            "    if (!bytes) return;",
            "    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((opcode + i) & 0xff);",
            "}", ""]
    for cmd in cmds:
        out.append("%s record_%s(%s) {" % (cmd.result_ctype, cmd.name, param_list(cmd)))
        out.append("    %sRecordedCall call{%d, {}, {}, true};" % (api, cmd.opcode))
        for f in cmd.fields:
            if f.kind in decoder_data.SCALARS:
                if f.kind == "i32":
                    out.append("    call.scalars.push_back(static_cast<uint32_t>(%s));" % f.name)
                else:
                    out.append("    call.scalars.push_back(%s);" % f.name)
        for f in cmd.fields:
            if f.is_pointer:
                out.append("    call.pointersAligned = call.pointersAligned && aligned(%s);" % f.name)
            if f.kind == "in":
                n = input_length_expr(cmd, f)
                if n is None:
                    out.append("    call.inputs.emplace_back();")
                else:
                    out.append("    {")
                    out.append("        const unsigned char* p = static_cast<const unsigned char*>(%s);"
                               % f.name)
                    out.append("        call.inputs.emplace_back(p, p + (p ? %s : 0));" % n)
                    out.append("    }")
            elif f.kind == "out":
                out.append("    fillOutput(%s, %s, %d);" % (f.name, output_length_expr(cmd, f), cmd.opcode))
        out.append("    {")
        out.append("        std::lock_guard<std::mutex> guard(sRecording->lock);")
        out.append("        sRecording->calls.push_back(std::move(call));")
        out.append("    }")
        out.append("    if (sRecording->onCall) sRecording->onCall(%d);" % cmd.opcode)
        if cmd.result:
            out.append("    return %d;" % (cmd.opcode - cmds[0].opcode + 1))
        out.append("}")
        out.append("")
    out += ["}  // namespace", "",
            "void install%sRecordingHandlers(%s* table, %sRecording* recording) {"
            % (cap, names(api)["server"], api),
            "    sRecording = recording;"]
    for cmd in cmds:
        out.append("    table->%s = &record_%s;" % (cmd.name, cmd.name))
    out += ["}", "", "}  // namespace nimbrel::testing", ""]
    return "\n".join(out)


SAMPLE_DMA_BYTES = 32
SAMPLE_DMA_ADDRESS = 0x40000


def sample_values(cmd):
    """Per field: (C expression of the value passed to the encoder, expected scalar or None,
    expected input bytes as a C expression or None)."""
    index = {f.name: i for i, f in enumerate(cmd.fields)}
    scalar = {}
    for i, f in enumerate(cmd.fields):
        if f.kind == "u32":
            scalar[f.name] = "%du" % (cmd.opcode * 100 + i)
        elif f.kind == "i32":
            scalar[f.name] = "%d" % -(i + 1)
        elif f.kind == "u64":
            scalar[f.name] = "0x%xull" % ((cmd.opcode << 32) | (0xabc00 + i))
    # Size arguments that rules name take small values the pointers then keep.
    for f in cmd.fields:
        if "len" in f.rules:
            scalar[f.rules["len"]] = "12u"
        if "clamp" in f.rules:
            arg, unit = rule_arg(cmd, f.rules["clamp"])
            scalar[arg] = "%d" % (16 // unit)
        if f.kind == "dma":
            scalar[f.rules["size"]] = "%du" % SAMPLE_DMA_BYTES
    return scalar, index


def gen_samples(api, cmds):
    cap = api[0].upper() + api[1:]
    out = ["%sRecordedCall encode%sSample(%sEncoder& e, uint32_t opcode) {" % (api, cap, api),
           "    %sRecordedCall call{opcode, {}, {}, true};" % api,
           "    switch (opcode) {"]
    for cmd in cmds:
        scalar, _ = sample_values(cmd)
        out.append("    case %d: {" % cmd.opcode)
        args = []
        for i, f in enumerate(cmd.fields):
            if f.kind in decoder_data.SCALARS:
                args.append("static_cast<%s>(%s)" % (f.ctype, scalar[f.name]))
                if f.kind == "i32":
                    out.append("        call.scalars.push_back(static_cast<uint32_t>(%s));"
                               % scalar[f.name])
                else:
                    out.append("        call.scalars.push_back(%s);" % scalar[f.name])
            elif f.kind == "in":
                if "cstr" in f.rules:
                    data = "s%d" % i
                    n = 3
                else:
                    n = 12 if "len" in f.rules else int(f.rules.get("fixed", 10))
                    data = None
                out.append("        static const unsigned char %s_bytes[%d] = {%s};"
                           % (f.name, n, ", ".join(
                               str(b) for b in (list(data.encode()) + [0] if data
                                                else [(cmd.opcode + i * 31 + k) & 0xff
                                                      for k in range(n)]))))
                args.append("%s_bytes, %d" % (f.name, n))
                if "any" in f.rules:
                    out.append("        call.inputs.emplace_back();")
                else:
                    out.append("        call.inputs.emplace_back(%s_bytes, %s_bytes + %d);"
                               % (f.name, f.name, n))
            elif f.kind == "out":
                args.append(f.rules.get("fixed", "16"))
            else:
                args.append("0x%xull" % SAMPLE_DMA_ADDRESS)
        out.append("        e.%s(%s);" % (cmd.name, ", ".join(args)))
        out.append("        break;")
        out.append("    }")
    out += ["    default:", "        break;", "    }", "    return call;", "}", ""]
    return out


# ---- GLES command tables ---------------------------------------------------------------------

GL_SCRATCH_BYTES = 4096


def gl_names(api):
    return {"server": "%s_server_context_t" % api, "decoder": "%s_decoder_context_t" % api}


def gl_entry_params(cmd, with_decoder):
    """(C type, name) of an entry's parameters."""
    out = [("void*", "self")] if with_decoder else []
    out += [(f.ctype, f.name) for f in cmd.fields]
    out += [("GLsizei", f.name + "Bytes") for f in cmd.fields if "sized" in f.rules]
    return out


def gl_result_ctype(cmd):
    if cmd.result is None:
        return "void"
    if cmd.result == "ptr":
        return GL_POINTER_RESULTS[cmd.name]
    return cmd.result


# The pointer types that the entries of commands with a dropped result return.
GL_POINTER_RESULTS = {"glGetString": "const GLubyte*", "glGetStringi": "const GLubyte*",
                      "glMapBufferOES": "void*", "glMapBufferRange": "void*"}


def gl_entries(cmds):
    """(member name, command, takes the decoder object) of every entry, in table order."""
    for cmd in cmds:
        yield cmd.name, cmd, cmd.takes_decoder and cmd.target != "companion"
        if cmd.has_companion:
            yield cmd.name + "_dec", cmd, True


def gl_proc_type(member):
    return "%s_server_proc_t" % member


# The Khronos headers that declare each table's types.
GL_HEADERS = {"gles1": ["#include <GLES/gl.h>", "#include <GLES/glext.h>"],
              "gles2": ["#include <GLES3/gl32.h>", "#include <GLES2/gl2ext.h>"]}


def gen_gl_server_header(head, api, cmds):
    n = gl_names(api)
    entries = list(gl_entries(cmds))
    out = [head, "#pragma once", "",
           "// The GLES %s server context: the table of entry points that the decoder calls, one"
           % api[-1],
           "// named entry per command in opcode order, a companion entry (<name>_dec, taking the",
           "// decoder object first) right behind the named entry of each command that has one.",
           "// Every entry starts as its typed stub, which reports the call and does nothing.", "",
           "#include <cstdint>", ""] + GL_HEADERS[api] + [""]
    for member, cmd, self_first in entries:
        params = ", ".join("%s %s" % p for p in gl_entry_params(cmd, self_first))
        out.append("using %s = %s (*)(%s);" % (gl_proc_type(member), gl_result_ctype(cmd), params))
    out += ["", "// Writes \"Called unimplemented GLES API\\n\" to the standard error stream.",
            "void %s_unimplemented_entry();" % api, "",
            "// The typed stubs: an entry holding its own stub is one that nothing serves.",
            "namespace %s_stubs {" % api]
    for member, cmd, self_first in entries:
        params = ", ".join(t for t, _ in gl_entry_params(cmd, self_first))
        ret = "" if cmd.result is None else " return {};"
        out.append("inline %s %s(%s) { %s_unimplemented_entry();%s }"
                   % (gl_result_ctype(cmd), member, params, api, ret))
    out += ["}  // namespace %s_stubs" % api, "",
            "struct %s {" % n["server"],
            "    static constexpr uint32_t kFirstOpcode = %d;" % cmds[0].opcode,
            "    static constexpr uint32_t kLastOpcode = %d;" % cmds[-1].opcode,
            "    static constexpr uint32_t kCommandCount = %d;" % len(cmds),
            "    static constexpr uint32_t kEntryCount = %d;" % len(entries), "",
            "    virtual ~%s() = default;" % n["server"], "",
            "    // Fills the named entries in table order with getProc(name, data); companions are",
            "    // left as they are. Returns 0.",
            "    int initDispatchByName(void* (*getProc)(const char* name, void* data), void* data);",
            "",
            "    // The entry at `position` (0 to kEntryCount - 1) as an untyped pointer, null for",
            "    // any other position; and storing one there (ignored for any other position).",
            "    void* entry(uint32_t position) const;",
            "    void setEntry(uint32_t position, void* proc);", ""]
    for member, _, _ in entries:
        out.append("    %s %s = &%s_stubs::%s;" % (gl_proc_type(member), member, api, member))
    out += ["};", "",
            "// How the decoder reaches a command's entries.",
            "enum class %s_target : uint8_t {" % api,
            "    plain,      // the named entry, with the command's GL signature",
            "    companion,  // the companion entry behind the named one, decoder object first",
            "    own,        // the named entry, which the decoder object's handler replaces",
            "    ownEntry,   // the named entry, decoder object first, with no handler",
            "    redirect,   // the handler of another command (`served`)",
            "};", "",
            "struct %s_command_info {" % api,
            "    const char* name;         // the command's name: its entry's lookup name",
            "    uint16_t position;        // of its named entry; a companion sits at position + 1",
            "    %s_target target;" % api,
            "    bool sized;               // the entry also gets a byte count: fill it with the",
            "                              // translator's <name>WithDataSize form",
            "    bool refused;             // the decoder refuses the command's packets",
            "    int16_t served;           // for redirect: the command whose handler is called",
            "};", "",
            "// One row per command, in opcode order (row i serves opcode kFirstOpcode + i).",
            "extern const %s_command_info %s_commands[%d];" % (api, api, len(cmds)), ""]
    return "\n".join(out)


def gen_gl_server_source(api, cmds):
    entries = list(gl_entries(cmds))
    index = {c.name: i for i, c in enumerate(cmds)}
    targets = {"plain": "plain", "companion": "companion", "own": "own", "own-entry": "ownEntry",
               "redirect": "redirect"}
    out = ["void %s_unimplemented_entry() {" % api,
           '    std::fputs("Called unimplemented GLES API\\n", stderr);',
           "}", "",
           "const %s_command_info %s_commands[%d] = {" % (api, api, len(cmds))]
    for cmd in cmds:
        sized = any("sized" in f.rules for f in cmd.fields)
        out.append('    {"%s", %d, %s_target::%s, %s, %s, %d},'
                   % (cmd.name, cmd.position, api, targets[cmd.target],
                      "true" if sized else "false", "true" if "refuse" in cmd.flags else "false",
                      index[cmd.redirect] if cmd.redirect else -1))
    out += ["};", "",
            "void* %s_server_context_t::entry(uint32_t position) const {" % api,
            "    switch (position) {"]
    for i, (member, _, _) in enumerate(entries):
        out.append("    case %d: return reinterpret_cast<void*>(%s);" % (i, member))
    out += ["    default: return nullptr;", "    }", "}", "",
            "void %s_server_context_t::setEntry(uint32_t position, void* proc) {" % api,
            "    switch (position) {"]
    for i, (member, _, _) in enumerate(entries):
        out.append("    case %d: %s = reinterpret_cast<%s>(proc); break;"
                   % (i, member, gl_proc_type(member)))
    out += ["    default: break;", "    }", "}", ""]
    return out


def gl_rule_value(cmd, text):
    """A C expression, in 64 bits, of a rule value 'arg' or 'arg*K'."""
    arg, unit = rule_arg(cmd, text)
    expr = "static_cast<int64_t>(%s)" % arg
    return expr if unit == 1 else "%s * %d" % (expr, unit)


def gl_count(f):
    return "%s_in.count" % f.name if f.kind == "in" else "%s_count" % f.name


def gl_checks(cmd, f):
    """(condition that refuses the command, reason) of a pointer's rules."""
    count = gl_count(f)
    exempt = "%s != 0 && " % count if "orempty" in f.rules else ""
    nullable = "%s != 0 && " % count if "null" in f.rules else ""
    checks = []
    if "fixed" in f.rules:
        checks.append(("%s%s < %su" % (nullable, count, f.rules["fixed"]),
                       "%s holds fewer than %s bytes" % (f.name, f.rules["fixed"])))
    if "len" in f.rules:
        checks.append(("%sstatic_cast<int64_t>(%s) < %s"
                       % (exempt, count, gl_rule_value(cmd, f.rules["len"])),
                       "%s holds fewer bytes than %s" % (f.name, f.rules["len"])))
    if "cstr" in f.rules:
        checks.append(("!hasTerminator(%s_in)" % f.name, "%s has no terminating zero" % f.name))
    if "indices" in f.rules:
        n, t = f.rules["indices"].split("/")
        checks.append(("static_cast<int64_t>(%s) < static_cast<int64_t>(%s) * indexBytes(%s)"
                       % (count, n, t), "%s holds fewer than %s indices" % (f.name, n)))
    return checks


def gl_read(f):
    width, read, convert = decoder_data.GL_SCALARS[f.kind]
    value = "args.%s()" % read
    return convert % value if convert else value


def gen_gl_case(api, cmd, by_name):
    ctx = gl_names(api)["decoder"]
    q = '"%s"' % cmd.name
    L = []
    a = L.append
    case_head(a, cmd)
    clamped = {rule_arg(cmd, f.rules["clamp"])[0] for f in cmd.fields if "clamp" in f.rules}
    refused = "refuse" in cmd.flags
    for f in cmd.fields:
        if refused and f.kind != "out":
            a("        static_cast<void>(%s);" % ("args.in()" if f.kind == "in" else gl_read(f)))
        elif f.kind == "in":
            a("        const PacketReader::In %s_in = args.in();" % f.name)
        elif f.kind == "out":
            a("        const uint32_t %s_count = args.outCount();" % f.name)
        else:
            const = "" if f.name in clamped else "const "
            a("        %s%s %s = %s;" % (const, f.ctype, f.name, gl_read(f)))
    case_finish(a, ctx, q)
    case_checksum(a, ctx, cmd)
    if refused:
        a('        argumentFault(%s, "guest pointer arrays are not accepted");' % q)
    else:
        a("        bool refused = false;")
        for f in cmd.fields:
            if f.is_pointer:
                for cond, why in gl_checks(cmd, f):
                    case_refusal(a, q, cond, why)
        for f in cmd.fields:
            if f.kind != "in":
                continue
            if "scratch" in f.rules:
                a("        ScratchView %s_view;" % f.name)
                view = "static_cast<%s>(%s_view.view(%s_in.bytes, %s_in.count))" \
                    % (f.ctype, f.name, f.name, f.name)
                if f.null_when_empty:
                    view = "%s_in.count == 0 ? nullptr : %s" % (f.name, view)
                a("        %s %s = %s;" % (f.ctype, f.name, view))
            else:
                a("        InputView %s_view;" % f.name)
                a("        %s %s = static_cast<%s>(%s_view.view(%s_in, %s));"
                  % (f.ctype, f.name, f.ctype, f.name, f.name,
                     "true" if f.null_when_empty else "false"))
            L += view_failed_lines(ctx, q, f)
    if cmd.has_reply:
        case_reply_begin(a, ctx, q, cmd, cmd.result_bytes)
        if refused:
            a("        reply.finish(checksum);")
    if refused:
        a("        return true;")
        a("    }")
        return L
    if cmd.outputs:
        a("        uint64_t outputOffset = 0;")
    for f in cmd.outputs:
        if "scratch" in f.rules:
            a("        unsigned char* %s_reply = reply.output(outputOffset);" % f.name)
            a("        ScratchView %s_view;" % f.name)
            view = "static_cast<%s>(%s_view.view(nullptr, %s_count))" % (f.ctype, f.name, f.name)
            if f.null_when_empty:
                view = "%s_count == 0 ? nullptr : %s" % (f.name, view)
            a("        %s %s = %s;" % (f.ctype, f.name, view))
        else:
            a("        OutputView %s_view;" % f.name)
            a("        %s %s = static_cast<%s>(%s_view.view(reply.output(outputOffset), %s_count, %s));"
              % (f.ctype, f.name, f.ctype, f.name, f.name,
                 "true" if f.null_when_empty else "false"))
        L += view_failed_lines(ctx, q, f)
        a("        outputOffset += %s_count;" % f.name)
    for f in cmd.fields:
        if "clamp" in f.rules:
            arg, unit = rule_arg(cmd, f.rules["clamp"])
            area = "%s_view.size()" % f.name if "scratch" in f.rules else gl_count(f)
            a("        %s = static_cast<%s>(clampToArea(%s, %s, %d));"
              % (arg, cmd.field(arg).ctype, arg, area, unit))
    call_args = [f.name for f in cmd.fields]
    call_args += ["static_cast<GLsizei>(%s)" % gl_count(f) for f in cmd.fields
                  if "sized" in f.rules]
    if cmd.target == "companion":
        member = cmd.name + "_dec"
    elif cmd.target == "redirect":
        member = cmd.redirect
    else:
        member = cmd.name
    if cmd.takes_decoder:
        call_args.insert(0, "this")
    call = "this->%s(%s)" % (member, ", ".join(call_args))
    if cmd.reply_result:
        a("        %s result = {};" % cmd.result)
        a("        if (!refused) result = %s;" % call)
    elif cmd.result == "ptr":
        a("        if (!refused) static_cast<void>(%s);" % call)
    else:
        a("        if (!refused) %s;" % call)
    for f in cmd.outputs:
        if "scratch" in f.rules:
            a("        %s_view.copyTo(%s_reply, %s_count);" % (f.name, f.name, f.name))
        else:
            a("        %s_view.copyBack();" % f.name)
    if cmd.reply_result == "GLsync":
        a("        const uint64_t wireResult = reinterpret_cast<uintptr_t>(result);")
        a("        reply.putResult(&wireResult);")
    elif cmd.reply_result:
        a("        reply.putResult(&result);")
    return case_end(L, cmd)


def gen_gl_decoder_header(head, api, prefix, cmds):
    return gen_decoder_header(head, api, prefix, cmds).replace(
        "// the bytes consumed: it stops",
        "// the bytes consumed (the checksum size is read once per call): it stops")


def gen_gl_decoder_source(head, api, prefix, cmds):
    n = gl_names(api)
    by_name = {c.name: c for c in cmds}
    out = [head, '#include "%s/%s_dec.h"' % (prefix, api), "",
           "#include <cstdio>", "",
           '#include "base/Tracing.h"',
           '#include "stream-servers/decoders/DecoderFrame.h"', "",
           "using namespace nimbrel::decoders;", ""]
    out += gen_gl_server_source(api, cmds)
    out += decode_loop(n["decoder"], "%s_commands[opcode - kFirstOpcode].name" % api,
                       per_packet_checksum=False)
    for cmd in cmds:
        out += gen_gl_case(api, cmd, by_name)
    out += ["    default:", "        return false;", "    }", "}", ""]
    return "\n".join(out)


# ---- GLES test tables ------------------------------------------------------------------------

def gl_bound_exprs(cmd, f):
    """C expressions (size_t) of how many bytes an entry may touch through pointer `f`."""
    exprs = []
    if "fixed" in f.rules:
        exprs.append("size_t{%s}" % f.rules["fixed"])
    for key in ("len", "clamp"):
        if key in f.rules:
            arg, unit = rule_arg(cmd, f.rules[key])
            exprs.append("(%s > 0 ? static_cast<size_t>(%s) * %d : 0)" % (arg, arg, unit))
    if "sized" in f.rules:
        exprs.append("static_cast<size_t>(%sBytes)" % f.name)
    if "scratch" in f.rules:
        exprs.append("size_t{%d}" % GL_SCRATCH_BYTES)
    if "indices" in f.rules:
        n, t = f.rules["indices"].split("/")
        exprs.append("(%s > 0 ? static_cast<size_t>(%s * nimbrel::decoders::indexBytes(%s)) : 0)"
                     % (n, n, t))
    if "cstr" in f.rules:
        exprs.append("std::strlen(static_cast<const char*>(static_cast<const void*>(%s))) + 1"
                     % f.name)
    return exprs


def gen_gl_test_header(head, api, prefix, cmds):
    cap = api[0].upper() + api[1:]
    return "\n".join([
        head, "#pragma once", "", "#include <cstdint>", "#include <vector>", "",
        '#include "%s/%s_server_context.h"' % (prefix, api), "",
        "namespace nimbrel::testing {", "",
        "// One call that a recording entry received.",
        "struct %sCall {" % cap,
        "    uint32_t opcode;",
        "    bool companion;                 // the companion entry was called",
        "    const void* self;               // the decoder object, for entries that take it",
        "    std::vector<uint64_t> scalars;  // bit patterns, widened to 64 bits, in order",
        "    std::vector<bool> nullPointers; // per pointer argument, in order",
        "    bool pointersAligned = true;    // every non-null pointer is 8-byte aligned",
        "    // Per input pointer: the bytes the command's rules let the entry read.",
        "    std::vector<std::vector<unsigned char>> inputs;",
        "    std::vector<uint64_t> byteCounts;  // the counts of entries that get them",
        "};", "",
        "struct %sRecording {" % cap,
        "    std::vector<%sCall> calls;" % cap,
        "};", "",
        "// Fills every entry with one that records its call into `recording`, reads every input",
        "// byte and writes every output byte that the command's rules allow (output byte i is",
        "// (opcode + i) & 0xff), and returns opcode - %d + 1." % cmds[0].opcode,
        "void install%sRecordingTable(%s_server_context_t* table, %sRecording* recording);"
        % (cap, api, cap), "",
        "// Fills every entry with one that does nothing and returns zero.",
        "void install%sNoopTable(%s_server_context_t* table);" % (cap, api), "",
        "}  // namespace nimbrel::testing", ""] + gl_entry_lists(api, cmds))


def gl_entry_lists(api, cmds):
    """X-macro lists of the named entries with a GL signature: as it stands, and with a
    trailing byte count (the WithDataSize forms)."""
    sized = [c.name for c in cmds if any("sized" in f.rules for f in c.fields)]
    plain = [c.name for c in cmds if c.target in ("plain", "companion") and c.name not in sized]
    out = []
    for title, macro, names_ in (("with the GL signature", "PLAIN", plain),
                                 ("with the GL signature and a byte count", "SIZED", sized)):
        out.append("// The named entries %s." % title)
        out.append("#define %s_%s_ENTRIES(X) \\" % (api.upper(), macro))
        out += ["    X(%s) \\" % n for n in names_]
        out += ["", ""]
    return out


def gen_gl_test_source(head, api, prefix, cmds):
    cap = api[0].upper() + api[1:]
    entries = list(gl_entries(cmds))
    out = [head, '#include "%s/%s_test_tables.h"' % (prefix, api), "",
           "#include <algorithm>", "#include <cstring>", "#include <type_traits>", "",
           '#include "stream-servers/decoders/DecoderFrame.h"', "",
           "namespace nimbrel::testing {", "namespace {", "",
           "%sRecording* sRecording = nullptr;" % cap, "",
           "template <typename T>",
           "uint64_t bits(T value) {",
           "    if constexpr (std::is_pointer_v<T>) {",
           "        return reinterpret_cast<uintptr_t>(value);",
           "    } else {",
           "        uint64_t out = 0;",
           "        std::memcpy(&out, &value, sizeof(T));",
           "        return out;",
           "    }",
           "}", "",
           "void notePointer(%sCall& call, const void* p) {" % cap,
           "    call.nullPointers.push_back(p == nullptr);",
           "    if (p && reinterpret_cast<uintptr_t>(p) % 8 != 0) call.pointersAligned = false;",
           "}", "",
           "void fill(void* area, size_t n, uint32_t opcode) {",
           "    unsigned char* bytes = static_cast<unsigned char*>(area);",
           "    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((opcode + i) & 0xff);",
           "}", ""]
    for member, cmd, self_first in entries:
        params = gl_entry_params(cmd, self_first)
        ret = gl_result_ctype(cmd)
        out.append("%s record_%s(%s) {" % (ret, member, ", ".join("%s %s" % p for p in params)))
        out.append("    %sCall call{%d, %s, %s, {}, {}, true, {}, {}};"
                   % (cap, cmd.opcode, "true" if member.endswith("_dec") else "false",
                      "self" if self_first else "nullptr"))
        for f in cmd.fields:
            if not f.is_pointer:
                out.append("    call.scalars.push_back(bits(%s));" % f.name)
        for f in cmd.fields:
            if "sized" in f.rules:
                out.append("    call.byteCounts.push_back(static_cast<uint64_t>(%sBytes));" % f.name)
        for f in cmd.fields:
            if not f.is_pointer:
                continue
            out.append("    notePointer(call, %s);" % f.name)
            exprs = gl_bound_exprs(cmd, f) if "refuse" not in cmd.flags else []
            n = "0"
            for e in exprs:
                n = e if n == "0" else "std::max<size_t>(%s, %s)" % (n, e)
            if f.kind == "in":
                out.append("    {")
                out.append("        const unsigned char* p = static_cast<const unsigned char*>("
                           "static_cast<const void*>(%s));" % f.name)
                out.append("        call.inputs.emplace_back(p, p + (p ? %s : 0));" % n)
                out.append("    }")
            else:
                out.append("    if (%s) fill(%s, %s, %d);" % (f.name, f.name, n, cmd.opcode))
        out.append("    sRecording->calls.push_back(std::move(call));")
        if cmd.result == "ptr":
            out.append("    return nullptr;")
        elif cmd.result == "GLsync":
            out.append("    return reinterpret_cast<GLsync>(uintptr_t{%d});"
                       % (cmd.opcode - cmds[0].opcode + 1))
        elif cmd.result:
            out.append("    return static_cast<%s>(%d);" % (cmd.result, cmd.opcode - cmds[0].opcode + 1))
        out.append("}")
        out.append("")
        names = ", ".join(t for t, _ in params)
        out.append("%s noop_%s(%s) {%s}" % (ret, member, names,
                                              " return {}; " if cmd.result else ""))
        out.append("")
    out += ["}  // namespace", "",
            "void install%sRecordingTable(%s_server_context_t* table, %sRecording* recording) {"
            % (cap, api, cap),
            "    sRecording = recording;"]
    out += ["    table->%s = &record_%s;" % (m, m) for m, _, _ in entries]
    out += ["}", "", "void install%sNoopTable(%s_server_context_t* table) {" % (cap, api)]
    out += ["    table->%s = &noop_%s;" % (m, m) for m, _, _ in entries]
    out += ["}", "", "}  // namespace nimbrel::testing", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--api", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--emit", choices=("decoder", "encoder"), required=True,
                    help="for the GLES tables, encoder emits the test tables")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--include-prefix", required=True)
    args = ap.parse_args()
    head = emit.banner(os.path.basename(__file__), [os.path.basename(args.data)])
    api, prefix = args.api, args.include_prefix
    files = {}
    if api.startswith("gles"):
        cmds = decoder_data.read_gl_commands(args.data)
        if args.emit == "decoder":
            files["%s_server_context.h" % api] = gen_gl_server_header(head, api, cmds)
            files["%s_dec.h" % api] = gen_gl_decoder_header(head, api, prefix, cmds)
            files["%s_dec.cpp" % api] = gen_gl_decoder_source(head, api, prefix, cmds)
        else:
            files["%s_test_tables.h" % api] = gen_gl_test_header(head, api, prefix, cmds)
            files["%s_test_tables.cpp" % api] = gen_gl_test_source(head, api, prefix, cmds)
    else:
        cmds = decoder_data.read_commands(args.data)
        if args.emit == "decoder":
            files["%s_server_context.h" % api] = gen_server_header(head, api, cmds)
            files["%s_dec.h" % api] = gen_decoder_header(head, api, prefix, cmds)
            files["%s_dec.cpp" % api] = gen_decoder_source(head, api, prefix, cmds)
        else:
            files["%s_enc.h" % api] = gen_encoder_header(head, api, prefix, cmds)
            files["%s_enc.cpp" % api] = gen_encoder_source(head, api, prefix, cmds)
    for name, text in files.items():
        emit.write_file(os.path.join(args.out_dir, name), text)


if __name__ == "__main__":
    main()
