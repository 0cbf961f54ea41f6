#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (optimised, with the suite's
# sanitizers) and runs each for a bounded time, a few at once.
#   FUZZ_SECONDS  time per target (30)
#   FUZZ_JOBS     targets run at the same time (3)
#   JOBS          build jobs (all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
[[ -f fuzz/CMakeLists.txt ]] || exit 0
seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-3}
# The optimisation and sanitizer flags are the fuzz project's own, whatever the build type.
cmake -S fuzz -B build/fuzz -G Ninja -Wno-dev -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE= >/dev/null
cmake --build build/fuzz -j "${JOBS:-$(nproc)}"

# A target's longest input: at least the longest it meets for real
# (libFuzzer's default stops at 4 KB).
options_for() {
  case $1 in
    fuzz_frame_decode | fuzz_record_open) echo "-max_len=65535" ;;  # a whole frame
    fuzz_json_read) echo "-max_len=131072" ;;  # a body, beyond what a frame can carry
    fuzz_config_read | fuzz_store_read) echo "-max_len=131072" ;;  # a settings file, a paired-device list
    fuzz_track_devices) echo "-max_len=262144" ;;  # several whole messages of up to 64 KB
    *) echo "fuzz: no -max_len for $1" >&2; return 1 ;;
  esac
}

run_one() {
  local target=$1 options=$2 name corpus seeds=()
  name=$(basename "$target")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  [[ -d fuzz/seeds/$name ]] && seeds=(fuzz/seeds/"$name")
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$options" "$corpus" "${seeds[@]}" \
    >build/fuzz/"$name".log 2>&1
}

declare -A running=()
failed=()
# Waits for one run to end and notes it when it found something.
reap() {
  local pid
  if ! wait -n -p pid; then failed+=("${running[$pid]}"); fi
  unset "running[$pid]"
}

for target in build/fuzz/fuzz_*; do
  [[ -f "$target" && -x "$target" ]] || continue
  name=$(basename "$target")
  options=$(options_for "$name")
  (( ${#running[@]} < jobs )) || reap
  echo "fuzz: $name for ${seconds}s"
  run_one "$target" "$options" &
  running[$!]=$name
done
while (( ${#running[@]} )); do reap; done

for name in "${failed[@]}"; do
  echo "fuzz: $name failed"
  tail -40 build/fuzz/"$name".log
done
(( ${#failed[@]} == 0 ))
