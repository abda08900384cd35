// SPDX-License-Identifier: GPL-2.0
// The core module parameters as /sys/module/kel_vamo/parameters shows them.
#include <algorithm>

#include "fake_ppe.h"
#include "fixture.h"
#include "instances.h"

namespace {

using params = loaded_test;

TEST_F(params, defaults_and_permissions)
{
	struct {
		const char *name, *value;
	} const cases[] = {
		{ "debug", "0\n" },
		{ "tunnel_mtu", "1500\n" },
		{ "local_switch", "Y\n" },
		{ "local_switch_max_age", "30\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(model::param_read(c.name), c.value);
		EXPECT_EQ(model::param_perm(c.name), 0644);
	}
}

TEST_F(params, local_switch_max_age_accepts_1_to_3600_in_any_base)
{
	struct {
		const char *text;
		int err;
		const char *reads; // value afterwards
	} const cases[] = {
		{ "1", 0, "1\n" },           { "3600", 0, "3600\n" },   { "0x10", 0, "16\n" },
		{ "010", 0, "8\n" },         { "45\n", 0, "45\n" },     { "+7", 0, "7\n" },
		{ "0", -EINVAL, "30\n" },    { "3601", -EINVAL, "30\n" }, { "-1", -EINVAL, "30\n" },
		{ "abc", -EINVAL, "30\n" },  { "", -EINVAL, "30\n" },   { "12 ", -EINVAL, "30\n" },
		{ "4294967296", -ERANGE, "30\n" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		ASSERT_EQ(model::param_write("local_switch_max_age", "30"), 0);
		EXPECT_EQ(model::param_write("local_switch_max_age", c.text), c.err);
		EXPECT_EQ(model::param_read("local_switch_max_age"), c.reads);
	}
}

TEST_F(params, plain_parameters_take_any_integer)
{
	EXPECT_EQ(model::param_write("tunnel_mtu", "0"), 0);
	EXPECT_EQ(tunnel_mtu, 0u);
	EXPECT_EQ(model::param_write("tunnel_mtu", "0x578"), 0);
	EXPECT_EQ(tunnel_mtu, 1400u);
	EXPECT_EQ(model::param_write("debug", "-1"), 0);
	EXPECT_EQ(kel_debug, -1);
	EXPECT_EQ(model::param_write("debug", "x"), -EINVAL);
	EXPECT_EQ(kel_debug, -1);
}

// A bare name on the command line: the kernel passes no value, which means
// yes for local_switch and is refused for the numeric parameters.
TEST_F(params, bare_name_means_yes_for_local_switch_only)
{
	ASSERT_EQ(model::param_write("local_switch", "N"), 0);
	EXPECT_EQ(model::param_write_bare("local_switch"), 0);
	EXPECT_EQ(model::param_read("local_switch"), "Y\n");
	EXPECT_EQ(model::param_write_bare("local_switch_max_age"), -EINVAL);
	EXPECT_EQ(model::param_read("local_switch_max_age"), "30\n");
}

// Without offload a change of the default leaves the offload worker alone.
TEST_F(params, local_switch_change_without_offload_queues_nothing)
{
	model::run_due_work(); // the start's one offload run
	ASSERT_EQ(model::param_write("local_switch", "N"), 0);
	ASSERT_EQ(model::param_write("local_switch", "Y"), 0);
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "mod_delayed_work"), 0);
	EXPECT_EQ(model::pending_work(), 1u); // MAC aging only
}

// Offload re-evaluates every VLAN's policy on a real change only.
using local_switch_param = offload_test;

TEST_F(local_switch_param, notifies_offload_only_on_change)
{
	struct {
		const char *text;
		int err;
		const char *reads;
		long kicks;
	} const cases[] = {
		{ "Y", 0, "Y\n", 0 },     // already true
		{ "1", 0, "Y\n", 0 },
		{ "N", 0, "N\n", 1 },
		{ "off", 0, "N\n", 0 },
		{ "on", 0, "Y\n", 1 },
		{ "maybe", -EINVAL, "Y\n", 0 },
		{ "", -EINVAL, "Y\n", 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		model::clear_trace();
		EXPECT_EQ(model::param_write("local_switch", c.text), c.err);
		EXPECT_EQ(model::param_read("local_switch"), c.reads);
		EXPECT_EQ(kicks(), c.kicks);
	}
}

// Once the offload has stopped (unloading goes on past that point, and sysfs
// writes stay possible) a change must not queue its worker again.
TEST_F(local_switch_param, no_offload_work_after_offload_exit)
{
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, kel::ipv4(192, 0, 2, 1), 0, 10, kel::cpu_to_be16(4789),
				 KEL_LS_NOT_GIVEN),
		  0);
	model::run_due_work();
	kel_ppe_exit();
	model::clear_trace();
	EXPECT_EQ(model::param_write("local_switch", "N"), 0);
	EXPECT_EQ(model::param_write("local_switch", "Y"), 0);
	EXPECT_EQ(kicks(), 0);
	EXPECT_EQ(model::pending_work(), 1u); // MAC aging only
}

// "ppe_busy_vlans": read-only text, one hex digit per four VLANs, whether
// or not an engine is present; all free once the offload has stopped.
TEST_F(params, ppe_busy_vlans_shows_the_vlans_held)
{
	auto text = [](std::string head) { return head + std::string(1024 - head.size(), '0') + "\n"; };
	EXPECT_EQ(model::param_perm("ppe_busy_vlans"), 0444);
	EXPECT_EQ(model::param_read("ppe_busy_vlans"), text(""));
	EXPECT_EQ(model::param_write("ppe_busy_vlans", "1"), -EACCES);
	struct {
		std::vector<u16> vlans;
		std::string head;
	} const cases[] = {
		{ { 1 }, "2" },
		{ { 0, 5 }, "12" },
		{ { 0, 1, 2, 3, 7 }, "f8" },
		{ { 4095 }, std::string(1023, '0') + "8" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.head);
		for (u16 v : c.vlans)
			instances::hold(v);
		EXPECT_EQ(model::param_read("ppe_busy_vlans"), text(c.head));
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		for (u16 v : c.vlans)
			kel_ppe_owner_done(v);
	}
	instances::hold(5);
	kel_ppe_exit();
	EXPECT_EQ(model::param_read("ppe_busy_vlans"), text(""));
}

} // namespace
