# After the unload (90-unload.sh) with 50-traffic.sh's configuration in
# place, and 80-encap.sh's SoftGRE tunnels with their cached route and
# neighbour: every link of its topology deletes at once, so the module left no
# reference on the uplink, the hooked interfaces or the learned clients'
# devices. (Sourced by /init.)

# Deleting the end of a pair here deletes its peer in the namespace too (and
# the gateway's 802.1Q devices with gw0).
for dev in eth0 $(echo "$TRAFFIC_CLIENTS" | awk '{ print $2 }'); do
	check "$dev deletes at once after the unload" deletes_at_once "$dev"
done
for ns in gw $(echo "$TRAFFIC_CLIENTS" | awk '{ print $1 }'); do
	check "namespace $ns deletes" ip netns del "$ns"
done
check "no wait for device references after the traffic" no_waiting_for_references
