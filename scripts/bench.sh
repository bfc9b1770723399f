#!/usr/bin/env bash
# Builds the agent and its benchmarks (RelWithDebInfo), runs every whole-agent figure and prints
# one table: figure | measured | target | holds?. Runs as root (network namespaces, wireguard-go).
#
#   scripts/bench.sh [BUILD_DIR]
#
# Environment: PEERS_RUNS="1000:7 10000:5 50000:3" (size:runs), PEERS_WSS_RUNS="1000:7 10000:5" (the
# same over wss:// with mutual TLS), ROUTES_RUNS=7 (also the runs of
# the refresh figure, 100 routes on a device of REFRESH_PEERS=1500 peers), STARTUP_RUNS=20,
# IDLE_SECONDS=300, RECONNECTIONS=1000, SKIP_VM=1 leaves out the kernel figure (the test guest).
# Each reconnection waits out the agent's 5-second pause, so the defaults take about 100 minutes;
# IDLE_SECONDS=60 RECONNECTIONS=30 gives a quick run.
# The fleet (tests/system/fleet_test.sh): FLEET_N=200 agents, FLEET_CHURN_SECONDS=3600 of churn
# (about 75 minutes in all); SKIP_FLEET=1 leaves it out, FLEET_ONLY=1 runs only the fleet, FLEET_OUT=DIR
# keeps its logs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build-bench}
peers_runs=${PEERS_RUNS:-"1000:7 10000:5 50000:3"}
peers_wss_runs=${PEERS_WSS_RUNS:-"1000:7 10000:5"}
routes_runs=${ROUTES_RUNS:-7}
refresh_peers=${REFRESH_PEERS:-1500}
startup_runs=${STARTUP_RUNS:-20}
idle_seconds=${IDLE_SECONDS:-300}
reconnections=${RECONNECTIONS:-1000}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMESH_BENCH=ON >&2
fi
fleet_n=${FLEET_N:-200}
fleet_churn=${FLEET_CHURN_SECONDS:-3600}
targets=(client_linux devcontroller agent_bench jsonwire_bench)
[[ ${SKIP_VM:-0} == 1 ]] || targets+=(wgctrl_kernel_bench)
cmake --build "$build" -j2 --target "${targets[@]}" >&2

results=$(mktemp)
# FLEET_OUT=DIR keeps the fleet's logs and data files there.
if [[ -n ${FLEET_OUT:-} ]]; then
  fleet_dir=$FLEET_OUT
  mkdir -p "$fleet_dir"
  trap 'rm -f "$results"' EXIT
else
  fleet_dir=$(mktemp -d /tmp/fleet-bench.XXXXXX)
  trap 'rm -rf "$results" "$fleet_dir"' EXIT
fi
bench="$build/bench/agent_bench"

# The fleet first, on a machine not yet warmed by the other figures: N agents on wireguard-go in
# namespaces, the controller restart, churn, and the long run (its RESULT lines join the table).
if [[ ${SKIP_FLEET:-0} != 1 ]]; then
  FLEET_N=$fleet_n FLEET_CHURN_SECONDS=$fleet_churn FLEET_OUT=$fleet_dir \
    bash "$root/tests/system/fleet_test.sh" "$build/cmd/client_linux/client_linux" \
    "$build/tools/devcontroller/devcontroller" | tee -a "$results" || true
fi
if [[ ${FLEET_ONLY:-0} != 1 ]]; then

for size_runs in $peers_runs; do
  "$bench" peers "${size_runs%%:*}" "${size_runs##*:}" | tee -a "$results"
done
for size_runs in $peers_wss_runs; do
  "$bench" peers "${size_runs%%:*}" "${size_runs##*:}" wss | tee -a "$results"
done
"$bench" routes 100 "$routes_runs" | tee -a "$results"
"$bench" refresh 100 "$refresh_peers" "$routes_runs" | tee -a "$results"
"$bench" startup "$startup_runs" | tee -a "$results"
"$bench" idle "$idle_seconds" "$reconnections" | tee -a "$results"
"$bench" tls "$startup_runs" | tee -a "$results"

# Peak memory for one large message: 2 MB of zeros (no element is a peer) and 20 MB of peers.
"$bench" memory 2000028 20000000 | tee -a "$results"

# Decoding a message straight into its records against a plain nlohmann parse of the same bytes
# into a document, at 10 000 and 50 000 peers (CPU time, median of 5).
"$build/bench/jsonwire_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_filter='NlohmannParse|UnmarshalMessage/' |
  tee -a /dev/stderr | awk '
    $1 ~ /^BM_(NlohmannParse|UnmarshalMessage)\/[0-9]+_median$/ {
      split(substr($1, 4), part, /[\/_]/); ms[part[1], part[2]] = $4; sizes[part[2]] = 1 }
    END {for (n in sizes) if (ms["NlohmannParse", n] > 0) {
           print "RESULT json_" n "_agent_ms", ms["UnmarshalMessage", n]
           print "RESULT json_" n "_nlohmann_ms", ms["NlohmannParse", n]
           print "RESULT json_" n "_ratio", ms["UnmarshalMessage", n] / ms["NlohmannParse", n] }}' |
  tee -a "$results"

fi  # FLEET_ONLY

# BEFORE_AGENT=PATH: an older agent binary, whose peak memory at each size goes into the plot
# beside this build's (one run per size), and whose subnet refresh goes into the table.
if [[ -n ${BEFORE_AGENT:-} ]]; then
  for size_runs in $peers_runs; do
    MESH_AGENT_BINARY=$BEFORE_AGENT "$bench" peers "${size_runs%%:*}" 1 |
      sed 's/^RESULT peers_/RESULT before_peers_/' | tee -a "$results"
  done
  MESH_AGENT_BINARY=$BEFORE_AGENT "$bench" refresh 100 "$refresh_peers" "$routes_runs" |
    sed 's/^RESULT refresh_/RESULT before_refresh_/' | tee -a "$results"
fi

# Kernel backend against `wg setconf`, inside the test guest.
if [[ ${SKIP_VM:-0} != 1 && ${FLEET_ONLY:-0} != 1 ]]; then
  bash "$root/scripts/vm/bench-kernel.sh" "$build" | tee -a /dev/stderr |
    sed -n 's/^BENCH peers=.* module_ms=\([0-9.]*\) wg_setconf_ms=\([0-9.]*\) ratio=\([0-9.]*\).*/RESULT kernel_module_ms \1\nRESULT kernel_setconf_ms \2\nRESULT kernel_ratio \3/p' |
    tee -a "$results" || true
fi

echo
echo "Machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v idle="$idle_seconds" -v fleet_only="${FLEET_ONLY:-0}" -v refresh_peers="$refresh_peers" '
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
    if (fleet_only != 1) {
    split("1000 10000 50000", sizes, " ")
    for (i = 1; i <= 3; i++) {
      n = sizes[i]
      ratioRow(sprintf("peers %d: agent / wg setconf (wireguard-go)", n), "peers_" n "_ratio",
               sprintf("%.0f / %.0f ms, agent CPU %.0f ms, %d runs", v["peers_" n "_agent_ms"], v["peers_" n "_setconf_ms"], v["peers_" n "_agent_cpu_ms"], v["peers_" n "_runs"]), 1.10)
    }
    for (i = 1; i <= 2; i++) {
      n = sizes[i]
      ratioRow(sprintf("peers %d over wss://: agent / wg setconf (wireguard-go)", n), "peers_wss_" n "_ratio",
               sprintf("%.0f / %.0f ms, agent CPU %.0f ms, %d runs", v["peers_wss_" n "_agent_ms"], v["peers_wss_" n "_setconf_ms"], v["peers_wss_" n "_agent_cpu_ms"], v["peers_wss_" n "_runs"]), 1.10)
    }
    ratioRow("kernel 10 000 peers: agent module / wg setconf (VM)", "kernel_ratio",
             sprintf("%.0f / %.0f ms", v["kernel_module_ms"], v["kernel_setconf_ms"]), 1.10)
    ratioRow("decode 10 000-peer message / nlohmann parse", "json_10000_ratio",
             sprintf("%.1f / %.1f ms", v["json_10000_agent_ms"], v["json_10000_nlohmann_ms"]), 1.0)
    ratioRow("decode 50 000-peer message / nlohmann parse", "json_50000_ratio",
             sprintf("%.1f / %.1f ms", v["json_50000_agent_ms"], v["json_50000_nlohmann_ms"]), 1.0)
    ratioRow("subnet_update 100 routes, 3 peers: agent / shell, per route", "routes_ratio",
             sprintf("%.2f / %.2f ms", v["routes_agent_ms_per_route"], v["routes_shell_ms_per_route"]), 1.05)
    # The refresh beside the one of BEFORE_AGENT: time, and CPU of the agent and of wireguard-go.
    refresh = sprintf("subnet refresh 100 routes, %d peers: now (before)", refresh_peers)
    if (!("refresh_ms" in v)) {
      row(refresh, "not measured", "< before", "-")
    } else if (!("before_refresh_ms" in v)) {
      row(refresh, sprintf("%.0f ms; CPU agent+wg %.0f+%.0f (no BEFORE_AGENT)", v["refresh_ms"], v["refresh_agent_cpu_ms"], v["refresh_device_cpu_ms"]), "< before", "-")
    } else {
      row(refresh, sprintf("%.0f (%.0f) ms; CPU agent+wg %.0f+%.0f (%.0f+%.0f)", v["refresh_ms"], v["before_refresh_ms"],
                           v["refresh_agent_cpu_ms"], v["refresh_device_cpu_ms"], v["before_refresh_agent_cpu_ms"], v["before_refresh_device_cpu_ms"]),
          "< before", yes(v["refresh_ms"] < v["before_refresh_ms"] && v["refresh_agent_cpu_ms"] < v["before_refresh_agent_cpu_ms"]))
    }
    rss = v["idle_rss_kib"] / 1024
    row("idle VmRSS after registering with 10 peers", sprintf("%.2f MiB (anon %.2f MiB, %d threads)", rss, v["idle_rss_anon_kib"] / 1024, v["idle_threads"]), "<= 4 MiB", yes(rss <= 4))
    hwm = v["peers_50000_agent_hwm_kib"] / 1024
    row("VmHWM while applying 50 000 peers", ("peers_50000_agent_hwm_kib" in v) ? sprintf("%.1f MiB", hwm) : "not measured", "<= 32 MiB",
        ("peers_50000_agent_hwm_kib" in v) ? yes(hwm <= 32) : "-")
    if ("zeros_growth_kib" in v) {
      times = v["zeros_growth_kib"] * 1024 / v["zeros_message_bytes"]
      row(sprintf("VmHWM growth, %.1f MB list of zeros", v["zeros_message_bytes"] / 1e6),
          sprintf("%.1f MiB (%.2f x the message)", v["zeros_growth_kib"] / 1024, times), "<= 3 x", yes(times <= 3))
      row(sprintf("VmHWM growth, %.1f MB list of peers", v["peers_message_bytes"] / 1e6),
          sprintf("%.1f MiB (%.2f x the message)", v["peers_growth_kib"] / 1024, v["peers_growth_kib"] * 1024 / v["peers_message_bytes"]), "report", "-")
    } else {
      row("VmHWM growth for one large message", "not measured", "<= 3 x", "-")
    }
    row(sprintf("growth over %d reconnections", v["reconnections"]),
        sprintf("RSS %+d KiB, fds %+d, threads %+d", v["reconnect_rss_growth_kib"], v["reconnect_fd_growth"], v["reconnect_thread_growth"]),
        "no growth", yes(v["reconnect_fd_growth"] <= 0 && v["reconnect_thread_growth"] <= 0 && v["reconnect_rss_growth_kib"] <= 256))
    row(sprintf("start-up: exec to registration frame (median of %d)", v["startup_runs"]), sprintf("%.1f ms (on CPU %.1f ms; /bin/true %.1f ms)", v["startup_ms"], v["startup_cpu_ms"], v["startup_true_ms"]), "<= 10 ms", yes(v["startup_ms"] <= 10))
    if ("tls_startup_wss_ms" in v) {
      extra = v["tls_startup_wss_ms"] - v["tls_startup_ws_ms"]
      row(sprintf("start-up over wss:// against ws:// (median of %d each)", v["tls_startup_runs"]),
          sprintf("%.1f ms against %.1f ms (%+.1f ms)", v["tls_startup_wss_ms"], v["tls_startup_ws_ms"], extra), "<= +10 ms", yes(extra <= 10))
      row("idle VmRSS, 10 peers, over ws://", sprintf("%.2f MiB (anon %.2f MiB)", v["tls_idle_ws_rss_kib"] / 1024, v["tls_idle_ws_rss_anon_kib"] / 1024), "<= 4 MiB", yes(v["tls_idle_ws_rss_kib"] <= 4096))
      row("idle VmRSS, 10 peers, over wss://", sprintf("%.2f MiB (anon %.2f MiB)", v["tls_idle_wss_rss_kib"] / 1024, v["tls_idle_wss_rss_anon_kib"] / 1024), "<= 5 MiB", yes(v["tls_idle_wss_rss_kib"] <= 5120))
    }
    row(sprintf("idle %d s: context switches, CPU", v["idle_seconds"]),
        sprintf("%d switches, %.0f ms CPU", v["idle_context_switches"], v["idle_cpu_ms"]), "report", "-")
    }
    if ("fleet_n" in v) {
      f = v["fleet_n"]
      row(sprintf("fleet %d: start to every interface full (N-1 keys)", f),
          sprintf("%.1f s (all registered %.1f s; reading %.2f s a round)", v["start_full_mesh_s"], v["start_registered_s"], v["poll_round_s"]), "report", "-")
      row(sprintf("fleet %d: all registered again after the controller returns", f),
          sprintf("%.1f s (median %.1f s)", v["restart_all_registered_s"], v["restart_median_registered_s"]), "<= 15 s", yes(v["restart_all_registered_s"] <= 15))
      row(sprintf("fleet %d: pings lost across the controller outage", f),
          sprintf("%d of %d", v["restart_pings_lost"], v["restart_pings_sent"]), "0", yes(v["restart_pings_lost"] == 0))
      row(sprintf("fleet %d: new key of a rejoined node on every interface", f),
          sprintf("median %.2f s, worst %.2f s (%d nodes; reading %.2f s a round)", v["churn_key_everywhere_median_s"], v["churn_key_everywhere_worst_s"], v["churn_nodes"], v["churn_poll_round_s"]), "<= 10 s", yes(v["churn_key_everywhere_worst_s"] <= 10))
      if ("churn_send_to_interface_s" in v)
        row(sprintf("fleet %d: the same, registration to its round / last list sent", f),
            sprintf("%s / %s s; list sent to key on it %s s (median/worst)", v["churn_registration_to_round_s"], v["churn_registration_to_last_send_s"], v["churn_send_to_interface_s"]), "report", "-")
      row(sprintf("fleet %d: subnet answers from sampled nodes", f),
          sprintf("%d of %d", v["subnet_answered"], v["subnet_asked"]), "all", yes(v["subnet_answered"] == v["subnet_asked"]))
      row(sprintf("fleet %d: %d s of churn, %d rejoins: watched agents", f, v["long_seconds"], v["long_rejoins"]),
          sprintf("RSS %d -> %d KiB (max +%d), fds %s, threads %s", v["long_agent_rss_kib_start"], v["long_agent_rss_kib_end"], v["long_agent_rss_growth_max_kib"], v["long_agent_fds"], v["long_agent_threads"]),
          "flat", yes(v["long_agent_rss_growth_max_kib"] <= 256))
      if ("long_wireguard_rss_kib" in v)
        row(sprintf("fleet %d: wireguard-go of the watched nodes, over the churn", f),
            sprintf("RSS %s KiB (mean; old keys taken off by hand)", v["long_wireguard_rss_kib"]), "report", "-")
      row(sprintf("fleet %d: controller over the run", f), v["long_controller"] ", CPU " v["controller_cpu_total_s"] " s", "report", "-")
    }
  }' "$results"

# The plot beside the README's table: time to apply against peers (agent and `wg setconf`), and
# the agent's peak memory against peers (this build, and BEFORE_AGENT's when given).
plot_dir=${PLOT_DIR:-$root/docs/figures}
if ! command -v gnuplot >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends gnuplot-nox >/dev/null 2>&1 || true
fi
if command -v gnuplot >/dev/null; then
  mkdir -p "$plot_dir"
  data=$(mktemp)
  awk '/^RESULT/ {v[$2] = $3}
    END {split("1000 10000 50000", n, " ")
         for (i = 1; i <= 3; i++) if (("peers_" n[i] "_agent_ms") in v)
           printf "%d %s %s %s %s\n", n[i], v["peers_" n[i] "_agent_ms"] / 1000,
             v["peers_" n[i] "_setconf_ms"] / 1000, v["peers_" n[i] "_agent_hwm_kib"] / 1024,
             (("before_peers_" n[i] "_agent_hwm_kib") in v) ? v["before_peers_" n[i] "_agent_hwm_kib"] / 1024 : "NaN"}' \
    "$results" >"$data"
  gnuplot <<GNUPLOT
set terminal pngcairo size 1100,420 font ",10"
set output "$plot_dir/peers.png"
set multiplot layout 1,2
set logscale x
set xrange [500:100000]
set key top left
set grid
set xlabel "peers in one message"
set ylabel "seconds to apply (wireguard-go)"
plot "$data" using 1:2 with linespoints title "agent", "$data" using 1:3 with linespoints title "wg setconf"
set ylabel "agent peak resident memory (MiB)"
plot "$data" using 1:4 with linespoints title "direct decoding", "$data" using 1:5 with linespoints title "before: generic document"
unset multiplot
GNUPLOT
  rm -f "$data"
  echo "Plot: $plot_dir/peers.png"
  if [[ -s $fleet_dir/registrations.dat ]]; then
    gnuplot <<GNUPLOT
set terminal pngcairo size 800,420 font ",10"
set output "$plot_dir/fleet-restart.png"
set key bottom right
set grid
set xlabel "seconds after the controller's return"
set ylabel "agents registered again"
set xrange [0:*]
set yrange [0:$fleet_n * 1.05]
plot "$fleet_dir/registrations.dat" using 1:2 with steps title "$fleet_n agents"
GNUPLOT
    echo "Plot: $plot_dir/fleet-restart.png"
  fi
fi
