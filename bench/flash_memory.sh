#!/usr/bin/env bash
# Peak resident memory of a whole flash job with a 64 MiB image: brisa-flash
# flashes a copy of the demo project whose CODE datablock is a 64 MiB Intel
# HEX file into brisa-ecu-sim (a configuration with a CODE region that large;
# no real timing). Peak RSS of brisa-flash, and of brisa-image on the same
# file, against image size + 48 MiB.
#
#   bench/flash_memory.sh [BUILD_DIR]      (default: $BRISA_BUILD_DIR or build/)
#   SIZE=67108864 KEEP=1 bench/flash_memory.sh
#
# Peak RSS comes from /usr/bin/time -v (package "time") when it is there, and
# from VmHWM in /proc always; the /proc sampler also notes how the resident
# memory splits into heap (anonymous) and mapped-file pages at its largest,
# and the largest heap it sees (an image-sized one is a heap copy).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
size=${SIZE:-67108864}
slack_kib=$((48 * 1024))

# shellcheck source=bench/flash_setup.sh
source "$root/bench/flash_setup.sh"
bench_build brisa-flash brisa-ecu-sim brisa-image brisa-vpassthru brisa-demo-seedkey
bench_setup

# measure OUT CMD...: runs CMD and writes to OUT
#   status hwm_kib timev_kib anon_kib file_kib shmem_kib max_anon_kib
# timev_kib is - without /usr/bin/time. The /proc sampler keeps the last VmHWM,
# the split of the largest VmRSS and the largest heap (anonymous) it saw.
measure() {
    local out=$1 pid status=0 timev=-
    shift
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -v -o "$out.timev" "$@" &
    else
        "$@" &
    fi
    pid=$!
    local target=$pid
    # /usr/bin/time forks the command: sample the child.
    if [ -x /usr/bin/time ]; then
        for _ in $(seq 100); do
            target=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null | awk '{print $1}')
            [ -n "$target" ] && break
            sleep 0.01
        done
    fi
    local hwm=0 best=0 anon=0 file=0 shmem=0 max_anon=0 line
    while kill -0 "$target" 2>/dev/null; do
        if line=$(awk '/^VmHWM|^VmRSS|^RssAnon|^RssFile|^RssShmem/ {printf "%s ", $2}' "/proc/$target/status" 2>/dev/null) &&
            [ -n "$line" ]; then
            read -r h r a f s <<<"$line"
            hwm=$h
            if [ "$r" -gt "$best" ]; then best=$r anon=$a file=$f shmem=$s; fi
            if [ "$a" -gt "$max_anon" ]; then max_anon=$a; fi
        fi
        sleep 0.01
    done
    wait "$pid" || status=$?
    if [ -f "$out.timev" ]; then
        timev=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$out.timev")
    fi
    echo "$status $hwm ${timev:--} $anon $file $shmem $max_anon" >"$out"
}

echo "making a $size-byte CODE image at 0x10000 as Intel HEX and a project for it..."
bench_code_hex "$work/code.hex" "$size"
bench_project "$work/bench.zProj" "$work/code.hex"
hex_bytes=$(stat -c %s "$work/code.hex")
printf '  code.hex: %d bytes of Intel HEX\n' "$hex_bytes"

# A CODE region that holds the image; everything else as the default vehicle.
cat >"$work/ecu.json" <<JSON
{ "memory": { "regions": [
    { "start": "00010000", "end": "$(printf '%08X' $((0x10000 + size - 1)))", "type": "CODE" },
    { "start": "$(printf '%08X' $((0x10000 + size)))", "end": "$(printf '%08X' $((0x10000 + size + 0xFFFF)))", "type": "DATA" } ] } }
JSON

echo "brisa-image on the flash file..."
measure "$work/image.mem" "$build/bin/brisa-image" --out "$work/seg" "$work/code.hex"
cmp -s -n "$size" "$work/seg/_0.bin" "$work/code.hex.bin" || { echo "brisa-image made a wrong image" >&2; exit 1; }
rm -rf "$work/seg"

echo "flashing without pacing (about two minutes: the engine waits 3 ms after each of the 16,400 blocks)..."
bench_start_sim --config "$work/ecu.json"
measure "$work/flash.mem" "$build/bin/brisa-flash" "$work/bench.zProj" \
    --seedkey "$build/lib/libbrisa-demo-seedkey.so" --quiet
bench_stop_sim
read -r rc _ <"$work/flash.mem"
[ "$rc" = 0 ] || { echo "brisa-flash failed (exit status $rc); figures would mean nothing" >&2; exit 1; }
bench_check_memory "$work/code.hex.bin" $((0x10000)) || { echo "the ECU's memory differs from the image" >&2; exit 1; }
echo "  flashed; the ECU's memory equals the image"

limit=$((size / 1024 + slack_kib))
verdicts=0
report() {
    local name=$1 file=$2 status hwm timev anon filek shmem max_anon peak
    read -r status hwm timev anon filek shmem max_anon <"$file"
    peak=$hwm
    [ "$timev" != - ] && [ "$timev" -gt "$peak" ] && peak=$timev
    local verdict=PASS heap="no heap copy of the text or the image"
    [ "$peak" -lt "$limit" ] || { verdict=FAIL; verdicts=1; }
    # A heap copy of the text or the image shows as anonymous memory of that
    # size; the sampler may miss a short-lived one, never invent one.
    [ "$max_anon" -lt $((size / 1024 / 2)) ] || { heap="an image-sized heap buffer: FAIL"; verdicts=1; }
    printf '  %-12s peak RSS %8.1f MiB (time -v %s, VmHWM %.1f MiB)  target < %.1f MiB: %s\n' "$name" \
        "$(awk -v k="$peak" 'BEGIN {print k / 1024}')" \
        "$([ "$timev" = - ] && echo "n/a" || awk -v k="$timev" 'BEGIN {printf "%.1f MiB", k / 1024}')" \
        "$(awk -v k="$hwm" 'BEGIN {print k / 1024}')" "$(awk -v k="$limit" 'BEGIN {print k / 1024}')" "$verdict"
    printf '  %-12s at the largest RSS sampled: heap/anonymous %.1f MiB, mapped files %.1f MiB, shared %.1f MiB\n' "" \
        "$(awk -v k="$anon" 'BEGIN {print k / 1024}')" "$(awk -v k="$filek" 'BEGIN {print k / 1024}')" \
        "$(awk -v k="$shmem" 'BEGIN {print k / 1024}')"
    printf '  %-12s largest heap/anonymous sampled: %.1f MiB: %s\n' "" "$(awk -v k="$max_anon" 'BEGIN {print k / 1024}')" \
        "$heap"
}
printf '\nimage %.1f MiB, flash file %.1f MiB; target: peak RSS under image size + 48 MiB, no heap copies\n' \
    "$(awk -v b="$size" 'BEGIN {print b / 1048576}')" "$(awk -v b="$hex_bytes" 'BEGIN {print b / 1048576}')"
report brisa-flash "$work/flash.mem"
report brisa-image "$work/image.mem"
echo
[ "$verdicts" = 0 ] && echo "target: PASS" || echo "target: FAIL"
exit $((verdicts ? 3 : 0))
