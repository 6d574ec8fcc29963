#!/usr/bin/env python3
"""Prints a tree as text, one line per entry: its path, type, mode and the
SHA-256 of a file's bytes (a link's target), sorted; two states compare byte
for byte when their texts do.

    snapshot.py DIR [--skip RELATIVE_PATH]...
    snapshot.py --patches DIR        the patch names kelvane-query --json lists (stdin)
"""
import hashlib
import json
import os
import stat
import sys


def tree(root, skipped):
    lines = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if relative in skipped:
                if name in dirs:
                    dirs.remove(name)
                continue
            info = os.lstat(path)
            mode = "%o" % stat.S_IMODE(info.st_mode)
            if stat.S_ISLNK(info.st_mode):
                lines.append("%s link %s -> %s" % (relative, mode, os.readlink(path)))
            elif stat.S_ISDIR(info.st_mode):
                lines.append("%s dir %s" % (relative, mode))
            else:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                lines.append("%s file %s %d %s" % (relative, mode, info.st_size, digest))
    return lines


def main(argv):
    if argv[:1] == ["--patches"]:
        document = json.load(sys.stdin)
        for product in document["products"]:
            for patch in product["patches"]:
                print(patch["name"])
        return 0
    root = argv[0]
    skipped = {argv[i + 1] for i in range(1, len(argv) - 1) if argv[i] == "--skip"}
    print("\n".join(tree(root, skipped)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
