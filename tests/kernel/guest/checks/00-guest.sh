# The guest itself: the stock modules later checks build links with.
# (Sourced by /init.)

module_present() {
	[ -d "/sys/module/$1" ] || { echo "/sys/module/$1 missing"; return 1; }
}

for m in $(cat /mods/wanted); do
	check "stock module $m loaded" module_present "$m"
done
