#!/usr/bin/env bash
# A three-node mesh on this machine, in network namespaces: installs what is missing, builds the
# agent and the development controller, makes a private CA, a certificate for the controller and
# one client certificate per node with `openssl`, starts a controller serving wss:// with mutual
# TLS and three agents (node c is a subnet router for 192.168.100.0/24, with a host on it), shows
# their logs, waits until every node has its peers, pings every node from every other over the
# overlay and the host behind c from a and b, and takes everything down again. Run as root:
#
#   bash scripts/demo.sh
#
# MESH_DEMO_BUILD=DIR uses an existing build directory instead of building build/release.
# Nothing outside the namespaces mesh-ctl, mesh-lan, mesh-a, mesh-b, mesh-c and mesh-h is changed,
# apart from the wireguard-go sockets wga, wgb and wgc in /var/run/wireguard while it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if ((EUID != 0)); then
  echo "demo.sh: run as root (it creates network namespaces)" >&2
  exit 1
fi

if [[ -n ${MESH_DEMO_BUILD:-} ]]; then
  build=$(realpath "$MESH_DEMO_BUILD")
else
  bash scripts/install-deps.sh demo
  build=$root/build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESH_TESTS=OFF -DMESH_BENCH=OFF \
    >/dev/null
  cmake --build "$build" --target client_linux devcontroller
fi

MESH_NS_PREFIX=mesh-
MESH_WG_PREFIX=wg
MESH_LOG_DIR=$(mktemp -d /tmp/mesh-demo.XXXXXX)
MESH_CLIENT=$build/cmd/client_linux/client_linux
MESH_CONTROLLER=$build/tools/devcontroller/devcontroller
MESH_TLS_DIR=$MESH_LOG_DIR/tls
# shellcheck source=../tools/netns/mesh_netns.sh
source "$root/tools/netns/mesh_netns.sh"

tail_pids=()
show_log() {  # label file pid-to-follow
  tail -n +1 -F --pid="$3" "$2" 2>/dev/null | sed -u "s/^/[$1] /" &
  tail_pids+=($!)
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  mesh_log "cleaning up"
  mesh_cleanup
  local pid
  for pid in "${tail_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$MESH_LOG_DIR"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mesh_remove_leftovers
mesh_log "creating namespaces ${MESH_NS_PREFIX}{ctl,lan,a,b,c} on 192.0.2.0/24, ${MESH_NS_PREFIX}h behind c"
mesh_create_network
mesh_log "starting wireguard-go: wga, wgb, wgc (listen port $MESH_WG_PORT)"
mesh_start_wireguard
mesh_log "making a private CA, the controller's certificate and the nodes' client certificates" \
  "with openssl in $MESH_TLS_DIR"
mesh_make_certificates "$MESH_TLS_DIR"
mesh_log "starting the controller on $(mesh_controller_url) (TLS, client certificates required)"
mesh_start_controller
show_log controller "$(mesh_controller_log)" "$MESH_CONTROLLER_PID"
mesh_log "starting the agents (c routes $MESH_ROUTER_SUBNET)"
mesh_start_agents
for node in "${MESH_NODES[@]}"; do
  show_log "$node" "$(mesh_agent_log "$node")" "${MESH_AGENT_PID[$node]}"
done

mesh_wait_for 60 "every node with its address and two peers" mesh_has_all_peers
sleep 1  # lets the last log lines through before the table
echo
for node in "${MESH_NODES[@]}"; do
  echo "--- wg show $(mesh_wg "$node") (node $node, ${MESH_OVERLAY_IP[$node]})"
  mesh_in "$node" wg show "$(mesh_wg "$node")" | grep -E 'peer|endpoint|allowed ips' || true
done
echo
echo "--- overlay pings"
status=0
mesh_ping_table || status=1
echo
# Each agent routes an announced subnet via the endpoint address of the peer that advertises it.
# The route's first refresh may still be under way; give it a moment before the pings.
mesh_wait_for 20 "routes to $MESH_ROUTER_SUBNET" mesh_subnet_routed || true
echo "--- pings to the host $MESH_SUBNET_HOST_IP behind the router $MESH_ROUTER"
mesh_subnet_ping_table || status=1
for node in "${MESH_NODES[@]}"; do
  echo "--- routes to $MESH_ROUTER_SUBNET on node $node:" \
    "$(mesh_in "$node" ip route show "$MESH_ROUTER_SUBNET" | tr '\n' ' ')"
done
echo "--- forwarding on the router: $(mesh_in "$MESH_ROUTER" sysctl -n net.ipv4.ip_forward)"
echo
if ((status == 0)); then
  mesh_log "every node reaches every other node, and the host behind the router"
else
  mesh_log "some pings failed"
fi
exit "$status"
