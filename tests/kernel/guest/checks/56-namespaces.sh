# Devices of other network namespaces, moves between namespaces and renames
# under the loaded module, with 50-traffic.sh's configuration in place
# (VLAN 10 has a tunnel): a wireless-named device made in another namespace,
# by root or by an unprivileged user in a user namespace of its own, is never
# hooked, and frames it receives with a real client's source address leave
# that client's entry where it is; a device moved out is unhooked, one moved
# in is hooked; a rename is a removal and a registration under the new name;
# set-eth refuses a hooked wireless interface. The topology is as
# 50-traffic.sh left it afterwards. (Sourced by /init after 55-events.sh,
# whose helpers it uses.)

# hook_lines NAME: how many hooks the status text lists for NAME
hook_lines() {
	grep -c "^  $1 (vlan" /proc/net/kel_vamo
}

# hooks_as_before: as many interfaces hooked as when this file began
hooked_count() {
	"$KELCTL" status | sed -n 's/^hooked: *\([0-9]*\) interfaces$/\1/p'
}
hooks_as_before() {
	[ "$(hooked_count)" = "$HOOKED_BEFORE" ] ||
		{ echo "$(hooked_count) hooked, $HOOKED_BEFORE before: $(grep '(vlan' /proc/net/kel_vamo | tr '\n' ' ')"; return 1; }
}

# rename DEV NEW: DEV down and renamed NEW
rename() {
	ip link set "$1" down && ip link set "$1" name "$2"
}

# spoof NS DEV PEER MAC: in NS, DEV's veth peer PEER takes the address MAC and
# sends ARP requests to VLAN 10's gateway, which DEV receives
spoof() {
	ip -n "$1" link set "$3" address "$4" && ip -n "$1" addr add 10.10.0.99/24 dev "$3" &&
		ip -n "$1" link set "$2" up && ip -n "$1" link set "$3" up && operstate_up "$3" "$1" || return 1
	in_ns "$1" /bin/ping -c 2 -i 0.2 -W "$KEL_SLOW" 10.10.0.1 >/dev/null 2>&1
	[ "$(rx_packets "$2" "$1")" -gt 0 ] || { echo "$2 in $1 received nothing"; return 1; }
}

HOOKED_BEFORE=$(hooked_count)
TUNNELS_BEFORE=$("$KELCTL" status | sed -n 's/^tunnels: *//p')
C10A_MAC=$(mac_of eth0 c10a)
C10B_MAC=$(mac_of eth0 c10b)
check "the real clients are learned on their interfaces" pings c10a 10.10.0.1
check "... both" pings c10b 10.10.0.1

# ---- Root makes a device in another namespace --------------------------------------

# evil_dev: a namespace of root's with wlan5-v10 in it
evil_dev() {
	ns_add evil && ip -n evil link add wlan5-v10 type veth peer name x5
}

check "root makes wlan5-v10 in another namespace" evil_dev
check "... it is not announced" dmesg_count "kel_vamo: wlan interface wlan5-v10" 0
check "... nor hooked" proc_lacks /proc/net/kel_vamo "  wlan5-v10 "
check "it receives frames from c10b's address" spoof evil wlan5-v10 x5 "$C10B_MAC"
check "... c10b stays on wlan1-v10" kelctl_has "^$C10B_MAC +wlan1-v10 +10 " macs
check "... no more interfaces are hooked" hooks_as_before

# ---- An unprivileged user makes one in its own user and network namespace ---------
# uid 1000 runs unshare -rn: root of a user namespace of its own, with a
# network namespace it owns, where it may make any device. It keeps the
# namespace (a sleep) while the checks look at it from here.

# userns_start: uid 1000's namespaces, started in the background from this
# shell (a check runs in a subshell). The namespaces' process writes its pid
# to $USERNS_DIR/pid; "ended" says the user's command is over.
USERNS_DIR=/tmp/userns
userns_start() {
	grep -q '^kel:' /etc/passwd 2>/dev/null || {
		[ -f /etc/passwd ] || echo 'root:x:0:0:root:/:/bin/sh' >/etc/passwd
		[ -f /etc/group ] || echo 'root:x:0:' >/etc/group
		echo 'kel:x:1000:1000:kel:/tmp:/bin/sh' >>/etc/passwd
		echo 'kel:x:1000:' >>/etc/group
	}
	mkdir -p "$USERNS_DIR" && chown 1000:1000 "$USERNS_DIR"
	cat >"$USERNS_DIR/run.sh" <<EOF
echo \$\$ >$USERNS_DIR/pid
/bin/busybox id -u >$USERNS_DIR/inner-uid
/sbin/ip link add wlan1-v10 type veth peer name x1 &&
	/sbin/ip link set x1 address $C10A_MAC && /sbin/ip addr add 10.10.0.99/24 dev x1 &&
	/sbin/ip link set wlan1-v10 up && /sbin/ip link set x1 up || exit 1
n=0
until /sbin/ip -o link show dev x1 | /bin/busybox grep -q ' state UP '; do
	[ \$n -lt $((50 * KEL_SLOW)) ] || exit 1
	/bin/busybox usleep 100000
	n=\$((n + 1))
done
/bin/ping -c 2 -i 0.2 -W $KEL_SLOW 10.10.0.1 >/dev/null 2>&1
/bin/busybox awk '\$1 == "wlan1-v10:" { print \$3 }' /proc/net/dev >$USERNS_DIR/rx.tmp &&
	/bin/busybox mv $USERNS_DIR/rx.tmp $USERNS_DIR/rx
exec /bin/busybox sleep 600
EOF
	su -s /bin/sh kel -c "/bin/busybox unshare -rn /bin/sh $USERNS_DIR/run.sh; echo \$? >$USERNS_DIR/ended" \
		>"$USERNS_DIR/out" 2>&1 &
	USERNS_SU=$!
}

# userns_ready: its wlan1-v10 exists and has received the frames sent to it
userns_ready() {
	_n=0
	until [ -s "$USERNS_DIR/rx" ]; do
		[ ! -e "$USERNS_DIR/ended" ] || { echo "it ended: $(cat "$USERNS_DIR/out")"; return 1; }
		[ "$_n" -lt $((100 * KEL_SLOW)) ] || { echo "not ready after $((10 * KEL_SLOW)) s"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
}

# userns_is_unprivileged: the user namespace's root is uid 1000 outside
userns_is_unprivileged() {
	USERNS_PID=$(cat "$USERNS_DIR/pid")
	[ "$(cat "$USERNS_DIR/inner-uid")" = 0 ] || { echo "uid inside: $(cat "$USERNS_DIR/inner-uid")"; return 1; }
	[ "$(stat -c %u /proc/"$USERNS_PID")" = 1000 ] || { echo "not uid 1000 outside"; return 1; }
	grep -qE '^ +0 +1000 +1$' /proc/"$USERNS_PID"/uid_map ||
		{ echo "uid_map: $(cat /proc/"$USERNS_PID"/uid_map)"; return 1; }
}

BEFORE=$(dmesg | grep -cF "kel_vamo: wlan interface wlan1-v10 registered")
if [ ! -e /proc/self/ns/user ]; then
	skip "an unprivileged user namespace" "this kernel has no user namespaces"
elif [ "$(cat /proc/sys/kernel/unprivileged_userns_clone 2>/dev/null || echo 1)" != 1 ]; then
	skip "an unprivileged user namespace" "kernel.unprivileged_userns_clone is off"
else
	userns_start
	check "uid 1000 makes wlan1-v10 in a namespace of its own, with c10a's address behind it" userns_ready
	check "... as root of an unprivileged user namespace" userns_is_unprivileged
	check "... its wlan1-v10 received the frames" test "$(cat "$USERNS_DIR/rx")" -gt 0
	check "... it is not announced" dmesg_count "kel_vamo: wlan interface wlan1-v10 registered" "$BEFORE"
	check "... only the real wlan1-v10 is hooked" test "$(hook_lines wlan1-v10)" = 1
	check "... c10a stays on wlan0-v10" kelctl_has "^$C10A_MAC +wlan0-v10 +10 " macs
	check "... and reaches the gateway" pings c10a 10.10.0.1
	# Its namespaces go with their last process.
	[ ! -s "$USERNS_DIR/pid" ] || kill "$(cat "$USERNS_DIR/pid")"
	_n=0
	while [ ! -e "$USERNS_DIR/ended" ] && [ "$_n" -lt $((50 * KEL_SLOW)) ]; do
		usleep 100000
		_n=$((_n + 1))
	done
	wait "$USERNS_SU"
	check "... nothing was hooked" hooks_as_before
fi

# ---- Moves between namespaces -------------------------------------------------------

check "wlan8-v10 appears here, its peer in the other namespace" ip link add wlan8-v10 type veth peer name x8 netns evil
check "... and is hooked" dmesg_count "kel_vamo: ingress hook registered on wlan8-v10 (vlan 10, mtu 1500)" 1
check "wlan8-v10 moves to the other namespace" ip link set wlan8-v10 netns evil
check "... it is unhooked" dmesg_has "kel_vamo: ingress hook removed from wlan8-v10"
check "... and no longer listed" proc_lacks /proc/net/kel_vamo "  wlan8-v10 "
check "... nor announced there" dmesg_count "kel_vamo: wlan interface wlan8-v10 registered" 1
check "wlan8-v10 moves back" ip -n evil link set wlan8-v10 netns 1
check "... and is hooked again" dmesg_count "kel_vamo: ingress hook registered on wlan8-v10 (vlan 10, mtu 1500)" 2
check "... and listed" proc_has_line /proc/net/kel_vamo "  wlan8-v10 (vlan 10)"
check "wlan8-v10 deletes at once" deletes_at_once wlan8-v10
check "the other namespace deletes" ip netns del evil

# ---- Renames --------------------------------------------------------------------------
# A device is renamed while it is down (the kernel refuses otherwise).

check "eth7 appears, not wireless" ip link add eth7 type veth peer name eth7p
check "eth7 renamed to wlan7-v10" rename eth7 wlan7-v10
check "... is hooked" dmesg_has "kel_vamo: ingress hook registered on wlan7-v10 (vlan 10, mtu 1500)"
check "... and listed" proc_has_line /proc/net/kel_vamo "  wlan7-v10 (vlan 10)"
check "wlan7-v10 deletes at once" deletes_at_once wlan7-v10

check "kelctl add-tunnel vlan 40 type vlan" "$KELCTL" add-tunnel vlan 40 type vlan
check "a client interface of VLAN 40 appears" new_client c40 wlan3-v40 10.40.0.15
C40_MAC=$(mac_of eth0 c40)
# learned_c40: c40 sends (an ARP request: VLAN 40 has no gateway) and is learned
learned_c40() {
	in_ns c40 /bin/ping -c 1 -W "$KEL_SLOW" 10.40.0.1 >/dev/null 2>&1
	kelctl_has "^$C40_MAC +wlan3-v40 +40 " macs
}

check "... its client is learned" learned_c40
check "wlan3-v40 renamed to eth3" rename wlan3-v40 eth3
check "... is unhooked" dmesg_has "kel_vamo: ingress hook removed from eth3"
check "... not listed under the new name" proc_lacks /proc/net/kel_vamo "  eth3 "
check "... nor the old" proc_lacks /proc/net/kel_vamo "  wlan3-v40 "
check "... its client is forgotten" kelctl_lacks "^$C40_MAC " macs
check "kelctl del-tunnel vlan 40" "$KELCTL" del-tunnel vlan 40
check "... leaves the hooks as they were" hooks_as_before
check "... and the tunnels" kelctl_has "^tunnels: +$TUNNELS_BEFORE\$" status
check "eth3 deletes at once" deletes_at_once eth3
check "namespace c40 deletes" ip netns del c40

# ---- set-eth -----------------------------------------------------------------------------

# refused CMD...: CMD fails
refused() {
	! "$@" >/dev/null 2>&1 || { echo "$* succeeded"; return 1; }
}

check "kelctl set-eth refuses the hooked wlan0-v10" refused "$KELCTL" set-eth wlan0-v10
check "... and says why" dmesg_has "kel_vamo: cannot set-eth on hooked wlan interface wlan0-v10"
check "... the uplink is still eth0" kelctl_has '^uplink: +eth0$' status
check "... and wlan0-v10 carries one hook" test "$(hook_lines wlan0-v10)" = 1
check "... its client reaches the gateway" pings c10a 10.10.0.1
check "no wait for device references" no_waiting_for_references
