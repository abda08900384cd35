// SPDX-License-Identifier: GPL-2.0
// Module start and stop: order, unwinding of every step that can fail, the
// messages, and what a stopped module leaves behind (nothing).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_ppe.h"
#include "fixture.h"
#include "kel_vamo_ppe.h"

namespace {

using trace_t = std::vector<std::string>;

// The host calls that start-up and shut-down make, in order, without the
// symbol lookups (checked on their own below).
trace_t milestones()
{
	trace_t out;
	for (const std::string &e : model::trace())
		if (e.rfind("symbol_", 0) != 0)
			out.push_back(e);
	return out;
}

void expect_nothing_registered()
{
	EXPECT_FALSE(model::netdevice_notifier_registered());
	EXPECT_FALSE(model::genl_family_registered("kel_vamo"));
	EXPECT_EQ(model::proc_read("kel_vamo"), std::nullopt);
	EXPECT_EQ(model::pending_work(), 0u);
	EXPECT_EQ(model::live_percpu(), 0);
	EXPECT_EQ(model::live_allocations(), 0);
	EXPECT_EQ(model::module_refs(), 0);
}

using lifecycle = model_test;

TEST_F(lifecycle, starts_and_stops_in_order)
{
	ASSERT_EQ(kel_vamo_init(), 0);
	EXPECT_EQ(milestones(), (trace_t{
					"alloc_percpu",
					"register_netdevice_notifier",
					"queue_delayed_work", // MAC aging, 60 s out
					"genl_register_family kel_vamo",
					"proc_create kel_vamo",
					"mod_delayed_work", // first offload run
				}));
	EXPECT_TRUE(model::netdevice_notifier_registered());
	EXPECT_TRUE(model::genl_family_registered("kel_vamo"));
	EXPECT_EQ(model::proc_mode("kel_vamo"), 0444);

	model::clear_trace();
	kel_vamo_exit();
	// The control family goes before the hooks: a request handled after the
	// hooks were removed could register hooks that outlive the module. Its
	// events stop before it goes.
	EXPECT_EQ(milestones(), (trace_t{
					"proc_remove kel_vamo",
					"cancel_delayed_work_sync", // live events: none after the family
					"genl_unregister_family kel_vamo",
					"cancel_delayed_work_sync", // MAC aging
					"unregister_netdevice_notifier",
					"synchronize_net",
					"cancel_delayed_work_sync", // offload worker
					"synchronize_rcu",          // tunnel table
					"rcu_barrier",
					"free_percpu",
				}));
	expect_nothing_registered();
}

// With 100 and with the target kernel's 250 ticks a second the timeout is
// held in ticks and reported in seconds.
TEST_F(lifecycle, load_and_unload_messages)
{
	for (unsigned long hz : { 100ul, 250ul }) {
		SCOPED_TRACE(hz);
		model::reset();
		model::set_hz(hz);
		ASSERT_EQ(kel_vamo_init(), 0);
		EXPECT_EQ(kel_ctx.mac_timeout, 300 * hz);
		ASSERT_FALSE(model::log().empty());
		EXPECT_EQ(model::log().back().text, "kel_vamo: module loaded (unified ingress, timeout=300s)\n");
		EXPECT_EQ(model::log().back().level, PLAT_LOG_INFO);
		kel_vamo_exit();
		EXPECT_EQ(model::log().back().text, "kel_vamo: module unloaded\n");
	}
}

// Whatever the random source gives, the anchor is unicast and locally
// administered, and the other bits and bytes stay random.
TEST_F(lifecycle, diag_mac_is_unicast_locally_administered)
{
	const struct {
		unsigned char first, want;
	} cases[] = {
		{ 0x00, 0x02 }, // both bits clear
		{ 0x03, 0x02 }, // both set
		{ 0x01, 0x02 }, // multicast only
		{ 0xfe, 0xfe }, // local only, high bits kept
		{ 0xa5, 0xa6 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(int(c.first));
		model::queue_random_bytes({ c.first, 0x11, 0x22, 0x33, 0x44, 0x55 });
		ASSERT_EQ(kel_vamo_init(), 0);
		const u8 want[6] = { c.want, 0x11, 0x22, 0x33, 0x44, 0x55 };
		EXPECT_EQ(std::memcmp(kel_ctx.diag_mac, want, 6), 0);
		kel_vamo_exit();
	}
}

// No vendor modules: the first entry point is missing, the warning names it,
// nothing stays pinned and the module runs in software.
TEST_F(lifecycle, no_vendor_modules_means_software_only)
{
	ASSERT_EQ(kel_vamo_init(), 0);
	EXPECT_EQ(model::log_count("kel_vamo: PPE symbol ppe_drv_br_fdb_owner_get_v1 is unavailable — "
				   "no offload; tunnels run the software encap path\n"),
		  1);
	EXPECT_FALSE(kel_ppe_available());
	EXPECT_EQ(model::symbol_refs("ppe_drv_br_fdb_owner_get_v1"), 0);
	kel_vamo_exit();
}

TEST_F(lifecycle, vendor_modules_pinned_while_loaded)
{
	fake_ppe::export_all();
	ASSERT_EQ(kel_vamo_init(), 0);
	EXPECT_TRUE(kel_ppe_available());
	EXPECT_EQ(model::symbol_refs("ppe_drv_br_fdb_owner_get_v1"), 1);
	EXPECT_EQ(model::symbol_refs("fal_vsi_newaddr_lrn_set"), 1); // optional, last
	EXPECT_EQ(model::log_count("kel_vamo: ppe backend ready (offload enabled)\n"), 1);
	kel_vamo_exit();
	EXPECT_FALSE(kel_ppe_available());
	EXPECT_EQ(model::symbol_refs("ppe_drv_br_fdb_owner_get_v1"), 0);
	EXPECT_EQ(model::symbol_refs("fal_vsi_newaddr_lrn_set"), 0);
}

// One required entry point missing: those taken before it are released.
TEST_F(lifecycle, missing_required_symbol_releases_the_others)
{
	fake_ppe::export_all_except({ "fal_vxlan_entry_getnext" });
	ASSERT_EQ(kel_vamo_init(), 0);
	EXPECT_FALSE(kel_ppe_available());
	EXPECT_EQ(model::symbol_refs("ppe_drv_br_fdb_owner_get_v1"), 0);
	EXPECT_EQ(model::symbol_refs("fal_vxlan_entry_getfirst"), 0);
	EXPECT_EQ(model::log_count("PPE symbol fal_vxlan_entry_getnext is unavailable"), 1);
	kel_vamo_exit();
}

// A failing start-up step returns its error and leaves nothing behind; the
// unwinding runs in reverse order of what was done.
struct unwind_case {
	const char *point;
	int err;
	trace_t after_fault; // host calls from the failing one on
	const char *message; // logged by the failing step, or null
};

class unwinding : public model_test, public ::testing::WithParamInterface<unwind_case> {};

TEST_P(unwinding, returns_the_error_and_undoes_everything)
{
	const unwind_case &c = GetParam();
	model::fail_next(c.point, c.err);
	EXPECT_EQ(kel_vamo_init(), c.err);

	trace_t got = milestones();
	auto it = std::find_if(got.begin(), got.end(),
			       [&](const std::string &e) { return e.rfind(c.point, 0) == 0; });
	ASSERT_NE(it, got.end()) << "the failing call was not made";
	EXPECT_EQ(trace_t(it, got.end()), c.after_fault);
	if (c.message) {
		EXPECT_EQ(model::log_count(c.message), 1);
	}
	EXPECT_EQ(model::log_count("module loaded"), 0);
	expect_nothing_registered();
}

INSTANTIATE_TEST_SUITE_P(
	each_step, unwinding,
	::testing::Values(
		unwind_case{ "alloc_percpu", -ENOMEM, { "alloc_percpu" }, nullptr },
		unwind_case{ "register_netdevice_notifier",
			     -ENOMEM,
			     { "register_netdevice_notifier", "cancel_delayed_work_sync", "synchronize_rcu",
			       "free_percpu" },
			     "kel_vamo: failed to register netdev notifier: -12\n" },
		unwind_case{ "genl_register_family",
			     -EEXIST,
			     { "genl_register_family kel_vamo", "cancel_delayed_work_sync",
			       "unregister_netdevice_notifier", "synchronize_net", "cancel_delayed_work_sync",
			       "synchronize_rcu", "free_percpu" },
			     nullptr }),
	[](const auto &info) { return std::string(info.param.point); });

// The name really taken by someone else, not only an injected fault.
TEST_F(lifecycle, family_name_taken)
{
	model::genl_register_foreign_family("kel_vamo");
	EXPECT_EQ(kel_vamo_init(), -EEXIST);
	EXPECT_FALSE(model::netdevice_notifier_registered());
	EXPECT_EQ(model::pending_work(), 0u);
	EXPECT_EQ(model::live_percpu(), 0);
	model::reset();
}

// The status file is a view: loading goes on without it.
TEST_F(lifecycle, status_file_failure_is_ignored)
{
	model::fail_next("proc_create", -ENOMEM);
	ASSERT_EQ(kel_vamo_init(), 0);
	EXPECT_EQ(model::proc_read("kel_vamo"), std::nullopt);
	model::clear_trace();
	kel_vamo_exit();
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "proc_remove kel_vamo"), 0);
	expect_nothing_registered();
}

TEST_F(lifecycle, uplink_reference_dropped_at_stop_only_when_set)
{
	net_device *eth = model::netdev_create("eth0");
	ASSERT_EQ(kel_vamo_init(), 0);
	kel_vamo_exit(); // no uplink: must not drop anyone's reference
	EXPECT_EQ(model::netdev_refs(eth), 1);

	ASSERT_EQ(kel_vamo_init(), 0);
	model::netdev_hold(eth); // the uplink's own reference
	kel_ctx.eth_dev = eth;
	kel_vamo_exit();
	EXPECT_EQ(model::netdev_refs(eth), 1);
	EXPECT_EQ(kel_ctx.eth_dev, nullptr);
	model::netdev_destroy(eth);
}

// Aging runs every minute from start until stop, the first time a full
// minute after start. Each run re-arms itself, which the trace shows.
TEST_F(lifecycle, aging_work_runs_every_minute_until_stop)
{
	auto aging_runs = [] {
		return std::count(model::trace().begin(), model::trace().end(), "queue_delayed_work");
	};
	ASSERT_EQ(kel_vamo_init(), 0);
	model::run_due_work(); // the first offload run
	EXPECT_EQ(model::pending_work(), 1u);
	model::clear_trace();
	model::advance(60 * 100 - 1);
	EXPECT_EQ(aging_runs(), 0) << "aging ran before its first minute was over";
	model::advance(1);
	EXPECT_EQ(aging_runs(), 1);
	model::advance(60 * 100 - 1);
	EXPECT_EQ(aging_runs(), 1);
	model::advance(1);
	EXPECT_EQ(aging_runs(), 2);
	EXPECT_EQ(model::pending_work(), 1u);
	kel_vamo_exit();
	EXPECT_EQ(model::pending_work(), 0u);
}

} // namespace
