#!/usr/bin/env python3
"""Writes small valid archives as seeds for fuzz_unzip: fuzz/fuzz_unzip.seeds.py OUTDIR"""
import io
import os
import sys
import zipfile


def archive(entries, comment=b""):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method, mode in entries:
            zi = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))
            zi.create_system = 3
            zi.compress_type = method
            zi.external_attr = mode << 16
            z.writestr(zi, data)
        z.comment = comment
    return buf.getvalue()


S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
FILE, DIR, LINK = 0o100644, 0o40755, 0o120777
text = b"the quick brown fox jumps over the lazy dog\n" * 20

seeds = {
    "stored": [("a.txt", b"hello\n", S, FILE)],
    "deflated": [("b.txt", text, D, FILE)],
    "several": [("d/", b"", S, DIR), ("d/one", b"1", S, FILE), ("d/two", text, D, FILE),
                ("d/sub/three", text[:100], D, 0o100755)],
    "comment": ([("c", b"c", S, FILE)], b"archive comment\r\n"),
    "symlink": [("target", b"t", S, FILE), ("ln", b"target", S, LINK)],
    "link_escape": [("x", b"..", S, LINK), ("x/evil", b"e", S, FILE)],
    "dotdot": [("../up", b"u", S, FILE), ("/abs", b"a", S, FILE), ("ok", b"o", S, FILE)],
    "empty_entry": [("empty", b"", D, FILE)],
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, seed in seeds.items():
    entries, comment = seed if isinstance(seed, tuple) else (seed, b"")
    with open(os.path.join(out, name + ".zip"), "wb") as f:
        f.write(archive(entries, comment))
