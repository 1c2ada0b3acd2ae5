#!/usr/bin/env bash
# The whole test run: installs what the project needs, builds, and runs every suite
# (plain build, AddressSanitizer+UBSan, ThreadSanitizer for the async layer, short
# fuzz runs with clang). Local shortcuts: QUARVELIN_SKIP_INSTALL=1,
# QUARVELIN_SKIP_SANITIZERS=1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

step() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }
# A failing suite does not stop the run: every suite reports, and the run fails at the end.
failed=()
suite() {
  local name=$1
  shift
  step "$name"
  "$@" || failed+=("$name")
}

if [ "${QUARVELIN_SKIP_INSTALL:-}" != "1" ]; then
  step "system packages"
  bash scripts/install-deps.sh
  step "npm packages"
  npm ci --no-audit --no-fund
fi

if [ -f scripts/check-dist.sh ]; then
  step "browser client build is committed"
  bash scripts/check-dist.sh
fi

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
suite "tests" ctest --test-dir build --output-on-failure -j"$jobs"

if [ "${QUARVELIN_SKIP_SANITIZERS:-}" != "1" ]; then
  step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVELIN_SANITIZE=address,undefined
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    suite "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer" \
    ctest --test-dir build-asan -L cxx --output-on-failure -j"$jobs"

  step "build with ThreadSanitizer (the programs labelled tsan)"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARVELIN_SANITIZE=thread
  cmake --build build-tsan -j"$jobs" --target tsan_tests
  TSAN_OPTIONS=halt_on_error=1 suite "tests under ThreadSanitizer" \
    ctest --test-dir build-tsan -L tsan --output-on-failure -j"$jobs"

  if command -v clang++ >/dev/null 2>&1; then
    step "short fuzz runs"
    CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVELIN_FUZZ=ON
    cmake --build build-fuzz -j"$jobs" --target fuzzers
    suite "fuzz targets" ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs" --no-tests=ignore
  fi
fi

took="$((SECONDS / 60)) min $((SECONDS % 60)) s"
if [ ${#failed[@]} -gt 0 ]; then
  step "FAILED after $took: ${failed[*]}"
  exit 1
fi
step "all suites passed in $took"
