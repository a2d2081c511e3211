#!/usr/bin/env python3
"""Independent check of an audit stream: python3 verify_chain.py STREAM.

Rebuilds every chained line from plain json values (numbers as floats), checks that the
line is exactly the canonical encoding, that its hash is the SHA-256 of the encoding without
"hash", and that prev_hash links to the line before. Exit 0 when intact, 1 with the line.
"""
import hashlib, json, math, re, sys
from decimal import Decimal

def num(x):
    if x == 0:
        return "-0" if math.copysign(1, x) < 0 else "0"
    if 1e-6 <= abs(x) < 1e21:
        return str(int(x)) if x.is_integer() else format(Decimal(repr(x)), "f")
    return re.sub(r"e-0(\d)$", r"e-\1", repr(x))

def text(s):
    out = json.dumps(s, ensure_ascii=False)
    for raw, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                     ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        out = out.replace(raw, esc)
    return out

def enc(v):
    if v is None: return "null"
    if v is True: return "true"
    if v is False: return "false"
    if isinstance(v, float): return num(v)
    if isinstance(v, str): return text(v)
    if isinstance(v, list): return "[" + ",".join(enc(x) for x in v) + "]"
    return "{" + ",".join(text(k) + ":" + enc(v[k]) for k in sorted(v)) + "}"

def no_constant(name):
    raise ValueError(name)

def main(path):
    data = open(path, "rb").read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    prev = None
    for no, raw in enumerate(lines, 1):
        try:
            rec = json.loads(raw.decode("utf-8"), parse_int=float, parse_constant=no_constant)
        except ValueError:
            rec = None
        if not isinstance(rec, dict) or "hash" not in rec or "prev_hash" not in rec:
            if prev is None:
                continue
            return fail(no, "unchained line after the chain started")
        h = rec["hash"]
        if not isinstance(h, str) or not re.fullmatch(r"[0-9a-f]{64}", h):
            return fail(no, "bad hash")
        if prev is not None and rec["prev_hash"] != prev:
            return fail(no, "prev_hash does not link")
        if enc(rec).encode("utf-8") != raw:
            return fail(no, "line is not the canonical encoding")
        del rec["hash"]
        if hashlib.sha256(enc(rec).encode("utf-8")).hexdigest() != h:
            return fail(no, "hash mismatch")
        prev = h
    print("ok")
    return 0

def fail(no, why):
    print("broken line %d: %s" % (no, why))
    return 1

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: verify_chain.py STREAM")
    sys.exit(main(sys.argv[1]))
