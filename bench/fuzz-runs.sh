#!/usr/bin/env bash
# Long fuzz runs (CI runs each target for seconds only): every libFuzzer target of the clang
# tree for a fixed number of executions, one after the other, and the count each reached.
#   bash bench/fuzz-runs.sh [executions per target, default 10000000] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10000000}
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVELIN_FUZZ=ON \
  -DQUARVELIN_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzzers
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find build-fuzz -maxdepth 3 -type f -executable -name '*fuzz*' -printf '%f\n' | sort)
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-28s %14s %10s %s\n' target executions seconds result
for name in "${targets[@]}"; do
  bin=$(find build-fuzz -maxdepth 3 -type f -executable -name "$name" | head -1)
  mkdir -p "$work/$name"
  # The committed seeds, when the target has some (read, never written).
  seeds=$(find . -path ./node_modules -prune -o -path "./build*" -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -1)
  start=$SECONDS
  result=ok
  # Crashing and slow inputs land in build-fuzz/artifacts/.
  mkdir -p build-fuzz/artifacts
  "$bin" -runs="$runs" -max_len=70000 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/artifacts/$name-" "$work/$name" ${seeds:+"$seeds"} \
    >"$work/$name.log" 2>&1 || result="FAILED (log: build-fuzz/artifacts/$name.log)"
  [ "$result" = ok ] || cp "$work/$name.log" "build-fuzz/artifacts/$name.log"
  done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -1)
  printf '%-28s %14s %10d %s\n' "$name" "${done_runs:-?}" $((SECONDS - start)) "$result"
done
