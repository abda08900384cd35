// SPDX-License-Identifier: GPL-2.0
// kelctl: commands, their arguments, and what they print. Every argument is
// checked before anything is sent; a kernel error is shown with the reason
// the module gave (as ip shows it: "Error: ...") and by name, or by name
// with a hint when no reason came; replies become one JSON value per
// command, printed as such (-j) or as text made from it.
#include "kelctl.h"
#include "monitor.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kel_vamo_uapi.h"

namespace kelctl {

namespace {

using nlohmann::json;
using wire::message;

// ---- Names -----------------------------------------------------------------------

template <std::size_t N> std::string name_of(const char *const (&names)[N], std::uint64_t v)
{
	// The value is the index, so the order of a name table is part of its meaning. A value past
	// the end, such as one a newer module sends, gives "unknown" and never reads outside the
	// array; encap 6 does so here, as encap_names ends at 5.
	return v < N ? names[v] : "unknown";
}

// Used in both directions: name_of() turns a received type into its word, and encap_type() sends
// the index of the word the user typed. Moving an entry would therefore change what add-tunnel
// configures as well as what listings show.
const char *const encap_names[] = {"none", "vlan", "vxlan", "gre-udp", "softgre", "geneve"};
const char *const offload_state_names[] = {"off", "pending", "active", "stale", "wait"};
const char *const reason_names[] = {"none",   "no-stack", "disabled", "encap", "no-bridge",      "no-route",
				    "no-neigh", "no-port", "hw",      "foreign-bridge", "cleanup"};
const char *const hw_state_names[] = {"none", "active", "no-port", "bridged", "isolated", "full", "failed"};
// Indexed in both directions like encap_names: cmd_add_tunnel() sends the position of the word, so
// default is 0, off is 1 and on is 2.
const char *const local_switch_names[] = {"default", "off", "on"};
const char *const drop_names[] = {"no-uplink", "too-short", "bad-header", "nomem",      "no-route",
				  "no-neigh",  "no-client", "unsupported", "too-big"};
// Stops the build when the module's count of drop reasons and this list differ. It checks the
// length only; the order must still follow the module's, since drops_json() pairs names and
// counters by position.
static_assert(std::size(drop_names) == __KEL_DROP_MAX);

struct errno_name {
	int err;
	const char *name;
};
const errno_name errno_names[] = {
	{EPERM, "EPERM"},   {ENOENT, "ENOENT"},   {EIO, "EIO"},       {EAGAIN, "EAGAIN"},
	{ENOMEM, "ENOMEM"}, {EACCES, "EACCES"},   {EBUSY, "EBUSY"},   {EEXIST, "EEXIST"},
	{ENODEV, "ENODEV"}, {EINVAL, "EINVAL"},   {ENOSPC, "ENOSPC"}, {ERANGE, "ERANGE"},
	{EMSGSIZE, "EMSGSIZE"}, {EOPNOTSUPP, "EOPNOTSUPP"}, {EPROTONOSUPPORT, "EPROTONOSUPPORT"},
	{ENOBUFS, "ENOBUFS"}, {ECONNREFUSED, "ECONNREFUSED"}, {ESHUTDOWN, "ESHUTDOWN"},
	{ETIMEDOUT, "ETIMEDOUT"}, {EINTR, "EINTR"},
};

// Takes the positive errno; callers negate the kernel's value first. A number without an entry
// still shows in a usable form, for example "errno 200".
std::string errno_name_of(int err)
{
	for (const errno_name &e : errno_names)
		if (e.err == err)
			return e.name;
	return "errno " + std::to_string(err);
}

// ---- Arguments -------------------------------------------------------------------

struct usage_error {
	// Says what is wrong with the argument and nothing more. run_one() catches the exception, puts
	// the command's name in front and prints the command's usage after it.
	std::string what;
};

// The caller names the argument in `what` for the error text and gives inclusive bounds. On
// success the value fits whatever type the bounds were chosen for, which is why the callers can
// narrow it with a plain cast.
std::uint64_t number(const std::string &what, const std::string &text, std::uint64_t min, std::uint64_t max)
{
	// strtoull alone would accept leading blanks, a sign ("-1" wraps to a huge value) and trailing
	// text, so nothing but decimal digits may reach it. Twenty digits are as many as the largest
	// 64-bit value has.
	bool digits = !text.empty() && text.size() <= 20 &&
		      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
	// strtoull reports overflow only through errno and leaves it untouched on success, so an old
	// error would otherwise make a good number fail. Twenty nines pass the digit check and are
	// caught here as ERANGE.
	errno = 0;
	// Base 10 is fixed, so a leading zero does not mean octal: "010" is 10.
	unsigned long long v = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
	if (!digits || errno || v < min || v > max)
		throw usage_error{what + " must be a number from " + std::to_string(min) + " to " +
				  std::to_string(max) + ", not '" + text + "'"};
	return v;
}

// Used where a command needs a VLAN. 4095 is refused here, before a socket is opened, and the
// bound keeps the cast to 16 bits exact.
std::uint16_t vlan_id(const std::string &text)
{
	return static_cast<std::uint16_t>(number("VLAN", text, 0, 4094));
}

// Host order, as the family carries addresses.
std::uint32_t ipv4(const std::string &what, const std::string &text)
{
	in_addr a;
	if (inet_pton(AF_INET, text.c_str(), &a) != 1)
		throw usage_error{what + " must be an IPv4 address, not '" + text + "'"};
	return ntohl(a.s_addr);
}

// The inverse of ipv4(): it takes host order and swaps back to the network order that inet_ntop
// expects. INET_ADDRSTRLEN includes the terminating zero, so the buffer holds the longest IPv4
// text.
std::string ipv4_text(std::uint32_t host_order)
{
	in_addr a{htonl(host_order)};
	char buf[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, &a, buf, sizeof(buf));
}

// dev_valid_name: 1 to 15 characters, not "." or "..", no '/', ':' or space.
std::string ifname(const std::string &text)
{
	// Checking here gives a clear message before anything is sent. Fifteen characters is the limit
	// because the kernel's 16-byte name field includes the terminating zero.
	bool ok = !text.empty() && text.size() <= 15 && text != "." && text != ".." &&
		  text.find_first_of("/: \t\n\v\f\r") == std::string::npos;
	if (!ok)
		throw usage_error{"'" + text + "' is not an interface name (1 to 15 characters, no '/', ':' or space)"};
	return text;
}

// Accepts two hex digits per byte in either case, with ':' between them, and returns the six bytes
// in the order written.
std::array<std::uint8_t, 6> mac_address(const std::string &text)
{
	std::array<std::uint8_t, 6> mac{};
	unsigned int b[6];
	char tail;
	// The three tests need each other. The length rules out one-digit groups, which %2x would
	// accept. The count must be exactly 6, as a seventh conversion means text after the last pair.
	// The character set rules out blanks and signs, which %x would take as part of a number.
	if (text.size() != 17 ||
	    std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) !=
		    6 ||
	    text.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos)
		throw usage_error{"'" + text + "' is not a MAC address (six hex pairs with ':')"};
	for (int i = 0; i < 6; i++)
		mac[i] = static_cast<std::uint8_t>(b[i]);
	return mac;
}

// Reads six bytes without looking at the size, so the caller must check it first, as mac_json()
// does. The buffer is 17 characters and the terminating zero.
std::string mac_text(const bytes &m)
{
	char buf[18];
	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return buf;
}

// iproute2-style "keyword value" pairs, each keyword at most once.
class keywords {
public:
	keywords(const std::vector<std::string> &args, std::vector<std::string> allowed)
	{
		// Steps over pairs, so even positions must be keywords and odd ones are taken as values
		// unchecked. In "vlan dev" the word dev is the value of vlan, and it is number() that
		// refuses it later.
		for (std::size_t i = 0; i < args.size(); i += 2) {
			const std::string &k = args[i];
			// Tested before the missing value, so a lone misspelt word is reported as unknown and
			// not as lacking a value.
			if (std::find(allowed.begin(), allowed.end(), k) == allowed.end())
				throw usage_error{"unknown argument '" + k + "'"};
			if (i + 1 == args.size())
				throw usage_error{k + " needs a value"};
			// emplace does not overwrite an existing key; its false result is what reveals the
			// second use. Without the test the later value would be dropped silently.
			if (!values_.emplace(k, args[i + 1]).second)
				throw usage_error{k + " given twice"};
		}
	}
	// Null means the keyword was not given, which the commands keep apart from a given value of 0.
	// The pointer leads into values_ and is good only while this object lives.
	const std::string *get(const std::string &k) const
	{
		auto it = values_.find(k);
		return it == values_.end() ? nullptr : &it->second;
	}
	// For keywords a command cannot do without. Like get(), it hands out a reference into this
	// object, so bind it only while the object exists.
	const std::string &need(const std::string &k) const
	{
		if (const std::string *v = get(k))
			return *v;
		throw usage_error{"missing " + k};
	}

private:
	std::map<std::string, std::string> values_;
};

// ---- A command's run -------------------------------------------------------------

struct context {
	// Keeps references to the factory and both streams, so they must outlive the context.
	// run_one() builds one per command on its stack.
	context(const transport_factory &o, std::ostream &so, std::ostream &se) : open(o), out(so), err(se) {}

	const transport_factory &open;
	std::ostream &out;
	std::ostream &err;
	bool as_json = false;
	bool pretty = false;
	bool stats = false; // -s: the counters of each tunnel and interface
	std::string command;
	// A command fills this before its call(), with texts that name the VLAN or interface at hand.
	// The keys are positive errno values, and an entry here overrides the general text in hint().
	std::map<int, std::string> hints; // errno -> this command's explanation
	std::unique_ptr<transport> t;
	std::unique_ptr<wire::session> s;

	// Opens the socket and finds the family; an exit code on failure.
	std::optional<int> connect()
	{
		// The factory reports failure by a null transport and a negative errno in e, hence the
		// sign change for strerror.
		int e = 0;
		t = open(&e);
		if (!t) {
			err << "kelctl: cannot open a generic netlink socket: " << std::strerror(-e) << "\n";
			return EXIT_COMM;
		}
		// Without the option the kernel gives no reasons; the errors
		// still come, so a refusal of the option is no failure.
		t->enable_ext_ack();
		s = std::make_unique<wire::session>(*t);
		wire::result r = s->resolve(KEL_GENL_NAME);
		// Generic netlink answers ENOENT when no family has the name, so at this point the error
		// means the module is absent. It has its own exit status so that scripts can tell it from
		// a refusal by a loaded module.
		if (r.what == wire::result::kernel && r.err == -ENOENT) {
			err << "kelctl: kel_vamo is not loaded (no generic netlink family \"" KEL_GENL_NAME "\")\n";
			return EXIT_NOT_LOADED;
		}
		// Anything else that stops the lookup, such as a broken exchange or another kernel error,
		// is reported like a failure of the command itself.
		if (r.what != wire::result::ok)
			return failed(r);
		return std::nullopt;
	}

	// Turns a result that is not ok into messages and an exit status: EXIT_COMM when the exchange
	// itself broke down, EXIT_REFUSED when the kernel answered with an error. It does not end the
	// process; the status travels back through the command to run().
	int failed(const wire::result &r)
	{
		if (r.what == wire::result::comm) {
			err << "kelctl: " << command << ": " << r.detail;
			// A breakdown need not come with an errno; with 0 the detail stands alone, since
			// strerror(0) would add "Success" to a failure.
			if (r.err)
				err << ": " << std::strerror(-r.err);
			err << "\n";
			return EXIT_COMM;
		}
		int e = -r.err;
		if (!r.message.empty()) {
			// The full stop is added only when the module's text lacks one. back() needs a text
			// that is not empty, which the test above ensures.
			err << "Error: " << r.message << (r.message.back() == '.' ? "" : ".") << "\n"
			    << "kelctl: " << command << ": " << errno_name_of(e) << "\n";
			return EXIT_REFUSED;
		}
		// Reached when the kernel sent only a number, so the explanation has to come from this
		// side.
		err << "kelctl: " << command << ": " << errno_name_of(e) << ": " << hint(e) << "\n";
		return EXIT_REFUSED;
	}

	// Looks first at what the running command registered, then at meanings that hold for the
	// commands in general, and last at the system's text. So EINVAL from set-eth explains the
	// interface's role instead of pointing to dmesg.
	std::string hint(int e) const
	{
		if (auto it = hints.find(e); it != hints.end())
			return it->second;
		switch (e) {
		case EPERM: return "this command needs CAP_NET_ADMIN";
		case EOPNOTSUPP: return "the loaded kel_vamo does not offer this command";
		case EINVAL: return "the kernel refused the request; its log (dmesg) may say why";
		case ERANGE: return "a value is longer than the kernel accepts";
		case ENOMEM: return "the kernel is out of memory";
		case EMSGSIZE: return "the reply did not fit into a message";
		case EPROTONOSUPPORT: return "kel_vamo is being unloaded";
		default: return std::strerror(e);
		}
	}

	// Runs one request or dump; the family's replies come back in `replies`.
	int call(std::uint8_t cmd, bool dump, const std::function<void(wire::request &)> &fill,
		 std::vector<message> *replies = nullptr)
	{
		// A connection is made for each call, so a command that asks twice, such as status with
		// -s, opens a socket and looks up the family twice. The status of a failed connect() is
		// passed on with its message already printed.
		if (auto rc = connect())
			return *rc;
		// Replies are gathered locally and handed over only on success, so a dump that fails
		// halfway leaves the caller's vector as it was.
		std::vector<message> got;
		wire::result r = s->call(cmd, dump, fill, got);
		if (r.what != wire::result::ok)
			return failed(r);
		// Replaces what the vector held; it does not append.
		if (replies)
			*replies = std::move(got);
		return EXIT_DONE;
	}

	// One value and a newline. Without -p the value stays on a single line; dump(2) indents it by
	// two spaces a level.
	void print(const json &j) const { out << (pretty ? j.dump(2) : j.dump()) << "\n"; }
};

// A value, or null when the reply lacks it (an older module).
template <typename T> json opt(const std::optional<T> &v) { return v ? json(*v) : json(nullptr); }

// ---- Reading: status, tunnels, macs ------------------------------------------------

// The VLANs whose bit is set in the module's 512-byte set; null when the
// reply lacks it.
json busy_vlans(const message &m)
{
	auto b = m.binary(KEL_ATTR_PPE_BUSY_VLANS);
	// 512 bytes are 4096 bits, one for each possible VLAN number. Another size cannot be mapped to
	// VLANs, so it counts as unknown; it also guarantees that the loop below stays inside the
	// data.
	if (!b || b->size() != 512)
		return nullptr;
	json out = json::array();
	// Bits are numbered from the lowest of each byte. VLAN 10 is byte 1, bit 2, so a second byte
	// of 0x04 yields [10].
	for (unsigned int v = 0; v < 4096; v++)
		if ((*b)[v / 8] & (1u << (v % 8)))
			out.push_back(v);
	return out;
}

// Keeps three cases apart: "?" when the set was not usable, "none" when it is empty, and otherwise
// the numbers with one space between them, such as "10 20".
std::string vlan_list(const json &v)
{
	if (!v.is_array())
		return "?";
	if (v.empty())
		return "none";
	std::string s;
	for (const json &e : v)
		s += (s.empty() ? "" : " ") + e.dump();
	return s;
}

// Builds the object that both output forms share; print_status() reads the same keys, so a renamed
// key must change in both places. Attributes the reply lacks become null and the key stays, which
// gives JSON readers a fixed shape.
json status_json(const message &m)
{
	// The module writes "(none)" when no uplink is set. JSON shows that as null, so that it cannot
	// be taken for an interface name; the text form turns null back into "(none)".
	auto uplink = m.str(KEL_ATTR_ETH_IFNAME);
	// Flags travel as a byte. Any value other than 0 becomes true, and a missing one stays null
	// and is not read as false.
	auto flag = [&](std::uint16_t t) { return m.u8(t) ? json(*m.u8(t) != 0) : json(nullptr); };
	return {
		{"module_version", opt(m.str(KEL_ATTR_MODULE_VERSION))},
		{"revision", opt(m.str(KEL_ATTR_MODULE_GIT_HASH))},
		{"abi_version", opt(m.u32(KEL_ATTR_ABI_VERSION))},
		{"uplink", uplink && *uplink != "(none)" ? json(*uplink) : json(nullptr)},
		{"link_mtu", opt(m.u32(KEL_ATTR_LINK_MTU))},
		{"tunnel_mtu", opt(m.u32(KEL_ATTR_TUNNEL_MTU))},
		{"effective_mtu", opt(m.u32(KEL_ATTR_EFFECTIVE_MTU))},
		{"mac_timeout", opt(m.u32(KEL_ATTR_MAC_TIMEOUT))},
		{"macs", opt(m.u32(KEL_ATTR_NUM_MACS))},
		{"tunnels", opt(m.u32(KEL_ATTR_NUM_TUNNELS))},
		{"hooks", opt(m.u32(KEL_ATTR_NUM_HOOKS))},
		{"offload",
		 {{"available", flag(KEL_ATTR_PPE_AVAILABLE)},
		  {"enabled", flag(KEL_ATTR_PPE_OFFLOAD_ON)},
		  {"instances", opt(m.u32(KEL_ATTR_PPE_INSTANCES))},
		  {"busy_vlans", busy_vlans(m)}}},
		{"local_switch",
		 {{"default", flag(KEL_ATTR_LOCAL_SWITCH_DEFAULT)}, {"max_age", opt(m.u32(KEL_ATTR_LOCAL_SW_MAX_AGE))}}},
		{"counters",
		 {
			 {"vlan_pkts", opt(m.u64(KEL_ATTR_PKT_COUNT))},
			 {"vlan_bytes", opt(m.u64(KEL_ATTR_BYTE_COUNT))},
			 {"tunnel_tx_pkts", opt(m.u64(KEL_ATTR_TUNNEL_TX_PKTS))},
			 {"tunnel_tx_bytes", opt(m.u64(KEL_ATTR_TUNNEL_TX_BYTES))},
			 {"ppe_cpu_submit_pkts", opt(m.u64(KEL_ATTR_PPE_CPU_SUBMIT_PKTS))},
			 {"ppe_cpu_submit_bytes", opt(m.u64(KEL_ATTR_PPE_CPU_SUBMIT_BYTES))},
			 {"ppe_hw_tx_pkts", opt(m.u64(KEL_ATTR_PPE_HW_TX_PKTS))},
			 {"local_sw_pkts", opt(m.u64(KEL_ATTR_LOCAL_SW_PKTS))},
			 {"local_sw_bytes", opt(m.u64(KEL_ATTR_LOCAL_SW_BYTES))},
			 {"local_sw_flood", opt(m.u64(KEL_ATTR_LOCAL_SW_FLOOD_PKTS))},
			 {"mac_flaps", opt(m.u64(KEL_ATTR_MAC_FLAPS))},
			 {"events_lost", opt(m.u64(KEL_ATTR_EVENTS_LOST))},
		 }},
	};
}

// Declared early because print_link_stats() needs it before its definition.
std::string text(const json &v);

// The module's drops by reason; a reason a newer module adds shows as its
// number, one an older module lacks is left out.
json drops_json(const message &m)
{
	json d = json::object();
	auto raw = m.binary(KEL_ATTR_DROP_REASONS);
	// No attribute at all gives null, which prints as "?", while an empty attribute gives an empty
	// object.
	if (!raw)
		return nullptr;
	// The attribute is a plain array of 64-bit counters, and the position is the reason. The
	// condition also drops an incomplete counter at the end instead of reading past the data.
	for (std::size_t i = 0; i + 8 <= raw->size(); i += 8) {
		// Copied with memcpy because the bytes need not be aligned for a 64-bit read. The value is
		// taken in the machine's own byte order.
		std::uint64_t v;
		std::memcpy(&v, raw->data() + i, sizeof(v));
		// drop_names has nine entries, so offset 64 is index 8, "too-big", and offset 72 is index
		// 9, which has no name and gets the key "9".
		d[i / 8 < std::size(drop_names) ? drop_names[i / 8] : std::to_string(i / 8)] = v;
	}
	return d;
}

// Counters of a tunnel or an interface, null where the module sent none.
json link_stats_json(const message &m)
{
	return {
		{"rx_packets", opt(m.u64(KEL_ATTR_RX_PKTS))}, {"rx_bytes", opt(m.u64(KEL_ATTR_RX_BYTES))},
		{"tx_packets", opt(m.u64(KEL_ATTR_TX_PKTS))}, {"tx_bytes", opt(m.u64(KEL_ATTR_TX_BYTES))},
		{"dropped", opt(m.u64(KEL_ATTR_DROPS))},
	};
}

json iface_json(const message &m)
{
	// Which of the two name attributes is present tells a wired port from a wireless interface. No
	// other attribute is asked, so an entry with neither name comes out as port false with a null
	// interface.
	const bool port = m.str(KEL_ATTR_PORT_IFNAME).has_value();
	return {
		{"interface", opt(port ? m.str(KEL_ATTR_PORT_IFNAME) : m.str(KEL_ATTR_WLAN_IFNAME))},
		{"port", port},
		{"vlan", opt(m.u16(KEL_ATTR_VLAN_ID))},
		// What was delivered to it, its own counters show (ip -s link).
		{"stats",
		 {{"rx_packets", opt(m.u64(KEL_ATTR_RX_PKTS))},
		  {"rx_bytes", opt(m.u64(KEL_ATTR_RX_BYTES))},
		  {"dropped", opt(m.u64(KEL_ATTR_DROPS))}}},
	};
}

// As ip -s link: a header line of names, the values under them.
void print_stats_block(std::ostream &o, const std::vector<std::pair<std::string, std::string>> &cols)
{
	std::string names = "    ", values = "    ";
	for (const auto &[name, value] : cols) {
		// Wide enough for the longer of the heading and its value, plus two spaces. "RX: bytes" is
		// 9 long, so a value of 7 digits is padded with 4 spaces to reach 11.
		const std::size_t w = std::max(name.size(), value.size()) + 2;
		names += name + std::string(w - name.size(), ' ');
		values += value + std::string(w - value.size(), ' ');
	}
	// The last column is padded like the others; this removes the blanks that leaves at the end of
	// the line.
	while (!names.empty() && names.back() == ' ')
		names.pop_back();
	while (!values.empty() && values.back() == ' ')
		values.pop_back();
	o << names << "\n" << values << "\n";
}

// with_tx must be false for objects from iface_json(), which have no tx keys: [] on a const json
// needs the key to exist and does not create it.
void print_link_stats(std::ostream &o, const json &st, bool with_tx)
{
	print_stats_block(o, {{"RX: bytes", text(st["rx_bytes"])}, {"packets", text(st["rx_packets"])},
			      {"dropped", text(st["dropped"])}});
	if (with_tx)
		print_stats_block(o, {{"TX: bytes", text(st["tx_bytes"])}, {"packets", text(st["tx_packets"])}});
}

// A JSON value as text; "?" for what the module did not say.
std::string text(const json &v)
{
	if (v.is_null())
		return "?";
	if (v.is_boolean())
		return v.get<bool>() ? "yes" : "no";
	// Taken out as a string because dump() would put quotes round it and escape characters in it.
	if (v.is_string())
		return v.get<std::string>();
	return v.dump();
}

void print_status(std::ostream &o, const json &j)
{
	const json &c = j["counters"];
	// Joins two counters by their key in "counters". Both keys must be among those status_json()
	// writes, since c is const and a lookup cannot add them.
	auto pair = [&](const char *pkts, const char *bytes) {
		return text(c[pkts]) + " packets, " + text(c[bytes]) + " bytes";
	};
	o << "kel_vamo " << text(j["module_version"]) << " (revision " << text(j["revision"]) << ", ABI "
	  << text(j["abi_version"]) << ")\n"
	  << "uplink:           " << (j["uplink"].is_null() ? "(none)" : text(j["uplink"])) << "\n"
	  << "MTU:              link " << text(j["link_mtu"]) << ", tunnel cap " << text(j["tunnel_mtu"])
	  << ", effective " << text(j["effective_mtu"]) << "\n"
	  << "MAC table:        " << text(j["macs"]) << " entries, timeout " << text(j["mac_timeout"]) << " s\n"
	  << "tunnels:          " << text(j["tunnels"]) << "\n"
	  << "hooked:           " << text(j["hooks"]) << " interfaces\n"
	  << "offload:          "
	  << (j["offload"]["available"] == true ? "available" : "unavailable (software path)") << ", "
	  << (j["offload"]["enabled"] == true ? "enabled" : "disabled") << "\n"
	  << "  ppe_offload " << (j["offload"]["enabled"] == true ? "Y" : "N") << ", ppe_instances "
	  << text(j["offload"]["instances"]) << ", busy VLANs " << vlan_list(j["offload"]["busy_vlans"]) << "\n"
	  << "local switching:  " << (j["local_switch"]["default"] == true ? "on" : "off")
	  << " by default, max age " << text(j["local_switch"]["max_age"]) << " s\n"
	  << "VLAN path:        " << pair("vlan_pkts", "vlan_bytes") << "\n"
	  << "tunnel transmit:  " << pair("tunnel_tx_pkts", "tunnel_tx_bytes") << "\n"
	  << "hardware submit:  " << pair("ppe_cpu_submit_pkts", "ppe_cpu_submit_bytes") << "\n"
	  << "hardware tx:      " << text(c["ppe_hw_tx_pkts"]) << " packets\n"
	  << "local switching:  " << pair("local_sw_pkts", "local_sw_bytes") << ", " << text(c["local_sw_flood"])
	  << " flood copies\n"
	  << "MAC flaps:        " << text(c["mac_flaps"]) << "\n"
	  << "events lost:      " << text(c["events_lost"]) << "\n";
	// The keys "drops" and "interfaces" are added by cmd_status() only with -s, so without it the
	// text ends here. contains() is needed because reading an absent key of a const json is
	// undefined.
	if (!j.contains("drops"))
		return;
	o << "dropped:         ";
	if (j["drops"].is_null())
		o << " ?";
	// Iterating the object itself would give the names in alphabetical order, since json keeps its
	// keys sorted. A null value contains no key, so nothing follows the "?".
	for (const char *reason : drop_names) // in the module's order
		if (j["drops"].contains(reason))
			o << " " << reason << " " << text(j["drops"][reason]);
	// Whatever is left has a number as its key. These come in string order, so "10" stands before
	// "9".
	if (j["drops"].is_object())
		for (const auto &[reason, n] : j["drops"].items()) // newer reasons last
			if (std::find(std::begin(drop_names), std::end(drop_names), reason) == std::end(drop_names))
				o << " " << reason << " " << text(n);
	o << "\n";
	if (!j.contains("interfaces"))
		return;
	for (const json &i : j["interfaces"]) {
		o << "interface " << text(i["interface"]) << (i["port"] == true ? " (port)" : "") << " vlan "
		  << text(i["vlan"]) << "\n";
		print_link_stats(o, i["stats"], false);
	}
}

// Makes one tunnel of a listing. The counters under "stats" are filled in for every tunnel;
// cmd_tunnels() takes them out again when -s was not given.
json tunnel_json(const message &m)
{
	auto addr = [&](std::uint16_t t) { return m.u32(t) ? json(ipv4_text(*m.u32(t))) : json(nullptr); };
	// A negative number stands for no virtual port and becomes null, as does a missing attribute.
	// The table shows both as "-".
	auto vp = m.s32(KEL_ATTR_PPE_VP);
	auto ls = m.u8(KEL_ATTR_LOCAL_SWITCH);
	auto eff = m.u8(KEL_ATTR_LOCAL_SWITCH_EFF);
	// A generic lambda, because the name tables are arrays of different lengths and name_of()
	// needs the length as part of the type.
	auto named = [&](const auto &names, std::optional<std::uint8_t> v) {
		return v ? json(name_of(names, *v)) : json(nullptr);
	};
	return {
		{"vlan", opt(m.u16(KEL_ATTR_VLAN_ID))},
		{"type", named(encap_names, m.u8(KEL_ATTR_ENCAP_TYPE))},
		{"remote", addr(KEL_ATTR_REMOTE_IP)},
		{"local", addr(KEL_ATTR_LOCAL_IP)},
		{"key", opt(m.u32(KEL_ATTR_TUNNEL_KEY))},
		{"port", opt(m.u16(KEL_ATTR_DST_PORT))},
		{"local_switch", named(local_switch_names, ls)},
		{"local_switch_effective", eff ? json(*eff != 0) : json(nullptr)},
		{"local_sw_pkts", opt(m.u64(KEL_ATTR_LOCAL_SW_PKTS))},
		{"local_sw_bytes", opt(m.u64(KEL_ATTR_LOCAL_SW_BYTES))},
		{"local_sw_flood", opt(m.u64(KEL_ATTR_LOCAL_SW_FLOOD_PKTS))},
		{"offload",
		 {{"state", named(offload_state_names, m.u8(KEL_ATTR_PPE_STATE))},
		  {"reason", named(reason_names, m.u8(KEL_ATTR_PPE_REASON))},
		  {"vp", vp && *vp >= 0 ? json(*vp) : json(nullptr)}}},
		{"stats", link_stats_json(m)},
	};
}

json mac_json(const message &m)
{
	// mac_text() reads six bytes blindly, so any other length becomes null here.
	auto mac = m.binary(KEL_ATTR_MAC_ADDR);
	auto hw = m.u8(KEL_ATTR_MAC_HW_STATE);
	return {
		{"mac", mac && mac->size() == 6 ? json(mac_text(*mac)) : json(nullptr)},
		{"interface", opt(m.str(KEL_ATTR_WLAN_IFNAME))},
		{"vlan", opt(m.u16(KEL_ATTR_VLAN_ID))},
		{"age", opt(m.u32(KEL_ATTR_MAC_AGE))},
		{"hw_state", hw ? json(name_of(hw_state_names, *hw)) : json(nullptr)},
	};
}

// Columns as wide as their widest cell, two spaces apart.
void print_table(std::ostream &o, const std::vector<std::vector<std::string>> &rows)
{
	std::vector<std::size_t> width;
	for (const auto &r : rows)
		for (std::size_t i = 0; i < r.size(); i++)
			width.resize(std::max(width.size(), r.size())), width[i] = std::max(width[i], r[i].size());
	for (const auto &r : rows) {
		std::string line;
		// The last cell gets no padding, so lines do not end in blanks. A column whose widest cell
		// is 6 long starts the next one 8 characters on.
		for (std::size_t i = 0; i < r.size(); i++)
			line += i + 1 < r.size() ? r[i] + std::string(width[i] - r[i].size() + 2, ' ') : r[i];
		o << line << "\n";
	}
}

// The LS- columns count local switching only; what a tunnel carried is in
// its -s counters.
std::vector<std::vector<std::string>> tunnel_rows(const json &list)
{
	// The heading first, then one row per tunnel in the list's order. print_tunnels_stats()
	// depends on exactly that when it matches lines to tunnels.
	std::vector<std::vector<std::string>> rows = {{"VLAN", "TYPE", "REMOTE", "LOCAL", "KEY", "PORT", "LOCAL-SW",
						       "LS-PKTS", "LS-BYTES", "LS-FLOOD", "OFFLOAD", "REASON", "VP"}};
	for (const json &t : list) {
		std::string ls = text(t["local_switch"]);
		std::string eff = t["local_switch_effective"] == true ? "on" : "off";
		// A tunnel that follows the module-wide setting shows what this comes to at present, such
		// as "default (on)". An explicit on or off already says it.
		if (ls == "default")
			ls += " (" + eff + ")";
		const json &hw = t["offload"];
		// Missing values differ by column: an absent address or virtual port is "-", an absent key
		// or port is "0", and the rest go through text() and show "?".
		rows.push_back({text(t["vlan"]), text(t["type"]), t["remote"].is_null() ? "-" : text(t["remote"]),
				t["local"].is_null() ? "-" : text(t["local"]), t["key"].is_null() ? "0" : text(t["key"]),
				t["port"].is_null() ? "0" : text(t["port"]), ls,
				text(t["local_sw_pkts"]), text(t["local_sw_bytes"]), text(t["local_sw_flood"]),
				text(hw["state"]), text(hw["reason"]), hw["vp"].is_null() ? "-" : text(hw["vp"])});
	}
	return rows;
}

void print_tunnels(std::ostream &o, const json &list)
{
	print_table(o, tunnel_rows(list));
}

// Each tunnel's line (the table's columns), then its counters.
void print_tunnels_stats(std::ostream &o, const json &list)
{
	// The whole table is laid out first, because column widths depend on all rows, and is then
	// read back line by line so that counters can go between the lines. The first getline takes
	// the headings; each later one belongs to the tunnel at the same place in the list.
	std::ostringstream table;
	print_table(table, tunnel_rows(list));
	std::istringstream lines(table.str());
	std::string line;
	std::getline(lines, line);
	o << line << "\n";
	for (const json &t : list) {
		std::getline(lines, line);
		o << line << "\n";
		print_link_stats(o, t["stats"], true);
	}
}

void print_macs(std::ostream &o, const json &list)
{
	std::vector<std::vector<std::string>> rows = {{"MAC", "INTERFACE", "VLAN", "AGE", "HW"}};
	for (const json &m : list)
		rows.push_back({text(m["mac"]), text(m["interface"]), text(m["vlan"]), text(m["age"]) + "s",
				text(m["hw_state"])});
	print_table(o, rows);
}

// For commands without arguments, and for what remains after a leading IFNAME. Called before the
// request, so a stray word changes nothing in the kernel.
void no_arguments(const std::vector<std::string> &args)
{
	if (!args.empty())
		throw usage_error{"unknown argument '" + args[0] + "'"};
}

int cmd_status(context &c, const std::vector<std::string> &args)
{
	no_arguments(args);
	std::vector<message> replies;
	if (int rc = c.call(KEL_CMD_GET_STATUS, false, nullptr, &replies))
		return rc;
	// Status is one message by definition; none or several means the exchange cannot be trusted to
	// be the answer, and replies[0] below needs at least one.
	if (replies.size() != 1) {
		c.err << "kelctl: status: " << replies.size() << " replies instead of one\n";
		return EXIT_COMM;
	}
	json j = status_json(replies[0]);
	if (c.stats) {
		// The drops come from the reply already in hand, the interfaces from a second request. The
		// two are therefore read at slightly different moments, and a failure of the second prints
		// no status at all.
		j["drops"] = drops_json(replies[0]);
		std::vector<message> ifaces;
		if (int rc = c.call(KEL_CMD_LIST_IFACES, true, nullptr, &ifaces))
			return rc;
		j["interfaces"] = json::array();
		for (const message &m : ifaces)
			j["interfaces"].push_back(iface_json(m));
	}
	if (c.as_json)
		c.print(j);
	else
		print_status(c.out, j);
	return EXIT_DONE;
}

// "vlan N" and "dev NAME" narrow a listing down, as ip's filters do; a
// filter nothing matches leaves an empty list.
struct list_filter {
	std::optional<std::uint16_t> vlan;
	std::optional<std::string> dev;
};

// Both filters are optional and may be combined. Parsing them throws on bad input, so the commands
// call this before they ask the kernel.
list_filter filter_of(const std::vector<std::string> &args)
{
	keywords k(args, {"vlan", "dev"});
	list_filter f;
	if (const std::string *v = k.get("vlan"))
		f.vlan = static_cast<std::uint16_t>(number("VLAN", *v, 0, 4094));
	if (const std::string *d = k.get("dev"))
		f.dev = ifname(*d);
	return f;
}

// Runs a dump and converts each message with `one`. On failure the list is left alone and the exit
// status is returned with its message already printed.
int dump_list(context &c, std::uint8_t cmd, json (*one)(const message &), std::vector<message> &replies, json &list)
{
	if (int rc = c.call(cmd, true, nullptr, &replies))
		return rc;
	// Set even when no message follows, so that an empty listing prints as [] in JSON and not as
	// null.
	list = json::array();
	for (const message &m : replies)
		list.push_back(one(m));
	return EXIT_DONE;
}

void print_list(context &c, const json &list, void (*table)(std::ostream &, const json &))
{
	if (c.as_json)
		c.print(list);
	else
		table(c.out, list);
}

json only(const json &list, const std::function<bool(const json &)> &keep)
{
	// Starts as an array for the same reason as in dump_list(): filtering everything away must
	// still give [].
	json out = json::array();
	for (const json &e : list)
		if (keep(e))
			out.push_back(e);
	return out;
}

int cmd_tunnels(context &c, const std::vector<std::string> &args)
{
	const list_filter f = filter_of(args);
	std::vector<message> replies;
	json list;
	if (int rc = dump_list(c, KEL_CMD_LIST_TUNNELS, tunnel_json, replies, list))
		return rc;
	// A tunnel belongs to an interface through the interface's VLAN.
	std::optional<std::uint16_t> dev_vlan;
	// True from the start when no DEV was asked for, so the test below lets tunnels pass. With a
	// DEV it becomes true only once that interface is found among the hooked ones.
	bool dev_hooked = !f.dev;
	if (f.dev) {
		// The tunnel messages name no interface, so DEV has to be translated to a VLAN through the
		// list of hooked interfaces.
		std::vector<message> ifaces;
		if (int rc = c.call(KEL_CMD_LIST_IFACES, true, nullptr, &ifaces))
			return rc;
		for (const message &m : ifaces) {
			const json i = iface_json(m);
			if (i["interface"] == *f.dev && i["vlan"].is_number()) {
				dev_vlan = i["vlan"].get<std::uint16_t>();
				dev_hooked = true;
			}
		}
	}
	// The filters must all agree. With DEV hooked into VLAN 10, "vlan 20 dev DEV" leaves nothing,
	// and a DEV that is not hooked empties the list too. A tunnel whose VLAN is null matches no
	// VLAN filter.
	list = only(list, [&](const json &t) {
		return dev_hooked && (!f.vlan || t["vlan"] == *f.vlan) && (!dev_vlan || t["vlan"] == *dev_vlan);
	});
	// Without -s the JSON output must not carry the counters. The plain table does not read them.
	if (!c.stats)
		for (json &t : list)
			t.erase("stats");
	print_list(c, list, c.stats ? print_tunnels_stats : print_tunnels);
	return EXIT_DONE;
}

int cmd_macs(context &c, const std::vector<std::string> &args)
{
	const list_filter f = filter_of(args);
	std::vector<message> replies;
	json list;
	if (int rc = dump_list(c, KEL_CMD_DUMP_MACS, mac_json, replies, list))
		return rc;
	// Each client entry names its interface itself, so unlike for tunnels no second request is
	// needed to apply dev.
	list = only(list, [&](const json &m) {
		return (!f.vlan || m["vlan"] == *f.vlan) && (!f.dev || m["interface"] == *f.dev);
	});
	print_list(c, list, print_macs);
	return EXIT_DONE;
}

// ---- Configuration --------------------------------------------------------------------

std::uint8_t encap_type(const std::string &text)
{
	// The returned index is the number put into KEL_ATTR_ENCAP_TYPE, so "vxlan" gives 2. The
	// comparison is exact, in lower case.
	for (std::uint8_t i = 0; i < std::size(encap_names); i++)
		if (text == encap_names[i])
			return i;
	throw usage_error{"type must be none, vlan, vxlan, gre-udp, softgre or geneve, not '" + text + "'"};
}

int cmd_add_tunnel(context &c, const std::vector<std::string> &args)
{
	keywords k(args, {"vlan", "type", "remote", "local", "key", "port", "local-switch"});
	std::uint16_t vlan = vlan_id(k.need("vlan"));
	std::uint8_t type = encap_type(k.need("type"));
	// Left empty when the keyword is absent, so that "key 0" and no key at all remain different
	// requests.
	std::optional<std::uint32_t> remote, local, key;
	std::optional<std::uint16_t> port;
	std::optional<std::uint8_t> ls;
	if (const std::string *v = k.get("remote"))
		remote = ipv4("remote", *v);
	else if (type >= KEL_ENCAP_VXLAN)
		throw usage_error{"type " + k.need("type") + " needs remote ADDRESS (the gateway)"};
	if (const std::string *v = k.get("local"))
		local = ipv4("local", *v);
	if (const std::string *v = k.get("key"))
		key = static_cast<std::uint32_t>(number("key", *v, 0, 0xFFFFFFFF));
	if (const std::string *v = k.get("port"))
		port = static_cast<std::uint16_t>(number("port", *v, 0, 65535));
	if (const std::string *v = k.get("local-switch")) {
		const auto *it = std::find(std::begin(local_switch_names), std::end(local_switch_names), *v);
		if (it == std::end(local_switch_names))
			throw usage_error{"local-switch must be on, off or default, not '" + *v + "'"};
		// The distance from the start of the table is the value sent, so "on" becomes 2.
		ls = static_cast<std::uint8_t>(it - std::begin(local_switch_names));
	}
	c.hints[EINVAL] = "the kernel refused the tunnel's values (VLAN, key, port or type); dmesg says why";
	c.hints[EEXIST] = "another VLAN's tunnel of this type already has this key (VNI) and remote";
	// Only what the user gave is put into the message, which leaves the defaults, and an existing
	// tunnel's local switching, to the module. The lambda refers to locals by reference; that
	// works because call() runs it before returning.
	return c.call(KEL_CMD_ADD_TUNNEL, false, [&](wire::request &r) {
		r.u16(KEL_ATTR_VLAN_ID, vlan).u8(KEL_ATTR_ENCAP_TYPE, type);
		if (remote)
			r.u32(KEL_ATTR_REMOTE_IP, *remote);
		if (local)
			r.u32(KEL_ATTR_LOCAL_IP, *local);
		if (key)
			r.u32(KEL_ATTR_TUNNEL_KEY, *key);
		if (port)
			r.u16(KEL_ATTR_DST_PORT, *port);
		if (ls)
			r.u8(KEL_ATTR_LOCAL_SWITCH, *ls);
	});
}

int cmd_del_tunnel(context &c, const std::vector<std::string> &args)
{
	keywords k(args, {"vlan"});
	std::uint16_t vlan = vlan_id(k.need("vlan"));
	// The general hint for ENOENT would be "No such file or directory", which tells the user
	// nothing about a tunnel.
	c.hints[ENOENT] = "VLAN " + std::to_string(vlan) + " has no tunnel";
	return c.call(KEL_CMD_DEL_TUNNEL, false, [&](wire::request &r) { r.u16(KEL_ATTR_VLAN_ID, vlan); });
}

int cmd_create_diag(context &c, const std::vector<std::string> &args)
{
	keywords k(args, {"vlan"});
	std::uint16_t vlan = vlan_id(k.need("vlan"));
	// The device names serve the messages only. The request carries just the VLAN, and the names
	// have to match those the module forms: VLAN 10 gives kel-v10 and kel-ns-v10.
	const std::string host = "kel-v" + std::to_string(vlan);
	c.hints[EEXIST] = host + " already exists";
	c.hints[EIO] = "the veth pair " + host + "/kel-ns-v" + std::to_string(vlan) +
		       " could not be created; dmesg says why";
	return c.call(KEL_CMD_CREATE_DIAG, false, [&](wire::request &r) { r.u16(KEL_ATTR_VLAN_ID, vlan); });
}

int cmd_destroy_diag(context &c, const std::vector<std::string> &args)
{
	keywords k(args, {"vlan"});
	std::uint16_t vlan = vlan_id(k.need("vlan"));
	c.hints[ENODEV] = "kel-v" + std::to_string(vlan) + " could not be deleted; dmesg says why";
	return c.call(KEL_CMD_DESTROY_DIAG, false, [&](wire::request &r) { r.u16(KEL_ATTR_VLAN_ID, vlan); });
}

// COMMAND IFNAME [keyword value ...]
std::string leading_ifname(const std::vector<std::string> &args, std::vector<std::string> &rest)
{
	if (args.empty())
		throw usage_error{"missing IFNAME"};
	// The emptiness test above must come first, as begin() + 1 is not valid for an empty vector.
	// `rest` has to be a different vector from args, since assign may not copy from itself.
	rest.assign(args.begin() + 1, args.end());
	return ifname(args[0]);
}

// The name goes out as checked, and whether the interface exists is left to the kernel. Asking
// here first would only add a moment in which the answer could change.
int cmd_set_eth(context &c, const std::vector<std::string> &args)
{
	std::vector<std::string> rest;
	std::string dev = leading_ifname(args, rest);
	no_arguments(rest);
	c.hints[ENODEV] = "no interface named " + dev;
	c.hints[EINVAL] = dev + " is hooked as a downstream port";
	return c.call(KEL_CMD_SET_ETH, false, [&](wire::request &r) { r.str(KEL_ATTR_ETH_IFNAME, dev); });
}

int cmd_add_port(context &c, const std::vector<std::string> &args)
{
	std::vector<std::string> rest;
	std::string dev = leading_ifname(args, rest);
	keywords k(rest, {"vlan"});
	// The port cannot be hooked without a VLAN, so a missing one ends the command here, before the
	// hints and the request.
	std::uint16_t vlan = vlan_id(k.need("vlan"));
	c.hints[ENODEV] = "no interface named " + dev;
	c.hints[EINVAL] = dev + " is the uplink";
	c.hints[EEXIST] = dev + " is already hooked";
	return c.call(KEL_CMD_ADD_PORT, false, [&](wire::request &r) {
		r.str(KEL_ATTR_PORT_IFNAME, dev).u16(KEL_ATTR_VLAN_ID, vlan);
	});
}

int cmd_del_port(context &c, const std::vector<std::string> &args)
{
	std::vector<std::string> rest;
	std::string dev = leading_ifname(args, rest);
	no_arguments(rest);
	c.hints[ENODEV] = "no interface named " + dev;
	return c.call(KEL_CMD_DEL_PORT, false, [&](wire::request &r) { r.str(KEL_ATTR_PORT_IFNAME, dev); });
}

// For commands that take exactly one value. `what` is the placeholder from the synopsis, so the
// message reads "missing SECONDS" or "missing MTU".
std::string single(const std::vector<std::string> &args, const char *what)
{
	if (args.empty())
		throw usage_error{std::string("missing ") + what};
	if (args.size() > 1)
		throw usage_error{"unknown argument '" + args[1] + "'"};
	return args[0];
}

int cmd_set_timeout(context &c, const std::vector<std::string> &args)
{
	// A timeout of 0 is refused here; the upper bound is what the 32-bit attribute holds.
	auto secs = static_cast<std::uint32_t>(number("SECONDS", single(args, "SECONDS"), 1, 0xFFFFFFFF));
	return c.call(KEL_CMD_SET_TIMEOUT, false, [&](wire::request &r) { r.u32(KEL_ATTR_MAC_TIMEOUT, secs); });
}

int cmd_set_tunnel_mtu(context &c, const std::vector<std::string> &args)
{
	// The range covers only what fits the attribute. A value such as 50 passes it and goes to the
	// kernel, and the hint below explains the EINVAL that comes back.
	auto mtu = static_cast<std::uint32_t>(number("MTU", single(args, "MTU"), 0, 0xFFFFFFFF));
	c.hints[EINVAL] = "the tunnel MTU must be 0 (no cap) or at least 68";
	return c.call(KEL_CMD_SET_TUNNEL_MTU, false, [&](wire::request &r) { r.u32(KEL_ATTR_TUNNEL_MTU, mtu); });
}

int cmd_set_local_switch(context &c, const std::vector<std::string> &args)
{
	if (args.empty())
		throw usage_error{"missing on or off"};
	if (args[0] != "on" && args[0] != "off")
		throw usage_error{"the default must be on or off, not '" + args[0] + "'"};
	// The comparison gives 1 for on and 0 for off. These are not the numbers of
	// local_switch_names, where on is 2: the module-wide default has no third state and uses
	// another attribute.
	std::uint8_t on = args[0] == "on";
	// The first word is the setting itself, so the keyword pairs start at the second. An absent
	// max-age is not sent.
	keywords k(std::vector<std::string>(args.begin() + 1, args.end()), {"max-age"});
	std::optional<std::uint32_t> age;
	if (const std::string *v = k.get("max-age"))
		age = static_cast<std::uint32_t>(number("max-age", *v, 1, 3600));
	return c.call(KEL_CMD_SET_LOCAL_SWITCH, false, [&](wire::request &r) {
		r.u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, on);
		if (age)
			r.u32(KEL_ATTR_LOCAL_SW_MAX_AGE, *age);
	});
}

int cmd_del_mac(context &c, const std::vector<std::string> &args)
{
	if (args.empty())
		throw usage_error{"missing MAC"};
	// Converted before the request, so either case of hex digits yields the same bytes. The hints
	// repeat the address as it was typed.
	auto mac = mac_address(args[0]);
	keywords k(std::vector<std::string>(args.begin() + 1, args.end()), {"dev"});
	std::string dev = ifname(k.need("dev"));
	c.hints[ENOENT] = args[0] + " is not in the MAC table";
	c.hints[EEXIST] = args[0] + " is known on another interface";
	return c.call(KEL_CMD_DEL_MAC, false, [&](wire::request &r) {
		r.binary(KEL_ATTR_MAC_ADDR, mac.data(), mac.size()).str(KEL_ATTR_WLAN_IFNAME, dev);
	});
}

int cmd_monitor(context &c, const std::vector<std::string> &args)
{
	no_arguments(args);
	// Gets the factory and not an open transport: it does not go through call(), so neither
	// connect() nor the hints play a part here.
	return monitor(c.open, c.as_json, c.out, c.err);
}

int cmd_flush_macs(context &c, const std::vector<std::string> &args)
{
	no_arguments(args);
	return c.call(KEL_CMD_FLUSH_MACS, false, nullptr);
}

// ---- The command table ------------------------------------------------------------------

struct command {
	const char *name;
	const char *synopsis; // the arguments
	const char *summary;
	const char *details;  // more lines for --help, or ""
	// Returns the process's exit status. Bad arguments are thrown as usage_error, which has to
	// happen before the request so that status 2 really means nothing was sent.
	int (*run)(context &, const std::vector<std::string> &);
};

// The one place where a command becomes reachable: run_one() looks names up here and both help
// texts are made from it, in this order. A new command needs a row here and a name shorter than 18
// characters, for the sake of general_usage().
const command commands[] = {
	{"status", "", "counters, uplink, MTUs, offload and local switching", "", cmd_status},
	{"tunnels", "[vlan VLAN] [dev DEV]", "the tunnels, one line each",
	 "  LS-PKTS, LS-BYTES and LS-FLOOD count local switching; -s adds what each\n"
	 "  tunnel received from and sent to its gateway, and its drops. dev DEV: the\n"
	 "  tunnel of the VLAN that DEV is hooked into.\n",
	 cmd_tunnels},
	{"macs", "[vlan VLAN] [dev DEV]", "the learned client MACs, one line each", "", cmd_macs},
	{"monitor", "", "prints the module's events as they happen, one line each",
	 "  Clients learned, moved, flapping, aged and deleted; tunnels added, replaced\n"
	 "  and deleted; interfaces hooked and unhooked; the uplink. Runs until it is\n"
	 "  interrupted. -j prints one JSON object a line. \"lost N events\" stands where\n"
	 "  the module's rate limit dropped some; \"overrun\" where this socket's queue\n"
	 "  overflowed.\n",
	 cmd_monitor},
	{"add-tunnel",
	 "vlan VLAN type TYPE [remote ADDRESS] [local ADDRESS] [key KEY] [port PORT]\n"
	 "                  [local-switch on|off|default]",
	 "adds or updates the tunnel of a VLAN",
	 "  TYPE is none, vlan, vxlan, gre-udp, softgre or geneve; vxlan, gre-udp, softgre\n"
	 "  and geneve need the gateway's remote ADDRESS. KEY is the GRE key or the VNI\n"
	 "  (VNI default: the VLAN); PORT defaults to 4789 (vxlan) or 6081 (geneve).\n"
	 "  local-switch default follows the module-wide setting; left out, an existing\n"
	 "  tunnel keeps its own.\n",
	 cmd_add_tunnel},
	{"del-tunnel", "vlan VLAN", "deletes the tunnel of a VLAN", "", cmd_del_tunnel},
	{"set-eth", "IFNAME", "makes IFNAME the uplink", "", cmd_set_eth},
	{"add-port", "IFNAME vlan VLAN", "hooks IFNAME as a wired port of a VLAN", "", cmd_add_port},
	{"del-port", "IFNAME", "unhooks IFNAME and forgets its clients", "", cmd_del_port},
	{"set-timeout", "SECONDS", "sets the MAC aging timeout", "", cmd_set_timeout},
	{"set-tunnel-mtu", "MTU", "caps the inner frame size carried through tunnels",
	 "  0 removes the cap (the uplink's MTU alone counts); otherwise 68 or more.\n", cmd_set_tunnel_mtu},
	{"set-local-switch", "on|off [max-age SECONDS]",
	 "sets the default local switching and its maximum destination age",
	 "  Tunnels whose local-switch is default follow it. A frame is switched locally\n"
	 "  only to a destination seen within max-age (1 to 3600) seconds.\n",
	 cmd_set_local_switch},
	{"del-mac", "MAC dev IFNAME", "forgets a client that left IFNAME", "", cmd_del_mac},
	{"flush-macs", "", "forgets every learned client", "", cmd_flush_macs},
	{"create-diag", "vlan VLAN", "creates the diagnostic veth pair of a VLAN",
	 "  kel-v<VLAN> is up and hooked like a wireless interface of the VLAN while the\n"
	 "  VLAN has a tunnel; kel-ns-v<VLAN> stays down, with a MAC derived from the\n"
	 "  uplink's, for a diagnostic process to use as a client. Both have MTU 1400.\n",
	 cmd_create_diag},
	{"destroy-diag", "vlan VLAN", "deletes the diagnostic veth pair of a VLAN",
	 "  Done, too, when the pair is not there.\n",
	 cmd_destroy_diag},
};

void usage_of(std::ostream &o, const command &c)
{
	// The extra space appears only when there are arguments to show, so a bare command such as
	// status ends without a blank.
	o << "usage: kelctl [-j] [-p] [-s] " << c.name << (*c.synopsis ? " " : "") << c.synopsis << "\n"
	  << "  " << c.summary << "\n"
	  << c.details;
}

void general_usage(std::ostream &o)
{
	o << "usage: kelctl [-j|--json] [-p|--pretty] [-s|--stats] COMMAND [ARGUMENTS]\n"
	     "       kelctl [-j] [-p] [-s] -b|--batch FILE\n"
	     "       kelctl COMMAND --help\n"
	     "\n"
	     "commands:\n";
	// Summaries start in one column, 18 characters after the name begins. The subtraction is
	// unsigned, so a name longer than 18 would ask for an enormous string; set-local-switch, at
	// 16, leaves two spaces.
	for (const command &c : commands)
		o << "  " << c.name << std::string(18 - std::strlen(c.name), ' ') << c.summary << "\n";
	o << "\n"
	     "options:\n"
	     "  -j, --json        print machine-readable JSON\n"
	     "  -p, --pretty      indent the JSON\n"
	     "  -s, --stats       add the counters of each tunnel and interface\n"
	     "  -b, --batch FILE  run the commands of FILE (- for standard input), one a line\n"
	     "  -V, --version     print kelctl's version\n"
	     "  -h, --help        this text\n"
	     "\n"
	     "exit status: 0 done, 1 refused by the kernel, 2 bad arguments (nothing sent),\n"
	     "3 kel_vamo is not loaded, 4 no netlink socket or no sensible answer\n";
}

// The options stand before the command, or before -b, and then hold for each command of the batch.
struct options {
	bool as_json = false, pretty = false, stats = false;
};

// Declared ahead because run_batch() calls it and its definition comes after run().
int run_one(const options &opt, const std::vector<std::string> &args, std::size_t i, const transport_factory &open,
	    std::ostream &out, std::ostream &err);

// One command per line, split at blanks; empty lines and lines starting
// with '#' are skipped. As ip -b: stops at the first command that fails
// and exits with its status, naming the line.
int run_batch(const options &opt, const std::string &file, const transport_factory &open, std::ostream &out,
	      std::ostream &err)
{
	std::ifstream f;
	// Standard input unless a file is named; "-" keeps it that way. The file object lives in this
	// function, so the pointer stays good for the whole loop.
	std::istream *in = &std::cin;
	if (file != "-") {
		f.open(file);
		if (!f) {
			err << "kelctl: cannot open " << file << ": " << std::strerror(errno) << "\n";
			// Counted as a bad argument: no command has run yet and nothing has been sent.
			return EXIT_USAGE;
		}
		in = &f;
	}
	std::string line;
	// Counts blank and comment lines as well, so the number in the failure message is the line as
	// an editor shows it.
	for (unsigned long n = 1; std::getline(*in, line); n++) {
		// Splits at white space only. Quotes have no meaning, and '#' starts a comment only as the
		// first character of the first word; later in a line it is an ordinary argument.
		std::istringstream words(line);
		std::vector<std::string> args;
		for (std::string w; words >> w;)
			args.push_back(w);
		if (args.empty() || args[0][0] == '#')
			continue;
		// Index 0 means the line starts with the command itself, so options are not recognised
		// there: "-j tunnels" fails as an unknown command. Commands that succeeded before the
		// failing line stay in effect.
		if (int rc = run_one(opt, args, 0, open, out, err)) {
			err << "kelctl: " << file << ":" << n << ": command failed\n";
			return rc;
		}
	}
	return EXIT_DONE;
}

} // namespace

// These four make the name tables usable outside this file, as the tables themselves are in an
// unnamed namespace. Values without a name give "unknown".
std::string encap_name(std::uint8_t encap) { return name_of(encap_names, encap); }
std::string offload_state_name(std::uint8_t state) { return name_of(offload_state_names, state); }
std::string offload_reason_name(std::uint8_t reason) { return name_of(reason_names, reason); }
std::string hw_state_name(std::uint8_t state) { return name_of(hw_state_names, state); }

int run(const std::vector<std::string> &args, const transport_factory &open, std::ostream &out, std::ostream &err)
{
	options opt;
	std::size_t i = 0;
	// Stops at the first word without a '-', which is the command; what follows belongs to it.
	// "kelctl tunnels -j" therefore fails with an unknown argument, and joined letters such as
	// "-js" are not split.
	for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; i++) {
		const std::string &a = args[i];
		if (a == "-j" || a == "--json") {
			opt.as_json = true;
		} else if (a == "-p" || a == "--pretty") {
			opt.pretty = true;
		} else if (a == "-s" || a == "--stats") {
			opt.stats = true;
		} else if (a == "-V" || a == "--version") {
			// Acts at once and ignores what follows, without touching the kernel. The ABI number
			// is the one this program was built with, while status shows the module's.
			out << "kelctl " KELCTL_VERSION " (ABI " << KEL_GENL_ABI_VERSION << ")\n";
			return EXIT_DONE;
		} else if (a == "-b" || a == "--batch") {
			if (i + 1 == args.size()) {
				err << "kelctl: " << a << " needs a FILE\n";
				return EXIT_USAGE;
			}
			// FILE must be the last argument. For "-j -b FILE" i is 1 and the size 3, which fits;
			// in "-b FILE -j" the last word is refused, so options have to come first.
			if (i + 2 != args.size()) {
				err << "kelctl: unknown argument '" << args[i + 2] << "' after the batch file\n";
				return EXIT_USAGE;
			}
			return run_batch(opt, args[i + 1], open, out, err);
		} else if (a == "-h" || a == "--help") {
			general_usage(out);
			return EXIT_DONE;
		} else {
			err << "kelctl: unknown option '" << a << "'\n";
			general_usage(err);
			return EXIT_USAGE;
		}
	}
	// No command was given. Unlike --help, this is an error, so the text goes to the error stream
	// and the status is not 0.
	if (i == args.size()) {
		general_usage(err);
		return EXIT_USAGE;
	}
	return run_one(opt, args, i, open, out, err);
}

namespace {

int run_one(const options &opt, const std::vector<std::string> &args, std::size_t i, const transport_factory &open,
	    std::ostream &out, std::ostream &err)
{
	// New for each command, so hints and the connection of one batch line cannot leak into the
	// next.
	context c{open, out, err};
	c.as_json = opt.as_json;
	c.pretty = opt.pretty;
	c.stats = opt.stats;
	std::string name = args[i];
	std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
	if (name == "help") {
		if (rest.empty()) {
			general_usage(out);
			return EXIT_DONE;
		}
		// "help tunnels" is rewritten to "tunnels --help" and then takes the ordinary path, which
		// also reports an unknown name. The name must be copied out before rest is replaced.
		name = rest[0];
		rest = {"--help"};
	}
	const command *cmd = nullptr;
	for (const command &k : commands)
		if (name == k.name)
			cmd = &k;
	if (!cmd) {
		err << "kelctl: unknown command '" << name << "'; 'kelctl help' lists the commands\n";
		return EXIT_USAGE;
	}
	// Found at any position and before the arguments are parsed, so "add-tunnel vlan --help"
	// prints help rather than a complaint about the VLAN.
	if (std::find(rest.begin(), rest.end(), "--help") != rest.end() ||
	    std::find(rest.begin(), rest.end(), "-h") != rest.end()) {
		usage_of(out, *cmd);
		return EXIT_DONE;
	}
	// failed() puts this name in front of its messages, so it must be set before the command runs.
	c.command = cmd->name;
	try {
		return cmd->run(c, rest);
	} catch (const usage_error &e) {
		err << "kelctl: " << cmd->name << ": " << e.what << "\n";
		usage_of(err, *cmd);
		return EXIT_USAGE;
	}
}

} // namespace

} // namespace kelctl
