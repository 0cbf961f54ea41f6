#!/usr/bin/env bash
# Runs a command with an X server of its own: Xvfb on a display number it
# picks itself (other test runs have servers of their own), ended afterwards.
set -euo pipefail
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$fifo_dir/display" 2>"$fifo_dir/log" &
xvfb=$!
read -r display <"$fifo_dir/display" || { cat "$fifo_dir/log" >&2; exit 1; }
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$fifo_dir"' EXIT
status=0
DISPLAY=:$display "$@" || status=$?
exit "$status"
