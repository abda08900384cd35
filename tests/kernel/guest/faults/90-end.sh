# After the faults: the module unloads, its family and status file go, and
# every device of the topology (and any diagnostic pair a request made)
# deletes at once; kmemleak and the other checkers follow (98-checkers.sh).
# (Sourced by /init, last before the checkers.)

rmmod_all() {
	rmmod kel_vamo || return 1
	[ ! -e /sys/module/kel_vamo ] || { echo "still loaded"; return 1; }
	[ ! -e /proc/net/kel_vamo ] || { echo "/proc/net/kel_vamo still there"; return 1; }
	! genl ctrl get name kel_vamo >/dev/null 2>&1 || { echo "family still registered"; return 1; }
}

check "rmmod kel_vamo" rmmod_all
for _path in /sys/class/net/kel-v*; do
	[ -e "$_path" ] || continue
	check "diagnostic ${_path##*/} deletes at once" deletes_at_once "${_path##*/}"
done
for _dev in eth1 port1; do
	check "$_dev deletes at once" deletes_at_once "$_dev"
done
topology_deletes "after the faults"
