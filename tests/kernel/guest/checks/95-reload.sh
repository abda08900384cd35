# Parameters given at load time go through the same setters; a fresh load
# after an unload finds its names free again. (Sourced by /init.)

# load_with ok|EINVAL ARGS -- NAME=VALUE...: loads with ARGS, checks the
# outcome and the values read back, and unloads again.
load_with() {
	_expect=$1
	shift
	_args=
	while [ "$1" != -- ]; do _args="$_args $1"; shift; done
	shift
	# shellcheck disable=SC2086
	_err=$(insmod "$KEL_KO" $_args 2>&1)
	_rc=$?
	if [ "$_expect" = EINVAL ]; then
		[ $_rc -ne 0 ] || { rmmod kel_vamo; echo "load accepted"; return 1; }
		case $_err in *"Invalid argument"*) return 0 ;; esac
		echo "load failed otherwise: $_err"
		return 1
	fi
	[ $_rc -eq 0 ] || { echo "load failed: $_err"; return 1; }
	_bad=
	for _kv in "$@"; do
		_v=$(cat "$KEL_PARAMS/${_kv%%=*}")
		[ "$_v" = "${_kv#*=}" ] || _bad="$_bad ${_kv%%=*}='$_v'"
	done
	rmmod kel_vamo || _bad="$_bad (rmmod failed)"
	[ -z "$_bad" ] || { echo "reads$_bad"; return 1; }
}

while IFS='|' read -r expect args values; do
	# shellcheck disable=SC2086 # each word is one argument
	check "load with$args: $expect" load_with "$expect" $args -- $values
done <<'CASES'
EINVAL| local_switch_max_age=3601|
EINVAL| local_switch=maybe|
ok| debug=1 tunnel_mtu=1400 local_switch=N local_switch_max_age=0x20| debug=1 tunnel_mtu=1400 local_switch=N local_switch_max_age=32
ok|| debug=0 tunnel_mtu=1500 local_switch=Y local_switch_max_age=30
ok| local_switch=N local_switch| local_switch=Y
EINVAL| acl_aging=maybe|
ok| acl_aging=0| acl_aging=N acl_active=0
CASES
