#!/usr/bin/env python3
"""Fails when a source includes a header of a layer above its own.

Each folder may include headers of its own folder and of the folders listed
for it below (directly; what those may use is checked for them in turn).
Tests and test helpers may in addition use testsupport and, where named in
TEST_EXTRA, a folder above (a command's tests build a demo board with setup).
Usage: check_layers.py SOURCE_ROOT
"""
import os
import re
import sys

# folder: the folders it may include, besides itself.
ALLOWED = {
    "basics": [],
    "platform": ["basics"],
    "console": ["platform", "basics"],
    "xbase": ["platform", "basics"],
    "dbf": ["xbase", "platform", "basics"],
    "ndx": ["platform", "basics"],
    "workarea": ["dbf", "ndx", "xbase", "platform", "basics"],
    "session": ["workarea", "console", "dbf", "ndx", "xbase", "platform", "basics"],
    "linefile": ["session", "workarea", "console", "xbase", "platform", "basics"],
    "catalog": ["workarea", "xbase", "platform", "basics"],
    "import": ["catalog", "linefile", "session", "workarea", "console", "xbase", "platform", "basics"],
    "lists": ["catalog", "linefile", "session", "workarea", "console", "dbf", "ndx", "xbase", "platform", "basics"],
    "squeeze": ["catalog", "linefile", "session", "workarea", "console", "xbase", "platform", "basics"],
    "reindex": ["catalog", "linefile", "session", "workarea", "console", "xbase", "ndx", "platform", "basics"],
    "scan": ["import", "catalog", "linefile", "session", "workarea", "console", "xbase", "platform", "basics"],
    "check": ["reindex", "catalog", "linefile", "session", "workarea", "console", "dbf", "ndx", "xbase", "platform", "basics"],
    "dispatch": ["linefile", "session", "workarea", "console", "xbase", "platform", "basics"],
    "setup": ["catalog", "workarea", "dbf", "ndx", "xbase", "platform", "basics"],
    "testsupport": [],
}
# The executables' main files may include everything.
TOP = {"main.cc"}
TEST_EXTRA = {
    "import": ["setup"],
    "reindex": ["setup"],
    "check": ["setup"],
    "lists": ["setup"],
    "squeeze": ["setup"],
    "scan": ["import", "catalog", "linefile", "session", "workarea", "console", "xbase", "platform", "basics"],
    "dispatch": ["setup"],
    "scan": ["setup"],
    "session": ["dbf"],
    "catalog": ["ndx"],
}
SKIP_DIRS = {"bench", "build", "tools", "testdata", ".git", "fuzz"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def is_test(name):
    return name.endswith("_test.cc") or name.endswith("_testing.h")


def main(root):
    faults = []
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder)
        if folder in SKIP_DIRS or folder.startswith("build") or not os.path.isdir(path):
            continue
        sources = []
        for dirpath, _, files in os.walk(path):
            sources += [os.path.join(dirpath, f) for f in files if f.endswith((".cc", ".h"))]
        if not sources:
            continue
        if folder not in ALLOWED:
            faults.append(f"{folder}/: a folder with sources that has no place in the layer table")
            continue
        for src in sorted(sources):
            name = os.path.basename(src)
            allowed = {folder, *ALLOWED[folder]}
            if is_test(name):
                allowed |= {"testsupport", *TEST_EXTRA.get(folder, [])}
            with open(src, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue
                    target = m.group(1).split("/")[0]
                    if target not in allowed:
                        rel = os.path.relpath(src, root)
                        faults.append(f"{rel}:{n}: includes {m.group(1)}, a layer {folder}/ may not use")
    for name in sorted(os.listdir(root)):
        if name.endswith(".cc") and name not in TOP:
            faults.append(f"{name}: a source at the top that is not a main file")
    for f in faults:
        print(f)
    print(f"layers: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
