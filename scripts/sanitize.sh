#!/usr/bin/env bash
# Builds the unit tests with sanitizers and runs them:
#   address,undefined  every unit test, through CTest        (build/asan)
#   thread             the tests of code that runs on several threads:
#                      queues, collector, uploads, watchdog, statistics
#                      log, capture sessions and workers      (build/tsan)
# Any sanitizer report fails the run. Benchmarks and fuzz targets are left
# out of these builds. Usage:
#   scripts/sanitize.sh [--build-only|--run-only] [asan|tsan]...
# (default: both stages, built and run). --build-only builds, so that the
# compiling can happen while something else runs; --run-only runs what an
# earlier --build-only built. Set IXSENTRY_SANITIZE_CC / IXSENTRY_SANITIZE_CXX
# to use another compiler than the default one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
build_it=1
run_it=1
case ${1:-} in
  --build-only) run_it=0; shift ;;
  --run-only) build_it=0; shift ;;
esac
stages=("$@")
if [[ ${#stages[@]} -eq 0 ]]; then stages=(asan tsan); fi

# The test executables that exercise more than one thread.
threaded_tests=(
  common_test
  collector_test
  upload_byte_count_test
  upload_submit_test
  upload_http_client_test
  watchdog_test
  statistics_test
  capture_session_test
  capture_worker_test
)

configure() {
  local build=$1 sanitizers=$2
  local compilers=()
  if [[ -n ${IXSENTRY_SANITIZE_CC:-} ]]; then compilers+=(-DCMAKE_C_COMPILER="$IXSENTRY_SANITIZE_CC"); fi
  if [[ -n ${IXSENTRY_SANITIZE_CXX:-} ]]; then compilers+=(-DCMAKE_CXX_COMPILER="$IXSENTRY_SANITIZE_CXX"); fi
  # -Og with minimal debug information (function names and line tables,
  # enough for every report's stack trace): with both sanitizers' checks
  # the compiler's time goes mostly to optimising the instrumented code,
  # and -Og takes about 40 % less processor time than -O1 for tests that
  # run about as fast. CI is bound by these builds.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compilers[@]}" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-Og -g1 -DNDEBUG" \
    -DIXSENTRY_SANITIZE="$sanitizers" -DIXSENTRY_BUILD_TESTS=ON \
    -DIXSENTRY_BUILD_BENCH=OFF -DIXSENTRY_BUILD_FUZZ=OFF >/dev/null
}

run_asan() {
  local build="$root/build/asan"
  if [[ $build_it -eq 1 ]]; then
    echo "== address,undefined: building"
    configure "$build" address,undefined
    cmake --build "$build" -j"$jobs"
  fi
  if [[ $run_it -eq 0 ]]; then return 0; fi
  echo "== address,undefined: running every unit test"
  (
    cd "$build"
    ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --output-on-failure -j"$jobs" --timeout 600
  )
}

run_tsan() {
  local build="$root/build/tsan"
  if [[ $build_it -eq 1 ]]; then
    echo "== thread: building ${threaded_tests[*]}"
    configure "$build" thread
    cmake --build "$build" -j"$jobs" --target "${threaded_tests[@]}"
  fi
  if [[ $run_it -eq 0 ]]; then return 0; fi
  echo "== thread: running"
  local failed=()
  for test in "${threaded_tests[@]}"; do
    local binary
    binary=$(find "$build/tests" -type f -name "$test" -perm -u+x | head -n 1)
    if [[ -z $binary ]]; then
      echo "$test: executable not found" >&2
      failed+=("$test")
      continue
    fi
    echo "-- $test"
    if ! (cd "$(dirname "$binary")" &&
          TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 timeout 600 "$binary" --gtest_brief=1); then
      failed+=("$test")
    fi
  done
  if [[ ${#failed[@]} -gt 0 ]]; then
    echo "thread sanitizer stage failed: ${failed[*]}" >&2
    return 1
  fi
}

for stage in "${stages[@]}"; do
  case $stage in
    asan) run_asan ;;
    tsan) run_tsan ;;
    *) echo "unknown stage $stage (asan or tsan)" >&2; exit 2 ;;
  esac
done
