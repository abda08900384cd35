// SPDX-License-Identifier: GPL-2.0
// Frames for tests and benchmarks: builders that write Ethernet, 802.1Q,
// IPv4 (with options and fragments), UDP, TCP and ICMP byte by byte, parsers
// that read back what devices transmitted, and the step that turns a frame
// into a model sk_buff as a driver and the receive path would hand it up.
//
// Written from the wire formats, sharing no code with the logic, so that a
// test never checks the logic against itself. Multi-byte fields are host
// order, except IPv4 addresses, which stay in network order as stored
// (kel::ipv4 makes them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model.h"

struct net_device;
struct sk_buff;

namespace pkt {

using bytes = std::vector<std::uint8_t>;
using view = std::span<const std::uint8_t>;
using mac = std::array<std::uint8_t, 6>;

constexpr std::uint16_t ETH_IPV4 = 0x0800;
constexpr std::uint16_t ETH_ARP = 0x0806;
constexpr std::uint16_t ETH_8021Q = 0x8100;
constexpr std::uint16_t ETH_IPV6 = 0x86dd;
constexpr std::uint16_t ETH_TEB = 0x6558;
constexpr std::uint8_t PROTO_ICMP = 1;
constexpr std::uint8_t PROTO_TCP = 6;
constexpr std::uint8_t PROTO_UDP = 17;
constexpr std::uint8_t PROTO_GRE = 47;
constexpr unsigned int ETH_HEADER_LEN = 14;
constexpr unsigned int VLAN_ETH_HEADER_LEN = 18;
constexpr mac BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// 02:00:00:00:00:nn, a locally administered unicast address.
constexpr mac host_mac(std::uint8_t n) { return {0x02, 0, 0, 0, 0, n}; }

// `n` bytes 0, 1, 2, ... (mod 256) from `first`: payloads whose every byte
// says where it came from.
bytes pattern(std::size_t n, std::uint8_t first = 0);

// The Internet checksum of `data` (RFC 1071), as the value to store
// big-endian; 0 over data that carries a correct checksum.
std::uint16_t inet_checksum(view data, std::uint32_t initial = 0);

// ---- Builders ----------------------------------------------------------------

struct eth_hdr {
	mac dst = host_mac(2);
	mac src = host_mac(1);
	std::uint16_t type = ETH_IPV4;
	std::optional<std::uint16_t> tci{}; // an 802.1Q tag carrying this TCI
	std::uint16_t tpid = ETH_8021Q;
};
bytes eth(const eth_hdr &h, view payload);

struct ipv4_hdr {
	std::uint32_t src = 0, dst = 0;
	std::uint8_t proto = PROTO_UDP;
	std::uint16_t id = 0;
	std::uint8_t tos = 0;
	std::uint8_t ttl = 64;
	bool df = false, mf = false;
	std::uint16_t frag_offset = 0; // 8-byte units
	bytes options{};               // padded with zero (end of list) to 4n
	// For malformed headers: IHL and total length as given, a wrong checksum.
	std::optional<std::uint8_t> ihl{};
	std::optional<std::uint16_t> total_length{};
	bool bad_checksum = false;
};
bytes ipv4(const ipv4_hdr &h, view payload);

// UDP; the checksum over the pseudo-header of `src`/`dst`, or 0 when they
// are both 0.
bytes udp(std::uint16_t sport, std::uint16_t dport, view payload, std::uint32_t src = 0,
	  std::uint32_t dst = 0);

constexpr std::uint8_t TCP_FLAG_FIN = 0x01, TCP_FLAG_SYN = 0x02, TCP_FLAG_RST = 0x04, TCP_FLAG_PSH = 0x08,
		       TCP_FLAG_ACK = 0x10;
struct tcp_hdr {
	std::uint16_t sport = 40000, dport = 80;
	std::uint32_t seq = 1, ack = 0;
	std::uint8_t flags = TCP_FLAG_ACK;
	std::uint16_t window = 65535;
};
// TCP without options, checksum over the pseudo-header of `src`/`dst`.
bytes tcp(const tcp_hdr &h, view payload, std::uint32_t src, std::uint32_t dst);

// ICMP with its 4-byte rest of header (e.g. 16 bits 0 and the next-hop MTU
// for type 3 code 4: rest = mtu).
bytes icmp(std::uint8_t type, std::uint8_t code, std::uint32_t rest, view payload);

// GRE (RFC 2784, RFC 2890): the flag word, the protocol type, then the
// optional checksum word (checksum and a reserved half), key and sequence
// number in that order. `flags` adds other bits of the first word (routing
// present, version ...) as they are; the checksum covers the GRE header and
// payload.
struct gre_hdr {
	std::uint16_t proto = ETH_TEB;
	bool csum = false;
	std::optional<std::uint32_t> key{};
	std::optional<std::uint32_t> seq{};
	std::uint16_t flags = 0;
};
bytes gre(const gre_hdr &h, view payload);

constexpr std::uint16_t VXLAN_PORT = 4789;
constexpr std::uint16_t GENEVE_PORT = 6081;
constexpr std::uint8_t VXLAN_FLAG_I = 0x08;

// VXLAN (RFC 7348): flags, 24 reserved bits, the VNI, a reserved byte.
bytes vxlan(std::uint32_t vni, view payload, std::uint8_t flags = VXLAN_FLAG_I,
	    std::uint8_t reserved = 0);

// GENEVE (RFC 8926): version and option length, the O and C bits, the
// protocol type, the VNI, a reserved byte, then `options` (a multiple of 4
// bytes, at most 252).
struct geneve_hdr {
	std::uint32_t vni = 0;
	std::uint8_t version = 0;
	bool oam = false, critical = false;
	std::uint16_t proto = ETH_TEB;
	bytes options{};
};
bytes geneve(const geneve_hdr &h, view payload);

// An IPv4 datagram (header and payload, as ipv4 builds it) cut into
// fragments of at most `size` payload bytes each (rounded down to a multiple
// of 8 for all but the last): the header repeated with its fragment offset,
// the more-fragments bit on all but the last (or kept from the datagram) and
// its checksum recomputed.
std::vector<bytes> fragment(view datagram, std::size_t size);

// Ethernet + IPv4 + UDP from a to b, `payload` bytes of pattern.
bytes udp_frame(const eth_hdr &e, const ipv4_hdr &ip, std::size_t payload,
		std::uint16_t sport = 5000, std::uint16_t dport = 5001);

// ---- Parsers -------------------------------------------------------------------
// Each returns nullopt for bytes too short for its header (or, for IPv4, a
// header that is not version 4 with IHL 5..15 inside the bytes).

struct eth_view {
	mac dst, src;
	std::optional<std::uint16_t> tci; // of an 802.1Q (0x8100) tag
	std::uint16_t type;                // after the tag
	view payload;
};
std::optional<eth_view> parse_eth(view frame);

struct ipv4_view {
	std::uint8_t ihl, tos, ttl, proto;
	std::uint16_t total_length, id;
	bool reserved, df, mf;
	std::uint16_t frag_offset; // 8-byte units
	bool checksum_ok;
	std::uint32_t src, dst;
	view options;
	view payload; // up to the total length, or to the end when shorter
	bool truncated; // fewer bytes than the total length says
};
std::optional<ipv4_view> parse_ipv4(view packet);

struct udp_view {
	std::uint16_t sport, dport, length, checksum;
	view payload;
};
std::optional<udp_view> parse_udp(view datagram);

struct tcp_view {
	std::uint16_t sport, dport, window;
	std::uint32_t seq, ack;
	std::uint8_t flags;
	view payload;
};
std::optional<tcp_view> parse_tcp(view segment);

struct icmp_view {
	std::uint8_t type, code;
	std::uint32_t rest;
	bool checksum_ok;
	view payload;
};
std::optional<icmp_view> parse_icmp(view message);

struct gre_view {
	std::uint16_t flags; // the whole first word
	std::uint16_t proto;
	std::optional<std::uint16_t> checksum; // present, as stored
	bool checksum_ok;                       // true when absent
	std::optional<std::uint32_t> key, seq;
	view payload;
};
std::optional<gre_view> parse_gre(view packet);

struct vxlan_view {
	std::uint8_t flags;
	std::uint32_t vni;
	std::uint8_t reserved; // the last byte
	view payload;
};
std::optional<vxlan_view> parse_vxlan(view packet);

struct geneve_view {
	std::uint8_t version;
	bool oam, critical;
	std::uint16_t proto;
	std::uint32_t vni;
	view options;
	view payload;
};
// Also nullopt when the options run past the packet.
std::optional<geneve_view> parse_geneve(view packet);

// Whether a UDP or TCP `segment` carries a right checksum for its addresses.
bool l4_checksum_ok(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, view segment);

// Where each header of `frame` ends, from its start, in order: Ethernet and
// each 802.1Q/802.1ad tag, IPv4 (with options; not for later fragments) or
// IPv6's fixed header, UDP, TCP (with options), ICMP, GRE (with its optional
// words), VXLAN, GENEVE (with options), and the same again for an Ethernet
// frame carried inside. Stops at the first header the bytes do not hold.
std::vector<std::size_t> header_ends(view frame);

// ---- Into the model ------------------------------------------------------------

// `frame` as the receive path hands it to an ingress hook on `dev`
// (model::skb_receive): an 802.1Q tag moved out of band, protocol the
// EtherType after it, MAC header at the Ethernet header, data and network
// header 14 bytes further. NULL when the tag cannot be read.
sk_buff *rx_skb(view frame, net_device *dev, const model::skb_layout &layout = {});

} // namespace pkt
