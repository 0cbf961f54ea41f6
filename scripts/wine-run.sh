#!/usr/bin/env bash
# Runs one Windows program under Wine: CTest's emulator for the Windows build.
# The prefix and the network namespace come from scripts/windows-test.sh;
# outside a namespace with nothing but loopback this refuses to run, since
# Wine's sockets would reach the machine's real interfaces.
set -euo pipefail
if [[ -z ${WINEPREFIX:-} ]]; then
  echo "wine-run: WINEPREFIX is not set; run the Windows tests through scripts/windows-test.sh" >&2
  exit 1
fi
if ip -o link show | grep -qv ': lo:'; then
  echo "wine-run: this network namespace has interfaces besides loopback; run through scripts/windows-test.sh" >&2
  exit 1
fi
# The program's output goes through a file: Wine gives a console program
# that has no console a console host of its own, which inherits the output
# and now and then outlives the program; holding CTest's pipe, it would
# make the test look hung.
output=$(mktemp)
trap 'rm -f "$output"' EXIT
run() {
  status=0
  wine "$@" >"$output" 2>&1 </dev/null || status=$?
}
run "$@"
# Every test program prints before anything else it does, so a failure with
# no output at all is Wine's start, not the program (seen once in many runs,
# within 20 ms): said, and tried once more.
if [[ $status != 0 && ! -s $output ]]; then
  echo "wine-run: wine ended with status $status before the program printed anything; starting it once more" >&2
  run "$@"
fi
cat "$output"
exit "$status"
