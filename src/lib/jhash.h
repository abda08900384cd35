// SPDX-License-Identifier: GPL-2.0
// Bob Jenkins' lookup3 hash exactly as the kernel's jhash family computes it,
// so that table placement matches between the module and anything that
// reproduces its buckets.
//
// Like the kernel, whole 12-byte blocks are read as CPU-order words and the
// tail byte by byte in little-endian positions: jhash() of the same bytes
// differs between little- and big-endian hosts, exactly as the kernel's does.
#pragma once

#include "lib/types.h"

namespace kel {

// An arbitrary initial parameter, the kernel's.
constexpr u32 JHASH_INITVAL = 0xdeadbeef;

namespace jhash_detail {

constexpr u32 rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

// Mixes three words reversibly.
constexpr void mix(u32 &a, u32 &b, u32 &c)
{
	a -= c; a ^= rol32(c, 4);  c += b;
	b -= a; b ^= rol32(a, 6);  a += c;
	c -= b; c ^= rol32(b, 8);  b += a;
	a -= c; a ^= rol32(c, 16); c += b;
	b -= a; b ^= rol32(a, 19); a += c;
	c -= b; c ^= rol32(b, 4);  b += a;
}

// Final mixing of three words into c.
constexpr void final_mix(u32 &a, u32 &b, u32 &c)
{
	c ^= b; c -= rol32(b, 14);
	a ^= c; a -= rol32(c, 11);
	b ^= a; b -= rol32(a, 25);
	c ^= b; c -= rol32(b, 16);
	a ^= c; a -= rol32(c, 4);
	b ^= a; b -= rol32(a, 14);
	c ^= b; c -= rol32(b, 24);
}

constexpr u32 nwords(u32 a, u32 b, u32 c, u32 initval)
{
	a += initval;
	b += initval;
	c += initval;
	final_mix(a, b, c);
	return c;
}

inline u32 load_cpu32(const u8 *p)
{
	u32 w;
	__builtin_memcpy(&w, p, sizeof(w)); // any alignment
	return w;
}

} // namespace jhash_detail

// Hashes `length` bytes at `key`, which need not be aligned. Always
// inlined: an out-of-line copy in several objects would be a COMDAT group,
// which the module's partial link keeps only once while the ftrace call-site
// table (__mcount_loc) of every object still refers to its own copy.
__attribute__((always_inline)) inline u32 jhash(const void *key, u32 length, u32 initval)
{
	using namespace jhash_detail;
	const u8 *k = static_cast<const u8 *>(key);
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + length + initval;

	while (length > 12) {
		a += load_cpu32(k);
		b += load_cpu32(k + 4);
		c += load_cpu32(k + 8);
		mix(a, b, c);
		length -= 12;
		k += 12;
	}
	switch (length) {
	case 12: c += u32(k[11]) << 24; [[fallthrough]];
	case 11: c += u32(k[10]) << 16; [[fallthrough]];
	case 10: c += u32(k[9]) << 8;   [[fallthrough]];
	case 9:  c += k[8];             [[fallthrough]];
	case 8:  b += u32(k[7]) << 24;  [[fallthrough]];
	case 7:  b += u32(k[6]) << 16;  [[fallthrough]];
	case 6:  b += u32(k[5]) << 8;   [[fallthrough]];
	case 5:  b += k[4];             [[fallthrough]];
	case 4:  a += u32(k[3]) << 24;  [[fallthrough]];
	case 3:  a += u32(k[2]) << 16;  [[fallthrough]];
	case 2:  a += u32(k[1]) << 8;   [[fallthrough]];
	case 1:  a += k[0];
		final_mix(a, b, c);
		break;
	case 0: // an empty key, or one of whole blocks: the last mix stands
		break;
	}
	return c;
}

// Hashes `length` 32-bit words.
constexpr u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	using namespace jhash_detail;
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + (length << 2) + initval;

	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		mix(a, b, c);
		length -= 3;
		k += 3;
	}
	switch (length) {
	case 3: c += k[2]; [[fallthrough]];
	case 2: b += k[1]; [[fallthrough]];
	case 1: a += k[0];
		final_mix(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

constexpr u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
	return jhash_detail::nwords(a, b, c, initval + JHASH_INITVAL + (3 << 2));
}

constexpr u32 jhash_2words(u32 a, u32 b, u32 initval)
{
	return jhash_detail::nwords(a, b, 0, initval + JHASH_INITVAL + (2 << 2));
}

constexpr u32 jhash_1word(u32 a, u32 initval)
{
	return jhash_detail::nwords(a, 0, 0, initval + JHASH_INITVAL + (1 << 2));
}

} // namespace kel
