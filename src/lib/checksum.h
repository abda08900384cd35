// SPDX-License-Identifier: GPL-2.0
// The Internet checksum (RFC 1071) with the kernel's conventions.
//
// Every value is kept as it sits in memory, never converted to host order:
// a 16-bit result is stored into a header as is, and a 32-bit partial sum
// (the kernel's __wsum) is only meaningful once folded. This is what makes
// the same code right on little- and big-endian hosts, because the one's-
// complement sum of memory-order words is independent of byte order.
#pragma once

#include "lib/types.h"

namespace kel {

// Adds the bytes at `buf` to the partial sum `sum`. Any alignment; an odd
// `len` is allowed for the last piece only (the missing byte counts as zero),
// as with the kernel. Chaining pieces of even length gives the same folded
// value as one call over the whole.
u32 csum_partial(const void *buf, int len, u32 sum);

// Checksum of an IPv4 header of `ihl` 32-bit words (the header's IHL field).
// Zero for a header whose checksum field is right.
u16 ip_fast_csum(const void *iph, unsigned int ihl);

// Adds the TCP/UDP pseudo-header to `sum`: addresses in network order as
// stored, `len` (the L4 length) and `proto` in host order.
u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum);

// Folds a partial sum to 16 bits and complements it: the value to store.
constexpr u16 csum_fold(u32 sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(~sum);
}

// One's-complement addition of two partial sums (end-around carry).
constexpr u32 csum_add(u32 csum, u32 addend)
{
	u32 res = csum + addend;
	return res + (res < addend);
}

constexpr u32 csum_sub(u32 csum, u32 addend) { return csum_add(csum, ~addend); }

// The checksum field of a TCP or UDP header: pass the partial sum of the
// L4 header and payload (with the checksum field zero).
inline u16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, u32 sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

} // namespace kel
