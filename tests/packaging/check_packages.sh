#!/usr/bin/env bash
# Checks the Debian packages that scripts/package.sh built:
#
#   tests/packaging/check_packages.sh PACKAGE_DIR
#
# lintian finds no error in them; each holds its programs, unit, manual pages,
# defaults file and (the receiver) secrets, the last two as owner-only
# conffiles; the dependencies name the libraries the programs link and the
# tools the daemon runs; no maintainer script enables or starts a unit; and
# the programs unpacked from the packages start and print their usage.
set -euo pipefail
dir=${1:?usage: check_packages.sh PACKAGE_DIR}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

deb() {
  local found=("$dir/$1"_*.deb)
  [[ -f ${found[0]} ]] || { echo "no $1 package in $dir" >&2; exit 1; }
  echo "${found[0]}"
}
daemon=$(deb ixsentry)
receiver=$(deb ixsentry-receiver)
tools=$(deb ixsentry-tools)

# lintian, as Debian judges its own packages: errors fail, warnings are shown.
changes=("$dir"/ixsentry_*.changes)
lintian_log=$(mktemp)
if ! lintian --fail-on error --display-info "${changes[0]}" >"$lintian_log" 2>&1; then
  fail "lintian reports errors"
fi
echo "lintian:"
sed 's/^/  /' "$lintian_log"
rm -f "$lintian_log"

# expect PACKAGE MODE PATH: the package holds PATH with that mode.
expect() {
  local listing
  listing=$(dpkg-deb -c "$1")
  if ! grep -qE "^$2 root/root +[0-9]+ [0-9-]+ [0-9:]+ \.$3\$" <<<"$listing"; then
    fail "$(basename "$1") holds no $3 with mode $2: $(grep -F ".$3" <<<"$listing" || echo missing)"
  fi
}
program=-rwxr-xr-x
file=-rw-r--r--
secret=-rw-------
expect "$daemon" $program /usr/sbin/ixsentry
expect "$daemon" $file /lib/systemd/system/ixsentry.service
expect "$daemon" $secret /etc/default/ixsentry
expect "$daemon" $file /usr/share/man/man8/ixsentry.8.gz
expect "$daemon" $program /usr/sbin/ixsentry-arpnd
expect "$daemon" $file /lib/systemd/system/ixsentry-arpnd.service
expect "$daemon" $secret /etc/default/ixsentry-arpnd
expect "$daemon" $file /usr/share/man/man8/ixsentry-arpnd.8.gz
expect "$receiver" $program /usr/sbin/ixsentry-receiver
expect "$receiver" $file /lib/systemd/system/ixsentry-receiver.service
expect "$receiver" $secret /etc/default/ixsentry-receiver
for credential in smtp-password database-url webhooks; do
  expect "$receiver" $secret /etc/ixsentry/$credential
done
expect "$receiver" $file /usr/share/man/man8/ixsentry-receiver.8.gz
expect "$receiver" $file /usr/share/ixsentry-receiver/grafana/ixsentry-receiver.json
expect "$receiver" $file /usr/share/doc/ixsentry-receiver/examples/tagged-ports.policy
expect "$tools" $program /usr/bin/ixsentry-inspect
expect "$tools" $program /usr/bin/ixsentry-quarantine
expect "$tools" $file /usr/share/man/man1/ixsentry-inspect.1.gz
expect "$tools" $file /usr/share/man/man1/ixsentry-quarantine.1.gz

# conffile PACKAGE PATH: an upgrade keeps the operator's copy of PATH.
conffile() {
  if ! dpkg-deb --info "$1" conffiles 2>/dev/null | grep -qx "$2"; then
    fail "$(basename "$1"): $2 is not a conffile"
  fi
}
conffile "$daemon" /etc/default/ixsentry
conffile "$daemon" /etc/default/ixsentry-arpnd
conffile "$receiver" /etc/default/ixsentry-receiver
for credential in smtp-password database-url webhooks; do
  conffile "$receiver" /etc/ixsentry/$credential
done

# depends PACKAGE NAME...: each NAME is among the package's dependencies.
depends() {
  local package=$1 field
  shift
  field=$(dpkg-deb --field "$package" Depends)
  for name in "$@"; do
    grep -qE "(^|, )$name( |,|$)" <<<"$field" || fail "$(basename "$package") does not depend on $name: $field"
  done
}
# The libraries come from dh_shlibdeps, so they stand for ${shlibs:Depends}.
depends "$daemon" tcpdump iproute2 libc6 libcurl4 libpcap0.8 libstdc\\+\\+6
depends "$receiver" adduser libc6 libmicrohttpd12 libsqlite3-0 libpq5 libssl3
# ixsentry-quarantine opens libcurl only to post its report and libpcap only
# to capture live, so both are named in the control file rather than found
# by dh_shlibdeps.
depends "$tools" libc6 libpcap0.8 libcurl4

# The units need their settings first: the package never enables or starts
# one (an enable is only a re-enable, behind the test that the unit was
# installed before), an upgrade restarts one that runs, and removing the
# package stops it.
for package in "$daemon" "$receiver"; do
  name=$(basename "$package")
  postinst=$(dpkg-deb --info "$package" postinst)
  if grep -qE 'deb-systemd-invoke( [^ ]+)* start' <<<"$postinst"; then
    fail "$name: its postinst starts the unit"
  fi
  if grep -q 'deb-systemd-helper enable' <<<"$postinst" &&
    ! grep -q 'if deb-systemd-helper debian-installed' <<<"$postinst"; then
    fail "$name: its postinst enables the unit on a first install"
  fi
  grep -q 'deb-systemd-invoke try-restart' <<<"$postinst" || fail "$name: an upgrade does not restart the unit"
  dpkg-deb --info "$package" prerm | grep -q 'deb-systemd-invoke stop' || fail "$name: removing does not stop the unit"
done
# The receiver's user, made on configure; its state and user gone on purge.
dpkg-deb --info "$receiver" postinst | grep -q 'adduser --system' || fail "the receiver's postinst makes no user"
dpkg-deb --info "$receiver" postrm | grep -q 'deluser --system' || fail "the receiver's postrm removes no user"

# usage PROGRAM ARGUMENT: the unpacked program starts, prints its usage and
# ends with status 0.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for package in "$daemon" "$receiver" "$tools"; do dpkg-deb -x "$package" "$root"; done
usage() {
  local output status=0
  output=$("$root$1" "$2" 2>&1 </dev/null) || status=$?
  if [[ $status -ne 0 ]] || ! grep -qi '^usage' <<<"$output"; then
    fail "$1 $2 ended with status $status: ${output:0:300}"
  fi
}
usage /usr/sbin/ixsentry -h
usage /usr/sbin/ixsentry-arpnd --help
usage /usr/sbin/ixsentry-receiver --help
usage /usr/bin/ixsentry-inspect --help
usage /usr/bin/ixsentry-quarantine --help

if [[ $failures -gt 0 ]]; then
  echo "packages: $failures checks failed"
  exit 1
fi
echo "packages: every check passed"
