# Loading kel_vamo: the module, its parameters, its netlink family and its
# /proc/net file. (Sourced by /init.)

KEL_PARAMS=/sys/module/kel_vamo/parameters

load() {
	insmod "$KEL_KO" "$@"
}

dmesg_has() {
	dmesg | grep -qF "$1" || { echo "no '$1' in dmesg"; return 1; }
}

# dmesg_level_is LEVEL TEXT: TEXT was logged at printk level LEVEL
dmesg_level_is() {
	_line=$(dmesg -r | grep -F "$2" | tail -n 1)
	case $_line in
	"<$1>"*) ;;
	"") echo "no '$2' in dmesg"; return 1 ;;
	*) echo "logged as: $_line"; return 1 ;;
	esac
}

params_are() {
	_have=$(ls "$KEL_PARAMS" | sort | tr '\n' ' ')
	_want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
	[ "$_have" = "$_want" ] || { echo "have: $_have; want: $_want"; return 1; }
}

# param_is NAME VALUE MODE
param_is() {
	_f=$KEL_PARAMS/$1
	[ -e "$_f" ] || { echo "$_f missing"; return 1; }
	_v=$(cat "$_f") || return 1
	_m=$(stat -c %a "$_f")
	[ "$_v" = "$2" ] && [ "$_m" = "$3" ] || { echo "reads '$_v', mode $_m"; return 1; }
}

# param_write NAME VALUE ok|EINVAL READBACK
param_write() {
	_f=$KEL_PARAMS/$1
	_err=$( (echo "$2" >"$_f") 2>&1)
	_rc=$?
	case $3 in
	ok) [ $_rc -eq 0 ] || { echo "write failed: $_err"; return 1; } ;;
	EINVAL)
		[ $_rc -ne 0 ] || { echo "write accepted"; return 1; }
		case $_err in *"Invalid argument"*) ;; *) echo "write failed otherwise: $_err"; return 1 ;; esac
		;;
	esac
	_v=$(cat "$_f")
	[ "$_v" = "$4" ] || { echo "reads back '$_v'"; return 1; }
}

# genl_family_is NAME VERSION
genl_family_is() {
	_out=$(genl ctrl get name "$1" 2>&1) || { echo "genl: $_out"; return 1; }
	_ver=$(echo "$_out" | sed -n 's/.*Version: *\(0x[0-9a-fA-F]*\).*/\1/p')
	echo "$_out" | grep -q "^Name: $1\$" || { echo "genl: $_out"; return 1; }
	[ -n "$_ver" ] && [ $((_ver)) -eq "$2" ] || { echo "version '$_ver': $_out"; return 1; }
}

# proc_file_is PATH MODE FIRST-LINE-PREFIX
proc_file_is() {
	[ -e "$1" ] || { echo "$1 missing"; return 1; }
	_m=$(stat -L -c %a "$1")
	[ "$_m" = "$2" ] || { echo "mode $_m"; return 1; }
	cat "$1" >/tmp/proc.out || { echo "read failed"; return 1; }
	case $(head -n 1 /tmp/proc.out) in
	"$3"*) ;;
	*) echo "first line: $(head -n 1 /tmp/proc.out)"; return 1 ;;
	esac
}

# proc_has_line PATH LINE: PATH holds LINE exactly
proc_has_line() {
	grep -qxF "$2" "$1" || { echo "no line '$2' in: $(cat "$1")"; return 1; }
}

check "insmod kel_vamo" load
# No vendor engine here: the lookup of its first entry point fails and the
# module runs in software.
check "no vendor engine: warning names the first entry point" \
	dmesg_level_is 4 "kel_vamo: PPE symbol ppe_drv_br_fdb_owner_get_v1 is unavailable"
# 300 s is the MAC timeout the logic converts to ticks and back with HZ.
check "load message with the real tick rate" \
	dmesg_has "kel_vamo: module loaded (unified ingress, timeout=300s)"
check "load message at info level" dmesg_level_is 6 "kel_vamo: module loaded"
check "exactly the twelve parameters" \
	params_are debug tunnel_mtu local_switch local_switch_max_age \
	acl_aging acl_active acl_positive acl_idle acl_errors ppe_busy_vlans \
	ppe_offload ppe_instances
# Without an engine no VLAN has a hardware instance: 1024 zero digits.
check "parameter ppe_busy_vlans reads every VLAN free, mode 444" \
	param_is ppe_busy_vlans "$(printf '%01024d' 0)" 444

while read -r p v m; do
	check "parameter $p defaults to $v, mode $m" param_is "$p" "$v" "$m"
done <<'CASES'
debug 0 644
tunnel_mtu 1500 644
local_switch Y 644
local_switch_max_age 30 644
acl_aging Y 644
acl_active 0 444
acl_positive 0 444
acl_idle 0 444
acl_errors 0 444
ppe_offload Y 644
ppe_instances 0 444
CASES

# Writes in order; each leaves the value the next one expects.
while read -r p v expect back; do
	check "write $p=$v: $expect, reads $back" param_write "$p" "$v" "$expect" "$back"
done <<'CASES'
local_switch_max_age 3601 EINVAL 30
local_switch_max_age 0 EINVAL 30
local_switch_max_age abc EINVAL 30
local_switch_max_age 0x10 ok 16
local_switch_max_age 3600 ok 3600
local_switch_max_age 1 ok 1
local_switch_max_age 30 ok 30
local_switch N ok N
local_switch maybe EINVAL N
local_switch Y ok Y
tunnel_mtu -1 EINVAL 1500
tunnel_mtu 1400 ok 1400
tunnel_mtu 1500 ok 1500
debug -1 ok -1
debug 0 ok 0
acl_aging maybe EINVAL Y
acl_aging 0 ok N
acl_aging Y ok Y
ppe_offload maybe EINVAL Y
ppe_offload 0 ok N
ppe_offload Y ok Y
CASES

check "generic netlink family kel_vamo, version 5" genl_family_is kel_vamo 5
check "/proc/net/kel_vamo readable, mode 444" proc_file_is /proc/net/kel_vamo 444 "vlan_pkts:"
while IFS= read -r line; do
	check "status line '$line'" proc_has_line /proc/net/kel_vamo "$line"
done <<'LINES'
vlan_pkts: 0  vlan_bytes: 0  macs: 0  timeout: 300s
eth: (none)  link_mtu: 0  tunnel_mtu: 1500  effective: 0
ppe: unavailable (vendor modules not loaded) — software encap path
ppe_offload: Y  ppe_instances: 0  busy_vlans: none
local_switch: true (global default)  max_age: 30s
LINES
