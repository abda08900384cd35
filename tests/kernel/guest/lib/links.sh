# Helpers for building and removing links, for the check files and guest
# scripts. (Sourced by /init before them.)
#
# A device in another network namespace is named by its namespace as second
# argument.

# operstate_up DEV [NS]: DEV reports operstate up within 5 s (times
# KEL_SLOW). Until the link watcher has seen a new link's carrier, the link
# drops what it sends.
operstate_up() {
	_n=0
	while :; do
		_st=$(ip ${2:+-n "$2"} -o link show dev "$1" 2>/dev/null | sed -n 's/.* state \([A-Z]*\) .*/\1/p')
		[ "$_st" = UP ] && return 0
		[ "$_n" -lt $((50 * KEL_SLOW)) ] || { echo "$1${2:+ in $2}: state ${_st:-unknown}"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
}

# rx_packets DEV [NS]: the frames DEV has received (/proc/net/dev shows the
# reader's namespace; /sys/class/net this one's)
rx_packets() {
	if [ -n "${2:-}" ]; then
		nsenter --net="/run/netns/$2" awk -v d="$1:" '$1 == d { print $3 }' /proc/net/dev
	else
		cat "/sys/class/net/$1/statistics/rx_packets"
	fi
}

# deletes_at_once DEV: DEV (with its veth peer, wherever that is) is gone
# within 5 s (times KEL_SLOW). A device reference left behind makes the
# kernel wait for it and print "unregister_netdevice: waiting".
deletes_at_once() {
	ip link del "$1" &
	_pid=$!
	_n=0
	while kill -0 "$_pid" 2>/dev/null; do
		[ "$_n" -lt $((50 * KEL_SLOW)) ] || { echo "ip link del $1 still waiting after $((5 * KEL_SLOW)) s"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
	wait "$_pid" || { echo "ip link del $1 failed"; return 1; }
	[ ! -e "/sys/class/net/$1" ] || { echo "$1 still there"; return 1; }
}

no_waiting_for_references() {
	! dmesg | grep -F "unregister_netdevice: waiting"
}
