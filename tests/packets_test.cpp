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

// These are the two addresses in the textbook header checked below (c0 a8 00 01 and c0 a8 00 c7),
// so changing either one breaks its literal checksum b8 61.
const std::uint32_t A = kel::ipv4(192, 168, 0, 1);
const std::uint32_t B = kel::ipv4(192, 168, 0, 199);

TEST(Packets, Ipv4HeaderMatchesAPublishedChecksum)
{
	// The common textbook header: 45 00 00 73 00 00 40 00 40 11 b8 61
	// c0 a8 00 01 c0 a8 00 c7.
	const bytes h = pkt::ipv4({.src = A, .dst = B, .proto = pkt::PROTO_UDP, .df = true},
				  pkt::pattern(0x73 - 20));
	// The 0x73 - 20 = 95 payload bytes make the total length 115 = 0x73. The id of 0 and the TTL
	// of 0x40 are not set above, so this also pins the builder's defaults.
	const bytes want = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
			    0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
	EXPECT_EQ(bytes(h.begin(), h.begin() + 20), want);
}

TEST(Packets, Ipv4FieldsRoundTrip)
{
	// ihl and options are what the parser must report, not what the builder is given: three option
	// bytes are padded to four, so the IHL is (20 + 4) / 4 = 6. Forty bytes is the most a header
	// can carry, since (20 + 40) / 4 = 15 fills the 4-bit field.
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
		// No row sets a total length, so the builder has to derive it from the options and payload
		// it really wrote.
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
	// IHL 15 claims a 60-byte header, but only 20 + 10 = 30 bytes exist, so the parser must refuse
	// before it reads options.
	auto beyond = pkt::parse_ipv4(pkt::ipv4({.src = A, .dst = B, .ihl = 15}, pkt::pattern(10)));
	EXPECT_FALSE(beyond) << "IHL past the bytes";
	// A total length of 100 over 30 real bytes is still parsed: the result is flagged and its
	// payload stops at the 10 bytes present.
	auto longer = pkt::parse_ipv4(pkt::ipv4({.src = A, .dst = B, .total_length = 100}, pkt::pattern(10)));
	ASSERT_TRUE(longer);
	EXPECT_TRUE(longer->truncated);
	EXPECT_EQ(longer->payload.size(), 10u);
	auto padded = pkt::parse_ipv4(pkt::ipv4({.src = A, .dst = B, .total_length = 25}, pkt::pattern(10)));
	ASSERT_TRUE(padded);
	EXPECT_EQ(padded->payload.size(), 5u) << "bytes after the total length are padding";
	// A wrong checksum is reported in the result and does not fail the parse, so a caller has to
	// look at checksum_ok itself.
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
	// Both segments have an odd length (8 + 33 and 20 + 7), so the padding of the last byte into a
	// 16-bit word is covered too. The bit flip changes the row in place, so it must come after the
	// checks on the intact segment.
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
	// ICMP has no pseudo-header, so no addresses are needed. Type 3, code 4 is "fragmentation
	// needed", with the next-hop MTU in the low half of rest.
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
	// The tag sits between the addresses and the real type: 81 00, then the TCI 0x2014 (priority
	// 1, VLAN 20), then 08 00.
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
	// One byte short of the 14-byte header.
	EXPECT_FALSE(pkt::parse_eth(pkt::pattern(13)));
}

class RxFrames : public model_test {};

TEST_F(RxFrames, ReceivedFrameIsInTheReceiveState)
{
	net_device *dev = model::netdev_create("wlan0");
	// The frame carries its tag in the bytes, but the skb must have it in its metadata instead, as
	// after the kernel's receive path. That is why 14 + 4 = 18 bytes are missing from the data
	// below, while the MAC header lies only 14 bytes before it.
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
	// The skb still points to the device, so it goes first.
	plat_kfree_skb(skb);
	model::netdev_destroy(dev);
}

} // namespace
