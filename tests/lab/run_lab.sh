#!/usr/bin/env bash
# End-to-end lab of ixsentry: the real daemon, tcpdump and ip in a network
# namespace, fed over a veth link by tcpreplay, posting to a recording
# receiver and then to the real ixsentry-receiver (by default the one built
# next to the daemon, build/<dir>/src/receiver/ixsentry-receiver; missing, it
# fails the lab). Needs root; exits 77 (skip) where it cannot run.
#   tests/lab/run_lab.sh build/test/src/daemon/ixsentry [--receiver PATH] [--keep] [--flood N] [--soak SECONDS]
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lab_preflight.sh"
lab_preflight "the lab" "[--receiver path/to/ixsentry-receiver] [--keep] [--flood N] [--soak SECONDS]" "$@" || exit $?
daemon=$1
shift
exec python3 "$here/lab.py" --daemon "$daemon" "$@"
