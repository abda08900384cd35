# kelctl monitor following a client that moves, with 50-traffic.sh's
# configuration in place (VLAN 10 has a tunnel, eth0 the uplink): an
# unprivileged monitor printing text and one as root printing JSON lines
# both see the client's interfaces hooked, the client learned on one, moved
# to the other, and everything unhooked and deleted as it goes. The
# topology is as 50-traffic.sh left it afterwards. (Sourced by /init after
# 55-events.sh, whose helpers it uses.)

MON_TEXT=/tmp/monitor.txt
MON_JSON=/tmp/monitor.json

# monitors_joined N: N NETLINK_GENERIC sockets are members of some group
# (/proc/net/netlink: protocol 16, the groups' first word not zero)
monitors_joined() {
	[ "$(awk '$2 == 16 && $4 != "00000000"' /proc/net/netlink | wc -l)" -ge "$1" ]
}

# heard FILE LINE: FILE gets LINE (an extended regular expression, whole
# line) within a few seconds
heard() {
	wait_for 10 grep -qxE "$2" "$1" || { echo "no /$2/ in $1: $(tail -n 5 "$1" | tr '\n' '|')"; return 1; }
}

# roaming_client_up: namespace c10m with two links to the access point,
# eth0 to wlan5-v10 and eth1 to wlan6-v10, sharing one MAC; only eth0 up
roaming_client_up() {
	new_client c10m wlan5-v10 10.10.0.15 || return 1
	ip link add wlan6-v10 type veth peer name eth1 netns c10m && no_ipv6 wlan6-v10 &&
		ip -n c10m link set eth1 address "$(mac_of eth0 c10m)" && ip link set wlan6-v10 up
}

# roam: the client's address moves from eth0 to eth1
roam() {
	ip -n c10m link set eth0 down && ip -n c10m addr del 10.10.0.15/24 dev eth0 &&
		ip -n c10m addr add 10.10.0.15/24 dev eth1 && ip -n c10m link set eth1 up && operstate_up eth1 c10m &&
		operstate_up wlan6-v10
}

# monitor_alive PID: the monitor is still running (it ends only when stopped)
monitor_alive() {
	kill -0 "$1" 2>/dev/null || { echo "monitor $1 ended: $(cat "$MON_TEXT")"; return 1; }
}

# monitors_gone: neither monitor runs any more
monitors_gone() {
	! kill -0 "$MON_TEXT_PID" 2>/dev/null && ! kill -0 "$MON_JSON_PID" 2>/dev/null
}

# Started here, not inside a check: a check's output is read to its end,
# which a monitor would never give.
: >"$MON_TEXT"
: >"$MON_JSON"
MON_JOINED=$(($(awk '$2 == 16 && $4 != "00000000"' /proc/net/netlink | wc -l) + 2))
as_user "exec $KELCTL monitor" </dev/null >"$MON_TEXT" 2>&1 &
MON_TEXT_PID=$!
"$KELCTL" -j monitor </dev/null >"$MON_JSON" 2>&1 &
MON_JSON_PID=$!
check "kelctl monitor runs unprivileged, and kelctl -j monitor as root" wait_for 10 monitors_joined "$MON_JOINED"
check "a client with two links to VLAN 10" roaming_client_up
check "... the monitor shows the first link hooked" heard "$MON_TEXT" "hooked wlan5-v10 vlan 10"
check "... and the second" heard "$MON_TEXT" "hooked wlan6-v10 vlan 10"
C10M_MAC=$(mac_of eth0 c10m)
check "the client reaches the gateway over wlan5-v10" pings c10m 10.10.0.1
check "... the monitor shows it learned there" heard "$MON_TEXT" "learned $C10M_MAC dev wlan5-v10 vlan 10"
check "the client moves to its other link" roam
check "... and reaches the gateway over wlan6-v10" pings c10m 10.10.0.1
check "... the monitor shows the move" heard "$MON_TEXT" "moved $C10M_MAC dev wlan6-v10 vlan 10 from wlan5-v10"
check "... kelctl macs agrees" kelctl_has "^$C10M_MAC +wlan6-v10 +10 " macs
check "... the JSON monitor shows it too" heard "$MON_JSON" \
	"\\{\"dev\":\"wlan6-v10\",\"event\":\"moved\",\"from\":\"wlan5-v10\",\"from_vlan\":10,\"mac\":\"$C10M_MAC\",\"port\":false,\"vlan\":10\\}"
check "the client's namespace deletes, its links with it" ip netns del c10m
check "... the monitor shows the links unhooked" heard "$MON_TEXT" "unhooked wlan6-v10 vlan 10"
check "... and the client deleted with its link" heard "$MON_TEXT" "deleted $C10M_MAC dev wlan6-v10 vlan 10"
check "... nothing was lost" sh -c "! grep -qE '^(lost|overrun)' '$MON_TEXT' '$MON_JSON'"
check "the monitors are still running" monitor_alive "$MON_TEXT_PID"
check "... both" monitor_alive "$MON_JSON_PID"
kill "$MON_TEXT_PID" "$MON_JSON_PID" 2>/dev/null
wait "$MON_TEXT_PID" "$MON_JSON_PID" 2>/dev/null
check "they stop when told" wait_for 5 monitors_gone
