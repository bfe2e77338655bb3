#!/usr/bin/env bash
# Flash file to image, side by side in one hyperfine run: brisa-image
# against objcopy, srec_cat and the floor, on a 64 MiB random image written
# as Intel HEX (32 data bytes a record) and as S-records. The floor is what
# any converter has to do: read the text (cat) and write an image-sized
# file (cp of the image, then removed, as brisa-image removes its own).
# Whole-process wall times, median of RUNS runs each.
#
#   bench/flashfile_vs_peers.sh [BUILD_DIR]      (default: $BRISA_BUILD_DIR or build/)
#   RUNS=7 SIZE=16777216 bench/flashfile_vs_peers.sh
#
# PASS when brisa-image takes at most FLOOR_MAX (1.8) times the floor and
# is at least OBJCOPY_MIN (4) times faster than objcopy, in both formats;
# exit status 3 on FAIL.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRISA_BUILD_DIR:-$root/build}}
runs=${RUNS:-5}
size=${SIZE:-67108864}
floor_max=${FLOOR_MAX:-1.8}
objcopy_min=${OBJCOPY_MIN:-4}
tool=$build/bin/brisa-image

for t in srec_cat objcopy cmake hyperfine; do
    command -v "$t" >/dev/null || { echo "missing $t (apt-get install ${t/srec_cat/srecord})" >&2; exit 1; }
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
rm -rf "$work/seg"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }

verdict=PASS
echo
printf '%-6s %12s %12s %12s %12s %10s %11s %12s\n' format floor brisa-image objcopy srec_cat vs-floor vs-objcopy vs-srec_cat
for fmt in ihex srec; do
    if [ $fmt = ihex ]; then in=$work/image.hex; cat_fmt=-intel; else in=$work/image.s37; cat_fmt=-motorola; fi
    # TMPDIR: brisa-image's own segment folder on the same file system as the others' output.
    TMPDIR=$work hyperfine -N -w 1 -r "$runs" --style none --export-csv "$work/$fmt.csv" \
        -n floor "sh -c 'cat $in >/dev/null && cp $work/image.bin $work/floor.bin && rm $work/floor.bin'" \
        -n brisa-image "$tool $in" \
        -n objcopy "objcopy -I $fmt -O binary $in $work/objcopy.bin" \
        -n srec_cat "srec_cat $in $cat_fmt -o $work/srec_cat.bin -binary" >/dev/null
    # Medians in milliseconds, in the order above.
    read -r floor ours objc srec < <(awk -F, 'NR > 1 {printf "%.1f ", $4 * 1000} END {print ""}' "$work/$fmt.csv")
    vs_floor=$(ratio "$ours" "$floor")
    vs_objcopy=$(ratio "$objc" "$ours")
    printf '%-6s %9s ms %9s ms %9s ms %9s ms %9sx %10sx %11sx\n' $fmt "$floor" "$ours" "$objc" "$srec" \
        "$vs_floor" "$vs_objcopy" "$(ratio "$srec" "$ours")"
    awk -v f="$vs_floor" -v o="$vs_objcopy" -v fm="$floor_max" -v om="$objcopy_min" \
        'BEGIN {exit !(f <= fm && o >= om)}' || verdict=FAIL
done
echo
echo "median of $runs runs each, whole process; brisa-image also computes CRC-16 and CRC-32 of the image"
echo "target: at most ${floor_max}x the floor, at least ${objcopy_min}x faster than objcopy: $verdict"
[ $verdict = PASS ] || exit 3
