// SPDX-License-Identifier: GPL-2.0
//
// Tearing a hardware instance down: its traffic stopped at once, then, in
// the worker, the bridge's entries and members released and the vendor
// objects, lease, bridge and device given back, retried every 3 s while the
// engine refuses. The VLAN stays busy until the very end.

#include "kel_vamo_ppe.h"
#include "lib/atomic.h"
#include "lib/guard.h"

constexpr unsigned int KEL_PPE_CLEANUP_RETRY_S = 3;

void kel_ppe_dev_destroy(net_device *dev)
{
	kel_ppe_priv *priv = kel_ppe_priv_of(dev);
	if (!priv)
		return;
	kel::write_once(priv->retired, true);
	if (sdk.ppe_tun_decap_disable(dev))
		priv->decap_off = true;
	if (sdk.ppe_tun_deactivate(dev))
		priv->encap_off = true;
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		if (!priv->cleanup_pending) {
			priv->cleanup_pending = true;
			kel::list_add_tail(&priv->cleanup_node, &kel_ppe_cleanup);
		}
	}
	kel_ppe_kick();
}

static bool kel_ppe_fdb_flush_instance(kel_ppe_priv *priv)
{
	if (!sdk.ppe_drv_br_fdb_owner_cleanup_v1(priv->fdb_owner, priv->nss_dev))
		return false;
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	priv->fdb_count = 0;
	return true;
}

// RTNL held.
static void kel_ppe_fdb_scrub_instance(kel_ppe_priv *priv)
{
	ppe_drv_iface *iface = sdk.ppe_drv_iface_get_by_dev(priv->br);
	if (!iface)
		return;
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	for (unsigned int i = 0; i < priv->fdb_count;) {
		u8 mac[6];
		__builtin_memcpy(mac, priv->fdb_macs[i], 6);
		if (sdk.ppe_drv_br_fdb_del_bymac_checked_v1(iface, mac) == 0) {
			// The last entry moves into the freed slot, examined next.
			priv->fdb_count--;
			__builtin_memcpy(priv->fdb_macs[i], priv->fdb_macs[priv->fdb_count], 6);
		} else {
			i++;
		}
	}
}

bool kel_ppe_dev_try_destroy(net_device *dev)
{
	kel_ppe_priv *priv = kel_ppe_priv_of(dev);
	if (!priv)
		return true;
	// No packet-path reader may still use the VP or the device once any of
	// the instance's vendor objects goes.
	plat_synchronize_rcu();
	if (!priv->decap_off && sdk.ppe_tun_decap_disable(dev))
		priv->decap_off = true;
	if (!priv->encap_off && sdk.ppe_tun_deactivate(dev))
		priv->encap_off = true;
	if (priv->br) {
		kel::rtnl_guard rtnl;
		bool ok = kel_ppe_fdb_flush_instance(priv);
		if (ok)
			ok = kel_ppe_owner_leave_wlan(priv);
		if (!ok) {
			if (priv->fdb_count)
				kel_ppe_fdb_scrub_instance(priv);
			kel_warn_ratelimited("retaining vlan %u hardware owner for FDB cleanup retry%s\n", priv->vlan_id,
					     priv->decap_off && priv->encap_off ? "" : " (tunnel still live in hardware)");
			return false;
		}
	}
	if (!priv->encap_off)
		sdk.ppe_tun_deactivate(dev);
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		if (!kel_ppe_sample_owner(priv) && !kel_ppe_sample_owner(priv))
			kel_warn_ratelimited("vlan %u: final hardware TX sample failed, ppe_hw_tx_pkts misses its last interval\n",
					     priv->vlan_id);
	}
	// The device joined the bridge's VSI at bring-up; it leaves before its
	// tunnel goes, so that the engine holds nothing of a freed device.
	if (priv->br) {
		kel::rtnl_guard rtnl;
		sdk.nss_ppe_bridge_mgr_leave_bridge(dev, priv->br);
	}
	sdk.ppe_tun_deconfigure(dev);
	sdk.ppe_tun_free(dev);
	sdk.ppe_drv_br_fdb_owner_put_v1(priv->fdb_owner);
	priv->fdb_owner = nullptr;
	if (priv->br) {
		plat_dev_put(priv->br);
		priv->br = nullptr;
	}
	plat_unregister_netdev(dev);
	plat_kfree(priv->hdr);
	priv->hdr = nullptr;
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		kel::list_del(&priv->owner_node);
		kel_ppe_owner_done(priv->vlan_id);
	}
	plat_free_netdev(dev);
	plat_module_put();
	return true;
}

bool kel_ppe_cleanup_pass()
{
	kel::list_head mine;
	kel::init_list_head(&mine);
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		while (!kel::list_empty(&kel_ppe_cleanup)) {
			kel::list_head *n = kel_ppe_cleanup.next;
			kel::list_del(n);
			kel::list_add_tail(n, &mine);
		}
	}
	while (!kel::list_empty(&mine)) {
		kel_ppe_priv *priv = container_of(mine.next, kel_ppe_priv, cleanup_node);
		kel::list_del(&priv->cleanup_node);
		const unsigned long now = plat_jiffies();
		bool requeue = priv->cleanup_after && kel::time_before(now, priv->cleanup_after);
		if (!requeue) {
			if (kel_ppe_dev_try_destroy(priv->nss_dev))
				continue;
			priv->cleanup_after = now + KEL_PPE_CLEANUP_RETRY_S * plat_hz();
			if (!priv->cleanup_after)
				priv->cleanup_after = 1;
		}
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		kel::list_add_tail(&priv->cleanup_node, &kel_ppe_cleanup);
	}
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	return !kel::list_empty(&kel_ppe_cleanup);
}
