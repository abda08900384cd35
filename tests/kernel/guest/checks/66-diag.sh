# The diagnostic veth pair of VLAN 10 (kelctl create-diag, destroy-diag),
# which the module makes by running /sbin/ip through the user-mode helper, on
# 50-traffic.sh's topology with its configuration still in place: the uplink
# eth0 and VLAN 10's 802.1Q tunnel to the gateway's gw0.10. A process in the
# namespace diag uses the peer end as a client of VLAN 10. (Sourced by /init
# after 50-traffic.sh, whose helpers it uses.)
#
#   diag kel-ns-v10 10.10.0.50 -- kel-v10 -- kel_vamo -- eth0 -- gw0.10 10.10.0.1

# The module runs whatever is at /sbin/ip: it must be iproute2's, not a link
# to busybox's applet (the init links those into /bin).
iproute2_ip() {
	[ -f /sbin/ip ] && [ ! -L /sbin/ip ] || { echo "/sbin/ip: $(ls -l /sbin/ip 2>&1)"; return 1; }
	/sbin/ip -V 2>&1 | grep -q iproute2 || { echo "/sbin/ip -V: $(/sbin/ip -V 2>&1)"; return 1; }
}
check "/sbin/ip, which the module runs, is iproute2's" iproute2_ip

# diag_mac VLAN: the peer's address: the prefix 02:6b:76, then the uplink's
# fourth to sixth bytes, the VLAN's high byte XORed into the fifth and its
# low byte into the sixth
diag_mac() {
	# shellcheck disable=SC2046 # one word per byte
	set -- "$1" $(mac_of eth0 | tr ':' ' ')
	printf '02:6b:76:%s:%02x:%02x\n' "$5" $((0x$6 ^ ($1 >> 8))) $((0x$7 ^ ($1 & 255)))
}

# link_flags DEV [NS]: DEV's flags as ip shows them, comma-separated
link_flags() {
	ip ${2:+-n "$2"} -o link show dev "$1" | sed -n 's/^[0-9]*: [^:]*: <\([^>]*\)>.*/\1/p'
}

# diag_pair_made: both ends have MTU 1400, the host end is up, the peer is
# down and has the address derived from the uplink's
diag_pair_made() {
	_bad=
	for _d in kel-v10 kel-ns-v10; do
		_mtu=$(cat "/sys/class/net/$_d/mtu" 2>&1)
		[ "$_mtu" = 1400 ] || _bad="$_bad $_d: MTU '$_mtu';"
	done
	case ",$(link_flags kel-v10)," in *,UP,*) ;; *) _bad="$_bad kel-v10: <$(link_flags kel-v10)>;" ;; esac
	case ",$(link_flags kel-ns-v10)," in *,UP,*) _bad="$_bad kel-ns-v10: <$(link_flags kel-ns-v10)>;" ;; esac
	_want=$(diag_mac 10)
	_have=$(mac_of kel-ns-v10)
	[ "$_have" = "$_want" ] || _bad="$_bad kel-ns-v10: address $_have, want $_want;"
	[ -z "$_bad" ] || { echo "$_bad"; return 1; }
}

# hooks_are N: kelctl status counts N hooked interfaces
hooks_are() {
	kelctl_has "^hooked: +$1 interfaces$" status
}

# diag_client_up: kel-ns-v10 in the namespace diag with an address of VLAN
# 10's subnet, up
diag_client_up() {
	ns_add diag && ip link set kel-ns-v10 netns diag &&
		ip -n diag addr add 10.10.0.50/24 dev kel-ns-v10 && ip -n diag link set kel-ns-v10 up || return 1
	operstate_up kel-ns-v10 diag && operstate_up kel-v10
}

# pair_gone: neither end exists any more, here or in the namespace diag
pair_gone() {
	[ ! -e /sys/class/net/kel-v10 ] || { echo "kel-v10 is still there"; return 1; }
	! ip -n diag link show kel-ns-v10 >/dev/null 2>&1 || { echo "kel-ns-v10 is still in diag"; return 1; }
}

HOOKS=$(counters hooks | tr -d ' ')
check "kelctl create-diag vlan 10" "$KELCTL" create-diag vlan 10
check "kel-v10 and kel-ns-v10: MTU 1400, kel-v10 up, kel-ns-v10 down with the address from the uplink's" \
	diag_pair_made
check "the kernel logged the pair" dmesg_has "kel_vamo: diag veth created: kel-v10 + kel-ns-v10 (vlan 10, mtu 1400)"
check "... and the peer's address" dmesg_has "kel_vamo: kel-ns-v10 assigned $(diag_mac 10)"
check "kelctl create-diag vlan 10 again: EEXIST" \
	kelctl_refused "The VLAN's diagnostic interface exists already" EEXIST create-diag vlan 10
check "... logged as such" dmesg_has "kel_vamo: diag interface kel-v10 already exists"
check "unprivileged kelctl create-diag: EPERM" as_user_refused create-diag vlan 11
check "... and no pair for VLAN 11" test ! -e /sys/class/net/kel-v11

# A peer name already taken makes ip fail: the wait status reaches the log.
ip link add kel-ns-v11 type veth peer name kel-ns-v11p
check "kelctl create-diag vlan 11 with kel-ns-v11 taken: EIO" \
	kelctl_refused "The ip utility could not create the veth pair" EIO create-diag vlan 11
check "... with ip's exit status 2 logged" dmesg_has "kel_vamo: failed to create veth pair kel-v11/kel-ns-v11 (err=512)"
check "... and no kel-v11" test ! -e /sys/class/net/kel-v11
ip link del kel-ns-v11

# VLAN 10 has its tunnel: kel-v10 was hooked as it registered.
check "kelctl status: kel-v10 is hooked" hooks_are $((HOOKS + 1))
check "... and its hook followed the MTU it was given" dmesg_has "kel_vamo: kel-v10 mtu changed 1500 -> 1400"
check "the status text lists the hook '  kel-v10 (vlan 10)'" proc_has_line /proc/net/kel_vamo "  kel-v10 (vlan 10)"
check "the status text does not list kel-ns-v10" proc_lacks /proc/net/kel_vamo "  kel-ns-v10 "

check "kel-ns-v10 in the namespace diag as 10.10.0.50, up" diag_client_up
check "ping from diag on kel-ns-v10 -> gateway 10.10.0.1 through the tunnel" pings diag 10.10.0.1
check "ping gateway gw0.10 -> diag 10.10.0.50" pings gw 10.10.0.50
check "kelctl macs: kel-ns-v10's address on kel-v10, VLAN 10" \
	kelctl_has "^$(diag_mac 10) +kel-v10 +10 +[0-9]+s +none$" macs

check "kelctl destroy-diag vlan 10" "$KELCTL" destroy-diag vlan 10
check "both ends are gone, the one in diag too" pair_gone
check "the kernel logged it" dmesg_has "kel_vamo: diag veth destroyed: kel-v10 (vlan 10)"
check "kelctl status: the hook is gone" hooks_are "$HOOKS"
check "the status text no longer lists kel-v10" proc_lacks /proc/net/kel_vamo "  kel-v10 "
check "kelctl macs: kel-ns-v10's address is gone" kelctl_lacks "^$(diag_mac 10) " macs
check "kelctl destroy-diag vlan 10 again: done" "$KELCTL" destroy-diag vlan 10
check "... logged as idempotent" dmesg_has "kel_vamo: kel-v10 already gone (idempotent destroy)"
check "namespace diag deletes" ip netns del diag

# A slow or hung ip. While the module waits for it, the generic netlink
# mutex, which every family that is not parallel shares, is free: the
# controller's lookups (hostapd's, iw's, every agent's first request) go
# on. A run that does not end is killed at its limit (10 s): the request
# fails with ETIMEDOUT, the reason reaches kelctl and nothing is left.
# slow_ip ACTION: /sbin/ip becomes a wrapper that, for "link add", first
# sleeps 3 s (slow) or becomes a sleep that never ends (hang); "restore"
# puts iproute2's back.
slow_ip() {
	case $1 in
	restore)
		mv /sbin/ip.real /sbin/ip
		return
		;;
	slow) _then='sleep 3' ;;
	hang) _then='exec sleep 100000' ;;
	esac
	[ -e /sbin/ip.real ] || mv /sbin/ip /sbin/ip.real
	# shellcheck disable=SC2016 # the wrapper expands them
	printf '#!/bin/sh\ncase "$1 $2" in "link add") %s ;; esac\nexec /sbin/ip.real "$@"\n' "$_then" >/sbin/ip
	chmod 755 /sbin/ip
}

# lookup_while_ip_runs: with kelctl create-diag vlan 12 waiting for a slow
# ip, genl's lookup of nlctrl answers within 2 s (it would otherwise wait
# the 3 s of ip)
lookup_while_ip_runs() {
	"$KELCTL" create-diag vlan 12 >/tmp/diag12.out 2>&1 &
	_diag=$!
	sleep 1
	genl ctrl get name nlctrl >/tmp/genl.out 2>&1 &
	_genl=$!
	_n=0
	while kill -0 "$_genl" 2>/dev/null && [ "$_n" -lt 20 ]; do
		sleep 0.1
		_n=$((_n + 1))
	done
	_late=
	kill -0 "$_genl" 2>/dev/null && _late=yes
	wait "$_genl"
	_genl_rc=$?
	wait "$_diag"
	_diag_rc=$?
	[ -z "$_late" ] || { echo "genl ctrl get took more than 2 s"; return 1; }
	[ "$_genl_rc" = 0 ] && grep -q 'nlctrl' /tmp/genl.out || { echo "genl: $_genl_rc: $(cat /tmp/genl.out)"; return 1; }
	[ "$_diag_rc" = 0 ] || { echo "create-diag: $_diag_rc: $(cat /tmp/diag12.out)"; return 1; }
}

check "/sbin/ip slowed down" slow_ip slow
check "genl ctrl get name nlctrl answers while ip runs for create-diag" lookup_while_ip_runs
check "... and the pair was made" test -e /sys/class/net/kel-v12
check "kelctl destroy-diag vlan 12" "$KELCTL" destroy-diag vlan 12
check "/sbin/ip hangs" slow_ip hang
check "kelctl create-diag vlan 13 with a hung ip: ETIMEDOUT after 10 s" \
	kelctl_refused "The ip utility did not finish in time" ETIMEDOUT create-diag vlan 13
check "... logged with the error" dmesg_has "kel_vamo: failed to create veth pair kel-v13/kel-ns-v13 (err=-110)"
check "... and no kel-v13" test ! -e /sys/class/net/kel-v13
check "... nor the hung ip: it was killed" sh -c '! ps | grep "[s]leep 100000"'
check "iproute2's /sbin/ip back" slow_ip restore
