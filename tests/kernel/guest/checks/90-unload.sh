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

unloads=$(dmesg | grep -cF "kel_vamo: module unloaded")
check "rmmod kel_vamo" rmmod kel_vamo
check "unload message" dmesg_count_is "kel_vamo: module unloaded" $((unloads + 1))
check "unload message at info level" dmesg_level_is 6 "kel_vamo: module unloaded"
check "family kel_vamo gone" genl_family_absent kel_vamo
check "/proc/net/kel_vamo gone" absent /proc/net/kel_vamo
check "/sys/module/kel_vamo gone" absent /sys/module/kel_vamo
