// SPDX-License-Identifier: GPL-2.0
// The test frame builders and parsers: every later wire check stands on them,
// so they are checked against published values and against each other.
#include <tuple>

#include <gtest/gtest.h>

#include "fixture.h"
#include "lib/byteorder.h"
#include "packets.h"

namespace {

using pkt::bytes;

const std::uint32_t A = kel::ipv4(192, 168, 0, 1);
const std::uint32_t B = kel::ipv4(192, 168, 0, 199);

TEST(Packets, Ipv4HeaderMatchesAPublishedChecksum)
{
	// The common textbook header: 45 00 00 73 00 00 40 00 40 11 b8 61
	// c0 a8 00 01 c0 a8 00 c7.
	const bytes h = pkt::ipv4({.src = A, .dst = B, .proto = pkt::PROTO_UDP, .df = true},
				  pkt::pattern(0x73 - 20));
	const bytes want = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
			    0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	EXPECT_EQ(bytes(h.begin(), h.begin() + 20), want);
}

TEST(Packets, Ipv4FieldsRoundTrip)
{
	struct row {
		const char *what;
		pkt::ipv4_hdr h;
		std::uint8_t ihl;
		std::size_t options;
	} const rows[] = {
		{"plain", {.src = A, .dst = B, .id = 7}, 5, 0},
		{"DF", {.src = A, .dst = B, .df = true}, 5, 0},
		{"middle fragment", {.src = A, .dst = B, .mf = true, .frag_offset = 172}, 5, 0},
		{"last fragment", {.src = A, .dst = B, .frag_offset = 0x1fff}, 5, 0},
		{"options padded to 4", {.src = A, .dst = B, .options = {0x94, 0x04, 0x00}}, 6, 4},
		{"40 bytes of options", {.src = A, .dst = B, .options = pkt::pattern(40)}, 15, 40},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const bytes p = pkt::ipv4(r.h, pkt::pattern(30));
		auto v = pkt::parse_ipv4(p);
		ASSERT_TRUE(v);
		EXPECT_EQ(v->ihl, r.ihl);
		EXPECT_EQ(v->options.size(), r.options);
		EXPECT_EQ(v->total_length, p.size());
		EXPECT_EQ(v->id, r.h.id);
		EXPECT_EQ(v->df, r.h.df);
		EXPECT_EQ(v->mf, r.h.mf);
		EXPECT_EQ(v->frag_offset, r.h.frag_offset);
		EXPECT_EQ(v->src, A);
		EXPECT_EQ(v->dst, B);
		EXPECT_TRUE(v->checksum_ok);
		EXPECT_EQ(bytes(v->payload.begin(), v->payload.end()), pkt::pattern(30));
	}
}

TEST(Packets, MalformedIpv4IsBuiltAsAskedAndParsedCautiously)
{
	auto bad_ihl = pkt::parse_ipv4(pkt::ipv4({.src = A, .dst = B, .ihl = 4}, {}));
	EXPECT_FALSE(bad_ihl) << "IHL below 5";
	auto beyond = pkt::parse_ipv4(pkt::ipv4({.src = A, .dst = B, .ihl = 15}, pkt::pattern(10)));
	EXPECT_FALSE(beyond) << "IHL past the bytes";
	auto longer = pkt::parse_ipv4(pkt::ipv4({.src = A, .dst = B, .total_length = 100}, pkt::pattern(10)));
	ASSERT_TRUE(longer);
	EXPECT_TRUE(longer->truncated);
	EXPECT_EQ(longer->payload.size(), 10u);
	auto padded = pkt::parse_ipv4(pkt::ipv4({.src = A, .dst = B, .total_length = 25}, pkt::pattern(10)));
	ASSERT_TRUE(padded);
	EXPECT_EQ(padded->payload.size(), 5u) << "bytes after the total length are padding";
	auto wrong = pkt::parse_ipv4(pkt::ipv4({.src = A, .dst = B, .bad_checksum = true}, {}));
	ASSERT_TRUE(wrong);
	EXPECT_FALSE(wrong->checksum_ok);
}

TEST(Packets, TransportChecksumsVerifyAndCatchACorruptByte)
{
	struct row {
		const char *what;
		std::uint8_t proto;
		bytes segment;
	} rows[] = {
		{"udp", pkt::PROTO_UDP, pkt::udp(5000, 53, pkt::pattern(33), A, B)},
		{"tcp", pkt::PROTO_TCP, pkt::tcp({.seq = 1000, .flags = pkt::TCP_FLAG_SYN}, pkt::pattern(7), A, B)},
	};
	for (row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_TRUE(pkt::l4_checksum_ok(A, B, r.proto, r.segment));
		EXPECT_FALSE(pkt::l4_checksum_ok(A, kel::ipv4(10, 0, 0, 1), r.proto, r.segment))
			<< "the pseudo-header counts";
		r.segment.back() ^= 1;
		EXPECT_FALSE(pkt::l4_checksum_ok(A, B, r.proto, r.segment));
	}
	auto u = pkt::parse_udp(pkt::udp(5000, 53, pkt::pattern(3)));
	ASSERT_TRUE(u);
	EXPECT_EQ(u->checksum, 0) << "no addresses: no checksum";
	EXPECT_EQ(u->length, 11);
	auto t = pkt::parse_tcp(pkt::tcp({.sport = 1, .dport = 2, .seq = 3, .ack = 4, .flags = 0x12}, {}, A, B));
	ASSERT_TRUE(t);
	EXPECT_EQ(std::tie(t->sport, t->dport, t->seq, t->ack, t->flags),
		  std::make_tuple(std::uint16_t{1}, std::uint16_t{2}, 3u, 4u, std::uint8_t{0x12}));
	auto i = pkt::parse_icmp(pkt::icmp(3, 4, 1454, pkt::pattern(28)));
	ASSERT_TRUE(i);
	EXPECT_EQ(std::tie(i->type, i->code, i->rest), std::make_tuple(std::uint8_t{3}, std::uint8_t{4}, 1454u));
	EXPECT_TRUE(i->checksum_ok);
}

TEST(Packets, EthernetWithAndWithoutTag)
{
	const bytes plain = pkt::eth({.type = pkt::ETH_ARP}, pkt::pattern(4));
	const bytes tagged = pkt::eth({.type = pkt::ETH_IPV4, .tci = 0x2014}, pkt::pattern(4));
	ASSERT_EQ(plain.size(), 18u);
	ASSERT_EQ(tagged.size(), 22u);
	EXPECT_EQ(bytes(tagged.begin() + 12, tagged.begin() + 18), (bytes{0x81, 0x00, 0x20, 0x14, 0x08, 0x00}));
	auto p = pkt::parse_eth(plain), t = pkt::parse_eth(tagged);
	ASSERT_TRUE(p && t);
	EXPECT_FALSE(p->tci);
	EXPECT_EQ(p->type, pkt::ETH_ARP);
	EXPECT_EQ(t->tci, 0x2014);
	EXPECT_EQ(t->type, pkt::ETH_IPV4);
	EXPECT_EQ(t->src, pkt::host_mac(1));
	EXPECT_EQ(t->dst, pkt::host_mac(2));
	EXPECT_EQ(t->payload.size(), 4u);
	EXPECT_FALSE(pkt::parse_eth(pkt::pattern(13)));
}

TEST(Packets, GreOptionalWordsFollowTheirBits)
{
	const bytes inner = pkt::pattern(6);
	struct row {
		const char *what;
		pkt::gre_hdr h;
		bytes head; // up to the payload, the checksum word zeroed
	} const rows[] = {
		{"plain", {}, {0x00, 0x00, 0x65, 0x58}},
		{"key", {.key = 0x1e}, {0x20, 0x00, 0x65, 0x58, 0, 0, 0, 0x1e}},
		{"sequence", {.seq = 9}, {0x10, 0x00, 0x65, 0x58, 0, 0, 0, 9}},
		{"checksum, key, sequence",
		 {.csum = true, .key = 0x01020304, .seq = 5},
		 {0xb0, 0x00, 0x65, 0x58, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 5}},
		{"IPv4 inside, version bits", {.proto = pkt::ETH_IPV4, .flags = 0x0001},
		 {0x00, 0x01, 0x08, 0x00}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		bytes g = pkt::gre(r.h, inner);
		auto v = pkt::parse_gre(g);
		ASSERT_TRUE(v);
		EXPECT_TRUE(v->checksum_ok);
		if (r.h.csum)
			g[4] = g[5] = 0;
		EXPECT_EQ(bytes(g.begin(), g.end() - 6), r.head);
		EXPECT_EQ(v->key, r.h.key);
		EXPECT_EQ(v->seq, r.h.seq);
		EXPECT_EQ(v->proto, r.h.proto);
		EXPECT_EQ(bytes(v->payload.begin(), v->payload.end()), inner);
	}
	bytes bad = pkt::gre({.csum = true}, inner);
	bad.back() ^= 1;
	EXPECT_FALSE(pkt::parse_gre(bad)->checksum_ok);
	EXPECT_FALSE(pkt::parse_gre(bytes{0x20, 0, 0x65, 0x58, 0, 0})) << "key word cut off";
}

TEST(Packets, VxlanAndGeneveHeaders)
{
	const bytes inner = pkt::pattern(14);
	const bytes vx = pkt::vxlan(0x123456, inner);
	EXPECT_EQ(bytes(vx.begin(), vx.begin() + 8), (bytes{0x08, 0, 0, 0, 0x12, 0x34, 0x56, 0}));
	auto v = pkt::parse_vxlan(vx);
	ASSERT_TRUE(v);
	EXPECT_EQ(v->vni, 0x123456u);
	EXPECT_EQ(v->payload.size(), inner.size());
	EXPECT_EQ(pkt::parse_vxlan(pkt::vxlan(7, inner, 0, 0xaa))->reserved, 0xaa);

	const bytes gn = pkt::geneve({.vni = 0xabcdef, .oam = true, .options = pkt::pattern(8)}, inner);
	EXPECT_EQ(bytes(gn.begin(), gn.begin() + 8), (bytes{0x02, 0x80, 0x65, 0x58, 0xab, 0xcd, 0xef, 0}));
	auto g = pkt::parse_geneve(gn);
	ASSERT_TRUE(g);
	EXPECT_EQ(g->vni, 0xabcdefu);
	EXPECT_TRUE(g->oam);
	EXPECT_FALSE(g->critical);
	EXPECT_EQ(g->options.size(), 8u);
	EXPECT_EQ(bytes(g->payload.begin(), g->payload.end()), inner);
	EXPECT_EQ(pkt::parse_geneve(pkt::geneve({.version = 1}, inner))->version, 1);
	EXPECT_FALSE(pkt::parse_geneve(bytes{0x02, 0, 0x65, 0x58, 0, 0, 1, 0, 1, 2})) << "options cut off";
}

TEST(Packets, FragmentsCoverTheDatagram)
{
	const bytes d = pkt::ipv4({.src = A, .dst = B, .proto = pkt::PROTO_UDP, .id = 77, .df = false},
				  pkt::pattern(1000));
	const std::vector<bytes> f = pkt::fragment(d, 404); // 400 per fragment
	ASSERT_EQ(f.size(), 3u);
	bytes payload;
	const std::uint16_t offsets[] = {0, 50, 100};
	for (std::size_t i = 0; i < f.size(); i++) {
		auto v = pkt::parse_ipv4(f[i]);
		ASSERT_TRUE(v);
		EXPECT_TRUE(v->checksum_ok);
		EXPECT_EQ(v->id, 77);
		EXPECT_EQ(v->frag_offset, offsets[i]);
		EXPECT_EQ(v->mf, i < 2);
		EXPECT_EQ(v->total_length, f[i].size());
		payload.insert(payload.end(), v->payload.begin(), v->payload.end());
	}
	EXPECT_EQ(payload, pkt::pattern(1000));
	// A middle fragment cut again keeps MF on its last piece and its offset.
	const std::vector<bytes> g = pkt::fragment(f[1], 200);
	ASSERT_EQ(g.size(), 2u);
	EXPECT_EQ(pkt::parse_ipv4(g[0])->frag_offset, 50);
	EXPECT_EQ(pkt::parse_ipv4(g[1])->frag_offset, 75);
	EXPECT_TRUE(pkt::parse_ipv4(g[1])->mf);
}

class RxFrames : public model_test {};

TEST_F(RxFrames, ReceivedFrameIsInTheReceiveState)
{
	net_device *dev = model::netdev_create("wlan0");
	const bytes frame = pkt::udp_frame({.tci = 30}, {.src = A, .dst = B}, 100);
	sk_buff *skb = pkt::rx_skb(frame, dev);
	const model::frame f = model::skb_snapshot(skb);
	EXPECT_EQ(f.dev, dev);
	EXPECT_TRUE(f.vlan_present);
	EXPECT_EQ(f.vlan_tci, 30);
	EXPECT_EQ(f.vlan_proto, pkt::ETH_8021Q);
	EXPECT_EQ(f.protocol, pkt::ETH_IPV4);
	EXPECT_EQ(f.mac, -14);
	EXPECT_EQ(f.bytes, bytes(frame.begin() + 18, frame.end())) << "data after the untagged header";
	EXPECT_EQ(plat_skb_len(skb), frame.size() - 18);
	plat_kfree_skb(skb);
	model::netdev_destroy(dev);
}

} // namespace
