// SPDX-License-Identifier: GPL-2.0
// Client frames through the tunnels, from the client hook to the outer
// packets the uplink transmits: SoftGRE, VXLAN and GENEVE headers byte by
// byte, the fits/oversized decision, inner fragments, outer fragmentation
// by the IP layer, ICMP fragmentation-needed replies and their limiter,
// segmentation of GSO frames, the UDP source port, and the result every
// path gives and the counters it moves.
#include <algorithm>
#include <optional>
#include <string>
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
};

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
			out.push_back(std::move(o));
		}
		model::clear_captures(up);
		return out;
	}

	// A client's UDP/IPv4 frame of `len` bytes from its destination MAC on.
	static bytes client_frame(std::size_t len, bool df = true, std::uint16_t id = 0x1234)
	{
		return pkt::udp_frame({.dst = host_mac(9), .src = host_mac(1)}, {.src = A, .dst = B, .id = id, .df = df},
				      len - pkt::ETH_HEADER_LEN - 28);
	}

	net_device *up = nullptr, *wlan0 = nullptr, *wlan10 = nullptr;
};

// ---- Frames that fit -------------------------------------------------------------

TEST_F(encap, keyed_softgre_frame_of_exactly_the_mtu_goes_whole_with_df)
{
	tunnel(0, KEL_ENCAP_SOFTGRE, 0x01020304);
	const bytes frame = client_frame(1472);
	send(0, frame);
	const std::vector<outer> out = sent();
	ASSERT_EQ(out.size(), 1u);
	const pkt::ipv4_view &ip = out[0].ip;
	EXPECT_EQ(ip.total_length, 1500);
	EXPECT_TRUE(ip.df);
	EXPECT_FALSE(ip.mf);
	EXPECT_EQ(ip.ttl, 64);
	EXPECT_EQ(ip.proto, pkt::PROTO_GRE);
	EXPECT_TRUE(ip.checksum_ok);
	EXPECT_EQ(ip.src, LOCAL);
	EXPECT_EQ(ip.dst, G);
	const bytes gre(ip.payload.begin(), ip.payload.begin() + 8);
	EXPECT_EQ(gre, (bytes{0x20, 0x00, 0x65, 0x58, 0x01, 0x02, 0x03, 0x04}));
	EXPECT_EQ(bytes(ip.payload.begin() + 8, ip.payload.end()), frame);
}

TEST_F(encap, vxlan_and_geneve_headers_and_udp)
{
	struct row {
		u8 encap;
		std::uint16_t port;
		bytes header;
	} const rows[] = {
		{KEL_ENCAP_VXLAN, 4789, {0x08, 0, 0, 0, 0, 0, 100, 0}},
		{KEL_ENCAP_GENEVE, 6081, {0, 0, 0x65, 0x58, 0, 0, 100, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.port);
		tunnel(0, r.encap, 100);
		const bytes frame = client_frame(1464);
		send(0, frame);
		const std::vector<outer> out = sent();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].ip.total_length, 1500);
		EXPECT_TRUE(out[0].ip.df);
		EXPECT_EQ(out[0].ip.proto, pkt::PROTO_UDP);
		auto udp = pkt::parse_udp(out[0].ip.payload);
		ASSERT_TRUE(udp);
		EXPECT_EQ(udp->dport, r.port);
		EXPECT_EQ(udp->length, frame.size() + 16);
		EXPECT_EQ(udp->checksum, 0);
		EXPECT_GE(udp->sport, 49152);
		EXPECT_EQ(bytes(udp->payload.begin(), udp->payload.begin() + 8), r.header);
		EXPECT_EQ(bytes(udp->payload.begin() + 8, udp->payload.end()), frame);
		ASSERT_EQ(kel_tunnel_del(0), 0);
	}
}

} // namespace
