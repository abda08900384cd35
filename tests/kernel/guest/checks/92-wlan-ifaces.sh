# Loading and unloading with client interfaces present: veth pairs with
# wireless names (and one that only looks close) exist before the load, so
# the listener sees each of them replayed. After the unload no ingress hook
# may be left (frames still cross every interface; a hook left behind would
# call into a module that is gone) and no device reference (every interface
# deletes at once; a leaked reference makes the kernel wait for it and print
# "unregister_netdevice: waiting"). (Sourced by /init.)

# Pairs: the first end is sent from, the second receives.
WLAN_PAIRS="wlan0-v10:wlan1-v10 phy0-ap0:phy1.5 kel-v7:eth7-v7"

make_pairs() {
	for _p in $WLAN_PAIRS; do
		ip link add "${_p%%:*}" type veth peer name "${_p#*:}" || return 1
		ip link set "${_p%%:*}" up && ip link set "${_p#*:}" up || return 1
	done
}

rx_packets() {
	cat "/sys/class/net/$1/statistics/rx_packets"
}

# frames_cross FROM TO: ARP requests sent out of FROM arrive at TO's ingress
frames_cross() {
	_before=$(rx_packets "$2")
	arping -c 3 -w 1 -I "$1" -s 192.0.2.1 192.0.2.2 >/dev/null 2>&1
	_after=$(rx_packets "$2")
	[ "$_after" -ge $((_before + 3)) ] || { echo "$2 received $((_after - _before)) of 3 frames"; return 1; }
}

all_frames_cross() {
	for _p in $WLAN_PAIRS; do
		frames_cross "${_p%%:*}" "${_p#*:}" || return 1
	done
}

# hooks_listed_none: the status text lists no hooked interface
hooks_listed_none() {
	_hooks=$(sed -n '/^Ingress hooks:$/,/^$/p' /proc/net/kel_vamo | sed '1d;/^$/d')
	[ -z "$_hooks" ] || { echo "hooked: $_hooks"; return 1; }
}

# deletes_at_once DEV: the pair of DEV is gone within 5 s
deletes_at_once() {
	ip link del "$1" &
	_pid=$!
	_n=0
	while kill -0 "$_pid" 2>/dev/null; do
		[ "$_n" -lt 50 ] || { echo "ip link del $1 still waiting after 5 s"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
	wait "$_pid" || { echo "ip link del $1 failed"; return 1; }
	[ ! -e "/sys/class/net/$1" ] || { echo "$1 still there"; return 1; }
}

no_waiting_for_references() {
	! dmesg | grep -F "unregister_netdevice: waiting"
}

check "veth pairs with wireless names" make_pairs
check "insmod with wireless interfaces present" load
check "no tunnel, so no interface hooked" hooks_listed_none
check "frames cross while loaded" all_frames_cross
check "rmmod" rmmod kel_vamo
check "frames cross after unload: no hook left" all_frames_cross
for _p in $WLAN_PAIRS; do
	check "${_p%%:*} deletes at once: no reference left" deletes_at_once "${_p%%:*}"
done
check "no wait for device references" no_waiting_for_references
