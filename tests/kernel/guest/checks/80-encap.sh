# Client traffic through the module's SoftGRE, VXLAN and GENEVE tunnels,
# against a gateway that is Linux's own vxlan, geneve and gretap drivers.
# (Sourced by /init after 50-traffic.sh, whose topology, clients and helpers
# it uses, and after the checks that need VLAN 10 on the gateway's 802.1Q
# device: this one leaves the gateway's addresses on its tunnel links.)
#
# The uplink gets an underlay: eth0 172.16.0.2/24 here, gw0 172.16.0.1/24 in
# the gateway, both neighbour entries pinned. The gateway's addresses of
# VLAN 10 and VLAN 0 move off its 802.1Q device and gw0 onto the Linux
# tunnel link of the case being checked (for a tagged SoftGRE case an 802.1Q
# device on top of its gretap, which carries the inner tag):
#
#   c10a 10.10.0.11 -- wlan0-v10 --+                              +-- gwt[.10] 10.10.0.1
#                                   kel_vamo -- eth0 ====== gw0 --|   (vxlan | geneve | gretap)
#   c0   10.0.0.10  -- wlan2     --+   172.16.0.2    172.16.0.1   +-- gwt 10.0.0.1 (gretap)
#
# For each case the VLAN's tunnel is turned into the encapsulation with
# kelctl, and the checks are: ARP both ways through the tunnel; pings both
# ways; the largest DF packet that fits, and the next size up answered by the
# module with ICMP fragmentation needed and the tunnel's MTU; a DF-clear
# 3000-byte ping split by the module into inner fragments; for VXLAN, a
# route of a smaller MTU to the gateway that sizes what the tunnel sends at
# once; and, for four of
# the cases, the gateway's packets arriving as outer fragments (its path MTU
# lowered to 1000) and reassembled by the module, and TCP both ways with the
# bytes intact. Every
# neighbour entry is pinned before counters are compared, so the module's
# transmit counters move by exactly the frames of each check.
#
# The last cases' SoftGRE tunnels stay configured, with their route and
# neighbour cached; 88-unload-traffic.sh unloads under traffic with tunnels
# of its own and configures them again for 90-unload.sh's rmmod, and
# 91-traffic-gone.sh then checks that the uplink deletes at once.

# The cases: name, VLAN, kelctl add-tunnel type and options, the gateway's
# Linux link, whether the inner frames carry the 802.1Q tag, the MTU the
# module advertises to a client (1500 less outer headers, tunnel header and
# inner Ethernet header with its tag), and whether outer reassembly and TCP
# are checked too (for each encapsulation, and SoftGRE's header with and
# without key and tag: the other two add nothing the first four do not, and
# each check costs seconds on the debug kernel). The gateway's gretap does
# not set DF, so that it fragments the outer packet where its path MTU is
# lower.
ENCAP_CASES="VXLAN|10|vxlan remote 172.16.0.1 key 1010|vxlan id 1010 local 172.16.0.1 remote 172.16.0.2 dstport 4789|no|1450|all
GENEVE|10|geneve remote 172.16.0.1 key 2020|geneve id 2020 remote 172.16.0.2|no|1450|all
SoftGRE keyed, tagged|10|softgre remote 172.16.0.1 key 77|gretap local 172.16.0.1 remote 172.16.0.2 key 77 nopmtudisc|yes|1454|all
SoftGRE keyless, tagged|10|softgre remote 172.16.0.1|gretap local 172.16.0.1 remote 172.16.0.2 nopmtudisc|yes|1458|mtu
SoftGRE keyed, VLAN 0|0|softgre remote 172.16.0.1 key 78|gretap local 172.16.0.1 remote 172.16.0.2 key 78 nopmtudisc|no|1458|mtu
SoftGRE keyless, VLAN 0|0|softgre remote 172.16.0.1|gretap local 172.16.0.1 remote 172.16.0.2 nopmtudisc|no|1462|all"

AP_UNDERLAY=172.16.0.2
GW_UNDERLAY=172.16.0.1

# ---- Helpers ---------------------------------------------------------------------

# ip_snmp NS|- NAME...: the values of the Ip: counters NAMEs in /proc/net/snmp
# of namespace NS (- for this one)
ip_snmp() {
	_ns=$1
	shift
	# shellcheck disable=SC2016 # awk's own variables
	set -- awk -v names="$*" '/^Ip: / {
		if (!n++) { for (i = 2; i <= NF; i++) col[$i] = i; next }
		k = split(names, w, " ")
		for (j = 1; j <= k; j++) printf "%s%s", (j > 1 ? " " : ""), $(col[w[j]])
		print ""
	}' /proc/net/snmp
	if [ "$_ns" = - ]; then "$@"; else in_ns "$_ns" "$@"; fi
}

# link_ready DEV NS: DEV in NS is up with its carrier (tunnel links report
# operstate UNKNOWN, having no carrier of their own to watch)
link_ready() {
	_n=0
	until ip -n "$2" -o link show dev "$1" 2>/dev/null | grep -qE '[<,]LOWER_UP[,>].* state (UP|UNKNOWN) '; do
		[ "$_n" -lt $((50 * KEL_SLOW)) ] || { echo "$1 in $2: $(ip -n "$2" -o link show dev "$1" 2>&1)"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
}

# nwords WORD...: how many
nwords() {
	echo $#
}

# ping1 NS ADDR [PING OPTIONS...]: one echo request from NS to ADDR, its
# reply back. Without options busybox's ping (static: it starts several
# times faster than iputils', which alone can set or clear DF).
ping1() {
	_pns=$1 _paddr=$2
	shift 2
	_ping=/bin/ping
	[ $# != 0 ] || _ping="busybox ping"
	# shellcheck disable=SC2086 # one word or two
	_out=$(in_ns "$_pns" $_ping -c 1 -W $((2 * KEL_SLOW)) "$@" "$_paddr" 2>&1)
	case $_out in
	*", 1 received"* | *", 1 packets received"*) ;;
	*) echo "$_pns -> $_paddr $*: $_out"; return 1 ;;
	esac
}

# The case being checked (set by the loop below): its VLAN, client
# namespace, address and MAC, the gateway's address, broadcast copies of the
# client, the gateway's addressed link and its MAC, and the advertised MTU.
ENC_VLAN='' ENC_NS='' ENC_ADDR='' ENC_MAC='' ENC_GWADDR='' ENC_COPIES='' ENC_GWDEV='' ENC_GWMAC='' ENC_MTU=

# enc_counters [tunnel]: tunnel_tx_pkts tunnel_tx_bytes vlan_pkts
# local_sw_flood (kelctl -j status); with "tunnel" also the case's tunnel's
# locally switched packets, bytes and flood copies (kelctl tunnels)
enc_counters() {
	_c=$(counters tunnel_tx_pkts tunnel_tx_bytes vlan_pkts local_sw_flood) || return 1
	if [ -n "${1:-}" ]; then echo "$_c $(tunnel_ls "$ENC_VLAN")"; else echo "$_c"; fi
}

# enc_counted "WANT" CMD...: CMD succeeds and enc_counters move by WANT
# (seven numbers: the tunnel's counters too)
enc_counted() {
	_want=$1
	shift
	_which='' _names="tunnel_tx_pkts, tunnel_tx_bytes, vlan_pkts, local_sw_flood"
	# shellcheck disable=SC2086 # one word per number
	[ "$(nwords $_want)" = 4 ] || _which=tunnel _names="$_names, the tunnel's pkts, bytes, flood"
	_before=$(enc_counters $_which) || return 1
	_cout=$("$@" 2>&1)
	_crc=$?
	_d=$(deltas "$_before" "$(enc_counters $_which)")
	[ "$_crc" = 0 ] || { echo "$_cout"; return 1; }
	[ "$_d" = "$_want" ] || {
		echo "$_cout"
		echo "$_names moved by $_d; want $_want"
		return 1
	}
}

# ---- The underlay -------------------------------------------------------------------

underlay_up() {
	ip addr add "$AP_UNDERLAY/24" dev eth0 && ip -n gw addr add "$GW_UNDERLAY/24" dev gw0 || return 1
	ip neigh replace "$GW_UNDERLAY" lladdr "$GW_MAC" dev eth0 nud permanent &&
		ip -n gw neigh replace "$AP_UNDERLAY" lladdr "$(mac_of eth0)" dev gw0 nud permanent || return 1
	ip -n gw addr del 10.10.0.1/24 dev gw0.10 && ip -n gw addr del 10.0.0.1/24 dev gw0
}
check "underlay: eth0 $AP_UNDERLAY, the gateway's gw0 $GW_UNDERLAY, its VLAN addresses freed" underlay_up

# ---- Per case -----------------------------------------------------------------------

# gw_link_up LINK TAGGED: the gateway's Linux tunnel link gwt (with an 802.1Q
# device gwt.VLAN on top when TAGGED) holding the VLAN's gateway address, its
# neighbour entry for the client pinned
gw_link_up() {
	_gmtu=$ENC_MTU _vlan=
	if [ "$2" = yes ]; then
		_gmtu=$((ENC_MTU + 4))
		_vlan="link add link gwt name $ENC_GWDEV mtu $ENC_MTU type vlan id $ENC_VLAN"
	fi
	# One ip for all: every process costs, on the slower kernels most.
	ip -n gw -batch - <<EOF || return 1
link add gwt address $ENC_GWMAC mtu $_gmtu type $1
$_vlan
addr add $ENC_GWADDR/24 dev $ENC_GWDEV
neigh replace $ENC_ADDR lladdr $ENC_MAC dev $ENC_GWDEV nud permanent
link set gwt up
link set $ENC_GWDEV up
EOF
	link_ready "$ENC_GWDEV" gw
}

# arp_through: the client resolves the gateway through the tunnel and pings
# it: its broadcast request is one frame to the gateway and ENC_COPIES local
# copies, then its echo request follows and gets its reply, and none of it is
# switched locally; the entry holds the gateway link's MAC and is pinned
# afterwards
arp_through() {
	ip -n "$ENC_NS" neigh del "$ENC_GWADDR" dev eth0 2>/dev/null
	enc_counted "2 112 0 $ENC_COPIES 0 0 $ENC_COPIES" ping1 "$ENC_NS" "$ENC_GWADDR" || return 1
	_have=$(ip -n "$ENC_NS" neigh show "$ENC_GWADDR" dev eth0)
	case $_have in
	*" lladdr $ENC_GWMAC "*) ;;
	*) echo "the client's entry: '$_have', want lladdr $ENC_GWMAC"; return 1 ;;
	esac
	ip -n "$ENC_NS" neigh replace "$ENC_GWADDR" lladdr "$ENC_GWMAC" dev eth0 nud permanent
}

# df_fits: a DF packet of exactly the advertised MTU goes through whole
# (the client's frame is MTU + 14 bytes; the gateway's link has that MTU for
# the reply)
df_fits() {
	enc_counted "1 $ENC_MTU 0 0" ping1 "$ENC_NS" "$ENC_GWADDR" -M "do" -s $((ENC_MTU - 28))
}

# json_values JSON KEY...: the numbers of KEYs in a line of kelctl's JSON
json_values() {
	_j=$1
	shift
	echo "$_j" | awk -v keys="$*" '{
		n = split(keys, k, " ")
		for (i = 1; i <= n; i++) {
			v = ""
			if (match($0, "\"" k[i] "\":[0-9]+"))
				v = substr($0, RSTART + length(k[i]) + 3, RLENGTH - length(k[i]) - 3)
			printf "%s%s", (i > 1 ? " " : ""), v
		}
		print ""
	}'
}

# tunnel_stats VLAN: the tunnel's "tx_packets tx_bytes rx_packets rx_bytes
# dropped" (kelctl -s tunnels)
tunnel_stats() {
	_j=$("$KELCTL" -j -s tunnels vlan "$1") || return 1
	json_values "$_j" tx_packets tx_bytes rx_packets rx_bytes dropped
}

# gw_link_stats: what the gateway's tunnel link received and sent, in packets
# (/proc/net/dev shows the reader's namespace)
gw_link_stats() {
	# shellcheck disable=SC2016 # awk's own fields
	in_ns gw awk '$1 == "gwt:" { print $3, $11 }' /proc/net/dev
}

# tunnel_counts_ping: kelctl -s counts the ping's request as sent through
# the tunnel and its reply as received, as the gateway's Linux link counted
# them the other way round; the bytes are the client's frames as the client
# sends and receives them (98 each, any inner tag left out)
tunnel_counts_ping() {
	_t=$(tunnel_stats "$ENC_VLAN") && _g=$(gw_link_stats) || return 1
	ping1 "$ENC_NS" "$ENC_GWADDR" || return 1
	_t=$(deltas "$_t" "$(tunnel_stats "$ENC_VLAN")") _g=$(deltas "$_g" "$(gw_link_stats)")
	_want="1 98 1 98 0"
	[ "$_g" = "1 1" ] && [ "$_t" = "$_want" ] ||
		{ echo "the tunnel's tx, rx and drops moved by $_t (want $_want), the gateway's rx, tx by $_g"; return 1; }
}

# The drop tracepoint, read through tracefs: frames freed with kfree_skb
# and their reasons.
TRACING=/sys/kernel/tracing
drop_trace_on() {
	[ -d $TRACING/events ] || mount -t tracefs nodev $TRACING || return 1
	echo 1 >$TRACING/events/skb/kfree_skb/enable && : >$TRACING/trace
}
drop_trace_off() { echo 0 >$TRACING/events/skb/kfree_skb/enable; }
# drops_traced REASON: how many frames the tracepoint saw dropped for REASON
drops_traced() { grep -c "reason: $1\$" $TRACING/trace; }
# module_drops REASON: the module's count of its drops for REASON
module_drops() { json_values "$("$KELCTL" -j -s status)" "$1"; }

# df_too_big: one byte more with DF set: the module answers fragmentation
# needed with the tunnel's MTU from the tunnel's source address, and the
# client's kernel takes it as the path MTU; nothing reaches the gateway and
# nothing is counted as sent
df_too_big() {
	_rx=$(rx_packets gw0 gw)
	_before=$(enc_counters)
	_out=$(in_ns "$ENC_NS" /bin/ping -c 1 -W $((2 * KEL_SLOW)) -M "do" -s $((ENC_MTU - 27)) "$ENC_GWADDR" 2>&1)
	_d=$(deltas "$_before" "$(enc_counters)")
	_rx=$(($(rx_packets gw0 gw) - _rx))
	_bad=
	case $_out in
	*"From $AP_UNDERLAY icmp_seq=1 Frag needed and DF set (mtu = $ENC_MTU)"*) ;;
	*) _bad="ping: $_out;" ;;
	esac
	_rt=$(ip -n "$ENC_NS" route get "$ENC_GWADDR")
	case "$_rt " in
	*" mtu $ENC_MTU "*) ;;
	*) _bad="$_bad route: $_rt;" ;;
	esac
	[ "$_d" = "0 0 0 0" ] || _bad="$_bad counters moved by $_d;"
	[ "$_rx" = 0 ] || _bad="$_bad the gateway received $_rx frame(s);"
	[ -z "$_bad" ] || { echo "$_bad"; return 1; }
}

# dropped_as_too_big: that frame is a drop the kernel's drop monitor sees
# with reason PKT_TOO_BIG, once, and the module counts once as too-big, on
# the module and on the tunnel
dropped_as_too_big() {
	# The client learnt the tunnel's MTU from the last refusal: it forgets
	# it, so that the frame goes out again.
	ip -n "$ENC_NS" route flush cache
	drop_trace_on || return 1
	_m=$(module_drops too-big) _t=$(tunnel_stats "$ENC_VLAN")
	in_ns "$ENC_NS" /bin/ping -c 1 -W $((2 * KEL_SLOW)) -M "do" -s $((ENC_MTU - 27)) "$ENC_GWADDR" >/dev/null 2>&1
	_traced=$(drops_traced PKT_TOO_BIG)
	drop_trace_off
	_m=$(($(module_drops too-big) - _m))
	_t=$(deltas "$_t" "$(tunnel_stats "$ENC_VLAN")")
	[ "$_traced" = 1 ] && [ "$_m" = 1 ] && [ "$_t" = "0 0 0 0 1" ] || {
		echo "traced $_traced, the module counted $_m, the tunnel's counters moved by $_t"
		grep kfree_skb $TRACING/trace | tail -n 5
		return 1
	}
}

# df_clear_3000: a DF-clear 3000-byte ping leaves the client as three
# fragments (1500, 1500 and 40 bytes, the path MTU forgotten first); the
# module splits each of the two large ones in two that fit the tunnel, so the
# gateway reassembles five fragments and its reply comes back
df_clear_3000() {
	ip -n "$ENC_NS" route flush cache
	_r=$(ip_snmp gw ReasmReqds ReasmOKs)
	enc_counted "3 3040 0 0" ping1 "$ENC_NS" "$ENC_GWADDR" -M dont -s 2972 || return 1
	_d=$(deltas "$_r" "$(ip_snmp gw ReasmReqds ReasmOKs)")
	[ "$_d" = "5 1" ] || { echo "the gateway's ReasmReqds, ReasmOKs moved by $_d, want 5 1"; return 1; }
}

# outer_reassembly: with the gateway's path MTU to the access point at 1000,
# its 1400-byte echo request leaves its tunnel link as two outer fragments;
# the module reassembles them (this host's ReasmReqds +2, ReasmOKs +1) and the
# client receives one whole frame and reassembles nothing. The client's
# reply fits the tunnel. (vxlan and geneve lower the gateway's path MTU to
# the client after such a packet: the route cache is flushed around it.)
outer_reassembly() {
	printf '%s\n' "route replace $AP_UNDERLAY/32 dev gw0 mtu lock 1000" "route flush cache" |
		ip -n gw -batch - || return 1
	_before="$(ip_snmp - ReasmReqds ReasmOKs) $(ip_snmp "$ENC_NS" ReasmReqds) $(rx_packets eth0 "$ENC_NS")"
	_out=$(ping1 gw "$ENC_ADDR" -M dont -s 1372)
	_rc=$?
	_d=$(deltas "$_before" "$(ip_snmp - ReasmReqds ReasmOKs) $(ip_snmp "$ENC_NS" ReasmReqds) $(rx_packets eth0 "$ENC_NS")")
	printf '%s\n' "route del $AP_UNDERLAY/32 dev gw0" "route flush cache" | ip -n gw -batch -
	[ "$_rc" = 0 ] || { echo "$_out"; return 1; }
	[ "$_d" = "2 1 0 1" ] || {
		echo "ReasmReqds, ReasmOKs here, the client's ReasmReqds and received frames moved by $_d; want 2 1 0 1"
		return 1
	}
}

# narrower_route: a route to the gateway's underlay address with MTU 1400,
# added while the tunnel has its route cached, counts at once: a DF packet
# that fits the uplink but not that route is answered with fragmentation
# needed and the route's MTU less the tunnel's, and nothing reaches the
# gateway; a DF-clear one is cut into inner fragments that fit it (the
# gateway reassembles two). Once the route goes, the full size fits again.
narrower_route() {
	_small=$((1400 - ENC_MTU_OVERHEAD))
	ip route add "$GW_UNDERLAY/32" dev eth0 mtu 1400 || return 1
	ip -n "$ENC_NS" route flush cache
	_rx=$(rx_packets gw0 gw)
	_out=$(in_ns "$ENC_NS" /bin/ping -c 1 -W $((2 * KEL_SLOW)) -M "do" -s $((ENC_MTU - 28)) "$ENC_GWADDR" 2>&1)
	_rx=$(($(rx_packets gw0 gw) - _rx))
	_bad=
	case $_out in
	*"From $AP_UNDERLAY icmp_seq=1 Frag needed and DF set (mtu = $_small)"*) ;;
	*) _bad="DF ping: $_out;" ;;
	esac
	[ "$_rx" = 0 ] || _bad="$_bad the gateway received $_rx frame(s);"
	ip -n "$ENC_NS" route flush cache
	_r=$(ip_snmp gw ReasmReqds ReasmOKs)
	_out=$(ping1 "$ENC_NS" "$ENC_GWADDR" -M dont -s $((ENC_MTU - 28))) || _bad="$_bad DF-clear ping: $_out;"
	_d=$(deltas "$_r" "$(ip_snmp gw ReasmReqds ReasmOKs)")
	[ "$_d" = "2 1" ] || _bad="$_bad the gateway's ReasmReqds, ReasmOKs moved by $_d, want 2 1;"
	ip route del "$GW_UNDERLAY/32" dev eth0
	ip -n "$ENC_NS" route flush cache
	_out=$(ping1 "$ENC_NS" "$ENC_GWADDR" -M "do" -s $((ENC_MTU - 28))) || _bad="$_bad after the route went: $_out;"
	[ -z "$_bad" ] || { echo "$_bad"; return 1; }
}

# tcp_transfer FROM TO TO_ADDR: 300000 random bytes sent over TCP from
# namespace FROM to TO_ADDR in namespace TO (busybox nc) arrive intact. The
# listener's input is a FIFO it holds open itself, so it never sends an
# end-of-file first.
tcp_transfer() {
	[ -s /tmp/tcp.tx ] || head -c 300000 /dev/urandom >/tmp/tcp.tx
	[ -p /tmp/tcp.fifo ] || mkfifo /tmp/tcp.fifo
	rm -f /tmp/tcp.rx
	in_ns "$2" timeout $((10 * KEL_SLOW)) nc -l -p 5001 >/tmp/tcp.rx 0<>/tmp/tcp.fifo &
	_srv=$!
	_n=0
	until in_ns "$2" netstat -ltn 2>/dev/null | grep -q ':5001 '; do
		[ "$_n" -lt $((50 * KEL_SLOW)) ] || { kill "$_srv"; echo "no listener in $2"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
	_out=$(in_ns "$1" timeout $((10 * KEL_SLOW)) nc "$3" 5001 </tmp/tcp.tx 2>&1)
	_rc=$?
	wait "$_srv"
	_want=$(sha256sum </tmp/tcp.tx)
	_have=$(sha256sum </tmp/tcp.rx)
	[ "$_rc" = 0 ] && [ "$_have" = "$_want" ] || {
		echo "nc exit $_rc $_out; received $(wc -c </tmp/tcp.rx) bytes, sha256 ${_have%% *}, sent ${_want%% *}"
		return 1
	}
}

case_no=0
while IFS='|' read -r name vlan kel_args gw_link tagged mtu extent; do
	case_no=$((case_no + 1))
	# The VLAN's first client (the others of VLAN 10 get its broadcasts).
	read -r ENC_NS _ _ _ ENC_ADDR _ ENC_GWADDR ENC_COPIES <<EOF
$(echo "$TRAFFIC_CLIENTS" | awk -v v="$vlan" '$4 == v { print; exit }')
EOF
	ENC_VLAN=$vlan ENC_MTU=$mtu ENC_GWDEV=gwt ENC_GWMAC=02:00:00:00:0a:0$case_no ENC_MAC=$(mac_of eth0 "$ENC_NS")
	[ "$tagged" = no ] || ENC_GWDEV=gwt.$vlan
	type=${kel_args%% *}
	key=$(echo "$kel_args" | sed -n 's/.* key \([0-9]*\).*/\1/p')
	case $type in
	vxlan) port=4789 ;;
	geneve) port=6081 ;;
	*) port=0 ;;
	esac
	check "$name: the gateway's Linux $(echo "$gw_link" | cut -d' ' -f1) link ($ENC_GWDEV $ENC_GWADDR)" \
		gw_link_up "$gw_link" "$tagged"
	# shellcheck disable=SC2086 # one word per argument
	check "$name: kelctl add-tunnel vlan $vlan type $kel_args" "$KELCTL" add-tunnel vlan "$vlan" type $kel_args
	check "$name: kelctl tunnels shows it" kelctl_has \
		"^$vlan +$type +$GW_UNDERLAY +- +${key:-0} +$port +default \\(on\\) +[0-9]+ +[0-9]+ +[0-9]+ +off " tunnels
	check "$name: ARP: $ENC_NS resolves the gateway through the tunnel and pings it" arp_through
	check "$name: ARP: the gateway resolves $ENC_NS through the tunnel" \
		enc_counted "1 28 0 0" arp_from_gateway "$ENC_GWDEV" "$ENC_NS" "$ENC_ADDR"
	check "$name: ping gateway -> $ENC_NS $ENC_ADDR" enc_counted "1 84 0 0" ping1 gw "$ENC_ADDR"
	check "$name: a DF packet of $mtu bytes fits" df_fits
	check "$name: $((mtu + 1)) bytes with DF: fragmentation needed, MTU $mtu, nothing sent" df_too_big
	check "$name: kelctl -s: the tunnel counts a ping as the gateway's link does" tunnel_counts_ping
	check "$name: that DF frame: one drop, PKT_TOO_BIG to the drop tracepoint, too-big in kelctl -s" \
		dropped_as_too_big
	check "$name: a DF-clear 3000-byte ping: inner fragments, the reply comes back" df_clear_3000
	if [ "$case_no" = 1 ]; then
		ENC_MTU_OVERHEAD=$((1500 - mtu))
		check "$name: a route of MTU 1400 to the gateway sizes the tunnel's packets at once" narrower_route
	fi
	if [ "$extent" = all ]; then
		check "$name: outer fragments from the gateway reassembled, the client gets the frame whole" \
			outer_reassembly
		check "$name: TCP $ENC_NS -> gateway, bytes intact" tcp_transfer "$ENC_NS" gw "$ENC_GWADDR"
		check "$name: TCP gateway -> $ENC_NS, bytes intact" tcp_transfer gw "$ENC_NS" "$ENC_ADDR"
	fi
	check "$name: the gateway's link deletes" ip -n gw link del gwt
done <<EOF
$ENCAP_CASES
EOF

check "/proc/net/kel_vamo agrees with GET_STATUS after tunnel traffic" text_agrees_with_get_status
