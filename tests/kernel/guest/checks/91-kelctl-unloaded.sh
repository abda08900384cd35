# kelctl once the module is gone. (Sourced by /init.)

check "kelctl without the module: not loaded" kelctl_fails 3 "kel_vamo is not loaded" status
