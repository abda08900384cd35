// SPDX-License-Identifier: GPL-2.0
// The interface registry: which interfaces are client interfaces, their
// ingress hooks, their binding to the VLAN's tunnel, and MTU resolution.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "lib/byteorder.h"
#include "lib/guard.h"

namespace {

// Hooks devices as client interfaces or ports, adds, replaces and deletes tunnels per VLAN, and
// compares the hook records, the log and the traces with what should follow. Each record caches
// its VLAN's tunnel: apply and replacement set the pointer, unapply and deletion clear it, and
// packet-path readers refill it on first use, so two tests race that refill against replacement.
// Unapplying unhooks wireless interfaces, while ports stay hooked and lose only their binding. The
// MTU tests depend on a trust state shared by the whole module, which reloading resets.
const be32 G = kel::ipv4(192, 0, 2, 1);
// A second remote address lets a replacement tunnel be told from the one before it.
const be32 G2 = kel::ipv4(192, 0, 2, 2);

// Calling this again for a VLAN that already has a tunnel replaces it, which the tests below use
// to provoke re-pointing.
int add_softgre(u16 vlan, be32 remote = G)
{
	return kel_tunnel_add(vlan, KEL_ENCAP_SOFTGRE, remote, 0, 0, 0, KEL_LS_NOT_GIVEN);
}

kel_tunnel *find(u16 vlan)
{
	// The read section ends on return, so the result stays usable only until the tunnel is
	// replaced or deleted; the callers mostly just compare it.
	kel::rcu_read_guard rcu;
	return kel_tunnel_find(vlan);
}

class hooks : public netdev_test {};

TEST_F(hooks, names_say_which_interfaces_are_wireless_and_their_vlan)
{
	// Being wireless and having a VLAN are judged separately: eth1-v5 yields VLAN 5 without being
	// wireless, and wlan0-v4095 is wireless but yields 0, since 4094 is the highest accepted ID.
	// In wlan-vx-v5 the good suffix at the end does not make up for the bad one before it.
	struct {
		const char *name;
		bool wlan;
		u16 vlan;
	} const cases[] = {
		{"wlan0-v10", true, 10},   {"phy0-ap0", true, 0},    {"phy1.5", true, 0},
		{"phy0", false, 0},        {"eth0.10", false, 0},    {"kel-v7", true, 7},
		{"phy0-ap0-v3", true, 3},  {"kel-ns-v3", false, 3},  {"eth1-v5", false, 5},
		{"wlan0-v4094", true, 4094}, {"wlan0-v4095", true, 0}, {"wlan0-vx", true, 0},
		{"wlan0-v10a", true, 0},   {"wlan0-v007", true, 7},  {"wlan0-v", true, 0},
		{"wlan0-v+5", true, 0},    {"wlan-vx-v5", true, 0},  {"wlan0-v99999999", true, 0},
		{"xwlan0-v1", false, 1},   {"phy-ap", true, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(kel_is_wlan(dev(c.name)), c.wlan);
		EXPECT_EQ(kel_parse_vlan_id(c.name), c.vlan);
	}
	// Passed as a plain string, because the name is longer than the 15 characters a device name
	// can hold.
	EXPECT_EQ(kel_parse_vlan_id("wlan0-v99999999999"), 0) << "overflow";
	EXPECT_FALSE(kel_is_wlan(nullptr));
}

TEST_F(hooks, hook_runs_first_on_its_device_and_knows_its_record)
{
	net_device *d = dev("wlan0-v10");
	ASSERT_EQ(hook_add(d, 10, false), 0);
	std::vector<model::nf_hook_entry> on = model::nf_ingress_hooks(d);
	ASSERT_EQ(on.size(), 1u);
	EXPECT_EQ(on[0].fn, kel_ingress_hook);
	EXPECT_EQ(on[0].priority, PLAT_NF_PRI_FIRST);
	kel_iface_hook *h = record(d);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(on[0].priv, h);
	EXPECT_EQ(h->vlan_id, 10);
	EXPECT_FALSE(h->is_port);
	EXPECT_EQ(h->mtu, 1500u);
	EXPECT_EQ(model::log_count("kel_vamo: ingress hook registered on wlan0-v10 (vlan 10, mtu 1500)\n"), 1);

	net_device *port = dev("eth1", 9000);
	ASSERT_EQ(hook_add_port(port, 20), 0);
	EXPECT_TRUE(record(port)->is_port);
	EXPECT_EQ(model::log_count("kel_vamo: ingress hook registered on eth1 (vlan 20, mtu 9000) [port]\n"), 1);
	EXPECT_EQ(hooked(), (std::vector<std::string>{"wlan0-v10", "eth1"}));
}

TEST_F(hooks, hooking_a_hooked_device_again_fails_and_keeps_one_record)
{
	net_device *d = dev("wlan0-v10");
	ASSERT_EQ(hook_add(d, 10, false), 0);
	kel_iface_hook *first = record(d);
	model::clear_log();
	EXPECT_EQ(hook_add(d, 11, true), -EEXIST);
	EXPECT_EQ(hooked(), (std::vector<std::string>{"wlan0-v10"}));
	EXPECT_EQ(record(d), first);
	EXPECT_EQ(first->vlan_id, 10);
	EXPECT_EQ(model::nf_ingress_hooks(d).size(), 1u);
	EXPECT_EQ(model::nf_ingress_hooks(d)[0].priv, first);
	EXPECT_TRUE(model::log().empty());
}

TEST_F(hooks, failed_hooking_leaves_nothing)
{
	struct {
		const char *point;
		int err;
		const char *message;
	} const cases[] = {
		{"nf_register_net_hook", -EOPNOTSUPP,
		 "kel_vamo: NF_NETDEV_INGRESS not available on wlan0-v10 — rebuild kernel with CONFIG_NETFILTER_INGRESS=y\n"},
		{"nf_register_net_hook", -ENOMEM,
		 "kel_vamo: failed to register ingress hook on wlan0-v10: -12 (kernel/module header mismatch?)\n"},
		{"kzalloc", -ENOMEM, nullptr},
	};
	net_device *d = dev("wlan0-v10");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		model::clear_log();
		model::fail_next(c.point, c.err);
		EXPECT_EQ(hook_add(d, 10, false), c.err);
		EXPECT_EQ(record(d), nullptr);
		EXPECT_EQ(model::nf_hook_count(), 0);
		if (c.message) {
			ASSERT_EQ(model::log().size(), 1u);
			EXPECT_EQ(model::log()[0].text, c.message);
			EXPECT_EQ(model::log()[0].level, PLAT_LOG_ERR);
		} else {
			EXPECT_TRUE(model::log().empty());
		}
	}
	EXPECT_EQ(model::live_allocations(), 0);
}

TEST_F(hooks, remove_dev_unhooks_and_releases_after_a_grace_period)
{
	net_device *d = dev("wlan0-v10");
	ASSERT_EQ(hook_add(d, 10, false), 0);
	hook_remove(d);
	EXPECT_EQ(record(d), nullptr);
	EXPECT_EQ(model::nf_hook_count(), 0);
	EXPECT_EQ(model::log_count("kel_vamo: ingress hook removed from wlan0-v10\n"), 1);
	plat_rcu_barrier();
	EXPECT_EQ(model::live_allocations(), 0) << "the record is freed after the grace period";
	hook_remove(d);
	EXPECT_EQ(model::log_count("ingress hook removed"), 1);
}

TEST_F(hooks, apply_hooks_the_first_32_matching_interfaces_and_binds_them)
{
	// The interfaces exist before the tunnel: none was hooked as it came.
	dev("eth0");
	std::vector<std::string> want;
	for (int i = 0; i < 33; i++) {
		const std::string name = "wlan" + std::to_string(i) + "-v10";
		dev(name);
		// Of the 33 matching names, wlan0 to wlan31 are expected in creation order and wlan32
		// falls past the limit.
		if (i < 32)
			want.push_back(name);
		if (i == 5)
			dev("wlan5-v20"); // another VLAN in between
	}
	ASSERT_EQ(add_softgre(10), 0);
	model::clear_log();
	kel_hook_apply_tunnel(10, KEL_ENCAP_SOFTGRE);
	EXPECT_EQ(hooked(), want);
	// The warning counts all 33 matches, so the search must go on counting after its 32 places are
	// full.
	EXPECT_EQ(model::log_count("kel_vamo: vlan 10 has 33 matching ifaces, only first 32 will get hooks "
				   "(raise KEL_MAX_APPLY_DEVS)\n"),
		  1);
	kel_tunnel *t = find(10);
	// The lock keeps the hook list stable during the walk; the tunnel is looked up before it is
	// taken.
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	const kel_iface_hook *h;
	list_for_each_entry(h, &kel_ctx.hooks, list)
		EXPECT_EQ(h->tunnel, t) << plat_netdev_name(h->dev);
	// Device references: checked for every device at teardown.
}

TEST_F(hooks, apply_logs_a_failed_interface_and_goes_on)
{
	dev("wlan0-v10");
	dev("wlan1-v10");
	ASSERT_EQ(hook_add(dev("wlan2-v10"), 10, false), 0); // already hooked: skipped
	ASSERT_EQ(add_softgre(10), 0);
	model::clear_log();
	model::clear_trace();
	model::fail_next("nf_register_net_hook", -ENOMEM);
	kel_hook_apply_tunnel(10, KEL_ENCAP_SOFTGRE);
	EXPECT_EQ(hooked(), (std::vector<std::string>{"wlan2-v10", "wlan1-v10"}));
	EXPECT_EQ(model::log_count("kel_vamo: failed to apply tunnel hook on wlan0-v10 (vlan 10): -12\n"), 1);
	EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "nf_register_net_hook wlan2-v10"), 0);
}

TEST_F(hooks, unapply_unhooks_wireless_interfaces_and_unbinds_ports)
{
	ASSERT_EQ(add_softgre(10), 0);
	ASSERT_EQ(add_softgre(20), 0);
	dev("wlan0-v10");
	dev("wlan1-v10");
	net_device *port10 = dev("eth1");
	net_device *port20 = dev("eth2");
	ASSERT_EQ(hook_add_port(port10, 10), 0);
	ASSERT_EQ(hook_add_port(port20, 20), 0);
	kel_hook_apply_tunnel(10, KEL_ENCAP_SOFTGRE);
	ASSERT_EQ(hooked().size(), 4u);
	EXPECT_EQ(record(port10)->tunnel, find(10));

	model::clear_log();
	kel_hook_unapply_tunnel(10);
	EXPECT_EQ(hooked(), (std::vector<std::string>{"eth1", "eth2"}));
	EXPECT_EQ(record(port10)->tunnel, nullptr);
	EXPECT_EQ(record(port20)->tunnel, find(20));
	EXPECT_EQ(model::log_count("ingress hook removed from wlan"), 2);
	EXPECT_EQ(model::log_count("kel_vamo: unapplied tunnel config from 2 interface(s) for vlan 10\n"), 1);

	// No wireless interface of the VLAN: nothing to say.
	model::clear_log();
	kel_hook_unapply_tunnel(20);
	EXPECT_TRUE(model::log().empty());
	EXPECT_EQ(record(port20)->tunnel, nullptr);
}

// A record created while the VLAN has a tunnel starts bound; one created
// before is bound by the next apply; a replacement re-points every record.
TEST_F(hooks, records_follow_the_vlan_tunnel)
{
	net_device *early = dev("eth1");
	ASSERT_EQ(hook_add_port(early, 10), 0);
	EXPECT_EQ(record(early)->tunnel, nullptr);
	ASSERT_EQ(add_softgre(10), 0);
	net_device *late = dev("eth2");
	ASSERT_EQ(hook_add_port(late, 10), 0);
	EXPECT_EQ(record(late)->tunnel, find(10));
	kel_hook_apply_tunnel(10, KEL_ENCAP_SOFTGRE);
	EXPECT_EQ(record(early)->tunnel, find(10));

	ASSERT_EQ(add_softgre(10, G2), 0);
	EXPECT_EQ(record(early)->tunnel, find(10));
	EXPECT_EQ(record(late)->tunnel, find(10));
	EXPECT_EQ(find(10)->remote_ip, G2);
	ASSERT_EQ(kel_tunnel_del(10), 0);
	EXPECT_EQ(record(early)->tunnel, nullptr);
}

// While the agent replaces the VLAN's tunnel over and over, packet-path
// readers keep filling the cleared cache of a port: no reader ever sees a
// released tunnel (the sanitizer builds check the memory), and the cache
// ends on the current tunnel.
TEST_F(hooks, first_use_caching_never_keeps_a_replaced_tunnel)
{
	net_device *port = dev("eth1");
	ASSERT_EQ(add_softgre(10), 0);
	ASSERT_EQ(hook_add_port(port, 10), 0);
	kel_iface_hook *h = record(port);

	std::atomic<bool> done{false};
	std::atomic<long> seen{0};
	std::vector<std::thread> readers;
	for (int cpu = 1; cpu <= 2; cpu++)
		readers.emplace_back([&, cpu] {
			model::set_cpu(cpu);
			while (!done) {
				model::softirq_scope s;
				if (kel_tunnel *t = kel_hook_tunnel(h)) {
					const be32 r = kel::read_once(t->remote_ip);
					EXPECT_TRUE(r == G || r == G2);
					seen++;
				}
			}
		});
	while (seen == 0)
		std::this_thread::yield();
	for (int i = 0; i < 200; i++) {
		kel_hook_unapply_tunnel(10); // a port: stays hooked, its cache cleared
		EXPECT_EQ(add_softgre(10, i % 2 ? G : G2), 0);
	}
	const long before_end = seen;
	while (seen < before_end + 100)
		std::this_thread::yield();
	done = true;
	for (std::thread &t : readers)
		t.join();
	EXPECT_EQ(h->tunnel, find(10));
}

// The window first use leaves: a hook invocation finds the VLAN's tunnel in
// the table for an empty cache just before the tunnel is replaced, and
// stores it only afterwards (still inside its read section). The
// replacement's re-point must come after that store.
TEST_F(hooks, a_late_first_use_fill_is_overwritten_by_the_re_point)
{
	net_device *port = dev("eth1");
	ASSERT_EQ(add_softgre(10), 0);
	ASSERT_EQ(hook_add_port(port, 10), 0);
	kel_iface_hook *h = record(port);
	kel_hook_unapply_tunnel(10); // the port stays, its cache empty
	kel_tunnel *old = find(10);

	std::atomic<int> phase{0};
	std::thread hook([&] {
		model::set_cpu(1);
		model::softirq_scope s;
		kel_tunnel *t = kel_tunnel_find(10); // kel_hook_tunnel's lookup
		phase = 1;
		while (phase < 2)
			std::this_thread::yield();
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		kel::rcu_assign_pointer(h->tunnel, t); // and its store
	});
	while (phase < 1)
		std::this_thread::yield();
	std::thread agent([&] { EXPECT_EQ(add_softgre(10, G2), 0); });
	phase = 2;
	hook.join();
	agent.join();
	EXPECT_NE(find(10), old);
	EXPECT_EQ(h->tunnel, find(10));
}

TEST_F(hooks, status_lists_hooks_in_hooking_order)
{
	ASSERT_EQ(hook_add(dev("wlan0-v10"), 10, false), 0);
	ASSERT_EQ(hook_add_port(dev("eth1"), 20), 0);
	std::istringstream in(model::proc_read("kel_vamo").value_or(""));
	std::vector<std::string> lines;
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	auto at = std::find(lines.begin(), lines.end(), "Ingress hooks:");
	ASSERT_NE(at, lines.end());
	EXPECT_EQ(std::vector<std::string>(at + 1, at + 4),
		  (std::vector<std::string>{"  wlan0-v10 (vlan 10)", "  eth1 (vlan 20) [port]", ""}));
}

TEST_F(hooks, unloading_removes_every_hook)
{
	ASSERT_EQ(add_softgre(10), 0);
	dev("wlan0-v10");
	dev("wlan1-v10");
	ASSERT_EQ(hook_add_port(dev("eth1"), 10), 0);
	kel_hook_apply_tunnel(10, KEL_ENCAP_SOFTGRE);
	ASSERT_EQ(model::nf_hook_count(), 3);
	kel_vamo_exit();
	EXPECT_EQ(model::nf_hook_count(), 0);
	EXPECT_EQ(model::log_count("kel_vamo: hooks removed\n"), 1);
	ASSERT_EQ(kel_vamo_init(), 0); // for the fixture's own exit
}

// ---- MTU -------------------------------------------------------------------------

// One device per step, with its object's MTU and what sysfs says (nullptr:
// unreadable); the result and the trust state after it. Each scenario
// starts from a fresh load.
struct mtu_step {
	unsigned int dev_mtu;
	const char *sysfs;
	unsigned int want;
	enum kel_mtu_trust after;
	bool reads_sysfs;
};

TEST_F(hooks, mtu_trust_is_decided_once_by_the_first_comparison)
{
	// Zero or unreadable values fall back step by step: a skewed state with sysfs at 0 uses the
	// device's 1280, and a device MTU of 0 with no sysfs value ends at 1500. In the last scenario
	// five useless reads leave the state unknown until the sixth settles it.
	const std::vector<std::vector<mtu_step>> scenarios = {
		// Agreement: sysfs is never read again, whatever it would say.
		{{1500, "1500\n", 1500, KEL_MTU_DIRECT, true}, {1500, "1400\n", 1500, KEL_MTU_DIRECT, false},
		 {0, nullptr, 1500, KEL_MTU_DIRECT, false}},
		// Disagreement: sysfs counts from then on, unless it cannot be read.
		{{1500, "1400\n", 1400, KEL_MTU_SKEWED, true}, {1500, "9000\n", 9000, KEL_MTU_SKEWED, true},
		 {1500, nullptr, 1500, KEL_MTU_SKEWED, true}, {1280, "0\n", 1280, KEL_MTU_SKEWED, true}},
		// Nothing usable from sysfs decides nothing.
		{{1500, nullptr, 1500, KEL_MTU_UNKNOWN, true}, {1500, "", 1500, KEL_MTU_UNKNOWN, true},
		 {1500, "0\n", 1500, KEL_MTU_UNKNOWN, true}, {1500, "mtu\n", 1500, KEL_MTU_UNKNOWN, true},
		 {0, nullptr, 1500, KEL_MTU_UNKNOWN, true}, {1500, "1500", 1500, KEL_MTU_DIRECT, true}},
	};
	// Counts across all scenarios, so no step reuses a device or the sysfs content of an earlier
	// one.
	int n = 0;
	for (const auto &steps : scenarios) {
		// The trust state outlives single devices, so the module is reloaded to start each
		// scenario undecided.
		kel_vamo_exit();
		ASSERT_EQ(kel_vamo_init(), 0);
		model::clear_log();
		for (const mtu_step &s : steps) {
			const std::string name = "wlan" + std::to_string(n++);
			SCOPED_TRACE(name);
			net_device *d = dev(name, s.dev_mtu);
			if (s.sysfs)
				model::sysfs_set(d, "mtu", s.sysfs);
			else
				model::sysfs_fail(d, "mtu", -ENOENT);
			// Cleared just before the call, so the trace size shows whether this one resolution
			// read sysfs.
			model::clear_trace();
			EXPECT_EQ(kel_resolve_mtu(d), s.want);
			EXPECT_EQ(kel_mtu_trust, s.after);
			EXPECT_EQ(model::trace().size(), s.reads_sysfs ? 1u : 0u);
		}
		const bool skewed = steps.front().after == KEL_MTU_SKEWED;
		// The warning belongs to the decision, not to each read: the skewed scenario has four
		// steps but logs it once.
		EXPECT_EQ(model::log_count("header/kernel struct mismatch"), skewed ? 1 : 0);
	}
}

TEST_F(hooks, mismatch_warning_names_both_values)
{
	net_device *d = dev("wlan0-v10", 1500);
	model::sysfs_set(d, "mtu", "1400\n");
	model::clear_log();
	ASSERT_EQ(hook_add(d, 10, false), 0);
	EXPECT_EQ(record(d)->mtu, 1400u);
	ASSERT_EQ(model::log_count("kel_vamo: wlan0-v10 dev->mtu=1500 but sysfs says 1400 — header/kernel "
				   "struct mismatch, reading MTU from sysfs\n"),
		  1);
	EXPECT_EQ(model::log()[0].level, PLAT_LOG_WARNING);
}

TEST_F(hooks, sysfs_path_is_the_device_name_and_nothing_else)
{
	net_device *d = dev("wlan0-v10");
	// A result of 0 means no usable value. The read flag separates names refused before any file
	// is opened, such as those with a slash, from wlan1, whose file is tried and not found. With
	// 16 digits, the 15-byte limit cuts 0000000000001400 to 140.
	struct {
		const char *name;
		const char *text; // what the device's file holds
		unsigned int want;
		bool read;
	} const cases[] = {
		{"wlan0-v10", "1500\n", 1500, true},
		{"wlan0-v10", "1500", 1500, true},
		{"wlan0-v10", "00000000001400\n", 1400, true},
		{"wlan0-v10", "0000000000001400\n", 140, true}, // only 15 bytes are read
		{"wlan0-v10", " 1500\n", 0, true},
		{"wlan0-v10", "-1\n", 0, true},
		{"../wlan0-v10", nullptr, 0, false},
		{"wlan0-v10/..", nullptr, 0, false},
		{"..", nullptr, 0, false},
		{".", nullptr, 0, false},
		{"", nullptr, 0, false},
		{"wlan0-v10-too-long", nullptr, 0, false},
		{"wlan1", nullptr, 0, true}, // no such device
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Rows without text leave the file as the previous row set it, so a refused name that
		// reached it anyway could return a number.
		if (c.text)
			model::sysfs_set(d, "mtu", c.text);
		model::clear_trace();
		EXPECT_EQ(kel_read_sysfs_mtu(c.name), c.want);
		std::vector<std::string> want_trace;
		if (c.read)
			want_trace.push_back(std::string("read_file /sys/class/net/") + c.name + "/mtu");
		EXPECT_EQ(model::trace(), want_trace);
	}
}

TEST_F(hooks, delivery_mtu_falls_back_to_the_record_then_1500)
{
	net_device *zero = dev("wlan0-v10", 0);
	EXPECT_EQ(kel_hook_cached_mtu(zero), 1500u);
	model::sysfs_set(zero, "mtu", "1400\n");
	ASSERT_EQ(hook_add(zero, 10, false), 0);
	EXPECT_EQ(kel_hook_cached_mtu(zero), 1400u);
	net_device *jumbo = dev("wlan1-v10", 9000);
	EXPECT_EQ(kel_hook_cached_mtu(jumbo), 9000u);
	{
		model::softirq_scope s; // the delivery path
		EXPECT_EQ(kel_hook_cached_mtu(zero), 1400u);
	}
}

} // namespace
