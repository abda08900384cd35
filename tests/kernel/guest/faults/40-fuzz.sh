# Random control input: kelfault replays the control fuzzer's corpus and
# mutations of it through raw generic netlink sockets for a fixed time, as
# root and as uid 65534 side by side, while flood pings cross the hooks on
# the VLAN path and through a tunnel. The requests may reconfigure anything;
# only the kernel's silence and a clean unload count (90-end.sh). (Sourced by
# /init after 30-softirq.sh, on its topology.)

# Seconds; the host may ask for longer (kel.faults_seconds).
FUZZ_SECONDS=$(cmdline_value kel.faults_seconds 60)

check "the corpus is in the guest" test -d /kel/corpus
flood_start c10a 10.10.0.1
flood_start c30 10.30.0.1
check "fuzzing for $FUZZ_SECONDS s, as root and unprivileged" kelfault_ok fuzz "$FUZZ_SECONDS" /kel/corpus
check "the floods end" floods_stop
check "the kernel had nothing to complain about" faults_dmesg_clean
