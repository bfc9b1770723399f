#!/bin/sh
# Runs in the test guest: the agent (client_linux) against the controller on the host, which the
# guest reaches at 10.0.2.2 on the port written in /test/controller-port. The host test scripts
# the controller and reads this console as it arrives. Three steps, each announced and reported
# on marker lines:
#   1. an agent creates, keys and addresses the kernel interface wgk0 and applies a peer;
#   2. an agent meets wgk1, a dummy interface of the name it was given;
#   3. two agents, each in a network namespace of its own joined by a veth pair, configure wgk2
#      and wgk3; the guest prints their listen ports, waits until the controller gave each the
#      other as a peer, and pings across the tunnel;
#   4. an agent on wgk2 again (ns1) is given an overlay address and a route that the address
#      space rule refuses, then a valid route and a valid address; the guest prints the marked
#      routes and the addresses once the valid address is configured.
# Output blocks sit between "MESH-BEGIN <name>" and "MESH-END <name>" lines.

# The shell runs its own applets before it looks at PATH, so the real `ip` is named by its path.
# The agent finds it through PATH, where /usr/sbin comes before /bin.
ip=/usr/sbin/ip
port=$(cat /test/controller-port)
step_timeout=90

modprobe wireguard && modprobe dummy && modprobe veth || exit 1

# wait_for_text FILE PATTERN: true once grep finds PATTERN in FILE, false after step_timeout.
wait_for_text() {
  tries=$((step_timeout * 5))
  while ! grep -q "$2" "$1" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.2
  done
}

# block NAME COMMAND...: the command's output between marker lines.
block() {
  name=$1
  shift
  echo "MESH-BEGIN $name"
  "$@" 2>&1
  echo "MESH-END $name"
}

# dump_without_key INTERFACE [NAMESPACE]: the dump without the private key, which is the first
# field of its first line.
dump_without_key() {
  if [ -n "${2:-}" ]; then
    $ip netns exec "$2" wg show "$1" dump
  else
    wg show "$1" dump
  fi | awk -F '\t' -v OFS='\t' 'NR == 1 { $1 = "(hidden)" } { print }'
}

stop_agent() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# Step 1: no interface of that name yet.
echo "MESH-STEP create"
client_linux -controller "10.0.2.2:$port" -name vm-create -interface wgk0 2>/tmp/create.log &
agent=$!
wait_for_text /tmp/create.log 'WireGuard interface wgk0 configured\|Failed to setup WireGuard' ||
  echo "MESH-TIMEOUT create"
echo "MESH-DERIVED-PUBLIC-KEY $(wg show wgk0 private-key | wg pubkey)"
block create-dump dump_without_key wgk0
block create-addr $ip addr show wgk0
stop_agent "$agent"
block create-log cat /tmp/create.log

# Step 2: the name belongs to an interface that is not a WireGuard one.
echo "MESH-STEP dummy"
$ip link add wgk1 type dummy || exit 1
client_linux -controller "10.0.2.2:$port" -name vm-dummy -interface wgk1 2>/tmp/dummy.log &
agent=$!
wait_for_text /tmp/dummy.log 'WireGuard interface wgk1 configured\|Failed to setup WireGuard' ||
  echo "MESH-TIMEOUT dummy"
block dummy-link $ip -d link show wgk1
stop_agent "$agent"
block dummy-log cat /tmp/dummy.log

# Step 3: two nodes. ns1 and ns2 share a veth pair (192.0.2.1 and 192.0.2.2) that carries the
# tunnel; each also has a veth pair to the guest's own namespace, where a relay passes its
# control connection on to the host.
echo "MESH-STEP pair"
$ip netns add ns1 && $ip netns add ns2 || exit 1
$ip link add v12 netns ns1 type veth peer name v21 netns ns2 || exit 1
$ip link add r1 type veth peer name n1 netns ns1 || exit 1
$ip link add r2 type veth peer name n2 netns ns2 || exit 1
$ip addr add 198.51.100.1/30 dev r1 && $ip link set r1 up || exit 1
$ip addr add 198.51.100.5/30 dev r2 && $ip link set r2 up || exit 1
for ns in 1 2; do
  $ip -n ns$ns link set lo up || exit 1
done
$ip -n ns1 addr add 192.0.2.1/24 dev v12 && $ip -n ns1 link set v12 up || exit 1
$ip -n ns2 addr add 192.0.2.2/24 dev v21 && $ip -n ns2 link set v21 up || exit 1
$ip -n ns1 addr add 198.51.100.2/30 dev n1 && $ip -n ns1 link set n1 up || exit 1
$ip -n ns2 addr add 198.51.100.6/30 dev n2 && $ip -n ns2 link set n2 up || exit 1

printf '#!/bin/sh\nexec nc 10.0.2.2 %s\n' "$port" >/tmp/relay
chmod 755 /tmp/relay
nc -ll -p "$port" -e /tmp/relay &
relay=$!

$ip netns exec ns1 client_linux -controller "198.51.100.1:$port" -name vm-ns1 -interface wgk2 \
  2>/tmp/ns1.log &
agent1=$!
$ip netns exec ns2 client_linux -controller "198.51.100.5:$port" -name vm-ns2 -interface wgk3 \
  2>/tmp/ns2.log &
agent2=$!
wait_for_text /tmp/ns1.log 'WireGuard interface wgk2 configured' || echo "MESH-TIMEOUT ns1"
wait_for_text /tmp/ns2.log 'WireGuard interface wgk3 configured' || echo "MESH-TIMEOUT ns2"
echo "MESH-PORT ns1 $($ip netns exec ns1 wg show wgk2 listen-port)"
echo "MESH-PORT ns2 $($ip netns exec ns2 wg show wgk3 listen-port)"

# The controller now names each node to the other; ping once both have their peer's endpoint.
tries=$((step_timeout * 2))
until $ip netns exec ns1 wg show wgk2 endpoints | grep -q '192\.0\.2\.2:' &&
  $ip netns exec ns2 wg show wgk3 endpoints | grep -q '192\.0\.2\.1:'; do
  tries=$((tries - 1))
  if [ "$tries" -le 0 ]; then
    echo "MESH-TIMEOUT peers"
    break
  fi
  sleep 0.5
done
echo "MESH-BEGIN ping"
$ip netns exec ns1 ping -c 3 -W 2 10.0.0.2 2>&1
status=$?
echo "MESH-END ping"
echo "MESH-PING $status"
block ns1-dump dump_without_key wgk2 ns1
block ns2-dump dump_without_key wgk3 ns2
stop_agent "$agent1"
stop_agent "$agent2"
block ns1-log cat /tmp/ns1.log
block ns2-log cat /tmp/ns2.log

# Step 4: the address space rule on the kernel backend, in ns1, where wgk2 keeps its peer.
echo "MESH-STEP bounds"
$ip netns exec ns1 client_linux -controller "198.51.100.1:$port" -name vm-bounds -interface wgk2 \
  2>/tmp/bounds.log &
agent=$!
wait_for_text /tmp/bounds.log 'WireGuard interface wgk2 configured' || echo "MESH-TIMEOUT bounds"
block bounds-routes $ip -n ns1 route show proto 109
block bounds-addr $ip -n ns1 -4 addr show wgk2
stop_agent "$agent"
stop_agent "$relay"
block bounds-log cat /tmp/bounds.log
echo "MESH-STEP done"
exit 0
