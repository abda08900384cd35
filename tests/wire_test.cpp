// SPDX-License-Identifier: GPL-2.0
// What the tunnels put on the wire, read by a dissector no one here wrote.
// Client frames go in through the client hook as a wireless driver hands
// them up; the uplink's transmit capture (and the client interface's, for
// the ICMP replies) is written to <build>/tests/wire-<test>.pcap and
// dissected by Wireshark's tshark with IPv4, UDP and TCP checksum
// verification on; the tests compare tshark's fields with the formats:
// SoftGRE, VXLAN and GENEVE headers, the outer IPv4 and UDP headers, the
// inner frames, inner and outer fragments, fragmentation-needed replies,
// segmented GSO frames and the UDP source ports. The captures stay in the
// build tree, so that a failure can be opened in Wireshark.
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "split.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "packets.h"
#include "tshark.h"

namespace {

using kel::ipv4;
using pkt::bytes;
using pkt::host_mac;

const be32 LOCAL = ipv4(10, 0, 0, 2);      // the uplink's address
const be32 LOCAL2 = ipv4(10, 0, 0, 9);     // a second one, a tunnel's configured source
const be32 NEXT_HOP = ipv4(10, 0, 0, 1);   // the uplink's router
const pkt::mac NEXT_HOP_MAC = {0x02, 0xaa, 0, 0, 0, 1};
const be32 G = ipv4(192, 0, 2, 1);         // the gateway, behind the router
const be32 CLIENT_IP = ipv4(172, 16, 10, 5);
const be32 SERVER_IP = ipv4(198, 51, 100, 7);
const be32 SERVER2_IP = ipv4(198, 51, 100, 8);
const pkt::mac CLIENT = host_mac(0x11);
const pkt::mac CLIENT2 = host_mac(0x12);
const pkt::mac SERVER = host_mac(0x22);
// Inner UDP ports tshark has no dissector for: the payload stays data.
constexpr std::uint16_t SPORT = 33333, DPORT = 33334;

// A be32 holds the address in network order, so its bytes in memory already run from first octet
// to last. Reading them through a byte pointer needs no swap and works on either host endianness.
std::string dotted(be32 a)
{
	const auto *b = reinterpret_cast<const std::uint8_t *>(&a);
	return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
	       std::to_string(b[3]);
}

std::string mac_text(const std::uint8_t *m)
{
	// Six pairs of hex digits, five colons and the terminating NUL make exactly 18 bytes.
	char s[18];
	std::snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return s;
}
std::string mac_text(const pkt::mac &m) { return mac_text(m.data()); }

// Used for trace labels only, so an unknown encapsulation gives "?" rather than a failure.
const char *name_of(u8 encap)
{
	switch (encap) {
	case KEL_ENCAP_SOFTGRE: return "SoftGRE";
	case KEL_ENCAP_VXLAN: return "VXLAN";
	case KEL_ENCAP_GENEVE: return "GENEVE";
	}
	return "?";
}

// The test tables initialise this positionally, so the order of the fields matters. With SoftGRE a
// key of 0 means that the GRE header has no key field, while with VXLAN and GENEVE the key is the
// VNI. A local of 0 leaves the source address to the module, and the tests then expect LOCAL.
struct tunnel_cfg {
	u8 encap;
	u16 vlan;
	u32 key; // GRE key or VNI
	be32 local = 0;
};

// Bytes the tunnel adds in front of the inner frame, and the inner tag.
unsigned int overhead(const tunnel_cfg &t)
{
	// 20 bytes of IPv4, 8 of UDP and 8 of VXLAN header, or of GENEVE header without options. The
	// outer Ethernet header is not counted, because the sum is compared with IPv4 lengths and the
	// MTU.
	if (t.encap != KEL_ENCAP_SOFTGRE)
		return 36;
	// 20 bytes of IPv4 and 4 of GRE, plus 4 more when the header carries a key.
	return t.key ? 28 : 24;
}
// Only SoftGRE tells the gateway the VLAN with a tag inside the tunnel; VXLAN and GENEVE leave the
// inner frame untagged. The 4 bytes are kept apart from overhead() because they belong to the
// inner frame, so they also count in the inner length.
unsigned int tag_len(const tunnel_cfg &t) { return t.encap == KEL_ENCAP_SOFTGRE && t.vlan ? 4 : 0; }

// frame.protocols of an encapsulated UDP datagram.
std::string protocols(const tunnel_cfg &t)
{
	// With a tag tshark names the EtherType twice, once before and once after the vlan layer. The
	// trailing "data" holds only while no dissector claims the inner ports.
	const std::string inner = tag_len(t) ? "eth:ethertype:vlan:ethertype:ip:udp:data" : "eth:ethertype:ip:udp:data";
	switch (t.encap) {
	case KEL_ENCAP_SOFTGRE: return "eth:ethertype:ip:gre:" + inner;
	case KEL_ENCAP_VXLAN: return "eth:ethertype:ip:udp:vxlan:" + inner;
	default: return "eth:ethertype:ip:udp:geneve:" + inner;
	}
}

// The dynamic port range, which is 0xc000 with any value in the low 14 bits.
bool in_port_range(long port) { return port >= 49152 && port <= 65535; }

// The frame of a client behind `vlan` to a server behind the gateway: UDP
// with `payload` bytes, IPv4 as `ip` says (addresses filled in).
bytes client_udp(std::size_t payload, pkt::ipv4_hdr ip = {}, const pkt::mac &src = CLIENT)
{
	// The source is set unconditionally, but the destination only when the caller left it 0, so
	// that a row can aim at another server.
	ip.src = CLIENT_IP;
	if (!ip.dst)
		ip.dst = SERVER_IP;
	return pkt::udp_frame({.dst = SERVER, .src = src}, ip, payload, SPORT, DPORT);
}
// A UDP frame of exactly `len` bytes from its Ethernet header on.
bytes client_udp_len(std::size_t len, pkt::ipv4_hdr ip = {})
{
	// Takes off the Ethernet, IPv4 and UDP headers: 1472 bytes of frame carry 1430 of payload. The
	// arithmetic is unsigned, so `len` must be at least 42.
	return client_udp(len - 14 - 20 - 8, ip);
}

// IPv6 from the client: a header and `payload` bytes of no next header.
bytes client_ipv6(std::size_t payload, const pkt::mac &src = CLIENT)
{
	// Version 6 with zero traffic class and flow label, the payload length in network order, next
	// header 59 and a hop limit of 64.
	bytes ip6 = {0x60, 0, 0, 0, std::uint8_t(payload >> 8), std::uint8_t(payload), 59, 64};
	// Appends the source fd00::1 and then the destination fd00::2, in the order of the IPv6
	// header.
	for (std::uint8_t host : {1, 2}) {
		const std::uint8_t a[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, host};
		ip6.insert(ip6.end(), a, a + 16);
	}
	const bytes p = pkt::pattern(payload);
	ip6.insert(ip6.end(), p.begin(), p.end());
	return pkt::eth({.dst = SERVER, .src = src, .type = pkt::ETH_IPV6}, ip6);
}
// An ARP request of the client for SERVER_IP, padded to `len` bytes.
bytes client_arp(const pkt::mac &src = CLIENT, std::size_t len = 60)
{
	// Hardware type Ethernet, protocol type IPv4, address lengths 6 and 4, operation 1 for a
	// request. The sender's MAC and IPv4 address must follow directly.
	bytes arp = {0, 1, 0x08, 0x00, 6, 4, 0, 1};
	arp.insert(arp.end(), src.begin(), src.end());
	const auto *ip = reinterpret_cast<const std::uint8_t *>(&CLIENT_IP);
	arp.insert(arp.end(), ip, ip + 4);
	// The target's MAC is what the request asks for, so it is left zero.
	arp.insert(arp.end(), 6, 0);
	const auto *target = reinterpret_cast<const std::uint8_t *>(&SERVER_IP);
	arp.insert(arp.end(), target, target + 4);
	// `len` includes the 14-byte Ethernet header. The ARP body itself is 28 bytes, so a `len`
	// below 42 would cut it short instead of padding it.
	arp.resize(len - 14, 0);
	return pkt::eth({.dst = pkt::BROADCAST, .src = src, .type = pkt::ETH_ARP}, arp);
}
// TCP from the client with `payload` bytes.
bytes client_tcp(std::size_t payload, const pkt::tcp_hdr &tcp, pkt::ipv4_hdr ip = {})
{
	ip.src = CLIENT_IP;
	if (!ip.dst)
		ip.dst = SERVER_IP;
	ip.proto = pkt::PROTO_TCP;
	// The TCP checksum covers a pseudo-header with both addresses, so they have to be final before
	// pkt::tcp() runs.
	return pkt::eth({.dst = SERVER, .src = CLIENT}, pkt::ipv4(ip, pkt::tcp(tcp, pkt::pattern(payload), ip.src, ip.dst)));
}

// Each test goes the same way: tunnel() configures, send() feeds a client frame, collect() checks
// how many packets left and keeps them, and dissect() runs tshark once over the lot. The expect_
// helpers then compare one dissected packet with the tunnel's configuration. Rows of a table share
// one uplink and its growing capture, so a packet's index in the capture ties it to its row.
class wire : public split_frames<netdev_test> {
protected:
	void SetUp() override
	{
		split_frames::SetUp();
		KEL_REQUIRE_TSHARK();
		up = dev("eth0");
		model::ipv4_addr_add(up, LOCAL, 24);
		model::ipv4_addr_add(up, LOCAL2, 24);
		// G lies outside the uplink's /24 and is reached through this route. Hence the outer
		// frames are expected to carry the router's MAC address but the gateway's IPv4 address.
		model::route_add({.dev = up, .gateway = NEXT_HOP});
		plat_dev_hold(up); // the module's reference, dropped at unload
		kel_ctx.eth_dev = up;
	}

	// The wireless interface of `vlan` ("wlan0" is VLAN 0), made on first use.
	net_device *client(u16 vlan)
	{
		// The interface's name is the key of the lookup, so asking twice for a VLAN gives the same
		// device and the same capture.
		const std::string name = vlan ? "wlan0-v" + std::to_string(vlan) : "wlan0";
		for (net_device *d : clients)
			if (name == plat_netdev_name(d))
				return d;
		clients.push_back(dev(name));
		return clients.back();
	}
	// The VLAN's tunnel to G, its interfaces hooked as ADD_TUNNEL leaves them;
	// a tunnel the VLAN had is replaced.
	void tunnel(const tunnel_cfg &t)
	{
		// Called for its side effect: the VLAN's interface exists before the tunnel is added and
		// the hook applied.
		client(t.vlan);
		// The registered UDP ports of VXLAN and GENEVE; GRE has no ports, so SoftGRE passes 0.
		const u16 port = t.encap == KEL_ENCAP_VXLAN ? 4789 : t.encap == KEL_ENCAP_GENEVE ? 6081 : 0;
		// A failing ASSERT returns from this helper only, before the hook is applied; the calling
		// test itself goes on.
		ASSERT_EQ(kel_tunnel_add(t.vlan, t.encap, G, t.local, t.key, kel::cpu_to_be16(port), KEL_LS_OFF), 0);
		kel_hook_apply_tunnel(t.vlan, t.encap);
	}
	// A client frame received on the VLAN's interface. The router answers
	// the first ARP request, so what waited for it goes out.
	void send(u16 vlan, const bytes &frame)
	{
		// The hook is expected to take the frame over in each case, including those where it
		// answers the client instead of forwarding.
		EXPECT_EQ(model::netdev_rx(client(vlan), frame), model::rx_result::stolen);
		resolve();
	}
	void resolve()
	{
		// Does nothing while there is no neighbour entry or once the entry is reachable, so it may
		// be called after any frame. The first useful call supplies the router's MAC and releases
		// the packets queued on it.
		neighbour *n = model::neigh_find(up, NEXT_HOP);
		if (n && model::neigh_state(n) != model::nud::reachable)
			model::neigh_update(n, model::nud::reachable, NEXT_HOP_MAC);
	}
	// The IPv4 packets the uplink sent (its ARP requests left out).
	std::vector<model::frame> outer() const
	{
		// Filters on the EtherType in bytes 12 and 13, where 0x0800 is IPv4. The result covers the
		// uplink's whole capture, not just the packets since the last call.
		std::vector<model::frame> out;
		for (const model::frame &f : model::tx(up))
			if (f.wire().size() >= 14 && f.wire()[12] == 0x08 && f.wire()[13] == 0x00)
				out.push_back(f);
		return out;
	}
	// Appends to `sent` what the uplink sent since it was last brought up to
	// date; a failure unless that is `n` packets.
	::testing::AssertionResult collect(std::vector<model::frame> &sent, std::size_t n) const
	{
		// `sent` must be a prefix of the uplink's capture, so a test starts it empty and fills it
		// only here. With 3 packets in `sent` and 4 in the capture, n = 1 succeeds and appends the
		// fourth. On a mismatch `sent` is left as it was.
		const std::vector<model::frame> o = outer();
		if (o.size() != sent.size() + n)
			return ::testing::AssertionFailure() << long(o.size()) - long(sent.size())
							     << " new packets on the uplink, not " << n;
		sent.insert(sent.end(), o.begin() + long(sent.size()), o.end());
		return ::testing::AssertionSuccess();
	}
	// tshark's dissection of `frames`, written to wire-<test><suffix>.pcap.
	static std::vector<tshark::packet> dissect(const std::vector<model::frame> &frames, bool defragment = true,
						   const std::string &suffix = "")
	{
		// The running test's name goes into the file name; a suffix would keep several captures of
		// one test apart.
		const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
		tshark::result r = tshark::dissect_frames(name, frames, defragment);
		// These are EXPECTs because a function that returns a value cannot use ASSERT. Callers
		// therefore have to check the number of packets themselves before they index the result.
		EXPECT_TRUE(r.ok) << r.error;
		EXPECT_EQ(r.packets.size(), frames.size()) << tshark::pcap_path(name);
		return r.packets;
	}

	// The outer Ethernet and IPv4 headers of a packet sent to the router.
	void expect_outer(const tshark::packet &p, long total_len, int proto, bool df, be32 src) const
	{
		// A field read without an index is its first occurrence in the packet, which is the outer
		// header; index 1 is the inner one.
		EXPECT_EQ(p.str("eth.dst"), mac_text(NEXT_HOP_MAC));
		EXPECT_EQ(p.str("eth.src"), mac_text(plat_netdev_addr(up)));
		EXPECT_EQ(p.str("eth.type"), "0x0800") << "no tag on the outer frame";
		EXPECT_EQ(p.num("ip.version"), 4);
		EXPECT_EQ(p.num("ip.hdr_len"), 20);
		EXPECT_EQ(p.num("ip.dsfield"), 0);
		// Counted from the outer IPv4 header on, so `total_len` leaves out the outer Ethernet
		// header.
		EXPECT_EQ(p.num("ip.len"), total_len);
		EXPECT_EQ(p.num("ip.flags.rb"), 0);
		EXPECT_EQ(p.num("ip.flags.df"), df ? 1 : 0);
		EXPECT_EQ(p.num("ip.ttl"), 64);
		EXPECT_EQ(p.num("ip.proto"), proto);
		// tshark reports 1 for a checksum it verified as correct.
		EXPECT_EQ(p.num("ip.checksum.status"), 1) << "outer header checksum: " << p.str("ip.checksum")
							  << ", tshark computed " << p.str("ip.checksum_calculated");
		EXPECT_EQ(p.str("ip.src"), dotted(src));
		EXPECT_EQ(p.str("ip.dst"), dotted(G));
	}
	// The outer UDP header, which carries no checksum.
	static void expect_udp(const tshark::packet &p, long dport, long length)
	{
		// The exact port depends on the inner frame; only the range is checked here, and the
		// values have a test of their own.
		EXPECT_TRUE(in_port_range(p.num("udp.srcport"))) << p.str("udp.srcport");
		EXPECT_EQ(p.num("udp.dstport"), dport);
		EXPECT_EQ(p.num("udp.length"), length);
		EXPECT_EQ(p.str("udp.checksum"), "0x0000");
		EXPECT_EQ(p.num("udp.checksum.status"), 3) << "a zero UDP checksum is no checksum";
	}
	// The tunnel header of `t`. Before a reassembled outer packet's headers,
	// tshark lists the fragments' own fields, hence `n`.
	static void expect_tunnel_header(const tshark::packet &p, const tunnel_cfg &t, long udp_length, std::size_t n = 0)
	{
		switch (t.encap) {
		case KEL_ENCAP_SOFTGRE:
			// 0x2000 is the key-present bit; the checksum and sequence bits and the version stay
			// zero in both cases.
			EXPECT_EQ(p.str("gre.flags_and_version"), t.key ? "0x2000" : "0x0000");
			EXPECT_EQ(p.num("gre.flags.checksum"), 0);
			EXPECT_EQ(p.num("gre.flags.routing"), 0);
			EXPECT_EQ(p.num("gre.flags.key"), t.key ? 1 : 0);
			EXPECT_EQ(p.num("gre.flags.sequence_number"), 0);
			EXPECT_EQ(p.num("gre.flags.version"), 0);
			// Transparent Ethernet bridging: what follows the GRE header is a whole Ethernet
			// frame.
			EXPECT_EQ(p.str("gre.proto"), "0x6558");
			if (t.key) {
				EXPECT_EQ(p.num("gre.key"), long(t.key));
			} else {
				// Without the key bit the 4 key bytes must be absent altogether, not present as
				// zero.
				EXPECT_EQ(p.count("gre.key"), 0u);
			}
			break;
		case KEL_ENCAP_VXLAN:
			expect_udp_at(p, 4789, udp_length, n);
			EXPECT_EQ(p.str("vxlan.flags"), "0x0800") << "the I flag alone";
			EXPECT_EQ(p.num("vxlan.flag_i"), 1);
			EXPECT_EQ(p.num("vxlan.flag_g"), 0);
			EXPECT_EQ(p.num("vxlan.flags_reserved"), 0);
			EXPECT_EQ(p.num("vxlan.gbp"), 0) << "the rest of the reserved 24 bits";
			EXPECT_EQ(p.num("vxlan.vni"), long(t.key));
			EXPECT_EQ(p.num("vxlan.reserved8"), 0);
			break;
		case KEL_ENCAP_GENEVE:
			expect_udp_at(p, 6081, udp_length, n);
			EXPECT_EQ(p.num("geneve.version"), 0);
			EXPECT_EQ(p.num("geneve.flags"), 0) << "no OAM, no critical options";
			EXPECT_EQ(p.num("geneve.option.length"), 0);
			EXPECT_EQ(p.count("geneve.options"), 0u);
			EXPECT_EQ(p.str("geneve.proto_type"), "0x6558");
			EXPECT_EQ(p.num("geneve.vni"), long(t.key));
			EXPECT_EQ(p.num("geneve.reserved"), 0);
			break;
		}
	}
	static void expect_udp_at(const tshark::packet &p, long dport, long length, std::size_t n)
	{
		// At index 0 the full check applies. At a later index only the ports, length and checksum
		// field of that occurrence are compared.
		if (n == 0)
			return expect_udp(p, dport, length);
		EXPECT_EQ(p.num("udp.dstport", n), dport);
		EXPECT_EQ(p.num("udp.length", n), length);
		EXPECT_EQ(p.str("udp.checksum", n), "0x0000");
	}
	// The inner Ethernet header of a client frame: the client's addresses,
	// the tag SoftGRE adds for a VLAN other than 0, nothing else.
	static void expect_inner_eth(const tshark::packet &p, const tunnel_cfg &t, const char *type = "0x0800")
	{
		// Index 1 skips the outer Ethernet header.
		EXPECT_EQ(p.str("eth.dst", 1), mac_text(SERVER));
		EXPECT_EQ(p.str("eth.src", 1), mac_text(CLIENT));
		if (tag_len(t)) {
			// The tag moves the client's own EtherType behind it: eth.type becomes 0x8100 and the
			// former value shows up as vlan.etype. The outer frame has no tag, so the first
			// vlan.id is the inner one.
			EXPECT_EQ(p.str("eth.type", 1), "0x8100");
			EXPECT_EQ(p.num("vlan.id"), t.vlan);
			EXPECT_EQ(p.num("vlan.priority"), 0);
			EXPECT_EQ(p.num("vlan.dei"), 0);
			EXPECT_EQ(p.str("vlan.etype"), type);
		} else {
			EXPECT_EQ(p.str("eth.type", 1), type);
			EXPECT_EQ(p.count("vlan.id"), 0u) << "an untagged inner frame";
		}
	}

	net_device *up = nullptr;
	std::vector<net_device *> clients;
};

// ---- Headers ------------------------------------------------------------------------

TEST_P(wire, every_encapsulation_dissects_to_its_headers_and_the_client_frame)
{
	struct row {
		const char *what;
		tunnel_cfg t;
		// The lengths marked as exactly the MTU are the largest that still fit 1500 bytes of outer
		// IPv4: 1472 + 28 for SoftGRE with a key, 1468 + 4 + 28 when the tag is added, and 1464 +
		// 36 for VXLAN and GENEVE.
		std::size_t frame_len; // the client's frame, Ethernet header on
	} const rows[] = {
		{"SoftGRE, key, VLAN 0, 1472 bytes: exactly the MTU", {KEL_ENCAP_SOFTGRE, 0, 0x01020304}, 1472},
		{"SoftGRE, no key, VLAN 10: 00 00 65 58 and the tag", {KEL_ENCAP_SOFTGRE, 10, 0}, 100},
		{"SoftGRE, key, VLAN 4094, configured source", {KEL_ENCAP_SOFTGRE, 4094, 0xfffffffe, LOCAL2}, 100},
		{"SoftGRE, key, VLAN 11, 1468 bytes: 1472 with the tag, exactly the MTU", {KEL_ENCAP_SOFTGRE, 11, 7}, 1468},
		{"VXLAN, VNI 100, VLAN 20, 1464 bytes: exactly the MTU", {KEL_ENCAP_VXLAN, 20, 100}, 1464},
		{"VXLAN, VNI 0xabcdef, VLAN 0 (replacing its SoftGRE tunnel)", {KEL_ENCAP_VXLAN, 0, 0xabcdef}, 60},
		{"VXLAN, VNI 100, VLAN 21, configured source", {KEL_ENCAP_VXLAN, 21, 101, LOCAL2}, 200},
		{"GENEVE, VNI 100 as VLAN 20's VXLAN, VLAN 30", {KEL_ENCAP_GENEVE, 30, 100}, 100},
		{"GENEVE, VNI 101 as VLAN 21's VXLAN, VLAN 31, 1464 bytes", {KEL_ENCAP_GENEVE, 31, 101}, 1464},
	};
	// Packets of the whole table are gathered first and dissected in one tshark run. One packet
	// per row is asserted in the loop, so d[i] belongs to rows[i].
	std::vector<model::frame> sent;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel(r.t);
		// DF rules out inner fragments, so a frame wrongly taken as too long could not pass as
		// several smaller packets.
		send(r.t.vlan, client_udp_len(r.frame_len, {.id = 0x4242, .df = true}));
		ASSERT_TRUE(collect(sent, 1)) << "one outer packet per frame";
	}
	const std::vector<tshark::packet> d = dissect(sent);
	ASSERT_EQ(d.size(), std::size(rows));
	for (std::size_t i = 0; i < d.size(); i++) {
		const row &r = rows[i];
		const tshark::packet &p = d[i];
		SCOPED_TRACE(std::string(r.what) + ": frame " + std::to_string(i + 1) + " of " +
			     tshark::pcap_path(::testing::UnitTest::GetInstance()->current_test_info()->name()));
		// The inner frame as it travels, with the tag if there is one. For the 1468-byte SoftGRE
		// row that is 1472, and 28 bytes of overhead bring the outer IPv4 length to 1500.
		const long inner_len = long(r.frame_len + tag_len(r.t));
		EXPECT_EQ(p.protocols(), protocols(r.t));
		// Protocol 47 is GRE and 17 is UDP.
		expect_outer(p, overhead(r.t) + inner_len, r.t.encap == KEL_ENCAP_SOFTGRE ? 47 : 17, true,
			     r.t.local ? r.t.local : LOCAL);
		EXPECT_EQ(p.num("ip.flags.mf"), 0);
		EXPECT_EQ(p.num("ip.frag_offset"), 0);
		// The outer UDP length: 8 bytes of UDP header, 8 of tunnel header and the inner frame. The
		// SoftGRE case ignores it.
		expect_tunnel_header(p, r.t, 16 + inner_len);
		expect_inner_eth(p, r.t);
		// The client's IPv4 and UDP headers and payload, checksums right.
		EXPECT_EQ(p.str("ip.src", 1), dotted(CLIENT_IP));
		EXPECT_EQ(p.str("ip.dst", 1), dotted(SERVER_IP));
		EXPECT_EQ(p.num("ip.len", 1), long(r.frame_len - 14));
		EXPECT_EQ(p.str("ip.id", 1), "0x4242");
		EXPECT_EQ(p.num("ip.flags.df", 1), 1);
		EXPECT_EQ(p.num("ip.checksum.status", 1), 1);
		// With SoftGRE the client's UDP header is the first in the packet; with VXLAN and GENEVE
		// the outer one comes before it.
		const std::size_t inner_udp = r.t.encap == KEL_ENCAP_SOFTGRE ? 0 : 1;
		EXPECT_EQ(p.num("udp.srcport", inner_udp), SPORT);
		// The UDP length leaves out 14 bytes of Ethernet and 20 of IPv4.
		EXPECT_EQ(p.num("udp.length", inner_udp), long(r.frame_len - 34));
		EXPECT_EQ(p.num("udp.checksum.status", inner_udp), 1) << "the payload arrived unchanged";
		// The captured length adds the outer Ethernet header: 14 + 28 + 1472 = 1514 for the first
		// row. Trailing bytes that the IPv4 length does not cover would show up here.
		EXPECT_EQ(p.num("frame.len"), 14 + overhead(r.t) + inner_len);
	}
}

// ---- Inner fragments -------------------------------------------------------------

TEST_P(wire, oversized_ipv4_without_df_leaves_as_inner_fragments_that_each_fit)
{
	// `payload` leaves out the inner IPv4 header. IPv4 counts offsets in units of 8 bytes, so a
	// piece that another one follows must have a payload divisible by 8.
	struct piece {
		long payload, offset; // bytes; 8-byte units
		bool mf;
	};
	struct row {
		const char *what;
		tunnel_cfg t;
		std::size_t frame_len;
		pkt::ipv4_hdr ip;
		// SoftGRE with key and tag leaves 1500 - 28 - 18 - 20 = 1434 bytes, rounded down to 1432,
		// so the next offset is 1432 / 8 = 179. VXLAN and GENEVE leave 1500 - 36 - 14 - 20 = 1430,
		// rounded to 1424, hence offset 178. For the client's own fragment at offset 100, 1440
		// bytes go first and the rest starts at 100 + 180 = 280.
		std::vector<piece> want;
		bool whole; // the client's datagram, not itself a fragment
	} const rows[] = {
		{"SoftGRE, key, VLAN 10: 1500 bytes of IPv4 split at 1432", {KEL_ENCAP_SOFTGRE, 10, 5}, 1514,
		 {.id = 0x5001}, {{1432, 0, true}, {48, 179, false}}, true},
		{"SoftGRE, key, VLAN 12: 1472 bytes, 1476 with the tag", {KEL_ENCAP_SOFTGRE, 12, 5}, 1472,
		 {.id = 0x5002}, {{1432, 0, true}, {6, 179, false}}, true},
		{"SoftGRE, no key, VLAN 0: a middle fragment keeps MF, offsets from 100", {KEL_ENCAP_SOFTGRE, 0, 0}, 1514,
		 {.id = 0x5003, .mf = true, .frag_offset = 100}, {{1440, 100, true}, {40, 280, true}}, false},
		{"VXLAN: 1500 bytes of IPv4, at most 1424 per fragment", {KEL_ENCAP_VXLAN, 20, 100}, 1514, {.id = 0x5004},
		 {{1424, 0, true}, {56, 178, false}}, true},
		{"VXLAN: 1465 bytes, one over", {KEL_ENCAP_VXLAN, 21, 101}, 1465, {.id = 0x5005},
		 {{1424, 0, true}, {7, 178, false}}, true},
		{"GENEVE: 3000 bytes of IPv4 in three", {KEL_ENCAP_GENEVE, 30, 100}, 3014, {.id = 0x5006},
		 {{1424, 0, true}, {1424, 178, true}, {132, 356, false}}, true},
		{"VXLAN: identification 0 gets a fresh one", {KEL_ENCAP_VXLAN, 22, 102}, 1514, {.id = 0},
		 {{1424, 0, true}, {56, 178, false}}, true},
	};
	std::vector<model::frame> sent;
	std::vector<std::size_t> first; // each row's first packet
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel(r.t);
		// Recorded before collect() grows `sent`, so it is the index of the row's first packet.
		first.push_back(sent.size());
		send(r.t.vlan, client_udp_len(r.frame_len, r.ip));
		ASSERT_TRUE(collect(sent, r.want.size()));
	}
	const std::vector<tshark::packet> d = dissect(sent);
	ASSERT_EQ(d.size(), sent.size());
	for (std::size_t i = 0; i < std::size(rows); i++) {
		const row &r = rows[i];
		SCOPED_TRACE(r.what);
		// The inner link-layer header is repeated in front of each fragment, tag included.
		const unsigned int l2 = 14 + tag_len(r.t);
		const std::string id = d[first[i]].str("ip.id", 1);
		// A receiver matches fragments by identification, addresses and protocol. An
		// identification the client set must survive, while 0 is expected to be replaced by a
		// nonzero one.
		if (r.ip.id) {
			EXPECT_EQ(d[first[i]].num("ip.id", 1), r.ip.id);
		} else {
			EXPECT_NE(d[first[i]].num("ip.id", 1), 0) << "a fresh identification";
		}
		for (std::size_t k = 0; k < r.want.size(); k++) {
			const tshark::packet &p = d[first[i] + k];
			const piece &w = r.want[k];
			SCOPED_TRACE("fragment " + std::to_string(k) + ", frame " + std::to_string(first[i] + k + 1));
			const long inner_len = long(l2) + 20 + w.payload;
			// Checks the limit itself, independently of the table: 28 + 18 + 20 + 1432 = 1498.
			EXPECT_LE(overhead(r.t) + inner_len, 1500);
			// The split is in the inner packet, so each outer packet is complete, with DF set and
			// neither MF nor an offset.
			expect_outer(p, overhead(r.t) + inner_len, r.t.encap == KEL_ENCAP_SOFTGRE ? 47 : 17, true, LOCAL);
			EXPECT_EQ(p.num("ip.flags.mf"), 0);
			EXPECT_EQ(p.num("ip.frag_offset"), 0);
			expect_tunnel_header(p, r.t, 16 + inner_len);
			expect_inner_eth(p, r.t);
			EXPECT_EQ(p.num("ip.len", 1), 20 + w.payload);
			EXPECT_EQ(p.num("ip.flags.df", 1), 0);
			EXPECT_EQ(p.num("ip.flags.mf", 1), w.mf ? 1 : 0);
			EXPECT_EQ(p.num("ip.frag_offset", 1), w.offset);
			EXPECT_EQ(p.str("ip.id", 1), id) << "one identification for the datagram";
			EXPECT_EQ(p.num("ip.checksum.status", 1), 1);
			EXPECT_EQ(p.str("ip.src", 1), dotted(CLIENT_IP));
			EXPECT_EQ(p.str("ip.dst", 1), dotted(SERVER_IP));
			if (kel_encap_is_udp(r.t.encap)) {
				// Only the first inner fragment contains the client's UDP header. A source port
				// that depended on the inner ports would differ between the fragments and could
				// send them along different paths.
				EXPECT_EQ(p.num("udp.srcport"), d[first[i]].num("udp.srcport")) << "one port for the datagram";
			}
		}
		// tshark puts the fragments together again in the last one: the
		// client's whole datagram, its UDP checksum right.
		const tshark::packet &last = d[first[i] + r.want.size() - 1];
		const std::size_t inner_udp = r.t.encap == KEL_ENCAP_SOFTGRE ? 0 : 1;
		// The row with the client's own middle fragment has neither the start nor the end of its
		// datagram in the capture, so tshark has nothing to reassemble there.
		if (r.whole) {
			// The UDP header and its payload without the Ethernet and IPv4 headers: 1480 for a
			// 1514-byte frame.
			EXPECT_EQ(last.num("ip.reassembled.length"), long(r.frame_len - 14 - 20));
			EXPECT_EQ(last.num("udp.length", inner_udp), long(r.frame_len - 14 - 20));
			EXPECT_EQ(last.num("udp.checksum.status", inner_udp), 1) << "every payload byte in its place";
		}
	}
}

// ---- Outer fragments --------------------------------------------------------------

TEST_P(wire, oversized_frames_other_than_ipv4_leave_in_outer_fragments)
{
	// These frames cannot be split as inner IPv4, so the tunnel packet itself is fragmented. The
	// frames are built so that with the tunnel's overhead they need two outer packets, no more.
	struct row {
		const char *what;
		tunnel_cfg t;
		bytes frame;
		const char *inner_type;   // the inner EtherType tshark finds
		bool direct = false;      // handed to the encapsulation as the exception path does
	} const rows[] = {
		{"SoftGRE, key, VLAN 10: IPv6", {KEL_ENCAP_SOFTGRE, 10, 5}, client_ipv6(1460), "0x86dd"},
		{"SoftGRE, no key, VLAN 0: ARP padded to 1500 bytes", {KEL_ENCAP_SOFTGRE, 0, 0}, client_arp(CLIENT, 1500), "0x0806"},
		{"VXLAN: IPv6", {KEL_ENCAP_VXLAN, 20, 100}, client_ipv6(1460), "0x86dd"},
		{"GENEVE: ARP padded to 1500 bytes", {KEL_ENCAP_GENEVE, 30, 100}, client_arp(CLIENT, 1500), "0x0806"},
		{"VXLAN: a frame the client tagged", {KEL_ENCAP_VXLAN, 22, 102},
		 pkt::udp_frame({.dst = SERVER, .src = CLIENT, .tci = 21}, {.src = CLIENT_IP, .dst = SERVER_IP, .df = true},
				1472, SPORT, DPORT),
		 "0x8100"},
		{"VXLAN: a tagged frame of the exception path", {KEL_ENCAP_VXLAN, 21, 101},
		 pkt::udp_frame({.dst = SERVER, .src = CLIENT, .tci = 21}, {.src = CLIENT_IP, .dst = SERVER_IP, .df = true},
				1472, SPORT, DPORT),
		 "0x8100", true},
	};
	std::vector<model::frame> sent;
	std::vector<std::size_t> first;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel(r.t);
		first.push_back(sent.size());
		if (r.direct) {
			// Data after the Ethernet header, the tag in the frame.
			sk_buff *skb = model::skb_from(r.frame);
			// Has to come before the pull: it marks where the Ethernet header starts, which the
			// data pointer no longer shows afterwards.
			plat_skb_reset_mac_header(skb);
			// Removes only the 14 bytes of Ethernet header, so the data now begins with the last 4
			// bytes of tagging information, and the protocol is set to 802.1Q to match.
			plat_skb_pull(skb, 14);
			plat_skb_set_protocol(skb, kel::cpu_to_be16(pkt::ETH_8021Q));
			plat_skb_set_dev(skb, client(r.t.vlan));
			// Calls the encapsulation in softirq context; the scope lasts until the end of this
			// branch.
			model::softirq_scope bh;
			EXPECT_EQ(kel_tunnel_encap(skb, kel_tunnel_find(r.t.vlan)), 0);
		} else {
			send(r.t.vlan, r.frame);
		}
		// The direct branch does not pass through send(), so the router's answer is given here as
		// well. After send() this changes nothing.
		resolve();
		const std::size_t outer_len = overhead(r.t) + r.frame.size() + tag_len(r.t);
		ASSERT_TRUE(collect(sent, 2)) << "the IP layer splits " << outer_len << " bytes in two";
	}
	const std::vector<tshark::packet> d = dissect(sent);
	ASSERT_EQ(d.size(), sent.size());
	for (std::size_t i = 0; i < std::size(rows); i++) {
		const row &r = rows[i];
		SCOPED_TRACE(r.what);
		const long inner_len = long(r.frame.size() + tag_len(r.t));
		// What the outer IPv4 header carries before it is split. For IPv6 over SoftGRE with key
		// and tag the inner frame is 1514 + 4 = 1518 bytes and the payload 28 - 20 + 1518 = 1526.
		const long ip_payload = long(overhead(r.t)) - 20 + inner_len;
		const tshark::packet &f0 = d[first[i]], &f1 = d[first[i] + 1];
		// DF is clear here, unlike on packets that fit, since otherwise the IP layer could not
		// fragment them. The first fragment is full: 20 + 1480 bytes, and 1480 is divisible by 8.
		expect_outer(f0, 1500, r.t.encap == KEL_ENCAP_SOFTGRE ? 47 : 17, false, LOCAL);
		EXPECT_EQ(f0.num("ip.flags.mf"), 1);
		EXPECT_EQ(f0.num("ip.frag_offset"), 0);
		// The second fragment takes the remainder: with a payload of 1526 that is 46 bytes, and an
		// IPv4 length of 66.
		expect_outer(f1, 20 + ip_payload - 1480, r.t.encap == KEL_ENCAP_SOFTGRE ? 47 : 17, false, LOCAL);
		EXPECT_EQ(f1.num("ip.flags.mf"), 0);
		EXPECT_EQ(f1.num("ip.frag_offset"), 1480 / 8);
		EXPECT_EQ(f1.str("ip.id"), f0.str("ip.id"));
		// Reassembled by tshark: the tunnel packet, and in it the client's
		// frame as it was sent.
		EXPECT_EQ(f1.num("ip.reassembled.length"), ip_payload);
		// tshark shows the reassembled packet in the last fragment, so the tunnel header and the
		// inner frame are read from f1 and not from f0.
		expect_tunnel_header(f1, r.t, 16 + inner_len);
		EXPECT_EQ(f1.str("eth.src", 1), mac_text(CLIENT));
		if (tag_len(r.t)) {
			EXPECT_EQ(f1.str("eth.type", 1), "0x8100");
			EXPECT_EQ(f1.num("vlan.id"), r.t.vlan);
			EXPECT_EQ(f1.str("vlan.etype"), r.inner_type);
		} else {
			EXPECT_EQ(f1.str("eth.type", 1), r.inner_type);
		}
		// Wrapped in std::string so that the text is compared and not the pointers.
		if (std::string(r.inner_type) == "0x86dd") {
			EXPECT_EQ(f1.num("ipv6.plen"), 1460);
		}
		if (std::string(r.inner_type) == "0x0806") {
			EXPECT_EQ(f1.str("arp.src.hw_mac"), mac_text(CLIENT));
		}
		if (std::string(r.inner_type) == "0x8100") {
			// VXLAN adds no tag of its own, so the only vlan.id in the packet is the client's.
			EXPECT_EQ(f1.num("vlan.id"), 21) << "the client's own tag, carried as it was";
			EXPECT_EQ(f1.num("ip.len", 1), 1500);
			EXPECT_EQ(f1.num("udp.checksum.status", 1), 1);
		}
	}
}

// ---- Fragmentation needed ------------------------------------------------------------

TEST_P(wire, oversized_ipv4_with_df_is_answered_with_fragmentation_needed)
{
	struct row {
		const char *what;
		tunnel_cfg t;
		unsigned int mtu;     // the tunnel MTU
		std::size_t ip_len;   // the client's IPv4 packet
		// The largest inner IPv4 packet that fits: the tunnel MTU less the overhead, the inner
		// Ethernet header and the tag. VXLAN gives 1500 - 36 - 14 = 1450, SoftGRE with key and tag
		// 1500 - 28 - 14 - 4 = 1454. At a tunnel MTU of 119 the result is 69, at 118 it is 68 and
		// no reply is expected.
		long next_hop_mtu;    // 0: no reply
	} const rows[] = {
		{"VXLAN", {KEL_ENCAP_VXLAN, 20, 100}, 1500, 1500, 1450},
		{"GENEVE", {KEL_ENCAP_GENEVE, 30, 100}, 1500, 1451, 1450},
		{"SoftGRE, key and tag", {KEL_ENCAP_SOFTGRE, 10, 5}, 1500, 1455, 1454},
		{"SoftGRE, tag without key", {KEL_ENCAP_SOFTGRE, 11, 0}, 1500, 1500, 1458},
		{"SoftGRE, key on VLAN 0", {KEL_ENCAP_SOFTGRE, 0, 5}, 1500, 1500, 1458},
		{"SoftGRE, key and tag, configured source", {KEL_ENCAP_SOFTGRE, 12, 5, LOCAL2}, 1500, 1500, 1454},
		{"VXLAN, tunnel MTU 400: the quote is the whole packet", {KEL_ENCAP_VXLAN, 21, 101}, 400, 400, 350},
		{"VXLAN, tunnel MTU 119: 69, just over the IPv4 minimum", {KEL_ENCAP_VXLAN, 22, 102}, 119, 200, 69},
		{"VXLAN, tunnel MTU 118: no reply", {KEL_ENCAP_VXLAN, 23, 103}, 118, 200, 0},
	};
	std::vector<model::frame> replies;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel(r.t);
		// Set for each row, because the value of the row before would otherwise stay in force.
		tunnel_mtu = r.mtu;
		const std::size_t before = outer().size();
		// `ip_len` is the length of the IPv4 packet, while client_udp_len() counts from the
		// Ethernet header on.
		send(r.t.vlan, client_udp_len(r.ip_len + 14, {.id = 0x6001, .df = true}));
		EXPECT_EQ(outer().size(), before) << "nothing for the gateway";
		// The reply goes back out of the interface the frame came in on, so it is read from the
		// client's capture and not from the uplink's.
		const std::vector<model::frame> back = model::tx(client(r.t.vlan));
		ASSERT_EQ(back.size(), r.next_hop_mtu ? 1u : 0u);
		replies.insert(replies.end(), back.begin(), back.end());
		model::clear_captures(client(r.t.vlan));
	}
	const std::vector<tshark::packet> d = dissect(replies);
	ASSERT_EQ(d.size(), replies.size());
	// Counts replies, not rows: a row that expects no reply has no packet in the dissection.
	std::size_t k = 0;
	for (const row &r : rows) {
		if (!r.next_hop_mtu)
			continue;
		SCOPED_TRACE(r.what);
		const tshark::packet &p = d[k++];
		// A reply stays within 576 bytes, of which 20 are IPv4 header and 8 ICMP header, leaving
		// 548 for the quote. A 1500-byte packet is cut to 548, one of 400 bytes is quoted whole
		// and gives a reply of 428.
		const long quote = long(std::min<std::size_t>(r.ip_len, 548));
		EXPECT_EQ(p.protocols(), "eth:ethertype:ip:icmp:ip:udp:data");
		EXPECT_EQ(p.str("eth.dst"), mac_text(CLIENT));
		// On the link the reply comes from the MAC address the client had sent to, while its IPv4
		// source is the tunnel's local address.
		EXPECT_EQ(p.str("eth.src"), mac_text(SERVER));
		EXPECT_EQ(p.str("eth.type"), "0x0800");
		EXPECT_EQ(p.count("vlan.id"), 0u);
		EXPECT_EQ(p.num("ip.version"), 4);
		EXPECT_EQ(p.num("ip.hdr_len"), 20);
		EXPECT_EQ(p.num("ip.dsfield"), 0);
		EXPECT_EQ(p.num("ip.len"), 28 + quote);
		EXPECT_LE(p.num("ip.len"), 576);
		EXPECT_EQ(p.num("ip.flags.df"), 0);
		EXPECT_EQ(p.num("ip.flags.mf"), 0);
		EXPECT_EQ(p.num("ip.frag_offset"), 0);
		EXPECT_EQ(p.num("ip.ttl"), 64);
		EXPECT_EQ(p.num("ip.proto"), 1);
		EXPECT_EQ(p.num("ip.checksum.status"), 1);
		EXPECT_EQ(p.str("ip.src"), dotted(r.t.local ? r.t.local : LOCAL));
		EXPECT_EQ(p.str("ip.dst"), dotted(CLIENT_IP));
		// Destination unreachable, with the code for fragmentation needed and DF set.
		EXPECT_EQ(p.num("icmp.type"), 3);
		EXPECT_EQ(p.num("icmp.code"), 4);
		EXPECT_EQ(p.num("icmp.checksum.status"), 1);
		EXPECT_EQ(p.str("icmp.unused"), "00:00");
		EXPECT_EQ(p.num("icmp.mtu"), r.next_hop_mtu);
		// The quote: the client's IPv4 header and the start of its payload.
		EXPECT_EQ(p.num("frame.len"), 14 + 28 + quote);
		EXPECT_EQ(p.str("ip.src", 1), dotted(CLIENT_IP));
		EXPECT_EQ(p.str("ip.dst", 1), dotted(SERVER_IP));
		// The quoted header still states the original length, even where the quote was cut, and
		// its checksum therefore still verifies.
		EXPECT_EQ(p.num("ip.len", 1), long(r.ip_len));
		EXPECT_EQ(p.str("ip.id", 1), "0x6001");
		EXPECT_EQ(p.num("ip.flags.df", 1), 1);
		EXPECT_EQ(p.num("ip.checksum.status", 1), 1);
		// The reply has no UDP header of its own, so the first source port is the one in the
		// quote.
		EXPECT_EQ(p.num("udp.srcport"), SPORT);
	}
}

// ---- Segmentation ---------------------------------------------------------------------

// The checksum field of a TCP or UDP header whose checksum the stack left
// partial: the pseudo-header's sum, not complemented.
std::uint16_t pseudo_seed(std::uint8_t proto, std::size_t l4len)
{
	// The pseudo-header of IPv4: source, destination, a zero byte, the protocol and the 16-bit
	// length of the TCP or UDP header with its payload.
	bytes ph;
	for (be32 a : {CLIENT_IP, SERVER_IP}) {
		const auto *b = reinterpret_cast<const std::uint8_t *>(&a);
		ph.insert(ph.end(), b, b + 4);
	}
	ph.insert(ph.end(), {0, proto, std::uint8_t(l4len >> 8), std::uint8_t(l4len)});
	// inet_checksum() returns the complemented sum; complementing once more gives back the plain
	// sum that a partial checksum starts from.
	return std::uint16_t(~pkt::inet_checksum(ph));
}

TEST_P(wire, a_gso_frame_leaves_as_segments_each_in_its_own_packet)
{
	struct row {
		const char *what;
		tunnel_cfg t;
		std::uint8_t proto;
		bool partial; // the stack's partial checksum, else verified by GRO
	} const rows[] = {
		{"VXLAN, TCP from GRO", {KEL_ENCAP_VXLAN, 20, 100}, pkt::PROTO_TCP, false},
		{"SoftGRE, key and tag, TCP from GRO", {KEL_ENCAP_SOFTGRE, 10, 5}, pkt::PROTO_TCP, false},
		{"GENEVE, TCP with a partial checksum", {KEL_ENCAP_GENEVE, 30, 100}, pkt::PROTO_TCP, true},
		{"VXLAN, UDP segmentation offload", {KEL_ENCAP_VXLAN, 21, 101}, pkt::PROTO_UDP, true},
	};
	constexpr unsigned int MSS = 1400;
	// The client's 3000 bytes of payload cut at MSS: two full segments and the remaining 200
	// bytes.
	const long seg[] = {1400, 1400, 200};
	std::vector<model::frame> sent;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		tunnel(r.t);
		const bool tcp = r.proto == pkt::PROTO_TCP;
		bytes frame = tcp ? client_tcp(3000, {.sport = 40000, .dport = 80, .seq = 1000}, {.id = 0x300, .df = true})
				  : client_udp(3000, {.id = 0x300, .df = true});
		// The offset of the checksum field in the frame: 34 bytes of Ethernet and IPv4, then 16
		// into a TCP header or 6 into a UDP header.
		const unsigned int check = 34 + (tcp ? 16 : 6);
		if (r.partial) {
			// The seed covers the length of the unsegmented packet, 3020 bytes for TCP. Each
			// segment is shorter, so its checksum must be worked out for its own length.
			const std::uint16_t seed = pseudo_seed(r.proto, frame.size() - 34);
			frame[check] = std::uint8_t(seed >> 8);
			frame[check + 1] = std::uint8_t(seed);
		}
		sk_buff *skb = model::skb_from(frame, {.headroom = 64, .paged = 1500});
		model::skb_set_gso(skb, MSS, tcp ? PLAT_SKB_GSO_TCPV4 : PLAT_SKB_GSO_UDP_L4, 3);
		// A partial checksum is described by where summing starts, at the TCP or UDP header, and
		// where the result goes relative to that. Otherwise the frame keeps its complete checksum
		// and is marked as already verified.
		if (r.partial)
			model::skb_set_csum_partial(skb, 34, check - 34);
		else
			plat_skb_set_ip_summed(skb, PLAT_CHECKSUM_UNNECESSARY);
		EXPECT_EQ(model::netdev_rx(client(r.t.vlan), skb), model::rx_result::stolen);
		resolve();
		ASSERT_TRUE(collect(sent, 3)) << "one packet per segment";
	}
	const std::vector<tshark::packet> d = dissect(sent);
	ASSERT_EQ(d.size(), sent.size());
	for (std::size_t i = 0; i < d.size(); i++) {
		// Three packets per row were asserted while sending, so the quotient is the row and the
		// remainder the segment.
		const row &r = rows[i / 3];
		const std::size_t k = i % 3;
		const tshark::packet &p = d[i];
		SCOPED_TRACE(std::string(r.what) + ", segment " + std::to_string(k));
		const bool tcp = r.proto == pkt::PROTO_TCP;
		const long l4 = (tcp ? 20 : 8) + seg[k];
		const long inner_len = 14 + tag_len(r.t) + 20 + l4;
		expect_outer(p, overhead(r.t) + inner_len, r.t.encap == KEL_ENCAP_SOFTGRE ? 47 : 17, true, LOCAL);
		expect_tunnel_header(p, r.t, 16 + inner_len);
		expect_inner_eth(p, r.t);
		EXPECT_EQ(p.num("ip.len", 1), 20 + l4);
		// Segments of one frame take consecutive identifications: 0x300, 0x301 and 0x302.
		EXPECT_EQ(p.num("ip.id", 1), 0x300 + long(k));
		EXPECT_EQ(p.num("ip.flags.df", 1), 1);
		EXPECT_EQ(p.num("ip.checksum.status", 1), 1);
		if (tcp) {
			// The sequence number advances by the payload sent before: 1000, 2400 and 3800.
			EXPECT_EQ(p.num("tcp.seq_raw"), 1000 + long(k) * MSS);
			EXPECT_EQ(p.num("tcp.len"), seg[k]);
			EXPECT_EQ(p.num("tcp.checksum.status"), 1);
		} else {
			EXPECT_EQ(p.num("udp.srcport", 1), SPORT);
			// With UDP segmentation offload each segment is a datagram of its own, so its length
			// is 8 plus its share of the payload.
			EXPECT_EQ(p.num("udp.length", 1), l4);
			EXPECT_EQ(p.num("udp.checksum.status", 1), 1);
		}
		if (kel_encap_is_udp(r.t.encap)) {
			// d[i - k] is the first segment of the same row.
			EXPECT_EQ(p.num("udp.srcport"), d[i - k].num("udp.srcport")) << "one flow, one port";
		}
	}
}

// ---- UDP source ports --------------------------------------------------------------------

TEST_P(wire, udp_source_ports_follow_the_inner_addresses_or_the_sender)
{
	// The expected port is the low 14 bits of a hash over the inner source, destination and
	// protocol, with 0xc000 on top, which puts it in 49152 to 65535. The addresses go in as they
	// are stored, in network order, and the order of the arguments matters to the hash.
	auto words = [](be32 src, be32 dst, u8 proto) {
		return u16(0xc000 | (kel::jhash_3words(src, dst, proto, 0) & 0x3fff));
	};
	// Frames that are not IPv4 are hashed by the six bytes of the sender's MAC address instead, so
	// ARP and IPv6 from one client share a port.
	auto of_mac = [](const pkt::mac &m) { return u16(0xc000 | (kel::jhash(m.data(), 6, 0) & 0x3fff)); };
	struct row {
		const char *what;
		bytes frame;
		u16 port;
	} const rows[] = {
		{"TCP to port 80", client_tcp(100, {.sport = 40000, .dport = 80}), words(CLIENT_IP, SERVER_IP, 6)},
		{"TCP to port 443, the same address pair", client_tcp(100, {.sport = 40001, .dport = 443}),
		 words(CLIENT_IP, SERVER_IP, 6)},
		{"UDP, the same pair", client_udp(100), words(CLIENT_IP, SERVER_IP, 17)},
		{"TCP to another server", client_tcp(100, {}, {.dst = SERVER2_IP}), words(CLIENT_IP, SERVER2_IP, 6)},
		{"ARP: from the sender's MAC", client_arp(CLIENT), of_mac(CLIENT)},
		{"ARP of another client", client_arp(CLIENT2), of_mac(CLIENT2)},
		{"IPv6: from the sender's MAC", client_ipv6(100, CLIENT2), of_mac(CLIENT2)},
	};
	// The same table runs through both UDP encapsulations with the same expected ports: neither
	// the type of tunnel nor its VLAN enters the hash.
	const tunnel_cfg tunnels[] = {{KEL_ENCAP_VXLAN, 20, 100}, {KEL_ENCAP_GENEVE, 30, 100}};
	std::vector<model::frame> sent;
	for (const tunnel_cfg &t : tunnels) {
		tunnel(t);
		for (const row &r : rows) {
			SCOPED_TRACE(std::string(name_of(t.encap)) + ": " + r.what);
			send(t.vlan, r.frame);
			ASSERT_TRUE(collect(sent, 1));
		}
	}
	const std::vector<tshark::packet> d = dissect(sent);
	ASSERT_EQ(d.size(), sent.size());
	for (std::size_t i = 0; i < d.size(); i++) {
		// The packets lie in the order of the nested loops above, tunnels outside and rows inside.
		// With 7 rows, d[9] is the third row of the second tunnel.
		const tunnel_cfg &t = tunnels[i / std::size(rows)];
		const row &r = rows[i % std::size(rows)];
		SCOPED_TRACE(std::string(name_of(t.encap)) + ": " + r.what);
		EXPECT_EQ(d[i].num("udp.dstport"), t.encap == KEL_ENCAP_VXLAN ? 4789 : 6081);
		EXPECT_TRUE(in_port_range(d[i].num("udp.srcport"))) << d[i].str("udp.srcport");
		EXPECT_EQ(d[i].num("udp.srcport"), r.port);
	}
}

KEL_SPLIT_SUITE(wire, 4);

} // namespace
