#!/usr/bin/env bash
# Runs a CI stage's tests again and again on a few cores, as CI runs them on a small machine,
# and tallies each test: a verdict that depends on the machine's speed shows up here, not
# one CI run in five.
#
#   scripts/repeat-tests.sh --tree build-tsan [--label netns] [--cores 0,1] [--times 20] [--load]
#
# Each round is one ctest run of the tree's whole stage (build: every test; build-asan: cxx;
# build-tsan: tsan; build-fuzz: fuzz), with the stage's environment from scripts/test.sh and
# one job per core, so the label's tests run beside the rest of their stage. --label keeps
# the table to that label's tests (--only runs nothing else). --load keeps every other core
# busy while the rounds run. A failed test is not run again: each failure counts. The
# rounds' logs are kept in <tree>/repeat-tests/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

tree="" label="" cores=0,1 times=20 load=0 only=0
usage() {
  echo "usage: $0 --tree <build dir> [--label <label>] [--only] [--cores <list>] [--times <n>] [--load]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    --tree) tree=${2:?}; shift 2 ;;
    --label) label=${2:?}; shift 2 ;;
    --only) only=1; shift ;;
    --cores) cores=${2:?}; shift 2 ;;
    --times) times=${2:?}; shift 2 ;;
    --load) load=1; shift ;;
    *) usage ;;
  esac
done
[ -n "$tree" ] && [ -d "$tree" ] || usage

# The stage's filter and environment, as scripts/test.sh runs it.
stage=()
case $(basename "$tree") in
  build-asan*) stage=(-L cxx); export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ;;
  build-tsan*) stage=(-L tsan); export TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan.supp" ;;
  build-fuzz*) stage=(-L fuzz) ;;
esac
[ $only -eq 1 ] && [ -n "$label" ] && stage+=(-L "$label")

# The cores as a list of numbers ("0-2,5" -> 0 1 2 5).
expand() {
  local part out=()
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
read -r -a pinned <<<"$(expand "$cores")"
jobs=${#pinned[@]}

burners=()
stop_load() { [ ${#burners[@]} -eq 0 ] || kill "${burners[@]}" 2>/dev/null || true; }
trap stop_load EXIT
if [ $load -eq 1 ]; then
  for core in $(expand "0-$(($(nproc --all) - 1))"); do
    [[ " ${pinned[*]} " == *" $core "* ]] && continue
    taskset -c "$core" sh -c 'while :; do :; done' &
    burners+=($!)
  done
fi

logs=$tree/repeat-tests
mkdir -p "$logs"
rm -f "$logs"/round-*.log
listed=$(ctest --test-dir "$tree" "${stage[@]}" ${label:+-L "$label"} -N | sed -n 's/^ *Test *#[0-9]*: //p')
started=$SECONDS
for round in $(seq 1 "$times"); do
  log=$logs/round-$round.log
  if taskset -c "$cores" ctest --test-dir "$tree" "${stage[@]}" -j"$jobs" --output-on-failure >"$log" 2>&1; then
    verdict=passed
  else
    verdict=FAILED
  fi
  printf 'round %d/%d %s after %d s\n' "$round" "$times" "$verdict" $((SECONDS - started))
done

# One row a test: its runs, failures and times, from ctest's lines
# "  3/12 Test  #7: name .......   Passed   12.34 sec".
printf '\n%-44s %6s %6s %9s %9s\n' test passed failed "median s" "max s"
runs=$(cat "$logs"/round-*.log | awk '
  /Test +#[0-9]+: / {
    line = $0; sub(/.*Test +#[0-9]+: /, "", line); split(line, f, " ")
    secs = match(line, /[0-9.]+ sec/) ? substr(line, RSTART, RLENGTH - 4) + 0 : 0
    print f[1], (line ~ / Passed /) ? "passed" : "failed", secs
  }' | sort -k1,1 -k3,3n)
for name in $listed; do
  awk -v name="$name" '
    $1 == name { n++; if ($2 == "passed") passed++; else failed++; t[n] = $3 }
    END { printf "%-44s %6d %6d %9.1f %9.1f\n", name, passed, failed, n ? t[int((n + 1) / 2)] : 0, n ? t[n] : 0 }
  ' <<<"$runs"
done
if grep -l 'tests FAILED' "$logs"/round-*.log >/dev/null 2>&1; then
  printf '\nfailures in: %s\n' "$(grep -l 'tests FAILED' "$logs"/round-*.log | tr '\n' ' ')"
  exit 1
fi
