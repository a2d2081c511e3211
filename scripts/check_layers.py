#!/usr/bin/env python3
"""Checks the include graph against cmake/layers.txt and the packages' declared DEPS.

Fails (exit 1, one line per fault) when a source file includes a package above its own, one
its package does not declare in DEPS (directly or through a declared one), another package's
internal header (internal.h, *_internal.h), or, inside a package grouped into parts, a later
part. Tests, benchmarks, fuzz targets and test helpers may include test helpers of any lower
package and the declared TEST_DEPS as well.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
src = os.path.join(root, "src")

rank, parts = {}, {}
with open(os.path.join(root, "cmake", "layers.txt")) as f:
    level = 0
    for line in f:
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if ":" in line:
            pkg, rest = line.split(":", 1)
            # "a,b" puts two parts on one level (they may include each other)
            parts[pkg.strip()] = {p: i for i, grp in enumerate(rest.split()) for p in grp.split(",")}
            continue
        for pkg in line.split():
            rank[pkg] = level
        level += 1

def declared(pkg):
    text = open(os.path.join(src, pkg, "CMakeLists.txt")).read()
    m = re.search(r"varnox_package\(\s*" + pkg + r"\b(.*?)\)", text, re.S)
    deps, test_deps, cur = set(), set(), None
    for word in (m.group(1).split() if m else []):
        if word in ("DEPS", "TEST_DEPS", "RECURSE"):
            cur = word
        elif word.startswith("vx_") and cur:
            name = word[3:].removesuffix("_testing")
            (deps if cur == "DEPS" else test_deps).add(name)
    for extra in re.findall(r"target_link_libraries\(vx_" + pkg + r"\s+PUBLIC\s+([^)]*)\)", text):
        deps |= {w[3:] for w in extra.split() if w.startswith("vx_")}
    return deps, test_deps

faults = []
packages = sorted(d for d in os.listdir(src) if os.path.isfile(os.path.join(src, d, "CMakeLists.txt")))
for pkg in packages:
    if pkg not in rank:
        faults.append(f"src/{pkg}: not placed in cmake/layers.txt")
decl = {p: declared(p) for p in packages if p in rank}

def closure(pkg, seen=None):
    seen = set() if seen is None else seen
    for d in decl.get(pkg, (set(), set()))[0]:
        if d not in seen:
            seen.add(d)
            closure(d, seen)
    return seen

include_re = re.compile(r'^\s*#\s*include\s+"([a-z0-9_]+)/([^"]+)"', re.M)
for pkg in packages:
    if pkg not in rank:
        continue
    allowed = closure(pkg)
    test_allowed = set(allowed)
    for d in decl[pkg][1]:
        test_allowed |= {d} | closure(d)
    for dirpath, _, files in os.walk(os.path.join(src, pkg)):
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            stem = name.rsplit(".", 1)[0]
            is_test = (stem.endswith(("_test", "_testing", "_bench", "_fuzz", "_main")) or "test_util" in stem
                       or "test_env" in stem or "/testing/" in rel or "/standin/" in rel)
            part = None
            if pkg in parts:
                sub = os.path.relpath(dirpath, os.path.join(src, pkg)).split(os.sep)[0]
                part = parts[pkg].get(sub)
                if sub != "." and part is None:
                    faults.append(f"{rel}: part '{sub}' of {pkg} is not placed in cmake/layers.txt")
            for m in include_re.finditer(open(path, errors="replace").read()):
                target, inner = m.group(1), m.group(2)
                where = f"{rel}: includes {target}/{inner}"
                if target not in rank:
                    continue  # not a package (a generated or system header)
                if target == pkg:
                    if part is not None and not is_test:
                        tpart = parts[pkg].get(inner.split("/", 1)[0])
                        if tpart is not None and tpart > part:
                            faults.append(f"{where}, a later part of {pkg}")
                    continue
                if os.path.basename(inner) == "internal.h" or inner.endswith("_internal.h"):
                    faults.append(f"{where}, an internal header of another package")
                if is_test and target in test_allowed:
                    continue  # a test may use its declared test dependencies
                if rank[target] >= rank[pkg]:
                    faults.append(f"{where}, which is not below {pkg}")
                elif target not in (test_allowed if is_test else allowed):
                    faults.append(f"{where}, which {pkg} does not declare in DEPS")

for f in faults:
    print(f)
sys.exit(1 if faults else 0)
