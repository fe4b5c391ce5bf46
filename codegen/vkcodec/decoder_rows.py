"""The per-command rows of the Vulkan decoder (the `cmd` lines of codegen/data/vk_decoder.txt).

A row says, for one command of the guest's Vulkan stream, what vk.xml does not: which family of
commands it belongs to, how it executes, how its reply and created handles are written, when the
boxes of destroyed handles go, when it takes its sequence step, what the snapshot recorder does
with it, the wire encodings vk.xml does not give, the length rule and cap of its pointers, and
how it is refused on this host. Every field is written out in the row or takes the default
listed here; nothing is derived from the command's name.

Line format (one command per line, fields separated by blanks, `#` starts a comment):

    cmd <command> <family> <execution> [flag | key=value ...]

  <family>     the group of commands the row belongs to, e.g. "18.104" (command pools and
               command buffers); see FAMILIES.
  <execution>  host     the host entry of the first dispatchable handle's table;
               own      the same entry of the decoder's own loader-level table;
               handler  the decoder state's on_<command>, the decoder pool first.
  args=a,b     extra trailing arguments of a handler: context (the VkDecoderContext), logger
               (its API stream logger).
  reply=R      default  outputs in parameter order, then the return value (the common layout);
               none     nothing written or committed (asynchronous forms, void commands that
                        only record); a void command without outputs has no reply either way;
               hand     the reply is written by a hand-written step (named by the family).
  box=B        none     output handles are written as they are (default);
               create   output handles go through the create mapping when the result is
                        exactly VK_SUCCESS;
               handler  the handler stores boxed handles itself;
               raw      host handles the guest gets as they are, never boxed;
               be64     big-endian 64-bit host values in both directions.
  remove=M     none (default); now (delete_<type> after the recorder); delayed (the device's
               delayed removes drop it); handler (the handler drops the boxes itself).
  early        the sequence step comes before execution (commands that wait or flush).
  async        the command writes no reply and drops its result, with no result checks.
  rec=K        the snapshot recorder's kind: none (default), create, modify, destroy, bind
               (filed with the object it binds; vk_snapshot.txt says how).
  enc=p:E,...  encodings of parameters vk.xml does not give: marker (a BE64 presence marker
               before the pointee), nomarker, be64 (a BE64 value), byte (a one-byte pointee),
               markerbyte (marker, then one byte when not null), u16 (a 16-bit value), drop
               (not carried on the wire), idfree (an id of a host object the command releases:
               the id is dropped after the host call), atonce (the id of a deferred
               operation the command is not deferred onto: it must be live, the driver gets
               VK_NULL_HANDLE, since the arguments live in the command's pool, and a VK_SUCCESS
               reaches a guest that gave one as VK_OPERATION_NOT_DEFERRED_KHR), packed (a
               stride read as sent, but the host gets the element size of the command's
               structure array, which is decoded packed).
  len=p:X,...  the element count of pointer p when vk.xml's `len` does not give it (X a
               parameter or member path, or a number).
  cap=p:N,...  the most elements (bytes for opaque data) pointer p may carry; over it the
               command is refused.
  refuse=C     how the command is refused on this host whatever it carries: none (default);
               hostonly (host-only, Win32 or Metal paths, guest values that would become host
               resources: VK_ERROR_EXTENSION_NOT_PRESENT, outputs zeroed).
  sub[=E]      the command is also a case of the command-buffer sub-decoder; E is host (the
               default) or handler.
  hand         the case's body is written by hand; the generator declares it and lists it.
  child        the handles a box=create row boxes are children of its first handle: the decoder
               state keeps them (keepChildren) and destroys them when their parent goes; the
               destroy row of such a handle (remove=now) drops the record with the box
               (forgetChild).
  zerocount=p,...  the count of each pointer p behind a marker (its len= parameter) reaches the
               execution as 0 when the marker is 0.
  sliced=p     the host call waits for up to parameter p (nanoseconds): it is made in slices
               that give up when the decoder's thread is asked to exit, p kept in total.
  hold=m:a/b   around each host call (each slice of a sliced wait) the decoder state's m(a, b,
               ...) (handles as host handles) holds what the call uses out of the lock, so that
               a destroy on another thread leaves the host objects to it; when it holds nothing
               (an object went, or is of another device than the call's) the call is refused
               as an unknown handle. The call runs past the direct call's window, which the
               hold stands in for.
  check=m:a/b  before execution the decoder state's m(a, b, ...) (parameters by name, handles
               as host handles, or unsigned numbers) must return true; otherwise the command is
               refused as past its rule. An m of the decoder's support (vkdec::m) is a function
               that gets handles as the guest sent them (boxed); the sub-decoder checks the
               same.
"""

from dataclasses import dataclass, field

# The families, with their number of commands.
FAMILIES = {
    "18.104": 14, "18.105": 19, "18.110": 39, "18.111": 7, "18.112": 20,
    "18.120": 14, "18.121": 9, "18.122": 16, "18.123": 26, "18.130": 9,
    "18.132": 31, "18.134": 4, "18.135": 2, "18.140": 9, "18.141": 9,
    "18.142": 21, "18.143": 25, "18.150": 70, "18.151": 21, "18.160": 78,
    "18.170": 51,
}

EXECUTIONS = ("host", "own", "handler")
HANDLER_ARGS = ("context", "logger")
REPLIES = ("default", "none", "hand")
BOXING = ("none", "create", "handler", "raw", "be64")
REMOVALS = ("none", "now", "delayed", "handler")
RECORDERS = ("none", "create", "modify", "destroy", "bind")
ENCODINGS = ("marker", "nomarker", "be64", "byte", "markerbyte", "u16", "drop", "idfree", "atonce", "packed")
REFUSALS = ("none", "hostonly")
SUB_EXECUTIONS = ("host", "handler")


@dataclass
class DecoderRow:
    name: str
    family: str
    execution: str
    handler_args: list = field(default_factory=list)
    reply: str = "default"
    boxing: str = "none"
    removal: str = "none"
    early: bool = False
    asynchronous: bool = False
    recorder: str = "none"
    encodings: dict = field(default_factory=dict)   # parameter -> encoding
    lengths: dict = field(default_factory=dict)     # parameter -> count expression
    caps: dict = field(default_factory=dict)        # parameter -> int
    refusal: str = "none"
    sub: str = ""                                   # "", "host" or "handler"
    hand: bool = False
    child: bool = False
    zero_counts: list = field(default_factory=list)  # pointers whose absent array counts 0
    sliced: str = ""                                # the timeout parameter of a sliced wait
    check: tuple = ()                               # (method, [parameters])
    hold: tuple = ()                                # (method, [parameters])
    line: int = 0


def _pairs(where, key, text, check=None):
    out = {}
    for item in text.split(","):
        if ":" not in item:
            raise ValueError("%s: %s wants <parameter>:<value>, got %r" % (where, key, item))
        param, value = item.split(":", 1)
        if check is not None:
            value = check(value)
        if param in out:
            raise ValueError("%s: %s names %s twice" % (where, key, param))
        out[param] = value
    return out


def _choice(where, key, value, allowed):
    if value not in allowed:
        raise ValueError("%s: %s=%s is not one of %s" % (where, key, value, ", ".join(allowed)))
    return value


def parse_row(where, parts, line=0):
    """A row from the fields of a `cmd` line (without the leading "cmd")."""
    if len(parts) < 3:
        raise ValueError("%s: want cmd <command> <family> <execution> ..." % where)
    name, family, execution = parts[:3]
    if not name.startswith("vk"):
        raise ValueError("%s: %r is not a Vulkan command" % (where, name))
    if family not in FAMILIES:
        raise ValueError("%s: unknown family %s" % (where, family))
    row = DecoderRow(name=name, family=family,
                     execution=_choice(where, "execution", execution, EXECUTIONS), line=line)
    for item in parts[3:]:
        key, _, value = item.partition("=")
        if key == "early" and not value:
            row.early = True
        elif key == "async" and not value:
            row.asynchronous = True
        elif key == "hand" and not value:
            row.hand = True
        elif key == "child" and not value:
            row.child = True
        elif key == "zerocount" and value:
            row.zero_counts = value.split(",")
        elif key == "sliced" and value:
            row.sliced = value
        elif key == "check" and ":" in value:
            method, _, names = value.rpartition(":")
            row.check = (method, names.split("/"))
        elif key == "hold" and ":" in value:
            method, _, names = value.rpartition(":")
            row.hold = (method, names.split("/"))
        elif key == "sub":
            row.sub = _choice(where, key, value or "host", SUB_EXECUTIONS)
        elif key == "args":
            row.handler_args = [_choice(where, key, a, HANDLER_ARGS) for a in value.split(",")]
        elif key == "reply":
            row.reply = _choice(where, key, value, REPLIES)
        elif key == "box":
            row.boxing = _choice(where, key, value, BOXING)
        elif key == "remove":
            row.removal = _choice(where, key, value, REMOVALS)
        elif key == "rec":
            row.recorder = _choice(where, key, value, RECORDERS)
        elif key == "refuse":
            row.refusal = _choice(where, key, value, REFUSALS)
        elif key == "enc":
            row.encodings = _pairs(where, key, value,
                                   lambda v: _choice(where, key, v, ENCODINGS))
        elif key == "len":
            row.lengths = _pairs(where, key, value)
        elif key == "cap":
            def number(v):
                if not v.isdigit():
                    raise ValueError("%s: cap wants a number, got %r" % (where, v))
                return int(v)
            row.caps = _pairs(where, key, value, number)
        else:
            raise ValueError("%s: unknown field %r" % (where, item))
    if row.handler_args and row.execution != "handler":
        raise ValueError("%s: args= belongs to handler rows" % where)
    if row.child and row.boxing != "create" and row.removal != "now":
        raise ValueError("%s: child belongs to box=create and remove=now rows" % where)
    if row.asynchronous and row.reply != "none":
        raise ValueError("%s: an asynchronous command has reply=none" % where)
    return row


def load(path):
    """The rows of the `cmd` lines of `path`, in file order; other lines are left to their own
    readers."""
    rows, seen = [], set()
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line.startswith("cmd "):
                continue
            where = "%s:%d" % (path, number)
            row = parse_row(where, line.split()[1:], number)
            if row.name in seen:
                raise ValueError("%s: %s has a row already" % (where, row.name))
            seen.add(row.name)
            rows.append(row)
    return rows
