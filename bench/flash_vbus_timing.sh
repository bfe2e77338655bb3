#!/usr/bin/env bash
# A whole flash job over the virtual bus with real timing: brisa-flash flashes
# a copy of the demo project with a generated CODE image into brisa-ecu-sim,
# both sides paced at BITRATE. The TransferData phase (first 36 request sent to
# the last 76 answer received) is measured from the trace log and, as a cross
# check, from the simulator's report, and compared with the time its frames
# need on a real wire: the bit count of every frame of the phase (stuff bits
# included) as the simulator's frame log shows them, summed by
# brisa-bench-wire-bits. Target: at most 3% above it, never below. For continuity the same phase is
# also set against the older model of 111 bit times a frame (per block the
# request's first and consecutive frames, the ECU's flow control and its
# single-frame answer, each padded to 8 data bytes, no stuff bits).
#
#   bench/flash_vbus_timing.sh [BUILD_DIR]      (default: $BRISA_BUILD_DIR or build/)
#   SIZE=262144 BITRATE=500000 KEEP=1 bench/flash_vbus_timing.sh   (SIZE=1048576: a larger CODE region)
#   WIRE_BITS=OTHER_BUILD/bin/brisa-bench-wire-bits   the counter to use when BUILD_DIR has none (an older tree)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
size=${SIZE:-262144}
bitrate=${BITRATE:-500000}
# The engine waits this long after the last block's answer before it traces
# it (SERVICE_36), so the log stamps that answer this much late.
hold_ms=200
# The ECU's flow control with the default configuration: block size 0, one
# flow-control frame per request.
ecu_block_size=0

# shellcheck source=bench/flash_setup.sh
source "$root/bench/flash_setup.sh"
bench_build brisa-flash brisa-ecu-sim brisa-image brisa-vpassthru brisa-demo-seedkey
wire_bits=${WIRE_BITS:-$build/bin/brisa-bench-wire-bits}
if [ -z "${WIRE_BITS:-}" ] && [ -f "$build/build.ninja" ]; then
    cmake --build "$build" --target brisa-bench-wire-bits >/dev/null
fi
[ -x "$wire_bits" ] || { echo "no $wire_bits; build brisa-bench-wire-bits or set WIRE_BITS" >&2; exit 1; }
[ "$size" -gt 1096 ] || { echo "SIZE must be above 1096 bytes" >&2; exit 1; }
bench_setup
# Above the default CODE region (458752 bytes) the simulator gets one that holds the image.
sim_config=()
if [ "$size" -gt $((0x70000)) ]; then
    cat >"$work/ecu.json" <<JSON
{ "memory": { "regions": [
    { "start": "00010000", "end": "$(printf '%08X' $((0x10000 + size - 1)))", "type": "CODE" } ] } }
JSON
    sim_config=(--config "$work/ecu.json")
fi

echo "making a $size-byte CODE image at 0x10000 and a project for it..."
bench_code_hex "$work/code.hex" "$size"
bench_project "$work/bench.zProj" "$work/code.hex"

echo "flashing with real timing at $bitrate bit/s (device and simulator)..."
# The simulator logs every frame it takes from and puts on the bus: the wire's frames.
bench_start_sim --timing real --bitrate "$bitrate" --candump "$work/bus.log" "${sim_config[@]}"
set +e
BRISA_VBUS_TIMING=real "$build/bin/brisa-flash" "$work/bench.zProj" --seedkey "$build/lib/libbrisa-demo-seedkey.so" \
    --log "$work/trace.log" --quiet
rc=$?
set -e
bench_stop_sim
[ "$rc" = 0 ] || { echo "brisa-flash failed (exit status $rc); figures would mean nothing" >&2; exit 1; }
bench_check_memory "$work/code.hex.bin" $((0x10000)) || { echo "the ECU's memory differs from the image" >&2; exit 1; }
echo "  flashed; the ECU's memory equals the image"

# Frames of one ISO-TP message of n bytes, and the ECU's flow-control frames for it.
frames_awk='
function frames(n) { return n <= 7 ? 1 : 1 + int((n - 6 + 6) / 7) }
function fcs(n,   cf) { if (n <= 7) return 0; cf = frames(n) - 1; return bs > 0 ? int((cf + bs - 1) / bs) : 1 }'

# Tool side: the trace log. Prints t0 t1 blocks request_frames fc_frames answer_frames.
read -r t0 t1 blocks req_frames fc_frames ans_frames < <(awk -v bs="$ecu_block_size" "$frames_awk"'
    function ms(s,   h) { split(s, h, /[:.]/); return ((h[1] * 60 + h[2]) * 60 + h[3]) * 1000 + h[4] }
    {
        t = ms($1)
        if (t < last) wrap += 86400000   # past midnight
        last = t; t += wrap
        if ($2 == "TX" && $5 == "36") {
            if (!started) { started = 1; t0 = t }
            blocks++; rq += frames($4); fc += fcs($4)
        } else if ($2 == "RX" && $5 == "76" && started) {
            t1 = t; an += frames($4)
        }
    }
    END { printf "%d %d %d %d %d %d\n", t0, t1, blocks, rq, fc, an }' "$work/trace.log")

# ECU side: the report's 36 requests (complete on the ECU's clock) and the
# response-pending answers the log does not show.
read -r e0 e1 e_blocks e_first_frames pending < <(awk -v bs="$ecu_block_size" "$frames_awk"'
    /"data": "36/ { in36 = 1 }
    /"length":/ { gsub(/[^0-9]/, "", $2); len = $2 + 0 }
    /"pending":/ { gsub(/[^0-9]/, "", $2); if (in36) pend += $2 }
    /"t_ms":/ {
        if (in36) {
            gsub(/[^0-9.]/, "", $2)
            if (!n) { e0 = $2; first = frames(len) + fcs(len) }
            e1 = $2; n++
        }
        in36 = 0
    }
    END { printf "%.3f %.3f %d %d %d\n", e0, e1, n, first, pend }' "$work/ecu/report.json")

[ "$blocks" -gt 0 ] && [ "$blocks" = "$e_blocks" ] ||
    { echo "the log shows $blocks TransferData blocks, the ECU $e_blocks" >&2; exit 1; }
read -r wire_frames wire_bit_count unstuffed_bit_count < <("$wire_bits" <"$work/bus.log")

awk -v t0="$t0" -v t1="$t1" -v hold="$hold_ms" -v e0="$e0" -v e1="$e1" -v blocks="$blocks" \
    -v rq="$req_frames" -v fc="$fc_frames" -v an="$ans_frames" -v pend="$pending" -v first="$e_first_frames" \
    -v rate="$bitrate" -v size="$size" -v wframes="$wire_frames" -v wbits="$wire_bit_count" \
    -v ubits="$unstuffed_bit_count" 'BEGIN {
    frames = rq + fc + an + pend
    limit = frames * 111 / rate * 1000
    wire = wbits / rate * 1000
    traced = t1 - t0
    measured = traced - hold
    # ECU side: first complete request to last complete request, so the first
    # block and the last answer fall outside it; at the mean frame length of the phase.
    ecu = e1 - e0
    ecu_limit = (frames - first - 1) * 111 / rate * 1000
    ecu_wire = (frames - first - 1) * (wbits / wframes) / rate * 1000
    printf "\nTransferData of %d bytes in %d blocks at %d bit/s\n", size, blocks, rate
    printf "  frames: %d request (first + consecutive), %d flow control, %d answers, %d response pending = %d\n",
        rq, fc, an, pend, frames
    printf "  on the wire (simulator frame log): %d frames, %d bit times, %.2f stuff bits a frame\n",
        wframes, wbits, (wbits - ubits) / wframes
    printf "  %-56s %9.1f ms\n", "exact wire time (stuff bits included)", wire
    printf "  %-56s %9.1f ms  ratio %.3f\n", "measured, trace log (first 36 sent to last 76 received)", measured, measured / wire
    printf "  %-56s %9.1f ms  ratio %.3f\n", "  as traced (last 76 stamped after the " hold " ms hold)", traced, traced / wire
    printf "  %-56s %9.1f ms  ratio %.3f\n", "cross-check, ECU clock (first to last complete 36)", ecu, ecu / ecu_wire
    printf "  %-56s %9.1f ms  (%.1f ms a block)\n", "time beyond the wire time", measured - wire, (measured - wire) / blocks
    printf "\n  continuity, 111 bit times a frame (no stuff bits):\n"
    printf "  %-56s %9.1f ms  ratio %.3f\n", "bus-limited, 111-bit model", limit, measured / limit
    printf "  %-56s %9.1f ms  ratio %.3f\n", "cross-check, ECU clock, 111-bit model", ecu_limit, ecu / ecu_limit
    if (wframes != frames) printf "  note: the frame log holds %d frames of the phase, the model %d\n", wframes, frames
    # No bus carries the frames in less than their wire time; 0.1% for the log stamps.
    ok = measured <= wire * 1.03 && measured >= wire * 0.999
    printf "\ntarget: TransferData within 3%% above the exact wire time: %s (%+.1f%%%s)\n", ok ? "PASS" : "FAIL",
        (measured / wire - 1) * 100, measured < wire * 0.999 ? ", faster than the wire" : ""
    exit ok ? 0 : 3
}'
