"""Emits compile-time checks of the model's x86-64 layout against the compiler's view of the
headers: size and alignment of every indexed structure and the offset of every member."""


def emit(model, head):
    out = [head, "// The member model's layout of every carried structure, checked against the headers.",
           "", "#include <cstddef>", "", '#include "stream-servers/vulkan/codec/VulkanTypes.h"', ""]
    for s in model.index:
        out.append("static_assert(sizeof(%s) == %d, \"%s: size\");" % (s.name, s.size, s.name))
        out.append("static_assert(alignof(%s) == %d, \"%s: alignment\");"
                   % (s.name, s.align, s.name))
        for m in s.members:
            if m.bitwidth:
                continue  # bit-fields have no address; the size check covers their word
            out.append("static_assert(offsetof(%s, %s) == %d, \"%s::%s\");"
                       % (s.name, m.name, m.offset, s.name, m.name))
    out.append("")
    return "\n".join(out)
