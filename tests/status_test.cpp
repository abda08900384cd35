// SPDX-License-Identifier: GPL-2.0
// The /proc/net/kel_vamo status text.
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "lib/byteorder.h"
#include "lib/percpu.h"

namespace {

// Pins the exact text of the status page: each test prepares module state directly, reads the page
// back through the model's proc entry and compares whole lines. Lines are addressed by index, so
// the full listing in the defaults test serves as the map for the others. With no tunnels, indexes
// 0 to 9 are summary lines and the tunnel rows start at 13. Adding or moving a summary line shifts
// every later index used here.
std::vector<std::string> status_lines()
{
	std::vector<std::string> lines;
	std::istringstream in(model::proc_read("kel_vamo").value_or(""));
	// A blank line inside the text stays as an empty element, so indexes match the printed page,
	// while the final newline adds no element.
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

using status = loaded_test;

// The fixture loads no vendor engine, hence the unavailable PPE line, and sets the 1500 and 30s
// values before loading.
TEST_F(status, defaults)
{
	EXPECT_EQ(status_lines(), (std::vector<std::string>{
		"vlan_pkts: 0  vlan_bytes: 0  macs: 0  timeout: 300s",
		"mac_table_max: 4096  mac_table_full_drops: 0",
		"tunnel_tx_pkts: 0  tunnel_tx_bytes: 0",
		"ppe_cpu_submit_pkts: 0  ppe_cpu_submit_bytes: 0  ppe_hw_tx_pkts: 0",
		"tunnel_hw_pkts: 0  tunnel_sw_pkts: 0",
		"eth: (none)  link_mtu: 0  tunnel_mtu: 1500  effective: 0",
		"ppe: unavailable (vendor modules not loaded) — software encap path",
		"ppe_offload: Y  ppe_instances: 0  busy_vlans: none",
		"local_switch: true (global default)  max_age: 30s",
		"local_sw_pkts: 0  local_sw_bytes: 0  local_sw_flood: 0  mac_flaps: 0",
		"",
		"Tunnels:",
		"  VLAN  Type      Remote           Key       Port   LocalSw           Pkts       Bytes      Flood      PPE",
		"",
		"Ingress hooks:",
		"",
		"MAC                Interface      VLAN  Age(s)",
		"",
		"Statistics:",
		"  VLAN  TxPkts       TxBytes        RxPkts       RxBytes        Drops",
		"  Interface       RxPkts       RxBytes        Drops",
		"  drops: no_uplink: 0 too_short: 0 bad_header: 0 nomem: 0 no_route: 0 no_neigh: 0 no_client: 0 "
		"unsupported: 0 too_big: 0",
		"",
		"Hardware clients:",
		"  VLAN  none      active    no-port   bridged   isolated  full      failed",
	}));
}

TEST_F(status, counters_are_summed_over_every_possible_cpu)
{
	// The expected totals assume four model CPUs: 4 x 1 packets, 4 x 100 bytes, 4 x 2 software
	// packets and 4 x 5 flaps.
	for (int cpu = 0; cpu < model::nr_cpus(); cpu++) {
		kel_pcpu_stats *s = kel::per_cpu_ptr(kel_ctx.stats, cpu);
		s->vlan_pkts = 1;
		s->vlan_bytes = 100;
		s->tunnel_sw_pkts = 2;
		s->mac_flaps = 5;
	}
	std::vector<std::string> l = status_lines();
	EXPECT_EQ(l[0], "vlan_pkts: 4  vlan_bytes: 400  macs: 0  timeout: 300s");
	EXPECT_EQ(l[4], "tunnel_hw_pkts: 0  tunnel_sw_pkts: 8");
	EXPECT_EQ(l[9], "local_sw_pkts: 0  local_sw_bytes: 0  local_sw_flood: 0  mac_flaps: 20");
}

TEST_F(status, effective_mtu)
{
	struct {
		u32 link, cap, effective;
	} const cases[] = { { 1500, 0, 1500 }, { 1500, 1400, 1400 }, { 1500, 1600, 1500 }, { 0, 1500, 0 } };
	for (const auto &c : cases) {
		kel_ctx.eth_mtu = c.link;
		tunnel_mtu = c.cap;
		EXPECT_EQ(status_lines()[5], "eth: (none)  link_mtu: " + std::to_string(c.link) +
						     "  tunnel_mtu: " + std::to_string(c.cap) +
						     "  effective: " + std::to_string(c.effective));
	}
	kel_ctx.eth_mtu = 0;
	tunnel_mtu = 1500;
}

TEST_F(status, one_line_per_tunnel)
{
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, kel::ipv4(192, 0, 2, 1), 0, 10, kel::cpu_to_be16(4789),
				 KEL_LS_NOT_GIVEN),
		  0);
	ASSERT_EQ(kel_tunnel_add(20, KEL_ENCAP_SOFTGRE, kel::ipv4(10, 1, 2, 3), 0, 0, 0, KEL_LS_OFF), 0);
	// Armed after the first two adds, so the failed allocation hits tunnel 30, which is still
	// created and prints zero counters.
	model::fail_next("alloc_percpu", -ENOMEM);
	ASSERT_EQ(kel_tunnel_add(30, 6, 0, 0, 0, 0, KEL_LS_ON), 0); // just past the names, no counters
	kel::per_cpu_ptr(kel_tunnel_find(10)->ls_stats, 2)->pkts = 12;
	kel_tunnel_find(30)->ppe_state = 5; // just past the state names
	// Tunnel 10 was added while the default was true, yet its row must now read false (inherited);
	// the explicit settings of 20 and 30 stay.
	ASSERT_EQ(model::param_write("local_switch", "N"), 0);

	std::vector<std::string> l = status_lines();
	ASSERT_GE(l.size(), 15u);
	EXPECT_EQ(l[13], "  10    vxlan     192.0.2.1  10        4789   false (inherited) 12         0          0          off/-1");
	EXPECT_EQ(l[14], "  20    softgre   10.1.2.3  0         0      false (explicit)  0          0          0          off/-1");
	EXPECT_EQ(l[15], "  30    ?         0.0.0.0  0         0      true (explicit)   0          0          0          ?/-1");
	EXPECT_EQ(l[8], "local_switch: false (global default)  max_age: 30s");
}

} // namespace
