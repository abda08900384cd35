// SPDX-License-Identifier: GPL-2.0
// The engine simulator the offload is tested against: its objects, trace,
// faults, hooks and exception queue, its leak report, and the caller's
// rules it enforces (each shown tripped by a wrong call sequence).
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ppe.h"
#include "fixture.h"
#include "lib/guard.h"
#include "model.h"

namespace {

// The leading 0x02 marks a locally administered unicast address.
const u8 MAC1[6] = { 0x02, 0, 0, 0, 0, 0x01 };
const u8 MAC2[6] = { 0x02, 0, 0, 0, 0, 0x02 };
// Virtual ports lie above 63 here, and the first tunnel gets 64, so 70 leaves a gap below the
// client. In traces it appears as 0x2000046, which is the virtual-port flag 0x2000000 with 70
// (0x46).
constexpr s32 CLIENT_VP = 70;

// Matches a part of a line, so a case can name just the telling words of a violation. An empty
// list gives false.
bool contains(const std::vector<std::string> &lines, const std::string &needle)
{
	for (const std::string &l : lines)
		if (l.find(needle) != std::string::npos)
			return true;
	return false;
}

// Used as failure output, to show which violations were reported instead of the expected one.
std::string joined(const std::vector<std::string> &lines)
{
	std::string out;
	for (const std::string &l : lines)
		out += l + "\n";
	return out;
}

bool src_cb(ppe_tun_excp_info *info, void *);
bool dest_cb(ppe_tun_excp_info *info, void *);

// What the callbacks saw.
struct seen {
	int src = 0, dest = 0;
	// Starts as true so that a later false proves a callback ran, and ran outside task context.
	bool in_task = true;
	net_device *dev = nullptr;
	unsigned int len = 0;
} g_seen;

// The callback owns the frame: it must read the device and length before freeing it, and return
// true to tell the engine the frame was taken.
bool src_cb(ppe_tun_excp_info *info, void *)
{
	g_seen.src++;
	g_seen.in_task = plat_in_task();
	g_seen.dev = plat_skb_dev(info->skb);
	g_seen.len = plat_skb_len(info->skb);
	plat_kfree_skb(info->skb);
	return true;
}

// Leaves dev and len alone, so after a destination exception those two still show the last source
// exception.
bool dest_cb(ppe_tun_excp_info *info, void *)
{
	g_seen.dest++;
	g_seen.in_task = plat_in_task();
	plat_kfree_skb(info->skb);
	return true;
}

// The engine alone, driven through its entry points as the offload would:
// a tunnel device, its VLAN's bridge, a client on a virtual port and the
// uplink on physical port 1.
class sim_test : public model_test {
protected:
	// The ports are set after export_all(), which puts the engine back to its defaults. The tunnel
	// device gets no port here, since ppe_tun_alloc() assigns its VP.
	void SetUp() override
	{
		model_test::SetUp();
		fake_ppe::export_all();
		tun = model::netdev_create("kelppe0");
		br = model::bridge_create("kelbr10");
		wlan = model::netdev_create("wlan0-v10");
		eth = model::netdev_create("eth1");
		hw().set_port(eth, 1);
		hw().set_port(wlan, CLIENT_VP);
		// The record is a global and would otherwise carry counts over from the previous test.
		g_seen = {};
	}
	void TearDown() override
	{
		// A test that destroys a device itself sets its pointer to null, which keeps it from being
		// destroyed twice here.
		for (net_device *d : { tun, br, wlan, eth })
			if (d)
				model::netdev_destroy(d);
		model_test::TearDown();
	}

public:
	// The members from here on are public because the case tables' lambdas reach them through a
	// sim_test reference. A TEST_F body is a derived class, and C++ allows it protected access
	// only through its own type.
	static fake_ppe::engine &hw() { return fake_ppe::state(); }

	ppe_drv_br_fdb_owner *lease()
	{
		// RTNL is needed for the call only; the lease stays held after the guard is gone, until
		// ppe_drv_br_fdb_owner_put_v1(). A second request for the same bridge gives null and a
		// violation.
		kel::rtnl_guard rtnl;
		return ppe_drv_br_fdb_owner_get_v1(br);
	}
	// A tunnel as bring-up builds it: allocated, in exception mode 1,
	// configured, encapsulating and decapsulating, in the bridge's VSI.
	s32 bring_up(ppe_drv_br_fdb_owner **o)
	{
		*o = lease();
		// These are EXPECT and not ASSERT checks because the function returns a value, and a fatal
		// gtest assertion can only be used in a function returning void.
		EXPECT_NE(*o, nullptr);
		EXPECT_TRUE(ppe_tun_alloc(tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN));
		// The device has a port number only from ppe_tun_alloc() on, so the lookup cannot move
		// above it.
		const s32 vp = ppe_drv_port_num_from_dev(tun);
		EXPECT_GT(vp, 63);
		EXPECT_TRUE(ppe_drv_port_xcpn_mode_set(u16(vp), 1));
		EXPECT_TRUE(ppe_tun_configure(tun, &hdr, &cbs));
		EXPECT_TRUE(ppe_tun_activate(tun));
		EXPECT_TRUE(ppe_tun_decap_enable(tun));
		EXPECT_EQ(nss_ppe_bridge_mgr_join_bridge(tun, br), 0);
		return vp;
	}
	// Teardown in the order that leaves the engine clean.
	void tear_down(ppe_drv_br_fdb_owner *o)
	{
		EXPECT_TRUE(ppe_tun_decap_disable(tun));
		EXPECT_TRUE(ppe_tun_deactivate(tun));
		// The cleanup removes FDB entries pointing at the tunnel's VP while the tunnel still
		// exists. ppe_tun_free() with such entries left is a violation, and so is putting the
		// lease before its entries are gone.
		EXPECT_TRUE(ppe_drv_br_fdb_owner_cleanup_v1(o, tun));
		EXPECT_EQ(nss_ppe_bridge_mgr_leave_bridge(tun, br), 0);
		// ppe_tun_free() reports a tunnel that is still configured, so this has to come first.
		ppe_tun_deconfigure(tun);
		ppe_tun_free(tun);
		ppe_drv_br_fdb_owner_put_v1(o);
	}
	// The client's VP joined to the bridge's VSI, as WLAN membership does.
	void client_joins(ppe_drv_br_fdb_owner *o)
	{
		// One RTNL section covers both steps, so the lease holds the member before the device
		// enters the VSI.
		kel::rtnl_guard rtnl;
		EXPECT_EQ(ppe_drv_br_fdb_owner_hold_member_v1(o, wlan), 0);
		EXPECT_EQ(nss_ppe_bridge_mgr_join_bridge(wlan, br), 0);
	}
	void client_leaves(ppe_drv_br_fdb_owner *o)
	{
		kel::rtnl_guard rtnl;
		// This one call stands against both steps of client_joins(); no test follows it with
		// nss_ppe_bridge_mgr_leave_bridge() for the client.
		EXPECT_TRUE(ppe_drv_br_fdb_owner_leave_v2(o, wlan));
	}

	net_device *tun = nullptr, *br = nullptr, *wlan = nullptr, *eth = nullptr;
	// A test that wants other header values changes this before bring_up(), since
	// ppe_tun_configure() copies it.
	ppe_drv_tun_cmn_ctx hdr{ PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN, {}, {}, {} };
	ppe_tun_excp cbs{ src_cb, dest_cb };
};

TEST_F(sim_test, a_tunnel_lives_through_its_states_and_gives_its_vp_back)
{
	hdr.l3.ttl = 64;
	// The VXLAN header keeps the 24-bit VNI in the upper bits of a 32-bit word with 8 reserved
	// bits below, so VNI 10 is stored as 10 << 8 = 0xa00, in network order.
	hdr.tun.vxlan.vni = kel::cpu_to_be32(10 << 8);
	ppe_drv_br_fdb_owner *o;
	const s32 vp = bring_up(&o);
	const ppe_sim::tunnel *t = hw().tunnel_of(tun);
	ASSERT_NE(t, nullptr);
	EXPECT_TRUE(t->configured && t->encap && t->decap);
	EXPECT_EQ(t->hdr.l3.ttl, 64) << "the header context is the engine's copy";
	EXPECT_EQ(t->hdr.tun.vxlan.vni, kel::cpu_to_be32(10 << 8));
	EXPECT_EQ(hw().vp(vp)->xcpn_mode, 1);
	EXPECT_TRUE(ppe_drv_br_fdb_owner_valid_v1(o, tun)) << "a VSI member";

	// The decap entry names the tunnel's VP and carries service code 23.
	fal_tunnel_decap_entry_t e{};
	// The walk starts at the zeroed entry_index and writes back the index it found, which the
	// update below uses.
	ASSERT_EQ(fal_tunnel_decap_entry_getnext(0, FAL_TUNNEL_OP_MODE_INDEX, &e), SW_OK);
	EXPECT_EQ(e.action.src_info, u32(vp));
	EXPECT_EQ(e.action.service_code, 23u);
	fal_tunnel_action_t clear{};
	// Only the field named in the bitmap is written. The rest of the zeroed action is ignored, and
	// its service_code of 0 is the new value.
	clear.update_bitmap = 1u << FAL_TUNNEL_SERVICE_CODE_UPDATE;
	ASSERT_EQ(fal_tunnel_decap_action_update(0, e.entry_index, &clear), SW_OK);
	fal_tunnel_decap_entry_t again{};
	// The start index is inclusive: asking from the entry's own index finds the same entry again,
	// and asking from one past it finds nothing.
	again.entry_index = e.entry_index;
	ASSERT_EQ(fal_tunnel_decap_entry_getnext(0, FAL_TUNNEL_OP_MODE_INDEX, &again), SW_OK);
	EXPECT_EQ(again.action.service_code, 0u);
	again.entry_index++;
	EXPECT_NE(fal_tunnel_decap_entry_getnext(0, FAL_TUNNEL_OP_MODE_INDEX, &again), SW_OK) << "the only entry";

	// Frames handed to the VP are the engine's, accepted or not; only
	// accepted ones count, and the counter wraps.
	hw().vp(vp)->tx_pkts = 0xffffffff;
	{
		// The scope provides the packet path's context, including the RCU read section that
		// ppe_vp_tx_to_vp() demands.
		model::softirq_scope softirq;
		EXPECT_TRUE(ppe_vp_tx_to_vp(vp, model::skb_alloc(60)));
		EXPECT_FALSE(ppe_vp_tx_to_vp(vp + 1, model::skb_alloc(60)));
	}
	EXPECT_EQ(model::live_skbs(), 0);
	ppe_drv_port_hw_stats st{};
	ASSERT_TRUE(ppe_drv_port_get_vp_stats(s16(vp), &st));
	// The counter stood at 0xffffffff and one frame was accepted, which wraps it to 0. Had the
	// refused frame counted too, it would read 1.
	EXPECT_EQ(st.tx_pkts, 0u);

	// From here on t is stale, because the engine's tunnel record goes with ppe_tun_free().
	tear_down(o);
	EXPECT_EQ(ppe_drv_port_num_from_dev(tun), -1) << "the VP went with the tunnel";
	EXPECT_FALSE(ppe_drv_port_get_vp_stats(s16(vp), &st));
	EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
	EXPECT_EQ(fake_ppe::leaks(), "");
}

// The decap table holds the other users' entries too: a walk by index meets
// them in index order, the tunnels' among them, and a whole walk of 512 is no
// violation.
TEST_F(sim_test, the_decap_table_is_walked_by_index_across_every_users_entries)
{
	// Places the tunnel's own entry at index 5, between the other users' entries added below.
	hw().k.decap_index_base = 5;
	// Two entries from index 2, thus 2 and 3, with source 90 and service code 23. The checks
	// further down rely on both values.
	ASSERT_TRUE(hw().add_decap_entries(2, 2, fal_tunnel_action_t{ 0, 1, 0, 90, 23 }));
	ASSERT_TRUE(hw().add_decap_entries(5, 1, fal_tunnel_action_t{ 0, 1, 1, 90, 23 })); // under the tunnel's
	ASSERT_TRUE(hw().add_decap_entries(9, 1, fal_tunnel_action_t{ 0, 0, 0, 0, 0 }));
	ppe_drv_br_fdb_owner *o;
	const s32 vp = bring_up(&o);
	std::vector<std::pair<u32, u32>> walk; // index, source
	fal_tunnel_decap_entry_t e{};
	// Each call answers with the first entry at or after entry_index, so the index must be moved
	// past the hit or the walk would never end. Here it asks from 0, 3, 4, 6 and 10 and gets 2, 3,
	// 5, 9 and nothing.
	while (fal_tunnel_decap_entry_getnext(0, FAL_TUNNEL_OP_MODE_INDEX, &e) == SW_OK) {
		walk.emplace_back(e.entry_index, e.action.src_info);
		e.entry_index++;
	}
	// Index 5 appears once, with the tunnel's VP as source: the tunnel's entry hides the one added
	// there for another user.
	const std::vector<std::pair<u32, u32>> want = { { 2, 90 }, { 3, 90 }, { 5, u32(vp) }, { 9, 0 } };
	EXPECT_EQ(walk, want);

	// Updating the tunnel's entry leaves the others as they were.
	fal_tunnel_action_t clear{};
	clear.update_bitmap = 1u << FAL_TUNNEL_SERVICE_CODE_UPDATE;
	ASSERT_EQ(fal_tunnel_decap_action_update(0, 5, &clear), SW_OK);
	EXPECT_EQ(hw().tunnel_of(tun)->decap_entry.action.service_code, 0u);
	e = {};
	e.entry_index = 3;
	ASSERT_EQ(fal_tunnel_decap_entry_getnext(0, FAL_TUNNEL_OP_MODE_INDEX, &e), SW_OK);
	EXPECT_EQ(e.action.service_code, 23u);
	// Unlike the walk, an update needs an exact index. It does not slide on to the entry at 9.
	EXPECT_NE(fal_tunnel_decap_action_update(0, 7, &clear), SW_OK) << "no entry at 7";

	// Drops the tunnel, the lease and the entries together, which is why this test has no
	// tear_down().
	fake_ppe::forget();
	ASSERT_TRUE(hw().add_decap_entries(0, 600, fal_tunnel_action_t{}));
	e = {};
	// With 600 entries present, the 512 reads end at the permitted limit and not at the end of the
	// table. A 513th read in the same walk would be a violation.
	for (int i = 0; i < 512; i++) {
		ASSERT_EQ(fal_tunnel_decap_entry_getnext(0, FAL_TUNNEL_OP_MODE_INDEX, &e), SW_OK);
		e.entry_index++;
	}
	// Asking from index 0 again restarts the engine's count of calls in a walk.
	e.entry_index = 0; // a new walk
	EXPECT_EQ(fal_tunnel_decap_entry_getnext(0, FAL_TUNNEL_OP_MODE_INDEX, &e), SW_OK);
	EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
}

TEST_F(sim_test, vps_are_reused_or_not_as_the_knob_says)
{
	for (bool reuse : { true, false }) {
		SCOPED_TRACE(reuse);
		// Starting from an empty engine keeps the VP numbers of the first round out of the second;
		// the knob is set after it.
		fake_ppe::forget();
		hw().k.vp_reuse = reuse;
		ASSERT_TRUE(ppe_tun_alloc(tun, PPE_DRV_TUN_CMN_CTX_TYPE_GRETAP));
		const s32 first = ppe_drv_port_num_from_dev(tun);
		ppe_tun_free(tun);
		ASSERT_TRUE(ppe_tun_alloc(tun, PPE_DRV_TUN_CMN_CTX_TYPE_GENEVE));
		// With reuse the second tunnel gets the number just freed; without it the number must
		// differ, although the device is the same.
		EXPECT_EQ(ppe_drv_port_num_from_dev(tun) == first, reuse);
		ppe_tun_free(tun);
	}
	EXPECT_FALSE(ppe_tun_alloc(tun, ppe_drv_tun_cmn_ctx_type(3))) << "no such tunnel type";
}

TEST_F(sim_test, the_trace_records_every_call_with_its_arguments)
{
	ppe_drv_br_fdb_owner *o;
	const s32 vp = bring_up(&o);
	client_joins(o);
	// Bring-up and the client's join are traced as well, and the full comparison below must see
	// only the calls made after this point.
	fake_ppe::clear_calls();
	fal_mtu_ctrl_t mtu{ 1464, FAL_MAC_RDT_TO_CPU };
	fal_port_mtu_set(0, 0x2000000 | u32(vp), &mtu);
	ppe_drv_iface *iface = ppe_drv_iface_get_by_dev(br);
	ASSERT_NE(iface, nullptr);
	EXPECT_EQ(ppe_drv_br_fdb_add(iface, MAC1, true, 0x2000000 | CLIENT_VP), 0);
	EXPECT_EQ(ppe_drv_br_fdb_del_bymac_checked_v1(iface, MAC1), 0);
	// The VP's number is the engine's choice, so the expected text is built from it. For VP 64
	// this gives 0x2000040.
	const std::string vp_id = "0x" + [&] {
		char b[16];
		std::snprintf(b, sizeof(b), "%x", 0x2000000 | unsigned(vp));
		return std::string(b);
	}();
	EXPECT_EQ(fake_ppe::calls(), (std::vector<std::string>{
					     "fal_port_mtu_set 0 " + vp_id + " 1464 3",
					     "ppe_drv_iface_get_by_dev kelbr10",
					     "ppe_drv_br_fdb_add br=kelbr10 02:00:00:00:00:01 1 0x2000046",
					     "ppe_drv_br_fdb_del_bymac_checked_v1 br=kelbr10 02:00:00:00:00:01",
				     }));
	EXPECT_EQ(fake_ppe::calls("ppe_drv_iface_get_by_dev").size(), 1u);
	client_leaves(o);
	tear_down(o);
}

// "Fail the next n after k", per entry point and filtered.
TEST_F(sim_test, faults_fail_the_next_n_matching_calls_after_k)
{
	// The tunnel is only allocated and configured, since that is all that repeated calls of
	// ppe_tun_activate() need.
	ASSERT_TRUE(ppe_tun_alloc(tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN));
	ASSERT_TRUE(ppe_tun_configure(tun, &hdr, &cbs));
	// Five calls in a row give one letter each, so the string shows exactly which calls failed.
	auto activations = [&] {
		std::string out;
		for (int i = 0; i < 5; i++)
			out += ppe_tun_activate(tun) ? 'T' : 'F';
		return out;
	};
	struct {
		const char *name;
		// The first "after" matching calls pass, then n fail. With n = 2 and after = 1, call 1
		// passes, calls 2 and 3 fail, and 4 and 5 pass: TFFTT. An n of 0 sets no limit.
		unsigned int n, after;
		fake_ppe::filter f;
		const char *results;
	} const cases[] = {
		{ "next_one", 1, 0, {}, "FTTTT" },
		{ "two_after_one", 2, 1, {}, "TFFTT" },
		{ "every_one", 0, 0, {}, "FFFFF" },
		{ "this_device", 2, 0, fake_ppe::on_dev(tun), "FFTTT" },
		{ "another_device", 2, 0, fake_ppe::on_dev(wlan), "TTTTT" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Faults can outlive their case: one without a limit is never used up, and one filtered on
		// another device never matches here.
		hw().clear_faults();
		fake_ppe::fail("ppe_tun_activate", c.n, c.after, c.f);
		EXPECT_EQ(activations(), c.results);
	}
	hw().clear_faults();

	// A failing int entry point answers the given error, by bridge or MAC.
	fake_ppe::fail("nss_ppe_bridge_mgr_join_bridge", 1, 0, fake_ppe::on_bridge(br), -ENOENT);
	// The fault covers one call, so the same join succeeds when repeated.
	EXPECT_EQ(nss_ppe_bridge_mgr_join_bridge(tun, br), -ENOENT);
	EXPECT_EQ(nss_ppe_bridge_mgr_join_bridge(tun, br), 0);
	hw().set_port(wlan, CLIENT_VP);
	EXPECT_EQ(nss_ppe_bridge_mgr_join_bridge(wlan, br), 0);
	ppe_drv_iface *iface = ppe_drv_iface_get_by_dev(br);
	fake_ppe::fail("ppe_drv_br_fdb_add", 0, 0, fake_ppe::on_mac(MAC2));
	EXPECT_EQ(ppe_drv_br_fdb_add(iface, MAC1, true, 0x2000000 | CLIENT_VP), 0);
	// No error was given to fail(), and an int entry point then answers -EIO. The entry for MAC1
	// went through because the filter looks at the address.
	EXPECT_EQ(ppe_drv_br_fdb_add(iface, MAC2, true, 0x2000000 | CLIENT_VP), -EIO);
	EXPECT_EQ(ppe_drv_br_fdb_del_bymac_checked_v1(iface, MAC1), 0);
	EXPECT_EQ(nss_ppe_bridge_mgr_leave_bridge(wlan, br), 0);
	ppe_tun_deconfigure(tun);
	// The tunnel device is still in the bridge's VSI here. That is accepted with the default
	// knobs, while free_leaves_vsi = false makes it a violation.
	ppe_tun_free(tun);
	EXPECT_EQ(fake_ppe::leaks(), "");
}

// A hook runs as the entry point is called, before it acts and with the
// engine free to be called again: the world can change mid-sequence.
TEST_F(sim_test, a_race_hook_runs_before_the_call_acts)
{
	ppe_drv_br_fdb_owner *o;
	bring_up(&o);
	int runs = 0;
	fake_ppe::on_call(
		"ppe_drv_br_fdb_owner_valid_v1",
		[&] {
			runs++;
			// The hook changes the state that the interrupted call is about to look at, so the
			// call's answer shows which of the two came first.
			hw().revoke(tun); // the engine takes the membership back meanwhile
		},
		true);
	EXPECT_FALSE(ppe_drv_br_fdb_owner_valid_v1(o, tun)) << "the hook ran first";
	// Gives the membership back. The hook was registered to run once, so the next call sees the
	// restored state and runs stays at 1.
	hw().revoke(tun, false);
	EXPECT_TRUE(ppe_drv_br_fdb_owner_valid_v1(o, tun)) << "once";
	EXPECT_EQ(runs, 1);

	// A hook may call into the engine itself.
	fake_ppe::on_call("ppe_tun_deactivate", [&] { EXPECT_TRUE(ppe_tun_decap_disable(tun)); }, true,
			  fake_ppe::on_dev(tun));
	EXPECT_TRUE(ppe_tun_deactivate(tun));
	// The test never disables decapsulation directly, so this shows that the hook's nested call
	// took effect.
	EXPECT_FALSE(hw().tunnel_of(tun)->decap);
	// Decapsulation is already disabled and the tunnel deactivated. Both calls are repeated in
	// here and must still answer true.
	tear_down(o);
}

// Exceptions wait in the engine's queue and reach the tunnel's callbacks
// only when delivered, in softirq, with the tunnel's device on the frame.
TEST_F(sim_test, exceptions_are_delivered_later_in_softirq)
{
	ppe_drv_br_fdb_owner *o;
	const s32 vp = bring_up(&o);
	// The flag picks the callback: true queues a source exception, false a destination exception.
	ASSERT_TRUE(fake_ppe::inject(tun, true, model::skb_alloc(100)));
	EXPECT_EQ(g_seen.src, 0) << "never from inside the engine's call";
	EXPECT_EQ(fake_ppe::deliver(), 1u);
	EXPECT_EQ(g_seen.src, 1);
	EXPECT_FALSE(g_seen.in_task);
	EXPECT_EQ(g_seen.dev, tun);
	EXPECT_EQ(g_seen.len, 100u);

	// Forwarded in hardware from the client's VP: within the tunnel VP's
	// MTU it is sent; beyond it, with the to-CPU action, it is a
	// destination exception.
	hw().set_port(wlan, CLIENT_VP);
	fal_mtu_ctrl_t gate{ 1464, FAL_MAC_RDT_TO_CPU };
	ASSERT_EQ(fal_port_mtu_set(0, 0x2000000 | u32(vp), &gate), SW_OK);
	// The limit is 1464, so 1400 bytes go out and count in tx_pkts. The 1600-byte frame gives
	// false, is not counted and waits as an exception.
	EXPECT_TRUE(hw().forward(CLIENT_VP, vp, model::skb_alloc(1400)));
	EXPECT_FALSE(hw().forward(CLIENT_VP, vp, model::skb_alloc(1600)));
	EXPECT_EQ(hw().vp(vp)->tx_pkts, 1u);
	EXPECT_EQ(fake_ppe::deliver(), 1u);
	EXPECT_EQ(g_seen.dest, 1);

	// After free nothing is left to deliver to: the frame is dropped.
	tear_down(o);
	// The refused frame is still consumed, as the live frame count after it confirms.
	EXPECT_FALSE(fake_ppe::inject(tun, true, model::skb_alloc(60)));
	EXPECT_EQ(model::live_skbs(), 0);
}

// The engine takes only what it can put on the wire as it is, from the
// packet path: a whole Ethernet frame, segmented and checksummed, inside an
// RCU read section. Beyond the port's gate it sends the frame back.
TEST_F(sim_test, vp_tx_checks_its_caller_and_frame)
{
	ppe_drv_br_fdb_owner *o;
	const s32 vp = bring_up(&o);
	struct {
		const char *name;
		bool rcu;
		// A function and not a ready frame, because each call consumes its frame and the frame
		// must be built while its own case runs.
		std::function<sk_buff *()> make;
		const char *violation; // null: none
	} const cases[] = {
		{ "a whole frame from the packet path", true, [] { return model::skb_alloc(60); }, nullptr },
		{ "outside RCU", false, [] { return model::skb_alloc(60); }, "outside an RCU read section" },
		{ "data after the Ethernet header", true,
		  [] {
			  sk_buff *skb = model::skb_alloc(60);
			  // Pulls the 14-byte Ethernet header, so the data pointer stands at the network
			  // header.
			  plat_skb_pull(skb, 14);
			  return skb;
		  },
		  "data is not at its Ethernet header" },
		{ "shorter than an Ethernet header", true, [] { return model::skb_alloc(10); }, "shorter than an Ethernet header" },
		{ "still to be segmented", true,
		  [] {
			  sk_buff *skb = model::skb_alloc(3000);
			  // 3000 bytes at 1400 per segment make 3 segments.
			  model::skb_set_gso(skb, 1400, PLAT_SKB_GSO_TCPV4, 3);
			  return skb;
		  },
		  "still to be segmented" },
		{ "checksum still partial", true,
		  [] {
			  sk_buff *skb = model::skb_alloc(80);
			  model::skb_set_csum_partial(skb, 34, 6);
			  return skb;
		  },
		  "checksum is still to be completed" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		sk_buff *skb = c.make();
		if (c.rcu) {
			// The softirq scope also counts as the RCU read section. The other branch makes the
			// same call without it, which is the violation the "outside RCU" case expects.
			model::softirq_scope softirq;
			ppe_vp_tx_to_vp(vp, skb);
		} else {
			ppe_vp_tx_to_vp(vp, skb);
		}
		// Taking the violations empties the engine's list, so they neither show up in the next
		// case nor fail the test at its end.
		const std::vector<std::string> v = fake_ppe::take_violations();
		if (c.violation)
			EXPECT_TRUE(contains(v, c.violation)) << joined(v);
		else
			EXPECT_EQ(v, std::vector<std::string>{});
		EXPECT_EQ(model::live_skbs(), 0) << "consumed whatever it was";
	}

	// Within the gate it leaves and counts; beyond it, it comes back to the
	// CPU as a destination exception.
	fal_mtu_ctrl_t gate{ 1464, FAL_MAC_RDT_TO_CPU };
	ASSERT_EQ(fal_port_mtu_set(0, 0x2000000 | u32(vp), &gate), SW_OK);
	// The cases above may have counted frames on this VP, and the check below wants the count of
	// these two alone.
	hw().vp(vp)->tx_pkts = 0;
	{
		model::softirq_scope softirq;
		// The limit is inclusive: 1464 passes and 1465 does not. Both calls return true, because
		// the result says that the VP accepted the frame, not that it went out on the wire.
		EXPECT_TRUE(ppe_vp_tx_to_vp(vp, model::skb_alloc(1464)));
		EXPECT_TRUE(ppe_vp_tx_to_vp(vp, model::skb_alloc(1465)));
	}
	EXPECT_EQ(hw().vp(vp)->tx_pkts, 1u);
	EXPECT_EQ(fake_ppe::args_of("ppe_vp_tx_to_vp").back(), vp);
	EXPECT_TRUE(contains(fake_ppe::calls("ppe_vp_tx_to_vp"), "ppe_vp_tx_to_vp " + std::to_string(vp) + " 1465"));
	EXPECT_EQ(fake_ppe::deliver(), 1u);
	EXPECT_EQ(g_seen.dest, 1);
	tear_down(o);
}

// A frame may reach a callback with another device than the tunnel's, or
// none; and a callback that does not take its frame is caught.
TEST_F(sim_test, exceptions_can_carry_a_foreign_device_and_must_be_taken)
{
	ppe_drv_br_fdb_owner *o;
	bring_up(&o);
	// The last argument replaces the tunnel's device on the frame. The tunnel passed first still
	// decides whose callback runs.
	ASSERT_TRUE(fake_ppe::inject_as(tun, true, model::skb_alloc(60), eth));
	ASSERT_TRUE(fake_ppe::inject_as(tun, true, model::skb_alloc(60), nullptr));
	EXPECT_EQ(fake_ppe::deliver(), 2u);
	EXPECT_EQ(g_seen.src, 2);
	// The record keeps the latest frame only, and the one without a device was queued second.
	EXPECT_EQ(g_seen.dev, nullptr);

	// It frees the frame but returns false. The engine goes by the return value, and the free
	// keeps the frame itself from being reported as leaked.
	ppe_tun_excp refusing{ [](ppe_tun_excp_info *info, void *) {
				      plat_kfree_skb(info->skb);
				      return false;
			      },
			       dest_cb };
	// Swaps the callbacks in the engine's own record, so the tunnel need not be taken down and
	// configured again.
	hw().tunnel_of(tun)->excp = refusing;
	ASSERT_TRUE(fake_ppe::inject(tun, true, model::skb_alloc(60)));
	fake_ppe::deliver();
	EXPECT_TRUE(contains(fake_ppe::take_violations(), "a source exception callback did not take its frame"));
	tear_down(o);
}

// What the engine still holds at the end of a test is a leak of the test,
// one line per kind.
TEST_F(sim_test, the_leak_report_names_what_is_left)
{
	struct {
		const char *name;
		// Leaves exactly one kind of object behind, on purpose, for the report to name.
		std::function<void(sim_test &)> arrange;
		const char *line;
	} const cases[] = {
		{ "tunnel", [](sim_test &t) { ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN); },
		  "ppe: hardware tunnel of kelppe0 (vp 64) not freed\n" },
		{ "lease", [](sim_test &t) { t.lease(); }, "ppe: FDB lease on kelbr10 not put\n" },
		{ "rule",
		  [](sim_test &) {
			  ppe_acl_rule r{};
			  r.rule_id = 0xffff;
			  r.valid_flags = KEL_ACL_MATCH_SMAC;
			  ppe_acl_rule_create_checked_v1(&r);
		  },
		  "ppe: 1 ACL rule(s) not destroyed\n" },
		{ "exception",
		  [](sim_test &t) {
			  ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN);
			  ppe_tun_configure(t.tun, &t.hdr, &t.cbs);
			  fake_ppe::inject(t.tun, false, model::skb_alloc(60));
			  // The configuration goes while its frame is still queued. With late callbacks
			  // allowed, which is the default, the frame stays in the queue and is reported.
			  ppe_tun_deconfigure(t.tun); // late callbacks still due
		  },
		  "ppe: 1 exception frame(s) never delivered\n" },
		{ "service_code",
		  [](sim_test &) {
			  fake_ppe::state().set_servcode_platform(12, 0xa4);
			  fal_servcode_config_t c{};
			  fal_servcode_config_get(0, 12, &c);
			  // Clears bits 0xa0 of the platform's 0xa4, leaving 0x4. The report gives both
			  // values, the present one and the one first set.
			  c.bypass_bitmap[1] &= ~0xa0u;
			  fal_servcode_config_set(0, 12, &c);
		  },
		  "ppe: service code 12 left modified (bypass_bitmap_1 0x4, was 0xa4)\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		c.arrange(*this);
		EXPECT_NE(fake_ppe::leaks().find(c.line), std::string::npos) << fake_ppe::leaks();
		EXPECT_NE(model::leaks().find(c.line), std::string::npos) << "the model's check has it";
		// Runs the frame left by the "exception" case through its callback, which frees it, before
		// the engine forgets the rest.
		fake_ppe::deliver();
		fake_ppe::forget();
		EXPECT_EQ(fake_ppe::leaks(), "");
	}
}

// In a kernel the engine hears of a device at its unregister notification,
// while the caller's reference may still keep it: a member still held, or a
// bridge whose lease is not yet put, may yet be let go, and only what is
// still held afterwards is reported.
TEST_F(sim_test, an_unregistering_device_may_still_be_let_go)
{
	ppe_sim::engine &e = fake_ppe::state();
	ppe_drv_br_fdb_owner *o = lease();
	client_joins(o);
	// Remembered to tell the old bridge record from a new one: a lookup after the record is gone
	// creates another with a different VSI.
	const u32 vsi = e.bridge_of(br)->vsi;
	e.device_unregistering(wlan);
	e.device_unregistering(br);
	// The notification alone is no violation yet; the held devices show up in the leak report
	// only.
	EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
	EXPECT_NE(fake_ppe::leaks().find("ppe: an unregistered device still held by the lease on kelbr10\n"),
		  std::string::npos)
		<< fake_ppe::leaks();
	// Letting the member go removes the whole line about unregistered devices, even though the
	// bridge's lease is still held.
	client_leaves(o);
	EXPECT_EQ(fake_ppe::leaks().find("an unregistered device"), std::string::npos);
	ppe_drv_br_fdb_owner_put_v1(o);
	EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
	EXPECT_NE(e.bridge_of(br)->vsi, vsi) << "the bridge forgotten once its lease was put: a new record";
	EXPECT_EQ(fake_ppe::leaks(), "");
}

// Both knob settings are run with one entry to the client's VP and one to the tunnel's. Cleanup
// for the tunnel removes either everything under the lease or just the entry to the tunnel's VP.
TEST_F(sim_test, cleanup_removes_what_the_lease_installed)
{
	for (bool all : { true, false }) {
		SCOPED_TRACE(all);
		hw().k.cleanup_all_leased = all;
		ppe_drv_br_fdb_owner *o;
		const s32 vp = bring_up(&o);
		client_joins(o);
		ppe_drv_iface *iface = ppe_drv_iface_get_by_dev(br);
		ASSERT_EQ(ppe_drv_br_fdb_add(iface, MAC1, true, 0x2000000 | CLIENT_VP), 0);
		ASSERT_EQ(ppe_drv_br_fdb_add(iface, MAC2, true, 0x2000000 | u32(vp)), 0); // upstream
		EXPECT_TRUE(ppe_drv_br_fdb_owner_cleanup_v1(o, tun));
		const ppe_sim::bridge *b = hw().bridge_of(br);
		int left = 0;
		for (const auto &f : b->fdb)
			left += f.used;
		EXPECT_EQ(left, all ? 0 : 1);
		// With the knob off, the client's entry survives the cleanup and must go before the lease
		// is put. With it on there is nothing left to delete, so the result is not checked.
		ppe_drv_br_fdb_del_bymac_checked_v1(iface, MAC1);
		client_leaves(o);
		tear_down(o);
		EXPECT_EQ(fake_ppe::leaks(), "");
	}
}

// The choices the engine's contract leaves open, each as its knob makes
// it.
TEST_F(sim_test, knobs_choose_what_the_contract_leaves_open)
{
	struct {
		const char *name;
		// Runs after the engine is back at its defaults and changes one knob; check then shows the
		// effect and undoes what it created.
		std::function<void(sim_test &)> set;
		std::function<void(sim_test &)> check;
	} const cases[] = {
		{ "no_port_value", [](sim_test &) { hw().k.no_port = 0; },
		  [](sim_test &t) { EXPECT_EQ(ppe_drv_port_num_from_dev(t.tun), 0); } },
		{ "mtu_set_result", [](sim_test &) { hw().k.mtu_set_result = false; },
		  [](sim_test &t) {
			  ASSERT_TRUE(ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN));
			  EXPECT_FALSE(ppe_tun_mtu_set(t.tun, 1450));
			  // The value is stored although the call answered false, so the result does not tell
			  // whether the MTU changed.
			  EXPECT_EQ(hw().tunnel_of(t.tun)->mtu, 1450u);
			  ppe_tun_free(t.tun);
		  } },
		{ "vp_tx_to_an_inactive_vp",
		  [](sim_test &) { hw().k.vp_tx_needs_active = false; },
		  [](sim_test &t) {
			  ASSERT_TRUE(ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN));
			  const s32 vp = ppe_drv_port_num_from_dev(t.tun);
			  {
				  model::softirq_scope softirq;
				  // Accepted although the tunnel was neither configured nor activated.
				  EXPECT_TRUE(ppe_vp_tx_to_vp(vp, model::skb_alloc(60))) << "not activated";
			  }
			  ppe_tun_free(t.tun);
		  } },
		{ "no_late_callbacks", [](sim_test &) { hw().k.late_callbacks = false; },
		  [](sim_test &t) {
			  ASSERT_TRUE(ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN));
			  ASSERT_TRUE(ppe_tun_configure(t.tun, &t.hdr, &t.cbs));
			  ASSERT_TRUE(fake_ppe::inject(t.tun, false, model::skb_alloc(60)));
			  ppe_tun_deconfigure(t.tun);
			  EXPECT_EQ(hw().pending_exceptions(), 0u) << "dropped with the configuration";
			  // With no configuration there are no callbacks to queue for, so a new frame is
			  // refused as well.
			  EXPECT_FALSE(fake_ppe::inject(t.tun, false, model::skb_alloc(60)));
			  ppe_tun_free(t.tun);
		  } },
		{ "add_replaces",
		  [](sim_test &) { hw().k.add_replaces = true; },
		  [](sim_test &t) {
			  nss_ppe_bridge_mgr_join_bridge(t.wlan, t.br);
			  ppe_drv_iface *i = ppe_drv_iface_get_by_dev(t.br);
			  ASSERT_EQ(ppe_drv_br_fdb_add(i, MAC1, true, 0x2000000 | CLIENT_VP), 0);
			  // The knob changes only the answer, from -EEXIST to 0. The violation is recorded
			  // either way and has to be taken below.
			  EXPECT_EQ(ppe_drv_br_fdb_add(i, MAC1, true, 0x2000000 | CLIENT_VP), 0) << "still a violation";
			  fake_ppe::take_violations();
			  ppe_drv_br_fdb_del_bymac_checked_v1(i, MAC1);
			  nss_ppe_bridge_mgr_leave_bridge(t.wlan, t.br);
		  } },
		{ "vsi_not_ready", [](sim_test &) { hw().k.vsi_not_ready = true; },
		  [](sim_test &t) { EXPECT_EQ(nss_ppe_bridge_mgr_join_bridge(t.wlan, t.br), -ENOENT); } },
		{ "bridge_manager_needs_rtnl", [](sim_test &) { hw().k.bridge_mgr_needs_rtnl = true; },
		  [](sim_test &t) {
			  nss_ppe_bridge_mgr_join_bridge(t.wlan, t.br);
			  // Compared as a whole list, so the join must cause this violation and no other. The
			  // leave that follows runs under RTNL and adds none.
			  EXPECT_EQ(fake_ppe::take_violations(),
				    std::vector<std::string>{ "nss_ppe_bridge_mgr_join_bridge called without RTNL" });
			  kel::rtnl_guard rtnl;
			  nss_ppe_bridge_mgr_leave_bridge(t.wlan, t.br);
		  } },
		{ "free_keeps_the_vsi_membership", [](sim_test &) { hw().k.free_leaves_vsi = false; },
		  [](sim_test &t) {
			  ASSERT_TRUE(ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN));
			  nss_ppe_bridge_mgr_join_bridge(t.tun, t.br);
			  ppe_tun_free(t.tun);
			  EXPECT_EQ(fake_ppe::take_violations(),
				    std::vector<std::string>{ "ppe_tun_free of kelppe0 still in the VSI of kelbr10" });
		  } },
		{ "a_fresh_vp_counts_from", [](sim_test &) { hw().k.fresh_vp_tx = 4294967290u; },
		  [](sim_test &t) {
			  ASSERT_TRUE(ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN));
			  ppe_drv_port_hw_stats st{};
			  ASSERT_TRUE(ppe_drv_port_get_vp_stats(s16(ppe_drv_port_num_from_dev(t.tun)), &st));
			  // The start value is 2^32 - 6, so the sixth accepted frame wraps the counter to 0. A
			  // reader has to work with differences and not assume a start at zero.
			  EXPECT_EQ(st.tx_pkts, 4294967290u);
			  ppe_tun_free(t.tun);
		  } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// This also drops the port numbers, hence the two set_port() calls, and it must come
		// before c.set() or it would undo the knob.
		fake_ppe::export_all(); // default knobs
		hw().set_port(eth, 1);
		hw().set_port(wlan, CLIENT_VP);
		c.set(*this);
		c.check(*this);
		EXPECT_EQ(fake_ppe::leaks(), "");
	}
}

// Every rule the engine's callers must keep, each broken once by a
// deliberately wrong call sequence, is reported.
TEST_F(sim_test, every_broken_rule_of_the_contract_is_a_violation)
{
	using arrange = std::function<void(sim_test &)>;
	// The scope ends when f returns, so the checks after it run in task context again.
	auto in_softirq = [](std::function<void()> f) {
		model::softirq_scope softirq;
		f();
	};
	struct {
		const char *name;
		arrange wrong;
		const char *violation;
	} const cases[] = {
		{ "sleeping_call_in_atomic_context",
		  [&](sim_test &t) { in_softirq([&] { ppe_tun_activate(t.tun); }); },
		  "ppe_tun_activate called in atomic context (in softirq)" },
		{ "lease_without_rtnl", [](sim_test &t) { ppe_drv_br_fdb_owner_get_v1(t.br); },
		  "ppe_drv_br_fdb_owner_get_v1 called without RTNL" },
		{ "device_other_than_0",
		  [](sim_test &) {
			  fal_mru_ctrl_t m{};
			  fal_port_mru_get(1, 0x2000000 | CLIENT_VP, &m);
		  },
		  "fal_port_mru_get called with a device id other than 0" },
		{ "port_id_without_vp_flag",
		  [](sim_test &) {
			  fal_mtu_ctrl_t m{};
			  // A plain 70 would name a port without the 0x2000000 flag; only the flagged form is
			  // accepted.
			  fal_port_mtu_get(0, CLIENT_VP, &m);
		  },
		  "fal_port_mtu_get given a port id without the virtual-port flag" },
		{ "configure_before_alloc", [](sim_test &t) { ppe_tun_configure(t.tun, &t.hdr, &t.cbs); },
		  "ppe_tun_configure before ppe_tun_alloc" },
		{ "activate_before_configure",
		  [](sim_test &t) {
			  ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN);
			  ppe_tun_activate(t.tun);
		  },
		  "ppe_tun_activate before ppe_tun_configure" },
		{ "second_lease",
		  [](sim_test &t) {
			  t.lease();
			  // The first lease is deliberately kept, since the rule concerns two at the same
			  // time. The forget() after the case clears it.
			  EXPECT_EQ(t.lease(), nullptr);
		  },
		  "a second FDB lease asked for on kelbr10" },
		{ "fdb_add_over_an_entry",
		  [](sim_test &t) {
			  // The client is in the VSI first, so the add breaks only the rule about an existing
			  // entry and not the one about ports outside the VSI.
			  nss_ppe_bridge_mgr_join_bridge(t.wlan, t.br);
			  ppe_drv_iface *i = ppe_drv_iface_get_by_dev(t.br);
			  ppe_drv_br_fdb_add(i, MAC1, true, 0x2000000 | CLIENT_VP);
			  EXPECT_EQ(ppe_drv_br_fdb_add(i, MAC1, true, 0x2000000 | CLIENT_VP), -EEXIST);
		  },
		  "ppe_drv_br_fdb_add over an existing entry in kelbr10" },
		{ "fdb_add_dynamic",
		  [](sim_test &t) {
			  nss_ppe_bridge_mgr_join_bridge(t.wlan, t.br);
			  ppe_drv_iface *i = ppe_drv_iface_get_by_dev(t.br);
			  // The third argument is false here, which makes the entry dynamic; all the other
			  // adds pass true.
			  ppe_drv_br_fdb_add(i, MAC1, false, 0x2000000 | CLIENT_VP);
			  ppe_drv_br_fdb_del_bymac_checked_v1(i, MAC1);
		  },
		  "ppe_drv_br_fdb_add of a dynamic entry in kelbr10" },
		{ "fdb_add_outside_the_vsi",
		  [](sim_test &t) {
			  ppe_drv_br_fdb_add(ppe_drv_iface_get_by_dev(t.br), MAC1, true, 0x2000000 | CLIENT_VP);
		  },
		  "ppe_drv_br_fdb_add to a port outside the VSI of kelbr10" },
		{ "tunnel_device_unregistered_while_held",
		  [](sim_test &t) {
			  ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN);
			  model::netdev_destroy(t.tun);
			  // Tells the loop to create the device anew, and keeps TearDown() from destroying it
			  // a second time.
			  t.tun = nullptr;
		  },
		  "device kelppe0 unregistered with its hardware tunnel not freed" },
		{ "bridge_unregistered_with_its_lease",
		  [](sim_test &t) {
			  t.lease();
			  model::netdev_destroy(t.br);
			  t.br = nullptr;
		  },
		  "bridge kelbr10 unregistered with its FDB lease held" },
		{ "member_unregistered_while_held",
		  [](sim_test &t) {
			  ppe_drv_br_fdb_owner *o = t.lease();
			  // Held by the lease but never joined to the VSI: the hold alone is enough for the
			  // violation.
			  ppe_drv_br_fdb_owner_hold_member_v1(o, t.wlan);
			  model::netdev_destroy(t.wlan);
			  t.wlan = nullptr;
		  },
		  "device unregistered while held as a member of kelbr10's lease" },
		{ "lease_put_with_entries_left",
		  [](sim_test &t) {
			  ppe_drv_br_fdb_owner *o = t.lease();
			  nss_ppe_bridge_mgr_join_bridge(t.wlan, t.br);
			  ppe_drv_br_fdb_add(ppe_drv_iface_get_by_dev(t.br), MAC1, true, 0x2000000 | CLIENT_VP);
			  ppe_drv_br_fdb_owner_put_v1(o);
		  },
		  "FDB lease on kelbr10 put with its entries left" },
		{ "tunnel_freed_with_entries_to_its_vp",
		  [](sim_test &t) {
			  ppe_drv_br_fdb_owner *o;
			  const s32 vp = t.bring_up(&o);
			  ppe_drv_br_fdb_add(ppe_drv_iface_get_by_dev(t.br), MAC2, true, 0x2000000 | u32(vp));
			  // Deconfigured properly, so that ppe_tun_free() has the leftover FDB entry to report
			  // and not a configuration still in place.
			  ppe_tun_deconfigure(t.tun);
			  ppe_tun_free(t.tun);
		  },
		  "ppe_tun_free of kelppe0 with FDB entries pointing at its VP in kelbr10" },
		{ "decap_walk_not_by_index",
		  [](sim_test &) {
			  fal_tunnel_decap_entry_t e{};
			  fal_tunnel_decap_entry_getnext(0, fal_tunnel_op_mode_t(0), &e);
		  },
		  "fal_tunnel_decap_entry_getnext called in a mode other than by index" },
		{ "decap_walk_beyond_512_entries",
		  [](sim_test &t) {
			  t.hw().add_decap_entries(0, 600, fal_tunnel_action_t{});
			  fal_tunnel_decap_entry_t e{};
			  // One call more than the 512 allowed. The 600 entries make sure that every call
			  // still finds something, so the count is what trips the rule.
			  for (int i = 0; i < 513; i++) {
				  ASSERT_EQ(fal_tunnel_decap_entry_getnext(0, FAL_TUNNEL_OP_MODE_INDEX, &e), SW_OK);
				  e.entry_index++;
			  }
		  },
		  "fal_tunnel_decap_entry_getnext called more than 512 times in one walk of the decap table" },
		{ "decap_update_of_other_fields",
		  [](sim_test &t) {
			  ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN);
			  ppe_tun_configure(t.tun, &t.hdr, &t.cbs);
			  fal_tunnel_action_t a{};
			  // Two bits are set, 0 and 7, and at most one of them can be the service code's, so
			  // another field is selected in any case.
			  a.update_bitmap = 0x81;
			  fal_tunnel_decap_action_update(0, t.hw().tunnel_of(t.tun)->decap_entry.entry_index, &a);
		  },
		  "fal_tunnel_decap_action_update selects fields other than the service code" },
		{ "decap_update_of_another_users_entry",
		  [](sim_test &t) {
			  t.hw().add_decap_entries(3, 2, fal_tunnel_action_t{ 0, 1, 0, u32(CLIENT_VP), 23 });
			  fal_tunnel_action_t a{};
			  a.update_bitmap = 1u << FAL_TUNNEL_SERVICE_CODE_UPDATE;
			  // Index 4 is the second of the two entries added at 3, so the entry exists and the
			  // complaint is about its owner.
			  fal_tunnel_decap_action_update(0, 4, &a);
		  },
		  "fal_tunnel_decap_action_update of a decap entry that belongs to no tunnel of the caller" },
		{ "tunnel_freed_while_configured",
		  [](sim_test &t) {
			  ppe_tun_alloc(t.tun, PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN);
			  ppe_tun_configure(t.tun, &t.hdr, &t.cbs);
			  ppe_tun_free(t.tun);
		  },
		  "ppe_tun_free of kelppe0 while configured (no ppe_tun_deconfigure)" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		c.wrong(*this);
		const std::vector<std::string> v = fake_ppe::take_violations();
		// A wrong sequence may break further rules on the way, so the expected text only has to be
		// among those reported.
		EXPECT_TRUE(contains(v, c.violation)) << joined(v);
		fake_ppe::forget();
		// Devices that a case destroyed are created again under the same names, because the
		// expected texts contain those names.
		if (!tun)
			tun = model::netdev_create("kelppe0");
		if (!br)
			br = model::bridge_create("kelbr10");
		if (!wlan)
			wlan = model::netdev_create("wlan0-v10");
		// The port numbers are set again for the next case, as forget() has emptied the engine and
		// wlan may be a new device.
		hw().set_port(eth, 1);
		hw().set_port(wlan, CLIENT_VP);
	}
}

// The reported violations fail the test through the model's leak check.
TEST_F(sim_test, a_violation_fails_the_test)
{
	ppe_tun_activate(tun);
	EXPECT_NE(model::leaks().find("ppe: violation: ppe_tun_activate before ppe_tun_configure\n"), std::string::npos);
	// Empties the list before the fixture's own leak check at the end, which would otherwise fail
	// this test for the violation it provoked.
	fake_ppe::take_violations();
	EXPECT_EQ(model::leaks().find("ppe:"), std::string::npos);
}

// The engine consumes every frame handed to it: a caller that frees or
// uses one afterwards is caught by the model's frame checks.
TEST_F(sim_test, a_frame_given_to_vp_tx_is_no_longer_the_callers)
{
	// In this style gtest starts the test program again for the dying statement instead of only
	// forking, so the child runs SetUp() itself.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// No VP 100 exists, yet the frame is consumed all the same, so the plat_kfree_skb() after it
	// is a second free. The last argument is matched against what the dying child writes to
	// stderr.
	EXPECT_DEATH(
		{
			sk_buff *skb = model::skb_alloc(60);
			model::softirq_scope softirq;
			ppe_vp_tx_to_vp(100, skb);
			plat_kfree_skb(skb);
		},
		"the sk_buff was freed");
}

} // namespace
