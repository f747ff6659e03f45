#!/usr/bin/env python3
"""How much of a publication a launcher holding an older one would not need to fetch.

For every file of NEW whose content differs from OLD's and that has a chunk index
(PATH.bz2.idx), counts the compressed bytes of NEW's blocks whose SHA-256 also names a
block of OLD's index for the same path: the blocks a launcher already has. Prints one line
per such file that shares any, then the totals.

    chunk_reuse.py OLD_OUT_DIR NEW_OUT_DIR

Both folders are what `publish` wrote (files.xml beside the .bz2 files).
"""

import argparse
import os
import re
import struct

MAGIC = b"BZ2CHIDX"
HEADER = struct.Struct("<8sIIIIIQQI")
BLOCK = struct.Struct("<QIIQQ32s")


def read_index(path):
    """The blocks of an index: (offset, length, crc, bit offset, bit length, sha256)."""
    with open(path, "rb") as f:
        data = f.read()
    magic, version, _, _, _, _, _, _, count = HEADER.unpack_from(data)
    if magic != MAGIC or version != 1 or len(data) != HEADER.size + count * BLOCK.size:
        raise ValueError(f"{path}: not a chunk index")
    return [BLOCK.unpack_from(data, HEADER.size + i * BLOCK.size) for i in range(count)]


def entries(out_dir):
    """path -> MD5 of every file entry of files.xml."""
    with open(os.path.join(out_dir, "files.xml"), encoding="utf-8") as f:
        text = f.read()
    return {m.group(1).replace("&amp;", "&"): m.group(2).lower()
            for m in re.finditer(r'<(?:normal|critical) path="([^"]*)"[^>]*? hash="([0-9a-fA-F]{32})"', text)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    args = parser.parse_args()
    old, new = entries(args.old), entries(args.new)
    files = changed_bytes = held_bytes = 0
    for path, digest in sorted(new.items()):
        relative = path.replace("\\", "/") + ".bz2.idx"
        new_index = os.path.join(args.new, relative)
        if old.get(path, digest) == digest or not os.path.exists(new_index):
            continue
        old_index = os.path.join(args.old, relative)
        held = {block[5] for block in read_index(old_index)} if os.path.exists(old_index) else set()
        blocks = read_index(new_index)
        size = os.path.getsize(os.path.join(args.new, path.replace("\\", "/") + ".bz2"))
        shared = sum(block[4] for block in blocks if block[5] in held) // 8
        files += 1
        changed_bytes += size
        held_bytes += shared
        if shared:
            print(f"{path}: {shared} of {size} bytes in blocks the older publication has")
    share = 100 * held_bytes / changed_bytes if changed_bytes else 0
    print(f"{files} changed files with an index, {changed_bytes} bytes of .bz2; "
          f"{held_bytes} bytes ({share:.1f} %) in blocks the older publication has")


if __name__ == "__main__":
    main()
