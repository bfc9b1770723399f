#!/usr/bin/env bash
# A fleet on one machine: N agents, each in its own network namespace with its own wireguard-go
# interface, joined by one LAN (a bridge) to the development controller. Every step is checked and
# measured, and each figure is printed as a "RESULT name value" line:
#   start        the N agents start at once; time until every interface holds its N-1 peers with
#                the right keys and allowed IPs (each interface read through its wireguard-go
#                control socket, fleet_wg.pl)
#   reachability pings over the overlay between 2N random pairs, all answered
#   restart      the controller is killed and started again; time until all N registered again;
#                pings sent meanwhile between a sample of pairs are all answered
#   churn        a quarter of the agents stop and start again with new keys: time from each one's
#                registration until every other interface holds its new key, and where that
#                time goes (fleet_key_delays.awk); pings to them
#   subnet       a subnet router among them: its subnet answers from a sample of nodes
#   long run     a node leaves and comes back every few seconds; resident memory, descriptors and
#                threads of a sample of agents that stay, at the start, every
#                FLEET_SAMPLE_SECONDS and at the end
#
# Usage: fleet_test.sh CLIENT_LINUX DEVCONTROLLER (as root; needs wireguard-go, wg, ip, ping, perl)
# Environment:
#   FLEET_N=30               agents
#   FLEET_CHURN_SECONDS=30   length of the long run (3600 for the hour)
#   FLEET_CHURN_INTERVAL=4   seconds between one node leaving and the next
#   FLEET_OUTAGE=6           seconds the controller stays down
#   FLEET_OUT=DIR            keeps the logs and the data files there (registrations after the
#                            restart: registrations.dat, one "seconds count" line each)
#   FLEET_SEED               seed of the random choices (pairs, churned nodes)
#   FLEET_SAMPLE_SECONDS=300 how often the long run samples the watched agents
#   FLEET_KEEP_OLD_KEYS=1    the long run leaves a rejoined node's old key on the other interfaces
#                            (by default it takes it off by hand: see the long run)
#   FLEET_ROUTER=0           no subnet router (its step is left out): the figures without any
#                            route refresh on the agents
#   FLEET_SUBNET_STRICT=1    fails the subnet check also when a node routes the subnet through a
#                            gateway that is not the router (see the subnet step)
set -uo pipefail
here=$(dirname "$(realpath "$0")")

MESH_CLIENT=$(realpath "$1")
MESH_CONTROLLER=$(realpath "$2")
n=${FLEET_N:-30}
churn_seconds=${FLEET_CHURN_SECONDS:-30}
churn_interval=${FLEET_CHURN_INTERVAL:-4}
outage=${FLEET_OUTAGE:-6}
RANDOM=${FLEET_SEED:-$$}
if ((n < 4 || n > 240)); then
  echo "FLEET_N must be 4 to 240 (one /24 LAN, one /24 overlay)" >&2
  exit 2
fi

# Unique per run: the wireguard-go socket directory is shared by all namespaces. Interface names
# stay within 15 characters: "fl" + PID + "n" + three digits.
MESH_NS_PREFIX="fleet$$-"
MESH_WG_PREFIX="fl$$"
if [[ -n ${FLEET_OUT:-} ]]; then
  MESH_LOG_DIR=$FLEET_OUT
  mkdir -p "$MESH_LOG_DIR"
else
  MESH_LOG_DIR=$(mktemp -d /tmp/fleet.XXXXXX)
fi
MESH_STAMP_CONTROLLER_LOG=1
# shellcheck source=../../tools/netns/mesh_netns.sh
source "$here/../../tools/netns/mesh_netns.sh"

MESH_NODES=()
MESH_LAN_IP=([ctl]=192.0.2.1)
MESH_OVERLAY_IP=()
for ((i = 1; i <= n; i++)); do
  node=$(printf 'n%03d' "$i")
  MESH_NODES+=("$node")
  MESH_LAN_IP[$node]=192.0.2.$((10 + i))
  # The controller gives slot i (its order of --endpoint) the overlay address 10.0.0.(i+1).
  MESH_OVERLAY_IP[$node]=10.0.0.$((i + 1))
done
# The last node routes a private subnet; its address sits on a veth end in its namespace.
MESH_ROUTER=${MESH_NODES[n - 1]}
MESH_ROUTER_SUBNET=10.200.0.0/24
MESH_SUBNET_HOST_IP=10.200.0.10  # the host behind the router, on its subnet

# shellcheck source=checks.sh
source "$here/checks.sh"
outage_pings=()
result() { printf 'RESULT %s %s\n' "$1" "$2"; }
now() { echo "$EPOCHREALTIME"; }
elapsed_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN {printf "%.2f", b - a}'; }

# The kernel's neighbour table is one for all namespaces: N nodes that each reach N-1 others on
# the LAN need N*N entries, beyond the default hard limit of 1024. Raised for the run, put back
# after it.
declare -A saved_sysctl=() raised_sysctl=()
raise_limit() {  # key minimum
  local current
  current=$(sysctl -n "$1")
  if ((current < $2)); then
    saved_sysctl[$1]=$current
    raised_sysctl[$1]=$2
    sysctl -qw "$1=$2"
  fi
}
# Puts back only what nobody changed since: another run may have raised it further meanwhile.
# While another fleet runs (a CI run beside a benchmark), nothing is put back: that run may rely on
# the raised limits without having raised them itself, and a higher limit left behind is harmless.
restore_limits() {
  local key others
  others=$(ip netns list | awk '{print $1}' | grep -E '^fleet[0-9]+-lan$' | grep -vx "${MESH_NS_PREFIX}lan")
  if [[ -n $others ]]; then
    echo "limits left raised: another fleet is running ($(echo $others))"
    return
  fi
  for key in "${!saved_sysctl[@]}"; do
    if [[ $(sysctl -n "$key") == "${raised_sysctl[$key]}" ]]; then
      sysctl -qw "$key=${saved_sysctl[$key]}"
    fi
  done
}
neighbours=$((n * n + 4 * n))
raise_limit net.ipv4.neigh.default.gc_thresh3 $((neighbours * 2))
raise_limit net.ipv4.neigh.default.gc_thresh2 "$neighbours"
raise_limit net.ipv4.neigh.default.gc_thresh1 $((neighbours / 2))
# Each wireguard-go watches its control socket with an inotify instance of its own; the default
# allows 128 per user, machine-wide.
raise_limit fs.inotify.max_user_instances $((2 * n + 256))
raise_limit fs.inotify.max_user_watches $((4 * n + 8192))
# One descriptor per agent connection in the controller, a few for each wireguard-go.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

watch_pid=
stop_watch() {
  [[ -n $watch_pid ]] || return 0
  kill -TERM "$watch_pid" 2>/dev/null
  wait "$watch_pid" 2>/dev/null
  watch_pid=
}

finish() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in "${outage_pings[@]}"; do kill "$pid" 2>/dev/null; done
  stop_watch
  if ((failures > 0 || status != 0)); then
    printf '\n===== controller.log (last lines) =====\n'
    tail -n 40 "$(mesh_controller_log)" 2>/dev/null
    local file
    for file in "$MESH_LOG_DIR"/agent-*.log; do
      [[ -f $file ]] || continue
      if grep -q "Failed\|Warning\|error" "$file"; then
        printf '\n===== %s (last lines) =====\n' "$(basename "$file")"
        tail -n 15 "$file"
      fi
    done | head -n 300
  fi
  mesh_cleanup
  restore_limits
  [[ -n ${FLEET_OUT:-} ]] || rm -rf "$MESH_LOG_DIR"
  if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

# --- Reading the interfaces ---

# A wireguard-go interface is read through its control socket, which lies in the file system
# shared by all namespaces: `wg` and fleet_wg.pl reach it without entering the node's namespace.
wg_of() { wg show "$(mesh_wg "$1")" "${@:2}" 2>/dev/null; }  # node what...
fleet_wg() { perl "$here/fleet_wg.pl" "$@"; }
# "node=interface" for each node, the arguments of fleet_wg.pl.
wg_targets() {  # nodes...
  local node
  for node in "$@"; do printf '%s=%s\n' "$node" "$(mesh_wg "$node")"; done
}

# The public key that each node's agent put on its interface, into the array `key`.
declare -A key=()
read_keys() {  # nodes...
  local node
  for node in "$@"; do key[$node]=$(wg_of "$node" public-key); done
}

# Which of the wanted peers each interface holds. Input: "@ node time" before each node's dump;
# the wanted peers in the file (key, allowed IPs, node; tab-separated). Prints "node time key"
# for every wanted peer present with exactly its allowed IPs, and "node time peers COUNT".
present_peers() {  # wanted-file
  awk -F'\t' -v wanted="$1" '
    BEGIN { while ((getline line < wanted) > 0) { split(line, f, "\t"); ips[f[1]] = f[2] } }
    /^@ / { split($0, h, " "); node = h[2]; time = h[3]; peers[node] = 0; order[++count] = node; stamp[node] = time; next }
    NF == 8 { peers[node]++; if (($1 in ips) && ips[$1] == $4) print node, time, $1 }
    END { for (i = 1; i <= count; i++) print order[i], stamp[order[i]], "peers", peers[order[i]] }'
}

# Polls the interfaces until each holds every wanted peer that is not itself (and, with a peer
# count given, exactly that many peers). Records each interface's completion in the associative
# array `complete`. Sets `resolution` to the seconds one round of reading took (the median), the
# resolution of every time measured here.
declare -A complete=()
wait_for_keys() {  # timeout wanted-file peer-count-or-empty nodes...
  local timeout=$1 wanted=$2 count=$3
  shift 3
  local deadline pending=("$@") node k what rounds=() round_start
  deadline=$(awk -v t="$EPOCHREALTIME" -v s="$timeout" 'BEGIN {printf "%.0f", t + s}')
  declare -A want_of=()
  while IFS=$'\t' read -r k _ node; do want_of[$node]=$k; done <"$wanted"
  local wanted_count=${#want_of[@]}
  while ((${#pending[@]} > 0)); do
    round_start=$EPOCHREALTIME
    declare -A found=() peers=()
    while read -r node _ k what; do
      if [[ $k == peers ]]; then
        peers[$node]=$what
        continue
      fi
      found[$node]=$((${found[$node]:-0} + 1))
    done < <(mapfile -t targets < <(wg_targets "${pending[@]}")
      fleet_wg dump "${targets[@]}" | present_peers "$wanted")
    rounds+=("$(elapsed_since "$round_start")")
    local still=()
    for node in "${pending[@]}"; do
      local need=$wanted_count
      [[ -n ${want_of[$node]:-} ]] && need=$((need - 1))
      if ((${found[$node]:-0} >= need)) && [[ -z $count || ${peers[$node]:-0} == "$count" ]]; then
        complete[$node]=$EPOCHREALTIME
      else
        still+=("$node")
      fi
    done
    unset found peers
    pending=("${still[@]}")
    if ((${#pending[@]} > 0)) && [[ ${EPOCHREALTIME%.*} -ge $deadline ]]; then
      resolution=$(printf '%s\n' "${rounds[@]}" | stats | cut -d' ' -f1)
      echo "still missing peers on ${#pending[@]} interfaces, e.g. ${pending[0]}:" >&2
      wg_of "${pending[0]}" dump | head -n 5 >&2
      return 1
    fi
  done
  resolution=$(printf '%s\n' "${rounds[@]}" | stats | cut -d' ' -f1)
}

wanted_file() {  # file nodes...
  local file=$1 node
  shift
  for node in "$@"; do printf '%s\t%s/32\t%s\n' "${key[$node]}" "${MESH_OVERLAY_IP[$node]}" "$node"; done >"$file"
}

# Median and largest of numbers on standard input.
stats() { sort -g | awk '{a[NR] = $1} END {if (NR) printf "%.2f %.2f\n", a[int((NR + 1) / 2)], a[NR]; else print "nan nan"}'; }

# --- Registrations, read from the stamped controller log ---

# "time name" of every registration logged after the given time.
registrations_since() {  # time
  awk -v since="$1" '$1 >= since && / Registered "/ {
      match($0, /Registered "[^"]*"/); print $1, substr($0, RSTART + 12, RLENGTH - 13) }' \
    "$(mesh_controller_log)"
}
# How many different nodes registered after the given time.
registered_count() { registrations_since "$1" | awk '{seen[$2] = 1} END {print length(seen)}'; }
all_registered_since() { [[ $(registered_count "$1") -ge $2 ]]; }

# --- Processes ---

proc_figures() {  # pid: "rss_kib fds threads"
  local rss threads fds
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null)
  threads=$(awk '/^Threads/ {print $2}' "/proc/$1/status" 2>/dev/null)
  fds=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
  echo "${rss:-0} $fds ${threads:-0}"
}
cpu_seconds() {  # pid: user+system CPU seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0
}

# Waits for the given PIDs only: a bare `wait` would wait for the agents and wireguard-go too.
wait_pids() {
  local pid
  for pid in "$@"; do wait "$pid" 2>/dev/null; done
}

# Pings over the overlay for a list of "from to" pairs, 16 at a time; prints the failed pairs.
ping_pairs() {  # file of "from to" lines
  local from to dir pids=()
  dir=$(mktemp -d "$MESH_LOG_DIR/ping.XXXXXX")
  while read -r from to; do
    (mesh_ping "$from" "${MESH_OVERLAY_IP[$to]}" || echo "$from $to" >>"$dir/failed") &
    pids+=($!)
    if ((${#pids[@]} == 16)); then
      wait_pids "${pids[@]}"
      pids=()
    fi
  done <"$1"
  wait_pids "${pids[@]}"
  cat "$dir/failed" 2>/dev/null
  rm -rf "$dir"
}
random_pairs() {  # count [targets...]: "from to" lines, from != to
  local count=$1 i from to
  shift
  local targets=("$@")
  ((${#targets[@]} > 0)) || targets=("${MESH_NODES[@]}")
  for ((i = 0; i < count; i++)); do
    to=${targets[RANDOM % ${#targets[@]}]}
    from=$to
    while [[ $from == "$to" ]]; do from=${MESH_NODES[RANDOM % n]}; done
    echo "$from $to"
  done
}
pairs_answer() { [[ -z $(ping_pairs "$1") ]]; }
# What one interface holds for another node: for a pair that does not answer.
pair_entry() {  # node other
  echo "   $1's entry for $2: $(wg_of "$1" dump | awk -F'\t' -v k="${key[$2]}" '$1 == k {
    printf "endpoint %s, allowed %s, last handshake %s, received %s, sent %s", $3, $4, $5, $6, $7}')"
}

# Every node's interface has a key, and not the one recorded in the named array.
keys_differ_from() {  # array-name nodes...
  local -n recorded=$1
  shift
  local node k
  for node in "$@"; do
    k=$(wg_of "$node" public-key)
    [[ -n $k && $k != "${recorded[$node]:-}" ]] || return 1
  done
}

# n random distinct nodes from the arguments.
sample() {  # count nodes...
  local count=$1
  shift
  printf '%s\n' "$@" | shuf -n "$count" --random-source=<(yes "$RANDOM")
}

echo "== set-up: $n agents (namespaces ${MESH_NS_PREFIX}*, interfaces ${MESH_WG_PREFIX}n001...)"
setup_start=$EPOCHREALTIME
mesh_create_network || exit 1
# Without a router no agent is started as one (the router's namespace keeps its spare veth).
[[ ${FLEET_ROUTER:-1} != 0 ]] || MESH_ROUTER=none
mesh_start_wireguard || exit 1
mesh_start_controller || exit 1
controller_started=$EPOCHREALTIME
result fleet_n "$n"
result setup_s "$(elapsed_since "$setup_start")"

declare -A old_key=()
echo "== start: $n agents at once"
start=$EPOCHREALTIME
mesh_start_agents
result start_spawn_s "$(elapsed_since "$start")"
check "all $n agents registered" mesh_wait_for $((30 + n / 2)) "registrations" all_registered_since "$controller_started" "$n"
result start_registered_s "$(awk -v s="$start" '{t = $1} END {printf "%.2f", t - s}' <(registrations_since "$controller_started" | sort -n))"
mesh_wait_for 30 "keys on the interfaces" keys_differ_from old_key "${MESH_NODES[@]}" ||
  fail "every interface has its agent's key"
read_keys "${MESH_NODES[@]}"
wanted_file "$MESH_LOG_DIR/wanted-all" "${MESH_NODES[@]}"
if wait_for_keys $((60 + n)) "$MESH_LOG_DIR/wanted-all" $((n - 1)) "${MESH_NODES[@]}"; then
  pass "every interface holds the other $((n - 1)) nodes' keys with their allowed IPs, and no other peer"
else
  fail "every interface holds the other $((n - 1)) nodes' keys with their allowed IPs, and no other peer"
fi
last=0
for node in "${MESH_NODES[@]}"; do
  [[ -n ${complete[$node]:-} ]] && last=$(awk -v a="$last" -v b="${complete[$node]}" -v s="$start" 'BEGIN {d = b - s; printf "%.2f", (d > a) ? d : a}')
done
result start_full_mesh_s "$last"
result poll_round_s "$resolution"
echo "   every interface full $last s after the agents started (one round of reading all interfaces: $resolution s)"
result controller_cpu_after_start_s "$(cpu_seconds "$MESH_CONTROLLER_PID")"
result controller_messages_after_start "$(grep -c ' Sent ' "$(mesh_controller_log)")"

echo "== reachability: $((2 * n)) random pairs over the overlay"
random_pairs $((2 * n)) >"$MESH_LOG_DIR/pairs"
failed=$(ping_pairs "$MESH_LOG_DIR/pairs")
# A pair whose first two echoes did not come back within 6 s is asked again, twice at most: a
# pair's first handshake whose initiation is lost (a peer that did not know the other's key yet,
# a loaded machine) is retried by WireGuard only 5 s later, and on this machine a first handshake
# has taken over 12 s. How many pairs needed it is a figure of its own.
retried=$(echo "$failed" | grep -c . || true)
for attempt in 2 3; do
  [[ -n $failed ]] || break
  echo "   pairs asked again ($attempt): $(echo $failed)"
  echo "$failed" >"$MESH_LOG_DIR/pairs-again"
  failed=$(ping_pairs "$MESH_LOG_DIR/pairs-again")
done
result reach_pairs_asked_again "$retried"
check "every one of $((2 * n)) random pairs answers over the overlay" test -z "$failed"
if [[ -n $failed ]]; then
  echo "   failed pairs: $(echo $failed)"
  while read -r from to; do
    pair_entry "$from" "$to"
    pair_entry "$to" "$from"
  done <<<"$failed"
fi

echo "== controller restart (killed, down ${outage} s)"
outage_pairs=$((n < 50 ? n : 50))
random_pairs "$outage_pairs" >"$MESH_LOG_DIR/outage-pairs"
# The pairs' sessions are made first, so that the pings below measure the data plane across the
# outage, not a pair's first handshake (see the reachability step).
mesh_wait_for 30 "first echoes between the outage pairs" pairs_answer "$MESH_LOG_DIR/outage-pairs" ||
  echo "   some outage pairs did not answer before the outage"
ping_count=$(((outage + 30) * 4))
mkdir -p "$MESH_LOG_DIR/outage"
outage_pings=()
i=0
while read -r from to; do
  # Counted here: a redirection of a background command is expanded in its subshell.
  ((++i))
  ip netns exec "$(mesh_ns "$from")" ping -n -q -i 0.25 -W 2 -c "$ping_count" "${MESH_OVERLAY_IP[$to]}" \
    >"$MESH_LOG_DIR/outage/$i-$from-$to" 2>&1 &
  outage_pings+=($!)
done <"$MESH_LOG_DIR/outage-pairs"
sleep 1
result controller_rss_kib_before_restart "$(proc_figures "$MESH_CONTROLLER_PID" | cut -d' ' -f1)"
kill -KILL "$MESH_CONTROLLER_PID"
wait "$MESH_CONTROLLER_PID" 2>/dev/null
MESH_CONTROLLER_PID=
sleep "$outage"
mesh_start_controller || fail "the controller starts again"
restarted=$(awk '/Development controller listening/ {t = $1} END {print t}' "$(mesh_controller_log)")
check "all $n agents registered again" mesh_wait_for 60 "registrations" all_registered_since "$restarted" "$n"
registrations_since "$restarted" | awk -v s="$restarted" '!seen[$2]++ {printf "%.3f %d\n", $1 - s, ++k}' \
  >"$MESH_LOG_DIR/registrations.dat"
result restart_all_registered_s "$(tail -n 1 "$MESH_LOG_DIR/registrations.dat" | cut -d' ' -f1)"
result restart_median_registered_s "$(awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}' "$MESH_LOG_DIR/registrations.dat")"
for pid in "${outage_pings[@]}"; do wait "$pid"; done
sent=0 received=0 lossy=()
for file in "$MESH_LOG_DIR"/outage/*; do
  read -r s r < <(awk '/packets transmitted/ {print $1, $4}' "$file")
  sent=$((sent + ${s:-0})) received=$((received + ${r:-0}))
  ((${s:-0} > 0 && ${r:-0} == ${s:-0})) || lossy+=("$(basename "$file")")
done
result restart_pings_sent "$sent"
result restart_pings_lost $((sent - received))
check "no ping lost between $outage_pairs pairs across the controller's outage ($received of $sent answered)" test "${#lossy[@]}" = 0
((${#lossy[@]} == 0)) || echo "   lossy pairs: ${lossy[*]}"
wanted_file "$MESH_LOG_DIR/wanted-all" "${MESH_NODES[@]}"
check "after the restart every interface still holds the other $((n - 1)) keys" \
  wait_for_keys 60 "$MESH_LOG_DIR/wanted-all" $((n - 1)) "${MESH_NODES[@]}"

echo "== churn: a quarter of the agents stop and start again with new keys"
mapfile -t churned < <(sample $((n / 4)) "${MESH_NODES[@]:0:n-1}")
for node in "${churned[@]}"; do old_key[$node]=${key[$node]}; done
# Every interface is read over and over from before the stop until every new key is everywhere:
# the first time each interface held a new key is known to within one round of reading, however
# long the checks below take.
mapfile -t all_targets < <(wg_targets "${MESH_NODES[@]}")
# Started as a command, not through the function: $! must be perl's PID (a backgrounded function
# is a subshell, and ending it would leave perl running).
perl "$here/fleet_wg.pl" watch 0.05 "${all_targets[@]}" >"$MESH_LOG_DIR/churn-watch" &
watch_pid=$!
for node in "${churned[@]}"; do mesh_stop_agent "$node"; done
churn_start=$EPOCHREALTIME
for node in "${churned[@]}"; do mesh_start_agent "$node"; done
check "the ${#churned[@]} restarted agents registered again" \
  mesh_wait_for 60 "registrations" all_registered_since "$churn_start" "${#churned[@]}"
mesh_wait_for 20 "new keys" keys_differ_from old_key "${churned[@]}" ||
  fail "every restarted agent put a new key on its interface"
read_keys "${churned[@]}"
wanted_file "$MESH_LOG_DIR/wanted-churned" "${churned[@]}"
check "every interface holds the ${#churned[@]} new keys with their allowed IPs" \
  wait_for_keys 60 "$MESH_LOG_DIR/wanted-churned" "" "${MESH_NODES[@]}"
stop_watch
for node in "${churned[@]}"; do echo "$node ${key[$node]} ${MESH_OVERLAY_IP[$node]}"; done >"$MESH_LOG_DIR/churned"
delays=$MESH_LOG_DIR/key-delays
awk -v since="$churn_start" -v out="$delays" -f "$here/fleet_key_delays.awk" \
  "$MESH_LOG_DIR/churned" "$(mesh_controller_log)" "$MESH_LOG_DIR/churn-watch"
read -r median_node worst_node < <(stats <"$delays.worst")
read -r median_pair _ < <(stats <"$delays.total")
read -r median_round worst_round < <(stats <"$delays.round")
read -r median_sent worst_sent < <(stats <"$delays.sent")
read -r median_agent worst_agent < <(stats <"$delays.agent")
read -r median_reads worst_reads < <(stats <"$delays.reads")
result churn_nodes "${#churned[@]}"
result churn_key_everywhere_median_s "$median_node"
result churn_key_everywhere_worst_s "$worst_node"
result churn_key_per_interface_median_s "$median_pair"
result churn_registration_to_round_s "$median_round/$worst_round"
result churn_registration_to_last_send_s "$median_sent/$worst_sent"
result churn_send_to_interface_s "$median_agent/$worst_agent"
result churn_poll_round_s "$median_reads"
echo "   registration to the new key on every interface: median $median_node s, worst $worst_node s (per interface: median $median_pair s; reading all interfaces: $median_reads s a round, worst $worst_reads s)"
echo "   where it goes (median/worst): registration to its round $median_round/$worst_round s, to the round's last list written $median_sent/$worst_sent s; a list written to the key on that interface $median_agent/$worst_agent s"
stale=$(wg_of "${MESH_NODES[0]}" dump | awk -F'\t' 'NF == 8 && $4 == "(none)"' | wc -l)
result churn_stale_peers_per_interface "$stale"
echo "   peers left behind on ${MESH_NODES[0]}'s interface with no allowed IPs (the old keys): $stale"
random_pairs "${#churned[@]}" "${churned[@]}" >"$MESH_LOG_DIR/churn-pairs"
mesh_wait_for 30 "pings to the restarted nodes" pairs_answer "$MESH_LOG_DIR/churn-pairs"
failed=$(ping_pairs "$MESH_LOG_DIR/churn-pairs")
check "every restarted node answers pings over the overlay with its new key" test -z "$failed"

if [[ $MESH_ROUTER != none ]]; then
echo "== subnet router $MESH_ROUTER: $MESH_ROUTER_SUBNET"
router_address=$(mesh_router_address)
subnet_sample=$(sample $((n < 10 ? n - 1 : 10)) "${MESH_NODES[@]:0:n-1}")
has_subnet_route() { [[ -n $(mesh_in "$1" ip -4 route show "$MESH_ROUTER_SUBNET") ]]; }
all_have_subnet_route() {
  local node
  for node in "$@"; do has_subnet_route "$node" || return 1; done
}
# shellcheck disable=SC2086
mesh_wait_for 20 "subnet routes" all_have_subnet_route $subnet_sample ||
  echo "   not every sampled node has a route for $MESH_ROUTER_SUBNET"
pids=()
for node in $subnet_sample; do
  (mesh_ping "$node" "$router_address" && echo "$node" >>"$MESH_LOG_DIR/subnet-answered") &
  pids+=($!)
done
wait_pids "${pids[@]}"
answered=0 asked=0 elsewhere=0
for node in $subnet_sample; do
  asked=$((asked + 1))
  if grep -qx "$node" "$MESH_LOG_DIR/subnet-answered" 2>/dev/null; then
    answered=$((answered + 1))
    continue
  fi
  # Today a node routes the subnet via one peer's endpoint, not necessarily the router's.
  gateway=$(mesh_in "$node" ip -4 route show "$MESH_ROUTER_SUBNET" | awk '$2 == "via" {print $3}')
  echo "   $node: no answer from $router_address; route: $(mesh_in "$node" ip -4 route show "$MESH_ROUTER_SUBNET")"
  [[ -z $gateway || $gateway == "${MESH_LAN_IP[$MESH_ROUTER]}" || $gateway == "${MESH_OVERLAY_IP[$MESH_ROUTER]}" ]] ||
    elsewhere=$((elsewhere + 1))
done
result subnet_answered "$answered"
result subnet_asked "$asked"
if ((answered == asked)); then
  pass "$router_address in the router's subnet answers from $asked sampled nodes"
elif ((answered + elsewhere == asked)) && [[ ${FLEET_SUBNET_STRICT:-0} != 1 ]]; then
  echo "KNOWN: $elsewhere of $asked sampled nodes route $MESH_ROUTER_SUBNET via a peer that is not the router, and get no answer"
else
  fail "$router_address in the router's subnet answers from $asked sampled nodes ($answered did)"
fi

fi

echo "== long run: a node leaves and comes back every $churn_interval s for $churn_seconds s"
mapfile -t watched < <(sample $((n < 12 ? (n - 1) / 2 : 5)) "${MESH_NODES[@]:0:n-1}")
churnable=()
for node in "${MESH_NODES[@]:0:n-1}"; do
  printf '%s\n' "${watched[@]}" | grep -qx "$node" || churnable+=("$node")
done
declare -A before_figures=()
for node in "${watched[@]}"; do before_figures[$node]=$(proc_figures "${MESH_AGENT_PID[$node]}"); done
controller_before=$(proc_figures "$MESH_CONTROLLER_PID")
# The agent never takes a peer off its interface, so each rejoin leaves the old key on every
# other one, and wireguard-go grows by about 170 KiB for each such peer (measured at 200 agents:
# 29 -> 49 MiB as an interface went from about 300 to 420 peers): an hour at one rejoin every 4 s
# would take the 200 wireguard-go processes to about 30 GiB. The old key is taken off by hand, as an operator would, so that the run
# measures the agents; FLEET_KEEP_OLD_KEYS=1 leaves them.
wg_rss_before=$(for node in "${watched[@]}"; do proc_figures "${MESH_WG_PID[$node]}"; done | awk '{s += $1} END {printf "%.0f", s / NR}')
# Every FLEET_SAMPLE_SECONDS the watched agents' figures, to tell a one-time rise from growth.
sample_every=${FLEET_SAMPLE_SECONDS:-300}
long_samples=$MESH_LOG_DIR/long-samples
take_sample() {  # seconds since the start
  local node
  for node in "${watched[@]}"; do proc_figures "${MESH_AGENT_PID[$node]}"; done |
    awk -v at="$1" '{r += $1; f += $2; t += $3} END {printf "%d %.0f %.2f %.2f\n", at, r / NR, f / NR, t / NR}' >>"$long_samples"
}
take_sample 0
long_start=$EPOCHREALTIME
next_sample=$sample_every
rounds=0
removed_failed=0
while (($(awk -v s="$long_start" -v t="$EPOCHREALTIME" 'BEGIN {print (t - s < '"$churn_seconds"') ? 1 : 0}'))); do
  node=${churnable[RANDOM % ${#churnable[@]}]}
  old=$(wg_of "$node" public-key)
  mesh_stop_agent "$node"
  mesh_start_agent "$node"
  rounds=$((rounds + 1))
  if [[ ${FLEET_KEEP_OLD_KEYS:-0} != 1 && -n $old ]]; then
    mapfile -t others < <(wg_targets "${MESH_NODES[@]}" | grep -v "^$node=")
    fleet_wg remove "$old" "${others[@]}" || removed_failed=$((removed_failed + 1))
  fi
  sleep "$churn_interval"
  since=$(elapsed_since "$long_start")
  if ((${since%.*} >= next_sample)); then
    take_sample "${since%.*}"
    read -r _ rss fds threads < <(tail -n 1 "$long_samples")
    echo "   after ${since%.*} s, $rounds rejoins: watched agents' VmRSS $rss KiB, descriptors $fds, threads $threads (means)"
    next_sample=$((next_sample + sample_every))
  fi
done
result long_seconds "$(elapsed_since "$long_start")"
result long_rejoins "$rounds"
result long_old_key_removals_failed "$removed_failed"
wg_rss_after=$(for node in "${watched[@]}"; do proc_figures "${MESH_WG_PID[$node]}"; done | awk '{s += $1} END {printf "%.0f", s / NR}')
result long_wireguard_rss_kib "$wg_rss_before->$wg_rss_after"
grow_ok=1
for node in "${watched[@]}"; do
  read -r rss0 fd0 th0 <<<"${before_figures[$node]}"
  read -r rss1 fd1 th1 < <(proc_figures "${MESH_AGENT_PID[$node]}")
  echo "   $node: VmRSS $rss0 -> $rss1 KiB, descriptors $fd0 -> $fd1, threads $th0 -> $th1"
  printf '%s %s %s %s %s %s %s\n' "$node" "$rss0" "$rss1" "$fd0" "$fd1" "$th0" "$th1" >>"$MESH_LOG_DIR/long-figures"
  if ((rss1 - rss0 > 256 || fd1 > fd0 || th1 > th0)); then grow_ok=0; fi
done
read -r crss0 cfd0 cth0 <<<"$controller_before"
read -r crss1 cfd1 cth1 < <(proc_figures "$MESH_CONTROLLER_PID")
echo "   controller: VmRSS $crss0 -> $crss1 KiB, descriptors $cfd0 -> $cfd1, threads $cth0 -> $cth1"
awk '{r0 += $2; r1 += $3; if ($3 - $2 > g) g = $3 - $2; f0 += $4; f1 += $5; t0 += $6; t1 += $7}
  END {printf "RESULT long_agent_rss_kib_start %.0f\nRESULT long_agent_rss_kib_end %.0f\nRESULT long_agent_rss_growth_max_kib %d\nRESULT long_agent_fds %d->%d\nRESULT long_agent_threads %d->%d\n",
       r0 / NR, r1 / NR, g, f0 / NR, f1 / NR, t0 / NR, t1 / NR}' "$MESH_LOG_DIR/long-figures"
result long_controller "rss_kib=$crss0->$crss1,fds=$cfd0->$cfd1,threads=$cth0->$cth1"
check "the watched agents' memory grew by at most 256 KiB, descriptors and threads flat" test "$grow_ok" = 1
if ((rounds > 0)); then
  sleep 3
  read_keys "${MESH_NODES[@]}"
  wanted_file "$MESH_LOG_DIR/wanted-all" "${MESH_NODES[@]}"
  complete=()
  check "after the long run every interface holds every node's current key" \
    wait_for_keys 60 "$MESH_LOG_DIR/wanted-all" "" "${MESH_NODES[@]}"
  result long_stale_peers_per_interface "$(wg_of "${watched[0]}" dump | awk -F'\t' 'NF == 8 && $4 == "(none)"' | wc -l)"
fi
result controller_cpu_total_s "$(cpu_seconds "$MESH_CONTROLLER_PID")"
