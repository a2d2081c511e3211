#!/usr/bin/env bash
# Checks the files listed below against .clang-format (exit 1 and the differing files when one
# is off). The list grows as files are brought to the style: applying the style to the whole
# tree at once would rewrite every file other work is changing at the same time. Format a
# listed file with `clang-format -i --style=file <file>` before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format || command -v clang-format-14 || true)
if [ -z "$fmt" ]; then
  echo "check_format: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi
files=(
  src/base/clock.h
  src/base/fault.cpp
  src/base/fault.h
  src/base/filelock.cpp
  src/base/filelock.h
  src/base/filelock_test.cpp
  src/base/json_fields.h
  src/base/json_fields_test.cpp
  src/base/testing/crash_at.h
  src/base/testing/fake_clock.h
  src/base/testing/fault_injector.h
  src/base/testing/temp_home.h
  src/base/warnings.h
  src/platform/self_exe.h
  src/platform/self_exe_linux.cpp
  src/platform/tools_internal.h
  src/platform/tools_testing.cpp
  src/proxy/conn.cpp
  src/proxy/conn.h
  src/proxy/http1.cpp
  src/proxy/http1.h
  src/proxy/http1_fuzz.cpp
  src/proxy/http1_test.cpp
  src/proxy/roads.cpp
  src/proxy/roads.h
  src/proxy/server.cpp
  src/proxy/server.h
  src/proxy/server_test.cpp
  src/proxy/upstream.cpp
  src/proxy/upstream.h
  src/vault/store/record_fields_test.cpp
  src/vault/work/work.cpp
  src/vault/work/work.h
  src/vault/work/work_test.cpp
  tests/e2e/varnox_test_main.cpp
)
bad=0
for f in "${files[@]}"; do
  if ! "$fmt" --style=file --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "check_format: $f differs from .clang-format (run: $fmt -i --style=file $f)"
    bad=1
  fi
done
exit $bad
