#!/bin/bash
# Copy-sweep benchmark (not run by CI): a generated leak root of about 20 000 files and
# 200 MiB (depths 1-8, node_modules/ and hidden folders, a few copies of stored files) swept by
# `varnox sweep` (dry run, warm cache) against the floor measured in the same run: reading and
# SM3-hashing exactly the files the scan reads (find with the same prunes and depth, xargs -0
# openssl dgst -sm3). Prints floor-time / varnox-time; the target is at least 0.8.
#   bench/sweep_bench.sh [build-dir]
set -euo pipefail
BUILD="${1:-build}"
VARNOX="$(cd "$BUILD" && pwd)/bin/varnox"
[ -x "$VARNOX" ] || { echo "no $VARNOX; build first" >&2; exit 1; }
WORK="$(mktemp -d /tmp/vx-sweep-bench-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home" VARNOX_ROOT="$WORK/home/.varnox" VARNOX_BACKUP_DISABLE=1
export VARNOX_STANDIN_KEYCHAIN_DIR="$WORK/keychain"
mkdir -p "$HOME" "$WORK/src"
LEAK="$WORK/leak"

python3 - "$WORK/src" "$LEAK" <<'PY'
import os, random, sys
src, leak = sys.argv[1], sys.argv[2]
rnd = random.Random(7)
stored = []
for i in range(20):
    data = os.urandom(4096 + i)
    path = os.path.join(src, "pkg", f"stored{i}.bin")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data)
    stored.append(data)
skip = ["node_modules", ".cache", ".git", "vendor"]
total = 0
for n in range(20000):
    depth = rnd.randint(1, 8)
    parts = [f"d{rnd.randint(0, 6)}" for _ in range(depth - 1)]
    if rnd.random() < 0.1 and parts:
        parts[rnd.randrange(len(parts))] = rnd.choice(skip)
    size = rnd.choice([512, 2048, 8192, 16384, 20480])
    path = os.path.join(leak, *parts, f"f{n}.dat")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    total += size
# A few copies directly in the root: the root is then deepened to folders of depth 5.
for i in range(5):
    open(os.path.join(leak, f"copy{i}.bin"), "wb").write(stored[i])
print(f"generated 20000 files, {total >> 20} MiB", file=sys.stderr)
PY

"$VARNOX" init >/dev/null
"$VARNOX" lock "$WORK/src" bench >/dev/null
echo "$LEAK" > "$VARNOX_ROOT/sweep-roots.txt"

floor_files() {
  find "$LEAK" -mindepth 1 -maxdepth 6 \
    \( -type d \( -name '.*' -o -name node_modules -o -name .venv -o -name venv -o -name __pycache__ \
       -o -name .gradle -o -name .cargo -o -name target -o -name Pods -o -name .next -o -name .nuxt \
       -o -name vendor \) -prune \) -o \( -type f ! -name '.*' -size +0 -print0 \)
}
floor() { floor_files | xargs -0 -n 256 openssl dgst -sm3 >/dev/null; }
sweep() { "$VARNOX" sweep >/dev/null; }
now() { date +%s.%N; }

floor; sweep  # warm the cache
best_floor=999999; best_sweep=999999
for _ in 1 2 3; do
  t0=$(now); floor; t1=$(now); sweep; t2=$(now)
  best_floor=$(python3 -c "print(min($best_floor, $t1 - $t0))")
  best_sweep=$(python3 -c "print(min($best_sweep, $t2 - $t1))")
done
"$VARNOX" sweep | tail -2
echo "floor reads $(floor_files | tr -cd '\0' | wc -c) files"
python3 -c "print(f'floor {$best_floor:.3f}s  varnox {$best_sweep:.3f}s  floor/varnox {$best_floor / $best_sweep:.2f} (target >= 0.8)')"
