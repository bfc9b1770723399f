#!/usr/bin/env bash
# Prepares what a test guest needs: a Debian kernel that has WireGuard (downloaded once with
# apt-get and kept in the cache), its uncompressed vmlinux, and a base initramfs with busybox, the
# real `ip` and `wg`, and the kernel modules for WireGuard and the virtio network card.
#
# Everything lives under $MESH_VM_CACHE (default /var/cache/mesh-vm), so a rerun, even from a fresh
# clone, only checks that the files are there. Nothing touches the host's /boot or /lib/modules.
# Prints the folder of the prepared guest (holding vmlinux, initrd-base.img and kernel-version).
set -euo pipefail

cache=${MESH_VM_CACHE:-/var/cache/mesh-vm}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Bumped whenever the base initramfs changes in content, so a stale cache is rebuilt.
layout_version=3

log() { echo "prepare: $*" >&2; }
# shellcheck source=vmlinux.sh
source "$here/vmlinux.sh"

# shellcheck source=packages.sh
source "$here/packages.sh"
install_packages() { install_missing_packages qemu-system-x86 busybox-static cpio kmod wireguard-tools iproute2 xz-utils; }

# The versioned kernel package the meta package points at ("linux-image-6.1.0-NN-amd64").
kernel_package_name() {
  local name
  name=$(apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1)
  if [[ -z $name ]]; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    name=$(apt-cache depends linux-image-amd64 |
      sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1)
  fi
  [[ -n $name ]] || { log "no kernel package found behind linux-image-amd64"; exit 1; }
  echo "$name"
}

# Copies an executable and the shared libraries it loads into the root folder, keeping their paths.
copy_with_libraries() {
  local root=$1 binary=$2
  mkdir -p "$root$(dirname "$binary")"
  cp -L "$binary" "$root$binary"
  ldd "$binary" | awk '/=> \//{print $3} /^\t\/[^ ]+ \(/{print $1}' | while read -r lib; do
    mkdir -p "$root$(dirname "$lib")"
    cp -Ln "$lib" "$root$lib"
  done
}

build_base_initramfs() {
  local kdir=$1 version=$2 out=$3 root
  root=$(mktemp -d)
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,etc,lib,lib64,var/run/wireguard}
  cp /bin/busybox "$root/bin/busybox"
  local applet
  for applet in $(/bin/busybox --list); do
    [[ -e $root/bin/$applet ]] || ln -s busybox "$root/bin/$applet"
  done
  # The kernel loads modules on demand (a device type, a netlink family) through this path.
  ln -s ../bin/busybox "$root/sbin/modprobe"
  copy_with_libraries "$root" "$(command -v ip)"
  copy_with_libraries "$root" "$(command -v wg)"
  # Programs that look commands up through PATH find these under /usr/sbin and /usr/bin.
  [[ -e $root/usr/sbin/ip ]] || cp -L "$(command -v ip)" "$root/usr/sbin/ip"
  [[ -e $root/usr/bin/wg ]] || cp -L "$(command -v wg)" "$root/usr/bin/wg"

  local module modules_needed=(wireguard virtio_pci virtio_net tun dummy veth)
  for module in "${modules_needed[@]}"; do
    modprobe -d "$kdir" -S "$version" --show-depends "$module" |
      awk '$1 == "insmod" {print $2}' | while read -r ko; do
        local rel=${ko#"$kdir"}
        mkdir -p "$root$(dirname "$rel")"
        cp -n "$ko" "$root$rel"
      done
  done
  local extra
  for extra in modules.order modules.builtin modules.builtin.modinfo; do
    cp "$kdir/lib/modules/$version/$extra" "$root/lib/modules/$version/"
  done
  depmod -b "$root" "$version"
  cp "$here/init" "$root/init"
  chmod 755 "$root/init"
  echo "$version" >"$root/etc/kernel-version"
  (cd "$root" && find . -print0 | cpio --null -o -H newc --quiet) | gzip -1 >"$out.tmp"
  rm -rf "$root"
  mv "$out.tmp" "$out"
}

main() {
  install_packages
  mkdir -p "$cache"
  exec 9>"$cache/.lock"
  flock 9

  local package version kdir
  if [[ -s $cache/kernel-package ]]; then
    package=$(cat "$cache/kernel-package")
  else
    package=$(kernel_package_name)
  fi
  version=${package#linux-image-}
  kdir=$cache/kernel-$version

  if [[ ! -f $kdir/.complete ]]; then
    log "downloading $package"
    rm -rf "$kdir" "$cache/download"
    mkdir -p "$cache/download"
    # apt fetches as its own user when it can write there; otherwise it warns.
    chown _apt "$cache/download" 2>/dev/null || true
    (cd "$cache/download" && apt-get -o DPkg::Lock::Timeout=600 download -qq "$package")
    dpkg-deb -x "$cache"/download/"$package"_*.deb "$kdir"
    depmod -b "$kdir" "$version"
    rm -rf "$cache/download"
    touch "$kdir/.complete"
    echo "$package" >"$cache/kernel-package"
  fi

  local guest=$cache/guest-$version
  mkdir -p "$guest"
  if [[ ! -f $guest/vmlinux ]]; then
    log "extracting vmlinux"
    extract_vmlinux "$kdir/boot/vmlinuz-$version" "$guest/vmlinux"
  fi
  local stamp="$layout_version $(cksum <"$here/init") $(cksum </bin/busybox) $(cksum <"$(command -v ip)") $(cksum <"$(command -v wg)")"
  if [[ ! -f $guest/initrd-base.img || $(cat "$guest/initrd-base.stamp" 2>/dev/null) != "$stamp" ]]; then
    log "building base initramfs"
    build_base_initramfs "$kdir" "$version" "$guest/initrd-base.img"
    echo "$stamp" >"$guest/initrd-base.stamp"
  fi
  echo "$version" >"$guest/kernel-version"
  echo "$guest"
}

main "$@"
