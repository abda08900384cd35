# Bridges of the offload's name for 90-unload.sh's unload to reap: the agent
# marks the ones it made for the offload with the alias "kel_vamo-ppe-vsi";
# only those go at the module's stop (91-bridges-gone.sh looks). kelbr7 has
# a port, which its deletion releases. (Sourced by /init.)

# bridge NAME [ALIAS]: a Linux bridge, with ALIAS when given
bridge() {
	ip link add "$1" type bridge || return 1
	[ $# -lt 2 ] || ip link set dev "$1" alias "$2"
}

# alias_is DEV TEXT: DEV's interface alias reads TEXT
alias_is() {
	_a=$(cat "/sys/class/net/$1/ifalias")
	[ "$_a" = "$2" ] || { echo "$1's alias is '$_a'"; return 1; }
}

check "bridge kelbr7 with the offload's alias" bridge kelbr7 kel_vamo-ppe-vsi
check "... and a port" sh -c 'ip link add brp0 type veth peer name brp1 && ip link set brp0 master kelbr7'
check "bridge kelbr-test with the offload's alias" bridge kelbr-test kel_vamo-ppe-vsi
check "bridge kelbr8 without an alias" bridge kelbr8
check "bridge kelbr9 with the alias and a blank after it" bridge kelbr9 "kel_vamo-ppe-vsi "
check "... which the kernel keeps as given" alias_is kelbr9 "kel_vamo-ppe-vsi "
check "bridge xkelbr1 with the offload's alias" bridge xkelbr1 kel_vamo-ppe-vsi
