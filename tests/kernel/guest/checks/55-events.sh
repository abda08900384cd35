# Interfaces coming and going under the loaded module, with 50-traffic.sh's
# configuration in place (VLANs 0 and 10 with tunnels, eth0 the uplink): a
# client interface created after its tunnel is hooked at once, one of a VLAN
# without a tunnel is not, deleting a hooked interface takes its hook and
# its clients along, MTU changes show, and the uplink deleted and made again
# carries traffic after a new set-eth. The topology is as 50-traffic.sh left
# it afterwards. (Sourced by /init.)

# dmesg_count TEXT COUNT: TEXT is in dmesg exactly COUNT times
dmesg_count() {
	_n=$(dmesg | grep -cF "$1")
	[ "$_n" = "$2" ] || { echo "'$1' logged $_n time(s), want $2"; return 1; }
}

# new_client NS AP ADDR: a namespace behind a veth pair whose end here is AP
new_client() {
	ns_add "$1" && ip link add "$2" type veth peer name eth0 netns "$1" && no_ipv6 "$2" &&
		ip -n "$1" addr add "$3/24" dev eth0 && ip -n "$1" link set eth0 up && ip link set "$2" up &&
		operstate_up "$2" && operstate_up eth0 "$1"
}

check "a client interface of VLAN 10 appears" new_client c10c wlan3-v10 10.10.0.14
check "... it is announced" dmesg_has "kel_vamo: wlan interface wlan3-v10 registered (vlan 10)"
check "... and hooked at once, its tunnel being there" \
	dmesg_has "kel_vamo: ingress hook registered on wlan3-v10 (vlan 10, mtu 1500)"
check "... the status text lists it" proc_has_line /proc/net/kel_vamo "  wlan3-v10 (vlan 10)"
check "... its client reaches the gateway" pings c10c 10.10.0.1
check "... and is learned on it" kelctl_has "^$(mac_of eth0 c10c) +wlan3-v10 +10 " macs

check "a client interface of VLAN 30, which has no tunnel, appears" new_client c30 wlan0-v30 10.30.0.31
check "... it is unconfigured" dmesg_has "kel_vamo: wlan0-v30 (vlan 30) unconfigured, traffic will be dropped"
check "... and not hooked" proc_lacks /proc/net/kel_vamo "  wlan0-v30 "
check "an interface that is not wireless appears" ip link add eth9 type veth peer name eth9p
check "... and is not announced" dmesg_count "kel_vamo: wlan interface eth9" 0
check "... nor hooked" proc_lacks /proc/net/kel_vamo "  eth9"

# hooked_gone AP MAC: deleting AP logged its hook's removal, and AP and its
# client are no longer listed
hooked_gone() {
	dmesg_has "kel_vamo: ingress hook removed from $1" && proc_lacks /proc/net/kel_vamo "  $1 " &&
		kelctl_lacks "^$2 " macs
}

C10C_MAC=$(mac_of eth0 c10c)
check "deleting the hooked wlan3-v10" deletes_at_once wlan3-v10
check "... removed its hook and its client" hooked_gone wlan3-v10 "$C10C_MAC"
check "... the other clients stay" kelctl_has "^$(mac_of eth0 c10a) +wlan0-v10 +10 " macs
for what in wlan0-v30 eth9; do
	check "$what deletes at once" deletes_at_once "$what"
done
for ns in c10c c30; do
	check "namespace $ns deletes" ip netns del "$ns"
done

# ---- MTU changes ------------------------------------------------------------------

check "the uplink's MTU set to 1400" ip link set eth0 mtu 1400
check "... is logged" dmesg_count "kel_vamo: eth eth0 mtu changed 1500 -> 1400" 1
check "... and shown by kelctl status" kelctl_has '^MTU: +link 1400, tunnel cap 1500, effective 1400$' status
check "the same MTU again" ip link set eth0 mtu 1400
check "... logs nothing" dmesg_count "kel_vamo: eth eth0 mtu changed" 1
check "the uplink's MTU back to 1500" ip link set eth0 mtu 1500
check "... is logged" dmesg_count "kel_vamo: eth eth0 mtu changed 1400 -> 1500" 1
check "... and shown" kelctl_has '^MTU: +link 1500, tunnel cap 1500, effective 1500$' status
check "a hooked interface's MTU set to 1400" ip link set wlan0-v10 mtu 1400
check "... is logged" dmesg_has "kel_vamo: wlan0-v10 mtu changed 1500 -> 1400"
check "... and back" ip link set wlan0-v10 mtu 1500
check "... is logged" dmesg_has "kel_vamo: wlan0-v10 mtu changed 1400 -> 1500"

# ---- The uplink deleted and made again ----------------------------------------------

# uplink_up: the uplink pair to the gateway as 50-traffic.sh built it, its
# gateway end with the MAC it had (the clients' neighbour entries are pinned
# to it), 802.1Q devices and addresses
uplink_up() {
	ip link add eth0 type veth peer name gw0 address "$GW_MAC" netns gw && no_ipv6 eth0 || return 1
	ip -n gw link add link gw0 name gw0.10 type vlan id 10 &&
		ip -n gw link add link gw0 name gw0.20 type vlan id 20 || return 1
	ip -n gw addr add 10.0.0.1/24 dev gw0 && ip -n gw addr add 10.10.0.1/24 dev gw0.10 &&
		ip -n gw addr add 10.20.0.1/24 dev gw0.20 || return 1
	for _d in gw0 gw0.10 gw0.20; do
		ip -n gw link set "$_d" up || return 1
	done
	ip link set eth0 up && operstate_up eth0 && operstate_up gw0 gw
}

# no_ping NS ADDR: NS gets no answer from ADDR
no_ping() {
	! in_ns "$1" /bin/ping -c 1 -W "$KEL_SLOW" "$2" >/dev/null 2>&1 || { echo "$1 reached $2"; return 1; }
}

check "deleting the uplink eth0" deletes_at_once eth0
check "... tore it down" dmesg_has "kel_vamo: upstream eth0 unregistering, tearing down"
check "... unhooked it" dmesg_has "kel_vamo: eth ingress hook unregistered"
check "... kelctl status shows no uplink" kelctl_has '^uplink: +\(none\)$' status
check "... and link MTU 0" kelctl_has '^MTU: +link 0, ' status
check "an uplink of the same name again" uplink_up
check "... is not used before set-eth" no_ping c10a 10.10.0.1
check "kelctl set-eth eth0" "$KELCTL" set-eth eth0
check "... the uplink is eth0" kelctl_has '^uplink: +eth0$' status
for c in "c10a 10.10.0.1" "c10b 10.10.0.1" "c0 10.0.0.1"; do
	# shellcheck disable=SC2086 # namespace and address
	check "traffic is back: ping $c" pings $c
done
check "no wait for device references" no_waiting_for_references
