#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
set -e
PKGS="cmake ninja-build g++ clang lld clang-format clang-tidy libclang-rt-14-dev \
libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libsndfile1-dev \
nlohmann-json3-dev libfmt-dev tshark \
jackd2 jack-capture libjack-jackd2-dev libzita-resampler-dev"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
if [ "$(id -u)" = 0 ]; then SUDO=""; elif command -v sudo >/dev/null; then SUDO=sudo; else
  echo "install-deps: need root or sudo to install:$missing" >&2; exit 1; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq $missing
