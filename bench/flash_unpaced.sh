#!/usr/bin/env bash
# The virtual bus without pacing: a whole brisa-flash job (the demo project
# with a generated CODE image, 1 MiB) against brisa-bench-reference-tester,
# which does the same sessions, security access, erase, RequestDownload,
# TransferData and RequestTransferExit on the same TCP bus with raw ISO-TP,
# one write per block and no pause (and once more with the engine's pause,
# to show what that sleep costs on this machine). Each command has its own simulator;
# hyperfine runs them side by side (whole processes, medians), and each
# simulator's report gives the TransferData phase of every job on the ECU's
# clock: first to last complete 36 request, per block.
# Target: brisa-flash's TransferData within 2x the reference's plus the
# engine's 3 ms pause after each block, the pause counted at what a 3 ms
# sleep takes on this machine (the reference run once more with that sleep
# shows it; at least 3 ms), per block, medians of all blocks.
#
#   bench/flash_unpaced.sh [BUILD_DIR]          (default: $BRISA_BUILD_DIR or build/)
#   BASELINE=OTHER_BUILD_DIR  also runs that tree's brisa-flash, library and simulator in the same hyperfine run
#   SIZE=1048576 RUNS=5 KEEP=1
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
baseline=${BASELINE:-}
size=${SIZE:-1048576}
runs=${RUNS:-5}
# The engine's deliberate wait after each block's answer.
pause_ms=3
# The ECU grants blocks of this many bytes: 36, the counter and 4093 data bytes.
max_block=4095

command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
# shellcheck source=bench/flash_setup.sh
source "$root/bench/flash_setup.sh"
bench_build brisa-flash brisa-ecu-sim brisa-image brisa-vpassthru brisa-demo-seedkey brisa-bench-reference-tester
[ -x "$build/bin/brisa-bench-reference-tester" ] || { echo "no $build/bin/brisa-bench-reference-tester" >&2; exit 1; }
[ "$size" -gt 1096 ] || { echo "SIZE must be above 1096 bytes" >&2; exit 1; }
bench_setup

echo "making a $size-byte CODE image at 0x10000 and a project for it..."
bench_code_hex "$work/code.hex" "$size"
bench_project "$work/bench.zProj" "$work/code.hex"
# A CODE region that holds the image; everything else as the default vehicle.
cat >"$work/ecu.json" <<JSON
{ "memory": { "regions": [
    { "start": "00010000", "end": "$(printf '%08X' $((0x10000 + size - 1)))", "type": "CODE" },
    { "start": "$(printf '%08X' $((0x10000 + size)))", "end": "$(printf '%08X' $((0x10000 + size + 0xFFFF)))", "type": "DATA" } ] },
  "download": { "max_block_length": $max_block }, "report": { "keep_jobs": 0, "max_requests": 0 } }
JSON

# A simulator of the given tree on its own output folder; sets port.
sims=()
start_sim() {
    local tree=$1 out=$2 _
    port=""
    mkdir -p "$out"
    "$tree/bin/brisa-ecu-sim" --port 0 --out "$out" --config "$work/ecu.json" >"$out.out" 2>"$out.err" &
    sims+=($!)
    for _ in $(seq 200); do
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out.out" | head -1)
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || { cat "$out.err" >&2; echo "bench: the simulator of $tree did not start" >&2; exit 2; }
}
stop_sims() {
    local p
    for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    sims=()
}
trap 'stop_sims; bench_cleanup' EXIT

# One descriptor folder per tree, each on its own simulator.
descriptor() {
    local tree=$1 dir=$2
    mkdir -p "$dir"
    cat >"$dir/brisa-virtual.json" <<JSON
{ "NAME": "J2534", "VENDOR": "Brisa virtual vehicle", "FUNCTION_LIB": "$tree/lib/libbrisa-vpassthru.so",
  "CAN": 1, "ISO15765": 1 }
JSON
}

start_sim "$build" "$work/ecu"
descriptor "$build" "$work/passthru"
flash="env BRISA_PASSTHRU_PATH=$work/passthru BRISA_VBUS=127.0.0.1:$port $build/bin/brisa-flash $work/bench.zProj --seedkey $build/lib/libbrisa-demo-seedkey.so --quiet"
start_sim "$build" "$work/ecu-reference"
reference="$build/bin/brisa-bench-reference-tester 127.0.0.1:$port $work/code.hex.bin 0x10000"
start_sim "$build" "$work/ecu-reference-paused"
paused="$build/bin/brisa-bench-reference-tester 127.0.0.1:$port $work/code.hex.bin 0x10000 $pause_ms"
cmds=(-n brisa-flash "$flash" -n reference "$reference" -n reference+pause "$paused")
names=(brisa-flash reference reference+pause)
folders=("$work/ecu" "$work/ecu-reference" "$work/ecu-reference-paused")
if [ -n "$baseline" ]; then
    start_sim "$baseline" "$work/ecu-baseline"
    descriptor "$baseline" "$work/passthru-baseline"
    cmds+=(-n "brisa-flash-baseline" "env BRISA_PASSTHRU_PATH=$work/passthru-baseline BRISA_VBUS=127.0.0.1:$port $baseline/bin/brisa-flash $work/bench.zProj --seedkey $baseline/lib/libbrisa-demo-seedkey.so --quiet")
    names+=(brisa-flash-baseline)
    folders+=("$work/ecu-baseline")
fi

echo "hyperfine: $runs runs each, unpaced bus..."
hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/times.csv" "${cmds[@]}" >"$work/hyperfine.txt" ||
    { cat "$work/hyperfine.txt" >&2; echo "a command failed; figures would mean nothing" >&2; exit 1; }
stop_sims
for dir in "${folders[@]}"; do
    cmp -s -n "$size" "$work/code.hex.bin" "$dir/region_00010000.bin" ||
        { echo "the ECU's memory in $dir differs from the image" >&2; exit 1; }
done
echo "  every ECU's memory equals the image"

# Per command, on the ECU's clock: the time between one complete 36 request
# and the next, over all blocks of its jobs (the warm-up's left out): the
# median, which a loaded machine's odd preemption does not move, and the mean.
: >"$work/blocks.txt"
for i in "${!names[@]}"; do
    jq -r --arg name "${names[$i]}" '[.requests[] | select(.data | startswith("36"))] | group_by(.job) | .[1:]
        | map(. as $b | [range(1; length) | $b[.].t_ms - $b[. - 1].t_ms]) | add | sort
        | "\($name) \(.[length / 2 | floor]) \(add / length)"' "${folders[$i]}/report.json" >>"$work/blocks.txt"
done

blocks=$(( (size + max_block - 3) / (max_block - 2) ))
awk -v blocks="$blocks" -v pause="$pause_ms" -v size="$size" -v runs="$runs" '
    FNR == NR { block[$1] = $2; mean[$1] = $3; next }
    FNR > 1 { median[$1] = $4; user[$1] = $5; sys[$1] = $6; order[++n] = $1 }
    END {
        printf "\n%d bytes in %d TransferData blocks, %d runs each (medians)\n", size, blocks, runs
        printf "  %-22s %10s %10s %10s %16s %14s %16s\n", "command", "wall", "user", "system", "ms a block (med)",
            "(mean)", "TransferData"
        for (i = 1; i <= n; i++) {
            c = order[i]
            printf "  %-22s %8.3f s %8.3f s %8.3f s %13.3f ms %11.3f ms %14.3f s\n", c, median[c], user[c], sys[c],
                block[c], mean[c], mean[c] * blocks / 1000
        }
        sleep = block["reference+pause"] - block["reference"]
        printf "\n  reference+pause sleeps %d ms after each answer as the engine does: that sleep costs %.3f ms a block here\n",
            pause, sleep
        # The engine must keep its pause, and a pause costs what the sleep costs on this machine.
        kept = sleep > pause ? sleep : pause
        allowed = 2 * block["reference"] + kept
        flat = 2 * block["reference"] + pause
        printf "  allowed a block: 2 x %.3f ms + the pause as slept here %.3f ms = %.3f ms\n", block["reference"], kept, allowed
        printf "  (2 x %.3f ms + a flat %d ms = %.3f ms; reference+pause itself takes %.3f ms)\n", block["reference"], pause,
            flat, block["reference+pause"]
        printf "  beyond the sleep: brisa-flash %.3f ms a block, the reference %.3f ms (%.1fx)\n", block["brisa-flash"] - kept,
            block["reference"], (block["brisa-flash"] - kept) / block["reference"]
        if ("brisa-flash-baseline" in block)
            printf "  TransferData against the baseline: %.2fx faster (mean); whole job %.2fx\n",
                mean["brisa-flash-baseline"] / mean["brisa-flash"], median["brisa-flash-baseline"] / median["brisa-flash"]
        ok = block["brisa-flash"] <= allowed
        printf "\ntarget: TransferData within 2x the reference plus the %d ms pause a block: %s (%.3f ms of %.3f ms)\n", pause,
            ok ? "PASS" : "FAIL", block["brisa-flash"], allowed
        exit ok ? 0 : 3
    }' FS=' ' "$work/blocks.txt" FS=, "$work/times.csv"
