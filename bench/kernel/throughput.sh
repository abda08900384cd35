# Packet rates through the access point in one guest and one run: kel_vamo
# against Linux's bridge with a tunnel device (what a user would pick) and
# against the kernel's cheapest native forwarding, tc (the floor), for
# VXLAN, GENEVE, SoftGRE (gretap) and the 802.1Q VLAN path
# (bench/kernel-throughput boots it; sourced by /init after 00-guest.sh).
#
# Three copies of one topology, side by side; only the access point's part
# differs. Each setup has its own uplink and its own gateway namespace, and
# per encapsulation a client namespace cV behind the access point and, in
# the gateway, a Linux device tV that ends the tunnel (vxlan, geneve, gretap
# with key V, or an 802.1Q device of VLAN V on gw0); V, the VLAN, is also
# the VNI or key:
#
#   kel:    cV eth0 -- wlan0-vV [kel_vamo]                 eth0 10.1.0.2 -- gw0 10.1.0.1 gk, tV
#   bridge: cV eth0 -- ap-bV [brV: ap-bV + the tunnel dev] eth1 10.2.0.2 -- gw0 10.2.0.1 gb, tV
#   tc:     cV eth0 -- ap-tV [flower + mirred]             up0  10.3.0.2 -- gw0 10.3.0.1 gt, tV
#           (in namespace apt)
#
# V is 10-13 for kel_vamo, 20-23 for the bridge, 30-33 for tc (VXLAN,
# GENEVE, SoftGRE, VLAN path in that order). kel_vamo's SoftGRE frames carry
# the inner tag (VLAN 12 is not 0); the floor pushes the same tag, the
# bridge's gretap sends untagged frames. The floor lives in a namespace of
# its own, since its metadata-mode (external) tunnel devices would clash
# with the bridge's on the same UDP ports: encapsulation is a flower filter
# on ap-tV's ingress with tunnel_key set (no outer checksum, as kel_vamo's)
# and a mirred redirect to the metadata-mode vxlan or geneve device, a vlan
# push and a redirect to a gretap device of the key (SoftGRE), or a vlan
# push and a redirect to up0; decapsulation is a flower filter on the
# metadata device's ingress matching the key (tunnel_key unset), on the
# gretap device's, or on up0's matching the VLAN (vlan pop), with a
# redirect to ap-tV.
#
# The kernel's pktgen makes UDP frames of one size: in the client namespace
# on eth0 (encapsulation: the AP tunnels them to the gateway), or in the
# gateway namespace on tV (decapsulation: the gateway tunnels them to the
# AP, which delivers them to the client), from one pktgen thread per CPU
# used (CPUs 0 to N-1). What counts is what arrives at the far end: frames
# the gateway's tV took in (rx_packets less rx_dropped), or frames the
# client's eth0 took in. The inner frames carry MAC addresses the far end
# does not own, so its stack drops them at once (PACKET_OTHERHOST) and the
# cost measured is the access point's; kel_vamo learns the client's address
# from its frames, the bridge the gateway's from the decapsulated ones.
#
# Settings come from /kel/bench.conf (bench/kernel-throughput writes it):
# BENCH_ROUNDS, BENCH_SECONDS, BENCH_SIZES, BENCH_ENCAPS, BENCH_CPU_COUNTS,
# BENCH_PROFILE (none, short: the cells below the goal over the bridge, or
# all), BENCH_GOAL_BRIDGE, BENCH_GOAL_FLOOR, BENCH_GOAL_SCALING. Every round
# is printed as a "bench:" line; the table ("table:" lines) holds each
# cell's median over the rounds and its spread; "profile:" lines hold perf's
# profiles.

# shellcheck disable=SC1091
. /kel/bench.conf
KELCTL=/usr/sbin/kelctl
PG=/tmp/pg.sh
RESULTS=/tmp/bench.results
SETUPS="kel bridge tc"
: >"$RESULTS"

# vlan_of SETUP ENCAP: the VLAN (and VNI or key) of SETUP's ENCAP path
vlan_of() {
	case $1 in kel) _b=1 ;; bridge) _b=2 ;; tc) _b=3 ;; esac
	case $2 in vxlan) _o=0 ;; geneve) _o=1 ;; softgre) _o=2 ;; vlan) _o=3 ;; esac
	echo "$_b$_o"
}

# gw_of SETUP: "GATEWAY_NS AP_ADDR GW_ADDR"
gw_of() {
	case $1 in
	kel) echo "gk 10.1.0.2 10.1.0.1" ;;
	bridge) echo "gb 10.2.0.2 10.2.0.1" ;;
	tc) echo "gt 10.3.0.2 10.3.0.1" ;;
	esac
}

# inner V: what the inner frames of VLAN V carry, "CLIENT_MAC GATEWAY_MAC
# CLIENT_IP GATEWAY_IP" (MAC addresses that neither end owns)
inner() {
	echo "02:00:00:00:$1:0b 02:00:00:00:$1:01 10.$1.0.11 10.$1.0.1"
}

# bench_ns NS CMD...: CMD in network namespace NS
bench_ns() {
	_ns=$1
	shift
	nsenter --net="/run/netns/$_ns" "$@"
}

# The pktgen side, run inside a namespace (pgctrl acts on the writer's
# namespace). Each write is checked against the "Result:" line pktgen leaves
# in the file written.
cat >"$PG" <<'EOF'
P=/proc/net/pktgen
pgset() { # FILE COMMAND
	echo "$2" >"$P/$1" 2>/dev/null
	while read -r _l; do
		case $_l in
		"Result: OK"*) return 0 ;;
		"Result: "*) echo "pktgen $1 '$2': $_l" >&2; exit 1 ;;
		esac
	done <"$P/$1"
	echo "pktgen $1 '$2': no result" >&2
	exit 1
}
# idle THREAD: the thread has dropped its devices (rem_device_all takes
# effect when the thread next looks, asynchronously)
idle() {
	_n=0
	while grep -qE '^(Running|Stopped): .*[^ ]' "$P/$1"; do
		[ "$_n" -lt 100 ] || { echo "pktgen $1 keeps its devices" >&2; exit 1; }
		usleep 50000
		_n=$((_n + 1))
	done
}
case $1 in
devices) # DEV CPUS SRC_MAC DST_MAC SRC_IP DST_IP: DEV on the first CPUS threads
	for t in "$P"/kpktgend_*; do
		pgset "${t##*/}" rem_device_all
		idle "${t##*/}"
	done
	i=0
	while [ "$i" -lt "$3" ]; do
		d=$2@$i
		pgset "kpktgend_$i" "add_device $d"
		# Every frame anew (veth and vxlan cannot send a shared one), one
		# flow, no timestamp, until stopped.
		for c in "count 0" "clone_skb 0" "burst 1" "delay 0" "flag NO_TIMESTAMP" \
			"src_mac $4" "dst_mac $5" "src_min $6" "src_max $6" "dst $7" \
			"udp_src_min 9" "udp_src_max 9" "udp_dst_min 9" "udp_dst_max 9"; do
			pgset "$d" "$c"
		done
		i=$((i + 1))
	done
	;;
size) # DEV CPUS BYTES: frame size (Ethernet header to the end of the payload)
	i=0
	while [ "$i" -lt "$3" ]; do
		pgset "$2@$i" "pkt_size $4"
		i=$((i + 1))
	done
	;;
count) # DEV CPUS N: N frames per thread, then stop (0: until stopped)
	i=0
	while [ "$i" -lt "$3" ]; do
		pgset "$2@$i" "count $4"
		i=$((i + 1))
	done
	;;
start) echo start >"$P/pgctrl" ;; # returns when the threads are done
stop) echo stop >"$P/pgctrl" ;;
sent) # DEV CPUS: frames the threads sent
	i=0 s=0
	while [ "$i" -lt "$3" ]; do
		n=$(sed -n 's/.*pkts-sofar: \([0-9]*\).*/\1/p' "$P/$2@$i")
		s=$((s + ${n:-0}))
		i=$((i + 1))
	done
	echo "$s"
	;;
esac
EOF

# ---- The topologies ------------------------------------------------------------

# bench_netns NS: a namespace without IPv6 and with its own sysfs at
# /tmp/sys-NS, so that its counters are read without entering it
bench_netns() {
	ip netns add "$1" &&
		bench_ns "$1" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 &&
			echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6' &&
		mkdir -p "/tmp/sys-$1" && bench_ns "$1" mount -t sysfs sysfs "/tmp/sys-$1"
}

# bench_mac DEV [NS]
bench_mac() {
	ip ${2:+-n "$2"} -o link show dev "$1" | sed -n 's/.*link\/ether \([0-9a-f:]*\) .*/\1/p'
}

# gateway NS UPLINK AP_ADDR GW_ADDR [AP_NS]: UPLINK here (or in AP_NS), a
# veth pair to gw0 in NS; neighbours pinned
gateway() {
	_apn=${5:-}
	bench_netns "$1" || return 1
	if [ -n "$_apn" ]; then
		ip -n "$_apn" link add "$2" type veth peer name gw0 netns "$1"
	else
		ip link add "$2" type veth peer name gw0 netns "$1"
	fi || return 1
	ip ${_apn:+-n "$_apn"} addr add "$3/24" dev "$2" && ip ${_apn:+-n "$_apn"} link set "$2" up &&
		ip -n "$1" addr add "$4/24" dev gw0 && ip -n "$1" link set gw0 up || return 1
	operstate_up "$2" "$_apn" && operstate_up gw0 "$1" || return 1
	ip ${_apn:+-n "$_apn"} neigh replace "$4" lladdr "$(bench_mac gw0 "$1")" dev "$2" nud permanent &&
		ip -n "$1" neigh replace "$3" lladdr "$(bench_mac "$2" "$_apn")" dev gw0 nud permanent
}

# gateway_dev SETUP ENCAP: the gateway's end tV of SETUP's ENCAP path, up
gateway_dev() {
	_v=$(vlan_of "$1" "$2")
	# shellcheck disable=SC2046 # one word per field
	set -- "$2" $(gw_of "$1")
	case $1 in
	vxlan) ip -n "$2" link add "t$_v" type vxlan id "$_v" local "$4" remote "$3" dstport 4789 dev gw0 ;;
	geneve) ip -n "$2" link add "t$_v" type geneve id "$_v" remote "$3" ;;
	softgre) ip -n "$2" link add "t$_v" type gretap local "$4" remote "$3" key "$_v" ;;
	vlan) ip -n "$2" link add link gw0 name "t$_v" type vlan id "$_v" ;;
	esac || return 1
	ip -n "$2" link set "t$_v" up
}

# client V APDEV [AP_NS]: the client namespace cV, a veth pair from APDEV
# here (or in AP_NS) to its eth0
client() {
	bench_netns "c$1" || return 1
	if [ -n "${3:-}" ]; then
		ip -n "$3" link add "$2" type veth peer name eth0 netns "c$1" && ip -n "$3" link set "$2" up
	else
		ip link add "$2" type veth peer name eth0 netns "c$1" && ip link set "$2" up
	fi || return 1
	ip -n "c$1" link set eth0 up && operstate_up "$2" "${3:-}" && operstate_up eth0 "c$1"
}

kel_up() {
	insmod "$KEL_KO" && gateway gk eth0 10.1.0.2 10.1.0.1 || return 1
	"$KELCTL" set-eth eth0 && "$KELCTL" set-timeout 3600 || return 1
	for _e in $BENCH_ENCAPS; do
		_v=$(vlan_of kel "$_e")
		client "$_v" "wlan0-v$_v" && gateway_dev kel "$_e" || return 1
		case $_e in
		vxlan | geneve) "$KELCTL" add-tunnel vlan "$_v" type "$_e" remote 10.1.0.1 ;;
		softgre) "$KELCTL" add-tunnel vlan "$_v" type softgre remote 10.1.0.1 key "$_v" ;;
		vlan) "$KELCTL" add-tunnel vlan "$_v" type vlan ;;
		esac || return 1
		grep -q "^  wlan0-v$_v (vlan $_v)\$" /proc/net/kel_vamo || { cat /proc/net/kel_vamo; return 1; }
	done
}

# The bridge forgets nothing during the run (ageing in hundredths of a
# second), like kel_vamo with its timeout above.
bridge_up() {
	gateway gb eth1 10.2.0.2 10.2.0.1 || return 1
	for _e in $BENCH_ENCAPS; do
		_v=$(vlan_of bridge "$_e")
		client "$_v" "ap-b$_v" && gateway_dev bridge "$_e" || return 1
		case $_e in
		vxlan) ip link add "vx$_v" type vxlan id "$_v" local 10.2.0.2 remote 10.2.0.1 dstport 4789 dev eth1 ;;
		geneve) ip link add "vx$_v" type geneve id "$_v" remote 10.2.0.1 ;;
		softgre) ip link add "vx$_v" type gretap local 10.2.0.2 remote 10.2.0.1 key "$_v" ;;
		vlan) ip link add link eth1 name "vx$_v" type vlan id "$_v" ;;
		esac || return 1
		ip link add "br$_v" type bridge ageing_time 360000 &&
			ip link set "ap-b$_v" master "br$_v" && ip link set "vx$_v" master "br$_v" &&
			ip link set "vx$_v" up && ip link set "br$_v" up && operstate_up "br$_v" || return 1
	done
}

# tc_in ARGS...: tc in the floor's namespace
tc_in() {
	/sbin/tc -n apt "$@"
}

tc_up() {
	bench_netns apt && gateway gt up0 10.3.0.2 10.3.0.1 apt || return 1
	tc_in qdisc add dev up0 clsact || return 1
	for _e in $BENCH_ENCAPS; do
		_v=$(vlan_of tc "$_e")
		client "$_v" "ap-t$_v" apt && gateway_dev tc "$_e" || return 1
		tc_in qdisc add dev "ap-t$_v" clsact || return 1
		# The metadata-mode device of the encapsulation, once.
		case $_e in
		vxlan) _md=vxm _port="dst_port 4789" ;;
		geneve) _md=gnm _port="dst_port 6081" ;;
		softgre) _md= ;;
		vlan) _md= ;;
		esac
		if [ -n "$_md" ] && ! ip -n apt link show "$_md" >/dev/null 2>&1; then
			case $_e in
			vxlan) ip -n apt link add vxm type vxlan external dstport 4789 ;;
			geneve) ip -n apt link add gnm type geneve external ;;
			esac && ip -n apt link set "$_md" up && tc_in qdisc add dev "$_md" clsact || return 1
		fi
		# shellcheck disable=SC2086 # _port: one word per argument
		case $_e in
		vlan)
			tc_in filter add dev "ap-t$_v" ingress protocol all flower \
				action vlan push id "$_v" pipe action mirred egress redirect dev up0 &&
				tc_in filter add dev up0 ingress protocol 802.1Q flower vlan_id "$_v" \
					action vlan pop pipe action mirred egress redirect dev "ap-t$_v"
			;;
		softgre)
			# A gretap device of the key and the remote, not a
			# metadata-mode one: that one's headroom is sized for any
			# link, so gre_fb_xmit expands the head of every frame, and
			# pktgen's frames are still shared when they get there
			# (pktgen holds a reference while veth's receive runs in its
			# bottom half): pskb_expand_head BUGs on them.
			ip -n apt link add "gr$_v" type gretap local 10.3.0.2 remote 10.3.0.1 key "$_v" &&
				ip -n apt link set "gr$_v" up && tc_in qdisc add dev "gr$_v" clsact &&
				tc_in filter add dev "ap-t$_v" ingress protocol all flower \
					action vlan push id "$_v" pipe action mirred egress redirect dev "gr$_v" &&
				tc_in filter add dev "gr$_v" ingress protocol all flower \
					action mirred egress redirect dev "ap-t$_v"
			;;
		*)
			tc_in filter add dev "ap-t$_v" ingress protocol all flower \
				action tunnel_key set src_ip 10.3.0.2 dst_ip 10.3.0.1 id "$_v" $_port nocsum pipe \
				action mirred egress redirect dev "$_md" &&
				tc_in filter add dev "$_md" ingress protocol all flower enc_key_id "$_v" \
					action tunnel_key unset pipe action mirred egress redirect dev "ap-t$_v"
			;;
		esac || return 1
	done
}

echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
check "bench: kel_vamo loaded, its uplink, gateway and clients, its tunnels by kelctl ($BENCH_ENCAPS)" kel_up
check "bench: the bridge's uplink, gateway and clients, a bridge per path" bridge_up
check "bench: the floor's namespace, uplink, gateway and clients, its tc filters" tc_up

# ---- Measuring ------------------------------------------------------------------

# path_of SETUP ENCAP DIRECTION: which namespace generates, on which device,
# and where the far end counts: "GEN_NS DEV COUNTER_FILE_BASE SUBTRACT_DROPS
# SRC_MAC DST_MAC SRC_IP DST_IP"
path_of() {
	_v=$(vlan_of "$1" "$2")
	# shellcheck disable=SC2046 # one word per field
	set -- "$3" "$(gw_of "$1" | cut -d' ' -f1)" $(inner "$_v")
	case $1 in
	encap) echo "c$_v eth0 /tmp/sys-$2/class/net/t$_v/statistics 1 $3 $4 $5 $6" ;;
	decap) echo "$2 t$_v /tmp/sys-c$_v/class/net/eth0/statistics 0 $4 $3 $6 $5" ;;
	esac
}

# received BASE SUBTRACT: frames the far end took in so far
received() {
	read -r _rx <"$1/rx_packets"
	_drop=0
	[ "$2" = 0 ] || read -r _drop <"$1/rx_dropped"
	echo $((_rx - _drop))
}

# generator SETUP ENCAP DIRECTION CPUS SIZE COUNT: the generating namespace's
# pktgen threads set up for the path (a gateway's namespace serves every
# path of its setup, so each measurement sets its own)
generator() {
	# shellcheck disable=SC2046 # one word per field
	set -- "$4" "$5" "$6" $(path_of "$1" "$2" "$3")
	bench_ns "$4" sh "$PG" devices "$5" "$1" "$8" "$9" "${10}" "${11}" &&
		bench_ns "$4" sh "$PG" size "$5" "$1" "$2" &&
		bench_ns "$4" sh "$PG" count "$5" "$1" "$3"
}

# frames_arrive SETUP ENCAP DIRECTION: 200 frames of 64 bytes from one thread
# all arrive (the warm-up: addresses learned, neighbours and routes cached)
frames_arrive() {
	generator "$1" "$2" "$3" 1 64 200 || return 1
	# shellcheck disable=SC2046 # one word per field
	set -- $(path_of "$1" "$2" "$3")
	_before=$(received "$3" "$4")
	bench_ns "$1" sh "$PG" start || return 1
	usleep 300000
	_got=$(($(received "$3" "$4") - _before))
	[ "$_got" = 200 ] || { echo "$_got of 200 frames arrived"; return 1; }
}

# run_pktgen GEN_NS FUNC ARGS...: FUNC runs while pktgen in GEN_NS sends,
# after a warm-up
run_pktgen() {
	_gen=$1
	shift
	bench_ns "$_gen" sh "$PG" start &
	_pg=$!
	usleep 300000
	"$@"
	_rc=$?
	bench_ns "$_gen" sh "$PG" stop
	wait "$_pg"
	return "$_rc"
}

# window BASE SUBTRACT SECONDS: prints "FRAMES SECONDS" received over about
# SECONDS (uptime has hundredths)
window() {
	read -r _t0 _ </proc/uptime
	_c0=$(received "$1" "$2")
	usleep $(($3 * 1000000))
	read -r _t1 _ </proc/uptime
	_c1=$(received "$1" "$2")
	echo "$((_c1 - _c0)) $(awk -v a="$_t0" -v b="$_t1" 'BEGIN { printf "%.2f", b - a }')"
}

# measure ROUND SETUP ENCAP DIRECTION SIZE CPUS: one round of one cell,
# appended to the results as "SETUP ENCAP DIRECTION SIZE CPUS ROUND PPS"
measure() {
	_round=$1 _setup=$2 _enc=$3 _dir=$4 _size=$5 _cpus=$6
	generator "$_setup" "$_enc" "$_dir" "$_cpus" "$_size" 0 || return 1
	# shellcheck disable=SC2046 # one word per field
	set -- $(path_of "$_setup" "$_enc" "$_dir")
	_all0=$(received "$3" "$4")
	run_pktgen "$1" window "$3" "$4" "$BENCH_SECONDS" >/tmp/window
	read -r _frames _secs </tmp/window
	_sent=$(bench_ns "$1" sh "$PG" sent "$2" "$_cpus")
	_all=$(($(received "$3" "$4") - _all0))
	_pps=$(awk -v f="$_frames" -v s="$_secs" 'BEGIN { printf "%d", (s > 0 ? f / s : 0) }')
	echo "$_setup $_enc $_dir $_size $_cpus $_round $_pps" >>"$RESULTS"
	echo "bench: round $_round $_setup $_enc $_dir ${_size}B cpus $_cpus: $_pps/s ($_frames in ${_secs}s; run: $_all of $_sent sent arrived)" >/dev/console
}

# The warm-up, from one thread: first what teaches the bridges the gateway's
# addresses (decapsulated frames), then kel_vamo's client addresses
# (encapsulated frames), then the rest.
for enc in $BENCH_ENCAPS; do
	for path in "bridge decap" "bridge encap" "kel encap" "kel decap" "tc encap" "tc decap"; do
		# shellcheck disable=SC2086 # two words
		set -- $path
		check "bench: $1 $enc $2: 200 frames from one thread arrive whole" frames_arrive "$1" "$enc" "$2"
	done
done
bridge_learned() {
	for _e in $BENCH_ENCAPS; do
		_v=$(vlan_of bridge "$_e")
		# shellcheck disable=SC2046 # one word per field
		set -- $(inner "$_v")
		_fdb=$(/sbin/bridge fdb show br "br$_v")
		echo "$_fdb" | grep -q "^$2 dev vx$_v master br$_v" || { echo "$_fdb"; return 1; }
	done
}
check "bench: the bridges learned the gateways' inner addresses" bridge_learned

bench_rounds() {
	_r=1
	while [ "$_r" -le "$BENCH_ROUNDS" ]; do
		# Rotate which setup goes first, so that a slow spell of the host
		# does not always fall on the same one.
		case $((_r % 3)) in
		1) _order="kel bridge tc" ;;
		2) _order="bridge tc kel" ;;
		0) _order="tc kel bridge" ;;
		esac
		for _cpus in $BENCH_CPU_COUNTS; do
			for _enc in $BENCH_ENCAPS; do
				for _size in $BENCH_SIZES; do
					for _dir in encap decap; do
						for _s in $_order; do
							measure "$_r" "$_s" "$_enc" "$_dir" "$_size" "$_cpus" || return 1
						done
					done
				done
			done
		done
		_r=$((_r + 1))
	done
}
check "bench: $BENCH_ROUNDS rounds of every cell, ${BENCH_SECONDS}s each" bench_rounds

# ---- The table ------------------------------------------------------------------
# Per cell and setup the median of the rounds and their spread (the range,
# highest less lowest, over the median); kel_vamo's median over the
# bridge's and over the floor's, and over its own at one CPU (the scaling);
# and the goals each misses.
awk -v gb="$BENCH_GOAL_BRIDGE" -v gf="$BENCH_GOAL_FLOOR" -v gs="$BENCH_GOAL_SCALING" \
	-v sizes="$BENCH_SIZES" -v cpus="$BENCH_CPU_COUNTS" -v encs="$BENCH_ENCAPS" '
	{ k = $1 " " $2 " " $3 " " $4 " " $5; v[k, ++n[k]] = $7 }
	function stats(k,   i, j, m, t, a) {
		m = n[k] + 0
		if (m == 0) { med = 0; spr = 0; return }
		for (i = 1; i <= m; i++) a[i] = v[k, i] + 0
		for (i = 2; i <= m; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
		med = m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
		spr = med > 0 ? 100 * (a[m] - a[1]) / med : 0
	}
	END {
		printf "table: %-7s %-5s %6s %4s %11s %5s %11s %5s %11s %5s %7s %7s %6s %s\n", "encap", "dir", "frame", "cpus",
			"kel_vamo/s", "+-%", "bridge/s", "+-%", "tc-floor/s", "+-%", "/bridge", "/floor", "x1cpu", "goals"
		ne = split(encs, en, " "); ns = split(sizes, sz, " "); nc = split(cpus, cp, " ")
		split("encap decap", dirs, " ")
		for (e = 1; e <= ne; e++) for (d = 1; d <= 2; d++) for (i = 1; i <= ns; i++) for (c = 1; c <= nc; c++) {
			cell = en[e] " " dirs[d] " " sz[i]
			stats("kel " cell " " cp[c]); km = med; ks = spr
			stats("bridge " cell " " cp[c]); bm = med; bs = spr
			stats("tc " cell " " cp[c]); tm = med; ts = spr
			stats("kel " cell " " cp[1]); k1 = med
			rb = bm > 0 ? km / bm : 0; rf = tm > 0 ? km / tm : 0; x1 = k1 > 0 ? km / k1 : 0
			miss = ""
			if (rb < gb) miss = miss " bridge"
			if (dirs[d] == "encap" && rf < gf) miss = miss " floor"
			if (cp[c] == cp[nc] && c > 1 && cp[c] >= 4 && x1 < gs) miss = miss " scaling"
			printf "table: %-7s %-5s %5sB %4s %11d %5.1f %11d %5.1f %11d %5.1f %6.2fx %6.2fx %5.2fx %s\n", en[e], dirs[d], sz[i], cp[c],
				km, ks, bm, bs, tm, ts, rb, rf, x1, (miss == "" ? "met" : "short:" miss)
		}
	}' "$RESULTS" >/tmp/table
cat /tmp/table >/dev/console

# ---- Profiles -------------------------------------------------------------------
# perf's profile (cpu-clock: TCG has no PMU) of the CPUs that send while a
# cell runs, per setup, for the cells below the goal over the bridge (or
# all): the share of
# each module, the symbols that cost most, and from where spin locks were
# waited for (contention between the CPUs). perf reads the kernel's text
# through /proc/kcore and so names no module; /proc/kallsyms tells which
# module a symbol is in (names left mangled, as kallsyms has them).
profile() { # SETUP ENCAP DIRECTION SIZE CPUS
	generator "$1" "$2" "$3" "$5" "$4" 0 || return 1
	# shellcheck disable=SC2046 # one word per field
	set -- "$1 $2" "$3" "$4" "$5" $(path_of "$1" "$2" "$3")
	run_pktgen "$5" /usr/bin/perf record -C "0-$(($4 - 1))" -g -N -B -q -e cpu-clock -F 999 -o /tmp/perf.data \
		-- sleep "$BENCH_SECONDS" >/tmp/perf.log 2>&1 || { cat /tmp/perf.log; return 1; }
	/usr/bin/perf report -i /tmp/perf.data --stdio --no-children -g none --no-demangle --sort sym --percent-limit 0 \
		>/tmp/perf.syms 2>/tmp/perf.log || { cat /tmp/perf.log; return 1; }
	awk -v title="$1 $2 ${3}B cpus $4" '
		NR == FNR { if ($4 ~ /^\[/) mod[$3] = substr($4, 2, length($4) - 2); next }
		$2 == "[k]" || $2 == "[.]" {
			p = $1 + 0
			m = $2 == "[.]" ? "user" : ($3 in mod) ? mod[$3] : "kernel"
			share[m] += p
			if (n < 30 && p >= 0.7) line[n++] = sprintf("%7.2f%%  %-9s %s", p, m, $3)
		}
		END {
			print "profile: ---- " title " ----"
			s = ""
			while (1) {
				best = ""
				for (m in share) if (best == "" || share[m] > share[best]) best = m
				if (best == "" || share[best] < 0.5) break
				s = s sprintf("%s%s %.1f%%", s == "" ? "" : ", ", best, share[best])
				delete share[best]
			}
			print "profile: by module: " s
			for (i = 0; i < n; i++) print "profile: " line[i]
		}' /proc/kallsyms /tmp/perf.syms >/dev/console
	# Samples in the slow path of a spin lock, by the lock function and its
	# two callers (perf script: a blank line, then the frames, innermost
	# first).
	/usr/bin/perf script -i /tmp/perf.data -F ip,sym 2>/dev/null | awk '
		function done() {
			if (n > 3 && st[0] ~ /spin_lock_slowpath/) c[st[1] " <- " st[2] " <- " st[3]]++
			if (n > 0) total++
			n = 0
		}
		/^ *$/ { done(); next }
		{ st[n++] = $2 }
		END {
			done()
			for (k in c) printf "profile: lock wait: %.2f%% under %s\n", 100 * c[k] / total, k
		}' |
		sort -t: -k3,3rn | head -n 5 >/dev/console
}
profiles() {
	[ "$BENCH_PROFILE" != none ] || return 0
	while read -r _t _enc _dir _frame _cpus _rest; do
		[ "$_enc" != encap ] || continue
		case $_rest in *short:*bridge*) _short=1 ;; *) _short=0 ;; esac
		[ "$BENCH_PROFILE" = all ] || [ "$_short" = 1 ] || continue
		for _s in $SETUPS; do
			profile "$_s" "$_enc" "$_dir" "${_frame%B}" "$_cpus" || return 1
		done
	done </tmp/table
}
check "bench: profiles ($BENCH_PROFILE)" profiles
