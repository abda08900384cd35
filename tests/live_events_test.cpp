// SPDX-License-Identifier: GPL-2.0
// The "events" multicast group as a listener sees it: what each change
// announces, the limit on client events and how losses are told, a listener
// that does not read (ENOBUFS for it, nothing held up for anyone else), and
// nothing queued or counted while nobody listens.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "lib/byteorder.h"
#include "netlink.h"
#include "packets.h"

namespace {

using nl::attr;

nl::header req(std::uint8_t cmd, std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK)
{
	static std::uint32_t seq;
	return {model::genl_family_id("kel_vamo"), cmd, flags, ++seq, KEL_GENL_VERSION};
}

std::string mac_text(const nl::bytes &m)
{
	char b[18];
	std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return b;
}

// One event as a line, read from its attributes by type.
std::string text(const nl::reply &r)
{
	EXPECT_EQ(r.genl.cmd, KEL_CMD_EVENT);
	EXPECT_EQ(r.hdr.nlmsg_pid, 0u);
	EXPECT_EQ(r.hdr.nlmsg_seq, 0u);
	auto name = [&](std::uint16_t t) { return r.find(t) ? r.get_str(t) : std::string("-"); };
	auto dev = [&] { return r.find(KEL_ATTR_PORT_IFNAME) ? "port " + name(KEL_ATTR_PORT_IFNAME) : name(KEL_ATTR_WLAN_IFNAME); };
	auto client = [&] {
		const attr *m = r.find(KEL_ATTR_MAC_ADDR);
		return (m && m->payload.size() == 6 ? mac_text(m->payload) : "?") + " vlan " +
		       std::to_string(r.get<u16>(KEL_ATTR_VLAN_ID)) + " " + dev();
	};
	auto opt32 = [&](const char *what, std::uint16_t t) {
		char b[32];
		std::snprintf(b, sizeof(b), " %s %x", what, r.find(t) ? r.get<u32>(t) : 0u);
		return r.find(t) ? std::string(b) : std::string();
	};
	switch (r.get<u8>(KEL_ATTR_EVENT)) {
	case KEL_EVENT_MAC_LEARNED: return "learned " + client();
	case KEL_EVENT_MAC_AGED: return "aged " + client();
	case KEL_EVENT_MAC_DELETED: return "deleted " + client();
	case KEL_EVENT_MAC_MOVED:
	case KEL_EVENT_MAC_FLAP: {
		std::string s = (r.get<u8>(KEL_ATTR_EVENT) == KEL_EVENT_MAC_MOVED ? "moved " : "flap ") + client() +
				" from " + name(KEL_ATTR_OLD_IFNAME) + " vlan " +
				std::to_string(r.get<u16>(KEL_ATTR_OLD_VLAN_ID));
		if (r.find(KEL_ATTR_MAC_FLAPS))
			s += " moves " + std::to_string(r.get<u64>(KEL_ATTR_MAC_FLAPS));
		return s;
	}
	case KEL_EVENT_TUNNEL_ADDED:
	case KEL_EVENT_TUNNEL_REPLACED:
		return std::string(r.get<u8>(KEL_ATTR_EVENT) == KEL_EVENT_TUNNEL_ADDED ? "tunnel-added" : "tunnel-replaced") +
		       " vlan " + std::to_string(r.get<u16>(KEL_ATTR_VLAN_ID)) + " encap " +
		       std::to_string(r.get<u8>(KEL_ATTR_ENCAP_TYPE)) + opt32("remote", KEL_ATTR_REMOTE_IP) +
		       opt32("local", KEL_ATTR_LOCAL_IP) + opt32("key", KEL_ATTR_TUNNEL_KEY) +
		       (r.find(KEL_ATTR_DST_PORT) ? " port " + std::to_string(r.get<u16>(KEL_ATTR_DST_PORT)) : "");
	case KEL_EVENT_TUNNEL_DELETED: return "tunnel-deleted vlan " + std::to_string(r.get<u16>(KEL_ATTR_VLAN_ID));
	case KEL_EVENT_IFACE_HOOKED: return "hooked " + dev() + " vlan " + std::to_string(r.get<u16>(KEL_ATTR_VLAN_ID));
	case KEL_EVENT_IFACE_UNHOOKED:
		return "unhooked " + dev() + " vlan " + std::to_string(r.get<u16>(KEL_ATTR_VLAN_ID));
	case KEL_EVENT_UPLINK: return "uplink " + name(KEL_ATTR_ETH_IFNAME);
	case KEL_EVENT_LOST: return "lost " + std::to_string(r.get<u64>(KEL_ATTR_EVENTS_LOST));
	default: return "unknown " + std::to_string(r.get<u8>(KEL_ATTR_EVENT));
	}
}

std::string client(unsigned int n)
{
	char b[18];
	std::snprintf(b, sizeof(b), "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
	return b;
}

class live_events : public netdev_test {
protected:
	void SetUp() override
	{
		netdev_test::SetUp();
		group = model::genl_mcast_group("kel_vamo", KEL_GENL_MCGRP_EVENTS);
		ASSERT_NE(group, 0u);
	}
	int run(std::uint8_t cmd, const std::vector<attr> &attrs = {}) { return admin.error_of(req(cmd), attrs); }
	int add_tunnel(u16 vlan, u8 encap, u32 remote = 0xC0000201)
	{
		std::vector<attr> a{nl::u16(KEL_ATTR_VLAN_ID, vlan), nl::u8(KEL_ATTR_ENCAP_TYPE, encap)};
		if (remote)
			a.push_back(nl::u32(KEL_ATTR_REMOTE_IP, remote));
		return run(KEL_CMD_ADD_TUNNEL, a);
	}
	void join(nl::client &c) { ASSERT_EQ(c.socket().set_option(NETLINK_ADD_MEMBERSHIP, int(group)), 0); }
	// The events sent so far, as lines.
	static std::vector<std::string> heard(nl::client &c)
	{
		model::run_due_work();
		std::vector<std::string> out;
		for (const nl::reply &r : c.replies())
			out.push_back(text(r));
		return out;
	}
	static void learn(unsigned int n, net_device *d, u16 vlan)
	{
		const u8 mac[6] = {0x02, 0, 0, 0, u8(n >> 8), u8(n)};
		model::softirq_scope s;
		kel_mac_learn(mac, d, vlan, false);
	}
	u64 lost_in_status()
	{
		std::vector<nl::reply> r = admin.call(req(KEL_CMD_GET_STATUS, NLM_F_REQUEST));
		return r.size() == 1 ? r[0].get<u64>(KEL_ATTR_EVENTS_LOST) : ~0ull;
	}
	unsigned int group = 0;
	nl::client admin;
};

// ---- What is announced ------------------------------------------------------------

TEST_F(live_events, each_change_is_announced_to_every_listener_in_order)
{
	nl::client listener(false); // anyone may listen, as anyone may read the tables
	join(listener);
	net_device *eth = dev("eth1");
	net_device *port = dev("eth2");

	struct step {
		const char *what;
		std::function<void()> act;
		std::vector<std::string> events;
	};
	net_device *w0 = nullptr, *w1 = nullptr;
	const std::vector<step> steps = {
		{"uplink set", [&] { ASSERT_EQ(run(KEL_CMD_SET_ETH, {nl::str(KEL_ATTR_ETH_IFNAME, "eth1")}), 0); },
		 {"uplink eth1"}},
		{"tunnel added", [&] { ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VXLAN), 0); },
		 {"tunnel-added vlan 10 encap 2 remote c0000201 key a port 4789"}},
		{"interfaces of the VLAN register", [&] { w0 = dev("wlan0-v10"); w1 = dev("wlan1-v10"); },
		 {"hooked wlan0-v10 vlan 10", "hooked wlan1-v10 vlan 10"}},
		{"a port", [&] {
			 ASSERT_EQ(run(KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth2"), nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
		 },
		 {"hooked port eth2 vlan 10"}},
		{"a client, seen twice", [&] { learn(1, w0, 10); learn(1, w0, 10); },
		 {"learned " + client(1) + " vlan 10 wlan0-v10"}},
		{"it roams", [&] { learn(1, w1, 10); }, {"moved " + client(1) + " vlan 10 wlan1-v10 from wlan0-v10 vlan 10"}},
		{"a client behind the port", [&] {
			 const u8 mac[6] = {0x02, 0, 0, 0, 0, 2};
			 model::softirq_scope s;
			 kel_mac_learn(mac, port, 10, true);
		 },
		 {"learned " + client(2) + " vlan 10 port eth2"}},
		{"the agent deletes the roamed client", [&] {
			 const u8 mac[6] = {0x02, 0, 0, 0, 0, 1};
			 ASSERT_EQ(run(KEL_CMD_DEL_MAC, {nl::attr{KEL_ATTR_MAC_ADDR, nl::bytes(mac, mac + 6)},
							 nl::str(KEL_ATTR_WLAN_IFNAME, "wlan1")}),
				   0);
		 },
		 {"deleted " + client(1) + " vlan 10 wlan1-v10"}},
		{"the port's client ages out", [&] { model::advance((KEL_MAC_TIMEOUT_S + KEL_MAC_GC_PERIOD_S + 1) * plat_hz()); },
		 {"aged " + client(2) + " vlan 10 port eth2"}},
		{"the tunnel changes", [&] { ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VXLAN, 0xC0000202), 0); },
		 {"tunnel-replaced vlan 10 encap 2 remote c0000202 key a port 4789"}},
		{"an unchanged re-add says nothing", [&] { ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VXLAN, 0xC0000202), 0); }, {}},
		{"the port goes, with its clients", [&] {
			 learn(3, port, 10);
			 ASSERT_EQ(run(KEL_CMD_DEL_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth2")}), 0);
		 },
		 {"learned " + client(3) + " vlan 10 eth2", "unhooked port eth2 vlan 10", "deleted " + client(3) + " vlan 10 eth2"}},
		{"the tunnel is deleted", [&] { ASSERT_EQ(run(KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0); },
		 {"unhooked wlan0-v10 vlan 10", "unhooked wlan1-v10 vlan 10", "tunnel-deleted vlan 10"}},
		{"the uplink unregisters", [&] { destroy(eth); }, {"uplink (none)"}},
	};
	nl::client second; // another listener hears the same
	join(second);
	for (const step &s : steps) {
		SCOPED_TRACE(s.what);
		s.act();
		EXPECT_EQ(heard(listener), s.events);
		EXPECT_EQ(heard(second), s.events);
	}
	EXPECT_EQ(lost_in_status(), 0u);
}

// A client moving back and forth is one flap event a second, after the
// moves that started it; its kernel warning is the table's, as before.
TEST_F(live_events, a_flapping_client_is_announced_once_a_second)
{
	nl::client listener;
	join(listener);
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VLAN, 0), 0);
	net_device *w0 = dev("wlan0-v10"), *w1 = dev("wlan1-v10");
	learn(1, w0, 10);
	heard(listener);

	// 30 moves within a tick: moves 1 to 9 each, the 10th as a flap, then
	// nothing for the rest of the second.
	for (int i = 0; i < 30; i++)
		learn(1, i % 2 ? w0 : w1, 10);
	std::vector<std::string> want;
	for (int i = 0; i < 9; i++)
		want.push_back("moved " + client(1) + " vlan 10 " + (i % 2 ? "wlan0-v10 from wlan1-v10" : "wlan1-v10 from wlan0-v10") +
			       " vlan 10");
	want.push_back("flap " + client(1) + " vlan 10 wlan0-v10 from wlan1-v10 vlan 10 moves 10");
	EXPECT_EQ(heard(listener), want);

	// Still flapping a second later (each move within a second of the
	// last): one more.
	for (int i = 0; i < 4; i++) {
		model::advance(plat_hz() / 4);
		learn(1, i % 2 ? w1 : w0, 10);
		learn(1, i % 2 ? w0 : w1, 10);
	}
	std::vector<std::string> later = heard(listener);
	ASSERT_EQ(later.size(), 1u) << ::testing::PrintToString(later);
	EXPECT_EQ(later[0].rfind("flap " + client(1), 0), 0u) << later[0];

	// Quiet for more than a second: the next move starts afresh.
	model::advance(2 * plat_hz());
	learn(1, w1, 10);
	EXPECT_EQ(heard(listener).size(), 1u);
}

// ---- The limit and losses ---------------------------------------------------------

TEST_F(live_events, client_events_are_limited_and_their_losses_announced_in_place)
{
	nl::client listener;
	join(listener);
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VLAN, 0), 0);
	net_device *w0 = dev("wlan0-v10");
	heard(listener);

	// 500 new clients in one second: the first 200 are announced, and the
	// loss after them.
	for (unsigned int n = 1; n <= 500; n++)
		learn(n, w0, 10);
	std::vector<std::string> got = heard(listener);
	ASSERT_EQ(got.size(), 201u);
	EXPECT_EQ(got.front(), "learned " + client(1) + " vlan 10 wlan0-v10");
	EXPECT_EQ(got[199], "learned " + client(200) + " vlan 10 wlan0-v10");
	EXPECT_EQ(got.back(), "lost 300");
	EXPECT_EQ(kel_mac_count(), 500u) << "the limit is on the events, not on learning";
	EXPECT_EQ(lost_in_status(), 300u);

	// Still in that second: configuration is not held back, and the loss
	// before it is told in its place.
	learn(501, w0, 10);
	ASSERT_EQ(add_tunnel(20, KEL_ENCAP_VLAN, 0), 0);
	EXPECT_EQ(heard(listener), (std::vector<std::string>{"lost 1", "tunnel-added vlan 20 encap 1"}));

	// With nothing after it, a loss is told a second later, once however
	// many follow.
	for (unsigned int n = 502; n <= 600; n++)
		learn(n, w0, 10);
	EXPECT_EQ(heard(listener), (std::vector<std::string>{}));
	model::advance(plat_hz());
	EXPECT_EQ(heard(listener), (std::vector<std::string>{"lost 99"}));
	EXPECT_EQ(lost_in_status(), 400u);

	// The next second has its own allowance.
	learn(601, w0, 10);
	EXPECT_EQ(heard(listener), (std::vector<std::string>{"learned " + client(601) + " vlan 10 wlan0-v10"}));
}

TEST_F(live_events, an_event_whose_message_cannot_be_allocated_is_told_as_lost)
{
	nl::client listener;
	join(listener);
	model::fail_next("genlmsg_new", -ENOMEM);
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VLAN, 0), 0);
	ASSERT_EQ(add_tunnel(20, KEL_ENCAP_VLAN, 0), 0);
	EXPECT_EQ(heard(listener), (std::vector<std::string>{"tunnel-added vlan 20 encap 1", "lost 1"}));
	EXPECT_EQ(lost_in_status(), 1u);
}

// A listener that stops reading loses messages and hears ENOBUFS once, as
// netlink tells it; the others get everything, the work item finishes, and
// frames keep flowing meanwhile.
TEST_F(live_events, a_listener_that_falls_behind_gets_enobufs_and_holds_up_nobody)
{
	nl::client slow, fast;
	join(slow);
	join(fast);
	slow.socket().set_rcvbuf(2048); // the minimum: a few events
	net_device *eth = dev("eth1");
	ASSERT_EQ(run(KEL_CMD_SET_ETH, {nl::str(KEL_ATTR_ETH_IFNAME, "eth1")}), 0);
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VLAN, 0), 0);
	net_device *w0 = dev("wlan0-v10");
	model::run_due_work();
	const std::size_t work = model::pending_work();

	// 100 clients each send a frame to the gateway.
	for (std::uint8_t n = 1; n <= 100; n++) {
		const nl::bytes f = pkt::udp_frame({.dst = pkt::host_mac(250), .src = {0x02, 0, 0, 0, 0, n}},
						   {.src = kel::ipv4(10, 0, 0, 2), .dst = kel::ipv4(10, 0, 0, 3)}, 64);
		EXPECT_EQ(model::netdev_rx(w0, f), model::rx_result::stolen);
	}
	model::run_due_work();
	EXPECT_EQ(model::pending_work(), work) << "the events' work is done";
	EXPECT_EQ(model::tx_count(eth), 100u) << "every frame went to the uplink";

	std::vector<std::string> all = heard(fast);
	EXPECT_EQ(all.size(), 103u); // uplink, tunnel, hook, 100 clients
	EXPECT_EQ(fast.socket().drops(), 0);

	nl::bytes d;
	EXPECT_EQ(slow.socket().recv(d), -ENOBUFS);
	const long kept = long(slow.replies().size());
	EXPECT_GT(kept, 0);
	EXPECT_LT(kept, 10);
	EXPECT_EQ(slow.socket().drops(), 103 - kept);
	EXPECT_EQ(slow.socket().recv(d), -EAGAIN) << "ENOBUFS is told once";
	EXPECT_EQ(lost_in_status(), 0u) << "sent; the slow listener lost them";

	// Emptied, it hears what comes next.
	learn(101, w0, 10);
	EXPECT_EQ(heard(slow), (std::vector<std::string>{"learned " + client(101) + " vlan 10 wlan0-v10"}));
}

// The kernel's copy for the members failing is every member's overrun: each
// hears ENOBUFS rather than nothing.
TEST_F(live_events, a_copy_that_cannot_be_made_is_an_overrun_for_every_listener)
{
	nl::client a, b(false);
	join(a);
	join(b);
	model::fail_next("genlmsg_multicast", -ENOMEM);
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VLAN, 0), 0);
	model::run_due_work();
	for (nl::client *c : {&a, &b}) {
		nl::bytes d;
		EXPECT_EQ(c->socket().recv(d), -ENOBUFS);
		EXPECT_EQ(c->socket().recv(d), -EAGAIN);
		EXPECT_EQ(c->socket().drops(), 1);
	}
	ASSERT_EQ(add_tunnel(20, KEL_ENCAP_VLAN, 0), 0);
	EXPECT_EQ(heard(a), (std::vector<std::string>{"tunnel-added vlan 20 encap 1"}));
}

// ---- Nobody listening, joining, leaving ----------------------------------------------

TEST_F(live_events, nothing_is_queued_or_counted_while_nobody_listens)
{
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VLAN, 0), 0);
	net_device *w0 = dev("wlan0-v10");
	model::run_due_work();
	const std::size_t work = model::pending_work();
	for (unsigned int n = 1; n <= 300; n++)
		learn(n, w0, 10);
	EXPECT_EQ(model::pending_work(), work) << "no work queued for events";
	EXPECT_EQ(lost_in_status(), 0u);

	// One who left hears nothing either.
	nl::client gone;
	join(gone);
	ASSERT_EQ(gone.socket().set_option(NETLINK_DROP_MEMBERSHIP, int(group)), 0);
	learn(301, w0, 10);
	EXPECT_EQ(heard(gone), (std::vector<std::string>{}));
}

TEST_F(live_events, joining_asks_no_capability_but_a_group_that_exists)
{
	nl::client user(false);
	EXPECT_EQ(user.socket().set_option(NETLINK_ADD_MEMBERSHIP, int(group)), 0);
	EXPECT_EQ(user.socket().set_option(NETLINK_ADD_MEMBERSHIP, int(group) + 1), -ENOENT);
	EXPECT_EQ(user.socket().set_option(NETLINK_ADD_MEMBERSHIP, 0), -EINVAL);
	EXPECT_EQ(user.socket().set_option(NETLINK_ADD_MEMBERSHIP, 65), -EINVAL);

	// The controller names the group, as listeners find it.
	std::vector<nl::reply> r = admin.call({GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST, 1, 1},
					       {nl::str(CTRL_ATTR_FAMILY_NAME, "kel_vamo")});
	ASSERT_EQ(r.size(), 1u);
	const attr *groups = r[0].find(CTRL_ATTR_MCAST_GROUPS);
	ASSERT_NE(groups, nullptr);
	// One nest (1) holding the id and the name.
	std::string payload(groups->payload.begin(), groups->payload.end());
	EXPECT_NE(payload.find(KEL_GENL_MCGRP_EVENTS), std::string::npos);
	u32 id = 0;
	std::memcpy(&id, groups->payload.data() + 2 * NLA_HDRLEN, sizeof(id));
	EXPECT_EQ(id, group);
}

// Unloading drops what was queued and the members with the group; nothing
// is sent for a family that is gone, and nothing leaks.
TEST_F(live_events, unloading_with_events_queued_sends_nothing_more)
{
	nl::client listener;
	join(listener);
	ASSERT_EQ(add_tunnel(10, KEL_ENCAP_VLAN, 0), 0);
	dev("wlan0-v10");
	kel_vamo_exit();
	model::run_due_work();
	EXPECT_EQ(listener.replies().size(), 0u);
	EXPECT_EQ(model::genl_mcast_group("kel_vamo", KEL_GENL_MCGRP_EVENTS), 0u);
	ASSERT_EQ(kel_vamo_init(), 0);
	// The group is back, and the old member is not in it.
	ASSERT_EQ(add_tunnel(20, KEL_ENCAP_VLAN, 0), 0);
	EXPECT_EQ(heard(listener), (std::vector<std::string>{}));
}

} // namespace
