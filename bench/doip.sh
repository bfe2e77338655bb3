#!/usr/bin/env bash
# Flashing over DoIP on loopback: a whole brisa-flash job (the DoIP demo
# project with a generated CODE image, 16 MiB) into brisa-ecu-sim --doip,
# which announces 64 KiB blocks (maxNumberOfBlockLength 10002: 36, the
# counter and 65,536 data bytes). hyperfine runs the job (whole process,
# median); the simulator's report gives the TransferData phase of every job
# on the ECU's clock: the time from one complete 36 request to the next.
# In the same run brisa-bench-tcp-loopback sends the same blocks one at a
# time through a plain loopback TCP socket, each answered with the bytes
# the entity answers a block with (acknowledgement and 76), and copies the
# image once in memory.
# Floor: the engine's fixed wait per block (3 ms after each block's answer)
# plus what the same block and answer take through plain loopback TCP.
# Target: TransferData, per block (mean over every block of every job),
# within 1.5x of that floor.
#
#   bench/doip.sh [BUILD_DIR]          (default: $BRISA_BUILD_DIR or build/)
#   SIZE=16777216 RUNS=3 KEEP=1
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
size=${SIZE:-16777216}
runs=${RUNS:-3}
# The engine's deliberate wait after each block's answer.
pause_ms=3
# The entity grants blocks of this many bytes: 36, the counter and 65,536 data bytes.
max_block=$((0x10002))
# A block as DoIP carries it (header, source and target address), and what
# comes back for it: the diagnostic acknowledgement (header, addresses, code)
# and the 76 answer with the counter (header, addresses, two bytes).
request_bytes=$((8 + 4 + max_block))
answer_bytes=$(((8 + 5) + (8 + 4 + 2)))
target=1.5

command -v hyperfine >/dev/null || { echo "needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
command -v jq >/dev/null || { echo "needs jq (apt-get install jq)" >&2; exit 1; }
# shellcheck source=bench/flash_setup.sh
source "$root/bench/flash_setup.sh"
bench_build brisa-flash brisa-ecu-sim brisa-image brisa-vpassthru brisa-demo-seedkey brisa-bench-tcp-loopback
[ -x "$build/bin/brisa-bench-tcp-loopback" ] || { echo "no $build/bin/brisa-bench-tcp-loopback" >&2; exit 1; }
[ "$size" -gt $((2 * (max_block - 2))) ] || { echo "SIZE must be above two blocks ($((2 * (max_block - 2))) bytes)" >&2; exit 1; }
bench_setup

echo "making a $size-byte CODE image at 0x10000 and a DoIP project for it..."
bench_code_hex "$work/code.hex" "$size"
# A CODE region that holds the image; everything else as the default vehicle.
cat >"$work/ecu.json" <<JSON
{ "memory": { "regions": [
    { "start": "00010000", "end": "$(printf '%08X' $((0x10000 + size - 1)))", "type": "CODE" },
    { "start": "$(printf '%08X' $((0x10000 + size)))", "end": "$(printf '%08X' $((0x10000 + size + 0xFFFF)))", "type": "DATA" } ] },
  "doip": { "max_block": "$(printf '%X' "$max_block")" },
  "report": { "keep_jobs": 0, "max_requests": 0 } }
JSON

"$build/bin/brisa-ecu-sim" --doip 0 --out "$work/ecu" --config "$work/ecu.json" >"$work/ecu.out" 2>"$work/ecu.err" &
sim_pid=$!
port=""
for _ in $(seq 200); do
    port=$(sed -n 's/^listening on doip 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/ecu.out" | head -1)
    [ -n "$port" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/ecu.err" >&2; exit 2; }
    sleep 0.05
done
[ -n "$port" ] || { echo "bench: the simulator did not start" >&2; exit 2; }

# The DoIP demo project with its CODE datablock on the image, the DATA
# datablock deselected (one download a job) and its entity on the simulator.
sed -e "s#<Datablock>demo_code.hex</Datablock>#<Datablock>code.hex</Datablock>#" \
    -e "s#<Path>../images/demo_code.hex</Path>#<Path>$work/code.hex</Path>#" \
    -e "s#<Path>../images/demo_data.s19</Path>#<Path>$root/examples/images/demo_data.s19</Path>#" \
    -e "s#<Address>127.0.0.1:13400</Address>#<Address>127.0.0.1:$port</Address>#" \
    "$root/examples/demo/demo-doip.zProj" |
    awk '/<FileInfo Select="True">/ { n++; if (n == 2) sub(/"True"/, "\"False\"") } { print }' >"$work/bench.zProj"
[ "$(xmllint --xpath 'count(//ProgrammingFiles/FileInfo[@Select="True"])' "$work/bench.zProj")" = 1 ] &&
    grep -q "<Address>127.0.0.1:$port</Address>" "$work/bench.zProj" ||
    { echo "bench: could not make the DoIP project copy" >&2; exit 1; }

flash="$build/bin/brisa-flash $work/bench.zProj --seedkey $build/lib/libbrisa-demo-seedkey.so --quiet"
echo "hyperfine: $runs runs (and a warm-up) of a whole job over DoIP..."
hyperfine -N --warmup 1 --runs "$runs" --export-csv "$work/times.csv" -n brisa-flash "$flash" >"$work/hyperfine.txt" ||
    { cat "$work/hyperfine.txt" >&2; echo "a job failed; figures would mean nothing" >&2; exit 1; }
bench_stop_sim
bench_check_memory "$work/code.hex.bin" $((0x10000)) || { echo "the ECU's memory differs from the image" >&2; exit 1; }
echo "  the ECU's memory equals the image"

# Per job (the warm-up's left out), on the ECU's clock: the 36 requests, the
# intervals between them; over all jobs the block count, median and mean interval.
read -r blocks median mean < <(jq -r '[.requests[] | select(.data | startswith("36"))] | group_by(.job) | .[1:]
    | (.[0] | length) as $n
    | map(. as $b | [range(1; length) | $b[.].t_ms - $b[. - 1].t_ms]) | add | sort
    | "\($n) \(.[length / 2 | floor]) \(add / length)"' "$work/ecu/report.json")
expected=$(( (size + max_block - 3) / (max_block - 2) ))
[ "$blocks" = "$expected" ] || { echo "bench: $blocks blocks a job, expected $expected of $((max_block - 2)) bytes" >&2; exit 1; }

# The same blocks (one interval each) through plain loopback TCP, and a copy of the image.
read -r _ tcp_ms _ copy_ms < <("$build/bin/brisa-bench-tcp-loopback" "$request_bytes" $((blocks - 1)) "$answer_bytes" 5)

awk -v blocks="$blocks" -v median="$median" -v mean="$mean" -v tcp="$tcp_ms" -v copy="$copy_ms" -v pause="$pause_ms" \
    -v size="$size" -v runs="$runs" -v target="$target" -v block="$max_block" -v req="$request_bytes" -v ans="$answer_bytes" '
    FNR > 1 { wall = $4 }
    END {
        wire = tcp / (blocks - 1)
        floor = pause + wire
        transfer = mean * blocks / 1000
        printf "\n%d bytes over DoIP in %d TransferData blocks of %d bytes, %d runs (medians; per block: mean of all blocks)\n",
            size, blocks, block, runs
        printf "  whole job          %8.3f s   %7.2f MB/s\n", wall, size / wall / 1e6
        printf "  TransferData       %8.3f s   %7.2f MB/s   (%.3f ms a block, median %.3f ms)\n", transfer,
            size / transfer / 1e6, mean, median
        printf "\n  where a block goes (ms):\n"
        printf "    the engine'\''s pause after each answer    %7.3f   fixed\n", pause
        printf "    the block and its answer on plain TCP   %7.3f   (%d+%d bytes, one at a time)\n", wire, req, ans
        printf "    one copy of a block in memory           %7.3f   (the engine copies each byte once into its frame)\n",
            copy / (blocks - 1)
        printf "    progress events                          %7.3f   (none raised: brisa-flash does not subscribe; counted once a block)\n", 0
        printf "    the rest                                %7.3f   (engine, DoIP client and its acknowledgement, the simulator)\n",
            mean - floor
        printf "  fixed waits around the phase: 50 ms in Request Download, 100 ms before the first block, 200 ms after the last\n"
        ok = mean <= target * floor
        printf "\ntarget: TransferData within %.1fx of the floor (the %d ms pause + plain TCP = %.3f ms a block): %s (%.3f ms, %.2fx)\n",
            target, pause, floor, ok ? "PASS" : "FAIL", mean, mean / floor
        exit ok ? 0 : 3
    }' FS=, "$work/times.csv"
