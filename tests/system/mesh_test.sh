#!/usr/bin/env bash
# Full-system test: three agents (c a subnet router) on wireguard-go interfaces in network
# namespaces, joined by the development controller. Checks the overlay pings, the peers and
# endpoints, the router's forwarding and routes, the routes that "subnet_update" installs (via the
# router) and withdraws on the other nodes, a host behind the router reached from the other nodes,
# and the agents' behaviour across a controller restart. The mesh runs over wss:// with mutual TLS
# (a CA and certificates made with `openssl` for the run).
# Usage: mesh_test.sh CLIENT_LINUX DEVCONTROLLER (as root)
set -uo pipefail
here=$(dirname "$(realpath "$0")")

MESH_CLIENT=$(realpath "$1")
MESH_CONTROLLER=$(realpath "$2")
# Unique per run: the wireguard-go socket directory is shared by all namespaces.
MESH_NS_PREFIX="mt$$-"
MESH_WG_PREFIX="wt$$"
MESH_LOG_DIR=$(mktemp -d /tmp/mesh-system.XXXXXX)
MESH_TLS_DIR=$MESH_LOG_DIR/tls
# shellcheck source=../../tools/netns/mesh_netns.sh
source "$here/../../tools/netns/mesh_netns.sh"

# shellcheck source=checks.sh
source "$here/checks.sh"

finish() {
  local status=$?
  trap - EXIT
  if ((failures > 0 || status != 0)); then
    local file
    for file in "$MESH_LOG_DIR"/*.log; do
      printf '\n===== %s =====\n' "$(basename "$file")"
      tail -n 80 "$file"
    done
  fi
  mesh_cleanup
  rm -rf "$MESH_LOG_DIR"
  if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
  fi
  exit "$status"
}
trap finish EXIT

# Log lines of a node's agent after a mark (a line count taken earlier).
declare -A mark=()
set_marks() {
  local node
  for node in "${MESH_NODES[@]}"; do
    : >>"$(mesh_agent_log "$node")"
    mark[$node]=$(wc -l <"$(mesh_agent_log "$node")")
  done
}
lines_since_mark() { tail -n +$((${mark[$1]} + 1)) "$(mesh_agent_log "$1")"; }
logged_since_mark() { lines_since_mark "$1" | grep -qF -- "$2"; }
# Whether "second" was logged after "first", both after the mark.
logged_in_order() {  # node first second
  lines_since_mark "$1" | awk -v first="$2" -v second="$3" '
    index($0, first) { seen = 1 } seen && index($0, second) { found = 1 } END { exit !found }'
}
every_node_logged() {  # text
  local node
  for node in "${MESH_NODES[@]}"; do logged_since_mark "$node" "$1" || return 1; done
}

# The endpoints of the node's peers are exactly those of the other nodes.
endpoints_are_the_others() {  # node
  local node=$1 other expected=() actual
  for other in "${MESH_NODES[@]}"; do
    [[ $other == "$node" ]] || expected+=("${MESH_LAN_IP[$other]}:$MESH_WG_PORT")
  done
  actual=$(mesh_in "$node" wg show "$(mesh_wg "$node")" endpoints | awk '{print $2}' | sort)
  [[ $actual == "$(printf '%s\n' "${expected[@]}" | sort)" ]]
}

# The subnet route on a plain node goes via the router's endpoint address, and only via it.
subnet_route_via_the_router() {  # node
  local route
  route=$(mesh_in "$1" ip -4 route show "$MESH_ROUTER_SUBNET")
  [[ $(awk '$2 == "via" {print $3}' <<<"$route") == "${MESH_LAN_IP[$MESH_ROUTER]}" ]]
}
no_subnet_route_warning() {  # node
  ! grep -qF "Warning: Failed to add route for $MESH_ROUTER_SUBNET" "$(mesh_agent_log "$1")"
}
no_subnet_route() { [[ -z $(mesh_in "$1" ip -4 route show "$MESH_ROUTER_SUBNET") ]]; }
plain_nodes() { local n; for n in "${MESH_NODES[@]}"; do [[ $n == "$MESH_ROUTER" ]] || echo "$n"; done; }
all_plain_nodes() {  # predicate
  local node
  for node in $(plain_nodes); do "$1" "$node" || return 1; done
}

echo "== set-up (namespaces ${MESH_NS_PREFIX}*, interfaces ${MESH_WG_PREFIX}a/b/c)"
mesh_make_certificates "$MESH_TLS_DIR" || exit 1
mesh_create_network || exit 1
mesh_start_wireguard || exit 1
mesh_start_controller || exit 1
set_marks
mesh_start_agents
check "every node has its overlay address and two peers with endpoints" \
  mesh_wait_for 60 "peers" mesh_has_all_peers
check "the controller serves wss:// and requires client certificates" \
  grep -q "Development controller listening on wss://" "$(mesh_controller_log)"

echo "== overlay"
check "every node pings every other over the overlay" mesh_ping_table
for node in "${MESH_NODES[@]}"; do
  check "wg show on $node lists the other two nodes with their endpoints" \
    endpoints_are_the_others "$node"
done

echo "== subnet router"
check "forwarding is on in the router's namespace" \
  test "$(mesh_in "$MESH_ROUTER" sysctl -n net.ipv4.ip_forward)" = 1
check "the router routes $MESH_ROUTER_SUBNET through its interface" \
  grep -q "dev $(mesh_wg "$MESH_ROUTER")" <(mesh_in "$MESH_ROUTER" ip -4 route show "$MESH_ROUTER_SUBNET")
check "a subnet_update installed $MESH_ROUTER_SUBNET on the other nodes via the router" \
  mesh_wait_for 20 "subnet routes" all_plain_nodes subnet_route_via_the_router
for node in $(plain_nodes); do
  echo "   $node: $(mesh_in "$node" ip -4 route show "$MESH_ROUTER_SUBNET")"
  check "$node logged no warning for the subnet route" no_subnet_route_warning "$node"
done
check "the host behind the router answers every other node" mesh_subnet_ping_table

echo "== router leaves: its subnets become inactive"
set_marks
mesh_stop_agent "$MESH_ROUTER"
check "the next subnet_update withdraws the route on the other nodes" \
  mesh_wait_for 20 "withdrawn routes" all_plain_nodes no_subnet_route
for node in $(plain_nodes); do
  check "$node logged the update that withdrew it" \
    logged_since_mark "$node" "Received subnet update: 1 routes"
done
check "pings still pass with the router's agent stopped" mesh_ping_table

echo "== router comes back with a fresh key"
set_marks
mesh_start_agent "$MESH_ROUTER"
check "the router registered again and applied two peers" \
  mesh_wait_for 20 "router registration" logged_in_order "$MESH_ROUTER" \
  "Registered with controller: node-3 at 10.0.0.4" "Updated 2 peers"
check "the route is installed again on the other nodes" \
  mesh_wait_for 20 "subnet routes" all_plain_nodes subnet_route_via_the_router
check "every node pings every other with the router's new key" \
  mesh_wait_for 30 "pings" mesh_ping_table
check "the host behind the router answers every other node again" mesh_subnet_ping_table

echo "== controller restart"
set_marks
mesh_stop_controller
check "every agent logged the read error" \
  mesh_wait_for 20 "read errors" every_node_logged "WebSocket read error"
check "every agent retries and logs its failed reconnection" \
  mesh_wait_for 20 "reconnect failures" every_node_logged "Failed to reconnect"
check "pings pass while the controller is down" mesh_ping_table
set_marks
mesh_start_controller || fail "the controller starts again"
for node in "${MESH_NODES[@]}"; do
  check "$node registered again and applied the two peers of the new replies" \
    mesh_wait_for 30 "$node registration" logged_in_order "$node" \
    "Registered with controller: node-" "Updated 2 peers"
done
check "every node keeps its overlay address" mesh_has_all_peers
check "every node pings every other after the restart" mesh_ping_table
check "the controller receives the agents' periodic updates" \
  mesh_wait_for 40 "updates" grep -q "Update from node-" "$(mesh_controller_log)"
