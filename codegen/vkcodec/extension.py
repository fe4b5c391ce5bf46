"""Emits the extension-structure utilities: the host size of a chain member by its structure
type, the root type and the stream's feature bits, one switch over the chained sTypes."""

from . import model as vkmodel

# Values that, under the root VkMemoryAllocateInfo, name the own import structures.
ROOT5_REMAP = {1000218000: 1000385000, 1000218001: 1000385001, 1000218002: 1000385003}
# Carried in stream chains only with this feature bit.
FEATURE_GATED = {1000082000: 4}


def chain_rows(model):
    """[(sType, Struct)] in ascending sType order."""
    rows = sorted(((s.chain_stype, s) for s in model.chained()), key=lambda r: r[0])
    seen = set()
    for value, s in rows:
        if value in seen:
            raise SystemExit("chain sType %d twice" % value)
        seen.add(value)
        if s.stype is not None and s.stype != value:
            raise SystemExit("%s: chain sType %d, but its sType is %d" % (s.name, value, s.stype))
    for value in list(ROOT5_REMAP) + list(ROOT5_REMAP.values()) + list(FEATURE_GATED):
        if value not in seen:
            raise SystemExit("special row %d is not chained" % value)
    return rows


def emit(model, head):
    rows = chain_rows(model)
    by_stype = dict(rows)
    out = [head, '#include "stream-servers/vulkan/codec/VkExtensionStructs.h"', "",
           '#include "stream-servers/vulkan/codec/VulkanTypes.h"', "",
           "namespace zandle_vk {", "",
           "size_t extension_struct_size_of_type(uint32_t rootType, uint32_t sType) {",
           "    if (rootType == %du) {" % vkmodel.ROOT_MEMORY_ALLOCATE_INFO,
           "        switch (sType) {"]
    for old, new in sorted(ROOT5_REMAP.items()):
        out.append("            case %du: return sizeof(%s);" % (old, by_stype[new].name))
    out += ["            default: break;", "        }", "    }", "    switch (sType) {"]
    for value, s in rows:
        out.append("        case %du: return sizeof(%s);" % (value, s.name))
    out += ["        default: return 0;", "    }", "}", "",
            "size_t extension_struct_size_of_type_with_stream_features(uint32_t featureBits,",
            "                                                          uint32_t rootType,",
            "                                                          uint32_t sType) {"]
    for value, bit in sorted(FEATURE_GATED.items()):
        out.append("    if (sType == %du && !(featureBits & %du)) return 0;" % (value, bit))
    out += ["    return extension_struct_size_of_type(rootType, sType);", "}", "",
            "}  // namespace zandle_vk", ""]
    return "\n".join(out)
