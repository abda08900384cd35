# After every load and unload above: the kernel's own checkers found
# nothing, and lock checking is still on; the checkers the host switched on
# at boot are still on. A checker this kernel lacks is skipped, except where
# the host said the kernel must have it (kel.checkers, a list of the names
# below), where a missing one fails. Their reports in dmesg are 99-dmesg.sh's.
# (Sourced by /init.)

DEBUGFS=/sys/kernel/debug
grep -q " $DEBUGFS debugfs " /proc/mounts || mount -t debugfs debugfs "$DEBUGFS" 2>/dev/null

# wanted NAME: the host said this kernel must have checker NAME
wanted() {
	case " $KEL_CHECKERS " in *" $1 "*) return 0 ;; esac
	return 1
}

missing() {
	echo "$1 missing on the kernel that must have it"
	return 1
}

# checker KEY NAME FILE FUNC ARGS...: the check FUNC ARGS if FILE exists
checker() {
	_ckey=$1
	_cname=$2
	_cfile=$3
	shift 3
	if [ -e "$_cfile" ]; then
		check "$_cname" "$@"
	elif wanted "$_ckey"; then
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
checker lockdep "lock checking still on" /proc/lockdep_stats field_is /proc/lockdep_stats debug_locks 1
checker debug-objects "debug objects: no warning" "$DEBUGFS/debug_objects/stats" \
	field_is "$DEBUGFS/debug_objects/stats" warnings 0
checker kfence "KFENCE found no bug" "$DEBUGFS/kfence/stats" field_is "$DEBUGFS/kfence/stats" "total bugs" 0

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
checker kmemleak "kmemleak: nothing leaked" "$DEBUGFS/kmemleak" kmemleak_nothing_found

# ---- Checkers switched on at boot -------------------------------------------
# Built into Debian's kernel but off (or on) by default; where the host
# switched them on (or relies on them), they are on now. Their reports are
# in the trouble list.

# files_read FILE VALUE...: each FILE reads VALUE (pairs)
files_read() {
	_bad=
	while [ $# -ge 2 ]; do
		_v=$(cat "$1" 2>&1) || _v="unreadable: $_v"
		[ "$_v" = "$2" ] || _bad="$_bad $1='$_v'"
		shift 2
	done
	[ -z "$_bad" ] || { echo "want the other value:$_bad"; return 1; }
}

# slab_debug_on: slub_debug's consistency checks (F), red zones (Z),
# poisoning (P) and owner tracking (U) are on in every slab cache, the
# module's kmalloc caches and the frames' skbuff_head_cache among them
slab_debug_on() {
	[ -d /sys/kernel/slab/skbuff_head_cache ] || { echo "no skbuff_head_cache in /sys/kernel/slab"; return 1; }
	for _s in /sys/kernel/slab/*; do
		files_read "$_s/sanity_checks" 1 "$_s/red_zone" 1 "$_s/poison" 1 "$_s/store_user" 1 ||
			{ echo "in ${_s##*/}"; return 1; }
	done
}

# page_poisoning_on: the page allocator poisons freed pages and checks the
# poison when it hands them out again; it says so at boot when it takes the
# place of zeroing at allocation (on by default in Debian's kernel)
page_poisoning_on() {
	dmesg | grep -qF "mem auto-init: CONFIG_PAGE_POISONING is on" ||
		{ echo "no word of page poisoning at boot: $(dmesg | grep 'mem auto-init')"; return 1; }
}

# value_at_least FILE MIN: FILE holds a number of at least MIN
value_at_least() {
	_v=$(cat "$1") || return 1
	[ "$_v" -ge "$2" ] 2>/dev/null || { echo "$1 reads '$_v'"; return 1; }
}

# The name as kel.checkers gives it | the check | its function and arguments.
while IFS='|' read -r key name func; do
	if wanted "$key"; then
		# shellcheck disable=SC2086 # one word per argument
		check "$name" $func
	fi
done <<'CASES'
slub|slab debugging on in every cache (slub_debug=FZPU)|slab_debug_on
page-poison|page poisoning on|page_poisoning_on
hung-task|hung-task detector on, 20 s|files_read /proc/sys/kernel/hung_task_timeout_secs 20
soft-lockup|soft-lockup detector on|files_read /proc/sys/kernel/watchdog 1 /proc/sys/kernel/soft_watchdog 1
rcu-stall|RCU stall detector on|files_read /sys/module/rcupdate/parameters/rcu_cpu_stall_suppress 0
rcu-stall|RCU stall timeout set|value_at_least /sys/module/rcupdate/parameters/rcu_cpu_stall_timeout 1
CASES
