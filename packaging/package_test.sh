#!/usr/bin/env bash
# Builds the Debian package from a configured and built build directory into a scratch directory,
# checks its control data and contents, has lintian check it (no error, no warning), checks the
# copyright file, the changelog, the manual page and the maintainer scripts, unpacks it into a
# scratch root and verifies the systemd unit there. Usage: package_test.sh BUILD_DIR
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
# the programs the agent runs). libsodium, fmt and the C++ runtime are linked into the binary;
# libssl comes from the TLS module, which only a wss:// agent loads.
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == meshagent ]] || fail "Package is '$(field Package)'"
depends=$(field Depends)
echo "Depends: $depends"
depends_names=$(sed -e 's/ ([^)]*)//g' -e 's/, /\n/g' <<<"$depends")
for needed in iproute2 procps libmnl0 libc6 libssl3; do
  grep -qxF -- "$needed" <<<"$depends_names" || fail "Depends lacks $needed"
done

# Contents.
listing=$(dpkg-deb --contents "$deb")
contents=$(awk '{print $NF}' <<<"$listing")
for path in ./usr/sbin/client_linux ./usr/lib/systemd/system/meshagent.service \
  ./usr/share/meshagent/meshagent.env ./usr/share/doc/meshagent/copyright \
  ./usr/share/doc/meshagent/changelog.gz ./usr/share/man/man8/client_linux.8.gz \
  ./usr/lib/meshagent/meshagent-tls.so; do
  grep -qx -- "$path" <<<"$contents" || fail "package lacks $path"
done
grep -q -- '^-rwxr-xr-x .* ./usr/sbin/client_linux$' <<<"$listing" ||
  fail "client_linux is not installed executable"
# The example settings live outside the doc folder (minimal images drop it), which links to them.
grep -q -- '^lrwxrwxrwx .* ./usr/share/doc/meshagent/meshagent.env -> ../../meshagent/meshagent.env$' \
  <<<"$listing" || fail "the doc folder does not link to ../../meshagent/meshagent.env"

# Debian's own check of the package: any error or warning fails. Overrides, if ever needed, sit
# in the package with a comment saying why; they are listed here so they stay visible.
lintian --fail-on none --pedantic --display-info --show-overrides "$deb" >"$scratch/lintian.log" 2>"$scratch/lintian.err" ||
  { cat "$scratch/lintian.log" "$scratch/lintian.err" >&2; fail "lintian failed to run"; }
cat "$scratch/lintian.log"
if grep -q '^[EW]: ' "$scratch/lintian.log"; then
  fail "lintian reported errors or warnings"
fi
echo "lintian: no error, no warning"

# Unpacked into a scratch root, the agent runs and the unit is valid there. systemd-analyze
# verify --root needs the standard targets the unit is ordered against, so the host's units are
# copied beside it (without replacing the package's files).
root=$scratch/root
dpkg-deb -x "$deb" "$root"
for binary in usr/sbin/client_linux usr/lib/meshagent/meshagent-tls.so; do
  file "$root/$binary" | grep -q 'not stripped' && fail "$binary is not stripped"
done
# The agent itself loads no OpenSSL: a ws:// agent never maps it.
readelf -d "$root/usr/sbin/client_linux" | grep -q 'NEEDED.*lib\(ssl\|crypto\)' &&
  fail "client_linux itself needs OpenSSL"

bash "$(dirname "$0")/package_docs_test.sh" "$deb" "$root"
dpkg-deb -e "$deb" "$scratch/control"
bash "$(dirname "$0")/maintscripts_test.sh" "$scratch/control"
# -h prints the usage listing and exits 0: the binary and its shared libraries load. A package
# for another architecture (the arm64 cross build) runs it under Debian's user-mode emulator.
run=()
architecture=$(field Architecture)
if [[ $architecture != "$(dpkg --print-architecture)" ]]; then
  emulator=qemu-$(dpkg-architecture -a "$architecture" -qDEB_HOST_GNU_CPU 2>/dev/null)-static
  command -v "$emulator" >/dev/null || fail "$architecture package: $emulator is needed to run it"
  run=("$emulator")
fi
"${run[@]}" "$root/usr/sbin/client_linux" -h 2>"$scratch/usage.txt" || fail "client_linux -h failed"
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
# The unit's exposure, as systemd rates it (0 is fully sandboxed, 10 not at all); the README
# states the figure, and the unit must not get more exposed than it.
exposure_line=$(systemd-analyze security --offline=yes --root="$root" meshagent.service 2>&1 |
  grep 'Overall exposure level') || fail "systemd-analyze security printed no exposure level"
echo "$exposure_line"
exposure=$(sed -E 's/.*: ([0-9]+\.[0-9]+) .*/\1/' <<<"$exposure_line")
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.1) }' || fail "exposure $exposure is above 2.1"

# The example settings name every variable the unit uses (a commented-out line shows one that
# keeps the unit's default), and the unit sets a default for each before reading the settings.
env_file=$root/usr/share/meshagent/meshagent.env
for variable in CONTROLLER NODE_NAME INTERFACE SUBNET_ROUTER_ARGS; do
  grep -qE "^#?$variable=" "$env_file" || fail "meshagent.env lacks $variable"
  grep -qE "^Environment=.*\b$variable=" "$unit" || fail "the unit sets no default for $variable"
done
for setting in Type=notify WatchdogSec=30 Restart=always RestartPreventExitStatus=2 \
  SyslogIdentifier=meshagent; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
grep -q '^AmbientCapabilities=' "$unit" && fail "the unit grants ambient capabilities"
echo "PASS"
