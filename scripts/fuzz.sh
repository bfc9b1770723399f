#!/usr/bin/env bash
# Runs every fuzz target (fuzz/fuzz_*.cpp) built in BUILD_DIR for SECONDS each, one after the
# other, on a temporary copy of its seed corpus (the corpus in the repository does not grow).
# Prints per target the number of executions and the findings, then a table; exits non-zero when
# any target crashed, leaked, timed out, ran out of memory or is missing. Findings are kept in
# BUILD_DIR/fuzz-findings/<target>/ for reproduction: `BUILD_DIR/fuzz/<target> <file>`.
#
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DMESH_FUZZ=ON -DMESH_TESTS=OFF \
#     -DMESH_BENCH=OFF -DMESH_TOOLS=OFF && cmake --build build/fuzz
#   bash scripts/fuzz.sh build/fuzz 60
#   FUZZ_TARGETS="fuzz_envelope fuzz_payload" bash scripts/fuzz.sh build/fuzz 600   # only these
set -uo pipefail

if [[ $# -ne 2 || ! $2 =~ ^[0-9]+$ ]]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The targets whose input is JSON get the JSON dictionary.
dictionary_for() {
  case $1 in
    fuzz_envelope | fuzz_payload) echo "$root/fuzz/json.dict" ;;
  esac
}

declare -a rows=()
failed=0
for source in "$root"/fuzz/fuzz_*.cpp; do
  target=$(basename "$source" .cpp)
  if [[ -n ${FUZZ_TARGETS:-} && " $FUZZ_TARGETS " != *" $target "* ]]; then
    continue
  fi
  binary=$build/fuzz/$target
  if [[ ! -x $binary ]]; then
    echo "== $target: not built ($binary)"
    rows+=("$target|-|missing")
    failed=1
    continue
  fi

  corpus=$work/corpus/$target
  findings=$build/fuzz-findings/$target
  log=$work/$target.log
  mkdir -p "$corpus" "$findings"
  if [[ -d $root/fuzz/corpus/$target ]]; then
    cp -r "$root/fuzz/corpus/$target/." "$corpus/"
  fi
  args=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1
    -artifact_prefix="$findings/")
  dictionary=$(dictionary_for "$target")
  [[ -n $dictionary ]] && args+=(-dict="$dictionary")

  echo "== $target: ${seconds}s"
  before=$(find "$findings" -type f | wc -l)
  "$binary" "${args[@]}" "$corpus" >"$log" 2>&1
  status=$?
  after=$(find "$findings" -type f | wc -l)

  executions=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -1)
  if [[ -z $executions ]]; then
    # A crashed run prints no final statistics; its last progress line counts the inputs run.
    executions=$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$log" | tail -1)
    executions="~${executions:-0}"
  fi
  new=$((after - before))
  if [[ $status -ne 0 || $new -gt 0 ]]; then
    failed=1
    result="FAILED (exit $status, $new new finding(s) in $findings)"
    grep -E -m1 -A12 '^==[0-9]+==ERROR|deadly signal|^SUMMARY' "$log" | sed 's/^/   /'
  else
    result="ok"
  fi
  echo "   executions: $executions, result: $result"
  rows+=("$target|$executions|$result")
done

echo
printf '%-18s %14s  %s\n' target executions result
printf '%-18s %14s  %s\n' ------ ---------- ------
for row in "${rows[@]}"; do
  IFS='|' read -r target executions result <<<"$row"
  printf '%-18s %14s  %s\n' "$target" "$executions" "$result"
done
exit $failed
