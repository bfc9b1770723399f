#!/usr/bin/env bash
# Boots the test guest (prepared by prepare.sh) with a test script and programs of ours, shows the
# guest's console, and exits with the test script's exit status as the guest reported it.
#
#   run.sh [--timeout SECONDS] [--memory MIB] [--net] [--pidfile FILE] [--bin PROGRAM]...
#          [--file SOURCE[:GUEST_PATH]]... SCRIPT
#
# SCRIPT becomes /test/run.sh in the guest and runs as root in /test; each PROGRAM goes to
# /test/bin (on the PATH) with the shared libraries it loads; each --file is copied to GUEST_PATH
# (default /test/<name>). --net gives the guest a network card: eth0 10.0.2.15/24, and 10.0.2.2
# reaches the host's loopback. --pidfile has qemu write its process ID to FILE, so a caller can
# end the guest by that ID. The console log is also kept in $MESH_VM_LOG when that is set.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
timeout_seconds=120
memory_mib=512
net=0
pidfile=
binaries=()
files=()
script=

usage() {
  echo "usage: $0 [--timeout SECONDS] [--memory MIB] [--net] [--pidfile FILE] [--bin PROGRAM]..." \
    "[--file SRC[:DEST]]... SCRIPT" >&2
  exit 2
}

while (($# > 0)); do
  case $1 in
    --timeout) timeout_seconds=${2:?}; shift 2 ;;
    --memory) memory_mib=${2:?}; shift 2 ;;
    --net) net=1; shift ;;
    --pidfile) pidfile=${2:?}; shift 2 ;;
    --bin) binaries+=("${2:?}"); shift 2 ;;
    --file) files+=("${2:?}"); shift 2 ;;
    -*) usage ;;
    *) [[ -z $script ]] || usage; script=$1; shift ;;
  esac
done
[[ -n $script && -f $script ]] || usage

guest=$(bash "$here/prepare.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The test's files go in a second cpio archive appended to the base one: the kernel unpacks
# concatenated archives in order, so the base image is reused as it is.
root=$work/root
mkdir -p "$root/test/bin"
cp "$script" "$root/test/run.sh"
chmod 755 "$root/test/run.sh"
for binary in "${binaries[@]}"; do
  cp -L "$binary" "$root/test/bin/"
  ldd "$binary" | awk '/=> \//{print $3} /^\t\/[^ ]+ \(/{print $1}' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -Ln "$lib" "$root$lib"
  done
done
for entry in "${files[@]}"; do
  source_path=${entry%%:*}
  dest=${entry#*:}
  [[ $entry == *:* ]] || dest=/test/$(basename "$source_path")
  mkdir -p "$root$(dirname "$dest")"
  cp -L "$source_path" "$root$dest"
done
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$work/test.cpio.gz"
cat "$guest/initrd-base.img" "$work/test.cpio.gz" >"$work/initrd.img"

# KVM only on a processor that offers hardware virtualisation; a paravirtual /dev/kvm without it
# stalls a stock kernel, so emulation is the safe default.
accel=${MESH_VM_ACCEL:-}
if [[ -z $accel ]]; then
  accel=tcg
  if grep -qE '\b(vmx|svm)\b' /proc/cpuinfo && [[ -r /dev/kvm && -w /dev/kvm ]]; then
    accel=kvm
  fi
fi
cpu=max
[[ $accel == kvm ]] && cpu=host

append="console=ttyS0 panic=-1 quiet loglevel=3 mesh_net=$net"
qemu_args=(
  -accel "$accel" -cpu "$cpu" -m "$memory_mib" -smp 1
  -nodefaults -no-user-config -display none -serial stdio -no-reboot
  -kernel "$guest/vmlinux" -initrd "$work/initrd.img" -append "$append"
)
[[ -z $pidfile ]] || qemu_args+=(-pidfile "$pidfile")
if ((net)); then
  qemu_args+=(-netdev user,id=n0,net=10.0.2.0/24,host=10.0.2.2 -device virtio-net-pci,netdev=n0)
fi

log=$work/console.log
set +e
# --foreground keeps qemu in the caller's process group, so a caller that ends the group ends it.
timeout --foreground --kill-after=5 "$timeout_seconds" qemu-system-x86_64 "${qemu_args[@]}" </dev/null 2>&1 |
  sed -u 's/\r$//' | tee "$log"
qemu_status=${PIPESTATUS[0]}
set -e
[[ -z ${MESH_VM_LOG:-} ]] || cp "$log" "$MESH_VM_LOG"

result=$(sed -n 's/^MESH-VM-RESULT \([0-9]*\)$/\1/p' "$log" | tail -n1)
if [[ -z $result ]]; then
  if ((qemu_status == 124 || qemu_status == 137)); then
    echo "run: the guest did not finish within $timeout_seconds s" >&2
  else
    echo "run: the guest ended without a result (qemu status $qemu_status)" >&2
  fi
  exit 125
fi
exit "$result"
