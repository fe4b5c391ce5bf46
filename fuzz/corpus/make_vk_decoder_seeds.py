#!/usr/bin/env python3
"""Writes the seed inputs of the vk_decoder fuzz target into corpus/vk_decoder/.

An input is {u8 flags, packets}: flag 1 turns sequence numbers on, 2 makes the stream a snapshot
replay (a list of handles to reuse comes first), 4, 8 and 16 are the stream feature bits (4:
optional strings carry a marker). A handle slot holds
HANDLE_MARK | n, which the target replaces with its n-th object (the list below). Run from
anywhere; the seeds are checked in, so this is only needed after a format change.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "vk_decoder")

HANDLE_MARK = 0x4E424C485F5F5F00
(INSTANCE, PHYSICAL_DEVICE, DEVICE, QUEUE, COMMAND_POOL, RECORDING_CB, IDLE_CB, BUFFER, MEMORY,
 IMAGE, FENCE, SEMAPHORE, SET_LAYOUT, DESCRIPTOR_POOL, DESCRIPTOR_SET, SAMPLER) = range(16)

ORDERING, SNAPSHOT, MARKED_STRINGS, IGNORED_HANDLES = 1, 2, 4, 8

OP = {
    "vkGetPhysicalDeviceFormatProperties": 20004,
    "vkGetPhysicalDeviceProperties": 20006,
    "vkGetPhysicalDeviceMemoryProperties": 20008,
    "vkGetInstanceProcAddr": 20009,
    "vkGetDeviceProcAddr": 20010,
    "vkEnumerateInstanceExtensionProperties": 20013,
    "vkEnumerateDeviceExtensionProperties": 20014,
    "vkQueueSubmit": 20018,
    "vkQueueWaitIdle": 20019,
    "vkCreateFence": 20035,
    "vkDestroyFence": 20036,
    "vkResetFences": 20037,
    "vkGetFenceStatus": 20038,
    "vkWaitForFences": 20039,
    "vkCreateEvent": 20042,
    "vkBeginCommandBuffer": 20090,
    "vkEndCommandBuffer": 20091,
    "vkCmdSetViewport": 20094,
    "vkCmdSetScissor": 20095,
    "vkCmdSetDepthBias": 20097,
    "vkCmdBindDescriptorSets": 20103,
    "vkCmdBindVertexBuffers": 20105,
    "vkCmdDraw": 20106,
    "vkCmdCopyBuffer": 20112,
    "vkCmdPushConstants": 20132,
    "vkQueueFlushCommandsBRONTEL": 20340,
}

# Structure types.
FENCE_CREATE_INFO, EVENT_CREATE_INFO, SUBMIT_INFO, COMMAND_BUFFER_BEGIN_INFO = 8, 10, 4, 42


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def u64(*values):
    return b"".join(struct.pack("<Q", v) for v in values)


def f32(*values):
    return b"".join(struct.pack("<f", v) for v in values)


def be32(value):
    return struct.pack(">I", value)


def be64(value):
    return struct.pack(">Q", value)


def h(index):
    """A handle slot naming the target's object `index`."""
    return u64(HANDLE_MARK | index)


def head(s_type):
    """A structure without an extension chain: sType, then the absent chain's marker."""
    return u32(s_type) + be32(0)


def packets(commands, sequence_from=None):
    """{opcode, length, [sequence number], parameters} per (name, parameters)."""
    out = b""
    number = sequence_from
    for name, params in commands:
        extra = u32(number) if number is not None else b""
        out += u32(OP[name], 8 + len(extra) + len(params)) + extra + params
        if number is not None:
            number += 1
    return out


def recording():
    """Commands recorded into the target's command buffer between a begin and an end."""
    cb = h(RECORDING_CB)
    return [
        ("vkBeginCommandBuffer", cb + head(COMMAND_BUFFER_BEGIN_INFO) + u32(0) + be64(0)),
        ("vkCmdSetViewport", cb + u32(0, 2) + f32(0, 0, 64, 64, 0, 1) + f32(8, 8, 32, 32, 0, 1)),
        ("vkCmdSetScissor", cb + u32(0, 1) + u32(0, 0, 64, 64)),
        ("vkCmdSetDepthBias", cb + f32(1.5, -2.0, 0.25)),
        ("vkCmdBindVertexBuffers", cb + u32(0, 2) + h(BUFFER) + h(BUFFER) + u64(0, 256)),
        ("vkCmdBindDescriptorSets",
         cb + u32(0) + u64(0) + u32(0, 1) + h(DESCRIPTOR_SET) + u32(1, 64)),
        ("vkCmdPushConstants", cb + u64(0) + u32(1, 0, 8) + bytes(range(8))),
        ("vkCmdDraw", cb + u32(3, 1, 0, 0)),
        ("vkCmdCopyBuffer", cb + h(BUFFER) + h(BUFFER) + u32(1) + u64(0, 1024, 512)),
        ("vkEndCommandBuffer", cb),
    ]


def queries():
    """Outputs of each kind: structures, counted arrays, strings, handles and results."""
    pd = h(PHYSICAL_DEVICE)
    return [
        ("vkGetPhysicalDeviceProperties", pd + bytes(824)),
        ("vkGetPhysicalDeviceMemoryProperties", pd + bytes(520)),
        ("vkGetPhysicalDeviceFormatProperties", pd + u32(37) + bytes(12)),
        ("vkEnumerateInstanceExtensionProperties", be64(0) + be64(1) + u32(0) + be64(0)),
        ("vkEnumerateDeviceExtensionProperties",
         pd + be64(0) + be64(1) + u32(2) + be64(1) + bytes(2 * 260)),
        ("vkGetInstanceProcAddr", h(INSTANCE) + be32(9) + b"vkCmdDraw"),
        ("vkGetDeviceProcAddr", h(DEVICE) + be32(17) + b"vkCreateSemaphore"),
    ]


def sync():
    """A fence made, submitted with, waited for, reset and destroyed; a deferred stream."""
    dev, q = h(DEVICE), h(QUEUE)
    submit = (head(SUBMIT_INFO) + u32(1) + h(SEMAPHORE) + u32(0x400) + u32(1) + h(IDLE_CB) +
              u32(0))
    return [
        ("vkCreateFence", dev + head(FENCE_CREATE_INFO) + u32(0) + be64(0) + u64(0)),
        ("vkCreateEvent", dev + head(EVENT_CREATE_INFO) + u32(0) + be64(0) + u64(0)),
        ("vkQueueSubmit", q + u32(1) + submit + h(FENCE)),
        ("vkWaitForFences", dev + u32(1) + h(FENCE) + u32(1) + u64(1000000)),
        ("vkGetFenceStatus", dev + h(FENCE)),
        ("vkResetFences", dev + u32(1) + h(FENCE)),
        ("vkQueueWaitIdle", q),
        ("vkQueueFlushCommandsBRONTEL", q + h(IDLE_CB) + u64(12) + u32(OP["vkCmdDraw"], 12, 0)),
    ]


def snapshot(commands, handles, sequence_from=None):
    """A replay buffer: the byte count of the handle list, the handles, then the packets."""
    return u32(8 * len(handles)) + u64(*handles) + packets(commands, sequence_from)


def write(name, data):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    write("empty", bytes([0]))
    write("recording", bytes([0]) + packets(recording()))
    write("recording_sequenced", bytes([ORDERING]) + packets(recording(), sequence_from=1))
    write("queries", bytes([MARKED_STRINGS]) + packets(queries()))
    write("sync", bytes([IGNORED_HANDLES]) + packets(sync()))
    write("sync_sequenced", bytes([ORDERING]) + packets(sync(), sequence_from=1))
    # A replayed create takes the handle the list names (a fence's: type tag 22).
    fence = [("vkCreateFence", h(DEVICE) + head(FENCE_CREATE_INFO) + u32(0) + be64(0) + u64(0)),
             ("vkDestroyFence", h(DEVICE) + h(FENCE) + be64(0))]
    write("snapshot_replay", bytes([SNAPSHOT | ORDERING]) +
          snapshot(fence, [0x0016000500002328], sequence_from=1))
    # Framing the loop refuses: a length below the header, and a number already passed.
    write("bad_length", bytes([0]) + packets(recording()[:2]) + u32(OP["vkCmdDraw"], 4))
    # Counts and sizes no packet of this length can hold: refused before anything is allocated.
    pd, cb = h(PHYSICAL_DEVICE), h(RECORDING_CB)
    forged = {
        "forged_viewport_count": ("vkCmdSetViewport",
                                  cb + u32(0, 0x0FFFFFFF) + f32(0, 0, 64, 64, 0, 1)),
        "forged_property_count": ("vkEnumerateDeviceExtensionProperties",
                                  pd + be64(0) + be64(1) + u32(1 << 30) + be64(1)),
        "forged_flush_size": ("vkQueueFlushCommandsBRONTEL",
                              h(QUEUE) + h(IDLE_CB) + u64(0xFFFFFFFF) + bytes(16)),
    }
    for name, command in forged.items():
        write(name, bytes([MARKED_STRINGS]) + packets([command]))
    write("passed_sequence", bytes([ORDERING]) +
          packets(recording()[:2], sequence_from=1) + packets(recording()[2:3], sequence_from=1))


if __name__ == "__main__":
    main()
