#!/usr/bin/env bash
# The program binary holds no test-only layer: not the recording Windows
# layer (nor the Windows API names it defines where Windows is absent), not
# the tests' shared helpers, not GoogleTest.
set -euo pipefail

binary="$1"
symbols="$(nm -C --defined-only "$binary")"
[ -n "$symbols" ] || { echo "no symbols in $binary" >&2; exit 1; }
pattern='quillory::winapi::recording::|quillory::test::|quillory::testing::|testing::internal::'
pattern+='| (CreateSyntheticPointerDevice|InjectSyntheticPointerInput|DestroySyntheticPointerDevice|SendInput'
pattern+='|EnumDisplayMonitors|GetMonitorInfoW|MonitorFromPoint|GetCursorPos)$'
if found="$(grep -E "$pattern" <<<"$symbols")"; then
    echo "test-only code linked into $binary:" >&2
    sed -n 1,20p <<<"$found" >&2
    exit 1
fi
