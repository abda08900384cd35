// SPDX-License-Identifier: GPL-2.0
// Model IPv4 routing and neighbours: device addresses, a small FIB with the
// output route lookup, cached output routes, and the ARP (and IPv6
// neighbour) table with neighbour output.
//
// Follows Linux 6.1 (net/ipv4/route.c ip_route_output_key_hash_rcu and
// __mkroute_output, net/ipv4/devinet.c inet_select_addr, include/net/route.h
// ip_neigh_for_gw, net/core/neighbour.c __neigh_event_send,
// neigh_resolve_output, neigh_update and neigh_flush_dev, net/ipv4/arp.c
// arp_solicit and arp_create) for what the model serves: unicast destinations
// reached through a device, with or without a gateway. What it deliberately
// leaves out:
// - Destinations that are 0, multicast, broadcast or local addresses stop the
//   test ("not modelled") rather than answer wrongly; there are no policy
//   rules, no metric but the MTU and one table. Path MTU exceptions follow
//   __ip_rt_update_pmtu, update_or_create_fnhe, find_exception and
//   rt_bind_exception (one exception per destination and route entry, no
//   redirects, no depth limit); dst_check is ipv4_dst_check and dst_mtu is
//   ipv4_mtu (include/net/ip.h ip_dst_mtu_maybe_forward, not forwarding).
// - A carrier loss does what the kernel's listeners do on NETDEV_CHANGE:
//   fib_netdev_event's rt_cache_flush and arp_netdev_event's
//   neigh_carrier_down (nexthops marked linkdown stay usable, as with
//   ignore_routes_with_linkdown 0).
// - Each route entry caches one output route (the kernel: one per CPU); a
//   change of the table invalidates every cached route, as rt_cache_flush
//   does by bumping the generation.
// - Neighbour timers do not run: states change only through
//   model::neigh_update (an ARP reply, a timeout, an administrator). Only the
//   first solicitation of an entry is sent (for IPv6 next hops, none), and
//   frames dropped with a failed entry raise no ICMP error.
// - Routes and neighbours take no device reference. Instead the device's
//   unregistration, after it has flushed the table's own entries as the
//   kernel's listeners do before anyone else's, waits for every route or
//   neighbour through the device that is still referenced and dies as
//   netdev_run_todo would hang. The kernel moves some held routes to a
//   blackhole device instead; the model is stricter.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/byteorder.h"
#include "model.h"
#include "model_internal.h"
#include "model_types.h"

using namespace model::detail;

namespace {

constexpr std::uint16_t ETH_P_IP = 0x0800;
constexpr std::uint16_t ETH_P_ARP = 0x0806;
constexpr unsigned int ETH_HLEN = 14;
constexpr unsigned int HH_DATA_MOD = 16;
// NEIGH_VAR_QUEUE_LEN_BYTES of arp_tbl: SK_WMEM_MAX on 64-bit.
constexpr std::size_t neigh_queue_len_bytes = 212992;

struct ifaddr {
	const net_device *dev;
	std::uint32_t addr; // network order
	int prefix_len;
};

// A learned path MTU of one destination behind a route entry
// (fib_nh_exception without redirects).
struct fnhe {
	std::uint32_t daddr;
	unsigned int pmtu;
	bool mtu_locked;
	unsigned long expires;
	rtable *rth_output; // the output route bound to it, one reference, or null
};

struct fib_entry {
	model::route_config route;
	rtable *cache; // the next hop's cached output route, one reference, or null
	std::vector<fnhe> exceptions{};
};

// net.ipv4.route.min_pmtu and mtu_expires, their defaults.
constexpr unsigned int ip_rt_min_pmtu = 512 + 20 + 20;
constexpr unsigned long ip_rt_mtu_expires_s = 10 * 60;
constexpr unsigned int IP_MAX_MTU = 0xFFF0;

// RTNL and the FIB's lock in one: guards everything below. Never held across
// a call into the logic or a transmit.
std::mutex fib_lock;
std::vector<ifaddr> addrs;
std::vector<fib_entry> fib;
// rt_genid_ipv4: read by dst_check without the lock.
std::atomic<std::uint64_t> fib_genid{1};
long lookups = 0;
std::vector<std::unique_ptr<rtable>> routes;
std::vector<std::unique_ptr<neighbour>> neighbours;

std::uint32_t host32(std::uint32_t be) { return kel::be32_to_cpu(be); }

std::uint32_t mask_of(int prefix_len)
{
	return prefix_len <= 0 ? 0 : kel::cpu_to_be32(~0u << (32 - prefix_len));
}

bool in_prefix(std::uint32_t addr, std::uint32_t prefix, int len)
{
	return (addr & mask_of(len)) == (prefix & mask_of(len));
}

bool is_multicast(std::uint32_t a) { return (host32(a) & 0xf0000000u) == 0xe0000000u; }
bool is_lbcast(std::uint32_t a) { return a == 0xffffffffu; }
bool is_zeronet(std::uint32_t a) { return (host32(a) & 0xff000000u) == 0; }

std::string dotted(std::uint32_t a)
{
	const auto *p = reinterpret_cast<const unsigned char *>(&a);
	return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." +
	       std::to_string(p[3]);
}

// __ip_dev_find: a local address. Caller holds fib_lock.
bool is_local(std::uint32_t a)
{
	return std::any_of(addrs.begin(), addrs.end(), [&](const ifaddr &i) { return i.addr == a; });
}

// inet_select_addr(dev, dst, scope), every address being of universe scope:
// the first address of `dev` in the subnet of `dst`, else its first, else
// the first address of any device. 0 when there is none. Caller holds
// fib_lock.
std::uint32_t select_addr(const net_device *dev, std::uint32_t dst)
{
	std::uint32_t first = 0;
	for (const ifaddr &i : addrs) {
		if (i.dev != dev)
			continue;
		if (!dst || in_prefix(dst, i.addr, i.prefix_len))
			return i.addr;
		if (!first)
			first = i.addr;
	}
	if (first)
		return first;
	return addrs.empty() ? 0 : addrs.front().addr;
}

rtable *new_route(const fib_entry &e)
{
	routes.push_back(std::make_unique<rtable>());
	rtable *rt = routes.back().get();
	rt->mtu = e.route.mtu;
	rt->dev = e.route.dev;
	if (e.route.gateway6) {
		rt->gw_family = 6;
		rt->gw6 = *e.route.gateway6;
	} else if (e.route.gateway) {
		rt->gw_family = 4;
		rt->gw4 = e.route.gateway;
	}
	rt->uses_gateway = rt->gw_family != 0;
	rt->genid = fib_genid.load();
	rt->obsolete.store(MODEL_DST_OBSOLETE_FORCE_CHK);
	return rt;
}

void route_free_rcu(plat_rcu_head *head)
{
	auto *rt = reinterpret_cast<rtable *>(reinterpret_cast<char *>(head) - offsetof(rtable, rcu));
	rt->freed.store(true, std::memory_order_release);
}

void neigh_free_rcu(plat_rcu_head *head)
{
	auto *n = reinterpret_cast<neighbour *>(reinterpret_cast<char *>(head) - offsetof(neighbour, rcu));
	n->freed.store(true, std::memory_order_release);
}

rtable *live_route(const rtable *rt, const char *what)
{
	if (rt->freed.load(std::memory_order_acquire))
		die("%s on a route that was freed (released and a grace period passed)", what);
	return const_cast<rtable *>(rt);
}

neighbour *live_neigh(const neighbour *n, const char *what)
{
	if (n->freed.load(std::memory_order_acquire))
		die("%s on a neighbour that was freed (released and a grace period passed)", what);
	return const_cast<neighbour *>(n);
}

// Drops the reference of a route entry's cache. Caller holds fib_lock.
void uncache(fib_entry &e)
{
	if (rtable *rt = e.cache) {
		e.cache = nullptr;
		rt->cached = false;
		plat_ip_rt_put(rt);
	}
}

// rt_cache_flush: every cached output route is stale from now on.
void flush_cache()
{
	++fib_genid;
	for (fib_entry &e : fib)
		uncache(e);
}

bool time_before(unsigned long a, unsigned long b) { return static_cast<long>(a - b) < 0; }

// fnhe_retire_route, from ip_del_fnhe and rt_bind_exception: the route an
// exception held is dead to dst_check (dst_dev_put) and released.
void retire_route(rtable *rt)
{
	if (!rt)
		return;
	rt->obsolete.store(MODEL_DST_OBSOLETE_DEAD);
	rt->cached = false;
	plat_ip_rt_put(rt);
}

// The entry's exceptions go with it (free_nh_exceptions). Caller holds
// fib_lock.
void drop_exceptions(fib_entry &e)
{
	for (fnhe &x : e.exceptions)
		retire_route(x.rth_output);
	e.exceptions.clear();
}

// find_exception: the destination's exception, an expired one deleted
// (ip_del_fnhe). Caller holds fib_lock.
fnhe *find_exception(fib_entry &e, std::uint32_t daddr)
{
	for (auto it = e.exceptions.begin(); it != e.exceptions.end(); ++it) {
		if (it->daddr != daddr)
			continue;
		if (it->expires && time_before(it->expires, plat_jiffies())) { // time_after(jiffies, expires)
			retire_route(it->rth_output);
			e.exceptions.erase(it);
			return nullptr;
		}
		return &*it;
	}
	return nullptr;
}

// fill_route_from_fnhe, without redirects.
void fill_route_from_fnhe(rtable *rt, const fnhe &x)
{
	rt->pmtu.store(x.pmtu);
	rt->mtu_locked.store(x.mtu_locked);
	rt->expires.store(x.expires);
}

// rt_cache_valid.
bool rt_cache_valid(const rtable *rt)
{
	return rt->obsolete.load() == MODEL_DST_OBSOLETE_FORCE_CHK && rt->genid == fib_genid.load();
}

// ipv4_mtu: a learned path MTU until it expires, else the route's MTU
// metric, else the device's.
unsigned int ipv4_mtu(const rtable *rt)
{
	unsigned int mtu = rt->pmtu.load(std::memory_order_relaxed);
	if (!(mtu && time_before(plat_jiffies(), rt->expires.load(std::memory_order_relaxed)))) {
		mtu = rt->mtu;
		if (!mtu) {
			mtu = rt->dev ? plat_netdev_mtu(rt->dev) : 0;
			if (rt->mtu_locked.load(std::memory_order_relaxed) && rt->uses_gateway && mtu > 576)
				mtu = 576;
		}
	}
	return std::min(mtu, IP_MAX_MTU);
}

// fib_lookup: the longest matching prefix, the earliest added among equals.
// Caller holds fib_lock.
fib_entry *fib_lookup(std::uint32_t daddr)
{
	fib_entry *best = nullptr;
	for (fib_entry &e : fib)
		if (in_prefix(daddr, e.route.dst, e.route.prefix_len) &&
		    (!best || e.route.prefix_len > best->route.prefix_len))
			best = &e;
	return best;
}

// __mkroute_output for `best`: the destination's exception route when it
// has one (rt_bind_exception; on link, its gateway is the destination),
// else the entry's cached route, each rebuilt when no longer valid. The
// caller gets a reference. Caller holds fib_lock.
rtable *mkroute_output(fib_entry &best, std::uint32_t daddr)
{
	if (fnhe *x = find_exception(best, daddr)) {
		rtable *rth = x->rth_output;
		if (!rth || !rt_cache_valid(rth)) {
			rth = new_route(best);
			fill_route_from_fnhe(rth, *x);
			if (!rth->gw_family) {
				rth->gw_family = 4;
				rth->gw4 = daddr;
			}
			rth->cached = true;
			rth->refcnt.store(1);
			retire_route(x->rth_output);
			x->rth_output = rth;
		}
		rth->refcnt.fetch_add(1, std::memory_order_relaxed);
		return rth;
	}
	if (best.cache && best.cache->genid != fib_genid.load())
		uncache(best);
	if (!best.cache) {
		best.cache = new_route(best);
		best.cache->cached = true;
		best.cache->refcnt.store(1);
	}
	best.cache->refcnt.fetch_add(1, std::memory_order_relaxed);
	return best.cache;
}

// The next hop's table and key, as ip_neigh_for_gw chooses them.
neighbour *find_neigh(const net_device *dev, int family, const std::array<std::uint8_t, 16> &key)
{
	for (const auto &n : neighbours)
		if (n->listed && n->dev == dev && n->family == family && n->key == key)
			return n.get();
	return nullptr;
}

std::array<std::uint8_t, 16> key4(std::uint32_t addr)
{
	std::array<std::uint8_t, 16> k{};
	std::memcpy(k.data(), &addr, 4);
	return k;
}

void put_be16(unsigned char *p, std::uint16_t v)
{
	p[0] = static_cast<unsigned char>(v >> 8);
	p[1] = static_cast<unsigned char>(v);
}

// arp_solicit's first probe (probes == UCAST_PROBES, no application probes):
// a broadcast request for the entry's address, from the frame's source when
// that is local (arp_announce 0), else from inet_select_addr on the device.
void arp_solicit(neighbour *n, std::uint32_t frame_saddr)
{
	if (n->family != 4)
		return;
	std::uint32_t target, saddr;
	std::memcpy(&target, n->key.data(), 4);
	{
		std::lock_guard<std::mutex> g(fib_lock);
		saddr = frame_saddr && is_local(frame_saddr) ? frame_saddr : select_addr(n->dev, target);
	}
	// arp_create: LL_RESERVED_SPACE, the 28-byte ARP body, no padding.
	const unsigned int hlen = plat_ll_reserved_space(n->dev);
	sk_buff *skb = plat_alloc_skb(hlen + 28 + 16);
	if (!skb)
		return;
	plat_skb_reserve(skb, hlen);
	unsigned char *arp = plat_skb_put(skb, 28);
	put_be16(arp, 1); // ARPHRD_ETHER
	put_be16(arp + 2, ETH_P_IP);
	arp[4] = 6;
	arp[5] = 4;
	put_be16(arp + 6, 1); // ARPOP_REQUEST
	std::memcpy(arp + 8, n->dev->dev_addr, 6);
	std::memcpy(arp + 14, &saddr, 4);
	std::memset(arp + 18, 0, 6);
	std::memcpy(arp + 24, &target, 4);
	unsigned char *eth = plat_skb_push(skb, ETH_HLEN);
	std::memset(eth, 0xff, 6);
	std::memcpy(eth + 6, n->dev->dev_addr, 6);
	put_be16(eth + 12, ETH_P_ARP);
	plat_skb_reset_network_header(skb);
	plat_skb_set_protocol(skb, kel::cpu_to_be16(ETH_P_ARP));
	plat_skb_set_dev(skb, n->dev);
	trace("arp_solicit " + dotted(target));
	plat_dev_queue_xmit(skb);
}

// eth_header_cache: the header every connected output of the entry gets.
// Caller holds n->lock.
void hh_init(neighbour *n)
{
	unsigned char *h = n->hh_data + HH_DATA_MOD - ETH_HLEN;
	std::memcpy(h, n->ha, 6);
	std::memcpy(h + 6, n->dev->dev_addr, 6);
	put_be16(h + 12, ETH_P_IP);
	n->hh_len = ETH_HLEN;
}

// The transmit of neigh_resolve_output once the address is known: the frame
// from its network header, the entry's address in an Ethernet header
// (eth_header, with the frame's protocol), then the device.
int hard_header_xmit(neighbour *n, sk_buff *skb, const unsigned char (&ha)[6])
{
	const long off = static_cast<long>(skb->network_header) - (skb->data - skb->head);
	if (off < 0)
		die("neigh_resolve_output: network header %ld bytes before the data", -off);
	plat_skb_pull(skb, static_cast<unsigned int>(off));
	unsigned char *eth = plat_skb_push(skb, ETH_HLEN);
	std::memcpy(eth, ha, 6);
	std::memcpy(eth + 6, n->dev->dev_addr, 6);
	std::memcpy(eth + 12, &skb->protocol, 2);
	return plat_dev_queue_xmit(skb);
}

std::uint32_t frame_saddr(const sk_buff *skb)
{
	std::uint32_t a;
	std::memcpy(&a, skb->head + skb->network_header + 12, 4);
	return a;
}

// neigh_resolve_output after __neigh_event_send.
int resolve_output(neighbour *n, sk_buff *skb)
{
	std::unique_lock<std::mutex> g(n->lock);
	const std::uint8_t state = n->nud_state;
	if (!(state & (MODEL_NUD_CONNECTED | MODEL_NUD_DELAY | MODEL_NUD_PROBE))) {
		bool probe = false;
		if (!(state & (MODEL_NUD_STALE | MODEL_NUD_INCOMPLETE))) {
			// MCAST_PROBES + APP_PROBES is 3 for ARP: resolve, probing at once.
			n->nud_state = MODEL_NUD_INCOMPLETE;
			probe = true;
		} else if (state & MODEL_NUD_STALE) {
			n->nud_state = MODEL_NUD_DELAY;
		}
		if (n->nud_state == MODEL_NUD_INCOMPLETE) {
			const std::uint32_t saddr = frame_saddr(skb);
			const std::size_t size = skb_truesize(skb);
			while (!n->arp_queue.empty() && n->arp_queue_bytes + size > neigh_queue_len_bytes) {
				sk_buff *old = n->arp_queue.front();
				n->arp_queue.erase(n->arp_queue.begin());
				n->arp_queue_bytes -= skb_truesize(old);
				plat_kfree_skb(old);
			}
			n->arp_queue.push_back(skb);
			n->arp_queue_bytes += size;
			g.unlock();
			if (probe)
				arp_solicit(n, saddr);
			return 0;
		}
	}
	if (!n->hh_len)
		hh_init(n);
	unsigned char ha[6];
	std::memcpy(ha, n->ha, 6);
	g.unlock();
	return hard_header_xmit(n, skb, ha);
}

// neigh_flush_dev for one entry of a device that goes away. Caller holds
// fib_lock.
void neigh_flush(neighbour *n)
{
	std::vector<sk_buff *> purge;
	{
		std::lock_guard<std::mutex> g(n->lock);
		n->listed = false;
		n->dead = true; // neigh_mark_dead
		if (n->refcnt.load() != 1) {
			// Still used: stray, dropping whatever it is given.
			purge.swap(n->arp_queue);
			n->arp_queue_bytes = 0;
			n->nud_state = n->nud_state & MODEL_NUD_VALID ? MODEL_NUD_NOARP : MODEL_NUD_NONE;
		}
	}
	for (sk_buff *skb : purge)
		plat_kfree_skb(skb);
	plat_neigh_release(n); // the table's reference
}

} // namespace

namespace model::detail {

void route_leaks(std::string &out)
{
	std::lock_guard<std::mutex> g(fib_lock);
	long held = 0;
	for (const auto &r : routes)
		held += r->refcnt.load() > (r->cached ? 1 : 0);
	if (held)
		out += std::to_string(held) + " route(s) still referenced\n";
	held = 0;
	for (const auto &n : neighbours)
		held += n->refcnt.load() > (n->listed ? 1 : 0);
	if (held)
		out += std::to_string(held) + " neighbour(s) still referenced\n";
}

long route_held_skbs()
{
	std::lock_guard<std::mutex> g(fib_lock);
	long n = 0;
	for (const auto &nb : neighbours) {
		std::lock_guard<std::mutex> l(nb->lock);
		n += static_cast<long>(nb->arp_queue.size());
	}
	return n;
}

void route_reset()
{
	std::vector<sk_buff *> queued;
	{
		std::lock_guard<std::mutex> g(fib_lock);
		for (auto &n : neighbours) {
			std::lock_guard<std::mutex> l(n->lock);
			queued.insert(queued.end(), n->arp_queue.begin(), n->arp_queue.end());
			n->arp_queue.clear();
		}
	}
	// Queued frames hold routes, whose release runs after a grace period.
	for (sk_buff *skb : queued)
		plat_kfree_skb(skb);
	rcu_drain();
	std::lock_guard<std::mutex> g(fib_lock);
	addrs.clear();
	fib.clear();
	fib_genid = 1;
	lookups = 0;
	routes.clear();
	neighbours.clear();
}

void route_device_gone(const net_device *dev)
{
	std::lock_guard<std::mutex> g(fib_lock);
	// fib_disable_ip and inetdev_destroy: the device's routes and addresses
	// go, and every cached route with them.
	for (fib_entry &e : fib)
		if (e.route.dev == dev)
			uncache(e);
	for (fib_entry &e : fib)
		if (e.route.dev == dev)
			drop_exceptions(e);
	std::erase_if(fib, [&](const fib_entry &e) { return e.route.dev == dev; });
	std::erase_if(addrs, [&](const ifaddr &i) { return i.dev == dev; });
	flush_cache();
	// neigh_ifdown on the ARP and IPv6 tables.
	for (auto &n : neighbours)
		if (n->listed && n->dev == dev)
			neigh_flush(n.get());
}

int route_refs_on(const net_device *dev)
{
	std::lock_guard<std::mutex> g(fib_lock);
	int held = 0;
	for (const auto &r : routes)
		if (r->dev == dev)
			held += r->refcnt.load();
	for (const auto &n : neighbours)
		if (n->dev == dev)
			held += n->refcnt.load();
	return held;
}

} // namespace model::detail

// ---- Platform ----------------------------------------------------------------

int plat_ip_route_output_key(struct plat_flowi4 *fl4, struct rtable **out)
{
	trace("ip_route_output_key " + dotted(fl4->daddr));
	if (auto err = fault("ip_route_output_key"))
		return *err;
	std::lock_guard<std::mutex> g(fib_lock);
	++lookups;
	const std::uint32_t daddr = fl4->daddr;
	if (fl4->saddr) {
		if (is_multicast(fl4->saddr) || is_lbcast(fl4->saddr) || is_zeronet(fl4->saddr))
			return -EINVAL;
		if (!is_local(fl4->saddr))
			return -ENETUNREACH;
	}
	if (!daddr || is_multicast(daddr) || is_lbcast(daddr) || is_local(daddr))
		die("ip_route_output_key to %s: only unicast destinations through a device are modelled",
		    dotted(daddr).c_str());
	fib_entry *best = fib_lookup(daddr);
	if (!best)
		return -ENETUNREACH;
	if (!fl4->saddr)
		fl4->saddr = best->route.prefsrc ? best->route.prefsrc
						: select_addr(best->route.dev, best->route.gateway);
	*out = mkroute_output(*best, daddr);
	return 0;
}

void plat_ip_rt_put(struct rtable *rt)
{
	if (!rt)
		return;
	live_route(rt, "ip_rt_put");
	const int old = rt->refcnt.fetch_sub(1, std::memory_order_acq_rel);
	if (old <= 0)
		die("ip_rt_put on a route without a matching reference");
	// dst_release: the last reference frees after a grace period.
	if (old == 1)
		plat_call_rcu(&rt->rcu, route_free_rcu);
}

void plat_neigh_release(struct neighbour *n)
{
	if (!n)
		return;
	live_neigh(n, "neigh_release");
	const int old = n->refcnt.fetch_sub(1, std::memory_order_acq_rel);
	if (old <= 0)
		die("neigh_release on a neighbour without a matching reference");
	if (old != 1)
		return;
	// neigh_destroy: queued frames go now, the memory after a grace period.
	std::vector<sk_buff *> purge;
	{
		std::lock_guard<std::mutex> g(n->lock);
		purge.swap(n->arp_queue);
		n->arp_queue_bytes = 0;
	}
	for (sk_buff *skb : purge)
		plat_kfree_skb(skb);
	plat_call_rcu(&n->rcu, neigh_free_rcu);
}

void plat_neigh_hold(struct neighbour *n)
{
	live_neigh(n, "neigh_hold");
	if (n->refcnt.fetch_add(1, std::memory_order_relaxed) <= 0)
		die("neigh_hold on a released neighbour (refcount_t: addition on 0)");
}

bool plat_neigh_hold_safe(struct neighbour *n)
{
	live_neigh(n, "refcount_inc_not_zero");
	int refs = n->refcnt.load(std::memory_order_relaxed);
	do {
		if (refs <= 0)
			return false;
	} while (!n->refcnt.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed));
	return true;
}

unsigned int plat_rt_mtu(const struct rtable *rt)
{
	live_route(rt, "dst_mtu");
	// A reader inside its read section may still use a route whose last
	// reference just went; anyone else is using a released route.
	if (rt->refcnt.load(std::memory_order_relaxed) <= 0 && !ctx().urcu)
		die("dst_mtu on a route that was already released");
	return ipv4_mtu(rt);
}

bool plat_dst_check(const struct rtable *rt)
{
	live_route(rt, "dst_check");
	return rt_cache_valid(rt);
}

struct net_device *plat_rt_dev(const struct rtable *rt) { return live_route(rt, "rt->dst.dev")->dev; }

struct net_device *plat_neigh_dev(const struct neighbour *n) { return live_neigh(n, "n->dev")->dev; }

bool plat_neigh_dead(const struct neighbour *n)
{
	return live_neigh(n, "n->dead")->dead.load(std::memory_order_relaxed);
}

struct neighbour *plat_ip_neigh_for_gw(struct rtable *rt, struct sk_buff *skb)
{
	live_route(rt, "ip_neigh_for_gw");
	if (!ctx().urcu || !(ctx().softirq || ctx().bh))
		die("ip_neigh_for_gw outside rcu_read_lock_bh: the entry it returns holds no reference");
	if (!rt->dev)
		die("ip_neigh_for_gw on a route without a device");
	int family = 4;
	std::uint32_t addr = rt->gw4;
	std::array<std::uint8_t, 16> key{};
	if (rt->gw_family == 6) {
		family = 6;
		key = rt->gw6;
	} else {
		if (rt->gw_family != 4) // on link: the packet's own destination
			std::memcpy(&addr, plat_skb_network_header(skb) + 16, 4);
		key = key4(addr);
	}
	std::lock_guard<std::mutex> g(fib_lock);
	if (neighbour *n = find_neigh(rt->dev, family, key))
		return n;
	// __neigh_create: the table may be full; arp_constructor refuses a
	// device without IPv4 configuration, neigh_alloc one going away.
	if (fault("neigh_create"))
		return nullptr;
	if (rt->dev->reg_state.load() != static_cast<int>(model::netreg::registered))
		return nullptr;
	if (family == 4 && std::none_of(addrs.begin(), addrs.end(),
					[&](const ifaddr &i) { return i.dev == rt->dev; }))
		return nullptr;
	neighbours.push_back(std::make_unique<neighbour>());
	neighbour *n = neighbours.back().get();
	n->refcnt.store(1); // the table's
	n->dev = rt->dev;
	n->family = family;
	n->key = key;
	n->listed = true;
	n->nud_state = MODEL_NUD_NONE;
	trace("neigh_create " + (family == 4 ? dotted(addr) : std::string("ipv6")));
	return n;
}

int plat_neigh_output(struct neighbour *n, struct sk_buff *skb)
{
	return neigh_output(n, skb, false);
}

int model::detail::neigh_output(neighbour *n, sk_buff *skb, bool skip_cache)
{
	live_neigh(n, "neigh_output");
	if (!n->dev)
		die("neigh_output on a neighbour without a device");
	{
		std::unique_lock<std::mutex> g(n->lock);
		if (n->dead) {
			// neigh_blackhole
			g.unlock();
			plat_kfree_skb(skb);
			return -ENETDOWN;
		}
		if (!skip_cache && (n->nud_state & MODEL_NUD_CONNECTED) && n->hh_len) {
			// neigh_hh_output
			unsigned char hh[HH_DATA_MOD];
			std::memcpy(hh, n->hh_data, sizeof(hh));
			const unsigned int hh_len = n->hh_len;
			g.unlock();
			if (plat_skb_headroom(skb) < HH_DATA_MOD)
				die("neigh_hh_output: %u bytes of headroom, %u needed (WARN_ON_ONCE)",
				    plat_skb_headroom(skb), HH_DATA_MOD);
			std::memcpy(plat_skb_push(skb, hh_len), hh + HH_DATA_MOD - hh_len, hh_len);
			trace("neigh_hh_output");
			return plat_dev_queue_xmit(skb);
		}
	}
	return resolve_output(n, skb);
}

// ---- Test-facing API ---------------------------------------------------------------

namespace model {

void ipv4_addr_add(net_device *dev, std::uint32_t addr, int prefix_len)
{
	if (dev->dead)
		die("ipv4_addr_add on device %s after it was unregistered", dev->name);
	if (!plat_netdev_in_init_net(dev))
		die("ipv4_addr_add on %s: the model routes the initial namespace only", dev->name);
	if (prefix_len < 0 || prefix_len > 32)
		die("ipv4_addr_add: prefix length %d", prefix_len);
	std::lock_guard<std::mutex> g(fib_lock);
	addrs.push_back({dev, addr, prefix_len});
	// fib_add_ifaddr: the subnet is on link, from this address.
	if (prefix_len < 32)
		fib.push_back({{.dst = addr & mask_of(prefix_len), .prefix_len = prefix_len, .dev = dev,
				.prefsrc = addr},
			       nullptr});
	flush_cache();
}

void route_add(const route_config &r)
{
	if (!r.dev || r.dev->dead)
		die("route_add without a registered device");
	if (!plat_netdev_in_init_net(r.dev))
		die("route_add on %s: the model routes the initial namespace only", r.dev->name);
	if (r.prefix_len < 0 || r.prefix_len > 32)
		die("route_add: prefix length %d", r.prefix_len);
	std::lock_guard<std::mutex> g(fib_lock);
	fib.push_back({r, nullptr});
	fib.back().route.dst &= mask_of(r.prefix_len);
	flush_cache();
}

bool route_del(std::uint32_t dst, int prefix_len)
{
	std::lock_guard<std::mutex> g(fib_lock);
	for (auto it = fib.begin(); it != fib.end(); ++it) {
		if (it->route.prefix_len == prefix_len && it->route.dst == (dst & mask_of(prefix_len))) {
			uncache(*it);
			drop_exceptions(*it);
			fib.erase(it);
			flush_cache();
			return true;
		}
	}
	return false;
}

void route_cache_flush()
{
	std::lock_guard<std::mutex> g(fib_lock);
	flush_cache();
}

long route_lookups()
{
	std::lock_guard<std::mutex> g(fib_lock);
	return lookups;
}

// ipv4_update_pmtu(skb, net, mtu, 0, proto), as an ICMP fragmentation
// needed for a packet to `daddr` makes the kernel learn it: the output route
// to it, then __ip_rt_update_pmtu on it.
void pmtu_update(std::uint32_t daddr, unsigned int mtu)
{
	std::lock_guard<std::mutex> g(fib_lock);
	fib_entry *best = fib_lookup(daddr);
	if (!best)
		return;
	rtable *rt = mkroute_output(*best, daddr);
	// ip_mtu_locked: no route here carries a locked MTU metric.
	const bool was_locked = rt->mtu_locked.load();
	const unsigned int old_mtu = ipv4_mtu(rt);
	const unsigned int rt_pmtu = rt->pmtu.load();
	const unsigned long rt_expires = rt->expires.load();
	plat_ip_rt_put(rt);
	if (was_locked || old_mtu < mtu)
		return;
	bool lock = false;
	if (mtu < ip_rt_min_pmtu) {
		lock = true;
		mtu = std::min(old_mtu, ip_rt_min_pmtu);
	}
	const unsigned long expires_ticks = ip_rt_mtu_expires_s * plat_hz();
	if (rt_pmtu == mtu && !lock && time_before(plat_jiffies(), rt_expires - expires_ticks / 2))
		return;
	// update_or_create_fnhe
	const unsigned long expires = std::max(1ul, plat_jiffies() + expires_ticks);
	for (fnhe &x : best->exceptions) {
		if (x.daddr != daddr)
			continue;
		x.pmtu = mtu;
		x.mtu_locked = lock;
		x.expires = expires;
		if (x.rth_output) // cached routes follow
			fill_route_from_fnhe(x.rth_output, x);
		return;
	}
	best->exceptions.push_back({daddr, mtu, lock, expires, nullptr});
	// A new exception: the next hop's cached route is stale to anyone who
	// caches it, so that they look again.
	if (best->cache)
		best->cache->obsolete.store(MODEL_DST_OBSOLETE_KILL);
	detail::trace("pmtu exception " + dotted(daddr) + " mtu " + std::to_string(mtu));
}

void carrier_down(net_device *dev)
{
	std::lock_guard<std::mutex> g(fib_lock);
	flush_cache();
	// neigh_carrier_down: __neigh_ifdown(tbl, dev, skip_perm true).
	for (auto &n : neighbours) {
		if (!n->listed || n->dev != dev)
			continue;
		{
			std::lock_guard<std::mutex> l(n->lock);
			if (n->nud_state & MODEL_NUD_PERMANENT)
				continue;
		}
		neigh_flush(n.get());
	}
}

void neigh_delete(neighbour *n)
{
	if (!n->listed)
		die("neigh_delete on an entry that is not in its table");
	// neigh_delete: neigh_update to failed (its queue dropped), then
	// neigh_remove_one, which unlinks and marks it dead.
	model::neigh_update(n, nud::failed, {});
	std::lock_guard<std::mutex> g(fib_lock);
	neigh_flush(n);
}

rtable *route_create(unsigned int mtu)
{
	std::lock_guard<std::mutex> g(fib_lock);
	routes.push_back(std::make_unique<rtable>());
	rtable *rt = routes.back().get();
	rt->mtu = mtu;
	rt->refcnt.store(1);
	rt->genid = fib_genid.load();
	rt->obsolete.store(MODEL_DST_OBSOLETE_FORCE_CHK);
	return rt;
}

int route_refs(const rtable *rt) { return rt->refcnt.load(); }
bool route_freed(const rtable *rt) { return rt->freed.load(); }

neighbour *neigh_create()
{
	std::lock_guard<std::mutex> g(fib_lock);
	neighbours.push_back(std::make_unique<neighbour>());
	neighbour *n = neighbours.back().get();
	n->refcnt.store(1);
	return n;
}

int neigh_refs(const neighbour *n) { return n->refcnt.load(); }
bool neigh_freed(const neighbour *n) { return n->freed.load(); }

neighbour *neigh_find(const net_device *dev, std::uint32_t addr)
{
	std::lock_guard<std::mutex> g(fib_lock);
	return find_neigh(dev, 4, key4(addr));
}

neighbour *neigh_find6(const net_device *dev, const std::array<std::uint8_t, 16> &addr)
{
	std::lock_guard<std::mutex> g(fib_lock);
	return find_neigh(dev, 6, addr);
}

nud neigh_state(const neighbour *n)
{
	std::lock_guard<std::mutex> g(const_cast<neighbour *>(n)->lock);
	return static_cast<nud>(n->nud_state);
}

bool neigh_dead(const neighbour *n)
{
	std::lock_guard<std::mutex> g(const_cast<neighbour *>(n)->lock);
	return n->dead;
}

std::size_t neigh_queued(const neighbour *n)
{
	std::lock_guard<std::mutex> g(const_cast<neighbour *>(n)->lock);
	return n->arp_queue.size();
}

void neigh_update(neighbour *n, nud state, const std::array<std::uint8_t, 6> &lladdr)
{
	if (!n->dev)
		die("neigh_update on a neighbour without a device");
	std::vector<sk_buff *> out, purge;
	{
		std::lock_guard<std::mutex> g(n->lock);
		if (std::memcmp(n->ha, lladdr.data(), 6)) {
			std::memcpy(n->ha, lladdr.data(), 6);
			if (n->hh_len) // neigh_update_hhs
				std::memcpy(n->hh_data + HH_DATA_MOD - ETH_HLEN, n->ha, 6);
		}
		n->nud_state = static_cast<std::uint8_t>(state);
		if (n->nud_state & MODEL_NUD_VALID)
			out.swap(n->arp_queue);
		else if (n->nud_state & MODEL_NUD_FAILED)
			purge.swap(n->arp_queue); // neigh_invalidate
		if (!out.empty() || !purge.empty())
			n->arp_queue_bytes = 0;
	}
	for (sk_buff *skb : purge)
		plat_kfree_skb(skb);
	// The queue leaves through the entry's output, the lock dropped.
	for (sk_buff *skb : out)
		resolve_output(n, skb);
}

} // namespace model

// ---- Offload: routes' gateways and neighbour lookups ----------------------------------
// include/net/route.h's rt_gw4 use, net/core/neighbour.c neigh_lookup and
// __neigh_event_send (without a frame), include/net/neighbour.h
// neigh_ha_snapshot.

unsigned int plat_rt_gw4(const struct rtable *rt)
{
	const rtable *r = live_route(rt, "rt->rt_gw4");
	return r->gw_family == 4 ? r->gw4 : 0;
}

struct neighbour *plat_neigh_lookup4(unsigned int addr, struct net_device *dev)
{
	// The table's entries are freed a grace period after their last
	// reference: what the lookup finds is still there to be held.
	plat_rcu_read_lock();
	neighbour *n = nullptr;
	{
		std::lock_guard<std::mutex> g(fib_lock);
		n = find_neigh(dev, 4, key4(addr));
	}
	if (n && !plat_neigh_hold_safe(n))
		n = nullptr;
	plat_rcu_read_unlock();
	return n;
}

unsigned char plat_neigh_nud_state(const struct neighbour *n)
{
	neighbour *e = live_neigh(n, "n->nud_state");
	std::lock_guard<std::mutex> g(e->lock);
	return e->nud_state;
}

void plat_neigh_ha_snapshot(unsigned char *ha, const struct neighbour *n)
{
	neighbour *e = live_neigh(n, "neigh_ha_snapshot");
	std::lock_guard<std::mutex> g(e->lock); // the model's ha_lock
	std::memcpy(ha, e->ha, 6);
}

void plat_neigh_event_send(struct neighbour *n)
{
	neighbour *e = live_neigh(n, "neigh_event_send");
	bool probe = false;
	{
		std::lock_guard<std::mutex> g(e->lock);
		const std::uint8_t state = e->nud_state;
		if (state & (MODEL_NUD_CONNECTED | MODEL_NUD_DELAY | MODEL_NUD_PROBE) || e->dead)
			return;
		if (!(state & (MODEL_NUD_STALE | MODEL_NUD_INCOMPLETE))) {
			// MCAST_PROBES + APP_PROBES is 3 for ARP: resolve, probing at once.
			e->nud_state = MODEL_NUD_INCOMPLETE;
			probe = true;
		} else if (state & MODEL_NUD_STALE) {
			e->nud_state = MODEL_NUD_DELAY;
		}
	}
	if (probe && e->dev)
		arp_solicit(e, 0);
}
