# After the unload (90-unload.sh) with 50-traffic.sh's configuration in
# place, and the tunnel clients 88-unload-traffic.sh added with their
# tunnels' routes and neighbours cached: every link of the topology deletes
# at once, so the module left no reference on the uplink, the hooked
# interfaces or the learned clients' devices. (Sourced by /init.)

topology_deletes "after the unload"
