// SPDX-License-Identifier: GPL-2.0
// Counters per tunnel and per hooked interface against the traffic that
// really went through, and drops: each counted once by the module with its
// reason and reported to the drop tracepoint with the matching kernel one.
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "lib/percpu.h"
#include "netlink.h"
#include "packets.h"

namespace {

using kel::ipv4;
using pkt::bytes;
using pkt::host_mac;

// Feeds client UDP frames into a hooked wireless interface and compares the module's counters with
// the packets captured on the uplink. The fixture gives each test an addressed uplink, a route
// through a next hop and a VXLAN tunnel on VLAN 10. A test then sends frames, which also completes
// next-hop resolution, and reads totals through helpers that sum the per-CPU slots. Where traffic
// alone would not show the summing, tests write chosen values straight into those slots. The last
// test reads the same counters back over generic netlink.
const be32 LOCAL = ipv4(10, 0, 0, 2);
const be32 NEXT_HOP = ipv4(10, 0, 0, 1);
const pkt::mac NEXT_HOP_MAC = {0x02, 0xaa, 0, 0, 0, 1};
const be32 G = ipv4(192, 0, 2, 1);
const be32 CLIENT_IP = ipv4(172, 16, 10, 5);
const be32 SERVER_IP = ipv4(198, 51, 100, 7);
const pkt::mac CLIENT = host_mac(0x11);
const pkt::mac SERVER = host_mac(0x22);

kel_link_stats tunnel_stats(u16 vlan)
{
	// The read section spans both the lookup and the summing, because the tunnel pointer is used
	// until the sum is done.
	kel::rcu_read_guard rcu;
	kel_link_stats s{};
	kel_tunnel_sum_link(kel_tunnel_find(vlan), &s);
	return s;
}

kel_link_stats iface_stats(const net_device *d)
{
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	kel_link_stats s{};
	kel_iface_sum_stats(kel_hook_find_dev(d), &s);
	return s;
}

std::vector<u64> module_drops()
{
	u64 d[__KEL_DROP_MAX];
	kel_sum_drops(d);
	// The two pointers select the vector's range constructor, so the result has one element per
	// drop reason, indexed by kel_drop_reason.
	return {d, d + __KEL_DROP_MAX};
}

class stats : public netdev_test {
protected:
	void SetUp() override
	{
		netdev_test::SetUp();
		up = dev("eth0");
		w10 = dev("wlan0-v10");
		model::ipv4_addr_add(up, LOCAL, 24);
		model::route_add({.dev = up, .gateway = NEXT_HOP});
		plat_dev_hold(up); // the module's reference, dropped at unload
		kel_ctx.eth_dev = up;
		ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, G, 0, 10, kel::cpu_to_be16(4789), KEL_LS_OFF), 0);
		kel_hook_apply_tunnel(10, KEL_ENCAP_VXLAN);
	}
	void send(const bytes &frame)
	{
		// The hook must take the frame over whether it is sent or dropped, so this holds for the
		// drop tests too.
		EXPECT_EQ(model::netdev_rx(w10, frame), model::rx_result::stolen);
		// The first frame waits on an unresolved next hop. Answering for the router here releases
		// it, so captures are complete when send() returns. With no route there may be no entry,
		// hence the null check.
		neighbour *n = model::neigh_find(up, NEXT_HOP);
		if (n && model::neigh_state(n) != model::nud::reachable)
			model::neigh_update(n, model::nud::reachable, NEXT_HOP_MAC);
	}
	static bytes client_frame(std::size_t payload, bool df = true)
	{
		return pkt::udp_frame({.dst = SERVER, .src = CLIENT}, {.src = CLIENT_IP, .dst = SERVER_IP, .df = df},
				      payload);
	}
	std::size_t outer_packets() const
	{
		std::size_t n = 0;
		// Bytes 12 and 13 are the EtherType: 0x0800 counts IPv4 and leaves out the ARP requests
		// (0x0806) sent to resolve the next hop. The length test comes first to keep the indexing
		// in bounds.
		for (const model::frame &f : model::tx(up))
			n += f.wire().size() >= 14 && f.wire()[12] == 0x08 && f.wire()[13] == 0x00;
		return n;
	}
	net_device *up, *w10;
};

TEST_F(stats, a_tunnel_counts_what_it_sent_and_the_interface_what_its_clients_sent)
{
	// 1464 is the largest frame that fits: outer IPv4 (20), UDP (8) and VXLAN (8) bring it to
	// exactly 1500.
	const std::size_t sizes[] = {60, 300, 1464};
	u64 bytes_sent = 0;
	for (std::size_t len : sizes) {
		// Ethernet (14), IPv4 (20) and UDP (8) headers make 42 bytes, so a 60-byte frame carries
		// 18 bytes of payload.
		const bytes f = client_frame(len - 42);
		ASSERT_EQ(f.size(), len);
		send(f);
		bytes_sent += len;
	}
	ASSERT_EQ(outer_packets(), std::size(sizes));
	const kel_link_stats t = tunnel_stats(10);
	EXPECT_EQ(t.tx_pkts, std::size(sizes));
	EXPECT_EQ(t.tx_bytes, bytes_sent) << "the client frames, Ethernet header included";
	EXPECT_EQ(t.rx_pkts, 0u);
	EXPECT_EQ(t.drops, 0u);
	const kel_link_stats i = iface_stats(w10);
	EXPECT_EQ(i.rx_pkts, std::size(sizes));
	EXPECT_EQ(i.rx_bytes, bytes_sent);

	// A replacing tunnel takes the counters over, as it does local switching's.
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, G, 0, 11, kel::cpu_to_be16(4789), KEL_LS_OFF), 0);
	EXPECT_EQ(tunnel_stats(10).tx_pkts, std::size(sizes));
}

// Each drop is counted once, on the module and on the tunnel, and the drop
// tracepoint hears the same frame with the kernel's closest reason.
TEST_F(stats, drops_agree_with_the_reasons_the_kernel_reports)
{
	struct row {
		const char *what;
		kel_drop_reason reason;
		plat_drop_reason host;
		void (*setup)(stats &);
		bytes frame;
	} const rows[] = {
		{"DF set and too big for the tunnel", KEL_DROP_TOO_BIG, PLAT_DROP_PKT_TOO_BIG, nullptr,
		 client_frame(1500 - 28)},
		{"no route to the gateway", KEL_DROP_NO_ROUTE, PLAT_DROP_IP_OUTNOROUTES,
		 [](stats &) {
			 // Default routes are deleted until none is left, then the connected subnet. Nothing
			 // restores them, so this row has to stay last.
			 while (model::route_del(0, 0)) {}
			 model::route_del(kel::ipv4(10, 0, 0, 0), 24);
			 model::route_cache_flush();
			 kel_tunnel_invalidate_routes();
		 }, client_frame(100)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		if (r.setup)
			r.setup(*this);
		// Snapshots are taken after the setup step, so only the frame itself can account for a
		// difference.
		const std::vector<u64> before = module_drops();
		const u64 reported = model::dropped_skbs(r.host);
		const u64 on_tunnel = tunnel_stats(10).drops;
		const std::size_t out = outer_packets();
		send(r.frame);
		std::vector<u64> want = before;
		want[r.reason]++;
		// Comparing the whole vector also catches a drop counted under a second reason.
		EXPECT_EQ(module_drops(), want);
		EXPECT_EQ(model::dropped_skbs(r.host), reported + 1);
		EXPECT_EQ(tunnel_stats(10).drops, on_tunnel + 1);
		EXPECT_EQ(outer_packets(), out) << "nothing was sent";
		EXPECT_EQ(model::live_skbs(), 0);
	}
	EXPECT_EQ(tunnel_stats(10).tx_pkts, 0u);
}

TEST_F(stats, counters_are_summed_over_every_possible_cpu)
{
	kel_tunnel *t = kel_tunnel_find(10);
	// Distinct values per counter expose a mix-up: with four CPUs the sums are 4 packets, 400
	// bytes, 8 tunnel drops and 12 module drops.
	for (int cpu = 0; cpu < model::nr_cpus(); cpu++) {
		kel_tunnel_stats *s = kel::per_cpu_ptr(t->ls_stats, cpu);
		s->tx_pkts = 1;
		s->rx_bytes = 100;
		s->drops = 2;
		kel::per_cpu_ptr(kel_ctx.stats, cpu)->drops[KEL_DROP_NO_CLIENT] = 3;
	}
	const u64 n = u64(model::nr_cpus());
	const kel_link_stats s = tunnel_stats(10);
	EXPECT_EQ(s.tx_pkts, n);
	EXPECT_EQ(s.rx_bytes, 100 * n);
	EXPECT_EQ(s.drops, 2 * n);
	EXPECT_EQ(module_drops()[KEL_DROP_NO_CLIENT], 3 * n);
}

// LIST_IFACES: one message per hooked interface with its counters; the
// status reply carries the module's drops by reason.
TEST_F(stats, the_control_interface_reports_interfaces_and_drops)
{
	net_device *port = dev("lan1");
	ASSERT_EQ(hook_add_port(port, 10), 0);
	send(client_frame(100));
	// Written to CPU 1's slot directly, so the status reply shows 7 only if it sums across CPUs.
	kel::per_cpu_ptr(kel_ctx.stats, 1)->drops[KEL_DROP_NO_NEIGH] = 7;

	nl::client user;
	const std::uint16_t family = model::genl_family_id("kel_vamo");
	std::vector<nl::reply> r =
		user.call({family, KEL_CMD_LIST_IFACES, NLM_F_REQUEST | NLM_F_DUMP, 1, KEL_GENL_VERSION});
	ASSERT_EQ(r.size(), 3u) << "two interfaces and the end of the dump";
	EXPECT_EQ(r[0].types(), (std::vector<std::uint16_t>{KEL_ATTR_WLAN_IFNAME, KEL_ATTR_VLAN_ID, KEL_ATTR_RX_PKTS,
							    KEL_ATTR_RX_BYTES, KEL_ATTR_DROPS}))
		<< "nothing claims to count what was delivered to it";
	EXPECT_EQ(r[0].get_str(KEL_ATTR_WLAN_IFNAME), "wlan0-v10");
	EXPECT_EQ(r[0].get<u16>(KEL_ATTR_VLAN_ID), 10);
	EXPECT_EQ(r[0].get<u64>(KEL_ATTR_RX_PKTS), 1u);
	// 100 bytes of payload plus 42 of headers.
	EXPECT_EQ(r[0].get<u64>(KEL_ATTR_RX_BYTES), 142u);
	EXPECT_EQ(r[1].get_str(KEL_ATTR_PORT_IFNAME), "lan1");
	EXPECT_EQ(r[1].get<u64>(KEL_ATTR_RX_PKTS), 0u);

	std::vector<nl::reply> st = user.call({family, KEL_CMD_GET_STATUS, NLM_F_REQUEST, 2, KEL_GENL_VERSION});
	ASSERT_FALSE(st.empty());
	const nl::attr *a = st[0].find(KEL_ATTR_DROP_REASONS);
	ASSERT_NE(a, nullptr);
	// The size is checked first so that the copy below cannot read past the attribute.
	ASSERT_EQ(a->payload.size(), __KEL_DROP_MAX * sizeof(u64));
	u64 drops[__KEL_DROP_MAX];
	std::memcpy(drops, a->payload.data(), sizeof(drops));
	EXPECT_EQ(drops[KEL_DROP_NO_NEIGH], 7u);
	EXPECT_EQ(drops[KEL_DROP_TOO_BIG], 0u);
}

} // namespace
