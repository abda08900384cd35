// SPDX-License-Identifier: GPL-2.0
// Fixed-size bitmaps (DECLARE_BITMAP). set_bit/clear_bit and the
// test-and-modify forms are atomic as in the kernel; the __ forms are not.
#pragma once

#include "lib/types.h"

namespace kel {

constexpr unsigned int BITS_PER_LONG = 8 * sizeof(unsigned long);

template <unsigned int NBITS> struct bitmap {
	static constexpr unsigned int nbits = NBITS;
	unsigned long w[(NBITS + BITS_PER_LONG - 1) / BITS_PER_LONG];
};

namespace detail {
inline unsigned long bit_mask(unsigned int nr) { return 1UL << (nr % BITS_PER_LONG); }
} // namespace detail

template <unsigned int N> inline bool test_bit(unsigned int nr, const bitmap<N> *b)
{
	return __atomic_load_n(&b->w[nr / BITS_PER_LONG], __ATOMIC_RELAXED) & detail::bit_mask(nr);
}

template <unsigned int N> inline void set_bit(unsigned int nr, bitmap<N> *b)
{
	__atomic_fetch_or(&b->w[nr / BITS_PER_LONG], detail::bit_mask(nr), __ATOMIC_RELAXED);
}

template <unsigned int N> inline void clear_bit(unsigned int nr, bitmap<N> *b)
{
	__atomic_fetch_and(&b->w[nr / BITS_PER_LONG], ~detail::bit_mask(nr), __ATOMIC_RELAXED);
}

template <unsigned int N> inline bool test_and_set_bit(unsigned int nr, bitmap<N> *b)
{
	return __atomic_fetch_or(&b->w[nr / BITS_PER_LONG], detail::bit_mask(nr), __ATOMIC_SEQ_CST) &
	       detail::bit_mask(nr);
}

template <unsigned int N> inline bool test_and_clear_bit(unsigned int nr, bitmap<N> *b)
{
	return __atomic_fetch_and(&b->w[nr / BITS_PER_LONG], ~detail::bit_mask(nr), __ATOMIC_SEQ_CST) &
	       detail::bit_mask(nr);
}

// Index of the first set bit at or after `from`, or N when there is none.
template <unsigned int N> inline unsigned int find_next_bit(const bitmap<N> *b, unsigned int from)
{
	while (from < N) {
		unsigned long word = __atomic_load_n(&b->w[from / BITS_PER_LONG], __ATOMIC_RELAXED);
		word &= ~0UL << (from % BITS_PER_LONG);
		if (word) {
			unsigned int nr = (from / BITS_PER_LONG) * BITS_PER_LONG + __builtin_ctzl(word);
			return nr < N ? nr : N;
		}
		from = (from / BITS_PER_LONG + 1) * BITS_PER_LONG;
	}
	return N;
}

template <unsigned int N> inline bool bitmap_empty(const bitmap<N> *b)
{
	return find_next_bit(b, 0) == N;
}

// Number of set bits. __builtin_popcountl inlines only with hardware
// support, so count by clearing the lowest bit: no library helper needed.
template <unsigned int N> inline unsigned int bitmap_weight(const bitmap<N> *b)
{
	unsigned int n = 0;
	for (unsigned int i = 0; i < sizeof(b->w) / sizeof(b->w[0]); i++)
		for (unsigned long word = __atomic_load_n(&b->w[i], __ATOMIC_RELAXED); word; word &= word - 1)
			n++;
	return n;
}

} // namespace kel
