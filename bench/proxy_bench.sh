#!/usr/bin/env bash
# The intercepting proxy's vendor road against socat relays, on loopback (not run by CI).
#
# Vendor: nginx over https://localhost (a test CA) serving a 256 MiB file and a 1 KiB answer.
# Proxy: `mitm serve --vendor-base https://localhost:<port> --ca-file <ca>`, reached as
# https://api.openai.com through CONNECT (the name is never resolved). Peers: a socat relay
# that terminates TLS and opens it again towards the vendor (the same decrypt and re-encrypt),
# and a plain socat TCP relay.
#
# Prints (a) MB/s of the 256 MiB download direct, through the proxy and both relays, and
# proxy/socat-TLS (target >= 0.7); (b) p50/p99 latency added over direct for 2 000 small
# requests on one kept-alive connection per path (interleaved rounds after a warm-up), and
# proxy/socat-TLS of the p50 (target <= 1.5), of the added p50 beside; (c) 200 concurrent CONNECTs to one host not seen before: distinct leaves
# served (target 1) and handshakes/s. Needs nginx, socat, curl, openssl, python3.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
VARNOX="${VARNOX:-$ROOT/build/bin/varnox}"
for t in nginx socat curl openssl python3; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
ulimit -n "$(ulimit -Hn)"

W="$(mktemp -d /tmp/vx-proxybench-XXXXXX)"
chmod 755 "$W"  # nginx workers read the files
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$W/up/nginx.pid" ] && kill "$(cat "$W/up/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$W"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
UP=$(free_port); PROXY=$(free_port); STLS=$(free_port); STCP=$(free_port)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$W/ca.key" -out "$W/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout "$W/leaf.key" \
  -out "$W/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' > "$W/ext"
openssl x509 -req -in "$W/leaf.csr" -CA "$W/ca.pem" -CAkey "$W/ca.key" -CAcreateserial -days 2 -extfile "$W/ext" \
  -out "$W/leaf.pem" 2>/dev/null

mkdir -p "$W/up/www"
head -c $((256 << 20)) /dev/zero > "$W/up/www/big"
head -c 1024 /dev/zero | tr '\0' 'x' > "$W/up/www/small"
cat > "$W/up/nginx.conf" <<NGX
worker_processes 2;
pid $W/up/nginx.pid;
error_log $W/up/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $W/up; proxy_temp_path $W/up; fastcgi_temp_path $W/up; uwsgi_temp_path $W/up; scgi_temp_path $W/up;
  keepalive_requests 1000000;
  sendfile on;
  server {
    listen 127.0.0.1:$UP ssl;
    ssl_certificate $W/leaf.pem;
    ssl_certificate_key $W/leaf.key;
    root $W/up/www;
  }
}
NGX
nginx -c "$W/up/nginx.conf"

export HOME="$W/home" VARNOX_ROOT="$W/home/.varnox" VARNOX_NO_KEYCHAIN=1
mkdir -p "$VARNOX_ROOT/gateway" && chmod 700 "$VARNOX_ROOT" "$VARNOX_ROOT/gateway"
python3 -c 'import secrets;print(secrets.token_hex(32))' > "$VARNOX_ROOT/gateway/token"
chmod 600 "$VARNOX_ROOT/gateway/token"
"$VARNOX" mitm serve --port "$PROXY" --ca-out "$W/bundle.pem" --vendor-base "https://localhost:$UP" \
  --ca-file "$W/ca.pem" > "$W/mitm.out" 2>&1 &
PIDS+=($!)
socat "OPENSSL-LISTEN:$STLS,bind=127.0.0.1,reuseaddr,fork,cert=$W/leaf.pem,key=$W/leaf.key,verify=0" \
  "OPENSSL:localhost:$UP,cafile=$W/ca.pem" &
PIDS+=($!)
socat "TCP-LISTEN:$STCP,bind=127.0.0.1,reuseaddr,fork" "TCP:127.0.0.1:$UP" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$W/bundle.pem" ] && break; sleep 0.1; done
[ -s "$W/bundle.pem" ] || { cat "$W/mitm.out" >&2; exit 1; }
sleep 0.3

echo "(a) 256 MiB download, MB/s"
speed() { curl -s -o /dev/null -w '%{speed_download}' "$@" | python3 -c 'import sys;print(f"{float(sys.stdin.read())/1e6:.1f}")'; }
D=$(speed --cacert "$W/ca.pem" "https://localhost:$UP/big")
P=$(speed -x "http://127.0.0.1:$PROXY" --cacert "$W/bundle.pem" "https://api.openai.com/big")
T=$(speed --cacert "$W/ca.pem" "https://localhost:$STLS/big")
C=$(speed --cacert "$W/ca.pem" "https://localhost:$STCP/big")
echo "  direct $D  proxy $P  socat-tls $T  socat-tcp $C"
python3 -c "print(f'  proxy/socat-tls {float(\"$P\")/float(\"$T\"):.2f} (target >= 0.7)')"

echo "(b) 2000 small requests on one kept-alive connection per path, latency (ms)"
python3 - "$W" "$UP" "$PROXY" "$STLS" "$STCP" <<'PY'
import http.client, ssl, sys, time
w, up, proxy, stls, stcp = sys.argv[1], *map(int, sys.argv[2:])
def ctx(ca):
    c = ssl.create_default_context(cafile=ca)
    return c
def one(conn):
    t = time.perf_counter()
    conn.request("GET", "/small")
    r = conn.getresponse()
    r.read()
    return (time.perf_counter() - t) * 1000
p = http.client.HTTPSConnection("127.0.0.1", proxy, context=ctx(w + "/bundle.pem"))
p.set_tunnel("api.openai.com", 443)
conns = {
    "direct": http.client.HTTPSConnection("localhost", up, context=ctx(w + "/ca.pem")),
    "proxy": p,
    "socat-tls": http.client.HTTPSConnection("localhost", stls, context=ctx(w + "/ca.pem")),
    "socat-tcp": http.client.HTTPSConnection("localhost", stcp, context=ctx(w + "/ca.pem")),
}
for c in conns.values():  # warm up: handshakes, leaf, pools
    for _ in range(100):
        one(c)
# Interleaved rounds, so drift of the machine touches every path alike.
ts = {k: [] for k in conns}
for _ in range(20):
    for k, c in conns.items():
        ts[k].extend(one(c) for _ in range(100))
def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(len(v) * q))]
d50, d99 = pct(ts["direct"], 0.5), pct(ts["direct"], 0.99)
print(f"  direct p50 {d50:.3f} p99 {d99:.3f}")
for k in ("proxy", "socat-tls", "socat-tcp"):
    print(f"  {k:9s} p50 {pct(ts[k], 0.5):.3f} p99 {pct(ts[k], 0.99):.3f}  added p50 {pct(ts[k], 0.5)-d50:.3f} p99 {pct(ts[k], 0.99)-d99:.3f}")
a, b = pct(ts["proxy"], 0.5) - d50, pct(ts["socat-tls"], 0.5) - d50
print(f"  proxy/socat-tls p50 {pct(ts['proxy'], 0.5)/pct(ts['socat-tls'], 0.5):.2f} (target <= 1.5)", end="")
print(f"; of the added p50 {a/b:.2f}" if b > 0.02 else "; socat-tls adds below 0.02 ms here")
PY

echo "(c) 200 concurrent CONNECTs to one new host"
python3 - "$W" "$PROXY" <<'PY'
import socket, ssl, sys, threading, time
w, proxy = sys.argv[1], int(sys.argv[2])
host = "api.anthropic.com"
ctx = ssl.create_default_context(cafile=w + "/bundle.pem")
barrier = threading.Barrier(200)
serials, errors, lock = set(), [], threading.Lock()
def one():
    try:
        s = socket.create_connection(("127.0.0.1", proxy))
        barrier.wait()
        s.sendall(f"CONNECT {host}:443 HTTP/1.1\r\nHost: {host}:443\r\n\r\n".encode())
        b = b""
        while not b.endswith(b"\r\n\r\n"):
            b += s.recv(1)
        t = ctx.wrap_socket(s, server_hostname=host)
        der = t.getpeercert(True)
        with lock:
            serials.add(der)
        t.close()
    except Exception as e:
        with lock:
            errors.append(str(e))
threads = [threading.Thread(target=one) for _ in range(200)]
start = time.perf_counter()
for t in threads: t.start()
for t in threads: t.join()
el = time.perf_counter() - start
print(f"  leaves served {len(serials)} (target 1), errors {len(errors)}, {200/el:.0f} handshakes/s")
PY
