#!/usr/bin/env bash
# `varnox scan` over a generated tree of about 5000 text files (~100 MiB, a few secrets)
# against `grep -rnIP` with the five rules as one expression over the same tree, in the same
# run with a warm page cache. Prints both times and grep/varnox (the target is at least 0.5).
#
# Usage: bench/scan_bench.sh [build-dir]   (default: build; BENCH_DIR picks the scratch place)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
VARNOX=$PWD/$BUILD/bin/varnox
[ -x "$VARNOX" ] || { echo "no $VARNOX (build first)" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-/tmp}/varnox-scan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VARNOX_ROOT="$work/home/.varnox"
mkdir -p "$HOME"
tree="$work/tree"

python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(20261226)
words = ["alpha", "beta", "gamma", "delta", "value", "config", "return", "import", "static", "const"]
secrets = ['aws = "AKIAIOSFODNN7EXAMPLE"', 'password = "correct-horse-battery"', "-----BEGIN RSA PRIVATE KEY-----"]
for i in range(5000):
    d = os.path.join(root, f"m{i % 50}", f"s{i % 7}")
    os.makedirs(d, exist_ok=True)
    lines = []
    size = 0
    while size < 20 << 10:
        line = " ".join(rnd.choice(words) for _ in range(rnd.randint(4, 14)))
        lines.append(line)
        size += len(line) + 1
    if i % 500 == 0:
        lines.insert(rnd.randrange(len(lines)), secrets[i // 500 % 3])
    with open(os.path.join(d, f"f{i}.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
PY

expr='AKIA[0-9A-Z]{16}|ghp_[A-Za-z0-9]{20,}|xox[baprs]-[A-Za-z0-9-]{10,}|-----BEGIN (?:(?:RSA|EC|OPENSSH) )?PRIVATE KEY-----|(?i)(api[_-]?key|secret|token|passwd|password)\s*[:=]\s*['"'"'"][^'"'"'"]{12,}['"'"'"]'
grep -rnIP "$expr" "$tree" >/dev/null || true  # warm the page cache
"$VARNOX" scan "$tree" >/dev/null

now() { date +%s.%N; }
t0=$(now); grep -rnIP "$expr" "$tree" >/dev/null || true; t1=$(now)
"$VARNOX" scan "$tree" > "$work/out"; t2=$(now)
tail -1 "$work/out"
python3 - "$t0" "$t1" "$t2" <<'PY'
import sys
t0, t1, t2 = map(float, sys.argv[1:])
g, v = t1 - t0, t2 - t1
print(f"grep -rnIP: {g:.3f}s  varnox scan: {v:.3f}s  grep/varnox: {g / v:.2f} (target >= 0.5)")
PY
