#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12, or only the packages
# named as arguments. Idempotent: installs only what is missing, and refreshes the package lists
# once when a package cannot be found.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libzip-dev zip unzip python3 libsqlite3-dev prometheus-cpp-dev libssl-dev
  libmosquitto-dev mosquitto mosquitto-clients openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format shellcheck git
  qt6-base-dev xvfb xauth trayer xdotool imagemagick fonts-wine
  libsystemd-dev systemd help2man lintian
)
[ $# -gt 0 ] && packages=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

apt=()
[ "$(id -u)" -eq 0 ] || apt=(sudo)
export DEBIAN_FRONTEND=noninteractive
# On a busy machine another apt (unattended upgrades, a second checkout's `make`) may hold the
# package lock for a while: wait for it rather than fail the build.
apt+=(apt-get -o DPkg::Lock::Timeout=600)
if ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; then
  "${apt[@]}" update
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi
