# The demo (scripts/demo): kel_vamo loaded into Linux 6.1 as an access
# point's data plane behind hostapd on simulated radios (mac80211_hwsim),
# between WPA2 clients (wpa_supplicant, each on its own radio in a namespace)
# and a gateway that is Linux's own 802.1Q, vxlan, geneve and gretap
# drivers. Configured with kelctl as the management agent configures it; the
# clients associate; a ping per path; local switching between two BSSs; then
# what hostapd, kelctl and /proc/net/kel_vamo show. (tests/kernel/run --guest
# demo makes it the guest's only check file; the helpers, and the topology of
# lib/radios.sh, are those of /kel/lib.)

say() {
	echo
	echo "== $*"
}

# shown TITLE CMD...: CMD, shown as TITLE, with its output indented below
shown() {
	echo "\$ $1"
	shift
	"$@" 2>&1 | sed 's/^/    /'
}

# ping_through NS ADDR: three echo requests from NS to ADDR, three replies;
# ping's summary is kept for the reader
ping_through() {
	in_ns "$1" /bin/ping -c 3 -i 0.2 -W $((2 * KEL_SLOW)) "$2" >/tmp/demo.ping 2>&1
	grep -q ', 3 received' /tmp/demo.ping
}

# ping_shown WHAT NS ADDR: ping_through as a check, its summary shown
ping_shown() {
	check "$1: $2 -> $3" ping_through "$2" "$3"
	grep -E 'transmitted|rtt' /tmp/demo.ping | sed 's/^/    /'
}

# stations BSS: hostapd's associated stations on BSS, as iw lists them
stations() {
	iw dev "$1" station dump | grep -E '^Station|authorized|connected time' | sed 's/^\t/  /'
}

[ ! -d /proc/sys/net/ipv6 ] || echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
say "Simulated radios: one for the access point, four for clients, each client's in its namespace"
check "mac80211_hwsim with five radios" radios_load 5
check "the clients' radios into r1 .. r4, renamed sta1 .. sta4" stas_into_namespaces
check "the gateway behind the uplink eth0, with 802.1Q devices" radio_gateway_up
check "a wired client cp behind the port lan0" client_add cp lan0 10.10.0.13

say "kel_vamo into Linux $(uname -r), configured before hostapd starts"
check "insmod kel_vamo" insmod "$KEL_KO"
for args in "set-eth eth0" "add-tunnel vlan 10 type vlan" "add-tunnel vlan 20 type vlan" \
	"add-tunnel vlan 0 type vlan" "add-port lan0 vlan 10"; do
	echo "\$ kelctl $args"
	# shellcheck disable=SC2086 # one word per argument
	check "kelctl $args" "$KELCTL" $args
done

say "hostapd: a WPA2 BSS per VLAN on the access point's radio, two for VLAN 10 (one SSID)"
check "hostapd up, every BSS enabled" hostapd_start 0
dmesg | grep -F 'kel_vamo: wlan interface' | sed 's/^\[[ 0-9.]*\] /    /'

say "The clients associate (WPA2-PSK) before they send anything"
while read -r ns sta addr bss gwaddr gwdev; do
	check "$sta ($addr) associated with $bss" sta_start "$ns" "$bss"
done <<EOF
$RADIO_STAS
EOF
while read -r bss ssid vlan _; do
	shown "iw dev $bss station dump   (SSID $ssid, VLAN $vlan)" stations "$bss"
done <<EOF
$RADIO_BSSES
EOF
shown "kelctl macs   (learned from the frame hostapd sends at each association)" "$KELCTL" macs

say "The VLAN path: client frames to the gateway tagged with their VLAN, untagged for VLAN 0"
while read -r ns sta addr bss gwaddr gwdev; do
	ping_shown "VLAN $(bss_field "$bss" 3), $sta on $bss, to the gateway's $gwdev" "$ns" "$gwaddr"
done <<EOF
$RADIO_STAS
EOF
ping_shown "VLAN 10, the wired client behind the port lan0" cp 10.10.0.1

say "Local switching: sta1 (wlan0-v10) to sta2 (wlan0b-v10), two BSSs of VLAN 10, stays in the access point"
# Their neighbour entries for each other are set: the gateway would answer
# their ARP requests for each other too.
ip -n r1 neigh replace 10.10.0.12 lladdr "$(mac_of sta2 r2)" dev sta1 nud permanent
ip -n r2 neigh replace 10.10.0.11 lladdr "$(mac_of sta1 r1)" dev sta2 nud permanent
before=$(counters local_sw_pkts vlan_pkts)
ping_shown "switched locally" r1 10.10.0.12
d=$(deltas "$before" "$(counters local_sw_pkts vlan_pkts)")
echo "    frames switched locally: ${d% *}; frames sent to the gateway meanwhile: ${d#* }"

say "VLAN 10 through tunnels over IPv4 to the gateway's Linux links (underlay $AP_UNDERLAY -> $GW_UNDERLAY)"
check "the underlay and the tunnel addresses ($AP_TUN here, $GW_TUN at the gateway)" gateway_underlay_up
for type in vxlan geneve softgre; do
	echo "\$ kelctl add-tunnel $(tunnel_args 10 "$type")"
	check "VLAN 10 over $type to the gateway's $type link" radio_tunnel "$type"
	ping_shown "VLAN 10 over $type" r1 10.10.0.1
	ping_shown "the gateway back over $type, to the other BSS" gw 10.10.0.12
done

say "What the agent reads back"
for what in status tunnels macs; do
	shown "kelctl $what" "$KELCTL" "$what"
done
shown "cat /proc/net/kel_vamo" cat /proc/net/kel_vamo

say "Unloading with the clients associated"
check "rmmod kel_vamo" rmmod kel_vamo
check "hostapd stopped, its BSSs gone" hostapd_stop
check "the kernel had nothing to complain about" dmesg_clean
