#!/usr/bin/env bash
# Fails when the committed dist/ is not what client/ builds: rebuilds the generated files
# into a scratch folder and compares them byte for byte, and checks that dist/ holds
# exactly the served files (fonts and raster icons come from tools/make-client-assets.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

expected=(
  bundle.min.js
  fonts/inter-400.ttf fonts/inter-500.ttf fonts/inter-600.ttf fonts/inter-700.ttf
  fonts/roboto-mono-400.ttf fonts/roboto-mono-700.ttf
  fonts.min.css
  icon/apple-touch-icon.png icon/favicon-96x96.png icon/favicon.ico icon/favicon.svg
  icon/icon.svg icon/safari-pinned-tab.svg icon/site.webmanifest
  icon/web-app-manifest-192x192.png icon/web-app-manifest-512x512.png
  index.html main.js styles.min.css shell-bridge.js
)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
node client/build.mjs "$scratch"

status=0
actual=$(cd dist && find . -type f | sed 's|^\./||' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$actual" != "$wanted" ]; then
  echo "dist/ does not hold exactly the served files:" >&2
  diff <(echo "$wanted") <(echo "$actual") >&2 || true
  status=1
fi
while IFS= read -r file; do
  if ! cmp -s "$scratch/$file" "dist/$file"; then
    echo "dist/$file differs from what client/ builds (run: node client/build.mjs)" >&2
    status=1
  fi
done < <(cd "$scratch" && find . -type f | sed 's|^\./||' | sort)
for file in "${expected[@]}"; do
  if git ls-files --error-unmatch "dist/$file" >/dev/null 2>&1; then
    git diff --quiet -- "dist/$file" || { echo "dist/$file has uncommitted changes" >&2; status=1; }
  else
    echo "dist/$file is not committed" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "dist/ is up to date"
exit $status
