// SPDX-License-Identifier: GPL-2.0
// The Internet checksum. See checksum.h for the conventions.
//
// The sum runs over CPU-order 64-bit loads. Since 2^16 = 1 modulo 0xffff, a
// 64-bit word is congruent to the sum of its four 16-bit halves in memory
// order on either byte order, so folding the wide sum gives the kernel's
// value, whatever alignment the kernel's own loop would have used.

#include "lib/checksum.h"

namespace kel {

namespace {

inline u64 add64_carry(u64 a, u64 b)
{
	a += b;
	return a + (a < b); // 2^64 = 1 modulo 0xffff: wrap the carry around
}

inline u32 fold64(u64 s)
{
	s = (s & 0xffffffffu) + (s >> 32);
	s = (s & 0xffffffffu) + (s >> 32);
	return static_cast<u32>(s);
}

template <typename T> inline T load(const u8 *p)
{
	T v;
	__builtin_memcpy(&v, p, sizeof(v)); // any alignment
	return v;
}

u64 sum_bytes(const u8 *p, int len)
{
	u64 acc = 0;

	// Four words per round keep the carry chain short.
	while (len >= 32) {
		acc = add64_carry(acc, load<u64>(p));
		acc = add64_carry(acc, load<u64>(p + 8));
		acc = add64_carry(acc, load<u64>(p + 16));
		acc = add64_carry(acc, load<u64>(p + 24));
		p += 32;
		len -= 32;
	}
	while (len >= 8) {
		acc = add64_carry(acc, load<u64>(p));
		p += 8;
		len -= 8;
	}
	if (len >= 4) {
		acc = add64_carry(acc, load<u32>(p));
		p += 4;
		len -= 4;
	}
	if (len >= 2) {
		acc = add64_carry(acc, load<u16>(p));
		p += 2;
		len -= 2;
	}
	if (len) {
		// The last byte is the first of a 16-bit word whose second is zero.
		const u8 pad[2] = { *p, 0 };
		acc = add64_carry(acc, load<u16>(pad));
	}
	return acc;
}

} // namespace

u32 csum_partial(const void *buf, int len, u32 sum)
{
	if (len <= 0)
		return sum;
	return csum_add(fold64(sum_bytes(static_cast<const u8 *>(buf), len)), sum);
}

u16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	return csum_fold(fold64(sum_bytes(static_cast<const u8 *>(iph), static_cast<int>(ihl * 4))));
}

u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum)
{
	u64 s = sum;

	s += saddr;
	s += daddr;
	// Zero, protocol and length as the 16-bit words of the pseudo-header in
	// memory order; truncated to 32 bits as the kernel does.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	s += proto + len;
#else
	s += (proto + len) << 8;
#endif
	return fold64(s);
}

} // namespace kel
