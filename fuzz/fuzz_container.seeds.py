#!/usr/bin/env python3
"""Writes seed inputs for fuzz_container: archive directories with their data
areas, as they follow the fuzzer's 64-byte image."""
import os
import struct
import sys


def directory(members, count=None):
    out = struct.pack('<II', 1, len(members) if count is None else count)
    data = b''
    for name, body in members:
        out += struct.pack('<II', len(data), len(body)) + name + b'\0'
        data += body
    return out + data


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    seeds = {
        'empty_set': directory([]),
        'one': directory([(b'setup', b'#!/bin/sh\nexit 0\n')]),
        'several': directory([(b'f0_001', b'PK\x03\x04' + bytes(200)), (b'patch.inf', b'a\nb\n'),
                              (b'empty', b''), (b'setup', b'x' * 5000)]),
        'cut_short': directory([(b'a', b'abc'), (b'b', b'def')])[:-4],
        'long_name': directory([(b'n' * 254, b'1')]),
    }
    for name, body in seeds.items():
        with open(os.path.join(outdir, name), 'wb') as f:
            f.write(body)


if __name__ == '__main__':
    main(sys.argv[1])
