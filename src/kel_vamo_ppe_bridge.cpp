// SPDX-License-Identifier: GPL-2.0
//
// The VLANs' hardware bridges: which bridges are ours, their reaping at stop,
// WLAN memberships released as devices go.

#include "kel_vamo_ppe.h"
#include "lib/guard.h"

bool kel_ppe_bridge_is_ours(const net_device *dev)
{
	if (!plat_netif_is_bridge_master(dev))
		return false;
	// The alias's full length tells a longer one (a trailing blank, say)
	// from ours even where the copy is cut.
	char alias[sizeof(KEL_PPE_VSI_ALIAS)];
	const int len = plat_dev_get_alias(dev, alias, sizeof(alias));
	return len == int(sizeof(KEL_PPE_VSI_ALIAS) - 1) &&
	       !__builtin_memcmp(alias, KEL_PPE_VSI_ALIAS, sizeof(KEL_PPE_VSI_ALIAS));
}

// Runs at every stop, offload or not: the agent's bridges go with the module
// that used them. Only the prefix of the name is compared; the alias says
// whose a bridge is.
void kel_ppe_reap_bridges()
{
	plat_netdev_kill_list kill;
	plat_netdev_kill_list_init(&kill);
	kel::rtnl_guard rtnl; // the references are waited for as it is released
	for (net_device *d = plat_netdev_first(); d; d = plat_netdev_next(d)) {
		if (__builtin_strncmp(plat_netdev_name(d), "kelbr", 5) || !kel_ppe_bridge_is_ours(d) ||
		    !plat_netdev_has_dellink(d))
			continue;
		kel_info("ppe: reaping %s\n", plat_netdev_name(d));
		plat_netdev_dellink(d, &kill);
	}
	plat_unregister_netdevice_many(&kill);
}

void kel_ppe_wlan_gone(net_device *dev)
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	if (!kel_is_wlan(dev) && !plat_netif_is_bridge_master(dev))
		return;
	// Memberships are made by the forwarding mirror when it puts a client of
	// the interface into hardware, and released through its queue; until the
	// mirror exists nothing has joined, and there is nothing to release.
}

// WLAN members join instances' bridges only through the forwarding mirror;
// until it makes them there are none to revalidate.
void kel_ppe_revalidate_wlan() {}

// Clients are put into hardware only where their interface's virtual port is
// already a member of the instance's VSI; joining WLAN devices to it, and
// releasing them, is not done here yet.
int kel_ppe_join_wlan(net_device *, net_device *) { return 0; }
void kel_ppe_leave_wlan(net_device *) {}
