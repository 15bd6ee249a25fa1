# Shared by the daemon labs' launchers: the usage line when no daemon is
# named (exit 2), and exit 77 (skip) where a lab cannot run: it needs root
# for network namespaces and tcpdump, and the tools it drives.
#   lab_preflight "the storm lab" "[--keep]" "$@" || exit $?
lab_preflight() {
  local lab=$1 options=$2
  shift 2
  if [[ $# -lt 1 ]]; then
    echo "usage: $0 path/to/ixsentry $options" >&2
    return 2
  fi
  if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: $lab needs root (network namespaces, tcpdump)"
    return 77
  fi
  local tool
  for tool in python3 ip tcpdump tcpreplay; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool is not installed"
      return 77
    fi
  done
}
