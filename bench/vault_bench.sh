#!/usr/bin/env bash
# The vault commands on three trees, each set against its floor measured in the same run:
#   many  64 MiB in 2000 files of mixed sizes
#   one   one file of 512 MiB
#   tiny  80 MiB in 20000 files of 4 KiB
# The floor (bench/vault_floor.cpp, built here with OpenSSL) is the crypto a command cannot
# avoid over the same bytes, spread over 8 threads, plus the same writes made durable
# (fsync'd temporary file, rename, each folder synced once); for the one large file it is the
# crypto of one stream on one thread. Printed per tree and command: seconds, the floor's
# seconds, floor/varnox and the peak RSS; then settle-1/verify per tree and the time of
# `status p` on tiny over many.
#
# Targets: lock, work start and rekey >= 0.5 x floor on many and tiny; lock of one >= 0.8 x
# its single-stream floor; verify >= 0.5 x floor; settle-1 <= 2.5 x verify; status tiny
# within 3 x status many; peak RSS on one <= 64 MiB.
#
# The automatic backup (a gzip'd tar of the whole store, which lock and settle make) is
# switched off here: the floor has no counterpart for it. Not run in CI.
#
# Usage: bench/vault_bench.sh [build-dir]   (default: build; BENCH_DIR picks the scratch place,
#        BENCH_TREES a subset such as "many tiny")
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
VARNOX=$PWD/$BUILD/bin/varnox
[ -x "$VARNOX" ] || { echo "no $VARNOX (build first)" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-/tmp}/varnox-vault-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++20 bench/vault_floor.cpp -lcrypto -lpthread -o "$work/floor"
FLOOR=$work/floor

export HOME="$work/home" VARNOX_ROOT="$work/home/.varnox"
export VARNOX_BACKUP_DISABLE=1 VARNOX_ALLOW_NO_CODE=1 VARNOX_TEST_ISSUER=1
mkdir -p "$HOME"
"$VARNOX" init >/dev/null

# Runs a command; sets SECS and RSS_MB.
timed() {
  local out="$work/time.out"
  /usr/bin/time -f "%e %M" -o "$out" "$@" >"$work/cmd.out" 2>"$work/cmd.err" || {
    echo "failed: $*" >&2
    cat "$work/cmd.err" >&2
    exit 1
  }
  read -r SECS RSS_KB <"$out"
  RSS_MB=$((RSS_KB / 1024))
}
# The median wall time of 11 runs, in seconds to the 0.1 ms: for commands of a few
# milliseconds (status), which one run timed to 10 ms cannot tell apart.
median_secs() {
  python3 - "$@" <<'PY'
import statistics, subprocess, sys, time
ts = []
for _ in range(11):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    ts.append(time.perf_counter() - t)
print(f"{statistics.median(ts):.4f}")
PY
}
floor() { "$FLOOR" "$@"; }
ratio() { python3 -c "import sys; a,b=map(float,sys.argv[1:]); print(f'{a/b:.2f}' if b > 0 else 'inf')" "$1" "$2"; }
row() { printf '%-5s %-11s %8s s  floor %8s s  floor/varnox %5s  rss %5s MiB\n' "$1" "$2" "$3" "$4" "$(ratio "$4" "$3")" "$5"; }

make_tree() {  # name dir
  python3 - "$1" "$2" <<'PY'
import os, random, sys
kind, root = sys.argv[1], sys.argv[2]
rnd = random.Random(20261226)
def put(rel, n):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        while n > 0:
            k = min(n, 1 << 24)
            f.write(os.urandom(k))
            n -= k
if kind == "many":
    sizes = [rnd.randint(512, 16 << 10) for _ in range(1800)]
    sizes += [rnd.randint(64 << 10, 256 << 10) for _ in range(180)]
    rest = (64 << 20) - sum(sizes)
    sizes += [rest // 20] * 19 + [rest - 19 * (rest // 20)]
    for i, n in enumerate(sizes):
        put(f"mod{i % 10}/sub{i % 7}/f{i:04d}.dat", n)
elif kind == "one":
    put("data/big.bin", 512 << 20)
else:
    for i in range(20000):
        put(f"mod{i % 10}/sub{i % 50}/f{i:05d}.dat", 4096)
PY
}

declare -A VERIFY SETTLE STATUS
for t in ${BENCH_TREES:-many one tiny}; do
  tree=$work/tree-$t
  make_tree "$t" "$tree"
  find "$tree" -type f | sort >"$work/list-$t"
  first=$(head -n 1 "$work/list-$t")
  rel=${first#"$tree"/}
  p=bench-$t

  # Floors first: lock takes the files out of the tree.
  if [ "$t" = one ]; then
    f_lock=$(floor stream "$first")
    f_verify=$f_lock
  else
    f_lock=$(floor seal "$work/list-$t" "$work/floor-out" 8); rm -rf "$work/floor-out"
    f_verify=$(floor open "$work/list-$t" 8)
  fi
  f_start=$(floor openwrite "$work/list-$t" "$work/floor-out" 8); rm -rf "$work/floor-out"
  f_rekey=$(floor reseal "$work/list-$t" "$work/floor-out" 8); rm -rf "$work/floor-out"

  timed "$VARNOX" lock "$tree" "$p"; row "$t" lock "$SECS" "$f_lock" "$RSS_MB"
  timed "$VARNOX" verify "$p"; row "$t" verify "$SECS" "$f_verify" "$RSS_MB"; VERIFY[$t]=$SECS
  STATUS[$t]=$(median_secs "$VARNOX" status "$p")
  timed "$VARNOX" work start "$p" 3600; row "$t" "work start" "$SECS" "$f_start" "$RSS_MB"
  printf 'changed\n' >>"$VARNOX_ROOT/plain/$p/$rel"
  timed "$VARNOX" settle "$p" --force; SETTLE[$t]=$SECS
  printf '%-5s %-11s %8s s  settle-1/verify %5s  rss %5s MiB\n' "$t" settle-1 "$SECS" "$(ratio "$SECS" "${VERIFY[$t]}")" "$RSS_MB"
  timed "$VARNOX" keys rekey "dek-$p"; row "$t" rekey "$SECS" "$f_rekey" "$RSS_MB"
  rm -rf "$tree" "$VARNOX_ROOT/vault/$p"
done
if [ -n "${STATUS[many]:-}" ] && [ -n "${STATUS[tiny]:-}" ]; then
  printf 'status p: many %s s, tiny %s s, tiny/many %s\n' "${STATUS[many]}" "${STATUS[tiny]}" \
    "$(ratio "${STATUS[tiny]}" "${STATUS[many]}")"
fi
