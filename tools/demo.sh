#!/usr/bin/env bash
# Builds the demo installer, and only what it needs, and runs it: it stages
# the demo installation set, runs the demo setup program (which installs the
# demo product into build/demo/installed/) and cleans up. Console mode with a
# response file unless DISPLAY is set, in which case the progress window
# shows and the install directory is given on the command line.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target demo_installer

demo=$PWD/build/demo
installed=$demo/installed
rm -rf "$installed"
mkdir -p "$demo/tmp"
response=$demo/response.txt
printf 'InstallDir=%s\n' "$installed" >"$response"

echo "== running $demo/setup.bin"
status=0
if [ -n "${DISPLAY:-}" ]; then
  TMP=$demo/tmp "$demo/setup.bin" --install-dir "$installed" || status=$?
else
  TMP=$demo/tmp "$demo/setup.bin" "-r:$response" || status=$?
fi
echo "== the demo installer ended with exit status $status"
echo "== staging directories left under $demo/tmp: $(ls -A "$demo/tmp" | wc -l)"
echo "== installed files in $installed:"
(cd "$installed" && find . -type f | sort | sed 's|^\./|   |')
echo "== $installed/hello.sh says:"
sh "$installed/hello.sh"
exit "$status"
