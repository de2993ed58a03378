#!/usr/bin/env bash
# velk-test-reaper (given as $1) over small test programs that leave a detached process behind.
set -euo pipefail
reaper=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Waits up to 10 s for a file to have content.
await() { for _ in $(seq 500); do [ -s "$1" ] && return 0; sleep 0.02; done; return 1; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# A detached process: its own session, its parent gone at once, so only a subreaper still has it.
detach='(setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! >"$0/detached")'

# The test program ends by itself: its status comes through, what it left is named and ended.
status=0
"$reaper" sh -c "$detach; exit 3" "$work" 2>"$work/said" || status=$?
[ "$status" -eq 3 ] || fail "exit status $status, expected the test's 3"
grep -q "left running after the test, ended: $(cat "$work/detached") " "$work/said" ||
  fail "the detached process is not named: $(cat "$work/said")"
gone "$(cat "$work/detached")" || fail "the detached process outlived the test"

# The test program is killed (as ctest's timeout or a user does): the same, with 128 + SIGKILL.
rm -f "$work/detached"
"$reaper" sh -c "echo \$\$ >\"\$0/test\"; $detach; exec sleep 300" "$work" 2>"$work/said" &
await "$work/test" && await "$work/detached" || fail "the test program did not start"
kill -9 "$(cat "$work/test")"
status=0
wait $! || status=$?
[ "$status" -eq 137 ] || fail "exit status $status, expected 137 after SIGKILL"
gone "$(cat "$work/detached")" || { fail "the detached process outlived the killed test"; kill -9 "$(cat "$work/detached")"; }

# A test that leaves nothing says nothing.
"$reaper" true 2>"$work/said" || fail "true failed under the reaper"
[ ! -s "$work/said" ] || fail "the reaper spoke of a test that left nothing: $(cat "$work/said")"

[ "$failures" -eq 0 ] && echo "reaper tests passed"
exit $((failures > 0))
