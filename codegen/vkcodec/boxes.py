"""Emitters of the box functions (the member set of VkDecoderGlobalState and the free set) and
of the boxed handle mappings over them."""

from .handles import KINDS, operation_params, operation_signature


def u64(expr):
    return "zandle_vk::handleToU64(%s)" % expr


def handle(type_name, expr):
    return "zandle_vk::handleFromU64<%s>(%s)" % (type_name, expr)


def gen_box_header(head, types, prefix):
    out = [head, "#pragma once", "", "#include <cstdint>", "#include <functional>", "",
           "#include <vulkan/vulkan_core.h>", "",
           '#include "%s/BoxedHandleLookup.h"' % prefix,
           '#include "%s/VkEmulationSeam.h"' % prefix,
           '#include "%s/VulkanHandleMapping.h"' % prefix, "",
           "// The free box functions: callable without a decoder state object (the Vulkan",
           "// decoder, the structure readers, the create and destroy mappings).",
           "//  - unbox_<T>: null for 0 (silently); the host handle of a value that resolves as a",
           "//    <T>; otherwise null and a mark on the decoding thread's sink, with the line",
           '//    "unbox_<T>: Unbox <value> failed, not found." for non-dispatchable types.',
           "//    Inline, as is try_unbox_<T>: every handle of every decoded command passes here.",
           "//  - try_unbox_<T>: the lenient form for handles Vulkan ignores: an unknown value",
           "//    gives null with no line and no mark.",
           "//  - unbox_required_<T>: the strict form for handles Vulkan requires: 0 gives null, a",
           "//    line and a mark too, as a value that does not resolve does.",
           "//  - dispatch_<T> (dispatchable types): as the member one.",
           "//  - unbox_dispatch_<T> (dispatchable types): unbox_<T>, with the handle's dispatch",
           "//    table (as dispatch_<T> finds it) read in the same read into *dispatch (null when",
           "//    the value does not resolve).",
           "//  - new_boxed_non_dispatchable_<T>, delete_<T>, unboxed_to_boxed_<T>: as the member",
           "//    ones (delete ignores 0).",
           "//  - delayed_delete_<T> (non-dispatchable types): the box keeps resolving until the",
           "//    device's delayed removes run; then `callback` runs and the box is dropped.",
           "namespace zandle_vk {", ""]
    for t in types:
        n = t.name
        out.append("void delete_%s(%s boxed);" % (n, n))
        out += free_unbox(t)
        out.append("%s unboxed_to_boxed_%s(%s underlying);" % (n, n, n))
        if t.dispatchable:
            out.append("VulkanDispatch* dispatch_%s(%s boxed);" % (n, n))
        else:
            out.append("%s new_boxed_non_dispatchable_%s(%s underlying);" % (n, n, n))
            out.append("void delayed_delete_%s(%s boxed, VkDevice device, "
                       "std::function<void()> callback);" % (n, n))
        out.append("")
    out += ["}  // namespace zandle_vk", ""]
    return "\n".join(out)


def free_unbox(t):
    """The inline definitions of the free unbox_<T>, try_unbox_<T> and unbox_required_<T>."""
    n, tag = t.name, t.tag
    strict = "Mark" if t.dispatchable else "LineAndMarkUnlessNull"
    both = []
    if t.dispatchable:
        both = ["[[gnu::always_inline]] inline %s unbox_dispatch_%s(%s boxed, "
                "VulkanDispatch** dispatch) {" % (n, n, n),
                "    return %s;" % handle(n, 'unboxHandleAndDispatch(%s, %d, UnboxFailure::Mark, '
                                              '"unbox_%s", "%s", dispatch)'
                                         % (u64("boxed"), tag, n, n)),
                "}"]
    return both + ["[[gnu::always_inline]] inline %s unbox_%s(%s boxed) {" % (n, n, n),
            "    return %s;" % handle(n, 'unboxHandle(%s, %d, UnboxFailure::%s, "unbox_%s", '
                                          '"%s")' % (u64("boxed"), tag, strict, n, n)),
            "}",
            "[[gnu::always_inline]] inline %s try_unbox_%s(%s boxed) {" % (n, n, n),
            "    return %s;" % handle(n, 'unboxHandle(%s, %d, UnboxFailure::Silent, '
                                          '"try_unbox_%s", "%s")' % (u64("boxed"), tag, n, n)),
            "}",
            "[[gnu::always_inline]] inline %s unbox_required_%s(%s boxed) {" % (n, n, n),
            "    return %s;" % handle(n, 'unboxHandle(%s, %d, UnboxFailure::Required, '
                                          '"unbox_required_%s", "%s")' % (u64("boxed"), tag, n, n)),
            "}"]


def gen_box_source(head, types, prefix):
    out = [head, '#include "%s/VkBoxFunctions.h"' % prefix, "",
           '#include "%s/VkDecoderGlobalStateImpl.h"' % prefix, "",
           "using zandle_vk::UnboxFailure;", ""]
    # The member set.
    for t in types:
        n, tag = t.name, t.tag
        s = "VkDecoderGlobalState::"
        if t.dispatchable:
            out += ["%s %snew_boxed_%s(%s underlying, zandle_vk::VulkanDispatch* dispatch, "
                    "bool ownDispatch) {" % (n, s, n, n),
                    "    return %s;" % handle(n, "zandle_vk::newBoxedDispatchable(%s, dispatch, "
                                                  "ownDispatch, %d)" % (u64("underlying"), tag)),
                    "}",
                    "void %sdelete_%s(%s boxed) { impl()->delete_%s(boxed); }" % (s, n, n, n),
                    "void VkDecoderGlobalState::Impl::delete_%s(%s boxed) {" % (n, n),
                    "    zandle_vk::deleteHandle(%s, %d);" % (u64("boxed"), tag),
                    "}",
                    "%s %sunbox_%s(%s boxed) {" % (n, s, n, n),
                    "    return %s;" % handle(n, 'zandle_vk::unboxHandle(%s, %d, UnboxFailure::Mark, '
                                                  '"unbox_%s", "%s")' % (u64("boxed"), tag, n, n)),
                    "}",
                    "zandle_vk::VulkanDispatch* %sdispatch_%s(%s boxed) {" % (s, n, n),
                    '    return zandle_vk::dispatchOfHandle(%s, %d, "dispatch_%s", "%s");'
                    % (u64("boxed"), tag, n, n),
                    "}"]
        else:
            out += ["%s %snew_boxed_non_dispatchable_%s(%s underlying) {" % (n, s, n, n),
                    "    return %s;" % handle(n, "zandle_vk::newBoxedNonDispatchable(%s, %d)"
                                             % (u64("underlying"), tag)),
                    "}",
                    "void %sdelete_%s(%s boxed) { zandle_vk::deleteHandle(%s, %d); }"
                    % (s, n, n, u64("boxed"), tag)]
            if t.fence:
                out += ["%s %sunbox_%s(%s boxed) {" % (n, s, n, n),
                        "    return %s;" % handle(n, 'zandle_vk::unboxHandle(%s, %d, '
                                                      'UnboxFailure::Silent, "unbox_%s", "%s")'
                                                 % (u64("boxed"), tag, n, n)),
                        "}"]
            else:
                out += ["%s %sunbox_%s(%s boxed) { return impl()->unbox_%s(boxed); }"
                        % (n, s, n, n, n)]
            out += ["%s VkDecoderGlobalState::Impl::unbox_%s(%s boxed) {" % (n, n, n),
                    "    return %s;" % handle(n, 'zandle_vk::unboxHandle(%s, %d, '
                                                  'UnboxFailure::LineAndMark, "unbox_%s", "%s")'
                                             % (u64("boxed"), tag, n, n)),
                    "}"]
        out += ["%s %sunboxed_to_boxed_%s(%s underlying) {" % (n, s, n, n),
                "    return %s;" % handle(n, "zandle_vk::boxedHandleManager().getBoxedFromUnboxed"
                                            "(%s)" % u64("underlying")),
                "}", ""]
    # The free set.
    out += ["namespace zandle_vk {", ""]
    for t in types:
        n, tag = t.name, t.tag
        out += ["void delete_%s(%s boxed) { deleteHandle(%s, %d); }" % (n, n, u64("boxed"), tag),
                "%s unboxed_to_boxed_%s(%s underlying) {" % (n, n, n),
                "    return VkDecoderGlobalState::get()->unboxed_to_boxed_%s(underlying);" % n,
                "}"]
        if t.dispatchable:
            out += ["VulkanDispatch* dispatch_%s(%s boxed) {" % (n, n),
                    '    return dispatchOfHandle(%s, %d, "dispatch_%s", "%s");'
                    % (u64("boxed"), tag, n, n),
                    "}"]
        else:
            out += ["%s new_boxed_non_dispatchable_%s(%s underlying) {" % (n, n, n),
                    "    return VkDecoderGlobalState::get()->new_boxed_non_dispatchable_%s("
                    "underlying);" % n,
                    "}",
                    "void delayed_delete_%s(%s boxed, VkDevice device, "
                    "std::function<void()> callback) {" % (n, n),
                    "    boxedHandleManager().appendDelayedRemove(%s, %s, std::move(callback));"
                    % (u64("boxed"), u64("device")),
                    "}"]
        out.append("")
    out += ["}  // namespace zandle_vk", ""]
    return "\n".join(out)


# The boxed mappings: (class, comment, which types it acts on).
MAPPINGS = [
    ("BoxedHandleUnwrapMapping",
     "Boxed handles to the host handles they stand for (0 stays 0).", "all"),
    ("BoxedHandleCreateMapping",
     "Host handles of non-dispatchable types to new boxed handles (0 included); does nothing\n"
     "// for dispatchable types, which their own box functions make.", "non"),
    ("BoxedHandleDestroyMapping",
     "Drops boxed handles of non-dispatchable types; never writes its output.", "non"),
    ("BoxedHandleUnwrapAndDeleteMapping",
     "Boxed handles of non-dispatchable types to host handles, dropping each box.", "non"),
]
PRESERVE = "BoxedHandleUnwrapAndDeletePreserveBoxedMapping"


def gen_mapping_header(head, types, prefix):
    out = [head, "#pragma once", "", "#include <cstdint>", "",
           '#include "base/BumpPool.h"',
           '#include "%s/VkEmulationSeam.h"' % prefix,
           '#include "%s/VulkanHandleMapping.h"' % prefix, "",
           "namespace zandle_vk {", "",
           "// The mappings over the box functions. Elements are taken in ascending order, each",
           "// finished before the next is read. A value that does not resolve becomes 0 (with",
           "// the unbox's line and mark).", ""]

    def decls():
        return ["    void %s_%s(%s) override;" % (k, t.name, operation_signature(k, t))
                for t in types for k in KINDS]

    for cls, comment, _ in MAPPINGS:
        out += ["// %s" % comment,
                "class %s : public VulkanHandleMapping {" % cls,
                "public:",
                "    explicit %s(VkDecoderGlobalState* state) : mState(state) {}" % cls, ""]
        out += decls()
        # The create and destroy mappings keep the state without reading it.
        out += ["", "private:", "    [[maybe_unused]] VkDecoderGlobalState* mState;", "};", ""]
    out += ["// Boxed handles to host handles, dropping the boxes of non-dispatchable types, while",
            "// the boxed values the guest used are kept: each operation first takes an array of",
            "// `count` 64-bit values from the pool set up, publishes its address through the",
            "// out-pointer and fills it with the boxed inputs (0 for null). Without a pool (or",
            "// when the pool gives nothing) the handles are still mapped and nothing is",
            "// published.",
            "class %s : public VulkanHandleMapping {" % PRESERVE,
            "public:",
            "    explicit %s(VkDecoderGlobalState* state) : mState(state) {}" % PRESERVE, "",
            "    void setup(tavoro::base::Allocator* pool, uint64_t** preservedHandles) {",
            "        mPool = pool;",
            "        mPreservedHandles = preservedHandles;",
            "    }",
            "    // The preserved-handles array of the next operation, or null.",
            "    uint64_t* allocPreservedHandles(uint64_t count);", ""]
    out += decls()
    out += ["", "private:",
            "    // Kept, not read: the operations use the process-wide state.",
            "    [[maybe_unused]] VkDecoderGlobalState* mState;",
            "    tavoro::base::Allocator* mPool = nullptr;",
            "    uint64_t** mPreservedHandles = nullptr;",
            "};", "", "}  // namespace zandle_vk", ""]
    return "\n".join(out)


def _io(kind, t):
    """(read element i, write element i) expressions of one operation kind."""
    n = t.name
    if kind == "mapHandles":
        return "handles[i]", lambda v: "handles[i] = %s;" % handle(n, v)
    if kind == "mapHandlesToU64":
        return "handles[i]", lambda v: "handleU64s[i] = %s;" % v
    return handle(n, "handleU64s[i]"), lambda v: "handles[i] = %s;" % handle(n, v)


def _body(cls, kind, t):
    n = t.name
    read, write = _io(kind, t)
    sig = "void %s::%s_%s(%s) {" % (cls, kind, n, operation_signature(kind, t))
    if cls == "BoxedHandleUnwrapMapping":
        return [sig,
                "    for (uint64_t i = 0; i < count; ++i) {",
                "        const %s boxed = %s;" % (n, read),
                "        %s" % write("boxed == VK_NULL_HANDLE ? 0 : %s"
                                     % u64("mState->unbox_%s(boxed)" % n)),
                "    }", "}"]
    if t.dispatchable and cls != PRESERVE:
        return ["void %s::%s_%s(%s) {}" % (cls, kind, n, operation_signature(kind, t, False))]
    if cls == "BoxedHandleCreateMapping":
        return [sig,
                "    for (uint64_t i = 0; i < count; ++i) {",
                "        %s" % write(u64("new_boxed_non_dispatchable_%s(%s)" % (n, read))),
                "    }", "}"]
    if cls == "BoxedHandleDestroyMapping":
        # The output is never written.
        out_name = {"mapHandlesToU64": "handleU64s", "mapHandlesFromU64": "handles"}.get(kind)
        if out_name:
            params = ["%s %s" % (ty, nm if nm != out_name else "/*%s*/" % nm)
                      for ty, nm in operation_params(kind, t)]
            sig = "void %s::%s_%s(%s) {" % (cls, kind, n, ", ".join(params))
        return [sig,
                "    for (uint64_t i = 0; i < count; ++i) delete_%s(%s);" % (n, read),
                "}"]
    if cls == "BoxedHandleUnwrapAndDeleteMapping":
        return [sig,
                "    for (uint64_t i = 0; i < count; ++i) {",
                "        const %s boxed = %s;" % (n, read),
                "        if (boxed == VK_NULL_HANDLE) {",
                "            %s" % write("0"),
                "            continue;",
                "        }",
                "        %s" % write(u64("mState->unbox_%s(boxed)" % n)),
                "        delete_%s(boxed);" % n,
                "    }", "}"]
    # The preserving mapping: the process-wide state's member unbox; non-dispatchable boxes are
    # dropped.
    drop = [] if t.dispatchable else ["        VkDecoderGlobalState::get()->delete_%s(boxed);" % n]
    return [sig,
            "    uint64_t* preserved = allocPreservedHandles(count);",
            "    for (uint64_t i = 0; i < count; ++i) {",
            "        const %s boxed = %s;" % (n, read),
            "        if (preserved) preserved[i] = %s;" % u64("boxed"),
            "        if (boxed == VK_NULL_HANDLE) {",
            "            %s" % write("0"),
            "            continue;",
            "        }",
            "        %s" % write(u64("VkDecoderGlobalState::get()->unbox_%s(boxed)" % n))] + drop + [
            "    }", "}"]


def gen_mapping_source(head, types, prefix):
    out = [head, '#include "%s/BoxedHandleMappings.h"' % prefix, "",
           '#include "%s/VkBoxFunctions.h"' % prefix, "",
           "namespace zandle_vk {", "",
           "uint64_t* %s::allocPreservedHandles(uint64_t count) {" % PRESERVE,
           "    if (!mPool || !mPreservedHandles || count > SIZE_MAX / 8) return nullptr;",
           "    uint64_t* preserved = static_cast<uint64_t*>(mPool->alloc(count * 8));",
           "    *mPreservedHandles = preserved;",
           "    return preserved;",
           "}", ""]
    for cls in [m[0] for m in MAPPINGS] + [PRESERVE]:
        for t in types:
            for k in KINDS:
                out += _body(cls, k, t)
        out.append("")
    out += ["}  // namespace zandle_vk", ""]
    return "\n".join(out)
