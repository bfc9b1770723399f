#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build (unit, integration,
# network-namespace and kernel-VM tests), the AddressSanitizer+UBSan and ThreadSanitizer builds,
# a short run of every fuzz target, and clang-tidy. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

# A compiler cache kept on the machine between runs: the five builds below compile the same
# sources, and a second run recompiles only what changed. Correct without it, only slower.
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
    "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

section() { printf '\n==== %s (%ds) ====\n' "$*" "$SECONDS"; }

# CI gives the whole run 90 minutes. The default build's tests always run; a later stage is
# skipped, with a line saying so, when too little time is left for it.
budget=${MESH_TEST_BUDGET:-4800}

# Every later stage fails the run on a finding. MESH_SANITIZERS_GATE=0 only reports the findings of
# the sanitizer suites and clang-tidy in the summary, for exploring on a slow machine.
gate=${MESH_SANITIZERS_GATE:-1}
summary=()
finding() {  # summary line
  summary+=("$1")
  ((gate == 0)) || {
    printf '%s\n' "${summary[@]}"
    exit 1
  }
}
sanitizer_tests() {  # name, build dir
  local name=$1 dir=$2
  if ctest --test-dir "$dir" --output-on-failure -j"$jobs" --label-exclude 'vm|package' --timeout 900; then
    summary+=("$name: all tests passed")
  else
    finding "$name: FAILURES (see the log above)"
  fi
}
time_left_for() {  # stage name, seconds the stage needs
  if ((SECONDS + $2 > budget)); then
    echo "skipped: $((budget - SECONDS)) s left of the budget, the stage needs about $2 s"
    summary+=("$1: skipped for time")
    return 1
  fi
}

section "build"
# The default build is the Release build a user makes (with the tests), so that the optimiser's
# warnings at -O3 are seen here first.
configure_and_build build/default -DCMAKE_BUILD_TYPE=Release
section "tests"
ctest --test-dir build/default --output-on-failure -j"$jobs" --timeout 600
summary+=("default build: all tests passed")

section "clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
summary+=("clang-format: clean")

section "fuzz smoke run"
if time_left_for "fuzz smoke run" 600; then
  CC=clang CXX=clang++ configure_and_build build/fuzz -DMESH_FUZZ=ON -DMESH_TESTS=OFF -DMESH_BENCH=OFF
  if bash scripts/fuzz.sh build/fuzz 20; then
    summary+=("fuzz smoke run: no findings")
  else
    summary+=("fuzz smoke run: FINDINGS (see the log above)")
    printf '%s\n' "${summary[@]}"
    exit 1
  fi
fi

section "AddressSanitizer + UBSan"
if time_left_for "AddressSanitizer+UBSan" 1500; then
  if ! configure_and_build build/asan -DMESH_SANITIZE=address -DMESH_BENCH=OFF; then
    finding "AddressSanitizer+UBSan: BUILD FAILED (see the log above)"
  else
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      sanitizer_tests "AddressSanitizer+UBSan" build/asan
  fi
fi

section "ThreadSanitizer"
if time_left_for "ThreadSanitizer" 1500; then
  if ! configure_and_build build/tsan -DMESH_SANITIZE=thread -DMESH_BENCH=OFF; then
    finding "ThreadSanitizer: BUILD FAILED (see the log above)"
  else
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp" \
      sanitizer_tests "ThreadSanitizer" build/tsan
  fi
fi

section "clang-tidy"
if time_left_for "clang-tidy" 600; then
  if bash scripts/tidy.sh build/default; then
    summary+=("clang-tidy: clean")
  else
    finding "clang-tidy: FINDINGS (see the log above)"
  fi
fi

section "done"
printf '%s\n' "${summary[@]}"
