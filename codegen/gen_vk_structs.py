#!/usr/bin/env python3
"""Generates the layout checks of the carried Vulkan structures and the extension-structure
utilities from the member model.

Inputs: the Khronos Vulkan registry (vk.xml) and the data files codegen/data/vk_structs.txt,
vk_members.txt and vk_own_types.txt.

Outputs (into --out-dir):
  VkStructLayoutChecks.cpp   static_asserts: size, alignment and member offsets of the 646;
  VkExtensionStructs.cpp     the host size of every chained structure type by root type and
                             stream feature bits.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
from vkcodec import extension, layout_checks, model  # noqa: E402

INDEX_SIZE = 646
CHAIN_SIZE = 312


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--registry", required=True, help="path of vk.xml")
    ap.add_argument("--data-dir", required=True, help="codegen/data")
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--include-prefix", default="")
    args = ap.parse_args()
    m = model.load(args.registry, args.data_dir)
    if len(m.index) != INDEX_SIZE or len(m.chained()) != CHAIN_SIZE:
        raise SystemExit("the index has %d structures (%d chained); expected %d (%d)"
                         % (len(m.index), len(m.chained()), INDEX_SIZE, CHAIN_SIZE))
    head = emit.banner("codegen/gen_vk_structs.py",
                       ["vk.xml", "codegen/data/vk_structs.txt", "codegen/data/vk_members.txt",
                        "codegen/data/vk_own_types.txt"])
    emit.write_file(os.path.join(args.out_dir, "VkStructLayoutChecks.cpp"),
                    layout_checks.emit(m, head))
    emit.write_file(os.path.join(args.out_dir, "VkExtensionStructs.cpp"),
                    extension.emit(m, head))


if __name__ == "__main__":
    main()
