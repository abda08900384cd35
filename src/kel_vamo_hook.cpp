// SPDX-License-Identifier: GPL-2.0
//
// Packet hooks, the interface registry: which downstream interfaces carry
// client traffic, their ingress hooks, their MTU and their binding to the
// tunnel of their VLAN.
//
// kel_ctx.hook_lock guards the list of hook records and their fields; it is
// a leaf lock, never held across a registration, an allocation or a file
// read. The packet path reads a record's cached tunnel under RCU only.
//
// Only the initial network namespace is served: what happens elsewhere is
// untrusted. Hooks are added and removed under RTNL, which every device
// event, unregistration and namespace move holds, so a device cannot leave
// the initial namespace between its check and its hook.

#include "kel_vamo_hook.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/kstrto.h"
#include "lib/percpu.h"
#include "lib/string.h"

enum kel_mtu_trust kel_mtu_trust;

// ---- Names -----------------------------------------------------------------------

bool kel_is_wlan(const net_device *dev)
{
	if (!dev)
		return false;
	const char *name = plat_netdev_name(dev);
	if (kel::str_starts_with(name, "phy"))
		return kel::str_find(name, "-ap") || kel::str_find(name, ".");
	// "kel-v": the host side of a diagnostic pair is a client interface.
	return kel::str_starts_with(name, "wlan") || kel::str_starts_with(name, "kel-v");
}

u16 kel_parse_vlan_id(const char *name)
{
	const char *v = kel::str_find(name, "-v");
	if (!v || !kel::is_digit(v[2]))
		return 0;
	unsigned int vlan;
	if (kel::kstrtouint(v + 2, 10, &vlan) || vlan > KEL_VLAN_MAX)
		return 0;
	return static_cast<u16>(vlan);
}

// ---- MTU -------------------------------------------------------------------------

unsigned int kel_read_sysfs_mtu(const char *name)
{
	char path[64];
	if (!kel_sysfs_path(name, "mtu", path))
		return 0;

	char text[16];
	long n = plat_read_file(path, text, sizeof(text) - 1);
	if (n <= 0)
		return 0;
	text[n] = '\0';
	unsigned int mtu;
	return kel::kstrtouint(text, 10, &mtu) ? 0 : mtu;
}

bool kel_read_sysfs_mac(const char *name, u8 (&mac)[kel::ETH_ALEN])
{
	char path[64];
	if (!kel_sysfs_path(name, "address", path))
		return false;
	char text[24];
	const long n = plat_read_file(path, text, sizeof(text) - 1);
	if (n <= 16)
		return false;
	u8 parsed[kel::ETH_ALEN];
	for (unsigned int i = 0; i < kel::ETH_ALEN; i++) {
		const char *f = text + 3 * i;
		const int hi = kel::hex_to_bin(f[0]), lo = kel::hex_to_bin(f[1]);
		if (hi < 0 || lo < 0 || (i < kel::ETH_ALEN - 1 && f[2] != ':'))
			return false;
		parsed[i] = static_cast<u8>(hi << 4 | lo);
	}
	__builtin_memcpy(mac, parsed, sizeof(mac));
	return true;
}

// The first comparison with sysfs decides for every device and for good;
// the compare-and-swap lets exactly one caller decide (and warn).
static bool kel_mtu_trust_decide(enum kel_mtu_trust to)
{
	u8 expected = KEL_MTU_UNKNOWN;
	return __atomic_compare_exchange_n(reinterpret_cast<u8 *>(&kel_mtu_trust), &expected, u8(to), false,
					   __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

unsigned int kel_resolve_mtu(const net_device *dev)
{
	const unsigned int dev_mtu = plat_netdev_mtu(dev);
	const unsigned int fallback = dev_mtu ? dev_mtu : 1500;
	if (kel::read_once(kel_mtu_trust) == KEL_MTU_DIRECT)
		return fallback;

	const unsigned int sysfs_mtu = kel_read_sysfs_mtu(plat_netdev_name(dev));
	if (!sysfs_mtu)
		return fallback;
	if (kel::read_once(kel_mtu_trust) == KEL_MTU_SKEWED)
		return sysfs_mtu;
	if (sysfs_mtu == dev_mtu)
		kel_mtu_trust_decide(KEL_MTU_DIRECT);
	else if (kel_mtu_trust_decide(KEL_MTU_SKEWED))
		kel_warn("%s dev->mtu=%u but sysfs says %u — header/kernel struct mismatch, reading MTU from sysfs\n",
			 plat_netdev_name(dev), dev_mtu, sysfs_mtu);
	return sysfs_mtu;
}

unsigned int kel_hook_cached_mtu(const net_device *dev)
{
	if (unsigned int mtu = plat_netdev_mtu(dev))
		return mtu;
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	const kel_iface_hook *h = kel_hook_find_dev(dev);
	return h && h->mtu ? h->mtu : 1500;
}

// ---- Hook records ----------------------------------------------------------------

kel_iface_hook *kel_hook_find_dev(const net_device *dev)
{
	kel_iface_hook *h;
	list_for_each_entry(h, &kel_ctx.hooks, list) {
		if (h->dev == dev)
			return h;
	}
	return nullptr;
}

static void kel_hook_free(kel_iface_hook *h)
{
	plat_free_percpu(h->stats);
	plat_kfree(h);
}

static void kel_hook_rcu_free(plat_rcu_head *head)
{
	kel_hook_free(container_of(head, kel_iface_hook, rcu));
}

// `h` is unlinked (or never was linked). Hook invocations that started
// before the unregistration may still be using it; it goes once they are
// done.
void kel_hook_release(kel_iface_hook *h)
{
	plat_nf_unregister_ingress(&h->ops);
	plat_call_rcu(&h->rcu, kel_hook_rcu_free);
}

// The cached tunnel of a record (kel_iface_hook::tunnel) must never point at
// a released tunnel. Three kinds of writer store into it:
// - Records are published with the tunnel looked up under hook_lock, and
//   kel_hook_update_cached_tunnel looks up and stores under hook_lock as
//   well. A retiring tunnel left the table before kel_tunnel_retire takes
//   hook_lock to re-point the VLAN, so a lookup ordered after that finds it
//   no more, and a record published before it is re-pointed by it.
// - The packet path fills an empty cache on first use (kel_hook_tunnel)
//   without hook_lock but inside its RCU read section. It can only find a
//   tunnel that was in the table when that section began, and
//   kel_tunnel_retire waits for a grace period after unlinking before it
//   re-points, so every such store is over by then and gets overwritten.
// Either way the last store into any record of the VLAN after a tunnel's
// retirement is the re-point, which the tunnel's free waits for.
kel_tunnel *kel_hook_tunnel(kel_iface_hook *h)
{
	kel_tunnel *t = kel::rcu_dereference(h->tunnel);
	if (likely(t))
		return t;
	t = kel_tunnel_find(h->vlan_id);
	if (t)
		kel::rcu_assign_pointer(h->tunnel, t);
	return t;
}

static bool kel_hook_is_uplink(const net_device *dev)
{
	kel::rcu_read_guard rcu;
	return dev == kel_eth_dev_rcu();
}

// Under RTNL: the device stays where it is, registered or not, until the
// record is in, so its UNREGISTER event (a move's included) either came
// before and is seen here, or comes after and finds the record. A hook
// added after that event would stay on a freed device, or on one in
// another namespace, where nothing would ever take it off.
int kel_hook_add_ingress(net_device *dev, u16 vlan_id, bool is_port)
{
	plat_assert_rtnl();
	if (!plat_netdev_registered(dev) || !plat_netdev_in_init_net(dev))
		return -ENODEV;
	// The uplink has its hook already (ports are refused it before this).
	if (!is_port && kel_hook_is_uplink(dev)) {
		kel_err("cannot hook upstream eth interface %s\n", plat_netdev_name(dev));
		return -EBUSY;
	}
	auto *h = static_cast<kel_iface_hook *>(plat_kzalloc(sizeof(kel_iface_hook), PLAT_GFP_KERNEL));
	if (!h)
		return -ENOMEM;
	const unsigned int mtu = kel_resolve_mtu(dev);
	h->dev = dev;
	h->vlan_id = vlan_id;
	h->is_port = is_port;
	h->mtu = mtu;
	// Counters are only a view: the interface is hooked without them.
	h->stats = kel::alloc_percpu<kel_iface_stats>();

	// Registration sleeps, so it comes before the duplicate check: for that
	// moment a device can have two hooks, and the newer one goes again.
	int err = plat_nf_register_ingress(&h->ops, dev, kel_ingress_hook, h, PLAT_NF_PRI_FIRST);
	if (err) {
		if (err == -EOPNOTSUPP)
			kel_err("NF_NETDEV_INGRESS not available on %s — rebuild kernel with CONFIG_NETFILTER_INGRESS=y\n",
				plat_netdev_name(dev));
		else
			kel_err("failed to register ingress hook on %s: %d (kernel/module header mismatch?)\n",
				plat_netdev_name(dev), err);
		kel_hook_free(h);
		return err;
	}

	{
		kel::rcu_read_guard rcu;
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		if (!kel_hook_find_dev(dev)) {
			kel::rcu_assign_pointer(h->tunnel, kel_tunnel_find(vlan_id));
			kel::list_add_tail(&h->list, &kel_ctx.hooks);
			h = nullptr;
		}
	}
	if (h) {
		kel_hook_release(h); // frames may have reached it meanwhile
		return -EEXIST;
	}
	kel_info("ingress hook registered on %s (vlan %u, mtu %u)%s\n", plat_netdev_name(dev), vlan_id, mtu,
		 is_port ? " [port]" : "");
	kel_event_iface(KEL_EVENT_IFACE_HOOKED, dev, vlan_id, is_port);
	return 0;
}

int kel_hook_add_port(net_device *dev, u16 vlan_id)
{
	return kel_hook_add_ingress(dev, vlan_id, true);
}

// Unlinks the first record of `dev`; null when there is none.
static kel_iface_hook *kel_hook_unlink_dev(const net_device *dev)
{
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	kel_iface_hook *h = kel_hook_find_dev(dev);
	if (h)
		kel::list_del(&h->list);
	return h;
}

// Under RTNL, so that the device is still in the namespace its hook was
// registered in when the hook comes off.
void kel_hook_remove_dev(net_device *dev)
{
	plat_assert_rtnl();
	while (kel_iface_hook *h = kel_hook_unlink_dev(dev)) {
		const u16 vlan = h->vlan_id;
		const bool port = h->is_port;
		kel_hook_release(h);
		kel_info("ingress hook removed from %s\n", plat_netdev_name(dev));
		kel_event_iface(KEL_EVENT_IFACE_UNHOOKED, dev, vlan, port);
	}
}

// ---- Binding VLANs to tunnels ----------------------------------------------------

// The WLAN interfaces of `vlan_id` in the initial namespace, in list order:
// the first KEL_MAX_APPLY_DEVS go into `devs` with a reference each, which
// keeps them usable once the walk's read section is over. Returns how many
// match in all.
static int kel_hook_collect(u16 vlan_id, net_device *(&devs)[KEL_MAX_APPLY_DEVS], unsigned int *n)
{
	int total = 0;
	*n = 0;
	kel::rcu_read_guard rcu;
	for (net_device *d = plat_netdev_first_rcu(); d; d = plat_netdev_next_rcu(d)) {
		if (!kel_is_wlan(d) || kel_parse_vlan_id(plat_netdev_name(d)) != vlan_id)
			continue;
		total++;
		if (*n < KEL_MAX_APPLY_DEVS) {
			plat_dev_hold(d);
			devs[(*n)++] = d;
		}
	}
	return total;
}

static bool kel_hook_is_hooked(const net_device *dev)
{
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	return kel_hook_find_dev(dev);
}

void kel_hook_apply_tunnel(u16 vlan_id, u8)
{
	kel::rtnl_guard rtnl; // see kel_hook_add_ingress
	net_device *devs[KEL_MAX_APPLY_DEVS];
	unsigned int n;
	const int total = kel_hook_collect(vlan_id, devs, &n);
	if (total > int(KEL_MAX_APPLY_DEVS))
		kel_warn_ratelimited("vlan %u has %d matching ifaces, only first %d will get hooks (raise KEL_MAX_APPLY_DEVS)\n",
				     vlan_id, total, int(KEL_MAX_APPLY_DEVS));
	for (unsigned int i = 0; i < n; i++) {
		if (!kel_hook_is_hooked(devs[i])) {
			int err = kel_hook_add_ingress(devs[i], vlan_id, false);
			if (err < 0 && err != -EEXIST && err != -EBUSY) // the uplink's refusal is logged
				kel_warn_ratelimited("failed to apply tunnel hook on %s (vlan %u): %d\n",
						     plat_netdev_name(devs[i]), vlan_id, err);
		}
		plat_dev_put(devs[i]);
	}
	kel_hook_update_cached_tunnel(vlan_id);
}

void kel_hook_unapply_tunnel(u16 vlan_id)
{
	kel::rtnl_guard rtnl; // see kel_hook_remove_dev
	net_device *devs[KEL_MAX_APPLY_DEVS];
	unsigned int n;
	kel_hook_collect(vlan_id, devs, &n); // matches beyond the array are left alone
	for (unsigned int i = 0; i < n; i++) {
		kel_hook_remove_dev(devs[i]);
		plat_dev_put(devs[i]);
	}
	{
		// What is left of the VLAN are its ports: they stay hooked, unbound.
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		kel_iface_hook *h;
		list_for_each_entry(h, &kel_ctx.hooks, list) {
			if (h->vlan_id == vlan_id)
				kel::rcu_assign_pointer(h->tunnel, static_cast<kel_tunnel *>(nullptr));
		}
	}
	if (n)
		kel_info("unapplied tunnel config from %d interface(s) for vlan %u\n", int(n), vlan_id);
}

// Also the re-point step of kel_tunnel_retire; see kel_hook_tunnel for why
// the lookup happens under hook_lock.
void kel_hook_update_cached_tunnel(u16 vlan_id)
{
	kel::rcu_read_guard rcu;
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	kel_tunnel *t = kel_tunnel_find(vlan_id);
	kel_iface_hook *h;
	list_for_each_entry(h, &kel_ctx.hooks, list) {
		if (h->vlan_id == vlan_id)
			kel::rcu_assign_pointer(h->tunnel, t);
	}
}
