#!/usr/bin/env bash
# Storm lab of ixsentry: experiment replies in bursts, then a three-minute
# flood with the endpoint down across one tick, on the main lab's veth set-up.
# Needs root; exits 77 (skip) where it cannot run.
#   tests/lab/run_storm_lab.sh build/test/src/daemon/ixsentry [--keep]
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab_preflight.sh"
lab_preflight "the storm lab" "[--keep]" "$@" || exit $?
daemon=$1
shift
exec python3 "$here/storm_lab.py" --daemon "$daemon" "$@"
