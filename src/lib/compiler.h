// SPDX-License-Identifier: GPL-2.0
// Compiler helpers: single untorn loads and stores, memory ordering,
// container_of. Built on the compiler's __atomic builtins, which both hosts
// and the sanitizers understand.
#pragma once

#include "lib/types.h"

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// The small helpers of lib/ (lists, lock guards) are always inlined, as the
// kernel's are: an out-of-line COMDAT copy of one, kept in several objects,
// leaves arm64's patchable function entries pointing into the copies the
// link discards, and the module's link fails.
#define KEL_ALWAYS_INLINE __attribute__((always_inline)) inline

#define container_of(ptr, type, member) \
	(reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))

namespace kel {

// READ_ONCE / WRITE_ONCE: one untorn access the compiler may not split,
// merge or repeat. Relaxed atomics give exactly that on naturally aligned
// scalars and let TSan see the accesses as intended races. Always inlined,
// as the kernel's macros are: an instrumented kernel build may otherwise
// leave out-of-line COMDAT copies in several objects, and the patchable
// function entries of a discarded copy fail the module's link.
template <typename T> __attribute__((always_inline)) inline T read_once(const T &x)
{
	return __atomic_load_n(&x, __ATOMIC_RELAXED);
}

template <typename T, typename V> __attribute__((always_inline)) inline void write_once(T &x, V v)
{
	__atomic_store_n(&x, static_cast<T>(v), __ATOMIC_RELAXED);
}

template <typename T> __attribute__((always_inline)) inline T load_acquire(const T &x)
{
	return __atomic_load_n(&x, __ATOMIC_ACQUIRE);
}

template <typename T, typename V> __attribute__((always_inline)) inline void store_release(T &x, V v)
{
	__atomic_store_n(&x, static_cast<T>(v), __ATOMIC_RELEASE);
}

inline void smp_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// rcu_dereference / rcu_assign_pointer. Acquire rather than the kernel's
// dependency ordering: the same result on every CPU, and visible to TSan.
template <typename T> inline T *rcu_dereference(T *const &p)
{
	return __atomic_load_n(&p, __ATOMIC_ACQUIRE);
}

template <typename T, typename V> inline void rcu_assign_pointer(T *&p, V *v)
{
	__atomic_store_n(&p, static_cast<T *>(v), __ATOMIC_RELEASE);
}

// xchg / cmpxchg: fully ordered, as the kernel's. cmpxchg returns the value
// found, which equals `old` when the store happened.
template <typename T, typename V> inline T *xchg(T *&p, V *v)
{
	return __atomic_exchange_n(&p, static_cast<T *>(v), __ATOMIC_SEQ_CST);
}

template <typename T, typename V> inline T *cmpxchg(T *&p, T *old, V *v)
{
	__atomic_compare_exchange_n(&p, &old, static_cast<T *>(v), false, __ATOMIC_SEQ_CST,
				    __ATOMIC_SEQ_CST);
	return old;
}

// Wrap-safe tick comparisons (time_after and friends).
inline bool time_after(unsigned long a, unsigned long b)
{
	return static_cast<long>(b - a) < 0;
}
inline bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline bool time_after_eq(unsigned long a, unsigned long b)
{
	return static_cast<long>(a - b) >= 0;
}

template <typename T, size_t N> constexpr size_t array_size(T (&)[N]) { return N; }

} // namespace kel
