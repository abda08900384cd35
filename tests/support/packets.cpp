// SPDX-License-Identifier: GPL-2.0
#include "packets.h"

#include <cstring>

#include "platform.h"

namespace pkt {
namespace {

// Builds and takes apart Ethernet, IPv4, UDP, TCP and ICMP bytes. Building goes from the inside
// out: a transport segment is the payload of ipv4(), whose result is the payload of eth(). Parsing
// goes the other way, each parser handing on a payload for the next. Those payloads are views into
// the input, so the frame must outlive them. Parsers return nothing when a header doesn't fit, but
// report wrong checksums and lengths as fields. Addresses stay in network order throughout; other
// numbers are in host order.
void put16(bytes &b, std::uint16_t v)
{
	b.push_back(static_cast<std::uint8_t>(v >> 8));
	b.push_back(static_cast<std::uint8_t>(v));
}

void put32(bytes &b, std::uint32_t v)
{
	put16(b, static_cast<std::uint16_t>(v >> 16));
	put16(b, static_cast<std::uint16_t>(v));
}

// Network-order address as stored: its bytes in memory order.
void put_addr(bytes &b, std::uint32_t addr)
{
	const auto *p = reinterpret_cast<const std::uint8_t *>(&addr);
	b.insert(b.end(), p, p + 4);
}

void set16(bytes &b, std::size_t at, std::uint16_t v)
{
	b[at] = static_cast<std::uint8_t>(v >> 8);
	b[at + 1] = static_cast<std::uint8_t>(v);
}

// No bounds check: callers compare the size first.
std::uint16_t get16(view b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

std::uint32_t get32(view b, std::size_t at)
{
	// Widened to unsigned before the shift, so a high half of 0x8000 or more stays out of an int's
	// sign bit.
	return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

std::uint32_t get_addr(view b, std::size_t at)
{
	std::uint32_t a;
	// memcpy because the offset may be unaligned. The bytes keep their order, so the result
	// compares equal to the address given to put_addr().
	std::memcpy(&a, b.data() + at, 4);
	return a;
}

void append(bytes &b, view tail) { b.insert(b.end(), tail.begin(), tail.end()); }

// Sum of the pseudo-header (RFC 768, RFC 793) before folding.
std::uint32_t pseudo_sum(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::size_t len)
{
	// Always 12 bytes, an even number, so the loop below reads whole words. `len` counts the
	// transport header and its payload.
	bytes ph;
	put_addr(ph, src);
	put_addr(ph, dst);
	ph.push_back(0);
	ph.push_back(proto);
	put16(ph, static_cast<std::uint16_t>(len));
	std::uint32_t sum = 0;
	for (std::size_t i = 0; i < ph.size(); i += 2)
		sum += get16(ph, i);
	return sum;
}

} // namespace

bytes pattern(std::size_t n, std::uint8_t first)
{
	bytes b(n);
	// Wraps after 255: first = 250 and n = 8 give 250 to 255, then 0 and 1.
	for (std::size_t i = 0; i < n; i++)
		b[i] = static_cast<std::uint8_t>(first + i);
	return b;
}

std::uint16_t inet_checksum(view data, std::uint32_t initial)
{
	std::uint64_t sum = initial;
	std::size_t i = 0;
	for (; i + 1 < data.size(); i += 2)
		sum += get16(data, i);
	// An odd last byte is the high half of a word padded with zero: 01 02 03 sums to 0x0102 +
	// 0x0300 = 0x0402, and the result is 0xfbfd.
	if (i < data.size())
		sum += static_cast<std::uint32_t>(data[i]) << 8;
	// One fold can carry again: 0x1ffff becomes 0x10000, then 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	// Data that already contains its correct checksum sums to 0xffff and gives 0 here, which is
	// what the parsers test for.
	return static_cast<std::uint16_t>(~sum);
}

bytes eth(const eth_hdr &h, view payload)
{
	bytes b(h.dst.begin(), h.dst.end());
	b.insert(b.end(), h.src.begin(), h.src.end());
	// Tests for presence, not value: a TCI of 0 still adds a tag. The frame is not padded to the
	// Ethernet minimum.
	if (h.tci) {
		put16(b, h.tpid);
		put16(b, *h.tci);
	}
	put16(b, h.type);
	append(b, payload);
	return b;
}

bytes ipv4(const ipv4_hdr &h, view payload)
{
	bytes opts = h.options;
	// Headers are counted in 4-byte words, so options are padded with zeros: 5 bytes become 8,
	// making hlen 28 and the IHL 7. More than 40 bytes of options would overflow the 4-bit IHL
	// into the version.
	opts.resize((opts.size() + 3) / 4 * 4, 0);
	const std::size_t hlen = 20 + opts.size();
	bytes b;
	// A given ihl or total_length changes only what the header claims, not the bytes that follow,
	// which allows malformed packets.
	b.push_back(static_cast<std::uint8_t>(0x40 | (h.ihl ? *h.ihl : hlen / 4)));
	b.push_back(h.tos);
	put16(b, h.total_length ? *h.total_length : static_cast<std::uint16_t>(hlen + payload.size()));
	put16(b, h.id);
	put16(b, static_cast<std::uint16_t>((h.df ? 0x4000 : 0) | (h.mf ? 0x2000 : 0) |
					    (h.frag_offset & 0x1fff)));
	b.push_back(h.ttl);
	b.push_back(h.proto);
	// The checksum field has to be zero while the sum is taken; it is filled in at offset 10
	// below.
	put16(b, 0);
	put_addr(b, h.src);
	put_addr(b, h.dst);
	append(b, opts);
	// Taken before the payload is appended, because it covers the header and options only.
	std::uint16_t check = inet_checksum(b);
	set16(b, 10, h.bad_checksum ? static_cast<std::uint16_t>(check ^ 0x5555) : check);
	append(b, payload);
	return b;
}

bytes udp(std::uint16_t sport, std::uint16_t dport, view payload, std::uint32_t src, std::uint32_t dst)
{
	bytes b;
	put16(b, sport);
	put16(b, dport);
	put16(b, static_cast<std::uint16_t>(8 + payload.size()));
	put16(b, 0);
	append(b, payload);
	// With both addresses 0 there is no pseudo-header to sum, and the field stays 0.
	if (src || dst) {
		std::uint16_t check = inet_checksum(b, pseudo_sum(src, dst, PROTO_UDP, b.size()));
		set16(b, 6, check ? check : 0xffff); // 0 means "no checksum"
	}
	return b;
}

bytes tcp(const tcp_hdr &h, view payload, std::uint32_t src, std::uint32_t dst)
{
	bytes b;
	put16(b, h.sport);
	put16(b, h.dport);
	put32(b, h.seq);
	put32(b, h.ack);
	b.push_back(5 << 4); // data offset: 20 bytes, no options
	b.push_back(h.flags);
	put16(b, h.window);
	put16(b, 0); // checksum
	put16(b, 0); // urgent pointer
	append(b, payload);
	// Unlike in udp(), always computed, even for zero addresses.
	set16(b, 16, inet_checksum(b, pseudo_sum(src, dst, PROTO_TCP, b.size())));
	return b;
}

bytes icmp(std::uint8_t type, std::uint8_t code, std::uint32_t rest, view payload)
{
	bytes b{type, code, 0, 0};
	// The four bytes after the checksum, whose meaning depends on the type; for an echo,
	// 0x00010002 is identifier 1, sequence 2.
	put32(b, rest);
	append(b, payload);
	// ICMP over IPv4 has no pseudo-header, so the message alone is summed.
	set16(b, 2, inet_checksum(b));
	return b;
}

bytes udp_frame(const eth_hdr &e, const ipv4_hdr &ip, std::size_t payload, std::uint16_t sport,
		std::uint16_t dport)
{
	ipv4_hdr h = ip;
	// Overrides whatever protocol the caller's header had; its other settings, malformed ones
	// included, are kept.
	h.proto = PROTO_UDP;
	return eth(e, ipv4(h, udp(sport, dport, pattern(payload), ip.src, ip.dst)));
}

std::optional<eth_view> parse_eth(view frame)
{
	if (frame.size() < ETH_HEADER_LEN)
		return std::nullopt;
	eth_view v{};
	std::memcpy(v.dst.data(), frame.data(), 6);
	std::memcpy(v.src.data(), frame.data() + 6, 6);
	std::size_t at = 12;
	// Takes off one 802.1Q tag. A second tag, or one with another TPID, shows up as `type` with
	// the rest of it left in the payload.
	if (get16(frame, at) == ETH_8021Q) {
		if (frame.size() < VLAN_ETH_HEADER_LEN)
			return std::nullopt;
		v.tci = get16(frame, at + 2);
		at += 4;
	}
	v.type = get16(frame, at);
	v.payload = frame.subspan(at + 2);
	return v;
}

std::optional<ipv4_view> parse_ipv4(view p)
{
	if (p.size() < 20 || p[0] >> 4 != 4)
		return std::nullopt;
	ipv4_view v{};
	v.ihl = p[0] & 0xf;
	const std::size_t hlen = v.ihl * 4u;
	if (v.ihl < 5 || hlen > p.size())
		return std::nullopt;
	v.tos = p[1];
	v.total_length = get16(p, 2);
	v.id = get16(p, 4);
	const std::uint16_t frag = get16(p, 6);
	v.reserved = frag & 0x8000;
	v.df = frag & 0x4000;
	v.mf = frag & 0x2000;
	v.frag_offset = frag & 0x1fff;
	v.ttl = p[8];
	v.proto = p[9];
	v.checksum_ok = inet_checksum(p.first(hlen)) == 0;
	v.src = get_addr(p, 12);
	v.dst = get_addr(p, 16);
	v.options = p.subspan(20, hlen - 20);
	// A total length shorter than the header yields an empty payload instead of a negative size.
	const std::size_t end = v.total_length < hlen ? hlen : v.total_length;
	v.truncated = end > p.size();
	// Link padding is cut off: 46 bytes with a total length of 28 give 8 bytes of payload. If the
	// length claims 100 but 60 bytes are there, truncated is set and the payload is the 40
	// present.
	v.payload = p.subspan(hlen, (v.truncated ? p.size() : end) - hlen);
	return v;
}

std::optional<udp_view> parse_udp(view d)
{
	if (d.size() < 8)
		return std::nullopt;
	// The length field is reported but not applied: the payload is everything after the header.
	return udp_view{get16(d, 0), get16(d, 2), get16(d, 4), get16(d, 6), d.subspan(8)};
}

std::optional<tcp_view> parse_tcp(view s)
{
	if (s.size() < 20)
		return std::nullopt;
	// The offset is in 4-byte words: 0x50 gives 20. Options are skipped without being reported.
	const std::size_t off = (s[12] >> 4) * 4u;
	if (off < 20 || off > s.size())
		return std::nullopt;
	return tcp_view{get16(s, 0), get16(s, 2), get16(s, 14), get32(s, 4), get32(s, 8), s[13],
			s.subspan(off)};
}

std::optional<icmp_view> parse_icmp(view m)
{
	if (m.size() < 8)
		return std::nullopt;
	return icmp_view{m[0], m[1], get32(m, 4), inet_checksum(m) == 0, m.subspan(8)};
}

bool l4_checksum_ok(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, view segment)
{
	// `segment` must include its checksum field as received. A UDP datagram sent without a
	// checksum has 0 there and will normally fail, so callers check for that first.
	return inet_checksum(segment, pseudo_sum(src, dst, proto, segment.size())) == 0;
}

sk_buff *rx_skb(view frame, net_device *dev, const model::skb_layout &layout)
{
	return model::skb_receive(dev, model::skb_from(frame, layout));
}

} // namespace pkt
