#!/bin/sh
# Agent runs through the built varnox, in a network namespace of the test's own: 1.1.1.1/32
# on a local veth (the sandbox doctor's outside address) with a listener on 443, and the
# sandboxed gateway on 127.0.0.1:9999 in front of nothing.
# Usage (as root): unshare -n sh agent_run.sh VARNOX
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
V=$1
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

ip link set lo up
ip link add vx0 type veth peer name vx1 && ip addr add 1.1.1.1/32 dev vx0 && ip link set vx0 up && ip link set vx1 up ||
  { echo "cannot build the test network"; exit 2; }
python3 - <<'PY' &
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("1.1.1.1", 443)); s.listen(64)
s.settimeout(120)
try:
    while True:
        c, _ = s.accept(); c.close()
except Exception:
    pass
PY
LISTENER=$!
T=$(mktemp -d /tmp/vx-agentrun-XXXXXX)
GW=""
trap 'kill $LISTENER $GW 2>/dev/null; rm -rf "$T"' EXIT
mkdir -p "$T/h" "$T/src/d" "$T/tmp" "$T/kc"
export HOME="$T/h" VARNOX_ROOT="$T/h/.varnox" TMPDIR="$T/tmp" VARNOX_PASSPHRASE=- VARNOX_STANDIN_KEYCHAIN_DIR="$T/kc" \
  VARNOX_ALLOW_NO_CODE=1 VARNOX_TEST_ISSUER=1 VARNOX_BACKUP_DISABLE=1
R=$VARNOX_ROOT
"$V" init >/dev/null 2>&1 || fail init
echo alpha > "$T/src/a.txt"; echo beta > "$T/src/b.txt"; echo gamma > "$T/src/d/c.txt"
"$V" lock "$T/src" p >/dev/null 2>&1 || fail lock
"$V" gateway serve --port 9999 > "$T/gw.out" 2>&1 &
GW=$!
for i in $(seq 1 100); do curl -s http://127.0.0.1:9999/healthz >/dev/null && break; sleep 0.05; done
TOK=$(cat "$R/gateway/token")

# The main road: a scoped token, the settle line, the agent's status, the records.
"$V" agent p -- sh -c 'echo "$OPENAI_API_KEY"; tr "\0" "\n" < /proc/self/environ; echo x >> a.txt; exit 7' \
  > "$T/out" 2> "$T/err"
rc=$?
cp "$T/out" "$T/main.out"
[ $rc -eq 7 ] || fail "main road status $rc: $(cat "$T/err")"
grep -q '^vxs\.' "$T/out" || fail "no scoped token printed: $(cat "$T/out")"
grep -qE '^agent settled exit=7 summary=map\[added:\[\] deleted:\[\] files:3 modified:\[a.txt\] ok:true plain_cleaned:true project:p vault_hash:[0-9a-f]{64}\]$' "$T/out" ||
  fail "settle line: $(cat "$T/main.out")"
grep -q '^OK doctor ' "$T/err" || fail "no doctor lines: $(cat "$T/err")"
grep -q '^FAIL doctor ' "$T/err" && fail "a doctor probe failed: $(cat "$T/err")"
grep -q "$TOK" "$T/out" && fail "the machine token reached the agent"
grep -q '"settle":"已加密回写（改 1 删 0）· verify OK"' "$R/audit/agent.jsonl" || fail "agent.jsonl: $(cat "$R/audit/agent.jsonl")"
grep '"event":"agent"' "$R/audit/vault.jsonl" | grep -q '"force_gateway":true' || fail "agent event"
grep -q '"event":"network-mode"' "$R/audit/vault.jsonl" && fail "network-mode on gateway"
"$V" verify p >/dev/null 2>&1 || fail "verify after the run"

# No secret in the agent's environment.
grep -q '^OPENAI_BASE_URL=http://127.0.0.1:9999' "$T/main.out" || fail "no forced base URL: $(cat "$T/main.out")"
grep -q "$TOK" "$T/main.out" && fail "machine token in the agent's environment"
grep -q '^VARNOX_PASSPHRASE=' "$T/main.out" && fail "passphrase in the agent's environment"
[ "$(grep -c . "$T/err")" -eq "$(grep -c '^OK doctor ' "$T/err")" ] || fail "noise on standard error: $(cat "$T/err")"

# Networks: none gives no key or base URL; loopback/all need acceptance before any marker.
"$V" agent p --network none -- sh -c 'env | grep -E "API_KEY|BASE_URL" ; exit 0' > "$T/out" 2> "$T/err" || fail "network none: $(cat "$T/err")"
grep -qE 'API_KEY|BASE_URL' "$T/out" && fail "network none set a key: $(cat "$T/out")"
for n in loopback all; do
  "$V" agent p --network $n -- true > "$T/out" 2> "$T/err" && fail "$n without acceptance ran"
  grep -q "agent: network=$n 会绕过网关唯一出口，必须显式加 --i-accept-network" "$T/err" || fail "$n text: $(cat "$T/err")"
  [ -e "$R/plain/.varnox-active-p" ] && fail "$n left a marker"
done
"$V" agent p --network loopback --i-accept-network -- true > "$T/out" 2> "$T/err" || fail "loopback accepted: $(cat "$T/err")"
grep '"event":"network-mode"' "$R/audit/vault.jsonl" | grep -q '"accepted":true' || fail "network-mode accepted"
"$V" agent p --network=all -- true > /dev/null 2>&1 || fail "--network=all is not ignored"
"$V" agent p --agent workbuddy -- true > "$T/out" 2> "$T/err" && fail "workbuddy on gateway ran"
grep -q '需要在 loopback 上开本地监听器' "$T/err" || fail "workbuddy text: $(cat "$T/err")"
"$V" settle p --force >/dev/null 2>&1

# --ttl that is no number gives 7200 seconds; --mode standing last is ignored.
"$V" agent p --ttl abc --no-settle -- true > /dev/null 2> "$T/err" || fail "ttl junk: $(cat "$T/err")"
grep -q '"ttl": *7200' "$R/plain/.varnox-active-p" || fail "ttl not 7200: $(cat "$R/plain/.varnox-active-p")"
grep -q '"settle":"跳过（--no-settle）"' "$R/audit/agent.jsonl" || fail "no-settle note"
"$V" settle p --force >/dev/null 2>&1

# A command the sandbox's shell cannot find: its status 127, settled.
"$V" agent p -- /nonexistent/cmd > "$T/out" 2> "$T/err"
rc=$?
[ $rc -eq 127 ] || fail "unstartable status $rc"
grep -q '^agent settled exit=127 ' "$T/out" || fail "unstartable settle: $(cat "$T/out") $(cat "$T/err")"

# Grant: without the waiver and no session, the no-code text; a live session needs none.
env -u VARNOX_ALLOW_NO_CODE "$V" agent p -- true > "$T/out" 2> "$T/err" && fail "ran without a code"
grep -q '无活跃会话，需要 --code' "$T/err" || fail "no-code text: $(cat "$T/err")"
"$V" work start p >/dev/null 2>&1
env -u VARNOX_ALLOW_NO_CODE "$V" agent p -- true > "$T/out" 2> "$T/err" || fail "live session run: $(cat "$T/err")"

# A failed self-test: FAIL lines, no settle line, status 1, settled even under --no-settle.
"$V" work start p >/dev/null 2>&1
kill $GW; wait $GW 2>/dev/null   # the gateway port probe expects an answer
"$V" agent p --no-settle --agent claude -- true > "$T/out" 2> "$T/err"
rc=$?
[ $rc -eq 1 ] || fail "failed doctor status $rc"
[ -n "$(ls -A "$R/run/agent-home")" ] && fail "failed doctor left a private HOME: $(ls -A "$R/run/agent-home")"
grep -q '^FAIL doctor ' "$T/err" || fail "no FAIL line: $(cat "$T/err")"
grep -q 'agent settled' "$T/out" && fail "settle line after a failed doctor"
[ -e "$R/plain/.varnox-active-p" ] && fail "failed doctor left the session open"

"$V" gateway serve --port 9999 > "$T/gw.out" 2>&1 &
GW=$!
for i in $(seq 1 100); do curl -s http://127.0.0.1:9999/healthz >/dev/null && break; sleep 0.05; done

# --mitm on loopback is refused after the session opened; an unknown adapter makes nothing.
"$V" agent p --network loopback --i-accept-network --mitm -- true > "$T/out" 2> "$T/err" && fail "mitm on loopback ran"
grep -q 'agent: 接管模式只支持 gateway 档（当前 loopback）' "$T/err" || fail "mitm text: $(cat "$T/err")"
[ -e "$R/plain/.varnox-active-p" ] || fail "mitm refusal before the session"
"$V" agent p --agent nosuch -- true > /dev/null 2>&1 && fail "unknown adapter ran"
[ -e "$R/run/agent-home" ] && [ -n "$(ls -A "$R/run/agent-home")" ] && fail "unknown adapter made a home"
"$V" settle p --force >/dev/null 2>&1

# Private HOME: configuration generated for the gateway with the scoped token, the machine
# token nowhere in it; links the agent plants are removed with it, their targets kept.
home_empty() { [ -z "$(ls -A "$R/run/agent-home")" ] || fail "$1 left a private HOME: $(ls -A "$R/run/agent-home")"; }
"$V" agent p --agent claude -- sh -c 'cat "$CLAUDE_CONFIG_DIR/settings.json"; echo; echo "HOME=$HOME"; cat "$HOME"/.claude/* | grep -c "$0"; true' "$TOK" > "$T/out" 2> "$T/err" || fail "claude home: $(cat "$T/err")"
grep -q 'http://127.0.0.1:9999' "$T/out" || fail "claude settings without the gateway: $(cat "$T/out")"
grep -q '"vxs\.' "$T/out" || fail "claude settings without the scoped token: $(cat "$T/out")"
grep -qx 0 "$T/out" || fail "machine token in the private HOME"
grep -q "^HOME=$R/run/agent-home/home-" "$T/out" || fail "HOME is not the private one: $(cat "$T/out")"
home_empty claude
"$V" agent p --agent pi -- sh -c 'ls "$PI_CODING_AGENT_DIR"; grep -l vxs. "$PI_CODING_AGENT_DIR"/*' > "$T/out" 2> "$T/err" || fail "pi home: $(cat "$T/err")"
for f in models.json settings.json; do grep -qx "$f" "$T/out" || fail "pi home without $f: $(cat "$T/out")"; done
grep -q '/models.json$' "$T/out" || fail "pi models.json without the token"
home_empty pi
mkdir -p "$T/outside/d"; echo keep > "$T/outside/keep.txt"; echo keep > "$T/outside/d/in.txt"
"$V" agent p --agent claude -- sh -c 'ln -s "$0/keep.txt" "$HOME/f" && ln -s "$0/d" "$HOME/.claude/d" && exit 3' "$T/outside" > "$T/out" 2> "$T/err"
[ $? -eq 3 ] || fail "planted links run: $(cat "$T/err")"
[ "$(cat "$T/outside/keep.txt" "$T/outside/d/in.txt" 2>&1)" = "keep
keep" ] || fail "a link target did not survive the clean-up"
home_empty "the planted-link run"
"$V" agent p --agent codex --network none -- true > "$T/out" 2> "$T/err" && fail "codex on none ran"
grep -q 'agent: Codex.* 走配置接管需要网关地址与令牌（当前 network=none）：没有它们就等于放 Agent 直连厂商，拒绝' "$T/err" || fail "codex none text: $(cat "$T/err")"
home_empty "codex on none"
"$V" settle p --force >/dev/null 2>&1

# After an export, a run sweeps the exported copy back.
mkdir -p "$HOME/Documents"
"$V" export p "$HOME/Documents/exp" >/dev/null 2>&1 || fail "export: $("$V" export p "$HOME/Documents/exp2" 2>&1)"
"$V" agent p -- true > "$T/out" 2> "$T/err" || fail "run after export: $(cat "$T/err")"
grep -q '^挂载点清扫: 3 份副本已回收 → ' "$T/out" || fail "no sweep line: $(cat "$T/out")"

"$V" verify p >/dev/null 2>&1 || fail "verify at the end"
[ $fails -eq 0 ] && echo "agent runs OK"
exit $fails
