#!/usr/bin/env bash
# Installs what building and running need (scripts/install-deps.sh --run: no test tools),
# builds and starts Quarvelin-Server from this checkout.
# - With a display ($DISPLAY or $WAYLAND_DISPLAY) and neither --headless nor --port: the
#   desktop application, whose window starts and stops the server and shows its address.
# - Otherwise the headless server, by default on port 4000 (the first free port
#   from there upward). Ctrl-C stops it.
#   bash scripts/run.sh [--headless] [--port N]
# QUARVELIN_SKIP_INSTALL=1 skips the package install.
set -euo pipefail
cd "$(dirname "$0")/.."

headless=0
args=()
for arg in "$@"; do
  case "$arg" in
    --headless) headless=1 ;;
    --port | --port=* | -p) headless=1; args+=("$arg") ;;
    *) args+=("$arg") ;;
  esac
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then headless=1; fi

if [ "${QUARVELIN_SKIP_INSTALL:-}" != "1" ]; then
  bash scripts/install-deps.sh --run
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

if [ $headless -eq 0 ]; then
  cmake --build build --target quarvelin-server -j"$(nproc)"
  exec build/src/quarvelin-server
fi
cmake --build build --target quarvelin-headless -j"$(nproc)"
[ ${#args[@]} -gt 0 ] || args=(--port 4000)
exec build/src/server/quarvelin-headless "${args[@]}"
