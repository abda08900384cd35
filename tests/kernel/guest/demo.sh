# The demo (scripts/demo): kel_vamo loaded into Linux 6.1 as an access
# point's data plane between clients and a gateway that is Linux's own
# 802.1Q, vxlan, geneve and gretap drivers. Configured with kelctl as the
# management agent configures it; a ping per path; local switching; then what
# kelctl and /proc/net/kel_vamo show. (tests/kernel/run --guest demo makes
# it the guest's only check file; the helpers are those of /kel/lib.)

say() {
	echo
	echo "== $*"
}

# shown TITLE CMD...: CMD, shown as TITLE, with its output indented below
shown() {
	echo "\$ $1"
	shift
	"$@" 2>&1 | sed 's/^/    /'
}

# ping_through NS ADDR: three echo requests from NS to ADDR, three replies;
# ping's summary is kept for the reader
ping_through() {
	in_ns "$1" /bin/ping -c 3 -i 0.2 -W $((2 * KEL_SLOW)) "$2" >/tmp/demo.ping 2>&1
	grep -q ', 3 received' /tmp/demo.ping
}

# ping_shown WHAT NS ADDR: ping_through as a check, its summary shown
ping_shown() {
	check "$1: $2 -> $3" ping_through "$2" "$3"
	grep -E 'transmitted|rtt' /tmp/demo.ping | sed 's/^/    /'
}

say "kel_vamo into Linux $(uname -r)"
check "insmod kel_vamo" insmod "$KEL_KO"
dmesg | grep -F 'kel_vamo: ' | grep -v 'taint' | sed 's/^\[[ 0-9.]*\] /    /'

say "Clients in namespaces behind wireless interfaces (wlan0-v10 ...) and a wired port; a gateway behind the uplink eth0"
check "the topology: five clients, the gateway with 802.1Q devices" topology_up
while read -r args; do
	echo "\$ kelctl $args"
	# shellcheck disable=SC2086 # one word per argument
	check "kelctl $args" "$KELCTL" $args
done <<EOF
$TRAFFIC_CONFIG
EOF

say "The VLAN path: client frames to the gateway tagged with their VLAN, untagged for VLAN 0"
while read -r ns ap kind vlan _ gwdev gwaddr _; do
	[ "$kind" = wlan ] && kind=wireless
	ping_shown "VLAN $vlan, $kind $ap, to the gateway's $gwdev" "$ns" "$gwaddr"
done <<EOF
$TRAFFIC_CLIENTS
EOF

say "Tunnels over IPv4 to the gateway's Linux vxlan, geneve and gretap links (underlay $AP_UNDERLAY -> $GW_UNDERLAY)"
check "the underlay and the tunnel addresses ($AP_TUN here, $GW_TUN at the gateway)" gateway_underlay_up
while read -r ns ap vlan addr type gwaddr; do
	echo "\$ kelctl add-tunnel $(tunnel_args "$vlan" "$type")"
	check "client $ns behind $ap, the gateway's $type link, the tunnel" \
		tunnel_client_up "$ns" "$ap" "$vlan" "$addr" "$type" "$gwaddr"
	ping_shown "VLAN $vlan over $type" "$ns" "$gwaddr"
	ping_shown "the gateway back over $type" gw "$addr"
done <<EOF
$TUNNEL_CLIENTS
EOF

say "Local switching: c10a to c10b, both on VLAN 10, stays in the access point"
# Their neighbour entries for each other are set: the gateway would answer
# their ARP requests for each other too.
ip -n c10a neigh replace 10.10.0.12 lladdr "$(mac_of eth0 c10b)" dev eth0 nud permanent
ip -n c10b neigh replace 10.10.0.11 lladdr "$(mac_of eth0 c10a)" dev eth0 nud permanent
before=$(counters local_sw_pkts vlan_pkts)
ping_shown "switched locally" c10a 10.10.0.12
d=$(deltas "$before" "$(counters local_sw_pkts vlan_pkts)")
echo "    frames switched locally: ${d% *}; frames sent to the gateway meanwhile: ${d#* }"

say "What the agent reads back"
for what in status tunnels macs; do
	shown "kelctl $what" "$KELCTL" "$what"
done
shown "cat /proc/net/kel_vamo" cat /proc/net/kel_vamo

say "Unloading"
check "rmmod kel_vamo" rmmod kel_vamo
check "the kernel had nothing to complain about" dmesg_clean
