# Churn under traffic: while a client floods the gateway with pings through
# a VXLAN tunnel (the gateway's end is Linux's vxlan link), the configuration
# changes under it as a management agent changes it, and after each change
# the replies flow again and the kernel has nothing to complain about:
# the tunnel is replaced by one to a second gateway address and back (the
# VLAN's local-switch counters carry on), the client moves to another
# interface and back (the MAC table follows), the tunnel is deleted (the
# replies stop) and added again, and another uplink is set and the first one
# again. Everything built here is deleted at the end, the uplink is eth0
# again. (Sourced by /init after 50-traffic.sh, on its topology.)
#
#   c30a eth0 10.30.0.11 -- wlan0-v30 --+                     +-- gw0 172.16.0.1 --+
#        eth1 (same MAC) -- wlan2-v30 --+-- kel_vamo -- eth0 -+                    +- gw: gt30 (vxlan 30) 10.30.0.1
#   c30b eth0 10.30.0.12 -- wlan1-v30 --+               eth1 -+-- gw1 172.16.1.1 --+   lo 192.168.100.1, .2
#
# c30a's eth1 is down until the client moves to it. The tunnel runs between
# the tunnel addresses (lib/gateway.sh), so it stays when the uplink changes.

AP_UNDERLAY2=172.16.1.2
GW_UNDERLAY2=172.16.1.1

churn_up() {
	gateway_underlay_up || return 1
	# The second uplink.
	ip link add eth1 type veth peer name gw1 netns gw && no_ipv6 eth1 || return 1
	ip addr add "$AP_UNDERLAY2/24" dev eth1 && ip -n gw addr add "$GW_UNDERLAY2/24" dev gw1 &&
		ip link set eth1 up && ip -n gw link set gw1 up || return 1
	client_add c30a wlan0-v30 10.30.0.11 && client_add c30b wlan1-v30 10.30.0.12 || return 1
	# Where c30a moves to: its eth1 with the MAC of its eth0, down until then.
	ip link add wlan2-v30 type veth peer name eth1 netns c30a && no_ipv6 wlan2-v30 &&
		ip -n c30a link set eth1 address "$(mac_of eth0 c30a)" &&
		ip -n c30a addr add 10.30.0.11/24 dev eth1 && ip link set wlan2-v30 up || return 1
	gateway_link_add 30 vxlan 10.30.0.1 || return 1
	# shellcheck disable=SC2046 # one word per argument
	"$KELCTL" add-tunnel $(tunnel_args 30 vxlan) || return 1
	for _d in eth1 wlan0-v30 wlan1-v30; do
		operstate_up "$_d" || return 1
	done
	operstate_up gw1 gw && operstate_up eth0 c30a && operstate_up eth0 c30b || return 1
	# No neighbour is resolved from here on: no broadcast crosses the access
	# point while counters are compared.
	_gw=$(mac_of gt30 gw)
	for _i in eth0 eth1; do
		ip -n c30a neigh replace 10.30.0.1 lladdr "$_gw" dev "$_i" nud permanent || return 1
	done
	ip -n c30b neigh replace 10.30.0.1 lladdr "$_gw" dev eth0 nud permanent &&
		ip -n gw neigh replace 10.30.0.11 lladdr "$(mac_of eth0 c30a)" dev gt30 nud permanent &&
		ip -n gw neigh replace 10.30.0.12 lladdr "$(mac_of eth0 c30b)" dev gt30 nud permanent &&
		ip -n c30a neigh replace 10.30.0.12 lladdr "$(mac_of eth0 c30b)" dev eth0 nud permanent &&
		ip -n c30b neigh replace 10.30.0.11 lladdr "$(mac_of eth0 c30a)" dev eth0 nud permanent
}

# resumed: the flood gets 20 more replies within 5 s
resumed() {
	replies_grow c30a 20 5
}

# switched_on_30: a ping from c30b to c30a is switched by the access point:
# its four frames (98 bytes each) add to VLAN 30's local-switch counters
# (c30a's frames to the gateway keep it fresh in the MAC table)
switched_on_30() {
	_before=$(tunnel_ls 30)
	pings c30b 10.30.0.11 || return 1
	_d=$(deltas "$_before" "$(tunnel_ls 30)")
	[ "$_d" = "4 392 0" ] || { echo "VLAN 30's local-switch packets, bytes, flood copies moved by $_d, want 4 392 0"; return 1; }
}

# ls_is "PKTS BYTES FLOOD": VLAN 30's local-switch counters
ls_is() {
	_have=$(tunnel_ls 30)
	[ "$_have" = "$1" ] || { echo "VLAN 30's local-switch counters are '$_have', want '$1'"; return 1; }
}

# replaced_to ADDR: the gateway's link sends from ADDR and the tunnel goes to
# ADDR (one updated tunnel)
replaced_to() {
	ip -n gw link set gt30 type vxlan local "$1" || return 1
	# shellcheck disable=SC2046 # one word per argument
	"$KELCTL" add-tunnel $(tunnel_args 30 vxlan "$1")
}

# moved FROM TO: c30a's FROM goes down and its TO (same MAC, same address)
# up
moved() {
	ip -n c30a link set "$1" down && ip -n c30a link set "$2" up && operstate_up "$2" c30a
}

# uplink DEV GWADDR GWDEV APADDR: the tunnel addresses reach each other over
# DEV and GWDEV, and DEV is the uplink
uplink() {
	gateway_underlay_via "$1" "$2" "$3" "$4" && "$KELCTL" set-eth "$1"
}

check "VLAN 30: clients c30a and c30b, a VXLAN tunnel to the gateway's vxlan link, a second uplink eth1" churn_up
check "c30b reaches the gateway" pings c30b 10.30.0.1
flood_start c30a 10.30.0.1
check "the flood c30a -> gateway over VXLAN gets its replies" resumed
check "local switching on VLAN 30: c30b -> c30a" switched_on_30
ls30=$(tunnel_ls 30)

# ---- The tunnel replaced, and back -------------------------------------------------
mac30a=$(mac_of eth0 c30a)
for remote in "$GW_TUN2" "$GW_TUN"; do
	check "replaced by a tunnel to $remote (the gateway's link sends from it)" replaced_to "$remote"
	check "... the module logged the update" dmesg_has "kel_vamo: tunnel updated vlan=30 encap=2 remote=$remote"
	check "... kelctl tunnels shows the remote" kelctl_has "^30 +vxlan +$remote +- +30 +4789 " tunnels
	check "... the flood's replies resume" resumed
	check "... VLAN 30's local-switch counters are kept ($ls30)" ls_is "$ls30"
	check "... and carry on: c30b -> c30a switched locally" switched_on_30
	ls30=$(tunnel_ls 30)
	check "... no kernel complaint" dmesg_clean
done

# ---- The client moves, and back ------------------------------------------------------
while read -r from to ap; do
	check "c30a moves from its $from to its $to (behind $ap)" moved "$from" "$to"
	check "... the flood's replies resume" resumed
	check "... kelctl macs: c30a on $ap" kelctl_has "^$mac30a +$ap +30 " macs
	check "... no kernel complaint" dmesg_clean
done <<'CASES'
eth0 eth1 wlan2-v30
eth1 eth0 wlan0-v30
CASES

# ---- The tunnel deleted, and added again -------------------------------------------------
check "kelctl del-tunnel vlan 30" "$KELCTL" del-tunnel vlan 30
check "... the flood's replies stop" replies_stalled 1 c30a
# shellcheck disable=SC2046 # one word per argument
check "kelctl add-tunnel $(tunnel_args 30 vxlan)" "$KELCTL" add-tunnel $(tunnel_args 30 vxlan)
check "... the flood's replies resume" resumed
check "... no kernel complaint" dmesg_clean

# ---- Another uplink, and the first one again -------------------------------------------------
while read -r dev gwaddr gwdev apaddr; do
	check "uplink $dev (the tunnel's routes over it)" uplink "$dev" "$gwaddr" "$gwdev" "$apaddr"
	check "... kelctl status: uplink $dev" kelctl_has "^uplink: +$dev\$" status
	check "... the flood's replies resume" resumed
	check "... no kernel complaint" dmesg_clean
done <<EOF
eth1 $GW_UNDERLAY2 gw1 $AP_UNDERLAY2
eth0 $GW_UNDERLAY gw0 $AP_UNDERLAY
EOF

# ---- Taken down again -----------------------------------------------------------------
check "the flood ends" floods_stop
check "kelctl del-tunnel vlan 30 at the end" "$KELCTL" del-tunnel vlan 30
for dev in wlan0-v30 wlan1-v30 wlan2-v30 eth1; do
	check "$dev deletes at once" deletes_at_once "$dev"
done
check "the gateway's vxlan link deletes" ip -n gw link del gt30
for ns in c30a c30b; do
	check "namespace $ns deletes" ip netns del "$ns"
done
check "no wait for device references after the churn" no_waiting_for_references
