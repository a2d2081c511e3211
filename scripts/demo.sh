#!/usr/bin/env bash
# The main job on a generated sample project, in a throwaway home: builds varnox, then runs
# the vault's main road and prints what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
VARNOX=$PWD/build/bin/varnox
tmp=$(mktemp -d /tmp/varnox-demo.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" VARNOX_ROOT="$tmp/home/.varnox"
mkdir -p "$HOME"
echo "+ varnox version"
"$VARNOX" version

# A generated sample project: a few modules, a secret file, a build directory the scan skips.
src="$tmp/sample"
mkdir -p "$src/src" "$src/web" "$src/docs" "$src/build"
for i in 1 2 3; do
  printf 'int f%d(void) { return %d; }\n' "$i" "$i" >"$src/src/f$i.c"
done
printf '<html>demo</html>\n' >"$src/web/index.html"
printf '# Sample\n' >"$src/README.md"
printf 'API_KEY=not-a-real-key\n' >"$src/.env"
printf 'notes\n' >"$src/docs/notes.md"
printf 'object\n' >"$src/build/out.o"

run() {
  echo "+ varnox $*"
  "$VARNOX" "$@"
}
run init
run lock "$src" sample
echo "+ ls -A $src"
ls -A "$src"
run status
run status sample
run verify sample
run verify sample --module src

# A timed work session: a one-time grant code (the test issuer stands in for the companion
# app in a throwaway home), plaintext in the workspace, an edit, then settle seals it back.
echo "+ VARNOX_TEST_ISSUER=1 varnox grant sample --purpose work-start"
grant_line=$(VARNOX_TEST_ISSUER=1 "$VARNOX" grant sample --purpose work-start)
echo "$grant_line"
code=$(printf '%s\n' "$grant_line" | sed -n 's/^code=\([^ ]*\) .*/\1/p')
run work start sample 600 --code "$code"
echo "+ ls -A $VARNOX_ROOT/plain/sample"
ls -A "$VARNOX_ROOT/plain/sample"
echo "+ edit src/f1.c, add src/f4.c"
printf 'int f1(void) { return 10; }\n' >"$VARNOX_ROOT/plain/sample/src/f1.c"
printf 'int f4(void) { return 4; }\n' >"$VARNOX_ROOT/plain/sample/src/f4.c"
echo "+ sleep 6   # settle refuses while files changed in the last 5 seconds (an agent still writing)"
sleep 6
run settle sample
echo "+ ls -A $VARNOX_ROOT/plain"
ls -A "$VARNOX_ROOT/plain"
run verify sample
run status
