// SPDX-License-Identifier: GPL-2.0
//
// Packet hooks: the network-device event listener, and the start and stop
// of the hook records.

#include "kel_vamo_hook.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/kstrto.h"
#include "lib/percpu.h"
#include "lib/string.h"

static plat_notifier kel_hook_notifier;

// ---- Start and stop --------------------------------------------------------------

// A wireless interface appears: hooked at once when its VLAN has a tunnel
// that carries traffic.
static void kel_netdev_registered(net_device *dev)
{
	if (!kel_is_wlan(dev))
		return;
	const char *name = plat_netdev_name(dev);
	const u16 vlan = kel_parse_vlan_id(name);
	kel_info("wlan interface %s registered (vlan %u)\n", name, vlan);
	bool configured;
	{
		kel::rcu_read_guard rcu;
		const kel_tunnel *t = kel_tunnel_find(vlan);
		configured = t && t->encap != KEL_ENCAP_NONE;
	}
	if (configured)
		kel_hook_add_ingress(dev, vlan, false); // logs its own failures
	else
		kel_info("%s (vlan %u) unconfigured, traffic will be dropped\n", name, vlan);
}

static void kel_netdev_mtu_changed(net_device *dev)
{
	const unsigned int mtu = kel_resolve_mtu(dev);
	const char *name = plat_netdev_name(dev);
	bool uplink;
	{
		kel::rcu_read_guard rcu;
		uplink = dev == kel_eth_dev_rcu();
	}
	if (uplink) {
		const u32 old = kel::read_once(kel_ctx.eth_mtu);
		if (old != mtu) {
			kel_info("eth %s mtu changed %u -> %u\n", name, old, mtu);
			kel::write_once(kel_ctx.eth_mtu, mtu);
		}
	}
	u32 old = 0;
	bool changed = false;
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		kel_iface_hook *h = kel_hook_find_dev(dev);
		if (h && h->mtu != mtu) {
			old = h->mtu;
			h->mtu = mtu;
			changed = true;
		}
	}
	if (changed)
		kel_info("%s mtu changed %u -> %u\n", name, old, mtu);
}

// Everything that refers to the device goes. The kernel repeats the event
// while references remain, so every step finds nothing the second time.
static void kel_netdev_unregistering(net_device *dev)
{
	kel_tunnel_drop_via_dev(dev);
	bool uplink;
	{
		kel::rcu_read_guard rcu;
		uplink = dev == kel_eth_dev_rcu();
	}
	if (uplink) {
		kel_info("upstream %s unregistering, tearing down\n", plat_netdev_name(dev));
		kel_eth_hook_unregister();
		kel_tunnel_invalidate_routes();
		kel::write_once(kel_ctx.eth_mtu, 0u);
		kel_eth_dev_clear(dev); // its reference goes after a grace period
		kel_event_uplink(nullptr);
	}
	kel_hook_remove_dev(dev);
	kel_mac_remove_by_dev(dev);
	kel_ppe_wlan_gone(dev);
}

// The name decides whether a device is a wireless interface and of which
// VLAN, so a rename of one that is hooked, or may be, is its removal and a
// registration under the new name. A port keeps its hook: the operator
// named the device, whatever it is called now. The uplink is no client
// interface and stays as it is.
static void kel_netdev_renamed(net_device *dev)
{
	bool hooked, port;
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		const kel_iface_hook *h = kel_hook_find_dev(dev);
		hooked = h;
		port = h && h->is_port;
	}
	if (port || (!hooked && !kel_is_wlan(dev)))
		return;
	kel_hook_remove_dev(dev);
	kel_mac_remove_by_dev(dev);
	kel_ppe_wlan_gone(dev);
	kel_netdev_registered(dev);
}

// RTNL held, process context; never vetoes. The chain carries the events of
// every namespace: only the initial one's are heard. A device moving out
// hears UNREGISTER while still in it, and REGISTER once it is in the new
// namespace, so a move out is a removal and a move in a registration.
static int kel_netdev_event(plat_notifier *, unsigned long event, net_device *dev)
{
	plat_assert_rtnl();
	if (!plat_netdev_in_init_net(dev))
		return PLAT_NOTIFY_DONE;
	switch (event) {
	case PLAT_NETDEV_REGISTER:
		kel_netdev_registered(dev);
		break;
	case PLAT_NETDEV_CHANGEMTU:
		kel_netdev_mtu_changed(dev);
		break;
	case PLAT_NETDEV_UNREGISTER:
		kel_netdev_unregistering(dev);
		break;
	case PLAT_NETDEV_CHANGENAME:
		kel_netdev_renamed(dev);
		break;
	default:
		break;
	}
	return PLAT_NOTIFY_DONE;
}

int kel_hook_init()
{
	kel::init_list_head(&kel_ctx.hooks);
	plat_spin_lock_init(&kel_ctx.hook_lock);
	kel_ctx.eth_hooked = false;
	kel::write_once(kel_mtu_trust, KEL_MTU_UNKNOWN); // decided anew at every load

	int err = plat_register_netdevice_notifier(&kel_hook_notifier, kel_netdev_event);
	if (err) {
		kel_err("failed to register netdev notifier: %d\n", err);
		return err;
	}
	kel_info("hooks initialized (unified ingress)\n");
	return 0;
}

void kel_hook_exit()
{
	plat_unregister_netdevice_notifier(&kel_hook_notifier);
	kel::rtnl_guard rtnl; // as every other removal of a hook
	if (kel_ctx.eth_hooked)
		kel_eth_hook_unregister();
	// Every record still there goes, one at a time: the lock is not held
	// across an unregistration.
	for (;;) {
		kel_iface_hook *h;
		{
			kel::spin_bh_guard lock(&kel_ctx.hook_lock);
			if (kel::list_empty(&kel_ctx.hooks))
				break;
			h = list_entry(kel_ctx.hooks.next, kel_iface_hook, list);
			kel::list_del(&h->list);
		}
		kel_hook_release(h);
	}
	kel_info("hooks removed\n");
}
