# shellcheck shell=bash disable=SC2034,SC2016
# Test hosts on one machine: one Linux network namespace per host, joined by a
# bridge that lives in a namespace of its own (the "switch"). Sourced by bash scripts
# (tests/hosts/hosts_test.sh, tools/demo/demo.sh --hosts); needs root and iproute2.
#
# Every host has one interface, eth0, a veth cable to a port of the switch, and an
# address 10.77.0.N/24 on it. There is no default route, forwarding stays off and the
# switch has no cable to the machine's own namespace, so no packet from a host can
# leave the namespaces made here. The address range is private to each set of hosts:
# two sets (parallel tests, a demo) have two separate switches and never meet.
#
#   hosts_can_create             true if namespaces can be made here; else the reason
#                                is in HOSTS_WHY_NOT
#   hosts_create NAME...         the switch and one host per NAME (10.77.0.1, .2, ...)
#   hosts_addr NAME              the host's address
#   hosts_run NAME CMD [ARG]...  runs CMD on host NAME, with the host name NAME of its
#                                own (UTS namespace)
#   hosts_start NAME CMD [ARG]...  the same in place of the calling (sub)shell, for
#                                "hosts_start NAME CMD &": $! is then CMD's pid
#   hosts_cable NAME down|up     pulls the host's cable out of the switch, plugs it in
#   hosts_destroy                ends every process left on the hosts, removes them all
#   hosts_reap_stale             removes hosts left by runs whose process is gone
#                                (a run killed with SIGKILL cannot clean up itself)

HOSTS_TAG=movoh                 # namespace names: movoh-<pid>-<n>-<host>
HOSTS_SUBNET=10.77.0
HOSTS_NAMES=()
HOSTS_PREFIX=
HOSTS_WHY_NOT=

hosts_can_create() {
  if ! command -v ip >/dev/null 2>&1; then
    HOSTS_WHY_NOT="the ip command (Debian package iproute2) is not installed"
    return 1
  fi
  if ! command -v unshare >/dev/null 2>&1; then
    HOSTS_WHY_NOT="the unshare command (Debian package util-linux) is not installed"
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    HOSTS_WHY_NOT="network namespaces need root (running as uid $(id -u))"
    return 1
  fi
  local probe="$HOSTS_TAG-$$-probe" out
  if ! out=$(ip netns add "$probe" 2>&1); then
    HOSTS_WHY_NOT="cannot create a network namespace: ${out:-ip netns add failed}"
    return 1
  fi
  if ! out=$(ip netns exec "$probe" unshare --uts true 2>&1); then
    ip netns del "$probe" 2>/dev/null || true
    HOSTS_WHY_NOT="cannot enter a namespace with a host name of its own: ${out:-unshare failed}"
    return 1
  fi
  ip netns del "$probe"
  return 0
}

_hosts_ns() { echo "$HOSTS_PREFIX-$1"; }

hosts_reap_stale() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$HOSTS_TAG-[0-9]*-" || true); do
    pid=${ns#"$HOSTS_TAG"-}
    pid=${pid%%-*}
    if [ "$pid" != "$$" ] && ! kill -0 "$pid" 2>/dev/null; then
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}

hosts_create() {
  HOSTS_PREFIX="$HOSTS_TAG-$$-$RANDOM"
  HOSTS_NAMES=()
  local sw
  sw=$(_hosts_ns switch)
  ip netns add "$sw" || return 1
  ip -n "$sw" link set lo up &&
    ip -n "$sw" link add br0 type bridge &&
    ip -n "$sw" link set br0 up || return 1
  local name n=0 ns
  for name in "$@"; do
    n=$((n + 1))
    ns=$(_hosts_ns "$name")
    ip netns add "$ns" || return 1
    HOSTS_NAMES+=("$name")
    # IPv6 off: its automatic link-local traffic is of no use here.
    ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 >/dev/null 2>&1 || true
    ip netns exec "$sw" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 >/dev/null 2>&1 || true
    ip -n "$ns" link set lo up &&
      ip -n "$ns" link add eth0 type veth peer name "p-$name" netns "$sw" &&
      ip -n "$sw" link set "p-$name" master br0 up &&
      ip -n "$ns" addr add "$HOSTS_SUBNET.$n/24" dev eth0 &&
      ip -n "$ns" link set eth0 up || return 1
  done
  return 0
}

hosts_addr() {
  local i
  for i in "${!HOSTS_NAMES[@]}"; do
    if [ "${HOSTS_NAMES[$i]}" = "$1" ]; then
      echo "$HOSTS_SUBNET.$((i + 1))"
      return 0
    fi
  done
  echo "hosts_addr: no host $1" >&2
  return 1
}

hosts_run() {
  local name=$1
  shift
  ip netns exec "$(_hosts_ns "$name")" unshare --uts sh -c 'hostname "$0" && exec "$@"' "$name" "$@"
}

hosts_start() {
  local name=$1
  shift
  exec ip netns exec "$(_hosts_ns "$name")" unshare --uts sh -c 'hostname "$0" && exec "$@"' "$name" "$@"
}

hosts_cable() {
  ip -n "$(_hosts_ns switch)" link set "p-$1" "$2"
}

hosts_destroy() {
  [ -n "$HOSTS_PREFIX" ] || return 0
  local ns pids
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$HOSTS_PREFIX-" || true); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    if [ -n "$pids" ]; then
      # shellcheck disable=SC2086
      kill -TERM $pids 2>/dev/null || true
    fi
  done
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$HOSTS_PREFIX-" || true); do
    for _ in $(seq 30); do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  HOSTS_PREFIX=
  HOSTS_NAMES=()
}
