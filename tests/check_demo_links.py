#!/usr/bin/env python3
"""Checks that an executable driving the backend library through its exports holds none of the
translators' code: it defines no symbol of the EGL and GLES translators."""
import subprocess
import sys

# Names only the translators define.
TRANSLATOR_MARKERS = ("translator::", "GLEScontext", "EglDisplay", "GlobalNameSpace")


def main():
    binary = sys.argv[1]
    out = subprocess.run(["nm", "-C", "--defined-only", binary], check=True,
                         capture_output=True, text=True).stdout
    found = sorted({line.split(None, 2)[2] for line in out.splitlines()
                    if len(line.split(None, 2)) == 3
                    and any(m in line.split(None, 2)[2] for m in TRANSLATOR_MARKERS)})
    for name in found[:20]:
        print(f"translator symbol: {name}")
    print(f"{len(found)} translator symbols in {binary}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
