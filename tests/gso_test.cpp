// SPDX-License-Identifier: GPL-2.0
// Software segmentation of the model's frames, checked on the wire with the
// packet parsers: what the encapsulation paths will hand on for each segment.
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "lib/byteorder.h"
#include "packets.h"

namespace {

using pkt::bytes;

// Builds one oversized TCP or UDP frame from CLIENT to SERVER, has plat_skb_gso_segment split it,
// and parses the results to check headers, checksums and payload. The builders in the Gso fixture
// either seed a partial checksum with pseudo_seed or set another checksum state, then leave data
// at the Ethernet header, where segmentation expects it. Segmenting does not consume its input, so
// the tests release both the frame and the segments. A null result covers a frame with nothing to
// split, one that is not supported, and a failed allocation.
const std::uint32_t CLIENT = kel::ipv4(10, 0, 0, 2);
const std::uint32_t SERVER = kel::ipv4(10, 0, 0, 1);
// A payload of 3000 bytes splits into 1400, 1400 and 200, while one of exactly MSS bytes is not
// split.
constexpr unsigned int MSS = 1400;
constexpr std::uint8_t TCP_FLAG_CWR = 0x80;

std::uint16_t net16(std::uint16_t host) { return kel::cpu_to_be16(host); }

// The TCP or UDP pseudo-header sum, folded but not complemented: the seed
// the stack leaves in a CHECKSUM_PARTIAL segment's checksum field.
std::uint16_t pseudo_seed(std::size_t l4len, std::uint8_t proto = pkt::PROTO_TCP)
{
	bytes ph;
	// The addresses are already in network byte order, so their bytes in memory enter the sum
	// unchanged.
	for (std::uint32_t a : {CLIENT, SERVER}) {
		const auto *p = reinterpret_cast<const std::uint8_t *>(&a);
		ph.insert(ph.end(), p, p + 4);
	}
	// The length goes in high byte first: a TCP segment of 3020 bytes gives 0x0b, 0xcc.
	ph.insert(ph.end(), {0, proto, static_cast<std::uint8_t>(l4len >> 8),
			     static_cast<std::uint8_t>(l4len)});
	// inet_checksum returns the complement, so inverting it again gives the plain sum; the cast
	// drops the upper bits set by integer promotion.
	return static_cast<std::uint16_t>(~pkt::inet_checksum(ph));
}

class Gso : public model_test {
protected:
	void SetUp() override
	{
		model_test::SetUp();
		dev = model::netdev_create("wlan0");
	}
	void TearDown() override
	{
		model::netdev_destroy(dev);
		model_test::TearDown();
	}

	// A GSO frame of `payload` bytes as a client's stack or GRO hands it up,
	// then with its Ethernet header pushed back as the logic segments it.
	sk_buff *gso_frame(std::size_t payload, int ip_summed, const pkt::ipv4_hdr &ip = {})
	{
		// The caller's id and df survive, while addresses and protocol are forced because the seed
		// and the later checks assume them.
		pkt::ipv4_hdr h = ip;
		h.src = CLIENT;
		h.dst = SERVER;
		h.proto = pkt::PROTO_TCP;
		// FIN and PSH belong on the last segment only, CWR on the first only and ACK on all, so
		// setting them together exposes a wrong distribution.
		const std::uint8_t flags = pkt::TCP_FLAG_ACK | pkt::TCP_FLAG_PSH | pkt::TCP_FLAG_FIN | TCP_FLAG_CWR;
		bytes tcp = pkt::tcp({.seq = 1000, .flags = flags}, pkt::pattern(payload), CLIENT, SERVER);
		if (ip_summed == PLAT_CHECKSUM_PARTIAL) {
			// The seed holds the length of the whole frame's TCP part, 3020 for a payload of 3000,
			// so segmentation has to account for each segment's own length.
			const std::uint16_t seed = pseudo_seed(tcp.size());
			tcp[16] = static_cast<std::uint8_t>(seed >> 8);
			tcp[17] = static_cast<std::uint8_t>(seed);
		}
		const bytes frame = pkt::eth({}, pkt::ipv4(h, tcp));
		// Half of the payload is paged, so segments must be gathered from linear and paged data
		// alike; the headroom leaves space for the Ethernet header.
		sk_buff *skb = pkt::rx_skb(frame, dev, {.headroom = 64, .paged = static_cast<unsigned>(payload) / 2});
		plat_vlan_hwaccel_put_tag(skb, net16(pkt::ETH_8021Q), 7);
		model::skb_set_gso(skb, MSS, PLAT_SKB_GSO_TCPV4, 0);
		// The checksum start of 20 skips just the IP header, so it is set while data still points
		// there, before the Ethernet header is pushed.
		if (ip_summed == PLAT_CHECKSUM_PARTIAL)
			model::skb_set_csum_partial(skb, 20, 16);
		else
			plat_skb_set_ip_summed(skb, ip_summed);
		plat_skb_push(skb, pkt::ETH_HEADER_LEN);
		plat_skb_reset_mac_header(skb);
		return skb;
	}

	// A UDP GSO frame (SKB_GSO_UDP_L4) of `payload` bytes as UDP GRO
	// forwards it: the pseudo-header seed in place, the checksum partial
	// from the UDP header, unless `ip_summed` says otherwise.
	sk_buff *udp_gso_frame(std::size_t payload, int ip_summed = PLAT_CHECKSUM_PARTIAL)
	{
		bytes udp = pkt::udp(5000, 4789, pkt::pattern(payload));
		const std::uint16_t seed = pseudo_seed(udp.size(), pkt::PROTO_UDP);
		udp[6] = static_cast<std::uint8_t>(seed >> 8);
		udp[7] = static_cast<std::uint8_t>(seed);
		const bytes frame = pkt::eth({}, pkt::ipv4({.src = CLIENT, .dst = SERVER, .id = 0x200}, udp));
		sk_buff *skb = pkt::rx_skb(frame, dev, {.headroom = 64, .paged = static_cast<unsigned>(payload) / 2});
		model::skb_set_gso(skb, MSS, PLAT_SKB_GSO_UDP_L4, 0);
		if (ip_summed == PLAT_CHECKSUM_PARTIAL)
			model::skb_set_csum_partial(skb, 20, 6);
		else
			plat_skb_set_ip_summed(skb, ip_summed);
		plat_skb_push(skb, pkt::ETH_HEADER_LEN);
		plat_skb_reset_mac_header(skb);
		return skb;
	}

	net_device *dev = nullptr;
};

TEST_F(Gso, TcpFrameBecomesCompleteSegments)
{
	for (int summed : {PLAT_CHECKSUM_PARTIAL, PLAT_CHECKSUM_UNNECESSARY}) {
		SCOPED_TRACE(summed == PLAT_CHECKSUM_PARTIAL ? "partial, the stack's seed" : "unnecessary, from GRO");
		sk_buff *skb = gso_frame(3000, summed, {.id = 0x100, .df = true});
		const bytes before = model::skb_snapshot(skb).bytes;
		sk_buff *segs = plat_skb_gso_segment(skb);
		ASSERT_NE(segs, nullptr);
		const std::size_t sizes[] = {1400, 1400, 200};
		const bytes payload = pkt::pattern(3000);
		unsigned int k = 0;
		for (sk_buff *s = segs; s; k++) {
			SCOPED_TRACE(k);
			// The link is read before plat_skb_mark_not_on_list clears it.
			sk_buff *next = plat_skb_next(s);
			plat_skb_mark_not_on_list(s);
			ASSERT_LT(k, 3u);
			const model::frame f = model::skb_snapshot(s);
			EXPECT_EQ(f.mac, 0);
			EXPECT_EQ(f.network, 14);
			EXPECT_EQ(f.transport, 34);
			EXPECT_EQ(f.gso_size, 0u);
			EXPECT_EQ(f.ip_summed, PLAT_CHECKSUM_NONE);
			EXPECT_EQ(f.vlan_tci, 7) << "metadata is copied";
			EXPECT_EQ(f.dev, dev);
			EXPECT_EQ(f.headlen, f.bytes.size()) << "linear";
			auto ip = pkt::parse_ipv4(pkt::parse_eth(f.bytes)->payload);
			ASSERT_TRUE(ip);
			EXPECT_EQ(ip->total_length, 20 + 20 + sizes[k]);
			EXPECT_EQ(ip->id, 0x100 + k);
			EXPECT_TRUE(ip->df);
			EXPECT_TRUE(ip->checksum_ok);
			EXPECT_TRUE(pkt::l4_checksum_ok(CLIENT, SERVER, pkt::PROTO_TCP, ip->payload));
			auto tcp = pkt::parse_tcp(ip->payload);
			ASSERT_TRUE(tcp);
			// Sequence numbers advance by the payload already carried: 1000, 2400, 3800.
			EXPECT_EQ(tcp->seq, 1000 + k * MSS);
			const bool last = k == 2;
			EXPECT_EQ(tcp->flags & (pkt::TCP_FLAG_FIN | pkt::TCP_FLAG_PSH),
				  last ? pkt::TCP_FLAG_FIN | pkt::TCP_FLAG_PSH : 0);
			EXPECT_EQ(bool(tcp->flags & TCP_FLAG_CWR), k == 0);
			EXPECT_TRUE(tcp->flags & pkt::TCP_FLAG_ACK);
			EXPECT_EQ(bytes(tcp->payload.begin(), tcp->payload.end()),
				  bytes(payload.begin() + k * MSS, payload.begin() + k * MSS + sizes[k]));
			plat_kfree_skb(s);
			s = next;
		}
		EXPECT_EQ(k, 3u);
		const model::frame orig = model::skb_snapshot(skb);
		EXPECT_EQ(orig.bytes.size(), before.size()) << "the frame itself stays whole";
		EXPECT_EQ(orig.gso_size, MSS);
		plat_consume_skb(skb);
	}
}

TEST_F(Gso, NothingToSplitOrNoMemoryYieldsNoSegments)
{
	struct row {
		const char *what;
		std::size_t payload;
		pkt::ipv4_hdr ip;
		unsigned int gso_type;
		int alloc_fails_after; // -1: no failure
	} const rows[] = {
		{"payload of one MSS", MSS, {}, PLAT_SKB_GSO_TCPV4, -1},
		{"not marked as TCPv4", 3000, {}, PLAT_SKB_GSO_TCPV6, -1},
		{"fixed identifications without DF", 3000, {}, PLAT_SKB_GSO_TCPV4 | (1u << 3), -1},
		{"no memory for the second segment", 3000, {}, PLAT_SKB_GSO_TCPV4, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		sk_buff *skb = gso_frame(r.payload, PLAT_CHECKSUM_PARTIAL, r.ip);
		model::skb_set_gso(skb, MSS, r.gso_type, 0);
		// Armed only after the frame is built, so the count applies to segmentation: with 1, the
		// first segment is allocated and the second fails.
		if (r.alloc_fails_after >= 0)
			model::fail_next("alloc_skb", -ENOMEM, r.alloc_fails_after);
		EXPECT_EQ(plat_skb_gso_segment(skb), nullptr);
		// The one live skb is the input frame; a first segment made before the failure must have
		// been freed.
		EXPECT_EQ(model::live_skbs(), 1) << "no segment is left behind";
		plat_kfree_skb(skb);
	}
}

// UDP segmentation offload: datagrams of MSS payload bytes, each with its
// own UDP length and a complete checksum, identifications counting up.
TEST_F(Gso, UdpFrameBecomesDatagramsOfTheSegmentSize)
{
	sk_buff *skb = udp_gso_frame(3000);
	std::vector<sk_buff *> segs;
	for (sk_buff *s = plat_skb_gso_segment(skb), *next; s; s = next) {
		next = plat_skb_next(s);
		plat_skb_mark_not_on_list(s);
		segs.push_back(s);
	}
	// Releasing the frame before the segments are read shows that they do not depend on it.
	plat_consume_skb(skb);
	const std::size_t sizes[] = {1400, 1400, 200};
	ASSERT_EQ(segs.size(), 3u);
	const bytes payload = pkt::pattern(3000);
	for (std::size_t k = 0; k < segs.size(); k++) {
		SCOPED_TRACE(k);
		const model::frame f = model::skb_snapshot(segs[k]);
		// The snapshot is enough from here on, and freeing now keeps a failed assertion from
		// leaking this segment.
		plat_kfree_skb(segs[k]);
		EXPECT_EQ(f.ip_summed, PLAT_CHECKSUM_NONE);
		EXPECT_EQ(f.network, 14);
		auto ip = pkt::parse_ipv4(pkt::parse_eth(f.bytes)->payload);
		ASSERT_TRUE(ip);
		EXPECT_EQ(ip->total_length, 20 + 8 + sizes[k]);
		EXPECT_EQ(ip->id, 0x200 + k);
		EXPECT_FALSE(ip->mf) << "datagrams, not fragments";
		EXPECT_TRUE(ip->checksum_ok);
		auto udp = pkt::parse_udp(ip->payload);
		ASSERT_TRUE(udp);
		EXPECT_EQ(udp->length, 8 + sizes[k]);
		// Over IPv4 a zero UDP checksum means that none was computed, so it is ruled out
		// separately.
		EXPECT_NE(udp->checksum, 0);
		EXPECT_TRUE(pkt::l4_checksum_ok(CLIENT, SERVER, pkt::PROTO_UDP, ip->payload));
		EXPECT_EQ(bytes(udp->payload.begin(), udp->payload.end()),
			  bytes(payload.begin() + long(k * MSS), payload.begin() + long(k * MSS + sizes[k])));
	}

	// Nothing to split, or no seed where the checksum starts: no segments.
	for (sk_buff *bad : {udp_gso_frame(MSS), udp_gso_frame(3000, PLAT_CHECKSUM_UNNECESSARY)}) {
		EXPECT_EQ(plat_skb_gso_segment(bad), nullptr);
		plat_kfree_skb(bad);
	}
}

} // namespace
