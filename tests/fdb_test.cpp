// SPDX-License-Identifier: GPL-2.0
// The hardware forwarding table's mirror of the MAC table, on the engine
// simulator: clients and upstream destinations installed, moved and removed
// through the worker's queue, the queue at its bound, checked rollback,
// fencing, reconcile and the retry of refused VLANs.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ppe.h"
#include "mac_events.h"
#include "offload_fixture.h"

namespace {

using mac_events::mac;
using mac_events::mac_t;

// The fixture's tunnel and interfaces, and wlan2-v10 without an engine port.
class fdb : public offload_clients {
public:
	net_device *wlan2 = nullptr;

	void SetUp() override
	{
		offload_clients::SetUp();
		wlan2 = model::netdev_create("wlan2-v10");
	}
	void TearDown() override
	{
		if (!HasFatalFailure()) {
			kel_mac_flush();
			model::run_due_work();
			expect_justified();
			kel_tunnel_del(VLAN);
			settle();
			EXPECT_EQ(hw().fdb_size(br), 0u) << "teardown leaves the bridge's table empty";
		}
		if (wlan2)
			model::netdev_destroy(wlan2);
		offload_clients::TearDown();
	}

	// The client leaves, as the agent reports it for its BSS.
	static int forget(const mac_t &m)
	{
		std::string bss;
		{
			kel::rcu_read_guard rcu;
			net_device *dev = kel_mac_lookup(m.data(), nullptr);
			if (!dev)
				return -ENOENT;
			bss = plat_netdev_name(dev);
		}
		return kel_mac_forget(m.data(), bss.substr(0, bss.find('-')).c_str());
	}

	static void learn(const mac_t &m, net_device *dev, u16 vlan = VLAN) { mac_events::learn(m, dev, vlan); }
	// Learning and the worker run it causes.
	static void learn_run(const mac_t &m, net_device *dev, u16 vlan = VLAN)
	{
		learn(m, dev, vlan);
		model::run_due_work();
	}
	static void upstream(const mac_t &m, u16 vlan = VLAN)
	{
		model::softirq_scope bh;
		kel::rcu_read_guard rcu;
		kel_tunnel *t = kel_tunnel_find(vlan);
		ASSERT_NE(t, nullptr);
		kel_ppe_upstream_learn(t, m.data(), vlan);
	}

	// The port of the hardware entry for `m`: -1 none, else the VP.
	s32 hw_port(const mac_t &m) const
	{
		const ppe_sim::fdb_entry *f = hw().fdb_find(br, m.data());
		return f ? s32(f->port_id & ~0x2000000u) : -1;
	}
	static u8 hw_state(const mac_t &m)
	{
		kel_mac_entry *e = mac_events::entry(m);
		return e ? e->hw_state : 255;
	}
	static bool recorded(const mac_t &m, u16 vlan = VLAN)
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		kel_ppe_inst inst;
		return kel_ppe_instance(vlan, &inst) && kel_ppe_fdb_recorded(inst.priv, m.data());
	}

	// Every entry in the table of an active instance is justified: an
	// eligible client on a local-switching VLAN at its interface's VP, or a
	// known upstream destination at the tunnel's VP. A VLAN not active may
	// hold entries only while its teardown is due.
	void expect_justified(u16 vlan = VLAN, net_device *bridge = nullptr)
	{
		bridge = bridge ? bridge : br;
		const ppe_sim::bridge *b = hw().bridge_of(bridge);
		ASSERT_NE(b, nullptr);
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		kel_ppe_inst inst;
		if (!kel_ppe_instance(vlan, &inst) || inst.priv->br != bridge)
			return;
		for (const ppe_sim::fdb_entry &f : b->fdb) {
			if (!f.used)
				continue;
			const s32 port = s32(f.port_id & ~0x2000000u);
			const std::string what = mac_events::mac_text(f.mac) + " -> " + std::to_string(port);
			EXPECT_TRUE(kel_ppe_fdb_recorded(inst.priv, f.mac)) << what << " installed but not recorded";
			kel::rcu_read_guard rcu;
			u16 v = 0;
			net_device *dev = kel_mac_lookup(f.mac, &v);
			if (dev) {
				EXPECT_TRUE(v == vlan && inst.clients_switch && hw().port_of(dev) == port)
					<< what << ": a client entry that its MAC table entry does not justify (vlan " << v
					<< ", switching " << inst.clients_switch << ", at " << plat_netdev_name(dev) << ")";
			} else {
				EXPECT_TRUE(kel_ppe_upstream_known(vlan, f.mac) && port == inst.vp)
					<< what << ": neither a client nor a known upstream destination";
			}
		}
	}
};

TEST_F(fdb, a_client_is_installed_moved_with_its_old_entry_deleted_first_and_removed)
{
	learn_run(mac(1), wlan0);
	EXPECT_EQ(hw_port(mac(1)), VP0);
	EXPECT_EQ(hw_state(mac(1)), KEL_MAC_HW_ACTIVE);
	EXPECT_TRUE(recorded(mac(1)));
	// The client's VP opened to jumbo frames.
	EXPECT_EQ(hw().vp(VP0)->mru, 9216u);
	EXPECT_EQ(hw().vp(VP0)->mtu, 9216u);
	expect_justified();

	fake_ppe::clear_calls();
	learn_run(mac(1), wlan1);
	EXPECT_EQ(hw_port(mac(1)), VP1);
	EXPECT_EQ(hw_state(mac(1)), KEL_MAC_HW_ACTIVE);
	EXPECT_EQ(named(fake_ppe::calls("ppe_drv_br_fdb_del_bymac_checked_v1")).size(), 2u)
		<< "the move's delete, then the add's own";
	expect_justified();

	// A move whose add is lost, and whose resync's add too, leaves no entry
	// at the old VP; the resync after that puts it in.
	learn(mac(1), wlan0);
	fake_ppe::fail("ppe_drv_br_fdb_add", 2);
	model::run_due_work();
	EXPECT_EQ(hw_port(mac(1)), -1) << "not at its old VP";
	EXPECT_EQ(hw_state(mac(1)), KEL_MAC_HW_FAILED);
	EXPECT_EQ(model::log_count("ppe: fdb add 02:00:00:00:00:01 vlan 10 vp 70 failed\n"), 2);
	expect_justified();
	model::advance(secs(3));
	EXPECT_EQ(hw_port(mac(1)), VP0);
	EXPECT_EQ(hw_state(mac(1)), KEL_MAC_HW_ACTIVE);

	ASSERT_EQ(forget(mac(1)), 0);
	model::run_due_work();
	EXPECT_EQ(hw_port(mac(1)), -1);
	EXPECT_FALSE(recorded(mac(1)));
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
}

TEST_F(fdb, clients_that_cannot_be_in_hardware_get_their_state)
{
	// No engine port.
	learn_run(mac(1), wlan2);
	EXPECT_EQ(hw_state(mac(1)), KEL_MAC_HW_NO_PORT);
	EXPECT_EQ(hw_port(mac(1)), -1);
	EXPECT_FALSE(recorded(mac(1)));

	// The 513th MAC of the instance.
	for (unsigned int i = 0; i < 512; i++)
		learn(mac(100 + i), wlan0);
	model::run_due_work();
	EXPECT_EQ(hw().fdb_size(br), 512u);
	learn_run(mac(99), wlan1);
	EXPECT_EQ(hw_state(mac(99)), KEL_MAC_HW_FULL);
	EXPECT_EQ(hw_port(mac(99)), -1);
	expect_justified();

	// Refused clients are offered again 60 s later: with room and a port
	// they go in.
	hw().set_port(wlan2, 72);
	for (unsigned int i = 0; i < 10; i++)
		ASSERT_EQ(forget(mac(100 + i)), 0);
	model::run_due_work();
	EXPECT_EQ(hw_state(mac(99)), KEL_MAC_HW_FULL);
	model::advance(secs(60));
	model::run_due_work();
	EXPECT_EQ(hw_port(mac(1)), 72);
	EXPECT_EQ(hw_state(mac(1)), KEL_MAC_HW_ACTIVE);
	EXPECT_EQ(hw_port(mac(99)), VP1);
	expect_justified();
}

TEST_F(fdb, without_local_switching_clients_are_isolated_and_reconcile_removes_their_entries)
{
	learn_run(mac(1), wlan0);
	learn_run(mac(2), wlan1);
	ASSERT_EQ(hw_port(mac(1)), VP0);
	ASSERT_EQ(kel_tunnel_add(VLAN, KEL_ENCAP_VXLAN, REMOTE, 0, 0x1234, VXLAN_PORT, KEL_LS_OFF), 0);
	model::run_due_work();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE) << "the policy alone keeps the instance";
	EXPECT_EQ(hw().fdb_size(br), 0u);
	EXPECT_EQ(hw_state(mac(1)), KEL_MAC_HW_ISOLATED);
	EXPECT_EQ(hw_state(mac(2)), KEL_MAC_HW_ISOLATED);
	EXPECT_EQ(model::log_count("ppe: reconciled stray fdb 02:00:00:00:00:01 out of vlan 10\n"), 1);
	EXPECT_EQ(model::log_count("ppe: reconciled stray fdb 02:00:00:00:00:02 out of vlan 10\n"), 1);
	expect_justified();
}

TEST_F(fdb, a_failing_delete_fences_the_vlan_and_the_rebuilt_instance_gets_the_clients_back)
{
	struct fence_case {
		const char *name;
		std::function<void(fdb &)> cause; // with mac(1) installed at VP0
		const char *message;
	};
	const fence_case cases[] = {
		{ "the client's delete fails",
		  [](fdb &) {
			  fake_ppe::fail("ppe_drv_br_fdb_del_bymac_checked_v1");
			  ASSERT_EQ(forget(mac(1)), 0);
		  },
		  "ppe: vlan 10 back to software: checked FDB delete of 02:00:00:00:00:01 failed\n" },
		{ "the move's pre-delete fails",
		  [](fdb &f) {
			  fake_ppe::fail("ppe_drv_br_fdb_del_bymac_checked_v1", 1, 1);
			  learn(mac(1), f.wlan1);
		  },
		  "ppe: vlan 10 back to software: checked FDB delete of 02:00:00:00:00:01 failed\n" },
		{ "the bridge's handle is lost",
		  [](fdb &) {
			  fake_ppe::fail("ppe_drv_iface_get_by_dev");
			  ASSERT_EQ(forget(mac(1)), 0);
		  },
		  "ppe: vlan 10 back to software: checked FDB delete of 02:00:00:00:00:01 failed\n" },
	};
	for (const fence_case &c : cases) {
		SCOPED_TRACE(c.name);
		learn_run(mac(1), wlan0);
		ASSERT_EQ(hw_port(mac(1)), VP0);
		model::clear_log();
		c.cause(*this);
		model::run_due_work();
		EXPECT_EQ(model::log_count(c.message), 1);
		// Rebuilt at once, and the teardown of the fenced one left nothing.
		settle();
		EXPECT_EQ(state(), KEL_PPE_ACTIVE);
		EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
		model::advance(secs(60));
		settle();
		expect_justified();
		kel_mac_flush();
		settle();
		EXPECT_EQ(hw().fdb_size(br), 0u);
	}
}

TEST_F(fdb, a_delete_reaches_the_instance_bridge_after_it_lost_its_alias)
{
	learn_run(mac(1), wlan0);
	ASSERT_EQ(hw_port(mac(1)), VP0);
	model::netdev_set_alias(br, "someone-else");
	ASSERT_EQ(forget(mac(1)), 0);
	model::run_due_work();
	EXPECT_EQ(hw_port(mac(1)), -1);
	EXPECT_FALSE(recorded(mac(1)));
	model::netdev_set_alias(br, KEL_PPE_VSI_ALIAS);
}

TEST_F(fdb, checked_rollback_when_the_client_moves_between_add_and_check)
{
	// Moves on to a port-less interface while the engine adds it.
	fake_ppe::on_call("ppe_drv_br_fdb_add", [&] { learn(mac(1), wlan2); }, true);
	kel_debug = 1;
	learn_run(mac(1), wlan0);
	EXPECT_EQ(hw_port(mac(1)), -1) << "rolled back, and the later add finds no port";
	EXPECT_EQ(model::log_count("ppe: fdb 02:00:00:00:00:01 vlan 10 no longer eligible; checked rollback attempted\n"), 1);
	EXPECT_EQ(hw_state(mac(1)), KEL_MAC_HW_NO_PORT);
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);

	// The same with the rollback's delete failing: the VLAN is fenced.
	fake_ppe::on_call("ppe_drv_br_fdb_add",
			  [&] {
				  learn(mac(2), wlan1);
				  fake_ppe::fail("ppe_drv_br_fdb_del_bymac_checked_v1");
			  },
			  true);
	model::clear_log();
	fake_ppe::clear_calls();
	learn_run(mac(2), wlan0);
	EXPECT_EQ(model::log_count("ppe: vlan 10 back to software: checked FDB delete of 02:00:00:00:00:02 failed\n"), 1);
	EXPECT_EQ(fake_ppe::calls("ppe_tun_free").size(), 1u) << "the fenced instance is torn down";
	settle();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(hw_port(mac(2)), VP1) << "and the rebuilt one has the client where it is";
	EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
	kel_debug = 0;
}

TEST_F(fdb, the_queue_at_its_bound)
{
	// A learned client's add first, then made-up ones up to the bound.
	learn(mac(1), wlan0);
	for (unsigned int i = 1; i < 1024; i++)
		kel_ppe_mac_event(mac(1000 + i).data(), wlan0, VLAN, true);
	ASSERT_EQ(kel_ppe_fdb_queued(), 1024);

	// Releases are not bounded, and one per device is enough.
	const int refs = model::netdev_refs(wlan2);
	for (int i = 0; i < 2; i++)
		EXPECT_TRUE(kel_ppe_fdb_enqueue(nullptr, wlan2, 0, KEL_FDB_RELEASE, -1, 0));
	EXPECT_EQ(model::netdev_refs(wlan2), refs + 1) << "one release event queued";
	EXPECT_EQ(kel_ppe_fdb_queued(), 1024);

	// Another client's add is refused; a delete displaces the oldest add
	// (the first client's). Both VLANs' clients come back by the resync.
	learn(mac(2), wlan1);
	EXPECT_EQ(kel_ppe_fdb_queued(), 1024);
	kel_ppe_mac_event(mac(3).data(), nullptr, VLAN, false);
	EXPECT_EQ(kel_ppe_fdb_queued(), 1024);
	model::run_due_work();
	EXPECT_EQ(kel_ppe_fdb_queued(), 0);
	EXPECT_EQ(model::netdev_refs(wlan2), refs) << "the release's reference given back";
	EXPECT_EQ(hw_port(mac(1)), VP0);
	EXPECT_EQ(hw_port(mac(2)), VP1);
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);

	// Only deletes queued: one more is lost, and the VLAN is fenced.
	for (unsigned int i = 0; i < 1024; i++)
		kel_ppe_mac_event(mac(2000 + i).data(), nullptr, VLAN, false);
	model::clear_log();
	const u32 gen = tun()->ppe_gen;
	kel_ppe_mac_event(mac(1).data(), nullptr, VLAN, false);
	EXPECT_EQ(kel_ppe_fdb_queued(), 1024);
	model::run_due_work();
	EXPECT_EQ(model::log_count("ppe: vlan 10 back to software: a client delete was dropped\n"), 1);
	EXPECT_NE(tun()->ppe_gen, gen) << "the fenced instance is rebuilt";
	fake_ppe::clear_calls();
	settle();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
}

TEST_F(fdb, a_drain_takes_only_the_events_present_when_it_starts)
{
	// A client appears while the engine adds the first: its add waits for
	// the next run (whose sample of the counters comes first), so clients
	// making events at packet rate cannot hold the worker in its drain.
	fake_ppe::on_call("ppe_drv_br_fdb_add", [&] { learn(mac(2), wlan1); }, true);
	learn(mac(1), wlan0);
	model::run_due_work();
	EXPECT_EQ(hw_port(mac(1)), VP0);
	EXPECT_EQ(hw_port(mac(2)), VP1);
	std::vector<std::string> order;
	for (const std::string &c : named(fake_ppe::calls()))
		if (c == "ppe_drv_br_fdb_add" || c == "ppe_drv_port_get_vp_stats")
			order.push_back(c);
	EXPECT_EQ(order, (std::vector<std::string>{ "ppe_drv_br_fdb_add", "ppe_drv_port_get_vp_stats",
						     "ppe_drv_br_fdb_add", "ppe_drv_port_get_vp_stats" }));
}

TEST_F(fdb, upstream_destinations_are_installed_behind_the_gate)
{
	const mac_t gw = { 0x02, 0x00, 0x00, 0x00, 0xfe, 0x01 };
	model::param_write("acl_aging", "0"); // no probe ever begins
	upstream(gw);
	model::run_due_work();
	EXPECT_EQ(hw_port(gw), vp());
	EXPECT_TRUE(kel_ppe_upstream_known(VLAN, gw.data()));
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		kel_tunnel *t = kel_ppe_first_of(VLAN);
		EXPECT_EQ(kel_ppe_priv_of(t->ppe_dev)->gate_max, kel_ppe_inner_frame_max(t));
		EXPECT_GT(kel_ppe_priv_of(t->ppe_dev)->gate_max, 0u);
	}
	EXPECT_EQ(hw().vp(vp())->mtu, kel_ppe_inner_frame_max(tun())) << "the gate armed first";
	EXPECT_EQ(model::log_count("ppe: uplink HW-forward armed: gw 02:00:00:00:fe:01 -> vp " + std::to_string(vp()) +
				   " (vlan 10)\n"),
		  1);
	expect_justified();

	// The gate follows the uplink's MTU.
	const unsigned int before = kel_ppe_inner_frame_max(tun());
	ASSERT_EQ(model::netdev_set_mtu(eth, 1400), 0);
	model::advance(secs(3));
	const unsigned int after = kel_ppe_inner_frame_max(tun());
	EXPECT_EQ(after, before - 100);
	EXPECT_EQ(hw().vp(vp())->mtu, after);
	EXPECT_EQ(model::log_count("ppe: vlan 10 encap gate " + std::to_string(before) + " -> " + std::to_string(after) +
				   "\n"),
		  1);

	// Never a group address or a client of ours.
	const mac_t group = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };
	upstream(group);
	learn(mac(1), wlan0);
	upstream(mac(1));
	model::run_due_work();
	EXPECT_EQ(hw_port(group), -1);
	EXPECT_EQ(hw_port(mac(1)), VP0);

	// Eight at most; the ninth is warned about.
	for (u8 i = 2; i <= 9; i++)
		upstream({ 0x02, 0x00, 0x00, 0x00, 0xfe, i });
	model::run_due_work();
	EXPECT_EQ(model::log_count("ppe: upstream MAC set full (vlan 10), 02:00:00:00:fe:09 stays on SW path\n"), 1);
	EXPECT_EQ(hw_port({ 0x02, 0x00, 0x00, 0x00, 0xfe, 0x08 }), vp());
	EXPECT_EQ(hw_port({ 0x02, 0x00, 0x00, 0x00, 0xfe, 0x09 }), -1);
	expect_justified();

	// An upstream destination that becomes a client is re-pointed.
	learn_run({ 0x02, 0x00, 0x00, 0x00, 0xfe, 0x02 }, wlan1);
	EXPECT_EQ(hw_port({ 0x02, 0x00, 0x00, 0x00, 0xfe, 0x02 }), VP1);
	expect_justified();
}

TEST_F(fdb, made_up_upstream_destinations_age_out_and_free_the_slots)
{
	auto dst = [](u8 n) { return mac_t{ 0x02, 0x00, 0x00, 0x00, 0xee, n }; };
	for (u8 i = 1; i <= 8; i++)
		upstream(dst(i));
	model::run_due_work();
	ASSERT_EQ(hw().fdb_size(br), 8u);
	const mac_t gw = { 0x02, 0x00, 0x00, 0x00, 0xfe, 0x01 };
	upstream(gw);
	EXPECT_EQ(model::log_count("ppe: upstream MAC set full (vlan 10), 02:00:00:00:fe:01 stays on SW path\n"), 1);

	// One of them stays in use; the others are not sent to again.
	for (int s = 0; s < 300; s += 60) {
		model::advance(secs(60));
		upstream(dst(1));
	}
	model::advance(secs(3));
	EXPECT_EQ(hw().fdb_size(br), 1u);
	EXPECT_EQ(hw_port(dst(1)), vp());
	EXPECT_EQ(model::log_count("ppe: reconciled stray fdb 02:00:00:00:ee:02 out of vlan 10\n"), 1);
	EXPECT_FALSE(kel_ppe_upstream_known(VLAN, dst(2).data()));
	expect_justified();

	upstream(gw);
	model::run_due_work();
	EXPECT_EQ(hw_port(gw), vp());
}

TEST_F(fdb, no_upstream_entry_without_a_known_frame_size)
{
	// The uplink's MTU unknown: no gate can be armed, so nothing goes in.
	kel_ctx.eth_mtu = 0;
	upstream({ 0x02, 0x00, 0x00, 0x00, 0xfe, 0x01 });
	model::run_due_work();
	EXPECT_EQ(hw_port({ 0x02, 0x00, 0x00, 0x00, 0xfe, 0x01 }), -1);
	EXPECT_FALSE(kel_ppe_upstream_known(VLAN, mac_t{ 0x02, 0x00, 0x00, 0x00, 0xfe, 0x01 }.data()));
	kel_ctx.eth_mtu = 1500;
}

// ---- WLAN membership of the instance's bridge ----------------------------------------

static bool member(const net_device *const (&l)[ppe_sim::MAX_MEMBERS], const net_device *d)
{
	return std::find(std::begin(l), std::end(l), d) != std::end(l);
}

TEST_F(fdb, an_interface_joins_once_for_its_clients_and_the_teardown_lets_it_go)
{
	const int refs = model::netdev_refs(wlan0);
	learn_run(mac(1), wlan0);
	ASSERT_EQ(hw_port(mac(1)), VP0);
	const ppe_sim::bridge *b = hw().bridge_of(br);
	EXPECT_TRUE(member(b->held, wlan0) && member(b->joined, wlan0));
	EXPECT_EQ(model::log_count("ppe: wlan0-v10 joined kelbr10 (VSI) for client delivery\n"), 1);
	const int joined_refs = model::netdev_refs(wlan0);

	learn_run(mac(2), wlan0);
	learn_run(mac(3), wlan1);
	EXPECT_EQ(hw_port(mac(2)), VP0);
	EXPECT_EQ(hw_port(mac(3)), VP1);
	EXPECT_EQ(fake_ppe::calls("ppe_drv_br_fdb_owner_hold_member_v1").size(), 2u) << "one per interface";
	EXPECT_EQ(fake_ppe::calls("nss_ppe_bridge_mgr_join_bridge").size(), 2u);
	EXPECT_EQ(model::netdev_refs(wlan0), joined_refs) << "a second client makes no second record";

	// The lease lets both go before it is put; the records' references
	// are given back.
	fake_ppe::clear_calls();
	kel_mac_flush();
	kel_tunnel_del(VLAN);
	settle();
	std::vector<std::string> got = named(fake_ppe::calls());
	const auto at = [&](const char *e) { return std::find(got.begin(), got.end(), e) - got.begin(); };
	EXPECT_EQ(std::count(got.begin(), got.end(), "ppe_drv_br_fdb_owner_leave_v2"), 2);
	EXPECT_LT(at("ppe_drv_br_fdb_owner_leave_v2"), at("ppe_drv_br_fdb_owner_put_v1"));
	EXPECT_FALSE(member(b->held, wlan0) || member(b->joined, wlan0) || member(b->held, wlan1));
	EXPECT_LT(model::netdev_refs(wlan0), joined_refs);
	EXPECT_LE(model::netdev_refs(wlan0), refs);
	expect_nothing_left();
}

// A client whose interface cannot be made a member stays in software with a
// state that says why; an engine's refusal never reads as "enslaved" or as
// "the interface is going", and a failed join rebuilds the instance.
TEST_F(fdb, join_refusals_give_the_client_its_state)
{
	struct join_case {
		const char *name;
		std::function<void(net_device *)> cause; // given the client's interface
		u8 want;
		bool rebuilt; // the instance goes back to software to be rebuilt
	};
	const join_case cases[] = {
		{ "enslaved to a Linux bridge",
		  [](net_device *w) { model::bridge_add_port(model::bridge_create("lan0"), w); }, KEL_MAC_HW_BRIDGED,
		  false },
		{ "member hold refused with -EBUSY",
		  [](net_device *) { fake_ppe::fail("ppe_drv_br_fdb_owner_hold_member_v1", 0, 0, {}, -EBUSY); },
		  KEL_MAC_HW_FAILED, false },
		{ "member hold refused with -ENODEV",
		  [](net_device *) { fake_ppe::fail("ppe_drv_br_fdb_owner_hold_member_v1", 0, 0, {}, -ENODEV); },
		  KEL_MAC_HW_FAILED, false },
		{ "bridge join refused with -EBUSY",
		  [](net_device *) { fake_ppe::fail("nss_ppe_bridge_mgr_join_bridge", 1, 0, {}, -EBUSY); },
		  KEL_MAC_HW_FAILED, true },
		{ "joined but refused by the lease",
		  [](net_device *w) {
			  fake_ppe::on_call("nss_ppe_bridge_mgr_join_bridge", [w] { hw().revoke(w); }, true);
		  },
		  KEL_MAC_HW_FAILED, true },
	};
	s32 port = 80;
	for (const join_case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh interface each time: one joined already is not joined again.
		net_device *w = model::netdev_create("wlan" + std::to_string(port) + "-v10");
		hw().set_port(w, port);
		const u32 gen = tun()->ppe_gen;
		c.cause(w);
		learn(mac(1), w);
		model::run_due_work();
		EXPECT_EQ(hw_state(mac(1)), c.want);
		EXPECT_EQ(hw_port(mac(1)), -1);
		EXPECT_FALSE(recorded(mac(1)));
		hw().clear_faults();
		hw().clear_hooks();
		settle();
		EXPECT_EQ(state(), KEL_PPE_ACTIVE);
		EXPECT_EQ(tun()->ppe_gen != gen, c.rebuilt);
		EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
		expect_justified();
		if (net_device *lb = plat_dev_get_by_name("lan0")) {
			plat_dev_put(lb);
			model::netdev_destroy(lb);
		}
		// Offered again (refused VLANs after 60 s, failed ones at the
		// rebuild or resync), it goes in.
		model::advance(secs(60));
		settle();
		EXPECT_EQ(hw_port(mac(1)), port);
		EXPECT_EQ(hw_state(mac(1)), KEL_MAC_HW_ACTIVE);
		ASSERT_EQ(forget(mac(1)), 0);
		model::netdev_destroy(w);
		settle();
		const ppe_sim::bridge *b = hw().bridge_of(br);
		EXPECT_FALSE(member(b->held, w) || member(b->joined, w));
		EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
		port++;
	}
}

// A member that goes bad under a live instance sends the instance back to
// software; the rebuilt one offers the clients again, each getting what its
// interface now allows.
TEST_F(fdb, a_member_that_goes_bad_rebuilds_the_instance)
{
	struct bad_case {
		const char *name;
		std::function<void(fdb &)> cause;
		u8 then; // mac(1)'s state under the rebuilt instance
	};
	const bad_case cases[] = {
		{ "refused by the lease", [](fdb &f) { hw().revoke(f.wlan0); }, KEL_MAC_HW_ACTIVE },
		{ "enslaved to a Linux bridge",
		  [](fdb &f) { model::bridge_add_port(model::bridge_create("lan0"), f.wlan0); }, KEL_MAC_HW_BRIDGED },
	};
	for (const bad_case &c : cases) {
		SCOPED_TRACE(c.name);
		learn_run(mac(1), wlan0);
		ASSERT_EQ(hw_port(mac(1)), VP0);
		const u32 gen = tun()->ppe_gen;
		c.cause(*this);
		kel_ppe_kick();
		model::run_due_work();
		settle();
		EXPECT_EQ(state(), KEL_PPE_ACTIVE);
		EXPECT_NE(tun()->ppe_gen, gen);
		EXPECT_EQ(hw_state(mac(1)), c.then);
		expect_justified();
		EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
		ASSERT_EQ(forget(mac(1)), 0);
		if (net_device *lb = plat_dev_get_by_name("lan0")) {
			plat_dev_put(lb);
			model::netdev_destroy(lb);
		}
		settle();
	}
}

// An interface is a member of one VSI at a time: asked to join another
// VLAN's bridge, its first VLAN's instance is rebuilt without it, and the
// request after that succeeds.
TEST_F(fdb, an_interface_joined_elsewhere_is_taken_back_first)
{
	net_device *br20 = model::bridge_create("kelbr20");
	model::netdev_set_alias(br20, KEL_PPE_VSI_ALIAS);
	ASSERT_EQ(add(20, REMOTE2, 0x20), 0);
	model::run_due_work();
	ASSERT_EQ(state(20), KEL_PPE_ACTIVE);
	learn_run(mac(1), wlan0);
	ASSERT_EQ(hw_port(mac(1)), VP0);
	ASSERT_EQ(forget(mac(1)), 0);
	const u32 gen10 = tun()->ppe_gen;

	learn_run(mac(5), wlan0, 20);
	EXPECT_EQ(hw_state(mac(5)), KEL_MAC_HW_FAILED);
	EXPECT_EQ(state(), KEL_PPE_STALE);
	settle();
	EXPECT_NE(tun()->ppe_gen, gen10) << "VLAN 10's instance rebuilt without the interface";
	const ppe_sim::fdb_entry *f = hw().fdb_find(br20, mac(5).data());
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->port_id, 0x2000000u | u32(VP0));
	EXPECT_EQ(hw_state(mac(5)), KEL_MAC_HW_ACTIVE);
	EXPECT_TRUE(member(hw().bridge_of(br20)->held, wlan0));
	EXPECT_FALSE(member(hw().bridge_of(br)->held, wlan0));
	expect_justified(20, br20);
	kel_mac_flush();
	kel_tunnel_del(20);
	settle();
	EXPECT_EQ(hw().fdb_size(br20), 0u);
	model::netdev_destroy(br20);
}

// The engine is never left holding a freed interface: one unregistered under
// a live instance stays until the instance's teardown has had the lease let
// it go, even when that teardown has to be retried.
TEST_F(fdb, an_interface_unregistered_under_a_live_instance_waits_for_the_teardown)
{
	learn_run(mac(1), wlan0);
	learn_run(mac(2), wlan1);
	ASSERT_EQ(hw_port(mac(1)), VP0);
	const u32 gen = tun()->ppe_gen;
	fake_ppe::fail("ppe_drv_br_fdb_owner_cleanup_v1"); // the first attempt is refused: 3 s more
	fake_ppe::clear_calls();
	const net_device *gone = wlan0;
	model::netdev_destroy(wlan0);
	wlan0 = nullptr;
	EXPECT_EQ(fake_ppe::calls("ppe_drv_br_fdb_owner_leave_v2"),
		  (std::vector<std::string>{ "ppe_drv_br_fdb_owner_leave_v2 wlan0-v10 br=kelbr10",
					     "ppe_drv_br_fdb_owner_leave_v2 wlan1-v10 br=kelbr10" }));
	EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
	settle();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_NE(tun()->ppe_gen, gen);
	const ppe_sim::bridge *b = hw().bridge_of(br);
	EXPECT_FALSE(member(b->held, gone) || member(b->joined, gone));
	EXPECT_EQ(hw_port(mac(1)), -1);
	EXPECT_EQ(hw_port(mac(2)), VP1) << "the other interface's client is back under the new instance";
	expect_justified();
}

// The agent deletes the VLAN's bridge under a live instance: the instance
// gives the bridge back (members, entries, lease) so that it can go, and
// is built again on the bridge the agent makes next.
TEST_F(fdb, the_bridge_deleted_under_a_live_instance_is_given_back)
{
	learn_run(mac(1), wlan0);
	ASSERT_EQ(hw_port(mac(1)), VP0);
	model::netdev_destroy(br);
	br = nullptr;
	EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
	settle();
	EXPECT_EQ(state(), KEL_PPE_WAIT);
	EXPECT_EQ(reason(), KEL_PPE_REASON_NO_BRIDGE);
	br = model::bridge_create("kelbr10");
	model::netdev_set_alias(br, KEL_PPE_VSI_ALIAS);
	settle();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(hw_port(mac(1)), VP0);
	expect_justified();
}

// The mirror's promise under random learning, moves, deletions, policy
// changes, tunnel replacements, offload toggles and engine faults: after
// every worker run only justified entries are in the engine (a doubtful one
// has fenced its VLAN), and teardown leaves the table empty. Brief here;
// KEL_FDB_STEPS makes it longer, KEL_FDB_SEED picks another run (each run
// prints its seed) and KEL_FDB_TRACE prints every step with its engine calls.
TEST_F(fdb, randomised_changes_and_faults_leave_only_justified_entries)
{
	const unsigned int seed = [] {
		const char *s = std::getenv("KEL_FDB_SEED");
		return s ? unsigned(std::strtoul(s, nullptr, 0)) : 20270102u;
	}();
	const int steps = [] {
		const char *s = std::getenv("KEL_FDB_STEPS");
		return s ? std::atoi(s) : 400;
	}();
	std::printf("fdb randomised run: KEL_FDB_SEED=%u KEL_FDB_STEPS=%d\n", seed, steps);
	SCOPED_TRACE("KEL_FDB_SEED=" + std::to_string(seed));
	std::mt19937 rng(seed);
	const char *faulty[] = { "ppe_drv_br_fdb_add", "ppe_drv_br_fdb_del_bymac_checked_v1", "ppe_drv_iface_get_by_dev",
				 "ppe_drv_port_num_from_dev", "ppe_drv_br_fdb_owner_cleanup_v1", "fal_port_mtu_set",
				 "ppe_tun_activate", "ppe_drv_br_fdb_owner_hold_member_v1",
				 "nss_ppe_bridge_mgr_join_bridge", "ppe_drv_br_fdb_owner_valid_v1",
				 "ppe_drv_br_fdb_owner_leave_v2" };
	int installed_seen = 0;
	for (int step = 0; step < steps && !HasFailure(); step++) {
		net_device *devs[] = { wlan0, wlan1, wlan2 };
		const mac_t m = mac(1 + rng() % 12);
		const unsigned int action = rng() % 14;
		if (std::getenv("KEL_FDB_TRACE"))
			std::printf("%d: action %u on %s\n", step, action, mac_events::mac_text(m.data()).c_str());
		switch (action) {
		case 0: case 1: case 2: learn(m, devs[rng() % 3]); break;
		case 3: forget(m); break;
		case 4: upstream({ 0x02, 0x00, 0x00, 0x00, 0xfe, u8(rng() % 12) }); break;
		case 5:
			kel_tunnel_add(VLAN, KEL_ENCAP_VXLAN, REMOTE, 0, 0x1234, VXLAN_PORT,
				       rng() % 3 ? KEL_LS_ON : KEL_LS_OFF);
			break;
		case 6: add(VLAN, REMOTE, 0x1234 + rng() % 2); break; // a replacement when the VNI changes
		case 7: model::param_write("ppe_offload", rng() % 4 ? "1" : "0"); break;
		case 8: hw().clear_faults(), fake_ppe::fail(faulty[rng() % std::size(faulty)], 1 + rng() % 2, rng() % 3); break;
		case 9: {
			// The client moves while the engine adds it.
			const mac_t moved = mac(1 + rng() % 12);
			net_device *to = devs[rng() % 3];
			hw().clear_hooks();
			fake_ppe::on_call("ppe_drv_br_fdb_add", [moved, to] { learn(moved, to); }, true);
			break;
		}
		case 10: model::advance(secs(1 + rng() % 30)); break;
		case 11: {
			// An interface goes (its clients with it) and comes back.
			net_device *&d = rng() % 2 ? wlan0 : wlan1;
			const std::string name = plat_netdev_name(d);
			const s32 port = hw().port_of(d);
			hw().clear_hooks(); // none may learn on the device that goes
			model::netdev_destroy(d);
			d = model::netdev_create(name);
			hw().set_port(d, port);
			break;
		}
		case 12: hw().revoke(devs[rng() % 2]); break;
		default: break;
		}
		if (std::getenv("KEL_FDB_TRACE"))
			fake_ppe::clear_calls();
		model::run_due_work();
		if (std::getenv("KEL_FDB_TRACE"))
			for (const std::string &c : fake_ppe::calls())
				std::printf("%d: %s\n", step, c.c_str());
		expect_justified();
		// The engine holds only live interfaces as members.
		for (const net_device *m : hw().bridge_of(br)->held)
			EXPECT_TRUE(!m || m == wlan0 || m == wlan1) << "step " << step;
		EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{}) << "step " << step;
		installed_seen += hw().fdb_size(br) > 0;
	}
	EXPECT_GT(installed_seen, steps / 20) << "the run spent time with entries in hardware";
	hw().clear_faults();
	hw().clear_hooks();
	model::param_write("ppe_offload", "0");
	settle(10);
	EXPECT_EQ(hw().fdb_size(br), 0u);
	model::param_write("ppe_offload", "1");
	settle();
}

} // namespace
