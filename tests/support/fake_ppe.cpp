// SPDX-License-Identifier: GPL-2.0
#include "fake_ppe.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>

#include <gtest/gtest.h>

#include "model.h"

namespace fake_ppe {
namespace {

using ppe_sim::sim;

// Puts the simulated vendor engine on top of the kernel model and gives tests the means to steer
// and inspect it. An export resets the engine and publishes its entry points as model symbols; the
// module's calls then land in the simulator, which reaches frames, devices and context checks
// through the host table below. Tests read back its trace, rules and violations, and plant faults
// or hooks. The engine's lock callbacks and the helpers here share this one non-recursive mutex,
// so a helper holding it must not call another that takes it.
std::mutex sim_lock;
// Race hooks' functions; the core holds pointers to them. Cleared with the
// engine.
std::list<std::function<void()>> hook_fns;
// Stays set across engine resets, so the model gets a single set of callbacks per process however
// often tests export.
bool registered;

// Entries are positional and must keep the member order of ppe_sim::host.
const ppe_sim::host model_host = {
	[] { return model::atomic_context(); },
	[] { return model::holds_rtnl(); },
	[] { sim_lock.lock(); },
	[] { sim_lock.unlock(); },
	[](const net_device *d) { return plat_netdev_name(d); },
	[](const net_device *d) { return plat_netif_is_bridge_master(d); },
	[](const sk_buff *s) { return plat_skb_len(s); },
	[](sk_buff *s, net_device *d) { plat_skb_set_dev(s, d); },
	[](sk_buff *s) { plat_kfree_skb(s); },
	[] { return model::rcu_read_held(); },
	// A frame without a MAC header set stops the model here, loudly.
	[](const sk_buff *s) { return plat_skb_mac_header(s) == plat_skb_data(s); },
	[](const sk_buff *s) { return plat_skb_gso_size(s); },
	[](const sk_buff *s) { return plat_skb_ip_summed(s) == PLAT_CHECKSUM_PARTIAL; },
};

void reset_engine()
{
	sim.h = model_host;
	// Frames still queued belong to the model's frame accounting, which
	// reports them; the engine just forgets them.
	sim.reset();
	// Emptied only after the engine's reset, because its hooks point at elements of this list.
	hook_fns.clear();
}

void register_once()
{
	if (registered)
		return;
	registered = true;
	model::add_test_double({
		[](net_device *dev) { sim.device_gone(dev); },
		[](std::string &out) { out += leaks(); },
		[] { reset_engine(); },
	});
}

ppe_sim::entry entry_of(std::string_view name)
{
	// The view need not end in a NUL, so it is copied into a string first. An unknown name aborts,
	// since a misspelt one would otherwise look like an entry point that was never called.
	const ppe_sim::entry e = ppe_sim::entry_by_name(std::string(name).c_str());
	if (e == ppe_sim::E_COUNT) {
		ADD_FAILURE() << "no vendor entry point " << name;
		std::abort();
	}
	return e;
}

template <typename F> void *addr(F f) { return reinterpret_cast<void *>(f); }

} // namespace

engine &state() { return sim; }

void export_all() { export_all_except({}); }

void export_all_except(std::initializer_list<const char *> missing)
{
	register_once();
	reset_engine();
	auto provide = [&](const char *name, void *fn) {
		if (std::none_of(missing.begin(), missing.end(), [&](const char *m) { return std::strcmp(m, name) == 0; }))
			model::export_symbol(name, fn);
	};
// The leading :: picks the global vendor function even if this namespace has one of the same name;
// the return type and arguments from the list are not needed.
#define FAKE_PPE_EXPORT(name, ret, args) provide(#name, addr(&::name));
	KEL_PPE_REQUIRED_SYMS(FAKE_PPE_EXPORT)
	KEL_PPE_OPTIONAL_SYMS(FAKE_PPE_EXPORT)
#undef FAKE_PPE_EXPORT
}

void set_vxlan_table(const std::vector<udp_entry> &table)
{
	EXPECT_LE(table.size(), ppe_sim::MAX_UDP);
	// EXPECT_LE records a failure but carries on, so the count is clamped to keep the copy inside
	// the fixed table.
	sim.vxlan_count = unsigned(std::min<size_t>(table.size(), ppe_sim::MAX_UDP));
	std::copy_n(table.begin(), sim.vxlan_count, sim.vxlan_table);
}

void set_geneve_table(const std::vector<udp_entry> &table)
{
	EXPECT_LE(table.size(), ppe_sim::MAX_UDP);
	sim.geneve_count = unsigned(std::min<size_t>(table.size(), ppe_sim::MAX_UDP));
	std::copy_n(table.begin(), sim.geneve_count, sim.geneve_table);
}

void count(const u8 *mac, bool to_client, u32 packets, u64 bytes) { sim.count(mac, to_client, packets, bytes); }

std::vector<acl_rule> rules_of(const u8 *mac, bool to_client)
{
	std::lock_guard<std::mutex> g(sim_lock);
	std::vector<acl_rule> out;
	const u32 flag = to_client ? KEL_ACL_MATCH_DMAC : KEL_ACL_MATCH_SMAC;
	for (const acl_rule &r : sim.rules)
		if (r.used && (r.rule.valid_flags & flag) &&
		    std::memcmp(to_client ? r.rule.dmac : r.rule.smac, mac, 6) == 0)
			out.push_back(r);
	// Sorting by id makes the result independent of which slots the rules occupy.
	std::sort(out.begin(), out.end(), [](const acl_rule &a, const acl_rule &b) { return a.rule.rule_id < b.rule.rule_id; });
	return out;
}

unsigned int rule_count()
{
	std::lock_guard<std::mutex> g(sim_lock);
	return sim.rule_count();
}

std::vector<int> removals()
{
	std::vector<int> out;
	// args_of() takes sim_lock itself, so it must not be held here.
	for (long long id : args_of("ppe_acl_rule_destroy_checked_v1"))
		out.push_back(static_cast<int>(id));
	return out;
}

std::vector<std::string> calls(std::string_view entry)
{
	std::lock_guard<std::mutex> g(sim_lock);
	std::vector<std::string> out;
	const unsigned int n = sim.trace_count;
	EXPECT_LE(n, ppe_sim::MAX_TRACE) << "the engine's trace overflowed; clear_calls() more often";
	// The trace is a ring and its count runs on past the capacity. With a capacity of 4 and 6
	// calls, i goes from 2 to 5 and reads slots 2, 3, 0, 1: the last four calls, oldest first.
	for (unsigned int i = n > ppe_sim::MAX_TRACE ? n - ppe_sim::MAX_TRACE : 0; i < n; i++) {
		const ppe_sim::trace_entry &t = sim.trace[i % ppe_sim::MAX_TRACE];
		if (entry.empty() || entry == ppe_sim::entry_name(t.e))
			out.emplace_back(t.text);
	}
	return out;
}

std::vector<long long> args_of(std::string_view entry)
{
	const ppe_sim::entry e = entry_of(entry);
	std::lock_guard<std::mutex> g(sim_lock);
	std::vector<long long> out;
	const unsigned int n = sim.trace_count;
	for (unsigned int i = n > ppe_sim::MAX_TRACE ? n - ppe_sim::MAX_TRACE : 0; i < n; i++)
		if (sim.trace[i % ppe_sim::MAX_TRACE].e == e)
			out.push_back(static_cast<long long>(sim.trace[i % ppe_sim::MAX_TRACE].a0));
	return out;
}

void clear_calls()
{
	std::lock_guard<std::mutex> g(sim_lock);
	// Old entries stay in the array but lie beyond the count, and new calls overwrite them from
	// slot 0.
	sim.trace_count = 0;
}

void fail(std::string_view entry, unsigned int n, unsigned int after, const filter &f, std::optional<int> rc)
{
	const ppe_sim::entry e = entry_of(entry);
	std::lock_guard<std::mutex> g(sim_lock);
	const int value = rc.value_or(0);
	// An n of 0 becomes the largest 32-bit count, in effect every call. The pointer to value is
	// good only during this call, and a null one says that no error number was given.
	ASSERT_TRUE(sim.fail(e, n ? n : 0xffffffffu, after, &f, rc ? &value : nullptr)) << "too many faults";
}

filter on_dev(const net_device *dev) { return filter{ dev, nullptr, false, {} }; }
filter on_bridge(const net_device *br) { return filter{ nullptr, br, false, {} }; }
filter on_mac(const u8 *mac)
{
	filter f{ nullptr, nullptr, true, {} };
	std::memcpy(f.mac, mac, 6);
	return f;
}

void on_call(std::string_view entry, std::function<void()> fn, bool once, const filter &f)
{
	const ppe_sim::entry e = entry_of(entry);
	std::lock_guard<std::mutex> g(sim_lock);
	// A list keeps its elements in place as it grows, so the address handed to the engine stays
	// valid when later hooks are added. A one-shot function also remains here until the next
	// engine reset.
	hook_fns.push_back(std::move(fn));
	ASSERT_TRUE(sim.on_call(
		e, [](void *ctx) { (*static_cast<std::function<void()> *>(ctx))(); }, &hook_fns.back(), once, &f))
		<< "too many hooks";
}

bool inject(net_device *dev, bool src, sk_buff *skb) { return sim.inject(dev, src, skb); }

bool inject_as(net_device *dev, bool src, sk_buff *skb, net_device *frame_dev)
{
	return sim.inject_as(dev, src, skb, frame_dev);
}

unsigned int deliver()
{
	// Lives until the return, so the whole delivery runs in softirq context.
	model::softirq_scope softirq;
	return sim.deliver();
}

std::vector<std::string> take_violations()
{
	std::lock_guard<std::mutex> g(sim_lock);
	std::vector<std::string> out;
	// The count may exceed the stored texts, so both limits apply.
	for (unsigned int i = 0; i < sim.violation_count && i < ppe_sim::MAX_VIOLATIONS; i++)
		out.emplace_back(sim.violations[i]);
	sim.violation_count = 0;
	return out;
}

std::string leaks()
{
	std::lock_guard<std::mutex> g(sim_lock);
	// The first call only measures; the extra byte holds the terminating NUL, which the last
	// resize drops. A 12-character report takes 13 bytes and ends as 12. Both calls run under one
	// lock hold, so the length cannot change between them.
	std::string out(sim.leaks(nullptr, 0) + 1, '\0');
	sim.leaks(out.data(), static_cast<unsigned int>(out.size()));
	out.resize(out.size() - 1);
	return out;
}

void forget()
{
	std::lock_guard<std::mutex> g(sim_lock);
	// The frames must be freed before the reset drops the queue, or the model's frame accounting
	// would report them as leaked.
	for (ppe_sim::exception &x : sim.excp)
		if (x.used)
			plat_kfree_skb(x.skb);
	// The reset would lose the knobs, so they are saved and put back: the test's configuration
	// outlives the forgotten state.
	const ppe_sim::knobs k = sim.k;
	sim.reset();
	sim.k = k;
}

} // namespace fake_ppe
