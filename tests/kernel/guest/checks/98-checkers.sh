# After every load and unload above: the kernel's own checkers found
# nothing, and lock checking is still on. A checker this kernel lacks is
# skipped, except on the kernel the host built with all of them
# (kel.checkers=1), where a missing one fails. (Sourced by /init.)
# Their reports in dmesg are 99-dmesg.sh's.

DEBUGFS=/sys/kernel/debug
grep -q " $DEBUGFS debugfs " /proc/mounts || mount -t debugfs debugfs "$DEBUGFS" 2>/dev/null

missing() {
	echo "$1 missing on the kernel that must have it"
	return 1
}

# checker NAME FILE FUNC ARGS...: the check FUNC ARGS if FILE exists
checker() {
	_cname=$1
	_cfile=$2
	shift 2
	if [ -e "$_cfile" ]; then
		check "$_cname" "$@"
	elif [ "$KEL_CHECKERS" = 1 ]; then
		check "$_cname" missing "$_cfile"
	else
		skip "$_cname" "no $_cfile on this kernel"
	fi
}

# field_is FILE NAME VALUE: FILE has a line "NAME<spaces>:<spaces>VALUE"
# (lockdep pads after the colon, debug objects before it)
field_is() {
	_line=$(grep -E "^ *$2 *:" "$1") || { echo "no $2 in $1"; return 1; }
	[ "$(echo "${_line#*:}" | tr -d ' ')" = "$3" ] || { echo "$_line"; return 1; }
}

# The first lock report turns lockdep off for the rest of the boot, so a
# later lock error would go unseen: still on means none happened.
checker "lock checking still on" /proc/lockdep_stats field_is /proc/lockdep_stats debug_locks 1
checker "debug objects: no warning" "$DEBUGFS/debug_objects/stats" \
	field_is "$DEBUGFS/debug_objects/stats" warnings 0
checker "KFENCE found no bug" "$DEBUGFS/kfence/stats" field_is "$DEBUGFS/kfence/stats" "total bugs" 0

# kmemleak reports only what a scan found, and only objects older than 5 s;
# the second scan drops those the first saw referenced from stale values.
# The whole report goes to the console for the serial log.
kmemleak_nothing_found() {
	_k=$DEBUGFS/kmemleak
	sleep 5
	echo scan >"$_k" || { echo "scan refused (kmemleak off?)"; return 1; }
	echo scan >"$_k" || { echo "second scan refused"; return 1; }
	cat "$_k" >/tmp/kmemleak.out || { echo "read failed"; return 1; }
	[ -s /tmp/kmemleak.out ] || return 0
	cat /tmp/kmemleak.out >/dev/console
	echo "$(grep -c '^unreferenced' /tmp/kmemleak.out) object(s) leaked, the first: $(head -n 1 /tmp/kmemleak.out)"
	return 1
}
checker "kmemleak: nothing leaked" "$DEBUGFS/kmemleak" kmemleak_nothing_found
