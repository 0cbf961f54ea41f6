#!/usr/bin/env bash
# The Windows leg of `make test`: cross-builds the libraries and their test
# programs with MinGW-w64 and runs them under Wine, in a private Wine prefix
# under build/windows and a private network namespace with only loopback up
# (the Wine server and every program it starts live in that namespace), with
# an X server of the run's own for the window's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
# WINDOWS_BUILD and WINDOWS_TESTS (a ctest -R pattern) let one developer run
# a part of the leg in a build of their own.
build=${WINDOWS_BUILD:-build/windows}

if [[ ${1:-} != --inside ]]; then
  started=$SECONDS
  deps=$(scripts/windows-deps.sh build/windows-deps)
  # The smoke run of quillory.exe pairs the Linux build's simulated device.
  simdevice=build/debug/tools/simdevice_cli/quillory_simdevice_cli
  if [[ ! -x $simdevice ]]; then
    cmake -S . -B build/debug -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Debug -DQUILLORY_SANITIZE=ON \
      -DQUILLORY_BENCH=OFF >/dev/null
    cmake --build build/debug -j "$jobs" --target quillory_simdevice_cli
  fi
  # Assertions on, little optimisation: at -O0 with debug information the
  # objects are several times larger and the build twice as long.
  cmake -S . -B "$build" -G Ninja -Wno-dev -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DQUILLORY_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O1 -DCMAKE_C_FLAGS_DEBUG=-O1 \
    -DQUILLORY_BENCH=OFF -DQUILLORY_HOST_SIMDEVICE="$PWD/$simdevice" >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "windows: built in $((SECONDS - started)) s"
  # The stand-in for the system's tar.exe (see scripts/windows-deps.sh).
  QUILLORY_TEST_TAR=$(sed -n 's/^set(QUILLORY_BSDTAR "\(.*\)")$/\1/p' "$deps/deps.cmake")
  export QUILLORY_TEST_TAR
  exec unshare -n "$0" --inside
fi

ip link set lo up
export WINEPREFIX=$PWD/$build/wine WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# An X server of this run's own (never the machine's display) for the
# window's tests. It is up before the first Wine program: Wine's desktop
# takes its display driver from the program that starts it, and without one
# no program of the run could make a window.
unset DISPLAY
xvfb_dir=$(mktemp -d)
mkfifo "$xvfb_dir/display"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp -noreset 3>"$xvfb_dir/display" 2>"$xvfb_dir/log" &
xvfb_pid=$!
end_xvfb() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$xvfb_dir"
}
trap end_xvfb EXIT
if ! read -r display <"$xvfb_dir/display"; then
  cat "$xvfb_dir/log" >&2
  exit 1
fi
export DISPLAY=:$display

# Ends the Wine server of this prefix and every Wine process of it that an
# interrupted run left behind: such a server lives in another namespace
# (programs started now would reach it, and its network), and a console
# host that outlived its server made programs of the next run hang at their
# exit. Only Wine's own programs running with exactly this prefix are ended.
end_prefix_processes() {
  wineserver --kill >/dev/null 2>&1 || true
  local proc pid
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    [[ $(readlink "$proc/exe" 2>/dev/null) == /usr/lib/wine/* ]] || continue
    tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && kill -9 "$pid" 2>/dev/null
  done
  return 0
}
end_prefix_processes
started=$SECONDS
if [[ ! -f $WINEPREFIX/.ready ]]; then
  rm -rf "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
  touch "$WINEPREFIX/.ready"
  echo "windows: Wine prefix made in $((SECONDS - started)) s"
fi
# The prefix has none of Windows' own fonts: the window's fonts are Debian's
# DejaVu (fonts-dejavu-core), in the Fonts folder where the program looks.
cp -u /usr/share/fonts/truetype/dejavu/DejaVuSans{,Mono}.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
# Windows has tar.exe in its system folder, Wine has not: the tests get the
# cross-built one there.
system32=$WINEPREFIX/drive_c/windows/system32
if [[ -n ${QUILLORY_TEST_TAR:-} ]] && ! cmp -s "$QUILLORY_TEST_TAR" "$system32/tar.exe"; then
  cp "$QUILLORY_TEST_TAR" "$system32/tar.exe"
fi
# One Wine server and its services for the whole run, started before the
# tests rather than by whichever test comes first.
wineserver --persistent
wine cmd /c exit >/dev/null 2>&1 || true
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 ${WINDOWS_TESTS:+-R "$WINDOWS_TESTS"} || status=$?
end_prefix_processes
echo "windows: tests ran in $((SECONDS - started)) s"
exit $status
