#!/usr/bin/env python3
"""Build step: wraps a PNG picture of at most 256 x 256 pixels into a Windows icon file
(.ico) holding that one picture as PNG, the form Windows reads since Vista, so that
windres can give launcher.exe the launcher's own icon.

    icon_from_png.py PICTURE.png ICON.ico
"""

import os
import struct
import sys


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise ValueError("not a PNG picture")
    return struct.unpack(">II", data[16:24])


def main(source, target):
    with open(source, "rb") as f:
        png = f.read()
    width, height = png_size(png)
    if not (0 < width <= 256 and 0 < height <= 256):
        raise ValueError(f"{width} x {height}: an icon is at most 256 x 256")
    # The directory: reserved 0, type 1 (icon), one picture; its entry gives 256 as 0.
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
    temporary = target + ".tmp"
    with open(temporary, "wb") as f:
        f.write(header + entry + png)
    os.replace(temporary, target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    try:
        main(sys.argv[1], sys.argv[2])
    except (OSError, ValueError) as error:
        sys.exit(f"icon_from_png: {error}")
