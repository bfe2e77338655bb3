#!/usr/bin/env bash
# Flash speed over the virtual bus with real timing: 64 KiB of TransferData at
# 500 kbit/s through libbrisa-vpassthru to brisa-ecu-sim, measured against the
# bus-limited time of the frames it takes (their wire bits, stuff bits included).
#   bench/vbus_timing.sh [SIZE_BYTES] [BITRATE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRISA_BUILD_DIR:-$root/build}
size=${1:-65536}
bitrate=${2:-500000}
[ -x "$build/bin/vbus_timing" ] || cmake --build "$build" --target vbus_timing brisa-ecu-sim >/dev/null

# run TIMING LABEL: a fresh simulator, then the download through the library.
run() {
    local log sim port
    log=$(mktemp)
    if [ "$1" = real ]; then
        "$build/bin/brisa-ecu-sim" --port 0 --timing real --bitrate "$bitrate" >"$log" &
    else
        "$build/bin/brisa-ecu-sim" --port 0 >"$log" &
    fi
    sim=$!
    for _ in $(seq 50); do grep -q listening "$log" && break; sleep 0.05; done
    port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$log")
    BRISA_VBUS=127.0.0.1:$port BRISA_VBUS_TIMING=$1 "$build/bin/vbus_timing" --size "$size" --bitrate "$bitrate" |
        sed "s/^/$2: /"
    kill "$sim"
    wait "$sim" 2>/dev/null || true
    rm -f "$log"
}

run real "real timing"
run none "no pacing (software floor)"
