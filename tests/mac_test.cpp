// SPDX-License-Identifier: GPL-2.0
// The MAC table: learning and its fast path, moves and flap reports, the
// cap, lookups, every removal path and the events the offload layer gets.
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "mac_events.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"

namespace {

using namespace mac_events;

net_device *lookup(const mac_t &m, u16 *vlan = nullptr)
{
	// The read section ends when this returns, so the callers here only compare the device pointer
	// with the ones they know and never follow it.
	kel::rcu_read_guard rcu;
	return kel_mac_lookup(m.data(), vlan);
}

u64 flaps_counted()
{
	// One call fills all four totals and three are dropped. The flapping test compares the fourth
	// with a count of its own that starts at zero.
	u64 pkts, bytes, flood, flaps;
	kel_sum_local_switch(&pkts, &bytes, &flood, &flaps);
	return flaps;
}

class macs : public netdev_test {
protected:
	// The events and the log are emptied here, so a test can compare the whole event list or take
	// log entry 0 without allowing for what set-up left behind.
	void SetUp() override
	{
		netdev_test::SetUp();
		clear_events();
		wlan0 = dev("wlan0-v10");
		wlan1 = dev("wlan1-v10");
		wlan2 = dev("wlan2-v20");
		model::clear_log(); // their registration messages
	}
	net_device *wlan0 = nullptr, *wlan1 = nullptr, *wlan2 = nullptr;
};

TEST_F(macs, a_new_client_is_learned_and_announced)
{
	// Moving the clock off zero first lets the test tell a last_seen that was really stamped (7)
	// from a field that merely stayed zero, as flap_time does.
	model::advance(7);
	learn(mac(1), wlan0, 10, true);
	u16 vlan = 0;
	EXPECT_EQ(lookup(mac(1), &vlan), wlan0);
	EXPECT_EQ(vlan, 10);
	EXPECT_EQ(kel_mac_count(), 1u);
	const kel_mac_entry *e = entry(mac(1));
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->last_seen, 7u);
	EXPECT_TRUE(e->is_port);
	// The number is handed out across the table, not per client: the first entry gets 1 and the
	// next client's gets 2.
	EXPECT_EQ(e->incarnation, 1u);
	EXPECT_EQ(e->flaps, 0);
	EXPECT_EQ(e->flap_time, 0u);
	EXPECT_EQ(e->hw_state, KEL_MAC_HW_NONE);
	EXPECT_FALSE(e->in_hw);
	EXPECT_EQ(e->epoch, 0u);
	EXPECT_EQ(events(), (std::vector<event>{add(1, "wlan0-v10", 10)}));

	learn(mac(2), wlan0, 10);
	EXPECT_EQ(entry(mac(2))->incarnation, 2u);
	EXPECT_EQ(lookup(mac(3)), nullptr);
}

TEST_F(macs, a_client_seen_all_the_time_is_written_once_a_second)
{
	learn(mac(1), wlan0, 10);
	const kel_mac_entry *e = entry(mac(1));
	// 1000 frames over one second (100 ticks), the clock moving between.
	for (int i = 0; i < 1000; i++) {
		// The clock steps at i = 9, 19, ... 999, which makes 100 steps. The last frame therefore
		// finds an entry exactly 100 ticks old, and that is still too young to be written again.
		if (i % 10 == 9)
			model::advance(1);
		learn(mac(1), wlan0, 10);
	}
	EXPECT_EQ(model::jiffies(), 100u);
	EXPECT_EQ(e->last_seen, 0u) << "no write within the second";
	model::advance(1);
	learn(mac(1), wlan0, 10);
	EXPECT_EQ(e->last_seen, 101u) << "refreshed in place";
	// The same address means the refresh did not replace the entry, which is also why e may be
	// kept across all these calls.
	EXPECT_EQ(entry(mac(1)), e);
	EXPECT_EQ(events().size(), 1u) << "only the first learning is announced";
}

TEST_F(macs, a_failed_allocation_learns_nothing_and_says_nothing)
{
	// The injected failure is used up by the first learn, so the second one shows that the failed
	// attempt left nothing behind that blocks a retry.
	model::fail_next("kzalloc", -ENOMEM);
	learn(mac(1), wlan0, 10);
	EXPECT_EQ(kel_mac_count(), 0u);
	EXPECT_TRUE(events().empty());
	EXPECT_TRUE(model::log().empty());
	learn(mac(1), wlan0, 10); // the next frame
	EXPECT_EQ(kel_mac_count(), 1u);
}

TEST_F(macs, a_full_table_refuses_new_clients_but_lets_known_ones_move)
{
	// This fills the table with clients 0 to 4095. Client 5000 below is therefore new and client 7
	// is known; 5000 is 0x1388, hence the 13:88 that ends the address in the warning.
	for (unsigned int n = 0; n < KEL_MAC_TABLE_MAX; n++)
		learn(mac(n), wlan0, 10);
	ASSERT_EQ(kel_mac_count(), 4096u);
	clear_events();
	model::clear_log();

	learn(mac(5000), wlan1, 10);
	EXPECT_EQ(lookup(mac(5000)), nullptr);
	EXPECT_EQ(kel_mac_full_count(), 1u);
	ASSERT_EQ(model::log().size(), 1u);
	EXPECT_EQ(model::log()[0].text, "kel_vamo: MAC table full (4096), 02:00:00:00:13:88 vlan 10 not learned\n");
	EXPECT_EQ(model::log()[0].level, PLAT_LOG_WARNING);

	// A move removes the old entry and adds a new one, so at the cap it must not be counted as a
	// new client: the total stays at 4096 and the refusal counter stays at 1.
	learn(mac(7), wlan1, 10);
	EXPECT_EQ(lookup(mac(7)), wlan1);
	EXPECT_EQ(kel_mac_count(), 4096u);
	EXPECT_EQ(kel_mac_full_count(), 1u);
	EXPECT_EQ(events(), (std::vector<event>{del(7, 10), add(7, "wlan1-v10", 10)}));

	std::istringstream status(model::proc_read("kel_vamo").value_or(""));
	std::string first, second;
	std::getline(status, first);
	std::getline(status, second);
	EXPECT_EQ(first, "vlan_pkts: 0  vlan_bytes: 0  macs: 4096  timeout: 300s");
	EXPECT_EQ(second, "mac_table_max: 4096  mac_table_full_drops: 1");
}

// A client bouncing between two interfaces: each step waits some ticks and
// moves it to the other interface.
TEST_F(macs, moves_in_quick_succession_are_reported_as_flapping)
{
	struct step {
		unsigned long wait;
		// Length of the chain expected after this move.
		u16 flaps;
		bool reported;
	};
	// The first twelve moves are 50 ticks apart and count up from 1. Moves 10, 11 and 12 are each
	// reported, not just the one that reaches the limit. Over the whole list that gives five
	// reports: 10 to 13 in the first chain and 10 in the second.
	std::vector<step> steps;
	for (u16 n = 1; n <= 12; n++)
		steps.push_back({50, n, n >= 10});
	steps.push_back({99, 13, true});  // still within a second of the last
	steps.push_back({100, 1, false}); // a pause of a second ends the chain
	for (u16 n = 2; n <= 10; n++)
		steps.push_back({50, n, n >= 10});

	learn(mac(1), wlan0, 10);
	model::clear_log();
	net_device *at = wlan0;
	u64 counted = 0;
	for (std::size_t i = 0; i < steps.size(); i++) {
		SCOPED_TRACE(i);
		const step &s = steps[i];
		model::advance(s.wait);
		net_device *to = at == wlan0 ? wlan1 : wlan0;
		const int before = model::log_count("flapping");
		learn(mac(1), to, 10);
		// Fetched again on each step, because a move replaces the entry and a pointer from the
		// step before would be stale.
		const kel_mac_entry *e = entry(mac(1));
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->dev, to);
		EXPECT_EQ(e->flaps, s.flaps);
		// The stamp follows every move, so the one-second limit runs from the latest move and not
		// from the start of the chain.
		EXPECT_EQ(e->flap_time, model::jiffies());
		counted += s.reported;
		EXPECT_EQ(flaps_counted(), counted);
		EXPECT_EQ(model::log_count("flapping"), before + (s.reported ? 1 : 0));
		if (s.reported) {
			EXPECT_EQ(model::log().back().text,
				  "kel_vamo: MAC 02:00:00:00:00:01 vlan 10 flapping " + std::string(plat_netdev_name(at)) +
					  " -> " + plat_netdev_name(to) + " (" + std::to_string(s.flaps) +
					  " moves/s) — check for an L2 loop\n");
		}
		at = to;
	}
}

TEST_F(macs, a_move_replaces_the_entry_and_announces_it)
{
	learn(mac(1), wlan0, 10);
	const u64 first = entry(mac(1))->incarnation;
	clear_events();

	learn(mac(1), wlan1, 10); // same VLAN: the old entry goes before the new one
	EXPECT_EQ(events(), (std::vector<event>{del(1, 10), add(1, "wlan1-v10", 10)}));
	// A higher number on the new entry tells it from the one it replaced, although both carry the
	// same MAC.
	EXPECT_GT(entry(mac(1))->incarnation, first);

	clear_events();
	learn(mac(1), wlan2, 20); // another VLAN: the same
	// The delete carries the VLAN the client had and the add the one it has now.
	EXPECT_EQ(events(), (std::vector<event>{del(1, 10), add(1, "wlan2-v20", 20)}));
	u16 vlan = 0;
	EXPECT_EQ(lookup(mac(1), &vlan), wlan2);
	EXPECT_EQ(vlan, 20);

	clear_events();
	learn(mac(1), wlan2, 30); // same interface, another VLAN: a move too
	EXPECT_EQ(events(), (std::vector<event>{del(1, 20), add(1, "wlan2-v20", 30)}));
	EXPECT_EQ(kel_mac_count(), 1u);
}

// A reader that found an entry keeps reading it while the client moves;
// the replaced entry is freed only after the reader is done.
TEST_F(macs, a_replaced_entry_outlives_its_readers)
{
	learn(mac(1), wlan0, 10);
	std::atomic<int> phase{0};
	net_device *seen = nullptr;
	std::thread reader([&] {
		// This scope is the reader's protection, and it stays open until the thread has read
		// e->dev for the last time.
		model::softirq_scope s;
		const kel_mac_entry *e = entry(mac(1));
		phase = 1;
		while (phase < 2)
			std::this_thread::yield();
		// Gives a free that comes too early time to happen before the entry is read again.
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		seen = kel::read_once(e->dev);
	});
	while (phase < 1)
		std::this_thread::yield();
	// This call has to return while the reader is still inside its scope. If it waited for
	// readers, phase 2 would never be set and both threads would hang.
	learn(mac(1), wlan1, 10);
	phase = 2;
	reader.join();
	// The old device shows that the move left the replaced entry as it was and put the new device
	// in another one.
	EXPECT_EQ(seen, wlan0);
}

TEST_F(macs, lookup_fresh_needs_an_age_below_the_limit)
{
	learn(mac(1), wlan0, 10, true);
	// The advances add up, so the ages tested are 0, 2999, 3000 and 8000 ticks. With a limit of
	// 3000, an age of exactly 3000 is already too old.
	struct {
		unsigned long advance;
		bool fresh;
	} const cases[] = {{0, true}, {2999, true}, {1, false}, {5000, false}};
	for (const auto &c : cases) {
		model::advance(c.advance);
		SCOPED_TRACE(model::jiffies());
		// 77 is a marker that is not a VLAN used here: it must survive a miss, because the outputs
		// are written only on success.
		u16 vlan = 77;
		bool port = false;
		kel::rcu_read_guard rcu;
		net_device *d = kel_mac_lookup_fresh(mac(1).data(), &vlan, &port, 3000);
		EXPECT_EQ(d, c.fresh ? wlan0 : nullptr);
		EXPECT_EQ(vlan, c.fresh ? 10 : 77);
		EXPECT_EQ(port, c.fresh);
		EXPECT_EQ(kel_mac_lookup_fresh(mac(1).data(), nullptr, nullptr, 3000), d);
	}
	kel::rcu_read_guard rcu;
	EXPECT_EQ(kel_mac_lookup_fresh(mac(2).data(), nullptr, nullptr, 3000), nullptr);
}

TEST(mac_on_bss, per_vlan_interfaces_of_a_bss)
{
	// A name matches if it is the BSS name itself, or that name followed by -v and a decimal
	// number from 1 to 4094. Leading zeros are accepted; a sign, trailing letters or a number too
	// large are not.
	struct {
		const char *name;
		bool on;
	} const cases[] = {
		{"wlan0", true},        {"wlan0-v10", true},    {"wlan0-v0007", true},  {"wlan0-v4094", true},
		{"wlan0-v1", true},     {"wlan0-v0", false},    {"wlan0-v4095", false}, {"wlan0-v12a", false},
		{"wlan0x", false},      {"wlan1-v10", false},   {"wlan0-v", false},     {"wlan0-v+1", false},
		{"wlan", false},        {"wlan0-x10", false},   {"wlan0-v99999999999", false},
	};
	// The 5 is the length of "wlan0", which is passed separately from the string.
	for (const auto &c : cases)
		EXPECT_EQ(kel_mac_on_bss(c.name, "wlan0", 5), c.on) << c.name;
}

TEST_F(macs, forget_removes_a_client_only_from_its_own_bss)
{
	learn(mac(1), wlan0, 10);
	learn(mac(2), wlan1, 10);
	clear_events();
	// The rows run in order on one table: the last one gets -ENOENT only because the row before it
	// removed client 1. Client 3 was never learned, so it is absent without having been removed.
	struct {
		unsigned int client;
		const char *bss;
		int result;
		bool stays;
	} const cases[] = {
		{1, "wlan0-v10-abcdef", -EINVAL, true}, // 16 characters
		{1, "", -EINVAL, true},
		{3, "wlan0", -ENOENT, false},
		{2, "wlan0", -EEXIST, true}, // the client is on wlan1 now
		{2, "wlan1-v10-abcde", -EEXIST, true}, // 15 characters: a valid name
		{1, "wlan0", 0, false},
		{1, "wlan0", -ENOENT, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bss);
		EXPECT_EQ(kel_mac_forget(mac(c.client).data(), c.bss), c.result);
		EXPECT_EQ(lookup(mac(c.client)) != nullptr, c.stays);
	}
	// Of all the rows only the successful one may announce a delete.
	EXPECT_EQ(events(), (std::vector<event>{del(1, 10)}));
	EXPECT_EQ(kel_mac_count(), 1u);
}

TEST_F(macs, removal_by_device_and_flush_announce_every_delete)
{
	learn(mac(1), wlan0, 10);
	learn(mac(2), wlan0, 11);
	learn(mac(3), wlan1, 10);
	learn(mac(4), wlan2, 20);
	clear_events();

	kel_mac_remove_by_dev(wlan0);
	EXPECT_EQ(lookup(mac(1)), nullptr);
	EXPECT_EQ(lookup(mac(2)), nullptr);
	EXPECT_EQ(lookup(mac(3)), wlan1);
	// The order in which entries are removed is not part of what is tested, so the events are
	// sorted by MAC before they are compared.
	std::vector<event> got = events();
	std::sort(got.begin(), got.end(), [](const event &a, const event &b) { return a.mac < b.mac; });
	EXPECT_EQ(got, (std::vector<event>{del(1, 10), del(2, 11)}));

	clear_events();
	kel_mac_flush();
	EXPECT_EQ(kel_mac_count(), 0u);
	got = events();
	std::sort(got.begin(), got.end(), [](const event &a, const event &b) { return a.mac < b.mac; });
	EXPECT_EQ(got, (std::vector<event>{del(3, 10), del(4, 20)}));
	// Removed entries are freed only after a grace period, so the pending frees have to finish
	// before allocations are counted.
	plat_rcu_barrier();
	EXPECT_EQ(model::live_allocations(), 0);
}

TEST_F(macs, hardware_states_and_resync)
{
	const u8 states[] = {KEL_MAC_HW_NONE,     KEL_MAC_HW_ACTIVE, KEL_MAC_HW_NO_PORT, KEL_MAC_HW_BRIDGED,
			     KEL_MAC_HW_ISOLATED, KEL_MAC_HW_FULL,   KEL_MAC_HW_FAILED};
	// Client i gets states[i], with even clients on wlan0 and odd ones on wlan1. The checks below
	// rely on this numbering.
	for (unsigned int i = 0; i < 7; i++) {
		learn(mac(i), i % 2 ? wlan1 : wlan0, 10);
		kel_mac_set_hw_state(mac(i).data(), 10, i % 2 ? wlan1 : wlan0, states[i]);
	}
	learn(mac(100), wlan2, 20);
	kel_mac_set_hw_state(mac(100).data(), 20, nullptr, KEL_MAC_HW_FULL); // any device
	for (unsigned int i = 0; i < 7; i++)
		EXPECT_EQ(entry(mac(i))->hw_state, states[i]);
	EXPECT_EQ(entry(mac(100))->hw_state, KEL_MAC_HW_FULL);

	// Only the matching entry takes a state.
	kel_mac_set_hw_state(mac(1).data(), 11, nullptr, KEL_MAC_HW_FAILED);
	// Client 1 is on wlan1 in VLAN 10. The call before misses by VLAN, this one by device and the
	// next by MAC, so the state set earlier must remain.
	kel_mac_set_hw_state(mac(1).data(), 10, wlan0, KEL_MAC_HW_FAILED);
	kel_mac_set_hw_state(mac(99).data(), 10, nullptr, KEL_MAC_HW_FAILED);
	EXPECT_EQ(entry(mac(1))->hw_state, KEL_MAC_HW_ACTIVE);

	for (unsigned int i = 0; i < 7; i++)
		EXPECT_EQ(kel_mac_hw_refused(states[i]),
			  states[i] == KEL_MAC_HW_NO_PORT || states[i] == KEL_MAC_HW_BRIDGED || states[i] == KEL_MAC_HW_FULL);

	// Runs one resync and returns only the events it caused, sorted by MAC.
	auto resynced = [](u16 vlan, bool refused_only) {
		clear_events();
		kel_mac_resync_ppe(vlan, refused_only);
		std::vector<event> got = events();
		std::sort(got.begin(), got.end(), [](const event &a, const event &b) { return a.mac < b.mac; });
		return got;
	};
	// Clients 2, 3 and 5 hold the states NO_PORT, BRIDGED and FULL, the three that count as
	// refused. A resync announces them as adds, with no delete before.
	EXPECT_EQ(resynced(10, true),
		  (std::vector<event>{add(2, "wlan0-v10", 10), add(3, "wlan1-v10", 10), add(5, "wlan1-v10", 10)}));
	EXPECT_EQ(resynced(10, false).size(), 7u);
	EXPECT_EQ(resynced(20, true), (std::vector<event>{add(100, "wlan2-v20", 20)}));
	EXPECT_TRUE(resynced(30, false).empty());
}

TEST_F(macs, offload_eligibility_needs_the_vlan_and_the_device)
{
	learn(mac(1), wlan0, 10);
	// A null device matches whichever one the client is on, but the VLAN must still agree and the
	// client must be known.
	struct {
		unsigned int client;
		net_device *dev;
		u16 vlan;
		bool eligible;
	} const cases[] = {
		{1, wlan0, 10, true}, {1, nullptr, 10, true}, {1, wlan1, 10, false},
		{1, wlan0, 20, false}, {2, nullptr, 10, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kel_mac_ppe_eligible(mac(c.client).data(), c.dev, c.vlan), c.eligible);
}

TEST_F(macs, status_lists_every_client_with_its_age)
{
	learn(mac(1), wlan0, 10);
	// At 100 ticks a second this is 2.5 seconds, which the table shows as 2: the age is cut to
	// whole seconds.
	model::advance(250);
	learn(mac(0x1ab), wlan2, 20);
	std::istringstream in(model::proc_read("kel_vamo").value_or(""));
	std::vector<std::string> lines;
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines[0], "vlan_pkts: 0  vlan_bytes: 0  macs: 2  timeout: 300s");
	// The table is found by its heading and ends at the first blank line, so other status lines
	// around it do not matter.
	auto at = std::find(lines.begin(), lines.end(), "MAC                Interface      VLAN  Age(s)");
	ASSERT_NE(at, lines.end());
	std::vector<std::string> rows(at + 1, std::find(at, lines.end(), ""));
	std::sort(rows.begin(), rows.end());
	EXPECT_EQ(rows, (std::vector<std::string>{"02:00:00:00:00:01   wlan0-v10      10    2",
						  "02:00:00:00:01:ab   wlan2-v20      20    0"}));
}

// Learners on three CPUs keep moving their clients between interfaces
// while one thread flushes and another removes one interface's clients
// over and over. Nothing may be lost or freed early (the sanitizer builds
// watch the memory and the races); every count agrees at the end.
TEST_F(macs, concurrent_learning_moves_flush_and_removal)
{
	net_device *ports[3] = {wlan0, wlan1, wlan2};
	constexpr int clients = 64, rounds = 300;
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	for (int cpu = 1; cpu <= 3; cpu++)
		threads.emplace_back([&, cpu] {
			model::set_cpu(cpu);
			for (int r = 0; r < rounds; r++)
				for (int c = 0; c < clients; c++) {
					// Each CPU has 64 clients of its own, from 1000, 2000 or 3000 up, so the
					// threads contend for the table and not for the same client.
					const mac_t m = mac(unsigned(cpu * 1000 + c));
					// The index shifts by one each round, so a client that is still in the table
					// changes both interface and VLAN every time.
					learn(m, ports[(r + c) % 3], u16(10 + (r + c) % 3));
					model::softirq_scope s;
					u16 vlan = 0;
					// Finding nothing is fine, as the flusher or the remover may have taken the
					// client just after it was learned.
					if (net_device *d = kel_mac_lookup(m.data(), &vlan)) {
						EXPECT_TRUE((d == wlan0 || d == wlan1 || d == wlan2) && vlan >= 10 && vlan <= 12);
					}
				}
		});
	std::thread flusher([&] {
		while (!stop) {
			kel_mac_flush();
			std::this_thread::yield();
		}
	});
	std::thread remover([&] {
		while (!stop)
			kel_mac_remove_by_dev(wlan2);
	});
	for (int i = 0; i < 3; i++)
		threads[i].join();
	// Set only after the learners are done, so that flushing and removal run against them to the
	// end; both loops would otherwise never finish.
	stop = true;
	flusher.join();
	remover.join();

	// Counts the entries really in the table, to compare with the counter kept beside it. A lost
	// update on either side would make them differ.
	unsigned int linked = 0;
	{
		kel::rcu_read_guard rcu;
		kel_mac_for_each([&](kel_mac_entry *) { linked++; });
	}
	EXPECT_EQ(kel_mac_count(), linked);
	EXPECT_LE(linked, 3u * clients);
	// With no learner left to put clients back, a single removal must clear wlan2 completely.
	kel_mac_remove_by_dev(wlan2);
	{
		kel::rcu_read_guard rcu;
		kel_mac_for_each([&](kel_mac_entry *e) { EXPECT_NE(e->dev, wlan2); });
	}
	kel_mac_flush();
	EXPECT_EQ(kel_mac_count(), 0u);
	plat_rcu_barrier();
	EXPECT_EQ(model::live_allocations(), 0);
	// Device references are checked for every device at teardown.
}

} // namespace
