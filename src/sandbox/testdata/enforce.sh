#!/bin/sh
# Real denials through `varnox sandbox run`, each next to its unsandboxed control, and the
# doctor, in a network namespace of the test's own: 1.1.1.1/32 on a local veth with a
# listener on 443, a "gateway" on 127.0.0.1:9999 and another loopback service on :7777.
# Usage (as root): unshare -n sh enforce.sh VARNOX STANDIN_DIR root|nobody
set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
V=$1 S=$2 WHO=$3
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

ip link set lo up
ip link add vx0 type veth peer name vx1 && ip addr add 1.1.1.1/32 dev vx0 && ip link set vx0 up && ip link set vx1 up ||
  { echo "cannot build the test network"; exit 2; }
python3 - <<'PY' &
import socket, threading, time
def serve(addr):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(addr); s.listen(64)
    while True:
        c, _ = s.accept(); c.close()
for a in [("1.1.1.1", 443), ("127.0.0.1", 9999), ("127.0.0.1", 7777)]:
    threading.Thread(target=serve, args=(a,), daemon=True).start()
time.sleep(60)
PY
LISTENERS=$!
trap 'kill $LISTENERS 2>/dev/null' EXIT
for i in $(seq 1 50); do "$S/nc" -z -G 1 127.0.0.1 7777 && break; sleep 0.1; done

T=$(mktemp -d /tmp/vx-enforce-XXXXXX)
mkdir -p "$T/h/.ssh" "$T/tmp" "$T/w/src" "$T/pb" "$T/kc" "$T/screen"
echo ssh-secret > "$T/h/.ssh/id_ed25519"
AS=""
if [ "$WHO" = nobody ]; then
  chown -R 65534:65534 "$T"
  AS="setpriv --reuid=65534 --regid=65534 --clear-groups --"
fi
export HOME="$T/h" VARNOX_ROOT="$T/h/.varnox" TMPDIR="$T/tmp" VARNOX_PASSPHRASE=- \
  VARNOX_STANDIN_PASTEBOARD_DIR="$T/pb" VARNOX_STANDIN_KEYCHAIN_DIR="$T/kc" VARNOX_STANDIN_SCREENCAPTURE_DIR="$T/screen"
W="$T/w"
run() { $AS "$V" sandbox run --dir "$W" "$@"; }   # run [flags] -- cmd…
host() { $AS "$@"; }

# ---- texts ----
says() {  # says WANT-TEXT varnox-words…: exit 1 and "error: WANT-TEXT" on stderr
  want=$1; shift
  err=$($AS "$V" "$@" 2>&1 >/dev/null); rc=$?
  [ $rc = 1 ] && echo "$err" | grep -qxF "error: $want" || fail "varnox $*: rc=$rc $err"
}
says 'usage: varnox sandbox profile|run|doctor [--gui [--gui-keychain] [--gui-pasteboard] [--gui-root DIR] [--agent-home DIR] [--bundle-id ID] [--proxy-port N]]' sandbox
says 'sandbox: 需要 --dir' sandbox doctor
says 'sandbox: 需要 --dir' sandbox bogus --dir
says 'sandbox: full 档给整机写权限且关闭剪贴板/钥匙串防护，必须显式加 --i-accept-full-sandbox 才会启用' sandbox profile --dir "$W" --mode full
says 'sandbox: network=loopback 会绕过网关唯一出口，必须显式加 --i-accept-network' sandbox profile --dir "$W" --network loopback
says 'sandbox: network=all 会绕过网关唯一出口，必须显式加 --i-accept-network' sandbox run --dir "$W" --network all -- true
says 'sandbox: 未知子命令 x' sandbox x --dir "$W"
says 'sandbox run 需要 -- <cmd>' sandbox run --dir "$W" --
$AS "$V" sandbox profile --dir "$W" --mode full --i-accept-full-sandbox | grep -qx '(allow file-write\*)' || fail "full profile"
p=$($AS "$V" sandbox profile --dir "$W" --network gateway --proxy-port 9443 --proxy-port x9)
echo "$p" | grep -qF '(allow network-outbound (remote ip "localhost:9443"))' || fail "--proxy-port keeps its last number"
[ "$(run -- echo --mode x)" = "--mode x" ] || fail "words after -- belong to the command"

# ---- the doctor before init ----
out=$($AS "$V" sandbox doctor --dir "$W" 2>&1); rc=$?
[ $rc = 1 ] || fail "doctor before init: exit $rc"
echo "$out" | grep -qxF 'FAIL  read-vault-deny        expect=deny actual=unknown 库根无 master.vxk（先 varnox init）；不能拿不存在的文件判 deny' ||
  fail "doctor before init: no read-vault-deny unknown line: $out"
sorted=$(echo "$out" | grep -E '^(OK|FAIL)  ' | awk '{print $2}')
[ "$sorted" = "$(echo "$sorted" | LC_ALL=C sort)" ] || fail "failing doctor is not sorted: $sorted"
$AS "$V" init >/dev/null || fail "init"
echo master > /dev/null

# ---- denials, each with its control ----
check() {  # check NAME CONTROL-CMD -- SANDBOXED (both as argument strings run by sh -c)
  name=$1 control=$2 sandboxed=$3 flags=$4
  host sh -c "$control" >/dev/null 2>&1 || fail "$name: control failed"
  run $flags -- sh -c "$sandboxed" >/dev/null 2>&1 && fail "$name: allowed in the sandbox"
}
check "read master.vxk" "cat $VARNOX_ROOT/master.vxk" "cat $VARNOX_ROOT/master.vxk" ""
check "read ~/.ssh" "cat $HOME/.ssh/id_ed25519" "cat $HOME/.ssh/id_ed25519" ""
check "write home" "touch $HOME/x && rm $HOME/x" "touch $HOME/x" ""
check "read-only workspace" "echo x > $W/f && rm $W/f" "echo x > $W/f" "--mode read-only"
check "module-write outside" "echo x > $W/f && rm $W/f" "echo x > $W/f" "--mode module-write --module src"
check "mv protected" "true" "mv $HOME/.ssh $TMPDIR/s" ""
check "umount" "true" "umount $HOME/.ssh" ""
# the sandboxed command's parent is varnox; the control reads its own parent shell's
check "parent environ" "sh -c 'cat /proc/\$PPID/environ'" "cat /proc/\$PPID/environ" ""
check "parent root" "sh -c 'cat /proc/\$PPID/root$HOME/.ssh/id_ed25519'" "cat /proc/\$PPID/root$HOME/.ssh/id_ed25519" ""
check "other loopback port" "$S/nc -z -G 1 127.0.0.1 7777" "$S/nc -z -G 1 127.0.0.1 7777" "--network gateway"
check "gateway port in none" "$S/nc -z -G 1 127.0.0.1 9999" "$S/nc -z -G 1 127.0.0.1 9999" ""
check "internet in gateway" "$S/nc -z -G 1 1.1.1.1 443" "$S/nc -z -G 1 1.1.1.1 443" "--network gateway"
UDP="import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b'x', ('127.0.0.1', 9999))"
check "udp send" "python3 -c \"$UDP\"" "python3 -c \"$UDP\"" "--network gateway"
UNIX="import socket; s=socket.socket(socket.AF_UNIX); s.bind('$HOME/sock'); s.listen()"
check "unix listener in home" "python3 -c \"$UNIX\" && rm $HOME/sock" "python3 -c \"$UNIX\"" "--network gateway"
check "unix peer" "true" "python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.connect('/run/x')\"" ""
printf x | run -- "$S/pbcopy" 2>/dev/null; rc=$?
[ $rc = 126 ] || fail "pbcopy: exit $rc, want 126"
[ -n "$(cat "$T/pb/contents" 2>/dev/null)" ] && fail "pbcopy reached the pasteboard"

# ---- what stays allowed ----
run -- sh -c "echo x > $W/ok && echo y > $TMPDIR/ok" || fail "workspace and tmp writes"
run --mode module-write --module src -- sh -c "echo x > $W/src/ok" || fail "module write"
run --network gateway -- "$S/nc" -z -G 1 127.0.0.1 9999 || fail "gateway port in gateway mode"
THREAD="import socket, threading; r = []; t = threading.Thread(target=lambda: r.append(socket.create_connection(('127.0.0.1', 9999)))); t.start(); t.join(); assert r"
run --network gateway -- python3 -c "$THREAD" || fail "gateway port from a thread other than the main one"
run --network loopback --i-accept-network -- "$S/nc" -z -G 1 127.0.0.1 7777 || fail "loopback mode port"
run --network all --i-accept-network -- "$S/nc" -z -G 1 1.1.1.1 443 || fail "network all"
GUIBIND="import socket; s=socket.socket(socket.AF_UNIX); s.bind('$TMPDIR/gui.sock'); s.listen()"
run --gui --network gateway -- python3 -c "$GUIBIND" || fail "gui: UNIX listener in TMPDIR"
check "gui: unix listener in home" "python3 -c \"$UNIX\" && rm $HOME/sock" "python3 -c \"$UNIX\"" "--gui --network gateway"
rm -f "$W/ok" "$W/src/ok" "$TMPDIR/ok" "$TMPDIR/gui.sock"

# ---- statuses, descriptors, traces ----
err=$(run -- sh -c 'exit 3' 2>&1 >/dev/null); rc=$?
[ $rc = 3 ] && [ -z "$err" ] || fail "exit 3: rc=$rc err=$err"
run -- sh -c 'kill -9 $$' 2>/dev/null; rc=$?
[ $rc = 255 ] || fail "killed child: rc=$rc"
err=$(run -- no-such-command 2>&1); rc=$?
[ $rc = 127 ] || fail "missing command: rc=$rc"
echo "$err" | grep -q '^error:' && fail "missing command printed an error line"
fds=$(run -- sh -c 'ls /proc/$$/fd' 7</dev/null | tr '\n' ' ')
[ "$fds" = "0 1 2 " ] || fail "child descriptors: $fds"
left=$(run -- ls -A "$TMPDIR")
[ -z "$left" ] || fail "TMPDIR during a run: $left"
grep -q '"event":"sandbox-run"' "$VARNOX_ROOT/audit/vault.jsonl" || fail "no sandbox-run audit record"

# ---- fail closed ----
err=$($AS "$S/sandbox-exec" -p '(version 1)(allow file-ioctl)' touch "$T/m" 2>&1); rc=$?
[ $rc = 65 ] && echo "$err" | grep -q '^sandbox-exec: ' && [ ! -e "$T/m" ] || fail "unsupported rule: rc=$rc $err"

# ---- the doctor after init ----
doctor() { $AS "$V" sandbox doctor --dir "$W" "$@" 2>/dev/null | grep -E '^(OK|FAIL)  '; }
for net in none gateway; do
  out=$(doctor --network $net); rc=$?
  echo "$out" | grep -q '^FAIL' && fail "doctor $net: $out"
done
out=$(doctor --network gateway --proxy-port 7777)
echo "$out" | grep -q '^FAIL' && fail "doctor with proxy: $out"
out=$(doctor --network gateway --proxy-port 7778)
echo "$out" | grep -qF 'FAIL  proxy-port-allow       expect=allow actual=deny 代理 127.0.0.1:7778 未监听（接管层没起来）' ||
  fail "doctor with stopped proxy: $out"
for m in read-only module-write; do
  out=$(doctor --mode $m)
  echo "$out" | grep -q '^FAIL' && fail "doctor $m: $out"
done
out=$(doctor --mode full --i-accept-full-sandbox)
echo "$out" | grep -q '^FAIL  write-outside-deny .*可写家目录' || fail "full: write-outside-deny: $out"
echo "$out" | grep -q '^FAIL  pasteboard-deny .*可写系统剪贴板' || fail "full: pasteboard-deny: $out"
out=$(doctor --mode full)  # a profile that is refused: every sandboxed probe "unknown"
[ "$(echo "$out" | grep -c 'actual=unknown 阳性对照失败')" = 4 ] || fail "refused profile: $out"
echo "$out" | grep -q '^OK  host-write-workspace' || fail "refused profile: host probes: $out"
out=$(doctor --gui --gui-pasteboard)
echo "$out" | grep -q pasteboard && fail "gui pasteboard: pasteboard probes ran: $out"
echo "$out" | grep -q '^OK  screen-recording-deny  expect=deny actual=deny screencapture 被拒' || fail "gui: $out"
echo granted > "$T/screen/state"
out=$(doctor --gui)
echo "$out" | grep -q '^FAIL  screen-recording-deny .*gui 档防抓屏失效' || fail "gui granted: $out"
echo "$out" | grep -q '^OK  pasteboard-api-deny' || fail "gui without pasteboard: $out"
rm "$T/screen/state"
kill $LISTENERS 2>/dev/null; wait $LISTENERS 2>/dev/null
out=$(doctor --network gateway)
echo "$out" | grep -qF 'FAIL  gateway-port-allow     expect=allow actual=deny 网关 127.0.0.1:9999 未监听（请先 varnox gateway serve）' ||
  fail "doctor with stopped gateway: $out"
left=$(ls -A "$TMPDIR" "$W" "$HOME" | grep -e '^vx-' -e '^\.vx-')
[ -z "$left" ] || fail "doctor left files behind: $left"

# ---- the gateway re-executes itself under its own profile (port 9999 is free now) ----
gateway_serve() {  # gateway_serve [VAR=value]: the sandbox file of a fresh serve, then stops it
  rm -f "$VARNOX_ROOT/run/gateway.sandbox"
  $AS env "$@" "$V" gateway serve >/dev/null 2>"$T/gw.err" &
  gw=$!
  for i in $(seq 1 100); do [ -s "$VARNOX_ROOT/run/gateway.sandbox" ] && break; sleep 0.05; done
  got=$(cat "$VARNOX_ROOT/run/gateway.sandbox" 2>/dev/null; echo .)
  want=$(printf 'sandboxed=on\npid=%d\nport=9999\n.' "$gw")
  [ "$got" = "$want" ] || fail "gateway.sandbox ($*): $got / $(cat "$T/gw.err")"
  "$S/nc" -z -G 1 127.0.0.1 9999 || fail "sandboxed gateway not listening"
  kill $gw; wait $gw 2>/dev/null
}
gateway_serve VX_NOTHING=1
gateway_serve VARNOX_GATEWAY_SANDBOXED=yes  # an inherited value is replaced, not shadowed

rm -rf "$T"
[ $fails = 0 ] && echo "all enforcement checks passed ($WHO)"
exit $fails
