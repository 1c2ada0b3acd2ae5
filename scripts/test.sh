#!/usr/bin/env bash
# The whole test run: installs what the project needs, builds, and runs every suite
# (plain build with GCC; AddressSanitizer+UBSan, ThreadSanitizer for the async layer and
# short fuzz runs, with clang). Local shortcuts: QUARVELIN_SKIP_INSTALL=1,
# QUARVELIN_SKIP_SANITIZERS=1.
#
# The sanitizer and fuzz trees build in the background, one after another, from the end of
# the plain build on: the test stages spend most of their time waiting (peers, browsers,
# timers), and the builds take the CPU they leave. The builds run at idle priority
# (SCHED_IDLE), so a test's process never waits for the CPU behind a compiler. A stage that
# needs a tree waits for its build and then prints the build's output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

# Each stage prints its wall-clock and CPU time (user+system of its processes) when it
# ends, and the run ends with a table of them: on a loaded machine the CPU figure is the
# one that compares.
hz=$(getconf CLK_TCK)
stage=""
stage_started=0
stage_cpu=0
timings=()
cpu_ticks() {  # [pid]: of this shell by default
  local stat
  stat=$(</proc/${1:-$$}/stat)
  read -r -a stat <<<"${stat##*) }"
  echo $((stat[13] + stat[14]))
}
duration() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }
# A background build's stage prints the build's own figures and how long the run waited.
stage_figures=""
end_stage() {
  [ -n "$stage" ] || return 0
  local line
  line=$(printf '%-62s ' "$stage")
  if [ -n "$stage_figures" ]; then
    line+="$stage_figures, waited $(duration $((SECONDS - stage_started)))"
  else
    line+="$(duration $((SECONDS - stage_started))), CPU $(duration $((($(cpu_ticks) - stage_cpu) / hz)))"
  fi
  printf -- '--- %s\n' "$line"
  timings+=("$line")
  stage=""
  stage_figures=""
}
step() {
  end_stage
  stage=$1
  stage_started=$SECONDS
  stage_cpu=$(cpu_ticks)
  printf '\n=== %s (%s)\n' "$1" "$(date +%T)"
}
# A failing suite does not stop the run: every suite reports, and the run fails at the end.
failed=()
finished=0
# The plain stage's ctest log: every run of a test begins with its "Start" line, so a test
# started twice needed its second run; the ones failed in the end are in LastTestsFailed.log.
plain_log=$root/build/ctest-plain.log
plain_failed_log=$root/build/Testing/Temporary/LastTestsFailed.log
rm -f "$plain_log" "$plain_failed_log"  # from an earlier run in this tree
ran_twice() {
  awk -v failed="$plain_failed_log" '
    BEGIN { while ((getline line < failed) > 0) { sub(/:.*/, "", line); final[line] = 1 } }
    /^ *Start +[0-9]+: / {
      n = $2; sub(/:$/, "", n)
      name = $0; sub(/^ *Start +[0-9]+: /, "", name)
      runs[n]++; names[n] = name
    }
    END {
      for (n in runs) if (runs[n] > 1) {
        printf "%s (%s)\n", names[n], (n in final) ? "failed both runs" : "passed on its second run"
      }
    }' "$plain_log" | sort
}
summary() {
  local rc=$? stopped_in=$stage
  end_stage
  stop_background_builds
  printf '\n=== time per stage (a background build: its own time and CPU, and how long the run waited for it)\n'
  printf '%s\n' "${timings[@]}"
  if [ -f "$plain_log" ]; then
    local twice
    twice=$(ran_twice) || twice="(could not read $plain_log)"
    printf '\n=== tests the plain stage ran twice\n%s\n' "${twice:-none}"
  fi
  local took
  took=$(duration $SECONDS)
  if [ $finished -ne 1 ]; then
    printf '\n=== STOPPED after %s in: %s\n' "$took" "$stopped_in"
    exit $((rc == 0 ? 1 : rc))
  elif [ ${#failed[@]} -gt 0 ]; then
    printf '\n=== FAILED after %s: %s\n' "$took" "${failed[*]}"
    exit 1
  fi
  printf '\n=== all suites passed in %s\n' "$took"
}
# The background builds: one process group of their own (so that a stopped run ends them),
# not a child of this shell (so that their CPU is not counted in a test stage's). Each build
# writes its output to <name>.log and, when it ends, "<status> <seconds> <CPU seconds>" to
# <name>.done; the chain stops at the first that fails.
background=$root/build/background
background_pid=""
background_chain() {
  local self=$BASHPID name started cpu rc
  chrt --idle -p 0 "$self" >/dev/null
  for name in "$@"; do
    started=$SECONDS
    cpu=$(cpu_ticks "$self")
    rc=0
    "build_$name" >"$background/$name.log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - started)) $((($(cpu_ticks "$self") - cpu) / hz))" >"$background/$name.done"
    [ "$rc" -eq 0 ] || return "$rc"
  done
}
start_background_builds() {  # <name>...: build_<name> in turn
  rm -rf "$background"
  mkdir -p "$background"
  (
    set -m
    background_chain "$@" </dev/null >"$background/chain.log" 2>&1 &
    echo $! >"$background/pid"
  )
  background_pid=$(<"$background/pid")
}
background_running() {
  local state
  state=$(ps -o stat= -p "$background_pid" 2>/dev/null) && [[ $state != Z* ]]
}
stop_background_builds() {
  if [ -n "$background_pid" ] && background_running; then
    kill -- -"$background_pid" 2>/dev/null || true
  fi
}
await_build() {  # <name> <stage>: a stage of its own, which fails the run when the build does
  step "$2"
  local done=$background/$1.done rc took cpu
  until [ -f "$done" ]; do
    if ! background_running && [ ! -f "$done" ]; then
      cat "$background/chain.log"
      echo "the background builds ended before $1's" >&2
      exit 1
    fi
    sleep 1
  done
  cat "$background/$1.log"
  read -r rc took cpu <"$done"
  stage_figures="$(duration "$took"), CPU $(duration "$cpu") in the background"
  [ "$rc" -eq 0 ] || exit "$rc"
}
trap summary EXIT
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

suite "C++ formatting" bash scripts/check-format.sh

step "build"
# Every tree here builds with -Werror: a new warning in our code fails the run.
# Line tables (-g1) keep symbols and lines for profiles and stack traces; full debug info
# of the Asio/Beast programs costs a quarter more compile time and three times the objects.
# The plain tree compiles what the package build compiles (every benchmark program too),
# each source alone, with GCC, as scripts/run.sh and the package build do: a source that
# compiles only beside another one's includes fails here, and so does a bench that no longer
# compiles, though no stage runs one. The package suite's package comes from a tree with
# GCC's -Wsubobject-linkage on. Batching the libraries would save 105 of 990 CPU-s, leaving
# the benches out 130. It links with lld (a third of ld's CPU). The test programs' own
# sources compile at -O1, a fifth faster than -O2; the libraries, the programs that ship and
# the benches keep -O2.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVELIN_TESTS=ON -DQUARVELIN_WERROR=ON \
  -DQUARVELIN_UNITY=OFF -DQUARVELIN_BENCH=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DQUARVELIN_TEST_OPTIMIZE=-O1 \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build -j"$jobs"

# The sanitizer trees build only the programs they run, with line tables too: all their
# reports need. They compile with clang, in two fifths of GCC's CPU for these coroutine-heavy
# programs at -O0 (the plain tree keeps GCC, the compiler of the package), and their
# libraries' sources in batches (QUARVELIN_UNITY), in half the CPU: the plain tree has
# compiled each of them alone already.
sanitizer_tree=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  -DQUARVELIN_BENCH=OFF -DQUARVELIN_TESTS=ON -DQUARVELIN_WERROR=ON -DQUARVELIN_UNITY=ON
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
build_asan() {
  CC=clang CXX=clang++ cmake -S . -B build-asan "${sanitizer_tree[@]}" -DQUARVELIN_SANITIZE=address,undefined &&
    cmake --build build-asan -j"$jobs" --target cxx_tests
}
build_tsan() {
  CC=clang CXX=clang++ cmake -S . -B build-tsan "${sanitizer_tree[@]}" -DQUARVELIN_SANITIZE=thread &&
    cmake --build build-tsan -j"$jobs" --target tsan_tests
}
# Line tables here too: all a crash report needs.
build_fuzz() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVELIN_FUZZ=ON \
    -DQUARVELIN_TESTS=ON -DQUARVELIN_BENCH=OFF -DQUARVELIN_WERROR=ON -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" &&
    cmake --build build-fuzz -j"$jobs" --target fuzzers
}
if [ "${QUARVELIN_SKIP_SANITIZERS:-}" != "1" ]; then
  start_background_builds asan tsan fuzz
fi

# A test that fails gets one more run: the namespace and browser suites are timing-bound on a
# loaded 2-core machine. Both outputs stay in the log.
suite "tests" ctest --test-dir build --output-on-failure -j"$jobs" --repeat until-pass:2 --output-log "$plain_log"

if [ "${QUARVELIN_SKIP_SANITIZERS:-}" != "1" ]; then
  await_build asan "build with AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    suite "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer" \
    ctest --test-dir build-asan -L cxx --output-on-failure -j"$jobs"

  await_build tsan "build with ThreadSanitizer (the programs labelled tsan)"
  TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan.supp" suite "tests under ThreadSanitizer" \
    ctest --test-dir build-tsan -L tsan --output-on-failure -j"$jobs"

  await_build fuzz "build the fuzz targets with clang"
  suite "short fuzz runs" ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs" --no-tests=ignore
fi

finished=1
