# After the unload (90-unload.sh): the module's stop deleted the "kelbr"
# bridges 89-bridges.sh gave the offload's alias, and no other, without
# waiting for references. (Sourced by /init.)

present() {
	[ -e "/sys/class/net/$1" ] || { echo "$1 is gone"; return 1; }
}

gone() {
	[ ! -e "/sys/class/net/$1" ] || { echo "$1 is still there"; return 1; }
}

# unenslaved DEV: DEV has no master any more
unenslaved() {
	[ ! -e "/sys/class/net/$1/master" ] || { echo "$1 is still enslaved"; return 1; }
}

for br in kelbr7 kelbr-test; do
	check "$br was reaped" gone "$br"
	check "... and the reaping logged" dmesg_has "kel_vamo: ppe: reaping $br"
done
check "kelbr7's port was released" unenslaved brp0
for br in kelbr8 kelbr9 xkelbr1; do
	check "$br stays" present "$br"
	check "... its reaping was not logged" dmesg_count "kel_vamo: ppe: reaping $br" 0
	check "... it deletes" ip link del "$br"
done
check "the released port deletes" ip link del brp0
check "no wait for device references after the reaping" no_waiting_for_references
