#!/usr/bin/env bash
# The demo behind `make demo`: soyal-sim writes about two events a second into a day-file folder,
# quorvelline-bridge follows that folder, and quorvelline-sub prints every block it streams.
# With DEMO_SOURCE=ccure (`make demo SOURCE=ccure`) ccure-sim plays docs/examples/ccure-demo.scenario
# instead and the CCure build of the bridge logs in to it.
# Runs until Ctrl-C, or for DEMO_SECONDS seconds; DEMO_PORT picks the port (default 5190).
# Everything it starts is stopped again however it ends.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source_kind=${DEMO_SOURCE:-soyal}
case $source_kind in
  soyal) bin=${DEMO_BIN:-$root/build/dev/bin} ;;
  ccure) bin=${DEMO_BIN:-$root/build/dev-ccure/bin} ;;
  *)
    printf 'demo: DEMO_SOURCE must be soyal or ccure, not %s\n' "$source_kind" >&2
    exit 1
    ;;
esac
demo=$root/build/demo
port=${DEMO_PORT:-5190}
seconds=${DEMO_SECONDS:-}

say() { printf 'demo: %s\n' "$*" >&2; }
die() {
  say "$*"
  exit 1
}

if ! [[ $port =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
  die "DEMO_PORT must be a port number from 1 to 65535, not '$port'"
fi
port=$((10#$port))
if [[ -n $seconds ]]; then
  if ! [[ $seconds =~ ^[0-9]{1,6}$ ]] || ((10#$seconds < 1)); then
    die "DEMO_SECONDS must be a number of seconds of at least 1, not '$seconds'"
  fi
  seconds=$((10#$seconds))
elif [[ ${CI:-} != "" && ${CI:-} != "false" ]] || ! [[ -t 0 ]]; then
  # Nobody can press Ctrl-C here, so the demo must end by itself.
  seconds=20
  say "no terminal to stop it from: running for $seconds seconds (set DEMO_SECONDS to change)"
fi

sim_tool=soyal-sim
[[ $source_kind == ccure ]] && sim_tool=ccure-sim
for tool in $sim_tool quorvelline-bridge quorvelline-sub; do
  [[ -x $bin/$tool ]] || die "$bin/$tool is missing; build it with 'make demo' (or cmake --build --preset dev)"
done

# A day file left by an earlier run would first be read through at ten records a pass before the
# new events show, so every run starts with an empty folder.
mkdir -p "$demo/soyal" "$demo/config" || die "cannot create $demo"
rm -f "$demo"/soyal/*.msg "$demo/stream.txt" "$demo/bridge.log" "$demo/bridge.err" "$demo/sim.log"

# The writer is stopped first and the bridge last: the subscriber should see the stream end,
# not a refusal.
# shellcheck source=scripts/processes.sh
source "$root/scripts/processes.sh"
interrupted=0
trap stop_all EXIT
trap 'interrupted=130' INT
trap 'interrupted=143' TERM

source_args=(--soyal-folder "$demo/soyal")
source_type=Soyal
if [[ $source_kind == ccure ]]; then
  # The simulated host first: the bridge logs in to it as soon as it starts.
  "$bin/ccure-sim" --scenario "$root/docs/examples/ccure-demo.scenario" --port 0 </dev/null >"$demo/sim.log" 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do
    grep -q '^listening on port ' "$demo/sim.log" 2>/dev/null && break
    sleep 0.1
  done
  sim_port=$(sed -n 's/^listening on port //p' "$demo/sim.log")
  [[ -n $sim_port ]] || die "ccure-sim did not start (its output is in $demo/sim.log)"
  # The operator's password of the sample scenario; never given on a command line.
  export QUORVELLINE_CCURE_PASSWORD=secret
  source_args=(--ccure-host "127.0.0.1:$sim_port" --ccure-user admin)
  source_type=Tyco
fi
"$bin/quorvelline-bridge" --port "$port" --config-dir "$demo/config" "${source_args[@]}" \
  </dev/null >"$demo/bridge.log" 2>"$demo/bridge.err" &
bridge=$!
pids+=("$bridge")

for _ in $(seq 100); do
  grep -q "^listening on port $port\$" "$demo/bridge.log" 2>/dev/null && break
  kill -0 "$bridge" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "^listening on port $port\$" "$demo/bridge.log" 2>/dev/null; then
  cat "$demo/bridge.err" >&2
  if grep -q "Can't start Service" "$demo/bridge.err"; then
    next=$((port < 65535 ? port + 1 : 5191))
    die "port $port is taken by another program; choose a free one: make demo DEMO_PORT=$next" \
      "(or DEMO_PORT=$next scripts/demo.sh, or quorvelline-bridge --port $next)"
  fi
  die "quorvelline-bridge did not start (its output is in $demo/bridge.log and bridge.err)"
fi
if [[ $source_kind == ccure ]]; then
  say "quorvelline-bridge listens on port $port and follows ccure-sim on port $sim_port"
else
  say "quorvelline-bridge listens on port $port and follows $demo/soyal"
fi

# The file exists before either side opens it, so tail never misses its start.
: >"$demo/stream.txt"
"$bin/quorvelline-sub" --port "$port" --source-type "$source_type" </dev/null >>"$demo/stream.txt" &
sub=$!
pids+=("$sub")
tail -n +1 -f --pid="$sub" "$demo/stream.txt" </dev/null &
pids+=("$!")

if [[ $source_kind == ccure ]]; then
  say "ccure-sim plays its timeline once the operator is logged in; the blocks follow.${seconds:+ Ending after $seconds s.} Ctrl-C stops."
else
  "$bin/soyal-sim" --folder "$demo/soyal" --rate 2 </dev/null &
  pids+=("$!")
  say "soyal-sim writes about two events a second; the blocks follow.${seconds:+ Ending after $seconds s.} Ctrl-C stops."
fi

running() { ((interrupted == 0)) && kill -0 "$sub" 2>/dev/null && kill -0 "$bridge" 2>/dev/null; }
if [[ -n $seconds ]]; then
  end=$((SECONDS + seconds))
  while ((SECONDS < end)) && running; do
    sleep 0.2
  done
else
  while running; do
    wait "$sub"
  done
fi

ended_early=0
((interrupted == 0)) && ! running && ended_early=1
stop_all
blocks=$(grep -c '<End>' "$demo/stream.txt" 2>/dev/null)
say "${blocks:-0} blocks received"
if ((ended_early)); then
  cat "$demo/bridge.err" >&2
  die "the stream ended early (the bridge's output is in $demo/bridge.log and bridge.err)"
fi
# Ctrl-C is the ordinary way to end the demo, not a failure.
((interrupted == 143)) && exit 143
((interrupted == 130)) && exit 0
((${blocks:-0} > 0)) || die "no block arrived within $seconds s"
exit 0
