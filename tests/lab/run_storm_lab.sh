#!/usr/bin/env bash
# Storm lab of ixsentry: experiment replies in bursts, then a three-minute
# flood with the endpoint down across one tick, on the main lab's veth set-up.
# Needs root; exits 77 (skip) where it cannot run.
#   tests/lab/run_storm_lab.sh build/test/src/daemon/ixsentry [--keep]
set -u
if [[ $# -lt 1 ]]; then
  echo "usage: $0 path/to/ixsentry [--keep]" >&2
  exit 2
fi
daemon=$1
shift
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: the storm lab needs root (network namespaces, tcpdump)"
  exit 77
fi
for tool in python3 ip tcpdump tcpreplay; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/storm_lab.py" --daemon "$daemon" "$@"
