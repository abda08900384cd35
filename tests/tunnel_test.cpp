// SPDX-License-Identifier: GPL-2.0
// The per-VLAN tunnel table: add, re-add, update, delete, lookups, the VNI
// rule, deferred release and the tunnel MTU.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_ppe.h"
#include "fixture.h"
#include "kel_vamo_ppe.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "lib/percpu.h"

namespace {

using kel::ipv4;
const be32 G = ipv4(192, 0, 2, 1);
const be32 G2 = ipv4(192, 0, 2, 2);
const be16 VXLAN_PORT = kel::cpu_to_be16(4789);
const be16 GENEVE_PORT = kel::cpu_to_be16(6081);

kel_tunnel *find(u16 vlan)
{
	kel::rcu_read_guard rcu;
	return kel_tunnel_find(vlan);
}

kel_tunnel *find_rx(u32 vni, u8 encap, be32 remote)
{
	kel::rcu_read_guard rcu;
	return kel_tunnel_find_rx(vni, encap, remote);
}

int add_vxlan(u16 vlan, u32 vni, be32 remote, u8 ls = KEL_LS_NOT_GIVEN)
{
	return kel_tunnel_add(vlan, KEL_ENCAP_VXLAN, remote, 0, vni, VXLAN_PORT, ls);
}

// Adds `n` local-switch packets of `len` bytes to the VLAN's counters on CPU 1.
void count_local_switch(kel_tunnel *t, u64 n, u64 len)
{
	kel_tunnel_stats *s = kel::per_cpu_ptr(t->ls_stats, 1);
	s->pkts += n;
	s->bytes += n * len;
	s->flood += 1;
}

using tunnel = loaded_test;

TEST_F(tunnel, vlan_range)
{
	EXPECT_EQ(kel_tunnel_add(4095, KEL_ENCAP_VLAN, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), -EINVAL);
	EXPECT_EQ(find(4095), nullptr);
	EXPECT_EQ(model::log().size(), 0u);
	EXPECT_EQ(kel_tunnel_add(0, KEL_ENCAP_VLAN, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
	EXPECT_EQ(kel_tunnel_add(4094, KEL_ENCAP_VLAN, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
	EXPECT_NE(find(0), nullptr);
	EXPECT_NE(find(4094), nullptr);
}

TEST_F(tunnel, new_tunnel_fields)
{
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, G, ipv4(10, 0, 0, 1), 0x123456, VXLAN_PORT,
				 KEL_LS_NOT_GIVEN),
		  0);
	kel_tunnel *t = find(10);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->local_switch, KEL_LS_UNSET);
	const u8 vni_wire[4] = { 0x12, 0x34, 0x56, 0x00 };
	EXPECT_EQ(std::memcmp(&t->vni_field, vni_wire, 4), 0);
	EXPECT_EQ(t->ppe_vp, -1);
	EXPECT_EQ(t->ppe_state, KEL_PPE_OFF);
	EXPECT_EQ(t->ppe_reason, KEL_PPE_REASON_NO_STACK);
	EXPECT_EQ(t->rt, nullptr);
	EXPECT_NE(t->ls_stats, nullptr);
	EXPECT_EQ(model::log_count("kel_vamo: tunnel added vlan=10 encap=2 remote=192.0.2.1 local_switch=0\n"), 1);

	// The top byte of a VNI falls off the wire field; SoftGRE keys have none.
	ASSERT_EQ(kel_tunnel_add(11, KEL_ENCAP_GENEVE, G, 0, 0xAB000001, GENEVE_PORT, KEL_LS_ON), 0);
	const u8 vni_low[4] = { 0x00, 0x00, 0x01, 0x00 };
	EXPECT_EQ(std::memcmp(&find(11)->vni_field, vni_low, 4), 0);
	EXPECT_EQ(find(11)->local_switch, KEL_LS_ON);
	ASSERT_EQ(kel_tunnel_add(12, KEL_ENCAP_SOFTGRE, G, 0, 7, 0, KEL_LS_NOT_GIVEN), 0);
	EXPECT_EQ(find(12)->vni_field, 0u);
}

TEST_F(tunnel, vni_and_gateway_belong_to_one_vlan)
{
	ASSERT_EQ(add_vxlan(10, 5000, G), 0);
	model::clear_log();
	struct {
		u16 vlan;
		u8 encap;
		be32 remote;
		int err;
	} const cases[] = {
		{ 20, KEL_ENCAP_VXLAN, G, -EEXIST },
		{ 21, KEL_ENCAP_VXLAN, G2, 0 },     // another gateway
		{ 22, KEL_ENCAP_GENEVE, G, 0 },     // another encapsulation
		{ 10, KEL_ENCAP_VXLAN, G, 0 },      // the owner itself
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.vlan);
		EXPECT_EQ(kel_tunnel_add(c.vlan, c.encap, c.remote, 0, 5000,
					 c.encap == KEL_ENCAP_VXLAN ? VXLAN_PORT : GENEVE_PORT, KEL_LS_NOT_GIVEN),
			  c.err);
		EXPECT_EQ(find(c.vlan) != nullptr, c.err == 0);
	}
	EXPECT_EQ(model::log_count("kel_vamo: vlan=20 refused: vni 5000 from 192.0.2.1 already belongs to vlan 10\n"), 1);
	EXPECT_EQ(model::log().front().level, PLAT_LOG_WARNING);

	// The rule is for UDP encapsulations only.
	EXPECT_EQ(kel_tunnel_add(30, KEL_ENCAP_SOFTGRE, G, 0, 5000, 0, KEL_LS_NOT_GIVEN), 0);
	EXPECT_EQ(kel_tunnel_add(31, KEL_ENCAP_SOFTGRE, G, 0, 5000, 0, KEL_LS_NOT_GIVEN), 0);
}

TEST_F(tunnel, readd_unchanged_keeps_the_tunnel)
{
	ASSERT_EQ(add_vxlan(10, 10, G, KEL_LS_OFF), 0);
	kel_tunnel *t = find(10);
	rtable *rt = model::route_create(1500);
	t->rt = rt; // a cached route

	model::clear_log();
	EXPECT_EQ(add_vxlan(10, 10, G), 0);
	EXPECT_EQ(find(10), t);
	EXPECT_EQ(t->rt, rt);
	EXPECT_EQ(t->local_switch, KEL_LS_OFF); // 255 keeps it
	EXPECT_EQ(model::log().size(), 0u);     // the message is debug-only

	kel_debug = 1;
	EXPECT_EQ(add_vxlan(10, 10, G, KEL_LS_ON), 0);
	kel_debug = 0;
	EXPECT_EQ(find(10), t);
	EXPECT_EQ(t->local_switch, KEL_LS_ON);
	EXPECT_EQ(model::log_count("kel_vamo: tunnel vlan=10 unchanged, kept local_switch=2\n"), 1);
	EXPECT_EQ(model::route_refs(rt), 1);
}

// Without an engine a tunnel's own local-switch change still takes effect,
// and the offload worker stays idle.
TEST_F(tunnel, local_switch_change_without_offload_leaves_the_worker_idle)
{
	ASSERT_EQ(add_vxlan(10, 10, G, KEL_LS_OFF), 0);
	model::run_due_work(); // the start's one offload run
	model::clear_trace();
	for (u8 ls : { KEL_LS_ON, KEL_LS_OFF, KEL_LS_UNSET }) {
		SCOPED_TRACE(int(ls));
		EXPECT_EQ(add_vxlan(10, 10, G, ls), 0);
		EXPECT_EQ(find(10)->local_switch, ls);
	}
	EXPECT_EQ(find(10)->ppe_state, KEL_PPE_OFF);
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "mod_delayed_work"), 0);
	EXPECT_EQ(model::pending_work(), 1u); // MAC aging only
}

// With offload available, a local-switch change reaches the worker and a
// re-add of a tunnel that is off retries its setup.
using tunnel_offload = offload_test;

TEST_F(tunnel_offload, setup_decides_qualification)
{
	struct {
		u16 vlan;
		u8 encap;
		be16 port;
		u8 state, reason;
	} const cases[] = {
		{ 10, KEL_ENCAP_VXLAN, VXLAN_PORT, KEL_PPE_PENDING, KEL_PPE_REASON_NONE },
		{ 11, KEL_ENCAP_VXLAN, kel::cpu_to_be16(4790), KEL_PPE_OFF, KEL_PPE_REASON_ENCAP },
		{ 12, KEL_ENCAP_GENEVE, GENEVE_PORT, KEL_PPE_PENDING, KEL_PPE_REASON_NONE },
		{ 0, KEL_ENCAP_SOFTGRE, 0, KEL_PPE_PENDING, KEL_PPE_REASON_NONE },
		{ 13, KEL_ENCAP_SOFTGRE, 0, KEL_PPE_OFF, KEL_PPE_REASON_ENCAP }, // inner tag
		{ 14, KEL_ENCAP_VLAN, 0, KEL_PPE_OFF, KEL_PPE_REASON_ENCAP },
		{ 15, KEL_ENCAP_GRE_UDP, 0, KEL_PPE_OFF, KEL_PPE_REASON_ENCAP },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.vlan);
		model::clear_trace();
		ASSERT_EQ(kel_tunnel_add(c.vlan, c.encap, G, 0, c.vlan + 100, c.port, KEL_LS_NOT_GIVEN), 0);
		EXPECT_EQ(find(c.vlan)->ppe_state, c.state);
		EXPECT_EQ(find(c.vlan)->ppe_reason, c.reason);
		EXPECT_EQ(kicks(), c.state == KEL_PPE_PENDING ? 1 : 0);
	}
}

TEST_F(tunnel_offload, local_switch_change_in_place_notifies)
{
	ASSERT_EQ(add_vxlan(10, 10, G, KEL_LS_OFF), 0);
	kel_tunnel *t = find(10);
	t->ppe_state = KEL_PPE_ACTIVE; // as if the worker had brought it up

	model::clear_trace();
	EXPECT_EQ(add_vxlan(10, 10, G, KEL_LS_OFF), 0); // same value
	EXPECT_EQ(kicks(), 0);
	EXPECT_EQ(add_vxlan(10, 10, G, KEL_LS_ON), 0);
	EXPECT_EQ(find(10), t);
	EXPECT_EQ(t->ppe_state, KEL_PPE_ACTIVE); // not set up again
	EXPECT_EQ(kicks(), 1);

	t->ppe_state = KEL_PPE_OFF; // a re-add of a tunnel that is off retries it
	model::clear_trace();
	EXPECT_EQ(add_vxlan(10, 10, G), 0);
	EXPECT_EQ(t->ppe_state, KEL_PPE_PENDING);
	EXPECT_EQ(kicks(), 1);
}

TEST_F(tunnel, update_replaces_and_keeps_counters)
{
	ASSERT_EQ(add_vxlan(10, 10, G, KEL_LS_ON), 0);
	kel_tunnel *old = find(10);
	count_local_switch(old, 3, 100);
	rtable *rt = model::route_create(1500);
	old->rt = rt;
	kel_tunnel_stats *counters = old->ls_stats;
	ASSERT_EQ(add_vxlan(11, 11, G), 0);

	model::clear_log();
	ASSERT_EQ(add_vxlan(10, 10, G2), 0); // new gateway
	kel_tunnel *t = find(10);
	ASSERT_NE(t, old);
	EXPECT_EQ(t->remote_ip, G2);
	EXPECT_EQ(t->rt, nullptr);                // resolves its route afresh
	EXPECT_EQ(t->local_switch, KEL_LS_ON);    // inherited
	EXPECT_EQ(t->ls_stats, counters);
	u64 pkts, bytes, flood;
	kel_tunnel_sum_stats(t, &pkts, &bytes, &flood);
	EXPECT_EQ(pkts, 3u);
	EXPECT_EQ(bytes, 300u);
	EXPECT_EQ(flood, 1u);
	EXPECT_EQ(model::log_count("kel_vamo: tunnel updated vlan=10 encap=2 remote=192.0.2.2 local_switch=2\n"), 1);

	// Same list position: VLAN 10 still comes before VLAN 11.
	ASSERT_FALSE(kel::list_empty(&kel_ctx.tunnels));
	EXPECT_EQ(list_entry(kel_ctx.tunnels.next, kel_tunnel, list), t);

	plat_rcu_barrier();
	EXPECT_EQ(model::route_refs(rt), 0); // the old tunnel's route went with it
}

TEST_F(tunnel, each_changed_field_replaces)
{
	struct {
		const char *what;
		u8 encap;
		be32 local;
		u32 key;
		be16 port;
	} const cases[] = {
		{ "encap", KEL_ENCAP_GENEVE, 0, 10, VXLAN_PORT },
		{ "local", KEL_ENCAP_VXLAN, ipv4(10, 0, 0, 9), 10, VXLAN_PORT },
		{ "key", KEL_ENCAP_VXLAN, 0, 11, VXLAN_PORT },
		{ "port", KEL_ENCAP_VXLAN, 0, 10, kel::cpu_to_be16(8472) },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(add_vxlan(10, 10, G), 0);
		kel_tunnel *old = find(10);
		ASSERT_EQ(kel_tunnel_add(10, c.encap, G, c.local, c.key, c.port, KEL_LS_NOT_GIVEN), 0);
		EXPECT_NE(find(10), old);
		ASSERT_EQ(kel_tunnel_del(10), 0);
	}
}

// A tunnel created while its counters could not be allocated still works,
// and a replacement gives it counters again.
TEST_F(tunnel, counters_unavailable)
{
	model::fail_next("alloc_percpu", -ENOMEM);
	ASSERT_EQ(add_vxlan(10, 10, G), 0);
	EXPECT_EQ(find(10)->ls_stats, nullptr);
	EXPECT_EQ(model::log_count("kel_vamo: vlan=10 per-VLAN local-switch counters unavailable\n"), 1);
	u64 pkts = 1, bytes = 1, flood = 1;
	kel_tunnel_sum_stats(find(10), &pkts, &bytes, &flood);
	EXPECT_EQ(pkts + bytes + flood, 0u);

	ASSERT_EQ(add_vxlan(10, 10, G2), 0);
	EXPECT_NE(find(10)->ls_stats, nullptr);
}

TEST_F(tunnel, allocation_failure)
{
	model::fail_next("kzalloc", -ENOMEM);
	EXPECT_EQ(add_vxlan(10, 10, G), -ENOMEM);
	EXPECT_EQ(find(10), nullptr);
}

TEST_F(tunnel, delete)
{
	EXPECT_EQ(kel_tunnel_del(10), -ENOENT);
	EXPECT_EQ(model::log().size(), 0u);

	ASSERT_EQ(add_vxlan(10, 10, G), 0);
	ASSERT_EQ(add_vxlan(11, 11, G), 0);
	rtable *rt = model::route_create(1500);
	neighbour *n = model::neigh_create();
	find(10)->rt = rt;
	find(10)->neigh = n;
	EXPECT_EQ(kel_tunnel_del(10), 0);
	EXPECT_EQ(find(10), nullptr);
	EXPECT_NE(find(11), nullptr);
	EXPECT_EQ(model::log_count("kel_vamo: tunnel deleted vlan=10\n"), 1);
	plat_rcu_barrier();
	EXPECT_EQ(model::route_refs(rt), 0);
	EXPECT_EQ(model::neigh_refs(n), 0);
	EXPECT_EQ(kel_tunnel_del(10), -ENOENT);
}

TEST_F(tunnel, find_rx_prefers_the_vlan_of_the_same_number)
{
	ASSERT_EQ(add_vxlan(100, 7, G), 0);   // VLAN 100 carries another VNI
	ASSERT_EQ(add_vxlan(200, 100, G), 0); // VNI 100 lives on VLAN 200
	ASSERT_EQ(add_vxlan(300, 300, G), 0);
	ASSERT_EQ(add_vxlan(400, 5000, G), 0);
	ASSERT_EQ(kel_tunnel_add(500, KEL_ENCAP_GENEVE, G, 0, 300, GENEVE_PORT, KEL_LS_NOT_GIVEN), 0);
	struct {
		u32 vni;
		u8 encap;
		be32 remote;
		int vlan; // -1: none
	} const cases[] = {
		{ 100, KEL_ENCAP_VXLAN, G, 200 },
		{ 300, KEL_ENCAP_VXLAN, G, 300 },
		{ 300, KEL_ENCAP_GENEVE, G, 500 },
		{ 300, KEL_ENCAP_VXLAN, G2, -1 },
		{ 5000, KEL_ENCAP_VXLAN, G, 400 },
		{ 7, KEL_ENCAP_VXLAN, G, 100 },
		{ 7, KEL_ENCAP_GENEVE, G, -1 },
		{ 9999, KEL_ENCAP_VXLAN, G, -1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.vni);
		kel_tunnel *t = find_rx(c.vni, c.encap, c.remote);
		EXPECT_EQ(t ? int(t->vlan_id) : -1, c.vlan);
	}
}

// The receive lookup follows every change of the table: a replaced
// tunnel's old triple and a deleted tunnel's triple name nothing any more.
TEST_F(tunnel, find_rx_follows_replacement_and_delete)
{
	ASSERT_EQ(add_vxlan(10, 5000, G), 0);
	ASSERT_EQ(add_vxlan(20, 6000, G), 0);
	ASSERT_EQ(add_vxlan(10, 5000, G2), 0); // new gateway
	EXPECT_EQ(find_rx(5000, KEL_ENCAP_VXLAN, G), nullptr);
	EXPECT_EQ(find_rx(5000, KEL_ENCAP_VXLAN, G2), find(10));
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, G2, 0, 5000, kel::cpu_to_be16(8472), KEL_LS_NOT_GIVEN),
		  0); // same triple, another port
	EXPECT_EQ(find_rx(5000, KEL_ENCAP_VXLAN, G2), find(10));
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_GENEVE, G2, 0, 5000, GENEVE_PORT, KEL_LS_NOT_GIVEN), 0);
	EXPECT_EQ(find_rx(5000, KEL_ENCAP_VXLAN, G2), nullptr);
	EXPECT_EQ(find_rx(5000, KEL_ENCAP_GENEVE, G2), find(10));
	ASSERT_EQ(kel_tunnel_del(10), 0);
	EXPECT_EQ(find_rx(5000, KEL_ENCAP_GENEVE, G2), nullptr);
	EXPECT_EQ(find_rx(6000, KEL_ENCAP_VXLAN, G), find(20));
	// SoftGRE tunnels are matched by walking the list, first match wins.
	ASSERT_EQ(kel_tunnel_add(30, KEL_ENCAP_SOFTGRE, G, 0, 7000, 0, KEL_LS_NOT_GIVEN), 0);
	ASSERT_EQ(kel_tunnel_add(40, KEL_ENCAP_SOFTGRE, G, 0, 7000, 0, KEL_LS_NOT_GIVEN), 0);
	EXPECT_EQ(find_rx(7000, KEL_ENCAP_SOFTGRE, G), find(30));
}

TEST_F(tunnel, encap_without_transmit_path_frees_the_frame)
{
	for (u8 encap : { KEL_ENCAP_NONE, KEL_ENCAP_VLAN, KEL_ENCAP_GRE_UDP }) {
		SCOPED_TRACE(int(encap));
		ASSERT_EQ(kel_tunnel_add(10, encap, G, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
		sk_buff *skb = model::skb_alloc(64);
		const u64 before = model::dropped_skbs(PLAT_DROP_UNHANDLED_PROTO);
		{
			model::softirq_scope softirq;
			kel::rcu_read_guard rcu;
			EXPECT_EQ(kel_tunnel_encap(skb, kel_tunnel_find(10)), -EOPNOTSUPP);
		}
		EXPECT_EQ(model::live_skbs(), 0);
		EXPECT_EQ(model::dropped_skbs(PLAT_DROP_UNHANDLED_PROTO), before + 1);
		ASSERT_EQ(kel_tunnel_del(10), 0);
	}
}

// The route's MTU (a metric, a learned path MTU) counts: the uplink's or the
// tunnel_mtu cap only ever lower it.
TEST_F(tunnel, mtu_is_the_route_s_capped_by_uplink_and_tunnel_mtu)
{
	struct {
		unsigned int route;
		u32 eth_mtu, cap;
		unsigned int want;
	} const cases[] = {
		{ 1450, 1500, 0, 1450 },    { 1450, 0, 0, 1450 },       { 1450, 1500, 1400, 1400 },
		{ 1450, 1500, 1600, 1450 }, { 1450, 0, 1400, 1400 },    { 9000, 9000, 1500, 1500 },
		{ 1500, 1500, 0, 1500 },    { 1500, 1400, 0, 1400 },    { 1400, 1500, 1500, 1400 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.route << "/" << c.eth_mtu << "/" << c.cap);
		rtable *rt = model::route_create(c.route);
		kel_ctx.eth_mtu = c.eth_mtu;
		tunnel_mtu = c.cap;
		EXPECT_EQ(kel_tunnel_mtu(rt), c.want);
		plat_ip_rt_put(rt);
	}
	kel_ctx.eth_mtu = 0;
	tunnel_mtu = 1500;
}

// Hook records cache tunnel pointers outside read sections: a replaced or
// deleted tunnel must not stay reachable through them, and records of other
// VLANs keep what they hold.
TEST_F(tunnel, hook_records_follow_replacement_and_delete)
{
	ASSERT_EQ(add_vxlan(10, 10, G), 0);
	ASSERT_EQ(add_vxlan(20, 20, G), 0);
	kel_iface_hook wlan{}, other{}, empty{};
	wlan.vlan_id = 10;
	wlan.tunnel = find(10);
	other.vlan_id = 20;
	other.tunnel = find(20);
	empty.vlan_id = 10; // not filled yet
	{
		kel::spin_bh_guard g(&kel_ctx.hook_lock);
		for (kel_iface_hook *h : { &wlan, &other, &empty })
			kel::list_add_tail(&h->list, &kel_ctx.hooks);
	}

	ASSERT_EQ(add_vxlan(10, 10, G2), 0);
	EXPECT_EQ(wlan.tunnel, find(10));
	EXPECT_EQ(other.tunnel, find(20));
	EXPECT_EQ(empty.tunnel, find(10)) << "the re-point binds every record of the VLAN, as an apply does";
	ASSERT_EQ(kel_tunnel_del(10), 0);
	EXPECT_EQ(wlan.tunnel, nullptr);
	EXPECT_EQ(empty.tunnel, nullptr);
	EXPECT_EQ(other.tunnel, find(20));

	kel::spin_bh_guard g(&kel_ctx.hook_lock);
	for (kel_iface_hook *h : { &wlan, &other, &empty })
		kel::list_del(&h->list);
}

// Spins for about `us` microseconds inside the caller's read section, so that
// a writer's grace periods and frees overlap it.
void dwell(int us)
{
	auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
	while (std::chrono::steady_clock::now() < until) {
	}
}

// The client hook fills an empty hook record from the list on first use and
// later frames read the tunnel through the record. Neither may ever touch a
// freed tunnel while the VLAN's tunnel is replaced and deleted: a filler that
// found the old tunnel must have stored it before the records are re-pointed
// (first grace period), and a reader that took it from a record must be gone
// before it is freed (second). The address sanitizer build turns a miss of
// either into a use-after-free report.
TEST_F(tunnel, hook_cache_never_holds_a_freed_tunnel)
{
	ASSERT_EQ(add_vxlan(10, 10, G), 0);
	kel_iface_hook h{};
	h.vlan_id = 10;
	{
		kel::spin_bh_guard g(&kel_ctx.hook_lock);
		kel::list_add_tail(&h.list, &kel_ctx.hooks);
	}

	std::atomic<bool> stop{ false };
	std::atomic<kel_tunnel *> filling{ nullptr }; // found, not stored yet
	std::atomic<long> uses{ 0 };
	auto filler = [&] {
		model::set_cpu(1);
		while (!stop) {
			kel::rcu_read_guard rcu;
			if (kel::rcu_dereference(h.tunnel))
				continue;
			kel_tunnel *t = kel_tunnel_find(10);
			if (!t)
				continue;
			// Stored only after the writer has unlinked it.
			filling = t;
			while (!stop && kel_tunnel_find(10) == t)
				std::this_thread::yield();
			dwell(300);
			if (kel::read_once(t->remote_ip))
				kel::rcu_assign_pointer(h.tunnel, t);
			filling = nullptr;
		}
	};
	auto user = [&] {
		model::set_cpu(2);
		while (!stop) {
			kel::rcu_read_guard rcu;
			kel_tunnel *t = kel::rcu_dereference(h.tunnel);
			dwell(5);
			if (t && kel::read_once(t->remote_ip))
				uses++;
		}
	};
	std::thread a(filler), b(user);
	for (int cycle = 0; cycle < 20; cycle++) {
		// Empty the record, then replace the tunnel while the filler is
		// between finding it and storing it.
		ASSERT_EQ(kel_tunnel_del(10), 0);
		ASSERT_EQ(add_vxlan(10, 10, G), 0);
		kel_tunnel *t = find(10);
		while (filling != t)
			std::this_thread::yield();
		ASSERT_EQ(add_vxlan(10, 10, G2), 0);
		// The replaced tunnel's free has run; let the user read the record.
		while (filling)
			std::this_thread::yield();
		plat_rcu_barrier();
		for (long seen = uses; uses < seen + 3;)
			std::this_thread::yield();
		// Replace the tunnel under readers that took it from the record.
		for (int i = 0; i < 50; i++)
			ASSERT_EQ(add_vxlan(10, 10, i % 2 ? G2 : G), 0);
	}
	stop = true;
	a.join();
	b.join();
	EXPECT_GT(uses.load(), 0);

	kel::spin_bh_guard g(&kel_ctx.hook_lock);
	kel::list_del(&h.list);
}

TEST_F(tunnel, exit_frees_every_tunnel)
{
	for (u16 v = 1; v <= 20; v++)
		ASSERT_EQ(add_vxlan(v, v, G), 0);
	rtable *rt = model::route_create(1500);
	find(7)->old_rt = rt;
	kel_vamo_exit();
	EXPECT_EQ(model::route_refs(rt), 0);
	EXPECT_EQ(model::live_allocations(), 0);
	ASSERT_EQ(kel_vamo_init(), 0); // for the fixture's own exit
}

// Whichever way a tunnel goes, each of the four cached references goes with it.
TEST_F(tunnel, freed_tunnel_releases_every_cached_reference)
{
	const char *const ways[] = { "delete", "replace", "exit" };
	for (const char *way : ways) {
		SCOPED_TRACE(way);
		ASSERT_EQ(add_vxlan(10, 10, G), 0);
		kel_tunnel *t = find(10);
		rtable *rt = model::route_create(1500), *old_rt = model::route_create(1400);
		neighbour *n = model::neigh_create(), *old_n = model::neigh_create();
		t->rt = rt;
		t->old_rt = old_rt;
		t->neigh = n;
		t->old_neigh = old_n;
		if (way == ways[0]) {
			ASSERT_EQ(kel_tunnel_del(10), 0);
		} else if (way == ways[1]) {
			ASSERT_EQ(add_vxlan(10, 10, G2), 0);
			ASSERT_EQ(kel_tunnel_del(10), 0);
		} else {
			kel_vamo_exit();
			ASSERT_EQ(kel_vamo_init(), 0);
		}
		plat_rcu_barrier();
		EXPECT_EQ(model::route_refs(rt), 0);
		EXPECT_EQ(model::route_refs(old_rt), 0);
		EXPECT_EQ(model::neigh_refs(n), 0);
		EXPECT_EQ(model::neigh_refs(old_n), 0);
	}
}

// A reader may be walking the table when the module stops (a write of the
// local_switch parameter walks it at any time). It must come out of its walk
// through the table's head, having seen nothing but tunnels, so that stopping
// neither loops in it nor waits for it forever.
TEST_F(tunnel, exit_lets_a_walking_reader_out)
{
	constexpr int n_tunnels = 2000;
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		std::vector<const kel::list_head *> nodes;
		for (u16 v = 1; v <= n_tunnels; v++) {
			ASSERT_EQ(add_vxlan(v, v, G), 0);
			nodes.push_back(&find(v)->list);
		}
		std::sort(nodes.begin(), nodes.end());

		std::atomic<bool> stopped{ false }, walking{ false };
		std::atomic<long> walks{ 0 };
		std::string fault;
		std::thread reader([&] {
			model::set_cpu(1);
			while (!stopped && fault.empty()) {
				kel::rcu_read_guard rcu;
				walking = true;
				const kel::list_head *head = &kel_ctx.tunnels;
				int steps = 0;
				for (const kel::list_head *p = kel::rcu_dereference(head->next); p != head;
				     p = kel::rcu_dereference(p->next)) {
					if (!std::binary_search(nodes.begin(), nodes.end(), p)) {
						fault = "walked onto a node that is not a tunnel";
						break;
					}
					if (++steps > n_tunnels) {
						fault = "walked more nodes than the table has";
						break;
					}
				}
				walks++;
			}
		});
		while (!walking)
			std::this_thread::yield();
		kel_vamo_exit();
		stopped = true;
		reader.join();
		EXPECT_EQ(fault, "");
		EXPECT_GT(walks.load(), 0);
		ASSERT_EQ(kel_vamo_init(), 0);
	}
}

} // namespace
