# The result lines of the system tests: `check DESCRIPTION COMMAND...` runs the command and writes
# one PASS or FAIL line; `pass`/`fail` write one directly. $failures counts the FAIL lines, for
# the test's exit status. Sourced by the tests of this folder.
failures=0
pass() { printf 'PASS: %s\n' "$*"; }
fail() {
  printf 'FAIL: %s\n' "$*"
  failures=$((failures + 1))
}
check() {  # description command...
  local description=$1
  shift
  if "$@"; then pass "$description"; else fail "$description"; fi
}
