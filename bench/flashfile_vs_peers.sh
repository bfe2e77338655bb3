#!/usr/bin/env bash
# Flash file to image, side by side: brisa-image against objcopy and srec_cat
# on a 16 MiB random image written as Intel HEX (32 data bytes a record) and
# as S-records. Whole-process wall times, median of RUNS runs each.
#
#   bench/flashfile_vs_peers.sh [BUILD_DIR]      (default: $BRISA_BUILD_DIR or build/)
#   RUNS=7 SIZE=16777216 bench/flashfile_vs_peers.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
runs=${RUNS:-5}
size=${SIZE:-16777216}
tool=$build/bin/brisa-image

for t in srec_cat objcopy cmake; do
    command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }
done
if [ -f "$build/build.ninja" ] || [ -f "$build/Makefile" ]; then
    cmake --build "$build" --target brisa-image >/dev/null
fi
[ -x "$tool" ] || { echo "no $tool; configure and build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/brisa-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making a $size-byte random image and its flash files..."
head -c "$size" /dev/urandom >"$work/image.bin"
srec_cat "$work/image.bin" -binary -offset 0x08000000 -o "$work/image.hex" -intel -obs=32
srec_cat "$work/image.bin" -binary -offset 0x08000000 -o "$work/image.s37" -motorola -obs=32
printf '  %-10s %10d bytes\n' image.hex "$(stat -c %s "$work/image.hex")" image.s37 "$(stat -c %s "$work/image.s37")"

# The images must be right before their times mean anything.
"$tool" "$work/image.hex" "$work/image.s37" --out "$work/seg"
for f in _0.bin _1.bin; do
    cmp -n "$size" "$work/seg/$f" "$work/image.bin" || { echo "brisa-image made a wrong image ($f)" >&2; exit 1; }
done

# Median wall time in milliseconds of running "$@" $runs times.
median_ms() {
    local times=() i start end
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        times+=($(((end - start) / 1000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m=a[int((NR+1)/2)]; printf "%.1f", m/1000}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1fx", a/b}'; }

echo
printf '%-8s %14s %14s %14s %12s %12s\n' format brisa-image objcopy srec_cat vs-objcopy vs-srec_cat
for fmt in ihex srec; do
    if [ $fmt = ihex ]; then in=$work/image.hex; cat_fmt=-intel; else in=$work/image.s37; cat_fmt=-motorola; fi
    ours=$(median_ms "$tool" "$in")
    objc=$(median_ms objcopy -I $fmt -O binary "$in" "$work/objcopy.bin")
    srec=$(median_ms srec_cat "$in" $cat_fmt -o "$work/srec_cat.bin" -binary)
    printf '%-8s %11s ms %11s ms %11s ms %12s %12s\n' $fmt "$ours" "$objc" "$srec" "$(ratio "$objc" "$ours")" \
        "$(ratio "$srec" "$ours")"
done
echo
echo "median of $runs runs each, whole process; brisa-image also computes CRC-16 and CRC-32 of the image"
