#!/usr/bin/env bash
# The gateway against nginx as a reverse proxy, on loopback (not run by CI).
#
# Upstream: nginx answering a fixed 1 KiB JSON with usage, over http and https://localhost
# (a test CA). Peer: nginx proxy_pass to the https upstream (2 workers, keepalive,
# proxy_ssl_verify, access log on). Gateway: `gateway serve --ca-file`, masking and guard at
# their defaults, the anthropic family on the same upstream. Both proxies run on the same two
# cores (taskset); wrk and the upstream on others.
#
# Prints gateway/nginx of the added p50 latency (target <= 1.2) and of requests/s
# (target >= 0.8), p99 beside; memory per idle keep-alive connection (target <= 16 KiB for
# the gateway); and a soak of the gateway. Needs wrk and nginx (Debian), openssl, python3.
# Settings: DURATION (20s), CONNS (64), IDLE (10000), SOAK_SECONDS (60; 0 skips the soak),
# PROXY_CPUS (0,1), LOAD_CPUS (the other cores).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
VARNOX="${VARNOX:-$ROOT/build/bin/varnox}"
DURATION="${DURATION:-20s}"
CONNS="${CONNS:-64}"
IDLE="${IDLE:-10000}"
SOAK_SECONDS="${SOAK_SECONDS:-60}"
NCPU="$(nproc)"
[ "$NCPU" -ge 6 ] || { echo "need at least 6 cores" >&2; exit 1; }
PROXY_CPUS="${PROXY_CPUS:-0,1}"
LOAD_CPUS="${LOAD_CPUS:-2-$((NCPU - 1))}"
for t in wrk nginx openssl python3 taskset; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
ulimit -n "$(ulimit -Hn)"

W="$(mktemp -d /tmp/vx-gwbench-XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$W/up/nginx.pid" ] && kill "$(cat "$W/up/nginx.pid")" 2>/dev/null || true
  [ -f "$W/peer/nginx.pid" ] && kill "$(cat "$W/peer/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$W"
}
trap cleanup EXIT
[ -n "${KEEP:-}" ] && trap - EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
UP_HTTP=$(free_port); UP_HTTPS=$(free_port); PEER=$(free_port); GW=$(free_port)

# Test CA and a leaf for localhost.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout "$W/ca.key" -out "$W/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$W/leaf.key" -out "$W/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' > "$W/ext"
openssl x509 -req -in "$W/leaf.csr" -CA "$W/ca.pem" -CAkey "$W/ca.key" -CAcreateserial -days 2 -extfile "$W/ext" \
  -out "$W/leaf.pem" 2>/dev/null

ANSWER=$(python3 - <<'PY'
import json
body = {"id": "msg_bench", "type": "message", "role": "assistant", "model": "claude-bench",
        "content": [{"type": "text", "text": ""}], "stop_reason": "end_turn",
        "usage": {"input_tokens": 120, "output_tokens": 80}}
pad = 1024 - len(json.dumps(body, separators=(",", ":")))
body["content"][0]["text"] = "x" * pad
print(json.dumps(body, separators=(",", ":")))
PY
)

mkdir -p "$W/up" "$W/peer"
cat > "$W/up/nginx.conf" <<NGX
worker_processes 2;
pid $W/up/nginx.pid;
error_log $W/up/error.log;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $W/up; proxy_temp_path $W/up; fastcgi_temp_path $W/up; uwsgi_temp_path $W/up; scgi_temp_path $W/up;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$UP_HTTP;
    listen 127.0.0.1:$UP_HTTPS ssl;
    ssl_certificate $W/leaf.pem;
    ssl_certificate_key $W/leaf.key;
    location / { default_type application/json; return 200 '$ANSWER'; }
  }
}
NGX
cat > "$W/peer/nginx.conf" <<NGX
worker_processes 2;
pid $W/peer/nginx.pid;
error_log $W/peer/error.log;
events { worker_connections 20000; }
http {
  access_log $W/peer/access.log;
  client_body_temp_path $W/peer; proxy_temp_path $W/peer; fastcgi_temp_path $W/peer; uwsgi_temp_path $W/peer; scgi_temp_path $W/peer;
  keepalive_requests 1000000;
  upstream vendor { server localhost:$UP_HTTPS; keepalive 64; }
  server {
    listen 127.0.0.1:$PEER;
    location / {
      proxy_pass https://vendor;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $W/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;
      proxy_ssl_session_reuse on;
    }
  }
}
NGX
taskset -c "$LOAD_CPUS" nginx -p "$W/up" -c "$W/up/nginx.conf"
taskset -c "$PROXY_CPUS" nginx -p "$W/peer" -c "$W/peer/nginx.conf"

# The gateway in a throwaway home.
export HOME="$W/home" VARNOX_ROOT="$W/home/.varnox" VARNOX_GATEWAY_SANDBOX=0
mkdir -p "$VARNOX_ROOT/gateway" && chmod 700 "$HOME" "$VARNOX_ROOT" "$VARNOX_ROOT/gateway"
echo localhost > "$VARNOX_ROOT/gateway/allowed-hosts.txt"
printf '{"anthropic": "https://localhost:%s"}\n' "$UP_HTTPS" > "$VARNOX_ROOT/gateway/upstreams.json"
taskset -c "$PROXY_CPUS" "$VARNOX" gateway serve --port "$GW" --ca-file "$W/ca.pem" > "$W/gw.out" 2>&1 &
GW_PID=$!
PIDS+=("$GW_PID")
for _ in $(seq 200); do curl -s "http://127.0.0.1:$GW/healthz" | grep -q ok && break; sleep 0.05; done
TOKEN="$(cat "$VARNOX_ROOT/gateway/token")"

# The request: POST /v1/messages with a 2 KiB body (a tool schema, an e-mail, one sk- key).
python3 - "$W/body.json" <<'PY'
import json, sys
body = {"model": "claude-bench", "max_tokens": 256,
        "tools": [{"name": "read_file", "description": "Read a file of the workspace",
                   "input_schema": {"type": "object", "properties": {"path": {"type": "string"},
                                    "offset": {"type": "integer"}, "limit": {"type": "integer"}},
                                    "required": ["path"]}}],
        "messages": [{"role": "user", "content": "mail alice.wong@example.com the key sk-proj-" + "a" * 48 + " "}]}
text = json.dumps(body)
body["messages"][0]["content"] += "y" * (2048 - len(text))
open(sys.argv[1], "w").write(json.dumps(body))
PY
cat > "$W/post.lua" <<LUA
wrk.method = "POST"
local f = io.open("$W/body.json"); wrk.body = f:read("*a"); f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-api-key"] = "$TOKEN"
LUA

run_wrk() {  # url -> "p50_ms p99_ms rps errors"
  taskset -c "$LOAD_CPUS" wrk -t2 -c"$CONNS" -d"$DURATION" --latency -s "$W/post.lua" "$1" > "$W/wrk.out" 2>&1
  [ -n "${DEBUG:-}" ] && cat "$W/wrk.out" >&2
  python3 - "$W/wrk.out" <<'PY'
import re, sys
t = open(sys.argv[1]).read()
def ms(v):
    n, u = re.match(r"([\d.]+)(us|ms|s)", v).groups()
    return float(n) * {"us": 0.001, "ms": 1, "s": 1000}[u]
p50 = ms(re.search(r"^\s+50%\s+(\S+)", t, re.M).group(1)); p99 = ms(re.search(r"^\s+99%\s+(\S+)", t, re.M).group(1))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", t).group(1))
errs = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", t))
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
print(p50, p99, rps, errs + (int(non2xx.group(1)) if non2xx else 0))
PY
}

read -r D50 D99 DRPS DERR <<<"$(run_wrk "http://127.0.0.1:$UP_HTTP/v1/messages")"
read -r N50 N99 NRPS NERR <<<"$(run_wrk "http://127.0.0.1:$PEER/v1/messages")"
read -r G50 G99 GRPS GERR <<<"$(run_wrk "http://127.0.0.1:$GW/v1/messages")"
python3 - "$D50" "$N50" "$G50" "$N99" "$G99" "$NRPS" "$GRPS" "$NERR" "$GERR" <<'PY'
import sys
d50, n50, g50, n99, g99, nrps, grps, nerr, gerr = map(float, sys.argv[1:])
na, ga = n50 - d50, g50 - d50
print(f"direct p50 {d50:.3f} ms")
print(f"nginx   added p50 {na:.3f} ms  p99 {n99:.3f} ms  {nrps:.0f} req/s  errors {nerr:.0f}")
print(f"gateway added p50 {ga:.3f} ms  p99 {g99:.3f} ms  {grps:.0f} req/s  errors {gerr:.0f}")
print(f"gateway/nginx added p50 {ga / na if na > 0 else float('inf'):.2f} (target <= 1.2)")
print(f"gateway/nginx req/s {grps / nrps:.2f} (target >= 0.8)")
PY

rss_kib() { local t=0; for p in "$@"; do t=$((t + $(awk '/VmRSS/{print $2}' "/proc/$p/status"))); done; echo "$t"; }
idle_conns() {  # port count: opens count keep-alive connections, one request each, and holds them
  python3 - "$1" "$2" "$TOKEN" "$W/idle.ready" <<'PY' &
import socket, sys, time
port, n, tok, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
req = (f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: {tok}\r\n\r\n").encode()
socks = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port)); s.sendall(req); s.recv(4096); socks.append(s)
open(ready, "w").write("ok")
time.sleep(3600)
PY
  IDLE_PID=$!
  for _ in $(seq 600); do [ -f "$W/idle.ready" ] && break; sleep 0.1; done
  rm -f "$W/idle.ready"
}
PEER_WORKERS=$(pgrep -P "$(cat "$W/peer/nginx.pid")" | tr '\n' ' ')
NB=$(rss_kib $PEER_WORKERS); GB=$(rss_kib "$GW_PID")
idle_conns "$PEER" "$IDLE"; NA=$(rss_kib $PEER_WORKERS); kill "$IDLE_PID"
idle_conns "$GW" "$IDLE"; GA=$(rss_kib "$GW_PID"); kill "$IDLE_PID"
echo "memory per idle connection: nginx $(( (NA - NB) * 1024 / IDLE )) B, gateway $(( (GA - GB) * 1024 / IDLE )) B (target <= 16384)"

if [ "$SOAK_SECONDS" -gt 0 ]; then
  fds() { ls "/proc/$GW_PID/fd" | wc -l; }
  # The idle clients are gone, but the gateway may still be closing their connections.
  settle_fds() { local prev=-1 cur; for _ in $(seq 120); do cur=$(fds); [ "$cur" = "$prev" ] && break; prev=$cur; sleep 0.5; done; }
  settle_fds
  F0=$(fds)
  POOL=$((256 * $(taskset -c "$PROXY_CPUS" nproc)))  # the upstream pool's idle cap: 256 per loop
  for round in 1 2; do
    taskset -c "$LOAD_CPUS" wrk -t4 -c10000 -d"${SOAK_SECONDS}s" -s "$W/post.lua" "http://127.0.0.1:$GW/v1/messages" > "$W/soak.out" 2>&1 || true
    settle_fds
    sleep 2  # past the loops' idle trim (1 s after their last request): both rounds read alike
    echo "soak round $round: $(grep -E 'Socket errors|Non-2xx' "$W/soak.out" | tr '\n' ' ' || true)rss $(rss_kib "$GW_PID") KiB, fds $(fds) (before $F0, idle pool <= $POOL)"
  done
fi
