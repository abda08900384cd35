// SPDX-License-Identifier: GPL-2.0
// The module with a vendor engine (the simulator) on an uplink whose router
// leads to the gateways, and the VLAN's hardware bridge: the fixture of the
// tests that bring tunnels into the engine.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ppe.h"
#include "fixture.h"
#include "kel_vamo_ppe.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "model.h"

namespace {

using kel::ipv4;

const be32 LOCAL = ipv4(10, 0, 0, 1);
const be32 GW = ipv4(10, 0, 0, 254);
const be32 GW2 = ipv4(10, 0, 0, 253);
const be32 REMOTE = ipv4(192, 0, 2, 1);
const be32 REMOTE2 = ipv4(192, 0, 2, 2);
const std::array<u8, 6> GW_MAC = { 0x02, 0x00, 0x00, 0x00, 0xfe, 0x01 };
const std::array<u8, 6> GW_MAC2 = { 0x02, 0x00, 0x00, 0x00, 0xfe, 0x02 };
const be16 VXLAN_PORT = kel::cpu_to_be16(4789);
constexpr u16 VLAN = 10;

inline unsigned long secs(unsigned long s) { return s * plat_hz(); }

inline std::vector<std::string> named(const std::vector<std::string> &calls)
{
	std::vector<std::string> out;
	for (const std::string &c : calls)
		out.push_back(c.substr(0, c.find(' ')));
	return out;
}

// The module with an engine on an uplink eth1 (engine port 1) whose router
// 10.0.0.254 leads to the gateways of 192.0.2.0/24, and the VLAN's hardware
// bridge kelbr10.
class offload : public model_test {
public:
	net_device *eth = nullptr, *br = nullptr;
	int base_refs = 0;

	static fake_ppe::engine &hw() { return fake_ppe::state(); }

	void SetUp() override
	{
		model_test::SetUp();
		fake_ppe::export_all();
		// The device leaves its VSI itself, and the bridge manager is used
		// under RTNL only: the engine says so when either is not done.
		hw().k.free_leaves_vsi = false;
		hw().k.bridge_mgr_needs_rtnl = true;
		before_load();
		eth = model::netdev_create("eth1");
		hw().set_port(eth, 1);
		model::ipv4_addr_add(eth, LOCAL, 24);
		model::route_add({ .dst = ipv4(192, 0, 2, 0), .prefix_len = 24, .dev = eth, .gateway = GW });
		resolve(GW, GW_MAC);
		br = model::bridge_create("kelbr10");
		model::netdev_set_alias(br, KEL_PPE_VSI_ALIAS);
		base_refs = model::module_refs();
		ASSERT_EQ(kel_vamo_init(), 0);
		model::run_due_work();
		model::clear_log();
	}
	void TearDown() override
	{
		if (!HasFatalFailure()) {
			// Everything back to software and torn down before unload.
			for (u16 v : { VLAN, u16(20) })
				kel_tunnel_del(v);
			model::param_write("ppe_offload", "0");
			settle();
			EXPECT_EQ(ppe_instances, 0u);
		}
		kel_vamo_exit(); // reaps the bridges with our alias
		model::netdev_destroy(eth);
		model_test::TearDown();
	}
	virtual void before_load() {}

	// eth1 the module's uplink, as the agent sets it, with its hook.
	void set_uplink()
	{
		plat_dev_hold(eth);
		kel_eth_dev_set(eth);
		ASSERT_EQ(kel_eth_hook_register(eth), 0);
	}

	// The next hop's ARP entry, resolved to `mac`.
	void resolve(be32 addr, const std::array<u8, 6> &mac)
	{
		neighbour *n = model::neigh_find(eth, addr);
		if (!n) {
			plat_flowi4 fl4{};
			fl4.daddr = REMOTE;
			rtable *rt;
			ASSERT_EQ(plat_ip_route_output_key(&fl4, &rt), 0);
			{
				model::softirq_scope bh;
				kel::rcu_read_guard rcu;
				plat_ip_neigh_for_gw(rt, nullptr);
			}
			plat_ip_rt_put(rt);
			n = model::neigh_find(eth, addr);
		}
		ASSERT_NE(n, nullptr);
		model::neigh_update(n, model::nud::reachable, mac);
	}

	static int add(u16 vlan = VLAN, be32 remote = REMOTE, u32 vni = 0x1234)
	{
		return kel_tunnel_add(vlan, KEL_ENCAP_VXLAN, remote, 0, vni, VXLAN_PORT, KEL_LS_NOT_GIVEN);
	}
	static kel_tunnel *tun(u16 vlan = VLAN)
	{
		kel::rcu_read_guard rcu;
		return kel_tunnel_find(vlan);
	}
	static u8 state(u16 vlan = VLAN) { return tun(vlan) ? tun(vlan)->ppe_state : 255; }
	static u8 reason(u16 vlan = VLAN) { return tun(vlan) ? tun(vlan)->ppe_reason : 255; }
	static s32 vp(u16 vlan = VLAN) { return tun(vlan) ? tun(vlan)->ppe_vp : -2; }
	// Runs the worker until nothing is due within the next re-arm delays.
	static void settle(int rounds = 6)
	{
		model::run_due_work();
		for (int i = 0; i < rounds; i++)
			model::advance(secs(3));
	}
	static bool busy(u16 vlan) { return kel_ppe_vlan_hw_held(vlan); }
	static std::string busy_text() { return model::param_read("ppe_busy_vlans").value_or(""); }

	// Nothing of an instance left anywhere.
	void expect_nothing_left(u16 vlan = VLAN)
	{
		EXPECT_EQ(fake_ppe::leaks(), "");
		EXPECT_EQ(plat_dev_get_by_name("kelppe0"), nullptr);
		EXPECT_FALSE(busy(vlan));
		EXPECT_EQ(ppe_instances, 0u);
		if (br) {
			EXPECT_EQ(model::netdev_refs(br), 1) << "the bridge's reference given back";
		}
		EXPECT_EQ(model::module_refs(), base_refs) << "the module reference given back";
	}
};


constexpr s32 VP0 = 70, VP1 = 71; // the client VPs of wlan0-v10 and wlan1-v10

// VLAN 10's tunnel active in the engine, with two WLAN interfaces of the
// VLAN that have virtual ports: their clients go into hardware, each
// interface joining the VLAN's VSI with its first.
class offload_clients : public offload {
public:
	net_device *wlan0 = nullptr, *wlan1 = nullptr;

	void SetUp() override
	{
		offload::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_NO_FATAL_FAILURE(set_uplink());
		wlan0 = model::netdev_create("wlan0-v10");
		wlan1 = model::netdev_create("wlan1-v10");
		hw().set_port(wlan0, VP0);
		hw().set_port(wlan1, VP1);
		ASSERT_EQ(add(), 0);
		model::run_due_work();
		ASSERT_EQ(state(), KEL_PPE_ACTIVE);
		ASSERT_GT(vp(), 63);
		fake_ppe::clear_calls();
		model::clear_log();
	}
	void TearDown() override
	{
		for (net_device *d : { wlan0, wlan1 })
			if (d)
				model::netdev_destroy(d);
		offload::TearDown();
	}
};

} // namespace
