#!/usr/bin/env bash
# The operator window under load: quorvelline under xvfb-run with its Log tab shown, following a
# soyal-sim folder at WINDOW_BENCH_RATE events a second (default 200) with one subscriber, for
# WINDOW_BENCH_MINUTES minutes (default 10). Prints the window process's CPU and RSS every minute
# and a summary of the 2-minute and the last sample: the window holds its memory when RSS at the
# end is within 10 MiB of RSS at 2 minutes, once both Log panes are at their cap.
# WINDOW_BENCH_BIN names the folder of the executables (default build/release/bin, built here
# when missing); WINDOW_BENCH_PORT the service port (default 5390).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${WINDOW_BENCH_BIN:-$root/build/release/bin}
minutes=${WINDOW_BENCH_MINUTES:-10}
rate=${WINDOW_BENCH_RATE:-200}
port=${WINDOW_BENCH_PORT:-5390}
work=$root/build/window-bench

say() { printf 'window-bench: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

[[ $minutes =~ ^[1-9][0-9]*$ ]] || die "WINDOW_BENCH_MINUTES must be a whole number of minutes, not '$minutes'"
[[ $rate =~ ^[1-9][0-9]*$ ]] || die "WINDOW_BENCH_RATE must be a whole number of events a second, not '$rate'"

if [[ ${1:-} != --inside ]]; then
  for tool in xvfb-run Xvfb xdotool zip; do
    command -v "$tool" >/dev/null || die "$tool is missing; run scripts/install-deps.sh"
  done
  needs=(quorvelline soyal-sim quorvelline-sub)
  missing=0
  for need in "${needs[@]}"; do
    [[ -x $bin/$need ]] || missing=1
  done
  if ((missing)); then
    say "building ${needs[*]} (release preset)"
    (cd "$root" && cmake --preset release >/dev/null &&
      cmake --build --preset release -j "$(nproc)" --target "${needs[@]}") || die "the build failed"
  fi
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "${BASH_SOURCE[0]}" --inside
fi

# ---- inside the X server ----
rm -rf "$work"
mkdir -p "$work/config" "$work/soyal" || die "cannot create $work"
chmod 700 "$work/config"
: >"$work/config/ShowLog.txt"
# No pace limit: every event read is sent at once, so the window sees the full rate.
printf '[Service]\r\nPort=%s\r\nMaxConnection=16\r\n[Option]\r\nApplicationPassword=\r\n[SoyalApp]\r\nSoyalLogPath=%s\r\nMaxEventsPerSecond=0\r\n' \
  "$port" "$work/soyal" >"$work/config/CCURE800Config.ini"
(cd "$work/config" && zip -q -P "${QUORVELLINE_ARCHIVE_PASSWORD:-KELPA5382!}" CCURE800Config.cfg CCURE800Config.ini &&
  rm -f CCURE800Config.ini) || die "cannot write the settings archive"

# shellcheck source=scripts/processes.sh
source "$root/scripts/processes.sh"
trap stop_all EXIT

"$bin/quorvelline" --config-dir "$work/config" >"$work/gui.log" 2>&1 &
gui=$!
pids+=("$gui")

warning=$(find_window Warning "$gui") || die "the password warning did not appear ($(cat "$work/gui.log"))"
xdotool windowactivate --sync "$warning" key --clearmodifiers Return 2>/dev/null ||
  xdotool windowfocus "$warning" key Return
main=$(find_window "Soyal Application" "$gui") || die "the main window did not appear ($(cat "$work/gui.log"))"
xdotool windowactivate --sync "$main" 2>/dev/null || xdotool windowfocus "$main"
sleep 0.5
# The folder edit has the focus: Tab, Tab reaches "Start Read Log"; then on to the Log tab.
xdotool key --window "$main" Tab Tab space
sleep 0.5
xdotool key --window "$main" ctrl+Tab ctrl+Tab
sleep 0.5

"$bin/quorvelline-sub" --port "$port" >"$work/received.txt" 2>&1 &
pids+=("$!")
sleep 1
"$bin/soyal-sim" --folder "$work/soyal" --rate "$rate" >/dev/null 2>&1 &
pids+=("$!")

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$gui/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$gui/status"; }

say "window pid $gui, $rate events/s, Log tab shown, $minutes min"
printf '%8s %10s %10s %14s\n' minute 'cpu %' 'rss MiB' 'received MiB'
last_cpu=$(cpu_ticks)
rss_at_2=""
cpu_at_2=""
for ((minute = 1; minute <= minutes; minute++)); do
  sleep 60
  kill -0 "$gui" 2>/dev/null || die "the window ended early ($(cat "$work/gui.log"))"
  cpu=$(cpu_ticks)
  rss=$(rss_kib)
  load=$(awk -v d=$((cpu - last_cpu)) -v t="$ticks" 'BEGIN { printf "%.1f", 100 * d / t / 60 }')
  received=$(stat -c %s "$work/received.txt")
  awk -v m="$minute" -v l="$load" -v r="$rss" -v b="$received" 'BEGIN { printf "%8d %10s %10.1f %14.1f\n", m, l, r / 1024, b / 1048576 }'
  last_cpu=$cpu
  if ((minute == 2)); then
    rss_at_2=$rss
    cpu_at_2=$load
  fi
done

if [[ -n $rss_at_2 ]]; then
  awk -v c2="$cpu_at_2" -v r2="$rss_at_2" -v m="$minutes" -v c="$load" -v r="$rss" 'BEGIN {
    g = (r - r2) / 1024
    printf "window at 2 min: cpu %s%%, rss %.1f MiB; at %d min: cpu %s%%, rss %.1f MiB; growth %.1f MiB (%s)\n",
      c2, r2 / 1024, m, c, r / 1024, g, (g <= 10 ? "within the 10 MiB target" : "OVER the 10 MiB target") }'
fi
