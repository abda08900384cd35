// SPDX-License-Identifier: GPL-2.0
// The core module parameters as /sys/module/kel_vamo/parameters shows them.
#include <algorithm>

#include "fake_ppe.h"
#include "fixture.h"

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

} // namespace
