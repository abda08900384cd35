// SPDX-License-Identifier: GPL-2.0
// Cost per frame of the hardware transmit path, from the client hook to the
// engine's virtual port: VXLAN, 64- and 1400-byte frames, on the engine
// simulator of the tests (whose own bookkeeping per frame, a trace entry and
// the checks of the frame, is part of the figure), and a GSO frame of three
// segments handed over one by one.
//
// Each iteration copies the received frame from a template and hands the
// copy to the client hook, as the other packet paths' benchmarks do; "x_copy"
// is the path as a multiple of one copy of the same frame.
#include <benchmark/benchmark.h>

#include <array>

#include "baseline.h"
#include "fake_ppe.h"
#include "kel_vamo.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "packet_path.h"

namespace {

const be32 LOCAL = kel::ipv4(10, 0, 0, 2);
const be32 NEXT_HOP = kel::ipv4(10, 0, 0, 1);
const be32 G = kel::ipv4(192, 0, 2, 1);
const std::array<std::uint8_t, 6> ROUTER_MAC = {0x02, 0xaa, 0, 0, 0, 1};
const pkt::mac SERVER = {0x02, 0x5e, 0, 0, 0, 0x22};

// The module with an engine, VLAN 10's VXLAN tunnel active in it through
// the uplink eth0 (engine port 1) and its bridge kelbr10, and wlan0-v10
// hooked.
struct module {
	net_device *up, *wlan, *br;
	s32 vp = -1;

	module()
	{
		model::reset();
		tunnel_mtu = 1500;
		ppe_offload = true;
		fake_ppe::export_all();
		up = model::netdev_create("eth0");
		fake_ppe::state().set_port(up, 1);
		model::ipv4_addr_add(up, LOCAL, 24);
		model::route_add({.dev = up, .gateway = NEXT_HOP});
		br = model::bridge_create("kelbr10");
		model::netdev_set_alias(br, KEL_PPE_VSI_ALIAS);
		kel_vamo_init();
		model::run_due_work();
		plat_dev_hold(up);
		kel_ctx.eth_dev = up;
		kel_ctx.eth_mtu = 1500;
		wlan = model::netdev_create("wlan0-v10");
		kel_tunnel_add(10, KEL_ENCAP_VXLAN, G, 0, 100, kel::cpu_to_be16(4789), KEL_LS_OFF);
		kel_hook_apply_tunnel(10, KEL_ENCAP_VXLAN);
		// One frame in software asks for the router's address.
		model::netdev_rx(wlan, bench::client_frame(64, SERVER));
		model::neigh_update(model::neigh_find(up, NEXT_HOP), model::nud::reachable, ROUTER_MAC);
		model::run_due_work();
		{
			kel::rcu_read_guard rcu;
			vp = kel_tunnel_find(10)->ppe_vp;
		}
		model::set_capture(up, false);
		model::set_trace(false);
	}
	~module()
	{
		kel_tunnel_del(10);
		for (int i = 0; i < 6; i++)
			model::advance(3 * plat_hz());
		kel_vamo_exit();
		for (net_device *d : {up, wlan})
			model::netdev_destroy(d);
		model::reset();
	}
	kel_iface_hook *hook() const
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		return kel_hook_find_dev(wlan);
	}
};

// Runs the client hook on a copy of `rx` per iteration; the engine must
// accept `per_frame` frames for each, or they took another way.
void run(benchmark::State &state, sk_buff *rx, module &m, u32 per_frame)
{
	if (m.vp <= 63) {
		state.SkipWithError("the tunnel is not in the engine");
		plat_kfree_skb(rx);
		return;
	}
	kel_iface_hook *h = m.hook();
	const u32 before = fake_ppe::state().vp(m.vp)->tx_pkts;
	bench::packet_path p(0);
	const double t0 = bench::thread_ns();
	for (auto _ : state) {
		kel_ingress_hook(h, plat_skb_copy(rx), m.wlan);
		fake_ppe::clear_calls(); // the trace is a ring; keep it from wrapping
		p.tick();
	}
	const double path = (bench::thread_ns() - t0) / double(state.iterations());
	p.leave();
	if (fake_ppe::state().vp(m.vp)->tx_pkts - before != per_frame * u32(state.iterations()))
		state.SkipWithError("the frames did not take the path measured");
	bench::report_ratio(state, path, rx);
	plat_kfree_skb(rx);
}

void BM_hw_tx_vxlan(benchmark::State &state)
{
	module m;
	run(state, pkt::rx_skb(bench::client_frame(unsigned(state.range(0)), SERVER), m.wlan), m, 1);
}
BENCHMARK(BM_hw_tx_vxlan)->Arg(64)->Arg(1400);

// TCP of 3 x 1400 bytes, checksum partial as the client's stack leaves it:
// segmented here, three frames to the engine.
void BM_hw_tx_gso_3x1400(benchmark::State &state)
{
	module m;
	const u32 a = kel::ipv4(10, 1, 0, 2), b = kel::ipv4(10, 1, 0, 3);
	pkt::bytes tcp = pkt::tcp({}, pkt::pattern(4200), a, b);
	// The pseudo-header sum in the checksum field, as the stack leaves it
	// for the checksum offload.
	pkt::bytes ph;
	for (u32 addr : {a, b}) {
		const auto *q = reinterpret_cast<const std::uint8_t *>(&addr);
		ph.insert(ph.end(), q, q + 4);
	}
	ph.insert(ph.end(), {0, pkt::PROTO_TCP, std::uint8_t(tcp.size() >> 8), std::uint8_t(tcp.size())});
	const std::uint16_t seed = std::uint16_t(~pkt::inet_checksum(ph));
	tcp[16] = std::uint8_t(seed >> 8);
	tcp[17] = std::uint8_t(seed);
	const pkt::bytes frame =
		pkt::eth({.dst = SERVER}, pkt::ipv4({.src = a, .dst = b, .proto = pkt::PROTO_TCP}, tcp));
	sk_buff *rx = pkt::rx_skb(frame, m.wlan);
	model::skb_set_gso(rx, 1400, PLAT_SKB_GSO_TCPV4, 3);
	model::skb_set_csum_partial(rx, 20, 16);
	run(state, rx, m, 3);
}
BENCHMARK(BM_hw_tx_gso_3x1400);

} // namespace

BENCHMARK_MAIN();
