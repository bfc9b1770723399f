# A three-node mesh in network namespaces, shared by scripts/demo.sh and the system test.
# Source it, set the variables below, then call the functions. Needs root, iproute2,
# wireguard-go, wireguard-tools and ping.
#
#   MESH_NS_PREFIX   namespace prefix: namespaces ${MESH_NS_PREFIX}ctl, -lan, -a, -b, -c, -h
#   MESH_WG_PREFIX   WireGuard interface prefix: ${MESH_WG_PREFIX}a, b, c (the wireguard-go socket
#                    directory is shared by all namespaces, so names must be unique machine-wide)
#   MESH_LOG_DIR     where the logs of the controller, the agents and wireguard-go go
#   MESH_CLIENT      the client_linux binary
#   MESH_CONTROLLER  the devcontroller binary
#   MESH_TLS_DIR     optional: where mesh_make_certificates put a CA, the controller's certificate
#                    and one client certificate per node; set, the mesh runs over wss:// with
#                    mutual TLS (the agents trust only that CA and show their certificates)
#   MESH_STAMP_CONTROLLER_LOG=1  stamps each controller log line with the time it was read (perl)
#
# A larger mesh (tests/system/fleet_test.sh) sets MESH_NODES, MESH_ROUTER, MESH_ROUTER_SUBNET and
# the two address maps after sourcing; the LAN stays one /24.
#
# Layout: a bridge in namespace "lan" joins the controller and the nodes on 192.0.2.0/24 (a
# documentation range): controller 192.0.2.1, node a 192.0.2.11, b 192.0.2.12, c 192.0.2.13.
# Node c is a subnet router for 192.168.100.0/24, a private range. Behind it, namespace h is a host
# on that subnet, 192.168.100.10, reached from c over a veth pair (lan0 in c, eth0 in h) and
# routing everything back via c's 192.168.100.1. On c that address and the route to the host are
# /32s: a connected /24 would make the agent's own route for the subnet
# (`ip route add 192.168.100.0/24 dev wgc`) a duplicate that `ip` refuses. Each node runs
# wireguard-go with listen port 51820; the controller listens on 192.0.2.1:8080 and names the
# nodes' endpoints, so a gets node-1 and 10.0.0.2, b node-2 and 10.0.0.3, c node-3 and 10.0.0.4.
# Nothing is created outside these namespaces; every process is ended by its PID.

MESH_NODES=(a b c)
MESH_ROUTER=c
MESH_ROUTER_SUBNET=192.168.100.0/24
MESH_SUBNET_HOST_IP=192.168.100.10  # the host behind the router, in namespace h
MESH_CONTROLLER_ADDRESS=192.0.2.1:8080
MESH_WG_PORT=51820
declare -A MESH_LAN_IP=([ctl]=192.0.2.1 [a]=192.0.2.11 [b]=192.0.2.12 [c]=192.0.2.13)
declare -A MESH_OVERLAY_IP=([a]=10.0.0.2 [b]=10.0.0.3 [c]=10.0.0.4)
declare -A MESH_AGENT_PID=()
declare -A MESH_WG_PID=()
MESH_CONTROLLER_PID=

mesh_router_address() { echo "${MESH_ROUTER_SUBNET%.*/*}.1"; }  # 192.168.100.1
mesh_ns() { echo "${MESH_NS_PREFIX}$1"; }
mesh_wg() { echo "${MESH_WG_PREFIX}$1"; }
# Runs a command in the node's namespace. Not for background processes: `mesh_in ... &` forks a
# subshell, and $! would not be the program's PID; those use `ip netns exec` directly, which execs.
mesh_in() {  # node command...
  local ns
  ns=$(mesh_ns "$1")
  shift
  ip netns exec "$ns" "$@"
}
mesh_agent_log() { echo "$MESH_LOG_DIR/agent-$1.log"; }
mesh_controller_log() { echo "$MESH_LOG_DIR/controller.log"; }

mesh_log() { printf '[mesh] %s\n' "$*"; }

# Polls a command until it succeeds; fails after the given number of seconds.
mesh_wait_for() {  # seconds description command...
  local seconds=$1 description=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if ((SECONDS >= deadline)); then
      mesh_log "timed out after ${seconds}s waiting for: $description"
      return 1
    fi
    sleep 0.2
  done
}

mesh_create_network() {
  local lan
  lan=$(mesh_ns lan)
  ip netns add "$lan"
  ip -n "$lan" link add br0 type bridge
  ip -n "$lan" link set br0 up
  ip -n "$lan" link set lo up
  local host ns
  for host in ctl "${MESH_NODES[@]}"; do
    ns=$(mesh_ns "$host")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # Both ends are made in the lan namespace; one is moved into the host's namespace.
    ip -n "$lan" link add "v-$host" type veth peer name eth0 netns "$ns"
    ip -n "$lan" link set "v-$host" master br0 up
    ip -n "$ns" addr add "${MESH_LAN_IP[$host]}/24" dev eth0
    ip -n "$ns" link set eth0 up
  done
  ns=$(mesh_ns "$MESH_ROUTER")
  local behind
  behind=$(mesh_ns h)
  ip netns add "$behind"
  ip -n "$behind" link set lo up
  ip -n "$ns" link add lan0 type veth peer name eth0 netns "$behind"
  ip -n "$ns" addr add "$(mesh_router_address)/32" dev lan0
  ip -n "$ns" link set lan0 up
  ip -n "$ns" route add "$MESH_SUBNET_HOST_IP/32" dev lan0
  ip -n "$behind" addr add "$MESH_SUBNET_HOST_IP/${MESH_ROUTER_SUBNET#*/}" dev eth0
  ip -n "$behind" link set eth0 up
  ip -n "$behind" route add default via "$(mesh_router_address)"
}

# wireguard-go in each node's namespace, with the fixed listen port that the controller
# announces. The agent finds the interface there and only keys it, so the link is brought up here.
# All are started first and then waited for, so that a large mesh does not wait for each in turn.
mesh_start_wireguard() {
  local node wg
  for node in "${MESH_NODES[@]}"; do
    wg=$(mesh_wg "$node")
    LOG_LEVEL=error WG_PROCESS_FOREGROUND=1 ip netns exec "$(mesh_ns "$node")" \
      wireguard-go -f "$wg" >>"$MESH_LOG_DIR/wireguard-$node.log" 2>&1 &
    MESH_WG_PID[$node]=$!
  done
  for node in "${MESH_NODES[@]}"; do
    wg=$(mesh_wg "$node")
    mesh_wait_for 20 "wireguard-go $wg" mesh_wireguard_ready "$node" || return 1
    mesh_in "$node" wg set "$wg" listen-port "$MESH_WG_PORT"
    mesh_in "$node" ip link set "$wg" up
  done
}

# Our wireguard-go runs and its interface is in the node's namespace.
mesh_wireguard_ready() {  # node
  kill -0 "${MESH_WG_PID[$1]}" 2>/dev/null && mesh_in "$1" ip link show "$(mesh_wg "$1")" >/dev/null 2>&1 &&
    mesh_in "$1" wg show "$(mesh_wg "$1")" >/dev/null 2>&1
}

# A private CA made with the `openssl` command, a certificate for the controller's address and one
# client certificate per node (common name: the node's name), all valid for a day. Keys are 0600.
mesh_make_certificates() {  # directory
  local dir=$1 node
  mkdir -p "$dir"
  (
    umask 077
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj "/CN=Mesh demo CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
    mesh_issue_certificate "$dir" controller "/CN=mesh controller" \
      "subjectAltName=IP:${MESH_CONTROLLER_ADDRESS%:*}"
    for node in "${MESH_NODES[@]}"; do
      mesh_issue_certificate "$dir" "$node" "/CN=$node" "extendedKeyUsage=clientAuth"
    done
  )
}

mesh_issue_certificate() {  # directory name subject extension
  local dir=$1 name=$2
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "$3" \
    -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 1 -extfile <(printf '%s\n' "$4" "basicConstraints=CA:FALSE") \
    -out "$dir/$name.pem" 2>/dev/null
  rm -f "$dir/$name.csr"
}

# How the agents name the controller: wss:// when the mesh runs over TLS.
mesh_controller_url() {
  if [[ -n ${MESH_TLS_DIR:-} ]]; then echo "wss://$MESH_CONTROLLER_ADDRESS"; else echo "$MESH_CONTROLLER_ADDRESS"; fi
}

mesh_start_controller() {
  local args=(--listen "$MESH_CONTROLLER_ADDRESS") node
  if [[ -n ${MESH_TLS_DIR:-} ]]; then
    args+=(--tls-cert "$MESH_TLS_DIR/controller.pem" --tls-key "$MESH_TLS_DIR/controller.key"
      --client-ca "$MESH_TLS_DIR/ca.pem")
  fi
  for node in "${MESH_NODES[@]}"; do
    args+=(--endpoint "$node=${MESH_LAN_IP[$node]}:$MESH_WG_PORT")
  done
  : >>"$(mesh_controller_log)"
  # A restarted controller appends to the log: only a line after this point says it listens.
  local before
  before=$(wc -l <"$(mesh_controller_log)")
  if [[ ${MESH_STAMP_CONTROLLER_LOG:-0} == 1 ]]; then
    # Each line prefixed with the wall clock in seconds and milliseconds when it was read: the
    # log's own stamps have whole seconds only. $! is still the controller's PID.
    ip netns exec "$(mesh_ns ctl)" "$MESH_CONTROLLER" "${args[@]}" \
      > >(perl -MTime::HiRes=time -ne '$| = 1; printf "%.3f %s", time, $_' >>"$(mesh_controller_log)") 2>&1 &
  else
    ip netns exec "$(mesh_ns ctl)" "$MESH_CONTROLLER" "${args[@]}" >>"$(mesh_controller_log)" 2>&1 &
  fi
  MESH_CONTROLLER_PID=$!
  mesh_wait_for 20 "the controller listening" mesh_controller_listening_since "$before"
}
mesh_controller_listening_since() {  # line count
  tail -n +$(($1 + 1)) "$(mesh_controller_log)" | grep -q "Development controller listening"
}

mesh_stop_controller() {
  if [[ -n $MESH_CONTROLLER_PID ]]; then
    kill -TERM "$MESH_CONTROLLER_PID" 2>/dev/null || true
    wait "$MESH_CONTROLLER_PID" 2>/dev/null || true
    MESH_CONTROLLER_PID=
  fi
}

mesh_start_agent() {  # node
  local node=$1
  local args=(-controller "$(mesh_controller_url)" -name "$node" -interface "$(mesh_wg "$node")")
  if [[ $node == "$MESH_ROUTER" ]]; then
    args+=(-subnet-router -subnets "$MESH_ROUTER_SUBNET")
  fi
  local tls=()
  if [[ -n ${MESH_TLS_DIR:-} ]]; then
    tls=("MESH_CONTROLLER_CA=$MESH_TLS_DIR/ca.pem" "MESH_CONTROLLER_CERT=$MESH_TLS_DIR/$node.pem"
      "MESH_CONTROLLER_KEY=$MESH_TLS_DIR/$node.key")
  fi
  : >>"$(mesh_agent_log "$node")"
  # `env` execs the agent, so $! stays its PID. The router's subnet is a documentation range,
  # outside the private ranges that nodes accept routes to by default: the nodes allow it beside
  # the overlay.
  ip netns exec "$(mesh_ns "$node")" env "${tls[@]}" \
    MESH_ALLOWED_ROUTES="10.0.0.0/8,$MESH_ROUTER_SUBNET" "$MESH_CLIENT" "${args[@]}" \
    >>"$(mesh_agent_log "$node")" 2>&1 &
  MESH_AGENT_PID[$node]=$!
}

mesh_stop_agent() {  # node
  local pid=${MESH_AGENT_PID[$1]:-}
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    MESH_AGENT_PID[$1]=
  fi
}

mesh_start_agents() {
  local node
  for node in "${MESH_NODES[@]}"; do mesh_start_agent "$node"; done
}

# How many peers the node's interface has, and how many of them with an endpoint.
mesh_peer_count() { mesh_in "$1" wg show "$(mesh_wg "$1")" peers | grep -c . || true; }
mesh_endpoint_count() {
  mesh_in "$1" wg show "$(mesh_wg "$1")" endpoints | awk '$2 != "(none)"' | grep -c . || true
}
mesh_has_all_peers() {
  local node want=$((${#MESH_NODES[@]} - 1))
  for node in "${MESH_NODES[@]}"; do
    [[ $(mesh_endpoint_count "$node") -ge $want ]] || return 1
    mesh_in "$node" ip -4 addr show dev "$(mesh_wg "$node")" | grep -q "inet ${MESH_OVERLAY_IP[$node]}/24" ||
      return 1
  done
}

mesh_ping() {  # from-node to-address
  mesh_in "$1" ping -c 2 -i 0.3 -w 6 -q "$2" >/dev/null 2>&1
}

# Pings every node from every other over the overlay and prints a table; fails when one fails.
mesh_ping_table() {
  local from to failed=0 header="from\\to"
  printf '%-8s' "$header"
  for to in "${MESH_NODES[@]}"; do printf '%-14s' "$to ${MESH_OVERLAY_IP[$to]}"; done
  printf '\n'
  for from in "${MESH_NODES[@]}"; do
    printf '%-8s' "$from"
    for to in "${MESH_NODES[@]}"; do
      if [[ $from == "$to" ]]; then
        printf '%-14s' "-"
      elif mesh_ping "$from" "${MESH_OVERLAY_IP[$to]}"; then
        printf '%-14s' "ok"
      else
        printf '%-14s' "FAIL"
        failed=1
      fi
    done
    printf '\n'
  done
  return "$failed"
}

# Every node but the router has a route to the router's subnet.
mesh_subnet_routed() {
  local node
  for node in "${MESH_NODES[@]}"; do
    [[ $node == "$MESH_ROUTER" ]] && continue
    [[ -n $(mesh_in "$node" ip -4 route show "$MESH_ROUTER_SUBNET") ]] || return 1
  done
}

# Pings the host behind the router from every other node, through their routes to the router's
# subnet, and prints one line per node with the route it used; fails when one fails.
mesh_subnet_ping_table() {
  local node failed=0 route
  for node in "${MESH_NODES[@]}"; do
    [[ $node == "$MESH_ROUTER" ]] && continue
    route=$(mesh_in "$node" ip -4 route show "$MESH_ROUTER_SUBNET" | tr -s ' \n' ' ' | sed 's/ $//')
    if mesh_ping "$node" "$MESH_SUBNET_HOST_IP"; then
      printf '%-8s %-16s ok    (route: %s)\n' "$node" "$MESH_SUBNET_HOST_IP" "${route:-none}"
    else
      printf '%-8s %-16s FAIL  (route: %s)\n' "$node" "$MESH_SUBNET_HOST_IP" "${route:-none}"
      failed=1
    fi
  done
  return "$failed"
}

# Everything this library started or created, in reverse order. Safe to call more than once and
# after a partial set-up.
# Every process is signalled first and waited for afterwards, so that a large mesh stops in the
# time of one process rather than of all of them in turn.
mesh_cleanup() {
  local node pid
  for node in "${MESH_NODES[@]}"; do
    pid=${MESH_AGENT_PID[$node]:-}
    [[ -z $pid ]] || kill -TERM "$pid" 2>/dev/null || true
  done
  for node in "${MESH_NODES[@]}"; do mesh_stop_agent "$node"; done
  mesh_stop_controller
  for node in "${MESH_NODES[@]}"; do
    pid=${MESH_WG_PID[$node]:-}
    [[ -z $pid ]] || kill -TERM "$pid" 2>/dev/null || true
  done
  for node in "${MESH_NODES[@]}"; do
    pid=${MESH_WG_PID[$node]:-}
    if [[ -n $pid ]]; then
      wait "$pid" 2>/dev/null || true
      MESH_WG_PID[$node]=
    fi
  done
  local host
  for host in "${MESH_NODES[@]}" h ctl lan; do
    ip netns del "$(mesh_ns "$host")" 2>/dev/null || true
  done
}

# Leftovers of an earlier run that was killed without its clean-up: its namespaces, and sockets of
# our interface names that no wireguard-go answers any more.
mesh_remove_leftovers() {
  local host node wg
  for host in "${MESH_NODES[@]}" h ctl lan; do
    if ip netns list | grep -qw "^$(mesh_ns "$host")"; then
      mesh_log "removing namespace $(mesh_ns "$host") left by an earlier run"
      ip netns pids "$(mesh_ns "$host")" | xargs -r kill -TERM 2>/dev/null || true
      sleep 0.5
      ip netns del "$(mesh_ns "$host")" 2>/dev/null || true
    fi
  done
  for node in "${MESH_NODES[@]}"; do
    wg=$(mesh_wg "$node")
    if [[ -S /var/run/wireguard/$wg.sock ]] && ! wg show "$wg" >/dev/null 2>&1; then
      rm -f "/var/run/wireguard/$wg.sock"
    fi
  done
}
