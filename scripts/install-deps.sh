#!/usr/bin/env bash
# Installs the Debian packages the project needs. Idempotent: quiet and quick when everything is
# already there.
#
#   bash scripts/install-deps.sh        # everything: the build, every test, the tools (CI)
#   bash scripts/install-deps.sh demo   # what scripts/demo.sh and scripts/run.sh need: the build
#                                       # tools and libraries, wireguard-go, wireguard-tools,
#                                       # iproute2 (and ping, sysctl)
set -euo pipefail
set_name=${1:-all}

# Building the agent and the development controller, and running a mesh of them.
demo_packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libboost-system-dev nlohmann-json3-dev libsodium-dev libmnl-dev libfmt-dev
  libssl-dev openssl
  iproute2 procps iputils-ping wireguard-go wireguard-tools
)
# The tests, the tools and the other builds on top.
test_packages=(
  git ccache
  clang clang-tidy clang-format libclang-rt-14-dev
  # LLVM's linker, which links the agent without the libm it never calls (cmd/client_linux).
  lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nftables
  qemu-system-x86 busybox-static cpio kmod xz-utils
  systemd dpkg-dev file lintian man-db
  # The arm64 build (scripts/arm64.sh): the cross compiler, the arm64 builds of the libraries from
  # Debian's multiarch packages, and the user-mode emulator that runs the arm64 tests.
  g++-aarch64-linux-gnu qemu-user-static
  libsodium-dev:arm64 libmnl-dev:arm64 libfmt-dev:arm64 libboost-dev:arm64 libssl-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)

case $set_name in
  demo) packages=("${demo_packages[@]}") ;;
  all) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [demo|all]" >&2
    exit 2
    ;;
esac

# The arm64 packages need the architecture known to dpkg; apt then fetches its package lists with
# the update below (the arm64 packages are missing until then).
if [[ $set_name == all ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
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
