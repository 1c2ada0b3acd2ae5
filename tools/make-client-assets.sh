#!/usr/bin/env bash
# Makes the browser client's binary assets, which are committed with this script so that
# neither the build nor CI needs the packages it uses:
#   dist/fonts/   Roboto Mono 400/700 (npm roboto-mono-webfont) and Inter 400..700, static
#                 instances cut from Debian's variable Inter (fonts-inter-variable) with
#                 fonttools' varLib.instancer (python3-fonttools);
#   dist/icon/    the PNG images and favicon.ico, rendered from client/static/icon/*.svg
#                 with rsvg-convert (librsvg2-bin) and icotool (icoutils);
#   client/licenses/  the fonts' licence texts (kept outside dist/).
# Run from anywhere after `npm ci`; re-run only when a source changes.
set -euo pipefail
cd "$(dirname "$0")/.."

# Fixed timestamps inside the fonts, so that a re-run gives the same bytes.
export SOURCE_DATE_EPOCH=1704067200
python=/usr/bin/python3
inter_vf=/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf
roboto=node_modules/roboto-mono-webfont
icons=client/static/icon

for tool in rsvg-convert icotool; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install librsvg2-bin icoutils)" >&2; exit 1; }
done
"$python" -c 'import fontTools' 2>/dev/null || { echo "missing fonttools (apt-get install python3-fonttools)" >&2; exit 1; }
[ -f "$inter_vf" ] || { echo "missing $inter_vf (apt-get install fonts-inter-variable)" >&2; exit 1; }
[ -d "$roboto" ] || { echo "missing $roboto (npm ci)" >&2; exit 1; }

mkdir -p dist/fonts dist/icon client/licenses
cp "$roboto/fonts/RobotoMono-Regular.ttf" dist/fonts/roboto-mono-400.ttf
cp "$roboto/fonts/RobotoMono-Bold.ttf" dist/fonts/roboto-mono-700.ttf
for weight in 400 500 600 700; do
  "$python" -m fontTools.varLib.instancer --quiet --update-name-table \
    -o "dist/fonts/inter-$weight.ttf" "$inter_vf" "wght=$weight"
done

cp "$roboto/LICENSE.txt" client/licenses/roboto-mono-LICENSE-Apache-2.0.txt
cp /usr/share/doc/fonts-inter-variable/copyright client/licenses/inter-LICENSE-OFL-1.1.txt

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
render() { rsvg-convert -w "$2" -h "$2" -o "$3" "$icons/$1"; }
render favicon.svg 180 dist/icon/apple-touch-icon.png
render favicon.svg 96 dist/icon/favicon-96x96.png
render favicon.svg 192 dist/icon/web-app-manifest-192x192.png
render favicon.svg 512 dist/icon/web-app-manifest-512x512.png
for size in 48 32 16; do render favicon.svg "$size" "$tmp/$size.png"; done
icotool -c -o dist/icon/favicon.ico "$tmp/48.png" "$tmp/32.png" "$tmp/16.png"
chmod 644 dist/fonts/*.ttf dist/icon/*
ls -l dist/fonts dist/icon
