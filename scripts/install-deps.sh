#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running ixsentry
# need, skipping those already present. Run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  zlib1g-dev libcurl4-openssl-dev ca-certificates libpcap-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libsimdjson-dev nlohmann-json3-dev
  libsqlite3-dev libpq-dev postgresql
  libmicrohttpd-dev libssl-dev libcrypt-dev whois
  nlohmann-json3-dev libsimdjson-dev libkainjow-mustache-dev
  clang-format
  tcpdump iproute2 procps openssl tcpreplay python3
  python3-aiosmtpd  # the SMTP server on loopback of the notification tests and drills
  ieee-data  # the IEEE registry the receiver's pages name MAC makers from
  # Writes the manual pages from their sources beside the code: a 47 KB tool
  # whose syntax is made for manual pages (pandoc would do it with 168 MB).
  scdoc
)
if [[ $# -gt 0 ]]; then packages+=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -gt 0 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
