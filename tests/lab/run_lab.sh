#!/usr/bin/env bash
# End-to-end lab of ixsentry: the real daemon, tcpdump and ip in a network
# namespace, fed over a veth link by tcpreplay, posting to a recording
# receiver and then to the real ixsentry-receiver (by default the one built
# next to the daemon, build/<dir>/src/receiver/ixsentry-receiver; missing, it
# fails the lab). Needs root; exits 77 (skip) where it cannot run.
#   tests/lab/run_lab.sh build/test/src/daemon/ixsentry [--receiver PATH] [--keep] [--flood N] [--soak SECONDS]
set -u
if [[ $# -lt 1 ]]; then
  echo "usage: $0 path/to/ixsentry [--receiver path/to/ixsentry-receiver] [--keep] [--flood N] [--soak SECONDS]" >&2
  exit 2
fi
daemon=$1
shift
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: the lab needs root (network namespaces, tcpdump)"
  exit 77
fi
for tool in python3 ip tcpdump tcpreplay; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/lab.py" --daemon "$daemon" "$@"
