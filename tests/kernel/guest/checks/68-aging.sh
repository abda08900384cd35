# MAC aging on the real kernel: with a short timeout, a client that keeps
# sending stays in the table and one that went quiet goes at the next pass.
# Passes run every 60 s; writing N to acl_aging runs one at once, which keeps
# this short. Without the vendor engine nothing is probed, so the probe
# counters stay 0. (Sourced by /init after 50-traffic.sh, whose topology and
# helpers it uses; the later checks find the timeout and acl_aging restored.)

# c10a pings its gateway twice a second from here on; c10b stays quiet.
# nsenter itself, not in_ns: $! must be the ping (nsenter execs it), or the
# kill below leaves it sending into the later checks.
nsenter --net=/run/netns/c10a /bin/ping -q -i 0.5 10.10.0.1 >/dev/null 2>&1 &
AGING_PINGER=$!
AGING_QUIET=$(mac_of eth0 c10b)
AGING_BUSY=$(mac_of eth0 c10a)

# aging_pass: one pass now
aging_pass() {
	echo N >"$KEL_PARAMS/acl_aging"
}

# mac_gone_within SECONDS MAC: MAC leaves kelctl macs within SECONDS
mac_gone_within() {
	_end=$(($(date +%s) + $1))
	while "$KELCTL" macs | grep -q "^$2 "; do
		[ "$(date +%s)" -lt "$_end" ] || { echo "still listed: $("$KELCTL" macs | grep "^$2 ")"; return 1; }
		sleep 0.2
	done
}

check "kelctl set-timeout 3" "$KELCTL" set-timeout 3
check "kelctl status: timeout 3 s" kelctl_has '^MAC table: +[0-9]+ entries, timeout 3 s$' status
check "both clients of VLAN 10 are listed" kelctl_has "^$AGING_QUIET +wlan1-v10 " macs
sleep 4
check "acl_aging N runs a pass" aging_pass
check "the quiet client is gone after its timeout" mac_gone_within $((2 * KEL_SLOW)) "$AGING_QUIET"
check "the client that keeps sending stays, seen within the last seconds" \
	kelctl_has "^$AGING_BUSY +wlan0-v10 +10 +[0-2]s +none$" macs
sleep 4
check "a second pass" aging_pass
sleep 1
check "the client that keeps sending is still there" kelctl_has "^$AGING_BUSY +wlan0-v10 " macs
check "the other VLANs' quiet clients went too" kelctl_has '^MAC table: +1 entries, timeout 3 s$' status
for counter in acl_active acl_positive acl_idle acl_errors; do
	check "no probe without the vendor engine: $counter 0" param_reads "$counter" 0
done

kill "$AGING_PINGER"
wait "$AGING_PINGER" 2>/dev/null
check "acl_aging back to Y" param_write acl_aging Y ok Y
check "kelctl set-timeout 300" "$KELCTL" set-timeout 300
check "a quiet client comes back with its next frame" pings c10b 10.10.0.1
check "kelctl macs: c10b learned again" kelctl_has "^$AGING_QUIET +wlan1-v10 +10 " macs
