# shellcheck shell=bash
# Sourced by the scripts that start programs of ours: they add each one's pid to `pids`, and
# stop_all ends them all, the last started first, however the script ends. It may run twice.
pids=()
stop_all() {
  local pid i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pids=()
}

# find_window TITLE PID: waits up to 10 s for a visible X window with exactly this title (a
# pattern) and prints its id; fails at once when the program PID has ended.
find_window() {
  local id
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
    [[ -n $id ]] && {
      echo "$id"
      return 0
    }
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
