# Client traffic through the loaded module, configured with kelctl as the
# management agent configures it, against a gateway that is Linux's own
# 802.1Q driver, over the topology of lib/traffic.sh. (Sourced by /init
# after 40-kelctl.sh, whose helpers it uses; 80-encap.sh then carries the
# clients' traffic through tunnels on the same topology, 90-unload.sh unloads
# the module with the configuration still in place, and 91-traffic-gone.sh
# removes the topology.)

# ---- Building the topology and configuring the module ---------------------------

check "topology: clients, uplink and gateway with 802.1Q devices, links up" topology_up
# The gateway's MAC, on gw0 and its 802.1Q devices alike.
GW_MAC=$(mac_of gw0 gw)
while read -r args; do
	# shellcheck disable=SC2086 # one word per argument
	check "kelctl $args" "$KELCTL" $args
done <<EOF
$TRAFFIC_CONFIG
EOF
check "the uplink's hook is registered" dmesg_has "kel_vamo: eth ingress hook registered on eth0 (mtu 1500)"
check "kelctl status: uplink eth0" kelctl_has '^uplink: +eth0$' status
check "kelctl status: link MTU 1500" kelctl_has '^MTU: +link 1500, tunnel cap 1500, effective 1500$' status
check "kelctl status: three tunnels" kelctl_has '^tunnels: +3$' status
check "kelctl status: five interfaces hooked" kelctl_has '^hooked: +5 interfaces$' status
while read -r ns ap kind vlan rest; do
	line="  $ap (vlan $vlan)"
	[ "$kind" = port ] && line="$line [port]"
	check "status text lists the hook '$line'" proc_has_line /proc/net/kel_vamo "$line"
done <<EOF
$TRAFFIC_CLIENTS
EOF

# ---- Clients and the gateway ------------------------------------------------------
# Frames of a client go to the gateway tagged with its VLAN (untagged for
# VLAN 0): the gateway answers only on the device of that VLAN. Frames of the
# gateway come back through the uplink's hook, which delivers them by the
# MAC table.

while read -r ns ap kind vlan addr gwdev gwaddr copies; do
	check "ping $ns ($ap, VLAN $vlan) -> gateway $gwaddr on $gwdev" pings "$ns" "$gwaddr"
	check "ping gateway $gwdev -> $ns $addr" pings gw "$addr"
done <<EOF
$TRAFFIC_CLIENTS
EOF

# From here on the kernel resolves no neighbour again: the entries the pings
# made become permanent, so no late ARP probe of theirs crosses the access
# point while counters are compared. (arping below sends its own.)
pin_neighbours() {
	while read -r _ns _ap _kind _vlan _addr _gwdev _gwaddr _copies; do
		ip -n "$_ns" neigh replace "$_gwaddr" lladdr "$GW_MAC" dev eth0 nud permanent &&
			ip -n gw neigh replace "$_addr" lladdr "$(mac_of eth0 "$_ns")" dev "$_gwdev" nud permanent ||
			return 1
	done <<EOF
$TRAFFIC_CLIENTS
EOF
}
check "neighbours pinned" pin_neighbours

# arp_from_client NS GWADDR COPIES: an ARP request NS broadcasts for the
# gateway goes out to the uplink once (vlan_pkts +1) and as COPIES copies to
# the VLAN's other interfaces (local_sw_flood +COPIES); the gateway's unicast
# reply comes back through the MAC table, with the gateway's MAC
arp_from_client() {
	_before=$(counters vlan_pkts local_sw_flood)
	_out=$(in_ns "$1" arping -f -c 1 -w $((2 * KEL_SLOW)) -I eth0 "$2" 2>&1) ||
		{ echo "arping: $_out"; return 1; }
	_have=$(mac_norm "$(echo "$_out" | sed -n "s/^Unicast reply from $2 \[\([0-9a-fA-F:]*\)\].*/\1/p")")
	[ "$_have" = "$GW_MAC" ] || { echo "reply from '$_have', want $GW_MAC: $_out"; return 1; }
	_d=$(deltas "$_before" "$(counters vlan_pkts local_sw_flood)")
	[ "$_d" = "1 $3" ] || { echo "vlan_pkts, local_sw_flood moved by $_d, want 1 $3"; return 1; }
}

# arp_from_gateway GWDEV NS ADDR: the gateway's broadcast request reaches NS
# through the uplink hook's copies to the VLAN's interfaces; NS's unicast
# reply reaches the gateway, with NS's MAC
arp_from_gateway() {
	_out=$(in_ns gw arping -f -c 1 -w $((2 * KEL_SLOW)) -I "$1" "$3" 2>&1) ||
		{ echo "arping: $_out"; return 1; }
	_want=$(mac_of eth0 "$2")
	_have=$(mac_norm "$(echo "$_out" | sed -n "s/^Unicast reply from $3 \[\([0-9a-fA-F:]*\)\].*/\1/p")")
	[ "$_have" = "$_want" ] || { echo "reply from '$_have', want $_want: $_out"; return 1; }
}

while read -r ns ap kind vlan addr gwdev gwaddr copies; do
	check "ARP: $ns resolves the gateway, its broadcast copied to $copies local interface(s)" \
		arp_from_client "$ns" "$gwaddr" "$copies"
	check "ARP: the gateway resolves $ns" arp_from_gateway "$gwdev" "$ns" "$addr"
done <<EOF
$TRAFFIC_CLIENTS
EOF

# unicast_needs_entry NS ADDR AP GWADDR: once del-mac forgets NS's MAC, a
# unicast frame from the gateway to NS is not delivered (the uplink's hook
# finds no entry and leaves it to this host's stack); the next frame NS sends
# teaches the table again and the gateway reaches it.
unicast_needs_entry() {
	_mac=$(mac_of eth0 "$1")
	"$KELCTL" del-mac "$_mac" dev "$3" || return 1
	kelctl_lacks "^$_mac " macs || return 1
	# The gateway's neighbour entry is pinned: no ARP broadcast first (every
	# interface of the VLAN would get it), the echo request goes to NS's MAC.
	_rx=$(rx_packets eth0 "$1")
	_bad=
	in_ns gw /bin/ping -c 1 -W 1 "$2" >/dev/null 2>&1 && _bad="the gateway's ping got through;"
	_rx2=$(rx_packets eth0 "$1")
	[ "$_rx2" = "$_rx" ] || _bad="$_bad $1 received $((_rx2 - _rx)) frame(s);"
	[ -z "$_bad" ] || { echo "without its entry: $_bad"; return 1; }
	pings "$1" "$4" && pings gw "$2" && kelctl_has "^$_mac +$3 +10 " macs
}
check "the gateway reaches a client only through its MAC entry (del-mac)" \
	unicast_needs_entry c10a 10.10.0.11 wlan0-v10 10.10.0.1

# ---- Local switching between clients of VLAN 10 -------------------------------------

# counted_ping SRC SRC_ADDR DST DST_ADDR READ: pings client DST from client
# SRC between two runs of READ (a command printing numbers), then forgets
# their neighbour entries for each other; prints by how much READ's numbers
# moved
counted_ping() {
	_before=$($5)
	_out=$(pings "$1" "$4")
	_rc=$?
	_after=$($5)
	ip -n "$1" neigh del "$4" dev eth0 2>/dev/null
	ip -n "$3" neigh del "$2" dev eth0 2>/dev/null
	[ "$_rc" = 0 ] || { echo "$_out"; return 1; }
	deltas "$_before" "$_after"
}

# local_sw_pkts, local_sw_bytes, vlan_pkts, VLAN 10's tunnel's packets,
# bytes and flood copies, frames the gateway received
ls_counters() {
	echo "$(counters local_sw_pkts local_sw_bytes vlan_pkts) $(tunnel_ls 10) $(rx_packets gw0 gw)"
}

# switched_locally SRC SRC_ADDR DST DST_ADDR: a ping from client SRC to
# client DST behind another interface of VLAN 10 (neighbours set: no ARP)
# is switched by the access point: its four frames (two requests, two
# replies, 98 bytes each with the Ethernet header) count in local_sw_pkts and
# local_sw_bytes, module-wide and on VLAN 10's tunnel, and none of them
# reaches the uplink.
switched_locally() {
	ip -n "$1" neigh replace "$4" lladdr "$(mac_of eth0 "$3")" dev eth0 nud permanent &&
		ip -n "$3" neigh replace "$2" lladdr "$(mac_of eth0 "$1")" dev eth0 nud permanent || return 1
	# Frames are switched only to a destination seen within max_age (30 s).
	_out=$(in_ns "$3" arping -f -c 1 -w $((2 * KEL_SLOW)) -I eth0 10.10.0.1 2>&1) ||
		{ echo "$3 could not reach the gateway first: $_out"; return 1; }
	_d=$(counted_ping "$1" "$2" "$3" "$4" ls_counters) || { echo "$_d"; return 1; }
	[ "$_d" = "4 392 0 4 392 0 0" ] || { echo "counters moved by: $_d; want: 4 392 0 4 392 0 0"; return 1; }
}

while read -r src src_addr dst dst_addr what; do
	check "local switching $what: $src -> $dst, not through the uplink" \
		switched_locally "$src" "$src_addr" "$dst" "$dst_addr"
done <<'CASES'
c10a 10.10.0.11 c10b 10.10.0.12 wireless to wireless
cp 10.10.0.13 c10a 10.10.0.11 port to wireless
CASES

# local_sw_pkts, local_sw_flood, vlan_pkts, datagrams the gateway forwarded
gw_counters() {
	echo "$(counters local_sw_pkts local_sw_flood vlan_pkts) $(ip_forwarded gw)"
}

# through_gateway SRC SRC_ADDR DST DST_ADDR: with local switching off, the
# same ping goes through the gateway: nothing is switched locally, the
# frames go to the uplink (vlan_pkts: at least the four of the ping) and the
# gateway forwards them (two requests, two replies). The clients resolve
# each other to the gateway; counted_ping forgets that afterwards.
through_gateway() {
	_d=$(counted_ping "$1" "$2" "$3" "$4" gw_counters) || { echo "$_d"; return 1; }
	read -r _dls _dfl _dvp _dfw <<EOF
$_d
EOF
	[ "$_dls" = 0 ] && [ "$_dfl" = 0 ] && [ "$_dvp" -ge 4 ] && [ "$_dfw" -ge 4 ] || {
		echo "local_sw_pkts +$_dls, local_sw_flood +$_dfl (want +0), vlan_pkts +$_dvp, gateway forwarded $_dfw (want 4 or more)"
		return 1
	}
}

# Local switching off for VLAN 10 in both ways: the module default its
# tunnel follows, and the tunnel's own setting over a default that is on.
# Each row: what, how to switch it off, how to switch it back on.
while IFS='|' read -r what off on; do
	# shellcheck disable=SC2086 # one word per argument
	check "local switching off ($what): kelctl $off" "$KELCTL" $off
	check "local switching off ($what): c10a -> c10b through the gateway" \
		through_gateway c10a 10.10.0.11 c10b 10.10.0.12
	# shellcheck disable=SC2086
	check "local switching on again: kelctl $on" "$KELCTL" $on
done <<'CASES'
module default|set-local-switch off|set-local-switch on
the tunnel's own|add-tunnel vlan 10 type vlan local-switch off|add-tunnel vlan 10 type vlan local-switch default
CASES
check "kelctl tunnels: VLAN 10 follows the default again" \
	kelctl_has '^10 +vlan +- +- +0 +0 +default \(on\) ' tunnels

# ---- What kelctl and the status text show ---------------------------------------------

while read -r ns ap kind vlan rest; do
	check "kelctl macs: $ns on $ap, VLAN $vlan" \
		kelctl_has "^$(mac_of eth0 "$ns") +$ap +$vlan +[0-9]+s +none$" macs
done <<EOF
$TRAFFIC_CLIENTS
EOF
check "kelctl macs: the gateway is not learned (only client frames teach the table)" \
	kelctl_lacks "^$GW_MAC " macs
check "kelctl status: five MACs" kelctl_has '^MAC table: +5 entries, timeout 300 s$' status
check "kelctl status: the VLAN path carried frames" kelctl_has '^VLAN path: +[1-9][0-9]* packets, ' status
check "kelctl status: frames were switched locally" \
	kelctl_has '^local switching: +[1-9][0-9]* packets, [1-9][0-9]* bytes, [1-9][0-9]* flood copies$' status

# The status text's name for each GET_STATUS value (kelctl -j status).
STATUS_FIELDS="vlan_pkts vlan_pkts
vlan_bytes vlan_bytes
macs macs
timeout mac_timeout
tunnel_tx_pkts tunnel_tx_pkts
tunnel_tx_bytes tunnel_tx_bytes
ppe_cpu_submit_pkts ppe_cpu_submit_pkts
ppe_cpu_submit_bytes ppe_cpu_submit_bytes
ppe_hw_tx_pkts ppe_hw_tx_pkts
eth uplink
link_mtu link_mtu
tunnel_mtu tunnel_mtu
effective effective_mtu
local_switch default
max_age max_age
local_sw_pkts local_sw_pkts
local_sw_bytes local_sw_bytes
local_sw_flood local_sw_flood
mac_flaps mac_flaps
tunnels tunnels
hooks hooks"

# status_text_values: "NAME VALUE" for each "name: value" of the status
# text's head (seconds without their "s", the first word of a longer value),
# and the numbers of tunnel and hook lines
status_text_values() {
	awk -F'  ' '
		/^Tunnels:$/ { sec = "tunnels"; getline; next }
		/^Ingress hooks:$/ { sec = "hooks"; next }
		/^MAC / { sec = "macs"; next }
		/^$/ { next }
		sec != "" { n[sec]++; next }
		{
			for (i = 1; i <= NF; i++) {
				if (!match($i, /^[a-z_]+: /))
					continue
				k = substr($i, 1, RLENGTH - 2)
				v = substr($i, RLENGTH + 1)
				sub(/ .*/, "", v)
				if (v ~ /^[0-9]+s$/)
					v = substr(v, 1, length(v) - 1)
				print k, v
			}
		}
		END { print "tunnels", n["tunnels"] + 0; print "hooks", n["hooks"] + 0 }' /proc/net/kel_vamo
}

# text_agrees_with_get_status: every value both report is the same; read
# text, GET_STATUS, text again, and compared only when the text did not
# change in between (three tries)
text_agrees_with_get_status() {
	for _try in 1 2 3; do
		status_text_values >/tmp/text.1
		"$KELCTL" -j status >/tmp/status.json || return 1
		status_text_values >/tmp/text.2
		cmp -s /tmp/text.1 /tmp/text.2 && break
	done
	_bad=
	while read -r _t _j; do
		_tv=$(awk -v k="$_t" '$1 == k { print $2; exit }' /tmp/text.1)
		_jv=$(json_field "$_j" </tmp/status.json)
		# kelctl shows the module's "(none)" uplink as null
		[ "$_j:$_jv" != uplink:null ] || _jv='(none)'
		[ -n "$_tv" ] && [ "$_tv" = "$_jv" ] || _bad="$_bad $_t='$_tv'/$_j='$_jv'"
	done <<EOF
$STATUS_FIELDS
EOF
	[ -z "$_bad" ] || { echo "differ:$_bad"; return 1; }
}
check "/proc/net/kel_vamo agrees with GET_STATUS" text_agrees_with_get_status

# tunnel_text_agrees VLAN: the tunnel's locally switched packets, bytes and
# flood copies in the status text equal kelctl tunnels'
tunnel_text_agrees() {
	_t=$(awk -v v="$1" '/^Tunnels:$/ { s = 1; next } /^$/ { s = 0 }
		s && $1 == v && $2 == "vlan" { print $(NF - 3), $(NF - 2), $(NF - 1) }' /proc/net/kel_vamo)
	_k=$(tunnel_ls "$1")
	[ -n "$_t" ] && [ "$_t" = "$_k" ] || { echo "text '$_t', kelctl tunnels '$_k'"; return 1; }
}
for vlan in 0 10 20; do
	check "kelctl tunnels: VLAN $vlan, type vlan, no gateway address" \
		kelctl_has "^$vlan +vlan +- +- +0 +0 +default \\(on\\) +[0-9]+ +[0-9]+ +[0-9]+ +off +[a-z-]+ +-$" tunnels
	check "status text and kelctl tunnels agree on VLAN $vlan's counters" tunnel_text_agrees "$vlan"
done

# ---- Permissions with a live configuration ----------------------------------------------

# as_user_refused ARGS...: kelctl ARGS run by an unprivileged user exits 1
# with EPERM
as_user_refused() {
	_out=$(as_user "$KELCTL $*" 2>&1)
	_rc=$?
	[ "$_rc" = 1 ] && echo "$_out" | grep -qF "EPERM: this command needs CAP_NET_ADMIN" ||
		{ echo "exit $_rc: $_out"; return 1; }
}

# as_user_reads ARGS... -- TEXT: kelctl ARGS run by an unprivileged user
# prints a line matching TEXT
as_user_reads() {
	_args=
	while [ "$1" != -- ]; do _args="$_args $1"; shift; done
	_out=$(as_user "$KELCTL$_args" 2>&1) || { echo "exit $?: $_out"; return 1; }
	echo "$_out" | grep -qE -- "$2" || { echo "no /$2/ in: $_out"; return 1; }
}

check "unprivileged kelctl macs lists the clients" \
	as_user_reads macs -- "^$(mac_of eth0 c10a) +wlan0-v10 +10 "
check "unprivileged kelctl tunnels lists them" as_user_reads tunnels -- '^10 +vlan '
while read -r args; do
	# shellcheck disable=SC2086
	check "unprivileged kelctl $args: EPERM" as_user_refused $args
done <<'CASES'
del-tunnel vlan 10
flush-macs
set-eth wlan2
CASES
check "... and nothing changed" kelctl_has '^tunnels: +3$' status
check "... the MACs are still there" kelctl_has '^MAC table: +5 entries' status
check "... the uplink is still eth0" kelctl_has '^uplink: +eth0$' status

# ---- del-tunnel ------------------------------------------------------------------------

# no_longer_carried NS AP GWADDR: frames NS sends still arrive on AP but no
# longer leave through the uplink
no_longer_carried() {
	_before="$(rx_packets "$2") $(counters vlan_pkts) $(rx_packets gw0 gw)"
	in_ns "$1" /bin/ping -c 1 -W 1 "$3" >/dev/null 2>&1 && { echo "the ping got through"; return 1; }
	read -r _drx _dvp _dup <<EOF
$(deltas "$_before" "$(rx_packets "$2") $(counters vlan_pkts) $(rx_packets gw0 gw)")
EOF
	[ "$_drx" -ge 1 ] && [ "$_dvp" = 0 ] && [ "$_dup" = 0 ] ||
		{ echo "$2 received $_drx, vlan_pkts +$_dvp, the gateway received $_dup"; return 1; }
}

check "kelctl del-tunnel vlan 20" "$KELCTL" del-tunnel vlan 20
check "del-tunnel unhooked VLAN 20's interface" \
	dmesg_has "kel_vamo: unapplied tunnel config from 1 interface(s) for vlan 20"
check "kelctl status: four interfaces hooked" kelctl_has '^hooked: +4 interfaces$' status
check "the status text no longer lists wlan0-v20" proc_lacks /proc/net/kel_vamo "  wlan0-v20 "
check "c20's frames no longer reach the gateway" no_longer_carried c20 wlan0-v20 10.20.0.1
