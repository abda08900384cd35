// SPDX-License-Identifier: GPL-2.0
// Interfaces as they come and go: wireless interfaces hooked when they
// register, MTU changes, everything that refers to an unregistering device
// torn down (the uplink included), the listener's replay at load and unload,
// races of control requests with unregistration, and the offload's bridges
// reaped at every stop.
#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "kel_vamo_ppe.h"
#include "lib/byteorder.h"
#include "lib/guard.h"
#include "netlink.h"
#include "packets.h"

namespace {

using kel::ipv4;
using nl::attr;

nl::header req(std::uint8_t cmd, std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK)
{
	static std::uint32_t seq;
	return {model::genl_family_id("kel_vamo"), cmd, flags, ++seq, KEL_GENL_VERSION};
}

class events : public netdev_test {
protected:
	int run(std::uint8_t cmd, const std::vector<attr> &attrs = {}) { return admin.error_of(req(cmd), attrs); }
	int set_eth(const char *name) { return run(KEL_CMD_SET_ETH, {nl::str(KEL_ATTR_ETH_IFNAME, name)}); }
	int add_tunnel(u16 vlan, u8 encap)
	{
		return run(KEL_CMD_ADD_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, vlan), nl::u8(KEL_ATTR_ENCAP_TYPE, encap),
						nl::u32(KEL_ATTR_REMOTE_IP, 0xC0000201)});
	}
	nl::reply status()
	{
		std::vector<nl::reply> r = admin.call(req(KEL_CMD_GET_STATUS, NLM_F_REQUEST));
		EXPECT_EQ(r.size(), 1u);
		return r.empty() ? nl::reply{} : r[0];
	}
	static std::vector<std::string> lines()
	{
		std::vector<std::string> out;
		for (const model::log_line &l : model::log())
			out.push_back(l.text);
		return out;
	}
	static void learn(unsigned int n, net_device *d, u16 vlan)
	{
		const u8 mac[6] = {0x02, 0, 0, 0, u8(n >> 8), u8(n)};
		model::softirq_scope s;
		kel_mac_learn(mac, d, vlan, false);
	}
	static net_device *owner(unsigned int n)
	{
		const u8 mac[6] = {0x02, 0, 0, 0, u8(n >> 8), u8(n)};
		kel::rcu_read_guard rcu;
		return kel_mac_lookup(mac, nullptr);
	}
	static kel_tunnel *find(u16 vlan)
	{
		kel::rcu_read_guard rcu;
		return kel_tunnel_find(vlan);
	}
	nl::client admin;
};

// ---- Registration ---------------------------------------------------------------

TEST_F(events, a_wireless_interface_is_hooked_as_it_registers_when_its_vlan_has_a_tunnel)
{
	struct row {
		const char *what;
		int encap; // VLAN 10's tunnel; -1: none
		const char *name;
		bool hooked;
		std::vector<std::string> log;
	};
	const row rows[] = {
		{"SoftGRE tunnel", KEL_ENCAP_SOFTGRE, "wlan0-v10", true,
		 {"kel_vamo: wlan interface wlan0-v10 registered (vlan 10)\n",
		  "kel_vamo: ingress hook registered on wlan0-v10 (vlan 10, mtu 1500)\n"}},
		{"no tunnel", -1, "wlan0-v10", false,
		 {"kel_vamo: wlan interface wlan0-v10 registered (vlan 10)\n",
		  "kel_vamo: wlan0-v10 (vlan 10) unconfigured, traffic will be dropped\n"}},
		{"tunnel of type none", KEL_ENCAP_NONE, "wlan0-v10", false,
		 {"kel_vamo: wlan interface wlan0-v10 registered (vlan 10)\n",
		  "kel_vamo: wlan0-v10 (vlan 10) unconfigured, traffic will be dropped\n"}},
		{"another VLAN's interface", KEL_ENCAP_SOFTGRE, "wlan0-v20", false,
		 {"kel_vamo: wlan interface wlan0-v20 registered (vlan 20)\n",
		  "kel_vamo: wlan0-v20 (vlan 20) unconfigured, traffic will be dropped\n"}},
		{"not wireless", KEL_ENCAP_SOFTGRE, "eth5", false, {}},
		{"not wireless, VLAN in the name", KEL_ENCAP_SOFTGRE, "eth0-v10", false, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		if (r.encap >= 0) {
			ASSERT_EQ(add_tunnel(10, u8(r.encap)), 0);
		}
		model::clear_log();
		net_device *d = dev(r.name);
		EXPECT_EQ(lines(), r.log);
		kel_iface_hook *h = record(d);
		ASSERT_EQ(h != nullptr, r.hooked);
		EXPECT_EQ(model::nf_ingress_hooks(d).size(), r.hooked ? 1u : 0u);
		if (h) {
			EXPECT_EQ(h->tunnel, find(10)) << "bound to its VLAN's tunnel";
			EXPECT_EQ(h->vlan_id, 10);
			EXPECT_FALSE(h->is_port);
		}
		destroy(d);
		if (r.encap >= 0) {
			ASSERT_EQ(run(KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
		}
	}
}

TEST_F(events, a_hook_that_cannot_be_registered_leaves_the_interface_unhooked)
{
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	model::fail_next("nf_register_net_hook", -ENOMEM);
	model::clear_log();
	net_device *d = dev("wlan0-v10");
	ASSERT_NE(d, nullptr) << "the event is never vetoed";
	EXPECT_EQ(record(d), nullptr);
	EXPECT_EQ(model::log_count("kel_vamo: failed to register ingress hook on wlan0-v10: -12 "
				   "(kernel/module header mismatch?)\n"),
		  1);
	EXPECT_EQ(model::log_count("unconfigured"), 0);
	// Re-applying the tunnel hooks it.
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	EXPECT_NE(record(d), nullptr);
}

// ---- MTU ------------------------------------------------------------------------

TEST_F(events, uplink_mtu_changes_are_followed_and_reported)
{
	net_device *eth0 = dev("eth0");
	ASSERT_EQ(set_eth("eth0"), 0);
	EXPECT_EQ(status().get<u32>(KEL_ATTR_LINK_MTU), 1500u);
	model::clear_log();
	ASSERT_EQ(model::netdev_set_mtu(eth0, 1400), 0);
	EXPECT_EQ(lines(), std::vector<std::string>{"kel_vamo: eth eth0 mtu changed 1500 -> 1400\n"});
	EXPECT_EQ(status().get<u32>(KEL_ATTR_LINK_MTU), 1400u);
	model::clear_log();
	ASSERT_EQ(model::netdev_set_mtu(eth0, 1400), 0); // the same value: no event
	EXPECT_TRUE(model::log().empty());
	EXPECT_EQ(status().get<u32>(KEL_ATTR_LINK_MTU), 1400u);

	// Another listener refuses the change: the kernel puts the old MTU back
	// and announces it again, and the uplink's follows.
	static plat_notifier nb;
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, [](plat_notifier *, unsigned long what, net_device *) {
			  return what == PLAT_NETDEV_CHANGEMTU ? PLAT_NOTIFY_ERRNO(-EBUSY) : PLAT_NOTIFY_DONE;
		  }), 0);
	model::clear_log();
	EXPECT_EQ(model::netdev_set_mtu(eth0, 1300), -EBUSY);
	EXPECT_EQ(lines(), (std::vector<std::string>{"kel_vamo: eth eth0 mtu changed 1400 -> 1300\n",
						     "kel_vamo: eth eth0 mtu changed 1300 -> 1400\n"}));
	EXPECT_EQ(kel_ctx.eth_mtu, 1400u);
	plat_unregister_netdevice_notifier(&nb);
}

// The MTU compared and stored is the resolved one: where sysfs is trusted
// over the device object, a change of the object alone changes nothing.
TEST_F(events, an_mtu_event_that_resolves_to_the_same_value_logs_nothing)
{
	net_device *eth0 = dev("eth0");
	model::sysfs_set(eth0, "mtu", "1600\n");
	ASSERT_EQ(set_eth("eth0"), 0);
	ASSERT_EQ(kel_mtu_trust, KEL_MTU_SKEWED);
	ASSERT_EQ(kel_ctx.eth_mtu, 1600u);
	model::clear_log();
	ASSERT_EQ(model::netdev_set_mtu(eth0, 1400), 0);
	EXPECT_TRUE(model::log().empty());
	EXPECT_EQ(kel_ctx.eth_mtu, 1600u);
}

TEST_F(events, a_hooked_interface_mtu_is_refreshed)
{
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	net_device *w = dev("wlan0-v10");
	net_device *other = dev("wlan1-v20");
	ASSERT_NE(record(w), nullptr);
	model::clear_log();
	ASSERT_EQ(model::netdev_set_mtu(w, 1400), 0);
	ASSERT_EQ(model::netdev_set_mtu(other, 1400), 0); // not hooked: nothing to refresh
	EXPECT_EQ(lines(), std::vector<std::string>{"kel_vamo: wlan0-v10 mtu changed 1500 -> 1400\n"});
	EXPECT_EQ(record(w)->mtu, 1400u);
	EXPECT_EQ(kel_ctx.eth_mtu, 0u) << "no uplink";
}

// ---- Unregistration ---------------------------------------------------------------

TEST_F(events, removing_the_uplink_tears_it_down_and_a_new_set_eth_brings_it_back)
{
	const be32 G = ipv4(192, 0, 2, 1);
	net_device *eth0 = dev("eth0");
	model::ipv4_addr_add(eth0, ipv4(10, 0, 0, 2), 24);
	model::route_add({.dev = eth0, .gateway = ipv4(10, 0, 0, 1)});
	ASSERT_EQ(set_eth("eth0"), 0);
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, G, 0, 10, kel::cpu_to_be16(4789), KEL_LS_NOT_GIVEN), 0);
	kel_tunnel *t = find(10);
	{
		model::softirq_scope bh;
		plat_flowi4 fl;
		rtable *rt;
		ASSERT_EQ(kel_tunnel_get_rt(t, &fl, &rt), 0);
		EXPECT_EQ(plat_rt_dev(rt), eth0);
	}
	ASSERT_NE(t->rt, nullptr) << "a route through the uplink is cached";
	const unsigned long cached_at = t->rt_time;

	model::clear_log();
	destroy(eth0); // the model stops here if a reference or a hook stayed behind
	EXPECT_EQ(lines(), (std::vector<std::string>{"kel_vamo: upstream eth0 unregistering, tearing down\n",
						     "kel_vamo: eth ingress hook unregistered\n"}));
	EXPECT_EQ(kel_ctx.eth_dev, nullptr);
	EXPECT_EQ(kel_ctx.eth_mtu, 0u);
	EXPECT_FALSE(kel_ctx.eth_hooked);
	EXPECT_EQ(t->rt, nullptr) << "the cached route through it is gone";
	EXPECT_NE(t->rt_time, cached_at) << "routes re-resolve on their next use";
	nl::reply st = status();
	EXPECT_EQ(st.get_str(KEL_ATTR_ETH_IFNAME), "(none)");
	EXPECT_EQ(st.get<u32>(KEL_ATTR_LINK_MTU), 0u);

	net_device *eth1 = dev("eth1", 1450);
	model::ipv4_addr_add(eth1, ipv4(10, 1, 0, 2), 24);
	model::route_add({.dev = eth1, .gateway = ipv4(10, 1, 0, 1)});
	ASSERT_EQ(set_eth("eth1"), 0);
	EXPECT_EQ(status().get<u32>(KEL_ATTR_LINK_MTU), 1450u);
	EXPECT_EQ(model::nf_ingress_hooks(eth1).size(), 1u);
	{
		model::softirq_scope bh;
		plat_flowi4 fl;
		rtable *rt;
		ASSERT_EQ(kel_tunnel_get_rt(t, &fl, &rt), 0);
		EXPECT_EQ(plat_rt_dev(rt), eth1);
	}
}

TEST_F(events, removing_a_hooked_interface_removes_its_hook_and_its_clients)
{
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	net_device *w0 = dev("wlan0-v10");
	net_device *w1 = dev("wlan1-v10");
	net_device *port = dev("eth1");
	ASSERT_EQ(run(KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth1"), nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
	learn(1, w0, 10);
	learn(2, w0, 10);
	learn(3, w1, 10);
	learn(4, port, 10);
	ASSERT_EQ(hooked(), (std::vector<std::string>{"wlan0-v10", "wlan1-v10", "eth1"}));

	model::clear_log();
	destroy(w0);
	EXPECT_EQ(lines(), std::vector<std::string>{"kel_vamo: ingress hook removed from wlan0-v10\n"});
	EXPECT_EQ(hooked(), (std::vector<std::string>{"wlan1-v10", "eth1"}));
	EXPECT_EQ(owner(1), nullptr);
	EXPECT_EQ(owner(2), nullptr);
	EXPECT_EQ(owner(3), w1);
	EXPECT_EQ(kel_mac_count(), 2u);

	destroy(port);
	EXPECT_EQ(hooked(), std::vector<std::string>{"wlan1-v10"});
	EXPECT_EQ(owner(4), nullptr);
	EXPECT_EQ(model::nf_hook_count(), 1);
}

// The kernel repeats UNREGISTER while references remain: the second and
// later ones find nothing left to tear down, and drop nothing twice.
int uplink_holder_unregisters;
int hold_until_third_unregister(plat_notifier *, unsigned long what, net_device *d)
{
	if (std::string(plat_netdev_name(d)) != "eth0")
		return PLAT_NOTIFY_DONE;
	if (what == PLAT_NETDEV_REGISTER)
		model::netdev_hold(d);
	if (what == PLAT_NETDEV_UNREGISTER && ++uplink_holder_unregisters == 3)
		plat_dev_put(d);
	return PLAT_NOTIFY_DONE;
}

TEST_F(events, a_repeated_unregister_tears_down_once)
{
	uplink_holder_unregisters = 0;
	static plat_notifier nb;
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, hold_until_third_unregister), 0);
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	net_device *eth0 = dev("eth0");
	net_device *w = dev("wlan0-v10");
	ASSERT_EQ(set_eth("eth0"), 0);
	model::clear_log();
	destroy_many({eth0, w});
	EXPECT_EQ(uplink_holder_unregisters, 3);
	EXPECT_EQ(model::log_count("tearing down"), 1);
	EXPECT_EQ(model::log_count("ingress hook removed from wlan0-v10"), 1);
	EXPECT_EQ(model::nf_hook_count(), 0);
	plat_unregister_netdevice_notifier(&nb);
}

// ---- The listener's replay at load and unload ---------------------------------------

// Devices that exist before the module: the listener hears of them as it
// registers, when no tunnel exists yet.
TEST_F(model_test, loading_announces_existing_wireless_interfaces_unhooked)
{
	net_device *eth0 = model::netdev_create("eth0");
	net_device *w = model::netdev_create("wlan0-v10");
	net_device *ap = model::netdev_create("phy0-ap0");
	ASSERT_EQ(kel_vamo_init(), 0);
	std::vector<std::string> got;
	for (const model::log_line &l : model::log())
		if (l.text.find("registered (vlan") != std::string::npos || l.text.find("unconfigured") != std::string::npos)
			got.push_back(l.text);
	EXPECT_EQ(got, (std::vector<std::string>{
			       "kel_vamo: wlan interface wlan0-v10 registered (vlan 10)\n",
			       "kel_vamo: wlan0-v10 (vlan 10) unconfigured, traffic will be dropped\n",
			       "kel_vamo: wlan interface phy0-ap0 registered (vlan 0)\n",
			       "kel_vamo: phy0-ap0 (vlan 0) unconfigured, traffic will be dropped\n",
		       }));
	EXPECT_EQ(model::nf_hook_count(), 0);
	kel_vamo_exit();
	for (net_device *d : {eth0, w, ap})
		model::netdev_destroy(d);
}

TEST_F(events, unloading_with_hooked_interfaces_leaves_no_hook)
{
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	ASSERT_EQ(add_tunnel(20, KEL_ENCAP_VXLAN), 0);
	net_device *eth0 = dev("eth0");
	net_device *w0 = dev("wlan0-v10");
	net_device *w1 = dev("wlan1-v20");
	dev("eth1");
	ASSERT_EQ(run(KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth1"), nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
	ASSERT_EQ(set_eth("eth0"), 0);
	learn(1, w0, 10);
	learn(2, w1, 20);
	ASSERT_EQ(model::nf_hook_count(), 4);
	model::clear_log();
	kel_vamo_exit();
	EXPECT_EQ(model::nf_hook_count(), 0);
	EXPECT_EQ(model::netdev_refs(eth0), 1) << "the uplink's reference went with its replayed UNREGISTER";
	EXPECT_EQ(model::log_count("kel_vamo: upstream eth0 unregistering, tearing down\n"), 1);
	EXPECT_EQ(model::log_count("kel_vamo: ingress hook removed from "), 3);
	EXPECT_EQ(model::log_count("kel_vamo: hooks removed\n"), 1);
	ASSERT_EQ(kel_vamo_init(), 0); // the fixture unloads again
}

// ---- Control requests racing unregistration ----------------------------------------

// Devices come and go under RTNL while other threads hook them and make one
// of them the uplink. Nothing may leave a hook or a reference on a device
// that has gone through its UNREGISTER, nor unregister the uplink's hook
// twice: the model stops the test when one does. (SET_ETH outside RTNL
// fails here within a few rounds: its unhooking of the old uplink runs into
// the UNREGISTER event's. The hooking window is narrow; the test below
// opens it deterministically.)
TEST_F(events, hooking_and_set_eth_race_unregistration)
{
	constexpr int rounds = 150;
	std::atomic<net_device *> port{nullptr}, up{nullptr};
	std::atomic<bool> done{false};
	std::thread control([&] {
		nl::client c;
		while (!done.load()) {
			if (port.load())
				c.error_of(req(KEL_CMD_ADD_PORT),
					   {nl::str(KEL_ATTR_PORT_IFNAME, "eth1"), nl::u16(KEL_ATTR_VLAN_ID, 10)});
			if (up.load())
				c.error_of(req(KEL_CMD_SET_ETH), {nl::str(KEL_ATTR_ETH_IFNAME, "eth2")});
			std::this_thread::yield();
		}
	});
	std::thread apply([&] {
		while (!done.load()) {
			kel_hook_apply_tunnel(10, KEL_ENCAP_SOFTGRE);
			std::this_thread::yield();
		}
	});
	for (int i = 0; i < rounds; ++i) {
		net_device *p = model::netdev_create("eth1");
		net_device *u = model::netdev_create("eth2");
		net_device *w = model::netdev_create("wlan0-v10");
		port = p;
		up = u;
		for (int spin = 0; spin < 50 * (i % 7); ++spin)
			std::this_thread::yield();
		port = nullptr;
		up = nullptr;
		model::netdev_destroy_many({p, u, w});
	}
	done = true;
	control.join();
	apply.join();
	EXPECT_EQ(model::nf_hook_count(), 0);
	EXPECT_EQ(kel_ctx.eth_dev, nullptr);
}

// A request to hook a device that reaches the registry after the device's
// UNREGISTER event was handled (a control request that found the device just
// before it began to go): here from a listener that hears the event after
// the module's. The hook would stay on the device for good.
int late_hook_result;
int hook_after_the_module_heard(plat_notifier *, unsigned long what, net_device *d)
{
	if (what == PLAT_NETDEV_UNREGISTER && std::string(plat_netdev_name(d)) == "eth1")
		late_hook_result = kel_hook_add_port(d, 10);
	return PLAT_NOTIFY_DONE;
}

TEST_F(events, an_unregistering_device_is_not_hooked)
{
	late_hook_result = 1;
	static plat_notifier nb;
	ASSERT_EQ(model::register_netdevice_notifier(&nb, hook_after_the_module_heard, -1), 0);
	net_device *port = dev("eth1");
	destroy(port);
	EXPECT_EQ(late_hook_result, -ENODEV);
	EXPECT_EQ(model::nf_hook_count(), 0);
	EXPECT_TRUE(hooked().empty());
	plat_unregister_netdevice_notifier(&nb);
}

// ---- Other network namespaces --------------------------------------------------------

// A client frame with the source address of client `n`, as an interface
// receives it.
model::rx_result send_from(net_device *d, std::uint8_t n)
{
	return model::netdev_rx(d, pkt::eth({.dst = pkt::BROADCAST, .src = pkt::host_mac(n)}, pkt::pattern(46)));
}

// Whoever can make a namespace (an unprivileged user, with a user namespace)
// can make a wireless-named device there. It is never hooked, so it cannot
// take a real client's entry, and no request can name it.
TEST_F(events, devices_of_other_namespaces_are_never_hooked_or_named)
{
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VLAN), 0);
	dev("eth0");
	ASSERT_EQ(set_eth("eth0"), 0);
	net_device *client = dev("wlan0-v10");
	ASSERT_EQ(send_from(client, 1), model::rx_result::stolen);
	ASSERT_EQ(owner(1), client);

	net *other = model::netns_create("user");
	model::clear_log();
	net_device *w = dev("wlan1-v10", 1500, other);
	net_device *same = dev("wlan0-v10", 1500, other); // the real client's name
	net_device *port = dev("eth1", 1500, other);
	EXPECT_EQ(model::netdev_set_mtu(w, 1400), 0);
	EXPECT_TRUE(lines().empty()) << "nothing is heard of them";
	for (net_device *d : {w, same, port}) {
		EXPECT_EQ(record(d), nullptr) << plat_netdev_name(d);
		EXPECT_TRUE(model::nf_ingress_hooks(d).empty()) << plat_netdev_name(d);
	}
	EXPECT_EQ(send_from(w, 1), model::rx_result::accepted) << "into its own stack, untouched";
	EXPECT_EQ(send_from(same, 1), model::rx_result::accepted);
	EXPECT_EQ(owner(1), client) << "the client's entry stays where it is";
	EXPECT_EQ(kel_mac_count(), 1u);

	// Requests name the initial namespace's devices only.
	EXPECT_EQ(run(KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth1"), nl::u16(KEL_ATTR_VLAN_ID, 10)}), -ENODEV);
	EXPECT_EQ(set_eth("eth1"), -ENODEV);
	EXPECT_EQ(run(KEL_CMD_DEL_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "wlan0-v10")}), 0);
	EXPECT_EQ(record(client), nullptr) << "the initial namespace's wlan0-v10 was meant";
	EXPECT_EQ(hooked(), std::vector<std::string>{});
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VLAN), 0);
	EXPECT_EQ(hooked(), std::vector<std::string>{"wlan0-v10"}) << "applying a tunnel walks the initial namespace";
	EXPECT_EQ(record(client)->dev, client);

	model::clear_log();
	destroy_many({w, same, port});
	EXPECT_TRUE(lines().empty());
	EXPECT_EQ(status().get<u32>(KEL_ATTR_NUM_HOOKS), 1u);
}

// A device that leaves the initial namespace hears UNREGISTER before it
// goes, still registered: it is removed then. One that arrives hears
// REGISTER once it is in: it is hooked as any new interface.
TEST_F(events, a_device_moving_out_is_removed_and_one_moving_in_is_registered)
{
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	net_device *eth0 = dev("eth0");
	net_device *w = dev("wlan0-v10");
	net_device *port = dev("eth1");
	ASSERT_EQ(set_eth("eth0"), 0);
	ASSERT_EQ(run(KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth1"), nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
	learn(1, w, 10);
	learn(2, port, 10);
	net *other = model::netns_create("other");

	model::clear_log();
	ASSERT_EQ(model::netdev_move(w, other), 0);
	EXPECT_EQ(lines(), std::vector<std::string>{"kel_vamo: ingress hook removed from wlan0-v10\n"});
	ASSERT_EQ(model::netdev_move(port, other), 0);
	ASSERT_EQ(model::netdev_move(eth0, other), 0);
	for (net_device *d : {w, port, eth0}) {
		EXPECT_EQ(record(d), nullptr) << plat_netdev_name(d);
		EXPECT_TRUE(model::nf_ingress_hooks(d).empty()) << plat_netdev_name(d);
	}
	EXPECT_EQ(kel_mac_count(), 0u) << "their clients went with them";
	EXPECT_EQ(kel_ctx.eth_dev, nullptr) << "the uplink was torn down";
	EXPECT_EQ(model::log_count("kel_vamo: upstream eth0 unregistering, tearing down\n"), 1);
	EXPECT_EQ(model::netdev_refs(eth0), 1) << "its reference went";
	EXPECT_EQ(send_from(w, 1), model::rx_result::accepted);
	EXPECT_EQ(kel_mac_count(), 0u);

	// Moving in is registering: hooked while VLAN 10 has its tunnel.
	model::clear_log();
	ASSERT_EQ(model::netdev_move(w, model::init_net()), 0);
	EXPECT_EQ(lines(), (std::vector<std::string>{"kel_vamo: wlan interface wlan0-v10 registered (vlan 10)\n",
						     "kel_vamo: ingress hook registered on wlan0-v10 (vlan 10, mtu 1500)\n"}));
	EXPECT_EQ(hooked(), std::vector<std::string>{"wlan0-v10"});
	net_device *born_elsewhere = dev("wlan2-v10", 1500, other);
	ASSERT_EQ(model::netdev_move(born_elsewhere, model::init_net()), 0);
	EXPECT_EQ(hooked(), (std::vector<std::string>{"wlan0-v10", "wlan2-v10"}));
	ASSERT_EQ(model::netdev_move(port, model::init_net()), 0);
	EXPECT_EQ(record(port), nullptr) << "a port is hooked only by request";
}

// A device moving out while a request hooks or unhooks it: the hook must not
// end up on the device in its new namespace (where nothing takes it off and
// it runs on every frame), nor come off in a namespace the device has left
// (netfilter refuses it; the model stops the test). The move starts in
// another thread just as the request registers or unregisters the device's
// hook, and finishes there unless something keeps it out.
TEST_F(events, a_namespace_move_never_splits_a_hook_from_its_record)
{
	auto add_port = [&] {
		return run(KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth1"), nl::u16(KEL_ATTR_VLAN_ID, 10)});
	};
	auto del_port = [&] { return run(KEL_CMD_DEL_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth1")}); };
	auto add = [&] { return add_tunnel(10, KEL_ENCAP_SOFTGRE); };
	auto del = [&] { return run(KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 10)}); };
	auto nothing = [] { return 0; };
	const struct {
		const char *what;
		const char *dev;
		bool registering; // the netfilter call the move races
		std::function<int()> setup, request, cleanup;
	} rows[] = {
		{"ADD_PORT", "eth1", true, nothing, add_port, nothing},
		{"ADD_TUNNEL hooking the VLAN", "wlan0-v10", true, nothing, add, del},
		{"DEL_PORT", "eth1", false, add_port, del_port, nothing},
		{"DEL_TUNNEL unhooking the VLAN", "wlan0-v10", false, add, del, nothing},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		net *other = model::netns_create(r.what);
		net_device *d = dev(r.dev);
		ASSERT_EQ(r.setup(), 0);
		std::atomic<bool> moved{false};
		std::thread mover;
		model::nf_interleave([&](const net_device *on, bool registering) {
			if (on != d || registering != r.registering || mover.joinable())
				return;
			mover = std::thread([&] {
				EXPECT_EQ(model::netdev_move(d, other), 0);
				moved = true;
			});
			while (!moved && model::rtnl_waiters() == 0)
				std::this_thread::yield();
		});
		EXPECT_EQ(r.request(), 0);
		ASSERT_TRUE(mover.joinable()) << "the request made its netfilter call";
		mover.join();
		model::nf_interleave(nullptr);
		ASSERT_EQ(model::netdev_net(d), other);
		EXPECT_EQ(record(d), nullptr);
		EXPECT_TRUE(model::nf_ingress_hooks(d).empty()) << "no hook left on the device that moved";
		EXPECT_TRUE(hooked().empty());
		ASSERT_EQ(r.cleanup(), 0);
	}
}

// ---- Renames ------------------------------------------------------------------------

// The name says whether an interface is a wireless one and of which VLAN:
// a rename is the device's removal and its registration under the new
// name. A port stays a port, and the uplink the uplink.
TEST_F(events, a_rename_is_a_removal_and_a_registration_under_the_new_name)
{
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	ASSERT_EQ(add_tunnel(30, KEL_ENCAP_VXLAN), 0);
	struct row {
		const char *from, *to;
		bool port;         // added by ADD_PORT for VLAN 10 before the rename
		int vlan_after;    // VLAN of its record afterwards; -1: none
		bool clients_stay; // the clients learned on it while hooked
		std::vector<std::string> log;
	};
	const row rows[] = {
		{"eth7", "wlan7-v10", false, 10, false,
		 {"kel_vamo: wlan interface wlan7-v10 registered (vlan 10)\n",
		  "kel_vamo: ingress hook registered on wlan7-v10 (vlan 10, mtu 1500)\n"}},
		{"wlan3-v10", "eth3", false, -1, false, {"kel_vamo: ingress hook removed from eth3\n"}},
		{"wlan4-v10", "wlan4-v20", false, -1, false,
		 {"kel_vamo: ingress hook removed from wlan4-v20\n",
		  "kel_vamo: wlan interface wlan4-v20 registered (vlan 20)\n",
		  "kel_vamo: wlan4-v20 (vlan 20) unconfigured, traffic will be dropped\n"}},
		{"wlan5-v10", "wlan5-v30", false, 30, false,
		 {"kel_vamo: ingress hook removed from wlan5-v30\n",
		  "kel_vamo: wlan interface wlan5-v30 registered (vlan 30)\n",
		  "kel_vamo: ingress hook registered on wlan5-v30 (vlan 30, mtu 1500)\n"}},
		{"eth8", "eth9", false, -1, false, {}},
		{"eth1", "lan1", true, 10, true, {}},
	};
	unsigned int n = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.from);
		net_device *d = dev(r.from);
		if (r.port) {
			ASSERT_EQ(run(KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, r.from), nl::u16(KEL_ATTR_VLAN_ID, 10)}),
				  0);
		}
		const bool hooked_before = record(d);
		if (hooked_before)
			learn(++n, d, 10);
		model::link_down(d);
		model::clear_log();
		ASSERT_EQ(model::netdev_rename(d, r.to), 0);
		EXPECT_EQ(lines(), r.log);
		const kel_iface_hook *h = record(d);
		ASSERT_EQ(h != nullptr, r.vlan_after >= 0);
		if (h) {
			EXPECT_EQ(h->vlan_id, r.vlan_after);
			EXPECT_EQ(h->is_port, r.port);
			EXPECT_EQ(h->tunnel, find(u16(r.vlan_after)));
		}
		EXPECT_EQ(model::nf_ingress_hooks(d).size(), h ? 1u : 0u);
		if (hooked_before) {
			EXPECT_EQ(owner(n) == d, r.clients_stay);
		}
	}
	// What is no longer a wireless interface of VLAN 10 has no hook left
	// for its tunnel's deletion to miss.
	ASSERT_EQ(run(KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
	ASSERT_EQ(run(KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 30)}), 0);
	EXPECT_EQ(hooked(), std::vector<std::string>{"lan1"}) << "only the port";
}

// Another listener refuses the new name: the kernel puts the old one back and
// announces it again, and the interface is what it was.
int veto_renames(plat_notifier *, unsigned long what, net_device *)
{
	return what == PLAT_NETDEV_CHANGENAME ? PLAT_NOTIFY_ERRNO(-EBUSY) : PLAT_NOTIFY_DONE;
}

TEST_F(events, a_refused_rename_leaves_the_interface_as_it_was)
{
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	net_device *w = dev("wlan0-v10");
	static plat_notifier nb;
	ASSERT_EQ(model::register_netdevice_notifier(&nb, veto_renames, -1), 0);
	model::link_down(w);
	EXPECT_EQ(model::netdev_rename(w, "eth0"), -EBUSY);
	EXPECT_STREQ(plat_netdev_name(w), "wlan0-v10");
	EXPECT_EQ(hooked(), std::vector<std::string>{"wlan0-v10"});
	EXPECT_EQ(record(w)->vlan_id, 10);
	EXPECT_EQ(model::nf_ingress_hooks(w).size(), 1u);
	plat_unregister_netdevice_notifier(&nb);
}

// The uplink has a hook of its own: whatever it is called, it never gets a
// client's beside it.
TEST_F(events, the_uplink_is_never_hooked_as_a_client_interface)
{
	net_device *eth0 = dev("eth0");
	ASSERT_EQ(set_eth("eth0"), 0);
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0);
	model::link_down(eth0);
	model::clear_log();
	ASSERT_EQ(model::netdev_rename(eth0, "wlan0-v10"), 0);
	EXPECT_EQ(model::log_count("kel_vamo: cannot hook upstream eth interface wlan0-v10\n"), 1);
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_SOFTGRE), 0); // applying again
	EXPECT_EQ(model::log_count("kel_vamo: cannot hook upstream eth interface wlan0-v10\n"), 2);
	EXPECT_EQ(model::log_count("failed to apply"), 0);
	EXPECT_EQ(record(eth0), nullptr);
	EXPECT_EQ(model::nf_ingress_hooks(eth0).size(), 1u) << "the uplink's own";
	EXPECT_EQ(kel_ctx.eth_dev, eth0);
	EXPECT_EQ(status().get_str(KEL_ATTR_ETH_IFNAME), "wlan0-v10");
}

// ---- Reaping the offload's bridges at stop ----------------------------------------

struct bridge_case {
	const char *name;
	bool bridge;
	const char *alias; // null: none
	bool reaped;
};
const bridge_case bridge_cases[] = {
	{"kelbr7", true, KEL_PPE_VSI_ALIAS, true},
	{"kelbr8", true, nullptr, false},
	{"kelbr9", true, "kel_vamo-ppe-vsi ", false},
	{"kelbr10", true, "kel_vamo-ppe-vs", false},
	{"kelbr-test", true, KEL_PPE_VSI_ALIAS, true}, // only the prefix is compared
	{"xkelbr1", true, KEL_PPE_VSI_ALIAS, false},
	{"kelbr5", false, KEL_PPE_VSI_ALIAS, false}, // not a bridge
};

void stop_and_check_reaping()
{
	std::vector<net_device *> made;
	for (const bridge_case &c : bridge_cases) {
		net_device *d = c.bridge ? model::bridge_create(c.name) : model::netdev_create(c.name);
		if (c.alias) {
			ASSERT_EQ(model::netdev_set_alias(d, c.alias), 0);
		}
		made.push_back(d);
	}
	model::clear_log();
	kel_vamo_exit();
	std::vector<std::string> reaped;
	for (const model::log_line &l : model::log())
		if (l.text.find("reaping") != std::string::npos)
			reaped.push_back(l.text);
	EXPECT_EQ(reaped, (std::vector<std::string>{"kel_vamo: ppe: reaping kelbr7\n",
						    "kel_vamo: ppe: reaping kelbr-test\n"}));
	for (std::size_t i = 0; i < made.size(); ++i) {
		const bridge_case &c = bridge_cases[i];
		net_device *now = plat_dev_get_by_name(c.name);
		EXPECT_EQ(now != nullptr, !c.reaped) << c.name;
		if (now) {
			plat_dev_put(now);
			model::netdev_destroy(now);
		}
	}
}

TEST_F(model_test, stop_reaps_only_our_bridges_without_offload)
{
	ASSERT_EQ(kel_vamo_init(), 0);
	ASSERT_FALSE(kel_ppe_available());
	stop_and_check_reaping();
}

TEST_F(model_test, stop_reaps_only_our_bridges_with_offload)
{
	fake_ppe::export_all();
	ASSERT_EQ(kel_vamo_init(), 0);
	ASSERT_TRUE(kel_ppe_available());
	stop_and_check_reaping();
}

} // namespace
