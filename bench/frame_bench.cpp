// SPDX-License-Identifier: GPL-2.0
// The baseline of the packet-path benchmarks: copying a frame once
// (skb_copy and its free). The packet paths report their cost per frame as
// a multiple of this, for frames of the same size.
#include <benchmark/benchmark.h>

#include "baseline.h"

namespace {

void BM_frame_copy(benchmark::State &state)
{
	model::reset();
	sk_buff *skb = model::skb_from(bench::client_frame(static_cast<unsigned int>(state.range(0))));
	for (auto _ : state) {
		sk_buff *copy = plat_skb_copy(skb);
		benchmark::DoNotOptimize(copy);
		plat_kfree_skb(copy);
	}
	plat_kfree_skb(skb);
	state.SetItemsProcessed(state.iterations());
	model::reset();
}
BENCHMARK(BM_frame_copy)->Arg(64)->Arg(1400)->Arg(1514);

} // namespace
