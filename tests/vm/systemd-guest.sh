#!/bin/sh
# Runs in the systemd test guest (scripts/vm/prepare-debian.sh) from the test's disk, as root, in
# its folder: installs the agent's package the way an operator does (dpkg -i, the settings in
# /etc/default/meshagent with a wss:// controller, its private CA and this node's client
# certificate, systemctl enable --now) and checks the service under systemd, through a
# controller restart, the operator's view (readiness, status line, journal priorities), signals,
# one agent per interface, a controller frozen without a FIN, the watchdog, an option error that is
# not retried, a service restart and stop, an upgrade, removal and purge.
#
# One line per check, "MESH-CHECK PASS|FAIL <name>: <detail>", read by the host test
# (tests/vm/systemd_guest_test.sh). "MESH-ASK <what> [argument]" asks the host for its part: a ping
# from the host's node to this node's overlay address, a controller restart, a controller frozen
# (stopped, its packets to and from this guest dropped) or replaced by a new one. The guest sees
# the effect itself (a read error, a new registration in the journal), so it only waits for that.
# The exit status is the number of failed checks (0: all passed).
#
# test.env gives CONTROLLER (wss://host:port), CONTROLLER_HOST (its address), GUEST_ADDRESS (this
# guest's address on the test's network), ROUTER_SUBNET (the subnet this node advertises) and the
# two package files OLD_DEB and NEW_DEB (a higher version of the same package). The folder tls
# holds the CA's certificate (ca.pem) and this node's certificate and key (guest.pem, guest.key).
. ./test.env
interface=wg0
failed=0
scratch=/tmp/mesh-guest
mkdir -p "$scratch"

check() {  # name detail command...: runs the command, one result line
  name=$1 detail=$2
  shift 2
  if "$@" >"$scratch/check.out" 2>&1; then
    echo "MESH-CHECK PASS $name: $detail"
  else
    echo "MESH-CHECK FAIL $name: $detail"
    sed 's/^/    /' "$scratch/check.out"
    failed=$((failed + 1))
  fi
}

# wait_until SECONDS COMMAND...: true once the command succeeds, false after SECONDS.
wait_until() {
  tries=$(($1 * 4))
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.25
  done
}

main_pid() { systemctl show -p MainPID --value meshagent; }
journal() { journalctl -u meshagent -o cat --no-pager; }
registrations() { journal | grep -c 'Registered with controller: '; }
more_registrations_than() { [ "$(registrations)" -gt "$1" ]; }
is_active() { [ "$(systemctl is-active meshagent)" = active ]; }
is_inactive() { [ "$(systemctl is-active meshagent)" = inactive ]; }
equals() { [ "$1" = "$2" ]; }
differs() { [ "$1" != "$2" ]; }
matches() { printf '%s\n' "$1" | grep -q -- "$2"; }
module_loaded() { grep -q '^wireguard ' /proc/modules; }
module_not_loaded() { ! module_loaded; }
journal_has() { journal | grep -q -- "$1"; }
journal_count() { journal | grep -c -- "$1"; }
more_lines_than() { [ "$(journal_count "$1")" -gt "$2" ]; }
# The lines journald filed at priority warning or more severe.
warnings() { journalctl -u meshagent -p warning -o cat --no-pager; }
warnings_have() { warnings | grep -q -- "$1"; }
warnings_lack() { ! warnings_have "$1"; }
errors_have() { journalctl -u meshagent -p err -o cat --no-pager | grep -q -- "$1"; }
tagged() { journalctl -t meshagent -o cat --no-pager | grep -q -- "$1"; }
main_pid_changed_from() { p=$(main_pid); [ "$p" != 0 ] && [ "$p" != "$1" ] && is_active; }
unit_is_failed() { [ "$(systemctl is-active meshagent)" = failed ]; }
now() { date +%s; }
unit_property() { systemctl show -p "$1" --value meshagent; }

# The overlay address of the other node: the one /32 the controller gave the only peer.
peer_address() { wg show "$interface" allowed-ips | awk '{print $2}' | grep -m1 '/32$' | cut -d/ -f1; }
has_peer_address() { [ -n "$(peer_address)" ]; }
overlay_ping() { ping -c 2 -i 0.5 -W 2 "$(peer_address)"; }

echo "MESH-STEP boot"
check systemd-is-pid-1 "PID 1 is $(cat /proc/1/comm)" equals "$(cat /proc/1/comm)" systemd
ip link set lo up
ip addr add "$GUEST_ADDRESS/24" dev eth0 && ip link set eth0 up
check network "the controller's host answers" wait_until 30 ping -c 1 -W 1 "$CONTROLLER_HOST"
check module-not-loaded-at-boot "wireguard is not in /proc/modules" module_not_loaded
check forwarding-off-at-boot "net.ipv4.ip_forward is $(sysctl -n net.ipv4.ip_forward)" \
  equals "$(sysctl -n net.ipv4.ip_forward)" 0

echo "MESH-STEP install"
check dpkg-install "dpkg -i $(basename "$OLD_DEB") (no network in the guest)" dpkg -i "$OLD_DEB"
# The package neither enables nor starts the unit: that waits for the settings.
check not-enabled-by-install "systemctl is-enabled: $(systemctl is-enabled meshagent)" \
  equals "$(systemctl is-enabled meshagent)" disabled
check not-started-by-install "systemctl is-active: $(systemctl is-active meshagent)" is_inactive

echo "MESH-STEP start"
check settings-example "/usr/share/meshagent/meshagent.env, linked from the doc folder" \
  cmp /usr/share/meshagent/meshagent.env /usr/share/doc/meshagent/meshagent.env
# The TLS files where the example settings name them: the CA and the certificate readable, the
# key root's alone.
install -d -m 755 /etc/meshagent
install -m 644 tls/ca.pem /etc/meshagent/ca.pem
install -m 644 tls/guest.pem /etc/meshagent/node.pem
install -m 600 -o root -g root tls/guest.key /etc/meshagent/node.key
check key-mode "/etc/meshagent/node.key: $(stat -c '%U:%G %a' /etc/meshagent/node.key)" \
  equals "$(stat -c '%U:%G %a' /etc/meshagent/node.key)" "root:root 600"
cp /usr/share/meshagent/meshagent.env /etc/default/meshagent
sed -i -e "s|^CONTROLLER=.*|CONTROLLER=$CONTROLLER|" -e 's|^#*NODE_NAME=.*|NODE_NAME=guest|' \
  -e "s|^INTERFACE=.*|INTERFACE=$interface|" \
  -e "s|^SUBNET_ROUTER_ARGS=.*|SUBNET_ROUTER_ARGS=\"-subnet-router -subnets $ROUTER_SUBNET\"|" \
  -e 's|^#\(MESH_CONTROLLER_[A-Z]*=/etc/meshagent/\)|\1|' \
  /etc/default/meshagent
tls_settings() {
  grep -qx 'MESH_CONTROLLER_CA=/etc/meshagent/ca.pem' /etc/default/meshagent &&
    grep -qx 'MESH_CONTROLLER_CERT=/etc/meshagent/node.pem' /etc/default/meshagent &&
    grep -qx 'MESH_CONTROLLER_KEY=/etc/meshagent/node.key' /etc/default/meshagent
}
check tls-settings "MESH_CONTROLLER_CA, _CERT and _KEY set in /etc/default/meshagent" tls_settings
started=$(now)
check enable-now "systemctl enable --now meshagent" systemctl enable --now meshagent
ready=$(($(now) - started))
# Type=notify: the start returned only once the registration reply was applied, so the
# registration and the overlay address are there already, without waiting.
check ready-when-started "systemctl start returned after ${ready} s with the agent registered" \
  more_registrations_than 0
check address-when-started "the overlay address on $interface when systemctl start returned" \
  matches "$(ip -4 -o addr show dev "$interface" 2>&1)" ' 10\.0\.0\.[0-9]*/24 '
echo "MESH-MEASURE readiness ${ready} s from systemctl start to ready (this guest, $(nproc) CPU)"
check registered "a registration in the journal within 90 s" wait_until 90 more_registrations_than 0
# The interface and the router's set-up follow the registration.
check configured "journal: WireGuard interface $interface configured (within 60 s)" \
  wait_until 60 journal_has "WireGuard interface $interface configured"
check routing-set-up "journal: Subnet routing setup complete (within 60 s)" \
  wait_until 60 journal_has "Subnet routing setup complete for: \[$ROUTER_SUBNET\]"
check active "systemctl is-active: $(systemctl is-active meshagent)" is_active
for line in "Linux client started, connected to $CONTROLLER" "Node name: guest" \
  "Subnet router mode enabled, advertising: \[$ROUTER_SUBNET\]" \
  "Registered with controller: node-[0-9]* at 10\.0\.0\.[0-9]*$"; do
  check journal-line "journal: $line" journal_has "$line"
done
# The controller announces the router's own subnet to the router too; the agent's route for it
# via the other node is refused, by the route rule or by `ip` ("File exists": the subnet's route
# through the interface is there). Any other warning or failure counts.
no_warnings() {
  ! journal | grep -- 'Warning\|Failed' |
    grep -v -- "Warning: Failed to add route for $ROUTER_SUBNET via [0-9.]*: "
}
check no-warnings "no other warning or failure in the journal" no_warnings
pid=$(main_pid)
capabilities=$(awk '/^CapBnd:/ {print $2}' "/proc/$pid/status")
check bounding-set "CapBnd of the agent (PID $pid) is $capabilities (CAP_NET_ADMIN only)" \
  equals "$capabilities" 0000000000001000
check no-new-privileges "NoNewPrivs of the agent" grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$pid/status"

echo "MESH-STEP operator-view"
# The status line: node ID, address, peers, connection, last message, version.
status_line_ok() {
  matches "$(unit_property StatusText)" \
    "^node node-[0-9]* at 10\.0\.0\.[0-9]*, [0-9]* peers\? on $interface, connected, last message [0-9/]* [0-9:]*, meshagent [0-9.]*$"
}
check status-line "StatusText: $(unit_property StatusText)" wait_until 10 status_line_ok
check status-shown "systemctl status shows the status line" \
  matches "$(systemctl status meshagent --no-pager 2>&1)" 'Status: "node node-'
check notify-type "Type=$(unit_property Type), WatchdogUSec=$(unit_property WatchdogUSec)" \
  equals "$(unit_property Type)/$(unit_property WatchdogUSec)" notify/30s
# The warning this setting provokes (the router's own subnet announced back to it) is filed as a
# warning; information lines are not; the lines carry the tag meshagent.
check journal-warning "journalctl -p warning finds the provoked route warning" \
  warnings_have "Warning: Failed to add route for $ROUTER_SUBNET via "
check journal-info-not-warning "journalctl -p warning lacks the information lines" \
  warnings_lack "Registered with controller: "
check journal-tag "journalctl -t meshagent finds the agent's lines" tagged "Node name: guest"

echo "MESH-STEP module"
check protect-kernel-modules "ProtectKernelModules=$(unit_property ProtectKernelModules)" \
  equals "$(unit_property ProtectKernelModules)" yes
check module-loaded-on-demand "wireguard is in /proc/modules" module_loaded
check kernel-interface "ip -d link show $interface is a wireguard link" \
  matches "$(ip -d link show "$interface")" ' wireguard '

echo "MESH-STEP router"
check protect-kernel-tunables "ProtectKernelTunables=$(unit_property ProtectKernelTunables)" \
  equals "$(unit_property ProtectKernelTunables)" yes
check forwarding-on "net.ipv4.ip_forward is $(sysctl -n net.ipv4.ip_forward)" \
  equals "$(sysctl -n net.ipv4.ip_forward)" 1
route=$(ip route show "$ROUTER_SUBNET")
check router-route "ip route show $ROUTER_SUBNET: $route" matches "$route" "dev $interface"

echo "MESH-STEP overlay"
address=$(ip -4 -o addr show dev "$interface" | awk '{print $4}')
check overlay-address "address on $interface: $address" matches "$address" '^10\.0\.0\.[0-9]*/24$'
check peer-from-controller "the host's node is a peer" wait_until 60 has_peer_address
check ping-host-node "ping $(peer_address) across the overlay" wait_until 30 overlay_ping
echo "MESH-ASK ping-from-host ${address%/*}"

echo "MESH-STEP controller-restart"
pid=$(main_pid)
count=$(registrations)
echo "MESH-ASK controller-restart"
check registered-again "a new registration after the controller restarted, within 120 s" \
  wait_until 120 more_registrations_than "$count"
check same-process "MainPID $pid, now $(main_pid): the unit was not restarted" \
  equals "$(main_pid)" "$pid"
check journal-error "journalctl -p err finds the read error of the restart" \
  errors_have "WebSocket read error: "

echo "MESH-STEP signals"
# Nothing to reload: a habitual kill -HUP (or USR1, USR2) neither ends nor restarts the agent.
pid=$(main_pid)
restarts=$(unit_property NRestarts)
for signal in HUP USR1 USR2; do kill -s "$signal" "$pid"; done
sleep 3
check survives-sighup "MainPID $pid, now $(main_pid), after SIGHUP, SIGUSR1, SIGUSR2" \
  equals "$(main_pid)" "$pid"
check not-restarted-by-sighup "NRestarts $restarts, now $(unit_property NRestarts)" \
  equals "$(unit_property NRestarts)" "$restarts"
check active-after-sighup "systemctl is-active: $(systemctl is-active meshagent)" is_active

echo "MESH-STEP one-agent-per-interface"
second_refused() {
  status=0
  /usr/sbin/client_linux -controller "$CONTROLLER" -name second -interface "$interface" \
    2>"$scratch/second.err" || status=$?
  cat "$scratch/second.err"
  [ "$status" = 1 ] && [ "$(wc -l <"$scratch/second.err")" = 1 ] &&
    grep -q "Another agent is already running for interface $interface$" "$scratch/second.err"
}
check second-agent-refused "a second agent for $interface: exit 1 and one line" second_refused
# A client key that others may read is refused at the start, before anything is dialled or set up.
open_key_refused() {
  cp /etc/meshagent/node.key "$scratch/open.key" && chmod 644 "$scratch/open.key"
  status=0
  MESH_CONTROLLER_CA=/etc/meshagent/ca.pem MESH_CONTROLLER_CERT=/etc/meshagent/node.pem \
    MESH_CONTROLLER_KEY="$scratch/open.key" /usr/sbin/client_linux -controller "$CONTROLLER" \
    -name probe -interface wgprobe 2>"$scratch/probe.err" || status=$?
  cat "$scratch/probe.err"
  [ "$status" = 1 ] && [ "$(wc -l <"$scratch/probe.err")" = 1 ] &&
    grep -q "Failed to start client: failed to connect to controller: tls: client key $scratch/open.key: group or others can access it (mode 0644); chmod 600 it$" "$scratch/probe.err" &&
    ! ip link show wgprobe
}
check open-key-refused "a client key of mode 644: exit 1, one line naming the file" open_key_refused
check first-agent-unharmed "MainPID $pid, now $(main_pid)" equals "$(main_pid)" "$pid"

echo "MESH-STEP controller-frozen"
# The controller stops answering at the TCP level (stopped, its packets dropped, no FIN): the
# agent gives it up within 2 minutes with a read error, then registers with a new controller.
count=$(registrations)
errors=$(journal_count "WebSocket read error: ")
frozen=$(now)
echo "MESH-ASK controller-freeze"
check frozen-controller-given-up "a read error within 130 s of the freeze" \
  wait_until 130 more_lines_than "WebSocket read error: " "$errors"
detected=$(($(now) - frozen))
echo "MESH-MEASURE dead-controller ${detected} s from the freeze to the read error"
# The status line is sent within 5 s of a change (its period).
status_reconnecting() { matches "$(unit_property StatusText)" ', reconnecting ('; }
# At most one status period (5 s) and one check of the I/O thread (7.5 s) behind the read error.
wait_until 20 status_reconnecting
check status-reconnecting "StatusText: $(unit_property StatusText)" \
  matches "$(unit_property StatusText)" ', reconnecting ('
echo "MESH-ASK controller-replace"
check registered-with-new-controller "a new registration within 120 s" \
  wait_until 120 more_registrations_than "$count"
check same-process-after-freeze "MainPID $pid, now $(main_pid)" equals "$(main_pid)" "$pid"

echo "MESH-STEP watchdog"
# A wedged agent (stopped) no longer feeds the watchdog: systemd kills and restarts it.
pid=$(main_pid)
count=$(registrations)
stopped=$(now)
kill -STOP "$pid"
check watchdog-restart "a new agent process within 90 s of SIGSTOP" \
  wait_until 90 main_pid_changed_from "$pid"
echo "MESH-MEASURE watchdog $(($(now) - stopped)) s from SIGSTOP to the new process"
check watchdog-in-journal "systemd logged the watchdog timeout" \
  sh -c 'journalctl -u meshagent --no-pager | grep -q "Watchdog timeout"'
check registered-after-watchdog "a new registration within 90 s" \
  wait_until 90 more_registrations_than "$count"

echo "MESH-STEP option-error"
# An option error in the settings (exit status 2) is not retried: the unit stays failed.
cp /etc/default/meshagent "$scratch/settings"
sed -i 's|^SUBNET_ROUTER_ARGS=.*|SUBNET_ROUTER_ARGS=-no-such-option|' /etc/default/meshagent
systemctl restart meshagent 2>/dev/null
check exit-2-failed "systemctl is-active: $(systemctl is-active meshagent)" wait_until 10 unit_is_failed
restarts=$(unit_property NRestarts)
sleep 8
check exit-2-not-restarted "NRestarts $restarts, 8 s later $(unit_property NRestarts); $(unit_property ExecMainStatus)" \
  equals "$(unit_property NRestarts)/$(unit_property ExecMainStatus)/$(systemctl is-active meshagent)" \
  "$restarts/2/failed"
cp "$scratch/settings" /etc/default/meshagent
systemctl reset-failed meshagent
count=$(registrations)
check start-after-option-error "systemctl start meshagent with the settings mended" \
  systemctl start meshagent
check registered-after-option-error "registered when systemctl start returned" \
  more_registrations_than "$count"

echo "MESH-STEP service-restart"
key=$(wg show "$interface" public-key)
count=$(registrations)
updates=$(journal | grep -c 'Updated [0-9]* peers')
check systemctl-restart "systemctl restart meshagent" systemctl restart meshagent
check new-process "MainPID $pid, now $(main_pid)" differs "$(main_pid)" "$pid"
check registered-after-restart "a new registration within 90 s" \
  wait_until 90 more_registrations_than "$count"
new_key=$(wg show "$interface" public-key)
check new-key "public key $key, now $new_key" differs "$new_key" "$key"
peers_applied() { [ "$(journal | grep -c 'Updated [0-9]* peers')" -gt "$updates" ]; }
check peers-applied-again "an \"Updated N peers\" line after the restart" wait_until 60 peers_applied
check ping-with-new-key "ping $(peer_address) across the overlay" wait_until 60 overlay_ping

echo "MESH-STEP service-stop"
peers=$(wg show "$interface" peers | wc -l)
check systemctl-stop "systemctl stop meshagent" systemctl stop meshagent
check stopped "systemctl is-active: $(systemctl is-active meshagent)" is_inactive
check journal-line "journal: Shutting down Linux client..." journal_has "Shutting down Linux client\.\.\."
check interface-stays "$interface is still there" ip link show "$interface"
check address-stays "address ${address} is still on $interface" \
  matches "$(ip -4 -o addr show dev "$interface")" " $address "
check peers-stay "$peers peer(s) before the stop, $(wg show "$interface" peers | wc -l) after" \
  equals "$(wg show "$interface" peers | wc -l)" "$peers"

echo "MESH-STEP upgrade"
count=$(registrations)
start_and_register() { systemctl start meshagent && wait_until 90 more_registrations_than "$1"; }
check start-again "systemctl start meshagent, then a registration within 90 s" \
  start_and_register "$count"
count=$(registrations)
pid=$(main_pid)
old_version=$(dpkg-query -W -f='${Version}' meshagent)
check dpkg-upgrade "dpkg -i $(basename "$NEW_DEB") over $old_version" dpkg -i "$NEW_DEB"
new_version=$(dpkg-query -W -f='${Version}' meshagent)
check new-version "installed version $new_version" differs "$new_version" "$old_version"
check active-after-upgrade "systemctl is-active: $(systemctl is-active meshagent)" is_active
check restarted-by-upgrade "MainPID $pid before the upgrade, now $(main_pid)" \
  differs "$(main_pid)" "$pid"
check registered-after-upgrade "a new registration within 90 s" \
  wait_until 90 more_registrations_than "$count"

echo "MESH-STEP remove"
check apt-remove "apt-get remove meshagent" apt-get remove -y -q meshagent
check stopped-by-remove "systemctl is-active: $(systemctl is-active meshagent)" is_inactive
check binary-removed "/usr/sbin/client_linux is gone" test ! -e /usr/sbin/client_linux
check settings-kept-on-remove "/etc/default/meshagent is still there" test -f /etc/default/meshagent
check apt-purge "apt-get purge meshagent" apt-get purge -y -q meshagent
check purged "dpkg-query: $(dpkg-query -W -f='${Status}' meshagent 2>&1)" \
  sh -c '! dpkg-query -W -f="\${Status}" meshagent 2>/dev/null | grep -q " installed$\| config-files$"'
check settings-kept-on-purge "/etc/default/meshagent is still there" \
  grep -q "^NODE_NAME=guest$" /etc/default/meshagent

echo "MESH-STEP done"
exit "$failed"
