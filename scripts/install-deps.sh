#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need. Idempotent: quiet and
# quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  clang clang-tidy clang-format libclang-rt-14-dev
  libboost-dev libboost-system-dev nlohmann-json3-dev libsodium-dev libmnl-dev libfmt-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  iproute2 procps iputils-ping wireguard-go wireguard-tools
  qemu-system-x86 busybox-static cpio kmod xz-utils
  systemd dpkg-dev file lintian man-db
  # The arm64 build (scripts/arm64.sh): the cross compiler, the arm64 builds of the libraries from
  # Debian's multiarch packages, and the user-mode emulator that runs the arm64 tests.
  g++-aarch64-linux-gnu qemu-user-static
  libsodium-dev:arm64 libmnl-dev:arm64 libfmt-dev:arm64 libboost-dev:arm64 libssl-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)

# The arm64 packages need the architecture known to dpkg; apt then fetches its package lists with
# the update below (the arm64 packages are missing until then).
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi

missing=()
for package in "${packages[@]}"; do
  # A Multi-Arch package installed for both architectures has a status line for each.
  status=$(dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null || true)
  if [[ $'\n'$status$'\n' != *$'\ninstall ok installed\n'* ]]; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
