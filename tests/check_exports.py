#!/usr/bin/env python3
"""Checks that a shared library exports exactly the global names of its version script."""
import re
import subprocess
import sys


def expected_names(map_path):
    """The global names; C++ names inside extern "C++" blocks, a trailing "*" (standing for a
    function's parameter list) dropped."""
    text = open(map_path).read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    body = text.split("global:", 1)[1].split("local:", 1)[0]
    body = re.sub(r'extern\s+"C\+\+"\s*\{', ";", body).replace("}", ";")
    return {n.strip().rstrip("*") for n in body.split(";") if n.strip()}


def exported_names(lib_path):
    """Defined global dynamic symbols, C++ names demangled without their parameter lists."""
    out = subprocess.run(["nm", "-D", "-C", "--defined-only", lib_path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 3 and parts[1] in "TtDdBbRrWwVvi" and parts[1].isupper():
            names.add(parts[2].split("@")[0].split("(")[0].strip())
    return names


def compare(want, have):
    """Missing and unexpected names. A wanted name ending in "::" (a class's "Class::*") stands
    for every member of the class: it is missing when the library exports none of them."""
    classes = {n for n in want if n.endswith("::")}
    plain = want - classes
    missing = sorted((plain - have) | {c + "*" for c in classes
                                       if not any(h.startswith(c) for h in have)})
    extra = sorted(h for h in have - plain if not any(h.startswith(c) for c in classes))
    return missing, extra


def main():
    lib, mapfile = sys.argv[1], sys.argv[2]
    want, have = expected_names(mapfile), exported_names(lib)
    missing, extra = compare(want, have)
    for n in missing:
        print(f"missing export: {n}")
    for n in extra:
        print(f"unexpected export: {n}")
    print(f"{len(have)} exports checked")
    return 1 if missing or extra else 0


if __name__ == "__main__":
    sys.exit(main())
