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

// ---- WLAN memberships ---------------------------------------------------------------
//
// A client is delivered by the engine only when its WLAN interface is a
// member of the VLAN's hardware bridge (VSI). The interface joins when its
// first client goes into hardware and is released when it or the bridge
// goes, or by the owning instance's teardown. A record holds a reference on
// its interface for its whole life, so that no call into the engine is ever
// given a freed device: an interface that unregisters under a live instance
// waits for that instance's teardown, which the release makes due at once.
// The list is the worker's (and the stop's, after the worker).

struct kel_ppe_wlan_join {
	kel::list_head list;
	net_device *dev;  // the joined interface, reference held
	net_device *br;   // the bridge it joined, reference held
	bool dev_gone;    // unregistering: never used as a live member again
};

static kel::list_head kel_ppe_join_list;

void kel_ppe_join_init() { kel::init_list_head(&kel_ppe_join_list); }

static void kel_ppe_join_free(kel_ppe_wlan_join *j)
{
	kel::list_del(&j->list);
	plat_dev_put(j->dev);
	plat_dev_put(j->br);
	plat_kfree(j);
}

// tunnel_lock held.
static kel_ppe_priv *kel_ppe_owner_of(const net_device *br)
{
	kel_ppe_priv *priv;
	list_for_each_entry(priv, &kel_ppe_owners, owner_node)
		if (priv->br == br)
			return priv;
	return nullptr;
}

// Every tunnel in hardware on bridge `br` (or on device `nss_dev`) goes back
// to software to be rebuilt. tunnel_lock held.
static void kel_ppe_stale_by(const net_device *br, const net_device *nss_dev)
{
	kel_tunnel *t;
	list_for_each_entry(t, &kel_ctx.tunnels, list) {
		if (!t->ppe_dev)
			continue;
		const kel_ppe_priv *priv = kel_ppe_priv_of(t->ppe_dev);
		if (nss_dev ? t->ppe_dev == nss_dev : priv && priv->br == br)
			kel_ppe_mark_stale(t);
	}
}

int kel_ppe_join_wlan(net_device *dev, net_device *br)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	kel_ppe_priv *owner = kel_ppe_owner_of(br);
	if (!owner || !plat_netdev_registered(dev))
		return -ENODEV;
	kel_ppe_wlan_join *j;
	list_for_each_entry(j, &kel_ppe_join_list, list) {
		if (j->dev != dev || j->dev_gone)
			continue;
		if (j->br == br && sdk.ppe_drv_br_fdb_owner_valid_v1(owner->fdb_owner, dev))
			return 0;
		// Joined elsewhere, or no longer accepted: the instance it was
		// joined for is rebuilt without it first.
		kel_ppe_stale_by(j->br, nullptr);
		kel_ppe_kick();
		return -EIO;
	}
	if (plat_netdev_master_upper_dev_get(dev))
		return -EBUSY;
	j = static_cast<kel_ppe_wlan_join *>(plat_kzalloc(sizeof(*j), PLAT_GFP_KERNEL));
	if (!j)
		return -ENOMEM;
	// The engine's own errors are told apart from ours: its -EBUSY or
	// -ENODEV would read as "enslaved" or "going" to the caller.
	if (sdk.ppe_drv_br_fdb_owner_hold_member_v1(owner->fdb_owner, dev)) {
		plat_kfree(j);
		return -EIO;
	}
	plat_dev_hold(dev);
	plat_dev_hold(br);
	j->dev = dev;
	j->br = br;
	// Listed before the join, so that a failed or partial one is released.
	kel::list_add_tail(&j->list, &kel_ppe_join_list);
	if (!sdk.nss_ppe_bridge_mgr_join_bridge(dev, br) &&
	    sdk.ppe_drv_br_fdb_owner_valid_v1(owner->fdb_owner, dev)) {
		kel_info("ppe: %s joined %s (VSI) for client delivery\n", plat_netdev_name(dev), plat_netdev_name(br));
		return 0;
	}
	// The instance holds a membership it cannot use: rebuilt, its teardown
	// releases the record.
	kel_ppe_stale_by(nullptr, owner->nss_dev);
	return -EIO;
}

void kel_ppe_leave_wlan(net_device *dev)
{
	bool kick = false;
	kel_ppe_wlan_join *j, *n;
	list_for_each_entry_safe(j, n, &kel_ppe_join_list, list) {
		if (dev && dev != j->dev && dev != j->br)
			continue;
		bool owned;
		{
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			const kel_ppe_priv *owner = kel_ppe_owner_of(j->br);
			owned = owner;
			if (owned)
				kel_ppe_stale_by(nullptr, owner->nss_dev);
		}
		if (dev == j->dev)
			j->dev_gone = true;
		kick |= owned;
		if (owned)
			continue; // the owner's teardown makes the lease let it go
		// The reference still keeps a going interface, so it leaves the
		// VSI too rather than staying there behind the engine's back.
		int rc;
		{
			kel::rtnl_guard rtnl;
			rc = sdk.nss_ppe_bridge_mgr_leave_bridge(j->dev, j->br);
		}
		if (rc) {
			kel_warn_ratelimited("retaining unowned WLAN join after failed leave\n");
			if (dev)
				continue; // retried by the next release, or at stop
		}
		kel_ppe_join_free(j);
	}
	if (kick)
		kel_ppe_kick();
}

// Worker, RTNL held: the lease takes the instance's members back.
bool kel_ppe_owner_leave_wlan(kel_ppe_priv *priv)
{
	bool ok = true;
	kel_ppe_wlan_join *j, *n;
	list_for_each_entry_safe(j, n, &kel_ppe_join_list, list) {
		if (j->br != priv->br)
			continue;
		if (!sdk.ppe_drv_br_fdb_owner_leave_v2(priv->fdb_owner, j->dev)) {
			ok = false;
			continue;
		}
		kel_ppe_join_free(j);
	}
	return ok;
}

// Worker: a member that went bad under a live instance (gone, enslaved
// elsewhere, refused by the lease) sends the instance back to software.
void kel_ppe_revalidate_wlan()
{
	if (kel::list_empty(&kel_ppe_join_list))
		return;
	kel::rtnl_guard rtnl;
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	kel_ppe_wlan_join *j;
	list_for_each_entry(j, &kel_ppe_join_list, list) {
		if (j->dev_gone)
			continue;
		kel_tunnel *t;
		list_for_each_entry(t, &kel_ctx.tunnels, list) {
			kel_ppe_priv *priv = t->ppe_dev ? kel_ppe_priv_of(t->ppe_dev) : nullptr;
			if (!priv || priv->br != j->br)
				continue;
			if (!plat_netdev_registered(j->dev) || plat_netdev_master_upper_dev_get(j->dev) ||
			    !sdk.ppe_drv_br_fdb_owner_valid_v1(priv->fdb_owner, j->dev))
				kel_ppe_mark_stale(t);
		}
	}
}

void kel_ppe_wlan_gone(net_device *dev)
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	if (!kel_is_wlan(dev) && !plat_netif_is_bridge_master(dev))
		return;
	// The event's reference keeps the device until the worker applies it.
	if (!kel_ppe_fdb_enqueue(nullptr, dev, 0, KEL_FDB_RELEASE, -1, 0))
		kel_warn("ppe: could not queue the release of %s; retrying on the next unregister notification\n",
			 plat_netdev_name(dev));
}
