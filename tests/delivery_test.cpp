// SPDX-License-Identifier: GPL-2.0
// Delivery to a downstream interface with software IPv4 fragmentation,
// flooding a VLAN's interfaces, and the VLAN path to the uplink.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "split.h"
#include "lib/byteorder.h"
#include "lib/checksum.h"
#include "lib/guard.h"
#include "lib/percpu.h"
#include "packets.h"

namespace {

using pkt::bytes;

const u32 A = kel::ipv4(10, 0, 0, 2);
const u32 B = kel::ipv4(10, 0, 0, 3);

class delivery : public split_frames<netdev_test> {
protected:
	// The frame as the packet paths hand it over: data and MAC header at
	// the Ethernet header.
	static sk_buff *whole(const bytes &frame, const model::skb_layout &layout = {})
	{
		return model::skb_from(frame, layout);
	}
	// The scope puts the call in softirq context for its whole length, the context the packet
	// paths run in.
	static void deliver(sk_buff *skb, net_device *to)
	{
		model::softirq_scope s;
		kel_deliver_skb(skb, to);
	}
	// The result is the number of interfaces that were given a copy. It does not count frames: a
	// copy split into two fragments still adds one.
	static unsigned int flood(sk_buff *skb, u16 vlan, const net_device *skip, bool deep, bool skip_ports)
	{
		model::softirq_scope s;
		return kel_flood_to_wlan(skb, vlan, skip, deep, skip_ports);
	}
	// Stores the uplink straight into the module's context. The reference is taken before the
	// pointer is stored, so the pointer does not stand without one.
	void set_uplink(net_device *d)
	{
		plat_dev_hold(d); // the module's reference, dropped at unload
		kel_ctx.eth_dev = d;
	}
	static u64 vlan_pkts()
	{
		// The call fills four sums, but the tests here need just the first, so the other three are
		// dropped.
		u64 p, b, tp, tb;
		kel_sum_stats(&p, &b, &tp, &tb);
		return p;
	}
};

// One sent frame with its parsed headers. eth and ip are views, not copies, so they are valid only
// while wire keeps its buffer.
struct fragment {
	pkt::eth_view eth;
	pkt::ipv4_view ip;
	bytes wire;
};

// Every frame a device sent, parsed down to IPv4. The views point into
// each fragment's own bytes, so the vector is never copied.
std::vector<fragment> fragments(const net_device *d)
{
	const std::vector<model::frame> sent = model::tx(d);
	std::vector<fragment> out;
	// Room for all the frames up front keeps emplace_back from relocating elements, so the
	// reference fr and the views already taken stay valid.
	out.reserve(sent.size());
	for (const model::frame &f : sent) {
		fragment &fr = out.emplace_back();
		// The bytes must be in their final place before parsing, since the views will point into
		// this member and not into the captured frame.
		fr.wire = f.wire();
		auto e = pkt::parse_eth(fr.wire);
		EXPECT_TRUE(e);
		// A frame that does not parse has already failed the test. Its entry stays in the result
		// with empty views, so the size still equals the number of frames sent.
		if (!e)
			continue;
		fr.eth = *e;
		auto ip = pkt::parse_ipv4(e->payload);
		EXPECT_TRUE(ip);
		if (!ip)
			continue;
		fr.ip = *ip;
	}
	return out;
}

// The IPv4 payload of `frame` (untagged or tagged).
bytes ip_payload(const bytes &frame)
{
	// Both parse results are used unchecked, so the frame must hold complete Ethernet and IPv4
	// headers. The payload is copied out, so the result does not depend on the frame's lifetime.
	auto ip = pkt::parse_ipv4(pkt::parse_eth(frame)->payload);
	return bytes(ip->payload.begin(), ip->payload.end());
}

// ---- Delivery ------------------------------------------------------------------

TEST_P(delivery, a_frame_of_mtu_plus_header_goes_whole_one_byte_more_is_fragmented)
{
	net_device *wlan = dev("wlan0-v10", 1400);
	const bytes fits = pkt::udp_frame({}, {.src = A, .dst = B, .id = 7}, 1414 - 14 - 28);
	const bytes over = pkt::udp_frame({}, {.src = A, .dst = B, .id = 8}, 1415 - 14 - 28);
	deliver(whole(fits), wlan);
	deliver(whole(over), wlan);
	const std::vector<model::frame> sent = model::tx(wlan);
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(sent[0].bytes, fits);
	EXPECT_EQ(sent[0].dev, wlan);
	EXPECT_EQ(sent[0].protocol, pkt::ETH_IPV4);
	EXPECT_EQ(sent[1].bytes.size(), 14u + 20 + 1376);
	EXPECT_EQ(sent[2].bytes.size(), 14u + 20 + 1381 - 1376);
}

TEST_P(delivery, oversized_df_datagram_leaves_as_fragments_without_df)
{
	net_device *wlan = dev("wlan0-v10", 1400);
	const bytes frame = pkt::udp_frame({.dst = pkt::host_mac(9)}, {.src = A, .dst = B, .id = 0x1234, .df = true},
					   1514 - 14 - 28);
	ASSERT_EQ(frame.size(), 1514u);
	deliver(whole(frame), wlan);

	const std::vector<fragment> f = fragments(wlan);
	ASSERT_EQ(f.size(), 2u);
	EXPECT_EQ(f[0].ip.payload.size(), 1376u);
	EXPECT_TRUE(f[0].ip.mf);
	EXPECT_EQ(f[0].ip.frag_offset, 0);
	EXPECT_EQ(f[1].ip.payload.size(), 104u);
	EXPECT_FALSE(f[1].ip.mf);
	EXPECT_EQ(f[1].ip.frag_offset, 172);
	bytes joined;
	for (const fragment &x : f) {
		EXPECT_FALSE(x.ip.df);
		EXPECT_FALSE(x.ip.truncated);
		EXPECT_TRUE(x.ip.checksum_ok);
		EXPECT_EQ(x.ip.id, 0x1234);
		EXPECT_EQ(x.ip.src, A);
		EXPECT_EQ(x.ip.dst, B);
		EXPECT_EQ(x.ip.proto, pkt::PROTO_UDP);
		EXPECT_EQ(x.eth.dst, pkt::host_mac(9));
		EXPECT_EQ(x.eth.src, pkt::host_mac(1));
		EXPECT_LE(x.wire.size(), 1414u);
		joined.insert(joined.end(), x.ip.payload.begin(), x.ip.payload.end());
	}
	EXPECT_EQ(joined, ip_payload(frame));
	const model::frame first = model::tx(wlan)[0];
	EXPECT_EQ(first.protocol, pkt::ETH_IPV4);
	EXPECT_EQ(first.headroom, plat_ll_reserved_space(wlan)) << "room for the device's link-layer header";
}

// Fragmenting fragments, tagged frames and headers with options: the
// offsets, flags, sizes and repeated headers each case must give.
TEST_P(delivery, fragment_fields_follow_the_incoming_datagram)
{
	struct row {
		const char *what;
		pkt::eth_hdr eth;
		pkt::ipv4_hdr ip;
		std::size_t udp_payload;
		std::vector<std::size_t> sizes;   // IPv4 payload bytes per fragment
		std::vector<unsigned int> offsets; // 8-byte units
		std::vector<bool> mf;
	};
	const std::vector<row> rows = {
		{"a middle fragment: its pieces keep MF and add its offset", {},
		 {.src = A, .dst = B, .id = 9, .mf = true, .frag_offset = 100}, 1472 + 8, {1376, 112},
		 {100, 272}, {true, true}},
		{"the last fragment: only its last piece ends the datagram", {},
		 {.src = A, .dst = B, .id = 9, .frag_offset = 100}, 1472 + 8, {1376, 112}, {100, 272}, {true, false}},
		{"802.1Q-tagged: the tag is repeated, the MTU counts from the IPv4 header", {.tci = 20},
		 {.src = A, .dst = B, .id = 9}, 1472, {1376, 104}, {0, 172}, {true, false}},
		{"options: every fragment repeats the 24-byte header", {},
		 {.src = A, .dst = B, .id = 9, .options = {0x94, 0x04, 0, 0}}, 1472, {1376, 104}, {0, 172},
		 {true, false}},
		{"40 bytes of options leave 1360 per fragment", {},
		 {.src = A, .dst = B, .id = 9, .options = bytes(20, 1)}, 1472, {1360, 120}, {0, 170}, {true, false}},
	};
	net_device *wlan = dev("wlan0-v10", 1400);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		model::clear_captures(wlan);
		const bytes frame = pkt::udp_frame(r.eth, r.ip, r.udp_payload);
		deliver(whole(frame), wlan);
		const std::vector<fragment> f = fragments(wlan);
		ASSERT_EQ(f.size(), r.sizes.size());
		bytes joined;
		for (std::size_t i = 0; i < f.size(); i++) {
			EXPECT_EQ(f[i].ip.payload.size(), r.sizes[i]) << i;
			EXPECT_EQ(f[i].ip.frag_offset, r.offsets[i]) << i;
			EXPECT_EQ(f[i].ip.mf, r.mf[i]) << i;
			EXPECT_TRUE(f[i].ip.checksum_ok);
			EXPECT_EQ(f[i].ip.ihl * 4u, 20 + r.ip.options.size());
			EXPECT_EQ(bytes(f[i].ip.options.begin(), f[i].ip.options.end()), r.ip.options);
			EXPECT_EQ(f[i].eth.tci, r.eth.tci);
			EXPECT_EQ(f[i].wire.size() - (r.eth.tci ? 18 : 14), f[i].ip.total_length);
			EXPECT_LE(f[i].ip.total_length, 1400);
			joined.insert(joined.end(), f[i].ip.payload.begin(), f[i].ip.payload.end());
		}
		EXPECT_EQ(joined, ip_payload(frame));
		EXPECT_EQ(model::tx(wlan)[0].protocol, r.eth.tci ? pkt::ETH_8021Q : pkt::ETH_IPV4);
	}
}

// Past the first fragment only options with the copied flag are repeated;
// the others become no-operations, the header keeping its length.
TEST_P(delivery, later_fragments_keep_only_copied_options)
{
	const u8 N = 1; // no-operation
	struct row {
		const char *what;
		bytes options, later;
	} const rows[] = {
		{"record route, then router alert (copied)", {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x94, 0x04, 0, 0, 0},
		 {N, N, N, N, N, N, N, 0x94, 0x04, 0, 0, 0}},
		{"timestamp", {0x44, 0x08, 0x05, 0x00, 0, 0, 0, 0}, bytes(8, N)},
		{"loose source route (copied)", {0x83, 0x07, 0x04, 10, 0, 0, 9, 0}, {0x83, 0x07, 0x04, 10, 0, 0, 9, 0}},
		{"no-operations and the end of the list", {N, N, 0x07, 0x03, 0x04, 0, 0x07, 0x03}, {N, N, N, N, N, 0, 0x07, 0x03}},
	};
	net_device *wlan = dev("wlan0-v10", 1400);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		model::clear_captures(wlan);
		const bytes frame = pkt::udp_frame({}, {.src = A, .dst = B, .id = 9, .options = r.options}, 2000);
		deliver(whole(frame), wlan);
		const std::vector<fragment> f = fragments(wlan);
		ASSERT_EQ(f.size(), 2u);
		EXPECT_EQ(bytes(f[0].ip.options.begin(), f[0].ip.options.end()), r.options);
		EXPECT_EQ(bytes(f[1].ip.options.begin(), f[1].ip.options.end()), r.later);
		EXPECT_TRUE(f[1].ip.checksum_ok);
	}
}

TEST_P(delivery, fragments_of_a_datagram_without_identification_share_a_chosen_one)
{
	net_device *wlan = dev("wlan0-v10", 1400);
	deliver(whole(pkt::udp_frame({}, {.src = A, .dst = B, .id = 0}, 2000)), wlan);
	const std::vector<fragment> f = fragments(wlan);
	ASSERT_EQ(f.size(), 2u);
	EXPECT_NE(f[0].ip.id, 0);
	EXPECT_EQ(f[0].ip.id, f[1].ip.id);
}

TEST_P(delivery, a_frame_tagged_out_of_band_keeps_its_tag_on_every_fragment)
{
	net_device *wlan = dev("wlan0-v10", 1400);
	sk_buff *skb = whole(pkt::udp_frame({}, {.src = A, .dst = B, .id = 3}, 1472));
	plat_vlan_hwaccel_put_tag(skb, kel::cpu_to_be16(0x8100), 30);
	deliver(skb, wlan);
	const std::vector<model::frame> sent = model::tx(wlan);
	ASSERT_EQ(sent.size(), 2u);
	for (const model::frame &f : sent) {
		EXPECT_TRUE(f.vlan_present);
		EXPECT_EQ(f.vlan_tci, 30);
		EXPECT_EQ(f.vlan_proto, pkt::ETH_8021Q);
	}
}

TEST_P(delivery, oversized_frames_that_cannot_be_fragmented_are_freed)
{
	struct row {
		const char *what;
		bytes frame;
		unsigned int mtu = 1400;
	};
	const bytes big(2000, 0);
	const std::vector<row> rows = {
		{"IPv6", pkt::eth({.type = pkt::ETH_IPV6}, big)},
		{"ARP", pkt::eth({.type = pkt::ETH_ARP}, big)},
		{"tagged IPv6", pkt::eth({.type = pkt::ETH_IPV6, .tci = 5}, big)},
		{"IHL below 5", pkt::udp_frame({}, {.src = A, .dst = B, .ihl = 4}, 1600)},
		{"IHL beyond the total length", pkt::udp_frame({}, {.src = A, .dst = B, .ihl = 15, .total_length = 56}, 1600)},
		{"total length beyond the frame", pkt::udp_frame({}, {.src = A, .dst = B, .total_length = 1700}, 1600)},
		{"MTU too small for one 8-byte block", pkt::udp_frame({}, {.src = A, .dst = B}, 100), 27},
		{"shorter than an IPv4 header", pkt::eth({}, bytes(19, 0x45)), 4},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		net_device *wlan = dev("wlan" + std::to_string(&r - rows.data()) + "-v10", r.mtu);
		deliver(whole(r.frame), wlan);
		EXPECT_TRUE(model::tx(wlan).empty());
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

TEST_P(delivery, fragments_are_built_from_non_linear_frames)
{
	net_device *wlan = dev("wlan0-v10", 1400);
	const bytes frame = pkt::udp_frame({.tci = 9}, {.src = A, .dst = B, .id = 5}, 2500);
	deliver(whole(frame, {.paged = 2500, .frag_size = 1000}), wlan);
	bytes joined;
	for (const fragment &f : fragments(wlan))
		joined.insert(joined.end(), f.ip.payload.begin(), f.ip.payload.end());
	EXPECT_EQ(joined, ip_payload(frame));
	EXPECT_EQ(fragments(wlan).size(), 2u);
}

// A sender that left its checksum to the device: the datagram's pieces
// carry the finished one, not the pseudo-header sum it was given, tagged or
// not; a frame that fits goes with its offload state for the device.
TEST_P(delivery, a_partial_checksum_is_completed_before_fragmenting)
{
	net_device *wlan = dev("wlan0-v10", 1400);
	for (std::optional<u16> tci : {std::optional<u16>{}, std::optional<u16>{9}}) {
		SCOPED_TRACE(tci ? "tagged" : "untagged");
		model::clear_captures(wlan);
		bytes frame = pkt::udp_frame({.tci = tci}, {.src = A, .dst = B, .id = 5}, 2000);
		const std::size_t l3 = tci ? 18 : 14, udp = l3 + 20;
		const u16 pseudo = static_cast<u16>(~kel::csum_tcpudp_magic(A, B, 2008, pkt::PROTO_UDP, 0));
		std::memcpy(&frame[udp + 6], &pseudo, 2); // in memory order, as folded
		sk_buff *skb = whole(frame);
		model::skb_set_csum_partial(skb, static_cast<unsigned int>(udp), 6);
		deliver(skb, wlan);
		const std::vector<fragment> f = fragments(wlan);
		ASSERT_EQ(f.size(), 2u);
		bytes joined;
		for (const fragment &x : f)
			joined.insert(joined.end(), x.ip.payload.begin(), x.ip.payload.end());
		EXPECT_TRUE(pkt::l4_checksum_ok(A, B, pkt::PROTO_UDP, joined));
		EXPECT_EQ(model::live_skbs(), 0);
	}
	const bytes small = pkt::udp_frame({}, {.src = A, .dst = B}, 100);
	sk_buff *skb = whole(small);
	model::skb_set_csum_partial(skb, 34, 6);
	deliver(skb, wlan);
	ASSERT_EQ(model::tx(wlan).size(), 3u);
	EXPECT_EQ(model::tx(wlan)[2].ip_summed, PLAT_CHECKSUM_PARTIAL);
}

TEST_P(delivery, an_allocation_failure_ends_the_datagram_there)
{
	net_device *wlan = dev("wlan0-v10", 1400);
	model::fail_next("alloc_skb", -ENOMEM, 1);
	deliver(whole(pkt::udp_frame({}, {.src = A, .dst = B, .id = 5}, 4000)), wlan);
	const std::vector<fragment> f = fragments(wlan);
	ASSERT_EQ(f.size(), 1u) << "the first fragment went, the rest did not";
	EXPECT_EQ(f[0].ip.frag_offset, 0);
	EXPECT_TRUE(f[0].ip.mf);
}

TEST_P(delivery, an_oversized_gso_frame_goes_whole_without_its_tunnel_types)
{
	net_device *wlan = dev("wlan0-v10", 1400);
	const bytes frame = pkt::eth({}, pkt::ipv4({.src = A, .dst = B, .proto = pkt::PROTO_TCP},
						   pkt::tcp({}, pkt::pattern(3000), A, B)));
	sk_buff *skb = whole(frame);
	model::skb_set_gso(skb, 1448,
			   PLAT_SKB_GSO_TCPV4 | PLAT_SKB_GSO_UDP_TUNNEL | PLAT_SKB_GSO_UDP_TUNNEL_CSUM |
				   PLAT_SKB_GSO_GRE | PLAT_SKB_GSO_GRE_CSUM,
			   3);
	deliver(skb, wlan);
	const std::vector<model::frame> sent = model::tx(wlan);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].bytes, frame);
	EXPECT_EQ(sent[0].gso_size, 1448u);
	EXPECT_EQ(sent[0].gso_type, PLAT_SKB_GSO_TCPV4);
	EXPECT_FALSE(sent[0].encapsulation);
}

// ---- Flooding --------------------------------------------------------------------

class flooding : public delivery {
protected:
	void SetUp() override
	{
		delivery::SetUp();
		in = dev("wlan0-v10");
		other = dev("wlan1-v10", 1400);
		port = dev("eth1");
		elsewhere = dev("wlan2-v20");
		ASSERT_EQ(hook_add(in, 10, false), 0);
		ASSERT_EQ(hook_add(other, 10, false), 0);
		ASSERT_EQ(hook_add_port(port, 10), 0);
		ASSERT_EQ(hook_add(elsewhere, 20, false), 0);
	}
	net_device *in, *other, *port, *elsewhere;
};

TEST_P(flooding, copies_go_to_the_vlan_but_not_the_skipped_device_and_leave_the_frame_alone)
{
	struct row {
		const char *what;
		const net_device *skip;
		bool deep, skip_ports;
		std::vector<const net_device *> to;
	};
	const row rows[] = {
		{"from a WLAN interface: private copies", in, true, false, {other, port}},
		{"from a port: ports skipped", port, true, true, {in, other}},
		{"from the uplink: clones to every interface", nullptr, false, false, {in, other, port}},
	};
	const bytes frame = pkt::udp_frame({.dst = pkt::BROADCAST}, {.src = A, .dst = B}, 100);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		for (net_device *d : {in, other, port, elsewhere})
			model::clear_captures(d);
		sk_buff *skb = whole(frame);
		EXPECT_EQ(flood(skb, 10, r.skip, r.deep, r.skip_ports), r.to.size());
		EXPECT_EQ(model::skb_snapshot(skb).bytes, frame) << "the flooded frame is untouched";
		EXPECT_EQ(model::skb_dataref(skb), 1) << "and shares its data with nothing any more";
		plat_kfree_skb(skb);
		for (net_device *d : {in, other, port, elsewhere}) {
			const bool expected = std::count(r.to.begin(), r.to.end(), d);
			const std::vector<model::frame> sent = model::tx(d);
			ASSERT_EQ(sent.size(), expected ? 1u : 0u) << plat_netdev_name(d);
			if (expected) {
				EXPECT_EQ(sent[0].bytes, frame);
				EXPECT_EQ(sent[0].dev, d);
				EXPECT_EQ(sent[0].protocol, pkt::ETH_IPV4);
				EXPECT_EQ(sent[0].cloned, !r.deep) << "a clone's data was still shared when it went";
			}
		}
	}
}

TEST_P(flooding, copies_are_delivered_so_oversized_ones_are_fragmented)
{
	sk_buff *skb = whole(pkt::udp_frame({.dst = pkt::BROADCAST}, {.src = A, .dst = B, .id = 1}, 1472));
	EXPECT_EQ(flood(skb, 10, in, true, false), 2u);
	plat_kfree_skb(skb);
	EXPECT_EQ(model::tx(other).size(), 2u) << "MTU 1400";
	EXPECT_EQ(model::tx(port).size(), 1u) << "MTU 1500";
}

TEST_P(flooding, copies_that_cannot_be_made_are_skipped_and_not_counted)
{
	sk_buff *skb = whole(pkt::udp_frame({.dst = pkt::BROADCAST}, {.src = A, .dst = B}, 100));
	model::fail_next("skb_copy", -ENOMEM);
	EXPECT_EQ(flood(skb, 10, nullptr, true, false), 2u);
	model::fail_next("skb_clone", -ENOMEM, 1);
	EXPECT_EQ(flood(skb, 10, nullptr, false, false), 2u);
	plat_kfree_skb(skb);
	EXPECT_EQ(model::tx(in).size() + model::tx(other).size() + model::tx(port).size(), 4u);
}

// A device whose unregistration has begun gets nothing, though its hook is
// still there until the interface events remove it.
TEST_P(flooding, devices_being_unregistered_are_skipped)
{
	net_device *going = model::netdev_create("wlan3-v10");
	ASSERT_EQ(hook_add(going, 10, false), 0);
	static unsigned int sent_while_going;
	static net_device *victim;
	static const bytes frame = pkt::udp_frame({.dst = pkt::BROADCAST}, {.src = A, .dst = B}, 100);
	victim = going;
	sent_while_going = 99;
	static plat_notifier nb;
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, [](plat_notifier *, unsigned long event, net_device *d) {
			  if (event == PLAT_NETDEV_UNREGISTER && d == victim) {
				  sk_buff *skb = model::skb_from(frame);
				  sent_while_going = flood(skb, 10, nullptr, true, false);
				  plat_kfree_skb(skb);
				  EXPECT_TRUE(model::tx(d).empty());
				  kel_hook_remove_dev(d);
			  }
			  return PLAT_NOTIFY_DONE;
		  }), 0);
	model::netdev_destroy(going);
	plat_unregister_netdevice_notifier(&nb);
	EXPECT_EQ(sent_while_going, 3u) << "in, other and the port";
}

// ---- The VLAN path ---------------------------------------------------------------------

TEST_P(delivery, vlan_xmit_tags_for_the_uplink_or_frees_without_one)
{
	net_device *up = dev("eth0");
	const bytes frame = pkt::udp_frame({}, {.src = A, .dst = B}, 100);
	auto xmit = [&](sk_buff *skb, u16 vlan) {
		plat_skb_pull(skb, 14); // the receive state it is given in
		model::softirq_scope s;
		kel_vlan_xmit(skb, vlan);
	};
	xmit(whole(frame), 20);
	EXPECT_EQ(model::live_skbs(), 0) << "no uplink: freed";
	EXPECT_EQ(vlan_pkts(), 0u);

	set_uplink(up);
	xmit(whole(frame), 0);
	xmit(whole(frame), 20);
	sk_buff *tagged = whole(frame);
	plat_vlan_hwaccel_put_tag(tagged, kel::cpu_to_be16(0x88a8), 7);
	xmit(tagged, 20);
	const std::vector<model::frame> sent = model::tx(up);
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(sent[0].wire(), frame) << "VLAN 0 leaves untagged";
	EXPECT_EQ(sent[1].wire(), pkt::udp_frame({.tci = 20}, {.src = A, .dst = B}, 100));
	bytes inner = {0x00, 0x07, 0x08, 0x00}; // the earlier tag's TCI and the frame's type
	inner.insert(inner.end(), frame.begin() + 14, frame.end());
	EXPECT_EQ(sent[2].wire(), pkt::eth({.type = 0x88a8, .tci = 20}, inner))
		<< "the new tag outermost, the earlier one written into the frame";
	EXPECT_EQ(vlan_pkts(), 3u);
}

KEL_SPLIT_SUITE(delivery, 4);
KEL_SPLIT_SUITE(flooding, 4);

} // namespace
