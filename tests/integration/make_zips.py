#!/usr/bin/env python3
"""Writes the zip archives the Windows unpacking tests feed to tar.exe, with
Python's own zip writer (independent of the unpacker under test):

  good.zip      platform-tools/adb.exe and platform-tools/source.properties
  no_adb.zip    platform-tools/ without adb.exe
  dotdot.zip    an entry named ../escaped.txt
  absolute.zip  an entry named C:/escaped.txt
  backslash.zip an entry named platform-tools\\..\\..\\escaped.txt
  link.zip      platform-tools/adb.exe plus a symbolic link leading out

usage: make_zips.py <output folder>
"""
import stat
import sys
import zipfile
from pathlib import Path


def write(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3  # Unix, so the mode bits below count
            info.external_attr = mode << 16
            z.writestr(info, data)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    regular = stat.S_IFREG | 0o755
    adb = ("platform-tools/adb.exe", b"MZ stand-in adb", regular)
    props = ("platform-tools/source.properties", b"Pkg.Revision=37.0.1\n", regular)
    write(out / "good.zip", [adb, props])
    write(out / "no_adb.zip", [props])
    write(out / "dotdot.zip", [adb, ("../escaped.txt", b"x", regular)])
    write(out / "absolute.zip", [adb, ("C:/escaped.txt", b"x", regular)])
    write(out / "backslash.zip", [adb, ("platform-tools\\..\\..\\escaped.txt", b"x", regular)])
    write(out / "link.zip", [adb, props, ("platform-tools/out", b"../../outside", stat.S_IFLNK | 0o777)])


if __name__ == "__main__":
    main()
