# Unloading while frames flow: flood pings from clients to the gateway, on
# the VLAN path (tagged and untagged) and through a VXLAN, a GENEVE and a
# SoftGRE tunnel, cross the client hook (requests) and the uplink hook
# (replies) while rmmod runs. The unload either succeeds at once or is
# refused cleanly (EBUSY, EAGAIN) and succeeds once the floods stop;
# afterwards nothing is carried any more and the kernel has nothing to
# complain about. Three rounds, each reloading and reconfiguring the module;
# after the last one every link deletes at once (no reference left by frames
# in flight or by the tunnels' cached routes), and the topology, the tunnel
# clients and the configuration are built again, every client with traffic
# through the module, for 90-unload.sh and 91-traffic-gone.sh. (Sourced by
# /init after 50-traffic.sh, on its topology.)

# The floods: client namespace and gateway address.
UNLOAD_FLOWS="c10a 10.10.0.1
c0 10.0.0.1
c30 10.30.0.1
c40 10.40.0.1
c50 10.50.0.1"

# configured: the topology's configuration and the tunnel clients' tunnels
configured() {
	traffic_configure || return 1
	while read -r _ns _ap _vlan _addr _type _gwaddr; do
		# shellcheck disable=SC2046 # one word per argument
		"$KELCTL" add-tunnel $(tunnel_args "$_vlan" "$_type") || return 1
	done <<EOF
$TUNNEL_CLIENTS
EOF
}

# UNLOAD_OUTCOME: what each round's rmmod did, printed after its check
UNLOAD_OUTCOME=/tmp/unload-outcome

floods_start_all() {
	while read -r _ns _addr; do
		flood_start "$_ns" "$_addr"
	done <<EOF
$UNLOAD_FLOWS
EOF
}

# flowing: every flood gets 20 more replies within 5 s
flowing() {
	while read -r _ns _addr; do
		replies_grow "$_ns" 20 5 || return 1
	done <<EOF
$UNLOAD_FLOWS
EOF
}

# stalled: no flood gets a reply for a second
stalled() {
	# shellcheck disable=SC2046 # one word per namespace
	replies_stalled 1 $(echo "$UNLOAD_FLOWS" | awk '{ print $1 }')
}

# rmmod_under_traffic: rmmod while the floods run either unloads, or fails
# with EBUSY or EAGAIN and unloads once they have stopped (they are started
# again then)
rmmod_under_traffic() {
	if _out=$(rmmod kel_vamo 2>&1); then
		echo "unloaded while the floods ran" >"$UNLOAD_OUTCOME"
		return 0
	fi
	case $_out in
	*"Resource temporarily unavailable"* | *"Device or resource busy"*) ;;
	*) echo "rmmod failed otherwise: $_out"; return 1 ;;
	esac
	floods_stop || return 1
	_out2=$(rmmod kel_vamo 2>&1) || { echo "refused ($_out), and again with the floods stopped: $_out2"; return 1; }
	echo "refused while the floods ran ($_out), unloaded once they stopped" >"$UNLOAD_OUTCOME"
	floods_start_all
}

check "the VLAN path of every client again" vlan_path_again
check "the underlay and the tunnel addresses" gateway_underlay_up
check "the tunnel clients, the gateway's links and the tunnels" tunnel_clients_up
floods_start_all
for round in 1 2 3; do
	check "round $round: the floods cross both hooks" flowing
	rm -f "$UNLOAD_OUTCOME"
	check "round $round: rmmod under traffic unloads, or refuses with EBUSY/EAGAIN and unloads once it stops" \
		rmmod_under_traffic
	[ ! -f "$UNLOAD_OUTCOME" ] || echo "# round $round: rmmod $(cat "$UNLOAD_OUTCOME")"
	check "round $round: the module is gone" test ! -e /sys/module/kel_vamo
	check "round $round: nothing is carried after the unload" stalled
	check "round $round: no kernel complaint after the unload" dmesg_clean
	if [ "$round" != 3 ]; then
		check "round $round: insmod again" load
		check "round $round: configured again" configured
	fi
done
check "the floods end" floods_stop

topology_deletes "after the unload under traffic"

# learn_clients: every client reaches its gateway, so the module learns it
# and the tunnels cache their routes
learn_clients() {
	echo "$TRAFFIC_CLIENTS" | awk '{ print $1, $7 }' >/tmp/learn
	echo "$TUNNEL_CLIENTS" | awk '{ print $1, $6 }' >>/tmp/learn
	while read -r _ns _gwaddr; do
		pings "$_ns" "$_gwaddr" || return 1
	done </tmp/learn
}

check "the topology again" topology_up
check "the underlay again" gateway_underlay_up
check "insmod again" load
check "configured again" traffic_configure
check "the tunnel clients again" tunnel_clients_up
check "every client reaches its gateway and is learned" learn_clients
check "kelctl status: eight MACs" kelctl_has '^MAC table: +8 entries' status
