# kelctl, the agent's command line, against the loaded module: reading,
# a VXLAN tunnel added, listed and deleted with the hooks it brings, a port,
# settings, refusals with the module's reasons (the extended acknowledgement
# of the real kernel's netlink), and an unprivileged user allowed to read but
# not to configure. (Sourced by /init.)

# kelctl_has TEXT ARGS...: kelctl ARGS succeeds and prints a line matching
# the extended regular expression TEXT
kelctl_has() {
	_want=$1
	shift
	_out=$("$KELCTL" "$@" 2>&1) || { echo "exit $?: $_out"; return 1; }
	echo "$_out" | grep -qE -- "$_want" || { echo "no /$_want/ in: $_out"; return 1; }
}

# kelctl_fails STATUS TEXT ARGS...: kelctl ARGS exits with STATUS and says
# TEXT (fixed string)
kelctl_fails() {
	_want_rc=$1 _want=$2
	shift 2
	_out=$("$KELCTL" "$@" 2>&1)
	_rc=$?
	[ "$_rc" = "$_want_rc" ] || { echo "exit $_rc, want $_want_rc: $_out"; return 1; }
	echo "$_out" | grep -qF -- "$_want" || { echo "no '$_want' in: $_out"; return 1; }
}

# kelctl_refused REASON ERRNO ARGS...: the module refuses kelctl ARGS with
# ERRNO, and kelctl prints the module's reason as ip does, "Error: REASON.",
# then the error's name
kelctl_refused() {
	_reason=$1 _errno=$2
	shift 2
	_out=$("$KELCTL" "$@" 2>&1)
	_rc=$?
	_want=$(printf 'Error: %s.\nkelctl: %s: %s' "$_reason" "$1" "$_errno")
	[ "$_rc" = 1 ] && [ "$_out" = "$_want" ] || { echo "exit $_rc: $_out"; return 1; }
}

# as_user CMD...: CMD run by uid 65534, without any capability
as_user() {
	grep -q '^nobody:' /etc/passwd 2>/dev/null ||
		echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >>/etc/passwd
	su -s /bin/sh nobody -c "$*"
}

user_refused_add() {
	_out=$(as_user "$KELCTL add-tunnel vlan 20 type vlan" 2>&1)
	_rc=$?
	[ "$_rc" = 1 ] || { echo "exit $_rc: $_out"; return 1; }
	[ "$_out" = "kelctl: add-tunnel: EPERM: this command needs CAP_NET_ADMIN" ] || { echo "$_out"; return 1; }
	! "$KELCTL" tunnels | grep -q '^20 ' || { echo "VLAN 20 was added"; return 1; }
}

user_reads_status() {
	_out=$(as_user "$KELCTL status" 2>&1) || { echo "exit $?: $_out"; return 1; }
	echo "$_out" | grep -q '^kel_vamo ' || { echo "$_out"; return 1; }
}

# kelctl_lacks TEXT ARGS...: kelctl ARGS succeeds and prints no line
# matching TEXT
kelctl_lacks() {
	_unwanted=$1
	shift
	_out=$("$KELCTL" "$@" 2>&1) || { echo "exit $?: $_out"; return 1; }
	! echo "$_out" | grep -qE -- "$_unwanted" || { echo "/$_unwanted/ in: $_out"; return 1; }
}

param_reads() { # NAME VALUE
	_v=$(cat "/sys/module/kel_vamo/parameters/$1")
	[ "$_v" = "$2" ] || { echo "$1 reads '$_v'"; return 1; }
}

# The runner builds kelctl for every guest's userland.
if [ ! -x "$KELCTL" ]; then
	check "kelctl is in the guest" test -x "$KELCTL"
else
	# A wireless-named interface of VLAN 10 and a wired one for a port.
	ip link add wlan0-v10 type veth peer name wlan0-v10p
	ip link add port0 type veth peer name port0p
	check "kelctl status: the module's version" \
		kelctl_has "^kel_vamo $(cat /sys/module/kel_vamo/version) \(revision [0-9a-f]{8}, ABI 5\)$" status
	check "kelctl status: no uplink" kelctl_has '^uplink: +\(none\)$' status
	check "kelctl -j status" kelctl_has '"abi_version":5,' -j status
	check "kelctl add-tunnel vxlan" "$KELCTL" add-tunnel vlan 10 type vxlan remote 192.0.2.1
	check "the kernel logged the tunnel" \
		dmesg_has "kel_vamo: tunnel added vlan=10 encap=2 remote=192.0.2.1 local_switch=0"
	check "kelctl tunnels lists it" \
		kelctl_has '^10 +vxlan +192\.0\.2\.1 +- +10 +4789 +default \(on\) +0 +0 +0 +off +no-stack +-$' tunnels
	check "kelctl -j tunnels" kelctl_has '"remote":"192.0.2.1"' -j tunnels
	check "the status text agrees" proc_has_line /proc/net/kel_vamo \
		"  10    vxlan     192.0.2.1  10        4789   true (inherited)  0          0          0          off/-1"
	check "kelctl status counts it" kelctl_has '^tunnels: +1$' status
	check "add-tunnel hooked the VLAN's wireless interface" proc_has_line /proc/net/kel_vamo "  wlan0-v10 (vlan 10)"
	check "kelctl add-port" "$KELCTL" add-port port0 vlan 20
	check "the port is hooked" proc_has_line /proc/net/kel_vamo "  port0 (vlan 20) [port]"
	check "kelctl add-port again: EEXIST, hooked already" \
		kelctl_refused "The interface is hooked already" EEXIST add-port port0 vlan 20
	check "kelctl add-port of no interface: ENODEV" \
		kelctl_refused "No such interface" ENODEV add-port nosuch vlan 20
	check "kelctl macs" kelctl_has '^MAC +INTERFACE +VLAN +AGE +HW$' macs
	check "kelctl del-port" "$KELCTL" del-port port0
	check "the port is unhooked" kelctl_has '^hooked: +1 interfaces$' status
	check "unprivileged kelctl add-tunnel: EPERM" user_refused_add
	check "unprivileged kelctl status works" user_reads_status
	check "kelctl del-tunnel" "$KELCTL" del-tunnel vlan 10
	check "kelctl del-tunnel again: ENOENT" kelctl_refused "The VLAN has no tunnel" ENOENT del-tunnel vlan 10
	check "kelctl tunnels: VLAN 10 gone" kelctl_lacks '^10 ' tunnels
	check "del-tunnel unhooked the VLAN's interface" kelctl_has '^hooked: +0 interfaces$' status
	check "kelctl set-tunnel-mtu 67: EINVAL" \
		kelctl_refused "The tunnel MTU must be 0 (no cap) or at least 68" EINVAL set-tunnel-mtu 67
	check "kelctl add-tunnel with a multicast gateway: EINVAL" kelctl_refused \
		"The gateway must be a unicast address" EINVAL add-tunnel vlan 10 type vxlan remote 224.0.0.1
	check "... logged" dmesg_has "kel_vamo: vlan 10: gateway 224.0.0.1 is not a unicast address"
	check "kelctl set-tunnel-mtu 1400" "$KELCTL" set-tunnel-mtu 1400
	check "the parameter follows" param_reads tunnel_mtu 1400
	check "kelctl set-local-switch off max-age 60" "$KELCTL" set-local-switch off max-age 60
	check "local_switch follows" param_reads local_switch N
	check "local_switch_max_age follows" param_reads local_switch_max_age 60
	check "kelctl: bad arguments send nothing" kelctl_fails 2 "VLAN must be a number from 0 to 4094" \
		add-tunnel vlan 4095 type vlan
	# Back to the defaults the later checks expect.
	"$KELCTL" set-tunnel-mtu 1500
	"$KELCTL" set-local-switch on max-age 30
	ip link del wlan0-v10
	ip link del port0
fi
