#!/usr/bin/env python3
"""Packs the runtime stand-in program as the real Node.js and uv archives are laid out.
Usage: pack_standins.py STANDIN OUTDIR windows|posix"""
import io
import os
import sys
import tarfile
import zipfile

standin, out, system = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(out, exist_ok=True)
prog = open(standin, "rb").read()


def zip_of(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            z.writestr(name, data)


def tar_of(path, files, links=()):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as t:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755 if data is prog else 0o644
            t.addfile(info, io.BytesIO(data))
        for name, target in links:
            info = tarfile.TarInfo(name)
            info.type = tarfile.SYMTYPE
            info.linkname = target
            t.addfile(info)


if system == "windows":
    top = "node-v22.23.3-win-x64/"
    zip_of(os.path.join(out, "node.zip"), [(top + "node.exe", prog), (top + "README.md", b"node\n"),
                                           (top + "node_modules/npm/package.json", b"{}\n")])
    zip_of(os.path.join(out, "uv.zip"), [("uv.exe", prog), ("uvx.exe", prog), ("uvw.exe", prog)])
else:
    top = "node-v22.23.3-linux-x64/"
    tar_of(os.path.join(out, "node.tar.gz"),
           [(top + "bin/node", prog), (top + "lib/node_modules/npm/bin/npm-cli.js", b"cli\n"), (top + "README.md", b"node\n")],
           [(top + "bin/npm", "../lib/node_modules/npm/bin/npm-cli.js")])
    top = "uv-x86_64-unknown-linux-gnu/"
    tar_of(os.path.join(out, "uv.tar.gz"), [(top + "uv", prog), (top + "uvx", prog)])
open(os.path.join(out, "stamp"), "w").write("packed\n")
