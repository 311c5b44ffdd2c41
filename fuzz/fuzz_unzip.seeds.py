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



# --- Archives that zipfile will not write: built field by field ------------------
def raw_zip(entries):
    """entries: (central name, local name, method, stored bytes, plain bytes, host, attributes)"""
    import struct
    import zlib
    body, central = b"", b""
    for cname, lname, method, stored, plain, host, attr in entries:
        crc = zlib.crc32(plain)
        offset = len(body)
        body += struct.pack("<4sBBHHHHIIIHH", b"PK\x03\x04", 20, 0, 0, method, 0x6000, 0x5021,
                            crc, len(stored), len(plain), len(lname), 0) + lname + stored
        central += struct.pack("<4sBBBBHHHHIIIHHHHHII", b"PK\x01\x02", 20, host, 20, 0, 0, method,
                               0x6000, 0x5021, crc, len(stored), len(plain), len(cname), 0, 0, 0, 0,
                               attr, offset) + cname
    end = struct.pack("<4sHHHHIIH", b"PK\x05\x06", 0, 0, len(entries), len(entries), len(central),
                      len(body), 0)
    return body + central + end


class Bits:
    def __init__(self):
        self.n, self.v = 0, 0

    def put(self, value, count):  # least significant bit first
        self.v |= value << self.n
        self.n += count

    def code(self, value, count):  # a Huffman code, most significant bit first
        for i in reversed(range(count)):
            self.put(value >> i & 1, 1)

    def literal(self, sym):  # fixed literal/length code
        if sym < 144: self.code(0x30 + sym, 8)
        elif sym < 256: self.code(0x190 + sym - 144, 9)
        elif sym < 280: self.code(sym - 256, 7)
        else: self.code(0xC0 + sym - 280, 8)

    def bytes(self):
        return self.v.to_bytes((self.n + 7) // 8, "little")


def far_match():
    """A fixed block: 'a', then a match of 3 from distance 5 (before the entry's start)."""
    b = Bits()
    b.put(1, 1)
    b.put(1, 2)
    b.literal(ord("a"))
    b.literal(257)
    b.code(4, 5)   # distance code 4: 5..6, one extra bit
    b.put(0, 1)
    b.literal(256)
    return b.bytes()


raw_seeds = {
    "empty_local_name": [(b"a.txt", b"a.txt", 0, b"AAAA", b"AAAA", 3, FILE << 16),
                         (b"b.txt", b"", 0, b"BBBB", b"BBBB", 3, FILE << 16)],
    "far_distance": [(b"far", b"far", 8, far_match(), b"aaaa", 3, FILE << 16)],
    "mode_zero": [(b"zero", b"zero", 0, b"z", b"z", 3, 0), (b"dir/", b"dir/", 0, b"", b"", 3, 0)],
    "fat_names": [(b"README.TXT", b"README.TXT", 0, b"r", b"r", 0, 0x20),
                  (b"META-INF/MANIFEST.MF", b"META-INF/MANIFEST.MF", 0, b"m", b"m", 0, 0x20),
                  (b"Setup.ini", b"Setup.ini", 0, b"s", b"s", 0, 0x21)],
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, seed in seeds.items():
    entries, comment = seed if isinstance(seed, tuple) else (seed, b"")
    with open(os.path.join(out, name + ".zip"), "wb") as f:
        f.write(archive(entries, comment))
for name, entries in raw_seeds.items():
    with open(os.path.join(out, name + ".zip"), "wb") as f:
        f.write(raw_zip(entries))
