#!/usr/bin/env bash
# Prepares the systemd test guest: a Debian 12 system built once with mmdebstrap (systemd as PID 1,
# udev, Debian's kernel with its modules and initramfs, iproute2, procps, kmod, ping,
# wireguard-tools, and libmnl0 so that the agent's package installs offline), as an ext4 disk
# image made with `mke2fs -d` (no loop mount), and the kernel and initramfs taken from it for
# qemu's -kernel/-initrd. `wireguard` is a loadable module there and nothing loads it at boot.
#
# The image starts scripts/vm/debian-guest-run at boot (debian-guest.service): it mounts the
# second disk the test gives the guest, runs its run.sh with the output on the serial console, and
# powers off. Both files are copied in when the disk image is made, which is cheap; the Debian
# tree itself is only rebuilt when the layout version changes.
#
# Everything lives under $MESH_VM_CACHE (default /var/cache/mesh-vm), so a rerun, even from a fresh
# clone, only checks that the files are there. Prints the folder holding vmlinux (the kernel,
# uncompressed: see vmlinux.sh), initrd.img and root.img.
set -euo pipefail

cache=${MESH_VM_CACHE:-/var/cache/mesh-vm}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Bumped whenever the package set or the tree's customisation changes, so a stale cache is rebuilt.
layout_version=1
suite=bookworm

log() { echo "prepare-debian: $*" >&2; }
# shellcheck source=vmlinux.sh
source "$here/vmlinux.sh"

# shellcheck source=packages.sh
source "$here/packages.sh"
install_packages() { install_missing_packages mmdebstrap e2fsprogs xz-utils qemu-system-x86; }

# What goes into the guest. libmnl0, iproute2 and procps are the agent package's dependencies
# (with libc6, which is essential), so `dpkg -i` needs no network there.
guest_packages=(
  systemd systemd-sysv udev kmod iproute2 procps iputils-ping wireguard-tools libmnl0
  linux-image-amd64 initramfs-tools
)

# The Debian tree: mmdebstrap into a folder, then a few settings for a test machine that boots
# on a serial console without anyone at it.
build_tree() {
  local tree=$1
  local includes
  includes=$(
    IFS=,
    echo "${guest_packages[*]}"
  )
  # The initramfs only needs to find the root on the virtio disk: a short list of modules instead
  # of most of them keeps it small (it is read under emulation on every boot). Written before the
  # kernel package is installed, whose postinst builds the initramfs.
  local initramfs_hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d" &&
    echo MODULES=list >"$1/etc/initramfs-tools/conf.d/mesh-guest" &&
    printf "virtio_pci\nvirtio_blk\next4\n" >"$1/usr/share/initramfs-tools/modules.d/mesh-guest"'
  mmdebstrap --variant=apt --include="$includes" --skip=check/empty \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    --essential-hook="$initramfs_hook" \
    --customize-hook='rm -f "$1/etc/dpkg/dpkg.cfg.d/99mmdebstrap"' \
    "$suite" "$tree" >&2
  # A fixed machine ID: with none, systemd treats every boot as the first one and its first-boot
  # service asks for a locale on the console.
  echo 6d657368677565737400000000000001 >"$tree/etc/machine-id"
  echo meshguest >"$tree/etc/hostname"
  printf '127.0.0.1 localhost\n127.0.1.1 meshguest\n' >"$tree/etc/hosts"
  echo '/dev/vda / ext4 defaults 0 1' >"$tree/etc/fstab"
  # Nothing logs in on the console (the test's lines go there), and no periodic jobs run.
  local unit
  for unit in serial-getty@ttyS0.service getty@tty1.service systemd-firstboot.service \
    apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer; do
    ln -sf /dev/null "$tree/etc/systemd/system/$unit"
  done
}

main() {
  install_packages
  mkdir -p "$cache"
  exec 9>"$cache/.debian-lock"
  flock 9

  local guest=$cache/debian-$suite-v$layout_version
  local tree=$guest/tree
  if [[ ! -f $guest/tree.complete ]]; then
    log "building the Debian tree (mmdebstrap, a few minutes)"
    # Images of earlier layouts are about 1.7 GB each: only the current one is kept.
    rm -rf "$cache"/debian-"$suite"-v*
    mkdir -p "$guest"
    build_tree "$tree"
    local kernel
    kernel=$(cd "$tree/boot" && ls vmlinuz-* | sed 's/^vmlinuz-//' | sort -V | tail -n1)
    [[ -n $kernel && -f $tree/boot/initrd.img-$kernel ]] || {
      log "no kernel or initramfs in the tree"
      exit 1
    }
    cp "$tree/boot/vmlinuz-$kernel" "$guest/vmlinuz"
    cp "$tree/boot/initrd.img-$kernel" "$guest/initrd.img"
    echo "$kernel" >"$guest/kernel-version"
    touch "$guest/tree.complete"
  fi
  if [[ ! -f $guest/vmlinux ]]; then
    log "extracting vmlinux"
    extract_vmlinux "$guest/vmlinuz" "$guest/vmlinux"
  fi

  # The disk image: the tree with the test runner, remade when the runner changes.
  local stamp
  stamp="$layout_version $(cksum <"$here/debian-guest-run") $(cksum <"$here/debian-guest.service")"
  if [[ ! -f $guest/root.img || $(cat "$guest/root.stamp" 2>/dev/null) != "$stamp" ]]; then
    log "making the disk image"
    install -m 0755 "$here/debian-guest-run" "$tree/usr/local/sbin/debian-guest-run"
    install -m 0644 "$here/debian-guest.service" "$tree/etc/systemd/system/debian-guest.service"
    mkdir -p "$tree/etc/systemd/system/multi-user.target.wants"
    ln -sf ../debian-guest.service "$tree/etc/systemd/system/multi-user.target.wants/debian-guest.service"
    # Room for the packages the tests install and the journal: the tree plus 512 MiB.
    local mib
    mib=$(($(du -sm "$tree" | cut -f1) + 512))
    rm -f "$guest/root.img.tmp"
    mke2fs -q -t ext4 -L meshroot -d "$tree" "$guest/root.img.tmp" "${mib}M" >&2
    mv "$guest/root.img.tmp" "$guest/root.img"
    echo "$stamp" >"$guest/root.stamp"
  fi
  echo "$guest"
}

main "$@"
