// SPDX-License-Identifier: GPL-2.0
//
// Tunnels: the per-VLAN tunnel table and the encapsulation dispatcher.
//
// Writers serialise on kel_ctx.tunnel_lock; the packet path walks the RCU list
// without locks. A tunnel that leaves the table stays readable until every
// reader that could have found it is gone.

#include "kel_vamo.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/percpu.h"
#include "lib/ratelimit.h"

// ICMP fragmentation-needed replies of all tunnels: 32 a second, and what it
// refuses is neither counted nor reported while the module runs.
static constinit kel::ratelimit_state kel_frag_needed_rs = KEL_RATELIMIT_INIT(1000, 32);

// The tunnel of each VLAN, beside the list: every frame looks its tunnel up
// by VLAN, and one load beats a walk. Written with the list, under
// tunnel_lock; read under RCU.
static kel_tunnel *kel_tunnel_by_vlan[KEL_VLAN_MAX + 1];

static void kel_tunnel_index(u16 vlan_id, kel_tunnel *t)
{
	kel::rcu_assign_pointer(kel_tunnel_by_vlan[vlan_id], t);
}

// VXLAN and GENEVE tunnels by (VNI, encapsulation, gateway) for the uplink,
// which would otherwise walk the list whenever the VNI is not the VLAN. The
// VNI rule makes the triple unique among them, so the chain's only match is
// the list's first. Written under tunnel_lock, read under RCU.
constexpr unsigned int KEL_RX_BUCKETS = 4096; // one per possible tunnel
static kel::hlist_head kel_tunnel_rx_index[KEL_RX_BUCKETS];

static kel::hlist_head *kel_tunnel_rx_bucket(u32 vni, u8 encap, be32 remote_ip)
{
	return &kel_tunnel_rx_index[kel::jhash_3words(vni, encap, remote_ip, 0) % KEL_RX_BUCKETS];
}

static void kel_tunnel_rx_link(kel_tunnel *t)
{
	if (kel_encap_is_udp(t->encap))
		kel::hlist_add_head_rcu(&t->rx_node, kel_tunnel_rx_bucket(t->key, t->encap, t->remote_ip));
}

static void kel_tunnel_rx_unlink(kel_tunnel *t)
{
	if (kel_encap_is_udp(t->encap))
		kel::hlist_del_rcu(&t->rx_node);
}

int kel_tunnel_init()
{
	kel::init_list_head(&kel_ctx.tunnels);
	plat_mutex_init(&kel_ctx.tunnel_lock, "&kel_ctx.tunnel_lock");
	kel::ratelimit_set_flags(&kel_frag_needed_rs, kel::RATELIMIT_MSG_ON_RELEASE);
	return 0;
}

kel_tunnel *kel_tunnel_find(u16 vlan_id)
{
	return vlan_id <= KEL_VLAN_MAX ? kel::rcu_dereference(kel_tunnel_by_vlan[vlan_id]) : nullptr;
}

static bool kel_tunnel_rx_match(const kel_tunnel *t, u32 vni, u8 encap, be32 remote_ip)
{
	return t->key == vni && t->encap == encap && t->remote_ip == remote_ip;
}

kel_tunnel *kel_tunnel_find_rx(u32 vni, u8 encap, be32 remote_ip)
{
	kel_tunnel *t;

	// VNI equal to the VLAN is the common configuration: try it first.
	if (vni <= KEL_VLAN_MAX) {
		t = kel_tunnel_find(static_cast<u16>(vni));
		if (t && kel_tunnel_rx_match(t, vni, encap, remote_ip))
			return t;
	}
	if (kel_encap_is_udp(encap)) {
		hlist_for_each_entry_rcu(t, kel_tunnel_rx_bucket(vni, encap, remote_ip), rx_node) {
			if (kel_tunnel_rx_match(t, vni, encap, remote_ip))
				return t;
		}
		return nullptr;
	}
	list_for_each_entry_rcu(t, &kel_ctx.tunnels, list) {
		if (kel_tunnel_rx_match(t, vni, encap, remote_ip))
			return t;
	}
	return nullptr;
}

static void kel_tunnel_put_routes(kel_tunnel *t)
{
	plat_neigh_release(t->neigh);
	plat_ip_rt_put(t->rt);
	plat_neigh_release(t->old_neigh);
	plat_ip_rt_put(t->old_rt);
}

static void kel_tunnel_free(kel_tunnel *t)
{
	kel_tunnel_put_routes(t);
	plat_free_percpu(t->ls_stats);
	plat_kfree(t);
}

// The hardware device was detached before the tunnel left the table.
static void kel_tunnel_rcu_free(plat_rcu_head *head)
{
	kel_tunnel_free(container_of(head, kel_tunnel, rcu));
}

// Frees a tunnel that was just unlinked from the table, tunnel_lock released.
// Besides the list, hook records cache tunnel pointers outside any read
// section, and the client hook fills an empty cache from the list on first
// use. So: wait until no reader can still be copying `t` out of the list,
// re-point the VLAN's records at whatever the table now holds, and free after
// the readers that took `t` from a record are gone too.
static void kel_tunnel_retire(kel_tunnel *t)
{
	plat_synchronize_rcu();
	kel_hook_update_cached_tunnel(t->vlan_id);
	plat_call_rcu(&t->rcu, kel_tunnel_rcu_free);
}

// VXLAN and GENEVE: a received packet must name exactly one tunnel.
static kel_tunnel *kel_tunnel_vni_owner(u16 vlan_id, u8 encap, u32 key, be32 remote_ip)
{
	kel_tunnel *t;
	list_for_each_entry(t, &kel_ctx.tunnels, list) {
		if (t->vlan_id != vlan_id && kel_tunnel_rx_match(t, key, encap, remote_ip))
			return t;
	}
	return nullptr;
}

static bool kel_tunnel_same(const kel_tunnel *a, const kel_tunnel *b)
{
	return a->encap == b->encap && a->remote_ip == b->remote_ip && a->local_ip == b->local_ip &&
	       a->key == b->key && a->dst_port == b->dst_port;
}

int kel_tunnel_add(u16 vlan_id, u8 encap, be32 remote_ip, be32 local_ip, u32 key, be16 dst_port,
		   u8 local_switch)
{
	if (vlan_id > KEL_VLAN_MAX)
		return -EINVAL;

	auto *t = static_cast<kel_tunnel *>(plat_kzalloc(sizeof(kel_tunnel), PLAT_GFP_KERNEL));
	if (!t)
		return -ENOMEM;
	t->remote_ip = remote_ip;
	t->local_ip = local_ip;
	t->key = key;
	t->vlan_id = vlan_id;
	t->encap = encap;
	t->dst_port = dst_port;
	t->local_switch = local_switch == KEL_LS_NOT_GIVEN ? u8(KEL_LS_UNSET) : local_switch;
	if (kel_encap_is_udp(encap))
		t->vni_field = kel::cpu_to_be32(key << 8);
	t->ppe_vp = -1;
	plat_spin_lock_init(&t->rt_lock);
	plat_spin_lock_init(&t->up_lock);
	t->ls_stats = kel::alloc_percpu<kel_tunnel_stats>();
	if (!t->ls_stats)
		kel_warn("vlan=%u per-VLAN local-switch counters unavailable\n", vlan_id);

	plat_mutex_lock(&kel_ctx.tunnel_lock);

	if (kel_encap_is_udp(encap)) {
		kel_tunnel *owner = kel_tunnel_vni_owner(vlan_id, encap, key, remote_ip);
		if (owner) {
			u16 owner_vlan = owner->vlan_id;
			plat_mutex_unlock(&kel_ctx.tunnel_lock);
			kel_warn("vlan=%u refused: vni %u from %pI4 already belongs to vlan %u\n", vlan_id, key,
				 &remote_ip, owner_vlan);
			kel_tunnel_free(t);
			return -EEXIST;
		}
	}

	kel_tunnel *old = kel_tunnel_find(vlan_id);
	if (!old) {
		kel::list_add_tail_rcu(&t->list, &kel_ctx.tunnels);
		kel_tunnel_index(vlan_id, t);
		kel_tunnel_rx_link(t);
		kel_ppe_tunnel_setup(t);
		u8 ls = t->local_switch;
		plat_mutex_unlock(&kel_ctx.tunnel_lock);
		kel_info("tunnel added vlan=%u encap=%d remote=%pI4 local_switch=%u\n", vlan_id, encap,
			 &remote_ip, ls);
		return 0;
	}

	if (kel_tunnel_same(old, t)) {
		// Unchanged: the existing tunnel keeps its route cache, counters
		// and offload state.
		if (local_switch != KEL_LS_NOT_GIVEN && local_switch != old->local_switch) {
			kel::write_once(old->local_switch, local_switch);
			kel_ppe_policy_changed(vlan_id);
		}
		if (old->ppe_state == KEL_PPE_OFF)
			kel_ppe_tunnel_setup(old); // a re-add retries the offload
		u8 ls = old->local_switch;
		plat_mutex_unlock(&kel_ctx.tunnel_lock);
		kel_tunnel_free(t);
		kel_dbg("tunnel vlan=%u unchanged, kept local_switch=%u\n", vlan_id, ls);
		return 0;
	}

	// Updated: a new object with an empty route cache takes the old one's
	// place and its counters.
	if (old->ls_stats) {
		plat_free_percpu(t->ls_stats);
		t->ls_stats = old->ls_stats;
		kel::write_once(old->ls_stats, nullptr);
	}
	if (local_switch == KEL_LS_NOT_GIVEN)
		t->local_switch = old->local_switch;
	kel::list_replace_rcu(&old->list, &t->list);
	kel_tunnel_index(vlan_id, t);
	kel_tunnel_rx_link(t); // before the old one goes: receive finds one or the other
	kel_tunnel_rx_unlink(old);
	net_device *dev = kel_ppe_tunnel_detach(old);
	kel_ppe_tunnel_setup(t);
	u8 ls = t->local_switch;
	plat_mutex_unlock(&kel_ctx.tunnel_lock);
	kel_ppe_dev_destroy(dev);
	kel_tunnel_retire(old);
	kel_info("tunnel updated vlan=%u encap=%d remote=%pI4 local_switch=%u\n", vlan_id, encap,
		 &remote_ip, ls);
	return 0;
}

int kel_tunnel_del(u16 vlan_id)
{
	plat_mutex_lock(&kel_ctx.tunnel_lock);
	kel_tunnel *t = kel_tunnel_find(vlan_id);
	if (!t) {
		plat_mutex_unlock(&kel_ctx.tunnel_lock);
		return -ENOENT;
	}
	kel::list_del_rcu(&t->list);
	kel_tunnel_index(vlan_id, nullptr);
	kel_tunnel_rx_unlink(t);
	net_device *dev = kel_ppe_tunnel_detach(t);
	plat_mutex_unlock(&kel_ctx.tunnel_lock);
	kel_ppe_dev_destroy(dev);
	kel_tunnel_retire(t);
	kel_info("tunnel deleted vlan=%u\n", vlan_id);
	return 0;
}

// At stop the hooks and the control interface are gone: nothing but readers
// already running can reach a tunnel (a parameter write walks the table at any
// time), and one grace period covers them all. The table is cut loose whole:
// a reader standing on a tunnel walks on to the now empty head and out, so no
// node may be linked anywhere else until the grace period is over.
void kel_tunnel_exit()
{
	kel::list_head *first;
	{
		kel::mutex_guard lock(&kel_ctx.tunnel_lock);
		kel_tunnel *t;
		list_for_each_entry(t, &kel_ctx.tunnels, list) {
			kel_tunnel_index(t->vlan_id, nullptr);
			kel_tunnel_rx_unlink(t);
		}
		first = kel_ctx.tunnels.next; // the last tunnel still leads to the head
		kel::init_list_head(&kel_ctx.tunnels);
	}
	plat_synchronize_rcu();

	// Private now: each goes to the head, so the list runs in reverse table
	// order.
	kel::list_head dead;
	kel::init_list_head(&dead);
	for (kel::list_head *p = first, *next; p != &kel_ctx.tunnels; p = next) {
		next = p->next;
		kel::list_add(p, &dead);
	}
	kel_tunnel *t, *n;
	list_for_each_entry_safe(t, n, &dead, list) {
		kel_ppe_dev_destroy(kel_ppe_tunnel_detach(t));
		kel_tunnel_free(t);
	}
}

int kel_tunnel_encap(sk_buff *skb, kel_tunnel *)
{
	// No encapsulation has a transmit path yet: plain VLAN frames are tagged
	// by their callers, and SoftGRE, VXLAN and GENEVE arrive with their
	// header builders.
	plat_kfree_skb(skb);
	return -EOPNOTSUPP;
}

unsigned int kel_tunnel_mtu(const rtable *rt)
{
	unsigned int mtu = kel::read_once(kel_ctx.eth_mtu);
	if (!mtu)
		mtu = plat_rt_mtu(rt);
	unsigned int cap = kel::read_once(tunnel_mtu);
	if (cap && cap < mtu)
		mtu = cap;
	return mtu;
}

// ---- Outer route and neighbour cache -----------------------------------------------
// Each tunnel caches its route to the gateway for KEL_RT_FRESH_S and the
// route's next hop until the route is replaced. The packet path uses both
// without taking references; what it may still hold is kept alive by three
// rules: a replacement keeps what it pushes out for one more round (old_rt,
// old_neigh), entries dropped because their device goes are released after a
// grace period (kel_defer_drop), and the host frees routes and neighbours
// only a grace period after their last reference.

constexpr unsigned long KEL_RT_FRESH_S = 30;

static unsigned long kel_rt_fresh_ticks()
{
	return KEL_RT_FRESH_S * plat_hz();
}

// An rt_time that makes the cached route stale now.
static unsigned long kel_rt_stale_time()
{
	return plat_jiffies() - kel_rt_fresh_ticks() - 1;
}

static u8 kel_tunnel_outer_proto(const kel_tunnel *t)
{
	return kel_encap_is_udp(t->encap) ? KEL_IPPROTO_UDP : KEL_IPPROTO_GRE;
}

// The lookup's reference passes to the cache; what the cache held two rounds
// ago is released. Caller runs with bottom halves disabled.
static int kel_tunnel_resolve_cache(kel_tunnel *t, plat_flowi4 *fl4, rtable **out)
{
	*fl4 = {};
	fl4->daddr = t->remote_ip;
	fl4->saddr = t->local_ip;
	fl4->proto = kel_tunnel_outer_proto(t);
	rtable *rt;
	int err = plat_ip_route_output_key(fl4, &rt);
	if (err)
		return err; // a stale route stays: the next frame tries again

	rtable *old_rt;
	neighbour *old_neigh;
	{
		kel::spin_guard lock(&t->rt_lock);
		old_rt = t->old_rt;
		old_neigh = t->old_neigh;
		t->old_rt = t->rt;
		t->old_neigh = t->neigh;
		kel::rcu_assign_pointer(t->rt, rt); // readers take it without the lock
		t->neigh = nullptr; // the next hop of the new route is looked up anew
		kel::write_once(t->rt_time, plat_jiffies());
		kel::write_once(t->rt_saddr, fl4->saddr);
	}
	plat_neigh_release(old_neigh);
	plat_ip_rt_put(old_rt);
	*out = rt;
	return 0;
}

int kel_tunnel_get_rt(kel_tunnel *t, plat_flowi4 *fl4, rtable **out)
{
	rtable *rt = kel::rcu_dereference(t->rt);
	if (rt && kel::time_before(plat_jiffies(), kel::read_once(t->rt_time) + kel_rt_fresh_ticks())) {
		fl4->daddr = t->remote_ip;
		fl4->saddr = kel::read_once(t->rt_saddr);
		fl4->proto = kel_tunnel_outer_proto(t);
		*out = rt;
		return 0;
	}
	return kel_tunnel_resolve_cache(t, fl4, out);
}

static void kel_neigh_lookup_failed(const kel_tunnel *t)
{
	// One limiter per family: VXLAN and GENEVE share their message.
	if (kel_encap_is_udp(t->encap))
		kel_warn_ratelimited("neigh lookup failed for VXLAN xmit\n");
	else
		kel_warn_ratelimited("neigh lookup failed for GRE xmit\n");
}

// Caller holds the RCU read side with bottom halves disabled.
int kel_tunnel_neigh_xmit(kel_tunnel *t, rtable *rt, sk_buff *skb)
{
	neighbour *n;
	{
		kel::spin_guard lock(&t->rt_lock);
		n = t->neigh;
		if (n)
			plat_neigh_hold(n);
	}
	if (n) {
		plat_skb_dst_drop(skb);
		int rc = plat_neigh_output(n, skb);
		plat_neigh_release(n);
		return rc;
	}

	// First frame on this route: find (or create) its next hop and cache it.
	// `rt` and the next hop are valid in this read section without
	// references, but their last reference may be gone (two replacements on
	// other CPUs since `rt` was read, a device going): then the frame goes
	// without the route, and the next hop is used but not cached.
	plat_skb_dst_drop(skb);
	plat_skb_dst_set_safe(skb, rt);
	kel::rcu_read_guard rcu;
	n = plat_ip_neigh_for_gw(rt, skb);
	if (!n) {
		kel_neigh_lookup_failed(t);
		plat_kfree_skb(skb);
		return -EHOSTUNREACH;
	}
	if (plat_neigh_hold_safe(n)) { // the cache's
		neighbour *prev;
		{
			kel::spin_guard lock(&t->rt_lock);
			prev = t->old_neigh;
			t->old_neigh = t->neigh;
			t->neigh = n;
		}
		plat_neigh_release(prev);
	}
	return plat_neigh_output(n, skb);
}

void kel_tunnel_invalidate_routes()
{
	kel::rcu_read_guard rcu;
	kel_tunnel *t;
	list_for_each_entry_rcu(t, &kel_ctx.tunnels, list) {
		kel::spin_bh_guard lock(&t->rt_lock);
		kel::write_once(t->rt_time, kel_rt_stale_time());
	}
}

// What the packet path may still be using, released after a grace period.
struct kel_rt_drop {
	plat_rcu_head rcu;
	rtable *rt;
	neighbour *neigh;
};

static void kel_rt_drop_rcu(plat_rcu_head *head)
{
	auto *d = container_of(head, kel_rt_drop, rcu);
	plat_ip_rt_put(d->rt);
	plat_neigh_release(d->neigh);
	plat_kfree(d);
}

void kel_defer_drop(rtable *rt, neighbour *neigh)
{
	if (!rt && !neigh)
		return;
	auto *d = static_cast<kel_rt_drop *>(plat_kzalloc(sizeof(kel_rt_drop), PLAT_GFP_KERNEL));
	if (d) {
		d->rt = rt;
		d->neigh = neigh;
		plat_call_rcu(&d->rcu, kel_rt_drop_rcu);
		return;
	}
	plat_synchronize_rcu(); // no record to queue: wait here instead
	plat_ip_rt_put(rt);
	plat_neigh_release(neigh);
}

// Takes `slot`'s entry out when it runs through `dev`. Caller holds rt_lock.
template <typename T>
static T *kel_take_if_via(T *&slot, const net_device *dev, net_device *(*dev_of)(const T *))
{
	T *p = slot;
	if (!p || dev_of(p) != dev)
		return nullptr;
	kel::write_once(slot, static_cast<T *>(nullptr));
	return p;
}

void kel_tunnel_drop_via_dev(net_device *dev)
{
	kel::mutex_guard lock(&kel_ctx.tunnel_lock);
	kel_tunnel *t;
	list_for_each_entry(t, &kel_ctx.tunnels, list) {
		kel_ppe_tunnel_quiesce_egress(t, dev);
		rtable *rt, *old_rt;
		neighbour *n, *old_n;
		{
			kel::spin_bh_guard rt_lock(&t->rt_lock);
			rt = kel_take_if_via(t->rt, dev, plat_rt_dev);
			old_rt = kel_take_if_via(t->old_rt, dev, plat_rt_dev);
			n = kel_take_if_via(t->neigh, dev, plat_neigh_dev);
			old_n = kel_take_if_via(t->old_neigh, dev, plat_neigh_dev);
			kel::write_once(t->rt_time, kel_rt_stale_time());
		}
		kel_defer_drop(rt, n);
		kel_defer_drop(old_rt, old_n);
	}
}
