// SPDX-License-Identifier: GPL-2.0
// Cost of the tunnel lookups the packet paths make for every frame: by VLAN
// on the client side, by VNI on the uplink side.
#include <benchmark/benchmark.h>

#include "kel_vamo.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "model.h"

namespace {

const be32 G = kel::ipv4(192, 0, 2, 1);

// A loaded module with `n` VXLAN tunnels on VLANs 1..n. VNIs equal the VLAN
// except on the last tunnel, which carries VNI 100000.
struct loaded {
	explicit loaded(int n)
	{
		model::reset();
		kel_vamo_init();
		for (int v = 1; v <= n; v++)
			kel_tunnel_add(v, KEL_ENCAP_VXLAN, G, 0, v == n ? 100000 : v, kel::cpu_to_be16(4789),
				       KEL_LS_NOT_GIVEN);
	}
	~loaded()
	{
		kel_vamo_exit();
		model::reset();
	}
};

void BM_tunnel_find(benchmark::State &state)
{
	const int n = state.range(0);
	loaded m(n);
	kel::rcu_read_guard rcu;
	for (auto _ : state)
		benchmark::DoNotOptimize(kel_tunnel_find(n)); // the last one
}
BENCHMARK(BM_tunnel_find)->Arg(1)->Arg(64)->Arg(4094);

// VNI equal to the VLAN: found by the VLAN lookup.
void BM_tunnel_find_rx_same_vlan(benchmark::State &state)
{
	const int n = state.range(0);
	loaded m(n);
	kel::rcu_read_guard rcu;
	for (auto _ : state)
		benchmark::DoNotOptimize(kel_tunnel_find_rx(n / 2 + 1, KEL_ENCAP_VXLAN, G));
}
BENCHMARK(BM_tunnel_find_rx_same_vlan)->Arg(16)->Arg(4094);

// VNI above any VLAN: not the VLAN lookup, the receive index.
void BM_tunnel_find_rx_other_vni(benchmark::State &state)
{
	const int n = state.range(0);
	loaded m(n);
	kel::rcu_read_guard rcu;
	for (auto _ : state)
		benchmark::DoNotOptimize(kel_tunnel_find_rx(100000, KEL_ENCAP_VXLAN, G));
}
BENCHMARK(BM_tunnel_find_rx_other_vni)->Arg(1)->Arg(64)->Arg(4094);

} // namespace

BENCHMARK_MAIN();
