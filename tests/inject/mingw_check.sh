#!/usr/bin/env bash
# Compiles the Windows injection backend, the monitor enumeration and the
# Windows halves of the injector thread, monitor list and synthetic pen seams
# with the MinGW-w64 cross compiler against the real Windows headers (syntax
# only: nothing is linked or run).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cxx="${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}"
if ! command -v "$cxx" >/dev/null; then
    echo "$cxx not found" >&2
    exit 1
fi

# The header-only fmt and spdlog from the host, without the rest of
# /usr/include (whose C library headers would shadow MinGW's).
shim="$(mktemp -d)"
trap 'rm -rf "$shim"' EXIT
ln -s /usr/include/fmt "$shim/fmt"
ln -s /usr/include/spdlog "$shim/spdlog"

check() {
    "$cxx" -std=c++2b -fsyntax-only -Wall -Wextra -Werror \
        -DNTDDI_VERSION=NTDDI_WIN10_RS5 -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE \
        -I"$root/libs/inject/include" -I"$root/libs/inject/src" -I"$root/libs/engine/include" \
        -I"$root/libs/protocol/include" -I"$root/libs/core/include" -isystem "$shim" \
        "$root/libs/inject/src/$1" || { echo "FAILED: $1" >&2; return 1; }
}

# The Windows-only sources and the shared ones the Windows build also compiles.
pids=()
for src in windows.cpp pointer_frame.cpp winapi_windows.cpp os_thread_windows.cpp injector.cpp log_backend.cpp \
           monitors_windows.cpp synthetic_pen_windows.cpp; do
    check "$src" &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
exit $status
