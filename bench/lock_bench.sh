#!/usr/bin/env bash
# Throughput of `lock`, `verify` and `backup now` on a generated tree of about 64 MiB in
# 2000 files of mixed sizes, each set against the floor of the same work measured in the
# same run: the crypto sealing and verifying cannot avoid over the same bytes (SM3, SM4-CBC,
# HMAC-SM3 over the ciphertext; then HMAC, decrypt and SM3 once more, with the openssl tool)
# plus writing as many files of the same sizes atomically (fsync of file and directory).
# Prints MB/s and reference-time / varnox-time (the target for lock is at least 0.8).
#
# Usage: bench/lock_bench.sh [build-dir]   (default: build; BENCH_DIR picks the scratch place)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
VARNOX=$PWD/$BUILD/bin/varnox
[ -x "$VARNOX" ] || { echo "no $VARNOX (build first)" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-/tmp}/varnox-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VARNOX_ROOT="$work/home/.varnox"
mkdir -p "$HOME"

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$1" "$2"; }

# The tree: mostly small files, some medium, a few large; random content (no shared objects).
python3 - "$work/tree" "$work/sizes" <<'PY'
import os, random, sys
root, sizes_out = sys.argv[1], sys.argv[2]
rnd = random.Random(20260101)
sizes = [rnd.randint(512, 16 << 10) for _ in range(1800)]
sizes += [rnd.randint(64 << 10, 256 << 10) for _ in range(180)]
rest = (64 << 20) - sum(sizes)
sizes += [rest // 20] * 19 + [rest - 19 * (rest // 20)]
with open(sizes_out, "w") as f:
    for i, n in enumerate(sizes):
        rel = f"mod{i % 10}/sub{i % 7}/f{i:04d}.dat"
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as g:
            g.write(os.urandom(n))
        f.write(f"{n}\n")
PY
bytes=$(find "$work/tree" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
files=$(find "$work/tree" -type f | wc -l)
cat "$work"/tree/*/*/*.dat >"$work/blob"

# Floor: the unavoidable crypto over the same bytes, then the same writes.
key=$(openssl rand -hex 16); iv=$(openssl rand -hex 16); mkey=$(openssl rand -hex 32)
t0=$(now)
openssl dgst -sm3 "$work/blob" >/dev/null
openssl enc -sm4-cbc -K "$key" -iv "$iv" -in "$work/blob" -out "$work/blob.ct"
openssl mac -digest SM3 -macopt "hexkey:$mkey" -in "$work/blob.ct" HMAC >/dev/null
t1=$(now)
python3 - "$work/writes" "$work/sizes" <<'PY'
import os, sys
out, sizes = sys.argv[1], [int(l) for l in open(sys.argv[2])]
buf = os.urandom(max(sizes) + 64)
for i, n in enumerate(sizes):
    d = os.path.join(out, f"m{i % 10}")
    os.makedirs(d, exist_ok=True)
    tmp, dst = os.path.join(d, f".tmp-{i}"), os.path.join(d, f"o{i}")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, buf[: n + 72 - n % 16])  # sealed size: header, IV, padding, MAC
    os.fsync(fd); os.close(fd)
    os.rename(tmp, dst)
    dfd = os.open(d, os.O_RDONLY); os.fsync(dfd); os.close(dfd)
PY
t2=$(now)
openssl mac -digest SM3 -macopt "hexkey:$mkey" -in "$work/blob.ct" HMAC >/dev/null
openssl enc -d -sm4-cbc -K "$key" -iv "$iv" -in "$work/blob.ct" -out "$work/blob.pt"
openssl dgst -sm3 "$work/blob.pt" >/dev/null
t3=$(now)
rm -f "$work/blob" "$work/blob.ct" "$work/blob.pt"
seal_floor=$(elapsed "$t0" "$t1"); write_floor=$(elapsed "$t1" "$t2"); check_floor=$(elapsed "$t2" "$t3")

"$VARNOX" init >/dev/null
t0=$(now)
VARNOX_BACKUP_DISABLE=1 "$VARNOX" lock "$work/tree" bench >/dev/null
t1=$(now)
"$VARNOX" verify bench >/dev/null
t2=$(now)
VARNOX_BACKUP_DISABLE=0 "$VARNOX" backup now >/dev/null
t3=$(now)
lock_t=$(elapsed "$t0" "$t1"); verify_t=$(elapsed "$t1" "$t2"); backup_t=$(elapsed "$t2" "$t3")

python3 - "$bytes" "$files" "$seal_floor" "$write_floor" "$check_floor" "$lock_t" "$verify_t" "$backup_t" <<'PY'
import sys
b, n = int(sys.argv[1]), int(sys.argv[2])
seal, write, check, lock, verify, backup = map(float, sys.argv[3:])
mb = b / (1 << 20)
floor_lock = seal + write + check  # lock seals, writes and then verifies what it wrote
print(f"tree: {n} files, {mb:.1f} MiB")
print(f"lock    {mb / lock:8.1f} MB/s  {lock:7.3f} s   floor {floor_lock:7.3f} s   reference/varnox {floor_lock / lock:5.2f} (target >= 0.80)")
print(f"verify  {mb / verify:8.1f} MB/s  {verify:7.3f} s   floor {check:7.3f} s   reference/varnox {check / verify:5.2f}")
print(f"backup  {mb / backup:8.1f} MB/s  {backup:7.3f} s   (tar + gzip + seal of the home)")
PY
