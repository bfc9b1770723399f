#!/usr/bin/env bash
# Builds the agent and its benchmarks (RelWithDebInfo), runs every whole-agent figure and prints
# one table: figure | measured | target | holds?. Runs as root (network namespaces, wireguard-go).
#
#   scripts/bench.sh [BUILD_DIR]
#
# Environment: PEERS_RUNS="1000:7 10000:5 50000:3" (size:runs), ROUTES_RUNS=7, STARTUP_RUNS=20,
# IDLE_SECONDS=300, RECONNECTIONS=1000, SKIP_VM=1 leaves out the kernel figure (the test guest).
# Each reconnection waits out the agent's 5-second pause, so the defaults take about 100 minutes;
# IDLE_SECONDS=60 RECONNECTIONS=30 gives a quick run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-bench}
peers_runs=${PEERS_RUNS:-"1000:7 10000:5 50000:3"}
routes_runs=${ROUTES_RUNS:-7}
startup_runs=${STARTUP_RUNS:-20}
idle_seconds=${IDLE_SECONDS:-300}
reconnections=${RECONNECTIONS:-1000}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMESH_BENCH=ON >&2
fi
targets=(client_linux agent_bench jsonwire_bench)
[[ ${SKIP_VM:-0} == 1 ]] || targets+=(wgctrl_kernel_bench)
cmake --build "$build" -j2 --target "${targets[@]}" >&2

results=$(mktemp)
trap 'rm -f "$results"' EXIT
bench="$build/bench/agent_bench"

for size_runs in $peers_runs; do
  "$bench" peers "${size_runs%%:*}" "${size_runs##*:}" | tee -a "$results"
done
"$bench" routes 100 "$routes_runs" | tee -a "$results"
"$bench" startup "$startup_runs" | tee -a "$results"
"$bench" idle "$idle_seconds" "$reconnections" | tee -a "$results"

# Envelope decode + payload rule against a plain nlohmann parse of the same 10 000-peer message.
"$build/internal/jsonwire/jsonwire_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_filter='NlohmannParse|AndDecodePeers' |
  tee -a /dev/stderr | awk '
    / *BM_NlohmannParse_median/ {plain = $2}
    / *BM_UnmarshalMessageAndDecodePeers_median/ {ours = $2}
    END {if (plain > 0) {print "RESULT json_agent_ms", ours; print "RESULT json_nlohmann_ms", plain;
         print "RESULT json_ratio", ours / plain}}' | tee -a "$results"

# Kernel backend against `wg setconf`, inside the test guest.
if [[ ${SKIP_VM:-0} != 1 ]]; then
  bash "$root/scripts/vm/bench-kernel.sh" "$build" | tee -a /dev/stderr |
    sed -n 's/^BENCH peers=.* module_ms=\([0-9.]*\) wg_setconf_ms=\([0-9.]*\) ratio=\([0-9.]*\).*/RESULT kernel_module_ms \1\nRESULT kernel_setconf_ms \2\nRESULT kernel_ratio \3/p' |
    tee -a "$results" || true
fi

echo
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v idle="$idle_seconds" '
  /^RESULT/ {v[$2] = $3}
  function row(figure, measured, target, holds) {
    printf "| %-58s | %-46s | %-9s | %-5s |\n", figure, measured, target, holds
  }
  function yes(ok) { return ok ? "yes" : "NO" }
  function ratioRow(figure, key, detail, limit) {
    if (!(key in v)) { row(figure, "not measured", "<= " limit, "-"); return }
    row(figure, sprintf("%.3f (%s)", v[key], detail), "<= " limit, yes(v[key] <= limit))
  }
  END {
    row("figure", "measured", "target", "holds?")
    print "|------------------------------------------------------------|------------------------------------------------|-----------|-------|"
    split("1000 10000 50000", sizes, " ")
    for (i = 1; i <= 3; i++) {
      n = sizes[i]
      ratioRow(sprintf("peers %d: agent / wg setconf (wireguard-go)", n), "peers_" n "_ratio",
               sprintf("%.0f / %.0f ms, agent CPU %.0f ms, %d runs", v["peers_" n "_agent_ms"], v["peers_" n "_setconf_ms"], v["peers_" n "_agent_cpu_ms"], v["peers_" n "_runs"]), 1.10)
    }
    ratioRow("kernel 10 000 peers: agent module / wg setconf (VM)", "kernel_ratio",
             sprintf("%.0f / %.0f ms", v["kernel_module_ms"], v["kernel_setconf_ms"]), 1.10)
    ratioRow("decode 10 000-peer message / nlohmann parse", "json_ratio",
             sprintf("%.1f / %.1f ms", v["json_agent_ms"], v["json_nlohmann_ms"]), 2)
    ratioRow("subnet_update 100 routes, 3 peers: agent / shell, per route", "routes_ratio",
             sprintf("%.2f / %.2f ms", v["routes_agent_ms_per_route"], v["routes_shell_ms_per_route"]), 1.05)
    rss = v["idle_rss_kib"] / 1024
    row("idle VmRSS after registering with 10 peers", sprintf("%.2f MiB (anon %.2f MiB, %d threads)", rss, v["idle_rss_anon_kib"] / 1024, v["idle_threads"]), "<= 4 MiB", yes(rss <= 4))
    hwm = v["peers_50000_agent_hwm_kib"] / 1024
    row("VmHWM while applying 50 000 peers", ("peers_50000_agent_hwm_kib" in v) ? sprintf("%.1f MiB", hwm) : "not measured", "<= 64 MiB",
        ("peers_50000_agent_hwm_kib" in v) ? yes(hwm <= 64) : "-")
    row(sprintf("growth over %d reconnections", v["reconnections"]),
        sprintf("RSS %+d KiB, fds %+d, threads %+d", v["reconnect_rss_growth_kib"], v["reconnect_fd_growth"], v["reconnect_thread_growth"]),
        "no growth", yes(v["reconnect_fd_growth"] <= 0 && v["reconnect_thread_growth"] <= 0 && v["reconnect_rss_growth_kib"] <= 256))
    row(sprintf("start-up: exec to registration frame (median of %d)", v["startup_runs"]), sprintf("%.1f ms (on CPU %.1f ms; /bin/true %.1f ms)", v["startup_ms"], v["startup_cpu_ms"], v["startup_true_ms"]), "<= 10 ms", yes(v["startup_ms"] <= 10))
    row(sprintf("idle %d s: context switches, CPU", v["idle_seconds"]),
        sprintf("%d switches, %.0f ms CPU", v["idle_context_switches"], v["idle_cpu_ms"]), "report", "-")
  }' "$results"
