# Random allocation failures in softirq: flood pings over the VLAN path
# (tagged and untagged) and through a VXLAN, a GENEVE and a SoftGRE tunnel,
# requests through the client hook, replies through the uplink hook, while
# failslab and fail_page_alloc fail a share of every atomic allocation in
# the system for a while. No report (the checkers and the dmesg scan at the
# end), every frame the module counted as sent arrived from a client once,
# and once injection stops every flow gets replies again. (Sourced by /init
# after 20-control.sh, on its topology.)

SOFTIRQ_FLOWS="c10a 10.10.0.1 wlan0-v10
c0 10.0.0.1 wlan2
c30 10.30.0.1 wlan0-v30
c40 10.40.0.1 wlan0-v40
c50 10.50.0.1 wlan0-v50"
# Percent of atomic allocations that fail, and for how long (seconds; the
# host may ask for longer: kel.faults_seconds).
SOFTIRQ_PERCENT=10
SOFTIRQ_SECONDS=$(cmdline_value kel.faults_seconds 30)

# inject PERCENT: failslab and fail_page_alloc fail PERCENT of the
# allocations that cannot sleep, of any task or none (softirq); each may
# fail INJECT_TIMES of them, so that what is left says how many failed
INJECT_TIMES=100000000
inject() {
	for _a in failslab fail_page_alloc; do
		echo Y >"$DEBUGFS/$_a/ignore-gfp-wait" && echo N >"$DEBUGFS/$_a/task-filter" &&
			echo "$INJECT_TIMES" >"$DEBUGFS/$_a/times" && echo "$1" >"$DEBUGFS/$_a/probability" || return 1
	done
}

inject_stop() {
	echo 0 >"$DEBUGFS/failslab/probability" && echo 0 >"$DEBUGFS/fail_page_alloc/probability"
}

# injected: how many allocations failslab and fail_page_alloc failed (on
# the console); some did
injected() {
	_s=$((INJECT_TIMES - $(cat "$DEBUGFS/failslab/times")))
	_p=$((INJECT_TIMES - $(cat "$DEBUGFS/fail_page_alloc/times")))
	echo "  failslab failed $_s allocations, fail_page_alloc $_p" >/dev/console
	[ $((_s + _p)) -gt 0 ] || { echo "no allocation failed"; return 1; }
}

# the frames the clients sent into the access point, and what the module
# counted as sent on
softirq_counts() {
	_in=0
	while read -r _ns _addr _ap; do
		_in=$((_in + $(rx_packets "$_ap")))
	done <<FLOWS
$SOFTIRQ_FLOWS
FLOWS
	echo "$_in $(counters vlan_pkts tunnel_tx_pkts)"
}

softirq_flows() {
	while read -r _ns _addr _ap; do
		flood_start "$_ns" "$_addr"
	done <<FLOWS
$SOFTIRQ_FLOWS
FLOWS
}

# all_flowing: every flow gets 20 more replies within 5 s (times KEL_SLOW);
# the module's view goes to the console if one does not
all_flowing() {
	_bad=0
	while read -r _ns _addr _ap; do
		replies_grow "$_ns" 20 5 || _bad=1
	done <<FLOWS
$SOFTIRQ_FLOWS
FLOWS
	[ "$_bad" = 0 ] && return 0
	{ "$KELCTL" status; "$KELCTL" tunnels; cat /proc/net/kel_vamo; } >/dev/console 2>&1
	return 1
}

# counted_once BEFORE AFTER: the module counted no more frames as sent than
# the clients sent it
counted_once() {
	read -r _din _dvlan _dtun <<EOF
$(deltas "$1" "$2")
EOF
	echo "  clients sent $_din frames, the module counted $_dvlan on VLANs and $_dtun through tunnels" >/dev/console
	[ "$_din" -gt 0 ] && [ $((_dvlan + _dtun)) -le "$_din" ] && [ $((_dvlan + _dtun)) -gt 0 ] ||
		{ echo "clients sent $_din, the module counted $_dvlan on VLANs and $_dtun through tunnels"; return 1; }
}

check "tunnel clients up (vxlan, geneve, softgre)" tunnel_clients_up
softirq_flows
check "frames flow before injection" all_flowing
_before=$(softirq_counts)
check "injecting failures into ${SOFTIRQ_PERCENT}% of atomic allocations" inject "$SOFTIRQ_PERCENT"
sleep "$SOFTIRQ_SECONDS"
check "injection stopped" inject_stop
check "... after failing some allocations" injected
check "frames flow again once it stops" all_flowing
check "the floods end" floods_stop
sleep 1
check "every frame counted as sent came from a client once" counted_once "$_before" "$(softirq_counts)"
check "the kernel had nothing to complain about" faults_dmesg_clean
