#!/usr/bin/env bash
# Builds every fuzz target with clang and runs them side by side.
#   fuzz/run.sh [SECONDS]
# Seeds: fuzz/<target>.seeds.py OUTDIR writes them, if present; files under
# fuzz/seeds/<target>/ are used as well.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
out=build-fuzz
cmake -S fuzz -B "$out" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$out" -j"$(nproc)"

pids=()
for src in fuzz/fuzz_*.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  corpus="$out/corpus/$name"
  rm -rf "$corpus"; mkdir -p "$corpus"
  [ -f "fuzz/$name.seeds.py" ] && python3 "fuzz/$name.seeds.py" "$corpus"
  [ -d "fuzz/seeds/$name" ] && cp -r "fuzz/seeds/$name/." "$corpus/"
  echo "fuzz: $name for ${secs}s on $(ls "$corpus" | wc -l) seeds"
  # Targets change their working directory, so crash inputs go to a fixed place.
  artifacts="$PWD/$out/artifacts/$name"
  mkdir -p "$artifacts"
  ( cd "$out" && ASAN_OPTIONS=detect_leaks=0 "./$name" -max_total_time="$secs" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "corpus/$name" >"$name.log" 2>&1 ) &
  pids+=($!:$name)
done
status=0
for p in "${pids[@]}"; do
  if ! wait "${p%%:*}"; then
    echo "fuzz: ${p#*:} FAILED (inputs kept in $out/artifacts/${p#*:})"
    tail -n 60 "$out/${p#*:}.log"; status=1
  else
    echo "fuzz: ${p#*:} clean"; grep -E 'stat::number_of_executed_units' "$out/${p#*:}.log" || true
  fi
done
exit $status
