// SPDX-License-Identifier: GPL-2.0
// MAC aging every minute in its three regimes: software clients age out by
// their timeout, clients of a VLAN held by the hardware never do, and
// offloaded clients are probed by counting rules in the engine and removed
// only when a whole observation saw nothing. Also the probe slots, the
// "acl_aging" switch and its counters, and the work's start and stop.
#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "fake_ppe.h"
#include "fixture.h"
#include "instances.h"
#include "lib/byteorder.h"
#include "mac_events.h"

namespace {

using namespace mac_events;

constexpr unsigned long PERIOD = 60 * 100; // aging runs every 6000 ticks after load at tick 0

void advance_to(unsigned long tick)
{
	ASSERT_GE(tick, model::jiffies());
	model::advance(tick - model::jiffies());
}

unsigned long counter(const char *name)
{
	auto text = model::param_read(name);
	EXPECT_TRUE(text.has_value()) << name;
	return text ? std::stoul(*text) : ~0ul;
}

bool present(unsigned int n) { return entry(mac(n)) != nullptr; }

// The clients (by number) whose frames from them are counted by a rule.
std::set<unsigned int> probed(unsigned int up_to)
{
	std::set<unsigned int> out;
	for (unsigned int n = 1; n <= up_to; n++)
		if (!fake_ppe::rules_of(mac(n).data(), false).empty())
			out.insert(n);
	return out;
}

// Loaded with the engine's modules; VLAN 10 has a VXLAN tunnel (in
// software until a test publishes an instance on kelppe0), clients sit on
// wlan0-v10 and wlan1-v10, and the aging timeout is one period.
class aging : public netdev_test {
protected:
	void before_load() override { fake_ppe::export_all(); }
	void SetUp() override
	{
		netdev_test::SetUp();
		model::run_due_work();
		kel_ctx.mac_timeout = PERIOD;
		ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, kel::ipv4(192, 0, 2, 1), 0, 10,
					 kel::cpu_to_be16(4789), KEL_LS_NOT_GIVEN),
			  0);
		wlan0 = dev("wlan0-v10");
		wlan1 = dev("wlan1-v10");
		tundev = dev("kelppe0");
		hw().add_vp(100, 7); // the instance's virtual port, in VSI 7 of the engine
		clear_events();
		model::clear_log();
	}
	void TearDown() override
	{
		kel_mac_flush(); // ends the probes, as the agent's flush would
		netdev_test::TearDown();
	}

public:
	void offload() { instances::publish(10, tundev); }
	static fake_ppe::engine &hw() { return fake_ppe::state(); }
	net_device *wlan0 = nullptr, *wlan1 = nullptr, *tundev = nullptr;
};

// ---- Software clients ---------------------------------------------------------------

TEST_F(aging, a_client_ages_out_one_tick_after_its_timeout)
{
	struct {
		long learned_at; // relative to a pass
		long gone_at;    // the pass that removes it
	} const cases[] = {
		{ -1, PERIOD },    // one tick more than the timeout at the next pass
		{ 0, 2 * PERIOD }, // exactly the timeout old at the next pass: stays
	};
	unsigned int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.learned_at);
		n++;
		const unsigned long pass = model::jiffies() + PERIOD;
		advance_to(pass + c.learned_at);
		learn(mac(n), wlan0, 10);
		advance_to(pass + c.gone_at - 1);
		EXPECT_TRUE(present(n));
		advance_to(pass + c.gone_at);
		EXPECT_FALSE(present(n));
		EXPECT_EQ(events(), (std::vector<event>{ add(n, "wlan0-v10", 10), del(n, 10) }));
		clear_events();
	}
}

// At a one-second timeout a client that sends faster than once a second
// keeps its entry, whatever the phase of its frames against the pass. Each
// case starts so that, with learning leaving last_seen alone for a whole
// second, the pass would find the client's last refresh more than the
// timeout ago although its last frame came well within it.
TEST_F(aging, a_client_sending_faster_than_a_short_timeout_stays)
{
	kel_ctx.mac_timeout = 100; // 1 s
	struct {
		unsigned long interval; // ticks between the client's frames
		unsigned long first;    // ticks before the pass of its first frame
	} const cases[] = {
		{ 70, 136 }, // each frame further apart than half the timeout
		{ 30, 110 }, // several frames within half the timeout
	};
	unsigned int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.interval);
		n++;
		const unsigned long pass = (model::jiffies() / PERIOD + 1) * PERIOD;
		for (unsigned long t = pass - c.first; t < pass + 300; t += c.interval) {
			advance_to(t);
			learn(mac(n), wlan0, 10);
		}
		EXPECT_TRUE(present(n));
		EXPECT_EQ(events(), (std::vector<event>{ add(n, "wlan0-v10", 10) })) << "never removed";
		kel_mac_flush(); // it stops sending here
		clear_events();
	}
}

// ---- Held and offloaded VLANs -----------------------------------------------------------

// A client of a held VLAN never ages; one of an offloaded VLAN, with probing
// off, neither. Once the VLAN leaves the hardware the client gets a full new
// timeout from the pass that noticed.
TEST_F(aging, leaving_the_hardware_restarts_the_clock)
{
	for (bool offloaded : { false, true }) {
		SCOPED_TRACE(offloaded ? "offloaded, probing off" : "held");
		if (offloaded) {
			offload();
			ASSERT_EQ(model::param_write("acl_aging", "N"), 0);
			model::run_due_work(); // the pass it asks for, now
		} else {
			instances::hold(10);
		}
		const unsigned long start = model::jiffies(); // right after a pass
		learn(mac(1), wlan0, 10);
		advance_to(start + 10 * PERIOD);
		ASSERT_TRUE(present(1));
		EXPECT_TRUE(fake_ppe::rule_count() == 0u);
		EXPECT_EQ(entry(mac(1))->last_seen, start);

		instances::retire(10);
		advance_to(start + 11 * PERIOD);
		ASSERT_TRUE(present(1));
		EXPECT_EQ(entry(mac(1))->last_seen, start + 11 * PERIOD);
		advance_to(start + 12 * PERIOD); // exactly the timeout
		EXPECT_TRUE(present(1));
		advance_to(start + 13 * PERIOD);
		EXPECT_FALSE(present(1));
		EXPECT_EQ(events(), (std::vector<event>{ add(1, "wlan0-v10", 10), del(1, 10) }));
		clear_events();
	}
}

// An offloaded client past its timeout is probed; one whose VLAN got a new
// instance meanwhile starts a new timeout instead.
class new_instance : public aging, public ::testing::WithParamInterface<bool> {};

TEST_P(new_instance, restarts_the_clock)
{
	const bool rebuilt = GetParam();
	offload();
	advance_to(PERIOD - 1);
	learn(mac(1), wlan0, 10);
	advance_to(PERIOD);
	if (rebuilt)
		instances::rebuild(10, tundev);
	advance_to(2 * PERIOD); // 6001 ticks since the client was seen
	ASSERT_TRUE(present(1));
	EXPECT_EQ(probed(1).size(), rebuilt ? 0u : 1u);
	EXPECT_EQ(entry(mac(1))->last_seen, rebuilt ? 2 * PERIOD : PERIOD - 1);
	EXPECT_EQ(counter("acl_active"), rebuilt ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(aging, new_instance, ::testing::Bool(),
			 [](const auto &info) { return info.param ? "rebuilt" : "same"; });

// ---- Probes ----------------------------------------------------------------------------

// What a probe of an offloaded client finds at its poll, and what becomes
// of the client. Client 1 was last seen at tick 1; its probe starts at
// 2 * PERIOD and watches for one timeout, up to the poll at 3 * PERIOD.
struct outcome {
	bool stays;
	unsigned long last_seen; // when it stays
	unsigned long positive, idle, errors;
	const char *warning; // null: none
};
struct probe_case {
	const char *name;
	void (*between)(aging &); // after the probe began, before the poll
	outcome expect;
};

void PrintTo(const probe_case &c, std::ostream *os) { *os << c.name; }

class probe_outcome : public aging, public ::testing::WithParamInterface<probe_case> {};

TEST_P(probe_outcome, at_the_next_poll)
{
	offload();
	advance_to(1);
	learn(mac(1), wlan0, 10);
	advance_to(2 * PERIOD);
	ASSERT_EQ(probed(1).size(), 1u);
	ASSERT_EQ(counter("acl_active"), 1u);
	EXPECT_EQ(model::module_refs(), 1);
	EXPECT_EQ(model::netdev_refs(wlan0), 2);
	clear_events();
	model::clear_log();

	GetParam().between(*this);
	advance_to(3 * PERIOD);
	const outcome &o = GetParam().expect;
	ASSERT_EQ(present(1), o.stays);
	if (o.stays) {
		EXPECT_EQ(entry(mac(1))->last_seen, o.last_seen);
	} else {
		EXPECT_EQ(events(), (std::vector<event>{ del(1, 10) }));
	}
	EXPECT_EQ(counter("acl_positive"), o.positive);
	EXPECT_EQ(counter("acl_idle"), o.idle);
	EXPECT_EQ(counter("acl_errors"), o.errors);
	EXPECT_EQ(model::log_count("ACL activity"), o.warning ? 1 : 0);
	if (o.warning) {
		EXPECT_EQ(model::log_count(o.warning), 1);
	}
	// The probe ended: its rules, module and device references are gone.
	EXPECT_TRUE(fake_ppe::rule_count() == 0u);
	EXPECT_EQ(counter("acl_active"), 0u);
	EXPECT_EQ(model::module_refs(), 0);
	EXPECT_EQ(model::netdev_refs(wlan0), 1);
}

INSTANTIATE_TEST_SUITE_P(
	aging, probe_outcome,
	::testing::Values(
		probe_case{ "silent", [](aging &) {}, { false, 0, 0, 1, 0, nullptr } },
		probe_case{ "frames_from_it", [](aging &) { fake_ppe::count(mac(1).data(), false, 3, 300); },
			    { true, 3 * PERIOD, 1, 0, 0, nullptr } },
		probe_case{ "frames_to_it", [](aging &) { fake_ppe::count(mac(1).data(), true, 1, 64); },
			    { true, 3 * PERIOD, 1, 0, 0, nullptr } },
		probe_case{ "only_bytes_counted", [](aging &) { fake_ppe::count(mac(1).data(), true, 0, 64); },
			    { true, 3 * PERIOD, 1, 0, 0, nullptr } },
		probe_case{ "seen_by_the_cpu",
			    [](aging &t) {
				    advance_to(2 * PERIOD + 50);
				    learn(mac(1), t.wlan0, 10);
			    },
			    { true, 2 * PERIOD + 50, 1, 0, 0, nullptr } },
		probe_case{ "counter_unreadable", [](aging &) { fake_ppe::fail("fal_acl_counter_get", 0); },
			    { true, 3 * PERIOD, 0, 0, 1,
			      "kel_vamo: ACL activity counter read failed for MAC 02:00:00:00:00:01 vlan 10; "
			      "retaining it\n" } },
		probe_case{ "frames_from_it_but_the_other_counter_unreadable",
			    [](aging &) {
				    fake_ppe::count(mac(1).data(), false, 3, 300);
				    aging::hw().rule_by_id(fake_ppe::rules_of(mac(1).data(), true).at(0).rule.rule_id)->unreadable =
					    true;
			    },
			    { true, 3 * PERIOD, 0, 0, 1,
			      "kel_vamo: ACL activity counter read failed for MAC 02:00:00:00:00:01 vlan 10; "
			      "retaining it\n" } },
		probe_case{ "new_instance", [](aging &t) { instances::rebuild(10, t.tundev); },
			    { true, 3 * PERIOD, 0, 0, 1, nullptr } },
		probe_case{ "moved",
			    [](aging &t) {
				    advance_to(2 * PERIOD + 50);
				    learn(mac(1), t.wlan1, 10);
			    },
			    { true, 2 * PERIOD + 50, 0, 0, 0, nullptr } }),
	[](const auto &info) { return std::string(info.param.name); });

// A silent client is removed at the first poll that finds its observation a
// full timeout old and itself more than a timeout unseen, never earlier.
TEST_F(aging, an_idle_client_goes_after_a_full_observation)
{
	offload();
	kel_ctx.mac_timeout = 2 * PERIOD;
	advance_to(1);
	learn(mac(1), wlan0, 10);
	advance_to(3 * PERIOD); // expired: the probe starts
	ASSERT_EQ(probed(1).size(), 1u);
	advance_to(4 * PERIOD); // half an observation
	EXPECT_TRUE(present(1));
	EXPECT_EQ(counter("acl_active"), 1u);
	advance_to(5 * PERIOD);
	EXPECT_FALSE(present(1));
	EXPECT_EQ(counter("acl_idle"), 1u);
	EXPECT_EQ(counter("acl_active"), 0u);
	EXPECT_TRUE(fake_ppe::rule_count() == 0u);
}

// Ten expired clients, none probed before, and 8 slots: the 8 oldest are
// probed. Observing probes keep their slots. When a new timeout ends every
// probe, the two never probed come first and the two probed most recently
// wait.
TEST_F(aging, the_least_recently_measured_clients_are_probed_first)
{
	offload();
	kel_ctx.mac_timeout = 2 * PERIOD;
	advance_to(1);
	for (unsigned int n = 1; n <= 10; n++)
		learn(mac(n), wlan0, 10);
	advance_to(3 * PERIOD);
	EXPECT_EQ(probed(10), (std::set<unsigned int>{ 1, 2, 3, 4, 5, 6, 7, 8 }));
	EXPECT_EQ(counter("acl_active"), 8u);
	EXPECT_EQ(model::module_refs(), 8);

	advance_to(4 * PERIOD); // half-way through the observations
	EXPECT_EQ(probed(10), (std::set<unsigned int>{ 1, 2, 3, 4, 5, 6, 7, 8 }));
	EXPECT_EQ(fake_ppe::rule_count(), 16u);

	advance_to(5 * PERIOD - 1);
	kel_ctx.mac_timeout = 2 * PERIOD + 1;
	std::vector<std::pair<u64, unsigned int>> by_sequence;
	for (unsigned int n = 1; n <= 8; n++) {
		ASSERT_TRUE(present(n));
		by_sequence.push_back({ entry(mac(n))->selection_sequence, n });
	}
	std::sort(by_sequence.begin(), by_sequence.end());
	advance_to(5 * PERIOD);
	std::set<unsigned int> expect{ 9, 10 };
	for (unsigned int i = 0; i < 6; i++)
		expect.insert(by_sequence[i].second);
	EXPECT_EQ(probed(10), expect);
	EXPECT_EQ(counter("acl_active"), 8u);
	EXPECT_EQ(fake_ppe::rule_count(), 16u);
	EXPECT_EQ(model::module_refs(), 8);
	for (unsigned int n = 1; n <= 10; n++)
		EXPECT_TRUE(present(n)) << n;
}

// A probe that cannot start removes what it created, says why, and its
// client is not queued again for 120 s.
TEST_F(aging, a_probe_that_cannot_start_holds_its_client_back_for_two_minutes)
{
	offload();
	hw().refuse_rules_matching = KEL_ACL_MATCH_DMAC; // the downlink rule
	advance_to(1);
	learn(mac(1), wlan0, 10);
	advance_to(2 * PERIOD);
	EXPECT_EQ(hw().next_rule_id, 1); // the uplink rule was made ...
	EXPECT_TRUE(fake_ppe::rule_count() == 0u); // ... and removed again
	EXPECT_EQ(model::log_count("kel_vamo: ACL activity unavailable (-5); retaining MAC 02:00:00:00:00:01\n"), 1);
	EXPECT_EQ(counter("acl_errors"), 1u);
	EXPECT_EQ(counter("acl_active"), 0u);
	EXPECT_EQ(model::module_refs(), 0);
	ASSERT_TRUE(present(1));
	EXPECT_EQ(entry(mac(1))->probe_after, 2 * PERIOD + 120 * 100);

	hw().refuse_rules_matching = 0;
	advance_to(3 * PERIOD);
	EXPECT_EQ(hw().next_rule_id, 1) << "queued again within 120 s";
	advance_to(4 * PERIOD);
	EXPECT_EQ(probed(1).size(), 1u);
	EXPECT_TRUE(present(1));
}

// Without the engine's counting rules every start fails: the clients stay,
// and each is retried every two minutes.
class aging_without_counters : public aging {
protected:
	void before_load() override { fake_ppe::export_all_except({ "fal_acl_counter_get" }); }
};

TEST_F(aging_without_counters, offloaded_clients_stay)
{
	offload();
	learn(mac(1), wlan0, 10);
	advance_to(10 * PERIOD);
	EXPECT_TRUE(present(1));
	// Starts at 2, 4, 6, 8 and 10 periods.
	EXPECT_EQ(model::log_count("kel_vamo: ACL activity unavailable (-95); retaining MAC 02:00:00:00:00:01\n"), 5);
	EXPECT_EQ(counter("acl_errors"), 5u);
	EXPECT_EQ(model::module_refs(), 0);
}

// A rule that cannot be removed keeps its slot, with the module and
// counted, and is retried at every pass; the rule already removed is not
// removed again.
TEST_F(aging, a_rule_that_cannot_be_removed_is_retried)
{
	offload();
	advance_to(1);
	learn(mac(1), wlan0, 10);
	advance_to(2 * PERIOD);
	ASSERT_EQ(fake_ppe::rule_count(), 2u);
	const int up = fake_ppe::rules_of(mac(1).data(), false)[0].rule.rule_id;
	const int down = fake_ppe::rules_of(mac(1).data(), true)[0].rule.rule_id;
	fake_ppe::count(mac(1).data(), false, 1, 100); // the poll ends the probe
	fake_ppe::fail("ppe_acl_rule_destroy_checked_v1", 2);
	advance_to(3 * PERIOD);
	EXPECT_EQ(fake_ppe::removals(), (std::vector<int>{ up, down }));
	EXPECT_EQ(counter("acl_active"), 1u);
	EXPECT_EQ(counter("acl_errors"), 1u);
	EXPECT_EQ(model::module_refs(), 1);
	EXPECT_EQ(model::netdev_refs(wlan0), 1); // the device is let go at once
	EXPECT_EQ(model::log_count("kel_vamo: ACL activity rule removal failed for MAC 02:00:00:00:00:01 vlan 10; "
				   "retaining it, retrying\n"),
		  1);
	EXPECT_EQ(model::rmmod(), -EAGAIN);

	kel_ctx.mac_timeout = 100 * PERIOD; // no new probe of the client meanwhile
	fake_ppe::fail("ppe_acl_rule_destroy_checked_v1", 1);
	advance_to(4 * PERIOD);
	EXPECT_EQ(fake_ppe::removals(), (std::vector<int>{ up, down, up, down }));
	EXPECT_EQ(counter("acl_errors"), 2u);
	advance_to(5 * PERIOD);
	EXPECT_EQ(fake_ppe::removals(), (std::vector<int>{ up, down, up, down, up }));
	EXPECT_EQ(counter("acl_active"), 0u);
	EXPECT_EQ(counter("acl_errors"), 2u);
	EXPECT_EQ(model::module_refs(), 0);
	EXPECT_TRUE(present(1));
}

// Flushing the table, removing the client's interface, forgetting the
// client and a new timeout end its probe too.
TEST_F(aging, probes_end_with_their_clients)
{
	struct {
		const char *name;
		void (*act)(aging &);
	} const cases[] = {
		{ "flush", [](aging &) { kel_mac_flush(); } },
		{ "interface_removed", [](aging &t) { kel_mac_remove_by_dev(t.wlan0); } },
		{ "forgotten_then_polled",
		  [](aging &) {
			  EXPECT_EQ(kel_mac_forget(mac(1).data(), "wlan0"), 0);
			  model::advance(PERIOD);
		  } },
		{ "new_timeout",
		  [](aging &) {
			  kel_ctx.mac_timeout = 100 * PERIOD;
			  model::advance(PERIOD);
		  } },
	};
	offload();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kel_ctx.mac_timeout = PERIOD;
		const unsigned long seen = model::jiffies(); // at a pass, or at load
		learn(mac(1), wlan0, 10);
		advance_to(seen + 2 * PERIOD);
		ASSERT_EQ(counter("acl_active"), 1u);
		c.act(*this);
		EXPECT_TRUE(fake_ppe::rule_count() == 0u);
		EXPECT_EQ(counter("acl_active"), 0u);
		EXPECT_EQ(counter("acl_idle"), 0u);
		EXPECT_EQ(model::module_refs(), 0);
		EXPECT_EQ(model::netdev_refs(wlan0), 1);
		kel_mac_flush();
	}
}

// A probe whose rules have ids in the upper half of the engine's range
// still removes them at its end, and only then lets the module go.
TEST_F(aging, a_probe_with_high_rule_ids_removes_them_at_its_end)
{
	hw().next_rule_id = 0x8000;
	offload();
	learn(mac(1), wlan0, 10);
	advance_to(2 * PERIOD);
	ASSERT_EQ(counter("acl_active"), 1u);
	ASSERT_EQ(fake_ppe::rule_count(), 2u);
	EXPECT_EQ(model::module_refs(), 1);
	kel_mac_flush();
	EXPECT_EQ(fake_ppe::removals(), (std::vector<int>{ 0x8000, 0x8001 }));
	EXPECT_EQ(fake_ppe::rule_count(), 0u);
	EXPECT_EQ(model::module_refs(), 0);
}

// The probe of a client holds a reference on its interface; the interface's
// unregistration ends the probe with the client, so the wait for the
// device's references ends.
TEST_F(aging, a_probed_clients_interface_can_go)
{
	net_device *wlan = model::netdev_create("wlan3-v10");
	offload();
	learn(mac(1), wlan, 10);
	advance_to(2 * PERIOD);
	ASSERT_EQ(counter("acl_active"), 1u);
	EXPECT_EQ(model::netdev_refs(wlan), 2);
	model::netdev_destroy(wlan);
	EXPECT_FALSE(present(1));
	EXPECT_TRUE(fake_ppe::rule_count() == 0u);
	EXPECT_EQ(counter("acl_active"), 0u);
	EXPECT_EQ(model::module_refs(), 0);
}

// ---- The switch and its counters --------------------------------------------------------

TEST_F(aging, the_switch_and_the_counters_as_sysfs_shows_them)
{
	EXPECT_EQ(model::param_read("acl_aging"), "Y\n");
	EXPECT_EQ(model::param_perm("acl_aging"), 0644);
	for (const char *name : { "acl_active", "acl_positive", "acl_idle", "acl_errors" }) {
		SCOPED_TRACE(name);
		EXPECT_EQ(model::param_read(name), "0\n");
		EXPECT_EQ(model::param_perm(name), 0444);
		EXPECT_EQ(model::param_write(name, "1"), -EACCES);
	}
	EXPECT_EQ(model::param_write("acl_aging", "maybe"), -EINVAL);
	EXPECT_EQ(model::param_read("acl_aging"), "Y\n");
}

// Switching probing off runs a pass at once, which ends every probe;
// expired offloaded clients then stay without rules. Switching it back on
// waits for the next pass.
TEST_F(aging, switching_probing_off_ends_every_probe_at_once)
{
	offload();
	advance_to(1);
	learn(mac(1), wlan0, 10);
	learn(mac(2), wlan1, 10);
	advance_to(2 * PERIOD);
	ASSERT_EQ(fake_ppe::rule_count(), 4u);
	ASSERT_EQ(model::module_refs(), 2);

	ASSERT_EQ(model::param_write("acl_aging", "N"), 0);
	model::run_due_work(); // no tick passes
	EXPECT_TRUE(fake_ppe::rule_count() == 0u);
	EXPECT_EQ(counter("acl_active"), 0u);
	EXPECT_EQ(model::module_refs(), 0);
	EXPECT_TRUE(present(1) && present(2));

	advance_to(4 * PERIOD - 1);
	EXPECT_TRUE(fake_ppe::rule_count() == 0u);
	EXPECT_TRUE(present(1) && present(2));

	model::clear_trace();
	ASSERT_EQ(model::param_write("acl_aging", "Y"), 0);
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "mod_delayed_work"), 0);
	advance_to(4 * PERIOD);
	EXPECT_EQ(probed(2).size(), 2u);
}

// Loaded as "insmod kel_vamo.ko acl_aging=0": the setter ran before aging
// existed and kicked nothing; probing is off from the start.
class aging_off_at_load : public aging {
protected:
	void before_load() override
	{
		aging::before_load();
		EXPECT_EQ(model::param_write("acl_aging", "0"), 0);
		EXPECT_EQ(model::pending_work(), 0u);
	}
};

TEST_F(aging_off_at_load, offloaded_clients_stay_unprobed)
{
	EXPECT_EQ(model::param_read("acl_aging"), "N\n");
	offload();
	learn(mac(1), wlan0, 10);
	advance_to(5 * PERIOD);
	EXPECT_TRUE(present(1));
	EXPECT_EQ(hw().next_rule_id, 0);
}

// ---- Start and stop -----------------------------------------------------------------------

// A pass due at once when the module stops does not run, and nothing is
// kicked once aging has stopped.
using aging_stop = model_test;

TEST_F(aging_stop, no_pass_after_stop)
{
	ASSERT_EQ(kel_vamo_init(), 0);
	model::run_due_work();
	ASSERT_EQ(model::param_write("acl_aging", "N"), 0); // a pass due now
	model::clear_trace();
	kel_vamo_exit();
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "queue_delayed_work"), 0)
		<< "a pass ran and re-armed";
	EXPECT_EQ(model::pending_work(), 0u);
	EXPECT_EQ(model::param_write("acl_aging", "N"), 0);
	EXPECT_EQ(model::pending_work(), 0u);
	model::advance(10 * PERIOD);
	EXPECT_EQ(model::pending_work(), 0u);
}

// Stopping while a pass runs on another CPU waits for it, and the pass does
// not come back.
TEST_F(aging, stop_waits_for_a_running_pass)
{
	offload();
	kel_ctx.mac_timeout = 2 * PERIOD;
	advance_to(1);
	learn(mac(1), wlan0, 10);
	advance_to(3 * PERIOD); // observing until 5 * PERIOD
	ASSERT_EQ(counter("acl_active"), 1u);

	std::promise<void> entered, release;
	std::shared_future<void> released = release.get_future().share();
	fake_ppe::on_call(
		"fal_acl_counter_get",
		[&] {
			entered.set_value();
			released.wait();
		},
		true);
	std::thread pass([] { model::advance(PERIOD); });
	entered.get_future().wait();
	std::atomic<bool> stopped{ false };
	std::thread stop([&] {
		kel_mac_gc_stop();
		stopped = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(stopped) << "stop returned while the pass was running";
	release.set_value();
	stop.join();
	pass.join();
	EXPECT_TRUE(stopped);
	EXPECT_EQ(model::pending_work(), 0u);
	model::advance(4 * PERIOD); // a pass would find the client idle
	EXPECT_EQ(counter("acl_active"), 1u) << "a pass ran after stop";
	EXPECT_TRUE(present(1));
}

} // namespace
