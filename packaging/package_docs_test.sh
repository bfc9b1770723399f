#!/usr/bin/env bash
# Checks the documents Debian asks of the package, as unpacked from it: the machine-readable
# copyright file with the licences of everything linked into the agent, the changelog and the
# manual page (both compressed with gzip -9n, the page free of formatter warnings).
# Usage: package_docs_test.sh DEB UNPACKED_ROOT
set -euo pipefail
deb=$1
root=$(realpath "$2")
sources=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d /tmp/meshagent-docs.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

doc=$root/usr/share/doc/meshagent
man_page=$root/usr/share/man/man8/client_linux.8.gz

# Copyright: the machine-readable format, the project's licence for everything, and for the
# binary the licences of what it links in statically. libmnl is a shared dependency, not part
# of the binary, so it must not appear among the binary's licences.
copyright=$doc/copyright
[[ $(head -1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "copyright is not in the machine-readable format"
# stanza FILES: the stanza whose Files field is FILES, up to the next empty line.
stanza() { awk -v files="Files: $1" '$0 == files {on = 1} on && /^$/ {exit} on' "$copyright"; }
stanza '*' | grep -qx 'Copyright: [0-9-]* The meshagent authors' || fail "copyright lacks the project's holder"
stanza '*' | grep -qx 'License: Expat' || fail "the project is not under Expat (MIT) in copyright"
binary_license=$(stanza usr/sbin/client_linux | grep '^License: ') ||
  fail "copyright has no stanza for usr/sbin/client_linux"
for licence in Expat ISC Expat-with-embedded-exception 'GPL-3+ with GCC-exception-3.1 exception'; do
  grep -qF -- "$licence" <<<"$binary_license" || fail "the binary's licences lack $licence"
done
stanza usr/sbin/client_linux | grep -qi libmnl && fail "libmnl is listed as part of the binary"
for licence in Expat ISC Expat-with-embedded-exception GPL-3+ GCC-exception-3.1; do
  grep -qx "License: $licence" "$copyright" || fail "copyright lacks the text of $licence"
done
# The project's licence text in the package is the one in LICENSE.
awk '/^Permission is hereby granted/ {on = 1} on' "$sources/../LICENSE" >"$scratch/license.txt"
# The standalone paragraph: "License: Expat" opening a paragraph, not the field of a stanza.
awk 'prev == "" && $0 == "License: Expat" {on = 1; next} on && /^$/ {exit} on {print} {prev = $0}' "$copyright" |
  sed -e 's/^ //' -e 's/^\.$//' >"$scratch/expat.txt"
diff -u "$scratch/license.txt" "$scratch/expat.txt" >&2 ||
  fail "the Expat text in copyright differs from LICENSE"

# Changelog and manual page: compressed exactly as `gzip -9n` compresses the sources (no name,
# no time stamp), and the changelog's latest entry is the package's version.
gzip -9n -c "$sources/changelog" | cmp -s - "$doc/changelog.gz" ||
  fail "changelog.gz is not packaging/changelog compressed with gzip -9n"
gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
changelog_version=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
[[ $changelog_version == "$(dpkg-deb --field "$deb" Version)" ]] ||
  fail "the changelog's latest version $changelog_version is not the package's"

gzip -9n -c "$sources/client_linux.8" | cmp -s - "$man_page" ||
  fail "client_linux.8.gz is not packaging/client_linux.8 compressed with gzip -9n"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' SIGNALS EXAMPLES; do
  gzip -dc "$man_page" | grep -qE "^\.SH \"?$section\"?$" || fail "the manual page lacks $section"
done
# The formatter's warnings, at a fixed width so that the result does not depend on the terminal.
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" >"$scratch/man.txt" 2>"$scratch/man.err" ||
  { cat "$scratch/man.err" >&2; fail "man could not format the manual page"; }
if [[ -s $scratch/man.err ]]; then
  cat "$scratch/man.err" >&2
  fail "man --warnings complained about the manual page"
fi
grep -q -- '-controller' "$scratch/man.txt" || fail "the formatted page lacks -controller"
echo "copyright, changelog and manual page: in order"
