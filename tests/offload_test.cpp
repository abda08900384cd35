// SPDX-License-Identifier: GPL-2.0
// Tunnels moved into the engine by the offload worker, on the simulator:
// bring-up with its undo on every failing step, publication only for the
// snapshot it was built from, revalidation of the outer path, teardown with
// retries, the uplink service code, the offload switch, and a randomised run
// of all of it.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_ppe.h"
#include "kelctl.h"
#include "transport_model.h"
#include "fixture.h"
#include "offload_fixture.h"
#include "kel_vamo_ppe.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "model.h"

namespace {

// Follows one VLAN through its whole life: add only queues the work, the worker run builds and
// publishes, kel_tunnel_del detaches, and the next worker run dismantles. Host state, proc text,
// the simulated engine and the vendor call log are each compared, so a change to the order or
// content of any of them shows up here.
TEST_F(offload, a_qualifying_tunnel_is_built_published_and_torn_down_leaving_nothing)
{
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(reason(), KEL_PPE_REASON_NONE);
	EXPECT_GT(vp(), 63);
	net_device *dev = tun()->ppe_dev;
	ASSERT_NE(dev, nullptr);
	EXPECT_STREQ(plat_netdev_name(dev), "kelppe0");
	EXPECT_TRUE(busy(VLAN));
	EXPECT_EQ(ppe_instances, 1u);
	// A live instance holds one module reference, so the module cannot be unloaded while the
	// engine still has a tunnel of its making.
	EXPECT_EQ(model::module_refs(), base_refs + 1);
	// The text is a bitmap with four VLAN IDs to a hex digit, lowest ID in the lowest bit. VLAN 10
	// falls in digit 10 / 4 = 2 at bit 10 % 4 = 2, value 4, hence "0040". 4096 IDs take 1024
	// digits, and one trailing character makes 1025.
	EXPECT_EQ(busy_text().substr(0, 4), "0040");
	EXPECT_EQ(busy_text().size(), 1025u);
	const std::string st = model::proc_read("kel_vamo").value_or("");
	EXPECT_NE(st.find("  10    vxlan     192.0.2.1  4660      4789   "), std::string::npos) << st;
	EXPECT_NE(st.find("active/" + std::to_string(vp()) + "\n"), std::string::npos) << st;

	// What the engine was given.
	const ppe_sim::tunnel *t = hw().tunnel_of(dev);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->type, u32(PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN));
	EXPECT_TRUE(t->configured && t->encap && t->decap);
	EXPECT_EQ(std::memcmp(t->hdr.l2.dmac, GW_MAC.data(), 6), 0) << "the router's MAC";
	EXPECT_EQ(t->hdr.l2.xmit_port, 1);
	EXPECT_EQ(t->hdr.l2.flags, 0u) << "untagged uplink";
	EXPECT_EQ(t->hdr.l3.saddr, LOCAL);
	EXPECT_EQ(t->hdr.l3.daddr, REMOTE);
	EXPECT_EQ(t->hdr.l3.ttl, 64);
	EXPECT_EQ(t->hdr.l3.proto, 17);
	EXPECT_EQ(t->hdr.tun.vxlan.dest_port, VXLAN_PORT);
	EXPECT_EQ(t->hdr.tun.vxlan.src_port_min, 0xC000);
	EXPECT_EQ(hw().vp(t->vp)->xcpn_mode, 1);
	EXPECT_EQ(model::log_count("ppe tunnel up vlan=10 vni=4660 kelppe0 xmit_port=1 remote=192.0.2.1\n"), 1);
	const kel_ppe_priv *priv = kel_ppe_priv_of(dev);
	EXPECT_EQ(priv->nexthop, GW);
	EXPECT_EQ(priv->egress_ifindex, plat_netdev_ifindex(eth));
	EXPECT_EQ(priv->port_ifindex, plat_netdev_ifindex(eth));

	// Teardown: no vendor object goes before readers are waited for.
	bool released_before_grace = false;
	// These five release something a packet in flight could still be using. Each hook looks in the
	// host trace for synchronize_rcu at the moment of the call. Disabling decapsulation and
	// deactivating the tunnel are not in the list, because they may come before the grace period.
	for (const char *e : { "ppe_drv_br_fdb_owner_cleanup_v1", "nss_ppe_bridge_mgr_leave_bridge",
			       "ppe_tun_deconfigure", "ppe_tun_free", "ppe_drv_br_fdb_owner_put_v1" })
		fake_ppe::on_call(e, [&] {
			const auto &tr = model::trace();
			if (std::find(tr.begin(), tr.end(), "synchronize_rcu") == tr.end())
				released_before_grace = true;
		});
	fake_ppe::clear_calls();
	ASSERT_EQ(kel_tunnel_del(VLAN), 0);
	// Cleared after the delete, not before it: a synchronize_rcu left in the trace by
	// kel_tunnel_del would satisfy the hooks, and the grace period that counts is the worker's
	// own.
	model::clear_trace();
	model::run_due_work();
	EXPECT_FALSE(released_before_grace);
	// Traffic stopped at detach, so the worker does not stop it again.
	const std::vector<std::string> want = { "ppe_tun_decap_disable", "ppe_tun_deactivate",
		"ppe_drv_br_fdb_owner_cleanup_v1", "ppe_drv_port_num_from_dev",
		"ppe_drv_port_get_vp_stats", "nss_ppe_bridge_mgr_leave_bridge", "ppe_tun_deconfigure",
		"ppe_tun_free", "ppe_drv_br_fdb_owner_put_v1" };
	std::vector<std::string> got = named(fake_ppe::calls());
	// The worker's own reads of the service code and counters are not teardown.
	got.erase(std::remove(got.begin(), got.end(), "fal_servcode_config_get"), got.end());
	EXPECT_EQ(got, want);
	expect_nothing_left();
	EXPECT_EQ(state(), 255) << "the tunnel is gone";
}

// Every step of bring-up that can fail, and what undoes it: the failing
// call and then the vendor calls that undo, in reverse order of the steps.
struct fail_case {
	const char *name;
	// A case sets exactly one of this and model_point; the test branches on this one being
	// non-null.
	const char *engine_entry;  // a vendor call that fails, or
	const char *model_point;   // a host fault point
	// For a vendor call, 0 means the fake's default failure and any other value is passed on as
	// the return code. A host fault point is handed the value as it is.
	int rc;
	u8 state, reason;
	// Compared as the exact tail of the call log, so an extra, missing or reordered vendor call
	// fails the case.
	std::vector<std::string> undo; // vendor calls after the failing one
};

class offload_fail : public offload, public ::testing::WithParamInterface<fail_case> {};

TEST_P(offload_fail, leaves_nothing_and_is_undone_in_reverse)
{
	const fail_case &c = GetParam();
	ASSERT_EQ(add(), 0);
	// Adding the tunnel may already have reached the fake, so the log is emptied to hold the
	// worker run alone.
	fake_ppe::clear_calls();
	if (c.engine_entry) {
		if (c.rc)
			fake_ppe::fail(c.engine_entry, 1, 0, {}, c.rc);
		else
			fake_ppe::fail(c.engine_entry, 1);
	} else {
		model::fail_next(c.model_point, c.rc);
	}
	model::run_due_work();
	EXPECT_EQ(state(), c.state);
	EXPECT_EQ(reason(), c.reason);
	EXPECT_EQ(vp(), -1);
	EXPECT_EQ(tun()->ppe_dev, nullptr);
	std::vector<std::string> got = named(fake_ppe::calls());
	got.erase(std::remove(got.begin(), got.end(), "fal_servcode_config_get"), got.end());
	std::vector<std::string> tail;
	if (c.engine_entry) {
		// The fault hits the first call of this name, so whatever follows its first occurrence is
		// the unwinding.
		auto it = std::find(got.begin(), got.end(), c.engine_entry);
		ASSERT_NE(it, got.end());
		tail.assign(it + 1, got.end());
	} else {
		// Host faults: every vendor call after the lease.
		auto it = std::find(got.begin(), got.end(), "ppe_drv_br_fdb_owner_get_v1");
		ASSERT_NE(it, got.end());
		// There is no failing vendor call to cut at, so this tail still contains forward steps
		// made after the lease. That is why the host-fault cases list ppe_drv_port_num_from_dev
		// ahead of the owner put, although it undoes nothing.
		tail.assign(it + 1, got.end());
	}
	EXPECT_EQ(tail, c.undo);
	expect_nothing_left();
	// The message belongs to failures that leave the tunnel in software. A refused lease and a
	// join that returns -ENOENT end in KEL_PPE_WAIT and are not checked for it.
	if (c.state == KEL_PPE_OFF) {
		EXPECT_EQ(model::log_count("ppe bringup failed for vlan 10"), 1);
	}
}

// The lease is taken first and so is given back last: this entry ends every undo list except that
// of the refused lease. The lists below are built from one another while the program starts, top
// to bottom, so each must stay after the ones it uses.
const std::vector<std::string> put = { "ppe_drv_br_fdb_owner_put_v1" };
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}
const std::vector<std::string> undo_dev = put;                                  // before the tunnel exists
const std::vector<std::string> undo_tun = plus({ "ppe_tun_free" }, put);
const std::vector<std::string> undo_conf = plus({ "ppe_tun_deconfigure" }, undo_tun);
const std::vector<std::string> undo_active = plus({ "ppe_tun_deactivate" }, undo_conf);
// Written out in full this is decap_disable, deactivate, deconfigure, free, owner put: five calls,
// one for each bring-up step that had succeeded before the join to the bridge failed.
const std::vector<std::string> undo_decap = plus({ "ppe_tun_decap_disable" }, undo_active);

// The cases follow bring-up order, and each undo list holds just the steps already completed. The
// xcpn_mode and configure cases share undo_tun because at both points the tunnel is allocated but
// not configured. The bridge join appears twice because its return code decides the outcome:
// -ENOENT is waited out, -EBUSY leaves the tunnel in software.
INSTANTIATE_TEST_SUITE_P(
	steps, offload_fail,
	::testing::Values(
		fail_case{ "lease_refused", "ppe_drv_br_fdb_owner_get_v1", nullptr, 0, KEL_PPE_WAIT, KEL_PPE_REASON_HW, {} },
		fail_case{ "no_port", "ppe_drv_port_num_from_dev", nullptr, 0, KEL_PPE_OFF, KEL_PPE_REASON_NO_PORT, put },
		fail_case{ "header_alloc", nullptr, "kzalloc", -ENOMEM, KEL_PPE_OFF, KEL_PPE_REASON_HW,
			   plus({ "ppe_drv_port_num_from_dev" }, put) },
		fail_case{ "device_alloc", nullptr, "alloc_netdev", -ENOMEM, KEL_PPE_OFF, KEL_PPE_REASON_HW,
			   plus({ "ppe_drv_port_num_from_dev" }, put) },
		fail_case{ "register", nullptr, "register_netdev", -EEXIST, KEL_PPE_OFF, KEL_PPE_REASON_HW,
			   plus({ "ppe_drv_port_num_from_dev" }, put) },
		fail_case{ "open", nullptr, "dev_change_flags", -EIO, KEL_PPE_OFF, KEL_PPE_REASON_HW,
			   plus({ "ppe_drv_port_num_from_dev" }, put) },
		fail_case{ "tun_alloc", "ppe_tun_alloc", nullptr, 0, KEL_PPE_OFF, KEL_PPE_REASON_HW, put },
		fail_case{ "xcpn_mode", "ppe_drv_port_xcpn_mode_set", nullptr, 0, KEL_PPE_OFF, KEL_PPE_REASON_HW, undo_tun },
		fail_case{ "configure", "ppe_tun_configure", nullptr, 0, KEL_PPE_OFF, KEL_PPE_REASON_HW, undo_tun },
		fail_case{ "activate", "ppe_tun_activate", nullptr, 0, KEL_PPE_OFF, KEL_PPE_REASON_HW, undo_conf },
		fail_case{ "decap_enable", "ppe_tun_decap_enable", nullptr, 0, KEL_PPE_OFF, KEL_PPE_REASON_HW, undo_active },
		fail_case{ "join_vsi_not_ready", "nss_ppe_bridge_mgr_join_bridge", nullptr, -ENOENT, KEL_PPE_WAIT,
			   KEL_PPE_REASON_HW, undo_decap },
		fail_case{ "join_other", "nss_ppe_bridge_mgr_join_bridge", nullptr, -EBUSY, KEL_PPE_OFF, KEL_PPE_REASON_HW,
			   undo_decap }),
	[](const ::testing::TestParamInfo<fail_case> &i) { return std::string(i.param.name); });

TEST_F(offload, retryable_failures_wait_with_their_reason_and_retry_every_3s)
{
	// The lambdas capture nothing, so they convert to plain function pointers and get the fixture
	// as an argument. All cases run on the same fixture, so a cure must put back everything its
	// cause removed; the recreated bridge, for example, needs its alias again or it would count as
	// foreign.
	struct { const char *name; void (*cause)(offload *); void (*cure)(offload *); u8 reason; } cases[] = {
		{ "no bridge", [](offload *o) { model::netdev_destroy(o->br); o->br = nullptr; },
		  [](offload *o) { o->br = model::bridge_create("kelbr10"); model::netdev_set_alias(o->br, KEL_PPE_VSI_ALIAS); },
		  KEL_PPE_REASON_NO_BRIDGE },
		{ "foreign bridge", [](offload *o) { model::netdev_set_alias(o->br, "someone-else"); },
		  [](offload *o) { model::netdev_set_alias(o->br, KEL_PPE_VSI_ALIAS); }, KEL_PPE_REASON_FOREIGN_BRIDGE },
		{ "no route", [](offload *) { model::route_del(ipv4(192, 0, 2, 0), 24); },
		  [](offload *o) { model::route_add({ .dst = ipv4(192, 0, 2, 0), .prefix_len = 24, .dev = o->eth, .gateway = GW }); },
		  KEL_PPE_REASON_NO_ROUTE },
		{ "next hop unresolved",
		  [](offload *o) { model::neigh_update(model::neigh_find(o->eth, GW), model::nud::failed, GW_MAC); },
		  [](offload *o) { o->resolve(GW, GW_MAC); }, KEL_PPE_REASON_NO_NEIGH },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The obstacle is in place before the add, so the first attempt already meets it and the
		// tunnel never becomes active in between.
		c.cause(this);
		ASSERT_EQ(add(), 0);
		model::run_due_work();
		EXPECT_EQ(state(), KEL_PPE_WAIT);
		EXPECT_EQ(reason(), c.reason);
		expect_nothing_left();
		model::advance(secs(3));
		EXPECT_EQ(state(), KEL_PPE_WAIT) << "tried again, still failing";
		c.cure(this);
		model::advance(secs(3));
		EXPECT_EQ(state(), KEL_PPE_ACTIVE);
		EXPECT_EQ(reason(), KEL_PPE_REASON_NONE);
		// The tunnel goes before the next case, whose add must start from nothing and not find an
		// active instance.
		ASSERT_EQ(kel_tunnel_del(VLAN), 0);
		settle();
		expect_nothing_left();
	}
}

TEST_F(offload, a_one_off_hardware_error_keeps_the_tunnel_in_software_until_it_is_added_again)
{
	fake_ppe::fail("ppe_tun_activate", 1);
	ASSERT_EQ(add(), 0);
	// Settling gives a retry the time to happen, which makes the single ppe_tun_activate call
	// below meaningful.
	settle();
	EXPECT_EQ(state(), KEL_PPE_OFF);
	EXPECT_EQ(reason(), KEL_PPE_REASON_HW);
	EXPECT_EQ(fake_ppe::calls("ppe_tun_activate").size(), 1u) << "not retried";
	EXPECT_EQ(model::log_count("ppe bringup failed for vlan 10 (-5), staying on SW path"), 1);
	// The key 0x99 differs from the default 4660, so this counts as a changed tunnel and clears
	// the way for a new attempt. The single injected failure was used up by the first one.
	ASSERT_EQ(add(VLAN, REMOTE, 0x99), 0) << "changed: set up again";
	model::run_due_work();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
}

TEST_F(offload, the_tunnel_mtu_is_advisory_and_only_a_refusal_is_logged)
{
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(hw().tunnel_of(tun()->ppe_dev)->mtu, 1500u) << "the uplink's MTU, no cap above it";
	EXPECT_EQ(model::log_count("mtu"), 0) << "an accepted MTU says nothing";
	ASSERT_EQ(kel_tunnel_del(VLAN), 0);
	settle();
	// The smaller of this cap and the uplink's 1500 is handed to the engine, hence 1400 in the log
	// line. The variable outlives the test, so it is set back at the end.
	tunnel_mtu = 1400;
	fake_ppe::fail("ppe_tun_mtu_set", 1);
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE) << "the result never fails the bring-up";
	EXPECT_EQ(model::log_count("ppe tunnel vlan=10: mtu 1400 set failed\n"), 1);
	tunnel_mtu = 1500;
}

TEST_F(offload, a_tunnel_replaced_during_bring_up_is_never_published_for_the_old_snapshot)
{
	resolve(GW, GW_MAC);
	ASSERT_EQ(add(), 0);
	// Kept for comparing addresses only. The replacement may free the old tunnel, so this pointer
	// must not be dereferenced after the hook has run.
	kel_tunnel *old = tun();
	bool replaced = false;
	std::vector<s32> vps_seen_for_old;
	// Swaps the tunnel while the worker is in the middle of building for the old one, after it has
	// taken its snapshot. The hook stays installed, and the later build for the new tunnel calls
	// ppe_tun_activate too, so the flag keeps it from replacing the tunnel a second time.
	fake_ppe::on_call("ppe_tun_activate", [&] {
		if (replaced)
			return;
		replaced = true;
		ASSERT_EQ(add(VLAN, REMOTE2, 0x5678), 0);
	});
	// Whatever the old snapshot's publication would have touched.
	fake_ppe::on_call("ppe_drv_br_fdb_owner_valid_v1", [&] { vps_seen_for_old.push_back(vp()); });
	model::run_due_work();
	ASSERT_TRUE(replaced);
	EXPECT_NE(tun(), old);
	EXPECT_NE(state(), KEL_PPE_ACTIVE) << "the instance built for the old tunnel is not the new one's";
	EXPECT_EQ(vp(), -1);
	EXPECT_EQ(reason(), KEL_PPE_REASON_CLEANUP) << "the new tunnel waits for the old instance's teardown";
	for (s32 v : vps_seen_for_old)
		EXPECT_EQ(v, -1);
	// Two retry periods are allowed: the old instance has to leave the VLAN before the new tunnel
	// can be built on it.
	model::advance(secs(3));
	model::advance(secs(3));
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	const ppe_sim::tunnel *t = hw().tunnel_of(tun()->ppe_dev);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->hdr.l3.daddr, REMOTE2) << "built for the new tunnel";
	EXPECT_EQ(ppe_instances, 1u) << "the old instance is gone";
}

TEST_F(offload, publication_is_refused_when_the_path_changed_and_the_instance_rebuilt)
{
	ASSERT_EQ(add(), 0);
	// Between the build and publication the router's MAC changes.
	fake_ppe::on_call("ppe_drv_br_fdb_owner_valid_v1", [&] { resolve(GW, GW_MAC2); }, true);
	model::run_due_work();
	// The finished instance carries the old MAC in its header, so publishing it would send traffic
	// to the wrong address. It is dropped, and the next attempt reads the neighbour again and
	// builds with GW_MAC2.
	EXPECT_NE(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(vp(), -1);
	settle();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(std::memcmp(hw().tunnel_of(tun()->ppe_dev)->hdr.l2.dmac, GW_MAC2.data(), 6), 0);
	EXPECT_EQ(ppe_instances, 1u);
}

// Attempts come 3 s apart. With two refusals they fall at about 0, 3 and 6 s, which gives three
// cleanup calls and the lower bound of 6 s. Until the last one succeeds the instance stays counted
// and its VLAN stays marked busy.
TEST_F(offload, teardown_refused_twice_completes_about_6s_later_with_the_vlan_busy_throughout)
{
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	fake_ppe::fail("ppe_drv_br_fdb_owner_cleanup_v1", 2);
	ASSERT_EQ(kel_tunnel_del(VLAN), 0);
	const unsigned long start = model::jiffies();
	model::run_due_work();
	unsigned long done_at = 0;
	// Polls in half-second steps for at most 40 * 0.5 = 20 s. A done_at of 0 means not finished,
	// and the step size is why up to 7 s is accepted below.
	for (int i = 0; i < 40 && !done_at; i++) {
		if (busy(VLAN)) {
			EXPECT_EQ(ppe_instances, 1u);
			EXPECT_EQ(busy_text().substr(0, 4), "0040");
			EXPECT_NE(model::proc_read("kel_vamo").value_or("").find(
					  "ppe_offload: Y  ppe_instances: 1  busy_vlans: 10\n"),
				  std::string::npos);
		} else {
			done_at = model::jiffies();
			break;
		}
		// A new tunnel of the VLAN meanwhile cannot be built over it.
		model::advance(secs(1) / 2);
	}
	ASSERT_NE(done_at, 0u);
	EXPECT_GE(done_at - start, secs(6));
	EXPECT_LE(done_at - start, secs(7));
	EXPECT_EQ(fake_ppe::calls("ppe_drv_br_fdb_owner_cleanup_v1").size(), 3u);
	EXPECT_GE(model::log_count("retaining vlan 10 hardware owner for FDB cleanup retry\n"), 1);
	expect_nothing_left();
}

TEST_F(offload, a_vlan_still_being_torn_down_makes_its_new_tunnel_wait)
{
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	// One refusal leaves the old instance on the VLAN after the worker run, which is the state the
	// new tunnel has to meet.
	fake_ppe::fail("ppe_drv_br_fdb_owner_cleanup_v1", 1);
	ASSERT_EQ(kel_tunnel_del(VLAN), 0);
	model::run_due_work();
	ASSERT_TRUE(busy(VLAN));
	// The new tunnel has another remote, yet it must wait: the VLAN can hold one instance at a
	// time, whatever the tunnel's endpoint.
	ASSERT_EQ(add(VLAN, REMOTE2), 0);
	model::run_due_work();
	EXPECT_EQ(state(), KEL_PPE_WAIT);
	EXPECT_EQ(reason(), KEL_PPE_REASON_CLEANUP);
	settle();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(ppe_instances, 1u);
}

TEST_F(offload, destroying_a_device_twice_queues_it_once_and_null_does_not_kick)
{
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	net_device *dev;
	{
		// Detaching hands the device over from the tunnel to the caller and is done under
		// tunnel_lock. The lock is released again before kel_ppe_dev_destroy, which is called
		// without it.
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		dev = kel_ppe_tunnel_detach(tun());
	}
	// Setting up the tunnel has already kicked the worker, so those entries must go before the
	// count for the null device can be expected to be zero.
	model::clear_trace();
	kel_ppe_dev_destroy(nullptr);
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "mod_delayed_work"), 0);
	kel_ppe_dev_destroy(dev);
	kel_ppe_dev_destroy(dev);
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		int n = 0;
		// Walks the cleanup list by its links until it is back at the head. Linking the same node
		// twice would damage the list, so the second destroy has to notice that the device is
		// queued already.
		for (kel::list_head *p = kel_ppe_cleanup.next; p != &kel_ppe_cleanup; p = p->next)
			n++;
		EXPECT_EQ(n, 1);
	}
	model::run_due_work();
	EXPECT_FALSE(busy(VLAN));
}

// What kelctl shows as the offload moves.
nlohmann::json kelctl_json(const std::vector<std::string> &args)
{
	std::ostringstream out, err;
	std::vector<std::string> a = { "-j" };
	a.insert(a.end(), args.begin(), args.end());
	// Runs the tool inside the test process with its own streams, over the model's transport, so
	// what it prints is the state of the code under test at that moment.
	EXPECT_EQ(kelctl::run(a, kelctl::model_transport(true, nullptr), out, err), 0) << err.str();
	// With exceptions switched off, malformed output yields a discarded value instead of a throw.
	// The caller's own checks on the result then fail in the ordinary way.
	return nlohmann::json::parse(out.str(), nullptr, false);
}

TEST_F(offload, kelctl_shows_state_reason_and_vp_as_they_change)
{
	// One refused lease holds the tunnel in the wait state long enough to be looked at. The
	// missing VP, -1 inside the module, is shown as null in the JSON.
	fake_ppe::fail("ppe_drv_br_fdb_owner_get_v1", 1);
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	nlohmann::json t = kelctl_json({ "tunnels" });
	ASSERT_TRUE(t.is_array() && t.size() == 1) << t.dump();
	EXPECT_EQ(t[0]["offload"]["state"], "wait");
	EXPECT_EQ(t[0]["offload"]["vp"], nullptr);
	model::advance(secs(3));
	t = kelctl_json({ "tunnels" });
	EXPECT_EQ(t[0]["offload"]["state"], "active");
	EXPECT_EQ(t[0]["offload"]["vp"], vp());
	nlohmann::json st = kelctl_json({ "status" });
	EXPECT_EQ(st["offload"]["enabled"], true);
	EXPECT_EQ(st["offload"]["instances"], 1);
	EXPECT_EQ(st["offload"]["busy_vlans"], nlohmann::json::array({ 10 }));
	std::ostringstream out, err;
	ASSERT_EQ(kelctl::run({ "status" }, kelctl::model_transport(true, nullptr), out, err), 0);
	EXPECT_NE(out.str().find("  ppe_offload Y, ppe_instances 1, busy VLANs 10\n"), std::string::npos) << out.str();
}

// ---- Revalidation ----------------------------------------------------------------------------

TEST_F(offload, revalidation_keeps_a_next_hop_change_and_rebuilds_on_a_mac_change)
{
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	// The generation tells a kept instance from a rebuilt one. The state alone cannot, since it
	// reads active in both cases.
	const u32 gen = tun()->ppe_gen;

	// Another router, same MAC: the next hop is not compared.
	model::route_del(ipv4(192, 0, 2, 0), 24);
	model::route_add({ .dst = ipv4(192, 0, 2, 0), .prefix_len = 24, .dev = eth, .gateway = GW2 });
	resolve(GW2, GW_MAC);
	// An active tunnel's outer path is looked at again every 30 s, so this is the shortest step
	// that is certain to include a check.
	model::advance(secs(30));
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(tun()->ppe_gen, gen);

	// The router's MAC changes: out of hardware at once, with the message.
	s32 vp_when_stale = 0;
	resolve(GW2, GW_MAC2);
	fake_ppe::on_call("ppe_tun_decap_disable", [&] { vp_when_stale = vp(); }, true);
	model::advance(secs(30));
	EXPECT_EQ(state(), KEL_PPE_STALE);
	EXPECT_EQ(vp(), -1) << "out of the packet path with the state change";
	// Old and new values are printed in pairs for MAC, source address and port. Only the MAC pair
	// differs here, and that is enough to take the tunnel out.
	EXPECT_EQ(model::log_count("ppe tunnel vlan=10 quiesced: outer path changed (02:00:00:00:fe:01 -> "
				   "02:00:00:00:fe:02, src 10.0.0.1 -> 10.0.0.1, port 1 -> 1)\n"),
		  1);
	settle();
	EXPECT_EQ(vp_when_stale, -1) << "no VP while the instance is torn down";
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_NE(tun()->ppe_gen, gen);
	EXPECT_EQ(std::memcmp(hw().tunnel_of(tun()->ppe_dev)->hdr.l2.dmac, GW_MAC2.data(), 6), 0);
}

TEST_F(offload, a_momentarily_unresolved_next_hop_on_the_same_path_stays_and_is_checked_3s_later)
{
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	const u32 gen = tun()->ppe_gen;
	neighbour *n = model::neigh_find(eth, GW);
	model::neigh_update(n, model::nud::failed, GW_MAC);
	// A revalidation looks up the route, so the lookup counter shows when the worker checked
	// without any change in the tunnel's state.
	const long before = model::route_lookups();
	model::advance(secs(30));
	EXPECT_EQ(state(), KEL_PPE_ACTIVE) << "kept in hardware";
	const long at_check = model::route_lookups();
	EXPECT_GT(at_check, before);
	model::advance(secs(3));
	EXPECT_GT(model::route_lookups(), at_check) << "checked again 3 s later, not 30";
	model::neigh_update(n, model::nud::reachable, GW_MAC);
	model::advance(secs(3));
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(tun()->ppe_gen, gen);
	const long resolved = model::route_lookups();
	// Once the neighbour has resolved, a further 3 s must bring no lookup at all. If the short
	// interval stuck, the worker would keep waking every 3 s for a healthy tunnel.
	model::advance(secs(3));
	EXPECT_EQ(model::route_lookups(), resolved) << "back to the 30 s interval";
}

TEST_F(offload, losing_the_egress_quiesces_and_a_lost_route_is_rejected)
{
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	model::route_del(ipv4(192, 0, 2, 0), 24);
	model::advance(secs(30));
	// -101 is -ENETUNREACH from the route lookup. The tunnel is first made stale and loses its VP;
	// the run 3 s later tears the instance down, tries to build again and ends up waiting for a
	// route.
	EXPECT_EQ(model::log_count("ppe tunnel vlan=10 quiesced: outer route rejected (-101)\n"), 1);
	EXPECT_EQ(state(), KEL_PPE_STALE);
	EXPECT_EQ(vp(), -1);
	model::advance(secs(3));
	EXPECT_EQ(state(), KEL_PPE_WAIT);
	EXPECT_EQ(reason(), KEL_PPE_REASON_NO_ROUTE);
	EXPECT_EQ(vp(), -1);
	EXPECT_FALSE(busy(VLAN)) << "the stale instance was torn down";
}

TEST_F(offload, a_gate_that_cannot_be_rearmed_sends_the_tunnel_back_to_software)
{
	kel_ctx.eth_mtu = 1500; // the uplink's MTU, known once it is set
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	kel_ppe_priv *priv = kel_ppe_priv_of(tun()->ppe_dev);
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		// Armed by hand at 1400, with gate_max set to the same value under the same lock. The
		// worker compares gate_max with the size it now wants, so the two must agree or it would
		// rearm for no reason.
		ASSERT_TRUE(kel_ppe_vp_arm_encap_gate(vp(), 1400));
		priv->gate_max = 1400;
	}
	EXPECT_EQ(hw().vp(vp())->mru, 9216u) << "MRU 1514 raised before the MTU is set";
	EXPECT_EQ(hw().vp(vp())->mtu, 1400u);
	EXPECT_EQ(hw().vp(vp())->mtu_action, FAL_MAC_RDT_TO_CPU);
	EXPECT_FALSE(kel_ppe_vp_arm_encap_gate(vp(), 0));
	// The smaller of 1500 and 1450, less 36 bytes of outer headers, gives 1414. The worker notices
	// the difference on its next run and rearms the gate in place, without a rebuild.
	tunnel_mtu = 1450; // wants 1450 - 36
	model::advance(secs(3));
	EXPECT_EQ(model::log_count("ppe: vlan 10 encap gate 1400 -> 1414\n"), 1);
	EXPECT_EQ(hw().vp(vp())->mtu, 1414u);
	tunnel_mtu = 1440;
	// The wanted size is now 1440 - 36 = 1404 and the engine refuses it. A gate left at 1414 would
	// let through frames that are too large once encapsulated, so the instance is given up and
	// built afresh.
	fake_ppe::fail("fal_port_mtu_set", 1);
	model::advance(secs(3));
	EXPECT_EQ(model::log_count("ppe: vlan 10 encap gate 1414 -> 1404 failed, back to software\n"), 1);
	settle();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE) << "rebuilt";
	kel_ctx.eth_mtu = 0;
}

// Loaded as "insmod kel_vamo.ko ppe_offload=1": the setter runs before the
// module's init, when the worker and its lock do not exist yet; the start's
// kick then builds as usual.
class offload_at_load : public offload {
protected:
	void before_load() override { EXPECT_EQ(model::param_write("ppe_offload", "1"), 0); }
};

TEST_F(offload_at_load, the_setter_before_init_kicks_nothing_and_the_tunnel_is_built)
{
	EXPECT_EQ(model::param_read("ppe_offload"), "Y\n");
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
}

// ---- Service code 12 -------------------------------------------------------------------------

class offload_sc : public offload {
protected:
	// 0xA4 has bits 7, 5 and 2 set. Starting the offload clears bits 7 and 5, 0xA0 together, and
	// leaves 0x04, which is the value these tests look for while the offload is on. It has to be
	// in place before the module loads, because the start already changes it.
	void before_load() override { hw().set_servcode_platform(KEL_SC_DS_UPLINK, 0xA4); }
	static u32 sc12() { return hw().sc[KEL_SC_DS_UPLINK].bypass_bitmap[1]; }
};

TEST_F(offload_sc, bypass_cleared_at_start_and_restored_only_after_offload_off_and_the_last_instance)
{
	EXPECT_EQ(sc12(), 0x04u);
	// No tunnel exists yet. The changed service code counts as one instance and holds one module
	// reference, just as a tunnel does, so the tunnel added below brings the count to 2.
	EXPECT_EQ(ppe_instances, 1u);
	EXPECT_EQ(model::module_refs(), base_refs + 1);
	EXPECT_EQ(model::rmmod(), -EAGAIN) << "no unload while the service code is changed";
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(ppe_instances, 2u);

	// Bit 7 set again by the platform: cleared again.
	hw().sc[KEL_SC_DS_UPLINK].bypass_bitmap[1] |= 0x80;
	model::advance(secs(3));
	EXPECT_EQ(sc12(), 0x04u);

	// The refusal keeps the tunnel's instance alive past the switch-off, which shows that the
	// bypass bits wait for it. Restoring them earlier would change how the uplink is handled while
	// a tunnel still depends on it.
	fake_ppe::fail("ppe_drv_br_fdb_owner_cleanup_v1", 1);
	ASSERT_EQ(model::param_write("ppe_offload", "0"), 0);
	model::run_due_work();
	EXPECT_EQ(state(), KEL_PPE_PENDING);
	EXPECT_EQ(reason(), KEL_PPE_REASON_DISABLED);
	EXPECT_TRUE(busy(VLAN));
	EXPECT_EQ(sc12(), 0x04u) << "an instance is left";
	settle();
	EXPECT_FALSE(busy(VLAN));
	EXPECT_EQ(sc12(), 0xA4u);
	EXPECT_EQ(ppe_instances, 0u);
	EXPECT_EQ(model::module_refs(), base_refs);
	EXPECT_EQ(model::log_count("ppe: DS uplink bridging bypass restored (sc 12 bypass_bitmap_1 0xa4)\n"), 1);

	ASSERT_EQ(model::param_write("ppe_offload", "1"), 0);
	settle();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE) << "on again: rebuilt";
	EXPECT_EQ(sc12(), 0x04u);
}

TEST_F(offload_sc, only_the_bits_cleared_here_are_restored)
{
	// Switching off first returns the bits and forgets them, so the new platform value is read
	// afresh when the offload comes on again.
	ASSERT_EQ(model::param_write("ppe_offload", "0"), 0);
	settle();
	ASSERT_EQ(sc12(), 0xA4u);
	// 0x84 has bits 7 and 2, so this time bit 7 alone is cleared and remembered. With bit 0 added
	// from outside the value is 0x05, and the restore gives 0x05 | 0x80 = 0x85. Writing back a
	// saved copy of the whole word would lose bit 0.
	hw().set_servcode_platform(KEL_SC_DS_UPLINK, 0x84);
	ASSERT_EQ(model::param_write("ppe_offload", "1"), 0);
	settle();
	EXPECT_EQ(sc12(), 0x04u);
	hw().sc[KEL_SC_DS_UPLINK].bypass_bitmap[1] |= 0x01; // someone else's bit, not ours
	ASSERT_EQ(model::param_write("ppe_offload", "0"), 0);
	settle();
	EXPECT_EQ(sc12(), 0x85u) << "bit 7 back, bit 5 never ours, bit 0 left as set";
	hw().set_servcode_platform(KEL_SC_DS_UPLINK, 0x85);
}

TEST_F(offload_sc, a_failing_restore_is_retried_and_at_stop_names_the_bits)
{
	ASSERT_EQ(model::param_write("ppe_offload", "0"), 0);
	fake_ppe::fail("fal_servcode_config_set", 1);
	model::run_due_work();
	EXPECT_EQ(sc12(), 0x04u);
	// The failed write leaves the unit counted, so the module stays pinned and the next run knows
	// there is still something to restore.
	EXPECT_EQ(ppe_instances, 1u);
	model::advance(secs(3));
	EXPECT_EQ(sc12(), 0xA4u) << "retried on the next run";
	EXPECT_EQ(ppe_instances, 0u);
	ASSERT_EQ(model::param_write("ppe_offload", "1"), 0);
	model::run_due_work();
	ASSERT_EQ(sc12(), 0x04u);

	// At stop the write fails: the error names what was removed.
	fake_ppe::fail("fal_servcode_config_set", 1);
	// Called directly, because there is no worker run after a stop to retry in. The message is
	// then the one record of the cleared bits: 0xA4 less the remaining 0x04 is 0xa0.
	kel_ppe_ds_restore_at_exit();
	EXPECT_EQ(model::log_count("ppe: DS uplink bridging bypass (sc 12) left modified, original bits 0xa0\n"), 1);
	// Put back by hand, and the count the exit path leaves alone with it.
	hw().set_servcode_platform(KEL_SC_DS_UPLINK, 0xA4);
	kel::write_once(ppe_instances, ppe_instances - 1);
	plat_module_put();
}

// ---- The offload switch -----------------------------------------------------------------------

TEST_F(offload, offload_off_destroys_every_instance_and_on_again_rebuilds)
{
	ASSERT_EQ(add(VLAN), 0);
	// The worker finds a tunnel's bridge by a name made from the VLAN ID, and the alias marks it
	// as one of ours. Without both, the second tunnel would stay waiting.
	net_device *br20 = model::bridge_create("kelbr20");
	model::netdev_set_alias(br20, KEL_PPE_VSI_ALIAS);
	ASSERT_EQ(add(20, REMOTE2, 0x20), 0);
	model::run_due_work();
	ASSERT_EQ(state(VLAN), KEL_PPE_ACTIVE);
	ASSERT_EQ(state(20), KEL_PPE_ACTIVE);
	EXPECT_EQ(ppe_instances, 2u);
	ASSERT_EQ(model::param_write("ppe_offload", "0"), 0);
	// A single run has to take down both instances; nothing here waits for a retry period.
	model::run_due_work();
	for (u16 v : { VLAN, u16(20) }) {
		EXPECT_EQ(state(v), KEL_PPE_PENDING);
		EXPECT_EQ(reason(v), KEL_PPE_REASON_DISABLED);
		EXPECT_EQ(vp(v), -1);
	}
	EXPECT_EQ(ppe_instances, 0u);
	EXPECT_EQ(fake_ppe::leaks(), "");
	ASSERT_EQ(model::param_write("ppe_offload", "1"), 0);
	model::run_due_work();
	EXPECT_EQ(state(VLAN), KEL_PPE_ACTIVE);
	EXPECT_EQ(state(20), KEL_PPE_ACTIVE);
	kel_tunnel_del(20);
	settle();
	EXPECT_FALSE(busy(20));
	model::netdev_destroy(br20);
}

TEST_F(offload, an_unparsable_ppe_offload_write_changes_nothing)
{
	model::clear_trace();
	EXPECT_EQ(model::param_write("ppe_offload", "maybe"), -EINVAL);
	EXPECT_EQ(model::param_read("ppe_offload"), "Y\n");
	// A kick shows up in the trace as mod_delayed_work, so a zero count means the rejected value
	// did not even wake the worker.
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "mod_delayed_work"), 0);
	EXPECT_EQ(model::param_perm("ppe_offload"), 0644);
	EXPECT_EQ(model::param_perm("ppe_instances"), 0444);
}

TEST_F(offload, setup_while_offload_is_off_builds_nothing_until_it_is_on)
{
	ASSERT_EQ(model::param_write("ppe_offload", "0"), 0);
	ASSERT_EQ(add(), 0);
	settle();
	EXPECT_EQ(state(), KEL_PPE_PENDING);
	EXPECT_EQ(reason(), KEL_PPE_REASON_DISABLED);
	// Not even the lease was asked for: the switch is looked at before the first vendor call of a
	// bring-up.
	EXPECT_TRUE(fake_ppe::calls("ppe_drv_br_fdb_owner_get_v1").empty());
	ASSERT_EQ(model::param_write("ppe_offload", "1"), 0);
	model::run_due_work();
	EXPECT_EQ(state(), KEL_PPE_ACTIVE);
}

TEST_F(offload, with_nothing_in_hardware_or_pending_a_run_does_not_rearm)
{
	settle();
	model::clear_trace();
	kel_ppe_kick();
	model::run_due_work();
	// The worker rearms itself with queue_delayed_work, while a kick uses mod_delayed_work, so the
	// kick above does not disturb this count. An idle module must not keep waking up.
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "queue_delayed_work"), 0);
}

TEST_F(offload, sizes_of_the_inner_frame)
{
	kel_tunnel t{};
	// VXLAN and GENEVE cost 20 + 8 + 8 = 36 bytes for IPv4, UDP and their own header: 1500 - 36 =
	// 1464. GRE costs 20 + 4, or 20 + 8 with a key: 1476 and 1472. A cap of 1400 gives 1364 and a
	// cap of 0 means none. An uplink MTU of 0 is not known yet and gives 0, not a wrapped-around
	// value.
	struct { u8 encap; u32 key; unsigned int eth, cap, want; } cases[] = {
		{ KEL_ENCAP_VXLAN, 0, 1500, 0, 1464 },  { KEL_ENCAP_GENEVE, 0, 1500, 0, 1464 },
		{ KEL_ENCAP_SOFTGRE, 0, 1500, 0, 1476 }, { KEL_ENCAP_SOFTGRE, 7, 1500, 0, 1472 },
		{ KEL_ENCAP_VXLAN, 0, 1500, 1400, 1364 }, { KEL_ENCAP_VXLAN, 0, 0, 0, 0 },
	};
	const u32 eth_mtu = kel_ctx.eth_mtu;
	for (auto &c : cases) {
		t.encap = c.encap;
		t.key = c.key;
		kel_ctx.eth_mtu = c.eth;
		tunnel_mtu = c.cap;
		EXPECT_EQ(kel_ppe_inner_frame_max(&t), c.want) << int(c.encap) << " " << c.key << " " << c.cap;
	}
	kel_ctx.eth_mtu = eth_mtu;
	tunnel_mtu = 1500;
	char name[16];
	kel_ppe_bridge_name(name, sizeof(name), 4094);
	EXPECT_STREQ(name, "kelbr4094");
	kel_ppe_bridge_name(name, sizeof(name), 0);
	EXPECT_STREQ(name, "kelbr0");
}

TEST_F(offload, the_egress_port_behind_802_1q_and_bridges)
{
	// eth1.20 on a bridge whose ports are wlan0 (wireless), p1..p8; only p9
	// is an engine port unless the test makes another one.
	net_device *lan = model::bridge_create("lan0");
	std::vector<net_device *> ports;
	net_device *wl = model::netdev_create("wlan0");
	model::bridge_add_port(lan, wl);
	// Nine ports, because the search stops after eight Ethernet ports. The last one, p9, has an
	// engine port and must still not be found, while wlan0 has one and is passed over for being
	// wireless.
	for (int i = 1; i <= 9; i++) {
		ports.push_back(model::netdev_create("p" + std::to_string(i)));
		model::bridge_add_port(lan, ports.back());
	}
	hw().set_port(wl, 2);
	hw().set_port(ports[8], 3);
	net_device *vl = model::vlan_create("lan0.20", lan, 20);
	kel_ppe_port port{};
	{
		SCOPED_TRACE("only the ninth Ethernet port is the engine's");
		EXPECT_EQ(kel_ppe_resolve_port(lan, &port), -ENODEV);
	}
	// ports[1] is p2. p1 before it has no engine port, so the search has to go on past a port that
	// does not qualify.
	hw().set_port(ports[1], 4);
	model::bridge_vlan_add(ports[1], 20, false);
	ASSERT_EQ(kel_ppe_resolve_port(vl, &port), 0);
	EXPECT_EQ(port.xmit_port, 4) << "the first Ethernet port with an engine port, the wireless one skipped";
	EXPECT_EQ(port.port_ifindex, plat_netdev_ifindex(ports[1]));
	EXPECT_EQ(port.outer_vlan, 20) << "tagged on that port";
	EXPECT_EQ(std::memcmp(port.smac, plat_netdev_addr(vl), 6), 0) << "the route's own device's address";
	model::bridge_vlan_add(ports[1], 20, true);
	ASSERT_EQ(kel_ppe_resolve_port(vl, &port), 0);
	EXPECT_EQ(port.outer_vlan, 0) << "the port sends VLAN 20 untagged";
	// The source MAC is read from the device's address attribute. A failed read gives -EAGAIN,
	// which sets it apart from the -ENODEV of a path with no usable port.
	model::sysfs_fail(vl, "address", -EIO);
	EXPECT_EQ(kel_ppe_resolve_port(vl, &port), -EAGAIN);
	model::sysfs_clear(vl, "address");
	// The VLAN device sits on the bridge, so it goes first.
	model::netdev_destroy(vl);
	model::netdev_destroy(lan);
	for (net_device *d : ports)
		model::netdev_destroy(d);
	model::netdev_destroy(wl);
}

// ---- A randomised run ---------------------------------------------------------------------------

// Invariants that hold after every worker run.
void check_invariants(unsigned int sc_units)
{
	// Both lists and the tunnels' fields change under this lock, so the counts and states below
	// belong to one moment.
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	unsigned int owners = 0;
	kel_ppe_priv *p;
	list_for_each_entry(p, &kel_ppe_owners, owner_node)
		owners++;
	// sc_units is 1 while the service code's bits are cleared and 0 otherwise; the remaining count
	// must match the owners list one for one.
	EXPECT_EQ(ppe_instances, owners + sc_units) << "every counted VLAN has its instance";
	kel_tunnel *t;
	list_for_each_entry(t, &kel_ctx.tunnels, list) {
		if (t->ppe_state == KEL_PPE_ACTIVE) {
			EXPECT_GT(t->ppe_vp, 63) << "vlan " << t->vlan_id;
			ASSERT_NE(t->ppe_dev, nullptr);
			EXPECT_TRUE(kel_ppe_vlan_hw_held(t->vlan_id));
			// Asks the simulated engine which port the device has, so the module's own record is
			// compared with an independent one.
			EXPECT_EQ(fake_ppe::state().port_of(t->ppe_dev), t->ppe_vp);
		} else {
			// Holds for stale tunnels as well as for those waiting or off: an instance on its way
			// out must no longer be reachable through its VP.
			EXPECT_EQ(t->ppe_vp, -1) << "vlan " << t->vlan_id << " state " << int(t->ppe_state);
		}
	}
}

TEST_F(offload, randomised_changes_and_faults_keep_the_invariants_and_leave_nothing)
{
	// Base 0 lets the variable hold a decimal or 0x-prefixed seed. The trace below prints the seed
	// with a failure, and setting it again replays the same sequence of choices.
	const unsigned int seed = [] {
		const char *s = std::getenv("KEL_OFFLOAD_SEED");
		return s ? unsigned(std::strtoul(s, nullptr, 0)) : 20270102u;
	}();
	SCOPED_TRACE("KEL_OFFLOAD_SEED=" + std::to_string(seed));
	std::mt19937 rng(seed);
	net_device *br20 = model::bridge_create("kelbr20");
	model::netdev_set_alias(br20, KEL_PPE_VSI_ALIAS);
	const char *entries[] = { "ppe_drv_br_fdb_owner_get_v1", "ppe_tun_alloc", "ppe_tun_configure",
				  "ppe_tun_activate", "ppe_tun_decap_enable", "nss_ppe_bridge_mgr_join_bridge",
				  "ppe_drv_br_fdb_owner_cleanup_v1", "ppe_tun_decap_disable", "ppe_tun_deactivate",
				  "ppe_drv_port_get_vp_stats", "ppe_drv_br_fdb_owner_valid_v1", "fal_servcode_config_get",
				  "fal_servcode_config_set", "ppe_drv_port_xcpn_mode_set" };
	const u16 vlans[] = { VLAN, 20 };
	// Follows the route as the steps change it, so that a route is never deleted twice and a
	// neighbour is updated only while there is a router to update.
	be32 cur_gw = GW; // 0: no route
	int active_seen = 0, torn_down = 0;
	// Stops at the first step that fails, since later steps would only add noise from the same
	// fault.
	for (int step = 0; step < 300 && !HasFailure(); step++) {
		const u16 v = vlans[rng() % 2];
		switch (rng() % 9) {
		// Two remotes and three keys, 0x100 to 0x102, make six variants, few enough that an add
		// often repeats the tunnel already there and takes the unchanged path.
		case 0: case 1: add(v, rng() % 2 ? REMOTE : REMOTE2, 0x100 + rng() % 3); break;
		case 2: kel_tunnel_del(v); break;
		case 3:
			if (cur_gw)
				resolve(cur_gw, rng() % 2 ? GW_MAC : GW_MAC2);
			break;
		case 4:
			if (cur_gw)
				model::route_del(ipv4(192, 0, 2, 0), 24);
			// Three times out of four a router is chosen, either of the two; otherwise the tunnels
			// are left without a route.
			cur_gw = rng() % 4 ? (rng() % 2 ? GW : GW2) : 0;
			if (cur_gw)
				model::route_add({ .dst = ipv4(192, 0, 2, 0), .prefix_len = 24, .dev = eth, .gateway = cur_gw });
			break;
		case 5: model::param_write("ppe_offload", rng() % 3 ? "1" : "0"); break;
		case 6: fake_ppe::fail(entries[rng() % std::size(entries)], 1 + rng() % 2, rng() % 3); break;
		// 1 to 31 s, which covers both the 3 s retry and the 30 s revalidation.
		case 7: model::advance(secs(1 + rng() % 31)); break;
		default: model::run_due_work(); break;
		}
		// The step itself may only have queued work; the invariants are promised after a worker
		// run, so one is made before checking.
		model::run_due_work();
		// The service code's unit: counted exactly while its bits are cleared here.
		const unsigned int sc_units = ppe_instances - [] {
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			unsigned int n = 0;
			kel_ppe_priv *p;
			list_for_each_entry(p, &kel_ppe_owners, owner_node)
				n++;
			return n;
		}();
		EXPECT_LE(sc_units, 1u);
		check_invariants(sc_units);
		active_seen += state(VLAN) == KEL_PPE_ACTIVE || state(20) == KEL_PPE_ACTIVE;
		torn_down += int(fake_ppe::calls("ppe_tun_free").size());
		// Emptied after each step so that a ppe_tun_free is counted once in torn_down.
		fake_ppe::clear_calls();
	}
	EXPECT_GT(active_seen, 5) << "the run spent time in hardware";
	EXPECT_GT(torn_down, 5) << "and instances were torn down";
	// Faults still armed from the last steps could refuse the final teardown, so they are dropped
	// before the run is wound down.
	fake_ppe::state().clear_faults();
	for (u16 v : vlans)
		kel_tunnel_del(v);
	if (cur_gw)
		model::route_del(ipv4(192, 0, 2, 0), 24);
	model::route_add({ .dst = ipv4(192, 0, 2, 0), .prefix_len = 24, .dev = eth, .gateway = GW });
	// Removing the tunnels is not enough for a count of 0: the service code's unit goes only once
	// the offload is off. The settling that follows leaves time for teardowns still waiting for a
	// retry.
	model::param_write("ppe_offload", "0");
	settle(10);
	EXPECT_EQ(ppe_instances, 0u);
	EXPECT_EQ(fake_ppe::leaks(), "");
	model::netdev_destroy(br20);
}

} // namespace
