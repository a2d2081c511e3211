#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds (default 20),
# all at once. A crash or sanitizer report in any of them fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DVARNOX_FUZZ=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-fuzz -j "$(nproc)"
mapfile -t targets < <(find build-fuzz/src -type f -name '*_fuzz' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
mkdir -p build-fuzz/corpus build-fuzz/logs
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  mkdir -p "build-fuzz/corpus/$name"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "build-fuzz/corpus/$name" "${seeds[@]}" >"build-fuzz/logs/$name.log" 2>&1 &
  pids+=("$!:$name")
done
failed=0
passed=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz: $name ok"
    passed=$((passed + 1))
  else
    echo "fuzz: $name FAILED"
    tail -40 "build-fuzz/logs/$name.log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
