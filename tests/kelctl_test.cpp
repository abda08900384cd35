// SPDX-License-Identifier: GPL-2.0
// kelctl against the model: every command, its text and JSON output, its
// requests byte for byte, bad input that sends nothing, and kernel errors
// by name with their hints.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "kel_vamo_version.h"
#include "kelctl.h"
#include "lib/byteorder.h"
#include "lib/percpu.h"
#include "netlink.h"
#include "transport_model.h"

namespace {

using nlohmann::json;

// What one run of kelctl left behind. The tests here see exit status 0 for done, 1 for a kernel
// refusal or a failed batch line, 2 for bad arguments, 3 for a missing family and 4 for a broken
// transport. The send count shows whether rejected input got as far as the socket.
struct outcome {
	int rc;
	std::string out, err;
	int sends;
};

// Runs kelctl inside the test process with its own streams and transport, so consecutive calls in
// a test share nothing but the model's state. With admin false the caller has no CAP_NET_ADMIN:
// reads still work, changes end in EPERM.
outcome kelctl_run(const std::vector<std::string> &args, bool admin = true)
{
	// These locals must outlive the run: kelctl writes to the streams and the transport counts
	// through the pointer to sends. They are copied into the result after run returns.
	std::ostringstream out, err;
	int sends = 0;
	int rc = kelctl::run(args, kelctl::model_transport(admin, &sends), out, err);
	return {rc, out.str(), err.str(), sends};
}

class agent : public loaded_test {};

bool exists(const char *name)
{
	// The put balances the lookup and also runs when nothing was found. Afterwards the pointer is
	// compared with null but not dereferenced, as the device is no longer held.
	net_device *d = plat_dev_get_by_name(name);
	plat_dev_put(d);
	return d != nullptr;
}

TEST_F(agent, status_as_text_and_json)
{
	net_device *eth = model::netdev_create("eth0");
	// The test takes a hold before it hands the device to kel_eth_dev_set and does not drop that
	// hold itself.
	model::netdev_hold(eth);
	kel_eth_dev_set(eth);
	// The link MTU and the cap differ so that the output shows which one wins: the smaller of 1500
	// and 1400 gives an effective MTU of 1400.
	kel_ctx.eth_mtu = 1500;
	tunnel_mtu = 1400;
	// Each counter goes into a different CPU's slot. The status has to add up over the CPUs to
	// show 3 packets, 300 bytes and 4 flood copies; reading one CPU's slot would lose at least two
	// of them.
	kel::per_cpu_ptr(kel_ctx.stats, 1)->vlan_pkts = 3;
	kel::per_cpu_ptr(kel_ctx.stats, 2)->vlan_bytes = 300;
	kel::per_cpu_ptr(kel_ctx.stats, 3)->local_sw_flood = 4;
	ASSERT_EQ(kelctl_run({"add-tunnel", "vlan", "10", "type", "vlan"}).rc, 0);

	// Run without admin rights on purpose: the status is a read and must work for an ordinary
	// user.
	outcome o = kelctl_run({"status"}, false);
	EXPECT_EQ(o.rc, 0) << o.err;
	// The test sets neither the 300 s timeout nor the 30 s maximum age, so this text also pins the
	// values the module starts with. "local switching" labels two lines, first the setting and
	// later the counters.
	EXPECT_EQ(o.out, std::string("kel_vamo ") + KEL_VAMO_VERSION + " (revision " + KEL_VAMO_SRCREV + ", ABI 5)\n" +
				 "uplink:           eth0\n"
				 "MTU:              link 1500, tunnel cap 1400, effective 1400\n"
				 "MAC table:        0 entries, timeout 300 s\n"
				 "tunnels:          1\n"
				 "hooked:           0 interfaces\n"
				 "offload:          unavailable (software path), enabled\n"
				 "  ppe_offload Y, ppe_instances 0, busy VLANs none\n"
				 "local switching:  on by default, max age 30 s\n"
				 "VLAN path:        3 packets, 300 bytes\n"
				 "tunnel transmit:  0 packets, 0 bytes\n"
				 "hardware submit:  0 packets, 0 bytes\n"
				 "hardware tx:      0 packets\n"
				 "local switching:  0 packets, 0 bytes, 4 flood copies\n"
				 "MAC flaps:        0\n"
				 "events lost:      0\n");
	EXPECT_EQ(o.err, "");

	o = kelctl_run({"-j", "status"});
	ASSERT_EQ(o.rc, 0) << o.err;
	json j = json::parse(o.out);
	EXPECT_EQ(j["module_version"], KEL_VAMO_VERSION);
	EXPECT_EQ(j["revision"], KEL_VAMO_SRCREV);
	EXPECT_EQ(j["abi_version"], 5);
	EXPECT_EQ(j["uplink"], "eth0");
	EXPECT_EQ(j["effective_mtu"], 1400);
	EXPECT_EQ(j["mac_timeout"], 300);
	EXPECT_EQ(j["tunnels"], 1);
	// The extra parentheses around the json value keep the preprocessor from splitting the macro's
	// argument at the commas inside the braces.
	EXPECT_EQ(j["offload"],
		  (json{{"available", false}, {"enabled", true}, {"instances", 0}, {"busy_vlans", json::array()}}));
	EXPECT_EQ(j["local_switch"], (json{{"default", true}, {"max_age", 30}}));
	EXPECT_EQ(j["counters"]["vlan_pkts"], 3);
	EXPECT_EQ(j["counters"]["vlan_bytes"], 300);
	EXPECT_EQ(j["counters"]["local_sw_flood"], 4);
	EXPECT_EQ(j["counters"]["events_lost"], 0);
	// The size catches a counter that is added to or dropped from the output without a change
	// here, even though just a few are checked by name.
	EXPECT_EQ(j["counters"].size(), 12u);

	// The uplink is cleared before the device is destroyed, so the module does not still point at
	// it in the next status runs.
	kel_eth_dev_set(nullptr);
	model::netdev_destroy(eth);
	o = kelctl_run({"--json", "status"});
	EXPECT_TRUE(json::parse(o.out)["uplink"].is_null()) << "no uplink is null, not \"(none)\"";
	o = kelctl_run({"-j", "-p", "status"});
	// Pretty printing is recognised by the line break and the two-space indent in front of a
	// top-level key.
	EXPECT_NE(o.out.find("\n  \"abi_version\": 5,\n"), std::string::npos) << o.out;
}

TEST_F(agent, tunnels_as_text_and_json)
{
	// The three tunnels cover different amounts of input: the first leaves key, port and local
	// switching to the defaults, the second gives a local address, a key and "off", the third has
	// no gateway at all.
	for (const std::vector<std::string> &add : std::vector<std::vector<std::string>>{
		     {"add-tunnel", "vlan", "10", "type", "vxlan", "remote", "192.0.2.1"},
		     {"add-tunnel", "vlan", "20", "type", "softgre", "remote", "10.1.2.3", "local", "10.0.0.1", "key",
		      "77", "local-switch", "off"},
		     {"add-tunnel", "vlan", "30", "type", "vlan", "local-switch", "on"},
	     })
		ASSERT_EQ(kelctl_run(add).rc, 0) << add[2];
	*kel::per_cpu_ptr(kel_tunnel_find(10)->ls_stats, 0) = {5, 500, 1, 0, 0, 0, 0, 0};

	outcome o = kelctl_run({"tunnels"}, false);
	EXPECT_EQ(o.rc, 0) << o.err;
	// The first tunnel was added without key or port and shows key 10, the same as its VLAN, and
	// port 4789. Local switching left at its default shows the value in force in brackets. Columns
	// are as wide as their widest cell, so one longer value shifts the whole table.
	EXPECT_EQ(o.out,
		  "VLAN  TYPE     REMOTE     LOCAL     KEY  PORT  LOCAL-SW      LS-PKTS  LS-BYTES  LS-FLOOD  OFFLOAD  REASON    VP\n"
		  "10    vxlan    192.0.2.1  -         10   4789  default (on)  5        500       1         off      no-stack  -\n"
		  "20    softgre  10.1.2.3   10.0.0.1  77   0     off           0        0         0         off      no-stack  -\n"
		  "30    vlan     -          -         0    0     on            0        0         0         off      no-stack  -\n");

	o = kelctl_run({"-j", "tunnels"});
	ASSERT_EQ(o.rc, 0);
	json j = json::parse(o.out);
	ASSERT_EQ(j.size(), 3u);
	// JSON splits what the text puts in one cell: local_switch holds the configured choice and
	// local_switch_effective the result. The absent local address is null where the text has a
	// dash.
	EXPECT_EQ(j[0], (json{{"vlan", 10},
			      {"type", "vxlan"},
			      {"remote", "192.0.2.1"},
			      {"local", nullptr},
			      {"key", 10},
			      {"port", 4789},
			      {"local_switch", "default"},
			      {"local_switch_effective", true},
			      {"local_sw_pkts", 5},
			      {"local_sw_bytes", 500},
			      {"local_sw_flood", 1},
			      {"offload", {{"state", "off"}, {"reason", "no-stack"}, {"vp", nullptr}}}}));
	EXPECT_EQ(j[1]["local"], "10.0.0.1");
	EXPECT_EQ(j[1]["local_switch"], "off");
	EXPECT_EQ(j[1]["local_switch_effective"], false);
	EXPECT_EQ(j[2]["remote"], nullptr);
	// The text table prints 0 for the same missing key and port; JSON keeps "not sent" apart from
	// a real zero.
	EXPECT_EQ(j[2]["key"], nullptr) << "not sent: no key";
	EXPECT_EQ(j[2]["port"], nullptr) << "not sent: no port";
	EXPECT_EQ(j[1]["port"], nullptr);

	// Deleting: the table shrinks; an empty table is its header.
	for (const char *v : {"10", "20", "30"})
		EXPECT_EQ(kelctl_run({"del-tunnel", "vlan", v}).rc, 0);
	// Without rows each column shrinks to the width of its title, so this header is narrower than
	// the one above.
	o = kelctl_run({"tunnels"});
	EXPECT_EQ(o.out, "VLAN  TYPE  REMOTE  LOCAL  KEY  PORT  LOCAL-SW  LS-PKTS  LS-BYTES  LS-FLOOD  OFFLOAD  REASON  VP\n");
	EXPECT_EQ(kelctl_run({"-j", "tunnels"}).out, "[]\n");
}

// A transport into the model that keeps what was sent.
class recording : public kelctl::transport {
public:
	// The vector belongs to the caller and must outlive this object: kelctl::run owns the
	// transport, and the test reads the record after the run.
	explicit recording(std::vector<nl::bytes> &sent) : sent_(sent) {}
	int send(const nl::bytes &m) override
	{
		// Recorded before it is passed on, so a message the model refuses is kept as well.
		sent_.push_back(m);
		long n = sock_.send(m);
		// The socket returns a byte count or a negative error, while the transport's send returns
		// 0 or a negative error. A positive count must not get through as a result.
		return n < 0 ? static_cast<int>(n) : 0;
	}
	int recv(nl::bytes &b) override { return static_cast<int>(sock_.recv(b)); }
	std::uint32_t portid() const override { return sock_.portid(); }
	int enable_ext_ack() override { return sock_.set_option(NETLINK_EXT_ACK, 1); }

private:
	model::genl_socket sock_;
	std::vector<nl::bytes> &sent_;
};

// The agent's encoder against bytes written out by hand: the controller's
// lookup, then the request.
TEST_F(agent, requests_are_the_expected_bytes)
{
	// The family id is looked up at run time, as generic netlink hands it out at registration and
	// it is no fixed number.
	std::uint16_t fam = model::genl_family_id("kel_vamo");
	struct row {
		std::vector<std::string> args;
		nl::bytes want;
	};
	// NLM_F_ACK asks for an answer on success too, so a change that worked can be told from one
	// still pending. The dump request below goes out without it.
	const std::uint16_t ack = NLM_F_REQUEST | NLM_F_ACK;
	const row rows[] = {
		{{"add-tunnel", "vlan", "10", "type", "vxlan", "remote", "192.0.2.1", "local", "10.0.0.2", "key", "5000",
		  "port", "4789", "local-switch", "default"},
		 nl::message({fam, KEL_CMD_ADD_TUNNEL, ack, 2, 5},
			     {nl::u16(KEL_ATTR_VLAN_ID, 10), nl::u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_VXLAN),
			      nl::u32(KEL_ATTR_REMOTE_IP, 0xC0000201), nl::u32(KEL_ATTR_LOCAL_IP, 0x0A000002),
			      nl::u32(KEL_ATTR_TUNNEL_KEY, 5000), nl::u16(KEL_ATTR_DST_PORT, 4789),
			      nl::u8(KEL_ATTR_LOCAL_SWITCH, KEL_LS_UNSET)})},
		{{"set-local-switch", "off", "max-age", "60"},
		 nl::message({fam, KEL_CMD_SET_LOCAL_SWITCH, ack, 2, 5},
			     {nl::u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 0), nl::u32(KEL_ATTR_LOCAL_SW_MAX_AGE, 60)})},
		{{"del-mac", "00:1A:b2:03:04:ff", "dev", "wlan0-v10"},
		 nl::message({fam, KEL_CMD_DEL_MAC, ack, 2, 5},
			     {{KEL_ATTR_MAC_ADDR, {0x00, 0x1a, 0xb2, 0x03, 0x04, 0xff}},
			      nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0-v10")})},
		{{"add-port", "eth2", "vlan", "20"},
		 nl::message({fam, KEL_CMD_ADD_PORT, ack, 2, 5},
			     {nl::str(KEL_ATTR_PORT_IFNAME, "eth2"), nl::u16(KEL_ATTR_VLAN_ID, 20)})},
		{{"tunnels"}, nl::message({fam, KEL_CMD_LIST_TUNNELS, NLM_F_REQUEST | NLM_F_DUMP, 2, 5}, {})},
		{{"create-diag", "vlan", "300"},
		 nl::message({fam, KEL_CMD_CREATE_DIAG, ack, 2, 5}, {nl::u16(KEL_ATTR_VLAN_ID, 300)})},
		{{"destroy-diag", "vlan", "300"},
		 nl::message({fam, KEL_CMD_DESTROY_DIAG, ack, 2, 5}, {nl::u16(KEL_ATTR_VLAN_ID, 300)})},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.args[0]);
		// Fresh for each row, so every run starts with an empty record and has to look the family
		// up again.
		std::vector<nl::bytes> sent;
		std::ostringstream out, err;
		kelctl::run(r.args, [&](int *) { return std::make_unique<recording>(sent); }, out, err);
		// An assertion, not an expectation: the two index accesses below need both messages to be
		// there.
		ASSERT_EQ(sent.size(), 2u);
		EXPECT_EQ(sent[0], nl::message({GENL_ID_CTRL, CTRL_CMD_GETFAMILY, ack, 1, 1},
					       {nl::str(CTRL_ATTR_FAMILY_NAME, "kel_vamo")}));
		EXPECT_EQ(sent[1], r.want);
	}
}

// Each command once against the loaded module: what it changes and what it
// says. Commands whose operation the module does not offer yet get the
// kernel's answer.
TEST_F(agent, every_command)
{
	// One command and its expected result. The check may be nullptr when there is no state worth
	// looking at, and out defaults to empty because a successful change prints nothing.
	struct row {
		std::vector<std::string> args;
		int rc;
		std::string err; // exactly
		std::function<void()> check;
		std::string out = "";
	};
	const std::string no_op = ": EOPNOTSUPP: the loaded kel_vamo does not offer this command\n";
	// The rows share one module and build on each other, so their order matters. VLAN 10 takes VNI
	// 10 by default, which is why VLAN 11 with key 10 and the same gateway is refused; VLAN 10 can
	// be deleted once and the second attempt gives ENOENT. The key 16777216 is 2 to the power of
	// 24, the first that does not fit; kelctl lets it pass and the module refuses it.
	const row rows[] = {
		{{"add-tunnel", "vlan", "10", "type", "geneve", "remote", "198.51.100.7"}, 0, "",
		 [] {
			 // The assertion leaves just this lambda, which is enough to keep the next line from
			 // dereferencing a null tunnel.
			 ASSERT_NE(kel_tunnel_find(10), nullptr);
			 // No port was given, so this is the Geneve default, 6081, stored in network byte
			 // order.
			 EXPECT_EQ(kel_tunnel_find(10)->dst_port, kel::cpu_to_be16(6081));
		 }},
		{{"add-tunnel", "vlan", "11", "type", "geneve", "remote", "198.51.100.7", "key", "10"}, 1,
		 "Error: Another VLAN's tunnel of this type has this VNI and gateway.\nkelctl: add-tunnel: EEXIST\n",
		 [] { EXPECT_EQ(kel_tunnel_find(11), nullptr); }},
		{{"add-tunnel", "vlan", "12", "type", "vxlan", "remote", "198.51.100.7", "key", "16777216"}, 1,
		 "Error: The VNI does not fit in 24 bits.\nkelctl: add-tunnel: EINVAL\n",
		 [] { EXPECT_EQ(model::log_count("kel_vamo: vlan 12: VNI 16777216 does not fit in 24 bits"), 1); }},
		{{"del-tunnel", "vlan", "10"}, 0, "", [] { EXPECT_EQ(kel_tunnel_find(10), nullptr); }},
		{{"del-tunnel", "vlan", "10"}, 1, "Error: The VLAN has no tunnel.\nkelctl: del-tunnel: ENOENT\n", nullptr},
		{{"set-timeout", "120"}, 0, "", [] { EXPECT_EQ(kel_ctx.mac_timeout, 120 * plat_hz()); }},
		{{"set-tunnel-mtu", "0"}, 0, "", [] { EXPECT_EQ(tunnel_mtu, 0u); }},
		{{"set-tunnel-mtu", "67"}, 1,
		 "Error: The tunnel MTU must be 0 (no cap) or at least 68.\nkelctl: set-tunnel-mtu: EINVAL\n",
		 [] { EXPECT_EQ(tunnel_mtu, 0u); }},
		{{"set-tunnel-mtu", "1500"}, 0, "", [] { EXPECT_EQ(tunnel_mtu, 1500u); }},
		{{"set-local-switch", "off", "max-age", "60"}, 0, "",
		 [] {
			 EXPECT_FALSE(local_switch_default);
			 EXPECT_EQ(local_switch_max_age, 60u);
		 }},
		{{"set-local-switch", "on"}, 0, "",
		 [] {
			 EXPECT_TRUE(local_switch_default);
			 // Still 60 from the row before: a max-age that is not given leaves the old value
			 // alone.
			 EXPECT_EQ(local_switch_max_age, 60u);
		 }},
		{{"macs"}, 0, "", nullptr, "MAC  INTERFACE  VLAN  AGE  HW\n"},
		{{"set-eth", "eth0"}, 1, "Error: No such interface.\nkelctl: set-eth: ENODEV\n", nullptr},
		{{"add-port", "eth1", "vlan", "5"}, 1, "Error: No such interface.\nkelctl: add-port: ENODEV\n", nullptr},
		{{"del-port", "eth1"}, 1, "Error: No such interface.\nkelctl: del-port: ENODEV\n", nullptr},
		{{"del-mac", "02:00:00:00:00:01", "dev", "wlan0"}, 1,
		 "Error: The MAC address is not in the table.\nkelctl: del-mac: ENOENT\n", nullptr},
		{{"flush-macs"}, 0, "", [] { EXPECT_EQ(model::log_count("kel_vamo: MAC table flushed"), 1); }},
		{{"create-diag", "vlan", "10"}, 0, "", [] { EXPECT_TRUE(exists("kel-v10") && exists("kel-ns-v10")); }},
		{{"create-diag", "vlan", "10"}, 1,
		 "Error: The VLAN's diagnostic interface exists already.\nkelctl: create-diag: EEXIST\n", nullptr},
		{{"destroy-diag", "vlan", "10"}, 0, "", [] { EXPECT_FALSE(exists("kel-v10") || exists("kel-ns-v10")); }},
		{{"destroy-diag", "vlan", "10"}, 0, "",
		 [] { EXPECT_EQ(model::log_count("kel_vamo: kel-v10 already gone (idempotent destroy)"), 1); }},
	};
	for (const row &r : rows) {
		// Names the command in a failure message, since all rows fail at the same source lines.
		SCOPED_TRACE(r.args[0]);
		outcome o = kelctl_run(r.args);
		EXPECT_EQ(o.rc, r.rc);
		EXPECT_EQ(o.out, r.out);
		EXPECT_EQ(o.err, r.err);
		// A row with nullptr holds an empty std::function, and calling that would throw.
		if (r.check)
			r.check();
	}
}

// The diagnostic pair's failures with the module's reasons: ip refused,
// ip hung and was killed at its time limit.
TEST_F(agent, diag_failures_with_their_reasons)
{
	// The value is a wait status, with the exit code in the second byte: 2 << 8 means that ip ran
	// and exited with 2. The failure applies to the next call alone.
	model::fail_next("call_usermodehelper", 2 << 8);
	outcome o = kelctl_run({"create-diag", "vlan", "10"});
	EXPECT_EQ(o.rc, 1);
	EXPECT_EQ(o.err, "Error: The ip utility could not create the veth pair.\nkelctl: create-diag: EIO\n");
	// The same command now succeeds, so the failed attempt left nothing in its way. It also
	// creates the pair that the destroy commands below need.
	ASSERT_EQ(kelctl_run({"create-diag", "vlan", "10"}).rc, 0);
	model::fail_next("call_usermodehelper", 2 << 8);
	o = kelctl_run({"destroy-diag", "vlan", "10"});
	EXPECT_EQ(o.rc, 1);
	EXPECT_EQ(o.err, "Error: The ip utility could not delete the veth pair.\nkelctl: destroy-diag: ENODEV\n");
	// Unlike fail_next this stays in force for each helper call until it is reset with nullptr
	// below.
	model::umh_set_fate([](const model::umh_call &) { return model::umh_fate::hangs; });
	o = kelctl_run({"destroy-diag", "vlan", "10"});
	EXPECT_EQ(o.rc, 1);
	EXPECT_EQ(o.err, "Error: The ip utility did not finish in time.\nkelctl: destroy-diag: ETIMEDOUT\n");
	model::umh_set_fate(nullptr);
	// Two failed attempts have left the pair in place. Status 0 alone would not prove its removal,
	// as destroying a missing pair also returns 0, hence the look at the device afterwards.
	EXPECT_EQ(kelctl_run({"destroy-diag", "vlan", "10"}).rc, 0);
	EXPECT_FALSE(exists("kel-v10"));
}

// A module or kernel that gives no reason: the error by name with kelctl's
// hint for this command, as before extended acknowledgements.
TEST_F(agent, without_a_reason_the_hint)
{
	// Passes everything on to the model but refuses extended acknowledgements with ENOPROTOOPT,
	// the error for an unknown socket option. kelctl must carry on after that refusal instead of
	// giving up.
	class no_ext_ack : public kelctl::transport {
	public:
		int send(const nl::bytes &m) override
		{
			long n = sock_.send(m);
			return n < 0 ? static_cast<int>(n) : 0;
		}
		int recv(nl::bytes &b) override { return static_cast<int>(sock_.recv(b)); }
		std::uint32_t portid() const override { return sock_.portid(); }
		int enable_ext_ack() override { return -ENOPROTOOPT; }

	private:
		model::genl_socket sock_;
	};
	std::ostringstream out, err;
	// Calls run directly because kelctl_run has no way to take another transport.
	int rc = kelctl::run({"del-tunnel", "vlan", "10"}, [](int *) { return std::make_unique<no_ext_ack>(); }, out,
			     err);
	EXPECT_EQ(rc, 1);
	// One line in place of two: the hint, with the VLAN filled in, stands where the module's
	// "Error:" line is missing.
	EXPECT_EQ(err.str(), "kelctl: del-tunnel: ENOENT: VLAN 10 has no tunnel\n");
}

// Ports and learned clients, with devices of the test's own.
class agent_devices : public netdev_test {};

TEST_F(agent_devices, ports_and_macs)
{
	net_device *port = dev("eth1");
	net_device *wlan = dev("wlan0-v10");
	outcome o = kelctl_run({"add-port", "eth1", "vlan", "20"});
	EXPECT_EQ(o.rc, 0) << o.err;
	EXPECT_EQ(kelctl_run({"add-port", "eth1", "vlan", "20"}).err,
		  "Error: The interface is hooked already.\nkelctl: add-port: EEXIST\n");
	// Two clients that differ in the last byte, one to be learned on a wireless interface and one
	// on the hooked port.
	const u8 a[6] = {0x02, 0, 0, 0, 0, 0x0a}, b[6] = {0x02, 0, 0, 0, 0, 0x0b};
	{
		// Learning belongs to the packet path, so it is done in softirq context. The scope closes
		// before time moves on and before the next command runs.
		model::softirq_scope s;
		kel_mac_learn(a, wlan, 10, false);
		kel_mac_learn(b, port, 20, true);
	}
	// An advance of 1000 shows up below as an age of 10 s, so the argument counts hundredths of a
	// second.
	model::advance(1000);
	o = kelctl_run({"macs"}, false);
	EXPECT_EQ(o.rc, 0);
	// The table's walk order is its hash order: compare line by line.
	EXPECT_EQ(o.out.substr(0, o.out.find('\n')), "MAC                INTERFACE  VLAN  AGE  HW");
	// The leading and trailing line breaks make this match a whole line, with its padding,
	// wherever it stands in the table.
	EXPECT_NE(o.out.find("\n02:00:00:00:00:0a  wlan0-v10  10    10s  none\n"), std::string::npos) << o.out;
	EXPECT_NE(o.out.find("\n02:00:00:00:00:0b  eth1       20    10s  none\n"), std::string::npos) << o.out;
	json j = json::parse(kelctl_run({"-j", "macs"}).out);
	ASSERT_EQ(j.size(), 2u);
	json want_a = {{"mac", "02:00:00:00:00:0a"}, {"interface", "wlan0-v10"}, {"vlan", 10}, {"age", 10}, {"hw_state", "none"}};
	// Either position will do, for the same reason as in the text output.
	EXPECT_TRUE(j[0] == want_a || j[1] == want_a) << j.dump();

	// The client is known but sits on wlan0-v10. Naming another interface must not delete it, so a
	// stale request cannot remove a client that has moved.
	EXPECT_EQ(kelctl_run({"del-mac", "02:00:00:00:00:0a", "dev", "wlan1"}).err,
		  "Error: The client is on another interface now.\nkelctl: del-mac: EEXIST\n");
	// "wlan0" is enough for a client learned on wlan0-v10: the name without the VLAN suffix
	// matches, while wlan1 above did not.
	EXPECT_EQ(kelctl_run({"del-mac", "02:00:00:00:00:0a", "dev", "wlan0"}).rc, 0);
	EXPECT_EQ(kel_mac_count(), 1u);
	EXPECT_EQ(kelctl_run({"del-port", "eth1"}).rc, 0);
	EXPECT_EQ(kel_mac_count(), 0u) << "the port's clients went with it";
	EXPECT_EQ(kelctl_run({"-j", "macs"}).out, "[]\n");
}

// monitor follows changes as they come: each idle moment of the socket is
// the next step here, and the monitor ends when there are no more.
TEST_F(agent_devices, monitor_follows_a_moving_client)
{
	net_device *eth = dev("eth1");
	// The steps fill these in and capture them by reference, as they do eth. That lets the second
	// run use the devices created anew for it.
	net_device *w0 = nullptr, *w1 = nullptr;
	const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0a};
	auto learn = [&](net_device *d) {
		model::softirq_scope s;
		kel_mac_learn(mac, d, 10, false);
	};
	// Eight steps give ten events: one each for the uplink, the new tunnel, the learned client and
	// its move, two for the hooked interfaces, none for the refused add-port, three when the
	// tunnel goes (two unhooked, one deleted) and one for the lost uplink.
	const std::vector<std::function<void()>> steps = {
		[&] { EXPECT_EQ(kelctl_run({"set-eth", "eth1"}).rc, 0); },
		[&] { EXPECT_EQ(kelctl_run({"add-tunnel", "vlan", "10", "type", "vxlan", "remote", "192.0.2.1"}).rc, 0); },
		[&] { w0 = dev("wlan0-v10"); w1 = dev("wlan1-v10"); },
		[&] { learn(w0); },
		[&] { learn(w1); },
		[&] { EXPECT_EQ(kelctl_run({"add-port", "eth2", "vlan", "20"}).rc, 1); }, // no such device: nothing
		[&] { EXPECT_EQ(kelctl_run({"del-tunnel", "vlan", "10"}).rc, 0); },
		[&] { destroy(eth); },
	};
	// Plays all the steps against one monitor and returns what it printed. The arguments are taken
	// by value because "monitor" is appended to them.
	auto watch = [&](std::vector<std::string> args, int rcvbuf) {
		std::size_t next = 0;
		auto idle = [&] {
			// Returning false when no step is left is what ends the monitor; without it the run
			// would not return.
			if (next == steps.size())
				return false;
			steps[next++]();
			// Work that the step deferred is run here, so its events are queued before the monitor
			// reads again.
			model::run_due_work();
			return true;
		};
		std::ostringstream out, err;
		args.push_back("monitor");
		// The monitor runs without admin rights, while the commands inside the steps use
		// transports of their own with them.
		EXPECT_EQ(kelctl::run(args, kelctl::model_transport(false, nullptr, idle, rcvbuf), out, err), 0)
			<< err.str();
		EXPECT_EQ(err.str(), "");
		// Everything the steps did is undone for the next run.
		destroy_many({w0, w1});
		// The last step destroyed eth1, so the next run needs a new one. The flush keeps the
		// client from being known already, which would turn "learned" into something else.
		eth = dev("eth1");
		kel_mac_flush();
		return out.str();
	};
	EXPECT_EQ(watch({}, 0), "uplink eth1\n"
				"tunnel added vlan 10 type vxlan remote 192.0.2.1 key 10 port 4789\n"
				"hooked wlan0-v10 vlan 10\n"
				"hooked wlan1-v10 vlan 10\n"
				"learned 02:00:00:00:00:0a dev wlan0-v10 vlan 10\n"
				"moved 02:00:00:00:00:0a dev wlan1-v10 vlan 10 from wlan0-v10\n"
				"unhooked wlan0-v10 vlan 10\n"
				"unhooked wlan1-v10 vlan 10\n"
				"tunnel deleted vlan 10\n"
				"uplink none\n");

	std::istringstream lines(watch({"-j"}, 0));
	std::vector<json> events;
	// Each event is a complete JSON object on its own line, so a reader can parse the stream as it
	// arrives.
	for (std::string l; std::getline(lines, l);)
		events.push_back(json::parse(l));
	ASSERT_EQ(events.size(), 10u);
	EXPECT_EQ(events[1], (json{{"event", "tunnel-added"}, {"vlan", 10}, {"type", "vxlan"}, {"remote", "192.0.2.1"},
				   {"local", nullptr}, {"key", 10}, {"port", 4789}}));
	// A move carries both ends: dev and vlan are the new place, from and from_vlan the old one.
	EXPECT_EQ(events[5], (json{{"event", "moved"}, {"mac", "02:00:00:00:00:0a"}, {"vlan", 10}, {"dev", "wlan1-v10"},
				   {"port", false}, {"from", "wlan0-v10"}, {"from_vlan", 10}}));
	EXPECT_EQ(events[9], (json{{"event", "uplink"}, {"dev", nullptr}}));
}

// A monitor whose socket overflowed says so where it happened, and goes on.
TEST_F(agent_devices, monitor_reports_an_overrun)
{
	dev("eth1");
	// The idle callback does its work once and returns false the next time, which ends the
	// monitor.
	bool done = false;
	auto idle = [&] {
		if (done)
			return false;
		done = true;
		// The tunnel comes first and eight matching interfaces follow without a read in between,
		// so nine events pile up in the socket.
		EXPECT_EQ(kelctl_run({"add-tunnel", "vlan", "10", "type", "vlan"}).rc, 0);
		for (int i = 0; i < 8; i++)
			dev("wlan" + std::to_string(i) + "-v10");
		model::run_due_work();
		return true;
	};
	std::ostringstream out, err;
	// The receive buffer of 2048 is too small for all nine events, whereas the test before passes
	// 0 and loses none.
	EXPECT_EQ(kelctl::run({"monitor"}, kelctl::model_transport(false, nullptr, idle, 2048), out, err), 0);
	std::istringstream lines(out.str());
	std::vector<std::string> got;
	for (std::string l; std::getline(lines, l);)
		got.push_back(l);
	ASSERT_GE(got.size(), 2u) << out.str();
	// The overrun comes before the events that did fit: netlink reports the overflow at the next
	// receive, ahead of what is still queued.
	EXPECT_EQ(got[0], "overrun: events lost, the receive queue was full");
	EXPECT_EQ(got[1], "tunnel added vlan 10 type vlan");
	// The overrun line and all nine events would make ten lines, so fewer than ten proves that
	// events are missing.
	EXPECT_LT(got.size(), 10u) << "some of the nine events were lost";
}

// -s in the manner of ip -s link: each tunnel's line, then what it received
// and sent; the status adds drops by reason and each interface's counters.
TEST_F(agent_devices, stats_filters_batch_and_version)
{
	net_device *w10 = dev("wlan0-v10"), *w20 = dev("wlan0-v20");
	for (const char *v : {"10", "20"})
		ASSERT_EQ(kelctl_run({"add-tunnel", "vlan", v, "type", "vxlan", "remote", "192.0.2.1"}).rc, 0);
	// The receive, transmit and drop counts live in the same per-CPU record as the local switching
	// counters, which stay 0 in the table below.
	kel_tunnel_stats *t = kel::per_cpu_ptr(kel_tunnel_find(10)->ls_stats, 1);
	t->tx_pkts = 3, t->tx_bytes = 300, t->rx_pkts = 2, t->rx_bytes = 128, t->drops = 1;
	// Drops are counted per reason, with the reason as the index.
	kel::per_cpu_ptr(kel_ctx.stats, 0)->drops[KEL_DROP_TOO_BIG] = 4;

	outcome o = kelctl_run({"-s", "tunnels", "vlan", "10"}, false);
	EXPECT_EQ(o.rc, 0) << o.err;
	EXPECT_EQ(o.out,
		  "VLAN  TYPE   REMOTE     LOCAL  KEY  PORT  LOCAL-SW      LS-PKTS  LS-BYTES  LS-FLOOD  OFFLOAD  REASON    VP\n"
		  "10    vxlan  192.0.2.1  -      10   4789  default (on)  0        0         0         off      no-stack  -\n"
		  "    RX: bytes  packets  dropped\n"
		  "    128        2        1\n"
		  "    TX: bytes  packets\n"
		  "    300        3\n");
	// Filtering by interface selects the tunnel of the VLAN that this interface is hooked for,
	// here VLAN 10.
	json j = json::parse(kelctl_run({"-j", "-s", "tunnels", "dev", "wlan0-v10"}).out);
	ASSERT_EQ(j.size(), 1u);
	EXPECT_EQ(j[0]["stats"], (json{{"rx_packets", 2}, {"rx_bytes", 128}, {"tx_packets", 3}, {"tx_bytes", 300},
				       {"dropped", 1}}));
	EXPECT_FALSE(json::parse(kelctl_run({"-j", "tunnels"}).out)[0].contains("stats")) << "only with -s";
	EXPECT_EQ(kelctl_run({"-j", "tunnels", "dev", "wlan9"}).out, "[]\n") << "not hooked: nothing matches";
	EXPECT_EQ(json::parse(kelctl_run({"-j", "tunnels", "vlan", "20"}).out)[0]["vlan"], 20);
	// Filters go through the same checks as other arguments: 4095 is one above the highest VLAN
	// accepted, and port is no filter of macs.
	EXPECT_EQ(kelctl_run({"tunnels", "vlan", "4095"}).rc, 2);
	EXPECT_EQ(kelctl_run({"macs", "port", "1"}).rc, 2);

	j = json::parse(kelctl_run({"-j", "-s", "status"}).out);
	EXPECT_EQ(j["drops"]["too-big"], 4);
	// Reasons without a drop are listed as 0 rather than left out.
	EXPECT_EQ(j["drops"]["no-route"], 0);
	ASSERT_EQ(j["interfaces"].size(), 2u);
	EXPECT_EQ(j["interfaces"][0]["interface"], "wlan0-v10");
	EXPECT_EQ(j["interfaces"][0]["stats"]["rx_packets"], 0);
	o = kelctl_run({"-s", "status"});
	EXPECT_NE(o.out.find("\ndropped:          no-uplink 0 too-short 0 bad-header 0 nomem 0 no-route 0 no-neigh 0 "
			     "no-client 0 unsupported 0 too-big 4\ninterface wlan0-v10 vlan 10\n"),
		  std::string::npos)
		<< o.out;
	EXPECT_EQ(kelctl_run({"status"}).out.find("dropped"), std::string::npos);

	{
		model::softirq_scope s;
		const u8 a[6] = {0x02, 0, 0, 0, 0, 0x0a}, b[6] = {0x02, 0, 0, 0, 0, 0x0b};
		kel_mac_learn(a, w10, 10, false);
		kel_mac_learn(b, w20, 20, false);
	}
	// Three ways to ask for the same client: by VLAN, by interface, and by both.
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
		     {"-j", "macs", "vlan", "20"}, {"-j", "macs", "dev", "wlan0-v20"}, {"-j", "macs", "vlan", "20", "dev", "wlan0-v20"}}) {
		j = json::parse(kelctl_run(args).out);
		ASSERT_EQ(j.size(), 1u) << args.back();
		EXPECT_EQ(j[0]["mac"], "02:00:00:00:00:0b");
	}
	// Filters are combined with "and". Each of these matches a client, but not the same one, so
	// the result is empty.
	EXPECT_EQ(kelctl_run({"-j", "macs", "vlan", "10", "dev", "wlan0-v20"}).out, "[]\n");

	// Batch: comments and blank lines skipped, stops at the first failure
	// and names its line.
	const std::string file = ::testing::TempDir() + "kelctl-batch";
	{
		std::FILE *f = std::fopen(file.c_str(), "w");
		ASSERT_NE(f, nullptr);
		// The failing command is on the fourth line of the batch. The comment and the blank line
		// are skipped but still counted, so the error must say 4, not 2.
		std::fputs("# two changes\n\nset-timeout 120\ndel-tunnel vlan 30\nset-timeout 60\n", f);
		// Closing writes out the buffered text, without which kelctl could find an empty file.
		std::fclose(f);
	}
	o = kelctl_run({"-b", file});
	EXPECT_EQ(o.rc, 1);
	EXPECT_EQ(o.err, "Error: The VLAN has no tunnel.\nkelctl: del-tunnel: ENOENT\nkelctl: " + file +
				 ":4: command failed\n");
	EXPECT_EQ(kel_ctx.mac_timeout, 120 * plat_hz()) << "the line after the failure did not run";
	// A batch file that cannot be opened, or is not named at all, counts as bad arguments and not
	// as a refusal by the kernel.
	EXPECT_EQ(kelctl_run({"-b", file + "-missing"}).rc, 2);
	EXPECT_EQ(kelctl_run({"-b"}).rc, 2);
	std::remove(file.c_str());

	o = kelctl_run({"-V"});
	EXPECT_EQ(o.rc, 0);
	// The version is joined to its neighbours at compile time, so KEL_VAMO_VERSION has to remain a
	// string literal.
	EXPECT_EQ(o.out, "kelctl " KEL_VAMO_VERSION " (ABI 5)\n");
}

TEST_F(agent, unprivileged_reads_but_does_not_configure)
{
	outcome o = kelctl_run({"add-tunnel", "vlan", "10", "type", "vlan"}, false);
	EXPECT_EQ(o.rc, 1);
	// There is no "Error:" line here, so kelctl supplies its own hint for EPERM.
	EXPECT_EQ(o.err, "kelctl: add-tunnel: EPERM: this command needs CAP_NET_ADMIN\n");
	EXPECT_EQ(kel_tunnel_find(10), nullptr);
	o = kelctl_run({"status"}, false);
	EXPECT_EQ(o.rc, 0);
	EXPECT_EQ(o.err, "");
}

// Argument errors: a clear message and the command's usage, nothing sent.
TEST_F(agent, bad_input_sends_nothing)
{
	struct row {
		std::vector<std::string> args;
		std::string message; // the first line of stderr
	};
	// Many rows sit just outside a limit: VLAN 4095, port 65536, key 4294967296 (2 to the power of
	// 32), max-age 3601 and a name of 16 characters where 15 fit. Others, such as "1m" and
	// "10;ls", start with a valid number and must be refused as a whole.
	const row rows[] = {
		{{}, "usage: kelctl [-j|--json] [-p|--pretty] [-s|--stats] COMMAND [ARGUMENTS]"},
		{{"-x", "status"}, "kelctl: unknown option '-x'"},
		{{"status", "now"}, "kelctl: status: unknown argument 'now'"},
		{{"add-tunnel", "type", "vlan"}, "kelctl: add-tunnel: missing vlan"},
		{{"add-tunnel", "vlan", "10"}, "kelctl: add-tunnel: missing type"},
		{{"add-tunnel", "vlan", "4095", "type", "vlan"},
		 "kelctl: add-tunnel: VLAN must be a number from 0 to 4094, not '4095'"},
		{{"add-tunnel", "vlan", "-1", "type", "vlan"},
		 "kelctl: add-tunnel: VLAN must be a number from 0 to 4094, not '-1'"},
		{{"add-tunnel", "vlan", "10", "type", "ipip"},
		 "kelctl: add-tunnel: type must be none, vlan, vxlan, gre-udp, softgre or geneve, not 'ipip'"},
		{{"add-tunnel", "vlan", "10", "type", "softgre"},
		 "kelctl: add-tunnel: type softgre needs remote ADDRESS (the gateway)"},
		{{"add-tunnel", "vlan", "10", "type", "vxlan", "remote", "192.0.2"},
		 "kelctl: add-tunnel: remote must be an IPv4 address, not '192.0.2'"},
		{{"add-tunnel", "vlan", "10", "type", "vxlan", "remote", "192.0.2.1", "key", "4294967296"},
		 "kelctl: add-tunnel: key must be a number from 0 to 4294967295, not '4294967296'"},
		{{"add-tunnel", "vlan", "10", "type", "vxlan", "remote", "192.0.2.1", "port", "65536"},
		 "kelctl: add-tunnel: port must be a number from 0 to 65535, not '65536'"},
		{{"add-tunnel", "vlan", "10", "type", "vlan", "local-switch", "maybe"},
		 "kelctl: add-tunnel: local-switch must be on, off or default, not 'maybe'"},
		{{"add-tunnel", "vlan", "10", "type", "vlan", "vlan", "11"}, "kelctl: add-tunnel: vlan given twice"},
		{{"add-tunnel", "vlan", "10", "type", "vlan", "mtu", "1400"}, "kelctl: add-tunnel: unknown argument 'mtu'"},
		{{"add-tunnel", "vlan", "10", "type"}, "kelctl: add-tunnel: type needs a value"},
		{{"del-tunnel"}, "kelctl: del-tunnel: missing vlan"},
		{{"set-eth"}, "kelctl: set-eth: missing IFNAME"},
		{{"set-eth", "abcdefghijklmnop"},
		 "kelctl: set-eth: 'abcdefghijklmnop' is not an interface name (1 to 15 characters, no '/', ':' or space)"},
		{{"set-eth", "eth0:1"},
		 "kelctl: set-eth: 'eth0:1' is not an interface name (1 to 15 characters, no '/', ':' or space)"},
		{{"set-eth", "eth0", "eth1"}, "kelctl: set-eth: unknown argument 'eth1'"},
		{{"add-port", "eth1"}, "kelctl: add-port: missing vlan"},
		{{"del-port", ".."},
		 "kelctl: del-port: '..' is not an interface name (1 to 15 characters, no '/', ':' or space)"},
		{{"set-timeout", "0"}, "kelctl: set-timeout: SECONDS must be a number from 1 to 4294967295, not '0'"},
		{{"set-timeout", "1m"}, "kelctl: set-timeout: SECONDS must be a number from 1 to 4294967295, not '1m'"},
		{{"set-tunnel-mtu"}, "kelctl: set-tunnel-mtu: missing MTU"},
		{{"set-local-switch", "yes"}, "kelctl: set-local-switch: the default must be on or off, not 'yes'"},
		{{"set-local-switch", "on", "max-age", "3601"},
		 "kelctl: set-local-switch: max-age must be a number from 1 to 3600, not '3601'"},
		{{"del-mac", "00:11:22:33:44", "dev", "wlan0"},
		 "kelctl: del-mac: '00:11:22:33:44' is not a MAC address (six hex pairs with ':')"},
		{{"del-mac", "00:11:22:33:44:5g", "dev", "wlan0"},
		 "kelctl: del-mac: '00:11:22:33:44:5g' is not a MAC address (six hex pairs with ':')"},
		{{"del-mac", "00:11:22:33:44:55"}, "kelctl: del-mac: missing dev"},
		{{"flush-macs", "all"}, "kelctl: flush-macs: unknown argument 'all'"},
		{{"create-diag"}, "kelctl: create-diag: missing vlan"},
		{{"create-diag", "vlan", "4095"}, "kelctl: create-diag: VLAN must be a number from 0 to 4094, not '4095'"},
		{{"create-diag", "vlan", "10;ls"}, "kelctl: create-diag: VLAN must be a number from 0 to 4094, not '10;ls'"},
		{{"destroy-diag", "10"}, "kelctl: destroy-diag: unknown argument '10'"},
		{{"destroy-diag", "vlan", "10", "dev", "kel-v10"}, "kelctl: destroy-diag: unknown argument 'dev'"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.message);
		outcome o = kelctl_run(r.args);
		EXPECT_EQ(o.rc, 2);
		// Zero covers the family lookup too: the arguments are checked completely before the first
		// message goes out.
		EXPECT_EQ(o.sends, 0);
		EXPECT_EQ(o.out, "");
		// If there is no line break, find returns npos and the whole text is compared.
		EXPECT_EQ(o.err.substr(0, o.err.find('\n')), r.message);
		EXPECT_NE(o.err.find("usage: kelctl"), std::string::npos) << "with the usage";
	}
	// A command that does not exist: one line and where to look.
	outcome o = kelctl_run({"frobnicate", "vlan", "10"});
	EXPECT_EQ(o.rc, 2);
	EXPECT_EQ(o.sends, 0);
	// The whole of stderr is compared, so the general usage must not follow here as it does for a
	// known command.
	EXPECT_EQ(o.err, "kelctl: unknown command 'frobnicate'; 'kelctl help' lists the commands\n");
}

TEST_F(agent, help_for_every_command)
{
	outcome o = kelctl_run({"--help"});
	EXPECT_EQ(o.rc, 0);
	EXPECT_EQ(o.sends, 0);
	for (const char *name : {"status", "tunnels", "macs", "monitor", "add-tunnel", "del-tunnel", "set-eth", "add-port", "del-port",
				 "set-timeout", "set-tunnel-mtu", "set-local-switch", "del-mac", "flush-macs", "create-diag",
				 "destroy-diag"}) {
		SCOPED_TRACE(name);
		// The line break and indent in front and the space behind tie the match to an entry of the
		// command list, so a name inside a description or a longer name does not count.
		EXPECT_NE(o.out.find(std::string("\n  ") + name + " "), std::string::npos);
		// Help wins over the other checks: status takes no vlan argument, yet "status vlan 10 -h"
		// must print its help and return 0.
		for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
			     {name, "--help"}, {name, "vlan", "10", "-h"}, {"help", name}}) {
			outcome h = kelctl_run(args);
			EXPECT_EQ(h.rc, 0);
			EXPECT_EQ(h.sends, 0);
			// rfind with position 0 looks at the start of the string and nowhere else, so this
			// tests for a prefix.
			EXPECT_EQ(h.out.rfind(std::string("usage: kelctl [-j] [-p] [-s] ") + name, 0), 0u) << h.out;
		}
	}
	EXPECT_NE(o.out.find("exit status: 0 done, 1 refused by the kernel, 2 bad arguments"), std::string::npos);
}

using agent_unloaded = model_test;

TEST_F(agent_unloaded, says_the_module_is_not_loaded)
{
	// The lookup of the family fails, which has an exit status of its own, so a script can tell a
	// missing module from a refused command.
	outcome o = kelctl_run({"status"});
	EXPECT_EQ(o.rc, 3);
	EXPECT_EQ(o.err, "kelctl: kel_vamo is not loaded (no generic netlink family \"kel_vamo\")\n");
	EXPECT_EQ(o.sends, 1) << "the controller was asked, nothing else";
}

// A transport that cannot open, and one that answers nonsense.
class garbage : public kelctl::transport {
public:
	int send(const nl::bytes &) override { return 0; }
	// The returned length repeats the size of the buffer. kelctl thus gets what looks like a
	// successful read and has to reject it by its content.
	int recv(nl::bytes &b) override
	{
		b = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
		return 17;
	}
	std::uint32_t portid() const override { return 1; }
	int enable_ext_ack() override { return 0; }
};

TEST_F(agent_unloaded, communication_failures)
{
	std::ostringstream out, err;
	// A factory reports failure by returning null and storing a negative errno through its
	// argument; kelctl turns EACCES into the system's own text.
	int rc = kelctl::run({"status"}, [](int *e) -> std::unique_ptr<kelctl::transport> {
		*e = -EACCES;
		return nullptr;
	}, out, err);
	EXPECT_EQ(rc, 4);
	EXPECT_EQ(err.str(), "kelctl: cannot open a generic netlink socket: Permission denied\n");
	// Empties the stream so that the next comparison does not see the first message again.
	err.str("");
	// Sending works and the answer is unusable, yet the exit status is the same 4 as for a socket
	// that cannot be opened.
	rc = kelctl::run({"status"}, [](int *) { return std::make_unique<garbage>(); }, out, err);
	EXPECT_EQ(rc, 4);
	EXPECT_EQ(err.str(), "kelctl: status: malformed reply\n");
}

} // namespace
