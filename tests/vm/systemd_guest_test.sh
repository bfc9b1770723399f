#!/usr/bin/env bash
# The agent deployed the way operators do, on a Debian 12 guest with systemd (scripts/vm/
# prepare-debian.sh): the package built by CPack from this build, installed with dpkg -i,
# /etc/default/meshagent, the hardened unit, the kernel's WireGuard loaded on demand; beside a
# second node on this side, an agent on a wireguard-go interface, both registered with the
# development controller. The control connection is wss:// with mutual TLS: a private CA, the
# controller's certificate and one client certificate per node are made for the run with `openssl`
# (tools/netns/mesh_netns.sh); the guest trusts the CA through MESH_CONTROLLER_CA in
# /etc/default/meshagent and shows its certificate through MESH_CONTROLLER_CERT/_KEY.
#
# Everything runs in a network namespace made here: the controller (192.0.2.1:8080), the node
# "host" on wireguard-go, and qemu, whose tap card is the guest's eth0 (192.0.2.2). The guest runs
# tests/vm/systemd-guest.sh from a second disk and reports its checks on the serial console; this
# script prints them, answers the guest's requests (a ping from the host's node, a controller
# restart, a controller frozen and replaced) and fails when any check failed.
#
# Usage: systemd_guest_test.sh CLIENT_LINUX DEVCONTROLLER BUILD_DIR (as root)
set -uo pipefail
here=$(dirname "$(realpath "$0")")
client=$(realpath "$1")
controller=$(realpath "$2")
build=$(realpath "$3")

ns=msd$$
wg=wgmsd$$  # the wireguard-go socket directory is shared by all namespaces: unique per run
tap=tapmsd
controller_address=192.0.2.1:8080
controller_url=wss://$controller_address
guest_address=192.0.2.2
router_subnet=198.51.100.0/24
work=$(mktemp -d /var/tmp/systemd-guest.XXXXXX)
started=$(date +%s)

failures=0
checks=0
pids=()
controller_pid=
qemu_pid=

say() { printf '[%3ds] %s\n' "$(($(date +%s) - started))" "$*"; }
result() {  # PASS|FAIL text
  checks=$((checks + 1))
  [[ $1 == PASS ]] || failures=$((failures + 1))
  say "$1: $2"
}

stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

finish() {
  local status=$?
  trap - EXIT
  [[ -z $qemu_pid ]] || { kill -KILL "$qemu_pid" 2>/dev/null; wait "$qemu_pid" 2>/dev/null; }
  [[ -z $controller_pid ]] || { kill -CONT "$controller_pid" 2>/dev/null; stop_pid "$controller_pid"; }
  local pid
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  ip netns del "$ns" 2>/dev/null || true
  if ((failures > 0 || status != 0)); then
    local file
    for file in "$work"/*.log; do
      printf '\n===== %s =====\n' "$(basename "$file")"
      tail -n 60 "$file"
    done
  fi
  rm -rf "$work"
  if ((failures > 0)); then
    say "$failures of $checks check(s) failed"
    exit 1
  fi
  exit "$status"
}
trap finish EXIT

die() {
  say "FAIL: $*"
  failures=$((failures + 1))
  exit 1
}

# Polls a command until it succeeds; false after the given number of seconds.
wait_for() {  # seconds command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.25
  done
}

# A cold cache downloads Debian's packages, so this runs before anything else.
guest=$(bash "$here/../../scripts/vm/prepare-debian.sh") || die "the guest image could not be prepared"
say "guest image: $guest (kernel $(cat "$guest/kernel-version"))"

# The package of this build, and the same package under a higher version for the upgrade.
disk=$work/disk
mkdir -p "$disk"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  die "cpack failed"
debs=("$work"/cpack/meshagent_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || die "expected one package, got: ${debs[*]}"
cp "${debs[0]}" "$disk/"
old_version=$(dpkg-deb --field "${debs[0]}" Version)
new_version=$old_version+upgrade1
dpkg-deb -R "${debs[0]}" "$work/repack"
sed -i "s/^Version: .*/Version: $new_version/" "$work/repack/DEBIAN/control"
new_deb=meshagent_${new_version}_$(dpkg-deb --field "${debs[0]}" Architecture).deb
dpkg-deb --root-owner-group -b "$work/repack" "$disk/$new_deb" >/dev/null || die "repacking failed"
say "packages: $(basename "${debs[0]}"), $new_deb"

# The run's certificates; the guest gets the CA's certificate and its own certificate and key.
# shellcheck source=../../tools/netns/mesh_netns.sh
source "$here/../../tools/netns/mesh_netns.sh"
MESH_NODES=(host guest)
MESH_CONTROLLER_ADDRESS=$controller_address
tls=$work/tls
mesh_make_certificates "$tls" || die "the certificates could not be made"
mkdir -p "$disk/tls"
cp "$tls/ca.pem" "$tls/guest.pem" "$tls/guest.key" "$disk/tls/"
say "certificates: a CA, the controller's for ${controller_address%:*}, the host's and the guest's"

cp "$here/systemd-guest.sh" "$disk/run.sh"
cat >"$disk/test.env" <<EOF
CONTROLLER=$controller_url
CONTROLLER_HOST=${controller_address%:*}
GUEST_ADDRESS=$guest_address
ROUTER_SUBNET=$router_subnet
OLD_DEB=$(basename "${debs[0]}")
NEW_DEB=$new_deb
EOF
mke2fs -q -t ext4 -d "$disk" "$work/disk.img" 64M >/dev/null || die "mke2fs failed"

# The namespace: the tap card that qemu opens is the guest's link to this side.
ip netns add "$ns" || die "ip netns add $ns"
ip -n "$ns" link set lo up
ip -n "$ns" tuntap add dev "$tap" mode tap || die "no tap device"
ip -n "$ns" addr add "${controller_address%:*}/24" dev "$tap"
ip -n "$ns" link set "$tap" up

controller_starts=0
start_controller() {  # each run logs to a file of its own: controller-1.log, controller-2.log
  local log=$work/controller-$((controller_starts += 1)).log
  ip netns exec "$ns" "$controller" --listen "$controller_address" \
    --tls-cert "$tls/controller.pem" --tls-key "$tls/controller.key" --client-ca "$tls/ca.pem" \
    --endpoint "host=${controller_address%:*}:51820" >"$log" 2>&1 &
  controller_pid=$!
  wait_for 20 grep -q "Development controller listening" "$log"
}
start_controller || die "the controller did not start"
if grep -q "Development controller listening on $controller_url/ws" "$work/controller-1.log" &&
  grep -q "Client certificates required, signed by $tls/ca.pem" "$work/controller-1.log"; then
  result PASS "host: controller-serves-tls: $controller_url, client certificates required"
else
  result FAIL "host: controller-serves-tls: not listening on $controller_url with client certificates"
fi

LOG_LEVEL=error WG_PROCESS_FOREGROUND=1 ip netns exec "$ns" wireguard-go -f "$wg" \
  >>"$work/wireguard-go.log" 2>&1 &
pids+=($!)
wait_for 20 ip netns exec "$ns" wg show "$wg" || die "wireguard-go did not start"
ip netns exec "$ns" wg set "$wg" listen-port 51820
ip -n "$ns" link set "$wg" up
# The router's subnet is a documentation range, outside the private ranges a node accepts routes
# to by default: this node allows it beside the overlay.
ip netns exec "$ns" env MESH_ALLOWED_ROUTES="10.0.0.0/8,$router_subnet" \
  MESH_CONTROLLER_CA="$tls/ca.pem" MESH_CONTROLLER_CERT="$tls/host.pem" \
  MESH_CONTROLLER_KEY="$tls/host.key" \
  "$client" -controller "$controller_url" -name host -interface "$wg" \
  >>"$work/agent-host.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q "WireGuard interface $wg configured" "$work/agent-host.log" ||
  die "the host's node did not register"
say "controller, wireguard-go and the host's node are up"

# KVM only on a processor with hardware virtualisation (as scripts/vm/run.sh decides).
accel=tcg cpu=max
if grep -qE '\b(vmx|svm)\b' /proc/cpuinfo && [[ -r /dev/kvm && -w /dev/kvm ]]; then
  accel=kvm cpu=host
fi
ip netns exec "$ns" qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -m 1024 -smp 1 \
  -nodefaults -no-user-config -display none -serial stdio -no-reboot \
  -kernel "$guest/vmlinux" -initrd "$guest/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 quiet loglevel=3 net.ifnames=0 systemd.show_status=false" \
  -drive "file=$guest/root.img,if=virtio,format=raw,snapshot=on" \
  -drive "file=$work/disk.img,if=virtio,format=raw,readonly=on" \
  -netdev "tap,id=n0,ifname=$tap,script=no,downscript=no" -device virtio-net-pci,netdev=n0 \
  </dev/null >"$work/console.log" 2>&1 &
qemu_pid=$!
say "guest booting ($accel)"

# qemu is this script's child: once ended it stays a zombie until waited for.
qemu_running() {
  local state
  state=$(ps -o stat= -p "$qemu_pid" 2>/dev/null) && [[ $state != Z* ]]
}

# The guest's requests.
ping_from_host() {  # address
  if wait_for 30 ip netns exec "$ns" ping -c 1 -W 1 "$1"; then
    result PASS "host: ping-guest-node: ping $1 from the host's node across the overlay"
  else
    result FAIL "host: ping-guest-node: ping $1 from the host's node across the overlay"
  fi
}
route_via_guest() { ip -n "$ns" route show "$router_subnet" | grep -q "via $guest_address "; }
restart_controller() {
  stop_pid "$controller_pid"
  controller_pid=
  if start_controller; then
    result PASS "host: controller-restarted: the controller stopped and started again"
  else
    result FAIL "host: controller-restarted: the controller did not start again"
  fi
  # The subnet updates after the new registrations reach the host's node when it has heard from
  # the guest (a peer without an endpoint has no gateway): it routes the subnet through the guest.
  if wait_for 60 route_via_guest; then
    result PASS "host: route-to-router-subnet: $(ip -n "$ns" route show "$router_subnet")"
  else
    result FAIL "host: route-to-router-subnet: '$(ip -n "$ns" route show "$router_subnet")'"
  fi
}

# A controller that stops answering at the TCP level: the process stopped, and its packets to and
# from the guest dropped, as when its host loses power (a stopped process alone still has its
# kernel answer TCP, keep-alive probes included). Then a new controller takes its address.
freeze_controller() {
  kill -STOP "$controller_pid"
  local port=${controller_address#*:}
  if ip netns exec "$ns" nft -f - <<EOF
table inet meshfreeze {
  chain input { type filter hook input priority 0; iifname "$tap" tcp dport $port drop; }
  chain output { type filter hook output priority 0; oifname "$tap" tcp sport $port drop; }
}
EOF
  then
    result PASS "host: controller-frozen: stopped, its packets to and from the guest dropped"
  else
    result FAIL "host: controller-frozen: nft refused the rules"
  fi
}
replace_controller() {
  kill -KILL "$controller_pid" 2>/dev/null
  wait "$controller_pid" 2>/dev/null
  controller_pid=
  ip netns exec "$ns" nft delete table inet meshfreeze
  if start_controller; then
    result PASS "host: controller-replaced: a new controller on $controller_address"
  else
    result FAIL "host: controller-replaced: the new controller did not start"
  fi
}

# The console, line by line as it arrives, until the guest's result or the deadline.
deadline=$((SECONDS + ${MESH_GUEST_TIMEOUT:-780}))
guest_status=
exec 3< <(tail -n +1 -F "$work/console.log" 2>/dev/null)
pids+=($!)
while [[ -z $guest_status ]]; do
  if ! IFS= read -r -t 5 line <&3; then
    qemu_running || break
    ((SECONDS < deadline)) || { say "the guest did not finish in time"; break; }
    continue
  fi
  line=${line%$'\r'}
  case $line in
    "MESH-VM-START "*) say "guest booted: systemd reached its target ${line#MESH-VM-START }s after the kernel started" ;;
    "MESH-STEP "*) say "---- ${line#MESH-STEP } ----" ;;
    "MESH-CHECK PASS "*) result PASS "${line#MESH-CHECK PASS }" ;;
    "MESH-CHECK FAIL "*) result FAIL "${line#MESH-CHECK FAIL }" ;;
    "MESH-ASK ping-from-host "*) ping_from_host "${line#MESH-ASK ping-from-host }" ;;
    "MESH-ASK controller-restart") restart_controller ;;
    "MESH-ASK controller-freeze") freeze_controller ;;
    "MESH-ASK controller-replace") replace_controller ;;
    "MESH-MEASURE "*) say "measured: ${line#MESH-MEASURE }" ;;
    "MESH-VM-RESULT "*) guest_status=${line#MESH-VM-RESULT } ;;
    "    "*) say "$line" ;;  # the output of a failed check
  esac
done
[[ -n $guest_status ]] || die "the guest gave no result (console in console.log)"
# What the controller saw, before and after its restart.
for log in "$work"/controller-*.log; do
  if grep -q "Registered \"guest\" as node-[0-9]* at 10\.0\.0\.[0-9]*, subnet router for \[$router_subnet\]" "$log"; then
    result PASS "host: controller-saw-router: $(basename "$log") has the guest's registration as a subnet router"
  else
    result FAIL "host: controller-saw-router: $(basename "$log") lacks the guest's registration as a subnet router"
  fi
done
[[ $guest_status == 0 ]] || die "the guest script ended with status $guest_status"
((failures > 0)) || say "all $checks checks passed"
