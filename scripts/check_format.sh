#!/usr/bin/env bash
# Checks every C++ source and header of the tree against .clang-format (exit 1 and the
# differing files when one is off). Format a file with `clang-format -i --style=file <file>`
# before committing it, or the whole tree with `scripts/check_format.sh --fix`.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format || command -v clang-format-14 || true)
if [ -z "$fmt" ]; then
  echo "check_format: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) \
  -not -path '*/node_modules/*' 2>/dev/null | sort)
if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 "$fmt" -i --style=file
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! "$fmt" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "check_format: $f differs from .clang-format (run: $fmt -i --style=file $f)"
    bad=1
  fi
done
exit $bad
