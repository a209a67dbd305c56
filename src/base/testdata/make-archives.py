#!/usr/bin/env python3
"""Makes the archive corpus in archives/: hostile zip and tar.gz files, each refused by
the readers, and a few good ones. Every case is written out below so it can be read.
cases.txt lists them: file, expectation, a text the refusal must contain ("-": any).
Expectations: refused (both systems), refused-windows (unpacks elsewhere), ok,
ok-posix (refused on Windows, which takes no links)."""
import gzip
import io
import os
import struct
import sys
import tarfile
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "archives")
cases = []


def case(name, expect, needle, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    cases.append((name, expect, needle))


# ---- zip, written by hand so that every field can be wrong ----

def zip_bytes(entries, overlap=None):
    """entries: dicts with name, data, and optionally method (0/8), mode (Unix mode),
    flags, usize/csize/crc overrides. Returns the archive."""
    out = io.BytesIO()
    central = []
    for e in entries:
        name = e["name"].encode()
        data = e.get("data", b"")
        method = e.get("method", 8)
        comp = data if method == 0 else zlib.compress(data, 9)[2:-4]
        crc = e.get("crc", zlib.crc32(data))
        csize = e.get("csize", len(comp))
        usize = e.get("usize", len(data))
        offset = out.tell()
        extra = struct.pack("<HHQQ", 1, 16, usize, csize) if e.get("zip64") else b""
        small = (lambda v: 0xFFFFFFFF) if e.get("zip64") else (lambda v: v)
        out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if extra else 20, e.get("flags", 0), method, 0, 0,
                              crc, small(csize), small(usize), len(name), len(extra)))
        out.write(name + extra + comp)
        made_by = (3 << 8 | 20) if "mode" in e else 20
        attrs = (e["mode"] << 16) if "mode" in e else 0
        central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, e.get("flags", 0),
                                   method, 0, 0, crc, small(csize), small(usize), len(name), len(extra), 0, 0, 0,
                                   attrs, e.get("offset", offset)) + name + extra)
    cd_start = out.tell()
    for c in central:
        out.write(c)
    cd_size = out.tell() - cd_start
    out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), cd_size,
                          cd_start, 0))
    return out.getvalue()


def zip_case(file, expect, needle, *names, **extra):
    case(file, expect, needle, zip_bytes([dict(name=n, data=b"evil\n", **extra) for n in names]))


zip_case("zip-slip.zip", "refused", "leaves the folder", "../quorvane-corpus-evil.txt")
zip_case("zip-slip-deep.zip", "refused", "leaves the folder", "a/b/../../../quorvane-corpus-evil.txt")
zip_case("zip-absolute.zip", "refused", "leaves the folder", "/tmp/quorvane-corpus-evil.txt")
zip_case("zip-drive.zip", "refused", "leaves the folder", "C:quorvane-corpus-evil.txt")
zip_case("zip-drive-root.zip", "refused", "leaves the folder", "C:/quorvane-corpus-evil.txt")
zip_case("zip-unc.zip", "refused", "leaves the folder", "//srv/share/quorvane-corpus-evil.txt")
zip_case("zip-unc-backslash.zip", "refused", "-", "\\\\srv\\share\\quorvane-corpus-evil.txt")
zip_case("zip-backslash-slip.zip", "refused", "-", "..\\quorvane-corpus-evil.txt")
zip_case("zip-stream.zip", "refused", "leaves the folder", "file.txt:hidden")
zip_case("zip-device.zip", "refused", "device name", "CON")
zip_case("zip-device-ext.zip", "refused", "device name", "sub/aux.txt")
zip_case("zip-device-com.zip", "refused", "device name", "com1.log")
zip_case("zip-trailing-dot.zip", "refused", "dot or blank", "evil.")
zip_case("zip-control-char.zip", "refused", "control character", "evil\x01name")
zip_case("zip-duplicate.zip", "refused", "twice", "a.txt", "a.txt")
zip_case("zip-case-duplicate.zip", "refused-windows", "twice", "README.txt", "readme.TXT")
zip_case("zip-file-then-below.zip", "refused", "inside the file", "a", "a/b")
zip_case("zip-symlink.zip", "refused", "is a link", "link", mode=0o120777)
zip_case("zip-device-mode.zip", "refused", "device or FIFO", "dev", mode=0o020644)
zip_case("zip-fifo-mode.zip", "refused", "device or FIFO", "fifo", mode=0o010644)
zip_case("zip-encrypted.zip", "refused", "encrypted", "secret.txt", flags=1)
zip_case("zip-method.zip", "refused", "compression method", "x.txt", method=12)
# Sizes: a stated size past the cap is refused before anything is written.
case("zip-over-cap.zip", "refused", "more than", zip_bytes([dict(name="big.bin", data=b"x", method=0,
                                                                    csize=1, usize=0xFFFFFFF0)]))
# A bomb: 20 MB of zeros in 20 kB.
case("zip-bomb.zip", "refused", "expands more than", zip_bytes([dict(name="zeros.bin", data=bytes(20 << 20))]))
# The stated size is smaller than what the data inflate to.
case("zip-size-lie.zip", "refused", "more data than", zip_bytes([dict(name="a.txt", data=b"a" * 5000, usize=10)]))
case("zip-crc.zip", "refused", "CRC", zip_bytes([dict(name="a.txt", data=b"hello world\n" * 10, crc=1234)]))
# Overlapping entries: the second entry's local header lies inside the first's data.
inner_name = b"b.txt"
inner = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, zlib.crc32(b"x"), 1, 1, len(inner_name), 0) + inner_name + b"x"
outer = zip_bytes([dict(name="a.bin", data=inner, method=0)])
# add a central record for b.txt pointing into a.bin's data
cd_start = struct.unpack("<I", outer[-6:-2])[0]
cd = outer[cd_start:-22]
b_cd = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, zlib.crc32(b"x"), 1, 1,
                   len(inner_name), 0, 0, 0, 0, 0, 30 + len(b"a.bin")) + inner_name
body = outer[:cd_start] + cd + b_cd
case("zip-overlap.zip", "refused", "overlap",
     body + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(cd) + len(b_cd), cd_start, 0))
good_zip = zip_bytes([dict(name="pkg/", data=b""), dict(name="pkg/bin/tool", data=b"#!/bin/sh\necho hi\n", mode=0o100755),
                      dict(name="pkg/README.md", data=b"readme\n" * 100)])
case("zip-truncated.zip", "refused", "-", good_zip[: len(good_zip) // 2])
damaged = bytearray(good_zip)
damaged[45:60] = b"\xff" * 15  # inside the first file's deflated data
case("zip-damaged.zip", "refused", "-", bytes(damaged))
case("zip-empty.zip", "refused", "-", b"")
case("zip-garbage.zip", "refused", "-", b"this is not a zip archive at all" * 10)
case("good.zip", "ok", "-", good_zip)
# zip64 size fields, as archivers write them for large entries.
case("good-zip64.zip", "ok", "-", zip_bytes([dict(name="big/a.txt", data=b"zip64\n" * 1000, zip64=True)]))
case("zip64-size-lie.zip", "refused", "more data than",
     zip_bytes([dict(name="a.txt", data=b"a" * 5000, usize=10, zip64=True)]))


# ---- tar.gz, through tarfile (which writes whatever it is given) ----

def tar_bytes(members, fmt=tarfile.USTAR_FORMAT, end=True):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as t:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            info.type = m.get("type", tarfile.REGTYPE)
            info.linkname = m.get("link", "")
            info.mode = m.get("mode", 0o644)
            info.pax_headers = m.get("pax", {})
            data = m.get("data", b"evil\n" if info.type == tarfile.REGTYPE else b"")
            info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data else None)
    data = raw.getvalue()
    if not end:
        data = data.rstrip(b"\0")
        data += bytes(-len(data) % 512)
    return data


def gz(data):
    return gzip.compress(data, 9, mtime=0)


def tar_case(file, expect, needle, members, **kw):
    case(file, expect, needle, gz(tar_bytes(members, **kw)))


E = "quorvane-corpus-evil"
tar_case("tar-slip.tar.gz", "refused", "leaves the folder", [dict(name="../" + E)])
tar_case("tar-absolute.tar.gz", "refused", "leaves the folder", [dict(name="/tmp/" + E)])
tar_case("tar-backslash.tar.gz", "refused", "-", [dict(name="..\\" + E)])
tar_case("tar-drive.tar.gz", "refused", "leaves the folder", [dict(name="D:" + E)])
tar_case("tar-pax-slip.tar.gz", "refused", "leaves the folder",
         [dict(name="harmless", pax={"path": "../" + E})], fmt=tarfile.PAX_FORMAT)
tar_case("tar-gnu-longname-slip.tar.gz", "refused", "leaves the folder",
         [dict(name="../" + "x" * 120 + "/" + E)], fmt=tarfile.GNU_FORMAT)
tar_case("tar-symlink-absolute.tar.gz", "refused", "points outside", [dict(name="etc", type=tarfile.SYMTYPE, link="/etc")])
tar_case("tar-symlink-escape.tar.gz", "refused", "points outside",
         [dict(name="up", type=tarfile.SYMTYPE, link="../..")])
tar_case("tar-symlink-then-write.tar.gz", "refused", "link",
         [dict(name="sub", type=tarfile.DIRTYPE), dict(name="l", type=tarfile.SYMTYPE, link="sub"),
          dict(name="l/f")])
# The two-step link: a -> . is harmless alone; a/b -> .. would be the folder's parent.
tar_case("tar-two-step-link.tar.gz", "refused", "link",
         [dict(name="a", type=tarfile.SYMTYPE, link="."), dict(name="a/b", type=tarfile.SYMTYPE, link=".."),
          dict(name="a/b/" + E)])
# Chained: x points two folders up (still inside), y goes through x and then up again.
tar_case("tar-link-chain.tar.gz", "refused", "link",
         [dict(name="d1/d2/x", type=tarfile.SYMTYPE, link="../.."),
          dict(name="d1/d2/y", type=tarfile.SYMTYPE, link="x/../..")])
# The same, with the later link made first.
tar_case("tar-link-chain-reversed.tar.gz", "refused", "link",
         [dict(name="d1/d2/y", type=tarfile.SYMTYPE, link="x/../.."),
          dict(name="d1/d2/x", type=tarfile.SYMTYPE, link="../..")])
tar_case("tar-hardlink-absolute.tar.gz", "refused", "outside", [dict(name="h", type=tarfile.LNKTYPE, link="/etc/passwd")])
tar_case("tar-hardlink-slip.tar.gz", "refused", "outside", [dict(name="h", type=tarfile.LNKTYPE, link="../" + E)])
tar_case("tar-hardlink-dangling.tar.gz", "refused", "no earlier file", [dict(name="h", type=tarfile.LNKTYPE, link="nothing")])
tar_case("tar-chardev.tar.gz", "refused", "device or FIFO", [dict(name="null", type=tarfile.CHRTYPE)])
tar_case("tar-blockdev.tar.gz", "refused", "device or FIFO", [dict(name="sda", type=tarfile.BLKTYPE)])
tar_case("tar-fifo.tar.gz", "refused", "device or FIFO", [dict(name="pipe", type=tarfile.FIFOTYPE)])
tar_case("tar-duplicate.tar.gz", "refused", "twice", [dict(name="a.txt"), dict(name="a.txt")])
tar_case("tar-link-over-folder.tar.gz", "refused", "twice",
         [dict(name="d/f"), dict(name="d", type=tarfile.SYMTYPE, link="..")])
tar_case("tar-device-name.tar.gz", "refused", "device name", [dict(name="pkg/NUL")])
# A header that states 2 GiB of data.
raw = bytearray(tar_bytes([dict(name="big", data=b"")]))
raw[124:136] = b"%011o\0" % (2 << 30)
raw[148:156] = b"        "
raw[148:156] = b"%06o\0 " % sum(raw[:512])
case("tar-over-cap.tar.gz", "refused", "more than", gz(bytes(raw)))
tar_case("tar-bomb.tar.gz", "refused", "expands more than", [dict(name="zeros", data=bytes(40 << 20))])
good_tar = tar_bytes([dict(name="./", type=tarfile.DIRTYPE), dict(name="./pkg/bin/tool", data=b"#!/bin/sh\n", mode=0o755),
                      dict(name="./pkg/lib/cli.js", data=b"cli\n" * 300)])
case("tar-truncated.tar.gz", "refused", "-", gz(good_tar)[: len(gz(good_tar)) // 2])
case("tar-cut-gzip.tar.gz", "refused", "-", gz(good_tar)[:-6])
bad_sum = bytearray(good_tar)
bad_sum[600] ^= 0x20  # a name byte of the second header
case("tar-checksum.tar.gz", "refused", "checksum", gz(bytes(bad_sum)))
damaged = bytearray(gz(good_tar))
damaged[30:40] = b"\x00" * 10
case("tar-damaged-gzip.tar.gz", "refused", "-", bytes(damaged))
tar_case("tar-no-end.tar.gz", "refused", "end marker", [dict(name="a.txt")], end=False)
case("tar-not-gzip.tar.gz", "refused", "-", good_tar)
tar_case("tar-case-duplicate.tar.gz", "refused-windows", "twice", [dict(name="Makefile"), dict(name="makefile")])
case("good.tar.gz", "ok", "-", gz(good_tar))
tar_case("good-links.tar.gz", "ok-posix", "-",
         [dict(name="pkg/lib/cli.js", data=b"cli\n"), dict(name="pkg/bin/npm", type=tarfile.SYMTYPE, link="../lib/cli.js"),
          dict(name="pkg/bin/npm-copy", type=tarfile.LNKTYPE, link="pkg/lib/cli.js"),
          dict(name="pkg/same", type=tarfile.SYMTYPE, link="./lib/../lib")], fmt=tarfile.PAX_FORMAT)

with open(os.path.join(OUT, "cases.txt"), "w") as f:
    for c in cases:
        f.write("\t".join(c) + "\n")
print(f"{len(cases)} archives in {OUT}", file=sys.stderr)
