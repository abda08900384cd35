// SPDX-License-Identifier: GPL-2.0
// The uplink: its ingress hook, decapsulation of SoftGRE, VXLAN and GENEVE
// with outer reassembly, the VLAN path, and the hook's registration with the
// anchor MAC.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "split.h"
#include "lib/byteorder.h"
#include "lib/checksum.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "packets.h"

namespace {

using kel::ipv4;
using pkt::bytes;

// G is the gateway of the three encapsulating tunnels that SetUp creates. G2 belongs to no tunnel
// there, so a frame from it must miss the lookup; the threaded test later makes it a gateway in
// turn with G.
const be32 G = ipv4(192, 0, 2, 1);
const be32 G2 = ipv4(192, 0, 2, 2);
const be32 AP = ipv4(192, 0, 2, 100);
const be32 CLIENT_IP = ipv4(10, 10, 0, 5);
const be32 SERVER_IP = ipv4(10, 10, 0, 1);
// The C addresses are learned in SetUp, on an interface of their VLAN; C10B sits on the second one
// of VLAN 10. SERVER and NOBODY are never learned, so a frame for NOBODY must fail the MAC lookup.
const pkt::mac C10 = pkt::host_mac(0x10), C10B = pkt::host_mac(0x11), C20 = pkt::host_mac(0x20),
	       C30 = pkt::host_mac(0x30), C40 = pkt::host_mac(0x40), SERVER = pkt::host_mac(0xee),
	       NOBODY = pkt::host_mac(0x99);

// VLAN 10: VXLAN VNI 10 from G; 20: GENEVE VNI 5000 from G; 30: SoftGRE from
// G; 40: plain 802.1Q. Each VLAN has a wireless interface with a client;
// VLAN 10 has a second one and a wired port as well.
class uplink : public split_frames<netdev_test> {
protected:
	void SetUp() override
	{
		split_frames::SetUp();
		up = dev("eth0");
		w10 = dev("wlan0-v10");
		w10b = dev("wlan1-v10");
		port = dev("lan1");
		w20 = dev("wlan0-v20");
		w30 = dev("wlan0-v30");
		w40 = dev("wlan0-v40");
		const be16 vx = kel::cpu_to_be16(4789), gn = kel::cpu_to_be16(6081);
		ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, G, 0, 10, vx, KEL_LS_NOT_GIVEN), 0);
		ASSERT_EQ(kel_tunnel_add(20, KEL_ENCAP_GENEVE, G, 0, 5000, gn, KEL_LS_NOT_GIVEN), 0);
		ASSERT_EQ(kel_tunnel_add(30, KEL_ENCAP_SOFTGRE, G, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
		ASSERT_EQ(kel_tunnel_add(40, KEL_ENCAP_VLAN, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
		for (u16 v : {10, 20, 30, 40})
			kel_hook_apply_tunnel(v, 0);
		ASSERT_EQ(hook_add_port(port, 10), 0);
		ASSERT_EQ(kel_eth_hook_register(up), 0);
		learn(C10, w10, 10);
		learn(C10B, w10b, 10);
		learn(C20, w20, 20);
		learn(C30, w30, 30);
		learn(C40, w40, 40);
		for (net_device *d : {up, w10, w10b, port, w20, w30, w40})
			model::clear_captures(d);
		model::clear_log();
	}
	static void learn(const pkt::mac &m, net_device *d, u16 vlan)
	{
		model::softirq_scope bh;
		kel_mac_learn(m.data(), d, vlan, false);
	}
	// A client's inner frame: UDP from the server to `to`.
	static bytes inner(const pkt::mac &to, std::optional<u16> tci = {}, std::size_t payload = 32)
	{
		return pkt::udp_frame({.dst = to, .src = SERVER, .tci = tci}, {.src = SERVER_IP, .dst = CLIENT_IP},
				      payload);
	}
	// An outer IPv4 packet from `src` to the AP in an Ethernet frame for the
	// uplink, tagged with `tci` if given.
	bytes outer(const bytes &ip_payload, u8 proto, be32 src = G, std::optional<u16> tci = {}) const
	{
		pkt::mac me;
		std::memcpy(me.data(), plat_netdev_addr(up), 6);
		return pkt::eth({.dst = me, .src = pkt::host_mac(0xfe), .tci = tci},
				pkt::ipv4({.src = src, .dst = AP, .proto = proto, .id = 42}, ip_payload));
	}
	bytes vxlan(const bytes &in, u32 vni = 10, u16 sport = 50000, u16 dport = pkt::VXLAN_PORT, be32 src = G) const
	{
		return outer(pkt::udp(sport, dport, pkt::vxlan(vni, in)), pkt::PROTO_UDP, src);
	}
	bytes geneve(const bytes &in, const pkt::geneve_hdr &h, u16 dport = pkt::GENEVE_PORT) const
	{
		return outer(pkt::udp(50000, dport, pkt::geneve(h, in)), pkt::PROTO_UDP);
	}
	bytes softgre(const bytes &in, const pkt::gre_hdr &h = {}, be32 src = G) const
	{
		return outer(pkt::gre(h, in), pkt::PROTO_GRE, src);
	}
	model::rx_result rx(const bytes &frame) const { return model::netdev_rx(up, frame); }
	// Where frames went: every transmit of the downstream devices, and the
	// uplink's stack.
	std::vector<std::string> where() const
	{
		std::vector<std::string> out;
		for (net_device *d : {w10, w10b, port, w20, w30, w40})
			for (std::size_t i = 0; i < model::tx(d).size(); i++)
				out.push_back(plat_netdev_name(d));
		for (std::size_t i = 0; i < model::stack(up).size(); i++)
			out.push_back("stack");
		return out;
	}
	// Log lines `before` + a number + `after`; the number is `linear_headlen`
	// when frames come linear, and whatever the layout left otherwise.
	int log_lines(const std::string &before, const std::string &linear_headlen, const std::string &after) const
	{
		if (linear())
			return model::log_count(before + linear_headlen + after);
		int n = 0;
		for (const model::log_line &l : model::log()) {
			const std::size_t at = l.text.find(before);
			if (at == std::string::npos)
				continue;
			std::size_t end = at + before.size();
			while (end < l.text.size() && l.text[end] >= '0' && l.text[end] <= '9')
				end++;
			n += end > at + before.size() && l.text.compare(end, std::string::npos, after) == 0;
		}
		return n;
	}
	void clear() const
	{
		for (net_device *d : {up, w10, w10b, port, w20, w30, w40})
			model::clear_captures(d);
	}
	net_device *up, *w10, *w10b, *port, *w20, *w30, *w40;
};

using names = std::vector<std::string>;

// What the stack got of a frame: everything after its Ethernet header (and
// tag, which went out of band).
bytes after_eth(const bytes &frame)
{
	// The frame must be long enough to parse. The payload is a view into the caller's frame, so it
	// is copied out before the return.
	const pkt::view p = pkt::parse_eth(frame)->payload;
	return bytes(p.begin(), p.end());
}

// Each tunnel counts what came back from its gateway and reached a client
// (the inner frame as delivered); a frame for nobody of the VLAN is a drop
// of that tunnel, reported to the drop tracepoint as for another host.
TEST_P(uplink, tunnels_count_what_they_received_and_what_they_dropped)
{
	auto link = [](u16 vlan) {
		kel::rcu_read_guard rcu;
		kel_link_stats s{};
		kel_tunnel_sum_link(kel_tunnel_find(vlan), &s);
		return s;
	};
	struct row {
		const char *what;
		u16 vlan;
		bytes frame;
		u64 rx_bytes; // 0: dropped
	} const rows[] = {
		{"VXLAN to a client", 10, vxlan(inner(C10)), inner(C10).size()},
		{"GENEVE to a client", 20, geneve(inner(C20), {.vni = 5000}), inner(C20).size()},
		{"SoftGRE, tagged, to a client: counted untagged", 30, softgre(inner(C30, 30)), inner(C30).size()},
		{"VLAN-type, to a client", 40, pkt::eth({.dst = C40, .src = SERVER, .tci = 40}, bytes(50, 1)), 64},
		{"VXLAN to nobody", 10, vxlan(inner(NOBODY)), 0},
		{"SoftGRE to nobody", 30, softgre(inner(NOBODY, 30)), 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const kel_link_stats before = link(r.vlan);
		const u64 reported = model::dropped_skbs(PLAT_DROP_OTHERHOST);
		rx(r.frame);
		const kel_link_stats after = link(r.vlan);
		EXPECT_EQ(after.rx_pkts - before.rx_pkts, r.rx_bytes ? 1u : 0u);
		EXPECT_EQ(after.rx_bytes - before.rx_bytes, r.rx_bytes);
		EXPECT_EQ(after.drops - before.drops, r.rx_bytes ? 0u : 1u);
		EXPECT_EQ(model::dropped_skbs(PLAT_DROP_OTHERHOST) - reported, r.rx_bytes ? 0u : 1u);
		EXPECT_EQ(after.tx_pkts, 0u);
	}
	EXPECT_EQ(model::live_skbs(), 0);
}

TEST_P(uplink, vxlan_and_geneve_are_classified_by_port_flags_and_header)
{
	const bytes in = inner(C10), in20 = inner(C20);
	bytes no_i = vxlan(in);
	struct row {
		const char *what;
		bytes frame;
		names to;
	} const rows[] = {
		{"VXLAN to 4789", vxlan(in), {"wlan0-v10"}},
		{"from source port 4789 to another port", vxlan(in, 10, 4789, 40000), {"wlan0-v10"}},
		{"other flag bits and the reserved byte ignored",
		 outer(pkt::udp(50000, 4789, pkt::vxlan(10, in, 0xff, 0x77)), pkt::PROTO_UDP), {"wlan0-v10"}},
		{"no I flag", outer(pkt::udp(50000, 4789, pkt::vxlan(10, in, 0x00)), pkt::PROTO_UDP), {"stack"}},
		{"VNI of a GENEVE tunnel", vxlan(in20, 5000), {"stack"}},
		{"another gateway", vxlan(in, 10, 50000, 4789, G2), {"stack"}},
		{"unknown VNI", vxlan(in, 11), {"stack"}},
		{"another port", vxlan(in, 10, 50000, 53), {"stack"}},
		{"GENEVE", geneve(in20, {.vni = 5000}), {"wlan0-v20"}},
		{"GENEVE control message (O)", geneve(in20, {.vni = 5000, .oam = true}), {"stack"}},
		{"GENEVE critical options (C)", geneve(in20, {.vni = 5000, .critical = true}), {"stack"}},
		{"GENEVE with options", geneve(in20, {.vni = 5000, .options = pkt::pattern(8)}), {"stack"}},
		{"GENEVE version 1", geneve(in20, {.vni = 5000, .version = 1}), {"stack"}},
		{"GENEVE carrying IPv4", geneve(in20, {.vni = 5000, .proto = pkt::ETH_IPV4}), {"stack"}},
		{"destination 6081 before source 4789: a VXLAN header fails as GENEVE",
		 outer(pkt::udp(4789, 6081, pkt::vxlan(10, in)), pkt::PROTO_UDP), {"stack"}},
		{"too short for an inner Ethernet header",
		 outer(pkt::udp(50000, 4789, pkt::vxlan(10, pkt::pattern(13))), pkt::PROTO_UDP), {"stack"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear();
		const bool stolen = r.to != names{"stack"};
		EXPECT_EQ(rx(r.frame), stolen ? model::rx_result::stolen : model::rx_result::accepted);
		EXPECT_EQ(where(), r.to);
		if (stolen) {
			const net_device *d = r.to[0] == "wlan0-v10" ? w10 : w20;
			const bytes &want = d == w10 ? in : in20;
			EXPECT_EQ(model::tx(d)[0].bytes, want) << "the inner frame, whole";
		} else {
			EXPECT_EQ(model::stack(up)[0].bytes, after_eth(r.frame)) << "untouched";
		}
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

TEST_P(uplink, softgre_maps_inner_tag_or_key_to_the_vlan)
{
	const bytes tagged30 = inner(C30, 30), plain = inner(C30), untagged = inner(C30);
	struct row {
		const char *what;
		bytes inner;
		pkt::gre_hdr gre;
		be32 src;
		bool delivered;
	} const rows[] = {
		{"inner tag 30, no key", tagged30, {}, G, true},
		{"untagged, key 30", plain, {.key = 30}, G, true},
		{"untagged, key 0", plain, {.key = 0}, G, false},
		{"untagged, key 4095", plain, {.key = 4095}, G, false},
		{"untagged, no key", plain, {}, G, false},
		{"tag of VLAN 0, key 30", inner(C30, 0x2000), {.key = 30}, G, true},
		{"tag 30 wins over key 20", tagged30, {.key = 20}, G, true},
		{"key behind a checksum word", plain, {.csum = true, .key = 30}, G, true},
		{"key between checksum and sequence", plain, {.csum = true, .key = 30, .seq = 7}, G, true},
		{"key before a sequence number", plain, {.key = 30, .seq = 7}, G, true},
		{"tag behind a 16-byte header", tagged30, {.csum = true, .key = 1, .seq = 7}, G, true},
		{"the routing bit ignored", plain, {.key = 30, .flags = 0x4000}, G, true},
		{"version 1", plain, {.key = 30, .flags = 0x0001}, G, false},
		{"version 7", tagged30, {.flags = 0x0007}, G, false},
		{"key of a VXLAN VLAN", plain, {.key = 10}, G, false},
		{"another source", tagged30, {}, G2, false},
		{"GRE carrying IPv4", tagged30, {.proto = pkt::ETH_IPV4}, G, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear();
		const bytes frame = softgre(r.inner, r.gre, r.src);
		EXPECT_EQ(rx(frame), r.delivered ? model::rx_result::stolen : model::rx_result::accepted);
		EXPECT_EQ(where(), r.delivered ? names{"wlan0-v30"} : names{"stack"});
		if (r.delivered) {
			const model::frame f = model::tx(w30)[0];
			EXPECT_EQ(f.bytes, untagged) << "untagged, whole";
			EXPECT_FALSE(f.vlan_present);
		}
	}
	EXPECT_EQ(model::live_skbs(), 0);
}

TEST_P(uplink, softgre_untagging_leaves_a_shared_header_alone)
{
	const bytes frame = softgre(inner(C30, 30));
	sk_buff *skb = model::skb_from(frame);
	sk_buff *tap = plat_skb_clone(skb); // a packet socket's copy
	EXPECT_EQ(model::netdev_rx(up, skb), model::rx_result::stolen);
	EXPECT_EQ(model::skb_snapshot(tap).bytes, frame) << "the clone still sees the tagged packet";
	EXPECT_EQ(model::tx(w30)[0].bytes, inner(C30));
	plat_kfree_skb(tap);
}

TEST_P(uplink, decapsulated_frame_is_received_anew)
{
	struct row {
		const char *what;
		bytes frame;
		const net_device *to;
	} const rows[] = {
		{"VXLAN", vxlan(inner(C10)), w10},
		{"SoftGRE", softgre(inner(C30, 30)), w30},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear();
		sk_buff *skb = model::skb_from(r.frame);
		nf_conntrack *ct = model::conntrack_create();
		model::skb_set_conntrack(skb, ct);
		plat_skb_set_priority(skb, 6);
		plat_skb_set_hash(skb, 0x1234, PLAT_PKT_HASH_TYPE_L4);
		model::skb_set_csum_complete(skb, 0x5555);
		std::memset(plat_skb_cb(skb), 0xab, PLAT_SKB_CB_SIZE);
		ASSERT_EQ(model::netdev_rx(up, skb), model::rx_result::stolen);
		EXPECT_EQ(model::conntrack_refs(ct), 1) << "the frame's reference was dropped";
		model::conntrack_put(ct);
		ASSERT_EQ(model::tx(r.to).size(), 1u);
		const model::frame f = model::tx(r.to)[0];
		EXPECT_EQ(f.hash, kel::jhash_3words(SERVER_IP, CLIENT_IP, pkt::PROTO_UDP, 0)) << "over the inner header";
		EXPECT_FALSE(f.l4_hash);
		EXPECT_FALSE(f.sw_hash);
		EXPECT_FALSE(f.conntrack);
		EXPECT_EQ(f.pkt_type, PLAT_PACKET_HOST);
		EXPECT_EQ(f.ip_summed, PLAT_CHECKSUM_NONE) << "nothing verified the inner checksum";
		EXPECT_EQ(f.priority, 0u);
		EXPECT_EQ(f.cb, (std::array<std::uint8_t, 48>{}));
		EXPECT_EQ(f.network, 14);
	}
	// Not IPv4 inside: no hash.
	clear();
	sk_buff *skb = model::skb_from(vxlan(pkt::eth({.dst = C10, .src = SERVER, .type = pkt::ETH_ARP}, pkt::pattern(28))));
	plat_skb_set_hash(skb, 0x1234, PLAT_PKT_HASH_TYPE_L4);
	ASSERT_EQ(model::netdev_rx(up, skb), model::rx_result::stolen);
	EXPECT_EQ(model::tx(w10)[0].hash, 0u);
	EXPECT_FALSE(model::tx(w10)[0].l4_hash);
}

TEST_P(uplink, group_destinations_reach_every_interface_of_the_vlan)
{
	EXPECT_EQ(rx(vxlan(inner(pkt::BROADCAST))), model::rx_result::stolen);
	EXPECT_EQ(where(), (names{"wlan0-v10", "wlan1-v10", "lan1"})) << "ports included, nothing into the stack";
	for (const net_device *d : {w10, w10b, port})
		EXPECT_EQ(model::tx(d)[0].bytes, inner(pkt::BROADCAST));
	EXPECT_EQ(model::live_skbs(), 0) << "the frame itself was freed after its copies";
	clear();
	const pkt::mac multicast = {0x01, 0x00, 0x5e, 0, 0, 1};
	EXPECT_EQ(rx(softgre(inner(multicast), {.key = 30})), model::rx_result::stolen);
	EXPECT_EQ(where(), names{"wlan0-v30"});
}

TEST_P(uplink, unicast_for_a_client_elsewhere_is_freed)
{
	kel_debug = 1;
	struct row {
		const char *what;
		bytes frame;
		const char *message; // debug-only, SoftGRE only
	} const rows[] = {
		{"VXLAN, a client of VLAN 20", vxlan(inner(C20)), nullptr},
		{"VXLAN, nobody", vxlan(inner(NOBODY)), nullptr},
		{"SoftGRE, a client of VLAN 10", softgre(inner(C10, 30)),
		 "kel_vamo: decap_gre: MAC lookup failed for 02:00:00:00:00:10 (dev=wlan0-v10)\n"},
		{"SoftGRE, nobody", softgre(inner(NOBODY, 30)),
		 "kel_vamo: decap_gre: MAC lookup failed for 02:00:00:00:00:99 (dev=none)\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear();
		model::clear_log();
		EXPECT_EQ(rx(r.frame), model::rx_result::stolen);
		EXPECT_EQ(where(), names{});
		EXPECT_EQ(model::live_skbs(), 0);
		if (r.message) {
			EXPECT_EQ(model::log_count(r.message), 1);
		}
	}
	kel_debug = 0;
}

TEST_P(uplink, softgre_debug_messages_follow_the_frame)
{
	kel_debug = 1;
	rx(softgre(inner(C30, 30)));
	EXPECT_EQ(log_lines("kel_vamo: decap_gre: len=102 headlen=", "102", " frag_off=0x0000 src=192.0.2.1\n"), 1);
	EXPECT_EQ(model::log_count("kel_vamo: decap_gre: inner dst=02:00:00:00:00:30 src=02:00:00:00:00:ee "
				   "proto=0x0800 len=74 vlan=30\n"),
		  1);
	rx(softgre(inner(C30, 31)));
	EXPECT_EQ(model::log_count("kel_vamo: decap_gre: tunnel lookup failed vlan=31 key=0 src=192.0.2.1\n"), 1);
	kel_debug = 0;
	model::clear_log();
	rx(softgre(inner(C30, 31)));
	EXPECT_EQ(model::log().size(), 0u) << "debug-only";
}

TEST_P(uplink, vlan_path_floods_group_frames_and_sends_unicast_to_the_client)
{
	// Ports of VLAN 40 get the flood too.
	net_device *port40 = dev("lan2");
	ASSERT_EQ(hook_add_port(port40, 40), 0);
	model::clear_captures(port40);

	const bytes bcast = inner(pkt::BROADCAST, 40);
	EXPECT_EQ(rx(bcast), model::rx_result::accepted);
	EXPECT_EQ(where(), (names{"wlan0-v40", "stack"})) << "copies out, the frame on into the stack";
	ASSERT_EQ(model::tx(port40).size(), 1u);
	for (const net_device *d : {w40, port40}) {
		const model::frame f = model::tx(d)[0];
		EXPECT_EQ(f.bytes, inner(pkt::BROADCAST)) << "untagged";
		EXPECT_FALSE(f.vlan_present);
	}
	EXPECT_EQ(model::stack(up)[0].bytes, after_eth(bcast));
	EXPECT_TRUE(model::stack(up)[0].vlan_present);
	clear();
	model::clear_captures(port40);

	struct row {
		const char *what;
		bytes frame;
		names to;
	} const rows[] = {
		{"the VLAN's client", inner(C40, 40), {"wlan0-v40"}},
		{"a client of another VLAN", inner(C10, 40), {"stack"}},
		{"an unknown destination", inner(NOBODY, 40), {"stack"}},
		{"a VLAN without tunnel", inner(C40, 41), {"stack"}},
		{"a VXLAN VLAN's tag", inner(C10, 10), {"stack"}},
		{"untagged", inner(C40), {"stack"}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear();
		rx(r.frame);
		EXPECT_EQ(where(), r.to);
		if (r.to[0] != "stack") {
			EXPECT_EQ(model::tx(w40)[0].bytes, inner(C40));
			EXPECT_FALSE(model::tx(w40)[0].vlan_present);
		}
	}
	EXPECT_EQ(model::live_skbs(), 0);
}

// With receive timestamps on, what the uplink forwards to the clients
// (decapsulated, or on the VLAN path, flood copies among them) goes without
// the uplink's receive time, which fq in front of a client interface would
// read as a departure time decades ahead; the frame that goes on into the
// stack keeps it.
TEST_P(uplink, forwarded_frames_lose_the_uplink_receive_time)
{
	model::set_rx_timestamps(true);
	for (net_device *d : {w10, w20, w30, w40})
		model::netdev_set_fq(d, true);
	struct row {
		const char *what;
		bytes frame;
		net_device *to;
		bool stack;
	} const rows[] = {
		{"VXLAN", vxlan(inner(C10)), w10, false},
		{"GENEVE", geneve(inner(C20), {.vni = 5000}), w20, false},
		{"SoftGRE", softgre(inner(C30, 30)), w30, false},
		{"802.1Q to a client", inner(C40, 40), w40, false},
		{"802.1Q broadcast", inner(pkt::BROADCAST, 40), w40, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear();
		rx(r.frame);
		ASSERT_EQ(model::tx(r.to).size(), 1u);
		EXPECT_EQ(model::tx(r.to)[0].tstamp, 0);
		ASSERT_EQ(model::stack(up).size(), r.stack ? 1u : 0u);
		if (r.stack) {
			EXPECT_NE(model::stack(up)[0].tstamp, 0);
		}
	}
}

// A client interface that is a veth (a diagnostic pair) hands its peer's
// stack what it gets: a decapsulated frame must not claim a verified inner
// checksum, so a corrupted one is caught there; a frame on the VLAN path
// with the uplink's receive sum must not carry it on, whose header went
// back on uncounted ("hw csum failure").
TEST_P(uplink, client_veths_check_what_they_get)
{
	for (net_device *d : {w10, w30, w40})
		model::netdev_set_veth_peer(d, true);
	auto corrupt = [](bytes frame) {
		frame[frame.size() - 1] ^= 0xff; // the inner UDP payload's last byte
		return frame;
	};
	auto with_sum = [](const bytes &frame) {
		sk_buff *skb = model::skb_from(frame);
		// What a driver gives: the sum of everything after the Ethernet header.
		model::skb_set_csum_complete(skb, kel::csum_partial(frame.data() + 14, int(frame.size() - 14), 0));
		return skb;
	};
	// A sender on this host over a veth, which left a UDP checksum to whoever
	// transmits it: the inner one
	// (at 84) or the outer one (at 34, the inner one then complete).
	auto partial = [&](unsigned int udp) {
		bytes frame = vxlan(inner(C10));
		if (udp == 84) {
			const u16 pseudo =
				static_cast<u16>(~kel::csum_tcpudp_magic(SERVER_IP, CLIENT_IP, 40, pkt::PROTO_UDP, 0));
			std::memcpy(&frame[udp + 6], &pseudo, 2);
		}
		sk_buff *skb = model::skb_from(frame);
		model::skb_set_csum_partial(skb, udp, 6);
		return skb;
	};
	struct row {
		const char *what;
		sk_buff *skb;
		net_device *to;
		model::veth_peer_counts want;
	} const rows[] = {
		{"VXLAN", model::skb_from(vxlan(inner(C10))), w10, {1, 0, 0}},
		{"VXLAN, corrupted inside", model::skb_from(vxlan(corrupt(inner(C10)))), w10, {0, 0, 1}},
		{"SoftGRE, corrupted inside", with_sum(softgre(corrupt(inner(C30, 30)))), w30, {0, 0, 1}},
		{"802.1Q, with the uplink's sum", with_sum(inner(C40, 40)), w40, {1, 0, 0}},
		{"VXLAN of a local sender, its inner checksum still to be done", partial(84), w10, {1, 0, 0}},
		{"VXLAN of a local sender, its outer UDP checksum still to be done", partial(34), w10, {1, 0, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		model::netdev_set_veth_peer(r.to, true);
		EXPECT_EQ(model::netdev_rx(up, r.skb), model::rx_result::stolen);
		const model::veth_peer_counts c = model::veth_peer(r.to);
		EXPECT_EQ(c.accepted, r.want.accepted);
		EXPECT_EQ(c.csum_faults, r.want.csum_faults);
		EXPECT_EQ(c.csum_errors, r.want.csum_errors);
	}
	EXPECT_EQ(model::log_count("hw csum failure"), 0);
	// The inner checksum still to be done stays so; the outer one's went
	// with its header (nothing would complete it at a sane offset).
	for (unsigned int at : {84u, 34u}) {
		SCOPED_TRACE(at);
		model::clear_captures(w10);
		EXPECT_EQ(model::netdev_rx(up, partial(at)), model::rx_result::stolen);
		ASSERT_EQ(model::tx(w10).size(), 1u);
		EXPECT_EQ(model::tx(w10)[0].ip_summed, at == 84 ? PLAT_CHECKSUM_PARTIAL : PLAT_CHECKSUM_NONE);
	}
}

// Congestion the gateway's path marked on the outer header (CE) reaches the
// client in an ECN-capable inner header; an inner one that cannot carry it
// is dropped; other outer fields change nothing.
TEST_P(uplink, outer_congestion_marks_reach_the_inner_header)
{
	auto with_tos = [](bytes frame, u8 tos) {
		frame[14 + 1] = tos;
		frame[14 + 10] = frame[14 + 11] = 0;
		const u16 check = kel::csum_fold(kel::csum_partial(frame.data() + 14, 20, 0));
		std::memcpy(&frame[14 + 10], &check, 2);
		return frame;
	};
	auto client = [&](u8 tos, std::optional<u16> tci = {}) {
		return pkt::udp_frame({.dst = C10, .src = SERVER, .tci = tci},
				      {.src = SERVER_IP, .dst = CLIENT_IP, .tos = tos}, 32);
	};
	struct row {
		const char *what;
		u8 outer_tos;
		bytes in;
		std::optional<u8> delivered_tos; // none: dropped
	} const rows[] = {
		{"CE onto ECT(0)", 0x03, client(0x02), 0x03},
		{"CE onto ECT(1), the DSCP kept", 0x03, client(0xb9), 0xbb},
		{"CE onto CE", 0x03, client(0x03), 0x03},
		{"CE onto not-ECT: dropped", 0x03, client(0x00), std::nullopt},
		{"ECT(0) onto not-ECT", 0x02, client(0x00), 0x00},
		{"a DSCP outside stays there", 0xb8, client(0x02), 0x02},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear();
		EXPECT_EQ(rx(with_tos(vxlan(r.in), r.outer_tos)), model::rx_result::stolen);
		if (!r.delivered_tos) {
			EXPECT_EQ(where(), names{});
			continue;
		}
		ASSERT_EQ(model::tx(w10).size(), 1u);
		const bytes got = model::tx(w10)[0].bytes;
		auto ip = pkt::parse_ipv4(pkt::parse_eth(got)->payload);
		ASSERT_TRUE(ip);
		EXPECT_EQ(ip->tos, *r.delivered_tos);
		EXPECT_TRUE(ip->checksum_ok);
	}
	// SoftGRE, behind an inner tag that goes.
	clear();
	EXPECT_EQ(rx(with_tos(softgre(pkt::udp_frame({.dst = C30, .src = SERVER, .tci = 30},
						     {.src = SERVER_IP, .dst = CLIENT_IP, .tos = 0x01}, 32)),
			      0x03)),
		  model::rx_result::stolen);
	ASSERT_EQ(model::tx(w30).size(), 1u);
	EXPECT_EQ(pkt::parse_ipv4(pkt::parse_eth(model::tx(w30)[0].bytes)->payload)->tos, 0x03);
	EXPECT_EQ(model::live_skbs(), 0);
}

// ---- Outer fragments ----------------------------------------------------------------

// The outer Ethernet frames of `frame`'s IPv4 packet cut into pieces of
// `size` payload bytes.
std::vector<bytes> cut(const bytes &frame, std::size_t size)
{
	std::vector<bytes> out;
	// The IPv4 packet is taken from byte 14 on, so `frame` must be untagged. The size should be a
	// multiple of 8, the unit of the fragment offset; the callers use 800.
	const bytes ip(frame.begin() + 14, frame.end());
	for (const bytes &f : pkt::fragment(ip, size))
		out.push_back(pkt::eth({.dst = pkt::parse_eth(frame)->dst, .src = pkt::host_mac(0xfe)}, f));
	return out;
}

TEST_P(uplink, fragmented_outer_packets_are_reassembled_then_decapsulated)
{
	const bytes big10 = inner(C10, {}, 1200), big30 = inner(C30, 30, 1200);
	const std::vector<bytes> vx = cut(vxlan(big10), 800), gre = cut(softgre(big30), 800);
	struct row {
		const char *what;
		const std::vector<bytes> &frags;
		std::vector<int> order;
		const net_device *to;
		bytes want;
	} const rows[] = {
		{"VXLAN in order", vx, {0, 1}, w10, big10},
		{"VXLAN last first", vx, {1, 0}, w10, big10},
		{"VXLAN with a duplicate", vx, {0, 0, 1}, w10, big10},
		{"SoftGRE in order", gre, {0, 1}, w30, inner(C30, {}, 1200)},
		{"SoftGRE last first, duplicated", gre, {1, 1, 0}, w30, inner(C30, {}, 1200)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear();
		for (int i : r.order)
			EXPECT_EQ(rx(r.frags[static_cast<std::size_t>(i)]), model::rx_result::stolen);
		ASSERT_EQ(model::tx(r.to).size(), 1u);
		EXPECT_EQ(model::tx(r.to)[0].bytes, r.want);
		EXPECT_EQ(model::stack(up).size(), 0u);
		EXPECT_EQ(model::defrag_queues(), 0u);
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

TEST_P(uplink, outer_fragments_padded_malformed_or_of_other_traffic)
{
	// Link padding behind a fragment is cut before reassembly.
	std::vector<bytes> vx = cut(vxlan(inner(C10, {}, 1200)), 800);
	vx[0].resize(vx[0].size() + 6, 0);
	vx[1].resize(vx[1].size() + 6, 0);
	rx(vx[0]);
	rx(vx[1]);
	ASSERT_EQ(model::tx(w10).size(), 1u);
	EXPECT_EQ(model::tx(w10)[0].bytes, inner(C10, {}, 1200));
	clear();

	// A total length below the header's, or a header below 20 bytes: freed.
	for (int field : {2, 0}) {
		std::vector<bytes> bad = cut(vxlan(inner(C10, {}, 1200)), 800);
		if (field == 2) {
			bad[1][14 + 2] = 0;
			bad[1][14 + 3] = 19;
		} else {
			bad[1][14] = 0x44; // IHL 4, a total length of 19 would cut into nothing
		}
		EXPECT_EQ(rx(bad[1]), model::rx_result::stolen) << field;
		EXPECT_EQ(where(), names{});
		EXPECT_EQ(model::defrag_queues(), 0u);
	}

	// Fragments of other UDP traffic cannot be told apart after the first,
	// so all of them are reassembled and the datagram reaches the stack
	// whole, in either order, instead of losing its later fragments.
	const bytes datagram = outer(pkt::udp(53, 40000, pkt::pattern(1400)), pkt::PROTO_UDP);
	const std::vector<bytes> dns = cut(datagram, 800);
	for (bool reversed : {false, true}) {
		SCOPED_TRACE(reversed);
		clear();
		EXPECT_EQ(rx(dns[reversed ? 1 : 0]), model::rx_result::stolen);
		EXPECT_EQ(rx(dns[reversed ? 0 : 1]), model::rx_result::accepted);
		EXPECT_EQ(where(), names{"stack"});
		ASSERT_EQ(model::stack(up).size(), 1u);
		EXPECT_EQ(model::stack(up)[0].bytes, bytes(datagram.begin() + 14, datagram.end()));
		EXPECT_EQ(model::defrag_queues(), 0u);
	}
	EXPECT_EQ(model::live_skbs(), 0);
}

// What the driver or GRO left in the control block is not IP's: reassembly
// reads it (its expiry error echoes the options it names), so it starts
// clean. A first fragment that is never completed expires with the
// time-exceeded error, whatever the block held.
TEST_P(uplink, outer_fragments_reach_reassembly_with_a_clean_control_block)
{
	const std::vector<bytes> rows[] = {cut(softgre(inner(C30, 30, 1200)), 800), cut(vxlan(inner(C10, {}, 1200)), 800)};
	for (const std::vector<bytes> &frags : rows) {
		clear();
		sk_buff *skb = model::skb_from(frags[0]);
		std::memset(plat_skb_cb(skb), 0x5a, PLAT_SKB_CB_SIZE);
		EXPECT_EQ(model::netdev_rx(up, skb), model::rx_result::stolen);
		EXPECT_EQ(model::defrag_queues(), 1u);
		model::clear_trace();
		model::advance(30 * plat_hz());
		EXPECT_EQ(model::defrag_queues(), 0u);
		EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(),
				     std::string("icmp_send time-exceeded 192.0.2.1")),
			  1);
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

TEST_P(uplink, datagram_that_cannot_be_linearised_is_freed_with_a_warning)
{
	if (tapped())
		GTEST_SKIP() << "the failure is meant for the pull of the later fragments";
	struct row {
		const char *what;
		std::vector<bytes> frags;
		const char *message;
	} const rows[] = {
		{"SoftGRE", cut(softgre(inner(C30, 30, 1200)), 800),
		 "kel_vamo: skb_linearize failed after ip_defrag\n"},
		{"VXLAN", cut(vxlan(inner(C10, {}, 1200)), 800), "kel_vamo: skb_linearize failed after VXLAN defrag\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		clear();
		model::clear_log();
		EXPECT_EQ(rx(r.frags[0]), model::rx_result::stolen);
		model::fail_next("pskb_expand_head", -ENOMEM); // the pull of the later fragments
		EXPECT_EQ(rx(r.frags[1]), model::rx_result::stolen);
		EXPECT_EQ(where(), names{});
		EXPECT_EQ(model::log_count(r.message), 1);
		EXPECT_EQ(model::log().back().level, PLAT_LOG_WARNING);
		EXPECT_EQ(model::live_skbs(), 0);
	}
}

TEST_P(uplink, gre_too_short_for_its_headers_goes_on_with_a_warning)
{
	// GRE and an inner frame of 29 bytes: one short of the longest header
	// and an Ethernet header.
	const bytes frame = outer(pkt::gre({}, pkt::pattern(25)), pkt::PROTO_GRE);
	EXPECT_EQ(rx(frame), model::rx_result::accepted);
	EXPECT_EQ(log_lines("kel_vamo: GRE pskb_may_pull failed (skb_len=49 headlen=", "49", " need=50 frag=0)\n"), 1);
	EXPECT_EQ(model::log().back().level, PLAT_LOG_WARNING);
}

// Gateway frames on three CPUs while the VXLAN and SoftGRE tunnels are
// replaced back and forth between two gateways: each frame is delivered or
// goes into the stack, none is lost or freed twice, and every replaced tunnel
// is freed once readers are done.
TEST_P(uplink, frames_are_decapsulated_while_their_tunnels_change)
{
	for (net_device *d : {up, w10, w10b, port, w20, w30, w40})
		model::set_capture(d, false);
	const bytes frames[] = {vxlan(inner(C10)), softgre(inner(C30, 30)), vxlan(inner(pkt::BROADCAST))};
	std::atomic<bool> stop{false};
	std::atomic<long> received{0};
	std::vector<std::thread> cpus;
	for (int cpu = 1; cpu <= 3; cpu++)
		cpus.emplace_back([&, cpu] {
			model::set_cpu(cpu);
			for (unsigned i = 0; !stop.load(); i++) {
				const model::rx_result r = rx(frames[i % 3]);
				EXPECT_NE(r, model::rx_result::dropped);
				received.fetch_add(1);
			}
		});
	const be16 vx = kel::cpu_to_be16(4789);
	for (int round = 0; round < 100 || received.load() < 300; round++) {
		const be32 gw = round % 2 ? G2 : G;
		ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, gw, 0, 10, vx, KEL_LS_NOT_GIVEN), 0);
		ASSERT_EQ(kel_tunnel_add(30, KEL_ENCAP_SOFTGRE, gw, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
	}
	stop.store(true);
	for (std::thread &c : cpus)
		c.join();
	EXPECT_GT(received.load(), 0);
	const std::size_t out = model::tx_count(w10) + model::tx_count(w10b) + model::tx_count(port) +
				model::tx_count(w30) + model::stack_count(up);
	EXPECT_GE(out, std::size_t(received.load())) << "every frame went somewhere (a broadcast thrice)";
	EXPECT_EQ(model::live_skbs(), 0);
}

// ---- Registration -----------------------------------------------------------------

TEST_P(uplink, hook_runs_first_on_the_uplink_in_the_initial_namespace)
{
	std::vector<model::nf_hook_entry> on = model::nf_ingress_hooks(up);
	ASSERT_EQ(on.size(), 1u);
	EXPECT_EQ(on[0].fn, kel_eth_ingress_hook);
	EXPECT_EQ(on[0].priority, PLAT_NF_PRI_FIRST);
	EXPECT_EQ(on[0].priv, nullptr);
	EXPECT_TRUE(kel_ctx.eth_hooked);
	EXPECT_EQ(kel_ctx.eth_mtu, 1500u);

	// Another uplink replaces it.
	net_device *up2 = dev("eth1", 1400);
	model::clear_trace();
	ASSERT_EQ(kel_eth_hook_register(up2), 0);
	EXPECT_EQ(model::nf_ingress_hooks(up).size(), 0u);
	EXPECT_EQ(model::nf_ingress_hooks(up2).size(), 1u);
	// The record is refilled only once runs of the old registration are over.
	const std::vector<std::string> want = {"nf_unregister_net_hook eth0", "synchronize_net",
					       "nf_register_net_hook eth1 (init_net)"};
	std::vector<std::string> nf;
	std::copy_if(model::trace().begin(), model::trace().end(), std::back_inserter(nf),
		     [](const std::string &t) { return t.rfind("nf_", 0) == 0 || t == "synchronize_net"; });
	EXPECT_EQ(nf, want);
	EXPECT_EQ(model::log_count("kel_vamo: eth ingress hook unregistered\n"), 1);
	EXPECT_EQ(model::log_count("kel_vamo: eth ingress hook registered on eth1 (mtu 1400)\n"), 1);
	EXPECT_EQ(kel_ctx.eth_mtu, 1400u);

	kel_eth_hook_unregister();
	EXPECT_FALSE(kel_ctx.eth_hooked);
	EXPECT_EQ(model::nf_hook_count(), 6) << "the downstream hooks alone";
	model::clear_log();
	kel_eth_hook_unregister();
	EXPECT_EQ(model::log().size(), 0u) << "nothing to unregister";
	ASSERT_EQ(kel_eth_hook_register(up), 0); // and unloading removes it
}

TEST_P(uplink, registration_failures_say_why)
{
	kel_eth_hook_unregister();
	model::clear_log();
	struct row {
		int err;
		const char *message;
	} const rows[] = {
		{-EOPNOTSUPP, "kel_vamo: NF_NETDEV_INGRESS not available on eth0 — rebuild kernel with "
			      "CONFIG_NETFILTER_INGRESS=y\n"},
		{-ENOMEM, "kel_vamo: failed to register eth ingress hook on eth0: -12 (kernel/module header mismatch?)\n"},
	};
	for (const row &r : rows) {
		model::fail_next("nf_register_net_hook", r.err);
		EXPECT_EQ(kel_eth_hook_register(up), r.err);
		EXPECT_EQ(model::log_count(r.message), 1);
		EXPECT_EQ(model::log().back().level, PLAT_LOG_ERR);
		EXPECT_FALSE(kel_ctx.eth_hooked);
		EXPECT_EQ(model::nf_ingress_hooks(up).size(), 0u);
	}
}

TEST_P(uplink, anchor_mac_comes_from_sysfs_or_stays_random)
{
	const pkt::mac up_mac = {0x02, 0, 0, 0, 0, 1};
	EXPECT_EQ(std::memcmp(kel_ctx.diag_mac, up_mac.data(), 6), 0);
	kel_eth_hook_unregister();

	struct row {
		const char *what;
		std::optional<std::string> text; // nullopt: the file cannot be opened
		bool adopted;
		pkt::mac mac;
	} const rows[] = {
		{"as sysfs prints it", "0a:1b:2c:3d:4e:5f\n", true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
		{"upper case, no newline", "0A:1B:2C:3D:4E:60", true, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x60}},
		{"unreadable", std::nullopt, false, {}},
		{"empty", "", false, {}},
		{"too short", "0a:1b:2c:3d:4e:5", false, {}},
		{"a digit that is not hex", "0a:1b:2c:3d:4e:5g\n", false, {}},
		{"dashes", "0a-1b-2c-3d-4e-5f\n", false, {}},
		{"one digit per field", "a:b:c:d:e:f:1:2:3\n", false, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		u8 before[6];
		std::memcpy(before, kel_ctx.diag_mac, 6);
		if (r.text)
			model::sysfs_set(up, "address", *r.text);
		else
			model::sysfs_fail(up, "address", -ENOENT);
		model::clear_log();
		ASSERT_EQ(kel_eth_hook_register(up), 0) << "the anchor never fails the uplink";
		if (r.adopted) {
			EXPECT_EQ(std::memcmp(kel_ctx.diag_mac, r.mac.data(), 6), 0);
			EXPECT_EQ(model::log_count("kel_vamo: diag-anchor sourced from eth0 ("), 1);
		} else {
			EXPECT_EQ(std::memcmp(kel_ctx.diag_mac, before, 6), 0) << "the previous anchor stays";
			EXPECT_EQ(model::log_count("kel_vamo: failed to read eth0 MAC from sysfs — diag MACs will use "
						   "random fallback\n"),
				  1);
			EXPECT_EQ(model::log().back().level, PLAT_LOG_WARNING);
		}
		kel_eth_hook_unregister();
		model::sysfs_clear(up, "address");
	}
	EXPECT_TRUE(std::count(model::trace().begin(), model::trace().end(), "read_file /sys/class/net/eth0/address"));
}

// Without a readable uplink address the anchor stays what start-up drew.
TEST_F(model_test, anchor_mac_keeps_the_random_fallback)
{
	// The bytes must be queued before kel_vamo_init draws the anchor. In the first byte the group
	// bit is cleared and the local bit set, so 0x11 becomes 0x10 and then 0x12; the other five
	// stay as drawn.
	model::queue_random_bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
	ASSERT_EQ(kel_vamo_init(), 0);
	net_device *up = model::netdev_create("eth0");
	model::sysfs_fail(up, "address", -EACCES);
	ASSERT_EQ(kel_eth_hook_register(up), 0);
	const u8 random[6] = {0x12, 0x22, 0x33, 0x44, 0x55, 0x66}; // unicast, locally administered
	EXPECT_EQ(std::memcmp(kel_ctx.diag_mac, random, 6), 0);
	EXPECT_EQ(model::log_count("kel_vamo: failed to read eth0 MAC from sysfs"), 1);
	// The module is unloaded before the device is destroyed, because its hook is still registered
	// there.
	kel_vamo_exit();
	EXPECT_EQ(model::nf_hook_count(), 0) << "unloading unhooks the uplink";
	model::netdev_destroy(up);
}

KEL_SPLIT_SUITE(uplink, 9);

} // namespace
