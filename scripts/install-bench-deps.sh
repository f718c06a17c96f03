#!/usr/bin/env bash
# Installs what only the load tools compare against (redis-server) on Debian 12. Idempotent, and
# never fatal: without the package the fan-out tool runs alone and says so.
set -uo pipefail

packages=(redis-server)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# The package's own service is not wanted: the tool starts its own server on a loopback port.
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update || true
  $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
    echo "install-bench-deps: could not install ${missing[*]}; the comparison columns will be skipped" >&2
fi
exit 0
