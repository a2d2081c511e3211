#!/usr/bin/env bash
# `bundle verify` on a generated app bundle of about 256 MiB in 3000 files, against the floor
# of hashing the same files once with `sha256sum` (one process over `find -print0 | xargs
# -0`), measured in the same run with a warm page cache. The app verifies itself at every
# start, so verification should cost little more than reading and hashing: prints both times
# and floor/verify (the target is at least 0.8).
#
# Usage: bench/bundle_bench.sh [build-dir]   (default: build; BENCH_DIR picks the scratch place)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
VARNOX=$PWD/$BUILD/bin/varnox
[ -x "$VARNOX" ] || { echo "no $VARNOX (build first)" >&2; exit 1; }
work=$(mktemp -d "${BENCH_DIR:-/tmp}/varnox-bundle-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VARNOX_ROOT="$work/home/.varnox" VARNOX_BACKUP_DISABLE=1
mkdir -p "$HOME"
app="$work/X.app"

# The bundle: many small resources, some medium libraries, a few large frameworks.
python3 - "$app" <<'PY'
import os, random, sys
app = sys.argv[1]
rnd = random.Random(20261226)
total = 256 << 20
sizes = [rnd.randint(1 << 10, 32 << 10) for _ in range(2700)]
sizes += [rnd.randint(256 << 10, 1 << 20) for _ in range(290)]
rest = total - sum(sizes)
sizes += [rest // 8] * 7 + [rest - 7 * (rest // 8)]
def put(rel, data):
    p = os.path.join(app, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        f.write(data)
put("Contents/Info.plist", b"<plist><dict><key>CFBundleExecutable</key><string>X</string></dict></plist>\n")
put("Contents/Resources/AppIcon.icns", os.urandom(4096))
put("Contents/MacOS/X", os.urandom(1 << 20))
for i, n in enumerate(sizes):
    if n >= 8 << 20:
        rel = f"Contents/Frameworks/F{i}.framework/Versions/A/F{i}"
    elif n >= 256 << 10:
        rel = f"Contents/Frameworks/lib/l{i:04d}.dylib"
    else:
        rel = f"Contents/Resources/r{i % 16}/f{i:04d}.dat"
    put(rel, os.urandom(n))
PY
"$VARNOX" init >/dev/null
"$VARNOX" seal init >/dev/null
"$VARNOX" bundle sign "$app" >/dev/null
files=$(find "$app" -type f | wc -l)
mib=$(du -sm "$app" | cut -f1)

now() { date +%s.%N; }
best() {  # the best of three runs of "$@", in seconds
  local b=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    b=$(python3 -c "import sys; a=float(sys.argv[2])-float(sys.argv[1]); b=sys.argv[3]; print(a if not b else min(a, float(b)))" "$t0" "$t1" "$b")
  done
  echo "$b"
}
floor_run() { find "$app" -type f -print0 | xargs -0 sha256sum; }
verify_run() { "$VARNOX" bundle verify "$app"; }
floor_run >/dev/null  # warm the page cache
floor=$(best floor_run)
verify=$(best verify_run)
python3 - "$files" "$mib" "$floor" "$verify" <<'PY'
import sys
files, mib, floor, verify = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
print(f"bundle: {files} files, {mib} MiB")
print(f"floor  sha256sum  {floor:.3f} s  {mib / floor:8.1f} MiB/s")
print(f"bundle verify     {verify:.3f} s  {mib / verify:8.1f} MiB/s")
print(f"floor/verify = {floor / verify:.2f} (target >= 0.8)")
PY
