#!/usr/bin/env bash
# Flashing over DoIP on loopback, against a plain DoIP sender in the same run
# on the same simulator: whole brisa-flash jobs (the DoIP demo project with a
# generated CODE image, 16 MiB) into brisa-ecu-sim --doip, which announces
# 64 KiB blocks (maxNumberOfBlockLength 10002: 36, the counter and 65,536
# data bytes), alternating with brisa-bench-doip-sender: raw ISO 13400-2 on
# one socket, none of Brisa's DoIP code, that activates, opens the programming
# session, unlocks, requests the download and sends the same blocks of the
# same image back to back, each once the previous one is acknowledged and
# answered, with no pause. The simulator's report gives the TransferData
# phase of every job on the ECU's clock (the time from one complete 36
# request to the next), the same yardstick for both; wall time of the whole
# brisa-flash job is printed beside. brisa-bench-tcp-loopback shows what the
# same block and answer take through plain loopback TCP.
# Target: brisa-flash's TransferData rate at least 0.8x the plain sender's,
# each taken as its median job's (the time per block of that job, slow
# moments included); the rate over all blocks of all jobs is printed beside.
#
#   bench/doip.sh [BUILD_DIR]          (default: $BRISA_BUILD_DIR or build/)
#   SIZE=16777216 RUNS=5 MAX_BLOCK=10002 (hex) CPUS=0,1 (taskset for every process) KEEP=1
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
size=${SIZE:-16777216}
runs=${RUNS:-5}
# The entity grants blocks of this many bytes, hex: 36, the counter and the data.
max_block=$((16#${MAX_BLOCK:-10002}))
cpus=${CPUS:-}
# A block as DoIP carries it (header, source and target address), and what
# comes back for it: the diagnostic acknowledgement (header, addresses, code)
# and the 76 answer with the counter (header, addresses, two bytes).
request_bytes=$((8 + 4 + max_block))
answer_bytes=$(((8 + 5) + (8 + 4 + 2)))
target=0.8

command -v jq >/dev/null || { echo "needs jq (apt-get install jq)" >&2; exit 1; }
# shellcheck source=bench/flash_setup.sh
source "$root/bench/flash_setup.sh"
bench_build brisa-flash brisa-ecu-sim brisa-image brisa-vpassthru brisa-demo-seedkey brisa-bench-tcp-loopback \
    brisa-bench-doip-sender
for t in brisa-bench-tcp-loopback brisa-bench-doip-sender; do
    [ -x "$build/bin/$t" ] || { echo "no $build/bin/$t" >&2; exit 1; }
done
[ "$max_block" -gt 2 ] || { echo "MAX_BLOCK must leave room for data" >&2; exit 1; }
[ "$size" -gt $((2 * (max_block - 2))) ] || { echo "SIZE must be above two blocks ($((2 * (max_block - 2))) bytes)" >&2; exit 1; }
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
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

"${pin[@]}" "$build/bin/brisa-ecu-sim" --doip 0 --out "$work/ecu" --config "$work/ecu.json" >"$work/ecu.out" 2>"$work/ecu.err" &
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

flash=("${pin[@]}" "$build/bin/brisa-flash" "$work/bench.zProj" --seedkey "$build/lib/libbrisa-demo-seedkey.so" --quiet)
plain=("${pin[@]}" "$build/bin/brisa-bench-doip-sender" "127.0.0.1:$port" "$work/code.hex.bin" 0x10000)
# One job of each: brisa-flash's whole wall time (ms) to walls.txt, the sender's own figure to plain.txt.
flash_job() {
    local t0=$EPOCHREALTIME
    "${flash[@]}" >"$work/flash.out" 2>&1 || { cat "$work/flash.out" >&2; echo "a brisa-flash job failed; figures would mean nothing" >&2; exit 1; }
    awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", (b - a) * 1000 }' >>"$work/walls.txt"
}
plain_job() {
    "${plain[@]}" >>"$work/plain.txt" 2>"$work/plain.err" || { cat "$work/plain.err" >&2; echo "the plain sender failed" >&2; exit 1; }
}
echo "a warm-up of each, then $runs runs of each, alternating (brisa-flash, plain sender)..."
flash_job
plain_job
: >"$work/walls.txt"
: >"$work/plain.txt"
for _ in $(seq "$runs"); do
    flash_job
    plain_job
done
bench_stop_sim
bench_check_memory "$work/code.hex.bin" $((0x10000)) || { echo "the ECU's memory differs from the image" >&2; exit 1; }
echo "  the ECU's memory equals the image"

# Per job (the two warm-ups left out), on the ECU's clock: whose job it was
# (the plain sender opens with a physical Tester Present, brisa-flash never
# does), its 36 requests and the intervals between them. Per kind: blocks a
# job, jobs, the median job's time per block (the sum of its intervals over
# their count: one slow moment counts in its job) and the mean and median
# interval over all blocks of all jobs.
jq -r '.requests | group_by(.job) | .[2:]
    | map({plain: ([.[] | select(.addressing == "physical")][0].data == "3E00"),
           blocks: [.[] | select(.data | startswith("36"))]})
    | map(. + {gaps: (.blocks as $b | [range(1; $b | length) | $b[.].t_ms - $b[. - 1].t_ms])})
    | map(. + {per: (.gaps | add / length)})
    | group_by(.plain) | .[]
    | (map(.gaps) | add | sort) as $g | (map(.per) | sort) as $j
    | "\(if .[0].plain then "plain" else "brisa" end) \(.[0].blocks | length) \(length) \($j[length / 2 | floor]) \($g | add / length) \($g[length / 2 | floor])"' \
    "$work/ecu/report.json" >"$work/phases.txt"
read -r _ blocks brisa_jobs brisa_job brisa_mean brisa_median < <(grep '^brisa ' "$work/phases.txt")
read -r _ plain_blocks plain_jobs plain_job plain_mean plain_median < <(grep '^plain ' "$work/phases.txt")
expected=$(( (size + max_block - 3) / (max_block - 2) ))
[ "$blocks" = "$expected" ] && [ "$plain_blocks" = "$expected" ] ||
    { echo "bench: $blocks and $plain_blocks blocks a job, expected $expected of $((max_block - 2)) bytes" >&2; exit 1; }
[ "$brisa_jobs" = "$runs" ] && [ "$plain_jobs" = "$runs" ] ||
    { echo "bench: $brisa_jobs brisa-flash and $plain_jobs plain jobs in the report, expected $runs each" >&2; exit 1; }
wall=$(sort -n "$work/walls.txt" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
plain_own=$(awk '{ s += $2 } END { printf "%.3f", s / NR }' "$work/plain.txt")

# The same blocks (one interval each) through plain loopback TCP, and a copy of the image.
read -r _ tcp_ms _ copy_ms < <("${pin[@]}" "$build/bin/brisa-bench-tcp-loopback" "$request_bytes" $((blocks - 1)) "$answer_bytes" 5)

awk -v blocks="$blocks" -v bj="$brisa_job" -v bm="$brisa_mean" -v bmed="$brisa_median" -v pj="$plain_job" \
    -v pm="$plain_mean" -v pmed="$plain_median" -v own="$plain_own" -v wall="$wall" -v tcp="$tcp_ms" -v copy="$copy_ms" \
    -v size="$size" -v runs="$runs" -v target="$target" -v block="$max_block" -v req="$request_bytes" \
    -v ans="$answer_bytes" -v cpus="${cpus:-all}" '
    BEGIN {
        payload = block - 2
        printf "\n%d bytes over DoIP in %d TransferData blocks of %d bytes, %d runs of each, alternating (CPUs: %s)\n",
            size, blocks, block, runs, cpus
        printf "TransferData on the ECU'\''s clock, per block: the median job; all blocks of all jobs, mean and median:\n"
        printf "  brisa-flash        %7.4f ms  %7.1f MB/s   (all blocks: mean %.4f ms, median %.4f ms)\n", bj,
            payload / bj / 1000, bm, bmed
        printf "  plain DoIP sender  %7.4f ms  %7.1f MB/s   (all blocks: mean %.4f ms, median %.4f ms)\n", pj,
            payload / pj / 1000, pm, pmed
        printf "  the plain sender on its own clock: %.3f ms a job; whole brisa-flash job %.3f s (median; erase,\n",
            own, wall / 1000
        printf "  check, reset and the fixed waits around the phase included)\n"
        printf "\n  where a block goes (ms, the median job):\n"
        printf "    the block and its answer on plain TCP   %7.4f   (%d+%d bytes, one at a time)\n", tcp / (blocks - 1),
            req, ans
        printf "    one copy of a block in memory           %7.4f\n", copy / (blocks - 1)
        printf "    the rest of the plain sender            %7.4f   (DoIP framing, the acknowledgement, the simulator)\n",
            pj - tcp / (blocks - 1)
        printf "    brisa-flash beyond the plain sender     %7.4f   (engine and DoIP client: its reader thread hands\n",
            bj - pj
        printf "                                                       the acknowledgement and the answer to the job thread)\n"
        ratio = pj / bj
        ok = ratio >= target
        printf "\ntarget: brisa-flash'\''s TransferData rate at least %.1fx the plain sender'\''s: %s (%.2fx; all blocks: %.2fx)\n",
            target, ok ? "PASS" : "FAIL", ratio, pm / bm
        exit ok ? 0 : 3
    }'
