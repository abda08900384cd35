// SPDX-License-Identifier: GPL-2.0
// The model's IPv4 services the tunnels stand on: output routes, neighbours
// and their output, and reassembly. Checked against what Linux 6.1 does.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "lib/byteorder.h"
#include "lib/checksum.h"
#include "lib/guard.h"
#include "packets.h"

namespace {

using kel::ipv4;
using pkt::bytes;

const std::uint32_t LOCAL = ipv4(10, 0, 0, 2);
const std::uint32_t GW = ipv4(10, 0, 0, 1);
const std::uint32_t REMOTE = ipv4(192, 0, 2, 1);
const pkt::mac GW_MAC = {0x02, 0xaa, 0, 0, 0, 1};

// An uplink with an address and a default route through a gateway.
class ip : public model_test {
protected:
	void SetUp() override
	{
		// The order matters: the base fixture comes up first, then the device, its address, and
		// last the route, whose gateway is reachable through that address's /24.
		model_test::SetUp();
		up = model::netdev_create("eth0", 1500);
		model::ipv4_addr_add(up, LOCAL, 24);
		model::route_add({.dev = up, .gateway = GW});
	}
	void TearDown() override
	{
		// A test that destroys the uplink itself must set `up` to null, or it would be destroyed a
		// second time here.
		if (up)
			model::netdev_destroy(up);
		model_test::TearDown();
	}
	// A src of 0 leaves the choice to the lookup, which writes the source it picked back into the
	// flow; `chosen` reads it from there. On success the caller owns a reference to *rt and gives
	// it back with plat_ip_rt_put.
	static int lookup(std::uint32_t dst, std::uint32_t src, rtable **rt, std::uint32_t *chosen = nullptr)
	{
		plat_flowi4 fl{.daddr = dst, .saddr = src, .proto = pkt::PROTO_UDP};
		int err = plat_ip_route_output_key(&fl, rt);
		if (chosen)
			*chosen = fl.saddr;
		return err;
	}
	// An outer IPv4 packet as an encapsulation leaves it: data and network
	// header at the IPv4 header, headroom for a link-layer header.
	sk_buff *outer(std::uint32_t dst, std::size_t payload = 100) const
	{
		// With the default payload the packet is 20 + 100 = 120 bytes.
		const bytes p = pkt::ipv4({.src = LOCAL, .dst = dst, .proto = pkt::PROTO_UDP}, pkt::pattern(payload));
		sk_buff *skb = model::skb_from(p);
		plat_skb_reset_network_header(skb);
		plat_skb_set_protocol(skb, kel::cpu_to_be16(pkt::ETH_IPV4));
		// The device is the uplink even when dst routes elsewhere; a test sending through another
		// device has to set it again.
		plat_skb_set_dev(skb, up);
		return skb;
	}
	// The entry comes back without a reference for the caller: the tests don't release it, and the
	// one that needs it beyond its device's life takes its own with plat_neigh_hold.
	neighbour *next_hop(rtable *rt, sk_buff *skb)
	{
		model::softirq_scope bh;
		return plat_ip_neigh_for_gw(rt, skb);
	}
	// The frame is handed over whatever the result: it may be sent, queued or dropped, so callers
	// must not free or reuse it afterwards.
	int output(neighbour *n, sk_buff *skb)
	{
		model::softirq_scope bh;
		return plat_neigh_output(n, skb);
	}
	net_device *up = nullptr;
};

TEST_F(ip, output_route_lookup_follows_the_table)
{
	net_device *lan = model::netdev_create("eth1", 1400);
	model::ipv4_addr_add(lan, ipv4(172, 16, 0, 1), 16);
	model::route_add({.dst = ipv4(198, 51, 100, 0), .prefix_len = 24, .dev = up, .gateway = GW, .mtu = 1380,
			  .prefsrc = ipv4(10, 0, 0, 9)});
	model::ipv4_addr_add(up, ipv4(10, 0, 0, 9), 32);
	struct row {
		const char *what;
		std::uint32_t dst, src;
		int err;
		const net_device *dev;
		std::uint32_t chosen;
		unsigned int mtu;
	} const rows[] = {
		{"default route, source of the gateway's subnet", REMOTE, 0, 0, up, LOCAL, 1500},
		{"longer prefix, its preferred source and MTU", ipv4(198, 51, 100, 7), 0, 0, up, ipv4(10, 0, 0, 9), 1380},
		{"on link", ipv4(172, 16, 3, 4), 0, 0, lan, ipv4(172, 16, 0, 1), 1400},
		{"given local source kept", REMOTE, ipv4(172, 16, 0, 1), 0, up, ipv4(172, 16, 0, 1), 1500},
		{"source not local", REMOTE, ipv4(10, 0, 0, 77), -ENETUNREACH, nullptr, 0, 0},
		{"multicast source", REMOTE, ipv4(224, 0, 0, 5), -EINVAL, nullptr, 0, 0},
		{"0/8 source", REMOTE, ipv4(0, 1, 2, 3), -EINVAL, nullptr, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		rtable *rt = nullptr;
		std::uint32_t chosen = 0;
		ASSERT_EQ(lookup(r.dst, r.src, &rt, &chosen), r.err);
		if (r.err)
			continue;
		EXPECT_EQ(plat_rt_dev(rt), r.dev);
		EXPECT_EQ(chosen, r.chosen);
		EXPECT_EQ(plat_rt_mtu(rt), r.mtu);
		plat_ip_rt_put(rt);
	}
	ASSERT_TRUE(model::route_del(0, 0));
	rtable *rt;
	EXPECT_EQ(lookup(REMOTE, 0, &rt), -ENETUNREACH);
	model::netdev_destroy(lan);
}

TEST_F(ip, cached_route_until_the_table_changes_then_freed_after_a_grace_period)
{
	rtable *a, *b, *c;
	ASSERT_EQ(lookup(REMOTE, 0, &a), 0);
	ASSERT_EQ(lookup(REMOTE, 0, &b), 0);
	EXPECT_EQ(a, b) << "one cached output route per entry";
	EXPECT_EQ(model::route_refs(a), 3) << "the cache's and two callers'";
	model::route_add({.dst = ipv4(203, 0, 113, 0), .prefix_len = 24, .dev = up});
	ASSERT_EQ(lookup(REMOTE, 0, &c), 0);
	EXPECT_NE(c, a) << "a table change invalidates cached routes";
	// The cache has let go of the outdated route, so of the three references those of `a` and `b`
	// remain.
	EXPECT_EQ(model::route_refs(a), 2);
	plat_ip_rt_put(a);
	plat_ip_rt_put(b);
	EXPECT_EQ(model::route_refs(a), 0);
	{
		// A reader that found it before the last release may still use it.
		kel::rcu_read_guard rcu;
		EXPECT_EQ(plat_rt_mtu(a), 1500u);
	}
	// This has to come after the read section has ended: the barrier waits for pending RCU
	// callbacks, and the one freeing the route can't run while an earlier reader is still inside.
	plat_rcu_barrier();
	EXPECT_TRUE(model::route_freed(a));
	plat_ip_rt_put(c);
	// Cache hits count too: the lookups for a, b and c make 3, although they returned just two
	// different routes.
	EXPECT_EQ(model::route_lookups(), 3);
}

// A path MTU learned toward a destination, as __ip_rt_update_pmtu and its
// exception routines treat it: only ever lowered, 552 at least (then locked
// against further learning), an update of an exception kept on its route,
// the creation of one visible to dst_check on the route cached before, and
// gone when it expires.
TEST_F(ip, learned_path_mtu_lowers_the_route_until_it_expires)
{
	rtable *before;
	ASSERT_EQ(lookup(REMOTE, 0, &before), 0);
	EXPECT_EQ(plat_rt_mtu(before), 1500u);
	struct step {
		const char *what;
		unsigned int learn;
		unsigned int mtu;       // dst_mtu of the route a lookup gives now
		bool same_route;        // the route of the step before
	} const steps[] = {
		{"a first exception", 1400, 1400, false},
		{"a larger MTU is not learned", 1450, 1400, true},
		{"an update, on the exception's route", 1300, 1300, true},
		{"below 552: 552 and locked", 400, 552, true},
		{"locked: nothing more is learned", 500, 552, true},
	};
	rtable *last = before;
	for (const step &s : steps) {
		SCOPED_TRACE(s.what);
		model::pmtu_update(REMOTE, s.learn);
		rtable *rt;
		ASSERT_EQ(lookup(REMOTE, 0, &rt), 0);
		EXPECT_EQ(plat_rt_mtu(rt), s.mtu);
		EXPECT_EQ(rt == last, s.same_route);
		EXPECT_TRUE(plat_dst_check(rt));
		plat_ip_rt_put(last);
		last = rt;
	}
	EXPECT_FALSE(plat_dst_check(before)) << "the route cached before the exception";
	rtable *other;
	ASSERT_EQ(lookup(ipv4(192, 0, 2, 2), 0, &other), 0);
	EXPECT_EQ(plat_rt_mtu(other), 1500u) << "another destination behind the same route";
	plat_ip_rt_put(other);

	model::advance(600 * plat_hz() + 1);
	EXPECT_EQ(plat_rt_mtu(last), 576u) << "expired on the route still held, its lock kept: 576 via a gateway";
	rtable *after;
	ASSERT_EQ(lookup(REMOTE, 0, &after), 0);
	EXPECT_FALSE(plat_dst_check(last)) << "the expired exception went with its route";
	EXPECT_NE(after, last);
	EXPECT_EQ(plat_rt_mtu(after), 1500u);
	plat_ip_rt_put(last);
	plat_ip_rt_put(after);
}

TEST_F(ip, neighbour_resolves_with_one_arp_request_then_sends_with_its_header)
{
	rtable *rt;
	ASSERT_EQ(lookup(REMOTE, 0, &rt), 0);
	sk_buff *first = outer(REMOTE);
	// Finding the next hop creates the entry but sends nothing; resolution starts with the first
	// output, hence the state none below.
	neighbour *n = next_hop(rt, first);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(model::neigh_find(up, GW), n) << "the gateway's entry, not the destination's";
	EXPECT_EQ(model::neigh_state(n), model::nud::none);
	EXPECT_EQ(output(n, first), 0) << "queued counts as sent";
	EXPECT_EQ(output(n, outer(REMOTE)), 0);
	EXPECT_EQ(model::neigh_state(n), model::nud::incomplete);
	EXPECT_EQ(model::neigh_queued(n), 2u);

	std::vector<model::frame> tx = model::tx(up);
	ASSERT_EQ(tx.size(), 1u) << "one solicitation, whatever is queued";
	const bytes arp = tx[0].bytes;
	auto e = pkt::parse_eth(arp);
	ASSERT_TRUE(e);
	EXPECT_EQ(e->dst, pkt::BROADCAST);
	EXPECT_EQ(e->type, pkt::ETH_ARP);
	// The fixed part of an ARP request: hardware type 1 (Ethernet), protocol 0x0800 (IPv4),
	// address lengths 6 and 4, operation 1 (request).
	const bytes want = {0, 1, 0x08, 0, 6, 4, 0, 1};
	EXPECT_EQ(bytes(e->payload.begin(), e->payload.begin() + 8), want);
	// After the 8 fixed bytes comes the sender's MAC, so its IPv4 address is at 8 + 6 = 14; the
	// target's is at 14 + 4 + 6 = 24. Both are copied as they lie on the wire and compared with
	// the constants in that form.
	std::uint32_t spa, tpa;
	std::memcpy(&spa, e->payload.data() + 14, 4);
	std::memcpy(&tpa, e->payload.data() + 24, 4);
	EXPECT_EQ(spa, LOCAL) << "from the frame's own local source";
	EXPECT_EQ(tpa, GW);
	// Dropping the captured ARP request makes the count below cover IPv4 frames alone.
	model::clear_captures(up);

	// Learning the address sends the two waiting frames; with the one output after it that makes
	// 3.
	model::neigh_update(n, model::nud::reachable, GW_MAC);
	EXPECT_EQ(model::neigh_queued(n), 0u);
	EXPECT_EQ(output(n, outer(REMOTE)), 0);
	tx = model::tx(up);
	ASSERT_EQ(tx.size(), 3u);
	for (const model::frame &f : tx) {
		auto h = pkt::parse_eth(f.bytes);
		EXPECT_EQ(h->dst, GW_MAC);
		EXPECT_EQ(h->src, (pkt::mac{0x02, 0, 0, 0, 0, 1}));
		EXPECT_EQ(h->type, pkt::ETH_IPV4);
		EXPECT_EQ(pkt::parse_ipv4(h->payload)->dst, REMOTE);
	}
	// Of the three frames just the last took this path. The two that had waited were sent by the
	// update itself, with a header built for them.
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "neigh_hh_output"), 1)
		<< "the cached header once the entry is connected";
	plat_ip_rt_put(rt);
}

TEST_F(ip, neighbour_states_decide_what_output_does)
{
	net_device *lan = model::netdev_create("eth1");
	model::ipv4_addr_add(lan, ipv4(172, 16, 0, 1), 16);
	rtable *rt;
	ASSERT_EQ(lookup(ipv4(172, 16, 3, 4), 0, &rt), 0);
	sk_buff *skb = outer(ipv4(172, 16, 3, 4));
	// The route leaves through lan, while outer() put the frame on the uplink.
	plat_skb_set_dev(skb, lan);
	neighbour *n = next_hop(rt, skb);
	EXPECT_EQ(model::neigh_find(lan, ipv4(172, 16, 3, 4)), n) << "on link: the destination itself";

	// A stale entry has an address that is no longer confirmed. It is good enough to send with at
	// once, so the frame goes out without an ARP request first.
	model::neigh_update(n, model::nud::stale, GW_MAC);
	EXPECT_EQ(output(n, skb), 0);
	EXPECT_EQ(model::neigh_state(n), model::nud::delay) << "stale sends and goes to delay";
	EXPECT_EQ(model::tx(lan).size(), 1u);

	// Failed means the address can't be used, even though one is passed here: the next output
	// queues its frame and asks again.
	model::neigh_update(n, model::nud::failed, GW_MAC);
	skb = outer(ipv4(172, 16, 3, 4));
	plat_skb_set_dev(skb, lan);
	EXPECT_EQ(output(n, skb), 0);
	EXPECT_EQ(model::neigh_state(n), model::nud::incomplete) << "a failed entry resolves again";
	model::neigh_update(n, model::nud::failed, GW_MAC);
	EXPECT_EQ(model::neigh_queued(n), 0u) << "failing drops what waits";

	// A device without IPv4 configuration has no ARP entries.
	net_device *bare = model::netdev_create("eth2");
	model::route_add({.dst = ipv4(203, 0, 113, 0), .prefix_len = 24, .dev = bare});
	rtable *rt2;
	ASSERT_EQ(lookup(ipv4(203, 0, 113, 5), 0, &rt2), 0);
	skb = outer(ipv4(203, 0, 113, 5));
	EXPECT_EQ(next_hop(rt2, skb), nullptr);
	// When no entry can be had the frame is still the caller's, unlike after an output.
	plat_kfree_skb(skb);
	// A full table refuses new entries, not existing ones.
	model::fail_next("neigh_create", -ENOBUFS);
	skb = outer(ipv4(172, 16, 3, 4));
	EXPECT_EQ(next_hop(rt, skb), n);
	plat_kfree_skb(skb);
	// The same route serves another destination: it has no gateway, so the next hop is read from
	// the packet's own IPv4 header.
	skb = outer(ipv4(172, 16, 9, 9));
	EXPECT_EQ(next_hop(rt, skb), nullptr);
	plat_kfree_skb(skb);
	plat_ip_rt_put(rt);
	plat_ip_rt_put(rt2);
	model::netdev_destroy(bare);
	model::netdev_destroy(lan);
}

TEST_F(ip, incomplete_queue_keeps_its_newest_frames_within_its_byte_limit)
{
	rtable *rt;
	ASSERT_EQ(lookup(REMOTE, 0, &rt), 0);
	sk_buff *skb = outer(REMOTE, 1400);
	neighbour *n = next_hop(rt, skb);
	// Each frame: a head of 64 + 1420 bytes rounded up to 64, plus the
	// aligned sk_buff and shared info.
	const std::size_t each = 1536 + 256 + 320;
	output(n, skb);
	for (int i = 0; i < 120; i++)
		output(n, outer(REMOTE, 1400));
	EXPECT_EQ(model::neigh_queued(n), 212992 / each);
	plat_ip_rt_put(rt);
}

namespace stray {
// The notifier callback gets no argument of the test's, so the two share these variables. A
// non-null `held` carries a reference that the callback gives back, and null makes it do nothing.
neighbour *held;
// Starts at 1, which is neither success nor an error code, so a callback that never ran can't pass
// for one whose output failed.
int dropped = 1;
int on_unregister(plat_notifier *, unsigned long event, net_device *dev)
{
	if (event != PLAT_NETDEV_UNREGISTER || !held)
		return PLAT_NOTIFY_DONE;
	// The kernel's own listeners ran first: the entry is stray now.
	const bytes p = pkt::ipv4({.src = LOCAL, .dst = REMOTE}, pkt::pattern(10));
	sk_buff *skb = model::skb_from(p);
	plat_skb_reset_network_header(skb);
	plat_skb_set_dev(skb, dev);
	{
		model::softirq_scope bh;
		dropped = plat_neigh_output(held, skb);
	}
	// Giving the reference back while the device is still being unregistered lets netdev_destroy
	// finish rather than wait for it. It must follow the output above, which still uses the entry.
	plat_neigh_release(held);
	held = nullptr;
	return PLAT_NOTIFY_DONE;
}
} // namespace stray

TEST_F(ip, held_neighbour_turns_stray_and_holds_up_its_device)
{
	rtable *rt;
	ASSERT_EQ(lookup(REMOTE, 0, &rt), 0);
	sk_buff *skb = outer(REMOTE);
	neighbour *n = next_hop(rt, skb);
	// This reference keeps the entry, and through it the device, in use after the neighbour table
	// has dropped both.
	plat_neigh_hold(n);
	output(n, skb); // queued, holding the route
	plat_ip_rt_put(rt);
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The destroy runs in a child process, which dies waiting; in this process the uplink is
	// untouched and can be destroyed for real below.
	EXPECT_DEATH(model::netdev_destroy(up), "waiting for eth0 to become free. Usage count = 2");

	static plat_notifier nb;
	// Set after the death test on purpose: there, nobody may give the reference back, or the
	// destroy would succeed.
	stray::held = n;
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, stray::on_unregister), 0);
	model::netdev_destroy(up);
	// Tells TearDown that the device is gone.
	up = nullptr;
	EXPECT_EQ(stray::dropped, -ENETDOWN);
	// The callback gave back the last reference, but the memory goes after a grace period: dead is
	// checked before the barrier, freed after it.
	EXPECT_TRUE(model::neigh_dead(n));
	EXPECT_EQ(model::neigh_queued(n), 0u) << "what waited went with the device";
	plat_unregister_netdevice_notifier(&nb);
	plat_rcu_barrier();
	EXPECT_TRUE(model::neigh_freed(n));
}

// ---- Local output ------------------------------------------------------------------

// ip_local_out of a packet carrying `rt`, as the tunnels hand theirs over.
int local_out(sk_buff *skb, rtable *rt)
{
	model::softirq_scope bh;
	// The packet takes a reference of its own and returns it when freed, so a caller can use one
	// route for many packets and put it once.
	plat_skb_dst_set(skb, rt);
	return plat_ip_local_out(skb);
}

// The IPv4 packets `dev` transmitted, in order, after the resolution.
std::vector<bytes> sent_ipv4(const net_device *dev)
{
	std::vector<bytes> out;
	for (const model::frame &f : model::tx(dev)) {
		// Skips the ARP request that precedes the first packet to an unresolved next hop.
		auto e = pkt::parse_eth(f.bytes);
		if (e && e->type == pkt::ETH_IPV4)
			out.emplace_back(e->payload.begin(), e->payload.end());
	}
	return out;
}

// A packet longer than the route's MTU, DF clear, is cut as ip_do_fragment
// cuts it: 8-byte aligned pieces of the MTU, the packet's own offset and MF
// continued; the length and checksum the sender left are rewritten first; a
// packet that fits goes whole.
TEST_F(ip, local_out_fragments_to_the_route_mtu_and_sends_through_the_next_hop)
{
	// The device's MTU stays 1500, so cutting at 1400 shows that the route's value is the one
	// applied.
	model::route_add({.dst = REMOTE, .prefix_len = 32, .dev = up, .gateway = GW, .mtu = 1400});
	rtable *rt;
	ASSERT_EQ(lookup(REMOTE, 0, &rt), 0);
	struct row {
		const char *what;
		std::size_t payload;
		std::uint16_t offset; // of the packet itself, 8-byte units
		bool mf;
		// 1400 less the 20-byte header leaves 1380, and a piece with more behind it rounds down to
		// a multiple of 8, 1376. So 3000 gives 1376 + 1376 + 248 and 2000 gives 1376 + 624. A
		// packet of exactly 1380 isn't cut, hence isn't rounded.
		std::vector<std::size_t> pieces; // payload bytes of each packet sent
	} const rows[] = {
		{"fits", 1380, 0, false, {1380}},
		{"three pieces", 3000, 0, false, {1376, 1376, 248}},
		{"a middle fragment stays one", 2000, 100, true, {1376, 624}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		bytes p = pkt::ipv4({.src = LOCAL, .dst = REMOTE, .proto = pkt::PROTO_UDP, .id = 77, .mf = r.mf,
				     .frag_offset = r.offset},
				    pkt::pattern(r.payload));
		p[2] = p[3] = 0; // the length and checksum are the output's to write
		p[10] = p[11] = 0x55;
		sk_buff *skb = model::skb_from(p);
		plat_skb_reset_network_header(skb);
		EXPECT_EQ(local_out(skb, rt), 0);
		// It must follow the output, which creates the entry. In the first row this releases the
		// queued packet; in later rows the entry is reachable already and the pieces have gone out
		// directly.
		model::neigh_update(model::neigh_find(up, GW), model::nud::reachable, GW_MAC);
		const std::vector<bytes> out = sent_ipv4(up);
		ASSERT_EQ(out.size(), r.pieces.size());
		const bytes payload = pkt::pattern(r.payload);
		std::size_t off = 0;
		for (std::size_t k = 0; k < out.size(); k++) {
			SCOPED_TRACE(k);
			auto ip = pkt::parse_ipv4(out[k]);
			ASSERT_TRUE(ip);
			EXPECT_LE(out[k].size(), 1400u);
			EXPECT_EQ(ip->total_length, 20 + r.pieces[k]);
			EXPECT_TRUE(ip->checksum_ok);
			EXPECT_EQ(ip->id, 77);
			EXPECT_FALSE(ip->df);
			// Offsets count 8-byte units. The second piece of the last row starts at 100 + 1376 /
			// 8 = 272.
			EXPECT_EQ(ip->frag_offset, r.offset + off / 8);
			// The final piece has MF clear only if the packet itself had: a middle fragment's last
			// piece still has data of the original datagram behind it.
			EXPECT_EQ(ip->mf, r.mf || k + 1 < out.size());
			EXPECT_EQ(bytes(ip->payload.begin(), ip->payload.end()),
				  bytes(payload.begin() + long(off), payload.begin() + long(off + r.pieces[k])));
			off += r.pieces[k];
		}
		model::clear_captures(up);
	}
	EXPECT_EQ(model::live_skbs(), 0);
	// The cache and `rt` hold the two that remain.
	EXPECT_EQ(model::route_refs(rt), 2) << "the pieces gave their routes back";
	plat_ip_rt_put(rt);
}

TEST_F(ip, local_out_refuses_df_without_room_or_memory)
{
	rtable *rt;
	ASSERT_EQ(lookup(REMOTE, 0, &rt), 0);
	model::softirq_scope bh;
	// The probe just names a destination for the next-hop lookup. Making the gateway reachable
	// beforehand sends what follows directly, with no ARP request among the captured frames.
	sk_buff *probe = outer(REMOTE);
	model::neigh_update(plat_ip_neigh_for_gw(rt, probe), model::nud::reachable, GW_MAC); // known already
	plat_kfree_skb(probe);

	// DF set and too long: dropped (the kernel also sends an ICMP error).
	sk_buff *skb = model::skb_from(pkt::ipv4({.src = LOCAL, .dst = REMOTE, .df = true}, pkt::pattern(1600)));
	plat_skb_reset_network_header(skb);
	plat_skb_dst_set(skb, rt);
	EXPECT_EQ(plat_ip_local_out(skb), -EMSGSIZE);
	EXPECT_TRUE(sent_ipv4(up).empty());

	// The second piece cannot be allocated: the first is out, the packet freed.
	skb = model::skb_from(pkt::ipv4({.src = LOCAL, .dst = REMOTE}, pkt::pattern(3000)));
	plat_skb_reset_network_header(skb);
	plat_skb_dst_set(skb, rt);
	// Armed after the packet is built, so that building it doesn't use up the count. The 1 lets
	// one allocation pass before the failure.
	model::fail_next("alloc_skb", -ENOMEM, 1);
	EXPECT_EQ(plat_ip_local_out(skb), -ENOMEM);
	EXPECT_EQ(sent_ipv4(up).size(), 1u);
	model::clear_captures(up);

	// No headroom for the link-layer header: a clone with a larger head
	// goes in its place (skb_expand_head of a packet without a socket), and
	// the cached header fits in front of it.
	skb = model::skb_from(pkt::ipv4({.src = LOCAL, .dst = REMOTE}, pkt::pattern(100)), {.headroom = 0});
	plat_skb_reset_network_header(skb);
	plat_skb_dst_set(skb, rt);
	EXPECT_EQ(plat_ip_local_out(skb), 0);
	const std::vector<model::frame> tx = model::tx(up);
	ASSERT_EQ(tx.size(), 1u);
	EXPECT_EQ(pkt::parse_eth(tx[0].bytes)->dst, GW_MAC);
	// Ethernet header, then 20 bytes of IPv4 header and 100 of payload.
	EXPECT_EQ(tx[0].bytes.size(), 14u + 120);
	EXPECT_EQ(model::live_skbs(), 0);
	plat_ip_rt_put(rt);
}

// ---- Reassembly -----------------------------------------------------------------

// A UDP datagram of `payload` bytes from REMOTE to LOCAL, cut into
// fragments of 400 payload bytes, each as the ingress path has it.
struct datagram {
	bytes whole;
	std::vector<bytes> frags;
	explicit datagram(std::size_t payload, std::uint16_t id = 1, std::uint8_t tos = 0, bool df = false)
	{
		whole = pkt::ipv4({.src = REMOTE, .dst = LOCAL, .proto = pkt::PROTO_UDP, .id = id, .tos = tos, .df = df},
				  pkt::udp(5000, 6000, pkt::pattern(payload)));
		// 1000 payload bytes plus the 8 of the UDP header are 1008, cut into 400, 400 and 208 at
		// offsets 0, 50 and 100 in 8-byte units. The tests rely on these three pieces.
		frags = pkt::fragment(whole, 400);
	}
};

class defrag : public ip {
protected:
	sk_buff *rx(const bytes &ip_packet)
	{
		sk_buff *skb = pkt::rx_skb(pkt::eth({.type = pkt::ETH_IPV4}, ip_packet), up);
		return skb;
	}
	// `user` is part of what identifies a queue, so fragments under different users don't meet.
	// The frame is given away unless the result is 0; then this same frame has become the whole
	// datagram and the caller must free it.
	int submit(sk_buff *skb, unsigned int user = 100)
	{
		model::softirq_scope bh;
		return plat_ip_defrag(skb, user);
	}
	// Submits the fragments in `order`; the result of the last, and the frame
	// that completed the datagram in *done (or null).
	int feed(const std::vector<bytes> &frags, std::initializer_list<int> order, sk_buff **done)
	{
		int err = 0;
		*done = nullptr;
		// Results before the last are overwritten, so a refused fragment in the middle shows only
		// through what follows it.
		for (int i : order) {
			sk_buff *skb = rx(frags[static_cast<std::size_t>(i)]);
			err = submit(skb);
			if (!err)
				*done = skb;
		}
		return err;
	}
};

TEST_F(defrag, datagram_complete_in_any_order_and_despite_a_duplicate)
{
	struct row {
		const char *what;
		std::initializer_list<int> order;
	} const rows[] = {
		{"in order", {0, 1, 2}},
		{"out of order, the last first", {2, 0, 1}},
		{"out of order, completed by the first", {1, 2, 0}},
		{"a duplicate in the middle", {0, 1, 1, 2}},
		{"a duplicate of the first", {0, 0, 2, 1}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		datagram d(1000);
		sk_buff *done;
		ASSERT_EQ(feed(d.frags, r.order, &done), 0);
		ASSERT_NE(done, nullptr);
		const model::frame f = model::skb_snapshot(done);
		EXPECT_EQ(f.network, 0) << "data at the IPv4 header";
		EXPECT_LT(f.headlen, f.bytes.size()) << "later fragments are paged";
		auto v = pkt::parse_ipv4(f.bytes);
		ASSERT_TRUE(v);
		EXPECT_EQ(v->total_length, d.whole.size());
		EXPECT_FALSE(v->mf);
		EXPECT_EQ(v->frag_offset, 0);
		EXPECT_TRUE(v->checksum_ok);
		// Reassembly rewrites the header, which is checked field by field above; what follows it
		// must match the uncut datagram byte for byte.
		EXPECT_EQ(bytes(f.bytes.begin() + 20, f.bytes.end()), bytes(d.whole.begin() + 20, d.whole.end()));
		EXPECT_EQ(f.dev, up);
		EXPECT_EQ(model::defrag_queues(), 0u);
		// The memory charge ends with the queue, although the finished frame is still alive here.
		EXPECT_EQ(model::defrag_mem(), 0u);
		plat_kfree_skb(done);
	}
}

TEST_F(defrag, overlap_and_inconsistent_ends_kill_the_queue)
{
	datagram d(1000); // fragments 0..400, 400..800, 800..1008 (the last)
	// Same addresses, protocol and id as `d`, so the piece lands in its queue. `at` must be a
	// multiple of 8, or the division would move the piece.
	auto piece = [&](std::size_t at, std::size_t len, bool mf) {
		return pkt::ipv4({.src = REMOTE, .dst = LOCAL, .proto = pkt::PROTO_UDP, .id = 1, .mf = mf,
				  .frag_offset = static_cast<std::uint16_t>(at / 8)},
				 pkt::pattern(len));
	};
	struct row {
		const char *what;
		bytes bad;
	} const rows[] = {
		{"overlapping the end of the first", piece(200, 400, true)},
		{"a second, different last fragment", piece(400, 200, false)},
		{"data beyond the last", piece(1008, 8, true)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		sk_buff *done;
		// Fragments 0 and 2 leave 400..800 open and fix the end at 1008. The bad pieces then cover
		// 200..600, which overlaps; 400..600 without MF, which claims an end of 600; and
		// 1008..1016, which lies past the end.
		ASSERT_EQ(feed(d.frags, {0, 2}, &done), -EINPROGRESS);
		EXPECT_EQ(submit(rx(r.bad)), -EINVAL);
		EXPECT_EQ(model::defrag_queues(), 0u) << "everything queued is gone";
		EXPECT_EQ(model::defrag_mem(), 0u);
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

TEST_F(defrag, receive_checksum_stays_consistent)
{
	datagram d(1000);
	sk_buff *done = nullptr;
	for (const bytes &f : d.frags) {
		bytes padded = f;
		padded.resize(f.size() + 6, 0xee); // link padding beyond the total length
		sk_buff *skb = rx(padded);
		const model::frame s = model::skb_snapshot(skb);
		// This sum covers the padding as well, so the trim must take the removed bytes out of it;
		// otherwise the comparison at the end would fail.
		model::skb_set_csum_complete(skb, kel::csum_partial(s.bytes.data(), static_cast<int>(s.bytes.size()), 0));
		// As the receive path and the uplink hook do: cut to the total length.
		ASSERT_EQ(plat_pskb_trim_rcsum(skb, static_cast<unsigned int>(f.size())), 0);
		if (!submit(skb))
			done = skb;
	}
	ASSERT_NE(done, nullptr);
	const model::frame f = model::skb_snapshot(done);
	EXPECT_EQ(f.ip_summed, PLAT_CHECKSUM_COMPLETE);
	EXPECT_EQ(f.bytes.size(), d.whole.size());
	// Compared after folding, since different 32-bit partial sums can stand for the same 16-bit
	// checksum.
	EXPECT_EQ(kel::csum_fold(f.csum),
		  kel::csum_fold(kel::csum_partial(f.bytes.data(), static_cast<int>(f.bytes.size()), 0)));
	plat_kfree_skb(done);

	// A fragment without receive checksum makes the datagram's unverified.
	datagram e(1000, 2);
	sk_buff *a = rx(e.frags[0]);
	// The value doesn't matter: the other two fragments have no sum, so the result can't be
	// COMPLETE.
	model::skb_set_csum_complete(a, 0);
	submit(a);
	submit(rx(e.frags[1]));
	sk_buff *c = rx(e.frags[2]);
	ASSERT_EQ(submit(c), 0);
	EXPECT_EQ(model::skb_snapshot(c).ip_summed, PLAT_CHECKSUM_NONE);
	plat_kfree_skb(c);
}

TEST_F(defrag, queues_are_keyed_expire_and_respect_the_memory_limit)
{
	datagram a(1000, 1), b(1000, 2);
	sk_buff *done;
	feed(a.frags, {0, 1}, &done);
	feed(b.frags, {0}, &done);
	// Under user 100 this fragment would have completed datagram `a`; under user 0 it waits alone.
	// With `a` and `b` that makes three queues.
	submit(rx(a.frags[2]), 0); // another user: a queue of its own
	EXPECT_EQ(model::defrag_queues(), 3u);
	EXPECT_GT(model::defrag_mem(), 0u);

	// One tick short of the timeout all three must still be there; no time passed between their
	// creation, so the next tick ends them together.
	model::advance(30 * plat_hz() - 1);
	EXPECT_EQ(model::defrag_queues(), 3u);
	model::advance(1);
	EXPECT_EQ(model::defrag_queues(), 0u) << "30 s after each queue began";
	EXPECT_EQ(model::defrag_mem(), 0u);
	EXPECT_EQ(model::live_skbs(), 0);

	// With a high threshold of 1, a single queued fragment is already above it. The first queue
	// gets in because nothing is charged yet.
	model::defrag_set_limits(1, 30, 64);
	EXPECT_EQ(submit(rx(a.frags[0])), -EINPROGRESS) << "the first queue fits";
	EXPECT_EQ(submit(rx(b.frags[0])), -ENOMEM) << "no new queue above the high threshold";
	EXPECT_EQ(submit(rx(a.frags[1])), -EINPROGRESS) << "an existing queue still takes fragments";
	EXPECT_EQ(model::defrag_queues(), 1u);
}

TEST_F(defrag, far_behind_queue_starts_over)
{
	datagram a(1000, 1);
	sk_buff *done;
	feed(a.frags, {0}, &done);
	// 65 fragments from the same source for other datagrams.
	for (std::uint16_t id = 100; id < 165; id++)
		submit(rx(datagram(1000, id).frags[0]));
	EXPECT_EQ(feed(a.frags, {1, 2}, &done), -EINPROGRESS) << "the first fragment was thrown away";
	// Only the first fragment is sent again: 1 and 2 were kept by the restarted queue, so it
	// completes.
	EXPECT_EQ(feed(a.frags, {0}, &done), 0);
	plat_kfree_skb(done);
}

// ip_expire answers a queue that had its first fragment with a time-exceeded
// error, echoing the options IPCB(head) names; ip_frag_queue reads IPCB's
// flags. Both trust the control block to be IP's.
TEST_F(defrag, expiry_and_max_dist_read_the_control_block)
{
	auto count_icmp = [] {
		return std::count(model::trace().begin(), model::trace().end(),
				  std::string("icmp_send time-exceeded 192.0.2.1"));
	};
	datagram a(1000, 1), b(1000, 2);
	sk_buff *done;
	feed(a.frags, {0, 1}, &done);
	feed(b.frags, {1}, &done); // no first fragment: no error
	model::clear_trace();
	model::advance(30 * plat_hz());
	EXPECT_EQ(model::defrag_queues(), 0u);
	EXPECT_EQ(count_icmp(), 1);

	// IPSKB_FRAG_COMPLETE: the fragment is exempt from the max_dist test.
	feed(a.frags, {0}, &done);
	for (std::uint16_t id = 100; id < 165; id++) {
		sk_buff *skb = rx(datagram(1000, id).frags[0]);
		const std::uint16_t flags = 1u << 3;
		std::memcpy(static_cast<unsigned char *>(plat_skb_cb(skb)) + 20, &flags, 2);
		submit(skb);
	}
	EXPECT_EQ(feed(a.frags, {1, 2}, &done), 0) << "nothing was counted against the queue";
	plat_kfree_skb(done);
	model::defrag_flush();

	// Options a stale block names, outside the header: the echo would copy
	// past its buffer.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			sk_buff *skb = rx(a.frags[0]);
			std::memset(plat_skb_cb(skb), 0x5a, PLAT_SKB_CB_SIZE);
			submit(skb);
			model::advance(30 * plat_hz());
		},
		"ip_options_echo reads an option at 90 of a 20-byte header");
}

TEST_F(defrag, ecn_is_combined_and_oversize_refused)
{
	// The low two bits of the TOS are the ECN field: 3 is CE, 2 is ECT, 0 is not-ECT. `ce` and
	// `ect` share id 1, so their fragments mix in one queue.
	datagram ce(1000, 1, 3), ect(1000, 1, 2), plain(1000, 2, 0);
	sk_buff *done;
	submit(rx(ect.frags[0]));
	submit(rx(ce.frags[1]));
	ASSERT_EQ(submit(done = rx(ce.frags[2])), 0);
	EXPECT_EQ(pkt::parse_ipv4(model::skb_snapshot(done).bytes)->tos & 3, 3) << "CE with ECT: CE";
	plat_kfree_skb(done);
	submit(rx(plain.frags[0]));
	submit(rx(datagram(1000, 2, 3).frags[1]));
	// The conflict is judged when the datagram completes, so it is the last fragment that gets the
	// error, although the CE one came before it.
	EXPECT_EQ(submit(rx(plain.frags[2])), -EINVAL) << "not-ECT with CE is dropped";
	EXPECT_EQ(model::defrag_queues(), 0u);

	// The last fragment of a datagram longer than 65535 bytes.
	const bytes last = pkt::ipv4({.src = REMOTE, .dst = LOCAL, .proto = pkt::PROTO_UDP, .id = 3,
				      .frag_offset = 65528 / 8},
				     pkt::pattern(100));
	// 65528 + 100 + 20 for the header is 65648, too long for the 16-bit total length. That is
	// judged on completion, so the fragment is accepted for now and nothing is logged.
	EXPECT_EQ(submit(rx(last)), -EINPROGRESS);
	EXPECT_EQ(model::log_count("IPv4: Oversized IP packet from 192.0.2.1"), 0);
	// Fill the hole with 8-byte-aligned pieces up to 65528.
	std::size_t at = 0;
	int err = -EINPROGRESS;
	while (at < 65528 && err == -EINPROGRESS) {
		// 1200 is a multiple of 8, and so is the final 65528 - 54 * 1200 = 728, so the offsets
		// stay exact. That 55th piece closes the hole and brings the refusal.
		const std::size_t n = std::min<std::size_t>(1200, 65528 - at);
		err = submit(rx(pkt::ipv4({.src = REMOTE, .dst = LOCAL, .proto = pkt::PROTO_UDP, .id = 3, .mf = true,
					   .frag_offset = static_cast<std::uint16_t>(at / 8)},
					  pkt::pattern(n))));
		at += n;
	}
	EXPECT_EQ(err, -E2BIG);
	EXPECT_EQ(model::log_count("IPv4: Oversized IP packet from 192.0.2.1"), 1);
	EXPECT_EQ(model::defrag_queues(), 0u);
}

} // namespace
