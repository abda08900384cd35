# The offload's lifecycle in a real kernel, against the simulated engine:
# kel_fakeppe.ko (the required entry points) and kel_fakeppe_opt.ko (the
# optional ones) load before kel_vamo, whose offload worker then builds the
# hardware instance of a VXLAN tunnel over gateway.sh's underlay once the
# agent (this script) has made its bridge and the engine knows the uplink's
# port; the instance survives a replacement with the worker paused inside
# the engine, the offload switch, every failing vendor step (each undone),
# and the tunnel's deletion; clients behind wlan devices of the VLAN go into
# the engine's FDB at their interface's virtual port (the interface joined
# to the bridge's VSI, the first client opening hardware forwarding), move,
# are forgotten, and an interface deleted under the live instance leaves
# nothing behind while the instance is rebuilt; both modules go in the
# orders they allow. The engine's debugfs files set it up, fail and pause
# its entry points, inject exceptions and read its state and its checks
# ("check": what it still holds and every rule of its contract that was
# broken). Runs with the module unloaded and leaves it so, the topology
# gone; skipped where the engine was not built for this kernel. (Sourced
# by /init; alone: tests/kernel/run --guest
# tests/kernel/guest/checks/97-offload.sh VARIANT.)

PPE=/sys/kernel/debug/kel_fakeppe
PPE_KO=/kel/kel_fakeppe.ko
PPE_OPT_KO=/kel/kel_fakeppe_opt.ko
PPE_PARAMS=/sys/module/kel_vamo/parameters
PPE_VLAN=30
PPE_BR=kelbr30
PPE_ALIAS=kel_vamo-ppe-vsi

# ppe_tunnel [VLAN]: "STATE REASON VP" of the tunnel of VLAN (default
# PPE_VLAN; kelctl tunnels' last columns)
ppe_tunnel() {
	"$KELCTL" tunnels | awk -v v="${1:-$PPE_VLAN}" '$1 == v { print $(NF - 2), $(NF - 1), $NF }'
}

# ppe_geneve_is qualifies|encap: a GENEVE tunnel of VLAN 40, added and
# deleted again, qualified for offload (pending, or already waiting for
# what it needs) or not (off for its encapsulation)
ppe_geneve_is() {
	"$KELCTL" add-tunnel vlan 40 type geneve remote "$GW_TUN" || return 1
	_t=$(ppe_tunnel 40)
	"$KELCTL" del-tunnel vlan 40 || return 1
	case $1:$_t in "qualifies:pending "* | "qualifies:wait "* | "encap:off encap "*) ;;
	*) echo "GENEVE tunnel: $_t"; return 1 ;;
	esac
}

# ppe_wait_tunnel STATE [REASON]: the tunnel gets there within 30 s (times
# KEL_SLOW); the worker retries every 3 s
ppe_wait_tunnel() {
	_n=0
	while :; do
		_t=$(ppe_tunnel)
		set -- "$1" "${2:-}" "${_t%% *}" "$(echo "$_t" | awk '{ print $2 }')"
		[ "$3" = "$1" ] && { [ -z "$2" ] || [ "$4" = "$2" ]; } && return 0
		[ "$_n" -lt $((300 * KEL_SLOW)) ] || { echo "tunnel: '$_t', want '$1 ${2:-*}'"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
}

ppe_vp() { ppe_tunnel | awk '{ print $3 }'; }

# ppe_active_vp: active, and on a virtual port (above 63)
ppe_active_vp() {
	ppe_wait_tunnel active || return 1
	_vp=$(ppe_vp)
	[ "$_vp" -gt 63 ] 2>/dev/null || { echo "VP '$_vp'"; return 1; }
}

# ppe_wait_param NAME VALUE: kel_vamo's parameter reads VALUE within 30 s
ppe_wait_param() {
	_n=0
	until [ "$(cat "$PPE_PARAMS/$1")" = "$2" ]; do
		[ "$_n" -lt $((300 * KEL_SLOW)) ] || { echo "$1 reads $(cat "$PPE_PARAMS/$1"), want $2"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
}

# ppe_state_has ERE / ppe_state_lacks ERE: a line of the engine's state
ppe_state_has() {
	grep -qE "$1" "$PPE/state" || { echo "no '$1' in: $(cat "$PPE/state")"; return 1; }
}
ppe_state_lacks() {
	! grep -E "$1" "$PPE/state"
}

# ppe_clean: the engine holds nothing and saw no broken rule
ppe_clean() {
	_c=$(cat "$PPE/check")
	[ -z "$_c" ] || { echo "$_c"; return 1; }
}

# ppe_no_violation: no broken rule, whatever the engine holds
ppe_no_violation() {
	! grep violation "$PPE/check"
}

# ppe_kelppe_count N: N "kelppe" devices
ppe_kelppe_count() {
	_k=$(ls /sys/class/net | grep -c '^kelppe')
	[ "$_k" = "$1" ] || { echo "$_k kelppe devices: $(ls /sys/class/net)"; return 1; }
}

# ppe_calls: the entry points called since the trace was cleared, one line
ppe_calls() { awk '{ print $1 }' "$PPE/trace" | tr '\n' ' '; }

# ppe_calls_have SEQUENCE: these calls, one after the other
ppe_calls_have() {
	case " $(ppe_calls)" in *" $1 "*) ;; *) echo "no '$1' in: $(ppe_calls)"; return 1 ;; esac
}

ppe_load() { insmod "$KEL_KO" "$@"; }

ppe_dmesg_has() {
	dmesg | grep -qF "$1" || { echo "no '$1' in dmesg"; return 1; }
}

ppe_status_has() { # TEXT: a line of /proc/net/kel_vamo has it
	grep -qF "$1" /proc/net/kel_vamo || { echo "no '$1' in: $(cat /proc/net/kel_vamo)"; return 1; }
}

ppe_rmmod_fails() { # MODULE: refused while in use
	! rmmod "$1" 2>/dev/null && [ -d "/sys/module/$1" ]
}

ppe_add_tunnel() { # REMOTE [MORE ARGUMENTS]
	_remote=$1
	shift
	"$KELCTL" add-tunnel vlan "$PPE_VLAN" type vxlan remote "$_remote" "$@"
}

# ppe_inject src|dest VP: an exception frame for VP (an ARP request from the
# gateway's side); fails when the engine refuses it
ppe_inject() {
	echo "$1 $2 ffffffffffff 02fe00000001 0806 0001080006040001 02fe00000001 0a1e0001 000000000000 0a1e000b" \
		>"$PPE/inject"
}

# ppe_delivered N: N exceptions delivered in all, none pending, within 5 s
ppe_delivered() {
	_n=0
	until grep -qx "exceptions delivered $1 pending 0" "$PPE/counters"; do
		[ "$_n" -lt $((50 * KEL_SLOW)) ] || { grep exceptions "$PPE/counters"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
}

# ppe_paused ENTRY: the worker waits inside ENTRY within 30 s
ppe_paused() {
	_n=0
	until [ "$(cat "$PPE/pause")" = "paused $1" ]; do
		[ "$_n" -lt $((300 * KEL_SLOW)) ] || { echo "pause reads '$(cat "$PPE/pause")'"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
}

# ppe_tunnel_name REMOTE: the engine's tunnel device encapsulating to REMOTE
ppe_tunnel_name() {
	awk -v r="$1" '$1 == "tunnel" { for (i = 1; i < NF; i++) if ($i == "remote" && $(i + 1) == r) print $2 }' "$PPE/state"
}

# ppe_fault_undone ENTRY UNDO: with ENTRY failing once, a re-add's bring-up
# fails there, goes off with a warning and undoes exactly UNDO (the calls
# after ENTRY, in order); nothing is left in the engine or as a device
ppe_fault_undone() {
	echo "$1 1" >"$PPE/faults" && echo clear >"$PPE/trace" || return 1
	_warns=$(dmesg | grep -cF "ppe bringup failed for vlan $PPE_VLAN")
	case $(ppe_tunnel) in
	off*) ppe_add_tunnel "$GW_TUN" ;;
	*) echo 1 >"$PPE_PARAMS/ppe_offload" ;;
	esac
	ppe_wait_tunnel off hw || return 1
	ppe_calls_have "$1 $2" || return 1
	[ "$(dmesg | grep -cF "ppe bringup failed for vlan $PPE_VLAN")" = $((_warns + 1)) ] || { echo "no warning"; return 1; }
	ppe_kelppe_count 0 && ppe_state_lacks '^tunnel' && ppe_state_has "^bridge $PPE_BR .* leased 0 " &&
		ppe_no_violation && [ -z "$(cat "$PPE/faults")" ]
}

# ---- Steps of more than one command, for check ----

ppe_late_engine() { insmod "$PPE_KO" && ppe_status_has "ppe: unavailable"; }
ppe_knob() { echo "$1" >"$PPE/knobs"; }
# The gateway's underlay address resolved (the bring-up looks its neighbour
# up and waits for it; it does not create one)
ppe_topology() {
	gateway_up && gateway_underlay_up && operstate_up gw0 gw && operstate_up eth0 &&
		/bin/ping -c 1 -W $((2 * KEL_SLOW)) "$GW_UNDERLAY" >/dev/null
}
ppe_client() {
	client_add c30 wlan0-v30 10.30.0.11 && gateway_link_add "$PPE_VLAN" vxlan 10.30.0.1 && operstate_up wlan0-v30
}
ppe_port() { # DEV NUM
	echo "$1 $2" >"$PPE/ports" && grep -qx "$1 $2" "$PPE/ports"
}
ppe_dev_up() { # DEV
	ip -o link show dev "$1" | grep -q "<.*,UP" || { ip -o link show dev "$1"; return 1; }
}
ppe_kelctl_status_has() {
	"$KELCTL" status | grep -qF "$1" || { echo "no '$1' in: $("$KELCTL" status)"; return 1; }
}
ppe_vlan_busy() { # 1|0: PPE_VLAN's bit in ppe_busy_vlans (a hex digit per four VLANs)
	_d=$(cut -c $((PPE_VLAN / 4 + 1)) "$PPE_PARAMS/ppe_busy_vlans")
	[ $(((0x$_d >> (PPE_VLAN % 4)) & 1)) = "$1" ] || { echo "VLAN $PPE_VLAN's digit is $_d"; return 1; }
}
ppe_exception() { # src|dest VP DELIVERED
	ppe_inject "$1" "$2" && ppe_delivered "$3"
}
ppe_exception_refused() { # VP DELIVERED
	! ppe_inject src "$1" 2>/dev/null && ppe_delivered "$2"
}
# ppe_vp_tx VP: the engine's transmit count of VP
ppe_vp_tx() { awk -v v="$1" '$1 == "vp" && $2 == v { print $4 }' "$PPE/counters"; }

# ppe_client_to_hw VP: the client's pings to its gateway go to the engine
# (ppe_vp_tx_to_vp, which only counts them here: no reply comes), counted
# by the engine and in kel_vamo's hardware submissions
ppe_client_to_hw() {
	_e=$(ppe_vp_tx "$1")
	_s=$(counters ppe_cpu_submit_pkts)
	in_ns c30 /bin/ping -c 2 -i 0.2 -W 1 10.30.0.1 >/dev/null 2>&1
	_e2=$(ppe_vp_tx "$1")
	_s2=$(counters ppe_cpu_submit_pkts)
	[ "$_e2" -ge $((_e + 2)) ] && [ "$_s2" -ge $((_s + 2)) ] ||
		{ echo "engine tx $_e -> $_e2, submitted $_s -> $_s2"; return 1; }
}

# ppe_exception_to_client VP DELIVERED: a source exception (a broadcast ARP
# request from the gateway's side) is delivered and reaches the client
ppe_exception_to_client() {
	_r=$(rx_packets eth0 c30)
	ppe_inject src "$1" && ppe_delivered "$2" || return 1
	_n=0
	until [ "$(rx_packets eth0 c30)" -gt "$_r" ]; do
		[ "$_n" -lt $((50 * KEL_SLOW)) ] || { echo "c30 received nothing (rx $_r)"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
}

ppe_pause() { # ENTRY SECONDS
	echo "$1 $2" >"$PPE/pause" && echo clear >"$PPE/trace"
}
ppe_resume() { echo resume >"$PPE/pause"; }
ppe_has_tunnel_to() { # REMOTE
	[ -n "$(ppe_tunnel_name "$1")" ] || { echo "no tunnel to $1 in: $(cat "$PPE/state")"; return 1; }
}
ppe_old_gone() { # REMOTE
	ppe_kelppe_count 1 && [ -z "$(ppe_tunnel_name "$1")" ] || { cat "$PPE/state"; return 1; }
}
ppe_unpublished() {
	_t=$(ppe_tunnel)
	[ "${_t%% *}" = pending ] && ! [ "$(ppe_vp)" -gt 63 ] 2>/dev/null || { echo "tunnel: $_t"; return 1; }
}
ppe_torn_down() { # DEV REMOTE: DEV's hardware tunnel (to REMOTE) was freed
	grep -qx "ppe_tun_free $1" "$PPE/trace" || { echo "no 'ppe_tun_free $1' in: $(cat "$PPE/trace")"; return 1; }
	[ -z "$(ppe_tunnel_name "$2")" ] && ppe_kelppe_count 1
}
ppe_offload() { # 0|1
	echo "$1" >"$PPE_PARAMS/ppe_offload"
}
ppe_unused() {
	_r=$(cat /sys/module/kel_vamo/refcnt)
	[ "$_r" = 0 ] || { echo "kel_vamo's reference count is $_r"; return 1; }
}
ppe_offload_on_again() {
	ppe_offload 1 && ppe_active_vp && ppe_kelppe_count 1
}
ppe_offload_off_clean() {
	ppe_offload 0 && ppe_wait_param ppe_instances 0 && ppe_kelppe_count 0 && ppe_clean
}
ppe_readd_active() { ppe_add_tunnel "$GW_TUN" && ppe_active_vp; }
ppe_deleted_clean() {
	ppe_state_lacks '^tunnel' && ppe_state_has "^bridge $PPE_BR .* leased 0 valid [01] fdb 0\$" && ppe_no_violation
}
ppe_off_drained() { ppe_offload 0 && ppe_wait_param ppe_instances 0; }
ppe_no_aging() { echo 0 >"$PPE_PARAMS/acl_aging"; }
ppe_gone() { # DEV
	[ ! -e "/sys/class/net/$1" ] || { echo "$1 still there"; return 1; }
}
ppe_opt_first() { ppe_rmmod_fails kel_fakeppe && rmmod kel_fakeppe_opt; }

# ---- Clients in hardware ----

# ppe_within SECONDS CMD...: CMD succeeds within SECONDS (times KEL_SLOW),
# tried every 0.1 s; its output of the last try when it never does
ppe_within() {
	_w_s=$1
	shift
	_w_n=0
	until _w_out=$("$@" 2>&1); do
		[ "$_w_n" -lt $((10 * _w_s * KEL_SLOW)) ] || { echo "after $((_w_s * KEL_SLOW)) s: $_w_out"; return 1; }
		usleep 100000
		_w_n=$((_w_n + 1))
	done
}

# ppe_mac_hw MAC DEV HW: kelctl macs lists MAC on DEV in PPE_VLAN with the
# hardware state HW (the last column)
ppe_mac_hw() {
	_h=$("$KELCTL" macs | awk -v m="$1" 'tolower($1) == m { print $2, $3, $NF }')
	[ "$_h" = "$2 $PPE_VLAN $3" ] || { echo "MAC $1: '$_h', want '$2 $PPE_VLAN $3'"; return 1; }
}

ppe_mac_gone() { # MAC: kelctl macs does not list it
	! "$KELCTL" macs | awk '{ print tolower($1) }' | grep -qx "$1" || { echo "$1 still in: $("$KELCTL" macs)"; return 1; }
}

# ppe_fdb MAC PORT: the bridge's FDB holds MAC once, at PORT, made under
# the lease
ppe_fdb() {
	_f=$(grep "^fdb $PPE_BR $1 " "$PPE/state")
	[ "$_f" = "fdb $PPE_BR $1 port $2 leased 1" ] || { echo "FDB entries of $1: '$_f', want port $2"; return 1; }
}

ppe_no_fdb() { # MAC: no FDB entry for it
	! grep "^fdb $PPE_BR $1 " "$PPE/state"
}

ppe_no_clients() { # kelctl macs lists no client of PPE_VLAN
	_c=$("$KELCTL" macs | awk -v v="$PPE_VLAN" '$3 == v')
	[ -z "$_c" ] || { echo "listed: $_c"; return 1; }
}

ppe_bridge_line() { grep "^bridge $PPE_BR " "$PPE/state"; }

# ppe_member DEV: the bridge's VSI has DEV as a member, held by the lease
ppe_member() {
	_b=$(ppe_bridge_line)
	echo "$_b" | grep -qE " joined=$1( |\$)" && echo "$_b" | grep -qE " held=$1( |\$)" ||
		{ echo "$1 not joined and held: $_b"; return 1; }
}

ppe_not_member() { # DEV: neither in the VSI nor held
	_b=$(ppe_bridge_line)
	! echo "$_b" | grep -qE "=$1( |\$)" || { echo "$1 still there: $_b"; return 1; }
}

# ppe_flood_cpu VP 1|0: the three flood sets (unknown unicast, unknown
# multicast, broadcast) of VP's VSI all hold the CPU port (bit 0), or none
ppe_flood_cpu() {
	_vsi=$(awk -v v="$1" '$1 == "vp" && $2 == v { print $NF }' "$PPE/state")
	_sets=$(awk -v v="$_vsi" '$1 == "vsi" && $2 == v { print $6, $8, $10 }' "$PPE/state")
	[ -n "$_sets" ] || { echo "no VSI '$_vsi' for vp $1: $(grep -E '^(vp|vsi) ' "$PPE/state" | tr '\n' ';')"; return 1; }
	for _set in $_sets; do
		[ $((_set & 1)) = "$2" ] || { echo "vp $1's VSI $_vsi: flood sets $_sets"; return 1; }
	done
}

ppe_decap_sc() { # VP SC: VP's tunnel's decap entry carries service code SC
	grep -qE "^decap [^ ]+ index [0-9]+ vp $1 service_code $2\$" "$PPE/state" ||
		{ echo "want vp $1 service_code $2: $(grep '^decap ' "$PPE/state" | tr '\n' ';')"; return 1; }
}

# ppe_learn NS MAC: NS's eth0 sends one broadcast frame from MAC (a
# broadcast: the client's VLAN floods it, nothing answers, and no upstream
# entry is made for it)
ppe_learn() {
	in_ns "$1" /usr/sbin/kelpacket udp eth0 "$2" ff:ff:ff:ff:ff:ff 10.30.0.250 10.30.0.255 9 1 good
}

# ppe_more_clients: c31 behind wlan1-v30 and c32 behind wlan2-v30, which
# kel_vamo hooks as they come
ppe_more_clients() {
	client_add c31 wlan1-v30 10.30.0.12 && client_add c32 wlan2-v30 10.30.0.13 &&
		operstate_up wlan1-v30 && operstate_up wlan2-v30 || return 1
	grep -qx "  wlan1-v30 (vlan $PPE_VLAN)" /proc/net/kel_vamo && grep -qx "  wlan2-v30 (vlan $PPE_VLAN)" /proc/net/kel_vamo ||
		{ echo "not hooked: $(cat /proc/net/kel_vamo)"; return 1; }
}

ppe_wlan_ports() { ppe_port wlan0-v30 100 && ppe_port wlan1-v30 101; }

ppe_enslaved() { # DEV PORT BRIDGE: DEV has an engine port and a master
	ip link add "$3" type bridge && ip link set dev "$1" master "$3" && ppe_port "$1" "$2"
}

ppe_forget_learn() { # NS MAC DEV: MAC forgotten, then sends from NS
	"$KELCTL" del-mac "$2" dev "$3" && ppe_mac_gone "$2" && ppe_learn "$1" "$2"
}

ppe_learn_both() { ppe_learn c31 "$1" && ppe_learn c32 "$2"; }

ppe_in_hw() { # MAC PORT DEV: in the FDB at PORT, DEV a member
	ppe_fdb "$1" "$2" && ppe_member "$3"
}

ppe_nothing_of() { # MAC DEV: neither an entry nor a membership
	ppe_no_fdb "$1" && ppe_not_member "$2"
}

ppe_forwarding_open() { # VP
	ppe_flood_cpu "$1" 1 && ppe_decap_sc "$1" 0
}

# ppe_rebuilt DEV: since the trace was cleared, DEV's hardware tunnel was
# freed and a new one allocated after it
ppe_rebuilt() {
	awk -v d="$1" '$1 == "ppe_tun_free" && $2 == d { freed = 1 } freed && $1 == "ppe_tun_alloc" { ok = 1 } END { exit !ok }' "$PPE/trace" ||
		{ echo "no ppe_tun_free $1 then ppe_tun_alloc in: $(ppe_calls)"; return 1; }
}

ppe_let_go() { # DEV: the lease let DEV go since the trace was cleared
	grep -q "^ppe_drv_br_fdb_owner_leave_v2 $1 " "$PPE/trace" ||
		{ echo "no ppe_drv_br_fdb_owner_leave_v2 $1 in: $(ppe_calls)"; return 1; }
}

ppe_clear_trace() { echo clear >"$PPE/trace"; }

ppe_bridge_again() {
	ip link add "$PPE_BR" type bridge && ip link set dev "$PPE_BR" alias "$PPE_ALIAS"
}

ppe_local_switch() { # on|off|default: the VLAN's tunnel's local switching
	ppe_add_tunnel "$GW_TUN" local-switch "$1"
}

# ppe_heard LINE: the offload monitor printed LINE (an extended regular
# expression, whole line) within 30 s (times KEL_SLOW)
PPE_MON=/tmp/ppe-monitor.txt
ppe_heard() {
	ppe_within 30 grep -qxE "$1" "$PPE_MON" || { echo "no /$1/ in: $(tail -n 8 "$PPE_MON" | tr '\n' '|')"; return 1; }
}

ppe_status_counts() { ppe_status_hw active "$1" && ppe_status_hw no-port "$2"; } # ACTIVE NO_PORT

# ppe_status_hw STATE N: the status text's hardware clients of PPE_VLAN
# count N in column STATE
ppe_status_hw() {
	_s=$(awk -v v="$PPE_VLAN" -v want="$1" '
		/^Hardware clients:/ { on = 1; next }
		on && $1 == "VLAN" { for (i = 1; i <= NF; i++) col[$i] = i; next }
		on && $1 == v { print $col[want]; exit }' /proc/net/kel_vamo)
	[ "$_s" = "$2" ] || { echo "$1 clients of vlan $PPE_VLAN: '$_s', want $2: $(sed -n '/^Hardware clients:/,$p' /proc/net/kel_vamo | tr '\n' '|')"; return 1; }
}

grep -q ' /sys/kernel/debug ' /proc/mounts || mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null
if [ ! -f "$PPE_KO" ] || [ ! -f "$PPE_OPT_KO" ]; then
	skip "offload against the simulated engine" "kel_fakeppe.ko not built for this kernel"
elif ! grep -q ' /sys/kernel/debug debugfs ' /proc/mounts; then
	skip "offload against the simulated engine" "no debugfs in this kernel, for the engine's control files"
else

	# ---- Bound once, at kel_vamo's load ----
	check "kel_vamo loaded before the engine" ppe_load
	check "... runs without offload" ppe_status_has "ppe: unavailable (vendor modules not loaded)"
	check "... and the engine loading later changes nothing" ppe_late_engine
	check "... so the engine unloads first" rmmod kel_fakeppe
	check "... then kel_vamo" rmmod kel_vamo

	# ---- Without the optional group: offload, but no GENEVE port ----
	check "the engine without its optional group" insmod "$PPE_KO"
	check "kel_vamo binds the required entry points" ppe_load ppe_offload=0
	check "... ready" ppe_dmesg_has "kel_vamo: ppe backend ready (offload disabled)"
	check "... a GENEVE tunnel does not qualify" ppe_geneve_is encap
	check "... unload" rmmod kel_vamo
	check "... the engine too" rmmod kel_fakeppe

	# ---- The engine first, then kel_vamo with offload on ----
	check "insmod kel_fakeppe.ko" insmod "$PPE_KO"
	check "... its control files in debugfs" ls "$PPE/state" "$PPE/check" "$PPE/inject" "$PPE/pause"
	# The platform's uplink service code has the bridging bypass bits set,
	# which offload clears and puts back.
	check "the platform's service code 12: bits 5 and 7" ppe_knob "sc12 0xa0"
	check "insmod kel_fakeppe_opt.ko" insmod "$PPE_OPT_KO"
	check "kel_vamo with ppe_offload=1" ppe_load ppe_offload=1
	check "... binds the engine" ppe_dmesg_has "kel_vamo: ppe backend ready (offload enabled)"
	check "... which counts the service code as an instance" ppe_wait_param ppe_instances 1
	check "... having cleared the uplink's bypass bits" ppe_state_has '^service_code 12 bypass_bitmap_1 0x0 platform 0xa0$'
	check "the engine cannot go while bound" ppe_rmmod_fails kel_fakeppe
	check "... nor its optional group" ppe_rmmod_fails kel_fakeppe_opt
	check "kel_vamo cannot go while offload holds the service code" ppe_rmmod_fails kel_vamo
	check "with the optional group a GENEVE tunnel qualifies" ppe_geneve_is qualifies

	# ---- A tunnel qualifies, and waits for what it needs ----
	check "gateway and underlay" ppe_topology
	check "kelctl set-eth eth0" "$KELCTL" set-eth eth0
	check "client c30 and the gateway's vxlan link" ppe_client
	check "add-tunnel vlan $PPE_VLAN vxlan" ppe_add_tunnel "$GW_TUN"
	check "... waits for its bridge" ppe_wait_tunnel wait no-bridge
	check "$PPE_BR without the alias" ip link add "$PPE_BR" type bridge
	check "... is not taken" ppe_wait_tunnel wait foreign-bridge
	check "... with the alias" ip link set dev "$PPE_BR" alias "$PPE_ALIAS"
	check "... then, with no engine port for the uplink, goes off" ppe_wait_tunnel off no-port
	check "... with a warning" ppe_dmesg_has "kel_vamo: ppe bringup failed for vlan $PPE_VLAN"
	check "the engine's port map: eth0 is port 1" ppe_port eth0 1
	check "a re-add retries" ppe_add_tunnel "$GW_TUN"

	# ---- Up ----
	check "the tunnel goes active on a virtual port above 63" ppe_active_vp
	vp=$(ppe_vp)
	check "... on one kelppe device, up" ppe_kelppe_count 1
	check "... kelppe0 up" ppe_dev_up kelppe0
	check "... the engine's tunnel: VXLAN, encap and decap on, to the gateway over port 1" \
		ppe_state_has "^tunnel kelppe0 type 2 vp $vp configured 1 encap 1 decap 1 .* callbacks 1 remote $GW_TUN xmit_port 1 "
	check "... the bridge leased, the tunnel in its VSI" \
		ppe_state_has "^bridge $PPE_BR vsi [0-9]+ leased 1 valid 1 fdb 0 joined=kelppe0\$"
	check "... the virtual port in exception mode 1" ppe_state_has "^vp $vp tunnel .* xcpn 1 "
	check "... built in the vendor's order" ppe_calls_have "ppe_tun_alloc ppe_drv_port_num_from_dev ppe_drv_port_xcpn_mode_set ppe_tun_mtu_set ppe_tun_configure ppe_tun_activate ppe_tun_decap_enable nss_ppe_bridge_mgr_join_bridge"
	check "... kel_vamo counts two instances" ppe_wait_param ppe_instances 2
	check "... kelctl status agrees" ppe_kelctl_status_has "ppe_offload Y, ppe_instances 2"
	check "... and its VLAN is busy" ppe_vlan_busy 1
	check "client frames go to the engine's virtual port, counted" ppe_client_to_hw "$vp"
	check "a source exception reaches the client" ppe_exception_to_client "$vp" 1
	check "a destination exception within the gate is taken (and dropped)" ppe_exception dest "$vp" 2
	check "an exception for a port with no tunnel is refused" ppe_exception_refused 99 2
	check "no broken rule so far" ppe_no_violation

	# ---- Replaced while the worker stands inside ppe_tun_activate ----
	check "pause armed on ppe_tun_activate" ppe_pause ppe_tun_activate 120
	check "replacement to the second gateway address" ppe_add_tunnel "$GW_TUN2"
	check "... the worker pauses in its bring-up" ppe_paused ppe_tun_activate
	check "... built for the second address" ppe_has_tunnel_to "$GW_TUN2"
	check "... the old instance is gone" ppe_old_gone "$GW_TUN"
	check "... nothing published meanwhile" ppe_unpublished
	paused_dev=$(ppe_tunnel_name "$GW_TUN2")
	check "replaced again, back to the first address" ppe_add_tunnel "$GW_TUN"
	check "resume" ppe_resume
	check "the current tunnel goes active" ppe_active_vp
	vp=$(ppe_vp)
	check "... encapsulating to the first address" \
		ppe_state_has "^tunnel [^ ]+ type 2 vp $vp configured 1 encap 1 .* remote $GW_TUN "
	check "... the paused instance never published: torn down, freed" ppe_torn_down "$paused_dev" "$GW_TUN2"
	check "no broken rule through the replacements" ppe_no_violation

	# ---- The offload switch ----
	check "ppe_offload=0" ppe_offload 0
	check "... the tunnel goes back to software" ppe_wait_tunnel pending disabled
	check "... every instance ends" ppe_wait_param ppe_instances 0
	check "... no kelppe device" ppe_kelppe_count 0
	check "... the VLAN free" ppe_vlan_busy 0
	check "... the service code as the platform set it" ppe_state_has '^service_code 12 bypass_bitmap_1 0xa0 platform 0xa0$'
	check "... and the engine empty" ppe_clean
	check "... so kel_vamo could go now" ppe_unused
	check "ppe_offload=1: a new instance" ppe_offload_on_again
	check "ppe_offload=0 again: the engine empty" ppe_offload_off_clean

	# ---- Failing steps, each undone: the first bring-up comes with the
	# offload switched on, the later ones with a re-add (which retries a
	# tunnel that went off) ----
	while read -r entry undo; do
		check "$entry fails: bring-up undone ($undo)" ppe_fault_undone "$entry" "$undo"
	done <<'CASES'
ppe_tun_alloc ppe_drv_br_fdb_owner_put_v1
ppe_drv_port_xcpn_mode_set ppe_tun_free ppe_drv_br_fdb_owner_put_v1
ppe_tun_configure ppe_tun_free ppe_drv_br_fdb_owner_put_v1
ppe_tun_activate ppe_tun_deconfigure ppe_tun_free ppe_drv_br_fdb_owner_put_v1
ppe_tun_decap_enable ppe_tun_deactivate ppe_tun_deconfigure ppe_tun_free ppe_drv_br_fdb_owner_put_v1
nss_ppe_bridge_mgr_join_bridge ppe_tun_decap_disable ppe_tun_deactivate ppe_tun_deconfigure ppe_tun_free ppe_drv_br_fdb_owner_put_v1
CASES
	check "a re-add with nothing failing: in hardware again" ppe_readd_active

	# ---- Clients behind wlan devices of the VLAN: c30 on wlan0-v30, which
	# has no engine port yet, c31 and c32 on new ones. They send single
	# frames (kelpacket), so the table changes only when a check says so;
	# the MAC timeout is long meanwhile, so nothing ages on a slow guest ----
	check "clients: MAC timeout 3600 s meanwhile" "$KELCTL" set-timeout 3600
	# Started here, not inside a check: a check reads its command's output
	# to the end, which a monitor never gives.
	: >"$PPE_MON"
	"$KELCTL" monitor </dev/null >"$PPE_MON" 2>&1 &
	ppe_mon_pid=$!
	vp=$(ppe_vp)
	mac30=$(mac_of eth0 c30)
	check "c30 sends" ppe_learn c30 "$mac30"
	check "... is refused without an engine port for wlan0-v30: no-port" ppe_within 30 ppe_mac_hw "$mac30" wlan0-v30 no-port
	check "... and nothing of it is in the engine" ppe_nothing_of "$mac30" wlan0-v30
	check "... so forwarding stays closed: no CPU in the tunnel VSI's flood sets" ppe_flood_cpu "$vp" 0
	check "... and the decap entry keeps its exception service code" ppe_decap_sc "$vp" 23
	check "clients c31 behind wlan1-v30 and c32 behind wlan2-v30, hooked" ppe_more_clients
	check "the engine's ports: wlan0-v30 100, wlan1-v30 101 (wlan2-v30 none)" ppe_wlan_ports
	mac31=$(mac_of eth0 c31)
	mac32=$(mac_of eth0 c32)
	check "c31 and c32 send" ppe_learn_both "$mac31" "$mac32"
	check "c31 goes into hardware: active" ppe_within 30 ppe_mac_hw "$mac31" wlan1-v30 active
	check "... in the FDB at wlan1-v30's port, which is in the VSI, joined and held" ppe_in_hw "$mac31" 101 wlan1-v30
	check "... which opened hardware forwarding: the CPU floods, decap SC 0" ppe_within 10 ppe_forwarding_open "$vp"
	check "... kelctl monitor announced its hardware state" ppe_heard "hw-state $mac31 dev wlan1-v30 vlan $PPE_VLAN active"
	check "c32, on an interface without a port: no-port" ppe_within 30 ppe_mac_hw "$mac32" wlan2-v30 no-port
	check "... announced by kelctl monitor" ppe_heard "hw-state $mac32 dev wlan2-v30 vlan $PPE_VLAN no-port"
	check "... the status text counts one client active, two without a port" ppe_status_counts 1 2
	check "... nothing of it in the engine" ppe_nothing_of "$mac32" wlan2-v30
	check "wlan2-v30 gets port 102 but is a port of the Linux bridge brx" ppe_enslaved wlan2-v30 102 brx
	check "c32 forgotten and sending again" ppe_forget_learn c32 "$mac32" wlan2-v30
	check "... bridged elsewhere: bridged" ppe_within 30 ppe_mac_hw "$mac32" wlan2-v30 bridged
	check "... nothing of it in the engine" ppe_nothing_of "$mac32" wlan2-v30
	check "no broken rule with clients in hardware" ppe_no_violation

	# ---- c31 moves to wlan0-v30 (c30, refused before, waits there for
	# the VLAN's next offer), is deleted, comes back ----
	check "c31's MAC sends from wlan0-v30" ppe_learn c30 "$mac31"
	check "... moves there, active" ppe_within 30 ppe_mac_hw "$mac31" wlan0-v30 active
	check "... its one FDB entry now at wlan0-v30's port, wlan0-v30 joined and held" \
		ppe_within 30 ppe_in_hw "$mac31" 100 wlan0-v30
	check "del-mac: c31 forgotten" "$KELCTL" del-mac "$mac31" dev wlan0-v30
	check "... no longer listed" ppe_mac_gone "$mac31"
	check "... its FDB entry removed" ppe_within 30 ppe_no_fdb "$mac31"
	check "c31 sends from wlan1-v30 again" ppe_learn c31 "$mac31"
	check "... active there" ppe_within 30 ppe_mac_hw "$mac31" wlan1-v30 active
	check "... in the FDB at wlan1-v30's port" ppe_fdb "$mac31" 101
	check "no broken rule through the move" ppe_no_violation

	# ---- wlan1-v30 deleted under the live instance: the instance goes
	# stale and is rebuilt, and nothing of the interface stays ----
	old=$(ppe_tunnel_name "$GW_TUN")
	check "trace cleared" ppe_clear_trace
	check "wlan1-v30 deleted under the live instance, at once" deletes_at_once wlan1-v30
	check "... the instance torn down and built again" ppe_within 60 ppe_rebuilt "$old"
	check "... active again" ppe_active_vp
	vp=$(ppe_vp)
	check "... the old lease let wlan1-v30 go" ppe_let_go wlan1-v30
	check "... c31 forgotten with its interface" ppe_mac_gone "$mac31"
	check "... neither its entry nor wlan1-v30 in the engine" ppe_nothing_of "$mac31" wlan1-v30
	check "... c30, offered to the new instance, in hardware" ppe_within 30 ppe_mac_hw "$mac30" wlan0-v30 active
	check "... in the FDB at its port, wlan0-v30 joined again" ppe_in_hw "$mac30" 100 wlan0-v30
	check "... the new decap entry's service code cleared by that first client" ppe_within 10 ppe_forwarding_open "$vp"
	check "... c32, offered too, still bridged" ppe_within 30 ppe_mac_hw "$mac32" wlan2-v30 bridged
	check "... kelctl monitor followed the instance: stale, then active on the new VP" \
		ppe_heard "offload vlan $PPE_VLAN stale"
	check "... active with vp $vp" ppe_heard "offload vlan $PPE_VLAN active vp $vp"
	check "no broken rule through the rebuild" ppe_no_violation

	# ---- Local switching off on the VLAN: its clients stay out of the
	# FDB (the software path serves them), and come back with it on ----
	check "local switching off on VLAN $PPE_VLAN's tunnel, otherwise unchanged" ppe_local_switch off
	check "... c30 isolated" ppe_within 30 ppe_mac_hw "$mac30" wlan0-v30 isolated
	check "... its FDB entry removed" ppe_within 30 ppe_no_fdb "$mac30"
	check "... by the reconcile, which says so" \
		ppe_dmesg_has "kel_vamo: ppe: reconciled stray fdb $mac30 out of vlan $PPE_VLAN"
	check "local switching back to the default (on)" ppe_local_switch default
	check "... c30 active again, at its port" ppe_within 30 ppe_mac_hw "$mac30" wlan0-v30 active
	check "... in the FDB" ppe_within 30 ppe_fdb "$mac30" 100
	check "no broken rule through the switch" ppe_no_violation

	# ---- The agent deletes the VLAN's bridge under the live instance: the
	# instance gives it back (its entries, members and lease) so that it can
	# go, waits for a bridge, and is built on the one the agent makes next ----
	old=$(ppe_tunnel_name "$GW_TUN")
	check "trace cleared" ppe_clear_trace
	check "$PPE_BR deleted under the live instance, at once" deletes_at_once "$PPE_BR"
	check "... the instance torn down, the lease put" ppe_within 30 grep -q "^ppe_drv_br_fdb_owner_put_v1 " "$PPE/trace"
	check "... the tunnel waits for its bridge" ppe_wait_tunnel wait no-bridge
	check "... nothing of $PPE_BR left in the engine" ppe_state_lacks "^(bridge|fdb) $PPE_BR "
	check "... no broken rule" ppe_no_violation
	check "the agent makes $PPE_BR again, with the alias" ppe_bridge_again
	check "... in hardware again" ppe_active_vp
	check "... c30 back in the FDB at its port, wlan0-v30 joined" ppe_within 30 ppe_in_hw "$mac30" 100 wlan0-v30
	check "no broken rule through the bridge's return" ppe_no_violation

	# ---- flush-macs ----
	check "flush-macs" "$KELCTL" flush-macs
	check "... c30's FDB entry removed" ppe_within 30 ppe_no_fdb "$mac30"
	check "... no client of VLAN $PPE_VLAN listed" ppe_no_clients
	check "MAC timeout 300 s again" "$KELCTL" set-timeout 300
	kill "$ppe_mon_pid" 2>/dev/null
	wait "$ppe_mon_pid" 2>/dev/null
	check "... the monitor lost nothing" sh -c "! grep -qE '^(lost|overrun)' '$PPE_MON'"

	# ---- The tunnel deleted ----
	check "del-tunnel vlan $PPE_VLAN" "$KELCTL" del-tunnel vlan "$PPE_VLAN"
	check "... its instance ends: only the service code's is left" ppe_wait_param ppe_instances 1
	check "... no kelppe device" ppe_kelppe_count 0
	check "... no tunnel, lease or entry in the engine, no broken rule" ppe_deleted_clean

	# ---- Unloading: offload off, instances 0, aging off, then the modules ----
	check "ppe_offload=0, ppe_instances reaches 0" ppe_off_drained
	check "acl_aging=0" ppe_no_aging
	check "rmmod kel_vamo" rmmod kel_vamo
	check "... its bridge reaped" ppe_gone "$PPE_BR"
	check "... the engine left clean" ppe_clean
	check "the engine's optional group goes before the engine" ppe_opt_first
	check "rmmod kel_fakeppe" rmmod kel_fakeppe
	check "... unloaded" ppe_dmesg_has "kel_fakeppe: unloaded"
	check "no device waited for" no_waiting_for_references
	for dev in eth0 wlan0-v30 wlan2-v30 brx; do
		check "$dev deletes at once" deletes_at_once "$dev"
	done
	for ns in gw c30 c31 c32; do
		check "namespace $ns deletes" ip netns del "$ns"
	done
fi
