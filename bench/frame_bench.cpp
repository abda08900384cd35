// SPDX-License-Identifier: GPL-2.0
// The baseline of the packet-path benchmarks: copying a frame once
// (skb_copy and its free). The packet paths report their cost per frame as
// a multiple of this, for frames of the same size.
#include <benchmark/benchmark.h>

#include "lib/byteorder.h"
#include "model.h"
#include "packets.h"
#include "platform.h"

namespace {

// A client's UDP frame of `len` bytes from the Ethernet header on, as a
// driver hands it up.
sk_buff *client_frame(unsigned int len)
{
	const pkt::bytes frame = pkt::udp_frame({}, {.src = kel::ipv4(10, 0, 0, 2), .dst = kel::ipv4(10, 0, 0, 1)},
						len - pkt::ETH_HEADER_LEN - 28);
	return model::skb_from(frame);
}

void BM_frame_copy(benchmark::State &state)
{
	model::reset();
	sk_buff *skb = client_frame(static_cast<unsigned int>(state.range(0)));
	for (auto _ : state) {
		sk_buff *copy = plat_skb_copy(skb);
		benchmark::DoNotOptimize(copy);
		plat_kfree_skb(copy);
	}
	plat_kfree_skb(skb);
	state.SetItemsProcessed(state.iterations());
	model::reset();
}
BENCHMARK(BM_frame_copy)->Arg(64)->Arg(1400);

} // namespace
