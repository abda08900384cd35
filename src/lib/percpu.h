// SPDX-License-Identifier: GPL-2.0
// Typed access to the host's per-CPU blocks.
#pragma once

#include "platform.h"

namespace kel {

template <typename T> inline T *alloc_percpu()
{
	return static_cast<T *>(plat_alloc_percpu(sizeof(T), alignof(T)));
}

template <typename T> inline T *per_cpu_ptr(T *pcpu, int cpu)
{
	return static_cast<T *>(plat_per_cpu_ptr(pcpu, cpu));
}

// Caller cannot migrate (softirq or bottom halves disabled).
template <typename T> inline T *this_cpu_ptr(T *pcpu)
{
	return static_cast<T *>(plat_this_cpu_ptr(pcpu));
}

#define for_each_possible_cpu(cpu) \
	for ((cpu) = plat_cpu_next_possible(-1); (cpu) >= 0; (cpu) = plat_cpu_next_possible(cpu))

} // namespace kel
