# Every control request that allocates, under injected allocation failures:
# the requesting thread fails its 1st, 2nd, 3rd ... allocation until the
# request no longer reaches one (kelfault nth-ctl). A success leaves the
# state a clean request leaves, an error (ENOMEM, ENOBUFS) the state before:
# the status text, the tunnel, MAC and status replies, the devices and the
# bound UDP ports. The topology of lib/traffic.sh, configured, with clients
# learned; then a tunnel of each type added and replaced, a port, the
# uplink, a diagnostic pair, each dump and the status (gre_udp tunnels are
# refused anyway); then string attributes out of bounds. (Sourced by /init
# after 10-load.sh.)

check "insmod kel_vamo" insmod "$KEL_KO"
check "topology: clients, uplink and gateway" topology_up
check "tunnel underlay" gateway_underlay_up
check "configured" traffic_configure
# MACs to dump; a timeout that outlasts the phase keeps them.
check "a MAC timeout of an hour" "$KELCTL" set-timeout 3600
check "clients learned" pings c10a 10.10.0.1
check "... and on VLAN 20" pings c20 10.20.0.1
ip link add eth1 type veth peer name eth1p
ip link add port1 type veth peer name port1p
# Tunnels to replace, one of each type.
TUN41="add_tunnel vlan=41 encap=vlan ls=0"
TUN42="add_tunnel vlan=42 encap=vxlan remote=$GW_TUN key=42"
TUN43="add_tunnel vlan=43 encap=geneve remote=$GW_TUN key=43"
TUN44="add_tunnel vlan=44 encap=softgre remote=$GW_TUN key=44"
check "tunnels of each type to replace" kelfault_ok call "$TUN41" "$TUN42" "$TUN43" "$TUN44"

# NAME|ERRNO|REQUEST|UNDO: ERRNO an error allowed besides ENOMEM and ENOBUFS
# (create-diag answers EIO when its ip command fails)
while IFS='|' read -r name also req undo; do
	check "fail-nth: $name" kelfault_ok nth-ctl ${also:+--also "$also"} "$name" "$req" ${undo:+"$undo"}
done <<CASES
add-tunnel vlan||add_tunnel vlan=31 encap=vlan|del_tunnel vlan=31
add-tunnel vxlan||add_tunnel vlan=32 encap=vxlan remote=$GW_TUN|del_tunnel vlan=32
add-tunnel geneve||add_tunnel vlan=33 encap=geneve remote=$GW_TUN|del_tunnel vlan=33
add-tunnel softgre||add_tunnel vlan=34 encap=softgre remote=$GW_TUN key=34|del_tunnel vlan=34
replace vlan||add_tunnel vlan=41 encap=vlan ls=1|$TUN41
replace vxlan||add_tunnel vlan=42 encap=vxlan remote=$GW_TUN2 key=42|$TUN42
replace geneve||add_tunnel vlan=43 encap=geneve remote=$GW_TUN2 key=43|$TUN43
replace softgre||add_tunnel vlan=44 encap=softgre remote=$GW_TUN2 key=44|$TUN44
replace vxlan by geneve||add_tunnel vlan=42 encap=geneve remote=$GW_TUN key=42|$TUN42
add-port||add_port ifname=port1 vlan=20|del_port ifname=port1
set-eth||set_eth eth=eth1|set_eth eth=eth0
create-diag|EIO|create_diag vlan=20|destroy_diag vlan=20
dump macs||dump_macs
list tunnels||list_tunnels
get status||get_status
CASES

# Nothing the rounds left behind stands in the way of the VLAN path.
check "the VLAN path still carries frames" pings c10a 10.10.0.1

check "the kernel had nothing to complain about" faults_dmesg_clean

# String attributes are checked whole: one without its NUL or over its limit
# is refused before any operation sees it (VLAN 999 has no tunnel: a request
# that got through would answer ENOENT).
while IFS='|' read -r what answer req; do
	check "$what: $answer" kelfault_ok answers "$answer" "$req"
done <<'CASES'
a name of 15|ENOENT|del_tunnel vlan=999 wlan=wlan0-v10-abcde
a name of 16|EINVAL|del_tunnel vlan=999 wlan=wlan0-v10-abcdef
a name without its NUL|EINVAL|del_tunnel vlan=999 wlan:=wlan0
CASES
