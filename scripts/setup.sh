#!/usr/bin/env bash
# Installs every Debian package varnox needs and configures the build tree.
# Idempotent: running it again only re-checks the packages and re-configures.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git
  clang-16 libclang-rt-16-dev clang-format
  libssl-dev openssl
  libre2-dev
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  nlohmann-json3-dev libfmt-dev zlib1g-dev libpng-dev libseccomp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography tar util-linux bsdutils procps
  fuse3 libfuse3-dev e2fsprogs
  lsof curl socat libjemalloc-dev
  libplist-dev iproute2 bubblewrap attr chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  $SUDO apt-get clean  # the downloaded archives are not needed once installed
fi

BUILD_DIR="${BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}"
