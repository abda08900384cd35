# The module behind real mac80211 interfaces: hostapd on a simulated radio
# with a BSS per VLAN (two for VLAN 10), wpa_supplicant clients on the other
# radios in their namespaces, over lib/radios.sh's topology. Frames reach the
# hook as mac80211 hands them up (802.11 turned into Ethernet, its own
# buffers), and clients come and go by associating, roaming and
# disassociating. Checked: the VLAN path and each tunnel encapsulation both
# ways, counted; fragmentation and ICMP fragmentation needed; local switching
# between two BSSs and what happens inside one BSS with hostapd's station
# isolation off and on; roaming; aging of a client that left; a BSS that
# hostapd takes down and brings back; WPA2 with the handshake carried by
# nl80211 (hostapd's default) and through the interface (the control port
# off, so the module sees the 802.1X frames); and the unload with clients
# associated. Runs after the other checks have removed their topology and
# unloaded the module, and loads it itself; it leaves the module unloaded
# and hostapd, the clients and the namespaces gone. (Sourced by /init; alone:
# tests/kernel/run --guest tests/kernel/guest/checks/96-radios.sh VARIANT.)

# radio_macs_has MAC BSS VLAN: kelctl macs lists MAC on BSS in VLAN
radio_macs_has() {
	"$KELCTL" macs | grep -qE "^$1 +$2 +$3 " || { echo "no $1 on $2 (VLAN $3) in: $("$KELCTL" macs)"; return 1; }
}

# radio_macs_lack MAC: kelctl macs does not list MAC
radio_macs_lack() {
	! "$KELCTL" macs | grep -q "^$1 " || { echo "still listed: $("$KELCTL" macs | grep "^$1 ")"; return 1; }
}

# radio_hooked BSS VLAN: the status text lists BSS as hooked in VLAN
radio_hooked() {
	grep -qx "  $1 (vlan $2)" /proc/net/kel_vamo || { echo "not hooked: $1 (vlan $2)"; return 1; }
}

radio_not_hooked() {
	! grep -q "^  $1 " /proc/net/kel_vamo || { echo "still hooked: $(grep "^  $1 " /proc/net/kel_vamo)"; return 1; }
}

# radio_ping NS ADDR [PING OPTIONS]: two echo requests, two replies
radio_ping() {
	_rns=$1 _raddr=$2
	shift 2
	_out=$(in_ns "$_rns" /bin/ping -c 2 -i 0.3 -W $((2 * KEL_SLOW)) "$@" "$_raddr" 2>&1)
	echo "$_out" | grep -q ', 2 received' || { echo "$_rns -> $_raddr: $_out" | tail -n 4; return 1; }
}

# radio_counted WANT KEYS PING ARGS...: the ping succeeds and the module's
# counters KEYS (kelctl -j status; quoted, one word each) move by WANT. The
# stations' and the gateway's own ARP (a reconnected station resolving its
# gateway, a probe when an entry's delay runs out) crosses the same counters
# at times of its own choosing, so up to three pings are tried: a frame the
# module counts wrongly is counted wrongly every time.
radio_counted() {
	_want=$1 _keys=$2
	shift 2
	_seen=
	for _try in 1 2 3; do
		# shellcheck disable=SC2086 # one word per key
		_before=$(counters $_keys)
		"$@" || return 1
		# shellcheck disable=SC2086
		_d=$(deltas "$_before" "$(counters $_keys)")
		[ "$_d" != "$_want" ] || return 0
		_seen="$_seen${_seen:+, }$_d"
	done
	echo "$_keys moved by $_seen, want $_want"
	return 1
}

# radio_settles NS ADDR: NS's client reaches ADDR within five pings, one a
# second (each waits for its replies as radio_ping does)
radio_settles() {
	for _try in 1 2 3 4 5; do
		radio_ping "$@" >/dev/null && return 0
		sleep 1
	done
	radio_ping "$@"
}

# pin_peers: sta1 and sta2 know each other's MAC
pin_peers() {
	ip -n r1 neigh replace 10.10.0.12 lladdr "$STA2_MAC" dev sta1 nud permanent &&
		ip -n r2 neigh replace 10.10.0.11 lladdr "$STA1_MAC" dev sta2 nud permanent
}

# unpin_peers: sta1 and sta2 forget each other (the permanent entries too)
unpin_peers() {
	ip -n r1 neigh del 10.10.0.12 dev sta1 2>/dev/null
	ip -n r2 neigh del 10.10.0.11 dev sta2 2>/dev/null
	return 0
}

# peers_direct WANT_LOCAL: sta1 pings sta2, neighbours pinned; the module
# switches WANT_LOCAL of its four frames locally and sends none to the
# gateway, which forwards nothing. (sta2 speaks to its gateway first: frames
# are switched only to a destination seen within local_switch_max_age.)
peers_direct() {
	radio_ping r2 10.10.0.1 || return 1
	_f=$(ip_forwarded gw)
	radio_counted "$1 0" "local_sw_pkts vlan_pkts" radio_ping r1 10.10.0.12 || return 1
	_f=$(($(ip_forwarded gw) - _f))
	[ "$_f" = 0 ] || { echo "the gateway forwarded $_f datagrams"; return 1; }
}

# broadcast_to_other_bss: sta1's ARP request for sta2 (a broadcast) is
# copied once, to wlan0b-v10, where sta2 hears it, and goes on to the gateway
broadcast_to_other_bss() {
	_rx=$(rx_packets sta2 r2)
	_before=$(counters local_sw_flood vlan_pkts)
	_out=$(in_ns r1 arping -c 1 -w $((2 * KEL_SLOW)) -I sta1 10.10.0.12 2>&1) || { echo "arping: $_out"; return 1; }
	_d=$(deltas "$_before" "$(counters local_sw_flood vlan_pkts)")
	_rx=$(($(rx_packets sta2 r2) - _rx))
	if [ "${_d% *}" != 1 ] || [ "${_d#* }" -lt 1 ] || [ "$_rx" -lt 1 ]; then
		echo "flood copies, frames to the gateway: $_d; sta2 received $_rx"
		return 1
	fi
}

# peers_through_gateway: sta1 pings sta2, resolving it by ARP: nothing is
# switched locally, the frames go up to the gateway (at least the ping's
# four), which answers the ARP request for sta2 with its own MAC and
# forwards the four datagrams
peers_through_gateway() {
	unpin_peers
	_f=$(ip_forwarded gw)
	_before=$(counters local_sw_pkts vlan_pkts)
	radio_ping r1 10.10.0.12 || return 1
	_d=$(deltas "$_before" "$(counters local_sw_pkts vlan_pkts)")
	_f=$(($(ip_forwarded gw) - _f))
	unpin_peers
	if [ "${_d% *}" != 0 ] || [ "${_d#* }" -lt 4 ] || [ "$_f" -lt 4 ]; then
		echo "locally switched, sent to the gateway: $_d; the gateway forwarded $_f"
		return 1
	fi
}

# peers_lost: sta1's ping to sta2, neighbours pinned, never arrives: its
# requests go to the gateway, which is not their destination
peers_lost() {
	_before=$(counters local_sw_pkts vlan_pkts)
	! in_ns r1 /bin/ping -c 2 -i 0.3 -W $((1 * KEL_SLOW)) 10.10.0.12 >/dev/null 2>&1 ||
		{ echo "sta2 answered"; return 1; }
	_d=$(deltas "$_before" "$(counters local_sw_pkts vlan_pkts)")
	[ "$_d" = "0 2" ] || { echo "locally switched, sent to the gateway: $_d, want 0 2"; return 1; }
}

# frag_needed MTU: sta1's DF ping one byte over MTU is answered by the
# module with fragmentation needed and MTU; nothing goes into the tunnel
frag_needed() {
	_before=$(counters tunnel_tx_pkts)
	_out=$(in_ns r1 /bin/ping -c 1 -W $((2 * KEL_SLOW)) -M "do" -s $(($1 - 27)) 10.10.0.1 2>&1)
	_d=$(deltas "$_before" "$(counters tunnel_tx_pkts)")
	case $_out in
	*"Frag needed and DF set (mtu = $1)"*) ;;
	*) echo "ping: $_out"; return 1 ;;
	esac
	[ "$_d" = 0 ] || { echo "tunnel_tx_pkts moved by $_d"; return 1; }
}

# frag_onto_radio: the gateway's two 1450-byte echo requests reach sta1
# through wlan0-v10 (MTU 1400) as two fragments each, which sta1 reassembles
frag_onto_radio() {
	_r=$(snmp r1 Ip ReasmOKs)
	radio_ping gw 10.10.0.11 -M dont -s 1422 || return 1
	_r=$(($(snmp r1 Ip ReasmOKs) - _r))
	[ "$_r" = 2 ] || { echo "sta1 reassembled $_r datagrams, want 2"; return 1; }
}

# sta_left NS BSS: NS's client has disassociated: hostapd's BSS no longer
# lists it
sta_left() {
	_mac=$(mac_of "$(sta_of "$1")" "$1")
	[ "$(wpa "$1" disconnect)" = OK ] || return 1
	wait_for 10 hostapd_lacks "$2" "$_mac" || { hostapd_lists "$2" "$_mac"; return 1; }
}

# sta_reconnect NS: NS's client associates again
sta_reconnect() { [ "$(wpa "$1" reconnect)" = OK ]; }

# hostapd_eapol_on_netdev: hostapd received 802.1X frames, and not from
# nl80211's control port (its debug log, which says so when it uses it)
hostapd_eapol_on_netdev() {
	grep -q 'IEEE 802.1X: [0-9]* bytes from ' "$HAPD_LOG" || { echo "no 802.1X frame in hostapd's log"; return 1; }
	! grep 'using control port for RX' "$HAPD_LOG"
}

# rmmod_associated: the module unloads while sta1 pings its gateway, every
# client associated
rmmod_associated() {
	nsenter --net=/run/netns/r1 /bin/ping -q -i 0.05 10.10.0.1 >/dev/null 2>&1 &
	_pinger=$!
	sleep 1
	rmmod kel_vamo
	_rc=$?
	kill "$_pinger"
	wait "$_pinger" 2>/dev/null
	[ "$_rc" = 0 ] || { echo "rmmod failed"; return 1; }
}

# ---- Radios, the gateway, the module --------------------------------------------

# New links (the BSS interfaces hostapd makes, the radios) come without IPv6.
[ ! -d /proc/sys/net/ipv6 ] || echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
check "the init loaded mac80211_hwsim with radios=0: no radio" test -z "$(ls /sys/class/ieee80211)"
check "mac80211_hwsim again with radios=5" radios_load 5
check "the clients' radios moved into their namespaces" stas_into_namespaces
check "the gateway behind eth0" radio_gateway_up
check "insmod kel_vamo" insmod "$KEL_KO"
for args in "set-eth eth0" "add-tunnel vlan 10 type vlan" "add-tunnel vlan 20 type vlan" \
	"add-tunnel vlan 0 type vlan"; do
	# shellcheck disable=SC2086 # one word per argument
	check "kelctl $args" "$KELCTL" $args
done
STA1_MAC=$(mac_of sta1 r1)
STA2_MAC=$(mac_of sta2 r2)
STA3_MAC=$(mac_of sta3 r3)

# ---- Association -----------------------------------------------------------------
# hostapd makes the BSS interfaces after the module has its configuration:
# the module hooks each as it registers. At an association the access point
# sends a frame from the client's address on the client's BSS (an 802.2 XID
# frame, for the switches on the way): the module learns the client from it.

check "hostapd: four WPA2 BSSs, ap_isolate=0" hostapd_start 0
while read -r bss _ vlan _; do
	check "$bss hooked as it registered (VLAN $vlan)" radio_hooked "$bss" "$vlan"
done <<EOF
$RADIO_BSSES
EOF
while read -r ns sta addr bss gwaddr gwdev; do
	check "$sta associates with $bss (WPA2-PSK)" sta_start "$ns" "$bss"
	check "kelctl macs: $sta on $bss, learned at its association" \
		radio_macs_has "$(mac_of "$sta" "$ns")" "$bss" "$(bss_field "$bss" 3)"
done <<EOF
$RADIO_STAS
EOF

# ---- The VLAN path ----------------------------------------------------------------
# Neighbours pinned: a ping's two requests are the only frames the module
# sends up, its two replies the only ones the gateway sends down.

while read -r ns sta addr bss gwaddr gwdev; do
	check "$sta's neighbours pinned" pin_sta "$ns"
	check "$sta ($bss) -> gateway $gwaddr on $gwdev: two frames up" radio_counted 2 vlan_pkts radio_ping "$ns" "$gwaddr"
	check "gateway -> $sta $addr: two frames up, the replies" radio_counted 2 vlan_pkts radio_ping gw "$addr"
done <<EOF
$RADIO_STAS
EOF

# ---- Local switching ------------------------------------------------------------------
# Between two BSSs of VLAN 10 the module switches the clients' frames. Inside
# one BSS with ap_isolate=0, mac80211 delivers them itself: the hook never
# sees them.

check "sta1 and sta2 pinned to each other" pin_peers
check "two BSSs of VLAN 10: sta1 -> sta2 switched locally, four frames" peers_direct 4
check "two BSSs of VLAN 10: sta1's broadcast copied to the other BSS and sent on" broadcast_to_other_bss
check "sta2 roams to wlan0-v10, sta1's BSS" sta_roam r2 wlan0-v10
check "hostapd: sta2 is on wlan0-v10" hostapd_lists wlan0-v10 "$STA2_MAC"
check "the roam moves sta2's entry to wlan0-v10 at once" radio_macs_has "$STA2_MAC" wlan0-v10 10
check "one BSS, ap_isolate=0: sta1 -> sta2 delivered by mac80211, none seen" peers_direct 0
check "sta2 roams back to wlan0b-v10" sta_roam r2 wlan0b-v10
check "the entry follows it back" radio_macs_has "$STA2_MAC" wlan0b-v10 10
check "sta2 -> its gateway after roaming twice" radio_counted 2 vlan_pkts radio_ping r2 10.10.0.1

# ---- Encapsulations, fragmentation -------------------------------------------------
# VLAN 10 through each tunnel type to the gateway's Linux link: the two
# requests of a ping go into the tunnel, and the gateway's two replies come
# back through the uplink's hook to the client's BSS.

check "the underlay on eth0 and gw0" gateway_underlay_up
for type in vxlan geneve softgre; do
	check "VLAN 10 over $type" radio_tunnel "$type"
	check "$type: sta1 -> gateway, two frames into the tunnel" \
		radio_counted 2 tunnel_tx_pkts radio_ping r1 10.10.0.1
	check "$type: gateway -> sta2 on the other BSS, its replies into the tunnel" \
		radio_counted 2 tunnel_tx_pkts radio_ping gw 10.10.0.12
	check "$type: sta2 still on wlan0b-v10" radio_macs_has "$STA2_MAC" wlan0b-v10 10
done
# VXLAN without a tag: 1500 less 50 bytes of outer headers.
check "VLAN 10 over vxlan again" radio_tunnel vxlan
check "vxlan: a DF packet of 1450 bytes fits" radio_counted 2 tunnel_tx_pkts radio_ping r1 10.10.0.1 -M "do" -s 1422
check "vxlan: 1451 bytes with DF: fragmentation needed, MTU 1450" frag_needed 1450
ip -n r1 route flush cache
check "vxlan: a DF-clear 3000-byte ping, split into fragments that fit" radio_ping r1 10.10.0.1 -M dont -s 2972
# A BSS of MTU 1400: the gateway's decapsulated 1450-byte packets are
# fragmented into it.
check "wlan0-v10 at MTU 1400" ip link set wlan0-v10 mtu 1400
check "vxlan: gateway -> sta1, 1450-byte packets: fragmented onto the radio" frag_onto_radio
check "wlan0-v10 back at MTU 1500" ip link set wlan0-v10 mtu 1500
check "VLAN 10 on the VLAN path again" radio_vlan_path

# ---- A client that leaves ages out ---------------------------------------------------
# Nothing tells the module that a station left its BSS; its entry goes when
# it has been quiet for the timeout.

check "kelctl set-timeout 3" "$KELCTL" set-timeout 3
check "sta3 disassociates" sta_left r3 wlan0-v20
sleep 4
check "an aging pass" sh -c "echo N >/sys/module/kel_vamo/parameters/acl_aging"
check "sta3 aged out" wait_for 2 radio_macs_lack "$STA3_MAC"
check "acl_aging back to Y" sh -c "echo Y >/sys/module/kel_vamo/parameters/acl_aging"
check "kelctl set-timeout 300" "$KELCTL" set-timeout 300
check "sta3 associates again" sta_reconnect r3
check "... and completes its handshake" sta_wait r3 wlan0-v20
check "sta3 -> gateway again" radio_counted 2 vlan_pkts radio_ping r3 10.20.0.1
check "sta3 listed again" radio_macs_has "$STA3_MAC" wlan0-v20 20

# ---- A BSS that hostapd takes down and brings back ----------------------------------
# hostapd's DISABLE deletes the secondary BSS interfaces (unregistration:
# the module lets go of them and of the clients learned on them) and ENABLE
# makes them again (registration: hooked again).

check "hostapd_cli disable" sh -c "hostapd_cli -p $HAPD_CTRL -i wlan0 disable | grep -qx OK"
check "the BSS interfaces are gone" wait_for 5 bsses_gone
check "wlan0-v20 unhooked" radio_not_hooked wlan0-v20
check "sta3's entry went with its BSS" radio_macs_lack "$STA3_MAC"
check "no wait for device references" no_waiting_for_references
check "hostapd_cli enable" sh -c "hostapd_cli -p $HAPD_CTRL -i wlan0 enable | grep -qx OK"
check "every BSS back and up" hostapd_bsses_up
check "wlan0-v20 hooked again" radio_hooked wlan0-v20 20
while read -r ns sta addr bss gwaddr gwdev; do
	check "$sta back on $bss" sta_wait "$ns" "$bss" 60
	# The client's side completes its handshake before the access point's
	# does, and its first ARP may be lost in between: the path settles
	# first, then its frames are counted.
	check "$sta reaches its gateway again" radio_settles "$ns" "$gwaddr"
	check "$sta -> gateway" radio_counted 2 vlan_pkts radio_ping "$ns" "$gwaddr"
done <<EOF
$RADIO_STAS
EOF

# ---- hostapd's station isolation on, 802.1X through the interface -------------------
# With ap_isolate=1 mac80211 hands every frame of a BSS up to the hook. The
# module never sends a frame back out of the interface it came in on, so
# clients of one BSS reach each other only through the gateway, whatever
# local switching says; between two BSSs local switching still decides.
# driver_params=control_port=0: hostapd takes the 4-way handshake from the
# interface, so the handshake frames cross the hook, which leaves them to the
# stack: the clients complete it.

check "hostapd stopped, the BSS interfaces gone" hostapd_stop
check "hostapd: ap_isolate=1, the control port off" hostapd_start 1 control_port=0 -d
while read -r ns sta addr bss gwaddr gwdev; do
	check "$sta completes its handshake through the hooked $bss" sta_wait "$ns" "$bss"
done <<EOF
$RADIO_STAS
EOF
check "hostapd took the handshakes from the interface" hostapd_eapol_on_netdev
check "sta1 and sta2 pinned to each other" pin_peers
check "two BSSs, ap_isolate=1: sta1 -> sta2 still switched locally" peers_direct 4
check "sta2 roams to wlan0-v10" sta_roam r2 wlan0-v10
check "one BSS, ap_isolate=1, pinned: lost, the requests go to the gateway" peers_lost
check "one BSS, ap_isolate=1: sta1 -> sta2 through the gateway" peers_through_gateway
check "kelctl: local switching off on VLAN 10" "$KELCTL" add-tunnel vlan 10 type vlan local-switch off
check "one BSS, local switching off: through the gateway" peers_through_gateway
check "sta2 roams back to wlan0b-v10" sta_roam r2 wlan0b-v10
check "two BSSs, local switching off: through the gateway" peers_through_gateway
check "kelctl: local switching back to the default on VLAN 10" \
	"$KELCTL" add-tunnel vlan 10 type vlan local-switch default

# ---- Unload with clients associated ---------------------------------------------------

check "rmmod kel_vamo while sta1 pings and every client is associated" rmmod_associated
check "sta1 is still associated" hostapd_lists wlan0-v10 "$STA1_MAC"
check "hostapd stopped: its BSS interfaces delete at once" hostapd_stop
for ns in r1 r2 r3 r4; do
	check "$ns's wpa_supplicant stopped" sta_stop "$ns"
done
check "eth0 deletes at once" deletes_at_once eth0
for ns in gw r1 r2 r3 r4; do
	check "namespace $ns deletes" ip netns del "$ns"
done
check "no wait for device references after the radios" no_waiting_for_references
