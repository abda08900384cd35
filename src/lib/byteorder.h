// SPDX-License-Identifier: GPL-2.0
// Host/network byte order with the kernel's names (cpu_to_be16 ...). The
// libc names htons/htonl are left alone: glibc may define them as macros.
#pragma once

#include "lib/types.h"

namespace kel {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr be16 cpu_to_be16(u16 x) { return __builtin_bswap16(x); }
constexpr be32 cpu_to_be32(u32 x) { return __builtin_bswap32(x); }
constexpr u64 cpu_to_be64(u64 x) { return __builtin_bswap64(x); }
#else
constexpr be16 cpu_to_be16(u16 x) { return x; }
constexpr be32 cpu_to_be32(u32 x) { return x; }
constexpr u64 cpu_to_be64(u64 x) { return x; }
#endif
constexpr u16 be16_to_cpu(be16 x) { return cpu_to_be16(x); }
constexpr u32 be32_to_cpu(be32 x) { return cpu_to_be32(x); }
constexpr u64 be64_to_cpu(u64 x) { return cpu_to_be64(x); }

// a.b.c.d in network order, for tables and tests.
constexpr be32 ipv4(u8 a, u8 b, u8 c, u8 d)
{
	return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d);
}

// Big-endian fields at any alignment, as headers hold them.
inline u16 get_be16(const u8 *p) { return u16(p[0] << 8 | p[1]); }
inline void put_be16(u8 *p, u16 v)
{
	p[0] = u8(v >> 8);
	p[1] = u8(v);
}
inline void put_be32(u8 *p, u32 v)
{
	put_be16(p, u16(v >> 16));
	put_be16(p + 2, u16(v));
}

} // namespace kel
