#!/usr/bin/env python3
"""Packs a built launcher into the player bundle: one folder holding the launcher, the
shared libraries a player's system may lack (lib/), the Qt plugins a desktop needs
(plugins/) and qt.conf, written as a .tar.gz. Used by scripts/bundle.

    bundle_pack.py --launcher PATH --out DIR --version V [--qt-plugins DIR] [--system-libs FILE]

The launcher must already find lib/ through its run path ($ORIGIN/lib) and carry its
resources: it is copied byte for byte, since rewriting the ELF file (patchelf, strip)
would cut off the resources appended to it. The libraries and plugins get run paths
that lead to lib/. Libraries on the system list (and what only they need) are left to
the player's system.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))

# Plugin folders and the files taken from each: X11 and Wayland windows, picture
# formats, input methods. Debian 12's Qt has no platform theme plugin without GTK.
PLUGINS = {
    "platforms": ["libqxcb.so", "libqwayland-generic.so", "libqwayland-egl.so"],
    "xcbglintegrations": ["*"],
    "wayland-shell-integration": ["*"],
    "wayland-decoration-client": ["*"],
    "wayland-graphics-integration-client": ["*"],
    "imageformats": ["*"],
    "platforminputcontexts": ["*"],
    "platformthemes": ["libqxdgdesktopportal.so"],
}


def read_system_libs(path):
    with open(path, encoding="utf-8") as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}


def needed(path):
    """The DT_NEEDED entries of an ELF file."""
    out = subprocess.run(["readelf", "-d", "-W", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def resolved(path):
    """soname -> file, as the dynamic loader finds them for path on this machine."""
    out = subprocess.run(["ldd", path], check=True, capture_output=True, text=True).stdout
    found = {}
    for name, target in re.findall(r"^\s*(\S+) => (\S+)", out, re.M):
        if target == "not":
            raise SystemExit(f"bundle: {path} needs {name}, which is not installed")
        found[name] = target
    return found


def plugin_files(qt_plugins):
    for folder, patterns in PLUGINS.items():
        source = os.path.join(qt_plugins, folder)
        if not os.path.isdir(source):
            continue
        for name in sorted(os.listdir(source)):
            if name.endswith(".so") and any(p == "*" or p == name for p in patterns):
                yield folder, os.path.join(source, name)


def set_runpath(path, runpath):
    subprocess.run(["patchelf", "--set-rpath", runpath, path], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--qt-plugins", default="/usr/lib/x86_64-linux-gnu/qt6/plugins")
    parser.add_argument("--system-libs", default=os.path.join(HERE, "bundle-system-libs.txt"))
    args = parser.parse_args()

    for tool in ("readelf", "patchelf", "ldd"):
        if shutil.which(tool) is None:
            raise SystemExit(f"bundle: {tool} is missing (scripts/setup installs it)")
    dynamic = subprocess.run(["readelf", "-d", "-W", args.launcher], check=True, capture_output=True, text=True).stdout
    if "$ORIGIN/lib" not in dynamic:
        raise SystemExit("bundle: the launcher has no run path $ORIGIN/lib: build it with -DLAUNCHER_BUNDLE=ON")

    system = read_system_libs(args.system_libs)
    name = f"brindlemoor-launcher-{args.version}-linux-x86_64"
    stage = os.path.join(args.out, name)
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(os.path.join(stage, "lib"))
    shutil.copy2(args.launcher, os.path.join(stage, "launcher"))

    plugins = []
    for folder, source in plugin_files(args.qt_plugins):
        os.makedirs(os.path.join(stage, "plugins", folder), exist_ok=True)
        target = os.path.join(stage, "plugins", folder, os.path.basename(source))
        shutil.copy(source, target)
        plugins.append(target)

    # Walk the libraries each program needs, from the launcher and the plugins down,
    # stopping at the system's own: what a system library needs is the system's too.
    bundled = {}
    pending = [(args.launcher, args.launcher)] + [(p, p) for p in plugins]
    while pending:
        path, where = pending.pop()
        found = resolved(where)
        for soname in needed(path):
            if soname in system or soname in bundled:
                continue
            if soname not in found:
                raise SystemExit(f"bundle: cannot find {soname}, needed by {path}")
            source = os.path.realpath(found[soname])
            target = os.path.join(stage, "lib", soname)
            shutil.copy(source, target)
            os.chmod(target, 0o755)
            bundled[soname] = target
            pending.append((target, source))

    for path in bundled.values():
        set_runpath(path, "$ORIGIN")
    for path in plugins:
        set_runpath(path, "$ORIGIN/../../lib")

    with open(os.path.join(stage, "qt.conf"), "w", encoding="utf-8") as f:
        f.write("[Paths]\nPrefix = .\nPlugins = plugins\n")

    archive = os.path.join(args.out, name + ".tar.gz")
    temporary = archive + ".tmp"

    def normalise(info):
        info.uid = info.gid = 0
        info.uname = info.gname = "root"
        return info
    with tarfile.open(temporary, "w:gz") as tar:
        tar.add(stage, arcname=name, filter=normalise)
    os.replace(temporary, archive)
    print(os.path.abspath(archive))
    print(f"bundle: {len(bundled)} libraries, {len(plugins)} plugins, "
          f"{os.path.getsize(archive) / 1e6:.1f} MB packed", file=sys.stderr)


if __name__ == "__main__":
    main()
