#!/usr/bin/env bash
# Applies 10 000 peers to a fresh kernel interface through the device-configuration client and
# with `wg setconf` (same peers), inside the test guest, and prints both times and their ratio.
#
#   scripts/vm/bench-kernel.sh [BUILD_DIR] [PEERS [ALLOWED_IPS_PER_PEER [ROUNDS]]]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
shift || true
peers=${1:-10000}
ips=${2:-2}
rounds=${3:-3}

cmake --build "$build" --target wgctrl_kernel_bench >&2
guest_script=$(mktemp)
trap 'rm -f "$guest_script"' EXIT
cat >"$guest_script" <<GUEST
#!/bin/sh
modprobe wireguard || exit 1
wgctrl_kernel_bench $peers $ips $rounds
GUEST
bash "$here/run.sh" --timeout 1800 --memory 1536 --bin "$build/bench/wgctrl_kernel_bench" \
  "$guest_script" | grep --line-buffered "^BENCH"
