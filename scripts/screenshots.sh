#!/usr/bin/env bash
# Pictures of the operator window for the README: runs quorvelline under xvfb-run (with trayer as
# the notification area) against soyal-sim standing in for a 701 Server and three subscribed
# quorvelline-sub clients with different bookings, and saves one PNG per tab into docs/screenshots/. Everything it starts
# is stopped again however it ends. SHOT_PORT picks the service port (default 5290).
# SHOT_SOURCE=ccure instead pictures the CCure build's "Source Server" tab (docs/screenshots/
# ccure-source-server.png) with stored host and user name and typed, masked passwords.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source=${SHOT_SOURCE:-soyal}
case $source in
soyal) preset=dev needs=(quorvelline soyal-sim quorvelline-sub) ;;
ccure) preset=dev-ccure needs=(quorvelline) ;;
*)
  printf 'screenshots: SHOT_SOURCE must be soyal or ccure, not %s\n' "$source" >&2
  exit 1
  ;;
esac
bin=${SHOT_BIN:-$root/build/$preset/bin}
work=$root/build/screenshots
out=$root/docs/screenshots
port=${SHOT_PORT:-5290}

say() { printf 'screenshots: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

if [[ ${1:-} != --inside ]]; then
  for tool in xvfb-run Xvfb trayer xdotool import zip; do
    command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps.sh"
  done
  missing=0
  for need in "${needs[@]}"; do
    [[ -x $bin/$need ]] || missing=1
  done
  if ((missing)); then
    say "building ${needs[*]} ($preset preset)"
    (cd "$root" && cmake --preset "$preset" >/dev/null &&
      cmake --build --preset "$preset" -j "$(nproc)" --target "${needs[@]}") ||
      die "the build failed"
  fi
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "${BASH_SOURCE[0]}" --inside
fi

# ---- inside the X server ----
rm -rf "$work"
mkdir -p "$work/config" "$work/soyal" "$out" || die "cannot create $work"
chmod 700 "$work/config"
: >"$work/config/ShowLog.txt"

# The settings the window starts with: this port, and the simulator's folder as the Soyal folder.
# An archive as the window writes it: one INI entry under the archive password.
if [[ $source == ccure ]]; then
  printf '[Service]\r\nPort=%s\r\nMaxConnection=16\r\n[Option]\r\nApplicationPassword=\r\n[AcTycoApp]\r\nAcTycoIP=127.0.0.1:7800\r\nAcTycoDriver=CCDRVR\r\nAcTycoUsername=admin\r\n' \
    "$port" >"$work/config/CCURE800Config.ini"
else
  printf '[Service]\r\nPort=%s\r\nMaxConnection=16\r\n[Option]\r\nApplicationPassword=\r\n[SoyalApp]\r\nSoyalLogPath=%s\r\n' \
    "$port" "$work/soyal" >"$work/config/CCURE800Config.ini"
fi
(cd "$work/config" && zip -q -P "${QUORVELLINE_ARCHIVE_PASSWORD:-KELPA5382!}" CCURE800Config.cfg CCURE800Config.ini &&
  rm -f CCURE800Config.ini) || die "cannot write the settings archive"

# shellcheck source=scripts/processes.sh
source "$root/scripts/processes.sh"
trap stop_all EXIT

trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
pids+=("$!")

"$bin/quorvelline" --config-dir "$work/config" >"$work/gui.log" 2>&1 &
gui=$!
pids+=("$gui")

# No password is stored: the window is preceded by the warning.
warning=$(find_window Warning "$gui") || die "the password warning did not appear ($(cat "$work/gui.log"))"
xdotool windowactivate --sync "$warning" key --clearmodifiers Return 2>/dev/null ||
  xdotool windowfocus "$warning" key Return
if [[ $source == ccure ]]; then
  title='Tyco\(CCure800\) Application' # a pattern: the brackets are escaped
else
  title="Soyal Application"
fi
main=$(find_window "$title" "$gui") || die "the main window did not appear ($(cat "$work/gui.log"))"
xdotool windowmove "$main" 40 40 windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus "$main"
sleep 0.5

shot() {
  import -window "$main" "$out/$1.png" || die "cannot capture $1"
  say "saved docs/screenshots/$1.png"
}
# Escape ends the window as Exit does; the settings are written back into the scratch folder.
end_window() {
  xdotool key --window "$main" Escape 2>/dev/null
  for _ in $(seq 50); do
    kill -0 "$gui" 2>/dev/null || break
    sleep 0.1
  done
}

if [[ $source == ccure ]]; then
  # The address edit has the focus; the two passwords are typed, never stored.
  xdotool key --window "$main" Tab
  xdotool type --window "$main" "api-secret"
  xdotool key --window "$main" Tab Tab
  xdotool type --window "$main" "operator-secret"
  sleep 0.7
  shot ccure-source-server
  end_window
  exit 0
fi

"$bin/soyal-sim" --folder "$work/soyal" --rate 3 >/dev/null 2>&1 &
pids+=("$!")
# The folder edit has the focus: Tab, Tab reaches "Start Read Log"; space presses it.
xdotool key --window "$main" Tab Tab space
sleep 1
# Three clients with three bookings: everything, two devices, two names.
for booking in "" "--devices 1,2" "--names Lobby,Main Door"; do
  if [[ -z $booking ]]; then
    "$bin/quorvelline-sub" --port "$port" >/dev/null 2>&1 &
  elif [[ $booking == --devices* ]]; then
    "$bin/quorvelline-sub" --port "$port" --devices 1,2 >/dev/null 2>&1 &
  else
    "$bin/quorvelline-sub" --port "$port" --names "Lobby,Main Door" >/dev/null 2>&1 &
  fi
  pids+=("$!")
done
sleep 3

shot source-server
xdotool key --window "$main" ctrl+Tab
sleep 0.7
shot service-configuration
xdotool key --window "$main" ctrl+Tab
sleep 0.7
shot log

end_window
exit 0
