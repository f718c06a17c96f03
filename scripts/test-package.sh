#!/usr/bin/env bash
# Builds the Debian packages of a configured and built tree, checks them with lintian, installs
# them on this machine, runs what they installed, and purges them again. Usage:
#   test-package.sh BUILD_DIR VERSION
# Root only, since dpkg installs into the machine; exits 77 (skipped) when not root, or when a
# package of that name (or the service's user) is already there: the test purges what it
# installs, and must not take away what it did not.
set -euo pipefail

build=$1
version=$2
packages=(quorvelline-bridge quorvelline)

skip() {
  echo "test-package: $*; skipped" >&2
  exit 77
}
fail() {
  echo "test-package: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "dpkg installs only as root"
for package in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
    skip "$package is installed on this machine already"
  fi
done
getent passwd quorvelline >/dev/null && skip "a user quorvelline exists already"
[ -e /var/lib/quorvelline ] && skip "/var/lib/quorvelline exists already"

scratch=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# dpkg waits for no one: another install on the machine holds its lock for a while.
dpkg_retrying() {
  local tries=60 output
  while :; do
    if output=$(dpkg "$@" 2>&1); then
      echo "$output"
      return 0
    fi
    if [ "$tries" -gt 0 ] && grep -q 'lock' <<<"$output"; then
      tries=$((tries - 1))
      sleep 2
      continue
    fi
    echo "$output" >&2
    return 1
  done
}

echo "== packages"
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
bridge_deb="$scratch/out/quorvelline-bridge_${version}_${arch}.deb"
window_deb="$scratch/out/quorvelline_${version}_${arch}.deb"
if [ ! -f "$bridge_deb" ] || [ ! -f "$window_deb" ]; then
  ls -l "$scratch/out" >&2
  fail "a package is missing"
fi

depends=$(dpkg-deb -f "$bridge_deb" Depends)
echo "quorvelline-bridge Depends: $depends"
echo "quorvelline Depends: $(dpkg-deb -f "$window_deb" Depends)"
if grep -Eiq 'qt|libx|xcb|libgl|wayland' <<<"$depends"; then
  fail "the bridge's package depends on a window library"
fi

if command -v lintian >/dev/null; then
  echo "== lintian"
  # Errors fail the test; warnings and notes are shown.
  lintian --fail-on error --display-info "$bridge_deb" "$window_deb" || fail "lintian reports errors"
else
  echo "test-package: lintian not found; the packages were not checked with it" >&2
fi

echo "== install"
installed=1
dpkg_retrying -i "$bridge_deb" "$window_deb" >/dev/null || fail "dpkg -i failed"

[ "$(/usr/bin/quorvelline-bridge --version)" = "quorvelline-bridge $version" ] || fail "the installed bridge's --version"
# Each output is taken whole before it is looked at: grep -q would stop reading at its match.
help=$(/usr/bin/quorvelline-config --help) || fail "the installed quorvelline-config --help"
grep -q '^Usage: quorvelline-config' <<<"$help" || fail "the installed quorvelline-config --help: $help"
libraries=$(ldd /usr/bin/quorvelline-bridge) || fail "ldd /usr/bin/quorvelline-bridge"
if grep -Ei 'libQt|libX|xcb' <<<"$libraries"; then
  fail "the installed bridge loads a window library"
fi
folder="$scratch/app"
/usr/bin/quorvelline-config --config-dir "$folder" set SoyalApp PollIntervalMs 500 || fail "quorvelline-config set"
shown=$(/usr/bin/quorvelline-config --config-dir "$folder" show) || fail "quorvelline-config show"
grep -q 'PollIntervalMs=500' <<<"$shown" || fail "quorvelline-config show: $shown"
for path in /lib/systemd/system/quorvelline-bridge.service /etc/default/quorvelline-bridge \
  /usr/share/man/man1/quorvelline-bridge.1.gz /usr/share/man/man1/quorvelline-config.1.gz \
  /usr/share/man/man1/quorvelline-sub.1.gz /usr/share/man/man1/quorvelline.1.gz /usr/bin/quorvelline \
  /usr/share/applications/quorvelline.desktop /usr/share/icons/hicolor/scalable/apps/quorvelline.svg \
  /usr/share/quorvelline-bridge/quorvelline-dashboard.json /usr/share/quorvelline-bridge/quorvelline-rules.yml; do
  [ -e "$path" ] || fail "$path was not installed"
done
getent passwd quorvelline >/dev/null || fail "the service's user was not made"
[ "$(stat -c '%U %a' /var/lib/quorvelline)" = "quorvelline 700" ] || fail "/var/lib/quorvelline: $(stat -c '%U %a' /var/lib/quorvelline)"
# The settings as the service's user writes them, where the unit points the bridge.
runuser -u quorvelline -- /usr/bin/quorvelline-config --config-dir /var/lib/quorvelline set Service Port 5191 ||
  fail "the service's user cannot write its settings"
check=$(bash "$(dirname "$0")/check-unit.sh" /lib/systemd/system/quorvelline-bridge.service 2>&1) || status=$?
case "${status:-0}" in
  0) echo "$check" ;;
  77) echo "$check" ;;
  *) echo "$check" >&2; fail "the installed unit" ;;
esac

echo "== purge"
dpkg_retrying --purge "${packages[@]}" >/dev/null || fail "dpkg --purge failed"
installed=0
for path in /usr/bin/quorvelline-bridge /usr/bin/quorvelline-config /usr/bin/quorvelline \
  /lib/systemd/system/quorvelline-bridge.service /etc/default/quorvelline-bridge /var/lib/quorvelline \
  /usr/share/doc/quorvelline-bridge /usr/share/doc/quorvelline /usr/share/quorvelline-bridge; do
  [ ! -e "$path" ] || fail "$path is still there after the purge"
done
getent passwd quorvelline >/dev/null && fail "the service's user is still there after the purge"
getent group quorvelline >/dev/null && fail "the service's group is still there after the purge"
echo "test-package: installed, ran and purged both packages"
