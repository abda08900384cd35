# Loading and unloading with client interfaces present: veth pairs with
# wireless names (and one that only looks close) exist before the load, so
# the listener sees each of them replayed. After the unload no ingress hook
# may be left (frames still cross every interface; a hook left behind would
# call into a module that is gone) and no device reference (every interface
# deletes at once; a leaked reference makes the kernel wait for it and print
# "unregister_netdevice: waiting"). (Sourced by /init.)

# Pairs FROM:TO:NET: the first end sends from NET.1 (its own address) to
# NET.2, which nobody has, so its ARP requests reach the second end's
# ingress.
WLAN_PAIRS="wlan0-v10:wlan1-v10:192.0.2 phy0-ap0:phy1.5:198.51.100 kel-v7:eth7-v7:203.0.113"

pair_from() { echo "${1%%:*}"; }
pair_to() { _t=${1#*:}; echo "${_t%%:*}"; }
pair_net() { echo "${1##*:}"; }

# Creates the pairs, brings them up and waits until the link watcher has
# seen their carrier.
make_pairs() {
	for _p in $WLAN_PAIRS; do
		ip link add "$(pair_from "$_p")" type veth peer name "$(pair_to "$_p")" || return 1
		ip addr add "$(pair_net "$_p").1/24" dev "$(pair_from "$_p")" || return 1
		ip link set "$(pair_from "$_p")" up && ip link set "$(pair_to "$_p")" up || return 1
	done
	for _p in $WLAN_PAIRS; do
		operstate_up "$(pair_from "$_p")" && operstate_up "$(pair_to "$_p")" || return 1
	done
}

# frames_cross PAIR: an ARP request sent out of the first end arrives at the
# second end's ingress
frames_cross() {
	_before=$(rx_packets "$(pair_to "$1")")
	_out=$(arping -c 1 -w 1 -I "$(pair_from "$1")" "$(pair_net "$1").2" 2>&1)
	_after=$(rx_packets "$(pair_to "$1")")
	[ "$_after" -gt "$_before" ] || { echo "$(pair_to "$1") received nothing; arping: $_out"; return 1; }
}

all_frames_cross() {
	for _p in $WLAN_PAIRS; do
		frames_cross "$_p" || return 1
	done
}

# hooks_listed_none: the status text lists no hooked interface
hooks_listed_none() {
	_hooks=$(sed -n '/^Ingress hooks:$/,/^$/p' /proc/net/kel_vamo | sed '1d;/^$/d')
	[ -z "$_hooks" ] || { echo "hooked: $_hooks"; return 1; }
}

check "veth pairs with wireless names" make_pairs
check "insmod with wireless interfaces present" load
check "no tunnel, so no interface hooked" hooks_listed_none
check "frames cross while loaded" all_frames_cross
check "rmmod" rmmod kel_vamo
check "frames cross after unload: no hook left" all_frames_cross
for _p in $WLAN_PAIRS; do
	check "$(pair_from "$_p") deletes at once: no reference left" deletes_at_once "$(pair_from "$_p")"
done
check "no wait for device references" no_waiting_for_references
