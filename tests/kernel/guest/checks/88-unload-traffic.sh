# Unloading while frames flow: flood pings from clients of each VLAN to the
# gateway cross the client hook (requests) and the uplink hook (replies)
# while rmmod runs. The unload either succeeds at once or is refused cleanly
# (EBUSY, EAGAIN) and succeeds once the floods stop; afterwards nothing is
# carried any more and the kernel has nothing to complain about. Three
# rounds, each reloading and reconfiguring the module; after the last one
# every link of the topology deletes at once (no reference left by frames
# in flight), and the topology and the configuration are built again for
# 90-unload.sh and 91-traffic-gone.sh. (Sourced by /init after
# 50-traffic.sh.)

# The floods: client namespace and gateway address, one per VLAN.
UNLOAD_FLOWS="c10a 10.10.0.1
c20 10.20.0.1
c0 10.0.0.1"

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

# The module has 50-traffic.sh's configuration, without VLAN 20's tunnel.
check "kelctl add-tunnel vlan 20 type vlan" "$KELCTL" add-tunnel vlan 20 type vlan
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
		check "round $round: configured again" traffic_configure
	fi
done
check "the floods end" floods_stop

for dev in eth0 $(echo "$TRAFFIC_CLIENTS" | awk '{ print $2 }'); do
	check "$dev deletes at once after the unload under traffic" deletes_at_once "$dev"
done
for ns in gw $(echo "$TRAFFIC_CLIENTS" | awk '{ print $1 }'); do
	check "namespace $ns deletes" ip netns del "$ns"
done
check "no wait for device references after the unload under traffic" no_waiting_for_references

# learn_clients: every client reaches its gateway, so the module learns it
learn_clients() {
	while read -r _ns _ap _kind _vlan _addr _gwdev _gwaddr _copies; do
		pings "$_ns" "$_gwaddr" || return 1
	done <<EOF
$TRAFFIC_CLIENTS
EOF
}

check "the topology again" topology_up
check "insmod again" load
check "configured again" traffic_configure
check "every client reaches its gateway and is learned" learn_clients
check "kelctl status: five MACs" kelctl_has '^MAC table: +5 entries' status
