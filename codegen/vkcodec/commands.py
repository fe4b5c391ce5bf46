"""The command model of the Vulkan decoder: for every command of the guest's stream
(codegen/data/vk_opcodes.txt), its signature, its decoder row and the wire kind of each
parameter.

Signatures come from vk.xml (an alias keeps its own name, dispatch entry and opcode and takes its
target's parameters; parameters of other APIs are skipped) or, for the commands vk.xml does not
declare, from the `signature` lines of codegen/data/vk_dispatch.txt. Rows come from the `cmd`
lines of codegen/data/vk_decoder.txt (decoder_rows.py); every command has one.

Parameter kinds (what the packet carries, in declaration order):

  dispatch        a dispatchable handle, 8 bytes, boxed
  handle          a non-dispatchable handle, 8 bytes, boxed; unboxed after reading
  be64            a value that travels as a big-endian 64-bit word (row enc=be64)
  scalar          a value of 1, 2, 4 or 8 bytes, raw
  size_t          8 bytes big-endian
  fixed           a fixed array of scalars, raw
  allocator       allocation callbacks: marker, then the structure; never passed on
  string          big-endian u32 length, then the bytes
  optstring       a string behind a marker when the stream has feature bit 1
  struct          input structures (one, or `count` of them) through their reserved readers
  handles         input handles (`count` x 8 bytes), unboxed in place
  scalars         input scalars (`count` elements), raw
  opaque          input bytes (`count` bytes)
  byte            one byte of an untyped pointer
  out_struct      output structures: placeholders in, from-host transform and writer out
  out_handles     output handles: placeholders in, 8 bytes each out
  out_scalars     output scalars (counts among them): placeholders in, raw out
  out_opaque      output bytes
  out_pointer     an output pointer value (void**): 8 placeholder bytes; 0 goes back
  dropped         not carried (pointers to pointer arrays): passed as null

A pointer parameter has a presence marker when vk.xml gives it `optional` (any value) or
`noautovalidity`, unless the row's enc= says otherwise. `count` is a C expression over the
decoded parameters (vk.xml's `len`/`altlen`, or the row's len=).
"""

import os
import re
import sys
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import khronos  # noqa: E402
from vkcodec import decoder_rows, opcodes  # noqa: E402
from vkcodec import transform as vktransform  # noqa: E402
from vkcodec import model as vkmodel  # noqa: E402

DISPATCHABLE = ("VkInstance", "VkPhysicalDevice", "VkDevice", "VkQueue", "VkCommandBuffer")

# Handle types whose values travel as big-endian 64-bit host values in both directions, never
# boxed.
BE64_HANDLES = {"VkPrivateDataSlot", "VkDeferredOperationKHR", "VkCuModuleNVX", "VkCuFunctionNVX",
                "VkPerformanceConfigurationINTEL"}

# What a parameter becomes once its direction is known.
INPUT_KINDS = ("struct", "handles", "scalars", "opaque")
OUTPUT_KINDS = ("out_struct", "out_handles", "out_scalars", "out_opaque", "out_pointer")


@dataclass
class Param:
    name: str
    type: str               # the base type name ("VkBuffer", "uint32_t", "void")
    decl: str               # the C declaration as the registry gives it
    ptr: int = 0
    const: bool = False
    dims: list = field(default_factory=list)
    xml_len: str = ""
    optional: bool = False  # vk.xml `optional` on a pointer (any value) or noautovalidity
    # Whether a handle value (or each handle of an array) may be null: vk.xml's `optional` (of
    # the value, or of the elements) or noautovalidity. A command vk.xml does not declare keeps
    # the lenient rule.
    value_optional: bool = True
    elems_optional: bool = True
    kind: str = ""
    marker: bool = False
    count: str = ""         # C expression of the element count ("" for one element)
    count_param: str = ""   # the count-pointer parameter the count dereferences, if any
    size: int = 0           # scalar size, or element size of raw arrays
    is_float: bool = False
    signed: bool = False
    is_count: bool = False  # an output count another parameter's length names
    cap: int = None
    codec: str = ""         # the codecs' name of a structure type
    be64: bool = False      # handles that travel as big-endian 64-bit host values
    required: bool = False  # a pointer behind a marker that Vulkan does not let be null

    @property
    def is_output(self):
        return self.kind in OUTPUT_KINDS

    @property
    def c_type(self):
        """The type of the decoded value (pointer parameters: the pointer type)."""
        t = self.decl[: self.decl.rfind(self.name)].strip()
        return re.sub(r"\s*\*", "*", t)

    @property
    def elem_type(self):
        """The element type of a pointer parameter, without const."""
        return self.type if self.ptr == 1 else self.type + "*"


@dataclass
class Command:
    name: str
    opcode: int
    return_type: str
    params: list
    row: decoder_rows.DecoderRow
    alias_of: str = ""
    in_registry: bool = True
    has_dispatch_entry: bool = True
    handler_extra: list = field(default_factory=list)   # "context", "logger&", "logger*"
    unsupported: str = ""     # why the case cannot decode the command, when it cannot

    @property
    def returns_result(self):
        return self.return_type == "VkResult"

    @property
    def returns_void(self):
        return self.return_type == "void"

    @property
    def outputs(self):
        return [p for p in self.params if p.is_output]

    @property
    def first_dispatch(self):
        return next((p for p in self.params if p.kind == "dispatch"), None)

    @property
    def early(self):
        return self.row.early

    @property
    def has_reply(self):
        if self.row.reply == "none" or self.row.asynchronous:
            return False
        return bool(self.outputs) or not self.returns_void


def _param_from_xml(elem, constants):
    text = "".join(elem.itertext())
    decl = khronos._squash(re.sub(r"\[\s*([A-Za-z_]\w*)\s*\]",
                                  lambda m: "[%d]" % constants.get(m.group(1), 0), text))
    m = vkmodel.parse_member_decl(text, constants)
    p = Param(name=m.name, type=m.type, decl=decl, ptr=m.ptr, const=m.const, dims=m.dims)
    alt = elem.get("altlen")
    p.xml_len = alt or elem.get("len") or ""
    opt = elem.get("optional")
    unchecked = elem.get("noautovalidity") == "true"
    if m.ptr:
        p.optional = opt is not None or unchecked
        # "false,true": the pointer must be there, what it points at may be 0.
        p.required = opt is not None and opt.split(",")[0] == "false" and not unchecked
        p.elems_optional = unchecked or (bool(opt) and opt.split(",")[-1] == "true"
                                         and "," in opt)
    else:
        p.value_optional = unchecked or (bool(opt) and opt.split(",")[0] == "true")
    return p


def _param_from_decl(decl, constants):
    m = vkmodel.parse_member_decl(decl, constants)
    return Param(name=m.name, type=m.type, decl=khronos._squash(decl), ptr=m.ptr, const=m.const,
                 dims=m.dims)


class CommandModel:
    def __init__(self, registry_path, data_dir, seam_header=None):
        self.types = vkmodel.load(registry_path, data_dir)
        self.codec_structs = {s.name for s in self.types.with_codecs()}
        # The codecs are named after the index's names, which may be aliases of vk.xml's.
        self.codec_by_type = {}
        for s in sorted(self.codec_structs):
            self.codec_by_type.setdefault(self.types.resolve(s), s)
            self.codec_by_type[s] = s
        root = ET.parse(registry_path).getroot()
        constants = self.types.constants
        xml_cmds, aliases = {}, {}
        for c in root.find("commands").iter("command"):
            if not vkmodel._supports_vulkan(c.get("api")):
                continue
            if c.get("alias"):
                aliases[c.get("name")] = c.get("alias")
                continue
            name = c.find("proto").find("name").text
            xml_cmds[name] = c
        self.platform_commands = set()
        for e in root.find("extensions").iter("extension"):
            if e.get("platform"):
                for req in e.findall("require"):
                    for c in req.findall("command"):
                        self.platform_commands.add((c.get("name"), e.get("platform")))
        self.platforms = dict(self.platform_commands)
        table = opcodes.load(os.path.join(data_dir, "vk_opcodes.txt"))
        signatures = {}
        dispatch_path = os.path.join(data_dir, "vk_dispatch.txt")
        for path in (dispatch_path, os.path.join(data_dir, "vk_decoder.txt")):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    line = line.split("#", 1)[0].strip()
                    if line.startswith("signature "):
                        _, name, text = line.split(None, 2)
                        signatures[name] = khronos.parse_signature(name, text)
        rows = {r.name: r for r in decoder_rows.load(os.path.join(data_dir, "vk_decoder.txt"))}
        handlers = parse_handlers(seam_header) if seam_header else {}
        self.commands = []
        for op in table.all():
            name = op.name
            target = name
            seen = set()
            while target in aliases and target not in seen:
                seen.add(target)
                target = aliases[target]
            if target in xml_cmds:
                elem = xml_cmds[target]
                proto = elem.find("proto")
                ret = khronos._squash("".join(proto.itertext()))
                ret = ret[: ret.rfind(target)].strip()
                params = [_param_from_xml(p, constants) for p in elem.findall("param")
                          if vkmodel._supports_vulkan(p.get("api"))]
                in_registry = True
            elif name in signatures:
                sig = signatures[name]
                ret = sig.return_type
                params = [_param_from_decl(p.decl, constants) for p in sig.params]
                in_registry = False
            else:
                raise SystemExit("%s: neither in vk.xml nor a signature line" % name)
            row = rows.get(name)
            if row is None:
                raise SystemExit("%s: no decoder row (a cmd line of vk_decoder.txt)" % name)
            cmd = Command(name=name, opcode=op.value, return_type=khronos._squash(ret),
                          params=params, row=row, alias_of=target if target != name else "",
                          in_registry=in_registry)
            platform = self.platforms.get(name) or self.platforms.get(target)
            cmd.has_dispatch_entry = platform in (None,)
            if row.execution == "handler":
                cmd.handler_extra = handlers.get(name, [])
                if not cmd.handler_extra and row.handler_args:
                    cmd.handler_extra = ["context" if a == "context" else "logger&"
                                         for a in row.handler_args]
            self._classify(cmd)
            self.commands.append(cmd)
        self.table = table
        # The hooked types whose hooks the decoder itself calls for a parameter of the type
        # (codegen/data/vk_transform_hooks.txt, caller "decoder").
        hooks, _ = vktransform.load_hooks(os.path.join(data_dir, "vk_transform_hooks.txt"),
                                          self.types)
        self.decoder_hooked = {t for t, callers in hooks.items() if "decoder" in callers}

    def codec_name(self, t):
        """The name the structure codecs of type `t` carry, or None without codecs."""
        return self.codec_by_type.get(t) or self.codec_by_type.get(self.types.resolve(t))

    # --- kinds --------------------------------------------------------------------------------

    def _category(self, t):
        if t in DISPATCHABLE:
            return "dispatch"
        try:
            return self.types.type_category(t)
        except SystemExit:
            return "unknown"

    def _scalar(self, p):
        size, _ = self.types.scalar_layout(p.type)
        p.size = size
        t = self.types.resolve(p.type)
        p.is_float = t in ("float", "double")
        p.signed = t in ("int32_t", "int64_t", "int", "int8_t", "int16_t")

    def _count_expr(self, cmd, p, expr):
        """A C expression of the element count from a vk.xml length or a row's len=."""
        names = {q.name: q for q in cmd.params}
        expr = re.sub(r"^([A-Za-z_]\w*)\.([A-Za-z_]\w*)$", r"\1->\2", expr)
        if expr.isdigit():
            return expr, ""
        if expr in names:
            q = names[expr]
            if q.ptr == 1 and q.kind in ("", "out_scalars"):
                q.is_count = True
                return "(%s ? static_cast<uint64_t>(*%s) : 0)" % (expr, expr), expr
            return "static_cast<uint64_t>(%s)" % expr, ""
        m = re.match(r"^([A-Za-z_]\w*)->([A-Za-z_]\w*)$", expr)
        if m and m.group(1) in names:
            return "(%s ? static_cast<uint64_t>(%s->%s) : 0)" % (m.group(1), m.group(1),
                                                                 m.group(2)), ""
        # A formula over earlier scalar parameters, e.g. "(samples + 31) / 32".
        words = re.findall(r"[A-Za-z_]\w*", expr)
        if words and all(w in names and names[w].ptr == 0 for w in words):
            return "static_cast<uint64_t>(%s)" % expr, ""
        return None, ""

    def _classify(self, cmd):
        enc = cmd.row.encodings
        lengths = cmd.row.lengths
        for p in cmd.params:
            if p.name in enc and enc[p.name] == "drop":
                p.kind = "dropped"
                continue
            cat = self._category(p.type)
            if p.ptr == 0:
                if p.name in enc and enc[p.name] == "be64":
                    p.kind, p.size = "be64", 8
                elif p.name in enc and enc[p.name] == "u16":
                    p.kind, p.size = "scalar", 2
                elif p.dims:
                    if cat != "scalar":
                        cmd.unsupported = "fixed array of %s" % p.type
                    p.kind = "fixed"
                    self._scalar(p)
                elif cat == "dispatch":
                    p.kind = "dispatch"
                elif cat == "handle" and self.types.resolve(p.type) in BE64_HANDLES:
                    p.kind, p.size = "be64", 8
                elif cat == "handle":
                    p.kind = "handle"
                elif cat == "size_t":
                    p.kind, p.size = "size_t", 8
                elif cat == "scalar":
                    p.kind = "scalar"
                    self._scalar(p)
                elif cat == "pointer":
                    # A pointer-sized value of the guest's system (a Win32 HANDLE).
                    p.kind, p.size = "scalar", 8
                elif cat in ("struct", "union"):
                    cmd.unsupported = "structure %s passed by value" % p.name
                    p.kind = "scalar"
                else:
                    cmd.unsupported = "parameter %s of type %s" % (p.name, p.type)
                    p.kind = "scalar"
                continue
            # Pointers.
            p.marker = p.optional
            e = enc.get(p.name)
            if e in ("marker", "markerbyte"):
                p.marker = True
            elif e in ("nomarker", "byte"):
                p.marker = False
            if p.type == "VkAllocationCallbacks":
                p.kind, p.marker = "allocator", True
                continue
            if p.type == "char" and p.ptr == 1:
                p.kind = "optstring" if p.optional and e != "nomarker" else "string"
                p.marker = False
                continue
            if e in ("byte", "markerbyte"):
                p.kind = "byte"
                continue
            if p.ptr == 2 and p.const:
                p.kind = "dropped"
                cmd.unsupported = cmd.unsupported or "pointer array %s" % p.name
                continue
            if p.ptr == 2 and p.type == "void" and not p.const:
                p.kind, p.size = "out_pointer", 8
                continue
            if p.ptr == 2:
                p.kind = "dropped"
                cmd.unsupported = cmd.unsupported or "pointer %s" % p.name
                continue
            out = not p.const
            if cat == "pointer" and p.type != "void":
                # A pointer-sized value of the guest's system (HANDLE*): 8 bytes per element.
                p.kind, p.size = ("out_scalars" if out else "scalars"), 8
            elif p.type == "void":
                if p.xml_len or p.name in lengths:
                    p.kind, p.size = ("out_opaque" if out else "opaque"), 1
                else:
                    # An untyped pointer without a size: one byte, in either direction.
                    p.kind, p.size = "byte", 1
            elif cat in ("struct", "union"):
                p.kind = "out_struct" if out else "struct"
                p.codec = self.codec_name(p.type)
                if p.codec is None:
                    cmd.unsupported = cmd.unsupported or "no codec for %s" % p.type
            elif cat in ("handle", "dispatch"):
                p.kind = "out_handles" if out else "handles"
                p.be64 = self.types.resolve(p.type) in BE64_HANDLES
            elif cat in ("scalar", "size_t"):
                p.kind = "out_scalars" if out else "scalars"
                self._scalar(p) if cat == "scalar" else None
                if cat == "size_t":
                    p.size = 8
            else:
                cmd.unsupported = cmd.unsupported or "pointer %s to %s" % (p.name, p.type)
                p.kind = "dropped"
        # Element counts, now that every parameter has its kind.
        for p in cmd.params:
            if p.ptr != 1 or p.kind in ("allocator", "string", "optstring", "byte", "dropped"):
                continue
            expr = lengths.get(p.name)
            if expr is None:
                expr = p.xml_len.split(",")[0] if p.xml_len else ""
                if expr == "null-terminated":
                    expr = ""
            if not expr:
                continue
            c, count_param = self._count_expr(cmd, p, expr)
            if c is None:
                cmd.unsupported = cmd.unsupported or "length %s of %s" % (expr, p.name)
                continue
            p.count, p.count_param = c, count_param
        for p in cmd.params:
            if p.name in cmd.row.caps:
                p.cap = cmd.row.caps[p.name]
            if p.kind in ("opaque", "out_opaque") and not p.count:
                cmd.unsupported = cmd.unsupported or "bytes of %s without a length" % p.name
        # A size_t count pointer travels big-endian.
        for p in cmd.params:
            if p.is_count and self.types.resolve(p.type) == "size_t":
                p.kind, p.size = "out_scalars", 8
        if not cmd.has_dispatch_entry and cmd.row.refusal == "none" \
                and cmd.row.execution != "handler":
            # The host's table has no callable entry for it here (another platform's types).
            cmd.row.refusal = "hostonly"


def parse_handlers(path):
    """{command: [extra trailing arguments]} of the decoder state's on_<command> handlers; an
    extra argument is "context", "logger&" or "logger*"."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"//[^\n]*", "", f.read())
    out = {}
    for m in re.finditer(r"\bon_(vk\w+)\s*\(([^;{]*?)\)\s*(?:const\s*)?[;{]", text):
        params = [p.strip() for p in m.group(2).split(",")]
        extra = []
        for p in reversed(params):
            if "VkDecoderContext" in p:
                extra.insert(0, "context")
            elif "ApiStreamLogger" in p:
                extra.insert(0, "logger&" if "&" in p else "logger*")
            else:
                break
        out[m.group(1)] = extra
    return out


def load(registry_path, data_dir, seam_header=None):
    return CommandModel(registry_path, data_dir, seam_header)


# The commands that step a recording into and out of a render pass (by their registry names),
# and those that need one or a bound pipeline (a clear of attachments reads the colour
# attachments of the current subpass, a dispatch or draw the pipeline bound): the step, the
# parameter of a begin's info naming its render pass, and the expression of the count the step
# takes. Drivers take them on trust (an end with nothing begun, a clear outside any or past its
# attachments, a dispatch or draw with nothing bound, reads what is not there), so the decoder
# state follows each command buffer's steps and refuses one out of place.
RENDER_PASS_STEPS = {
    "vkCmdBeginRenderPass": ("BeginPass", "pRenderPassBegin", None),
    "vkCmdBeginRenderPass2": ("BeginPass", "pRenderPassBegin", None),
    "vkCmdNextSubpass": ("NextSubpass", None, None),
    "vkCmdNextSubpass2": ("NextSubpass", None, None),
    "vkCmdEndRenderPass": ("EndPass", None, None),
    "vkCmdEndRenderPass2": ("EndPass", None, None),
    "vkCmdBeginRendering": ("BeginRendering", None,
                            "pRenderingInfo ? pRenderingInfo->colorAttachmentCount : 0"),
    "vkCmdEndRendering": ("EndRendering", None, None),
    "vkCmdClearAttachments": ("Inside", None,
                              "vkdec::clearedColourCount(attachmentCount, pAttachments)"),
    "vkCmdDispatch": ("Compute", None, None),
    "vkCmdDispatchIndirect": ("Compute", None, None),
    "vkCmdDispatchBase": ("Compute", None, None),
}
RENDER_PASS_STEPS.update({name: ("Graphics", None, None) for name in (
    "vkCmdDraw", "vkCmdDrawIndexed", "vkCmdDrawIndirect", "vkCmdDrawIndexedIndirect",
    "vkCmdDrawIndirectCount", "vkCmdDrawIndexedIndirectCount", "vkCmdDrawMultiEXT",
    "vkCmdDrawMultiIndexedEXT", "vkCmdDrawIndirectByteCountEXT", "vkCmdDrawMeshTasksNV",
    "vkCmdDrawMeshTasksIndirectNV", "vkCmdDrawMeshTasksIndirectCountNV")})


def render_pass_step(cmd, command_buffer):
    """The condition under which the command may take its render pass step in the recording of
    `command_buffer` (the host handle's expression), taking it; None for other commands."""
    step = RENDER_PASS_STEPS.get(cmd.alias_of or cmd.name)
    if step is None:
        return None
    kind, info, count = step
    args = [command_buffer, "vkdec::RenderPassStep::" + kind]
    if info or count:
        args.append("%s ? %s->renderPass : VK_NULL_HANDLE" % (info, info) if info
                    else "VK_NULL_HANDLE")
    if count:
        args.append(count)
    return "vkdec::renderPassStep(%s)" % ", ".join(args)


def unbox_call(p, value, element=False):
    """The unbox of parameter p's `value` (an element of its array with `element`): the strict
    form where Vulkan requires the handle, so that a null one refuses the command too."""
    # A null dispatchable handle finds no table: the command is refused as having none.
    optional = p.elems_optional if element else p.value_optional or p.kind == "dispatch"
    return "unbox_%s%s(%s)" % ("" if optional else "required_", p.type, value)


def tohost_transform(model, p):
    """The line that brings structure parameter p to host terms before the call: the type's own
    to-host hook first where the decoder calls it, then the structure's transform, on each of
    the n_<name> elements."""
    hook = ""
    if p.codec in model.decoder_hooked:
        hook = "f.globalState->transformImpl_%s_tohost(%s + i, 1); " % (p.codec, p.name)
    return ("    for (uint64_t i = 0; %s && i < n_%s; ++i) { %stransform_tohost_%s(f.globalState, "
            "%s + i); }" % (p.name, p.name, hook, p.codec, p.name))


def fromhost_hook(model, p):
    """The from-host hook an output structure of p's type gets before its transform, or ""."""
    if p.kind != "out_struct" or p.codec not in model.decoder_hooked:
        return ""
    return "f.globalState->transformImpl_%s_fromhost(%s + i, 1);" % (p.codec, p.name)
