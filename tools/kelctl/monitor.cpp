// SPDX-License-Identifier: GPL-2.0
// kelctl monitor: joins the family's "events" group and prints each event as
// it comes, as ip monitor and bridge monitor fdb do: a line of text, or one
// JSON object a line with -j. Each line is flushed at once, so that a
// pipe or a file sees it while the monitor runs.
#include "monitor.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "kel_vamo_uapi.h"
#include "wire.h"

namespace kelctl {

namespace {

using nlohmann::json;
using wire::message;

// Anything but exactly six bytes gives "?", so the indexing below stays inside the attribute and
// the event still prints.
std::string mac_of(const message &m)
{
	auto b = m.binary(KEL_ATTR_MAC_ADDR);
	if (!b || b->size() != 6)
		return "?";
	// Six pairs of digits, five colons and the NUL make 18.
	char buf[18];
	const bytes &x = *b;
	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", x[0], x[1], x[2], x[3], x[4], x[5]);
	return buf;
}

// The attribute holds the address as a host-order number while inet_ntop reads network order,
// hence htonl: 0x0a000001 prints as 10.0.0.1.
std::string ipv4_of(std::uint32_t host_order)
{
	in_addr a{htonl(host_order)};
	char buf[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, &a, buf, sizeof(buf));
}

// Indexed by the KEL_ATTR_EVENT value, so the order must follow the event enum. event_text
// compares against these same strings, so a renamed entry must be renamed there too.
const char *const event_names[] = {
	"none",          "learned",       "moved",           "flapping",       "aged",     "deleted",
	"tunnel-added",  "tunnel-replaced", "tunnel-deleted", "hooked",        "unhooked", "uplink",
	"lost",          "offload",       "hw-state",
};
// An event added to the enum without a name here stops the build.
static_assert(std::size(event_names) == __KEL_EVENT_MAX);

// One event as JSON; absent attributes are null, as in the other commands.
json event_json(const message &m)
{
	auto opt = [](const auto &v) { return v ? json(*v) : json(nullptr); };
	// A missing event type counts as 0 and is named "none"; a number past the table is named
	// "unknown". Neither is dropped.
	const std::uint8_t type = m.u8(KEL_ATTR_EVENT).value_or(0);
	json j = {{"event", type < std::size(event_names) ? event_names[type] : "unknown"}};
	// Sets "dev" and the boolean "port" together: the port attribute wins, and without it the name
	// comes from the WLAN attribute, or is null when that is absent too.
	auto iface = [&] {
		if (auto p = m.str(KEL_ATTR_PORT_IFNAME)) {
			j["dev"] = *p;
			j["port"] = true;
		} else {
			j["dev"] = opt(m.str(KEL_ATTR_WLAN_IFNAME));
			j["port"] = false;
		}
	};
	switch (type) {
	case KEL_EVENT_MAC_LEARNED:
	case KEL_EVENT_MAC_AGED:
	case KEL_EVENT_MAC_DELETED:
	case KEL_EVENT_MAC_MOVED:
	case KEL_EVENT_MAC_FLAP:
		j["mac"] = mac_of(m);
		j["vlan"] = opt(m.u16(KEL_ATTR_VLAN_ID));
		iface();
		// Only these two events get the "from" keys, and event_text tests for their presence.
		// Inside them a missing attribute is still null.
		if (type == KEL_EVENT_MAC_MOVED || type == KEL_EVENT_MAC_FLAP) {
			j["from"] = opt(m.str(KEL_ATTR_OLD_IFNAME));
			j["from_vlan"] = opt(m.u16(KEL_ATTR_OLD_VLAN_ID));
		}
		if (type == KEL_EVENT_MAC_FLAP)
			j["moves"] = opt(m.u64(KEL_ATTR_MAC_FLAPS));
		break;
	case KEL_EVENT_TUNNEL_ADDED:
	case KEL_EVENT_TUNNEL_REPLACED: {
		// The optional is tested before ipv4_of sees it, so an absent address becomes null and not
		// 0.0.0.0.
		auto addr = [&](std::uint16_t t) { return m.u32(t) ? json(ipv4_of(*m.u32(t))) : json(nullptr); };
		auto encap = m.u8(KEL_ATTR_ENCAP_TYPE);
		j["vlan"] = opt(m.u16(KEL_ATTR_VLAN_ID));
		j["type"] = encap ? json(encap_name(*encap)) : json(nullptr);
		j["remote"] = addr(KEL_ATTR_REMOTE_IP);
		j["local"] = addr(KEL_ATTR_LOCAL_IP);
		j["key"] = opt(m.u32(KEL_ATTR_TUNNEL_KEY));
		// Here "port" is a number or null, not the boolean that iface() sets, so code reading it
		// must first know which event it has.
		j["port"] = opt(m.u16(KEL_ATTR_DST_PORT));
		break;
	}
	case KEL_EVENT_TUNNEL_DELETED:
		j["vlan"] = opt(m.u16(KEL_ATTR_VLAN_ID));
		break;
	case KEL_EVENT_IFACE_HOOKED:
	case KEL_EVENT_IFACE_UNHOOKED:
		iface();
		j["vlan"] = opt(m.u16(KEL_ATTR_VLAN_ID));
		break;
	case KEL_EVENT_UPLINK: {
		auto dev = m.str(KEL_ATTR_ETH_IFNAME);
		// The name "(none)" and an absent attribute both become null, which event_text prints as
		// "uplink none".
		j["dev"] = dev && *dev != "(none)" ? json(*dev) : json(nullptr);
		break;
	}
	case KEL_EVENT_LOST:
		j["count"] = opt(m.u64(KEL_ATTR_EVENTS_LOST));
		break;
	case KEL_EVENT_TUNNEL_HW: {
		auto state = m.u8(KEL_ATTR_PPE_STATE);
		auto reason = m.u8(KEL_ATTR_PPE_REASON);
		j["vlan"] = opt(m.u16(KEL_ATTR_VLAN_ID));
		j["state"] = state ? json(offload_state_name(*state)) : json(nullptr);
		j["reason"] = reason ? json(offload_reason_name(*reason)) : json(nullptr);
		j["vp"] = opt(m.s32(KEL_ATTR_PPE_VP));
		break;
	}
	case KEL_EVENT_MAC_HW: {
		auto state = m.u8(KEL_ATTR_MAC_HW_STATE);
		j["mac"] = mac_of(m);
		j["vlan"] = opt(m.u16(KEL_ATTR_VLAN_ID));
		iface();
		j["state"] = state ? json(hw_state_name(*state)) : json(nullptr);
		break;
	}
	// A type without a case keeps just its "event" key.
	default:
		break;
	}
	return j;
}

// Strings are taken out with get because dump would put quotes around them; numbers go through
// dump, so VLAN 10 gives 10.
std::string text_of(const json &v)
{
	if (v.is_null())
		return "?";
	return v.is_string() ? v.get<std::string>() : v.dump();
}

// The same event as a line of text.
std::string event_text(const json &j)
{
	// The object is const, so operator[] may only name keys that event_json has set for this
	// event; those that may be missing go through contains or value.
	const std::string e = j["event"];
	// Only for events filled by iface(): value() reads "port" as a boolean and would throw on a
	// tunnel's port number.
	auto dev = [&] { return (j.value("port", false) ? "port " : "dev ") + text_of(j["dev"]); };
	if (e == "learned" || e == "aged" || e == "deleted" || e == "moved" || e == "flapping") {
		std::string s = e + " " + text_of(j["mac"]) + " " + dev() + " vlan " + text_of(j["vlan"]);
		if (j.contains("from")) {
			s += " from " + text_of(j["from"]);
			// The old VLAN is printed only when it differs. A client going from wlan0 in VLAN 20
			// to wlan1 in VLAN 10 ends in "dev wlan1 vlan 10 from wlan0 vlan 20"; with both in
			// VLAN 10 it ends in "from wlan0".
			if (j["from_vlan"] != j["vlan"])
				s += " vlan " + text_of(j["from_vlan"]);
		}
		if (j.contains("moves"))
			s += " moves " + text_of(j["moves"]);
		return s;
	}
	if (e == "tunnel-added" || e == "tunnel-replaced") {
		// Seven characters are "tunnel-", so "tunnel-added" leaves "added".
		std::string s = "tunnel " + e.substr(7) + " vlan " + text_of(j["vlan"]) + " type " + text_of(j["type"]);
		// Text leaves out what is absent, where the JSON line shows null.
		for (const char *k : {"remote", "local", "key", "port"})
			if (!j[k].is_null())
				s += std::string(" ") + k + " " + text_of(j[k]);
		return s;
	}
	if (e == "tunnel-deleted")
		return "tunnel deleted vlan " + text_of(j["vlan"]);
	if (e == "hooked" || e == "unhooked")
		return e + " " + (j.value("port", false) ? "port " : "") + text_of(j["dev"]) + " vlan " + text_of(j["vlan"]);
	if (e == "uplink")
		return "uplink " + (j["dev"].is_null() ? std::string("none") : text_of(j["dev"]));
	if (e == "lost")
		return "lost " + text_of(j["count"]) + " events (rate limit)";
	if (e == "offload") {
		// The reason only when there is one, the VP only while active.
		std::string s = "offload vlan " + text_of(j["vlan"]) + " " + text_of(j["state"]);
		if (!j["reason"].is_null() && j["reason"] != "none")
			s += " reason " + text_of(j["reason"]);
		if (!j["vp"].is_null())
			s += " vp " + text_of(j["vp"]);
		return s;
	}
	if (e == "hw-state")
		return "hw-state " + text_of(j["mac"]) + " " + dev() + " vlan " + text_of(j["vlan"]) + " " +
		       text_of(j["state"]);
	// Events without a text form of their own, "none" and "unknown" among them, print just their
	// name.
	return e;
}

} // namespace

// Resolves the family, finds its group, joins it and then reads until a receive or a parse ends
// the loop. The join comes last because session::exchange takes a message with a foreign sequence
// number for a broken conversation, and an event arriving during resolve could be one.
int monitor(const transport_factory &open, bool as_json, std::ostream &out, std::ostream &err)
{
	int e = 0;
	std::unique_ptr<transport> t = open(&e);
	if (!t) {
		err << "kelctl: cannot open a generic netlink socket: " << std::strerror(-e) << "\n";
		return EXIT_COMM;
	}
	wire::session s(*t);
	wire::result r = s.resolve(KEL_GENL_NAME);
	if (r.what == wire::result::kernel && r.err == -ENOENT) {
		err << "kelctl: kel_vamo is not loaded (no generic netlink family \"" KEL_GENL_NAME "\")\n";
		return EXIT_NOT_LOADED;
	}
	if (r.what != wire::result::ok) {
		// Failures of the conversation carry a detail text; a refusal by the kernel has none, so
		// its errno is spelled out instead.
		err << "kelctl: monitor: " << (r.detail.empty() ? std::strerror(-r.err) : r.detail) << "\n";
		return EXIT_COMM;
	}
	std::optional<std::uint32_t> group = s.group(KEL_GENL_MCGRP_EVENTS);
	if (!group) {
		err << "kelctl: monitor: the loaded kel_vamo announces no events (no group \"" KEL_GENL_MCGRP_EVENTS
		       "\")\n";
		return EXIT_COMM;
	}
	if (int j = t->join_group(*group)) {
		err << "kelctl: monitor: cannot join the events: " << std::strerror(-j) << "\n";
		return EXIT_COMM;
	}
	for (bytes buf;;) {
		int n = t->recv(buf);
		// A signal that interrupts the wait does not end the monitor.
		if (n == -EINTR)
			continue;
		if (n == -ENOBUFS) {
			// The socket's queue overflowed: events were lost here.
			if (as_json)
				out << json{{"event", "overrun"}}.dump() << std::endl;
			else
				out << "overrun: events lost, the receive queue was full" << std::endl;
			continue;
		}
		if (n == -EAGAIN)
			return EXIT_DONE; // a transport that does not wait has no more
		if (n < 0) {
			err << "kelctl: monitor: " << std::strerror(-n) << "\n";
			return EXIT_COMM;
		}
		// A new vector for each datagram, because parse appends and old events would print again.
		std::vector<message> msgs;
		if (!wire::parse(buf, msgs)) {
			err << "kelctl: monitor: a malformed message\n";
			return EXIT_COMM;
		}
		for (const message &m : msgs) {
			// Other messages on the socket are skipped here, not treated as an error as they are
			// in session::exchange.
			if (m.type != s.family() || m.cmd != KEL_CMD_EVENT)
				continue;
			const json j = event_json(m);
			out << (as_json ? j.dump() : event_text(j)) << std::endl;
		}
	}
}

} // namespace kelctl
