# What the frames the module sends on carry of their reception, as the
# kernel's own paths see it:
#
# - Receive times. With a timestamping socket open, the kernel stamps every
#   frame it receives with the wall clock. Forwarded, switched, tunnelled and
#   decapsulated frames must lose that stamp, as a bridge's or ip_forward's
#   do: the fq qdisc on an egress reads it as a departure time decades
#   ahead and drops the frame (beyond its 10 s horizon). Each path is pinged
#   across with fq on every egress it takes: the replies come, fq sent the
#   frames and dropped none.
# - Checksum state of decapsulated frames. Nothing verified the inner
#   checksum, so the client's stack must check it: frames with a wrong UDP
#   checksum sent through each tunnel by the gateway count as checksum
#   errors in the client, not as datagrams to a closed port (which is what
#   correct ones count as).
#
# (Sourced by /init after 85-churn.sh, on the topology of 50-traffic.sh:
# local switching on VLAN 10, the VLAN path of VLAN 20, whose tunnel
# 50-traffic.sh deleted. It brings that tunnel and the tunnel clients of
# lib/gateway.sh up and takes them down again for 88-unload-traffic.sh.)

check "receive state: the underlay and the tunnel addresses" gateway_underlay_up
check "receive state: the tunnel clients, the gateway's links and the tunnels" tunnel_clients_up
check "receive state: VLAN 20's tunnel of type vlan again" "$KELCTL" add-tunnel vlan 20 type vlan

# ---- Receive times -----------------------------------------------------------------

STAMP_PID=/tmp/stamp.pid

# stamping_on: a socket with receive timestamps on, held open by kelpacket
# (the kernel switches stamping on from a work item: give it a moment)
stamping_on() {
	/usr/sbin/kelpacket stamp >/tmp/stamp.out 2>&1 &
	echo $! >"$STAMP_PID"
	_n=0
	until grep -q '^stamping$' /tmp/stamp.out; do
		[ "$_n" -lt $((50 * KEL_SLOW)) ] || { cat /tmp/stamp.out; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
	usleep 200000
}

stamping_off() {
	kill "$(cat "$STAMP_PID")" && rm -f "$STAMP_PID"
}

# fq_sent DEV: "PACKETS DROPPED HORIZON_DROPS" of DEV's root fq qdisc (tc
# shows horizon_drops only once there were some)
fq_sent() {
	tc -s qdisc show dev "$1" | awk '
		/^qdisc / { fq = / root / && $2 == "fq" }
		fq && / Sent / { for (i = 1; i <= NF; i++) { if ($i == "pkt") p = $(i - 1); if ($i == "(dropped") d = $(i + 1) } }
		fq { for (i = 1; i < NF; i++) if ($i == "horizon_drops") h = $(i + 1) }
		END { sub(/,$/, "", d); if (fq) printf "%d %d %d\n", p, d, h }'
}

# passes_fq NS ADDR DEV...: a ping from NS to ADDR is answered with fq as the
# root qdisc of every DEV, and each of them sent frames and dropped none
passes_fq() {
	_ns=$1 _addr=$2
	shift 2
	for _dev; do
		tc qdisc replace dev "$_dev" root fq || return 1
	done
	_rc=0
	pings "$_ns" "$_addr" || _rc=1
	for _dev; do
		read -r _p _d _h <<EOF
$(fq_sent "$_dev")
EOF
		if [ -z "$_p" ] || [ "$_p" = 0 ] || [ "$_d" != 0 ] || [ "$_h" != 0 ]; then
			echo "fq on $_dev: sent ${_p:-?} frames, dropped ${_d:-?} (beyond the horizon: ${_h:-?})"
			_rc=1
		fi
		tc qdisc del dev "$_dev" root || _rc=1
	done
	return "$_rc"
}

check "receive state: a socket with receive timestamps on" stamping_on
# The paths: what, the client, whom it pings, and the egresses its requests
# and replies take here.
while IFS='|' read -r what ns addr devs; do
	# shellcheck disable=SC2086 # one word per device
	check "receive times: $what: $ns pings $addr through fq on $devs" passes_fq "$ns" "$addr" $devs
done <<'CASES'
VXLAN tunnel|c30|10.30.0.1|eth0 wlan0-v30
GENEVE tunnel|c40|10.40.0.1|eth0 wlan0-v40
SoftGRE tunnel|c50|10.50.0.1|eth0 wlan0-v50
VLAN path|c20|10.20.0.1|eth0 wlan0-v20
local switching|c10a|10.10.0.12|wlan1-v10 wlan0-v10
CASES
check "receive state: the timestamping socket closed" stamping_off

# ---- Checksum state of decapsulated frames -------------------------------------------

# udp_counts NS: "InCsumErrors NoPorts" of NS's UDP
udp_counts() {
	echo "$(snmp "$1" Udp InCsumErrors) $(snmp "$1" Udp NoPorts)"
}

# inner_sum_checked NS ADDR VLAN TYPE GWADDR SUM: five UDP frames from the
# gateway's end of VLAN's tunnel to the client NS (ADDR, to a closed port)
# with a good or a bad checksum: the bad ones count as checksum errors, the
# good ones as datagrams to a closed port
inner_sum_checked() {
	pings "$1" "$5" || return 1 # the module knows the client
	_gdev=$(gateway_link_dev "$3" "$4")
	_c0=$(udp_counts "$1")
	in_ns gw /usr/sbin/kelpacket udp "$_gdev" "$(mac_of "$_gdev" gw)" "$(mac_of eth0 "$1")" \
		"$5" "$2" 7 5 "$6" || return 1
	case $6 in good) _want="0 5" ;; bad) _want="5 0" ;; esac
	_n=0
	while :; do
		_d=$(deltas "$_c0" "$(udp_counts "$1")")
		[ "$_d" != "$_want" ] || return 0
		[ "$_n" -lt $((20 * KEL_SLOW)) ] || break
		usleep 100000
		_n=$((_n + 1))
	done
	echo "$1: checksum errors and closed-port datagrams moved by $_d, want $_want"
	return 1
}

while read -r ns ap vlan addr type gwaddr; do
	for sum in good bad; do
		check "decapsulated checksum state: $type: frames with a $sum UDP checksum to $ns" \
			inner_sum_checked "$ns" "$addr" "$vlan" "$type" "$gwaddr" "$sum"
	done
done <<EOF
$TUNNEL_CLIENTS
EOF
check "receive state: no kernel complaint" dmesg_clean

# ---- Taken down again ------------------------------------------------------------------
check "receive state: kelctl del-tunnel vlan 20" "$KELCTL" del-tunnel vlan 20
while read -r ns ap vlan addr type gwaddr; do
	check "receive state: kelctl del-tunnel vlan $vlan" "$KELCTL" del-tunnel vlan "$vlan"
	check "receive state: $ap deletes at once" deletes_at_once "$ap"
	check "receive state: the gateway's link gt$vlan deletes" ip -n gw link del "gt$vlan"
	check "receive state: namespace $ns deletes" ip netns del "$ns"
done <<EOF
$TUNNEL_CLIENTS
EOF
