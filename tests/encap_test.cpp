// SPDX-License-Identifier: GPL-2.0
// Client frames through the tunnels, from the client hook to the outer
// packets the uplink transmits: SoftGRE, VXLAN and GENEVE headers byte by
// byte, the fits/oversized decision, inner fragments, outer fragmentation
// by the IP layer, ICMP fragmentation-needed replies and their limiter,
// segmentation of GSO frames, the UDP source port, and the result every
// path gives and the counters it moves.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "packets.h"

namespace {

using kel::ipv4;
using pkt::bytes;
using pkt::host_mac;

const be32 LOCAL = ipv4(10, 0, 0, 2);   // the uplink's address
const be32 NEXT_HOP = ipv4(10, 0, 0, 1); // its router
const be32 G = ipv4(192, 0, 2, 1);      // the gateway, behind the router
const pkt::mac ROUTER_MAC = {0x02, 0xaa, 0, 0, 0, 1};
const u32 A = ipv4(10, 1, 0, 2); // a client
const u32 B = ipv4(10, 1, 0, 3); // a host behind the gateway

// An outer packet as the uplink put it on the wire.
struct outer {
	pkt::eth_view eth;
	pkt::ipv4_view ip;
	bytes raw; // the whole frame
	int ip_summed;

	// The frame it carries: after the GRE header, or after UDP and the
	// VXLAN/GENEVE header.
	bytes inner() const
	{
		if (ip.proto == pkt::PROTO_GRE) {
			auto g = pkt::parse_gre(ip.payload);
			return g ? bytes(g->payload.begin(), g->payload.end()) : bytes{};
		}
		auto u = pkt::parse_udp(ip.payload);
		return u && u->payload.size() >= 8 ? bytes(u->payload.begin() + 8, u->payload.end()) : bytes{};
	}
};

// Ports the kernel's jhash_3words and jhash give for these inputs (computed
// with Linux 6.1's include/linux/jhash.h): 10.1.0.2 -> 10.1.0.3 over TCP and
// over UDP, and the MAC address 02:00:00:00:00:01.
constexpr std::uint16_t PORT_A_B_TCP = 0xD897;
constexpr std::uint16_t PORT_A_B_UDP = 0xE7FC;
constexpr std::uint16_t PORT_MAC_1 = 0xEF4F;

class encap : public netdev_test {
protected:
	void SetUp() override
	{
		netdev_test::SetUp();
		up = dev("eth0");
		model::ipv4_addr_add(up, LOCAL, 24);
		model::route_add({.dev = up, .gateway = NEXT_HOP});
		plat_dev_hold(up); // the module's reference, dropped at unload
		kel_ctx.eth_dev = up;
		wlan0 = dev("wlan0");
		wlan10 = dev("wlan0-v10");
	}

	// A tunnel for `vlan` bound to its WLAN interface; `key` is the GRE key
	// or the VNI.
	void tunnel(u16 vlan, u8 encap_type, u32 key)
	{
		const u16 port = encap_type == KEL_ENCAP_VXLAN ? 4789 : encap_type == KEL_ENCAP_GENEVE ? 6081 : 0;
		ASSERT_EQ(kel_tunnel_add(vlan, encap_type, G, 0, key, kel::cpu_to_be16(port), KEL_LS_OFF), 0);
		kel_hook_apply_tunnel(vlan, encap_type);
	}
	net_device *client_if(u16 vlan) const { return vlan ? wlan10 : wlan0; }

	// A client frame received on the interface of `vlan`; the router's
	// address is known once the first packet asked for it.
	void send(u16 vlan, const bytes &frame)
	{
		EXPECT_EQ(model::netdev_rx(client_if(vlan), frame), model::rx_result::stolen);
		resolve();
	}
	void resolve() const
	{
		if (neighbour *n = model::neigh_find(up, NEXT_HOP); n && model::neigh_state(n) != model::nud::reachable)
			model::neigh_update(n, model::nud::reachable, ROUTER_MAC);
	}

	// What the uplink transmitted since the last call, ARP requests left out.
	std::vector<outer> sent()
	{
		std::vector<outer> out;
		for (const model::frame &f : model::tx(up)) {
			outer o;
			o.raw = f.wire();
			auto e = pkt::parse_eth(o.raw);
			if (!e || e->type == pkt::ETH_ARP)
				continue;
			EXPECT_EQ(e->type, pkt::ETH_IPV4);
			EXPECT_EQ(e->dst, ROUTER_MAC);
			EXPECT_FALSE(f.vlan_present) << "the outer frame carries no tag";
			auto ip = pkt::parse_ipv4(e->payload);
			if (!ip) {
				ADD_FAILURE() << "not an IPv4 packet";
				continue;
			}
			o.eth = *e;
			o.ip = *ip;
			o.ip_summed = f.ip_summed;
			out.push_back(std::move(o));
		}
		model::clear_captures(up);
		return out;
	}

	// The encapsulation's own answer for a frame received on the
	// interface of `vlan`, handed over as the client hook does.
	int encap_direct(u16 vlan, const bytes &frame, const model::skb_layout &layout = {})
	{
		return encap_skb(vlan, pkt::rx_skb(frame, client_if(vlan), layout));
	}
	int encap_skb(u16 vlan, sk_buff *skb)
	{
		int rc;
		{
			model::softirq_scope s;
			rc = kel_tunnel_encap(skb, kel_tunnel_find(vlan));
		}
		resolve();
		return rc;
	}

	// ICMP replies the client interface of `vlan` transmitted.
	std::vector<model::frame> replies(u16 vlan) const
	{
		std::vector<model::frame> out = model::tx(client_if(vlan));
		model::clear_captures(client_if(vlan));
		return out;
	}

	static long traced(const char *what) { return std::count(model::trace().begin(), model::trace().end(), what); }

	// A client's UDP/IPv4 frame of `len` bytes from its destination MAC on.
	static bytes client_frame(std::size_t len, bool df = true, std::uint16_t id = 0x1234)
	{
		return pkt::udp_frame({.dst = host_mac(9), .src = host_mac(1)}, {.src = A, .dst = B, .id = id, .df = df},
				      len - pkt::ETH_HEADER_LEN - 28);
	}
	// An IPv4 frame of `tot_len` bytes of IPv4 with header `h` (addresses
	// filled in) and pattern payload.
	static bytes ipv4_frame(std::size_t tot_len, pkt::ipv4_hdr h)
	{
		h.src = A;
		h.dst = B;
		const std::size_t hlen = 20 + (h.options.size() + 3) / 4 * 4;
		return pkt::eth({.dst = host_mac(9), .src = host_mac(1)}, pkt::ipv4(h, pkt::pattern(tot_len - hlen)));
	}

	net_device *up = nullptr, *wlan0 = nullptr, *wlan10 = nullptr;
};

// ---- Headers of frames that fit ------------------------------------------------------

// The outer header takes the inner header's ECN field, CE as ECT(0), and
// nothing else of its TOS; behind the tunnel's own tag too.
TEST_F(encap, outer_ecn_follows_the_inner_header)
{
	struct row {
		const char *what;
		u16 vlan;
		u8 encap;
		u8 inner_tos, outer_tos;
	} const rows[] = {
		{"VXLAN, not ECN-capable", 0, KEL_ENCAP_VXLAN, 0x00, 0x00},
		{"VXLAN, ECT(1)", 0, KEL_ENCAP_VXLAN, 0x01, 0x01},
		{"VXLAN, ECT(0)", 0, KEL_ENCAP_VXLAN, 0x02, 0x02},
		{"VXLAN, CE", 0, KEL_ENCAP_VXLAN, 0x03, 0x02},
		{"VXLAN, a DSCP stays inside", 0, KEL_ENCAP_VXLAN, 0xb9, 0x01},
		{"SoftGRE behind the VLAN's tag, ECT(0)", 10, KEL_ENCAP_SOFTGRE, 0x2a, 0x02},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel(r.vlan, r.encap, 7);
		model::clear_captures(up);
		send(r.vlan, pkt::udp_frame({.dst = host_mac(9), .src = host_mac(1)},
					    {.src = A, .dst = B, .id = 3, .tos = r.inner_tos}, 100));
		const std::vector<outer> out = sent();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].ip.tos, r.outer_tos);
		EXPECT_TRUE(out[0].ip.checksum_ok);
		ASSERT_EQ(kel_tunnel_del(r.vlan), 0);
	}
}

// SoftGRE: the key when there is one, the VLAN's tag when it is not 0, the
// outer header of a packet sent whole; identifications from the generator.
TEST_F(encap, softgre_headers_by_key_and_vlan)
{
	struct row {
		const char *what;
		u16 vlan;
		u32 key;
		std::size_t len;
		bytes gre;
	} const rows[] = {
		{"keyed, VLAN 0, exactly the MTU", 0, 0x01020304, 1472, {0x20, 0x00, 0x65, 0x58, 0x01, 0x02, 0x03, 0x04}},
		{"no key", 0, 0, 1000, {0x00, 0x00, 0x65, 0x58}},
		{"keyed, VLAN 10: the tag goes in", 10, 7, 1000, {0x20, 0x00, 0x65, 0x58, 0, 0, 0, 7}},
	};
	std::optional<std::uint16_t> last_id;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel(r.vlan, KEL_ENCAP_SOFTGRE, r.key);
		const bytes frame = client_frame(r.len);
		send(r.vlan, frame);
		const std::vector<outer> out = sent();
		ASSERT_EQ(out.size(), 1u);
		const pkt::ipv4_view &ip = out[0].ip;
		bytes inner = frame;
		if (r.vlan)
			inner.insert(inner.begin() + 12, {0x81, 0x00, 0x00, std::uint8_t(r.vlan)});
		EXPECT_EQ(ip.total_length, 20 + r.gre.size() + inner.size());
		EXPECT_EQ(ip.ihl, 5);
		EXPECT_EQ(ip.tos, 0);
		EXPECT_TRUE(ip.df);
		EXPECT_FALSE(ip.mf);
		EXPECT_FALSE(ip.reserved);
		EXPECT_EQ(ip.frag_offset, 0);
		EXPECT_EQ(ip.ttl, 64);
		EXPECT_EQ(ip.proto, pkt::PROTO_GRE);
		EXPECT_TRUE(ip.checksum_ok);
		EXPECT_EQ(ip.src, LOCAL) << "the source the route chose";
		EXPECT_EQ(ip.dst, G);
		if (last_id) {
			EXPECT_EQ(ip.id, std::uint16_t(*last_id + 1)) << "the generator's next for the triple";
		}
		last_id = ip.id;
		EXPECT_EQ(bytes(ip.payload.begin(), ip.payload.begin() + long(r.gre.size())), r.gre);
		EXPECT_EQ(out[0].inner(), inner);
		EXPECT_EQ(out[0].ip_summed, PLAT_CHECKSUM_NONE);
		ASSERT_EQ(kel_tunnel_del(r.vlan), 0);
	}
}

// VXLAN and GENEVE of one VNI and gateway (on different VLANs) differ only
// in the port and the first header word; UDP carries no checksum.
TEST_F(encap, vxlan_and_geneve_headers_and_udp)
{
	struct row {
		u16 vlan;
		u8 encap;
		std::uint16_t port;
		bytes header;
	} const rows[] = {
		{0, KEL_ENCAP_VXLAN, 4789, {0x08, 0, 0, 0, 0, 0, 100, 0}},
		{10, KEL_ENCAP_GENEVE, 6081, {0, 0, 0x65, 0x58, 0, 0, 100, 0}},
	};
	for (const row &r : rows)
		tunnel(r.vlan, r.encap, 100);
	for (const row &r : rows) {
		SCOPED_TRACE(r.port);
		const bytes frame = client_frame(1464);
		send(r.vlan, frame);
		const std::vector<outer> out = sent();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].ip.total_length, 1500);
		EXPECT_TRUE(out[0].ip.df);
		EXPECT_EQ(out[0].ip.ttl, 64);
		EXPECT_EQ(out[0].ip.proto, pkt::PROTO_UDP);
		EXPECT_TRUE(out[0].ip.checksum_ok);
		auto udp = pkt::parse_udp(out[0].ip.payload);
		ASSERT_TRUE(udp);
		EXPECT_EQ(udp->sport, PORT_A_B_UDP);
		EXPECT_EQ(udp->dport, r.port);
		EXPECT_EQ(udp->length, frame.size() + 16);
		EXPECT_EQ(udp->checksum, 0);
		EXPECT_EQ(bytes(udp->payload.begin(), udp->payload.begin() + 8), r.header);
		EXPECT_EQ(out[0].inner(), frame) << "untagged, as received";
	}
}

// A tag the receive path took out of band is the client's: it goes back
// into the inner frame (SoftGRE puts the tunnel's own in front of it), and
// neither it nor the receive checksum state reaches the outer frame.
TEST_F(encap, client_tag_and_checksum_state_stay_with_the_inner_frame)
{
	tunnel(0, KEL_ENCAP_VXLAN, 100);
	tunnel(10, KEL_ENCAP_SOFTGRE, 0);
	const bytes plain = client_frame(200);
	bytes tagged = plain;
	tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0x20, 0x05});
	for (u16 vlan : {0, 10}) {
		SCOPED_TRACE(vlan);
		sk_buff *skb = pkt::rx_skb(tagged, client_if(vlan));
		ASSERT_TRUE(plat_skb_vlan_tag_present(skb));
		model::skb_set_csum_complete(skb, 0x1234);
		EXPECT_EQ(encap_skb(vlan, skb), 0);
		const std::vector<outer> out = sent(); // no outer tag: checked there
		ASSERT_EQ(out.size(), 1u);
		bytes want = tagged;
		if (vlan)
			want.insert(want.begin() + 12, {0x81, 0x00, 0x00, 0x0a});
		EXPECT_EQ(out[0].inner(), want);
		EXPECT_EQ(out[0].ip_summed, PLAT_CHECKSUM_NONE);
	}
}

// ---- The MTU decision -----------------------------------------------------------------

// Frame length plus overhead against the tunnel MTU, to the byte; DF set, so
// an oversized IPv4 frame is refused. SoftGRE says which way it went when
// debugging; VXLAN says nothing.
TEST_F(encap, fits_up_to_the_mtu_and_not_a_byte_more)
{
	kel_debug = 1;
	struct row {
		u16 vlan;
		u8 encap;
		u32 key;
		std::size_t len;
		bool fits;
		const char *log; // the debug line, or null
	} const rows[] = {
		{0, KEL_ENCAP_SOFTGRE, 1, 1472, true, "kel_vamo: encap_gre: len=1472 encap_oh=28 mtu=1500 fits\n"},
		{0, KEL_ENCAP_SOFTGRE, 1, 1473, false, "kel_vamo: encap_gre: len=1473 encap_oh=28 mtu=1500 oversized\n"},
		{0, KEL_ENCAP_SOFTGRE, 0, 1476, true, "kel_vamo: encap_gre: len=1476 encap_oh=24 mtu=1500 fits\n"},
		{10, KEL_ENCAP_SOFTGRE, 1, 1468, true, "kel_vamo: encap_gre: len=1472 encap_oh=28 mtu=1500 fits\n"},
		{10, KEL_ENCAP_SOFTGRE, 1, 1472, false, "kel_vamo: encap_gre: len=1476 encap_oh=28 mtu=1500 oversized\n"},
		{0, KEL_ENCAP_VXLAN, 100, 1464, true, nullptr},
		{0, KEL_ENCAP_VXLAN, 100, 1465, false, nullptr},
		{0, KEL_ENCAP_GENEVE, 100, 1465, false, nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.len << " on VLAN " << r.vlan << ", encap " << int(r.encap));
		tunnel(r.vlan, r.encap, r.key);
		model::clear_log();
		EXPECT_EQ(encap_direct(r.vlan, client_frame(r.len)), r.fits ? 0 : -EMSGSIZE);
		const std::vector<outer> out = sent();
		ASSERT_EQ(out.size(), r.fits ? 1u : 0u);
		if (r.fits) {
			EXPECT_EQ(out[0].ip.total_length, 1500);
		}
		EXPECT_EQ(replies(r.vlan).size(), r.fits ? 0u : 1u);
		if (r.log) {
			EXPECT_EQ(model::log_count(r.log), 1);
		}
		EXPECT_EQ(model::log().size(), r.log ? 1u : 0u);
		EXPECT_EQ(model::live_skbs(), 0);
		ASSERT_EQ(kel_tunnel_del(r.vlan), 0);
	}
}

// A path narrower than the uplink, known to the routing as a route's MTU or
// as a path MTU learned toward the gateway after the tunnel cached its
// route: frames are sized by it, so none leaves too large to cross it. A
// learned one lasts until it expires.
TEST_F(encap, a_narrower_path_sizes_what_the_tunnel_sends)
{
	kel_ctx.eth_mtu = 1500; // the uplink's own
	struct row {
		const char *what;
		std::function<void()> narrow;
		bool expires;
	} const rows[] = {
		{"a route's MTU metric",
		 [this] { model::route_add({.dst = G, .prefix_len = 32, .dev = up, .gateway = NEXT_HOP, .mtu = 1400}); },
		 false},
		{"a path MTU learned", [] { model::pmtu_update(G, 1400); }, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel(0, KEL_ENCAP_VXLAN, 100);
		ASSERT_EQ(encap_direct(0, client_frame(100)), 0); // the route and next hop are cached
		ASSERT_EQ(sent().size(), 1u);
		r.narrow();

		EXPECT_EQ(encap_direct(0, client_frame(1364)), 0) << "1364 + 36 fits 1400 exactly";
		std::vector<outer> out = sent();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].ip.total_length, 1400);
		EXPECT_TRUE(out[0].ip.df);

		EXPECT_EQ(encap_direct(0, client_frame(1464)), -EMSGSIZE) << "fits the uplink, not the path";
		EXPECT_TRUE(sent().empty());
		const std::vector<model::frame> rep = replies(0);
		ASSERT_EQ(rep.size(), 1u);
		auto icmp = pkt::parse_icmp(pkt::parse_ipv4(pkt::parse_eth(rep[0].bytes)->payload)->payload);
		ASSERT_TRUE(icmp);
		EXPECT_EQ(icmp->rest, 1400u - 50) << "the path's MTU less the tunnel's";

		EXPECT_EQ(encap_direct(0, client_frame(1464, false)), 0);
		out = sent();
		ASSERT_EQ(out.size(), 2u) << "inner fragments that fit the path";
		for (const outer &o : out)
			EXPECT_LE(o.ip.total_length, 1400u);

		model::advance(600 * plat_hz() + 1);
		EXPECT_EQ(encap_direct(0, client_frame(1464)), r.expires ? 0 : -EMSGSIZE);
		out = sent();
		ASSERT_EQ(out.size(), r.expires ? 1u : 0u);
		if (r.expires) {
			EXPECT_EQ(out[0].ip.total_length, 1500) << "the learned MTU expired";
		}
		replies(0);
		EXPECT_EQ(model::live_skbs(), 0);
		ASSERT_EQ(kel_tunnel_del(0), 0);
		model::route_del(G, 32);
	}
	kel_ctx.eth_mtu = 0;
}

// ---- Inner fragmentation -------------------------------------------------------------

// An oversized IPv4 packet with DF clear leaves as IPv4 fragments of its
// own, each in an outer packet of at most the MTU with DF set: the inner
// headers (tag and options included) repeated, payload in multiples of 8,
// offsets and MF continuing what the packet already was, one identification.
TEST_F(encap, df_clear_oversized_ipv4_is_cut_into_inner_fragments)
{
	struct row {
		const char *what;
		u16 vlan;
		u8 encap;
		pkt::ipv4_hdr ip;
		model::skb_layout layout;
		std::vector<std::size_t> pieces; // payload bytes per fragment
	} const rows[] = {
		{"SoftGRE, key and tag", 10, KEL_ENCAP_SOFTGRE, {.id = 0x4242}, {}, {1432, 48}},
		{"in page fragments", 10, KEL_ENCAP_SOFTGRE, {.id = 0x4242}, {.paged = 1000, .frag_size = 400}, {1432, 48}},
		{"already a middle fragment", 10, KEL_ENCAP_SOFTGRE, {.id = 0x4242, .mf = true, .frag_offset = 100}, {},
		 {1432, 48}},
		{"with options", 10, KEL_ENCAP_SOFTGRE, {.id = 0x4242, .options = bytes(8, 1)}, {}, {1424, 48}},
		{"VXLAN", 0, KEL_ENCAP_VXLAN, {.id = 0x4242}, {}, {1424, 56}},
		{"GENEVE, identification 0", 0, KEL_ENCAP_GENEVE, {.id = 0}, {}, {1424, 56}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel(r.vlan, r.encap, r.encap == KEL_ENCAP_SOFTGRE ? 9 : 100);
		const bytes frame = ipv4_frame(1500, r.ip);
		EXPECT_EQ(encap_direct(r.vlan, frame, r.layout), 0);
		const std::vector<outer> out = sent();
		ASSERT_EQ(out.size(), r.pieces.size());
		const unsigned int l2 = r.vlan ? 18 : 14;
		const unsigned int ihl = 20 + unsigned(r.ip.options.size());
		const pkt::ipv4_view orig = *pkt::parse_ipv4(pkt::view(frame).subspan(14));
		bytes payload;
		std::optional<std::uint16_t> id;
		for (std::size_t k = 0; k < out.size(); k++) {
			SCOPED_TRACE(k);
			EXPECT_TRUE(out[k].ip.df);
			EXPECT_LE(out[k].ip.total_length, 1500);
			const bytes inner = out[k].inner();
			ASSERT_GT(inner.size(), l2);
			bytes l2_want(frame.begin(), frame.begin() + 14);
			if (r.vlan)
				l2_want.insert(l2_want.begin() + 12, {0x81, 0x00, 0x00, std::uint8_t(r.vlan)});
			EXPECT_EQ(bytes(inner.begin(), inner.begin() + l2), l2_want);
			auto ip = pkt::parse_ipv4(pkt::view(inner).subspan(l2));
			ASSERT_TRUE(ip);
			EXPECT_EQ(ip->total_length, ihl + r.pieces[k]);
			EXPECT_EQ(inner.size(), l2 + ihl + r.pieces[k]) << "nothing but the fragment";
			EXPECT_EQ(ip->frag_offset, r.ip.frag_offset + payload.size() / 8);
			EXPECT_EQ(ip->mf, r.ip.mf || k + 1 < out.size());
			EXPECT_FALSE(ip->df);
			EXPECT_TRUE(ip->checksum_ok);
			EXPECT_EQ(bytes(ip->options.begin(), ip->options.end()), r.ip.options);
			EXPECT_EQ(ip->src, A);
			EXPECT_EQ(ip->dst, B);
			if (id) {
				EXPECT_EQ(ip->id, *id) << "one datagram";
			}
			id = ip->id;
			payload.insert(payload.end(), ip->payload.begin(), ip->payload.end());
		}
		if (r.ip.id)
			EXPECT_EQ(id, r.ip.id);
		else
			EXPECT_NE(id, 0) << "a fresh identification";
		EXPECT_EQ(payload, bytes(orig.payload.begin(), orig.payload.end()));
		EXPECT_EQ(model::live_skbs(), 0);
		ASSERT_EQ(kel_tunnel_del(r.vlan), 0);
	}
}

// ---- ICMP fragmentation needed -----------------------------------------------------------

// An oversized IPv4 packet with DF set is refused with one reply to the
// client on its interface: the next-hop MTU the tunnel leaves, a quote of
// the packet, from the tunnel's outer source.
TEST_F(encap, df_set_oversized_ipv4_gets_one_reply_with_the_mtu_that_fits)
{
	const be32 LOCAL2 = ipv4(10, 0, 0, 7);
	model::ipv4_addr_add(up, LOCAL2, 24);
	struct row {
		const char *what;
		u16 vlan;
		u8 encap;
		u32 key;
		be32 local_ip;
		std::size_t len;
		std::uint16_t mtu;
		std::size_t quote;
	} const rows[] = {
		{"SoftGRE, key and tag", 10, KEL_ENCAP_SOFTGRE, 5, 0, 1500, 1454, 548},
		{"SoftGRE, neither", 0, KEL_ENCAP_SOFTGRE, 0, 0, 1480, 1462, 548},
		{"VXLAN, a configured source", 0, KEL_ENCAP_VXLAN, 100, LOCAL2, 1500, 1450, 548},
		{"GENEVE, a short quote", 0, KEL_ENCAP_GENEVE, 100, 0, 540, 450, 526},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		if (r.len == 540)
			tunnel_mtu = 500;
		const u16 port = r.encap == KEL_ENCAP_SOFTGRE ? 0 : r.encap == KEL_ENCAP_VXLAN ? 4789 : 6081;
		ASSERT_EQ(kel_tunnel_add(r.vlan, r.encap, G, r.local_ip, r.key, kel::cpu_to_be16(port), KEL_LS_OFF), 0);
		kel_hook_apply_tunnel(r.vlan, r.encap);
		const bytes frame = client_frame(r.len);
		EXPECT_EQ(encap_direct(r.vlan, frame), -EMSGSIZE);
		EXPECT_TRUE(sent().empty());
		const std::vector<model::frame> rep = replies(r.vlan);
		ASSERT_EQ(rep.size(), 1u);
		EXPECT_FALSE(rep[0].vlan_present);
		auto e = pkt::parse_eth(rep[0].bytes);
		ASSERT_TRUE(e);
		EXPECT_EQ(e->dst, host_mac(1));
		EXPECT_EQ(e->src, host_mac(9));
		EXPECT_EQ(e->type, pkt::ETH_IPV4);
		EXPECT_FALSE(e->tci);
		auto ip = pkt::parse_ipv4(e->payload);
		ASSERT_TRUE(ip);
		EXPECT_EQ(ip->total_length, 28 + r.quote);
		EXPECT_EQ(rep[0].bytes.size(), 14 + 28 + r.quote);
		EXPECT_EQ(ip->proto, pkt::PROTO_ICMP);
		EXPECT_EQ(ip->ttl, 64);
		EXPECT_FALSE(ip->df);
		EXPECT_TRUE(ip->checksum_ok);
		EXPECT_NE(ip->id, 0);
		EXPECT_EQ(ip->src, r.local_ip ? r.local_ip : LOCAL);
		EXPECT_EQ(ip->dst, A);
		auto icmp = pkt::parse_icmp(ip->payload);
		ASSERT_TRUE(icmp);
		EXPECT_EQ(icmp->type, 3);
		EXPECT_EQ(icmp->code, 4);
		EXPECT_TRUE(icmp->checksum_ok);
		EXPECT_EQ(icmp->rest, r.mtu) << "16 bits 0, then the next-hop MTU";
		EXPECT_EQ(bytes(icmp->payload.begin(), icmp->payload.end()),
			  bytes(frame.begin() + 14, frame.begin() + 14 + long(r.quote)));
		EXPECT_EQ(model::live_skbs(), 0);
		ASSERT_EQ(kel_tunnel_del(r.vlan), 0);
		tunnel_mtu = 1500;
	}
}

// One limiter for every tunnel's replies: 32 a second, the rest refused
// silently; the next second allows them again, and so does a new load.
TEST_F(encap, replies_are_limited_to_32_a_second_across_tunnels)
{
	model::advance(500);
	tunnel(0, KEL_ENCAP_VXLAN, 100);
	tunnel(10, KEL_ENCAP_SOFTGRE, 0);
	const bytes big = client_frame(1500);
	model::clear_log();
	for (int i = 0; i < 33; i++)
		EXPECT_EQ(encap_direct(i % 2 ? 10 : 0, big), -EMSGSIZE) << i;
	EXPECT_EQ(replies(0).size() + replies(10).size(), 32u);
	EXPECT_TRUE(model::log().empty()) << "refused replies are not reported";
	model::advance(101); // the kernel's window still holds its last tick
	EXPECT_EQ(encap_direct(0, big), -EMSGSIZE);
	EXPECT_EQ(replies(0).size(), 1u) << "a new second";
	for (int i = 0; i < 31; i++)
		encap_direct(0, big);
	EXPECT_EQ(replies(0).size(), 31u);
	EXPECT_EQ(encap_direct(0, big), -EMSGSIZE);
	EXPECT_TRUE(replies(0).empty()) << "this second's are used up";

	// Within the same second, after a reload.
	kel_vamo_exit();
	ASSERT_EQ(kel_vamo_init(), 0);
	plat_dev_hold(up);
	kel_ctx.eth_dev = up;
	tunnel(0, KEL_ENCAP_VXLAN, 100);
	EXPECT_EQ(encap_direct(0, big), -EMSGSIZE);
	EXPECT_EQ(replies(0).size(), 1u) << "a new load starts with a full allowance";
}

// No error answers a link-layer group frame, a datagram to a group or from
// an address that names no single host, or a fragment after the first; the
// frame is refused all the same. A first fragment is answered.
TEST_F(encap, no_reply_to_group_frames_non_host_sources_or_later_fragments)
{
	tunnel(0, KEL_ENCAP_VXLAN, 100);
	auto frame = [](pkt::mac dst, be32 src, be32 to, std::uint16_t frag_offset = 0, bool mf = false) {
		return pkt::udp_frame({.dst = dst, .src = host_mac(1)},
				      {.src = src, .dst = to, .id = 7, .df = true, .mf = mf, .frag_offset = frag_offset},
				      1500 - pkt::ETH_HEADER_LEN - 28);
	};
	const pkt::mac bcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, mcast{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
	struct row {
		const char *what;
		bytes frame;
		bool answered;
	} const rows[] = {
		{"Ethernet broadcast", frame(bcast, A, B), false},
		{"Ethernet multicast", frame(mcast, A, B), false},
		{"from 0.0.0.0", frame(host_mac(9), 0, B), false},
		{"from loopback", frame(host_mac(9), ipv4(127, 0, 0, 1), B), false},
		{"from a multicast address", frame(host_mac(9), ipv4(224, 0, 0, 1), B), false},
		{"from the limited broadcast", frame(host_mac(9), ipv4(255, 255, 255, 255), B), false},
		{"to a multicast address", frame(host_mac(9), A, ipv4(239, 1, 2, 3)), false},
		{"to the limited broadcast", frame(host_mac(9), A, ipv4(255, 255, 255, 255)), false},
		{"a later fragment", frame(host_mac(9), A, B, 185, true), false},
		{"a first fragment", frame(host_mac(9), A, B, 0, true), true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(encap_direct(0, r.frame), -EMSGSIZE);
		EXPECT_TRUE(sent().empty());
		EXPECT_EQ(replies(0).size(), r.answered ? 1u : 0u);
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

// The MTU to advertise must exceed 68; the frame is refused either way.
TEST_F(encap, no_reply_when_the_mtu_to_advertise_would_not_exceed_68)
{
	tunnel(10, KEL_ENCAP_SOFTGRE, 5); // 18 + 28 + 68 = 114
	for (unsigned int mtu : {114u, 115u}) {
		SCOPED_TRACE(mtu);
		tunnel_mtu = mtu;
		EXPECT_EQ(encap_direct(10, client_frame(200)), -EMSGSIZE);
		const std::vector<model::frame> rep = replies(10);
		ASSERT_EQ(rep.size(), mtu == 115 ? 1u : 0u);
		if (!rep.empty()) {
			EXPECT_EQ(pkt::parse_icmp(pkt::parse_ipv4(pkt::parse_eth(rep[0].bytes)->payload)->payload)->rest, 69u);
		}
	}
}

// ---- Outer fragmentation ---------------------------------------------------------------

// What the tunnel cannot judge or cut goes with DF clear through the IP
// layer, which fragments the outer packet to the route MTU: other
// protocols, tagged VXLAN frames, and an MTU that leaves no inner payload.
TEST_F(encap, oversized_non_ipv4_goes_to_outer_fragmentation)
{
	bytes tagged = client_frame(1500);
	tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0x00, 0x05});
	struct row {
		const char *what;
		u16 vlan;
		u8 encap;
		bytes frame;
		unsigned int mtu;
		std::size_t pieces;
	} const rows[] = {
		{"IPv6", 0, KEL_ENCAP_SOFTGRE, pkt::eth({.type = pkt::ETH_IPV6}, pkt::pattern(1600)), 1500, 2},
		{"ARP", 10, KEL_ENCAP_SOFTGRE, pkt::eth({.type = pkt::ETH_ARP}, pkt::pattern(1500)), 1500, 2},
		{"tagged VXLAN", 0, KEL_ENCAP_VXLAN, tagged, 1500, 2},
		{"no room for inner payload", 10, KEL_ENCAP_SOFTGRE, client_frame(200, false), 73, 1},
	};
	kel_debug = 1;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel_mtu = r.mtu;
		tunnel(r.vlan, r.encap, 100);
		plat_rcu_barrier(); // the last row's tunnel is freed: nothing writes the trace meanwhile
		model::clear_trace();
		model::clear_log();
		EXPECT_EQ(encap_direct(r.vlan, r.frame), 0);
		EXPECT_EQ(traced("ip_local_out"), 1);
		const std::vector<outer> out = sent();
		ASSERT_EQ(out.size(), r.pieces);
		bytes whole;
		for (std::size_t k = 0; k < out.size(); k++) {
			EXPECT_FALSE(out[k].ip.df);
			EXPECT_EQ(out[k].ip.mf, k + 1 < out.size());
			EXPECT_EQ(out[k].ip.frag_offset * 8u, whole.size());
			EXPECT_LE(out[k].ip.total_length, 1500);
			EXPECT_TRUE(out[k].ip.checksum_ok);
			whole.insert(whole.end(), out[k].ip.payload.begin(), out[k].ip.payload.end());
		}
		const std::size_t hlen = r.encap == KEL_ENCAP_SOFTGRE ? 8 : 16;
		bytes inner = r.frame;
		if (r.encap == KEL_ENCAP_SOFTGRE && r.vlan)
			inner.insert(inner.begin() + 12, {0x81, 0x00, 0x00, std::uint8_t(r.vlan)});
		ASSERT_EQ(whole.size(), hlen + inner.size());
		EXPECT_EQ(bytes(whole.begin() + long(hlen), whole.end()), inner);
		if (r.encap == KEL_ENCAP_SOFTGRE)
			EXPECT_EQ(model::log_count("kel_vamo: gre_xmit: outer_frag len=" + std::to_string(20 + hlen + inner.size()) +
						   " dst_mtu=1500\n"),
				  1);
		else
			EXPECT_TRUE(model::log().empty());
		EXPECT_EQ(model::live_skbs(), 0);
		ASSERT_EQ(kel_tunnel_del(r.vlan), 0);
	}
}

// ---- GSO frames --------------------------------------------------------------------------

// A GSO frame is segmented before anything is decided: each segment is
// judged against the MTU and sent on its own; the frame counts as sent when
// any segment went.
TEST_F(encap, gso_frame_is_segmented_before_the_mtu_test)
{
	tunnel(0, KEL_ENCAP_VXLAN, 100);
	struct row {
		const char *what;
		unsigned int mtu;
		std::size_t payload;
		int rc;
		std::size_t sent, replies;
	} const rows[] = {
		{"every segment fits", 1500, 3000, 0, 3, 0},
		{"only the last fits", 500, 3000, 0, 1, 2},
		{"none fits", 200, 3000, 0 - EIO, 0, 3},
		{"nothing to segment", 1500, 1000, 0 - EIO, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel_mtu = r.mtu;
		const bytes tcp = pkt::tcp({.seq = 1000}, pkt::pattern(r.payload), A, B);
		const bytes frame = pkt::eth({.dst = host_mac(9), .src = host_mac(1)},
					     pkt::ipv4({.src = A, .dst = B, .proto = pkt::PROTO_TCP, .df = true}, tcp));
		sk_buff *skb = pkt::rx_skb(frame, wlan0);
		model::skb_set_gso(skb, 1400, PLAT_SKB_GSO_TCPV4, 0);
		plat_skb_set_ip_summed(skb, PLAT_CHECKSUM_UNNECESSARY);
		EXPECT_EQ(encap_skb(0, skb), r.rc);
		const std::vector<outer> out = sent();
		ASSERT_EQ(out.size(), r.sent);
		for (const outer &o : out) {
			const bytes inner = o.inner();
			auto ip = pkt::parse_ipv4(pkt::parse_eth(inner)->payload);
			ASSERT_TRUE(ip);
			EXPECT_TRUE(pkt::l4_checksum_ok(A, B, pkt::PROTO_TCP, ip->payload)) << "complete segments";
			EXPECT_LE(o.ip.total_length, r.mtu);
		}
		EXPECT_EQ(replies(0).size(), r.replies);
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

// ---- The UDP source port -----------------------------------------------------------------

// The inner IPv4 addresses and protocol, or the source MAC for anything
// else, hashed as the kernel's jhash does, into 49152..65535.
TEST_F(encap, source_port_follows_the_flow)
{
	auto port_of = [](const bytes &frame) {
		sk_buff *skb = model::skb_from(frame);
		const std::uint16_t p = kel::be16_to_cpu(kel_vxlan_src_port(skb));
		plat_kfree_skb(skb);
		return p;
	};
	const pkt::eth_hdr eth{.dst = host_mac(9), .src = host_mac(1)};
	auto tcp_frame = [&](std::uint16_t sport) {
		return pkt::eth(eth, pkt::ipv4({.src = A, .dst = B, .proto = pkt::PROTO_TCP},
					       pkt::tcp({.sport = sport}, pkt::pattern(10), A, B)));
	};
	bytes tagged = client_frame(100);
	tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0x00, 0x05});
	bytes short_ipv4 = client_frame(100);
	short_ipv4.resize(33);
	struct row {
		const char *what;
		bytes frame;
		std::uint16_t port;
	} const rows[] = {
		{"TCP, one connection", tcp_frame(40000), PORT_A_B_TCP},
		{"TCP, another of the pair", tcp_frame(40001), PORT_A_B_TCP},
		{"UDP", client_frame(100), PORT_A_B_UDP},
		{"a fragment of the pair", ipv4_frame(100, {.proto = pkt::PROTO_UDP, .frag_offset = 10}), PORT_A_B_UDP},
		{"ARP: the MAC", pkt::eth({.src = host_mac(1), .type = pkt::ETH_ARP}, pkt::pattern(28)), PORT_MAC_1},
		{"tagged: the MAC", tagged, PORT_MAC_1},
		{"IPv4 too short for its header: the MAC", short_ipv4, PORT_MAC_1},
	};
	for (const row &r : rows)
		EXPECT_EQ(port_of(r.frame), r.port) << r.what;
	std::uint16_t lo = 0xffff, hi = 0;
	for (std::uint8_t i = 0; i < 255; i++) {
		const std::uint16_t p = port_of(pkt::eth({.src = host_mac(i), .type = pkt::ETH_ARP}, pkt::pattern(28)));
		lo = std::min(lo, p);
		hi = std::max(hi, p);
	}
	EXPECT_GE(lo, 49152);
	EXPECT_GT(hi - lo, 8192) << "spread over the range";
}

// ---- Failures -------------------------------------------------------------------------------

TEST_F(encap, failures_free_the_frame_with_their_error)
{
	tunnel(0, KEL_ENCAP_VXLAN, 100);
	tunnel(10, KEL_ENCAP_SOFTGRE, 0);
	sk_buff *keep = nullptr; // a clone that shares the frame's data
	struct row {
		const char *what;
		u16 vlan;
		std::function<sk_buff *()> frame;
		int rc;
		std::size_t sent; // fragments already out
	};
	const bytes small = client_frame(200);
	EXPECT_EQ(encap_direct(10, small), 0); // the router's address is known from here on
	EXPECT_EQ(sent().size(), 1u);
	const row table[] = {
		{"no uplink", 0,
		 [&] {
			 kel_ctx.eth_dev = nullptr;
			 return pkt::rx_skb(small, wlan0);
		 },
		 -EIO, 0},
		{"no route", 10,
		 [&] {
			 kel_tunnel_invalidate_routes(); // the next frame looks the route up
			 model::fail_next("ip_route_output_key", -ENETUNREACH);
			 return pkt::rx_skb(small, wlan10);
		 },
		 -EIO, 0},
		{"no room for the tag", 10,
		 [&] {
			 model::fail_next("pskb_expand_head", -ENOMEM);
			 return pkt::rx_skb(small, wlan10, {.headroom = 0});
		 },
		 -EIO, 0},
		{"no room for the outer headers", 0,
		 [&] {
			 model::fail_next("pskb_expand_head", -ENOMEM);
			 return pkt::rx_skb(small, wlan0, {.headroom = 0});
		 },
		 -ENOMEM, 0},
		{"partial checksum of shared data", 0,
		 [&] {
			 sk_buff *skb = pkt::rx_skb(small, wlan0);
			 model::skb_set_csum_partial(skb, 20, 6);
			 keep = plat_skb_clone(skb);
			 model::fail_next("pskb_expand_head", -ENOMEM);
			 return skb;
		 },
		 -EIO, 0},
		{"not contiguous", 10,
		 [&] {
			 model::fail_next("pskb_expand_head", -ENOMEM);
			 return pkt::rx_skb(ipv4_frame(1500, {}), wlan10, {.paged = 1000});
		 },
		 -ENOMEM, 0},
		{"inner header longer than the frame", 10,
		 [&] { return pkt::rx_skb(ipv4_frame(1500, {.total_length = 1600}), wlan10); }, -EINVAL, 0},
		{"inner header shorter than 20 bytes", 0,
		 [&] { return pkt::rx_skb(ipv4_frame(1500, {.ihl = 4}), wlan0); }, -EINVAL, 0},
		{"second fragment not allocated", 10,
		 [&] {
			 model::fail_next("alloc_skb", -ENOMEM, 1);
			 return pkt::rx_skb(ipv4_frame(1500, {}), wlan10);
		 },
		 -ENOMEM, 1},
	};
	for (const row &r : table) {
		SCOPED_TRACE(r.what);
		model::clear_log();
		sk_buff *skb = r.frame();
		EXPECT_EQ(encap_skb(r.vlan, skb), r.rc);
		kel_ctx.eth_dev = up;
		model::clear_faults();
		plat_kfree_skb(keep);
		keep = nullptr;
		EXPECT_EQ(sent().size(), r.sent);
		EXPECT_EQ(model::log_count("kel_vamo: "), 0) << "nothing to report";
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

// Without a next hop the frame is dropped, with each family's warning.
TEST_F(encap, no_next_hop_is_unreachable)
{
	tunnel(0, KEL_ENCAP_GENEVE, 100);
	tunnel(10, KEL_ENCAP_SOFTGRE, 0);
	for (u16 vlan : {0, 10}) {
		SCOPED_TRACE(vlan);
		model::clear_log();
		model::fail_next("neigh_create", -ENOBUFS);
		EXPECT_EQ(encap_direct(vlan, client_frame(200)), -EHOSTUNREACH);
		EXPECT_EQ(model::log_count(vlan ? "kel_vamo: neigh lookup failed for GRE xmit\n"
						: "kel_vamo: neigh lookup failed for VXLAN xmit\n"),
			  1);
		EXPECT_EQ(model::log().size(), 1u);
		EXPECT_TRUE(sent().empty());
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

// Outer fragmentation needs a reference on the route for the IP layer; a
// route whose last reference went while the frame was on its way is not
// used.
TEST_F(encap, outer_fragmentation_on_a_released_route_is_refused)
{
	tunnel(0, KEL_ENCAP_SOFTGRE, 0);
	plat_flowi4 fl{.daddr = G, .saddr = 0, .proto = pkt::PROTO_GRE};
	rtable *rt;
	ASSERT_EQ(plat_ip_route_output_key(&fl, &rt), 0);
	ASSERT_TRUE(model::route_del(0, 0)); // the table lets go of it
	model::route_add({.dev = up, .gateway = NEXT_HOP});
	sk_buff *skb = model::skb_from(pkt::eth({.type = pkt::ETH_IPV6}, pkt::pattern(1600)));
	model::softirq_scope s;
	plat_ip_rt_put(rt); // the last reference: freed after this read section
	ASSERT_EQ(model::route_refs(rt), 0);
	EXPECT_EQ(kel_gre_xmit(skb, kel_tunnel_find(0), rt, &fl, 4, false), -EIO);
	EXPECT_EQ(model::live_skbs(), 0);
}

// ---- Results and counters through the client hook ------------------------------------------

// The hook counts a frame as sent when its encapsulation handed it on,
// however it went; refused frames count as software-path frames only.
TEST_F(encap, client_hook_counts_what_was_handed_on)
{
	tunnel(10, KEL_ENCAP_SOFTGRE, 5);
	struct row {
		const char *what;
		bytes frame;
		bool counted;
	} const rows[] = {
		{"fits", client_frame(1000), true},
		{"inner fragments", ipv4_frame(1500, {}), true},
		{"outer fragmentation", pkt::eth({.type = pkt::ETH_IPV6}, pkt::pattern(1600)), true},
		{"refused with a reply", client_frame(1500), false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		u64 pkts = 0, bytes_ = 0, tx_pkts = 0, tx_bytes = 0;
		kel_sum_stats(&pkts, &bytes_, &tx_pkts, &tx_bytes);
		send(10, r.frame);
		u64 pkts2 = 0, bytes2 = 0, tx_pkts2 = 0, tx_bytes2 = 0;
		kel_sum_stats(&pkts2, &bytes2, &tx_pkts2, &tx_bytes2);
		EXPECT_EQ(tx_pkts2 - tx_pkts, r.counted ? 1u : 0u);
		EXPECT_EQ(tx_bytes2 - tx_bytes, r.counted ? r.frame.size() - 14 : 0u);
		EXPECT_EQ(sent().empty(), !r.counted);
	}
	EXPECT_EQ(model::live_skbs(), 0);
}

// ---- Concurrency ------------------------------------------------------------------------------

// Three CPUs send frames of every fate (whole, inner fragments, refused with
// a reply, outer fragmentation) while the agent replaces the tunnel by each
// family in turn and the routes are invalidated. Every frame ends once,
// whatever it met; what was counted as sent went out; the replies of all
// CPUs stay within the one limiter's allowance (the clock stands still).
TEST_F(encap, cpus_send_while_the_tunnel_changes_family)
{
	tunnel(0, KEL_ENCAP_VXLAN, 100);
	send(0, client_frame(100)); // the router's address is known from here on
	sent();
	u64 unused, tx_before;
	kel_sum_stats(&unused, &unused, &tx_before, &unused);
	model::set_capture(up, false);
	model::set_capture(wlan0, false);
	const bytes frames[] = {
		client_frame(300),
		ipv4_frame(1500, {}),
		client_frame(1500),
		pkt::eth({.dst = host_mac(9), .src = host_mac(1), .type = pkt::ETH_IPV6}, pkt::pattern(1600)),
	};
	std::atomic<bool> stop{false};
	std::atomic<long> stolen{0}, other{0};
	std::vector<std::thread> cpus;
	for (int cpu = 1; cpu <= 3; cpu++)
		cpus.emplace_back([&, cpu] {
			model::set_cpu(cpu);
			for (unsigned int i = 0; !stop; i++)
				(model::netdev_rx(wlan0, frames[(i + cpu) % 4]) == model::rx_result::stolen ? stolen : other)++;
		});
	const u8 families[] = {KEL_ENCAP_SOFTGRE, KEL_ENCAP_GENEVE, KEL_ENCAP_VXLAN};
	for (int round = 0; round < 60; round++) {
		const u8 f = families[round % 3];
		tunnel(0, f, f == KEL_ENCAP_SOFTGRE ? u32(round) : 100);
		if (round % 4 == 0)
			kel_tunnel_invalidate_routes();
		for (const long at = stolen; stolen < at + 40;)
			std::this_thread::yield();
	}
	stop = true;
	for (std::thread &t : cpus)
		t.join();

	u64 pkts, bytes_, tx_pkts, tx_bytes;
	kel_sum_stats(&pkts, &bytes_, &tx_pkts, &tx_bytes);
	tx_pkts -= tx_before;
	EXPECT_EQ(other, 0) << "the tunnel is there all along";
	u64 sw = 0;
	for (int cpu = plat_cpu_next_possible(-1); cpu >= 0; cpu = plat_cpu_next_possible(cpu))
		sw += static_cast<const kel_pcpu_stats *>(plat_per_cpu_ptr(kel_ctx.stats, cpu))->tunnel_sw_pkts;
	EXPECT_EQ(sw - 1, u64(stolen.load())) << "every frame took the software path";
	EXPECT_GT(tx_pkts, 0u);
	EXPECT_LT(tx_pkts, sw) << "the refused ones are not counted";
	EXPECT_GE(model::tx_count(up), tx_pkts) << "each frame counted as sent put a packet out";
	EXPECT_LE(model::tx_count(wlan0), 32u) << "one limiter for all CPUs";
	EXPECT_GT(model::tx_count(wlan0), 0u);
	EXPECT_EQ(model::live_skbs(), 0);
}

} // namespace
