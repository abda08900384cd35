// SPDX-License-Identifier: GPL-2.0
// The baseline the packet-path benchmarks are measured against: copying a
// frame once (skb_copy and its free), for frames of the same size.
#pragma once

#include <cstddef>
#include <ctime>

#include <benchmark/benchmark.h>

#include "lib/byteorder.h"
#include "model.h"
#include "packets.h"
#include "platform.h"

namespace bench {

// A client's UDP frame of `len` bytes from the Ethernet header on, to `dst`.
inline pkt::bytes client_frame(unsigned int len, const pkt::mac &dst = pkt::host_mac(2))
{
	return pkt::udp_frame({.dst = dst}, {.src = kel::ipv4(10, 0, 0, 2), .dst = kel::ipv4(10, 0, 0, 1)},
			      len - pkt::ETH_HEADER_LEN - 28);
}

// CPU time of the calling thread, in nanoseconds.
inline double thread_ns()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Nanoseconds per copy of `skb` and its free, over `n` rounds.
inline double copy_ns(const sk_buff *skb, std::size_t n)
{
	const double t0 = thread_ns();
	for (std::size_t i = 0; i < n; i++) {
		sk_buff *copy = plat_skb_copy(skb);
		benchmark::DoNotOptimize(copy);
		plat_kfree_skb(copy);
	}
	return (thread_ns() - t0) / double(n);
}

// A path benchmark's own measure of its loop (`path_ns` per frame) beside
// the baseline measured in the same run, on the same frame: both as
// counters, "copy_ns" and "x_copy" (the path as a multiple of one copy).
inline void report_ratio(benchmark::State &state, double path_ns, const sk_buff *frame)
{
	const double copy = copy_ns(frame, state.iterations() < 100000 ? 100000 : state.iterations());
	state.counters["copy_ns"] = copy;
	state.counters["x_copy"] = path_ns / copy;
	state.SetItemsProcessed(state.iterations());
}

} // namespace bench
