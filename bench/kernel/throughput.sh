# Packet rates through the access point, kel_vamo against Linux's bridge with
# a vxlan device, in one guest and one run (bench/kernel-throughput boots it;
# sourced by /init after 00-guest.sh).
#
# Two copies of one topology, side by side; only the access point's part
# differs. Each has a client namespace, a gateway namespace whose Linux vxlan
# device vx0 ends the tunnel, and its own uplink here:
#
#   kel:    ck eth0 -- wlan0-v10 [kel_vamo, VXLAN VNI 10]  eth0 10.1.0.2 -- gw0 10.1.0.1 gk, vx0
#   bridge: cb eth0 -- ap-b0 [br0: ap-b0 + vxlan20, VNI 20] eth1 10.2.0.2 -- gw0 10.2.0.1 gb, vx0
#
# The kernel's pktgen makes UDP frames of one size: in the client namespace
# on eth0 (encapsulation: the AP tunnels them to the gateway), or in the
# gateway namespace on vx0 (decapsulation: the gateway's vxlan device
# tunnels them to the AP, which delivers them to the client), from one
# pktgen thread on CPU 0 or one on every CPU. What counts is what arrives at
# the far end: frames the gateway's vx0 took in (rx_packets less rx_dropped),
# or frames the client's eth0 took in. The inner frames carry MAC addresses
# the far end does not own, so its stack drops them at once (PACKET_OTHERHOST)
# and the cost measured is the access point's; the AP learns the client's
# address from its frames, and the bridge the gateway's from the
# decapsulated ones.
#
# Settings come from /kel/bench.conf (bench/kernel-throughput writes it):
# BENCH_ROUNDS, BENCH_SECONDS, BENCH_SIZES, BENCH_PROFILE (none, short: the
# cells below their goal, or all), BENCH_GOAL_ENCAP, BENCH_GOAL_DECAP.
# Every round is printed as a "bench:" line; the table ("table:" lines) holds
# the best round of each cell; "profile:" lines hold perf's profiles.

# shellcheck disable=SC1091
. /kel/bench.conf
KELCTL=/usr/sbin/kelctl
BENCH_CPUS=$(nproc)
PG=/tmp/pg.sh
RESULTS=/tmp/bench.results
: >"$RESULTS"

# inner SETUP: what SETUP's inner frames carry, "CLIENT_MAC GATEWAY_MAC
# CLIENT_IP GATEWAY_IP" (MAC addresses that neither end owns)
inner() {
	case $1 in
	kel) echo "02:00:00:00:10:0b 02:00:00:00:10:01 10.10.0.11 10.10.0.1" ;;
	bridge) echo "02:00:00:00:20:0b 02:00:00:00:20:01 10.20.0.11 10.20.0.1" ;;
	esac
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

# ---- The two topologies -----------------------------------------------------------

# bench_netns NS: a namespace without IPv6 and with its own sysfs at
# /tmp/sys-NS, so that its counters are read without entering it
bench_netns() {
	ip netns add "$1" &&
		bench_ns "$1" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 &&
			echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6' &&
		mkdir -p "/tmp/sys-$1" && bench_ns "$1" mount -t sysfs sysfs "/tmp/sys-$1"
}

# gateway NS UPLINK AP_ADDR GW_ADDR VNI: UPLINK here, a veth pair to gw0 in
# NS, and there the vxlan device vx0 of VNI to AP_ADDR; neighbours pinned
gateway() {
	bench_netns "$1" &&
		ip link add "$2" type veth peer name gw0 netns "$1" &&
		ip addr add "$3/24" dev "$2" && ip link set "$2" up &&
		ip -n "$1" addr add "$4/24" dev gw0 && ip -n "$1" link set gw0 up &&
		ip -n "$1" link add vx0 type vxlan id "$5" local "$4" remote "$3" dstport 4789 dev gw0 &&
		ip -n "$1" link set vx0 up || return 1
	operstate_up "$2" && operstate_up gw0 "$1" || return 1
	ip neigh replace "$4" lladdr "$(bench_mac gw0 "$1")" dev "$2" nud permanent &&
		ip -n "$1" neigh replace "$3" lladdr "$(bench_mac "$2")" dev gw0 nud permanent
}

# client NS APDEV: APDEV here, a veth pair to eth0 in NS
client() {
	bench_netns "$1" && ip link add "$2" type veth peer name eth0 netns "$1" &&
		ip link set "$2" up && ip -n "$1" link set eth0 up &&
		operstate_up "$2" && operstate_up eth0 "$1"
}

# bench_mac DEV [NS]
bench_mac() {
	ip ${2:+-n "$2"} -o link show dev "$1" | sed -n 's/.*link\/ether \([0-9a-f:]*\) .*/\1/p'
}

kel_up() {
	insmod "$KEL_KO" && client ck wlan0-v10 && gateway gk eth0 10.1.0.2 10.1.0.1 10 || return 1
	"$KELCTL" set-eth eth0 && "$KELCTL" add-tunnel vlan 10 type vxlan remote 10.1.0.1 &&
		"$KELCTL" set-timeout 3600 || return 1
	grep -q '^  wlan0-v10 (vlan 10)$' /proc/net/kel_vamo || { cat /proc/net/kel_vamo; return 1; }
}

# The bridge forgets nothing during the run (ageing in hundredths of a
# second), like kel_vamo with its timeout above.
bridge_up() {
	client cb ap-b0 && gateway gb eth1 10.2.0.2 10.2.0.1 20 || return 1
	ip link add vxlan20 type vxlan id 20 local 10.2.0.2 remote 10.2.0.1 dstport 4789 dev eth1 &&
		ip link add br0 type bridge ageing_time 360000 &&
		ip link set ap-b0 master br0 && ip link set vxlan20 master br0 &&
		ip link set vxlan20 up && ip link set br0 up && operstate_up br0
}

echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
check "bench: kel_vamo loaded, its client, uplink and gateway, a VXLAN tunnel by kelctl" kel_up
check "bench: the bridge's client, uplink and gateway, br0 with ap-b0 and vxlan20" bridge_up

# ---- Measuring ------------------------------------------------------------------

# Which namespace generates, on which device, and where the far end counts,
# for SETUP and DIRECTION: "GEN_NS DEV COUNTER_FILE_BASE SUBTRACT_DROPS"
path_of() {
	case $1-$2 in
	kel-encap) echo "ck eth0 /tmp/sys-gk/class/net/vx0/statistics 1" ;;
	bridge-encap) echo "cb eth0 /tmp/sys-gb/class/net/vx0/statistics 1" ;;
	kel-decap) echo "gk vx0 /tmp/sys-ck/class/net/eth0/statistics 0" ;;
	bridge-decap) echo "gb vx0 /tmp/sys-cb/class/net/eth0/statistics 0" ;;
	esac
}

# received BASE SUBTRACT: frames the far end took in so far
received() {
	read -r _rx <"$1/rx_packets"
	_drop=0
	[ "$2" = 0 ] || read -r _drop <"$1/rx_dropped"
	echo $((_rx - _drop))
}

# generators CPUS: every generator's pktgen threads set up for CPUS CPUs
generators() {
	for _s in kel bridge; do
		# shellcheck disable=SC2046 # one word per field
		set -- "$1" $(inner "$_s") $(path_of "$_s" encap) $(path_of "$_s" decap)
		# $2-$5 the inner addresses; $6, $7 encapsulation's generator; $10,
		# $11 decapsulation's
		bench_ns "$6" sh "$PG" devices "$7" "$1" "$2" "$3" "$4" "$5" &&
			bench_ns "${10}" sh "$PG" devices "${11}" "$1" "$3" "$2" "$5" "$4" || return 1
	done
}

# frames_arrive SETUP DIRECTION: 200 frames of 64 bytes from one thread all
# arrive (the warm-up: addresses learned, neighbours and routes cached)
frames_arrive() {
	# shellcheck disable=SC2046 # one word per field
	set -- $(path_of "$1" "$2")
	bench_ns "$1" sh "$PG" size "$2" 1 64 && bench_ns "$1" sh "$PG" count "$2" 1 200 || return 1
	_before=$(received "$3" "$4")
	bench_ns "$1" sh "$PG" start || return 1
	usleep 300000
	_got=$(($(received "$3" "$4") - _before))
	bench_ns "$1" sh "$PG" count "$2" 1 0 || return 1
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

# measure ROUND SETUP DIRECTION SIZE CPUS: one round of one cell, appended
# to the results as "SETUP DIRECTION SIZE CPUS ROUND PPS"
measure() {
	_round=$1 _setup=$2 _dir=$3 _size=$4 _cpus=$5
	# shellcheck disable=SC2046 # one word per field
	set -- $(path_of "$_setup" "$_dir")
	bench_ns "$1" sh "$PG" size "$2" "$_cpus" "$_size" || return 1
	_all0=$(received "$3" "$4")
	run_pktgen "$1" window "$3" "$4" "$BENCH_SECONDS" >/tmp/window
	read -r _frames _secs </tmp/window
	_sent=$(bench_ns "$1" sh "$PG" sent "$2" "$_cpus")
	_all=$(($(received "$3" "$4") - _all0))
	_pps=$(awk -v f="$_frames" -v s="$_secs" 'BEGIN { printf "%d", (s > 0 ? f / s : 0) }')
	echo "$_setup $_dir $_size $_cpus $_round $_pps" >>"$RESULTS"
	echo "bench: round $_round $_setup $_dir ${_size}B cpus $_cpus: $_pps/s ($_frames in ${_secs}s; run: $_all of $_sent sent arrived)" >/dev/console
}

# The warm-up, from one thread: first what teaches the bridge the gateway's
# address (decapsulated frames), then the rest.
check "bench: pktgen threads on CPU 0" generators 1
for cell in "bridge decap" "bridge encap" "kel encap" "kel decap"; do
	# shellcheck disable=SC2086 # two words
	check "bench: $cell: 200 frames from one thread arrive whole" frames_arrive $cell
done
bridge_learned() {
	# shellcheck disable=SC2046 # one word per field
	set -- $(inner bridge)
	_fdb=$(/sbin/bridge fdb show br br0)
	echo "$_fdb" | grep -q "^$2 dev vxlan20 master br0" || { echo "$_fdb"; return 1; }
}
check "bench: the bridge learned the gateway's inner address" bridge_learned

bench_rounds() {
	_r=1
	while [ "$_r" -le "$BENCH_ROUNDS" ]; do
		# Alternate which setup goes first, so that a slow spell of the
		# host does not always fall on the same one.
		if [ $((_r % 2)) = 1 ]; then _order="kel bridge"; else _order="bridge kel"; fi
		for _cpus in 1 "$BENCH_CPUS"; do
			generators "$_cpus" || return 1
			for _size in $BENCH_SIZES; do
				for _dir in encap decap; do
					for _s in $_order; do
						measure "$_r" "$_s" "$_dir" "$_size" "$_cpus" || return 1
					done
				done
			done
			[ "$BENCH_CPUS" != 1 ] || break
		done
		_r=$((_r + 1))
	done
}
check "bench: $BENCH_ROUNDS rounds of every cell, ${BENCH_SECONDS}s each" bench_rounds

# ---- The table ------------------------------------------------------------------
# Best round per cell; the ratio kel_vamo / bridge against the direction's
# goal.
awk -v ge="$BENCH_GOAL_ENCAP" -v gd="$BENCH_GOAL_DECAP" -v sizes="$BENCH_SIZES" -v ncpu="$BENCH_CPUS" '
	{ k = $1 " " $2 " " $3 " " $4; if (!(k in best) || $6 > best[k]) best[k] = $6 }
	END {
		printf "table: %-6s %6s %5s %12s %14s %7s %s\n", "dir", "frame", "cpus", "kel_vamo/s", "bridge+vxlan/s", "ratio", "goal"
		ns = split(sizes, sz, " ")
		nc = split(ncpu == 1 ? "1" : "1 " ncpu, cp, " ")
		split("encap decap", dirs, " ")
		for (d = 1; d <= 2; d++) for (i = 1; i <= ns; i++) for (c = 1; c <= nc; c++) {
			cell = dirs[d] " " sz[i] " " cp[c]
			kv = best["kel " cell] + 0; bv = best["bridge " cell] + 0
			r = bv > 0 ? kv / bv : 0
			g = dirs[d] == "encap" ? ge : gd
			printf "table: %-6s %5sB %5s %12d %14d %6.2fx %s %s\n", dirs[d], sz[i], cp[c], kv, bv, r, g, (r >= g ? "met" : "short")
		}
	}' "$RESULTS" >/tmp/table
cat /tmp/table >/dev/console

# ---- Profiles -------------------------------------------------------------------
# perf's profile (cpu-clock: TCG has no PMU) of the CPUs that send while a
# cell runs, per setup, for the cells that fell short (or all): the share of
# each module, the symbols that cost most, and from where spin locks were
# waited for (contention between the CPUs). perf reads the kernel's text
# through /proc/kcore and so names no module; /proc/kallsyms tells which
# module a symbol is in (names left mangled, as kallsyms has them).
profile() { # SETUP DIRECTION SIZE CPUS
	# shellcheck disable=SC2046 # one word per field
	set -- "$@" $(path_of "$1" "$2")
	bench_ns "$5" sh "$PG" size "$6" "$4" "$3" || return 1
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
	_cur=
	while read -r _t _dir _frame _cpus _kv _bv _ratio _goal _verdict; do
		[ "$_dir" != dir ] || continue
		[ "$BENCH_PROFILE" = all ] || [ "$_verdict" = short ] || continue
		if [ "$_cpus" != "$_cur" ]; then
			generators "$_cpus" || return 1
			_cur=$_cpus
		fi
		for _s in kel bridge; do
			profile "$_s" "$_dir" "${_frame%B}" "$_cpus" || return 1
		done
	done </tmp/table
}
check "bench: profiles ($BENCH_PROFILE)" profiles
