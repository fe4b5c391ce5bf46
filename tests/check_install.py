#!/usr/bin/env python3
"""Installs the build into a fresh prefix, checks that the tree holds exactly what a monitor's build
needs, then builds a small C monitor against it twice (pkg-config, and CMake's find_package) and
runs each: it loads the installed library, starts the renderer and tears it down."""
import argparse
import os
import shlex
import shutil
import subprocess
import sys


def run(cmd, **kw):
    print("+", " ".join(shlex.quote(c) for c in cmd), flush=True)
    return subprocess.run(cmd, check=True, **kw)


def installed_files(prefix):
    found = set()
    for root, dirs, files in os.walk(prefix):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            found.add(os.path.relpath(os.path.join(root, name), prefix))
    return found


def soname(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "(SONAME)" in line:
            return line.split("[", 1)[1].rstrip("]")
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--consumer", required=True, help="the monitor's sources (monitor.c, CMakeLists.txt)")
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--cc", required=True)
    ap.add_argument("--libdir", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--config", required=True, help="the build type, lower case, or noconfig")
    ap.add_argument("--with-wgl", action="store_true")
    ap.add_argument("--cflags", default="", help="extra flags for the monitor (the build's sanitizers)")
    a = ap.parse_args()

    shutil.rmtree(a.work, ignore_errors=True)
    prefix = os.path.join(a.work, "prefix")
    run([a.cmake, "--install", a.build, "--prefix", prefix])

    major = a.version.split(".")[0]
    lib, pkg = a.libdir, os.path.join(a.libdir, "cmake", "nimbrel")
    want = {
        f"{lib}/libnimbrel_backend.so",
        f"{lib}/libnimbrel_backend.so.{major}",
        f"{lib}/libnimbrel_backend.so.{a.version}",
        "include/nimbrel/virtio_gpu.h",
        "include/nimbrel/sync_device.h",
        f"{lib}/pkgconfig/nimbrel.pc",
        f"{pkg}/nimbrelConfig.cmake",
        f"{pkg}/nimbrelConfigVersion.cmake",
        f"{pkg}/nimbrelTargets.cmake",
        f"{pkg}/nimbrelTargets-{a.config}.cmake",
    }
    if a.with_wgl:
        want.add(f"{lib}/libnimbrel_wgl.so")
    got = installed_files(prefix)
    if got != want:
        print("installed tree differs:\n  extra: %s\n  missing: %s"
              % (sorted(got - want), sorted(want - got)), file=sys.stderr)
        return 1
    name = soname(os.path.join(prefix, lib, f"libnimbrel_backend.so.{a.version}"))
    if name != f"libnimbrel_backend.so.{major}":
        print(f"soname is {name!r}", file=sys.stderr)
        return 1

    libpath = os.path.join(prefix, lib)
    env = dict(os.environ, MESA_SHADER_CACHE_DISABLE="true")
    env.pop("DISPLAY", None)
    # The monitor only shows that the installed tree links and runs; the library's own leak checks
    # are the sanitizer suite's. Drivers the renderer unloads at tear-down leave allocations whose
    # module is gone, which no suppression can name.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    extra = shlex.split(a.cflags)

    # Through pkg-config.
    pc_env = dict(env, PKG_CONFIG_PATH=os.path.join(libpath, "pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "nimbrel"], env=pc_env,
                capture_output=True, text=True).stdout.split()
    exe_pc = os.path.join(a.work, "monitor-pkgconfig")
    run([a.cc, "-std=c11", "-Wall", "-Werror", *extra, os.path.join(a.consumer, "monitor.c"),
         "-o", exe_pc, *flags, f"-Wl,-rpath,{libpath}"])
    run([exe_pc], env=env)

    # Through find_package(nimbrel).
    consumer_build = os.path.join(a.work, "consumer")
    run([a.cmake, "-S", a.consumer, "-B", consumer_build, f"-DCMAKE_PREFIX_PATH={prefix}",
         f"-DCMAKE_C_COMPILER={a.cc}", f"-DCMAKE_C_FLAGS={' '.join(extra)}",
         f"-DCMAKE_EXE_LINKER_FLAGS={' '.join(extra)}"])
    run([a.cmake, "--build", consumer_build])
    run([os.path.join(consumer_build, "monitor")], env=env)
    return 0


if __name__ == "__main__":
    sys.exit(main())
