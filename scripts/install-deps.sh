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
  libsystemd-dev systemd help2man lintian prometheus
)
[ $# -gt 0 ] && packages=("$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
apt=("${as_root[@]}")
export DEBIAN_FRONTEND=noninteractive
# On a busy machine another apt (unattended upgrades, a second checkout's `make`) may hold the
# package lock for a while: wait for it rather than fail the build.
apt+=(apt-get -o DPkg::Lock::Timeout=600)
if ! "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; then
  "${apt[@]}" update
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi
# Only promtool of the prometheus package is wanted (to check the alert rules), but on a machine
# run by systemd Debian starts the server it brings: one that this script installed is stopped
# and kept from starting again, so `make test` leaves no Prometheus listening on port 9090.
if [[ " ${missing[*]} " == *" prometheus "* ]] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
  "${as_root[@]}" systemctl disable --now prometheus.service >/dev/null 2>&1 || true
fi
