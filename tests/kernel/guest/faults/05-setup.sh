# The faults boot's helpers and the fault-injection framework's settings.
# (Sourced by /init, first of the faults boot.)

KELFAULT=/usr/sbin/kelfault
DEBUGFS=/sys/kernel/debug
grep -q " $DEBUGFS debugfs " /proc/mounts || mount -t debugfs debugfs "$DEBUGFS"

# faults_quiet: failslab and fail_page_alloc fail nothing by themselves
# (probability 0; fail-nth does not need one), print nothing when they do
# (a stack dump would read as a kernel report), fail order-0 pages too, and
# fail sleeping allocations as well as atomic ones
faults_quiet() {
	for _a in failslab fail_page_alloc; do
		_d=$DEBUGFS/$_a
		[ -d "$_d" ] || { echo "no $_d: the kernel lacks fault injection"; return 1; }
		echo 0 >"$_d/probability" && echo 0 >"$_d/verbose" && echo -1 >"$_d/times" &&
			echo 1 >"$_d/interval" && echo 0 >"$_d/space" && echo N >"$_d/task-filter" &&
			echo N >"$_d/ignore-gfp-wait" || return 1
	done
	echo 0 >"$DEBUGFS/fail_page_alloc/min-order"
}

# kelfault_ok ARGS...: kelfault ARGS passes; its counts go to the console
kelfault_ok() {
	_out=$("$KELFAULT" "$@" 2>&1)
	_rc=$?
	[ -z "$_out" ] || printf '%s\n' "$_out" | sed 's/^/  /' >/dev/console
	[ "$_rc" = 0 ] || { printf '%s\n' "$_out" | grep -F 'FAIL' | head -n 5; echo "exit $_rc"; return 1; }
}

module_gone() {
	[ ! -e /sys/module/kel_vamo ] || { echo "kel_vamo still loaded"; return 1; }
}

check "fault injection set up (failslab, fail_page_alloc)" faults_quiet

# faults_dmesg_clean: dmesg holds no kernel report but the warnings an
# injected failure provokes by design (warn_alloc's "vmalloc error: ..." or
# "page allocation failure: ...", with its stack and memory state, and
# pcpu_alloc's "percpu: allocation failed, ..." with its stack), which are
# counted on the console; a report is copied to the console whole; the ring is cleared then, so that the next
# phase's scan and the final one see only what came after
FAULTS_WARNINGS='vmalloc error: |page allocation failure: |percpu: allocation failed, '
faults_dmesg_clean() {
	dmesg >/tmp/faults-dmesg
	_warned=$(grep -cE "$FAULTS_WARNINGS" /tmp/faults-dmesg)
	[ "$_warned" = 0 ] || echo "  $_warned allocation-failure warning(s) of the kernel's own" >/dev/console
	awk -v warnings="$FAULTS_WARNINGS" '$0 ~ warnings { skip = 1 }
		!skip { print }
		skip && /<\/TASK>/ { skip = 0 }' /tmp/faults-dmesg >/tmp/faults-dmesg.rest
	if grep -qE "$KERNEL_TROUBLE" /tmp/faults-dmesg.rest; then
		# The report whole, for whoever reads the serial log.
		grep -m1 -B20 -A40 -E "$KERNEL_TROUBLE" /tmp/faults-dmesg.rest | sed 's/^/  | /' >/dev/console
		grep -m1 -E "$KERNEL_TROUBLE" /tmp/faults-dmesg.rest
		return 1
	fi
	dmesg -c >/dev/null
}
