# Unloading kel_vamo leaves nothing behind. (Sourced by /init.)

absent() {
	[ ! -e "$1" ] || { echo "$1 still there"; return 1; }
}

genl_family_absent() {
	! genl ctrl get name "$1" >/dev/null 2>&1 || { echo "family $1 still registered"; return 1; }
}

# dmesg_count_is TEXT N: dmesg holds N lines with TEXT (earlier files
# unload and load again)
dmesg_count_is() {
	_c=$(dmesg | grep -cF "$1")
	[ "$_c" = "$2" ] || { echo "$_c lines with '$1', want $2"; return 1; }
}

# rmmod_expedited: rmmod with grace periods expedited. An expedited grace
# period queues no callback of its own, so the waits at exit, and the
# module loader's before it frees the module's memory, return while the
# callbacks queued before them (the hooks', tunnels' and routes' deferred
# frees, calling into the module) still wait for a normal grace period. Only
# a barrier at exit keeps them from running after the module's text is gone.
rmmod_expedited() {
	_exp=/sys/kernel/rcu_expedited
	[ -w "$_exp" ] || { echo "no $_exp"; return 1; }
	_was=$(cat "$_exp")
	echo 1 >"$_exp"
	rmmod kel_vamo
	_rc=$?
	echo "$_was" >"$_exp"
	return $_rc
}

unloads=$(dmesg | grep -cF "kel_vamo: module unloaded")
check "rmmod kel_vamo, grace periods expedited" rmmod_expedited
check "unload message" dmesg_count_is "kel_vamo: module unloaded" $((unloads + 1))
check "unload message at info level" dmesg_level_is 6 "kel_vamo: module unloaded"
check "family kel_vamo gone" genl_family_absent kel_vamo
check "/proc/net/kel_vamo gone" absent /proc/net/kel_vamo
check "/sys/module/kel_vamo gone" absent /sys/module/kel_vamo
