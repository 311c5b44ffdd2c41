#!/usr/bin/env bash
# Captures the demo installer's progress window with the bar part-way and
# writes it as a PNG (default docs/progress-window.png).
#
#   tools/screenshot.sh [OUT.png]      BUILD_DIR=build by default
#
# The demo installation set unpacks in a blink, so the script runs a copy of
# the demo installer with one more, large archive appended, under an Xvfb of
# its own, grabs the window over and over while it unpacks, and keeps the
# first frame whose bar is well under way. Needs xvfb, imagemagick (import)
# and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/progress-window.png}
build=${BUILD_DIR:-build}
bulk_mb=${BULK_MB:-160}

for tool in Xvfb import python3; do
  command -v "$tool" >/dev/null || { echo "screenshot: $tool is missing" >&2; exit 2; }
done
if [ ! -x "$build/demo/setup.bin" ]; then
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target demo_installer
fi
qvpack=$build/qvpack

work=$(mktemp -d "${TMPDIR:-/tmp}/qvshot.XXXXXX")
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks the display number itself and reports it once it accepts clients.
exec {fd}>"$work/display"
Xvfb -displayfd "$fd" -noreset -nolisten tcp -screen 0 640x480x24 \
  -fp /usr/share/fonts/X11/misc >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec {fd}>&-
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n 1 "$work/display")"
[ "$display" != ":" ] || { echo "screenshot: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }

# The demo set plus a large stored archive of incompressible data.
mkdir -p "$work/bulk" "$work/tmp"
head -c "$((bulk_mb * 1024 * 1024))" /dev/urandom >"$work/bulk/payload.bin"
"$qvpack" zip "$work/f0_005" -0 -C "$work/bulk" payload.bin
rm -f "$work/bulk/payload.bin"
"$qvpack" big --image "$build/setup.bin" -o "$work/setup.bin" "$build"/demo/set/f0_00[1-4] "$work/f0_005"
rm -f "$work/f0_005"
chmod 0755 "$work/setup.bin"

# The window is 264 x 54, centred on the 640 x 480 screen.
geometry="264x54+$(((640 - 262) / 2 - 1))+$(((480 - 52) / 2 - 1))"
DISPLAY=$display TMP=$work/tmp "$work/setup.bin" >"$work/run.log" 2>&1 &
run_pid=$!
kept=no
while kill -0 "$run_pid" 2>/dev/null; do
  DISPLAY=$display import -window root -crop "$geometry" +repage -depth 8 "$work/frame.ppm" 2>/dev/null || continue
  if python3 - "$work/frame.ppm" "$out" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
# Binary PPM: "P6", width, height, maxval, one white-space byte, RGB pixels.
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace():
        pos += 1
    start = pos
    while not data[pos:pos + 1].isspace():
        pos += 1
    fields.append(data[start:pos])
width, height = int(fields[1]), int(fields[2])
pixels = data[pos + 1:pos + 1 + width * height * 3]
row = 27  # a row inside the bar
navy = sum(1 for x in range(width)
           if pixels[(row * width + x) * 3:(row * width + x) * 3 + 3] == b"\x00\x00\x80")
if not 60 <= navy <= 140:  # keep a frame with the bar between 30 and 70 percent
    sys.exit(1)
raw = b"".join(b"\x00" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))
def chunk(kind, body):
    return (struct.pack(">I", len(body)) + kind + body +
            struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
open(sys.argv[2], "wb").write(png)
PY
  then
    kept=yes
    break
  fi
done
wait "$run_pid" || status=$?
if [ "$kept" != yes ]; then
  echo "screenshot: no frame with the bar part-way (run ended with ${status:-0}); try a larger BULK_MB" >&2
  exit 1
fi
echo "screenshot: wrote $out"
