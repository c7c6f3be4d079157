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
#   hosts_mac NAME               the host's MAC address (fixed: 02:4d:00:00 and its number)
#   hosts_static_arp             every host gets a permanent ARP entry for every other
#                                one: no ARP traffic, which loss, delay or a partition
#                                would otherwise hold up (and which floods with many hosts)
#
# Network faults (need nft, Debian package nftables; the delay line needs vde_switch
# and wirefilter, package vde2; hosts_can_fault says whether they are there):
#   hosts_can_fault [delay]      true if the fault tools are installed; else the reason
#                                is in HOSTS_WHY_NOT
#   hosts_link A B loss PERCENT  drops PERCENT % of the frames between hosts A and B, at
#                                random, both ways (nftables on the switch's bridge)
#   hosts_link A B partition     drops every frame between A and B; other links stay
#   hosts_link A B clear         ends the fault of the link
#   hosts_link_dropped A B       frames dropped on the link since its fault was set
#   hosts_cable_delay NAME MS [JITTER_MS]
#                                every frame to and from host NAME delayed by MS ± JITTER_MS
#                                (uniform, in each direction, order kept); 0 ends it. The
#                                host's cable becomes a delay line: a tap on the host and
#                                one on the bridge, each on a vde hub, joined by wirefilter
#                                (the host's address and MAC stay; set it before starting
#                                programs on the host: its first call replaces the cable)
#   hosts_destroy                ends every process left on the hosts, removes them all
#   hosts_reap_stale             removes hosts left by runs whose process is gone
#                                (a run killed with SIGKILL cannot clean up itself)
#   wait_until TENTHS CMD [ARG]...  retries CMD every tenth of a second, at most TENTHS
#                                times; true once it succeeds

HOSTS_TAG=movoh                 # namespace names: movoh-<pid>-<n>-<host>
HOSTS_SUBNET=10.77.0
HOSTS_NAMES=()
HOSTS_PREFIX=
HOSTS_WHY_NOT=
HOSTS_DELAY_DIR=                # sockets of the delay lines

wait_until() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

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
      _hosts_plug "$name" "$n" || return 1
  done
  return 0
}

hosts_addr() {
  local n
  n=$(_hosts_number "$1") || return 1
  echo "$HOSTS_SUBNET.$n"
}

# The host's eth0 and its switch port p-NAME, both made: the port on the bridge, the
# host's fixed MAC and address, both up.
_hosts_plug() {
  local ns sw
  ns=$(_hosts_ns "$1")
  sw=$(_hosts_ns switch)
  ip -n "$sw" link set "p-$1" master br0 up &&
    ip -n "$ns" link set eth0 address "$(_hosts_mac_of "$2")" &&
    ip -n "$ns" addr add "$HOSTS_SUBNET.$2/24" dev eth0 &&
    ip -n "$ns" link set eth0 up
}

_hosts_mac_of() { printf '02:4d:00:00:%02x:%02x' $(($1 / 256)) $(($1 % 256)); }

_hosts_number() {
  local i
  for i in "${!HOSTS_NAMES[@]}"; do
    if [ "${HOSTS_NAMES[$i]}" = "$1" ]; then
      echo $((i + 1))
      return 0
    fi
  done
  echo "netns_hosts: no host $1" >&2
  return 1
}

hosts_mac() {
  local n
  n=$(_hosts_number "$1") || return 1
  _hosts_mac_of "$n"
}

hosts_static_arp() {
  local i n entries=() mac
  for i in "${!HOSTS_NAMES[@]}"; do
    n=$((i + 1))
    printf -v mac '02:4d:00:00:%02x:%02x' $((n / 256)) $((n % 256))
    entries+=("neigh replace $HOSTS_SUBNET.$n lladdr $mac dev eth0 nud permanent")
  done
  # One batch per host, without its own entry: fifty hosts take a fraction of a second.
  for i in "${!HOSTS_NAMES[@]}"; do
    printf '%s\n' "${entries[@]:0:i}" "${entries[@]:i+1}" | grep -v '^$' |
      ip -n "$(_hosts_ns "${HOSTS_NAMES[$i]}")" -batch - || return 1
  done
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

hosts_can_fault() {
  if ! command -v nft >/dev/null 2>&1; then
    HOSTS_WHY_NOT="the nft command (Debian package nftables) is not installed"
    return 1
  fi
  if [ "${1:-}" = delay ]; then
    local tool
    for tool in vde_switch wirefilter; do
      if ! command -v "$tool" >/dev/null 2>&1; then
        HOSTS_WHY_NOT="the $tool command (Debian package vde2) is not installed"
        return 1
      fi
    done
    if [ ! -c /dev/net/tun ]; then
      HOSTS_WHY_NOT="no /dev/net/tun: the kernel gives no tap interfaces here"
      return 1
    fi
  fi
  return 0
}

# The switch's fault table: one chain per link, jumped to from the bridge's forward
# hook for frames between the link's two ports, in either direction.
_hosts_link_chain() {
  local a=$1 b=$2
  [[ "$a" < "$b" ]] || { a=$2; b=$1; }
  echo "link-$a-$b"
}

hosts_link() {
  local a=$1 b=$2 what=$3 sw chain
  _hosts_number "$a" >/dev/null && _hosts_number "$b" >/dev/null || return 1
  sw=$(_hosts_ns switch)
  chain=$(_hosts_link_chain "$a" "$b")
  if ! ip netns exec "$sw" nft list chain bridge movo "$chain" >/dev/null 2>&1; then
    ip netns exec "$sw" nft -f - <<EOF || return 1
table bridge movo {
  chain forward { type filter hook forward priority 0; policy accept; }
  chain $chain { }
}
add rule bridge movo forward iifname "p-$a" oifname "p-$b" jump $chain
add rule bridge movo forward iifname "p-$b" oifname "p-$a" jump $chain
EOF
  fi
  ip netns exec "$sw" nft flush chain bridge movo "$chain" || return 1
  case "$what" in
    loss)
      [[ ${4:-} =~ ^[0-9]+$ ]] && [ "$4" -le 100 ] ||
        { echo "hosts_link: loss needs a whole percentage, got '${4:-}'" >&2; return 1; }
      ip netns exec "$sw" nft add rule bridge movo "$chain" numgen random mod 100 "<" "$4" counter drop
      ;;
    partition) ip netns exec "$sw" nft add rule bridge movo "$chain" counter drop ;;
    clear) ;;
    *) echo "hosts_link: loss PERCENT, partition or clear, not '$what'" >&2; return 1 ;;
  esac
}

hosts_link_dropped() {
  ip netns exec "$(_hosts_ns switch)" nft list chain bridge movo "$(_hosts_link_chain "$1" "$2")" 2>/dev/null |
    awk '{ for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }'
}

hosts_cable_delay() {
  local name=$1 ms=$2 jitter=${3:-0} n ns sw dir
  [[ $ms =~ ^[0-9]+$ ]] && [[ $jitter =~ ^[0-9]+$ ]] && [ "$jitter" -le "$ms" ] ||
    { echo "hosts_cable_delay: whole milliseconds, the jitter at most the delay" >&2; return 1; }
  n=$(_hosts_number "$name") || return 1
  ns=$(_hosts_ns "$name")
  sw=$(_hosts_ns switch)
  if [ -z "$HOSTS_DELAY_DIR" ]; then
    HOSTS_DELAY_DIR=$(mktemp -d "${TMPDIR:-/tmp}/$HOSTS_PREFIX-delay-XXXXXX") || return 1
  fi
  dir=$HOSTS_DELAY_DIR/$name
  if [ ! -d "$dir" ]; then
    # The veth cable is replaced by two taps on vde hubs: eth0 on the host, p-NAME on
    # the bridge. Each hub runs in the namespace of its tap, so hosts_destroy ends it.
    mkdir -p "$dir"
    ip -n "$ns" link del eth0 || return 1
    ip netns exec "$ns" vde_switch --hub --sock "$dir/host" --tap eth0 \
      --daemon --pidfile "$dir/host.pid" </dev/null >/dev/null 2>&1 || return 1
    ip netns exec "$sw" vde_switch --hub --sock "$dir/switch" --tap "p-$name" \
      --daemon --pidfile "$dir/switch.pid" </dev/null >/dev/null 2>&1 || return 1
    # The daemons make their taps after they detach.
    for _ in $(seq 50); do
      ip -n "$ns" link show eth0 >/dev/null 2>&1 && ip -n "$sw" link show "p-$name" >/dev/null 2>&1 && break
      sleep 0.02
    done
    _hosts_plug "$name" "$n" || return 1
  fi
  if [ -s "$dir/filter.pid" ]; then
    local old
    old=$(cat "$dir/filter.pid")
    kill "$old" 2>/dev/null || true
    for _ in $(seq 20); do kill -0 "$old" 2>/dev/null || break; sleep 0.05; done
    rm -f "$dir/filter.pid"
  fi
  # wirefilter joins the two hubs itself (its own two plugs); frames keep their
  # order. It runs in the switch's namespace, so that hosts_destroy ends it too.
  local delay=()
  [ "$ms" = 0 ] || delay=(--delay "$ms+$jitter")
  ip netns exec "$sw" wirefilter --vde-plug "$dir/host:$dir/switch" ${delay[@]+"${delay[@]}"} \
    --daemon --pidfile "$dir/filter.pid" </dev/null >/dev/null 2>&1 || return 1
  for _ in $(seq 50); do [ -s "$dir/filter.pid" ] && return 0; sleep 0.02; done
  return 1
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
  [ -z "$HOSTS_DELAY_DIR" ] || rm -rf "$HOSTS_DELAY_DIR"
  HOSTS_DELAY_DIR=
  HOSTS_PREFIX=
  HOSTS_NAMES=()
}
