#!/usr/bin/env bash
# Makes the desktop application's icons from the controller page's logo,
# src-controller/app-icon.svg, with rsvg-convert (librsvg2-bin), icotool (icoutils) and
# png2icns (icnsutils). The outputs are committed, so neither the build nor CI needs the
# packages:
#   icons/icon.png (512), 32x32.png, 128x128.png, 128x128@2x.png (256)
#   icons/icon.ico    32, 16, 24, 48, 64 and 256 pixels, each stored as PNG, in that order
#   icons/icon.icns   16, 32, 48, 128, 256 and 512 pixels
#   icons/32x32.rgba  the window icon that app/ compiles in: 32 x 32 pixels of 8-bit RGBA,
#                     straight alpha, rows from top to bottom (4,096 bytes)
# Run from anywhere; re-run only when the logo changes.
set -euo pipefail
cd "$(dirname "$0")/.."

need() { command -v "$1" >/dev/null || { echo "missing $1 (apt-get install $2)" >&2; exit 1; }; }
need rsvg-convert librsvg2-bin
need icotool icoutils
need png2icns icnsutils

logo=src-controller/app-icon.svg
mkdir -p icons
render() { rsvg-convert -w "$1" -h "$1" -o "icons/$2" "$logo"; }
render 512 icon.png
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png

sizes=$(mktemp -d)
trap 'rm -rf "$sizes"' EXIT
for n in 16 24 32 48 64 128 256 512; do rsvg-convert -w $n -h $n -o "$sizes/$n.png" "$logo"; done
# --raw keeps each image PNG-compressed, as the Windows icon group holds them.
icotool -c -o icons/icon.ico $(for n in 32 16 24 48 64 256; do printf -- '--raw=%s ' "$sizes/$n.png"; done)
png2icns icons/icon.icns $(for n in 16 32 48 128 256 512; do printf '%s ' "$sizes/$n.png"; done) >/dev/null

# The PNG's pixels as they are: rsvg-convert writes 8-bit RGBA without interlacing, so
# undoing the row filters of the one image stream is all it takes.
python3 - icons/32x32.png icons/32x32.rgba <<'EOF'
import struct, sys, zlib

data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat = 8, b''
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b'IHDR':
        width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
        assert (depth, colour, interlace) == (8, 6, 0), 'expected 8-bit RGBA, not interlaced'
    elif kind == b'IDAT':
        idat += body
    pos += 12 + length

raw, stride, bpp = zlib.decompress(idat), width * 4, 4
out, prev = bytearray(), bytearray(stride)
for y in range(height):
    kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = row[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 1:
            row[i] = (row[i] + a) & 255
        elif kind == 2:
            row[i] = (row[i] + b) & 255
        elif kind == 3:
            row[i] = (row[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    out += row
    prev = row
open(sys.argv[2], 'wb').write(out)
EOF

chmod 644 icons/*
ls -l icons
