#!/usr/bin/env bash
# Builds the Debian package from a configured and built build directory into a scratch directory,
# checks its control data and contents, unpacks it into a scratch root and verifies the systemd
# unit there. Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
scratch=$(mktemp -d /tmp/meshagent-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ -x $build/cmd/client_linux/client_linux ]] || fail "client_linux is not built in $build"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/meshagent_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one meshagent_*.deb, got: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

# Control data: the name and the dependencies (the shared libraries found by dpkg-shlibdeps, and
# the programs the agent runs). libsodium, fmt and the C++ runtime are linked into the binary.
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == meshagent ]] || fail "Package is '$(field Package)'"
depends=$(field Depends)
echo "Depends: $depends"
depends_names=$(sed -e 's/ ([^)]*)//g' -e 's/, /\n/g' <<<"$depends")
for needed in iproute2 procps libmnl0 libc6; do
  grep -qxF -- "$needed" <<<"$depends_names" || fail "Depends lacks $needed"
done

# Contents.
listing=$(dpkg-deb --contents "$deb")
contents=$(awk '{print $NF}' <<<"$listing")
for path in ./usr/sbin/client_linux ./usr/lib/systemd/system/meshagent.service \
  ./usr/share/doc/meshagent/meshagent.env; do
  grep -qx -- "$path" <<<"$contents" || fail "package lacks $path"
done
grep -q -- '^-rwxr-xr-x .* ./usr/sbin/client_linux$' <<<"$listing" ||
  fail "client_linux is not installed executable"

# Unpacked into a scratch root, the agent runs and the unit is valid there. systemd-analyze
# verify --root needs the standard targets the unit is ordered against, so the host's units are
# copied beside it (without replacing the package's files).
root=$scratch/root
dpkg-deb -x "$deb" "$root"
file "$root/usr/sbin/client_linux" | grep -q 'not stripped' && fail "client_linux is not stripped"
# -h prints the usage listing and exits 0: the binary and its shared libraries load.
"$root/usr/sbin/client_linux" -h 2>"$scratch/usage.txt" || fail "client_linux -h failed"
grep -q -- '-controller' "$scratch/usage.txt" || fail "usage listing lacks -controller"

cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
unit=$root/usr/lib/systemd/system/meshagent.service
grep -qx 'ExecStart=/usr/sbin/client_linux -controller ${CONTROLLER} -name ${NODE_NAME} -interface ${INTERFACE} $SUBNET_ROUTER_ARGS' "$unit" ||
  fail "unexpected ExecStart"
if ! systemd-analyze verify --man=no --root="$root" meshagent.service >"$scratch/verify.log" 2>&1 ||
  [[ -s $scratch/verify.log ]]; then
  cat "$scratch/verify.log" >&2
  fail "systemd-analyze verify complained about the unit"
fi
echo "systemd-analyze verify: clean"
systemd-analyze security --offline=yes --root="$root" meshagent.service 2>&1 |
  grep 'Overall exposure level' || true

# The example settings name every variable the unit uses.
env_file=$root/usr/share/doc/meshagent/meshagent.env
for variable in CONTROLLER NODE_NAME INTERFACE SUBNET_ROUTER_ARGS; do
  grep -q "^$variable=" "$env_file" || fail "meshagent.env lacks $variable"
done
echo "PASS"
