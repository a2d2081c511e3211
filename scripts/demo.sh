#!/usr/bin/env bash
# The main job on a generated sample project, in a throwaway home: builds varnox, then runs
# the vault's main road, then an agent run through the sandboxed gateway to a loopback fake
# vendor, and prints what it does.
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

# The road of an agent: `gateway serve` (sandboxed) in front of a loopback fake vendor, then
# `varnox agent` runs a small agent in the sandbox on a work session. Its model call goes to
# the gateway by the base URL the run forces, with a token scoped to the project; the gateway
# masks it and sends it on with the vendor's own key.
export TMPDIR="$tmp/tmp"  # apart from HOME, as the sandbox wants
mkdir -p "$TMPDIR"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
vendor_dir="$tmp/vendor"
mkdir -p "$vendor_dir"
echo "+ varnox-fake-vendor $vendor_dir &   # a loopback HTTPS stand-in for the model vendor (test CA)"
build/testbin/varnox-fake-vendor "$vendor_dir" &
vendor_pid=$!
gateway_pid=""
trap 'kill $gateway_pid $vendor_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 1 100); do [ -s "$vendor_dir/port" ] && break; sleep 0.1; done
vendor_url="https://localhost:$(cat "$vendor_dir/port")"
echo "+ upstreams.json: anthropic and openai → $vendor_url, with the vendor's keys"
printf '{"anthropic": "%s", "openai": "%s", "anthropic_key": "sk-ant-demo-vendor-key", "openai_key": "sk-demo-vendor-key"}\n' \
  "$vendor_url" "$vendor_url" >"$VARNOX_ROOT/gateway/upstreams.json"
printf 'localhost\n' >"$VARNOX_ROOT/gateway/allowed-hosts.txt"
chmod 600 "$VARNOX_ROOT/gateway/upstreams.json" "$VARNOX_ROOT/gateway/allowed-hosts.txt"
gw_port=$(free_port)
echo "+ varnox gateway serve --port $gw_port --ca-file $vendor_dir/pki/ca.pem &"
"$VARNOX" gateway serve --port "$gw_port" --ca-file "$vendor_dir/pki/ca.pem" &
gateway_pid=$!
for _ in $(seq 1 100); do curl -s "http://127.0.0.1:$gw_port/healthz" >/dev/null && break; sleep 0.1; done
echo "+ cat $VARNOX_ROOT/run/gateway.sandbox"
cat "$VARNOX_ROOT/run/gateway.sandbox"

# The agent: the official OpenAI SDK from the lockfile of the tests when npm can install it,
# else the same call with curl.
agent=(sh -c 'printf "int f2(void) { return 20; }\n" > src/f2.c
  curl -s "$OPENAI_BASE_URL/v1/chat/completions" -H "Authorization: Bearer $OPENAI_API_KEY" -H "Content-Type: application/json" \
    -d "{\"model\":\"gpt-demo\",\"messages\":[{\"role\":\"user\",\"content\":\"I changed f2 in src/f2.c. (my db password=hunter22)\"}]}" |
    python3 -c "import json, sys; print(\"[agent] model says: \" + json.load(sys.stdin)[\"choices\"][0][\"message\"][\"content\"])"')
sdk="$PWD/build/tests/e2e/sdk-node"
if command -v node >/dev/null && command -v npm >/dev/null &&
  mkdir -p "$sdk" && cp tests/e2e/sdk/package.json tests/e2e/sdk/package-lock.json tests/e2e/sdk/demo_agent.mjs "$sdk/" &&
  { [ -f "$sdk/node_modules/openai/package.json" ] ||
    (cd "$sdk" && flock "$sdk.lock" npm ci --no-audit --no-fund >/dev/null 2>&1); }; then
  agent=(node "$sdk/demo_agent.mjs")
else
  echo "(node/npm cannot install the official SDK here: the agent makes the same call with curl)"
fi
echo "+ VARNOX_TEST_ISSUER=1 varnox grant sample --purpose work-start"
code=$(VARNOX_TEST_ISSUER=1 "$VARNOX" grant sample --purpose work-start | sed -n 's/^code=\([^ ]*\) .*/\1/p')
echo "+ varnox agent sample --code … --gateway-port $gw_port -- ${agent[*]}"
"$VARNOX" agent sample --code "$code" --gateway-port "$gw_port" -- "${agent[@]}"
run verify sample
echo "+ the request the vendor received (masked by the gateway, with the vendor's key)"
python3 - "$vendor_dir/requests.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    q = json.loads(line)
    h = {k.lower(): v for k, v in q["headers"].items()}
    print(q["method"], q["target"], "authorization:", h.get("authorization", ""))
    for m in json.loads(q["body"])["messages"]:
        text = m["content"] if isinstance(m["content"], str) else json.dumps(m["content"], ensure_ascii=False)
        print("  " + m["role"] + ": " + text.splitlines()[0][:200] + (" …" if "\n" in text else ""))
PY
run gateway stop --port "$gw_port"
wait "$gateway_pid" 2>/dev/null || true
gateway_pid=""
run gateway usage
