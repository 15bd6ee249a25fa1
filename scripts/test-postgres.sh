#!/usr/bin/env bash
# Starts a throwaway PostgreSQL cluster for the receiver's store tests and
# prints the connection URL; `scripts/test-postgres.sh stop DIR` stops and
# removes it again. The cluster listens on a Unix socket only, inside its own
# directory, and trusts local connections: it holds nothing but test data.
set -euo pipefail

if [[ ${1:-} == stop ]]; then
  dir=${2:?usage: test-postgres.sh stop DIR}
  bin=$(cat "$dir/bin")
  runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$dir"
  exit 0
fi

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[[ -n $bin && -x $bin/initdb ]] || { echo "no PostgreSQL server installed" >&2; exit 1; }
id postgres >/dev/null 2>&1 || { echo "no postgres user" >&2; exit 1; }

dir=$(mktemp -d /tmp/ixsentry-pg.XXXXXX)
echo "$bin" >"$dir/bin"
chown postgres "$dir"
runuser -u postgres -- "$bin/initdb" -D "$dir/data" -A trust -U postgres >"$dir/initdb.log" 2>&1
runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
  -o "-k $dir -c listen_addresses=''" start >/dev/null
echo "$dir postgresql:///postgres?host=$dir&user=postgres"
