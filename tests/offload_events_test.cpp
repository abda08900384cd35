// SPDX-License-Identifier: GPL-2.0
// Offload state on the live event stream, on the engine simulator: a
// tunnel's state announced once per change, a client's hardware state as the
// worker sets it (under the client events' limit), `kelctl monitor`'s lines
// for both, and the status text's count of clients by hardware state.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "fake_ppe.h"
#include "kelctl.h"
#include "netlink.h"
#include "offload_fixture.h"
#include "transport_model.h"

namespace {

using nl::attr;

std::string client(unsigned int n)
{
	char b[18];
	std::snprintf(b, sizeof(b), "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
	return b;
}

// An offload event as a line, read from its attributes; other events by
// type only. What is absent is absent from the line.
std::string text(const nl::reply &r)
{
	EXPECT_EQ(r.genl.cmd, KEL_CMD_EVENT);
	auto num = [&](const char *what, std::uint16_t t, auto v) {
		return r.find(t) ? std::string(" ") + what + " " + std::to_string(r.get<decltype(v)>(t)) : std::string();
	};
	switch (r.get<u8>(KEL_ATTR_EVENT)) {
	case KEL_EVENT_TUNNEL_HW:
		return "offload" + num("vlan", KEL_ATTR_VLAN_ID, u16()) + num("state", KEL_ATTR_PPE_STATE, u8()) +
		       num("reason", KEL_ATTR_PPE_REASON, u8()) + num("vp", KEL_ATTR_PPE_VP, s32());
	case KEL_EVENT_MAC_HW: {
		const attr *m = r.find(KEL_ATTR_MAC_ADDR);
		std::string mac = "?";
		if (m && m->payload.size() == 6) {
			char b[18];
			std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m->payload[0], m->payload[1],
				      m->payload[2], m->payload[3], m->payload[4], m->payload[5]);
			mac = b;
		}
		return "hw " + mac + num("vlan", KEL_ATTR_VLAN_ID, u16()) + " " +
		       (r.find(KEL_ATTR_WLAN_IFNAME) ? r.get_str(KEL_ATTR_WLAN_IFNAME) : "-") +
		       num("state", KEL_ATTR_MAC_HW_STATE, u8());
	}
	case KEL_EVENT_MAC_LEARNED: return "learned";
	case KEL_EVENT_MAC_MOVED: return "moved";
	case KEL_EVENT_TUNNEL_ADDED: return "tunnel-added";
	case KEL_EVENT_TUNNEL_REPLACED: return "tunnel-replaced";
	case KEL_EVENT_TUNNEL_DELETED: return "tunnel-deleted";
	case KEL_EVENT_IFACE_HOOKED: return "hooked";
	case KEL_EVENT_IFACE_UNHOOKED: return "unhooked";
	case KEL_EVENT_LOST: return "lost " + std::to_string(r.get<u64>(KEL_ATTR_EVENTS_LOST));
	default: return "other " + std::to_string(r.get<u8>(KEL_ATTR_EVENT));
	}
}

std::string offload_line(unsigned int state, unsigned int reason, s32 vp = -1)
{
	return "offload vlan 10 state " + std::to_string(state) + " reason " + std::to_string(reason) +
	       (vp >= 0 ? " vp " + std::to_string(vp) : "");
}

// VLAN 10 with a listener on the events, before its tunnel exists; wlan0
// and wlan1 have VPs in the VLAN's VSI once it is built, wlan2 has none.
class offload_events : public offload {
public:
	net_device *wlan0 = nullptr, *wlan1 = nullptr, *wlan2 = nullptr;
	nl::client listener{false};

	void SetUp() override
	{
		offload::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_NO_FATAL_FAILURE(set_uplink());
		const unsigned int group = model::genl_mcast_group("kel_vamo", KEL_GENL_MCGRP_EVENTS);
		ASSERT_NE(group, 0u);
		ASSERT_EQ(listener.socket().set_option(NETLINK_ADD_MEMBERSHIP, int(group)), 0);
		wlan0 = model::netdev_create("wlan0-v10");
		wlan1 = model::netdev_create("wlan1-v10");
		wlan2 = model::netdev_create("wlan2-v10");
		hw().set_port(wlan0, VP0);
		hw().set_port(wlan1, VP1);
		heard();
	}
	void TearDown() override
	{
		if (!HasFatalFailure()) {
			kel_mac_flush();
			model::run_due_work();
		}
		for (net_device *d : { wlan0, wlan1, wlan2 })
			if (d)
				model::netdev_destroy(d);
		offload::TearDown();
	}
	// The tunnel in hardware; its clients' interfaces join its VSI as their
	// first clients go in.
	void build()
	{
		ASSERT_EQ(add(), 0);
		model::run_due_work();
		ASSERT_EQ(state(), KEL_PPE_ACTIVE);
		heard();
	}
	// The events sent so far, as lines.
	std::vector<std::string> heard()
	{
		model::run_due_work();
		std::vector<std::string> out;
		for (const nl::reply &r : listener.replies())
			out.push_back(text(r));
		return out;
	}
	static void learn(unsigned int n, net_device *d)
	{
		const u8 mac[6] = { 0x02, 0, 0, 0, u8(n >> 8), u8(n) };
		model::softirq_scope s;
		kel_mac_learn(mac, d, VLAN, false);
	}
	static std::vector<std::string> status_lines()
	{
		std::vector<std::string> lines;
		std::istringstream in(model::proc_read("kel_vamo").value_or(""));
		for (std::string l; std::getline(in, l);)
			lines.push_back(l);
		return lines;
	}
	// The lines after the hardware clients' header.
	static std::vector<std::string> hw_clients()
	{
		std::vector<std::string> l = status_lines();
		for (std::size_t i = 0; i + 1 < l.size(); i++)
			if (l[i] == "Hardware clients:")
				return { l.begin() + i + 2, l.end() };
		ADD_FAILURE() << "no hardware clients section";
		return {};
	}
};

// Each step a listener could follow on the tunnel: what it does, and the
// offload events it announces. A worker run that changes nothing, and a
// bring-up retried while its cause stays, announce nothing.
TEST_F(offload_events, a_tunnel_announces_each_change_of_its_offload_state_once)
{
	s32 first_vp = -1;
	struct step {
		const char *what;
		std::function<void()> act;
		std::vector<std::string> events;
	};
	const std::vector<step> steps = {
		{ "added without a route: pending, then waiting for one",
		  [&] {
			  model::route_del(ipv4(192, 0, 2, 0), 24);
			  ASSERT_EQ(add(), 0);
		  },
		  { "tunnel-added", offload_line(KEL_PPE_PENDING, KEL_PPE_REASON_NONE),
		    offload_line(KEL_PPE_WAIT, KEL_PPE_REASON_NO_ROUTE) } },
		{ "retried twice while the route is missing", [&] { model::advance(secs(6)); }, {} },
		{ "the route comes back: active with its VP",
		  [&] {
			  model::route_add({ .dst = ipv4(192, 0, 2, 0), .prefix_len = 24, .dev = eth, .gateway = GW });
			  model::advance(secs(3));
			  first_vp = vp();
			  ASSERT_GT(first_vp, 63);
		  },
		  { "offload vlan 10 state 2 reason 0 vp *" } },
		{ "runs that change nothing", [&] { model::advance(secs(9)); }, {} },
		{ "the router's MAC changes: stale, rebuilt",
		  [&] {
			  resolve(GW, GW_MAC2);
			  model::advance(secs(30));
			  settle();
			  ASSERT_EQ(state(), KEL_PPE_ACTIVE);
		  },
		  { offload_line(KEL_PPE_STALE, KEL_PPE_REASON_NONE), offload_line(KEL_PPE_PENDING, KEL_PPE_REASON_NONE),
		    "offload vlan 10 state 2 reason 0 vp *" } },
		{ "offload switched off", [&] { ASSERT_EQ(model::param_write("ppe_offload", "0"), 0); settle(); },
		  { offload_line(KEL_PPE_PENDING, KEL_PPE_REASON_DISABLED) } },
		{ "and on", [&] { ASSERT_EQ(model::param_write("ppe_offload", "1"), 0); model::run_due_work(); },
		  { offload_line(KEL_PPE_PENDING, KEL_PPE_REASON_NONE), "offload vlan 10 state 2 reason 0 vp *" } },
		{ "an unchanged re-add", [&] { ASSERT_EQ(add(), 0); model::run_due_work(); }, {} },
		{ "replaced by a tunnel that cannot be offloaded",
		  [&] {
			  ASSERT_EQ(kel_tunnel_add(VLAN, KEL_ENCAP_VXLAN, REMOTE, 0, 0x1234, kel::cpu_to_be16(4790),
						   KEL_LS_NOT_GIVEN),
				    0);
			  settle();
		  },
		  { "tunnel-replaced", offload_line(KEL_PPE_OFF, KEL_PPE_REASON_ENCAP) } },
		{ "replaced by one that can", [&] { ASSERT_EQ(add(), 0); settle(); },
		  { "tunnel-replaced", offload_line(KEL_PPE_PENDING, KEL_PPE_REASON_NONE),
		    "offload vlan 10 state 2 reason 0 vp *" } },
		{ "deleted: the deletion says it", [&] { ASSERT_EQ(kel_tunnel_del(VLAN), 0); settle(); },
		  { "tunnel-deleted" } },
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.what);
		s.act();
		std::vector<std::string> got = heard();
		// An active tunnel's VP is whatever the engine gave: present and real.
		for (std::string &g : got) {
			const std::size_t at = g.find(" vp ");
			if (g.find("state 2 ") != std::string::npos && at != std::string::npos &&
			    std::stoi(g.substr(at + 4)) > 63)
				g = g.substr(0, at) + " vp *";
		}
		EXPECT_EQ(got, s.events);
	}
	EXPECT_EQ(kel_event_lost_count(), 0u);
}

// A client the worker puts into hardware is announced active with its
// interface; one it cannot is announced with why. The same state again says
// nothing; a rebuilt instance's verdict on each client is news.
TEST_F(offload_events, a_client_announces_its_hardware_state_when_it_changes)
{
	ASSERT_NO_FATAL_FAILURE(build());
	const std::string active = " state " + std::to_string(KEL_MAC_HW_ACTIVE);
	struct step {
		const char *what;
		std::function<void()> act;
		std::vector<std::string> events;
		std::size_t unordered_from = ~std::size_t(0); // the table's walk order from here
	};
	const std::vector<step> steps = {
		{ "learned into hardware", [&] { learn(1, wlan0); },
		  { "learned", "hw " + client(1) + " vlan 10 wlan0-v10" + active } },
		{ "seen again", [&] { learn(1, wlan0); }, {} },
		{ "the VLAN resynchronised: re-offered, still active",
		  [&] {
			  kel_ppe_mark_resync(VLAN);
			  kel_ppe_kick();
		  },
		  {} },
		{ "no VP behind its interface", [&] { learn(2, wlan2); },
		  { "learned", "hw " + client(2) + " vlan 10 wlan2-v10 state " + std::to_string(KEL_MAC_HW_NO_PORT) } },
		{ "refused again 60 s later: no news", [&] { model::advance(secs(61)); }, {} },
		{ "roams", [&] { learn(1, wlan1); }, { "moved", "hw " + client(1) + " vlan 10 wlan1-v10" + active } },
		{ "the router's MAC changes: the rebuilt instance takes the client again",
		  [&] {
			  resolve(GW, GW_MAC2);
			  model::advance(secs(30));
			  settle();
			  ASSERT_EQ(state(), KEL_PPE_ACTIVE);
		  },
		  { offload_line(KEL_PPE_STALE, KEL_PPE_REASON_NONE), offload_line(KEL_PPE_PENDING, KEL_PPE_REASON_NONE),
		    "offload vlan 10 state 2 reason 0 vp *", "hw " + client(1) + " vlan 10 wlan1-v10" + active,
		    "hw " + client(2) + " vlan 10 wlan2-v10 state " + std::to_string(KEL_MAC_HW_NO_PORT) },
		  3 },
	};
	for (const step &s : steps) {
		SCOPED_TRACE(s.what);
		s.act();
		std::vector<std::string> got = heard();
		for (std::string &g : got) {
			const std::size_t at = g.find(" vp ");
			if (at != std::string::npos && g.rfind("offload", 0) == 0)
				g = g.substr(0, at) + " vp *";
		}
		std::vector<std::string> want = s.events;
		if (s.unordered_from < got.size() && s.unordered_from < want.size()) {
			std::sort(got.begin() + long(s.unordered_from), got.end());
			std::sort(want.begin() + long(s.unordered_from), want.end());
		}
		EXPECT_EQ(got, want);
	}
}

// Client hardware events share the client events' 200 a second: a burst of
// learning uses them up, and what the worker then announces in that second
// is counted and told as lost; the next second's are heard.
TEST_F(offload_events, client_hardware_events_fall_under_the_client_limit)
{
	ASSERT_NO_FATAL_FAILURE(build());
	const u64 lost_before = kel_event_lost_count();
	for (unsigned int i = 0; i < 200; i++)
		learn(100 + i, wlan0); // 200 learned, the second's limit
	std::vector<std::string> got = heard();
	ASSERT_EQ(got.size(), 200u);
	EXPECT_EQ(got.back(), "learned");
	EXPECT_EQ(kel_event_lost_count() - lost_before, 200u) << "every hardware event of the second dropped";
	model::advance(secs(1));
	got = heard();
	EXPECT_EQ(got, std::vector<std::string>{ "lost 200" });

	// A second later the limit has room again.
	learn(1, wlan1);
	got = heard();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[1], "hw " + client(1) + " vlan 10 wlan1-v10 state " + std::to_string(KEL_MAC_HW_ACTIVE));
	// The state is kept whatever the stream lost.
	kel::rcu_read_guard rcu;
	const u8 mac[6] = { 0x02, 0, 0, 0, 0, 100 };
	ASSERT_NE(kel_mac_lookup(mac, nullptr), nullptr);
}

// `kelctl monitor` prints both kinds as lines and as JSON.
TEST_F(offload_events, kelctl_monitor_prints_offload_and_client_hardware_events)
{
	s32 built_vp = -1;
	const std::vector<std::function<void()>> steps = {
		[&] {
			fake_ppe::fail("ppe_drv_br_fdb_owner_get_v1", 1); // a one-off refusal: waits, retried
			ASSERT_EQ(add(), 0);
		},
		[&] {
			model::advance(secs(3));
			built_vp = vp();
		},
		[&] { learn(1, wlan0); },
		[&] { learn(2, wlan2); },
		[&] { resolve(GW, GW_MAC2); model::advance(secs(30)); },
	};
	auto watch = [&](std::vector<std::string> args) {
		std::size_t next = 0;
		auto idle = [&] {
			if (next == steps.size())
				return false;
			steps[next++]();
			model::run_due_work();
			return true;
		};
		std::ostringstream out, err;
		args.push_back("monitor");
		EXPECT_EQ(kelctl::run(args, kelctl::model_transport(false, nullptr, idle, 0), out, err), 0) << err.str();
		EXPECT_EQ(err.str(), "");
		// Back to no tunnel and no clients for the next run.
		kel_mac_flush();
		kel_tunnel_del(VLAN);
		resolve(GW, GW_MAC);
		settle();
		heard();
		return out.str();
	};
	const std::string text = watch({});
	ASSERT_GT(built_vp, 63);
	EXPECT_EQ(text, "tunnel added vlan 10 type vxlan remote 192.0.2.1 key 4660 port 4789\n"
			"offload vlan 10 pending\n"
			"offload vlan 10 wait reason hw\n"
			"offload vlan 10 active vp " + std::to_string(built_vp) + "\n"
			"learned 02:00:00:00:00:01 dev wlan0-v10 vlan 10\n"
			"hw-state 02:00:00:00:00:01 dev wlan0-v10 vlan 10 active\n"
			"learned 02:00:00:00:00:02 dev wlan2-v10 vlan 10\n"
			"hw-state 02:00:00:00:00:02 dev wlan2-v10 vlan 10 no-port\n"
			"offload vlan 10 stale\n");

	std::istringstream lines(watch({ "-j" }));
	std::vector<nlohmann::json> ev;
	for (std::string l; std::getline(lines, l);)
		ev.push_back(nlohmann::json::parse(l));
	ASSERT_EQ(ev.size(), 9u);
	using nlohmann::json;
	EXPECT_EQ(ev[1], (json{ { "event", "offload" }, { "vlan", 10 }, { "state", "pending" }, { "reason", "none" },
				{ "vp", nullptr } }));
	EXPECT_EQ(ev[2]["reason"], "hw");
	EXPECT_EQ(ev[3], (json{ { "event", "offload" }, { "vlan", 10 }, { "state", "active" }, { "reason", "none" },
				{ "vp", built_vp } }));
	EXPECT_EQ(ev[7], (json{ { "event", "hw-state" }, { "mac", "02:00:00:00:00:02" }, { "vlan", 10 },
				{ "dev", "wlan2-v10" }, { "port", false }, { "state", "no-port" } }));
	EXPECT_EQ(ev[8]["state"], "stale");
	EXPECT_EQ(ev[8]["vp"], nullptr) << "no VP once out of hardware";
}

// The status text counts each hardware VLAN's clients by state, as the
// dump shows them; a VLAN back in software has no line.
TEST_F(offload_events, the_status_text_counts_clients_by_hardware_state)
{
	ASSERT_NO_FATAL_FAILURE(build());
	EXPECT_EQ(hw_clients(), (std::vector<std::string>{ "  10    0         0         0         0         0         0         0" }));
	learn(1, wlan0);
	learn(2, wlan1);
	learn(3, wlan2);
	EXPECT_EQ(hw_clients(), (std::vector<std::string>{ "  10    3         0         0         0         0         0         0" }))
		<< "learned, not yet handled by the worker";
	model::run_due_work();
	EXPECT_EQ(hw_clients(), (std::vector<std::string>{ "  10    0         2         1         0         0         0         0" }));
	std::ostringstream out, err;
	ASSERT_EQ(kelctl::run({ "macs" }, kelctl::model_transport(false, nullptr), out, err), 0);
	EXPECT_NE(out.str().find("wlan2-v10  10    0s   no-port"), std::string::npos) << out.str();

	// Out of hardware: no line, though the clients keep their last state.
	resolve(GW, GW_MAC2);
	model::advance(secs(30));
	ASSERT_EQ(state(), KEL_PPE_STALE);
	EXPECT_EQ(hw_clients(), std::vector<std::string>{});
	settle();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(hw_clients(), (std::vector<std::string>{ "  10    0         2         1         0         0         0         0" }));
}

} // namespace
