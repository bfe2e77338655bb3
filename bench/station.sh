#!/usr/bin/env bash
# brisa-station side by side: 1, 4 and 8 channels, each flashing a 256 KiB
# CODE image into its own brisa-ecu-sim on its own virtual bus, device and
# simulator both paced at BITRATE. hyperfine runs the three station files in
# one run (whole brisa-station processes); the table gives the median wall
# time, its ratio to the 1-channel station, and the process's CPU time (user
# + system, mean) per channel. Target: 8 channels within 1.10x the wall time
# of one.
#
#   bench/station.sh [BUILD_DIR]                (default: $BRISA_BUILD_DIR or build/)
#   SIZE=262144 BITRATE=500000 CHANNELS="1 4 8" RUNS=3 KEEP=1 bench/station.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
size=${SIZE:-262144}
bitrate=${BITRATE:-500000}
read -ra counts <<<"${CHANNELS:-1 4 8}"
runs=${RUNS:-3}
target=1.10

command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
# shellcheck source=bench/flash_setup.sh
source "$root/bench/flash_setup.sh"
bench_build brisa-station brisa-flash brisa-ecu-sim brisa-image brisa-vpassthru brisa-demo-seedkey
[ -e "$build/bin/brisa-station" ] || { echo "no $build/bin/brisa-station; configure and build first" >&2; exit 1; }
[ "$size" -gt 1096 ] && [ "$size" -le $((0x70000)) ] ||
    { echo "SIZE must fit the simulator's CODE region (1097..458752 bytes)" >&2; exit 1; }
bench_setup
# The channels' seed-key library is loaded only when trusted: trusted in the bench's own config folder.
"$build/bin/brisa-flash" --trust "$build/lib/libbrisa-demo-seedkey.so" >/dev/null

# Every simulator of the run; the station files share them (channel i is always ECU i).
station_pids=()
# stop_sims: ends the simulators, which write their memory and report.
stop_sims() {
    local pid
    for pid in "${station_pids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    done
    station_pids=()
}
station_cleanup() {
    stop_sims
    bench_cleanup
}
trap station_cleanup EXIT

most=0
for n in "${counts[@]}"; do [ "$n" -gt "$most" ] && most=$n; done
[ "$most" -ge 1 ] || { echo "CHANNELS must list channel counts of at least 1" >&2; exit 1; }

echo "making $most different $size-byte CODE images and projects, starting $most simulators at $bitrate bit/s..."
for i in $(seq "$most"); do
    dir=$work/ch$i
    mkdir -p "$dir/ecu"
    bench_code_hex "$dir/code.hex" "$size"
    bench_project "$dir/ch$i.zProj" "$dir/code.hex"
    "$build/bin/brisa-ecu-sim" --port 0 --out "$dir/ecu" --timing real --bitrate "$bitrate" >"$dir/ecu.out" 2>"$dir/ecu.err" &
    station_pids+=($!)
    port=""
    for _ in $(seq 200); do
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/ecu.out" | head -1)
        [ -n "$port" ] && break
        kill -0 "${station_pids[-1]}" 2>/dev/null || { cat "$dir/ecu.err" >&2; exit 2; }
        sleep 0.05
    done
    [ -n "$port" ] || { echo "bench: simulator $i did not start" >&2; exit 2; }
    cat >"$BRISA_PASSTHRU_PATH/Ch$i.json" <<JSON
{ "NAME": "Ch$i", "VENDOR": "Brisa virtual vehicle", "FUNCTION_LIB": "$build/lib/libbrisa-vpassthru.so",
  "CAN": 1, "ISO15765": 1, "DEVICE_NAME": "127.0.0.1:$port" }
JSON
done
# Each device opens the bus its descriptor names; no fallback bus.
unset BRISA_VBUS BRISA_CANDUMP
export BRISA_VBUS_TIMING=real

cmds=()
for n in "${counts[@]}"; do
    {
        echo '{ "channels": ['
        for i in $(seq "$n"); do
            printf '  {"name": "Ch%d", "project": "ch%d/ch%d.zProj", "device": "Ch%d", "seedkey": "%s"}%s\n' \
                "$i" "$i" "$i" "$i" "$build/lib/libbrisa-demo-seedkey.so" "$([ "$i" -lt "$n" ] && echo ,)"
        done
        echo '] }'
    } >"$work/station$n.json"
    "$build/bin/brisa-station" --check "$work/station$n.json" >/dev/null
    cmds+=(-n "$n" "$build/bin/brisa-station --report $work/report$n.json $work/station$n.json")
done

echo "hyperfine: $runs runs each, ${counts[*]} channels of $size bytes at $bitrate bit/s..."
hyperfine -N --runs "$runs" --export-csv "$work/times.csv" "${cmds[@]}" >"$work/hyperfine.txt" ||
    { cat "$work/hyperfine.txt" >&2; echo "a station failed; figures would mean nothing" >&2; exit 1; }

# The last run left each ECU with its image.
stop_sims
for i in $(seq "$most"); do
    region=$work/ch$i/ecu/region_00010000.bin
    [ -e "$region" ] && cmp -s -n "$size" "$work/ch$i/code.hex.bin" "$region" ||
        { echo "ECU $i's memory differs from its image" >&2; exit 1; }
done
echo "  every station flashed; every ECU's memory equals its image"

awk -F, -v target="$target" -v size="$size" -v rate="$bitrate" '
    NR == 1 { next }
    {
        n[NR] = $1; wall[NR] = $4; cpu[NR] = ($5 + $6) / $1
        if ($1 == 1) one = $4
        if ($1 + 0 > most) { most = $1 + 0; last = NR }
        rows = NR
    }
    END {
        printf "\n%d bytes a channel at %d bit/s, median wall time of the brisa-station process\n", size, rate
        printf "%8s %9s %12s %18s\n", "channels", "wall s", "ratio to 1", "CPU s per channel"
        for (r = 2; r <= rows; r++)
            printf "%8d %9.2f %12s %18.3f\n", n[r], wall[r], one ? sprintf("%.3f", wall[r] / one) : "-", cpu[r]
        if (!one || most <= 1) exit 0
        ratio = wall[last] / one
        ok = ratio <= target
        printf "\ntarget: %d channels within %.2fx the wall time of one: %s (%.3f)\n", most, target, ok ? "PASS" : "FAIL", ratio
        exit ok ? 0 : 3
    }' "$work/times.csv"
