// SPDX-License-Identifier: GPL-2.0
#include "packets.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

namespace pkt {
namespace {

// Assembles test frames as byte vectors with big-endian fields, and takes frames apart again.
// Builders wrap a finished payload, so a frame is nested from the inside out: udp, then ipv4, then
// eth. A checksum field is written as zero first and patched with set16 once the bytes it covers
// are in place. The parsers check sizes before reading and return views into the caller's bytes,
// which must outlive the result. header_ends walks a frame through eth_ends and l4_ends, which
// call each other for tunnelled Ethernet.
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

// Overwrites two bytes that are already there and never grows b, so at + 1 must lie inside it.
void set16(bytes &b, std::size_t at, std::uint16_t v)
{
	b[at] = static_cast<std::uint8_t>(v >> 8);
	b[at + 1] = static_cast<std::uint8_t>(v);
}

// Makes no bounds check: the caller must know that at + 1 is inside b.
std::uint16_t get16(view b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

std::uint32_t get32(view b, std::size_t at)
{
	return static_cast<std::uint32_t>(get16(b, at)) << 16 | get16(b, at + 2);
}

std::uint32_t get_addr(view b, std::size_t at)
{
	// Copied without a byte swap, so the result equals the network-order value that put_addr was
	// given.
	std::uint32_t a;
	std::memcpy(&a, b.data() + at, 4);
	return a;
}

void append(bytes &b, view tail) { b.insert(b.end(), tail.begin(), tail.end()); }

// Sum of the pseudo-header (RFC 768, RFC 793) before folding.
std::uint32_t pseudo_sum(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::size_t len)
{
	bytes ph;
	put_addr(ph, src);
	put_addr(ph, dst);
	ph.push_back(0);
	ph.push_back(proto);
	put16(ph, static_cast<std::uint16_t>(len));
	// The pseudo-header is 12 bytes (4 + 4 + 1 + 1 + 2), an even number, so reading it in pairs
	// stays inside.
	std::uint32_t sum = 0;
	for (std::size_t i = 0; i < ph.size(); i += 2)
		sum += get16(ph, i);
	return sum;
}

} // namespace

bytes pattern(std::size_t n, std::uint8_t first)
{
	bytes b(n);
	for (std::size_t i = 0; i < n; i++)
		b[i] = static_cast<std::uint8_t>(first + i);
	return b;
}

std::uint16_t inet_checksum(view data, std::uint32_t initial)
{
	// 64 bits wide, so the carries of long data pile up above bit 15 until they are folded in
	// below.
	std::uint64_t sum = initial;
	std::size_t i = 0;
	for (; i + 1 < data.size(); i += 2)
		sum += get16(data, i);
	// An odd last byte counts as the high half of a word padded with zero: a lone 0x12 adds
	// 0x1200.
	if (i < data.size())
		sum += static_cast<std::uint32_t>(data[i]) << 8;
	// One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<std::uint16_t>(~sum);
}

bytes eth(const eth_hdr &h, view payload)
{
	bytes b(h.dst.begin(), h.dst.end());
	b.insert(b.end(), h.src.begin(), h.src.end());
	// The tag sits between the source address and the EtherType: TPID at offset 12, TCI at 14, the
	// type moved to 16.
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
	// Rounds up to whole 32-bit words: 5 option bytes become 8, so hlen is 28 and IHL 7. Options
	// must stay within 40 bytes, as IHL holds at most 15.
	opts.resize((opts.size() + 3) / 4 * 4, 0);
	const std::size_t hlen = 20 + opts.size();
	bytes b;
	// A given IHL or total length changes just the field written; the bytes that follow are laid
	// out by the real hlen.
	b.push_back(static_cast<std::uint8_t>(0x40 | (h.ihl ? *h.ihl : hlen / 4)));
	b.push_back(h.tos);
	put16(b, h.total_length ? *h.total_length : static_cast<std::uint16_t>(hlen + payload.size()));
	put16(b, h.id);
	put16(b, static_cast<std::uint16_t>((h.df ? 0x4000 : 0) | (h.mf ? 0x2000 : 0) |
					    (h.frag_offset & 0x1fff)));
	b.push_back(h.ttl);
	b.push_back(h.proto);
	put16(b, 0);
	put_addr(b, h.src);
	put_addr(b, h.dst);
	append(b, opts);
	// Taken before the payload is appended, because the IPv4 checksum covers the header alone.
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
	// With both addresses 0 the field keeps the 0 written above.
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
	// Unlike in udp, a computed 0 is stored as it is: TCP has no "no checksum" value.
	set16(b, 16, inet_checksum(b, pseudo_sum(src, dst, PROTO_TCP, b.size())));
	return b;
}

bytes icmp(std::uint8_t type, std::uint8_t code, std::uint32_t rest, view payload)
{
	bytes b{type, code, 0, 0};
	put32(b, rest);
	append(b, payload);
	set16(b, 2, inet_checksum(b));
	return b;
}

bytes gre(const gre_hdr &h, view payload)
{
	bytes b;
	// The caller's flags are only ORed in. The optional words below follow csum, key and seq, so a
	// key bit set through flags alone adds no key word.
	put16(b, static_cast<std::uint16_t>(h.flags | (h.csum ? 0x8000 : 0) | (h.key ? 0x2000 : 0) |
					    (h.seq ? 0x1000 : 0)));
	put16(b, h.proto);
	if (h.csum)
		put32(b, 0); // checksum and reserved, the checksum filled in below
	if (h.key)
		put32(b, *h.key);
	if (h.seq)
		put32(b, *h.seq);
	append(b, payload);
	// Has to wait for the payload, which the GRE checksum covers too.
	if (h.csum)
		set16(b, 4, inet_checksum(b));
	return b;
}

bytes vxlan(std::uint32_t vni, view payload, std::uint8_t flags, std::uint8_t reserved)
{
	bytes b{flags, 0, 0, 0};
	// The VNI fills the upper 24 bits: 0x1234 with reserved 0 is stored as 00 12 34 00.
	put32(b, vni << 8 | reserved);
	append(b, payload);
	return b;
}

bytes geneve(const geneve_hdr &h, view payload)
{
	bytes b;
	// The option length is counted in 4-byte words: 8 bytes of options give 2.
	b.push_back(static_cast<std::uint8_t>(h.version << 6 | (h.options.size() / 4 & 0x3f)));
	b.push_back(static_cast<std::uint8_t>((h.oam ? 0x80 : 0) | (h.critical ? 0x40 : 0)));
	put16(b, h.proto);
	put32(b, h.vni << 8);
	append(b, h.options);
	append(b, payload);
	return b;
}

std::vector<bytes> fragment(view datagram, std::size_t size)
{
	const std::size_t hlen = (datagram[0] & 0xf) * 4u;
	const std::uint16_t frag = get16(datagram, 6);
	const bool mf = frag & 0x2000;
	// A datagram that is itself a fragment keeps its place: its own offset is added to that of
	// each piece.
	const std::size_t first = (frag & 0x1fff) * 8u;
	const view payload = datagram.subspan(hlen);
	// Offsets are stored in 8-byte units, so a size of 20 cuts pieces of 16. The size must be at
	// least 8, or step is 0 and the loop does not advance.
	const std::size_t step = size / 8 * 8;
	std::vector<bytes> out;
	for (std::size_t off = 0; off < payload.size(); off += step) {
		const std::size_t n = std::min(step, payload.size() - off);
		const bool last = off + n == payload.size();
		bytes f(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(hlen));
		set16(f, 2, static_cast<std::uint16_t>(hlen + n));
		// DF is copied from the datagram. With a step of 800, a payload of 2000 gives offsets 0,
		// 100 and 200, the last piece holding 400 bytes.
		set16(f, 6, static_cast<std::uint16_t>((frag & 0x4000) | (!last || mf ? 0x2000 : 0) |
						     ((first + off) / 8)));
		// The copied checksum must be cleared first, or it would be summed into the new one.
		set16(f, 10, 0);
		set16(f, 10, inet_checksum(f));
		append(f, payload.subspan(off, n));
		out.push_back(std::move(f));
	}
	return out;
}

bytes udp_frame(const eth_hdr &e, const ipv4_hdr &ip, std::size_t payload, std::uint16_t sport,
		std::uint16_t dport)
{
	ipv4_hdr h = ip;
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
	// Takes off one 0x8100 tag at most; a second tag, or an 802.1ad one, shows up as the type.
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
	// Summed with the checksum field included, a correct header comes out as 0.
	v.checksum_ok = inet_checksum(p.first(hlen)) == 0;
	v.src = get_addr(p, 12);
	v.dst = get_addr(p, 16);
	v.options = p.subspan(20, hlen - 20);
	// A total length smaller than the header gives an empty payload. A length below the bytes
	// present cuts off padding: 28 in 46 bytes leaves 8 after a 20-byte header.
	const std::size_t end = v.total_length < hlen ? hlen : v.total_length;
	v.truncated = end > p.size();
	v.payload = p.subspan(hlen, (v.truncated ? p.size() : end) - hlen);
	return v;
}

std::optional<udp_view> parse_udp(view d)
{
	if (d.size() < 8)
		return std::nullopt;
	// The length field is returned as stored and not compared with d; the payload runs to the end
	// of the bytes.
	return udp_view{get16(d, 0), get16(d, 2), get16(d, 4), get16(d, 6), d.subspan(8)};
}

std::optional<tcp_view> parse_tcp(view s)
{
	if (s.size() < 20)
		return std::nullopt;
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

std::optional<gre_view> parse_gre(view p)
{
	if (p.size() < 4)
		return std::nullopt;
	gre_view v{};
	v.flags = get16(p, 0);
	v.proto = get16(p, 2);
	std::size_t at = 4;
	// Reads the next optional word and moves on. It is called just for flag bits that are set, in
	// wire order, so an absent word takes no room.
	auto word = [&]() -> std::optional<std::uint32_t> {
		if (p.size() < at + 4)
			return std::nullopt;
		at += 4;
		return get32(p, at - 4);
	};
	v.checksum_ok = true;
	if (v.flags & 0x8000) {
		auto w = word();
		if (!w)
			return std::nullopt;
		v.checksum = static_cast<std::uint16_t>(*w >> 16);
		// Covers all of p, so p must end where the GRE payload ends.
		v.checksum_ok = inet_checksum(p) == 0;
	}
	if (v.flags & 0x2000 && !(v.key = word()))
		return std::nullopt;
	if (v.flags & 0x1000 && !(v.seq = word()))
		return std::nullopt;
	v.payload = p.subspan(at);
	return v;
}

std::optional<vxlan_view> parse_vxlan(view p)
{
	if (p.size() < 8)
		return std::nullopt;
	return vxlan_view{p[0], get32(p, 4) >> 8, p[7], p.subspan(8)};
}

std::optional<geneve_view> parse_geneve(view p)
{
	if (p.size() < 8)
		return std::nullopt;
	const std::size_t opts = (p[0] & 0x3f) * 4u;
	if (p.size() < 8 + opts)
		return std::nullopt;
	return geneve_view{static_cast<std::uint8_t>(p[0] >> 6), (p[1] & 0x80) != 0, (p[1] & 0x40) != 0,
			   get16(p, 2), get32(p, 4) >> 8, p.subspan(8, opts), p.subspan(8 + opts)};
}

bool l4_checksum_ok(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, view segment)
{
	// A UDP checksum field of 0 gets no special treatment here.
	return inet_checksum(segment, pseudo_sum(src, dst, proto, segment.size())) == 0;
}

namespace {

void eth_ends(view b, std::size_t at, std::vector<std::size_t> &out);

// The headers of an IPv4 payload at `at`, protocol `proto`.
void l4_ends(view b, std::size_t at, std::uint8_t proto, std::vector<std::size_t> &out)
{
	// On success `at` moves past the header, so later reads look back from its end; on failure
	// nothing is recorded and `at` stays.
	auto end = [&](std::size_t len) {
		if (at + len > b.size())
			return false;
		out.push_back(at += len);
		return true;
	};
	switch (proto) {
	case PROTO_UDP: {
		if (!end(8))
			return;
		// The header's 8 bytes are already passed, so its destination port at offset 2 is now at -
		// 6.
		const std::uint16_t dport = get16(b, at - 6);
		if (dport == VXLAN_PORT && end(8))
			eth_ends(b, at, out);
		else if (dport == GENEVE_PORT && at + 8 <= b.size()) {
			// Read before end() moves `at`; the option length in its argument is likewise
			// evaluated before the move.
			const std::uint16_t type = get16(b, at + 2);
			if (end(8 + (b[at] & 0x3f) * 4u) && type == ETH_TEB)
				eth_ends(b, at, out);
		}
		return;
	}
	case PROTO_TCP:
		if (at + 13 <= b.size())
			end((b[at + 12] >> 4) * 4u);
		return;
	case PROTO_ICMP:
		end(8);
		return;
	case PROTO_GRE: {
		if (at + 4 > b.size())
			return;
		const std::uint16_t flags = get16(b, at), type = get16(b, at + 2);
		// Each of the three flag bits adds one word: 0xa000 (checksum and key) gives 12 bytes.
		const std::size_t len = 4 + 4u * (!!(flags & 0x8000) + !!(flags & 0x2000) + !!(flags & 0x1000));
		if (end(len) && type == ETH_TEB)
			eth_ends(b, at, out);
		return;
	}
	default:
		return;
	}
}

void eth_ends(view b, std::size_t at, std::vector<std::size_t> &out)
{
	if (at + ETH_HEADER_LEN > b.size())
		return;
	at += ETH_HEADER_LEN;
	out.push_back(at);
	std::uint16_t type = get16(b, at - 2);
	while ((type == ETH_8021Q || type == 0x88a8) && at + 4 <= b.size()) {
		at += 4;
		out.push_back(at);
		type = get16(b, at - 2);
	}
	if (type == ETH_IPV6 && at + 40 <= b.size()) {
		out.push_back(at + 40);
		return;
	}
	if (type != ETH_IPV4 || at + 20 > b.size() || (b[at] >> 4) != 4)
		return;
	const std::size_t ihl = (b[at] & 0xfu) * 4u;
	// A non-zero offset means the payload starts in the middle of the datagram, with no transport
	// header to find.
	const bool later = get16(b, at + 6) & 0x1fff;
	if (ihl < 20 || at + ihl > b.size() || later)
		return;
	out.push_back(at + ihl);
	l4_ends(b, at + ihl, b[at + 9], out);
}

} // namespace

std::vector<std::size_t> header_ends(view frame)
{
	// An untagged UDP datagram inside VXLAN, without IP options, gives 14, 34, 42, 50, 64, 84, 92.
	std::vector<std::size_t> out;
	eth_ends(frame, 0, out);
	return out;
}

sk_buff *rx_skb(view frame, net_device *dev, const model::skb_layout &layout)
{
	return model::skb_receive(dev, model::skb_from(frame, layout));
}

} // namespace pkt
