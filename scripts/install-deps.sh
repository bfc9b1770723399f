#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent: quiet and
# quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang clang-tidy clang-format libclang-rt-14-dev
  libboost-dev libboost-system-dev nlohmann-json3-dev libsodium-dev libmnl-dev libfmt-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 procps iputils-ping wireguard-go wireguard-tools
  qemu-system-x86 busybox-static cpio kmod xz-utils
  systemd dpkg-dev file lintian man-db
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
