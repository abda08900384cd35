# The radio topology: simulated radios (mac80211_hwsim), hostapd as the
# access point on the first with a BSS per line of RADIO_BSSES, named as the
# module's wireless interfaces, and wpa_supplicant clients on the others, each
# radio moved into a client namespace; the uplink eth0 is a veth pair to a
# gateway namespace with Linux's 802.1Q devices. 96-radios.sh checks the
# module over it, the demo shows it. (Sourced by /init before the check files
# and guest scripts.)
#
#   AP radio  wlan0      SSID kel-v0   VLAN 0   --+
#             wlan0-v10  SSID kel-v10  VLAN 10    |                        gw0     10.0.0.1
#             wlan0b-v10 SSID kel-v10  VLAN 10    +-- kel_vamo -- eth0 --  gw0.10  10.10.0.1
#             wlan0-v20  SSID kel-v20  VLAN 20  --+                        gw0.20  10.20.0.1
#   r1 sta1 10.10.0.11 -> wlan0-v10     r3 sta3 10.20.0.21 -> wlan0-v20
#   r2 sta2 10.10.0.12 -> wlan0b-v10    r4 sta4 10.0.0.10  -> wlan0
#
# The two BSSs of VLAN 10 form one network (one SSID): a client chooses its
# BSS by BSSID and roams between them. Every network is WPA2-PSK (CCMP).
# The init loads mac80211_hwsim without radios, so that no wlanN device
# meets the checks before; radios_load gives it its radios. The moved radios'
# devices are renamed in their namespaces: a wlan* name there would look like
# one of the access point's.

# The BSSs: interface, SSID, VLAN, the last byte of the BSSID (the AP
# radio's address with that last byte).
RADIO_BSSES="wlan0 kel-v0 0 00
wlan0-v10 kel-v10 10 01
wlan0b-v10 kel-v10 10 02
wlan0-v20 kel-v20 20 03"
# The clients: namespace, interface, address, the BSS it joins first, the
# gateway's address on its VLAN and the gateway's device holding it.
RADIO_STAS="r1 sta1 10.10.0.11 wlan0-v10 10.10.0.1 gw0.10
r2 sta2 10.10.0.12 wlan0b-v10 10.10.0.1 gw0.10
r3 sta3 10.20.0.21 wlan0-v20 10.20.0.1 gw0.20
r4 sta4 10.0.0.10 wlan0 10.0.0.1 gw0"
RADIO_PSK=kel-vamo-radios
HAPD_CTRL=/run/hostapd
HAPD_CONF=/tmp/hostapd.conf
HAPD_LOG=/tmp/hostapd.log

# wait_for SECONDS CMD...: CMD succeeds within SECONDS (times KEL_SLOW)
wait_for() {
	_wsecs=$1
	shift
	_wn=0
	until "$@" >/dev/null 2>&1; do
		[ "$_wn" -lt $((10 * _wsecs * KEL_SLOW)) ] || return 1
		usleep 100000
		_wn=$((_wn + 1))
	done
}

# stop_pidfile FILE: the process whose pid FILE holds has ended (within 5 s,
# times KEL_SLOW)
stop_pidfile() {
	[ -f "$1" ] || return 0
	_p=$(cat "$1")
	kill "$_p" 2>/dev/null
	_n=0
	while alive "$_p"; do
		[ "$_n" -lt $((50 * KEL_SLOW)) ] || { echo "pid $_p ($1) still there"; return 1; }
		usleep 100000
		_n=$((_n + 1))
	done
	rm -f "$1"
}

# phy_of DEV: DEV's radio (phy numbers grow with every load of the driver)
phy_of() { basename "$(readlink "/sys/class/net/$1/phy80211")"; }

# radios_load N: mac80211_hwsim again with N radios, wlan0 .. wlanN-1 here
radios_load() {
	rmmod mac80211_hwsim || return 1
	insmod /mods/mac80211_hwsim.ko radios="$1" || return 1
	wait_for 5 test -e "/sys/class/net/wlan$(($1 - 1))" || { echo "no wlan$(($1 - 1))"; return 1; }
}

# bss_field BSS FIELD: the SSID (2), VLAN (3) or BSSID (4) of BSS
bss_field() {
	if [ "$2" = 4 ]; then
		_b=$(echo "$RADIO_BSSES" | awk -v b="$1" '$1 == b { print $4 }')
		echo "$(mac_of wlan0 | cut -d: -f1-5):$_b"
	else
		echo "$RADIO_BSSES" | awk -v b="$1" -v f="$2" '$1 == b { print $f }'
	fi
}

# stas_into_namespaces: the radios of wlan1 .. wlan4 in r1 .. r4, their
# devices renamed after RADIO_STAS, holding their addresses, up
stas_into_namespaces() {
	_i=1
	while read -r _ns _sta _addr _rest; do
		ns_add "$_ns" && iw phy "$(phy_of "wlan$_i")" set netns name "$_ns" || return 1
		ip -n "$_ns" link set "wlan$_i" name "$_sta" && ip -n "$_ns" addr add "$_addr/24" dev "$_sta" &&
			ip -n "$_ns" link set lo up && ip -n "$_ns" link set "$_sta" up || return 1
		_i=$((_i + 1))
	done <<EOF
$RADIO_STAS
EOF
}

# radio_gateway_up: lib/traffic.sh's gateway (only a VLAN's device answers
# for it; clients of VLAN 10 reach each other through it, by proxy ARP and
# forwarding, where nothing closer connects them), its links waited for
radio_gateway_up() {
	gateway_up || return 1
	for _d in gw0 gw0.10 gw0.20; do
		operstate_up "$_d" gw || return 1
	done
	operstate_up eth0
}

# ---- The gateway's side --------------------------------------------------------------

# pin_sta NS: NS's client and its gateway know each other's MAC (no ARP
# crosses the access point while counters are compared)
pin_sta() {
	_p=$(echo "$RADIO_STAS" | awk -v n="$1" '$1 == n')
	read -r _ns _sta _addr _bss _gwaddr _gwdev <<EOF
$_p
EOF
	ip -n "$_ns" neigh replace "$_gwaddr" lladdr "$(mac_of "$_gwdev" gw)" dev "$_sta" nud permanent &&
		ip -n gw neigh replace "$_addr" lladdr "$(mac_of "$_sta" "$_ns")" dev "$_gwdev" nud permanent
}

# radio_tunnel TYPE: VLAN 10 through the module's tunnel of TYPE to the
# gateway's Linux link for it, which takes over 10.10.0.1; the clients of
# VLAN 10 and the gateway know each other's MAC on it
radio_tunnel() {
	ip -n gw link del gt10 2>/dev/null
	ip -n gw addr del 10.10.0.1/24 dev gw0.10 2>/dev/null
	gateway_link_add 10 "$1" 10.10.0.1 || return 1
	# shellcheck disable=SC2046 # one word per argument
	"$KELCTL" add-tunnel $(tunnel_args 10 "$1") || return 1
	_gdev=$(gateway_link_dev 10 "$1")
	for _p in "r1 sta1 10.10.0.11" "r2 sta2 10.10.0.12"; do
		read -r _ns _sta _addr <<EOF
$_p
EOF
		ip -n "$_ns" neigh replace 10.10.0.1 lladdr "$(mac_of "$_gdev" gw)" dev "$_sta" nud permanent &&
			ip -n gw neigh replace "$_addr" lladdr "$(mac_of "$_sta" "$_ns")" dev "$_gdev" nud permanent ||
			return 1
	done
}

# radio_vlan_path: VLAN 10 back on the VLAN path, 10.10.0.1 on gw0.10
radio_vlan_path() {
	ip -n gw link del gt10 2>/dev/null
	ip -n gw addr replace 10.10.0.1/24 dev gw0.10 && "$KELCTL" add-tunnel vlan 10 type vlan &&
		pin_sta r1 && pin_sta r2
}

# ---- hostapd ------------------------------------------------------------------------

hostapd_enabled() {
	hostapd_cli -p "$HAPD_CTRL" -i wlan0 status 2>/dev/null | grep -qx 'state=ENABLED'
}

# hostapd_conf ISOLATE [DRIVER_PARAMS]: every BSS of RADIO_BSSES, WPA2-PSK,
# with hostapd's own station isolation (ap_isolate) ISOLATE
hostapd_conf() {
	printf '%s\n' driver=nl80211 ${2:+"driver_params=$2"} hw_mode=g channel=1
	echo "$RADIO_BSSES" | while read -r _if _ssid _vlan _last; do
		if [ "$_if" = wlan0 ]; then
			echo "interface=wlan0"
		else
			printf '%s\n' "bss=$_if" "bssid=$(bss_field "$_if" 4)"
		fi
		# a control socket per BSS: a bss section starts from the defaults
		printf '%s\n' "ctrl_interface=$HAPD_CTRL" "ssid=$_ssid" "ap_isolate=$1" wpa=2 wpa_key_mgmt=WPA-PSK rsn_pairwise=CCMP \
			"wpa_passphrase=$RADIO_PSK"
	done
}

# hostapd_start ISOLATE [DRIVER_PARAMS [OPTIONS]]: hostapd running on the
# AP radio with hostapd_conf's BSSs, enabled, every BSS interface up
hostapd_start() {
	hostapd_conf "$1" "${2:-}" >"$HAPD_CONF"
	: >"$HAPD_LOG"
	# shellcheck disable=SC2086 # OPTIONS: one word per option
	hostapd -B -t ${3:-} -P /run/hostapd.pid -f "$HAPD_LOG" "$HAPD_CONF" ||
		{ tail -n 20 "$HAPD_LOG"; return 1; }
	hostapd_bsses_up
}

# hostapd_bsses_up: hostapd enabled, every BSS interface up
hostapd_bsses_up() {
	wait_for 30 hostapd_enabled || { echo "hostapd not ENABLED"; tail -n 20 "$HAPD_LOG"; return 1; }
	for _b in $(echo "$RADIO_BSSES" | awk '{ print $1 }'); do
		operstate_up "$_b" || return 1
	done
}

# hostapd_stop: hostapd ended, and the BSS interfaces it made are gone
hostapd_stop() {
	stop_pidfile /run/hostapd.pid || return 1
	wait_for 5 bsses_gone || { echo "BSS interfaces still there: $(ls /sys/class/net)"; return 1; }
}

# bsses_gone: no BSS interface but the radio's own (wlan0) is left
bsses_gone() {
	for _b in $(echo "$RADIO_BSSES" | awk '$1 != "wlan0" { print $1 }'); do
		[ ! -e "/sys/class/net/$_b" ] || return 1
	done
}

# hostapd_stations BSS: the MACs of the stations associated with BSS, a
# line each (fails if hostapd does not answer)
hostapd_stations() {
	_all=$(hostapd_cli -p "$HAPD_CTRL" -i "$1" all_sta 2>&1) || { echo "hostapd_cli: $_all" >&2; return 1; }
	echo "$_all" | grep -E '^([0-9a-f]{2}:){5}[0-9a-f]{2}$'
	return 0
}

# hostapd_lists BSS MAC: hostapd has MAC associated with BSS
hostapd_lists() {
	_st=$(hostapd_stations "$1") || return 1
	echo "$_st" | grep -qx "$2" || { echo "hostapd's $1 lists: $_st"; return 1; }
}

# hostapd_lacks BSS MAC: hostapd answers and has no MAC on BSS
hostapd_lacks() {
	_st=$(hostapd_stations "$1") || return 1
	! echo "$_st" | grep -qx "$2"
}

# ---- wpa_supplicant -------------------------------------------------------------------

# sta_of NS: the client interface of namespace NS
sta_of() { echo "$RADIO_STAS" | awk -v n="$1" '$1 == n { print $2 }'; }

# wpa NS CMD...: wpa_cli CMD for NS's client
wpa() {
	_wns=$1
	shift
	wpa_cli -p "/run/wpa-$_wns" -i "$(sta_of "$_wns")" "$@"
}

# sta_field NS FIELD: FIELD of wpa_cli status (wpa_state, bssid, ...)
sta_field() { wpa "$1" status 2>/dev/null | sed -n "s/^$2=//p"; }

# sta_on NS BSS: NS's client has completed its handshake with BSS
sta_on() {
	[ "$(sta_field "$1" wpa_state)" = COMPLETED ] && [ "$(sta_field "$1" bssid)" = "$(bss_field "$2" 4)" ]
}

# sta_wait NS BSS [SECONDS]: sta_on within SECONDS (default 30, times KEL_SLOW)
sta_wait() {
	wait_for "${3:-30}" sta_on "$1" "$2" && return 0
	echo "$1: wpa_state $(sta_field "$1" wpa_state), bssid $(sta_field "$1" bssid), want $(bss_field "$2" 4)"
	grep -v 'CTRL-EVENT-SCAN' "/tmp/wpa-$1.log" | tail -n 6
	return 1
}

# sta_start NS BSS: wpa_supplicant for NS's client, locked to BSS's BSSID,
# associated and through the 4-way handshake
sta_start() {
	_sta=$(sta_of "$1")
	{
		echo "ctrl_interface=/run/wpa-$1"
		echo "network={"
		printf '\t%s\n' "ssid=\"$(bss_field "$2" 2)\"" "bssid=$(bss_field "$2" 4)" key_mgmt=WPA-PSK proto=RSN \
			pairwise=CCMP group=CCMP "psk=\"$RADIO_PSK\"" scan_freq=2412 freq_list=2412
		echo "}"
	} >"/tmp/wpa-$1.conf"
	: >"/tmp/wpa-$1.log"
	in_ns "$1" wpa_supplicant -B -t -D nl80211 -i "$_sta" -c "/tmp/wpa-$1.conf" -P "/run/wpa-$1.pid" \
		-f "/tmp/wpa-$1.log" || { tail -n 20 "/tmp/wpa-$1.log"; return 1; }
	sta_wait "$1" "$2"
}

# sta_roam NS BSS: NS's client reassociates to BSS (another BSS of its
# network) and completes the handshake there
sta_roam() {
	wpa "$1" set_network 0 bssid "$(bss_field "$2" 4)" >/dev/null && wpa "$1" reassociate >/dev/null || return 1
	sta_wait "$1" "$2"
}

sta_stop() { stop_pidfile "/run/wpa-$1.pid"; }
