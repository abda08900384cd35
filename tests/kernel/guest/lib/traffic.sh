# The traffic topology: clients in namespaces behind wireless-named veth
# pairs and a wired port, an uplink to a gateway namespace with Linux's
# 802.1Q devices, and the kelctl configuration that drives kel_vamo over it;
# with helpers for traffic in namespaces. 50-traffic.sh checks client traffic
# over it, later check files and guest scripts (the demo) reuse it. (Sourced
# by /init before them.)
#
# Every client is a network namespace behind a veth pair; the pair's end here
# has the name of a wireless interface of the client's VLAN, or is a wired
# port hooked with add-port. The uplink eth0 is a veth pair to the gateway's
# namespace, whose gw0 holds VLAN 0's address (untagged) and whose 802.1Q
# devices gw0.10 and gw0.20 hold VLAN 10's and VLAN 20's:
#
#   c10a eth0 10.10.0.11 -- wlan0-v10 --+
#   c10b eth0 10.10.0.12 -- wlan1-v10 --|
#   cp   eth0 10.10.0.13 -- lan0      --+-- kel_vamo -- eth0 -- gw0       10.0.0.1   gw
#        (port of VLAN 10)              |                       gw0.10    10.10.0.1
#   c20  eth0 10.20.0.21 -- wlan0-v20 --|                       gw0.20    10.20.0.1
#   c0   eth0 10.0.0.10  -- wlan2     --+   (VLAN 0: no "-v" in the name)
#
# IPv6 is off on every one of these links, so that nothing but the checks'
# own frames crosses the access point and counters move by exact amounts.

# The clients: namespace, interface here, its kind, VLAN, address, the
# gateway's device and address on that VLAN, and how many local copies a
# broadcast of the client gets (the VLAN's other interfaces; none go from
# one port to another).
TRAFFIC_CLIENTS="c10a wlan0-v10 wlan 10 10.10.0.11 gw0.10 10.10.0.1 2
c10b wlan1-v10 wlan 10 10.10.0.12 gw0.10 10.10.0.1 2
cp lan0 port 10 10.10.0.13 gw0.10 10.10.0.1 2
c20 wlan0-v20 wlan 20 10.20.0.21 gw0.20 10.20.0.1 0
c0 wlan2 wlan 0 10.0.0.10 gw0 10.0.0.1 0"

# kelctl, the agent's command line (the runner builds it for every guest).
KELCTL=/usr/sbin/kelctl

# The module's configuration for the topology, one kelctl command a line, as
# the management agent gives it.
TRAFFIC_CONFIG="set-eth eth0
add-tunnel vlan 10 type vlan
add-tunnel vlan 20 type vlan
add-tunnel vlan 0 type vlan
add-port lan0 vlan 10"

# ---- Helpers ---------------------------------------------------------------------

# no_ipv6 DEV: DEV (here, still down) never sends an IPv6 frame
no_ipv6() {
	[ ! -d /proc/sys/net/ipv6 ] || echo 1 >"/proc/sys/net/ipv6/conf/$1/disable_ipv6"
}

# in_ns NS CMD...: CMD in network namespace NS only (lighter than ip netns
# exec, which also gives it a mount namespace with its own /sys)
in_ns() {
	_inns=$1
	shift
	nsenter --net="/run/netns/$_inns" "$@"
}

# ns_add NS: a namespace whose links come without IPv6
ns_add() {
	ip netns add "$1" || return 1
	[ -d /proc/sys/net/ipv6 ] || return 0
	in_ns "$1" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 &&
		echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'
}

# mac_of DEV [NS]
mac_of() {
	ip ${2:+-n "$2"} -o link show dev "$1" | sed -n 's/.*link\/ether \([0-9a-f:]*\) .*/\1/p'
}

# mac_norm MAC: six two-digit lower-case pairs (busybox's arping prints
# "2:a:..." as the C library's ether_ntoa does)
mac_norm() {
	_m=
	for _b in $(echo "$1" | tr ':' ' '); do
		_m="$_m${_m:+:}$(printf %02x "0x$_b")"
	done
	echo "$_m"
}

# json_field KEY: the value of KEY in the JSON object on stdin (kelctl -j
# status: every key there is unique), without quotes
json_field() {
	sed -nE "s/.*\"$1\":(\"[^\"]*\"|[^,}]*).*/\1/p" | tr -d '"'
}

# counters KEY...: the GET_STATUS values of the KEYs, from one request (one
# awk for them all: the checks read counters often)
counters() {
	_json=$("$KELCTL" -j status) || return 1
	echo "$_json" | awk -v keys="$*" '{
		n = split(keys, k, " ")
		for (i = 1; i <= n; i++) {
			v = ""
			if (match($0, "\"" k[i] "\":(\"[^\"]*\"|[^,}]*)")) {
				v = substr($0, RSTART + length(k[i]) + 3, RLENGTH - length(k[i]) - 3)
				gsub(/"/, "", v)
			}
			printf "%s ", v
		}
	}'
}

# deltas "BEFORE..." "AFTER...": by how much each number moved
deltas() {
	# shellcheck disable=SC2086 # one word per number
	echo $1 $2 | awk '{ for (i = 1; i <= NF / 2; i++) printf "%s%d", (i > 1 ? " " : ""), $(i + NF / 2) - $i }'
}

# tunnel_ls VLAN: "PKTS BYTES FLOOD" locally switched on VLAN's tunnel (kelctl
# tunnels; the last columns are PKTS BYTES FLOOD OFFLOAD REASON VP)
tunnel_ls() {
	"$KELCTL" tunnels | awk -v v="$1" '$1 == v { print $(NF - 5), $(NF - 4), $(NF - 3) }'
}

# pings NS ADDR: two echo requests from NS to ADDR, two replies
pings() {
	_out=$(in_ns "$1" /bin/ping -c 2 -i 0.2 -W $((2 * KEL_SLOW)) "$2" 2>&1)
	echo "$_out" | grep -q ', 2 received' || { echo "$1 -> $2: $_out"; return 1; }
}

# proc_lacks PATH TEXT: no line of PATH starts with TEXT
proc_lacks() {
	! grep -q -- "^$2" "$1" || { echo "in $1: $(grep -- "^$2" "$1")"; return 1; }
}

# snmp NS GROUP FIELD: a counter of NS's /proc/net/snmp (the first GROUP
# line names the fields, the second holds the values)
snmp() {
	in_ns "$1" cat /proc/net/snmp |
		awk -v g="$2:" -v k="$3" '$1 == g { if (!n++) { for (i = 2; i <= NF; i++) if ($i == k) f = i } else print $f }'
}

# ip_forwarded NS: datagrams NS has forwarded
ip_forwarded() {
	snmp "$1" Ip ForwDatagrams
}

# echo_replies NS: ICMP echo replies NS has received
echo_replies() {
	snmp "$1" Icmp InEchoReps
}

# replies_grow NS N SECONDS: NS receives N more echo replies within SECONDS
# (times KEL_SLOW)
replies_grow() {
	_r0=$(echo_replies "$1")
	_n=0
	while :; do
		_r=$(echo_replies "$1")
		[ $((_r - _r0)) -lt "$2" ] || return 0
		[ "$_n" -lt $((10 * $3 * KEL_SLOW)) ] ||
			{ echo "$1: $((_r - _r0)) echo replies in $(($3 * KEL_SLOW)) s, want $2"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
}

# replies_stalled SECONDS NS...: once what is in flight has arrived (0.3 s),
# no NS receives an echo reply for SECONDS (times KEL_SLOW)
replies_stalled() {
	_secs=$1
	shift
	usleep 300000
	_r0=$(for _ns; do echo_replies "$_ns"; done)
	sleep $((_secs * KEL_SLOW))
	_r=$(for _ns; do echo_replies "$_ns"; done)
	[ "$_r" = "$_r0" ] ||
		{ echo "$* still received replies in $((_secs * KEL_SLOW)) s: $(deltas "$_r0" "$_r" | tr "\n" " ")"; return 1; }
}

# ---- Floods -----------------------------------------------------------------------
# Flood pings in the background: the requests cross the client hook, the
# replies the uplink hook. Their pids are kept in a file, since checks run in
# subshells.

FLOODS=/tmp/floods

# flood_start NS ADDR: a flood ping from NS to ADDR until floods_stop
flood_start() {
	nsenter --net="/run/netns/$1" /bin/ping -f -q "$2" >/dev/null 2>&1 &
	echo "$! $1 $2" >>"$FLOODS"
}

# alive PID: PID runs (a zombie no longer counts: only PID 1 reaps orphans,
# and only when it next waits)
alive() {
	_st=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
	[ -n "$_st" ] && [ "$_st" != Z ]
}

# floods_stop: every flood flood_start started has ended within 5 s (times
# KEL_SLOW)
floods_stop() {
	[ -f "$FLOODS" ] || return 0
	while read -r _pid _rest; do
		kill "$_pid" 2>/dev/null
	done <"$FLOODS"
	while read -r _pid _ns _addr; do
		_n=0
		while alive "$_pid"; do
			[ "$_n" -lt $((50 * KEL_SLOW)) ] || { echo "the flood $_ns -> $_addr (pid $_pid) does not end"; return 1; }
			usleep 100000
			_n=$((_n + 1))
		done
	done <"$FLOODS"
	rm -f "$FLOODS"
}

# ---- Building the topology ------------------------------------------------------

# client_add NS AP ADDR: a client namespace NS whose eth0 (ADDR/24) is the
# peer of AP here, both up
client_add() {
	ns_add "$1" && ip link add "$2" type veth peer name eth0 netns "$1" && no_ipv6 "$2" &&
		ip -n "$1" addr add "$3/24" dev eth0 && ip -n "$1" link set eth0 up && ip link set "$2" up
}

# gateway_up: the gateway namespace gw behind eth0, with gw0.10 and gw0.20
gateway_up() {
	ns_add gw || return 1
	ip link add eth0 type veth peer name gw0 netns gw && no_ipv6 eth0 || return 1
	ip -n gw link add link gw0 name gw0.10 type vlan id 10 &&
		ip -n gw link add link gw0 name gw0.20 type vlan id 20 || return 1
	ip -n gw addr add 10.0.0.1/24 dev gw0 && ip -n gw addr add 10.10.0.1/24 dev gw0.10 &&
		ip -n gw addr add 10.20.0.1/24 dev gw0.20 || return 1
	# The gateway takes a VLAN's frames only on that VLAN's device (ARP
	# answers for the device's own addresses, strict reverse-path filter),
	# so a frame that arrives with the wrong tag or none gets no answer.
	# With local switching off, only the gateway connects two clients of
	# VLAN 10: like a gateway that keeps clients apart, it answers their
	# ARP requests for each other with its own MAC (proxy ARP on the
	# interface the request came in on, at once) and routes between them
	# (forwarding, without redirects that would point them at each other).
	in_ns gw sh -c 'echo 1 >/proc/sys/net/ipv4/conf/all/arp_ignore &&
		echo 1 >/proc/sys/net/ipv4/conf/all/rp_filter &&
		echo 1 >/proc/sys/net/ipv4/ip_forward &&
		echo 0 >/proc/sys/net/ipv4/conf/all/send_redirects &&
		echo 0 >/proc/sys/net/ipv4/conf/gw0.10/send_redirects &&
		echo 1 >/proc/sys/net/ipv4/conf/gw0.10/proxy_arp_pvlan &&
		echo 0 >/proc/sys/net/ipv4/neigh/gw0.10/proxy_delay' || return 1
	for _d in gw0 gw0.10 gw0.20; do
		ip -n gw link set "$_d" up || return 1
	done
	ip link set eth0 up || return 1
}

topology_up() {
	gateway_up || return 1
	while read -r _ns _ap _kind _vlan _addr _gwdev _gwaddr _copies; do
		client_add "$_ns" "$_ap" "$_addr" || return 1
	done <<EOF
$TRAFFIC_CLIENTS
EOF
	for _d in gw0 gw0.10 gw0.20; do
		operstate_up "$_d" gw || return 1
	done
	operstate_up eth0 || return 1
	while read -r _ns _ap _rest; do
		operstate_up "$_ap" && operstate_up eth0 "$_ns" || return 1
	done <<EOF
$TRAFFIC_CLIENTS
EOF
}

# traffic_configure: kel_vamo configured for the topology (TRAFFIC_CONFIG)
traffic_configure() {
	while read -r _args; do
		# shellcheck disable=SC2086 # one word per argument
		"$KELCTL" $_args || return 1
	done <<EOF
$TRAFFIC_CONFIG
EOF
}

# vlan_path_again: every client's VLAN path as topology_up and
# TRAFFIC_CONFIG made it, whatever checks since then changed: the gateway's
# address on the VLAN's device, the client's pinned entry for it, the VLAN's
# tunnel of type vlan
vlan_path_again() {
	_gwmac=$(mac_of gw0 gw)
	while read -r _ns _ap _kind _vlan _addr _gwdev _gwaddr _copies; do
		ip -n gw addr replace "$_gwaddr/24" dev "$_gwdev" &&
			ip -n "$_ns" neigh replace "$_gwaddr" lladdr "$_gwmac" dev eth0 nud permanent &&
			"$KELCTL" add-tunnel vlan "$_vlan" type vlan || return 1
	done <<EOF
$TRAFFIC_CLIENTS
EOF
}
