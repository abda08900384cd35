// SPDX-License-Identifier: GPL-2.0
// Cost per frame of the uplink paths: VXLAN, GENEVE and SoftGRE (keyed, and
// with an inner tag) decapsulated and delivered to a learned client, the
// 802.1Q path of a VLAN-type tunnel, and a VXLAN packet that arrives in two
// outer fragments and is reassembled first.
//
// As in the client paths' benchmarks, each iteration copies the received
// frame from a template and hands the copy to the uplink hook, which
// consumes it: an iteration holds the baseline's work (one copy and one
// free) plus the path's, and "x_copy" is the whole as a multiple of the
// baseline measured in the same run on the same frame. The fragmented case
// copies two fragments per iteration and is compared with one copy of the
// larger. Sizes are those of the inner frame, from its Ethernet header on.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "baseline.h"
#include "kel_vamo.h"
#include "packet_path.h"

namespace {

const be32 G = kel::ipv4(192, 0, 2, 1);
const be32 AP = kel::ipv4(192, 0, 2, 100);
const pkt::mac CLIENT = pkt::host_mac(0x10);

// The module with a tunnel of `encap` on VLAN 10 (VNI 10, key 10), the
// uplink hooked and a client learned on wlan0-v10.
struct module {
	net_device *up, *wlan;

	explicit module(u8 encap)
	{
		model::reset();
		kel_vamo_init();
		up = model::netdev_create("eth0");
		wlan = model::netdev_create("wlan0-v10");
		model::set_capture(up, false);
		model::set_capture(wlan, false);
		const be16 port = kel::cpu_to_be16(encap == KEL_ENCAP_GENEVE ? 6081 : 4789);
		kel_tunnel_add(10, encap, G, 0, 10, kel_encap_is_udp(encap) ? port : 0, KEL_LS_NOT_GIVEN);
		kel_hook_apply_tunnel(10, encap);
		kel_eth_hook_register(up);
		model::softirq_scope s;
		kel_mac_learn(CLIENT.data(), wlan, 10, false);
	}
	~module()
	{
		kel_vamo_exit();
		model::netdev_destroy(up);
		model::netdev_destroy(wlan);
		model::reset();
	}
	// An outer IPv4 packet to the AP in its Ethernet frame.
	pkt::bytes outer(const pkt::bytes &payload, u8 proto) const
	{
		pkt::mac me;
		std::memcpy(me.data(), plat_netdev_addr(up), 6);
		return pkt::eth({.dst = me, .src = pkt::host_mac(0xfe)},
				pkt::ipv4({.src = G, .dst = AP, .proto = proto, .id = 7}, payload));
	}
};

using bench::packet_path;

// The client's frame of `len` bytes, optionally tagged with VLAN 10.
pkt::bytes inner(unsigned int len, bool tagged = false)
{
	pkt::bytes f = bench::client_frame(len, CLIENT);
	if (tagged)
		f.insert(f.begin() + 12, {0x81, 0x00, 0x00, 0x0a});
	return f;
}

// Runs the uplink hook on copies of `frames` (one after the other, as
// received) per iteration; the client must get one frame per iteration.
void run_uplink(benchmark::State &state, module &m, const std::vector<sk_buff *> &frames)
{
	const std::size_t before = model::tx_count(m.wlan);
	packet_path p(0);
	const double t0 = bench::thread_ns();
	for (auto _ : state) {
		for (sk_buff *f : frames)
			kel_eth_ingress_hook(nullptr, plat_skb_copy(f), m.up);
		p.tick();
	}
	const double path = (bench::thread_ns() - t0) / double(state.iterations());
	p.leave();
	if (model::tx_count(m.wlan) - before != std::size_t(state.iterations()))
		state.SkipWithError("the frames did not take the path measured");
	const sk_buff *largest = frames[0];
	for (const sk_buff *f : frames)
		if (plat_skb_len(f) > plat_skb_len(largest))
			largest = f;
	bench::report_ratio(state, path, largest);
	for (sk_buff *f : frames)
		plat_kfree_skb(f);
}

void run_one(benchmark::State &state, module &m, const pkt::bytes &frame)
{
	run_uplink(state, m, {pkt::rx_skb(frame, m.up)});
}

void BM_uplink_vxlan(benchmark::State &state)
{
	module m(KEL_ENCAP_VXLAN);
	const pkt::bytes in = inner(unsigned(state.range(0)));
	run_one(state, m, m.outer(pkt::udp(50000, pkt::VXLAN_PORT, pkt::vxlan(10, in)), pkt::PROTO_UDP));
}
BENCHMARK(BM_uplink_vxlan)->Arg(64)->Arg(1400);

void BM_uplink_geneve(benchmark::State &state)
{
	module m(KEL_ENCAP_GENEVE);
	const pkt::bytes in = inner(unsigned(state.range(0)));
	run_one(state, m, m.outer(pkt::udp(50000, pkt::GENEVE_PORT, pkt::geneve({.vni = 10}, in)), pkt::PROTO_UDP));
}
BENCHMARK(BM_uplink_geneve)->Arg(64)->Arg(1400);

// Untagged, the VLAN from the GRE key.
void BM_uplink_softgre_keyed(benchmark::State &state)
{
	module m(KEL_ENCAP_SOFTGRE);
	const pkt::bytes in = inner(unsigned(state.range(0)));
	run_one(state, m, m.outer(pkt::gre({.key = 10}, in), pkt::PROTO_GRE));
}
BENCHMARK(BM_uplink_softgre_keyed)->Arg(64)->Arg(1400);

// The VLAN from the inner tag, which comes off before delivery.
void BM_uplink_softgre_tagged(benchmark::State &state)
{
	module m(KEL_ENCAP_SOFTGRE);
	const pkt::bytes in = inner(unsigned(state.range(0)) - 4, true);
	run_one(state, m, m.outer(pkt::gre({}, in), pkt::PROTO_GRE));
}
BENCHMARK(BM_uplink_softgre_tagged)->Arg(64)->Arg(1400);

// A frame of VLAN 10 tagged on the uplink, to the client, untagged.
void BM_uplink_vlan(benchmark::State &state)
{
	module m(KEL_ENCAP_VLAN);
	run_one(state, m, inner(unsigned(state.range(0)), true));
}
BENCHMARK(BM_uplink_vlan)->Arg(64)->Arg(1400);

// A 1400-byte inner frame in a VXLAN packet cut into two outer fragments
// (800 and 650 bytes of payload), reassembled, linearised and decapsulated.
void BM_uplink_vxlan_2_fragments(benchmark::State &state)
{
	module m(KEL_ENCAP_VXLAN);
	const pkt::bytes frame = m.outer(pkt::udp(50000, pkt::VXLAN_PORT, pkt::vxlan(10, inner(1400))), pkt::PROTO_UDP);
	const pkt::bytes ip(frame.begin() + pkt::ETH_HEADER_LEN, frame.end());
	std::vector<sk_buff *> frags;
	for (const pkt::bytes &f : pkt::fragment(ip, 800))
		frags.push_back(pkt::rx_skb(pkt::eth({.dst = pkt::parse_eth(frame)->dst}, f), m.up));
	run_uplink(state, m, frags);
}
BENCHMARK(BM_uplink_vxlan_2_fragments);

} // namespace

BENCHMARK_MAIN();
