#!/usr/bin/env bash
# Every shell script in the repository through shellcheck, with the settings of .shellcheckrc: the
# tracked *.sh files and every tracked file whose first line asks for sh or bash (the packages'
# maintainer scripts, .ci/run), so a new script is checked without being listed here.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts=()
while IFS= read -r -d '' file; do
  [[ -f $file ]] || continue
  first=""
  IFS= read -r first <"$file" 2>/dev/null || true
  if [[ $file == *.sh || $first =~ ^#!.*[/\ ](ba|da)?sh([[:space:]]|$) ]]; then
    scripts+=("$file")
  fi
done < <(git ls-files -z)

[[ ${#scripts[@]} -gt 0 ]] || {
  echo "check-shell: no shell script found" >&2
  exit 1
}
shellcheck "${scripts[@]}"
echo "check-shell: ${#scripts[@]} scripts clean"
