#!/usr/bin/env python3
"""Writes the own seed inputs of the vk_live_objects fuzz target into corpus/vk_live_objects/.

The target shares the input format of vk_decoder (make_vk_decoder_seeds.py, whose helpers this
uses) and takes copies of its seeds (named decoder-<seed>), but for those whose null or missing
objects lavapipe does not survive yet (DECODER_SEEDS_LEFT_OUT). Its own seeds make objects from
the live ones, among them two a host driver must never see as the guest sent them: a sampler's
border colour one past the core range, and a descriptor set layout binding number the driver
would allocate gigabytes for. Beside them, create-device-no-queue is a fuzz find kept as found: a
device create on the live physical device that asks for no queue, which lavapipe faulted on. Run
from anywhere; the seeds are checked in, so this is only needed after a format change.
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_vk_decoder_seeds as vk  # noqa: E402

OUT = os.path.join(HERE, "vk_live_objects")
# Seeds of vk_decoder that name null pipeline layouts, render passes or semaphores, end a render
# pass that never began, or submit work that waits for ever: lavapipe crashes or blocks on them.
DECODER_SEEDS_LEFT_OUT = {"pipe-compute-two", "recording", "recording_sequenced", "sweep_commands_2",
                          "sweep_commands_5", "sweep_commands_6", "sweep_commands_7", "sync",
                          "sync_sequenced"}
vk.OP.update({
    "vkCreateSampler": 20070,
    "vkDestroySampler": 20071,
    "vkCreateDescriptorSetLayout": 20072,
    "vkDestroyDescriptorSetLayout": 20073,
})
SAMPLER_CREATE_INFO, DESCRIPTOR_SET_LAYOUT_CREATE_INFO = 31, 32
LINEAR, COMBINED_IMAGE_SAMPLER, FRAGMENT = 1, 1, 0x10


def sampler(border_colour):
    """vkCreateSampler on the live device: linear, clamped to edge, the given border colour."""
    return ("vkCreateSampler", vk.h(vk.DEVICE) + vk.head(SAMPLER_CREATE_INFO) +
            vk.u32(0, LINEAR, LINEAR, 0, 2, 2, 2) + vk.f32(0) + vk.u32(0) + vk.f32(1) +
            vk.u32(0, 0) + vk.f32(0, 1) + vk.u32(border_colour, 0) + vk.be64(0) + vk.u64(0))


def layout(binding):
    """vkCreateDescriptorSetLayout on the live device: one combined image sampler at `binding`,
    the live sampler immutable in it."""
    return ("vkCreateDescriptorSetLayout", vk.h(vk.DEVICE) +
            vk.head(DESCRIPTOR_SET_LAYOUT_CREATE_INFO) + vk.u32(0, 1) +
            vk.u32(binding, COMBINED_IMAGE_SAMPLER, 1, FRAGMENT) + vk.be64(1) +
            vk.h(vk.SAMPLER) + vk.be64(0) + vk.u64(0))


def write(name, commands):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([0]) + vk.packets(commands))


def main():
    for name in sorted(os.listdir(vk.OUT)):
        if name not in DECODER_SEEDS_LEFT_OUT:
            os.makedirs(OUT, exist_ok=True)
            shutil.copyfile(os.path.join(vk.OUT, name), os.path.join(OUT, "decoder-" + name))
    write("sampler-and-layout", [sampler(0), layout(0), layout(3)])
    write("sampler-border-colour-6", [sampler(6)])
    write("layout-binding-0x04000000", [layout(0x04000000)])


if __name__ == "__main__":
    main()
