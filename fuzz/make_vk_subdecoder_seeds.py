#!/usr/bin/env python3
"""Writes the seeds of the vk_subdecoder fuzzer (corpus/vk_subdecoder/) and the flush packets
that join vk_decoder's seeds (corpus/vk_decoder/sub-*).

A sub-decoder seed is a deferred stream: packets {u32 opcode, u32 length with the header,
parameters without the command buffer}. Eight bytes 0x4e424c485f5f5fNN name the fuzzer's object
NN (see the fuzzers' headers).

The cube-* seeds are the textured cube's flushed streams (its uploads and one frame, with a render
pass and with dynamic rendering), written by e2e_vk_cube_scene_test when
NIMBREL_VK_SUBDECODER_SEED_DIR names a directory.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MARK = 0x4e424c485f5f5f00

OP = {
    "vkBeginCommandBuffer": 20090, "vkEndCommandBuffer": 20091, "vkResetCommandBuffer": 20092,
    "vkCmdSetViewport": 20094, "vkCmdDraw": 20106, "vkCmdCopyBuffer": 20112,
    "vkCmdFillBuffer": 20118, "vkCmdPipelineBarrier": 20126, "vkCreateFence": 20035,
    "vkCmdExecuteCommands": 20136, "vkCmdBindVertexBuffers2EXT": 243419921,
    "vkCmdSetLineStippleEXT": 263855692, "vkCmdDrawMultiEXT": 263629455,
    "vkQueueFlushCommandsBRONTEL": 20340, "vkQueueFlushCommandsFromAuxMemoryBRONTEL": 290633483,
}


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def be64(v):
    return struct.pack(">Q", v)


def f32(v):
    return struct.pack("<f", v)


def mark(n):
    return u64(MARK | n)


def packet(name, params, length=None):
    op = OP[name] if isinstance(name, str) else name
    return u32(op) + u32(8 + len(params) if length is None else length) + params


def viewports(n):
    return u32(0) + u32(n) + b"".join(f32(0) + f32(0) + f32(i + 1) + f32(1) + f32(0) + f32(1)
                                      for i in range(n))


DRAW = packet("vkCmdDraw", u32(3) + u32(1) + u32(0) + u32(0))
FILL = packet("vkCmdFillBuffer", mark(0) + u64(0) + u64(256) + u32(0x11223344))
BEGIN = packet("vkBeginCommandBuffer", u32(42) + struct.pack(">I", 0) + u32(0) + be64(0))

SUB_SEEDS = {
    "draw": DRAW,
    "draw_trailing": DRAW + b"\1\2\3",
    "viewports_16_17": packet("vkCmdSetViewport", viewports(16)) +
                       packet("vkCmdSetViewport", viewports(17)),
    "vertex_buffers2_markers": packet("vkCmdBindVertexBuffers2EXT",
                                      u32(0) + u32(1) + be64(1) + mark(0) + u64(0) + be64(0) +
                                      be64(0)) +
                               packet("vkCmdBindVertexBuffers2EXT",
                                      u32(0) + u32(0) + be64(0) + be64(0) + be64(0)),
    "line_stipple": packet("vkCmdSetLineStippleEXT", u32(3) + struct.pack("<H", 0xabcd)),
    "multi_draw": packet("vkCmdDrawMultiEXT", u32(2) + be64(1) + u32(0) + u32(3) + u32(3) +
                         u32(3) + u32(1) + u32(0) + u32(16)),
    "fill_copy": FILL + packet("vkCmdCopyBuffer", mark(0) + mark(0) + u32(1) + u64(0) +
                               u64(128) + u64(64)),
    "execute_secondary": packet("vkCmdExecuteCommands", u32(1) + mark(2)),
    "begin_end_reset": BEGIN + DRAW + packet("vkEndCommandBuffer", b"") +
                       packet("vkResetCommandBuffer", u32(0)),
    "bad_length": DRAW + packet("vkCmdDraw", u32(0), length=4),
    "unknown_opcode": DRAW + packet("vkCreateFence", u64(0)) + DRAW,
    "unknown_handle": packet("vkCmdFillBuffer", u64(0xdead) + u64(0) + u64(4) + u32(1)) + DRAW,
}


def main():
    sub_dir = os.path.join(HERE, "corpus", "vk_subdecoder")
    os.makedirs(sub_dir, exist_ok=True)
    for name, data in SUB_SEEDS.items():
        with open(os.path.join(sub_dir, name), "wb") as f:
            f.write(data)
    # vk_decoder's objects: 3 the queue, 5 the recording command buffer, 8 the device memory.
    stream = FILL + DRAW
    flush = packet("vkQueueFlushCommandsBRONTEL", mark(3) + mark(5) + u64(len(stream)) + stream)
    short = packet("vkQueueFlushCommandsBRONTEL", mark(3) + mark(5) + u64(1 << 20) + stream)
    aux = packet("vkQueueFlushCommandsFromAuxMemoryBRONTEL",
                 mark(3) + mark(5) + mark(8) + u64(0) + u64(64))
    dec_dir = os.path.join(HERE, "corpus", "vk_decoder")
    for name, data in {"sub-flush": flush, "sub-flush-size-past-packet": short,
                       "sub-flush-aux": aux}.items():
        with open(os.path.join(dec_dir, name), "wb") as f:
            f.write(b"\0" + data)


if __name__ == "__main__":
    main()
