# A simulated wide-area link between two network namespaces, for the
# latency benchmarks. Sourced by bench/latency; needs root, iproute2 and vde2.
#
#   server ns                link ns                              client ns
#   s0 10.77.20.1/30 --veth-- s1 -[brs]- tapa <-> vde_switch (hub)
#                                                   |  wirefilter -d delay
#                             c1 -[brc]- tapb <-----+
#   c0 10.77.20.2/30 --veth-- c1
#
# Both ends sit on one Ethernet segment that runs through the hub and the
# wirefilter, which delays every frame by the same amount in each direction:
# a round trip of R ms takes a delay of R/2. The addresses exist only inside
# these namespaces. wan_link_down removes everything wan_link_up made; the
# caller runs it from a trap, so a failed run leaves nothing behind.

WAN_SERVER_ADDR=10.77.20.1
WAN_CLIENT_ADDR=10.77.20.2
WAN_NS_SERVER=vorn-wan-server-$$
WAN_NS_LINK=vorn-wan-link-$$
WAN_NS_CLIENT=vorn-wan-client-$$
WAN_DIR=""

# Runs a command in the client namespace (the benchmark side).
wan_client() { ip netns exec "$WAN_NS_CLIENT" "$@"; }

wan_link_up() {
  WAN_DIR=$(mktemp -d /tmp/vorn-wan.XXXXXX)
  local l=$WAN_NS_LINK
  ip netns add "$WAN_NS_SERVER"
  ip netns add "$l"
  ip netns add "$WAN_NS_CLIENT"
  ip -n "$l" link set lo up
  ip -n "$WAN_NS_SERVER" link set lo up
  ip -n "$WAN_NS_CLIENT" link set lo up

  ip -n "$l" link add s1 type veth peer name s0 netns "$WAN_NS_SERVER"
  ip -n "$l" link add c1 type veth peer name c0 netns "$WAN_NS_CLIENT"
  ip -n "$l" link add brs type bridge
  ip -n "$l" link add brc type bridge
  ip -n "$l" tuntap add dev tapa mode tap
  ip -n "$l" tuntap add dev tapb mode tap
  ip -n "$l" link set s1 master brs
  ip -n "$l" link set tapa master brs
  ip -n "$l" link set c1 master brc
  ip -n "$l" link set tapb master brc
  local dev
  for dev in s1 c1 tapa tapb brs brc; do ip -n "$l" link set "$dev" up; done

  ip -n "$WAN_NS_SERVER" addr add "$WAN_SERVER_ADDR/30" dev s0
  ip -n "$WAN_NS_SERVER" link set s0 up
  ip -n "$WAN_NS_CLIENT" addr add "$WAN_CLIENT_ADDR/30" dev c0
  ip -n "$WAN_NS_CLIENT" link set c0 up

  ip netns exec "$l" vde_switch --daemon --hub --tap tapa --sock "$WAN_DIR/switch" \
    --pidfile "$WAN_DIR/switch.pid" </dev/null >"$WAN_DIR/switch.log" 2>&1
  wan_link_delay 0
}

# Sets the round trip to $1 ms (plus at most $2 ms of jitter each way) by
# starting a new wirefilter in place of the old one.
wan_link_delay() {
  local rtt=$1 jitter=${2:-0} half
  wan_stop_filter
  half=$(( rtt / 2 ))
  local d=$half
  [ "$jitter" -gt 0 ] && d="$half+$jitter"
  # wirefilter exits when its standard input closes, so it reads from a
  # sleep that lives as long as it does.
  ip netns exec "$WAN_NS_LINK" setsid -f sh -c \
    "echo \$\$ >'$WAN_DIR/filter.pid'; sleep infinity | exec wirefilter -v '$WAN_DIR/switch:tap://tapb' -d '$d'" \
    </dev/null >"$WAN_DIR/filter.log" 2>&1
  # Bounded wait until the link carries frames again.
  local i
  for i in $(seq 100); do
    if wan_client ping -c 1 -W 1 -q "$WAN_SERVER_ADDR" >/dev/null 2>&1; then return 0; fi
  done
  echo "wan link: no answer through the filter at $rtt ms" >&2
  cat "$WAN_DIR/filter.log" >&2
  return 1
}

# The round trip as ping measures it, in ms (the average of 5).
wan_link_ping_ms() {
  wan_client ping -c 5 -i 0.2 -q "$WAN_SERVER_ADDR" | awk -F/ '/^rtt/ {print $5}'
}

# Ends the filter's process group (the shell, wirefilter and its sleep).
wan_stop_filter() {
  [ -n "$WAN_DIR" ] && [ -f "$WAN_DIR/filter.pid" ] || return 0
  local pid
  pid=$(cat "$WAN_DIR/filter.pid")
  rm -f "$WAN_DIR/filter.pid"
  kill -- "-$pid" 2>/dev/null || true
  local i
  for i in $(seq 50); do kill -0 -- "-$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

wan_link_down() {
  wan_stop_filter
  if [ -n "$WAN_DIR" ] && [ -f "$WAN_DIR/switch.pid" ]; then
    kill "$(cat "$WAN_DIR/switch.pid")" 2>/dev/null || true
  fi
  local ns
  for ns in "$WAN_NS_CLIENT" "$WAN_NS_LINK" "$WAN_NS_SERVER"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  [ -n "$WAN_DIR" ] && rm -rf "$WAN_DIR"
  WAN_DIR=""
}
