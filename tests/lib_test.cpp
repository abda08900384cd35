// SPDX-License-Identifier: GPL-2.0
// The kernel-identical algorithms of src/lib: hashes, checksums, parsers and
// the rate limiter, against answers of the kernel's own algorithms.
//
// The jhash numbers were produced by the kernel's include/linux/jhash.h
// compiled unchanged on a little-endian host; the checksum cases against a
// captured IPv4 header, the RFC 1071 example, a hand-worked UDP datagram and
// a plain RFC 1071 sum; the parser tables follow lib/kstrtox.c step by step.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "lib/checksum.h"
#include "lib/jhash.h"
#include "lib/kstrto.h"
#include "lib/ratelimit.h"

namespace {

constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// ---- jhash ---------------------------------------------------------------

// The key the byte tables hash: byte i is i * 7 + 1.
std::vector<u8> jhash_key(std::size_t n, std::size_t offset = 0)
{
	std::vector<u8> k(n + offset);
	for (std::size_t i = 0; i < n + offset; i++)
		k[i] = static_cast<u8>(i * 7 + 1);
	return k;
}

struct jhash_case {
	u32 len;
	u32 initval;
	u32 want;
};

// Lengths around the 12-byte block edge and every tail length class.
constexpr jhash_case jhash_bytes_cases[] = {
	{ 0, 0x00000000, 0xdeadbeef }, { 0, 0x12345678, 0xf0e21567 },
	{ 1, 0x00000000, 0x04ec883b }, { 1, 0x12345678, 0x40158784 },
	{ 2, 0x00000000, 0x022bc7fb }, { 2, 0x12345678, 0x36a5ab8f },
	{ 3, 0x00000000, 0x96c2fd10 }, { 3, 0x12345678, 0xd8f0e5df },
	{ 4, 0x00000000, 0x46f8eec9 }, { 4, 0x12345678, 0xf7e6ac94 },
	{ 5, 0x00000000, 0xb21735c1 }, { 5, 0x12345678, 0x236bf5cd },
	{ 7, 0x00000000, 0x098fbe6f }, { 7, 0x12345678, 0xacd73b78 },
	{ 8, 0x00000000, 0x9afdb1b3 }, { 8, 0x12345678, 0xdc12b871 },
	{ 11, 0x00000000, 0x75299b1b }, { 11, 0x12345678, 0x832a600e },
	{ 12, 0x00000000, 0x38919c27 }, { 12, 0x12345678, 0xe8f4c145 },
	{ 13, 0x00000000, 0xe1f0cbae }, { 13, 0x12345678, 0xa2fbe119 },
	{ 23, 0x00000000, 0x9abf08a7 }, { 23, 0x12345678, 0x1bde1d1a },
	{ 24, 0x00000000, 0xff0cb32c }, { 24, 0x12345678, 0x56fa96df },
	{ 25, 0x00000000, 0x0abb8113 }, { 25, 0x12345678, 0xe5fc355e },
	{ 36, 0x00000000, 0x6508c67b }, { 36, 0x12345678, 0xedcc0c42 },
	{ 37, 0x00000000, 0x119d4e58 }, { 37, 0x12345678, 0x14af5695 },
	{ 64, 0x00000000, 0x88ea27e0 }, { 64, 0x12345678, 0xf325cd04 },
};

TEST(jhash, bytes_match_kernel)
{
	for (const jhash_case &c : jhash_bytes_cases) {
		// Keys longer than one block are read as CPU-order words, so these
		// numbers hold on little-endian hosts only, as in the kernel.
		if (c.len > 12 && !little_endian)
			continue;
		std::vector<u8> k = jhash_key(c.len);
		EXPECT_EQ(kel::jhash(k.data(), c.len, c.initval), c.want)
			<< "len " << c.len << " initval " << std::hex << c.initval;
	}
}

TEST(jhash, unaligned_key)
{
	if (!little_endian)
		GTEST_SKIP() << "little-endian known answers";
	// Bytes 1..29 of the key: every block load is misaligned.
	std::vector<u8> k = jhash_key(29, 1);
	EXPECT_EQ(kel::jhash(k.data() + 1, 29, 7), 0x29c74837u);
}

TEST(jhash, lookup3_published_values)
{
	if (!little_endian)
		GTEST_SKIP() << "little-endian known answers";
	// The values lookup3.c's own driver prints for hashlittle(); the kernel's
	// jhash is the same function on little-endian hosts.
	static const char key[] = "Four score and seven years ago";
	EXPECT_EQ(kel::jhash(key, 30, 0), 0x17770551u);
	EXPECT_EQ(kel::jhash(key, 30, 1), 0xcd628161u);
}

// Word i of the jhash2 key.
constexpr u32 jhash2_word(u32 i) { return (0x01020304u * (i + 1)) ^ 0xa5a5a5a5u; }

constexpr jhash_case jhash2_cases[] = {
	{ 0, 0x00000000, 0xdeadbeef }, { 0, 0x12345678, 0xf0e21567 },
	{ 1, 0x00000000, 0x498c5e8d }, { 1, 0x12345678, 0x58e8510f },
	{ 2, 0x00000000, 0x07402d96 }, { 2, 0x12345678, 0x11ee101f },
	{ 3, 0x00000000, 0xc9fe1985 }, { 3, 0x12345678, 0x18372e4e },
	{ 4, 0x00000000, 0xe2b1568e }, { 4, 0x12345678, 0xfc33c411 },
	{ 6, 0x00000000, 0x014c26cc }, { 6, 0x12345678, 0x0d43afa2 },
	{ 7, 0x00000000, 0x32dd529d }, { 7, 0x12345678, 0x0a2ba535 },
	{ 10, 0x00000000, 0x58177558 }, { 10, 0x12345678, 0x2080125d },
};

TEST(jhash, words_match_kernel)
{
	u32 key[10];
	for (u32 i = 0; i < 10; i++)
		key[i] = jhash2_word(i);
	for (const jhash_case &c : jhash2_cases)
		EXPECT_EQ(kel::jhash2(key, c.len, c.initval), c.want)
			<< "words " << c.len << " initval " << std::hex << c.initval;
}

struct nwords_case {
	u32 a, b, c, initval;
	u32 want3, want2, want1; // jhash_3words(a,b,c), jhash_2words(a,b), jhash_1word(a)
};

constexpr nwords_case nwords_cases[] = {
	{ 0, 0, 0, 0, 0x1b68e557, 0x58c184bf, 0x049396b8 },
	{ 1, 2, 3, 0, 0xa46158f5, 0x8b4c7979, 0x72a82a9b },
	{ 0xc0a80001, 0xc0a800c7, 0x00350035, 0, 0x432e66df, 0x82a2b9c1, 0x141c753e },
	{ 0xc0a80001, 0xc0a800c7, 0x00350035, 0xdeadbeef, 0x73a8e93a, 0x6a325c9b, 0xc4ff4ed0 },
	{ 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xc343af0b, 0xe7af1d40, 0xeae46760 },
	{ 0x0a000001, 0x0a000002, 0x00000011, 0x9e3779b9, 0x1ebcd438, 0x1467da33, 0xd0ceea3a },
};

TEST(jhash, fixed_words_match_kernel)
{
	for (const nwords_case &c : nwords_cases) {
		SCOPED_TRACE(::testing::Message() << std::hex << c.a << ' ' << c.b << ' ' << c.c
						  << " initval " << c.initval);
		EXPECT_EQ(kel::jhash_3words(c.a, c.b, c.c, c.initval), c.want3);
		EXPECT_EQ(kel::jhash_2words(c.a, c.b, c.initval), c.want2);
		EXPECT_EQ(kel::jhash_1word(c.a, c.initval), c.want1);
	}
}

// Usable in constant expressions (bucket counts, static tables).
static_assert(kel::jhash_3words(1, 2, 3, 0) == 0xa46158f5u);

// ---- Internet checksum ------------------------------------------------------

// A 16-bit value as the kernel stores it, read back as the wire number.
u16 wire16(u16 stored)
{
	u8 b[2];
	std::memcpy(b, &stored, 2);
	return static_cast<u16>(b[0] << 8 | b[1]);
}

// A 32-bit value whose memory holds these four bytes.
u32 stored32(u8 a, u8 b, u8 c, u8 d)
{
	const u8 bytes[4] = { a, b, c, d };
	u32 v;
	std::memcpy(&v, bytes, 4);
	return v;
}

// RFC 1071 from its definition: big-endian 16-bit words, an odd last byte
// padded with zero, end-around carry, complement. The wire number.
u16 reference_checksum(const u8 *p, std::size_t n)
{
	u64 sum = 0;
	for (std::size_t i = 0; i < n; i += 2)
		sum += static_cast<u32>(p[i]) << 8 | (i + 1 < n ? p[i + 1] : 0);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(~sum);
}

u16 reference_checksum(const std::vector<u8> &v) { return reference_checksum(v.data(), v.size()); }

TEST(checksum, fold_matches_kernel)
{
	// Answers of the kernel's generic csum_fold.
	static const struct { u32 sum; u16 want; } cases[] = {
		{ 0x00000000, 0xffff }, { 0x00000001, 0xfffe }, { 0x0000ffff, 0x0000 },
		{ 0x00010000, 0xfffe }, { 0xfffe0001, 0x0000 }, { 0xffffffff, 0x0000 },
		{ 0x12345678, 0x9753 }, { 0x0001ffff, 0xfffe }, { 0x8000ffff, 0x7fff },
	};
	for (const auto &c : cases)
		EXPECT_EQ(kel::csum_fold(c.sum), c.want) << std::hex << c.sum;
}

TEST(checksum, add_and_sub_carry_around)
{
	// Answers of the kernel's csum_add/csum_sub (generic and x86 agree).
	static const struct { u32 a, b, sum, diff; } cases[] = {
		{ 1, 2, 3, 0xfffffffe },                   // 1 + ~2, no carry
		{ 5, 3, 8, 2 },                            // 5 + ~3 carries: 1 + 1
		{ 0xffffffff, 1, 1, 0xfffffffe },          // 2^32 wraps to 1
		{ 0x80000000, 0x80000000, 1, 0xffffffff }, // x - x is the negative zero
		{ 0xfffffffe, 1, 0xffffffff, 0xfffffffd },
		{ 0, 0, 0, 0xffffffff },
	};
	for (const auto &c : cases) {
		EXPECT_EQ(kel::csum_add(c.a, c.b), c.sum) << std::hex << c.a << " + " << c.b;
		EXPECT_EQ(kel::csum_sub(c.a, c.b), c.diff) << std::hex << c.a << " - " << c.b;
	}
}

// A captured IPv4 header (UDP, 192.168.0.1 -> 192.168.0.199) whose checksum
// field holds 0xb861.
const std::vector<u8> captured_iph = {
	0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
	0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7,
};

TEST(checksum, captured_ipv4_header)
{
	std::vector<u8> h = captured_iph;
	EXPECT_EQ(kel::ip_fast_csum(h.data(), 5), 0) << "a correct header sums to zero";
	EXPECT_EQ(kel::csum_fold(kel::csum_partial(h.data(), 20, 0)), 0);

	h[10] = h[11] = 0;
	u16 c = kel::ip_fast_csum(h.data(), 5);
	EXPECT_EQ(wire16(c), 0xb861);
	std::memcpy(&h[10], &c, 2); // stored as is
	EXPECT_EQ(h, captured_iph);
}

TEST(checksum, ipv4_header_with_options)
{
	// IHL 6: a router-alert option after the captured header's fields.
	std::vector<u8> h = captured_iph;
	h[0] = 0x46;
	h[10] = h[11] = 0;
	h.insert(h.end(), { 0x94, 0x04, 0x00, 0x00 });
	u16 c = kel::ip_fast_csum(h.data(), 6);
	EXPECT_EQ(wire16(c), reference_checksum(h));
	std::memcpy(&h[10], &c, 2);
	EXPECT_EQ(kel::ip_fast_csum(h.data(), 6), 0);
}

TEST(checksum, rfc1071_example)
{
	// RFC 1071 section 3: these bytes sum to 0xddf2.
	const u8 b[] = { 0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7 };
	EXPECT_EQ(wire16(kel::csum_fold(kel::csum_partial(b, sizeof(b), 0))), 0x220d);
}

TEST(checksum, zero_and_all_ones_data)
{
	// The two representations of zero stay apart, as in the kernel: all-zero
	// data folds to 0xffff, data summing to 0xffff folds to 0.
	std::vector<u8> zeros(64, 0), ones(64, 0xff);
	EXPECT_EQ(kel::csum_fold(kel::csum_partial(zeros.data(), 64, 0)), 0xffff);
	EXPECT_EQ(kel::csum_fold(kel::csum_partial(ones.data(), 64, 0)), 0x0000);
	EXPECT_EQ(kel::csum_partial(zeros.data(), 0, 0x1234), 0x1234u) << "no data adds nothing";
}

std::vector<u8> random_bytes(std::mt19937 &rng, std::size_t n)
{
	std::vector<u8> v(n);
	for (u8 &b : v)
		b = static_cast<u8>(rng());
	return v;
}

TEST(checksum, random_buffers_match_reference)
{
	std::mt19937 rng(20240611);
	std::vector<std::size_t> lengths;
	for (std::size_t n = 0; n <= 80; n++)
		lengths.push_back(n);
	lengths.insert(lengths.end(), { 255, 256, 1499, 1500, 4099, 65535 });

	for (std::size_t n : lengths) {
		for (std::size_t off = 0; off < 8; off++) {
			std::vector<u8> buf = random_bytes(rng, n + off);
			const u8 *p = buf.data() + off;
			EXPECT_EQ(wire16(kel::csum_fold(kel::csum_partial(p, static_cast<int>(n), 0))),
				  reference_checksum(p, n))
				<< "len " << n << " offset " << off;
		}
	}
}

TEST(checksum, seed_and_chaining)
{
	std::mt19937 rng(7);
	for (std::size_t n : { 1u, 2u, 7u, 20u, 61u, 1500u }) {
		std::vector<u8> data = random_bytes(rng, n + 1);
		const u8 *p = data.data() + 1; // odd address too
		u8 s[4] = { u8(rng()), u8(rng()), u8(rng()), u8(rng()) };

		// A seed counts as the 4 bytes it is stored as, placed before the data.
		std::vector<u8> whole(s, s + 4);
		whole.insert(whole.end(), p, p + n);
		u32 seed = stored32(s[0], s[1], s[2], s[3]);
		EXPECT_EQ(wire16(kel::csum_fold(kel::csum_partial(p, static_cast<int>(n), seed))),
			  reference_checksum(whole))
			<< "len " << n;

		// Pieces at even boundaries chain into the same sum.
		for (std::size_t cut = 0; cut <= n; cut += 2) {
			u32 first = kel::csum_partial(p, static_cast<int>(cut), 0);
			u32 both = kel::csum_partial(p + cut, static_cast<int>(n - cut), first);
			EXPECT_EQ(kel::csum_fold(both),
				  kel::csum_fold(kel::csum_partial(p, static_cast<int>(n), 0)))
				<< "len " << n << " cut " << cut;
		}
	}
}

TEST(checksum, udp_hand_worked_example)
{
	// 10.0.0.1:1234 -> 10.0.0.2:80, payload "hi", UDP length 10. Pseudo-header
	// words 0a00 0001 0a00 0002 0011 000a, UDP words 04d2 0050 000a 0000 6869:
	// sum 0x81b3, checksum 0x7e4c.
	u8 udp[] = { 0x04, 0xd2, 0x00, 0x50, 0x00, 0x0a, 0x00, 0x00, 'h', 'i' };
	u32 saddr = stored32(10, 0, 0, 1), daddr = stored32(10, 0, 0, 2);
	u16 c = kel::csum_tcpudp_magic(saddr, daddr, sizeof(udp), 17, kel::csum_partial(udp, sizeof(udp), 0));
	EXPECT_EQ(wire16(c), 0x7e4c);

	// The receiver's check: the sum over the datagram with its checksum is 0.
	std::memcpy(&udp[6], &c, 2);
	EXPECT_EQ(kel::csum_tcpudp_magic(saddr, daddr, sizeof(udp), 17, kel::csum_partial(udp, sizeof(udp), 0)), 0);
}

TEST(checksum, pseudo_header_matches_reference)
{
	std::mt19937 rng(99);
	for (std::size_t n : { 8u, 9u, 20u, 33u, 576u, 1472u, 1473u }) {
		std::vector<u8> seg = random_bytes(rng, n);
		u8 proto = (n & 1) ? 17 : 6;
		u8 a[8];
		for (u8 &b : a)
			b = static_cast<u8>(rng());

		// Pseudo-header bytes: source, destination, zero, protocol, length.
		std::vector<u8> whole(a, a + 8);
		whole.insert(whole.end(), { 0, proto, u8(n >> 8), u8(n) });
		whole.insert(whole.end(), seg.begin(), seg.end());

		u32 sum = kel::csum_partial(seg.data(), static_cast<int>(n), 0);
		u32 saddr = stored32(a[0], a[1], a[2], a[3]), daddr = stored32(a[4], a[5], a[6], a[7]);
		EXPECT_EQ(wire16(kel::csum_tcpudp_magic(saddr, daddr, static_cast<u32>(n), proto, sum)),
			  reference_checksum(whole))
			<< "len " << n;
		EXPECT_EQ(kel::csum_fold(kel::csum_tcpudp_nofold(saddr, daddr, static_cast<u32>(n), proto, sum)),
			  kel::csum_tcpudp_magic(saddr, daddr, static_cast<u32>(n), proto, sum));
	}
}

// ---- kstrto ------------------------------------------------------------------

constexpr u64 u64_max = std::numeric_limits<u64>::max();
constexpr s64 s64_max = std::numeric_limits<s64>::max();
constexpr s64 s64_min = std::numeric_limits<s64>::min();

template <typename T> struct parse_case {
	const char *s;
	unsigned int base;
	int err;
	T want; // meaningful when err is 0
};

// Runs `parse` over a table; a failed parse must leave the result alone.
template <typename T, typename F> void check_parses(const char *name, F parse, const std::vector<parse_case<T>> &cases)
{
	for (const parse_case<T> &c : cases) {
		SCOPED_TRACE(::testing::Message() << name << "(\"" << ::testing::PrintToString(std::string(c.s))
						  << "\", " << c.base << ")");
		const T untouched = static_cast<T>(0x5a);
		T v = untouched;
		int err = parse(c.s, c.base, &v);
		EXPECT_EQ(err, c.err);
		if (c.err == 0)
			EXPECT_EQ(v, c.want);
		else
			EXPECT_EQ(v, untouched);
	}
}

TEST(kstrto, unsigned_long_long)
{
	check_parses<u64>("kstrtoull", kel::kstrtoull, {
		{ "0", 10, 0, 0 },
		{ "1", 10, 0, 1 },
		{ "+5", 10, 0, 5 },
		{ "12\n", 10, 0, 12 },
		{ "000000000000000000000000000001", 10, 0, 1 }, // leading zeros never overflow
		{ "18446744073709551615", 10, 0, u64_max },
		// Base detection.
		{ "0x10", 0, 0, 16 },
		{ "0X1f", 0, 0, 31 },
		{ "+0x1A", 0, 0, 26 },
		{ "010", 0, 0, 8 },
		{ "0", 0, 0, 0 },
		{ "00", 0, 0, 0 },
		{ "0\n", 0, 0, 0 },
		{ "10", 0, 0, 10 },
		{ "0xffffffffffffffff", 0, 0, u64_max },
		{ "01777777777777777777777", 0, 0, u64_max },
		// Explicit bases.
		{ "010", 10, 0, 10 },
		{ "0x10", 16, 0, 16 },
		{ "10", 16, 0, 16 },
		{ "fF", 16, 0, 255 },
		{ "777", 8, 0, 511 },
		{ "101", 2, 0, 5 },
		// Not a number.
		{ "", 10, -EINVAL, 0 },
		{ "", 0, -EINVAL, 0 },
		{ "+", 10, -EINVAL, 0 },
		{ "\n", 10, -EINVAL, 0 },
		{ "-1", 10, -EINVAL, 0 },
		{ "-0", 10, -EINVAL, 0 },
		{ "++1", 10, -EINVAL, 0 },
		{ " 1", 10, -EINVAL, 0 },
		{ "1 ", 10, -EINVAL, 0 },
		{ "12\n\n", 10, -EINVAL, 0 },
		{ "12\r\n", 10, -EINVAL, 0 },
		{ "\n12", 10, -EINVAL, 0 },
		{ "1a", 10, -EINVAL, 0 },
		{ "0x10", 10, -EINVAL, 0 },
		{ "0x", 0, -EINVAL, 0 },  // octal 0, then junk
		{ "0x", 16, -EINVAL, 0 }, // prefix without digits
		{ "0xg", 0, -EINVAL, 0 },
		{ "0x+1", 16, -EINVAL, 0 },
		{ "x10", 16, -EINVAL, 0 },
		{ "08", 0, -EINVAL, 0 },
		{ "8", 8, -EINVAL, 0 },
		{ "2", 2, -EINVAL, 0 },
		{ "1\xb1", 10, -EINVAL, 0 },
		// Too big, reported before any junk after the digits.
		{ "18446744073709551616", 10, -ERANGE, 0 },
		{ "0x10000000000000000", 0, -ERANGE, 0 },
		{ "02000000000000000000000", 0, -ERANGE, 0 },
		{ "99999999999999999999x", 10, -ERANGE, 0 },
		{ "+99999999999999999999\n", 10, -ERANGE, 0 },
	});
}

TEST(kstrto, signed_long_long)
{
	check_parses<s64>("kstrtoll", kel::kstrtoll, {
		{ "-1", 10, 0, -1 },
		{ "+1", 10, 0, 1 },
		{ "-0", 10, 0, 0 },
		{ "-12\n", 10, 0, -12 },
		{ "-0x10", 0, 0, -16 },
		{ "-010", 0, 0, -8 },
		{ "-ff", 16, 0, -255 },
		{ "9223372036854775807", 10, 0, s64_max },
		{ "-9223372036854775808", 10, 0, s64_min },
		{ "-0x8000000000000000", 0, 0, s64_min },
		{ "9223372036854775808", 10, -ERANGE, 0 },
		{ "-9223372036854775809", 10, -ERANGE, 0 },
		{ "-18446744073709551615", 10, -ERANGE, 0 },
		{ "-18446744073709551616", 10, -ERANGE, 0 },
		{ "18446744073709551615", 10, -ERANGE, 0 },
		{ "-", 10, -EINVAL, 0 },
		{ "--1", 10, -EINVAL, 0 },
		{ "-+1", 10, -EINVAL, 0 },
		{ "+-1", 10, -EINVAL, 0 },
		{ " -1", 10, -EINVAL, 0 },
		{ "- 1", 10, -EINVAL, 0 },
		{ "-1-", 10, -EINVAL, 0 },
		{ "", 10, -EINVAL, 0 },
	});
}

TEST(kstrto, long_and_unsigned_long)
{
	check_parses<unsigned long>("kstrtoul", kel::kstrtoul, {
		{ "4294967296", 10, 0, 4294967296ul },
		{ "0x10", 0, 0, 16 },
		{ "-1", 10, -EINVAL, 0 },
		{ "18446744073709551615", 10, 0, std::numeric_limits<unsigned long>::max() },
		{ "18446744073709551616", 10, -ERANGE, 0 },
	});
	check_parses<long>("kstrtol", kel::kstrtol, {
		{ "-4294967296", 10, 0, -4294967296l },
		{ "-9223372036854775808", 10, 0, std::numeric_limits<long>::min() },
		{ "9223372036854775808", 10, -ERANGE, 0 },
		{ "1x", 10, -EINVAL, 0 },
	});
	static_assert(sizeof(long) == 8, "the tables above assume LP64");
}

TEST(kstrto, narrow_types)
{
	check_parses<unsigned int>("kstrtouint", kel::kstrtouint, {
		{ "4294967295", 10, 0, 4294967295u },
		{ "0xffffffff", 0, 0, 0xffffffffu },
		{ "+30\n", 0, 0, 30 },
		{ "4294967296", 10, -ERANGE, 0 },
		{ "0x100000000", 0, -ERANGE, 0 },
		{ "-1", 10, -EINVAL, 0 },
		{ "99999999999999999999", 10, -ERANGE, 0 },
	});
	check_parses<int>("kstrtoint", kel::kstrtoint, {
		{ "2147483647", 10, 0, 2147483647 },
		{ "-2147483648", 10, 0, -2147483647 - 1 },
		{ "-0x80000000", 0, 0, -2147483647 - 1 },
		{ "2147483648", 10, -ERANGE, 0 },
		{ "-2147483649", 10, -ERANGE, 0 },
		{ "0xffffffff", 0, -ERANGE, 0 },
		{ "-", 10, -EINVAL, 0 },
	});
	check_parses<u16>("kstrtou16", kel::kstrtou16, {
		{ "65535", 10, 0, 65535 },
		{ "0xffff", 0, 0, 0xffff },
		{ "65536", 10, -ERANGE, 0 },
		{ "-1", 10, -EINVAL, 0 },
	});
	check_parses<u8>("kstrtou8", kel::kstrtou8, {
		{ "255", 10, 0, 255 },
		{ "0377", 0, 0, 255 },
		{ "256", 10, -ERANGE, 0 },
		{ "0x100", 0, -ERANGE, 0 },
		{ "", 10, -EINVAL, 0 },
	});
}

TEST(kstrto, bool_first_character)
{
	static const struct { const char *s; int err; bool want; } cases[] = {
		{ "y", 0, true }, { "Y", 0, true }, { "yes", 0, true }, { "t", 0, true },
		{ "T", 0, true }, { "true", 0, true }, { "1", 0, true }, { "1x", 0, true },
		{ "10", 0, true }, { "y\n", 0, true },
		{ "n", 0, false }, { "N", 0, false }, { "no", 0, false }, { "f", 0, false },
		{ "F", 0, false }, { "false", 0, false }, { "0", 0, false }, { "0x1", 0, false },
		{ "on", 0, true }, { "ON", 0, true }, { "oN", 0, true }, { "onwards", 0, true },
		{ "off", 0, false }, { "of", 0, false }, { "OFF", 0, false }, { "Of", 0, false },
		{ "o", -EINVAL, false }, { "ox", -EINVAL, false }, { "o\n", -EINVAL, false },
		{ "", -EINVAL, false }, { "\n", -EINVAL, false }, { " y", -EINVAL, false },
		{ "2", -EINVAL, false }, { "-1", -EINVAL, false }, { "+1", -EINVAL, false },
		{ "enable", -EINVAL, false }, { "disable", -EINVAL, false },
	};
	for (const auto &c : cases) {
		for (bool start : { false, true }) {
			bool v = start;
			EXPECT_EQ(kel::kstrtobool(c.s, &v), c.err) << '"' << c.s << '"';
			EXPECT_EQ(v, c.err ? start : c.want) << '"' << c.s << '"' << " from " << start;
		}
	}
	bool v = true;
	EXPECT_EQ(kel::kstrtobool(nullptr, &v), -EINVAL);
	EXPECT_TRUE(v);
}

// ---- ratelimit -----------------------------------------------------------------

using ratelimit = model_test;

// Calls `rs` n times; how many were allowed.
int call(kel::ratelimit_state &rs, int n, const char *func = "site")
{
	int allowed = 0;
	for (int i = 0; i < n; i++)
		allowed += kel::ratelimit(&rs, func);
	return allowed;
}

void advance_to(unsigned long tick)
{
	ASSERT_GE(tick, model::jiffies());
	model::advance(tick - model::jiffies());
}

std::vector<std::string> log_texts()
{
	std::vector<std::string> out;
	for (const model::log_line &l : model::log())
		out.push_back(l.text);
	return out;
}

TEST_F(ratelimit, burst_per_interval_and_reports)
{
	// 1000 ms at 100 Hz: 100 ticks; the interval that starts at tick b ends
	// once the clock is past b + 100.
	kel::ratelimit_state rs = KEL_RATELIMIT_INIT(1000, 3);
	static const struct {
		unsigned long tick;
		int calls, allowed;
		const char *report; // logged before this step's calls, or nullptr
	} steps[] = {
		{ 1, 5, 3, nullptr },   // interval starts at 1
		{ 50, 2, 0, nullptr },  // same interval
		{ 101, 1, 0, nullptr }, // 1 + 100 is still inside
		{ 102, 4, 3, "site: 5 callbacks suppressed\n" },
		{ 500, 1, 1, "site: 1 callbacks suppressed\n" },
		{ 601, 2, 2, nullptr }, // new interval, nothing was missed
		{ 601, 2, 1, nullptr }, // the third of the burst
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(::testing::Message() << "tick " << s.tick);
		advance_to(s.tick);
		model::clear_log();
		EXPECT_EQ(call(rs, s.calls), s.allowed);
		if (s.report) {
			ASSERT_EQ(model::log().size(), 1u);
			EXPECT_EQ(model::log()[0].text, s.report);
			EXPECT_EQ(model::log()[0].level, PLAT_LOG_WARNING);
		} else {
			EXPECT_EQ(log_texts(), std::vector<std::string>{});
		}
	}
}

struct hz_case {
	unsigned long hz;
	u32 interval_ms;
	unsigned long ticks; // msecs_to_jiffies(interval_ms), rounded up
};

class ratelimit_hz : public model_test, public ::testing::WithParamInterface<hz_case> {};

TEST_P(ratelimit_hz, interval_follows_tick_rate)
{
	const hz_case c = GetParam();
	model::set_hz(c.hz);
	model::advance(1);
	kel::ratelimit_state rs = KEL_RATELIMIT_INIT(c.interval_ms, 1);

	EXPECT_TRUE(kel::ratelimit(&rs, "hz"));
	model::advance(c.ticks);
	EXPECT_FALSE(kel::ratelimit(&rs, "hz")) << "still inside at begin + interval";
	EXPECT_TRUE(model::log().empty());
	model::advance(1);
	EXPECT_TRUE(kel::ratelimit(&rs, "hz")) << "a new interval after it";
	EXPECT_EQ(log_texts(), std::vector<std::string>{ "hz: 1 callbacks suppressed\n" });
}

INSTANTIATE_TEST_SUITE_P(rates, ratelimit_hz,
			 ::testing::Values(hz_case{ 100, 1000, 100 }, hz_case{ 250, 1000, 250 },
					   hz_case{ 300, 1000, 300 }, hz_case{ 1000, 1000, 1000 },
					   hz_case{ 100, 5000, 500 }, hz_case{ 250, 5000, 1250 },
					   hz_case{ 100, 15, 2 }, hz_case{ 250, 10, 3 },
					   hz_case{ 100, 1, 1 }, hz_case{ 300, 7, 3 }));

TEST_F(ratelimit, zero_interval_never_limits)
{
	model::advance(1);
	kel::ratelimit_state rs = KEL_RATELIMIT_INIT(0, 0);
	EXPECT_EQ(call(rs, 1000), 1000);
	model::advance(10000);
	EXPECT_EQ(call(rs, 10), 10);
	EXPECT_EQ(rs.missed, 0);
	EXPECT_TRUE(model::log().empty());
}

TEST_F(ratelimit, zero_burst_allows_nothing)
{
	model::advance(1);
	kel::ratelimit_state rs = KEL_RATELIMIT_INIT(1000, 0);
	EXPECT_EQ(call(rs, 4), 0);
	model::advance(101);
	EXPECT_EQ(call(rs, 1), 0);
	EXPECT_EQ(log_texts(), std::vector<std::string>{ "site: 4 callbacks suppressed\n" });
}

TEST_F(ratelimit, tick_zero_means_not_started)
{
	// Begun at tick 0, the state restarts its interval at its next call, as
	// the kernel's does: tick 120 is then inside the interval begun at 50.
	kel::ratelimit_state rs = KEL_RATELIMIT_INIT(1000, 2);
	EXPECT_EQ(call(rs, 1), 1);
	advance_to(50);
	EXPECT_EQ(call(rs, 1), 1);
	advance_to(120);
	EXPECT_EQ(call(rs, 1), 0);
	advance_to(151);
	EXPECT_EQ(call(rs, 1), 1);
}

TEST_F(ratelimit, report_on_release)
{
	model::advance(1);
	kel::ratelimit_state rs = KEL_RATELIMIT_INIT(1000, 1);
	kel::ratelimit_set_flags(&rs, kel::RATELIMIT_MSG_ON_RELEASE);

	EXPECT_EQ(call(rs, 3), 1);
	model::advance(200);
	EXPECT_EQ(call(rs, 4), 1) << "intervals still renew";
	EXPECT_TRUE(model::log().empty()) << "nothing reported while running";

	kel::ratelimit_state_exit(&rs, "site");
	EXPECT_EQ(log_texts(), std::vector<std::string>{ "site: 5 output lines suppressed due to ratelimiting\n" });
	EXPECT_EQ(model::log()[0].level, PLAT_LOG_WARNING);
	model::clear_log();
	kel::ratelimit_state_exit(&rs, "site");
	EXPECT_TRUE(model::log().empty()) << "reported once";
}

TEST_F(ratelimit, release_without_flag_is_silent)
{
	model::advance(1);
	kel::ratelimit_state rs = KEL_RATELIMIT_INIT(1000, 1);
	EXPECT_EQ(call(rs, 3), 1);
	kel::ratelimit_state_exit(&rs, "site");
	EXPECT_TRUE(model::log().empty());
	model::advance(101);
	EXPECT_EQ(call(rs, 1), 1);
	EXPECT_EQ(log_texts(), std::vector<std::string>{ "site: 2 callbacks suppressed\n" });
}

TEST_F(ratelimit, busy_state_refuses_without_counting)
{
	model::advance(1);
	kel::ratelimit_state rs = KEL_RATELIMIT_INIT(1000, 5);
	rs.busy = 1; // another caller is inside
	EXPECT_FALSE(kel::ratelimit(&rs, "site"));
	EXPECT_EQ(rs.printed, 0);
	EXPECT_EQ(rs.missed, 0);
	rs.busy = 0;
	EXPECT_TRUE(kel::ratelimit(&rs, "site"));
	EXPECT_EQ(rs.busy, 0) << "released after the call";
}

TEST_F(ratelimit, concurrent_callers_never_exceed_burst)
{
	model::advance(1);
	kel::ratelimit_state rs = KEL_RATELIMIT_INIT(60000, 50);
	std::atomic<int> allowed{ 0 };
	constexpr int threads = 4, calls = 20000;
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&] {
			for (int i = 0; i < calls; i++)
				if (kel::ratelimit(&rs, "site"))
					allowed++;
		});
	for (std::thread &t : pool)
		t.join();
	EXPECT_LE(allowed.load(), 50);
	EXPECT_EQ(rs.printed, allowed.load());
	EXPECT_LE(rs.printed + rs.missed, threads * calls) << "refused on contention are not counted";
	EXPECT_EQ(rs.busy, 0);
}

// Two call sites of the per-site macro.
void site_a(int i) { kel_printk_ratelimited(PLAT_LOG_INFO, "kel_vamo: a %d\n", i); }
void site_b() { kel_printk_ratelimited(PLAT_LOG_ERR, "kel_vamo: b\n"); }

TEST_F(ratelimit, printk_ratelimited_per_site)
{
	// The sites' states outlive the model's clock reset: start each run far
	// past any interval an earlier run of this test began.
	static unsigned long runs;
	model::advance(100000 * ++runs);
	for (int i = 0; i < 15; i++)
		site_a(i);
	site_b();
	EXPECT_EQ(model::log_count("kel_vamo: a "), 10) << "the default burst is 10";
	EXPECT_EQ(model::log_count("kel_vamo: a 9\n"), 1);
	EXPECT_EQ(model::log_count("kel_vamo: a 10\n"), 0);
	EXPECT_EQ(model::log_count("kel_vamo: b\n"), 1) << "each site has its own state";
	ASSERT_FALSE(model::log().empty());
	EXPECT_EQ(model::log()[0].level, PLAT_LOG_INFO);

	model::clear_log();
	model::advance(500); // 5 s at 100 Hz: still the same interval
	site_a(15);
	EXPECT_TRUE(model::log().empty());
	model::advance(1);
	site_a(16);
	EXPECT_EQ(log_texts(), (std::vector<std::string>{ "kel_vamo: 6 callbacks suppressed\n", "kel_vamo: a 16\n" }));
}

} // namespace
