#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/.

Run from anywhere; the seeds are checked in, so this is only needed after a format change.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def le32(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def be32(*values):
    return b"".join(struct.pack(">I", v) for v in values)


def be64(value):
    return struct.pack(">Q", value)


def packet(opcode, size, reply=0):
    """A fake decoder packet: {u32 opcode, u32 size, payload}; a payload word asks for a reply."""
    body = le32(opcode, size)
    if size >= 12:
        body += le32(reply)
    return body + bytes(max(0, size - len(body)))


def writes(*chunks):
    """render_channel writes: each a length byte and its bytes."""
    out = b""
    for chunk in chunks:
        assert len(chunk) < 256
        out += bytes([len(chunk)]) + chunk
    return out


def save_buffer(data):
    return be32(len(data)) + data


def write(target, name, data):
    directory = os.path.join(HERE, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


HANDSHAKE = bytes(4)
RC, GLES1, GLES2, VK = 10000, 1024, 2048, 20000


def rc_extensions(size):
    """renderControl rcGetHostExtensionsString asking for `size` bytes, without checksum."""
    return le32(10069, 16, size, size)


def rc_set_puid(puid):
    return le32(10033, 16) + struct.pack("<Q", puid)


def rc_select_checksum(version):
    return le32(10028, 16, version, 0)


# render_channel: configuration byte, then writes.
write("render_channel", "gles_and_rc", bytes([0]) + writes(
    HANDSHAKE, rc_extensions(5), packet(GLES2, 20, 3) + packet(GLES1, 12, 2)))
gles1 = packet(GLES1, 40, 6)
write("render_channel", "split_packet_snapshot", bytes([4]) + writes(
    HANDSHAKE + gles1[:10], gles1[10:30], gles1[30:], rc_extensions(1)))
write("render_channel", "vulkan_with_process", bytes([1 | 8]) + writes(
    HANDSHAKE, rc_set_puid(1), packet(VK, 12, 4), packet(VK, 8)))
write("render_channel", "checksum_selected", bytes([0]) + writes(
    HANDSHAKE, rc_select_checksum(1), packet(GLES2, 12, 4)))
write("render_channel", "bad_size", bytes([2]) + writes(HANDSHAKE, le32(RC, 4)))
write("render_channel", "unknown_opcode", bytes([0]) + writes(HANDSHAKE, packet(7, 8)))


# render_channel_load: a whole channel snapshot.
def queue(buffers, closed=False):
    if closed:
        return b"\x01"
    return b"\x00" + be32(len(buffers)) + b"".join(save_buffer(b) for b in buffers)


def gl_record(current=(0, 0, 0), contexts=(), surfaces=(), reserved=0):
    """A render thread's GL record: current handles, the two handle sets, reserved, 0."""
    return (be32(*current) + be32(len(contexts), *contexts) + be32(len(surfaces), *surfaces) +
            be64(reserved) + be64(0))


def thread_record(read_buffer, pending_read=b"", write_buffer=bytes(512), gl=True):
    inner = be32(0x20000, len(read_buffer)) + read_buffer             # read buffer
    inner += be32(512, 512) + b"\x00"                                # output buffer state
    inner += save_buffer(pending_read) + save_buffer(write_buffer)   # channel stream
    inner += b"\x01" + be32(11, 22, 33)                              # checksum
    if gl:
        inner += gl_record()                                         # GL part, nothing current
    return b"\x01" + be32(len(inner)) + inner


partial = packet(GLES2, 40, 6)
write("render_channel_load", "partial_packet_and_queue",
      queue([partial[20:]]) + queue([bytes([1, 2, 3, 4, 5])]) + be32(3, 1) +
      thread_record(rc_extensions(2) + partial[:20]))
write("render_channel_load", "closed_queues", queue([], True) + queue([], True) + be32(4, 0) +
      b"\x00")
write("render_channel_load", "pending_channel_read",
      queue([]) + queue([]) + be32(2, 0) + thread_record(b"", packet(GLES1, 16, 3)))

# read_buffer: a script of operations; the provider reads arguments from the end, so these are
# only starting points for the mutator.
write("read_buffer", "fill_consume", bytes(range(64)) * 4)
write("read_buffer", "ones", b"\x01" * 200)

# snapshot_load: selector byte, then the stream.
write("snapshot_load", "strings_varints",
      b"\x00" + b"\x00" + save_buffer(b"hello") + b"\x01" + b"\x96\x01" + b"\x02" + b"\x03" +
      b"\x03" + be64(5) + be32(0) + b"\x04\x08" + save_buffer(b"abc") + b"\x05" +
      save_buffer(b"x" * 20))
write("snapshot_load", "string_array", b"\x01" + be32(2) + save_buffer(b"one") +
      save_buffer(b"two"))
inner = b"\x01\x02\x03"
write("snapshot_load", "mem_stream", b"\x02" + save_buffer(inner))


def texture_record(global_name=7, params=((0x2801, 0x2601),)):
    body = be32(2)                                     # TEXTURE_DATA
    body += be32(0x0DE1, 4, 4, 1, 0, 0x1908, 0x1908, 0x1401, 0)
    body += b"\x01\x01\x00\x00" + be32(0)
    body += struct.pack("<4i", 0, 0, 4, 4)
    body += be32(1, 0, global_name, len(params))
    for pname, value in params:
        body += be32(pname, value)
    return body


def buffer_record(data=b"\x10\x20\x30\x40"):
    return be32(3, len(data), 0x88E4) + data + b"\x01"


write("snapshot_load", "texture", b"\x03" + texture_record())
write("snapshot_load", "buffer", b"\x04" + buffer_record())
pointer = be32(3, 0x1406, 12) + b"\x01\x00\x02" + be32(0) + save_buffer(bytes(24))
pointer += be32(0) + b"\x00" + be32(0, 0, 0, 2) + struct.pack("<2I", 1, 2)
write("snapshot_load", "client_array_pointer", b"\x05" + pointer)
write("snapshot_load", "texture_name_space", b"\x06" + be32(2) + be64(1) + texture_record() +
      be64(2) + texture_record(0))
write("snapshot_load", "buffer_name_space", b"\x07" + be32(1) + be64(5) + buffer_record())
write("snapshot_load", "share_group", b"\x08" + be32(0) + be32(1) + be64(3) + buffer_record() +
      be32(1) + be64(4) + texture_record() + be32(0) * 7)


def transform_feedback_record(bindings=((0, 0, 0, 0, 0, 0), (5, 0, 64, 0, 0, 1),
                                        (0, 0, 0, 0, 0, 0), (6, 16, 32, 0, 0, 0))):
    body = be32(7, len(bindings))                      # TRANSFORM_FEEDBACK_DATA
    for buffer, offset, size, stride, divisor, whole in bindings:
        body += be32(buffer, offset, size, stride, divisor) + bytes([whole])
    return body


write("snapshot_load", "transform_feedback", b"\x0d" + transform_feedback_record())
write("snapshot_load", "transform_feedback_name_space", b"\x0e" + be32(2) + be64(0) +
      transform_feedback_record() + be64(3) + transform_feedback_record(()))
# GLES 2/3 context records: one saved before init, and an initialised GLES 3.0 context with one
# vertex array, a viewport, an enable, one blend state, a pixel-store entry and two units.
def le_floats(*values):
    return b"".join(struct.pack("<f", v) for v in values)


ATTRIB = be32(4, 0x1406, 0) + b"\x00\x00\x01" + be32(0) + be32(0) + b"\x00" + be32(0, 0, 0, 0)
GLES2_PART = le_floats(0, 0, 0, 1) + b"\x01" + be32(0) + b"\x00" + be32(0) + be32(0) + be32(0)
write("snapshot_load", "context_before_init", b"\x0f" + b"\x00" + be32(2, 0) + be32(0) +
      GLES2_PART)
vao = be32(0) + ATTRIB * 16 + be64(0) + be32(0) + b"\x00\x01"
blend = b"\x00\x00\x00\x00" + be32(0)[:0] + struct.pack("<6I", 0x8006, 0x8006, 1, 0, 1, 0) + \
    b"\x01\x01\x01\x01"
stencil = struct.pack("<7I", 0x207, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0x1E00, 0x1E00, 0x1E00) * 2
context = b"\x01" + be32(3, 0) + be32(0) + be32(1) + be32(0) + vao + be32(0) + be32(0) * 11
context += be32(0) * 4 + b"\x01" + be32(0, 0, 16, 16) + le_floats(0, 0) + b"\x00" + be32(0) * 4
context += be32(1) + be32(0x0B71) + b"\x01" + be32(1) + blend + be32(1) + be32(0x0CF5, 4)
context += be32(0x405, 0x901, 0x201) + b"\x01" + le_floats(0, 1, 1, 1) + b"\x00" + stencil
context += le_floats(0, 0, 0, 0, 1) + be32(0) + be32(0) + be32(2) + be32(0) + bytes(96)
context += be32(0, 0, 0, 0, 0, 0x8CE0, 0x8CE0) + be32(0) + GLES2_PART
write("snapshot_load", "context_initialised", b"\x0f" + context)

# GLES 1.x context records: the fixed-function part after the base record, saved before init
# and initialised (the base then holds vertex array 0 with the five fixed-function arrays).
IDENTITY = le_floats(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)


def typed(kind, payload):
    return struct.pack("<I", kind) + payload + bytes(16 - len(payload))


def gles1_part(initialised):
    body = (be32(1) + IDENTITY) * 2 + be32(4) + (be32(1) + IDENTITY) * 4
    env = be32(0x2200) + typed(0x1404, struct.pack("<i", 0x2100))      # GL_TEXTURE_ENV_MODE
    env += be32(0x2201) + typed(0x1406, le_floats(0, 0, 0, 0))         # GL_TEXTURE_ENV_COLOR
    body += be32(4) + (be32(2) + env) * 4 + be32(4) + be32(0) * 4 + be32(0)
    if initialised:
        body += be32(0x1D01) + typed(0x1401, b"\xff\xff\xff\xff")
        body += typed(0x1406, le_floats(0, 0, 1)) + be32(4) + ATTRIB * 4
    body += be32(4) + le_floats(0, 0, 0, 1) * 4
    body += be32(1) + le_floats(0.2, 0.2, 0.2, 1, 0.8, 0.8, 0.8, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0)
    body += be32(1) + le_floats(0.2, 0.2, 0.2, 1) + bytes(4)
    light = le_floats(0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, -1, 0, 180, 1, 0, 0)
    body += be32(8) + light * 8
    body += be32(1) + struct.pack("<I", 0x0800) + le_floats(1, 0, 1, 0, 0, 0, 0)
    return body


write("snapshot_load", "gles1_context_before_init",
      b"\x13" + b"\x00" + be32(1, 1) + be32(0) + gles1_part(False))
arrays = be64(1) + be32(5) + b"".join(be32(key) + ATTRIB
                                     for key in (0x8074, 0x8075, 0x8076, 0x8078, 0x8B9C))
gles1_vao = be32(0) + ATTRIB * 16 + arrays + be32(0) + b"\x00\x01"
gles1_context = context[:1] + be32(1, 1) + context[9:9 + 12] + gles1_vao
gles1_context += context[9 + 12 + len(vao):-len(GLES2_PART)]
write("snapshot_load", "gles1_context_initialised", b"\x13" + gles1_context + gles1_part(True))

# A texture's snapshot record: 4 x 4 RGBA, one level, two parameters; and a never-bound one.
texture = be32(0x0DE1, 4, 4, 0, 0x1908, 0x1908, 0x1401, 0, 0, 0) + be32(4, 4, 64) + bytes(64)
texture += be32(2) + be32(0x2801, 0x2600) + be32(0x2802, 0x2600)
write("snapshot_load", "saveable_texture", b"\x10" + texture)
write("snapshot_load", "saveable_texture_cube",
      b"\x10" + be32(0x8513, 1, 1, 0, 0x1908, 0x1908, 0x1401, 0, 0, 0) +
      (be32(1, 1, 4) + bytes(4)) * 6 + be32(0))
write("snapshot_load", "saveable_texture_never_bound", b"\x10" + bytes(40))

# The global name space's list of saved textures.
write("snapshot_load", "saved_texture_list", b"\x11" + be32(3, 7, 9, 7))


# Shader cache images: entries (K, V, key, value, padding) and the CRC-32 of the rest.
def cache_image(entries):
    body = struct.pack("<QII", len(entries), 0, 0)
    for key, value in entries:
        entry = struct.pack("<II", len(key), len(value)) + key + value
        body += entry + bytes(-len(entry) % 4)
    return body + struct.pack("<I", zlib.crc32(body))


write("snapshot_load", "shader_cache", b"\x12" + cache_image([(b"abc", b"vwxyz!"),
                                                              (b"k2", b"second")]))
write("snapshot_load", "shader_cache_empty", b"\x12" + cache_image([]))

# The EGL image block: the saved-texture list, then (handle, texture name) pairs; and the EGL
# config record (an id the display has, and one it lacks).
write("snapshot_load", "egl_image_block", b"\x16" + be32(2, 7, 9) + be32(3, 1, 7, 2, 9, 5, 7))
write("snapshot_load", "egl_image_block_empty", b"\x16" + be32(0, 0))
write("snapshot_load", "egl_config", b"\x17" + be32(2))
write("snapshot_load", "egl_config_unknown", b"\x17" + be32(987654))

# Records of the GL emulation as they are saved: a window surface (handle, colour buffer, read
# and draw contexts, width, height, config id), bound to context 1 or to nothing; a render
# thread's GL state, current on context 1 and surface 9, and with nothing current.
write("snapshot_load", "gl_window_surface", b"\x18" + be32(9, 0, 1, 1, 32, 16, 2))
write("snapshot_load", "gl_window_surface_unbound", b"\x18" + be32(9, 0, 0, 0, 4, 4, 2))
write("snapshot_load", "gl_thread_record", b"\x19" + gl_record((1, 9, 9), (1, 4), (9,)))
write("snapshot_load", "gl_thread_record_empty", b"\x19" + gl_record())

write("snapshot_load", "read_buffer", b"\x09" + be32(64, 3) + b"abc")
write("snapshot_load", "channel_stream", b"\x0a" + be32(512, 500, 0) + b"\x01" +
      save_buffer(b"pending") + save_buffer(bytes(512)))

# api_logger: operation bytes, lengths and packets.
write("api_logger", "records_and_capture",
      b"\x13" + b"\x00" + le32(10000, 12, 0) + le32(2048, 8) + b"\x14\x15" + b"\x01" +
      le32(3, 4000) + b"\x02")
write("api_logger", "bad_length", b"\x07" + le32(1, 3) + b"\x00" * 4)
# 3000 whole packets, every tenth past what a record keeps, as a run told every 1001 packets. The
# provider takes these values from the end: the operation, the ignored length, the count, one pick
# a packet, no bad last header, the cadence.
write("api_logger", "packet_run",
      bytes(reversed([0x08, 0, 0, 0x0B, 0xB8] + [250 if i % 10 == 0 else 5 for i in range(3000)] +
                     [0, 0x03, 0xE8])))

# texture_decoders: the provider reads the sizes from the end; the image comes first.
write("texture_decoders", "etc_block", bytes(range(8)) * 8 + bytes([4, 4, 8, 8, 2, 0]))
write("texture_decoders", "paletted", bytes(range(48)) + bytes([0, 4, 4, 8, 3, 2]))
write("texture_decoders", "rgtc", b"\xff\x00" + bytes(range(14)) + bytes([4, 4, 8, 5, 4, 1]))

# gl_sizes: operations and their values.
write("gl_sizes", "mixed", bytes(range(256)))
write("gl_sizes", "zeros", bytes(64))

# Address-space graphics. Saved forms are big-endian; script-driven targets get fixed
# pseudo-random scripts.
import random

FREE = 1 << 63


def sub_allocator(total, records, page=4096):
    """The saved form of a sub-allocator; records are (offset, size, allocated)."""
    out = be32(len(records), 32) + be64(total)
    allocated = 0
    for offset, size, taken in records:
        out += be64(offset) + be64(size if taken else size | FREE)
        allocated += 1 if taken else 0
    return out + be64(page) + be64(total) + be32(allocated)


def asg_block(size, dedicated, records, contents=None, offset=0):
    total = size if dedicated else 16 << 20
    data = contents if contents is not None else bytes(total)
    return (be32(1) + be64(offset) + be32(1 if dedicated else 0) + be64(size if dedicated else 0)
            + be32(1 if dedicated else 0) + be64(5) + sub_allocator(total, records)
            + be64(len(data)) + data)


def asg_allocation(block, offset, size, view):
    return be64(block) + be64(offset) + be64(size) + be32(1 if view else 0)


def asg_virtio_context(buffer_size=4096):
    return (be32(1, 1, 0, 0) + asg_allocation(0, 0, 12288, True)
            + asg_allocation(0, 12288, buffer_size, True)
            + asg_allocation(0, 0, 12288 + buffer_size, False)
            + be32(buffer_size, 262144, 0, 0, 1, 0, 0) + be32(0))


COMBINED = 12288 + 4096  # ring storage and a 4 KiB transfer buffer (the fuzzer's setting)
write("asg_load", "virtio_context", be64(0) + be64(0) + be64(1)
      + asg_block(COMBINED, True, [(0, COMBINED, True)]) + asg_virtio_context())
write("asg_load", "empty_slots", be64(2) + be64(1) + be64(0) + be32(0) * 3)
write("asg_load", "two_dedicated_blocks", be64(0) + be64(0) + be64(2)
      + asg_block(8192, True, [(0, 4096, False), (4096, 4096, True)], bytes(range(256)) * 32)
      + be32(0))
write("asg_load", "claims_without_contents", be64(0) + be64(0) + be64(64)
      + (be32(1) + be64(0) + be32(1) + be64(1 << 32) + be32(1) + be64(7)
         + sub_allocator(1 << 32, [(0, 1 << 32, False)]) + be64(0)) * 64)
write("asg_load", "cut_short", be64(4096) + be64(4096))


def asg_classic_context(ring_offset, buffer_offset, consumer, buffer_size=4096):
    return (be32(0, 1, 0, 0) + asg_allocation(0, ring_offset, 12288, False)
            + asg_allocation(0, buffer_offset, buffer_size, False) + asg_allocation(0, 0, 0, False)
            + be32(buffer_size, 262144, 0, 0, 1, 0, 0) + be32(consumer))


# Classic blocks that store only the start of their contents, and two contexts in them.
CLASSIC = 16 << 20
write("asg_load", "classic_partial_blocks", be64(1) + be64(1) + be64(0)
      + asg_block(0, False, [(0, 24576, True), (24576, CLASSIC - 24576, False)],
                  bytes(range(64)))
      + asg_block(0, False, [(0, 8192, True), (8192, CLASSIC - 8192, False)], b"", CLASSIC)
      + asg_classic_context(0, CLASSIC, 1) + asg_classic_context(12288, CLASSIC + 4096, 0))

write("sub_allocator_load", "three_records", bytes([12, 15]) + sub_allocator(
    65536, [(0, 16384, False), (16384, 8192, True), (24576, 40960, False)]) + bytes(range(64)))
write("sub_allocator_load", "one_free_piece", bytes([12, 3]) + sub_allocator(
    16384, [(0, 16384, False)]) + bytes(32))
write("sub_allocator_load", "huge_count", bytes([12, 0]) + be32(1 << 24, 1 << 24) + be64(4096)
      + be64(0) + be64(4096 | FREE))

rng = random.Random(1234)
for target in ("ring_stream", "shared_ring", "asg_ping"):
    for n, length in enumerate((64, 512, 4096)):
        write(target, "script_%d" % n, bytes(rng.randrange(256) for _ in range(length)))


# rendercontrol_decoder: configuration byte (bit 0 checksum, bit 1 failing replies), then the
# guest bytes: the hand-written packets of the decoder's tests.
def u64(value):
    return struct.pack("<Q", value)


make_current = le32(10017, 20, 7, 8, 9)
wait_sync = le32(10030, 28) + u64(0x1122334455667788) + le32(5) + u64(1000)
dma = le32(10034, 48, 3, 0, 0, 4, 4, 0x1908, 0x1401) + u64(0x40010) + le32(4096)
choose = le32(10006, 32, 8, 0x3024, 0x3038, 8, 0, 0)
metadata = le32(10068, 38, 13) + b"process_name\0" + le32(5) + b"demo\0" + le32(5)
write("rendercontrol_decoder", "golden_packets", bytes([0]) + make_current + wait_sync + dma +
      choose + metadata + le32(10000, 8))
write("rendercontrol_decoder", "checksum_version", bytes([1]) + le32(10000, 16, 0x10000000, 0) +
      le32(10017, 28, 1, 2, 3, 0x28000000, 1))
write("rendercontrol_decoder", "outputs", bytes([0]) + le32(10043, 28, 1, 4, 4, 4, 4) +
      le32(10029, 32, 0, 4, 0, 0, 0, 8, 8) + le32(10003, 20, 0x1f03, 8, 100))
write("rendercontrol_decoder", "failing_stream", bytes([2]) + le32(10018, 12, 1) + le32(10000, 8))
# Encoded mode (configuration bit 2): one byte per packet, b: command b % 70, refused as b / 70
# says (1 one byte short, 2 a wrong checksum, 3 no room for the reply); rcSelectChecksumHelper
# (28) is followed by its version; 0xff ends the list before raw guest bytes.
def rc_picks(variants):
    picks = b""
    for v in variants:
        for i in range(70):
            b = 70 * v + i
            if b < 0xFF:
                picks += bytes([b, 0] if i == 28 else [b])
    return picks


write("rendercontrol_decoder", "every_command", bytes([4]) + rc_picks([0, 1, 3]))
write("rendercontrol_decoder", "every_command_checksum", bytes([5]) + rc_picks([0, 1, 2, 3]))
write("rendercontrol_decoder", "checksum_selected", bytes([4, 28, 1]) +
      bytes(i for i in range(70) if i != 28) + bytes([0xFF]) + le32(10000, 8))
# Every command with all its fields zero (counts 0), in packets longer than their fields.
write("rendercontrol_decoder", "every_command_zeros",
      bytes([0]) + b"".join(le32(10000 + i, 72) + bytes(64) for i in range(70) if i != 28))
# The GLES decoders' encoded mode draws commands and fields from the bytes after the first.
gles_picks = bytes((i * 73 + 11) & 0xFF for i in range(600))
for api in ("gles1", "gles2"):
    write(api + "_decoder", "encoded", bytes([4]) + gles_picks)
    write(api + "_decoder", "encoded_checksum", bytes([5]) + gles_picks)


# gles1_decoder: the same configuration byte, then the hand-written packets of the decoder's
# tests, and a drawing stream.
def f32(*values):
    return b"".join(struct.pack("<f", v) for v in values)


def gl_data(opcode, head, data, datalen):
    """A packet with scalar fields, an in-buffer and a trailing data length."""
    body = le32(*head) + le32(len(data)) + data + le32(datalen)
    return le32(opcode, 8 + len(body)) + body


gles1_golden = (le32(1086, 9) + b"\x01" + le32(1145, 13) + f32(0.5) + b"\x01" +
                le32(1189, 18) + struct.pack("<5h", 1, -2, 3, 4, 5) +
                le32(1032, 32) + f32(-1, 1, -2, 2, 3, 4) + le32(1069, 12, 0x4000) +
                le32(1262, 16, 64, 64) + le32(1067, 27, 0x8892, 3, 3) + b"\x07\x08\x09" +
                le32(0x88e4) + le32(1067, 24, 0x8892, 0xffffffff, 0, 0x88e4) +
                le32(1111, 12, 0x1f01) + le32(1110, 24, 0x808e, 8) + bytes(8) +
                le32(1291, 24, 2, 8) + b"abcdefgh" + le32(1104, 16, 2, 8) +
                le32(1084, 24, 2, 8, 3, 7) + le32(1185, 8))
write("gles1_decoder", "golden_packets", bytes([0]) + gles1_golden)
write("gles1_decoder", "checksum_version", bytes([1]) + gles1_golden)
write("gles1_decoder", "failing_stream", bytes([2]) + gles1_golden)
triangle = f32(-1, -1, 0, 1, -1, 0, 0, 1, 0)
write("gles1_decoder", "draw_stream", bytes([0]) +
      le32(1025, 24) + f32(0, 0, 0, 1) + le32(1069, 12, 0x4100) +
      le32(1093, 12, 0x8074) + gl_data(1175, (3, 0x1406, 12), triangle, len(triangle)) +
      gl_data(1178, (1, 2, 0x1406, 0), f32(0, 0, 1, 0, 0, 1), 24) +
      le32(1090, 20, 4, 0, 3) + gl_data(1183, (4, 3, 0x1403), struct.pack("<3H", 0, 1, 2), 6) +
      le32(1168, 24, 3, 0x1406, 12, 0) + le32(1182, 24, 4, 3, 0x1403, 0) +
      le32(1143, 36, 0, 0, 1, 1, 0x1908, 0x1401) + le32(4) + le32(1185, 8))
write("gles1_decoder", "malformed", bytes([0]) + le32(1044, 12, 48) + le32(1084, 16, 1, 100))


# host_pipes: a selector byte, then connect-string sends or snapshot sections.
def sends(*buffer_lists):
    """Each send: a buffer-count byte, then each buffer as a length byte and its bytes."""
    out = b""
    for buffers in buffer_lists:
        out += bytes([len(buffers)])
        for b in buffers:
            out += bytes([len(b)]) + b
    return out


def pipe_string(text):
    return be32(len(text)) + text


def pipe_record(service, args, state, flags=0, old=None):
    blob = (old or b"") + b"\x01" + pipe_string(args) + state + be32(flags)
    head = b"\x00" if service is None else b"\x01" + pipe_string(service)
    return head + save_buffer(blob)


write("host_pipes", "connect_split", b"\x00" + sends([b"pi", b"pe:open"], [b"gles\x00"]))
write("host_pipes", "connect_svcd", b"\x00" + sends([b"pipe:svcd:word:more\x00"]))
write("host_pipes", "connect_refcount_args", b"\x00" + sends([b"pipe:refcount:a:b\x00"]))
service_list = (b"\x00\x04" + pipe_string(b"opengles") + save_buffer(b"") +
                pipe_string(b"GLProcessPipe") + save_buffer(be64(5)) +
                pipe_string(b"refcount") + save_buffer(b"") +
                pipe_string(b"gone") + save_buffer(b"x"))
write("host_pipes", "service_lists", b"\x01" + service_list + service_list)
idle_channel = queue([]) + queue([]) + be32(2, 0) + thread_record(b"")
write("host_pipes", "pipe_records",
      b"\x02" + pipe_record(None, b"", be32(9) + b"pipe:open") +
      pipe_record(b"refcount", b"", be32(42), flags=4) +
      pipe_record(b"GLProcessPipe", b"", be64(3) + b"\x01", flags=6) +
      pipe_record(b"opengles", b"", be32(1) + save_buffer(b"reply") + be32(2) + idle_channel))
write("host_pipes", "old_layout_records",
      b"\x03" + pipe_record(b"refcount", b"", be32(7), old=be64(1) + b"\x02\x03") +
      pipe_record(None, b"", be32(5) + b"pipe:", old=be64(2) + b"\x00\x00"))


# address_space: a mode byte (0 pings, 1 device load, 2 context load, 3 DMA map load), then the
# pings' script or the saved bytes.
rng = random.Random(36)
for n, length in enumerate((64, 256, 1024)):
    write("address_space", "pings_%d" % n, b"\x00" + bytes(rng.randrange(256) for _ in range(length)))
EMPTY_GRAPHICS = be64(0) * 3


def device(blocks, entries, next_handle=1):
    """A device snapshot: shared blocks, no graphics blocks, then the entries."""
    return (be32(len(blocks)) + b"".join(blocks) + EMPTY_GRAPHICS + be32(next_handle, len(entries))
            + b"".join(entries))


def entry(handle, ping_gpa=0, context=None):
    if context is None:
        return be32(handle) + be64(ping_gpa) + b"\x00"
    kind, state = context
    return be32(handle) + be64(ping_gpa) + b"\x01" + be32(kind) + state


def shared_block(gpa, size, ranges):
    return (be64(gpa) + be32(size) + bytes(range(256)) * (size // 256) + be32(len(ranges))
            + b"".join(be32(o, s) for o, s in ranges))


host_memory = be32(2) + be64(0x10000) + be64(4096) + b"\x11" * 4096 + be64(0x40000) + be64(4096) \
    + b"\x22" * 4096
slots = be32(2) + be64(0x300000000) + be32(4096) + be64(0x300002000) + be32(8192)
media = be64(0x80000000) + be32(0)
write("address_space", "device_entries", b"\x01" + device([], [entry(1), entry(2, ~0 & (2**64 - 1)),
                                                             entry(9, 0x1000000)], 3))
write("address_space", "device_contexts", b"\x01" + device(
    [shared_block(0x300000000, 16384, [(12288, 4096)])],
    [entry(1, 0, (5, host_memory)), entry(2, 0, (6, slots)), entry(3, 0, (1, media))], 4))
write("address_space", "device_bad_range", b"\x01" + device(
    [shared_block(0x300000000, 8192, [(4096, 8192)])], []))
write("address_space", "context_host_memory", b"\x02\x01" + host_memory)
write("address_space", "context_media", b"\x02\x00" + media)
write("address_space", "context_slots", b"\x02\x02" + slots)
write("address_space", "dma_records", b"\x03" + be32(2) + be64(0x1000000) + be32(1)
      + be64(0x1000000) + be64(4096) + be64(0x1001000) + be32(0) + be64(0x1001000) + be64(64))
write("address_space", "dma_negative_count", b"\x03" + be32(0x80000000))

# gles1_entries: operation streams for a FuzzedDataProvider, which reads its choices from the
# end; pseudo-random streams of a fixed seed reach every operation.
gles1_random = __import__("random").Random(41)
for n in range(8):
    write("gles1_entries", "ops%d" % n,
          bytes(gles1_random.randrange(256) for _ in range(256 + 256 * n)))

# sync_queue_load: one byte (bit 0: the loader holds the VM lock), then a section as the sync
# command queue saves it: {be32 N; N x {be64 handle; be64 host-command handle; be32 code;
# be32 time argument}}. The three-entry section is what the queue saved in its test.
def sync_entry(handle, host, code, time_arg):
    return be64(handle) + be64(host) + be32(code, time_arg)


three_pending = be32(3) + sync_entry(0x1122334455667788, 0, 3, 2) + \
    sync_entry(0x10, 9, 2, 0xa0b0c0d0) + sync_entry(0, 0x0102030405060708, 1, 0)
write("sync_queue_load", "three_pending_held", b"\x01" + three_pending)
write("sync_queue_load", "three_pending_deferred", b"\x00" + three_pending)
write("sync_queue_load", "empty", b"\x01" + be32(0))
write("sync_queue_load", "cut_short", b"\x01" + three_pending[:-5])
write("sync_queue_load", "huge_count", b"\x00" + be32(0xffffffff) + sync_entry(1, 2, 3, 4))

# compose_request: a selector byte (bit 0: version 2), then the record.
def compose_layer(handle):
    return le32(handle, 2) + struct.pack("<4i", 0, 0, 64, 32) + struct.pack("<4f", 0, 0, 64, 32) \
        + struct.pack("<if", 1, 1.0) + bytes([255, 0, 0, 255]) + le32(0)


write("compose_request", "v1_two_layers", b"\x00" + le32(1, 5, 2) + compose_layer(6) + compose_layer(7))
write("compose_request", "v2_one_layer", b"\x01" + le32(2, 1, 5, 1) + compose_layer(6))
write("compose_request", "v1_empty", b"\x00" + le32(1, 5, 0))
write("compose_request", "v2_count_past_record", b"\x01" + le32(2, 1, 5, 3) + compose_layer(6))
write("compose_request", "v1_huge_count", b"\x00" + le32(1, 5, 0xFFFFFFFF))
write("compose_request", "v2_cut_header", b"\x01" + le32(2, 1))

# compose_record: a selector byte (bit 0: compose, post and wait), then the record. The frame
# buffer holds color buffers 1 (64 x 64), 2 and 3 (16 x 16).
def record_layer(handle, mode=2, frame=(0, 0, 32, 64), crop=(0, 16, 16, 0), color=(0, 0, 0, 0),
                 transform=0, blend=1, alpha=1.0):
    return le32(handle, mode) + struct.pack("<4i", *frame) + struct.pack("<4f", *crop) \
        + struct.pack("<if", blend, alpha) + bytes(color) + le32(transform)


solid = record_layer(0, 3, (32, 0, 64, 64), (0, 0, 0, 0), (0, 255, 0, 255))
write("compose_record", "v1_device_and_solid_post", b"\x01" + le32(1, 1, 2) + record_layer(2) + solid)
write("compose_record", "v2_display0", b"\x00" + le32(2, 0, 1, 2) + record_layer(3) + solid)
write("compose_record", "v2_other_display", b"\x01" + le32(2, 4, 1, 0))
write("compose_record", "v1_unknown_target", b"\x00" + le32(1, 77, 1) + record_layer(2))
write("compose_record", "v1_unknown_layer", b"\x01" + le32(1, 1, 1) + record_layer(99))
write("compose_record", "v1_transforms", b"\x00" + le32(1, 1, 7)
      + b"".join(record_layer(2, transform=t) for t in range(1, 8)))
write("compose_record", "v1_odd_geometry", b"\x00" + le32(1, 1, 2)
      + record_layer(2, frame=(-5, 70, 0x7fffffff, -0x80000000), crop=(float("nan"), 1e30, -1e30, 0),
                     blend=2, alpha=float("inf"))
      + record_layer(0, 3, frame=(10, 10, 10, 10), blend=7, transform=9))
write("compose_record", "v3", b"\x00" + le32(3, 1, 0))
write("compose_record", "v1_count_past_record", b"\x00" + le32(1, 1, 2) + record_layer(2))
write("compose_record", "v1_huge_count", b"\x01" + le32(1, 1, 0xFFFFFFFF))
write("compose_record", "v2_cut_header", b"\x00" + le32(2, 0))
# Selector bit 1: the same records on the Vulkan compositor (the guest on Vulkan, the host's
# native swapchain).
write("compose_record", "vk_v1_device_and_solid_post", b"\x03" + le32(1, 1, 2) + record_layer(2) + solid)
write("compose_record", "vk_v2_display0", b"\x02" + le32(2, 0, 1, 2) + record_layer(3) + solid)
write("compose_record", "vk_v1_unknown_layer", b"\x03" + le32(1, 1, 1) + record_layer(99))
write("compose_record", "vk_v1_transforms", b"\x02" + le32(1, 1, 7)
      + b"".join(record_layer(2, transform=t) for t in range(1, 8)))
write("compose_record", "vk_v1_odd_geometry", b"\x02" + le32(1, 1, 2)
      + record_layer(2, frame=(-5, 70, 0x7fffffff, -0x80000000), crop=(float("nan"), 1e30, -1e30, 0),
                     blend=2, alpha=float("inf"))
      + record_layer(0, 3, frame=(10, 10, 10, 10), blend=7, transform=9))
write("compose_record", "vk_v1_seventeen_layers", b"\x02" + le32(1, 1, 17)
      + b"".join(record_layer(1 + t % 3, transform=t % 8) for t in range(17)))
write("compose_record", "vk_v1_target_as_source", b"\x03" + le32(1, 2, 2) + record_layer(2) + record_layer(1))

# gl_emulation_load selector 2: one color buffer record.
write("gl_emulation_load", "color_buffer_rgba", b"\x02" + be32(5, 64, 32, 0x1908, 0, 7, 8, 1))
write("gl_emulation_load", "color_buffer_bgr10", b"\x02" + be32(5, 8, 8, 0x6AF9, 0, 7, 8, 0))
write("gl_emulation_load", "color_buffer_bad_format", b"\x02" + be32(5, 8, 8, 0x1234, 0, 7, 8, 1))
write("gl_emulation_load", "color_buffer_fresh", b"\x02" + be32(5, 8, 8, 0x1908, 0, 0, 0, 1))
write("gl_emulation_load", "color_buffer_huge", b"\x02" + be32(5, 0xFFFFFFFF, 8, 0x1908, 3, 7, 8, 1))
write("gl_emulation_load", "color_buffer_cut", b"\x02" + be32(5, 8, 8))
# gl_emulation_load selector 3: one window surface record (handles, size, config id).
write("gl_emulation_load", "window_surface", b"\x03" + be32(9, 5, 1, 1, 32, 32, 1))
write("gl_emulation_load", "window_surface_huge", b"\x03" + be32(9, 0, 0, 0, 8192, 8192, 1))
write("gl_emulation_load", "window_surface_cut", b"\x03" + be32(9, 0, 0, 0, 32))

# framebuffer_ops: operations, each an opcode byte and its little-endian arguments. Selector
# bytes: a handle selector that is odd picks a handle the input made (index sel >> 1), even
# reads a u32; a process selector 0 is none, 1 or 2 a small id (1 + (sel >> 2) % 3), 3 reads a
# u64; a format or type selector that is odd picks from the fuzzer's table (index sel >> 1).
(FB_CREATE, FB_CREATE_WITH_HANDLE, FB_OPEN, FB_CLOSE, FB_READ, FB_READ_YUV, FB_UPDATE, FB_INFO,
 FB_CONTENTS, FB_CREATE_BUFFER, FB_CREATE_BUFFER_WITH_HANDLE, FB_CLOSE_BUFFER, FB_READ_BUFFER,
 FB_UPDATE_BUFFER, FB_BUFFER_INFO, FB_LAST_REFERENCE, FB_GUEST_LIFETIME, FB_YUV_PLANES,
 FB_PROCESS_RECORD, FB_CALLBACK, FB_CLEANUP, FB_IMPORT, FB_BORROW, FB_VK_STORAGE,
 FB_VK_COLOR_TRANSFER, FB_VK_BUFFER_TRANSFER, FB_MAP_GPA) = range(27)
FB_MADE = 1  # the first handle the input made
FB_PROCESS_1 = 1
FB_RGBA, FB_UNSIGNED_BYTE = 1, 1


def le16(*values):
    return b"".join(struct.pack("<H", v) for v in values)


def fb_create(width, height, puid=FB_PROCESS_1, fmt=FB_RGBA, framework=0, handle=None):
    head = bytes([FB_CREATE if handle is None else FB_CREATE_WITH_HANDLE, puid])
    out = head + le16(width, height) + bytes([fmt, framework])
    return out if handle is None else out + b"\x00" + le32(handle)


def fb_rect(op, x, y, width, height, size, handle=FB_MADE, fmt=FB_RGBA, typ=FB_UNSIGNED_BYTE):
    return bytes([op, handle]) + le16(x, y, width, height) + bytes([fmt, typ]) + le32(size)


write("framebuffer_ops", "create_open_close_cleanup",
      fb_create(16, 16) + bytes([FB_OPEN, FB_PROCESS_1, FB_MADE]) +
      bytes([FB_OPEN, FB_PROCESS_1, FB_MADE]) + bytes([FB_CLOSE, 0, FB_MADE]) +
      bytes([FB_CALLBACK, 0, 1, FB_PROCESS_1]) + bytes([FB_CLEANUP, FB_PROCESS_1]))
write("framebuffer_ops", "update_then_read",
      fb_create(8, 8) + fb_rect(FB_UPDATE, 0, 0, 8, 8, 256) + bytes(range(256)) + b"\x00" +
      fb_rect(FB_READ, 0, 0, 8, 8, 256) + fb_rect(FB_READ, 4, 4, 8, 8, 256))
write("framebuffer_ops", "nv12_update_read_yuv",
      fb_create(16, 16, framework=3) + fb_rect(FB_UPDATE, 0, 0, 16, 16, 384) + bytes(384) +
      b"\x00" + fb_rect(FB_READ_YUV, 0, 0, 16, 16, 384) + bytes([FB_CONTENTS, FB_MADE, 1]))
write("framebuffer_ops", "short_caller_memory",
      fb_create(32, 32) + fb_rect(FB_READ, 0, 0, 32, 32, 100) +
      fb_rect(FB_UPDATE, 0, 0, 32, 32, 100) + bytes(100) + b"\x00")
write("framebuffer_ops", "bad_sizes_and_formats",
      fb_create(0, 8) + fb_create(8, 0xFFFF) + fb_create(4, 4, fmt=0) + le32(0x1234) +
      fb_create(4, 4, framework=5) + fb_create(4, 4, handle=0) + fb_create(4, 4, handle=7) +
      fb_create(4, 4, handle=7))
write("framebuffer_ops", "data_buffers",
      bytes([FB_CREATE_BUFFER_WITH_HANDLE]) + le32(4096) + b"\x00" + le32(0x300) +
      bytes([FB_UPDATE_BUFFER, FB_MADE, 0]) + le32(4000) + le32(200) + bytes(200) +
      bytes([FB_READ_BUFFER, FB_MADE, 1]) + struct.pack("<Q", 0xFFFFFFFFFFFFFF00) + le32(512) +
      bytes([FB_BUFFER_INFO, FB_MADE, FB_CREATE_BUFFER]) + le32(64) + le32(1) +
      bytes([FB_CLOSE_BUFFER, FB_MADE, FB_READ_BUFFER, FB_MADE, 0]) + le32(0) + le32(16))
write("framebuffer_ops", "notices_lifetimes_records",
      fb_create(4, 4) + bytes([FB_LAST_REFERENCE, FB_MADE, FB_LAST_REFERENCE, 0]) + le32(99) +
      bytes([FB_GUEST_LIFETIME, 1, FB_OPEN, FB_PROCESS_1, FB_MADE, FB_CLEANUP, FB_PROCESS_1]) +
      bytes([FB_PROCESS_RECORD, 3]) + struct.pack("<Q", 1 << 63) + b"\x00" +
      bytes([FB_PROCESS_RECORD, FB_PROCESS_1, 0, FB_PROCESS_RECORD, FB_PROCESS_1, 0]) +
      bytes([FB_PROCESS_RECORD, FB_PROCESS_1, 1, FB_PROCESS_RECORD, FB_PROCESS_1, 2]))
write("framebuffer_ops", "yuv_planes_imports_borrows",
      bytes([FB_YUV_PLANES, 2, 2, 6]) + le32(18, 18) + bytes([FB_YUV_PLANES, 3, 6, 4]) + le32(8, 8) +
      fb_create(4, 4) + bytes([FB_IMPORT, FB_MADE]) + le32(0x12) +
      bytes([FB_BORROW, FB_MADE, 1, FB_BORROW, FB_MADE, 0, 1, FB_BORROW, 0]) + le32(5) + b"\x00\x00" +
      bytes([FB_INFO, FB_MADE, 0]))

# Vulkan storage for an 8x8 RGBA buffer, its whole-image update and read (coordinate 4 is 0,
# side 10 is 8), a data buffer's range through the Vulkan transfers, and its guest mapping: at a
# page, at the same page again, unaligned.
write("framebuffer_ops", "vulkan_transfers_and_gpa",
      fb_create(8, 8) + bytes([FB_VK_STORAGE, FB_MADE, 0]) + le32(2) +
      bytes([FB_VK_COLOR_TRANSFER, FB_MADE, 1]) + le16(4, 4, 10, 10) + le32(256) +
      bytes(range(256)) +
      bytes([FB_VK_COLOR_TRANSFER, FB_MADE, 0]) + le16(4, 4, 10, 10) + le32(256) +
      bytes([FB_CREATE_BUFFER]) + le32(0x2800) + le32(2) +
      bytes([FB_VK_BUFFER_TRANSFER, FB_MADE, 1, 0]) + le32(16) + b"\x00" + le32(4) + le32(64) +
      bytes(range(64)) +
      bytes([FB_VK_BUFFER_TRANSFER, FB_MADE, 0, 0]) + le32(0) + b"\x00" + le32(64) + le32(64) +
      bytes([FB_MAP_GPA, 0, FB_MADE, 0]) + le16(0x100) + b"\x00" + le16(0) +
      bytes([FB_MAP_GPA, 0, FB_MADE, 0]) + le16(0x100) + b"\x00" + le16(0) +
      bytes([FB_MAP_GPA, 0, FB_MADE, 1]) + struct.pack("<Q", 0x100800) + b"\x00" + le16(0) +
      bytes([FB_CLOSE_BUFFER, FB_MADE]))

# framebuffer_snapshot: real saves of the frame buffer, which only the built target can make
# (its snapshot section holds the EGL translator's and the objects' own records). Set
# FRAMEBUFFER_SNAPSHOT_FUZZER to the built framebuffer_snapshot_fuzzer to rewrite them.
def framebuffer_snapshot_seeds():
    fuzzer = os.environ.get("FRAMEBUFFER_SNAPSHOT_FUZZER")
    if not fuzzer:
        return
    import subprocess
    directory = os.path.join(HERE, "framebuffer_snapshot")
    os.makedirs(directory, exist_ok=True)
    env = dict(os.environ, NIMBREL_FB_SNAPSHOT_SEED_DIR=directory)
    env.pop("DISPLAY", None)
    subprocess.run([fuzzer], env=env, check=True)


framebuffer_snapshot_seeds()
# rendercontrol_handlers: configuration byte (bit 0 checksum), then guest bytes for the real
# handlers over the frame buffer: a window-system session, colour-buffer traffic, fences and
# strings. Handles are the first ones a fresh frame buffer gives out.
def rc(opcode, args=b"", checksum_seq=None):
    length = 8 + len(args)
    if checksum_seq is None:
        return le32(opcode, length) + args
    total = length + 8
    reversed_length = int("{:032b}".format(length)[::-1], 2)
    return le32(opcode, total) + args + le32(reversed_length, checksum_seq)


attribs = le32(0x3024, 8, 0x3023, 8, 0x3022, 8, 0x3021, 8, 0x3038)
session = [
    (10000, b""),
    (10001, le32(4, 4)),
    (10004, le32(4)),
    (10007, le32(1)),
    (10006, le32(len(attribs)) + attribs + le32(len(attribs), 16, 4)),
    (10008, le32(1, 0, 3)),
    (10010, le32(1, 64, 64)),
    (10012, le32(64, 64, 0x1908)),
    (10015, le32(2, 3)),
    (10017, le32(1, 2, 2)),
    (10016, le32(2)),
    (10023, le32(3, 0, 0, 64, 64, 0x1908, 0x1401, 16384)),
    (10018, le32(3)),
    (10017, le32(0, 0, 0)),
]
pixels = bytes(range(256)) * 4
colour = [
    (10012, le32(16, 16, 0x1908)),
    (10022, le32(1, 0, 0)),
    (10024, le32(1, 0, 0, 16, 16, 0x1908, 0x1401, len(pixels)) + pixels),
    (10023, le32(1, 0, 0, 16, 16, 0x1908, 0x1401, 1024)),
    (10046, le32(1, 0, 0, 16, 16, 384, 384)),
    (10034, le32(1, 0, 0, 4, 4, 0x1908, 0x1401) + u64(0x40000) + le32(64)),
    (10064, le32(1, 0, 0, 4, 4, 0x1908, 0x1401) + u64(0x40000) + le32(64)),
    (10051, le32(1, 1, 1)),
    (10038, le32(4)),
    (10040, le32(6, 1)),
    (10043, le32(6, 4, 4, 4, 4)),
    (10039, le32(6)),
    (10014, le32(1)),
]
syncs = [
    (10029, le32(0x30F9, 0, 0, 0, 8, 8)),
    (10030, u64(1) + le32(0) + u64(1000000)),
    (10036, u64(1) + le32(0)),
    (10047, u64(1)),
    (10032, u64(1)),
    (10059, u64(1)),
    (10049, le32(4096)),
    (10053, u64(4096) + le32(1)),
    (10052, le32(1) + u64(0x40000)),
    (10050, le32(1)),
]
strings = [
    (10003, le32(0x1F03, 0, 0)),
    (10003, le32(0x1F02, 64, 64)),
    (10002, le32(0x3055, 256, 256)),
    (10069, le32(4096, 4096)),
    (10068, le32(13) + b"process_name\0" + le32(4) + b"abc\0" + le32(4)),
    (10033, u64(0x77)),
    (10065, b""),
    (10066, le32(0, 1)),
    (10067, b""),
]


def rc_stream(commands, checksum):
    out = b""
    for seq, (opcode, args) in enumerate(commands):
        out += rc(opcode, args, seq if checksum else None)
    return out


for name, commands in (("session", session), ("colour_buffers", colour), ("syncs", syncs),
                       ("strings", strings)):
    write("rendercontrol_handlers", name, bytes([0]) + rc_stream(commands, False))
    write("rendercontrol_handlers", name + "_checksum", bytes([1]) + rc_stream(commands, True))

# virtio_gpu: a configuration byte (bit 0: external blobs), then operations, each an opcode byte
# and its little-endian arguments. A handle or
# context selector byte picks id 1 + sel % 8 (0xFF reads a raw u32); a format byte below 0x80
# picks from the fuzzer's format table (7 is R8G8B8A8, 11 NV12); a command-code byte below 0x80
# picks from its code table (3 is 0x9000, 7 0xA003). Box flag byte 0: six u8 fields. A blob id
# selector byte is 0 (own memory), 0xFF (a raw u64) or picks a registered host memory id.
(VG_CREATE, VG_UNREF, VG_ATTACH_IOV, VG_DETACH_IOV, VG_INFO, VG_CONTEXT, VG_DESTROY_CONTEXT,
 VG_ATTACH, VG_DETACH, VG_TRANSFER, VG_TRANSFER_TOO, VG_FLUSH, VG_BLOB, VG_EXPORT, VG_MAP,
 VG_MAP_INFO, VG_SUBMIT, VG_FENCE, VG_HOST_MEMORY, VG_ROUND_TRIP) = range(20)


def vg_iovecs(*lengths):
    return bytes([len(lengths)]) + le16(*lengths)


def vg_create(sel, target, fmt, bind, width, height, *iovecs):
    return (bytes([VG_CREATE, sel, target, fmt]) + le32(bind) + le16(width, height) +
            vg_iovecs(*iovecs))


def vg_transfer(read, sel, box, *iovecs):
    return bytes([VG_TRANSFER, read, sel, 0]) + bytes(box) + vg_iovecs(*iovecs)


def vg_fence(flags, fence_id, ctx_sel, ring):
    return bytes([VG_FENCE, flags]) + struct.pack("<Q", fence_id) + bytes([ctx_sel, ring])


write("virtio_gpu", "colour_buffer_round_trip",
      bytes([0]) + vg_create(0, 2, 7, 2, 8, 8, 100, 156) + vg_transfer(0, 0, (0, 0, 0, 8, 8, 1)) +
      vg_transfer(1, 0, (0, 0, 0, 8, 8, 1)) + vg_transfer(1, 0, (2, 2, 0, 4, 4, 1), 256) +
      bytes([VG_INFO, 0, VG_FLUSH]) + le16(256) + bytes([0, 0]) + bytes([VG_UNREF, 0]))
write("virtio_gpu", "pipe_context",
      bytes([0, VG_CONTEXT, 0, 3]) + b"app" + le32(0) +
      vg_create(1, 0, 5, 0, 64, 1, 64) + bytes([VG_ATTACH, 0, 1]) +
      vg_transfer(0, 1, (0, 0, 0, 64, 1, 1)) + vg_transfer(1, 1, (0, 0, 0, 16, 1, 1)) +
      bytes([VG_DETACH, 0, 1, VG_DESTROY_CONTEXT, 0]))
write("virtio_gpu", "nv12_and_hostile_boxes",
      bytes([0]) + vg_create(2, 2, 11, 2, 16, 9, 208) + vg_transfer(0, 2, (0, 0, 0, 16, 9, 1)) +
      vg_transfer(1, 2, (17, 0, 0, 1, 1, 1)) + vg_transfer(0, 2, (0, 0, 0, 0, 1, 1)) +
      bytes([VG_TRANSFER, 0, 2, 1]) + le32(1, 0, 0, 0xFFFFFFFF, 1, 1) + vg_iovecs() +
      bytes([VG_ATTACH_IOV, 2]) + vg_iovecs(10, 30) + bytes([VG_DETACH_IOV, 2, VG_DETACH_IOV, 2]))
write("virtio_gpu", "blob_instance_and_fences",
      bytes([0, VG_CONTEXT, 0, 3]) + b"app" + le32(0) +
      bytes([VG_BLOB, 0, 3, 2, 1, 0]) + le32(65536) + bytes([VG_MAP, 3, VG_MAP_INFO, 3, 3]) +
      bytes([VG_SUBMIT, 0, 4, 0]) + le32(0x1001, 4) + bytes([VG_SUBMIT, 0, 4, 1]) + le32(0, 4) +
      bytes([VG_SUBMIT, 0, 5, 3]) + le32(0, 0x1234, 0) + vg_fence(1, 1, 0, 0) +
      vg_fence(3, 2, 0, 1) + bytes([VG_SUBMIT, 0, 3, 0x80]) + le32(0xA004) +
      bytes([VG_EXPORT, 3, VG_UNREF, 3, VG_DESTROY_CONTEXT, 0]))
write("virtio_gpu", "buffer_and_unknown_ids",
      bytes([0]) + vg_create(4, 2, 5, 0x400000, 4096, 1, 4096) + vg_transfer(0, 4, (0, 0, 0, 255, 1, 1)) +
      vg_transfer(1, 4, (0, 0, 0, 255, 1, 1)) + bytes([VG_UNREF, 0xFF]) + le32(0xDEADBEEF) +
      bytes([VG_DESTROY_CONTEXT, 0xFF]) + le32(77) + bytes([VG_BLOB, 0, 5, 2, 1, 0xFF]) +
      struct.pack("<Q", 99) + le32(4096))


def vg_round_trip(sel, box, seed, *iovecs):
    return bytes([VG_ROUND_TRIP, sel, 0]) + bytes(box) + vg_iovecs(*iovecs) + bytes([seed])


ASG_BLOB = 12288 + (1 << 20)  # the rings and the default 1 MiB transfer buffer
for config, name in ((0, "asg_instance"), (1, "asg_instance_external")):
    write("virtio_gpu", name,
          bytes([config, VG_CONTEXT, 0, 3]) + b"asg" + le32(0) +
          bytes([VG_BLOB, 0, 3, 2, 1, 0]) + le32(ASG_BLOB) +
          bytes([VG_SUBMIT, 0, 4, 0]) + le32(0x1001, 4) + bytes([VG_SUBMIT, 0, 4, 1]) + le32(0, 4) +
          bytes([VG_SUBMIT, 0, 4, 0]) + le32(0x1001, 4) + bytes([VG_EXPORT, 3, VG_MAP, 3]) +
          bytes([VG_UNREF, 3, VG_DESTROY_CONTEXT, 0]))
    write("virtio_gpu", name.replace("asg_instance", "host_memory_blobs"),
          bytes([config, VG_HOST_MEMORY]) + le16(8192) + bytes([1, VG_HOST_MEMORY]) + le16(100) +
          bytes([0]) + bytes([VG_BLOB, 0, 5, 2, 1, 1]) + le32(0) +
          bytes([VG_BLOB, 0, 6, 2, 1, 2]) + le32(0) +
          bytes([VG_MAP, 5, VG_MAP_INFO, 5, 5, VG_INFO, 5, VG_EXPORT, 6, VG_UNREF, 5]))
write("virtio_gpu", "round_trips",
      bytes([0]) + vg_create(0, 2, 7, 2, 8, 8, 100, 156) +
      vg_round_trip(0, (1, 1, 0, 4, 4, 1), 7, 256) + vg_round_trip(0, (0, 0, 0, 8, 8, 1), 9, 50, 206) +
      vg_create(4, 2, 5, 0x400000, 4096, 1, 4096) + vg_round_trip(4, (10, 0, 0, 100, 1, 1), 3, 4096) +
      vg_create(2, 2, 11, 2, 16, 9, 512) + vg_round_trip(2, (0, 0, 0, 16, 9, 1), 5, 512) +
      bytes([VG_INFO, 0, VG_INFO, 4, VG_INFO, 2]))

# vk_stream_readers: the codec's hand-written encodings (structs.golden), each behind the index
# of its structure (LE16, its line among the index's structures) and its stream feature bits.
VK_CODEC = os.path.join(HERE, "..", "..", "stream-servers", "vulkan", "codec")
VK_READER_SEEDS = {
    "empty-chain": "VkSubpassEndInfo",
    "features2-unknown-then-vulkan11": "VkPhysicalDeviceFeatures2",
    "alloc-import-under-root5": "VkMemoryAllocateInfo",
    "device-fdm-under-root3": "VkDeviceCreateInfo",
    "dedicated-passes-root5-down": "VkMemoryAllocateInfo",
    "float16int8-with-bit4": "VkPhysicalDeviceFeatures2",
    "float16int8-without-bit4": "VkPhysicalDeviceFeatures2",
    "instance-bit1-off": "VkInstanceCreateInfo",
    "instance-bit1-on": "VkInstanceCreateInfo",
    "device-features-set": "VkDeviceCreateInfo",
    "subpass-resolves": "VkSubpassDescription",
    "subpass-no-resolves": "VkSubpassDescription",
    "semaphore-wait-count0": "VkSemaphoreWaitInfo",
    "pipeline-rasterizer-discard": "VkGraphicsPipelineCreateInfo",
    "descriptor-write-stray-image": "VkWriteDescriptorSet",
    "imageless-framebuffer": "VkFramebufferCreateInfo",
    "shader-code-size-10": "VkShaderModuleCreateInfo",
    "limits-be64": "VkPhysicalDeviceLimits",
    "memory-properties-2-1": "VkPhysicalDeviceMemoryProperties",
    "multisample-64": "VkPipelineMultisampleStateCreateInfo",
    "multisample-4": "VkPipelineMultisampleStateCreateInfo",
    "clear-value-depth-stencil": "VkClearValue",
    "conformance-version": "VkConformanceVersion",
    "template-entry-offset-16": "VkDescriptorUpdateTemplateEntry",
    "group-properties-unmapped": "VkPhysicalDeviceGroupProperties",
    "debug-callback-data-bit1-off": "VkDebugUtilsMessengerCallbackDataEXT",
    "debug-callback-data-bit1-on": "VkDebugUtilsMessengerCallbackDataEXT",
    "object-name-null-bit1-on": "VkDebugUtilsObjectNameInfoEXT",
    "object-name-abc-bit1-on": "VkDebugUtilsObjectNameInfoEXT",
    "object-name-abc-bit1-off": "VkDebugUtilsObjectNameInfoEXT",
    "native-buffer-48": "VkNativeBufferTAVORO",
    "native-buffer-44": "VkNativeBufferTAVORO",
    "alloc-buffer-then-colour-import-root5": "VkMemoryAllocateInfo",
    "surface-format2": "VkSurfaceFormat2KHR",
    "surface-capabilities2-protected": "VkSurfaceCapabilities2KHR",
    "present-info-null-results": "VkPresentInfoKHR",
    "checkpoint-marker-not-memory": "VkCheckpointData2NV",
    "instance-bit-field-words": "VkAccelerationStructureInstanceKHR",
}


def vk_struct_index():
    names = []
    with open(os.path.join(HERE, "..", "..", "codegen", "data", "vk_structs.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line and line[0] != "codecs:":
                names.append(line[0])
    return {name: i for i, name in enumerate(names)}


def vk_golden():
    """{name: (feature bits, bytes)} of structs.golden, markers as BE64 1."""
    out, cur = {}, None
    with open(os.path.join(VK_CODEC, "testdata", "structs.golden")) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if words[0] == "=":
                bits = [int(w[5:]) for w in words[2:] if w.startswith("bits=")]
                cur = out.setdefault(words[1], [bits[0] if bits else 0, b""])
                continue
            for w in words:
                if w == "NZ8":
                    cur[1] += be64(1)
                elif w[0] == "Z":
                    cur[1] += bytes(int(w[1:]))
                else:
                    cur[1] += bytes([int(w, 16)])
    return out


def vk_reader_seeds():
    index = vk_struct_index()
    golden = vk_golden()
    missing = set(golden) ^ set(VK_READER_SEEDS)
    assert not missing, "structs.golden and VK_READER_SEEDS differ: %s" % sorted(missing)
    for name, (bits, data) in golden.items():
        write("vk_stream_readers", name,
              struct.pack("<H", index[VK_READER_SEEDS[name]]) + bytes([bits]) + data)


vk_reader_seeds()


# vk_reserved_readers: the same encodings through the reserved readers, and packets that name the
# live handles the target registers (one per type in handle-mapping order: tag << 48 | 2 << 32 | i).
VK_HANDLE_TAGS = {"VkCommandBuffer": (4, 34), "VkBuffer": (6, 5), "VkImageView": (9, 9),
                  "VkSampler": (14, 14), "VkDescriptorSet": (13, 13), "VkPipeline": (15, 21)}


def vk_live(name):
    i, tag = VK_HANDLE_TAGS[name]
    return struct.pack("<Q", tag << 48 | 2 << 32 | i)


def vk_reserved_seeds():
    index = vk_struct_index()
    for name, (bits, data) in vk_golden().items():
        write("vk_reserved_readers", name,
              struct.pack("<H", index[VK_READER_SEEDS[name]]) + bytes([bits]) + data)
    head = lambda s_type: struct.pack("<I", s_type) + be32(0)
    live = {
        "buffer-address-live": ("VkBufferDeviceAddressInfo", 0,
                                head(1000244001) + vk_live("VkBuffer")),
        "submit-live-command-buffer": ("VkSubmitInfo", 0,
                                       head(4) + struct.pack("<II", 0, 1) +
                                       vk_live("VkCommandBuffer") + struct.pack("<I", 0)),
        "descriptor-image-live": ("VkWriteDescriptorSet", 2,
                                  head(35) + vk_live("VkDescriptorSet") +
                                  struct.pack("<IIII", 0, 0, 1, 1) + be64(1) +
                                  vk_live("VkSampler") + vk_live("VkImageView") +
                                  struct.pack("<I", 5) + be64(0) + be64(0)),
        "compute-base-pipeline-live": ("VkComputePipelineCreateInfo", 0,
                                       head(29) + struct.pack("<I", 4) + head(18) +
                                       struct.pack("<II", 0, 0x20) + bytes(8) + be32(4) +
                                       b"main" + be64(0) + bytes(8) + vk_live("VkPipeline") +
                                       struct.pack("<i", -1)),
    }
    for name, (structure, bits, data) in live.items():
        write("vk_reserved_readers", name, struct.pack("<H", index[structure]) + bytes([bits]) + data)


vk_reserved_seeds()


def vk_boxed_handle_ops(populate_byte, rounds, seed):
    """A vk_boxed_handles input of 3 x rounds operations (its loop takes up to 4096): boxes,
    unboxes of what was boxed and of near misses, deletes, re-registrations, snapshot lists,
    mapping unwraps and the odd clear, over a small store or one past its fixed range. (The
    unbox as every type, which picks one value per type, is left to the mutations.)"""
    state = seed

    def rand(n):
        nonlocal state
        state = (state * 6364136223846793005 + 1442695040888963407) & (2**64 - 1)
        return (state >> 33) % n

    def pick():  # a value handed out before (or a near miss of one), or any value
        how = rand(200)
        if how < 128:
            return bytes([how]) + struct.pack(">Q", rand(1 << 16))
        if how < 160:
            return bytes([how]) + struct.pack(">Q", rand(1 << 16)) + bytes([rand(64)])
        return bytes([how]) + struct.pack(">Q", rand(1 << 62))

    out = bytes([populate_byte])
    for _ in range(rounds):
        kind = rand(48)  # the type byte: the target takes it modulo its count of types
        out += bytes([kind, 0]) + struct.pack(">Q", 0x200000 + rand(1 << 20))
        out += bytes([kind, 2]) + pick()
        op = rand(7)
        if op == 6:
            op = 1
        if op == 4:
            values = b"".join(struct.pack("<Q", 0x100000 + rand(1 << 12)) for _ in range(2))
            out += bytes([kind, 4, len(values)]) + values + bytes([1]) + \
                struct.pack(">Q", rand(1 << 20)) + struct.pack(">Q", rand(1 << 20))
        elif op == 3:
            out += bytes([kind, 3]) + pick() + struct.pack(">Q", rand(1 << 20))
        elif op == 5:
            out += bytes([kind, 5]) + b"".join(pick() for _ in range(4))
        elif op == 7:
            out += bytes([kind, 7, rand(256)])
        else:
            out += bytes([kind, op]) + pick()
    return out


write("vk_boxed_handles", "long_run_small_store", vk_boxed_handle_ops(0, 1365, 1))
write("vk_boxed_handles", "long_run_past_fixed_range", vk_boxed_handle_ops(1, 1365, 2))
