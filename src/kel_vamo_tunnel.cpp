// SPDX-License-Identifier: GPL-2.0
//
// Tunnels: the per-VLAN tunnel table and the encapsulation dispatcher.
//
// Writers serialise on kel_ctx.tunnel_lock; the packet path walks the RCU list
// without locks. A tunnel that leaves the table stays readable until every
// reader that could have found it is gone.

#include "kel_vamo.h"
#include "kel_vamo_ppe.h"
#include "lib/checksum.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/percpu.h"
#include "lib/ratelimit.h"
#include "lib/string.h"

// ICMP fragmentation-needed replies of all tunnels: 32 a second, and what it
// refuses is neither counted nor reported while the module runs.
static constexpr kel::ratelimit_state kel_frag_needed_rs_init = KEL_RATELIMIT_INIT(1000, 32);
static constinit kel::ratelimit_state kel_frag_needed_rs = kel_frag_needed_rs_init;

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
	// A new load starts with a full allowance, whatever an earlier one used.
	kel_frag_needed_rs = kel_frag_needed_rs_init;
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
		// Announced before its offload state, which the worker may change
		// as soon as the lock is free.
		kel_event_tunnel(KEL_EVENT_TUNNEL_ADDED, vlan_id, encap, remote_ip, local_ip, key, dst_port);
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
	kel_event_tunnel(KEL_EVENT_TUNNEL_REPLACED, vlan_id, encap, remote_ip, local_ip, key, dst_port);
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
	kel_event_tunnel(KEL_EVENT_TUNNEL_DELETED, vlan_id, 0, 0, 0, 0, 0);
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

int kel_tunnel_encap(sk_buff *skb, kel_tunnel *t)
{
	switch (t->encap) {
	case KEL_ENCAP_SOFTGRE:
		return kel_encap_softgre(skb, t);
	case KEL_ENCAP_VXLAN:
	case KEL_ENCAP_GENEVE:
		return kel_encap_vxlan(skb, t);
	default:
		// Plain VLAN frames are tagged by their callers; the rest have no
		// transmit path.
		kel_tunnel_drop(skb, t, KEL_DROP_UNSUPPORTED);
		return -EOPNOTSUPP;
	}
}

// The route's MTU, as the kernel's own tunnels size by dst_mtu: a path MTU
// learned toward the gateway or a route's MTU metric can be narrower than
// the uplink, and every frame sized by the uplink alone would be lost there.
unsigned int kel_tunnel_mtu(const rtable *rt)
{
	unsigned int mtu = plat_rt_mtu(rt);
	const unsigned int link = kel::read_once(kel_ctx.eth_mtu);
	if (link && link < mtu)
		mtu = link;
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
		kel::write_once(t->neigh, static_cast<neighbour *>(nullptr)); // the new route's is looked up anew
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
	// dst_check as the kernel's users of a cached route do: a change of the
	// routing (a route, a learned path MTU, a carrier lost) shows at once
	// rather than when the 30 s are up.
	if (rt && kel::time_before(plat_jiffies(), kel::read_once(t->rt_time) + kel_rt_fresh_ticks()) &&
	    plat_dst_check(rt)) {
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
//
// The cached next hop is used inside that read section without a lock or a
// reference, as ip_finish_output2 uses the one it finds: no frame writes a
// line another CPU's frames share. The cache keeps what a replacement
// pushes out for one more round and the host frees a neighbour only a grace
// period after its last reference, so the one read here stays valid until
// the section ends.
int kel_tunnel_neigh_xmit(kel_tunnel *t, rtable *rt, sk_buff *skb)
{
	neighbour *n = kel::rcu_dereference(t->neigh);
	// Out of its table (a carrier loss, an administrator), it would drop
	// every frame until the route is replaced: look again instead.
	if (n && !plat_neigh_dead(n)) {
		plat_skb_dst_drop(skb);
		return plat_neigh_output(n, skb);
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
		kel_tunnel_drop(skb, t, KEL_DROP_NO_NEIGH);
		return -EHOSTUNREACH;
	}
	if (plat_neigh_hold_safe(n)) { // the cache's
		neighbour *prev;
		{
			kel::spin_guard lock(&t->rt_lock);
			prev = t->old_neigh;
			t->old_neigh = t->neigh;
			kel::rcu_assign_pointer(t->neigh, n); // readers take it without the lock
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

// ---- Software encapsulation -----------------------------------------------------------
// Client frames leave inside SoftGRE, or inside UDP with a VXLAN or GENEVE
// header, over IPv4 to the gateway. The families share every step but their
// headers: a frame that fits goes straight to the next hop with DF set; an
// oversized IPv4 packet with DF clear is cut into inner fragments that each
// fit, one with DF set is answered with an ICMP fragmentation-needed reply;
// anything else oversized is handed to the IP layer to fragment the outer
// packet. All of it runs in softirq inside the caller's RCU read section,
// which keeps the tunnel and its cached route valid.

static constexpr unsigned int KEL_GRE_HLEN = 4;
static constexpr unsigned int KEL_GRE_KEY_HLEN = 8;
static constexpr unsigned int KEL_UDP_HLEN = 8;
static constexpr unsigned int KEL_UDP_TUN_HLEN = KEL_UDP_HLEN + 8; // UDP and the VXLAN/GENEVE header
static constexpr unsigned int KEL_ICMP_HLEN = 8;
static constexpr unsigned int KEL_ICMP_QUOTE_MAX = 548; // the reply stays within 576 bytes of IPv4
static constexpr unsigned int KEL_IPV4_MTU_MIN = 68;
static constexpr u8 KEL_IPPROTO_ICMP = 1;
static constexpr u8 KEL_ICMP_DEST_UNREACH = 3;
static constexpr u8 KEL_ICMP_FRAG_NEEDED = 4;
static constexpr u8 KEL_IP_TTL = 64;
static constexpr u16 KEL_SRC_PORT_BASE = 0xC000; // 49152..65535
static constexpr u16 KEL_SRC_PORT_MASK = 0x3FFF;

// What tells the encapsulation families apart; every step they share reads
// it from here.
struct kel_encap_family {
	// The family's entry point, run again on each segment of a GSO frame.
	int (*encap)(sk_buff *skb, kel_tunnel *t);
	// Bytes between the outer IPv4 header and the inner frame.
	unsigned int (*hlen)(const kel_tunnel *t);
	// Headers onto a frame whose data is at the inner Ethernet header, and
	// out (DF set: to the next hop; clear: through the IP layer).
	int (*xmit)(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4, bool outer_df);
	// An oversized IPv4 packet with DF clear, cut into inner fragments.
	int (*inner_frag)(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4);
	bool tags_inner;    // the tunnel's VLAN goes into the inner frame as an 802.1Q tag
	bool ipv4_past_tag; // an oversized frame's protocol is read after an 802.1Q tag
	bool logs;          // the debug messages of the data path
};

static unsigned int kel_gre_hlen(const kel_tunnel *t)
{
	return t->key ? KEL_GRE_KEY_HLEN : KEL_GRE_HLEN;
}

static unsigned int kel_udp_tun_hlen(const kel_tunnel *)
{
	return KEL_UDP_TUN_HLEN;
}

static int kel_softgre_xmit(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4, bool outer_df)
{
	return kel_gre_xmit(skb, t, rt, fl4, int(kel_gre_hlen(t)), outer_df);
}

static int kel_softgre_inner_frag(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4)
{
	return kel_inner_frag_xmit(skb, t, rt, fl4, int(kel_gre_hlen(t)));
}

static constexpr kel_encap_family kel_softgre_family = {
	kel_encap_softgre, kel_gre_hlen, kel_softgre_xmit, kel_softgre_inner_frag, true, true, true,
};

static constexpr kel_encap_family kel_udp_family = {
	kel_encap_vxlan, kel_udp_tun_hlen, kel_vxlan_xmit, kel_inner_frag_xmit_vxlan, false, false, false,
};

static int kel_encap_drop(sk_buff *skb, const kel_tunnel *t, kel_drop_reason reason, int err)
{
	kel_tunnel_drop(skb, t, reason);
	return err;
}

// The outer source: the configured one, or the route's choice.
static be32 kel_outer_saddr(const kel_tunnel *t, const plat_flowi4 *fl4)
{
	return t->local_ip ? t->local_ip : fl4->saddr;
}

// The ECN field for the outer header of the frame at data (its Ethernet
// header), as ip_tunnel_ecn_encap and INET_ECN_encapsulate give it (RFC
// 6040): the inner IPv4 or IPv6 header's, CE as ECT(0); 0 for anything else.
// The inner headers may still be in page fragments: they are read where
// they lie, not pulled.
static u8 kel_inner_ecn(const sk_buff *skb)
{
	u8 buf[2];
	unsigned int l2 = KEL_ETH_HLEN;
	const u8 *p = static_cast<const u8 *>(plat_skb_header_pointer(skb, 12, 2, buf));
	if (!p)
		return KEL_ECN_NOT_ECT;
	u16 type = kel::get_be16(p);
	while ((type == KEL_ETH_P_8021Q || type == KEL_ETH_P_8021AD) &&
	       (p = static_cast<const u8 *>(plat_skb_header_pointer(skb, int(l2 + 2), 2, buf)))) {
		type = kel::get_be16(p);
		l2 += 4;
	}
	if (type != KEL_ETH_P_IP && type != KEL_ETH_P_IPV6)
		return KEL_ECN_NOT_ECT;
	p = static_cast<const u8 *>(plat_skb_header_pointer(skb, int(l2), 2, buf));
	if (!p)
		return KEL_ECN_NOT_ECT;
	const u8 ecn = type == KEL_ETH_P_IP ? p[1] & KEL_ECN_MASK : (p[1] >> 4) & KEL_ECN_MASK;
	return ecn == KEL_ECN_CE ? KEL_ECN_ECT_0 : ecn;
}

// The outer IPv4 header in front of the data, marked as the network header;
// TOS 0 but for the ECN field `ecn`.
static void kel_push_outer_iph(sk_buff *skb, const kel_tunnel *t, const plat_flowi4 *fl4, u8 proto, bool df,
			       u8 ecn)
{
	u8 *iph = plat_skb_push(skb, KEL_IPV4_HLEN_MIN);
	plat_skb_reset_network_header(skb);
	iph[0] = 0x45; // version 4, 5 words
	iph[1] = ecn;
	kel::put_be16(iph + 2, u16(plat_skb_len(skb)));
	kel::put_be16(iph + 6, df ? KEL_IP_DF : 0);
	iph[8] = KEL_IP_TTL;
	iph[9] = proto;
	iph[10] = iph[11] = 0;
	const be32 saddr = kel_outer_saddr(t, fl4);
	__builtin_memcpy(iph + 12, &saddr, 4);
	__builtin_memcpy(iph + 16, &t->remote_ip, 4);
	plat_ip_select_ident(iph, 1); // frames here are never GSO: one identification
	plat_ip_send_check(iph);
}

// The GRE header (key present when there is one) and the outer IPv4 header.
static void kel_gre_build_headers(sk_buff *skb, const kel_tunnel *t, const plat_flowi4 *fl4, int gre_hlen,
				  bool outer_df)
{
	const u8 ecn = kel_inner_ecn(skb);
	u8 *gre = plat_skb_push(skb, unsigned(gre_hlen));
	plat_skb_reset_transport_header(skb);
	const bool keyed = unsigned(gre_hlen) == KEL_GRE_KEY_HLEN;
	kel::put_be16(gre, keyed ? KEL_GRE_KEY : 0);
	kel::put_be16(gre + 2, KEL_ETH_P_TEB);
	if (keyed)
		kel::put_be32(gre + 4, t->key);
	kel_push_outer_iph(skb, t, fl4, KEL_IPPROTO_GRE, outer_df, ecn);
}

// The VXLAN or GENEVE header, UDP without a checksum, the outer IPv4 header.
static void kel_udp_build_headers(sk_buff *skb, const kel_tunnel *t, const plat_flowi4 *fl4, be16 sport,
				  bool outer_df)
{
	const u8 ecn = kel_inner_ecn(skb);
	u8 *udp = plat_skb_push(skb, KEL_UDP_TUN_HLEN);
	plat_skb_reset_transport_header(skb);
	__builtin_memcpy(udp, &sport, 2);
	__builtin_memcpy(udp + 2, &t->dst_port, 2);
	kel::put_be16(udp + 4, u16(plat_skb_len(skb)));
	udp[6] = udp[7] = 0;
	u8 *tun = udp + KEL_UDP_HLEN;
	if (t->encap == KEL_ENCAP_GENEVE) {
		kel::put_be16(tun, 0); // version 0, no options, not a control packet
		kel::put_be16(tun + 2, KEL_ETH_P_TEB);
	} else {
		tun[0] = KEL_VXLAN_FLAG_I;
		tun[1] = tun[2] = tun[3] = 0;
	}
	__builtin_memcpy(tun + 4, &t->vni_field, 4);
	kel_push_outer_iph(skb, t, fl4, KEL_IPPROTO_UDP, outer_df, ecn);
}

// What the client's frame carried that must not follow the outer packet.
static void kel_scrub(sk_buff *skb)
{
	plat_skb_clear_hash(skb);
	plat_nf_reset_ct(skb);
	plat_skb_set_iif(skb, 0);
	plat_skb_set_ignore_df(skb, false);
	// The receive checksum state describes the inner frame: a receiver of
	// the outer packet (over veth, say) would take it for the outer one's.
	plat_skb_set_ip_summed(skb, PLAT_CHECKSUM_NONE);
}

// The steps every outer packet takes: room for the headers and the link
// layer, the scrub, the headers (`build`), then the next hop or the IP layer.
// `hlen`: the bytes `build` puts between the outer IPv4 header and the frame.
template <typename Build>
static int kel_outer_xmit(sk_buff *skb, kel_tunnel *t, rtable *rt, const kel_encap_family &f, unsigned int hlen,
			  bool outer_df, Build build)
{
	net_device *dev = plat_rt_dev(rt);
	if (plat_skb_cow_head(skb, plat_ll_reserved_space(dev) + KEL_IPV4_HLEN_MIN + hlen))
		return kel_encap_drop(skb, t, KEL_DROP_NOMEM, -ENOMEM);
	kel_scrub(skb);
	build(skb);
	plat_skb_set_protocol(skb, kel::cpu_to_be16(KEL_ETH_P_IP));
	plat_skb_set_dev(skb, dev);
	if (outer_df)
		return kel_tunnel_neigh_xmit(t, rt, skb);

	if (f.logs)
		kel_dbg("gre_xmit: outer_frag len=%u dst_mtu=%u\n", plat_skb_len(skb), plat_rt_mtu(rt));
	plat_skb_dst_drop(skb);
	// The route came without a reference; its last one may be gone by now,
	// and the IP layer must not run on a released route.
	if (!plat_skb_dst_set_safe(skb, rt))
		return kel_encap_drop(skb, t, KEL_DROP_NO_ROUTE, -EIO);
	plat_ip_local_out(skb); // the IP layer's own result says nothing of ours
	return 0;
}

int kel_gre_xmit(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4, int gre_hlen, bool outer_df)
{
	return kel_outer_xmit(skb, t, rt, kel_softgre_family, unsigned(gre_hlen), outer_df, [&](sk_buff *s) {
		kel_gre_build_headers(s, t, fl4, gre_hlen, outer_df);
	});
}

be16 kel_vxlan_src_port(const sk_buff *skb)
{
	constexpr unsigned int ipv4_end = KEL_ETH_HLEN + KEL_IPV4_HLEN_MIN;
	u8 h[ipv4_end];
	const unsigned int len = plat_skb_len(skb);
	const unsigned int n = len < ipv4_end ? len : ipv4_end;
	u32 hash;
	if (plat_skb_copy_bits(skb, 0, h, int(n)) == 0 && n == ipv4_end &&
	    kel::get_be16(h + 12) == KEL_ETH_P_IP) {
		// The addresses as the words their bytes make in memory, and the
		// protocol: every packet and fragment of a pair shares a port.
		u32 saddr, daddr;
		__builtin_memcpy(&saddr, h + KEL_ETH_HLEN + 12, 4);
		__builtin_memcpy(&daddr, h + KEL_ETH_HLEN + 16, 4);
		hash = kel::jhash_3words(saddr, daddr, h[KEL_ETH_HLEN + 9], 0);
	} else {
		hash = kel::jhash(h + kel::ETH_ALEN, kel::ETH_ALEN, 0); // the source MAC
	}
	return kel::cpu_to_be16(u16(KEL_SRC_PORT_BASE | (hash & KEL_SRC_PORT_MASK)));
}

int kel_vxlan_xmit(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4, bool outer_df)
{
	const be16 sport = kel_vxlan_src_port(skb); // from the inner frame, before any header
	return kel_outer_xmit(skb, t, rt, kel_udp_family, KEL_UDP_TUN_HLEN, outer_df, [&](sk_buff *s) {
		kel_udp_build_headers(s, t, fl4, sport, outer_df);
	});
}

// The 802.1Q header length of the frame at data: 18 with a tag, else 14.
static unsigned int kel_l2_hlen(const sk_buff *skb)
{
	be16 type;
	if (plat_skb_copy_bits(skb, 12, &type, sizeof(type)) == 0 && type == kel::cpu_to_be16(KEL_ETH_P_8021Q))
		return KEL_VLAN_ETH_HLEN;
	return KEL_ETH_HLEN;
}

// An oversized inner IPv4 packet with DF clear, data at its Ethernet header,
// cut into IPv4 fragments that each fit the tunnel and sent as packets of
// their own with DF set (`xmit(frame, outer_df)`). The inner headers are
// repeated in every fragment (past the first, of the options only those
// with the copied flag); the destination reassembles.
template <typename Xmit>
static int kel_inner_frag(sk_buff *skb, const kel_tunnel *t, rtable *rt, unsigned int overhead, Xmit xmit)
{
	const unsigned int mtu = kel_tunnel_mtu(rt);
	if (plat_skb_linearize(skb))
		return kel_encap_drop(skb, t, KEL_DROP_NOMEM, -ENOMEM);
	kel_frag_hdrs h;
	if (!kel_frag_parse(skb, kel_l2_hlen(skb), &h))
		return kel_encap_drop(skb, t, KEL_DROP_BAD_HEADER, -EINVAL); // bytes past the total length are padding

	const int max_payload = (int(mtu) - int(overhead) - int(h.iph_len) - int(h.l2_hlen)) & ~7;
	if (max_payload <= 0)
		return xmit(skb, false); // no room for any payload: the IP layer fragments

	const unsigned int room = plat_ll_reserved_space(plat_rt_dev(rt)) + overhead;
	unsigned int left = h.tot_len - h.iph_len, off = 0;
	int rc = 0;
	while (left > 0) {
		const unsigned int now = left < unsigned(max_payload) ? left : unsigned(max_payload);
		sk_buff *frag = kel_frag_build(skb, h, room, off, now, left > now);
		if (!frag)
			return kel_encap_drop(skb, t, KEL_DROP_NOMEM, -ENOMEM);
		rc = xmit(frag, true);
		if (rc)
			break; // later fragments would not make a datagram
		off += now;
		left -= now;
	}
	plat_consume_skb(skb);
	return rc;
}

int kel_inner_frag_xmit(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4, int gre_hlen)
{
	return kel_inner_frag(skb, t, rt, KEL_IPV4_HLEN_MIN + unsigned(gre_hlen), [&](sk_buff *s, bool outer_df) {
		return kel_gre_xmit(s, t, rt, fl4, gre_hlen, outer_df);
	});
}

int kel_inner_frag_xmit_vxlan(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4)
{
	return kel_inner_frag(skb, t, rt, KEL_IPV4_HLEN_MIN + KEL_UDP_TUN_HLEN, [&](sk_buff *s, bool outer_df) {
		return kel_vxlan_xmit(s, t, rt, fl4, outer_df);
	});
}

// An address of one host: not in 0/8 (this network), 127/8 (loopback), or
// 224/3 (multicast, the reserved class and the limited broadcast).
static bool kel_ipv4_unicast_host(const u8 *addr)
{
	return addr[0] != 0 && addr[0] != 127 && addr[0] < 224;
}

void kel_icmp_frag_needed(const sk_buff *skb, unsigned int l2_hlen, be32 saddr, unsigned int mtu,
			  unsigned int encap_overhead)
{
	net_device *dev = plat_skb_dev(skb); // the client interface it arrived on
	if (!dev)
		return;
	// The MTU to advertise must exceed IPv4's minimum.
	if (l2_hlen + encap_overhead + KEL_IPV4_MTU_MIN >= mtu)
		return;
	// No error for a link-layer group frame, a datagram to a group or from
	// no single host, or a fragment after the first (RFC 1122 3.2.2, as
	// __icmp_send has it).
	const u8 *client = plat_skb_data(skb);
	const u8 *ciph = client + l2_hlen;
	if ((client[0] & 1) || (kel::get_be16(ciph + 6) & KEL_IP_OFFSET) || !kel_ipv4_unicast_host(ciph + 12) ||
	    ciph[16] >= 224)
		return;
	if (!kel::ratelimit(&kel_frag_needed_rs, "kel_icmp_frag_needed"))
		return;
	const unsigned int avail = plat_skb_len(skb) - l2_hlen;
	const unsigned int quote = avail < KEL_ICMP_QUOTE_MAX ? avail : KEL_ICMP_QUOTE_MAX;
	const unsigned int room = plat_ll_reserved_space(dev);
	sk_buff *r = plat_alloc_skb(room + KEL_ETH_HLEN + KEL_IPV4_HLEN_MIN + KEL_ICMP_HLEN + quote);
	if (!r)
		return;
	plat_skb_reserve(r, room);

	// Back to the client: the addresses of its frame swapped, no tag.
	u8 *eth = plat_skb_put(r, KEL_ETH_HLEN);
	plat_skb_reset_mac_header(r);
	__builtin_memcpy(eth, client + kel::ETH_ALEN, kel::ETH_ALEN);
	__builtin_memcpy(eth + kel::ETH_ALEN, client, kel::ETH_ALEN);
	kel::put_be16(eth + 12, KEL_ETH_P_IP);

	u8 *iph = plat_skb_put(r, KEL_IPV4_HLEN_MIN);
	plat_skb_set_network_header(r, int(KEL_ETH_HLEN));
	__builtin_memset(iph, 0, KEL_IPV4_HLEN_MIN);
	iph[0] = 0x45;
	kel::put_be16(iph + 2, u16(KEL_IPV4_HLEN_MIN + KEL_ICMP_HLEN + quote));
	iph[8] = KEL_IP_TTL;
	iph[9] = KEL_IPPROTO_ICMP;
	__builtin_memcpy(iph + 12, &saddr, 4);
	__builtin_memcpy(iph + 16, client + l2_hlen + 12, 4); // the client's own address
	plat_ip_select_ident(iph, 1);
	plat_ip_send_check(iph);

	u8 *icmp = plat_skb_put(r, KEL_ICMP_HLEN + quote);
	__builtin_memset(icmp, 0, KEL_ICMP_HLEN);
	icmp[0] = KEL_ICMP_DEST_UNREACH;
	icmp[1] = KEL_ICMP_FRAG_NEEDED;
	kel::put_be16(icmp + 6, u16(mtu - encap_overhead - l2_hlen)); // the next-hop MTU
	if (plat_skb_copy_bits(skb, int(l2_hlen), icmp + KEL_ICMP_HLEN, int(quote))) {
		kel_drop(r, KEL_DROP_TOO_SHORT);
		return;
	}
	const u16 check = kel::csum_fold(kel::csum_partial(icmp, int(KEL_ICMP_HLEN + quote), 0));
	__builtin_memcpy(icmp + 2, &check, 2);

	plat_skb_set_dev(r, dev);
	plat_skb_set_protocol(r, kel::cpu_to_be16(KEL_ETH_P_IP));
	plat_dev_queue_xmit(r);
}

// A GSO frame, data after its Ethernet header: segmented in software, each
// segment encapsulated on its own (and judged against the MTU on its own).
static int kel_encap_segments(sk_buff *skb, kel_tunnel *t, const kel_encap_family &f)
{
	plat_skb_push(skb, KEL_ETH_HLEN);
	plat_skb_reset_mac_header(skb);
	// Without a partial checksum, segmentation writes the pseudo-header
	// sum into the TCP or UDP header first: not into one a clone shares
	// (a packet tap's).
	if (plat_skb_ip_summed(skb) != PLAT_CHECKSUM_PARTIAL && plat_skb_cow_head(skb, 0))
		return kel_encap_drop(skb, t, KEL_DROP_NOMEM, -ENOMEM);
	sk_buff *segs = plat_skb_gso_segment(skb);
	if (!segs)
		return kel_encap_drop(skb, t, KEL_DROP_NOMEM, -EIO);
	plat_consume_skb(skb);
	bool sent = false;
	for (sk_buff *s = segs, *next; s; s = next) {
		next = plat_skb_next(s);
		plat_skb_mark_not_on_list(s);
		plat_skb_reset_mac_header(s);
		plat_skb_pull(s, KEL_ETH_HLEN);
		sent |= f.encap(s, t) == 0;
	}
	return sent ? 0 : -EIO;
}

// The inner frame as the tunnel carries it, data and MAC header at its
// Ethernet header: a tag the receive path holds out of band back in its
// place (the uplink would otherwise put it on the outer frame), then the
// tunnel's own tag when it has one. False when the head cannot be made
// room for.
static bool kel_inner_tags(sk_buff *skb, u16 vlan_id)
{
	if (plat_skb_vlan_tag_present(skb)) {
		if (plat_vlan_insert_tag(skb, plat_skb_vlan_proto(skb), plat_skb_vlan_tag_get(skb)))
			return false;
		plat_vlan_hwaccel_clear_tag(skb);
	}
	if (vlan_id && plat_vlan_insert_tag(skb, kel::cpu_to_be16(KEL_ETH_P_8021Q), vlan_id))
		return false;
	plat_skb_reset_mac_header(skb);
	return true;
}

// How a client frame leaves through a tunnel of family `f`; data right after
// its Ethernet header.
static int kel_encap(sk_buff *skb, kel_tunnel *t, const kel_encap_family &f)
{
	if (!kel_eth_dev_rcu())
		return kel_encap_drop(skb, t, KEL_DROP_NO_UPLINK, -EIO);
	if (plat_skb_gso_size(skb))
		return kel_encap_segments(skb, t, f);
	if (plat_skb_ip_summed(skb) == PLAT_CHECKSUM_PARTIAL && plat_skb_checksum_help(skb))
		return kel_encap_drop(skb, t, KEL_DROP_NOMEM, -EIO);
	plat_skb_push(skb, KEL_ETH_HLEN);
	plat_skb_reset_mac_header(skb);
	if (!kel_inner_tags(skb, f.tags_inner ? t->vlan_id : 0))
		return kel_encap_drop(skb, t, KEL_DROP_NOMEM, -EIO);

	const unsigned int overhead = KEL_IPV4_HLEN_MIN + f.hlen(t);
	plat_flowi4 fl4;
	rtable *rt;
	if (kel_tunnel_get_rt(t, &fl4, &rt))
		return kel_encap_drop(skb, t, KEL_DROP_NO_ROUTE, -EIO);
	const unsigned int mtu = kel_tunnel_mtu(rt);
	const unsigned int len = plat_skb_len(skb);
	const bool fits = len + overhead <= mtu;
	if (f.logs)
		kel_dbg("encap_gre: len=%u encap_oh=%u mtu=%u %s\n", len, overhead, mtu, fits ? "fits" : "oversized");
	if (fits)
		return f.xmit(skb, t, rt, &fl4, true);

	unsigned int l2_hlen = f.ipv4_past_tag ? kel_l2_hlen(skb) : KEL_ETH_HLEN;
	be16 proto;
	if (plat_skb_copy_bits(skb, int(l2_hlen - 2), &proto, sizeof(proto)) == 0 &&
	    proto == kel::cpu_to_be16(KEL_ETH_P_IP) && plat_pskb_may_pull(skb, l2_hlen + KEL_IPV4_HLEN_MIN)) {
		const u8 *iph = plat_skb_data(skb) + l2_hlen;
		if (!(kel::get_be16(iph + 6) & KEL_IP_DF))
			return f.inner_frag(skb, t, rt, &fl4);
		kel_icmp_frag_needed(skb, l2_hlen, kel_outer_saddr(t, &fl4), mtu, overhead);
		return kel_encap_drop(skb, t, KEL_DROP_TOO_BIG, -EMSGSIZE);
	}
	return f.xmit(skb, t, rt, &fl4, false); // the IP layer fragments the outer packet
}

int kel_encap_softgre(sk_buff *skb, kel_tunnel *t)
{
	return kel_encap(skb, t, kel_softgre_family);
}

int kel_encap_vxlan(sk_buff *skb, kel_tunnel *t)
{
	return kel_encap(skb, t, kel_udp_family);
}
