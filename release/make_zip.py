#!/usr/bin/env python3
"""Zips files into one folder, the same bytes every time.

    make_zip.py ZIP PACKAGE EPOCH SOURCE=NAME...

writes ZIP holding the folder PACKAGE/ and each SOURCE as PACKAGE/NAME. Nothing
of the machine or the moment goes in: the entries come sorted by name, every
one carries the time EPOCH (seconds since 1970, UTC; scripts/release.sh takes
the commit's), Unix permissions 0755 for the folder and the .dll/.exe files and
0644 for the rest, no owner and no extra fields, and the data is deflated at
level 9. The zip is written beside ZIP and renamed, so that it is never left
half written.
"""
import os
import sys
import time
import zipfile


def entry(name, epoch, mode, dos_attributes=0):
    # A zip stores local time with two-second steps and nothing before 1980.
    stamp = time.gmtime(max(epoch, 315532800))
    info = zipfile.ZipInfo(name, date_time=stamp[:6])
    info.create_system = 3  # Unix, so that the permission bits are read
    info.external_attr = mode << 16 | dos_attributes
    return info


def main(argv):
    if len(argv) < 4:
        sys.exit("usage: make_zip.py ZIP PACKAGE EPOCH SOURCE=NAME...")
    zip_path, package, epoch = argv[0], argv[1], int(argv[2])
    files = {}
    for argument in argv[3:]:
        source, separator, name = argument.rpartition("=")
        if not separator or not source or not name or "/" in name:
            sys.exit(f"make_zip.py: bad entry '{argument}'")
        if name in files:
            sys.exit(f"make_zip.py: {name} is given twice")
        if not os.path.isfile(source):
            sys.exit(f"make_zip.py: {source} does not exist")
        files[name] = source

    partial = zip_path + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        archive.writestr(entry(package + "/", epoch, 0o040755, 0x10), b"")
        for name in sorted(files):
            executable = name.lower().endswith((".dll", ".exe"))
            info = entry(f"{package}/{name}", epoch, 0o100755 if executable else 0o100644)
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(files[name], "rb") as source:
                archive.writestr(info, source.read(), compresslevel=9)
    os.replace(partial, zip_path)


if __name__ == "__main__":
    main(sys.argv[1:])
