#!/bin/sh
# Builds the demo project's flash files with srec_cat. The output depends
# only on this script, so running it again gives the same bytes.
#
#   demo_code.hex  Intel HEX, type CODE, 0x00010000..0x0001BFFF (48 KiB). The
#                  record at 0x10400 starts the identification block with the
#                  part number ZB47110815 and the hardware number HW08150201,
#                  which the file version check looks for in the 1,280 bytes
#                  from that record on.
#   demo_data.s19  Motorola S-records (S3), type DATA, 0x00090000..0x00092FFF (12 KiB).
#
# Usage: make-images.sh [output folder]   (default: this script's folder)
set -eu
out=$(cd "${1:-$(dirname "$0")}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Identification block, 72 bytes at 0x10400.
printf 'IDENT\000\000\000\000\000\000\000\000\000\000\000ZB47110815\000\000\000\000\000\000HW08150201\000\000\000\000\000\000BRISA DEMO GW3 APP V1.0\000' >"$tmp/ident.bin"
[ "$(wc -c <"$tmp/ident.bin")" -eq 72 ] || { echo "identification block has the wrong size" >&2; exit 1; }

ramp=$(seq -s ' ' 0 255)

srec_cat \
    -generate 0x10000 0x10400 -repeat-string 'BRISA DEMO APPLICATION VECTORS. ' \
    "$tmp/ident.bin" -binary -offset 0x10400 \
    -generate 0x10448 0x1C000 -repeat-data $ramp \
    -output "$out/demo_code.hex" -intel -output-block-size 32 -disable exec-start-address

srec_cat \
    -generate 0x90000 0x93000 -repeat-string 'Brisa demo calibration data set. ' \
    -header 'BRISA DEMO DATA SET' \
    -output "$out/demo_data.s19" -motorola -address-length 4 -output-block-size 32 -disable exec-start-address

echo "$out/demo_code.hex and $out/demo_data.s19 written"
