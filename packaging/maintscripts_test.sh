#!/usr/bin/env bash
# Runs the package's maintainer scripts the way dpkg calls them, with deb-systemd-helper,
# deb-systemd-invoke and systemctl replaced by stubs that only log their arguments, and checks
# what each script asks of systemd. Whether systemd runs decides what the scripts may call: with
# /run/systemd/system present they reload systemd and start, restart or stop the unit; without
# it (a chroot, a container) they only keep deb-systemd-helper's state. Nothing on the host is
# changed. Usage: maintscripts_test.sh CONTROL_DIR (the unpacked control archive of the package)
set -euo pipefail
control=$(realpath "$1")
scratch=$(mktemp -d /tmp/meshagent-maintscripts.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for script in postinst prerm postrm; do
  [[ -f $control/$script ]] || fail "the package has no $script"
  [[ $(stat -c %a "$control/$script") == 755 ]] || fail "$script is not mode 0755"
  sh -n "$control/$script" || fail "$script is not valid sh"
  # The settings file belongs to the administrator: no command in a script may touch it.
  if grep -v '^[[:space:]]*#' "$control/$script" | grep -q '/etc/default'; then
    fail "$script refers to /etc/default"
  fi
done

mkdir "$scratch/bin"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 0\n' "$tool" "$scratch" >"$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done

# Runs SCRIPT ARGS... and prints the calls it made, one a line.
calls() {
  : >"$scratch/calls"
  env -u DPKG_ROOT PATH="$scratch/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    sh "$control/$1" "${@:2}" >"$scratch/out" 2>&1 || fail "$* exited with status $?"
  cat "$scratch/calls"
}

# expect WHAT CALLS EXPECTED-LINE...: CALLS holds exactly the expected lines, in order.
expect() {
  local what=$1 actual=$2
  shift 2
  local expected=""
  if (($# > 0)); then expected=$(printf '%s\n' "$@"); fi
  if [[ $actual != "${expected%$'\n'}" ]]; then
    printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$actual" >&2
    fail "$what"
  fi
}

unit=meshagent.service
state=(
  "deb-systemd-helper debian-installed $unit"
  "deb-systemd-helper unmask $unit"
  "deb-systemd-helper --quiet was-enabled $unit"
  "deb-systemd-helper enable $unit"
  "deb-systemd-helper update-state $unit"
)
if [[ -d /run/systemd/system ]]; then
  echo "systemd runs here: the scripts must talk to it"
  install_calls=("${state[@]}" "systemctl --system daemon-reload" "deb-systemd-invoke start $unit")
  upgrade_calls=("${state[@]}" "systemctl --system daemon-reload" "deb-systemd-invoke restart $unit")
  remove_stop=("deb-systemd-invoke stop $unit")
  remove_reload=("systemctl --system daemon-reload")
else
  echo "systemd does not run here: the scripts must leave it alone"
  install_calls=("${state[@]}")
  upgrade_calls=("${state[@]}")
  remove_stop=()
  remove_reload=()
fi

expect "postinst on a fresh install" "$(calls postinst configure '')" "${install_calls[@]}"
expect "postinst on an upgrade" "$(calls postinst configure 0.0.9)" "${upgrade_calls[@]}"
# On upgrade the old agent keeps running until the new postinst restarts it.
expect "prerm on an upgrade" "$(calls prerm upgrade 0.1.0)"
expect "prerm on removal" "$(calls prerm remove)" "${remove_stop[@]}"
expect "postrm on removal" "$(calls postrm remove)" "${remove_reload[@]}"
if [[ -x /usr/bin/deb-systemd-helper ]]; then
  expect "postrm on purge" "$(calls postrm purge)" "deb-systemd-helper purge $unit"
fi
expect "postrm on upgrade" "$(calls postrm upgrade 0.1.0)"

# Installed into another root (DPKG_ROOT), the running systemd is never asked.
: >"$scratch/calls"
DPKG_ROOT=$scratch/root PATH="$scratch/bin:$PATH" sh "$control/postinst" configure 0.0.9 ||
  fail "postinst with DPKG_ROOT failed"
if grep -q -e '^systemctl' -e '^deb-systemd-invoke' "$scratch/calls"; then
  fail "postinst with DPKG_ROOT asked the running systemd"
fi
echo "maintainer scripts: as dh_installsystemd writes them"

# The other case as well, when this shell may make a private mount namespace: there a fresh
# /run, with or without /run/systemd/system, stands for a host with or without systemd.
if [[ -z ${MESH_MAINTSCRIPTS_OTHER_CASE:-} ]] && unshare --mount true 2>/dev/null; then
  if [[ -d /run/systemd/system ]]; then make_run=':'; else make_run='mkdir -p /run/systemd/system'; fi
  MESH_MAINTSCRIPTS_OTHER_CASE=1 unshare --mount --propagation private \
    sh -c "mount -t tmpfs none /run && $make_run && bash \"\$0\" \"\$1\"" "$0" "$control" ||
    fail "the maintainer scripts failed with systemd $([[ -d /run/systemd/system ]] && echo absent || echo running)"
fi
