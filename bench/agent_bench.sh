#!/usr/bin/env bash
# An agent run against the floor of the same work done by the single commands (not run by CI).
#
# On a project of FILES files (2000), each round times `varnox agent p --network none -- true`
# and, right after it in the same round, the floor: `work start p`, `sandbox doctor --network
# none`, `sandbox run --network none -- true` and `settle p --force`, one after another.
# Prints the median of each over ROUNDS rounds (5) and floor/agent (target >= 0.85).
# As root it runs in a network namespace of its own (only loopback), so no probe can reach out.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
VARNOX="${VARNOX:-$ROOT/build/bin/varnox}"
FILES="${FILES:-2000}"
ROUNDS="${ROUNDS:-5}"
if [ "$(id -u)" = 0 ] && [ -z "${VX_BENCH_NETNS:-}" ]; then
  exec env VX_BENCH_NETNS=1 unshare -n "$0" "$@"
fi
[ -n "${VX_BENCH_NETNS:-}" ] && ip link set lo up

W="$(mktemp -d /tmp/vx-agentbench-XXXXXX)"
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/home" "$W/tmp" "$W/src"
export HOME="$W/home" VARNOX_ROOT="$W/home/.varnox" TMPDIR="$W/tmp" VARNOX_PASSPHRASE=- \
  VARNOX_ALLOW_NO_CODE=1 VARNOX_TEST_ISSUER=1 VARNOX_BACKUP_DISABLE=1 VARNOX_STANDIN_KEYCHAIN_DIR="$W/kc"

per_dir=100
for ((i = 0; i < FILES; i++)); do
  d="$W/src/m$((i / per_dir))"
  [ -d "$d" ] || mkdir -p "$d"
  printf 'int f%d(void) { return %d; }\n' "$i" "$i" >"$d/f$i.c"
done
"$VARNOX" init >/dev/null
"$VARNOX" lock "$W/src" p >/dev/null
WS="$VARNOX_ROOT/plain/p"

now() { date +%s%N; }
q() { "$@" >"$W/step.out" 2>&1 || { echo "failed: $*" >&2; cat "$W/step.out" >&2; exit 1; }; }
agent_ns=()
floor_ns=()
for ((r = 1; r <= ROUNDS; r++)); do
  t0=$(now)
  q "$VARNOX" agent p --network none -- true
  t1=$(now)
  q "$VARNOX" work start p
  q "$VARNOX" sandbox doctor --dir "$WS" --network none
  q "$VARNOX" sandbox run --dir "$WS" --network none -- true
  q "$VARNOX" settle p --force
  t2=$(now)
  agent_ns+=($((t1 - t0)))
  floor_ns+=($((t2 - t1)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
agent=$(median "${agent_ns[@]}")
floor=$(median "${floor_ns[@]}")
"$VARNOX" verify p >/dev/null
awk -v a="$agent" -v f="$floor" -v n="$FILES" -v r="$ROUNDS" 'BEGIN {
  printf "agent run (%d files, network none): %.1f ms   floor (work start + doctor + run + settle): %.1f ms   (median of %d)\n", n, a / 1e6, f / 1e6, r
  printf "floor/agent = %.3f (target >= 0.85)\n", f / a
}'
