// SPDX-License-Identifier: GPL-2.0
// Cost per frame of the tunnels' transmit paths, from the client hook to the
// outer packet the uplink transmits: VXLAN and SoftGRE (keyed, on VLAN 10,
// so with the inner tag) for 64- and 1400-byte frames, GENEVE for 64 bytes,
// and a 3000-byte IPv4 packet with DF clear cut into three inner fragments
// (SoftGRE, keyed, tagged).
//
// Each iteration copies the received frame from a template and hands the
// copy to the client hook, which consumes it: an iteration holds one copy
// and one free plus the path. Two baselines are measured in the same run on
// the same frame: "x_copy", the path as a multiple of one copy (as in the
// other packet paths' benchmarks), and "x_base", as a multiple of one copy
// plus one IPv4 header checksum, the least an encapsulation that copied
// could do. The next hop is resolved before measuring, the uplink only
// counts what it sends, and the model's trace of host calls is off.
#include <benchmark/benchmark.h>

#include <array>

#include "baseline.h"
#include "kel_vamo.h"
#include "lib/guard.h"
#include "packet_path.h"

namespace {

const be32 LOCAL = kel::ipv4(10, 0, 0, 2);
const be32 NEXT_HOP = kel::ipv4(10, 0, 0, 1);
const be32 G = kel::ipv4(192, 0, 2, 1);
const std::array<std::uint8_t, 6> ROUTER_MAC = {0x02, 0xaa, 0, 0, 0, 1};
// The client's server: never the address of an interface of the model,
// whose frames would go to this host's stack.
const pkt::mac SERVER = {0x02, 0x5e, 0, 0, 0, 0x22};

// The module with VLAN 10's tunnel of `encap` (VNI or key 100), the uplink
// routed to the gateway through a router whose address is known, and
// wlan0-v10 hooked.
struct module {
	net_device *up, *wlan;

	explicit module(u8 encap)
	{
		model::reset();
		kel_vamo_init();
		up = model::netdev_create("eth0");
		model::ipv4_addr_add(up, LOCAL, 24);
		model::route_add({.dev = up, .gateway = NEXT_HOP});
		plat_dev_hold(up);
		kel_ctx.eth_dev = up;
		wlan = model::netdev_create("wlan0-v10");
		const u16 port = encap == KEL_ENCAP_VXLAN ? 4789 : encap == KEL_ENCAP_GENEVE ? 6081 : 0;
		kel_tunnel_add(10, encap, G, 0, 100, kel::cpu_to_be16(port), KEL_LS_OFF);
		kel_hook_apply_tunnel(10, encap);
		// One frame asks for the router's address; the answer sends it.
		model::netdev_rx(wlan, bench::client_frame(64, SERVER));
		model::neigh_update(model::neigh_find(up, NEXT_HOP), model::nud::reachable, ROUTER_MAC);
		model::set_capture(up, false);
		model::set_trace(false);
	}
	~module()
	{
		kel_vamo_exit();
		model::netdev_destroy(up);
		model::netdev_destroy(wlan);
		model::reset();
	}
	kel_iface_hook *hook() const
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		return kel_hook_find_dev(wlan);
	}
};

// Nanoseconds per copy of `skb` (data at an IPv4 header) with one header
// checksum over the copy, and its free, over `n` rounds.
double copy_csum_ns(const sk_buff *skb, std::size_t n)
{
	const double t0 = bench::thread_ns();
	for (std::size_t i = 0; i < n; i++) {
		sk_buff *copy = plat_skb_copy(skb);
		plat_ip_send_check(plat_skb_data(copy));
		benchmark::DoNotOptimize(copy);
		plat_kfree_skb(copy);
	}
	return (bench::thread_ns() - t0) / double(n);
}

// Runs the client hook on a copy of `frame` per iteration; the uplink must
// send `per_frame` packets for each, or the frames took another way than
// the benchmark claims.
void run(benchmark::State &state, u8 encap, const pkt::bytes &frame, std::size_t per_frame)
{
	module m(encap);
	kel_iface_hook *h = m.hook();
	sk_buff *rx = pkt::rx_skb(frame, m.wlan);
	const std::size_t before = model::tx_count(m.up);
	bench::packet_path p(0);
	const double t0 = bench::thread_ns();
	for (auto _ : state) {
		kel_ingress_hook(h, plat_skb_copy(rx), m.wlan);
		p.tick();
	}
	const double path = (bench::thread_ns() - t0) / double(state.iterations());
	p.leave();
	if (model::tx_count(m.up) - before != per_frame * std::size_t(state.iterations()))
		state.SkipWithError("the frames did not take the path measured");
	bench::report_ratio(state, path, rx);
	const double base = copy_csum_ns(rx, state.iterations() < 100000 ? 100000 : state.iterations());
	state.counters["base_ns"] = base;
	state.counters["x_base"] = path / base;
	plat_kfree_skb(rx);
}

void BM_encap_vxlan(benchmark::State &state)
{
	run(state, KEL_ENCAP_VXLAN, bench::client_frame(unsigned(state.range(0)), SERVER), 1);
}
BENCHMARK(BM_encap_vxlan)->Arg(64)->Arg(1400);

void BM_encap_softgre_keyed_tagged(benchmark::State &state)
{
	run(state, KEL_ENCAP_SOFTGRE, bench::client_frame(unsigned(state.range(0)), SERVER), 1);
}
BENCHMARK(BM_encap_softgre_keyed_tagged)->Arg(64)->Arg(1400);

void BM_encap_geneve(benchmark::State &state)
{
	run(state, KEL_ENCAP_GENEVE, bench::client_frame(unsigned(state.range(0)), SERVER), 1);
}
BENCHMARK(BM_encap_geneve)->Arg(64);

// 2980 payload bytes in fragments of 1432, 1432 and 116.
void BM_encap_inner_fragments_3000(benchmark::State &state)
{
	const pkt::bytes frame = pkt::udp_frame({.dst = SERVER}, {.src = kel::ipv4(10, 1, 0, 2), .dst = kel::ipv4(10, 1, 0, 3)},
						3000 - 28);
	run(state, KEL_ENCAP_SOFTGRE, frame, 3);
}
BENCHMARK(BM_encap_inner_fragments_3000);

} // namespace

BENCHMARK_MAIN();
