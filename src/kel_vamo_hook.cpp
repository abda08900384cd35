// SPDX-License-Identifier: GPL-2.0
//
// Packet hooks: the hooked downstream interfaces, their tunnel binding and
// the network-device event listener.

#include "kel_vamo.h"
#include "lib/guard.h"

static plat_notifier kel_hook_notifier;

static int kel_netdev_event(plat_notifier *, unsigned long, net_device *)
{
	// Interfaces are hooked only once their VLAN has a tunnel and the
	// registry acts on their events; until then every event passes.
	return PLAT_NOTIFY_DONE;
}

int kel_hook_init()
{
	kel::init_list_head(&kel_ctx.hooks);
	plat_spin_lock_init(&kel_ctx.hook_lock);
	kel_ctx.eth_hooked = false;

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
	kel_info("hooks removed\n");
}

void kel_hook_repoint(u16 vlan_id)
{
	kel::rcu_read_guard rcu;
	kel_tunnel *t = kel_tunnel_find(vlan_id);
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	kel_iface_hook *h;
	list_for_each_entry(h, &kel_ctx.hooks, list) {
		if (h->vlan_id == vlan_id && kel::read_once(h->tunnel))
			kel::rcu_assign_pointer(h->tunnel, t);
	}
}
