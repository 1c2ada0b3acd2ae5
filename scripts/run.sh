#!/usr/bin/env bash
# Installs what the build needs, builds the development server program and starts it,
# by default on port 4000 (the first free port from there upward). Ctrl-C stops it.
#   bash scripts/run.sh [--port N]
# QUARVELIN_SKIP_INSTALL=1 skips the package install.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QUARVELIN_SKIP_INSTALL:-}" != "1" ]; then
  bash scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quarvelin-dev-server -j"$(nproc)"

[ $# -gt 0 ] || set -- --port 4000
exec build/src/server/quarvelin-dev-server "$@"
