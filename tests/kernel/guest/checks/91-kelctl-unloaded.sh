# kelctl once the module is gone. (Sourced by /init.)

if [ -x /usr/sbin/kelctl ]; then
	check "kelctl without the module: not loaded" \
		kelctl_fails 3 "kel_vamo is not loaded" status
else
	skip "kelctl without the module" "no kelctl built for this guest's userland"
fi
