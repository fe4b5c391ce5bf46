#!/usr/bin/env python3
"""Generates the Vulkan codec: the handle families, and (as they are added) the structure codecs.

Inputs: the Khronos Vulkan registry (vk.xml) and the data files of codegen/data/ that hold what
the registry does not say (codegen/data/vk_handles.txt: the boxed handle types in handle-mapping
order with their type tags, dispatchability and aliases). The emitters live in codegen/vkcodec/.

--emit chooses one family, so that each library generates only what it compiles:
  handle-mapping   VkHandleTypes.h (the handle-type lists), VulkanHandleMapping.h/.cpp (the
                   handle-mapping interface and the identity mapping).
  boxed-handles    VkBoxFunctions.h/.cpp (the member and free box functions per handle type),
                   BoxedHandleMappings.h/.cpp (the mappings over them).
  structs          VkStructLayoutChecks.cpp (size, alignment and member offsets of the carried
                   structures, checked against the headers) and VkExtensionStructs.cpp (the host
                   size of each chained structure type by root type and stream feature bits),
                   VulkanMarshaling.h/.cpp (the stream writers and readers of the
                   structures of the groups vk_structs.txt enables, with those they hold, and
                   the extension-chain dispatchers), from the member
                   model (codegen/data/vk_structs.txt, vk_members.txt, vk_own_types.txt).
  struct-fillers   VulkanMarshalingFill.cpp, for tests: a filler of every structure that has a
                   codec, and the table of their writers and readers.
  transforms       VulkanTransforms.h/.cpp: the guest-host transforms of every structure and the
                   two chain walks, with the hooks of codegen/data/vk_transform_hooks.txt;
                   transform-table: VulkanTransformsTable.cpp, their table for tests.
  deepcopy         VulkanDeepcopy.h/.cpp: the deep copy of every structure and the extension
                   dispatcher; deepcopy-table: VulkanDeepcopyTable.cpp, their table for tests.
  reserved         VulkanReservedMarshaling.h/.cpp: the reserved readers of every indexed
                   structure, the extension-structure reader and the guest-value table.
  reserved-index   VulkanReservedMarshalingIndex.cpp, for tests: every reserved reader by index.
  opcodes          VkOpcodes.h/.cpp: the command opcodes as an enum and an X-macro, and
                   api_opcode_to_string, from codegen/data/vk_opcodes.txt.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit  # noqa: E402
import khronos  # noqa: E402
from vkcodec import boxes, extension, handles, handles_data, layout_checks, marshal, model  # noqa: E402,E501
from vkcodec import deepcopy, opcodes, reserved, testfill, transform, valuecheck  # noqa: E402,E501

INDEX_SIZE = 646
CHAIN_SIZE = 312


def load_handles(registry, path):
    types = handles_data.load(path)
    errors = handles_data.check_against_registry(types, registry)
    if errors:
        raise SystemExit("%s:\n  %s" % (path, "\n  ".join(errors)))
    return types


def emit_handle_mapping(args, registry, head):
    types = load_handles(registry, args.handles)
    prefix = args.include_prefix
    files = {
        "VkHandleTypes.h": handles.gen_handle_types(head, types),
        "VulkanHandleMapping.h": handles.gen_mapping_header(head, types, prefix),
        "VulkanHandleMapping.cpp": handles.gen_mapping_source(head, types, prefix),
    }
    return files


def emit_boxed_handles(args, registry, head):
    types = load_handles(registry, args.handles)
    prefix = args.include_prefix
    return {
        "VkBoxFunctions.h": boxes.gen_box_header(head, types, prefix),
        "VkBoxFunctions.cpp": boxes.gen_box_source(head, types, prefix),
        "BoxedHandleMappings.h": boxes.gen_mapping_header(head, types, prefix),
        "BoxedHandleMappings.cpp": boxes.gen_mapping_source(head, types, prefix),
    }


def load_model(args):
    m = model.load(args.registry, args.data_dir)
    if len(m.index) != INDEX_SIZE or len(m.chained()) != CHAIN_SIZE:
        raise SystemExit("the index has %d structures (%d chained); expected %d (%d)"
                         % (len(m.index), len(m.chained()), INDEX_SIZE, CHAIN_SIZE))
    return m


def emit_structs(args, registry, head):
    m = load_model(args)
    head = emit.banner("codegen/gen_vk_codec.py", MODEL_INPUTS)
    files = {
        "VkStructLayoutChecks.cpp": layout_checks.emit(m, head),
        "VkExtensionStructs.cpp": extension.emit(m, head),
    }
    files.update(marshal.emit(m, head, args.include_prefix))
    return files


def emit_struct_fillers(args, registry, head):
    return testfill.emit(load_model(args), emit.banner("codegen/gen_vk_codec.py", MODEL_INPUTS),
                         args.include_prefix)


def emit_transforms(args, registry, head):
    return transform.emit(load_model(args), args.data_dir,
                          emit.banner("codegen/gen_vk_codec.py",
                                      MODEL_INPUTS + ["codegen/data/vk_transform_hooks.txt"]),
                          args.include_prefix)


def emit_transform_table(args, registry, head):
    return transform.emit_table(load_model(args), args.data_dir,
                                emit.banner("codegen/gen_vk_codec.py",
                                            MODEL_INPUTS + ["codegen/data/vk_transform_hooks.txt"]),
                                args.include_prefix)


def emit_deepcopy(args, registry, head):
    return deepcopy.emit(load_model(args), emit.banner("codegen/gen_vk_codec.py", MODEL_INPUTS),
                         args.include_prefix)


def emit_deepcopy_table(args, registry, head):
    return deepcopy.emit_table(load_model(args),
                               emit.banner("codegen/gen_vk_codec.py", MODEL_INPUTS),
                               args.include_prefix)


def emit_reserved(args, registry, head):
    return reserved.emit(load_model(args), load_handles(registry, args.handles),
                         emit.banner("codegen/gen_vk_codec.py", MODEL_INPUTS), args.include_prefix)


def emit_reserved_index(args, registry, head):
    return reserved.emit_index(load_model(args), load_handles(registry, args.handles),
                               emit.banner("codegen/gen_vk_codec.py", MODEL_INPUTS),
                               args.include_prefix)


def emit_value_checks(args, registry, head):
    return valuecheck.emit(load_model(args), registry,
                           emit.banner("codegen/gen_vk_codec.py", MODEL_INPUTS),
                           args.include_prefix)


def emit_opcodes(args, registry, head):
    table = opcodes.load(os.path.join(args.data_dir, "vk_opcodes.txt"))
    banner = emit.banner("codegen/gen_vk_codec.py", ["codegen/data/vk_opcodes.txt"])
    return opcodes.emit(table, banner, args.include_prefix)


MODEL_INPUTS = ["vk.xml", "codegen/data/vk_structs.txt", "codegen/data/vk_members.txt",
                "codegen/data/vk_own_types.txt"]

FAMILIES = {
    "handle-mapping": emit_handle_mapping,
    "boxed-handles": emit_boxed_handles,
    "structs": emit_structs,
    "struct-fillers": emit_struct_fillers,
    "transforms": emit_transforms,
    "transform-table": emit_transform_table,
    "deepcopy": emit_deepcopy,
    "deepcopy-table": emit_deepcopy_table,
    "reserved": emit_reserved,
    "reserved-index": emit_reserved_index,
    "value-checks": emit_value_checks,
    "opcodes": emit_opcodes,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--registry", required=True, help="path of vk.xml")
    ap.add_argument("--handles", required=True, help="path of codegen/data/vk_handles.txt")
    ap.add_argument("--data-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "data"),
                    help="codegen/data: the structure index, member exceptions and own types")
    ap.add_argument("--emit", required=True, choices=sorted(FAMILIES))
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--include-prefix", default="",
                    help="directory part of the generated headers' include paths")
    args = ap.parse_args()

    registry = khronos.VkRegistry(args.registry)
    head = emit.banner("codegen/gen_vk_codec.py", ["vk.xml", "codegen/data/vk_handles.txt"])
    for name, text in FAMILIES[args.emit](args, registry, head).items():
        emit.write_file(os.path.join(args.out_dir, name), text)


if __name__ == "__main__":
    main()
