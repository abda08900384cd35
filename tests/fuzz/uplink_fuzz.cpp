// SPDX-License-Identifier: GPL-2.0
// libFuzzer target: arbitrary frames, fragments among them, into the
// uplink's receive path with the module loaded, a tunnel of every kind and
// clients learned (uplink_world.h). Every frame must be consumed exactly
// once: after each input, with the reassembly queues flushed, no frame may be
// left, and the model aborts on any misuse it sees (double frees, pulls past
// the linear area, use of released routes ...). Built with ASan and UBSan.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kel_vamo.h"
#include "lib/guard.h"
#include "model.h"
#include "uplink_world.h"

namespace {

using namespace fuzz_uplink;

net_device *up;

void learn(const pkt::mac &m, net_device *d, u16 vlan, bool is_port)
{
	model::softirq_scope bh;
	kel_mac_learn(m.data(), d, vlan, is_port);
}

net_device *device(const char *name, unsigned int mtu = 1500)
{
	net_device *d = model::netdev_create(name, mtu);
	model::set_capture(d, false); // count, do not keep
	return d;
}

void check(bool ok, const char *what)
{
	if (!ok) {
		std::fprintf(stderr, "uplink_fuzz: %s\n%s", what, model::leaks().c_str());
		std::abort();
	}
}

void setup()
{
	model::reset();
	check(kel_vamo_init() == 0, "module start failed");
	up = device("eth0");
	net_device *w10 = device("wlan0-v10", 1400), *port = device("lan1"), *w20 = device("wlan0-v20"),
		   *w21 = device("wlan0-v21"), *w22 = device("wlan0-v22"), *w30 = device("wlan0-v30"),
		   *w40 = device("wlan0-v40");
	const be16 vx = kel::cpu_to_be16(pkt::VXLAN_PORT), gn = kel::cpu_to_be16(pkt::GENEVE_PORT);
	struct {
		u16 vlan;
		u8 encap;
		be32 remote;
		u32 key;
		be16 port;
	} const tunnels[] = {
		{10, KEL_ENCAP_VXLAN, G, 10, vx},      {20, KEL_ENCAP_GENEVE, G, 5000, gn},
		{21, KEL_ENCAP_GENEVE, G, 100000, gn}, {22, KEL_ENCAP_VXLAN, G2, 22, vx},
		{30, KEL_ENCAP_SOFTGRE, G, 0, 0},      {40, KEL_ENCAP_VLAN, 0, 0, 0},
	};
	for (const auto &t : tunnels) {
		check(kel_tunnel_add(t.vlan, t.encap, t.remote, 0, t.key, t.port, KEL_LS_NOT_GIVEN) == 0, "tunnel");
		kel_hook_apply_tunnel(t.vlan, t.encap);
	}
	{
		kel::rtnl_guard rtnl; // as ADD_PORT and SET_ETH hook
		check(kel_hook_add_port(port, 10) == 0, "port");
		check(kel_eth_hook_register(up) == 0, "uplink hook");
	}
	const struct {
		net_device *dev;
		u16 vlan;
		bool port;
	} homes[] = {{w10, 10, false}, {port, 10, true}, {w20, 20, false}, {w21, 21, false},
		     {w22, 22, false}, {w30, 30, false}, {w40, 40, false}};
	for (const auto &h : homes)
		for (u8 i = 1; i <= 3; i++)
			learn(client(static_cast<std::uint8_t>(h.vlan), static_cast<std::uint8_t>(i + (h.port ? 8 : 0))),
			      h.dev, h.vlan, h.port);
}

// One record as the driver would hand it up.
void receive(const record &r)
{
	if (r.frame.size() < pkt::ETH_HEADER_LEN)
		return; // no driver hands up less than a header
	model::skb_layout layout;
	layout.paged = std::min<unsigned int>((r.flags & FLAG_PAGED_MASK) * 8u,
					      static_cast<unsigned int>(r.frame.size() - pkt::ETH_HEADER_LEN));
	sk_buff *skb = model::skb_from(r.frame, layout);
	// Tapped: a clone held from the driver on, and the receive path's own
	// tap, which stops the run when a hook writes into what it shares.
	sk_buff *tap = r.flags & FLAG_CLONED ? plat_skb_clone(skb) : nullptr;
	model::set_rx_tap(r.flags & FLAG_CLONED);
	model::netdev_rx(up, skb);
	model::set_rx_tap(false);
	plat_kfree_skb(tap);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	setup();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	for (const record &r : parse(data, size))
		receive(r);
	model::defrag_flush();
	check(model::live_skbs() == 0, "a frame was left behind");
	model::clear_log();
	model::clear_trace();
	return 0;
}
