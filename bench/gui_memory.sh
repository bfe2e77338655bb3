#!/usr/bin/env bash
# Peak resident memory of the window during a flash: brisa-bench-gui-flash
# (the operator's window under QT_QPA_PLATFORM=offscreen, Flash pressed once,
# the trace log saved at the end) flashes a copy of the demo project whose CODE
# datablock is a 16 MiB and then a 64 MiB Intel HEX image into brisa-ecu-sim
# (a configuration with a CODE region that large; no real timing). Each build
# given is measured on the same images, simulator and PassThru library (those
# of the first build), side by side; target: peak RSS at most image size + 64 MiB.
#
#   bench/gui_memory.sh [BUILD...]     (default: $BRISA_BUILD_DIR or build/)
#   SIZES="16777216" KEEP=1 bench/gui_memory.sh /tmp/old/build build
#
# A build needs the window and the benchmarks (BRISA_GUI and BRISA_BENCH on,
# the default). List the build under test last: the exit status is 3 when it
# misses the target. The saved logs of all builds must be equal apart from
# their time stamps and the security access seed and key. Peak RSS comes from /usr/bin/time -v when it is there and
# from VmHWM in /proc always, with the split into heap and mapped files.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then set -- "${BRISA_BUILD_DIR:-$root/build}"; fi
builds=()
for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
sizes=${SIZES:-"16777216 67108864"}
slack_kib=$((64 * 1024))

for b in "${builds[@]}"; do
    if [ -f "$b/build.ninja" ] || [ -f "$b/Makefile" ]; then
        cmake --build "$b" --target brisa-bench-gui-flash >/dev/null ||
            { echo "$b: no brisa-bench-gui-flash target (configure with -DBRISA_GUI=ON -DBRISA_BENCH=ON)" >&2; exit 1; }
    fi
    [ -x "$b/bin/brisa-bench-gui-flash" ] || { echo "no $b/bin/brisa-bench-gui-flash; build it first" >&2; exit 1; }
done

# The first build serves the vehicle for every run.
build=${builds[0]}
# shellcheck source=bench/flash_setup.sh
source "$root/bench/flash_setup.sh"
bench_build brisa-flash brisa-ecu-sim brisa-image brisa-vpassthru brisa-demo-seedkey
bench_setup
seedkey=$build/lib/libbrisa-demo-seedkey.so

# measure OUT CMD...: runs CMD and writes "status hwm_kib timev_kib anon_kib
# file_kib max_anon_kib seconds" to OUT (timev_kib - without /usr/bin/time).
measure() {
    local out=$1 pid status=0 timev=- start
    shift
    start=$(date +%s.%N)
    if [ -x /usr/bin/time ]; then
        /usr/bin/time -v -o "$out.timev" "$@" 2>"$out.err" &
    else
        "$@" 2>"$out.err" &
    fi
    pid=$!
    local target=$pid
    if [ -x /usr/bin/time ]; then
        for _ in $(seq 100); do
            target=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null | awk '{print $1}')
            [ -n "$target" ] && break
            sleep 0.01
        done
    fi
    local hwm=0 best=0 anon=0 file=0 max_anon=0 line h r a f
    while kill -0 "$target" 2>/dev/null; do
        if line=$(awk '/^VmHWM|^VmRSS|^RssAnon|^RssFile/ {printf "%s ", $2}' "/proc/$target/status" 2>/dev/null) &&
            [ -n "$line" ]; then
            read -r h r a f <<<"$line"
            hwm=$h
            if [ "$r" -gt "$best" ]; then best=$r anon=$a file=$f; fi
            if [ "$a" -gt "$max_anon" ]; then max_anon=$a; fi
        fi
        sleep 0.01
    done
    wait "$pid" || status=$?
    if [ -f "$out.timev" ]; then
        timev=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$out.timev")
    fi
    echo "$status $hwm ${timev:--} $anon $file $max_anon $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.0f", e - s}')" >"$out"
}

mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

last_verdict=0
printf 'target: peak RSS at most image size + 64 MiB\n'
for size in $sizes; do
    echo
    echo "making a $size-byte CODE image at 0x10000 as Intel HEX and a project for it..."
    bench_code_hex "$work/code.hex" "$size"
    bench_project "$work/bench.zProj" "$work/code.hex"
    # The window loads the project's seed-key library by its path.
    sed -i "s#>libbrisa-demo-seedkey.so<#>$seedkey<#g" "$work/bench.zProj"
    cat >"$work/ecu.json" <<JSON
{ "memory": { "regions": [
    { "start": "00010000", "end": "$(printf '%08X' $((0x10000 + size - 1)))", "type": "CODE" },
    { "start": "$(printf '%08X' $((0x10000 + size)))", "end": "$(printf '%08X' $((0x10000 + size + 0xFFFF)))", "type": "DATA" } ] } }
JSON
    limit=$((size / 1024 + slack_kib))
    printf 'image %.1f MiB: target %.1f MiB\n' "$(awk -v b="$size" 'BEGIN {print b / 1048576}')" "$(mib "$limit")"
    i=0
    for b in "${builds[@]}"; do
        rm -rf "$work/cache" "$work/ecu" && mkdir -p "$work/ecu"
        bench_start_sim --config "$work/ecu.json"
        measure "$work/gui.$i.mem" env QT_QPA_PLATFORM=offscreen "$b/bin/brisa-bench-gui-flash" \
            "$work/bench.zProj" "$seedkey" "$work/trace.$i.log"
        bench_stop_sim
        read -r status hwm timev anon filek max_anon seconds <"$work/gui.$i.mem"
        if [ "$status" != 0 ]; then
            echo "  $b: the flash failed (exit status $status); figures would mean nothing" >&2
            tail -n 5 "$work/gui.$i.mem.err" >&2
            exit 1
        fi
        bench_check_memory "$work/code.hex.bin" $((0x10000)) ||
            { echo "  $b: the ECU's memory differs from the image" >&2; exit 1; }
        peak=$hwm
        [ "$timev" != - ] && [ "$timev" -gt "$peak" ] && peak=$timev
        verdict=PASS
        [ "$peak" -le "$limit" ] || verdict=FAIL
        [ "$i" -eq $((${#builds[@]} - 1)) ] && [ "$verdict" = FAIL ] && last_verdict=3
        printf '  %s\n    peak RSS %8.1f MiB (time -v %s, VmHWM %s MiB): %s; %s s\n' "$b" "$(mib "$peak")" \
            "$([ "$timev" = - ] && echo n/a || echo "$(mib "$timev") MiB")" "$(mib "$hwm")" "$verdict" "$seconds"
        printf '    at the largest RSS sampled: heap/anonymous %s MiB, mapped files %s MiB; largest heap %s MiB\n' \
            "$(mib "$anon")" "$(mib "$filek")" "$(mib "$max_anon")"
        printf '    %s\n' "$(grep -m1 '^job status' "$work/gui.$i.mem.err" || echo 'no job status line')"
        i=$((i + 1))
    done
    # Every build saved the same log, time stamps ("HH:mm:ss.fff ") and the
    # security access seed and key (random for each job) aside.
    same() { cut -c14- "$1" | grep -v -E '^(RX [0-9A-F]+ [0-9]+ 67 |TX [0-9A-F]+ [0-9]+ 27 )'; }
    printf '    saved log: %d lines, %.1f MiB' "$(wc -l <"$work/trace.0.log")" \
        "$(awk -v b="$(stat -c %s "$work/trace.0.log")" 'BEGIN {print b / 1048576}')"
    for ((j = 1; j < i; j++)); do
        if [ "$(wc -l <"$work/trace.0.log")" = "$(wc -l <"$work/trace.$j.log")" ] &&
            cmp -s <(same "$work/trace.0.log") <(same "$work/trace.$j.log"); then
            printf '; equal in build %d' $((j + 1))
        else
            printf '; DIFFERS in build %d\n' $((j + 1)); exit 1
        fi
    done
    echo
    rm -f "$work"/trace.*.log "$work/code.hex" "$work/code.hex.bin"
done
echo
[ "$last_verdict" = 0 ] && echo "target: PASS" || echo "target: FAIL"
exit "$last_verdict"
