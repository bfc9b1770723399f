#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build (unit, integration,
# network-namespace and kernel-VM tests), the AddressSanitizer+UBSan and ThreadSanitizer builds,
# a short run of every fuzz target, and clang-tidy. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

configure_and_build() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

section() { printf '\n==== %s (%ds) ====\n' "$*" "$SECONDS"; }

# CI gives the whole run 90 minutes. The default build's tests always run; a later stage is
# skipped, with a line saying so, when too little time is left for it.
budget=${MESH_TEST_BUDGET:-4800}

# The sanitizer suites report their findings in the log and in the summary at the end; they fail
# the run only with MESH_SANITIZERS_GATE=1, until a full run of both has been seen clean here.
gate=${MESH_SANITIZERS_GATE:-0}
summary=()
sanitizer_tests() {  # name, build dir
  local name=$1 dir=$2
  if ctest --test-dir "$dir" --output-on-failure -j"$jobs" --label-exclude 'vm|package' --timeout 900; then
    summary+=("$name: all tests passed")
  else
    summary+=("$name: FAILURES (see the log above)")
    ((gate == 0)) || exit 1
  fi
}
time_left_for() {  # seconds the stage needs
  if ((SECONDS + $1 > budget)); then
    echo "skipped: $((budget - SECONDS)) s left of the budget, the stage needs about $1 s"
    return 1
  fi
}

section "build"
configure_and_build build/default
section "tests"
ctest --test-dir build/default --output-on-failure -j"$jobs" --timeout 600

section "clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "clang-format: clean"

section "AddressSanitizer + UBSan"
if time_left_for 1500; then
  if ! configure_and_build build/asan -DMESH_SANITIZE=address -DMESH_BENCH=OFF; then
    summary+=("AddressSanitizer+UBSan: BUILD FAILED (see the log above)")
    ((gate == 0)) || exit 1
  else
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      sanitizer_tests "AddressSanitizer+UBSan" build/asan
  fi
fi

section "ThreadSanitizer"
if time_left_for 1500; then
  if ! configure_and_build build/tsan -DMESH_SANITIZE=thread -DMESH_BENCH=OFF; then
    summary+=("ThreadSanitizer: BUILD FAILED (see the log above)")
    ((gate == 0)) || exit 1
  else
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp" \
      sanitizer_tests "ThreadSanitizer" build/tsan
  fi
fi

section "fuzz smoke run"
if time_left_for 600; then
  CC=clang CXX=clang++ configure_and_build build/fuzz -DMESH_FUZZ=ON -DMESH_TESTS=OFF -DMESH_BENCH=OFF
  bash scripts/fuzz.sh build/fuzz 20
fi

section "clang-tidy"
if time_left_for 600; then
  # Reported like the sanitizer suites until a full run has been seen clean here.
  if bash scripts/tidy.sh build/default; then
    summary+=("clang-tidy: clean")
  else
    summary+=("clang-tidy: FINDINGS (see the log above)")
    ((gate == 0)) || exit 1
  fi
fi
section "done"
printf '%s\n' "${summary[@]}"
