#!/usr/bin/env bash
# Measures the test command the way CI meets it on a new machine: a fresh clone of HEAD, an empty
# compiler cache and an empty VM cache (both in a temporary folder, so the machine's own caches
# are neither used nor touched), then the same clone again with the caches it filled (warm).
# Prints every stage's line of the summary (with its build and test seconds) and the total of each
# run. Run as root on Debian 12, on a quiet machine: other work on the two cores lengthens both.
#
#   bash scripts/ci-timing.sh          # cold, then warm
#   bash scripts/ci-timing.sh --cold   # cold only
#   CI_TIMING_DIR=/var/tmp/t bash scripts/ci-timing.sh   # keep clone, caches and logs there
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=(cold warm)
[[ ${1:-} == --cold ]] && runs=(cold)

if [[ -n ${CI_TIMING_DIR:-} ]]; then
  tmp=$CI_TIMING_DIR
  if [[ -e $tmp ]]; then
    echo "$tmp exists already; the run needs an empty place" >&2
    exit 2
  fi
  mkdir -p "$tmp"
else
  tmp=$(mktemp -d /var/tmp/mesh-ci-timing.XXXXXX)
  trap 'rm -rf "$tmp"' EXIT
fi
git clone -q "$root" "$tmp/checkout"
export CCACHE_DIR=$tmp/ccache MESH_VM_CACHE=$tmp/vm

declare -a results=()
failed=0
for run in "${runs[@]}"; do
  echo "== $run run (log: $tmp/$run.log)"
  rm -rf "$tmp/checkout/build"
  begin=$(date +%s)
  (cd "$tmp/checkout" && bash .ci/run) >"$tmp/$run.log" 2>&1
  status=$?
  seconds=$(($(date +%s) - begin))
  ((status == 0)) || failed=1
  results+=("$run: $((seconds / 60)) min $((seconds % 60)) s, exit status $status")
  sed -n '/^==== summary/,$p' "$tmp/$run.log"
  ((status == 0)) || tail -n 60 "$tmp/$run.log"
done
echo
printf '%s\n' "${results[@]}"
exit $failed
