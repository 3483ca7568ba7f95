#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the demo need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl libcrypt-dev libsqlite3-dev sqlite3
  libmariadb-dev mariadb-server mariadb-client
  zlib1g-dev libarchive-dev libzstd-dev zstd
  nlohmann-json3-dev libre2-dev libcpp-httplib-dev
  attr tar gzip coreutils procps
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 curl perl make tcl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
