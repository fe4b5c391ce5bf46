#!/usr/bin/env python3
"""Checks the demo's image: a valid 8-bit RGBA PNG (chunk CRCs, zlib stream and its Adler-32),
SIZE x SIZE pixels, the centre red, the corners the blue clear colour, and the apex of the
triangle at the top (the rows are stored top first).

    check_png.py PATH [SIZE]
"""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG signature")
    at, chunks = 8, []
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise ValueError(f"bad CRC in {kind!r}")
        chunks.append((kind, body))
        at += 12 + length
    if chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        raise ValueError("chunks out of order")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError("not 8-bit RGBA without interlace")
    raw = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))  # checks Adler-32
    stride = 1 + width * 4
    if len(raw) != stride * height:
        raise ValueError("wrong amount of image data")
    rows = []
    for y in range(height):
        if raw[y * stride] != 0:
            raise ValueError("unexpected scanline filter")
        rows.append(raw[y * stride + 1:(y + 1) * stride])
    return width, height, rows


def main():
    path, size = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 64
    width, height, rows = read_png(path)
    pixel = lambda x, y: tuple(rows[y][x * 4:x * 4 + 4])
    failures = []
    if (width, height) != (size, size):
        failures.append(f"size {width}x{height}, expected {size}x{size}")
    else:
        if pixel(size // 2, size // 2) != (255, 0, 0, 255):
            failures.append(f"centre {pixel(size // 2, size // 2)}, expected red")
        apex = size // 4  # the top vertex, at three quarters of the height
        if pixel(size // 2, apex + 2) != (255, 0, 0, 255) or pixel(size // 2, apex - 2) != (0, 0, 255, 255):
            failures.append("the apex is not at the top: rows upside down?")
        for x, y in ((0, 0), (size - 1, 0), (0, size - 1), (size - 1, size - 1)):
            if pixel(x, y) != (0, 0, 255, 255):
                failures.append(f"corner {x},{y} {pixel(x, y)}, expected blue")
    for f in failures:
        print(f"check_png: {path}: {f}", file=sys.stderr)
    if not failures:
        print(f"check_png: {path}: {width}x{height}, red centre, blue corners")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
