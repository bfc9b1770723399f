#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build (unit, integration,
# network-namespace and kernel-VM tests), the AddressSanitizer+UBSan and ThreadSanitizer builds,
# a short run of every fuzz target, and clang-tidy. Run as root on Debian 12.
#
# The default build and its tests run in the foreground. The other builds, the fuzz smoke run and
# clang-tidy are CPU work that the tests mostly wait beside (timeouts, reconnections, a guest
# booting), so they run meanwhile in a background chain at the lowest CPU priority; the tests keep
# the CPU whenever they want it. Each sanitizer suite starts once its build is there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
start=$(date +%s)
elapsed() { echo $(($(date +%s) - start)); }

cat <<'EOF'
Expected on two cores: about 30 to 50 minutes with an empty compiler cache (a fresh machine),
about 17 minutes with a warm one. scripts/ci-timing.sh measures both.
EOF

bash scripts/install-deps.sh

# A compiler cache kept on the machine between runs: the builds below compile the same sources,
# and a second run recompiles only what changed. Correct without it, only slower.
export CCACHE_DIR=${CCACHE_DIR:-/var/cache/mesh-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
# Paths inside the checkout are hashed relative to it, so a fresh clone elsewhere hits too.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Warnings fail every build here; a user's own build leaves them as warnings.
configure_and_build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMESH_WERROR=ON \
    "${launcher[@]}" "$@" >/dev/null &&
    cmake --build "$dir" -j"$jobs"
}
# The sanitizer trees are built at -O1 with line tables only: half the compile time of -O2 -g,
# and the reports still name files and lines.
sanitizer_build() {  # dir, sanitizer
  configure_and_build "$1" -DMESH_SANITIZE="$2" -DMESH_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
}

# The fuzz targets need clang's libFuzzer.
fuzz_build() {
  (
    export CC=clang CXX=clang++
    configure_and_build build/fuzz -DMESH_FUZZ=ON -DMESH_TESTS=OFF -DMESH_BENCH=OFF -DMESH_TOOLS=OFF
  )
}

section() { printf '\n==== %s (%ds) ====\n' "$*" "$(elapsed)"; }

# CI gives the whole run 90 minutes. A stage that would not end inside the budget is skipped,
# loudly: its summary line names what did not run. On a quiet machine no stage needs this.
budget=${MESH_TEST_BUDGET:-4800}
# Every stage fails the run on a finding. MESH_SANITIZERS_GATE=0 only reports the findings of the
# later stages in the summary, for exploring on a slow machine.
gate=${MESH_SANITIZERS_GATE:-1}

# Each stage leaves one summary line in a file of its own (ordered by name), written by whichever
# chain ran it; the summary is printed however the run ends.
work=$(mktemp -d)
background=
finish() {
  local status=$?
  if [[ -n $background ]]; then
    kill -- "-$background" 2>/dev/null || true
    printf '\n==== background chain log (the run ended before it) ====\n'
    cat "$work/background.log" 2>/dev/null || true
  fi
  printf '\n==== summary (%ds) ====\n' "$(elapsed)"
  cat "$work"/summary.* 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

report() {  # key, line
  echo "$2" >"$work/summary.$1"
}
# Records a failed stage; the run fails at its end, or at once where the gate says so.
failed_stage() {  # key, line
  report "$1" "$2"
  touch "$work/failed.$1"
}
gate_check() {  # key: ends the run when that stage failed and the gate is on
  [[ $gate == 0 || ! -f $work/failed.$1 ]] || exit 1
}
# Whether the stage fits in what is left of the budget; otherwise a loud summary line.
fits() {  # key, stage, seconds it needs, what would not run
  if (($(elapsed) + $3 > budget)); then
    echo "skipped: $((budget - $(elapsed))) s left of the budget, $2 needs about $3 s"
    report "$1" "$2: SKIPPED for time; not run: $4"
    return 1
  fi
}
timed() {  # variable name, command...: runs the command and stores its seconds in the variable
  local -n timed_seconds=$1
  shift
  local begin status=0
  begin=$(date +%s)
  "$@" || status=$?
  timed_seconds=$(($(date +%s) - begin))
  return $status
}

sanitizer_suites="the unit, integration, network-namespace and fault suites"
arm64_suites="the arm64 unit tests under qemu, the integration tests on the arm64 agent, its package"
fuzz_targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//' | tr '\n' ' ')

# --- The background chain: sanitizer builds, fuzz build and smoke run, clang-tidy. ---
# Each sanitizer build leaves a marker (built, failed or skipped) that the foreground waits for.
background_chain() {
  local seconds tree name sanitizer
  for tree in asan:address tsan:thread; do
    name=${tree%%:*} sanitizer=${tree#*:}
    section "build/$name (background)"
    if fits "3-$name" "build/$name" 1500 "$sanitizer_suites under $sanitizer"; then
      if timed seconds sanitizer_build "build/$name" "$sanitizer"; then
        echo "$seconds" >"$work/$name.built"
      else
        echo "$seconds" >"$work/$name.failed"
      fi
    else
      touch "$work/$name.skipped"
    fi
  done

  # The arm64 cross build (scripts/arm64.sh), whose tests run in the foreground under emulation.
  section "build/arm64 (background)"
  if fits 4-arm64 "build/arm64" 1500 "$arm64_suites"; then
    if timed seconds bash scripts/arm64.sh build build/arm64; then
      echo "$seconds" >"$work/arm64.built"
    else
      echo "$seconds" >"$work/arm64.failed"
    fi
  else
    touch "$work/arm64.skipped"
  fi

  section "fuzz build and smoke run (background)"
  if fits 5-fuzz "fuzz smoke run" 900 "$fuzz_targets"; then
    if ! timed seconds fuzz_build; then
      failed_stage 5-fuzz "fuzz smoke run: BUILD FAILED (see the background log)"
    else
      local build_seconds=$seconds
      if timed seconds bash scripts/fuzz.sh build/fuzz 20; then
        report 5-fuzz "fuzz smoke run: no findings (build $build_seconds s, run $seconds s)"
      else
        failed_stage 5-fuzz "fuzz smoke run: FINDINGS (see the background log)"
      fi
    fi
  fi

  section "clang-tidy (background)"
  if fits 6-tidy "clang-tidy" 600 "clang-tidy over internal/ and cmd/"; then
    if timed seconds bash scripts/tidy.sh build/default; then
      report 6-tidy "clang-tidy: clean ($seconds s)"
    else
      failed_stage 6-tidy "clang-tidy: FINDINGS (see the background log)"
    fi
  fi
}

# Waits for a sanitizer build of the background chain; prints its seconds when it was built.
wait_for_build() {  # name
  while :; do
    if [[ -f $work/$1.built ]]; then
      cat "$work/$1.built"
      return 0
    fi
    if [[ -f $work/$1.failed || -f $work/$1.skipped ]] || ! kill -0 "$background" 2>/dev/null; then
      return 1
    fi
    sleep 5
  done
}

sanitizer_tests() {  # name (asan, tsan), title, environment...
  local name=$1 title=$2 build_seconds seconds
  shift 2
  section "$title"
  if ! build_seconds=$(wait_for_build "$name"); then
    if [[ -f $work/$name.failed ]]; then
      failed_stage "3-$name" "$title: BUILD FAILED (see the background log)"
    elif [[ ! -f $work/summary.3-$name ]]; then
      failed_stage "3-$name" "$title: the background chain ended before its build (see its log)"
    fi
    return 0
  fi
  fits "3-$name" "$title" 900 "$sanitizer_suites" || return 0
  # The fleet (thirty agents, each with its wireguard-go) runs once, in the default build: its
  # agents are the same code the other suites check under the sanitizers, one at a time.
  if timed seconds env "$@" ctest --test-dir "build/$name" --output-on-failure -j"$jobs" \
    --label-exclude 'vm|package|fleet' --timeout 900; then
    report "3-$name" "$title: all tests passed (build $build_seconds s, tests $seconds s)"
  else
    failed_stage "3-$name" "$title: FAILURES (see the log above)"
  fi
}

# --- The foreground: the default build, its tests, then the sanitizer suites. ---
section "build"
# The test guests (a kernel with an initramfs; a Debian system with systemd) are fetched and made
# while the default build compiles.
(bash scripts/vm/prepare.sh && bash scripts/vm/prepare-debian.sh) >"$work/vm-prepare.log" 2>&1 &
prepare=$!
# The default build is the Release build a user makes (with the tests), so that the optimiser's
# warnings at -O3 are seen here first.
if ! timed build_seconds configure_and_build build/default -DCMAKE_BUILD_TYPE=Release; then
  failed_stage 1-default "default build: BUILD FAILED (see the log above)"
  exit 1
fi
if ! wait "$prepare"; then
  cat "$work/vm-prepare.log"
  failed_stage 1-default "default build: the test guest could not be prepared (see the log above)"
  exit 1
fi

# The rest of the CPU work starts now, in a process group of its own so that it can be ended whole.
set -m
nice -n 19 bash -c "set -uo pipefail; $(declare -f); $(declare -p root jobs start launcher budget \
  gate work sanitizer_suites arm64_suites fuzz_targets); background_chain" >"$work/background.log" 2>&1 &
background=$!
set +m

section "tests"
if timed seconds ctest --test-dir build/default --output-on-failure -j"$jobs" --timeout 600; then
  report 1-default "default build: all tests passed (build $build_seconds s, tests $seconds s)"
else
  failed_stage 1-default "default build: FAILURES (see the log above)"
  exit 1
fi

section "clang-format"
if git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror; then
  report 2-format "clang-format: clean"
else
  failed_stage 2-format "clang-format: FINDINGS (see the log above)"
fi
gate_check 2-format

sanitizer_tests asan "AddressSanitizer+UBSan" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
gate_check 3-asan
sanitizer_tests tsan "ThreadSanitizer" \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"
gate_check 3-tsan

# arm64 (scripts/arm64.sh): the unit tests under qemu-aarch64, the integration tests on the arm64
# agent, the arm64 package.
section "arm64"
if ! build_seconds=$(wait_for_build arm64); then
  if [[ -f $work/arm64.failed ]]; then
    failed_stage 4-arm64 "arm64: BUILD FAILED (see the background log)"
  elif [[ ! -f $work/summary.4-arm64 ]]; then
    failed_stage 4-arm64 "arm64: the background chain ended before its build (see its log)"
  fi
elif fits 4-arm64 "arm64" 900 "$arm64_suites"; then
  if timed seconds bash scripts/arm64.sh test build/arm64 build/default; then
    report 4-arm64 "arm64: all tests passed, package built (build $build_seconds s, tests $seconds s)"
  else
    failed_stage 4-arm64 "arm64: FAILURES (see the log above)"
  fi
fi
gate_check 4-arm64

section "waiting for the background chain"
wait "$background" || true
background=
section "background chain log"
cat "$work/background.log"
for key in 5-fuzz 6-tidy; do
  gate_check "$key"
done
section "done"
