"""Reads the version resource of a Windows program file, as Explorer shows it: the four
numbers of the fixed part and the texts of the string table."""
import struct


def _rva_to_offset(sections, rva):
    for va, size, raw in sections:
        if va <= rva < va + size:
            return rva - va + raw
    raise ValueError(f"address {rva:#x} lies in no section")


def _block(data, at):
    """(length, value length, type, key, offset of the value, end) of one version block."""
    length, value_len, kind = struct.unpack_from("<HHH", data, at)
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16le")
    value = (key_end + 2 + 3) & ~3
    return length, value_len, kind, key, value, at + length


def read(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{path}: not a PE file")
    nsect, = struct.unpack_from("<H", data, pe + 6)
    opt_size, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    dirs = opt + (112 if magic == 0x20B else 96)
    res_rva, _ = struct.unpack_from("<II", data, dirs + 2 * 8)
    sections = []
    for i in range(nsect):
        s = opt + opt_size + 40 * i
        vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
        sections.append((va, max(vsize, rawsize), raw))
    base = _rva_to_offset(sections, res_rva)

    def entries(table):
        named, ids = struct.unpack_from("<HH", data, table + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, table + 16 + 8 * i)
            yield name, target

    def first(table, want=None):
        for name, target in entries(table):
            if want is None or name == want:
                return target
        raise ValueError("no version resource")

    t = first(base, 16)  # RT_VERSION
    t = first(base + (t & 0x7FFFFFFF))
    t = first(base + (t & 0x7FFFFFFF))
    rva, size = struct.unpack_from("<II", data, base + t)
    at = _rva_to_offset(sections, rva)
    length, value_len, _, key, value, end = _block(data, at)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"version resource key {key!r}")
    sig, _, ms, ls, pms, pls = struct.unpack_from("<IIIIII", data, value)
    if sig != 0xFEEF04BD:
        raise ValueError("no fixed file information")
    out = {"FileVersionNumbers": (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF),
           "ProductVersionNumbers": (pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF)}
    child = (value + value_len + 3) & ~3
    while child < end:
        clen, _, _, ckey, cval, cend = _block(data, child)
        if ckey == "StringFileInfo":
            table = cval
            while table < cend:
                _, _, _, _, sval, tend = _block(data, table)
                s = sval
                while s < tend:
                    slen, svlen, _, skey, sv, send = _block(data, s)
                    out[skey] = data[sv:sv + 2 * svlen].decode("utf-16le").rstrip("\0")
                    s = (send + 3) & ~3
                table = (tend + 3) & ~3
        child = (cend + 3) & ~3
    return out


if __name__ == "__main__":
    # pe_version.py FILE [VERSION]: prints the resource; with VERSION, checks that the file
    # carries it (texts and numbers) with the product's names, exit 1 if not.
    import sys
    got = read(sys.argv[1])
    for k, v in got.items():
        print(f"{k}: {v}")
    if len(sys.argv) > 2:
        want = sys.argv[2]
        numbers = tuple((list(map(int, want.split("."))) + [0, 0, 0])[:4])
        bad = [k for k, v in (("FileVersion", want), ("ProductVersion", want), ("ProductName", "Quorvane"),
                              ("CompanyName", "Quorvane"), ("OriginalFilename", "quorvane.exe"),
                              ("FileVersionNumbers", numbers), ("ProductVersionNumbers", numbers)) if got.get(k) != v]
        if bad:
            print("not as built: " + ", ".join(bad))
            sys.exit(1)
