// SPDX-License-Identifier: GPL-2.0
// Activity measurements of offloaded clients: a counting rule per direction
// in the engine, read against a baseline, valid only for the hardware
// instance it began with.
#include <cstring>
#include <string>

#include "fake_ppe.h"
#include "fixture.h"
#include "instances.h"
#include "lib/byteorder.h"

namespace {

const u8 CLIENT[6] = { 0x02, 0, 0, 0, 0, 0x42 };

// VLAN 10 with a VXLAN tunnel whose hardware instance runs on kelppe0, a
// client on wlan0-v10, and the engine's vendor modules loaded.
class activity : public netdev_test {
protected:
	void before_load() override { fake_ppe::export_all(); }
	void SetUp() override
	{
		netdev_test::SetUp();
		model::run_due_work();
		ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, kel::ipv4(192, 0, 2, 1), 0, 10,
					 kel::cpu_to_be16(4789), KEL_LS_NOT_GIVEN),
			  0);
		tundev = dev("kelppe0");
		client = dev("wlan0-v10");
		engine_vp();
		instances::publish(10, tundev);
	}
	int begin(kel_ppe_activity *a, bool downlink, net_device *on = nullptr)
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		return kel_ppe_activity_begin(a, on ? on : client, CLIENT, 10, downlink);
	}
	static int read(kel_ppe_activity *a)
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		return kel_ppe_activity_read(a);
	}
	static bool end(kel_ppe_activity *a)
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		return kel_ppe_activity_end(a);
	}
	static fake_ppe::engine &hw() { return fake_ppe::state(); }
	// The instance's virtual port (100), in VSI 7 of the engine.
	static void engine_vp() { hw().add_vp(100, 7); }
	net_device *tundev = nullptr, *client = nullptr;
};

TEST_F(activity, one_rule_per_direction_counts_the_clients_frames)
{
	kel_ppe_activity up{}, down{};
	up.id = down.id = -1;
	ASSERT_EQ(begin(&up, false), 0);
	ASSERT_EQ(begin(&down, true), 0);

	// Frames from the client enter on its interface, frames to it leave the
	// tunnel's device.
	struct {
		const kel_ppe_activity &a;
		bool to_client;
		const char *src;
		u32 flags;
	} const dirs[] = { { up, false, "wlan0-v10", KEL_ACL_MATCH_SMAC }, { down, true, "kelppe0", KEL_ACL_MATCH_DMAC } };
	for (const auto &d : dirs) {
		SCOPED_TRACE(d.src);
		auto rules = fake_ppe::rules_of(CLIENT, d.to_client);
		ASSERT_EQ(rules.size(), 1u);
		const ppe_acl_rule &r = rules[0].rule;
		EXPECT_EQ(int(r.rule_id), d.a.id);
		EXPECT_EQ(r.valid_flags, d.flags);
		EXPECT_EQ(r.cmn_flags, 0x200u);
		EXPECT_EQ(r.src_type, 1);
		EXPECT_STREQ(r.src_dev_name, d.src);
		EXPECT_EQ(d.a.hw, rules[0].hw);
	}
	EXPECT_NE(up.id, down.id);

	// Each reading tells whether anything was counted since the one before.
	EXPECT_EQ(read(&up), 0);
	EXPECT_EQ(read(&down), 0);
	fake_ppe::count(CLIENT, false, 1, 90);
	EXPECT_EQ(read(&up), 1);
	EXPECT_EQ(read(&down), 0);
	EXPECT_EQ(read(&up), 0);
	fake_ppe::count(CLIENT, true, 0, 60); // bytes alone
	EXPECT_EQ(read(&down), 1);
	EXPECT_EQ(read(&down), 0);

	EXPECT_TRUE(end(&up));
	EXPECT_TRUE(end(&down));
	EXPECT_EQ(up.id, -1);
	EXPECT_TRUE(fake_ppe::rule_count() == 0u);
	EXPECT_TRUE(end(&up)); // nothing left: no second removal
	EXPECT_EQ(fake_ppe::removals().size(), 2u);
}

// The VSI learned new sources at first; the first measurement makes it send
// them to the CPU, and only then does a measurement count as current.
TEST_F(activity, the_first_begin_sends_unlearned_sources_to_the_cpu)
{
	auto relearn = [] {
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		return kel_ppe_activity_relearn(kel_tunnel_find(10), false);
	};
	EXPECT_FALSE(relearn());
	EXPECT_EQ(fake_ppe::calls("fal_vsi_newaddr_lrn_set").size(), 0u);
	kel_ppe_activity a{};
	a.id = -1;
	ASSERT_EQ(begin(&a, false), 0);
	EXPECT_EQ(fake_ppe::calls("fal_vsi_newaddr_lrn_set").size(), 1u);
	EXPECT_EQ(hw().vsi(7)->lrn.lrn_en, 0u);
	EXPECT_EQ(hw().vsi(7)->lrn.action, FAL_MAC_RDT_TO_CPU);
	EXPECT_TRUE(relearn());
	EXPECT_TRUE(end(&a));
	ASSERT_EQ(begin(&a, true), 0);
	EXPECT_EQ(fake_ppe::calls("fal_vsi_newaddr_lrn_set").size(), 1u); // already so
	EXPECT_TRUE(end(&a));
}

TEST_F(activity, a_new_instance_makes_the_measurement_stale)
{
	kel_ppe_activity a{};
	a.id = -1;
	ASSERT_EQ(begin(&a, false), 0);
	const int id = a.id;
	instances::rebuild(10, tundev);
	fake_ppe::count(CLIENT, false, 5, 500);
	EXPECT_EQ(read(&a), -ESTALE);
	EXPECT_TRUE(end(&a)); // the old rule still goes
	EXPECT_EQ(fake_ppe::removals(), std::vector<int>{ id });
	EXPECT_TRUE(fake_ppe::rule_count() == 0u);
}

// Every id the engine hands out but 0xffff names a rule, the upper half of
// the range included: its end destroys it.
TEST_F(activity, every_rule_id_is_destroyed_at_the_end)
{
	for (u32 first : { 0x0u, 0x7fffu, 0x8000u, 0xabcdu, 0xfffeu }) {
		SCOPED_TRACE(first);
		hw().next_rule_id = first;
		kel_ppe_activity a{};
		a.id = -1;
		ASSERT_EQ(begin(&a, false), 0);
		EXPECT_EQ(a.id, int(first));
		fake_ppe::count(CLIENT, false, 1, 100);
		EXPECT_EQ(read(&a), 1);
		fake_ppe::clear_calls();
		EXPECT_TRUE(end(&a));
		EXPECT_EQ(fake_ppe::removals(), std::vector<int>{ int(first) });
		EXPECT_EQ(fake_ppe::rule_count(), 0u);
	}
}

TEST_F(activity, a_port_still_bypassing_source_checks_measures_nothing)
{
	kel_ppe_activity a{};
	a.id = -1;
	ASSERT_EQ(begin(&a, false), 0);
	hw().set_servcode_platform(12, 1u << L2_SOURCE_SEC_BYP);
	EXPECT_EQ(read(&a), -ESTALE);
	kel_ppe_activity b{};
	EXPECT_EQ(begin(&b, true), -EOPNOTSUPP);
	EXPECT_EQ(b.id, -1);
	EXPECT_TRUE(end(&a));
	EXPECT_TRUE(end(&b));
}

// Refusals at begin, and what the handle holds afterwards: a rule id left
// by a failed begin is removed by the end that follows.
TEST_F(activity, begin_refusals)
{
	struct {
		const char *name;
		void (*arrange)(activity &);
		int result;
		bool rule_left;
	} const cases[] = {
		{ "tunnel_not_active", [](activity &) { instances::retire(10); }, -ESTALE, false },
		{ "no_vsi", [](activity &) { hw().vp(100)->vsi = 0xffff; }, -EOPNOTSUPP, false },
		{ "rule_refused", [](activity &) { hw().refuse_rules_matching = KEL_ACL_MATCH_SMAC; }, -EIO, false },
		{ "no_counter_index", [](activity &) { hw().no_counter_index = true; }, -EIO, true },
		{ "counter_unreadable", [](activity &) { fake_ppe::fail("fal_acl_counter_get", 0); }, -EIO, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_ppe::forget();
		engine_vp();
		instances::retire(10);
		instances::publish(10, tundev);
		c.arrange(*this);
		kel_ppe_activity a{};
		a.id = 7; // whatever a previous use left
		EXPECT_EQ(begin(&a, false), c.result);
		EXPECT_EQ(a.id >= 0, c.rule_left);
		EXPECT_EQ(fake_ppe::rule_count(), c.rule_left ? 1u : 0u);
		EXPECT_TRUE(end(&a));
		EXPECT_TRUE(fake_ppe::rule_count() == 0u);
	}
}

TEST_F(activity, a_failed_removal_keeps_the_rule_for_the_next_end)
{
	kel_ppe_activity a{};
	a.id = -1;
	ASSERT_EQ(begin(&a, false), 0);
	const int id = a.id;
	fake_ppe::fail("ppe_acl_rule_destroy_checked_v1", 1);
	EXPECT_FALSE(end(&a));
	EXPECT_EQ(a.id, id);
	EXPECT_EQ(fake_ppe::rule_count(), 1u);
	EXPECT_TRUE(end(&a));
	EXPECT_EQ(fake_ppe::removals(), (std::vector<int>{ id, id }));
	EXPECT_TRUE(fake_ppe::rule_count() == 0u);
}

// A diagnostic veth end without a hardware port: the CPU sees its frames,
// so that direction needs no rule, and reads 0 until the end gets a port.
TEST_F(activity, a_veth_client_without_a_port_is_measured_by_the_cpu)
{
	net_device *veth = dev("kel-v10");
	model::netdev_set_kind(veth, "veth");
	kel_ppe_activity up{}, down{};
	up.id = down.id = -1;
	ASSERT_EQ(begin(&up, false, veth), 0);
	EXPECT_EQ(up.id, -1);
	EXPECT_EQ(up.cpu_dev, veth);
	ASSERT_EQ(begin(&down, true, veth), 0);
	ASSERT_EQ(fake_ppe::rules_of(CLIENT, true).size(), 1u);
	EXPECT_STREQ(fake_ppe::rules_of(CLIENT, true)[0].rule.src_dev_name, "kelppe0");
	EXPECT_TRUE(fake_ppe::rules_of(CLIENT, false).empty());

	EXPECT_EQ(read(&up), 0);
	hw().set_port(veth, 70); // now the engine has a port for it
	EXPECT_EQ(read(&up), -ESTALE);

	// A veth end with a port, and any other device, get a rule.
	kel_ppe_activity other{};
	ASSERT_EQ(begin(&other, false, veth), 0);
	EXPECT_GE(other.id, 0);
	EXPECT_TRUE(end(&up));
	EXPECT_TRUE(end(&down));
	EXPECT_TRUE(end(&other));
}

TEST_F(activity, the_epoch_is_the_generation_of_the_last_instance)
{
	EXPECT_EQ(kel_ppe_activity_epoch(20), 0u);
	const u32 first = kel_ppe_activity_epoch(10);
	EXPECT_NE(first, 0u);
	instances::rebuild(10, tundev);
	EXPECT_EQ(kel_ppe_activity_epoch(10), first + 1);
	instances::retire(10);
	EXPECT_EQ(kel_ppe_activity_epoch(10), first + 1); // kept after the instance is gone
	EXPECT_EQ(kel_ppe_activity_epoch(4096), 0u);
}

// Without the engine's modules, or without its counting rules, nothing can
// be measured; ending such a handle has nothing to remove.
using unmeasured = model_test;

TEST_F(unmeasured, without_counting_rules_no_measurement_begins)
{
	for (bool engine : { false, true }) {
		SCOPED_TRACE(engine ? "engine without ACL entry points" : "no engine");
		model::reset();
		if (engine)
			fake_ppe::export_all_except({ "ppe_acl_rule_create_checked_v1" });
		ASSERT_EQ(kel_vamo_init(), 0);
		net_device *wlan = model::netdev_create("wlan0-v10");
		kel_ppe_activity a{};
		{
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			EXPECT_EQ(kel_ppe_activity_begin(&a, wlan, CLIENT, 10, false), -EOPNOTSUPP);
			EXPECT_EQ(a.id, -1);
			EXPECT_TRUE(kel_ppe_activity_end(&a));
		}
		kel_vamo_exit();
		model::netdev_destroy(wlan);
	}
}

} // namespace
