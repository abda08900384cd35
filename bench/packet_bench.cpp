// SPDX-License-Identifier: GPL-2.0
// Cost per frame of the client packet paths: a frame on a VLAN-type tunnel
// (learning, tagging, transmit to the uplink), local switching of a unicast
// frame, a broadcast flooded to four interfaces (and sent on to the uplink),
// and delivery of a 1514-byte frame into MTU 1400 (software fragmentation).
//
// Each iteration copies the received frame from a template, as the driver's
// frame would arrive, and hands the copy to the path, which consumes it.
// An iteration therefore holds exactly the baseline's work (one copy and one
// free) plus the path's; "x_copy" is the whole as a multiple of the
// baseline, measured in the same run on the same frame. Devices only count
// what they send.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "baseline.h"
#include "packet_path.h"
#include "kel_vamo.h"
#include "lib/guard.h"

namespace {

const be32 G = kel::ipv4(192, 0, 2, 1);

// The module with VLAN 10's tunnel of `encap`, local switching on, the
// uplink and WLAN interfaces wlan0-v10 .. wlan<n-1>-v10 hooked.
struct module {
	net_device *up;
	std::vector<net_device *> wlans;

	module(u8 encap, int n, unsigned int mtu = 1500)
	{
		model::reset();
		kel_vamo_init();
		up = model::netdev_create("eth0");
		plat_dev_hold(up);
		kel_ctx.eth_dev = up;
		model::set_capture(up, false);
		for (int i = 0; i < n; i++) {
			wlans.push_back(model::netdev_create("wlan" + std::to_string(i) + "-v10", mtu));
			model::set_capture(wlans.back(), false);
			// Apart from the clients' addresses: a frame to the
			// interface's own is the host's.
			model::netdev_set_addr(wlans.back(), {0x02, 0xa0, 0, 0, 0, static_cast<unsigned char>(i + 1)});
		}
		kel_tunnel_add(10, encap, G, 0, 0, 0, KEL_LS_ON);
		kel_hook_apply_tunnel(10, encap);
	}
	~module()
	{
		kel_vamo_exit();
		model::netdev_destroy(up);
		for (net_device *d : wlans)
			model::netdev_destroy(d);
		model::reset();
	}
	kel_iface_hook *hook(const net_device *d)
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		return kel_hook_find_dev(d);
	}
};

using bench::packet_path;

// Runs the client hook of `in` on a copy of `rx` per iteration; `sink` must
// see one frame per iteration (`per_frame` of them), or the path took
// another way than the benchmark claims.
void run_hook(benchmark::State &state, module &m, net_device *in, sk_buff *rx, const net_device *sink,
	      std::size_t per_frame)
{
	kel_iface_hook *h = m.hook(in);
	const std::size_t before = model::tx_count(sink);
	packet_path p(0);
	const double t0 = bench::thread_ns();
	for (auto _ : state) {
		kel_ingress_hook(h, plat_skb_copy(rx), in);
		p.tick();
	}
	const double path = (bench::thread_ns() - t0) / double(state.iterations());
	p.leave();
	if (model::tx_count(sink) - before != per_frame * std::size_t(state.iterations()))
		state.SkipWithError("the frames did not take the path measured");
	bench::report_ratio(state, path, rx);
	plat_kfree_skb(rx);
}

void BM_vlan_path(benchmark::State &state)
{
	module m(KEL_ENCAP_VLAN, 2);
	// To a destination nobody has seen: learned, looked up, tagged, sent.
	sk_buff *rx = pkt::rx_skb(bench::client_frame(unsigned(state.range(0)), pkt::host_mac(99)), m.wlans[0]);
	run_hook(state, m, m.wlans[0], rx, m.up, 1);
}
BENCHMARK(BM_vlan_path)->Arg(64)->Arg(1400);

void BM_local_switch_unicast(benchmark::State &state)
{
	module m(KEL_ENCAP_VLAN, 2);
	// The destination spoke on wlan1 (and the clock stands still: fresh).
	{
		model::softirq_scope s;
		const pkt::mac b = pkt::host_mac(2);
		kel_mac_learn(b.data(), m.wlans[1], 10, false);
	}
	sk_buff *rx = pkt::rx_skb(bench::client_frame(unsigned(state.range(0)), pkt::host_mac(2)), m.wlans[0]);
	run_hook(state, m, m.wlans[0], rx, m.wlans[1], 1);
}
BENCHMARK(BM_local_switch_unicast)->Arg(64)->Arg(1400);

// A broadcast on wlan0 of five: private copies to the four others, the
// frame itself to the uplink.
void BM_broadcast_flood_4(benchmark::State &state)
{
	module m(KEL_ENCAP_VLAN, 5);
	sk_buff *rx = pkt::rx_skb(bench::client_frame(unsigned(state.range(0)), pkt::BROADCAST), m.wlans[0]);
	run_hook(state, m, m.wlans[0], rx, m.wlans[4], 1);
	if (model::tx_count(m.up) != model::tx_count(m.wlans[1]))
		state.SkipWithError("the broadcast did not also go to the uplink");
}
BENCHMARK(BM_broadcast_flood_4)->Arg(64)->Arg(1400);

// A 1514-byte IPv4 frame delivered to an interface of MTU 1400: two new
// frames of 1390 and 138 bytes, the headers copied once.
void BM_deliver_fragmented(benchmark::State &state)
{
	module m(KEL_ENCAP_VLAN, 1, 1400);
	net_device *to = m.wlans[0];
	sk_buff *frame = model::skb_from(bench::client_frame(1514));
	const std::size_t before = model::tx_count(to);
	packet_path p(0);
	const double t0 = bench::thread_ns();
	for (auto _ : state) {
		kel_deliver_skb(plat_skb_copy(frame), to);
		p.tick();
	}
	const double path = (bench::thread_ns() - t0) / double(state.iterations());
	p.leave();
	if (model::tx_count(to) - before != 2 * std::size_t(state.iterations()))
		state.SkipWithError("the frame was not sent as two fragments");
	bench::report_ratio(state, path, frame);
	plat_kfree_skb(frame);
}
BENCHMARK(BM_deliver_fragmented);

} // namespace

BENCHMARK_MAIN();
