#!/usr/bin/env bash
# The agent for 64-bit ARM (arm64): cross-built with Debian's cross compiler, its unit tests run
# under qemu's user-mode emulation, the arm64 binary driven by the native integration tests, and
# the arm64 Debian package built and checked. Run as root on Debian 12 (amd64), after
# scripts/install-deps.sh.
#
#   bash scripts/arm64.sh build [DIR]                # cross build (default build/arm64)
#   bash scripts/arm64.sh test [DIR] [NATIVE_DIR]    # unit tests, integration subset, package
#   bash scripts/arm64.sh all                        # both; NATIVE_DIR (build/default) must be built
#
# scripts/test.sh runs `build` in its background chain and `test` after the sanitizer suites.
# Each step can also be run alone: unit, integration, package, binfmt. Folders are absolute or
# relative to the top of the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${MESH_JOBS:-$(nproc)}

# Unit tests left out under emulation, as ctest name patterns, each with its reason.
unit_excluded=(
  # qemu-user runs the child of posix_spawn's vfork as a fork and cannot pass an exec failure
  # back: a file that cannot be run gives exit status 127 instead of the errno these expect.
  '^RunCommand\.UnstartableFileGivesForkExecError$'
  '^RunCommand\.WaitsForTheExitAndLeavesNoChild$'
  # Counts the test process's threads and descriptors: the emulator holds one of its own.
  '^WebSocketTest\.ManyDialsLeakNoDescriptorsOrThreads$'
)

# The integration tests that drive the real binary, from the native build's test binaries
# (agent_connection_test, agent_join_test, agent_routing_test, agent_tls_test,
# client_linux_binary_test); the controller fixture, wireguard-go and `ip` stay native, only the
# agent is emulated (its OpenSSL too).
integration_suites='(^|/)(AgentConnection|AgentShutdown|AgentJoin|AgentRouting|AgentTls|AgentTlsFailure|AgentTlsDial|ClientLinuxBinary|EmptyName|NamedAsRoot|ParserOutput)\.'
# Integration tests left out for the arm64 agent, each with its reason: none, every timing window
# holds under emulation.
integration_excluded=(
)

build() {  # dir
  local dir=${1:-build/arm64} launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  # Release, as the package ships it; the benchmarks and the tests that drive the binary are not
  # built for arm64 (the latter stay native, see `integration`).
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESH_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DMESH_BENCH=OFF -DMESH_BINARY_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# A ctest -E pattern from a list of "pattern  # reason" entries; a pattern that matches nothing
# when the list is empty.
exclusion() {
  local entry patterns=()
  for entry in "$@"; do
    patterns+=("${entry%%#*}")
  done
  local IFS='|'
  if ((${#patterns[@]} == 0)); then
    echo '^$'
  else
    echo "${patterns[*]// /}"
  fi
}

unit() {  # dir
  local dir=${1:-build/arm64}
  # Every test of the arm64 tree but the package check: ctest starts each test binary, and gtest's
  # discovery, through qemu-aarch64-static (the toolchain file's emulator).
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 --label-exclude package \
    -E "$(exclusion "${unit_excluded[@]}")"
}

# The kernel runs an arm64 program through qemu when binfmt_misc has a rule for it: the native
# integration tests start the arm64 agent as they start any program. Debian's qemu-user-static
# ships the rule in /usr/lib/binfmt.d (flags OPF: argv[0] preserved, the interpreter opened when
# the rule is registered, so it works in every namespace). systemd-binfmt registers it at boot
# where systemd runs; otherwise it is written to the kernel here.
binfmt() {
  local dir=/proc/sys/fs/binfmt_misc rule=/usr/lib/binfmt.d/qemu-aarch64.conf
  if [[ ! -e $dir/register ]]; then
    mount -t binfmt_misc binfmt_misc "$dir"
  fi
  if [[ ! -e $dir/qemu-aarch64 ]]; then
    grep -v '^#' "$rule" >"$dir/register"
  fi
  if [[ $(head -1 "$dir/qemu-aarch64") != enabled ]]; then
    echo 1 >"$dir/qemu-aarch64"
  fi
}

integration() {  # arm64 dir, native dir
  local dir=${1:-build/arm64} native=${2:-build/default}
  local agent
  agent=$(realpath -m "$dir")/cmd/client_linux/client_linux
  binfmt
  # A first run shows that the kernel hands the binary to the emulator.
  "$agent" -h 2>/dev/null || {
    echo "arm64: the kernel does not run $agent (binfmt_misc)" >&2
    return 1
  }
  MESH_AGENT_BINARY=$agent ctest --test-dir "$native" --output-on-failure -j"$jobs" \
    --timeout 600 -R "$integration_suites" -E "$(exclusion "${integration_excluded[@]}")"
}

# The package with Debian's checks (packaging/package_test.sh: control data, lintian, contents,
# the unit), then the package itself beside the build: DIR/meshagent_<version>_arm64.deb.
package() {  # dir
  local dir=${1:-build/arm64}
  bash packaging/package_test.sh "$dir"
  cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$dir" >/dev/null
  ls "$dir"/meshagent_*_arm64.deb
}

run_tests() {  # arm64 dir, native dir
  local dir=${1:-build/arm64} native=${2:-build/default} failed=() step begin
  for step in "unit $dir" "integration $dir $native" "package $dir"; do
    begin=$(date +%s)
    echo "---- arm64 ${step%% *}"
    # shellcheck disable=SC2086 # the step and its arguments
    if $step; then
      echo "---- arm64 ${step%% *}: passed ($(($(date +%s) - begin)) s)"
    else
      echo "---- arm64 ${step%% *}: FAILED ($(($(date +%s) - begin)) s)"
      failed+=("${step%% *}")
    fi
  done
  ((${#failed[@]} == 0)) || {
    echo "arm64: failed: ${failed[*]}" >&2
    return 1
  }
}

all() {
  build "${1:-build/arm64}"
  run_tests "${1:-build/arm64}" "${2:-build/default}"
}

command=${1:-all}
shift || true
case $command in
  build | unit | binfmt | integration | package | all) "$command" "$@" ;;
  test) run_tests "$@" ;;
  *)
    echo "usage: $0 build|test|all|unit|integration|package|binfmt [DIR] [NATIVE_DIR]" >&2
    exit 2
    ;;
esac
