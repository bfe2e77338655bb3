# Sourced by the flash benchmarks: a private work folder, the virtual PassThru
# descriptor, generated flash files, a project copy of the demo project, and
# the simulated ECU. Needs $root and $build set by the caller.

# bench_setup: work folder, private XDG folders and PassThru registration.
bench_setup() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/brisa-bench.XXXXXX")
    sim_pid=""
    trap bench_cleanup EXIT
    export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
    export BRISA_TEMPLATE_BASE=$root/examples
    export BRISA_PASSTHRU_PATH=$work/passthru
    mkdir -p "$BRISA_PASSTHRU_PATH" "$work/ecu"
    cat >"$BRISA_PASSTHRU_PATH/brisa-virtual.json" <<JSON
{ "NAME": "J2534", "VENDOR": "Brisa virtual vehicle", "FUNCTION_LIB": "$build/lib/libbrisa-vpassthru.so",
  "CAN": 1, "ISO15765": 1 }
JSON
}

bench_cleanup() {
    bench_stop_sim
    if [ "${KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}

# bench_build TARGET...: builds the targets when $build is a configured tree.
bench_build() {
    if [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ]; then
        cmake --build "$build" --target "$@" >/dev/null
    fi
    local t
    for t in bin/brisa-flash bin/brisa-ecu-sim bin/brisa-image lib/libbrisa-vpassthru.so lib/libbrisa-demo-seedkey.so; do
        [ -e "$build/$t" ] || { echo "no $build/$t; configure and build first" >&2; exit 1; }
    done
}

# bench_code_hex OUT SIZE: Intel HEX of SIZE bytes of random data at 0x10000,
# with the demo project's identification block at 0x10400 so its part-number
# check passes. Leaves the plain image in OUT.bin.
bench_code_hex() {
    local out=$1 size=$2
    {
        head -c 1024 /dev/urandom
        printf 'IDENT\000\000\000\000\000\000\000\000\000\000\000ZB47110815\000\000\000\000\000\000HW08150201\000\000\000\000\000\000BRISA DEMO GW3 APP V1.0\000'
        head -c $((size - 1024 - 72)) /dev/urandom
    } >"$out.bin"
    [ "$(stat -c %s "$out.bin")" -eq "$size" ] || { echo "bench: image of the wrong size" >&2; exit 1; }
    srec_cat "$out.bin" -binary -offset 0x10000 -o "$out" -intel -obs=32 -disable exec-start-address
}

# bench_project OUT CODE_HEX: the demo project with its CODE datablock on
# CODE_HEX and the DATA datablock deselected, so the job has one download.
bench_project() {
    local out=$1 hex=$2
    sed -e "s#<Datablock>demo_code.hex</Datablock>#<Datablock>$(basename "$hex")</Datablock>#" \
        -e "s#<Path>../images/demo_code.hex</Path>#<Path>$hex</Path>#" \
        -e "s#<Path>../images/demo_data.s19</Path>#<Path>$root/examples/images/demo_data.s19</Path>#" \
        "$root/examples/demo/demo.zProj" |
        awk '/<FileInfo Select="True">/ { n++; if (n == 2) sub(/"True"/, "\"False\"") } { print }' >"$out"
    [ "$(xmllint --xpath 'count(//ProgrammingFiles/FileInfo[@Select="True"])' "$out")" = 1 ] ||
        { echo "bench: could not make the project copy" >&2; exit 1; }
}

# bench_start_sim ARG...: starts brisa-ecu-sim with --port 0 --out $work/ecu
# and the given arguments, and points the PassThru library at it.
bench_start_sim() {
    "$build/bin/brisa-ecu-sim" --port 0 --out "$work/ecu" "$@" >"$work/ecu.out" 2>"$work/ecu.err" &
    sim_pid=$!
    local port="" _
    for _ in $(seq 200); do
        port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/ecu.out" | head -1)
        [ -n "$port" ] && break
        kill -0 "$sim_pid" 2>/dev/null || { cat "$work/ecu.err" >&2; exit 2; }
        sleep 0.05
    done
    [ -n "$port" ] || { echo "bench: the simulator did not start" >&2; exit 2; }
    export BRISA_VBUS=127.0.0.1:$port
}

# bench_stop_sim: ends the simulator, which writes its memory and report.
bench_stop_sim() {
    if [ -n "${sim_pid:-}" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    sim_pid=""
}

# bench_check_memory BIN START: the ECU's memory at START holds BIN.
bench_check_memory() {
    local bin=$1 start=$2 region
    for region in "$work"/ecu/region_*.bin; do
        [ -e "$region" ] || continue
        local rstart=$((16#$(basename "$region" .bin | sed 's/region_//')))
        local off=$((start - rstart)) length
        length=$(stat -c %s "$bin")
        if [ "$off" -ge 0 ] && [ $((off + length)) -le "$(stat -c %s "$region")" ]; then
            cmp -s -n "$length" "$bin" <(tail -c +$((off + 1)) "$region") && return 0
            return 1
        fi
    done
    return 1
}
