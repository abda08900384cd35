// SPDX-License-Identifier: GPL-2.0
// The few string and address helpers the logic needs, written out because
// the kernel's <linux/string.h> is not available to it and libc is not
// either. Only strlen, strcmp, strncmp and strnlen are taken from the host
// (every kernel exports them).
#pragma once

#include "lib/types.h"

namespace kel {

inline bool str_starts_with(const char *s, const char *prefix)
{
	return __builtin_strncmp(s, prefix, __builtin_strlen(prefix)) == 0;
}

// strstr: the first occurrence of `needle` in `s`, or null.
inline const char *str_find(const char *s, const char *needle)
{
	const size_t n = __builtin_strlen(needle);
	for (; *s; s++)
		if (__builtin_strncmp(s, needle, n) == 0)
			return s;
	return n ? nullptr : s;
}

__attribute__((always_inline)) inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// hex_to_bin: the value of a hexadecimal digit, -1 for anything else.
__attribute__((always_inline)) inline int hex_to_bin(char c)
{
	if (is_digit(c))
		return c - '0';
	const char lower = static_cast<char>(c | 0x20);
	return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

constexpr unsigned int ETH_ALEN = 6;

// ether_addr_equal: two 6-byte addresses, any alignment.
inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
	u32 a4, b4;
	u16 a2, b2;
	__builtin_memcpy(&a4, a, 4);
	__builtin_memcpy(&b4, b, 4);
	__builtin_memcpy(&a2, a + 4, 2);
	__builtin_memcpy(&b2, b + 4, 2);
	return ((a4 ^ b4) | (a2 ^ b2)) == 0;
}

} // namespace kel
