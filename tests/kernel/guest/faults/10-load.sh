# Module load under injected allocation failures: the loader's thread fails
# its 1st, 2nd, 3rd ... allocation until the load no longer reaches one
# (kelfault nth-load), without and with parameters. Every round loads whole
# or fails with ENOMEM leaving nothing of the module. (Sourced by /init
# after 05-setup.sh.)

check "every allocation of the load fails in turn" kelfault_ok nth-load "$KEL_KO"
check "... with parameters" kelfault_ok nth-load "$KEL_KO" "tunnel_mtu=1400 local_switch=0 debug=1 acl_aging=0"
check "... and the module is not left loaded" module_gone
check "the kernel had nothing to complain about" faults_dmesg_clean
