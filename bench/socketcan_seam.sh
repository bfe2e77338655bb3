#!/usr/bin/env bash
# The two PassThru libraries side by side on an unpaced bus: a whole
# brisa-flash job (the demo project with a generated CODE image, 1 MiB)
# through libbrisa-socketcan.so over the socketpair seam (brisa-ecu-sim --can
# fd:101, a descriptor with "DEVICE_NAME": "fd:100") and through
# libbrisa-vpassthru.so on the TCP bus. brisa-bench-pair starts the simulator
# and brisa-flash for each run and hands each its end of the bus; hyperfine
# runs the two in one go. Figures per MiB: wall time of the whole pair and of
# brisa-flash, user and system CPU time of brisa-flash and of the simulator
# (medians), and brisa-flash's CPU as a share of one core over its wall time.
#
# BITRATE=N runs the seam at bus rate instead: brisa-bench-pair carries the
# frames between the two ends as a CAN bus of N bit/s (wire time with stuff
# bits, one frame at a time), and only the SocketCAN variants run. Target at
# 500000: brisa-flash under 1 % of one core.
#
#   bench/socketcan_seam.sh [BUILD_DIR]         (default: $BRISA_BUILD_DIR or build/)
#   BASELINE=OTHER_BUILD_DIR  also runs that tree's programs and libraries in the same hyperfine run
#   SIZE=1048576 RUNS=5 KEEP=1 BITRATE=500000
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
baseline=${BASELINE:-}
size=${SIZE:-1048576}
runs=${RUNS:-5}
bitrate=${BITRATE:-}

command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
# shellcheck source=bench/flash_setup.sh
source "$root/bench/flash_setup.sh"
bench_build brisa-flash brisa-ecu-sim brisa-image brisa-vpassthru brisa-socketcan brisa-demo-seedkey brisa-bench-pair
pair=$build/bin/brisa-bench-pair
[ -x "$pair" ] && [ -e "$build/lib/libbrisa-socketcan.so" ] || { echo "no $pair or libbrisa-socketcan.so" >&2; exit 1; }
[ "$size" -gt 1096 ] || { echo "SIZE must be above 1096 bytes" >&2; exit 1; }
bench_setup

echo "making a $size-byte CODE image at 0x10000 and a project for it..."
bench_code_hex "$work/code.hex" "$size"
bench_project "$work/bench.zProj" "$work/code.hex"
cat >"$work/ecu.json" <<JSON
{ "memory": { "regions": [
    { "start": "00010000", "end": "$(printf '%08X' $((0x10000 + size - 1)))", "type": "CODE" } ] } }
JSON

cmds=()
variants=()
# variant NAME TREE BUS: a descriptor folder and the hyperfine command of one pair.
variant() {
    local name=$1 tree=$2 bus=$3 dir=$work/$1
    mkdir -p "$dir/passthru" "$dir/ecu"
    if [ "$bus" = seam ]; then
        cat >"$dir/passthru/seam.json" <<JSON
{ "NAME": "J2534", "VENDOR": "Brisa SocketCAN", "FUNCTION_LIB": "$tree/lib/libbrisa-socketcan.so",
  "CAN": 1, "ISO15765": 1, "DEVICE_NAME": "fd:100" }
JSON
        sim="$tree/bin/brisa-ecu-sim --can fd:101 --config $work/ecu.json --out $dir/ecu"
        opt=--socketpair
        [ -n "$bitrate" ] && opt="--socketpair --bitrate $bitrate"
    else
        cat >"$dir/passthru/vbus.json" <<JSON
{ "NAME": "J2534", "VENDOR": "Brisa virtual vehicle", "FUNCTION_LIB": "$tree/lib/libbrisa-vpassthru.so",
  "CAN": 1, "ISO15765": 1 }
JSON
        sim="$tree/bin/brisa-ecu-sim --port 0 --config $work/ecu.json --out $dir/ecu"
        opt=""
    fi
    cmds+=(-n "$name" "$pair --stats $dir/stats $opt -- $sim -- /usr/bin/env BRISA_PASSTHRU_PATH=$dir/passthru $tree/bin/brisa-flash $work/bench.zProj --seedkey $tree/lib/libbrisa-demo-seedkey.so --quiet")
    variants+=("$name")
}
variant socketcan-seam "$build" seam
[ -z "$bitrate" ] && variant vpassthru-tcp "$build" tcp
if [ -n "$baseline" ]; then
    variant socketcan-seam-baseline "$baseline" seam
    [ -z "$bitrate" ] && variant vpassthru-tcp-baseline "$baseline" tcp
fi

pace=unpaced
[ -n "$bitrate" ] && pace="at $bitrate bit/s"
echo "hyperfine: $runs runs each, $pace..."
hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/times.csv" "${cmds[@]}" >"$work/hyperfine.txt" ||
    { cat "$work/hyperfine.txt" >&2; echo "a run failed; figures would mean nothing" >&2; exit 1; }
for v in "${variants[@]}"; do
    cmp -s -n "$size" "$work/code.hex.bin" "$work/$v/ecu/region_00010000.bin" ||
        { echo "$v: the ECU's memory differs from the image" >&2; exit 1; }
    awk '$4 != 0 { bad = 1 } END { exit bad }' "$work/$v/stats" || { echo "$v: brisa-flash failed" >&2; exit 1; }
done
echo "  every ECU's memory equals the image; every job succeeded"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mib=$(awk -v s="$size" 'BEGIN { print s / 1048576 }')
printf '\n%d bytes (%s MiB), %d runs each%s; medians per MiB\n' "$size" "$mib" "$runs" "${bitrate:+ at $bitrate bit/s}"
printf '  %-24s %10s %10s %11s %11s %10s %10s %16s\n' variant "pair wall" "flash wall" "flash user" "flash sys" \
    "sim user" "sim sys" "flash % of core"
for v in "${variants[@]}"; do
    pw=$(awk -F, -v v="$v" '$1 == v { print $4 }' "$work/times.csv")
    # The warm-up's line is the first; left out.
    col() { tail -n +2 "$work/$v/stats" | awk -v c="$1" '{ print $c }' | median; }
    fw=$(col 1) fu=$(col 5) fs=$(col 6) su=$(col 7) ss=$(col 8)
    awk -v v="$v" -v m="$mib" -v pw="$pw" -v fw="$fw" -v fu="$fu" -v fs="$fs" -v su="$su" -v ss="$ss" \
        'BEGIN { printf "  %-24s %8.3f s %8.3f s %9.3f s %9.3f s %8.3f s %8.3f s %6.2f + %5.2f\n",
                 v, pw / m, fw / m, fu / m, fs / m, su / m, ss / m, 100 * fu / fw, 100 * fs / fw }'
done
