#!/usr/bin/env bash
# Installs what is missing, builds ixsentry with its tests, benchmarks and
# fuzz replay programs, and runs every test. Tests that need root or network
# namespaces skip with a message where they cannot run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The receiver's browser test needs Chromium and node (which the daemon and
# the receiver themselves never need); Debian's node is the fallback.
browser_packages=(chromium)
if ! command -v node >/dev/null; then browser_packages+=(nodejs npm); fi
"$root/scripts/install-deps.sh" "${browser_packages[@]}"
# Packaging and its checks: debhelper builds the Debian packages, lintian
# judges them, promtool (Debian's prometheus package) parses the Grafana
# dashboard's queries in grafana_dashboard_test.
"$root/scripts/install-deps.sh" debhelper lintian prometheus

# Formatting first: it takes seconds and needs no build.
"$root/scripts/check-format.sh"

# Each stage's start, with the minutes and seconds since this script began,
# so that a slow run shows where its time went.
stage() { printf '== [%d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

build="$root/build/test"
stage "building $build"
# Optimised as released, with line tables and function names only (-g1):
# enough for backtraces, a quarter less compiling than full debug
# information on this processor-bound run.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIXSENTRY_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j"$(nproc)"
# The receiver's browser test takes playwright-core from the build tree.
if command -v node >/dev/null; then
  npm ci --prefix "$build/tests/receiver/web" --no-audit --no-fund --loglevel=error >/dev/null
fi

# What is left running when the script ends, early or not: the throwaway
# PostgreSQL cluster and the sanitizer builds (a process group of their own).
pg_dir=
sanitize_build=
clean_up() {
  if [[ -n $sanitize_build ]]; then kill -- -"$sanitize_build" 2>/dev/null || true; fi
  if [[ -n $pg_dir ]]; then "$root/scripts/test-postgres.sh" stop "$pg_dir"; fi
}
trap clean_up EXIT

# A throwaway PostgreSQL cluster, so the receiver's store tests run against a
# real server too; where it cannot start they skip with a message.
if pg=$("$root/scripts/test-postgres.sh"); then
  pg_dir=${pg%% *}
  export IXSENTRY_TEST_POSTGRESQL_URL=${pg#* }
else
  echo "PostgreSQL could not be started: its store tests will skip"
fi

cd "$build"
stage "unit tests"
ctest --output-on-failure -j"$(nproc)" --timeout 600

# The sanitizer builds take about as long as the labs below, which mostly
# wait for minute ticks: they compile meanwhile at the lowest priority, so
# the labs' daemons and tcpdump keep the processors they need, and their
# tests run once the labs are done.
stage "sanitizer builds and packages in the background"
sanitize_log="$build/sanitize-build.log"
setsid nice -n 19 "$root/scripts/sanitize.sh" --build-only >"$sanitize_log" 2>&1 &
sanitize_build=$!

# The Debian packages of this tree (scripts/package.sh packages it, compiling
# nothing) and their checks: mostly compression and lintian, a minute or two,
# at the lowest priority while the labs below wait. The checks judge the
# packages that install, so the debug-symbol companions are left out here.
package_log="$build/package.log"
DEB_BUILD_OPTIONS=noautodbgsym nice -n 19 bash -c '"$1/scripts/package.sh" "$2" >"$3" 2>&1 && "$1/tests/packaging/check_packages.sh" "$2/packages"' \
  _ "$root" "$build" "$package_log" >"$build/package-check.log" 2>&1 &
package_job=$!

# The end-to-end lab: the built daemon with the real tcpdump, ip and
# tcpreplay in two network namespaces, its last minute posting to the built
# ixsentry-receiver next to it (about four and a quarter minutes).
lab_rc=0
stage "the lab"
"$root/tests/lab/run_lab.sh" "$build/src/daemon/ixsentry" || lab_rc=$?
if [[ $lab_rc -eq 77 ]]; then
  echo "lab skipped: it needs root, network namespaces, tcpdump and tcpreplay"
elif [[ $lab_rc -ne 0 ]]; then
  echo "lab failed (exit status $lab_rc)"
  exit "$lab_rc"
fi

# The storm lab: experiment replies in bursts, then a three-minute flood at
# tcpreplay's top speed with the endpoint down across one tick (about four
# and a half minutes), against a daemon of its own.
storm_rc=0
stage "the storm lab"
"$root/tests/lab/run_storm_lab.sh" "$build/src/daemon/ixsentry" || storm_rc=$?
if [[ $storm_rc -eq 77 ]]; then
  echo "storm lab skipped: it needs root, network namespaces, tcpdump and tcpreplay"
elif [[ $storm_rc -ne 0 ]]; then
  echo "storm lab failed (exit status $storm_rc)"
  exit "$storm_rc"
fi

# The receiver under slow, oversized and forbidden peers while 20 clients
# post batches, then 8 of the largest uploads at once within its memory
# bounds (loopback only, a few seconds).
stage "the receiver's drills"
python3 "$root/tests/receiver/drill/load_drill.py" "$build/src/receiver/ixsentry-receiver"
# The receiver killed twice under load and started again on its database:
# every acknowledged batch stored, none twice (a few seconds).
python3 "$root/tests/receiver/drill/kill_drill.py" "$build/src/receiver/ixsentry-receiver"
# Notifications through a real SMTP server on loopback (aiosmtpd, so Debian's
# own python): the server down for a while, then back, every mail arrives
# once; the receiver killed while sending, none lost and at most one twice
# (about 25 and 20 seconds per database).
/usr/bin/python3 "$root/tests/receiver/drill/notify_outage_drill.py" "$build/src/receiver/ixsentry-receiver"
/usr/bin/python3 "$root/tests/receiver/drill/notify_kill_drill.py" "$build/src/receiver/ixsentry-receiver"
# Two receivers on the PostgreSQL cluster above sending through one slow SMTP
# server, one killed and started again: every mail arrives once, at most one
# twice (about 20 seconds; skips without PostgreSQL).
shared_drill_rc=0
/usr/bin/python3 "$root/tests/receiver/drill/notify_shared_drill.py" "$build/src/receiver/ixsentry-receiver" ||
  shared_drill_rc=$?
if [[ $shared_drill_rc -ne 0 && $shared_drill_rc -ne 77 ]]; then
  echo "shared-database notification drill failed (exit status $shared_drill_rc)"
  exit "$shared_drill_rc"
fi

# The quarantine lab: ixsentry-quarantine capturing live on a veth link while
# a member namespace sends each violation, and the proxy-ARP probe against
# the member's own kernel (about 40 seconds).
quarantine_lab_rc=0
stage "the quarantine lab"
python3 "$root/tests/lab/quarantine_lab.py" "$build/src/quarantine/ixsentry-quarantine" || quarantine_lab_rc=$?
if [[ $quarantine_lab_rc -eq 77 ]]; then
  echo "quarantine lab skipped: it needs root, network namespaces and tcpreplay"
elif [[ $quarantine_lab_rc -ne 0 ]]; then
  echo "quarantine lab failed (exit status $quarantine_lab_rc)"
  exit "$quarantine_lab_rc"
fi

# The address lab: ixsentry-arpnd on a bridged exchange LAN of member
# namespaces with real kernels, IPv6 on (foreign, proxied and duplicate
# addresses, an ARP storm, queries for a departed member, a member down),
# posting to the built receiver, whose incidents and address view it checks
# (75 to 130 seconds, mostly waiting for minute ticks).
address_lab_rc=0
stage "the address lab"
python3 "$root/tests/lab/address_lab.py" --arpnd "$build/src/arpnd/ixsentry-arpnd" \
  --receiver "$build/src/receiver/ixsentry-receiver" || address_lab_rc=$?
if [[ $address_lab_rc -eq 77 ]]; then
  echo "address lab skipped: it needs root and network namespaces"
elif [[ $address_lab_rc -ne 0 ]]; then
  echo "address lab failed (exit status $address_lab_rc)"
  exit "$address_lab_rc"
fi

# The packages' checks: lintian's findings, the files, the programs' usage.
package_rc=0
stage "waiting for the packages"
wait "$package_job" || package_rc=$?
cat "$build/package-check.log"
if [[ $package_rc -ne 0 ]]; then
  tail -n 40 "$package_log"
  echo "packaging failed (exit status $package_rc)"
  exit 1
fi

# The unit tests again under AddressSanitizer with UndefinedBehaviorSanitizer,
# and the multi-threaded ones under ThreadSanitizer.
sanitize_rc=0
stage "waiting for the sanitizer builds"
wait "$sanitize_build" || sanitize_rc=$?
sanitize_build=
if [[ $sanitize_rc -ne 0 ]]; then
  cat "$sanitize_log"
  echo "the sanitizer builds failed (exit status $sanitize_rc)"
  exit 1
fi
stage "sanitizer runs"
"$root/scripts/sanitize.sh" --run-only
stage "done"
