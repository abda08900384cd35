// SPDX-License-Identifier: GPL-2.0
// The tunnels' outer route and next-hop cache: freshness, re-resolution,
// direct neighbour output, invalidation and the drop of entries through a
// device that goes away.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "packets.h"

namespace {

using kel::ipv4;

const be32 LOCAL = ipv4(10, 0, 0, 2);
const be32 GW = ipv4(10, 0, 0, 1);
const be32 G = ipv4(192, 0, 2, 1);        // a gateway behind the uplink's router
const be32 LAN_GW = ipv4(172, 16, 0, 9);  // a gateway on the second link
const pkt::mac GW_MAC = {0x02, 0xaa, 0, 0, 0, 1};

class route_cache : public netdev_test {
protected:
	void SetUp() override
	{
		netdev_test::SetUp();
		up = dev("eth0");
		model::ipv4_addr_add(up, LOCAL, 24);
		model::route_add({.dev = up, .gateway = GW});
		lan = dev("eth1");
		model::ipv4_addr_add(lan, ipv4(172, 16, 0, 1), 16);
	}
	static kel_tunnel *add(u16 vlan, u8 encap, be32 remote, be32 local = 0)
	{
		const be16 port = kel::cpu_to_be16(encap == KEL_ENCAP_GENEVE ? 6081 : 4789);
		if (kel_tunnel_add(vlan, encap, remote, local, vlan, kel_encap_is_udp(encap) ? port : 0,
				   KEL_LS_NOT_GIVEN))
			return nullptr;
		kel::rcu_read_guard rcu;
		return kel_tunnel_find(vlan);
	}
	static long lookups() { return std::count(model::trace().begin(), model::trace().end(), "ip_route_output_key 192.0.2.1"); }

	// What an encapsulation does with the cache for one frame: the route,
	// an outer packet from the flow key, then the direct output.
	struct sent {
		int err;
		plat_flowi4 fl;
		rtable *rt;
	};
	static sent xmit(kel_tunnel *t)
	{
		model::softirq_scope bh;
		sent s{};
		s.err = kel_tunnel_get_rt(t, &s.fl, &s.rt);
		if (s.err)
			return s;
		const pkt::bytes p = pkt::ipv4({.src = s.fl.saddr, .dst = s.fl.daddr, .proto = s.fl.proto, .df = true},
					       pkt::pattern(64));
		sk_buff *skb = model::skb_from(p);
		plat_skb_reset_network_header(skb);
		plat_skb_set_protocol(skb, kel::cpu_to_be16(pkt::ETH_IPV4));
		plat_skb_set_dev(skb, plat_rt_dev(s.rt));
		s.err = kel_tunnel_neigh_xmit(t, s.rt, skb);
		return s;
	}
	// The gateway answers ARP: what waits goes out, and later frames
	// need not wait.
	void resolve_gw() const { model::neigh_update(model::neigh_find(up, GW), model::nud::reachable, GW_MAC); }
	static int get_rt(kel_tunnel *t)
	{
		model::softirq_scope bh;
		plat_flowi4 fl;
		rtable *rt;
		return kel_tunnel_get_rt(t, &fl, &rt);
	}
	static rtable *cached_rt(kel_tunnel *t)
	{
		kel::spin_bh_guard lock(&t->rt_lock);
		return t->rt;
	}
	net_device *up = nullptr, *lan = nullptr;
};

TEST_F(route_cache, route_is_fresh_for_30_seconds_and_the_replaced_one_kept_a_round)
{
	for (unsigned long hz : {100ul, 250ul}) {
		SCOPED_TRACE(hz);
		model::set_hz(hz);
		kel_tunnel *t = add(10, KEL_ENCAP_VXLAN, G);
		model::advance(1000);
		model::clear_trace();
		const unsigned long T = model::jiffies();
		const sent first = xmit(t);
		ASSERT_EQ(first.err, 0);
		resolve_gw();
		EXPECT_EQ(lookups(), 1);
		EXPECT_EQ(t->rt_time, T);
		model::advance(30 * hz - 1);
		EXPECT_EQ(xmit(t).rt, first.rt) << "T + 2999 at 100 Hz";
		EXPECT_EQ(lookups(), 1);
		model::advance(1);
		const sent later = xmit(t);
		EXPECT_EQ(lookups(), 2) << "T + 3000: resolved again";
		EXPECT_EQ(later.rt, first.rt) << "the FIB's own cached route, unchanged";
		EXPECT_EQ(cached_rt(t), later.rt);
		EXPECT_EQ(t->old_rt, first.rt);
		EXPECT_EQ(model::route_refs(first.rt), 3) << "the FIB's, the cache's and its old round's";
		EXPECT_EQ(t->neigh, model::neigh_find(up, GW)) << "the new route's next hop";
		ASSERT_EQ(kel_tunnel_del(10), 0);
		plat_rcu_barrier(); // the tunnel goes, its references on the route with it
		EXPECT_EQ(model::route_refs(first.rt), 1);
	}
}

TEST_F(route_cache, flow_key_carries_the_protocol_and_the_source_the_lookup_chose)
{
	struct row {
		const char *what;
		u8 encap;
		be32 local;
		be32 src; // expected outer source
		u8 proto;
	} const rows[] = {
		{"VXLAN, source chosen", KEL_ENCAP_VXLAN, 0, LOCAL, 17},
		{"GENEVE, source chosen", KEL_ENCAP_GENEVE, 0, LOCAL, 17},
		{"SoftGRE, source chosen", KEL_ENCAP_SOFTGRE, 0, LOCAL, 47},
		{"SoftGRE, a configured local source", KEL_ENCAP_SOFTGRE, ipv4(172, 16, 0, 1), ipv4(172, 16, 0, 1), 47},
	};
	u16 vlan = 20;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		kel_tunnel *t = add(vlan++, r.encap, G, r.local);
		for (int frame = 0; frame < 2; frame++) { // resolved, then from the cache
			const sent s = xmit(t);
			ASSERT_EQ(s.err, 0);
			EXPECT_EQ(s.fl.daddr, G);
			EXPECT_EQ(s.fl.saddr, r.src);
			EXPECT_EQ(s.fl.proto, r.proto);
		}
		EXPECT_EQ(t->rt_saddr, r.src);
	}
	// A local address that is not the host's: no route at all.
	kel_tunnel *t = add(30, KEL_ENCAP_VXLAN, G, ipv4(10, 0, 0, 99));
	EXPECT_EQ(xmit(t).err, -ENETUNREACH);
	EXPECT_EQ(t->rt, nullptr);
}

TEST_F(route_cache, failed_lookup_keeps_the_stale_route_and_every_frame_retries)
{
	kel_tunnel *t = add(10, KEL_ENCAP_SOFTGRE, G);
	const sent first = xmit(t);
	ASSERT_EQ(first.err, 0);
	model::advance(30 * plat_hz());
	model::clear_trace();
	for (int i = 0; i < 3; i++) {
		model::fail_next("ip_route_output_key", -ENETUNREACH);
		EXPECT_EQ(xmit(t).err, -ENETUNREACH);
		EXPECT_EQ(cached_rt(t), first.rt);
	}
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "ip_route_output_key 192.0.2.1"), 3);
	EXPECT_EQ(xmit(t).err, 0);
	EXPECT_EQ(t->old_rt, first.rt) << "replaced once a lookup succeeds";
}

TEST_F(route_cache, direct_output_caches_the_next_hop_and_sends_to_its_address)
{
	kel_tunnel *t = add(10, KEL_ENCAP_VXLAN, G);
	ASSERT_EQ(xmit(t).err, 0); // creates the gateway's entry, queues, solicits
	neighbour *n = model::neigh_find(up, GW);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(t->neigh, n);
	EXPECT_EQ(model::neigh_refs(n), 2) << "the table's and the cache's";
	EXPECT_EQ(model::neigh_state(n), model::nud::incomplete);
	ASSERT_EQ(model::tx(up).size(), 1u);
	EXPECT_EQ(model::tx(up)[0].protocol, pkt::ETH_ARP);
	model::clear_captures(up);

	model::neigh_update(n, model::nud::reachable, GW_MAC);
	const sent s = xmit(t);
	ASSERT_EQ(s.err, 0);
	const std::vector<model::frame> tx = model::tx(up);
	ASSERT_EQ(tx.size(), 2u);
	for (const model::frame &f : tx) {
		auto e = pkt::parse_eth(f.bytes);
		EXPECT_EQ(e->dst, GW_MAC);
		EXPECT_EQ(e->type, pkt::ETH_IPV4);
		auto ip = pkt::parse_ipv4(e->payload);
		EXPECT_EQ(ip->dst, G);
		EXPECT_TRUE(ip->df);
	}
	EXPECT_EQ(tx[0].dst, s.rt) << "the frame that found the next hop keeps its route";
	EXPECT_EQ(tx[1].dst, nullptr) << "a frame to the cached next hop goes without";
}

TEST_F(route_cache, next_hop_on_link_is_the_gateway_itself)
{
	kel_tunnel *t = add(10, KEL_ENCAP_SOFTGRE, LAN_GW);
	ASSERT_EQ(xmit(t).err, 0);
	EXPECT_EQ(t->neigh, model::neigh_find(lan, LAN_GW));
	EXPECT_EQ(plat_rt_dev(t->rt), lan);
}

TEST_F(route_cache, invalidation_resolves_route_and_next_hop_again)
{
	kel_tunnel *a = add(10, KEL_ENCAP_VXLAN, G), *b = add(11, KEL_ENCAP_SOFTGRE, G);
	ASSERT_EQ(xmit(a).err, 0);
	resolve_gw();
	ASSERT_EQ(xmit(b).err, 0);
	model::clear_trace();
	kel_tunnel_invalidate_routes();
	EXPECT_EQ(lookups(), 0) << "nothing happens until the next frame";
	neighbour *n = a->neigh;
	ASSERT_NE(n, nullptr);
	ASSERT_EQ(get_rt(a), 0);
	EXPECT_EQ(lookups(), 1);
	EXPECT_EQ(a->neigh, nullptr) << "a new route has no next hop yet";
	EXPECT_EQ(a->old_neigh, n);
	ASSERT_EQ(xmit(a).err, 0);
	ASSERT_EQ(xmit(b).err, 0);
	EXPECT_EQ(lookups(), 2);
	EXPECT_EQ(a->neigh, n) << "the first frame found it again";
	EXPECT_EQ(a->old_neigh, nullptr) << "what it pushed out of old_neigh went";
	EXPECT_EQ(model::neigh_refs(n), 3) << "the table's, a's, b's";
	EXPECT_EQ(a->old_rt, a->rt) << "the FIB gave the same route: held twice";
	EXPECT_EQ(model::route_refs(a->rt), 5) << "FIB cache, a's two, b's two";
}

// A frame to the cached next hop waits for no writer of the cache: with
// rt_lock held on this CPU (a replacement under way), another CPU's frame
// goes out all the same.
TEST_F(route_cache, frame_to_the_cached_next_hop_takes_no_lock)
{
	kel_tunnel *t = add(10, KEL_ENCAP_VXLAN, G);
	ASSERT_EQ(xmit(t).err, 0);
	resolve_gw();
	ASSERT_NE(t->neigh, nullptr);
	model::clear_captures(up);
	std::atomic<bool> done{false};
	std::atomic<int> err{1};
	std::thread cpu1;
	{
		kel::spin_bh_guard lock(&t->rt_lock);
		cpu1 = std::thread([&] {
			model::set_cpu(1);
			err.store(xmit(t).err);
			done.store(true);
		});
		for (int i = 0; i < 2000 && !done.load(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		EXPECT_TRUE(done.load()) << "the frame waited for the cache's lock";
	}
	cpu1.join();
	EXPECT_EQ(err.load(), 0);
	EXPECT_EQ(model::tx(up).size(), 1u);
}

// What the routing changes under a cached route shows on the next frame,
// not 30 s later: the route is checked on every use, and a next hop that
// left its table is looked up again rather than dropping every frame.
TEST_F(route_cache, routing_changes_show_on_the_next_frame)
{
	struct row {
		const char *what;
		std::function<void()> change;
		long lookups; // by the frame after the change
		bool neigh_replaced;
		unsigned int mtu;
	} const rows[] = {
		{"nothing", [] {}, 0, false, 1500},
		{"a route added elsewhere (the table flushed)", [] { model::route_cache_flush(); }, 1, false, 1500},
		{"the uplink's carrier lost", [this] { model::carrier_down(up); }, 1, true, 1500},
		{"the next hop deleted", [this] { model::neigh_delete(model::neigh_find(up, GW)); }, 0, true, 1500},
		{"a path MTU learned toward the gateway", [] { model::pmtu_update(G, 1300); }, 1, false, 1300},
	};
	u16 vlan = 10;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		kel_tunnel *t = add(vlan++, KEL_ENCAP_VXLAN, G);
		ASSERT_EQ(xmit(t).err, 0);
		resolve_gw();
		neighbour *before = t->neigh;
		ASSERT_NE(before, nullptr);
		model::clear_trace();
		model::clear_captures(up);
		r.change();
		const sent s = xmit(t);
		EXPECT_EQ(s.err, 0) << "not dropped on a stray next hop";
		EXPECT_EQ(lookups(), r.lookups);
		EXPECT_EQ(plat_rt_mtu(t->rt), r.mtu);
		ASSERT_NE(t->neigh, nullptr);
		EXPECT_EQ(t->neigh != before, r.neigh_replaced);
		EXPECT_FALSE(model::neigh_dead(t->neigh));
		EXPECT_EQ(t->neigh, model::neigh_find(up, GW)) << "the table's entry";
		resolve_gw();
		bool out = false;
		for (const model::frame &f : model::tx(up))
			out |= f.protocol == pkt::ETH_IPV4;
		EXPECT_TRUE(out) << "the frame left the uplink";
		ASSERT_EQ(kel_tunnel_del(vlan - 1), 0);
	}
}

TEST_F(route_cache, next_hop_failures_are_rate_limited_per_family)
{
	kel_tunnel *gre = add(10, KEL_ENCAP_SOFTGRE, G), *vx = add(11, KEL_ENCAP_VXLAN, G),
		   *gn = add(12, KEL_ENCAP_GENEVE, G);
	model::advance(100);
	model::clear_log();
	for (int i = 0; i < 12; i++) {
		for (kel_tunnel *t : {gre, vx, gn}) {
			model::fail_next("neigh_create", -ENOBUFS);
			EXPECT_EQ(xmit(t).err, -EHOSTUNREACH);
		}
	}
	EXPECT_EQ(model::log_count("kel_vamo: neigh lookup failed for GRE xmit\n"), 10);
	EXPECT_EQ(model::log_count("kel_vamo: neigh lookup failed for VXLAN xmit\n"), 10)
		<< "VXLAN and GENEVE share one message and its limit";
	EXPECT_EQ(model::log().front().level, PLAT_LOG_WARNING);
	EXPECT_EQ(gre->neigh, nullptr);
	model::advance(5 * plat_hz() + 1);
	model::fail_next("neigh_create", -ENOBUFS);
	xmit(gre);
	EXPECT_EQ(model::log_count("kel_vamo: neigh lookup failed for GRE xmit\n"), 11) << "a new interval";
	EXPECT_EQ(model::live_skbs(), 0) << "every failed frame was freed";
}

TEST_F(route_cache, entries_through_a_vanishing_device_go_after_a_grace_period)
{
	kel_tunnel *a = add(10, KEL_ENCAP_VXLAN, G), *c = add(12, KEL_ENCAP_GENEVE, G),
		   *b = add(11, KEL_ENCAP_SOFTGRE, LAN_GW);
	ASSERT_EQ(xmit(a).err, 0);
	resolve_gw();
	ASSERT_EQ(xmit(c).err, 0);
	ASSERT_EQ(xmit(b).err, 0);
	model::route_cache_flush();
	model::advance(30 * plat_hz());
	ASSERT_EQ(xmit(a).err, 0); // a: route, old route and next hop through eth0
	ASSERT_EQ(get_rt(c), 0);   // c: route, old route and old next hop
	ASSERT_TRUE(a->rt && a->old_rt && a->neigh && !a->old_neigh);
	ASSERT_TRUE(c->rt && c->old_rt && !c->neigh && c->old_neigh);
	rtable *const held[] = {a->rt, a->old_rt, c->rt, c->old_rt};
	neighbour *n = a->neigh;
	int refs[4];
	for (int i = 0; i < 4; i++)
		refs[i] = model::route_refs(held[i]);
	const int n_refs = model::neigh_refs(n);
	rtable *b_rt = b->rt;
	neighbour *b_neigh = b->neigh;

	// A packet path on another CPU, inside its read section all along.
	std::atomic<int> reader{0};
	std::thread cpu1([&] {
		model::set_cpu(1);
		model::softirq_scope bh;
		reader.store(1);
		while (reader.load() != 2)
			std::this_thread::yield();
	});
	while (reader.load() != 1)
		std::this_thread::yield();
	kel_tunnel_drop_via_dev(up);
	for (kel_tunnel *t : {a, c}) {
		EXPECT_EQ(t->rt, nullptr);
		EXPECT_EQ(t->old_rt, nullptr);
		EXPECT_EQ(t->neigh, nullptr);
		EXPECT_EQ(t->old_neigh, nullptr);
	}
	EXPECT_EQ(b->rt, b_rt) << "entries through another device stay";
	EXPECT_EQ(b->neigh, b_neigh);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(model::route_refs(held[i]), refs[i]) << "released only after the reader is done";
	EXPECT_EQ(model::neigh_refs(n), n_refs);
	reader.store(2);
	cpu1.join();
	plat_rcu_barrier();
	// Both resolved to the same two routes (the FIB's cached ones): a and
	// c held each of them once, and the next hop once each (a as neigh, c
	// as old_neigh).
	ASSERT_EQ(held[0], held[2]);
	ASSERT_EQ(held[1], held[3]);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(model::route_refs(held[i]), refs[i] - 2) << i;
	EXPECT_EQ(model::neigh_refs(n), n_refs - 2);

	model::clear_trace();
	ASSERT_EQ(xmit(b).err, 0);
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "ip_route_output_key 172.16.0.9"), 1)
		<< "every tunnel resolves on its next frame";
	EXPECT_EQ(b->old_rt, b_rt);

	// No record for the deferred release: the grace period is waited for here.
	ASSERT_EQ(xmit(a).err, 0);
	model::clear_trace();
	model::fail_next("kzalloc", -ENOMEM);
	const int before = model::neigh_refs(n);
	kel_tunnel_drop_via_dev(up);
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "synchronize_rcu"), 1);
	EXPECT_EQ(model::neigh_refs(n), before - 1) << "released at once";
}

// A frame that read the route just before two replacements on other CPUs
// holds a route whose last reference is gone: still valid in its read
// section, but no new reference can be taken on it.
TEST_F(route_cache, frame_on_a_route_released_meanwhile_goes_without_it)
{
	kel_tunnel *t = add(10, KEL_ENCAP_VXLAN, G);
	ASSERT_EQ(xmit(t).err, 0);
	resolve_gw();
	model::clear_captures(up);
	model::softirq_scope bh;
	plat_flowi4 fl;
	rtable *mine;
	ASSERT_EQ(kel_tunnel_get_rt(t, &fl, &mine), 0);
	for (int i = 0; i < 2; i++) { // what other CPUs do meanwhile
		model::route_cache_flush();
		kel_tunnel_invalidate_routes();
		rtable *other;
		ASSERT_EQ(kel_tunnel_get_rt(t, &fl, &other), 0);
	}
	ASSERT_EQ(model::route_refs(mine), 0);
	ASSERT_FALSE(model::route_freed(mine)) << "not while this section lasts";
	const pkt::bytes p = pkt::ipv4({.src = LOCAL, .dst = G, .proto = pkt::PROTO_UDP}, pkt::pattern(64));
	sk_buff *skb = model::skb_from(p);
	plat_skb_reset_network_header(skb);
	plat_skb_set_protocol(skb, kel::cpu_to_be16(pkt::ETH_IPV4));
	plat_skb_set_dev(skb, up);
	EXPECT_EQ(kel_tunnel_neigh_xmit(t, mine, skb), 0);
	ASSERT_EQ(model::tx(up).size(), 1u);
	EXPECT_EQ(model::tx(up)[0].dst, nullptr);
	EXPECT_EQ(t->neigh, model::neigh_find(up, GW)) << "the next hop is cached all the same";
}

// Frames on three CPUs while the cache is invalidated, the FIB changes
// under it, its entries through the uplink are dropped and its next hop
// leaves the table and is replaced: every frame gets a usable route and
// next hop, read without the cache's lock (the model stops on a freed one),
// and at the end nothing holds a reference the tunnel does not own.
TEST_F(route_cache, frames_keep_flowing_while_the_cache_changes_under_them)
{
	kel_tunnel *t = add(10, KEL_ENCAP_VXLAN, G);
	ASSERT_EQ(xmit(t).err, 0);
	resolve_gw();
	model::set_capture(up, false);
	std::atomic<bool> stop{false};
	std::atomic<long> sent{0};
	std::vector<std::thread> cpus;
	for (int cpu = 1; cpu <= 3; cpu++)
		cpus.emplace_back([&, cpu] {
			model::set_cpu(cpu);
			while (!stop.load()) {
				// A frame on an entry that dies under it is lost, as
				// in the kernel; the next one looks again.
				const int err = xmit(t).err;
				EXPECT_TRUE(err == 0 || err == -EHOSTUNREACH || err == -ENETDOWN) << err;
				sent.fetch_add(1);
			}
		});
	// As many rounds as it takes for every CPU to have sent a few frames.
	for (int round = 0; round < 200 || sent.load() < 300; round++) {
		switch (round % 5) {
		case 0:
			kel_tunnel_invalidate_routes();
			break;
		case 1:
			model::route_cache_flush();
			kel_tunnel_invalidate_routes();
			break;
		case 2:
			kel_tunnel_drop_via_dev(up);
			break;
		case 3:
			model::carrier_down(up);
			break;
		case 4:
			if (neighbour *n = model::neigh_find(up, GW))
				model::neigh_delete(n);
			break;
		}
		std::this_thread::yield();
		// The router answers whatever entry the frames made anew.
		if (neighbour *n = model::neigh_find(up, GW))
			model::neigh_update(n, model::nud::reachable, GW_MAC);
	}
	stop.store(true);
	for (std::thread &c : cpus)
		c.join();
	EXPECT_GT(sent.load(), 0);
	ASSERT_EQ(xmit(t).err, 0); // the last round may have left no entry in the table
	kel_tunnel_drop_via_dev(up);
	plat_rcu_barrier();
	plat_rcu_barrier();
	EXPECT_EQ(model::neigh_refs(model::neigh_find(up, GW)), 1) << "the table's own";
}

} // namespace
