# Unloading kel_vamo leaves nothing behind. (Sourced by /init.)

absent() {
	[ ! -e "$1" ] || { echo "$1 still there"; return 1; }
}

genl_family_absent() {
	! genl ctrl get name "$1" >/dev/null 2>&1 || { echo "family $1 still registered"; return 1; }
}

check "rmmod kel_vamo" rmmod kel_vamo
check "unload message" dmesg_has "kel_vamo: module unloaded"
check "unload message at info level" dmesg_level_is 6 "kel_vamo: module unloaded"
check "family kel_vamo gone" genl_family_absent kel_vamo
check "/proc/net/kel_vamo gone" absent /proc/net/kel_vamo
check "/sys/module/kel_vamo gone" absent /sys/module/kel_vamo
