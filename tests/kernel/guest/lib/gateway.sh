# The gateway's end of kel_vamo's IPv4 tunnels, on the traffic topology of
# traffic.sh: an underlay on the uplink, a tunnel address at each end, and
# per tunnel client a namespace behind a wireless-named pair here and a Linux
# vxlan, geneve or gretap link in the gateway holding the VLAN's gateway
# address. (Sourced by /init before the check files and guest scripts.)
#
#   c30 10.30.0.11 -- wlan0-v30 --+                                 gw: gt30    vxlan, VNI 30   10.30.0.1
#   c40 10.40.0.11 -- wlan0-v40 --+-- kel_vamo -- eth0 ===== gw0 --    gt40    geneve, VNI 40  10.40.0.1
#   c50 10.50.0.11 -- wlan0-v50 --+          172.16.0.2   172.16.0.1    gt50.50 802.1Q on gretap gt50, key 50  10.50.0.1
#                                 here: lo 192.168.101.1  gw: lo 192.168.100.1, 192.168.100.2
#
# The tunnels run between the tunnel addresses on the loopback devices, so
# they stay the same when the uplink changes: the routes between them go
# over the underlay of the uplink in use (gateway_underlay_via). The gateway
# has a second tunnel address for a tunnel that moves to another gateway.

AP_UNDERLAY=172.16.0.2
GW_UNDERLAY=172.16.0.1
AP_TUN=192.168.101.1
GW_TUN=192.168.100.1
GW_TUN2=192.168.100.2

# The tunnel clients: namespace, interface here, VLAN, address, the
# tunnel's type (as kelctl names it) and the gateway's address on the VLAN.
TUNNEL_CLIENTS="c30 wlan0-v30 30 10.30.0.11 vxlan 10.30.0.1
c40 wlan0-v40 40 10.40.0.11 geneve 10.40.0.1
c50 wlan0-v50 50 10.50.0.11 softgre 10.50.0.1"

# gateway_underlay_up: the underlay on eth0 and gw0, the tunnel addresses, and the
# routes between them over it (again after a change: addresses and routes
# are replaced)
gateway_underlay_up() {
	ip link set lo up && ip -n gw link set lo up || return 1
	ip addr replace "$AP_UNDERLAY/24" dev eth0 && ip -n gw addr replace "$GW_UNDERLAY/24" dev gw0 || return 1
	ip addr replace "$AP_TUN/32" dev lo && ip -n gw addr replace "$GW_TUN/32" dev lo &&
		ip -n gw addr replace "$GW_TUN2/32" dev lo || return 1
	gateway_underlay_via eth0 "$GW_UNDERLAY" gw0 "$AP_UNDERLAY"
}

# gateway_underlay_via DEV GWADDR GWDEV APADDR: the tunnel addresses reach each
# other over DEV here and GWDEV in the gateway, whose underlay addresses are
# APADDR here and GWADDR there; both ends send from their tunnel address
# (links without a source of their own, geneve's, take the route's)
gateway_underlay_via() {
	ip route replace "${GW_TUN%.*}.0/24" via "$2" dev "$1" src "$AP_TUN" &&
		ip -n gw route replace "$AP_TUN/32" via "$4" dev "$3" src "$GW_TUN"
}

# gateway_link_dev VLAN TYPE: the gateway's device that holds the VLAN's
# address (SoftGRE's inner frames carry the VLAN's tag: an 802.1Q device on
# the gretap link takes it off)
gateway_link_dev() {
	if [ "$2" = softgre ]; then echo "gt$1.$1"; else echo "gt$1"; fi
}

# gateway_link_add VLAN TYPE GWADDR: the gateway's Linux link gtVLAN for a
# tunnel of TYPE with VNI or key VLAN between the tunnel addresses, up and
# holding GWADDR/24
gateway_link_add() {
	case $2 in
	vxlan) ip -n gw link add "gt$1" type vxlan id "$1" local "$GW_TUN" remote "$AP_TUN" dstport 4789 ;;
	geneve) ip -n gw link add "gt$1" type geneve id "$1" remote "$AP_TUN" ;;
	softgre)
		ip -n gw link add "gt$1" type gretap local "$GW_TUN" remote "$AP_TUN" key "$1" &&
			ip -n gw link add link "gt$1" name "gt$1.$1" type vlan id "$1"
		;;
	*) echo "no gateway link for '$2'"; false ;;
	esac || return 1
	_gdev=$(gateway_link_dev "$1" "$2")
	ip -n gw addr add "$3/24" dev "$_gdev" && ip -n gw link set "gt$1" up && ip -n gw link set "$_gdev" up
}

# tunnel_args VLAN TYPE [REMOTE]: kelctl add-tunnel's arguments for the
# tunnel to the gateway's link of gateway_link_add (to the gateway's tunnel
# address, or REMOTE)
tunnel_args() {
	_targs="vlan $1 type $2 remote ${3:-$GW_TUN}"
	[ "$2" != softgre ] || _targs="$_targs key $1"
	echo "$_targs"
}

# tunnel_client_up NS AP VLAN ADDR TYPE GWADDR: the client NS behind AP, the
# gateway's link, and the VLAN's tunnel to it (the underlay is up)
tunnel_client_up() {
	client_add "$1" "$2" "$4" && gateway_link_add "$3" "$5" "$6" || return 1
	# shellcheck disable=SC2046 # one word per argument
	"$KELCTL" add-tunnel $(tunnel_args "$3" "$5") || return 1
	operstate_up "$2" && operstate_up eth0 "$1"
}

# tunnel_clients_up: every client of TUNNEL_CLIENTS with its tunnel
tunnel_clients_up() {
	while read -r _ns _ap _vlan _addr _type _gwaddr; do
		tunnel_client_up "$_ns" "$_ap" "$_vlan" "$_addr" "$_type" "$_gwaddr" || return 1
	done <<EOF
$TUNNEL_CLIENTS
EOF
}

# topology_deletes WHEN: the checks that every link of the topology and its
# tunnel clients deletes at once (the uplink, every client's end; a pair's
# peer and the gateway's links go with them), then every namespace, and
# that the kernel never waited for a device reference
topology_deletes() {
	for _dev in eth0 $(printf '%s\n%s\n' "$TRAFFIC_CLIENTS" "$TUNNEL_CLIENTS" | awk '{ print $2 }'); do
		check "$_dev deletes at once $1" deletes_at_once "$_dev"
	done
	for _ns in gw $(printf '%s\n%s\n' "$TRAFFIC_CLIENTS" "$TUNNEL_CLIENTS" | awk '{ print $1 }'); do
		check "namespace $_ns deletes" ip netns del "$_ns"
	done
	check "no wait for device references $1" no_waiting_for_references
}
