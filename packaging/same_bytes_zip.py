#!/usr/bin/env python3
"""Rewrites a zip so that the same files always give the same bytes.

CPack's zip holds each file's access and change times, which no build can fix. The zip written
here holds its entries sorted by name, each with one time (SOURCE_DATE_EPOCH when it is set, else
1980-01-01, the earliest a zip entry can hold), the permissions of a plain file, an executable or a
folder, and no extra fields.

    same_bytes_zip.py ZIP
"""
import os
import sys
import time
import zipfile

EARLIEST = 315532800  # 1980-01-01 00:00:00 UTC


def entry_time():
    given = os.environ.get("SOURCE_DATE_EPOCH", "")
    epoch = int(given) if given.isdigit() else EARLIEST
    return time.gmtime(max(epoch, EARLIEST))[:6]


def main(path):
    stamp = entry_time()
    with zipfile.ZipFile(path) as old:
        entries = [(info, b"" if info.is_dir() else old.read(info)) for info in old.infolist()]
    entries.sort(key=lambda entry: entry[0].filename)
    rewritten = path + ".same-bytes"
    with zipfile.ZipFile(rewritten, "w") as new:
        for info, data in entries:
            fresh = zipfile.ZipInfo(info.filename, date_time=stamp)
            fresh.create_system = 3  # Unix: the permissions below are read
            if info.is_dir():
                fresh.external_attr = (0o40755 << 16) | 0x10
                new.writestr(fresh, b"")
                continue
            executable = (info.external_attr >> 16) & 0o111
            fresh.external_attr = (0o100755 if executable else 0o100644) << 16
            fresh.compress_type = zipfile.ZIP_DEFLATED
            new.writestr(fresh, data, compresslevel=9)
    os.replace(rewritten, path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: same_bytes_zip.py ZIP")
    main(sys.argv[1])
