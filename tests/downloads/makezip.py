#!/usr/bin/env python3
# Writes the ZIP archives of the archive tests from a JSON description (argv[1], or @file):
#   {"out": path, "entries": [entry...], "writer": "zipfile"|"raw", "zip64_end": bool,
#    "pad_to": n, "trailing": n}
# An entry: {"name", "size" (random bytes from "seed", or "zeros") or "text",
#   "method": "stored"|"deflate"|"bzip2", "encrypted": bool, "declared": n (the size the
#   headers claim), "crc_off": bool (a wrong CRC), "descriptor": "signed"|"bare" (sizes
#   after the data), "zip64_local": bool, "dir": bool}
# "zipfile" writes through Python's zipfile; "raw" writes every header itself, so that
# headers may lie. "pad_to" grows the archive to exactly that size with its comment;
# "trailing" appends that many bytes after the end record.
import json
import random
import struct
import sys
import zipfile
import zlib


def content(e):
    if "text" in e:
        return e["text"].encode()
    size = e.get("size", 0)
    if e.get("zeros"):
        return bytes(size)
    # Matroska's magic first, then bytes that do not compress.
    return (b"\x1a\x45\xdf\xa3" + random.Random(e.get("seed", 7)).randbytes(size))[:size]


def with_zipfile(spec):
    methods = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}
    with zipfile.ZipFile(spec["out"], "w") as z:
        for e in spec["entries"]:
            info = zipfile.ZipInfo(e["name"], date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = methods[e.get("method", "deflate")]
            if e.get("dir"):
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
                continue
            info.external_attr = 0o100644 << 16
            if e.get("encrypted"):
                info.flag_bits |= 1
            z.writestr(info, content(e))


def raw(spec):
    out = bytearray()
    central = bytearray()
    for e in spec["entries"]:
        data = content(e)
        method = e.get("method", "deflate")
        if method == "deflate":
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush()
            code = 8
        else:
            packed, code = data, 0
        crc = zlib.crc32(data) ^ (1 if e.get("crc_off") else 0)
        size = e.get("declared", len(data))
        flags = 1 if e.get("encrypted") else 0
        desc = e.get("descriptor")
        zip64 = e.get("zip64_local", False)
        if desc:
            flags |= 8
        name = e["name"].encode()
        extra = b""
        hcrc, hcomp, hsize = (0, 0, 0) if desc else (crc, len(packed), size)
        if zip64:
            extra = struct.pack("<HHQQ", 1, 16, size, len(packed))
            hcomp, hsize = 0xFFFFFFFF, 0xFFFFFFFF
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if zip64 else 20, flags, code, 0, 0x5021, hcrc, hcomp, hsize,
                           len(name), len(extra))
        out += name + extra + packed
        if desc:
            if desc == "signed":
                out += struct.pack("<I", 0x08074B50)
            if zip64:
                out += struct.pack("<IQQ", crc, len(packed), size)
            else:
                out += struct.pack("<III", crc, len(packed), size)
        attrs = (0o40755 << 16) | 0x10 if e.get("dir") else 0o100644 << 16
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, flags, code, 0, 0x5021, crc, len(packed),
                               size, len(name), 0, 0, 0, 0, attrs, offset)
        central += name
    start = len(out)
    out += central
    count = len(spec["entries"])
    if spec.get("zip64_end"):
        z64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, len(central), start)
        out += struct.pack("<IIQI", 0x07064B50, 0, z64, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), start, 0)
    with open(spec["out"], "wb") as f:
        f.write(out)


def main():
    arg = sys.argv[1]
    if arg.startswith("@"):
        with open(arg[1:]) as f:
            arg = f.read()
    spec = json.loads(arg)
    if spec.get("writer", "zipfile") == "raw":
        raw(spec)
    else:
        with_zipfile(spec)
    if "pad_to" in spec:
        with open(spec["out"], "rb") as f:
            b = bytearray(f.read())
        extra = spec["pad_to"] - len(b)
        assert 0 <= extra <= 65535, extra
        b[-2:] = struct.pack("<H", extra)
        b += b"c" * extra
        with open(spec["out"], "wb") as f:
            f.write(b)
    if spec.get("trailing"):
        with open(spec["out"], "ab") as f:
            f.write(b"t" * spec["trailing"])


main()
