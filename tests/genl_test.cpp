// SPDX-License-Identifier: GPL-2.0
// The control family "kel_vamo" through the model's netlink core: its policy
// under strict validation, permissions, the reply layouts, dumps across
// rounds, every handler's checks in their order, the uplink read racing its
// changes, and requests racing the module's stop.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "kel_vamo_version.h"
#include "lib/byteorder.h"
#include "lib/percpu.h"
#include "netlink.h"

namespace {

using nl::attr;
using nl::bytes;

// Builds the generic netlink header of one request. The family id is looked up by name on every
// call, so a header carries the id that is valid when it is built; a test that keeps sending after
// the module has gone must keep the header instead of calling this again.
nl::header req(std::uint8_t cmd, std::uint16_t flags = NLM_F_REQUEST | NLM_F_ACK)
{
	// A plain counter without a lock, so one thread at a time may call req(). The uplink test
	// calls it from a single thread while its threads run, and the unload test builds its headers
	// before starting any thread.
	static std::uint32_t seq;
	return {model::genl_family_id("kel_vamo"), cmd, flags, ++seq, KEL_GENL_VERSION};
}

// Leaves out NLM_F_ACK: a dump is ended by NLMSG_DONE, which is what the tests count as its last
// message.
nl::header dump_req(std::uint8_t cmd) { return req(cmd, NLM_F_REQUEST | NLM_F_DUMP); }

// Fixture for requests that need no devices of their own. Both clients talk to the same loaded
// module, so a state that admin is refused or granted can also be looked at through user.
class control : public loaded_test {
protected:
	// Sends one acknowledged request with the privileged client and returns the error of its
	// answer: 0 for a plain acknowledgement, otherwise a negative errno.
	int run(std::uint8_t cmd, const std::vector<attr> &attrs = {}) { return admin.error_of(req(cmd), attrs); }
	nl::client admin;
	// The false makes this client one without privilege, which is what earns it -EPERM on the
	// changing commands.
	nl::client user{false};
};

// ---- Policy and core -------------------------------------------------------

TEST_F(control, strict_validation_table)
{
	// An interface name has room for 15 characters and the closing NUL, 16 bytes together. The
	// pair sits on both sides of that limit: 15 passes the policy, 16 does not.
	const std::string name15(15, 'w'), name16(16, 'w');
	struct row {
		const char *what;
		std::uint8_t cmd;
		std::vector<attr> attrs;
		// Raw bytes appended after the last attribute, for malformed messages that the attribute
		// helpers cannot express.
		bytes tail;
		int err;
	};
	// DEL_TUNNEL of VLAN 10, which has no tunnel, answers -ENOENT once the
	// request passed validation; the extra attributes are policy-checked
	// and ignored by the handler.
	const attr vlan = nl::u16(KEL_ATTR_VLAN_ID, 10);
	// Read -ENOENT as "passed validation": the handler ran and found no tunnel. Other errors come
	// from the core before the handler. A binary attribute over its maximum gives -ERANGE, unlike
	// the -EINVAL of a wrong size elsewhere. The tail {8, 0, 9, 0} is an attribute header claiming
	// 8 bytes where only 4 are left. The last row has two faults and answers -EOPNOTSUPP, so the
	// operation is looked up before the attributes are parsed.
	const row rows[] = {
		{"valid", KEL_CMD_DEL_TUNNEL, {vlan}, {}, -ENOENT},
		{"u16 given 4 bytes", KEL_CMD_DEL_TUNNEL, {nl::u32(KEL_ATTR_VLAN_ID, 10)}, {}, -EINVAL},
		{"u16 given 1 byte", KEL_CMD_DEL_TUNNEL, {{KEL_ATTR_VLAN_ID, {10}}}, {}, -EINVAL},
		{"u8 given 2 bytes", KEL_CMD_DEL_TUNNEL, {vlan, nl::u16(KEL_ATTR_ENCAP_TYPE, 1)}, {}, -EINVAL},
		{"u32 given 8 bytes", KEL_CMD_DEL_TUNNEL, {vlan, nl::u64(KEL_ATTR_REMOTE_IP, 1)}, {}, -EINVAL},
		{"u64 given 4 bytes", KEL_CMD_DEL_TUNNEL, {vlan, nl::u32(KEL_ATTR_PKT_COUNT, 1)}, {}, -EINVAL},
		{"u64 given 8 bytes", KEL_CMD_DEL_TUNNEL, {vlan, nl::u64(KEL_ATTR_PKT_COUNT, 1)}, {}, -ENOENT},
		{"string of 15", KEL_CMD_DEL_TUNNEL, {vlan, nl::str(KEL_ATTR_WLAN_IFNAME, name15)}, {}, -ENOENT},
		{"string of 16", KEL_CMD_DEL_TUNNEL, {vlan, nl::str(KEL_ATTR_WLAN_IFNAME, name16)}, {}, -EINVAL},
		{"string without NUL", KEL_CMD_DEL_TUNNEL, {vlan, {KEL_ATTR_WLAN_IFNAME, {'w', 'l'}}}, {}, -EINVAL},
		{"empty string attribute", KEL_CMD_DEL_TUNNEL, {vlan, {KEL_ATTR_WLAN_IFNAME, {}}}, {}, -EINVAL},
		{"empty string", KEL_CMD_DEL_TUNNEL, {vlan, nl::str(KEL_ATTR_WLAN_IFNAME, "")}, {}, -ENOENT},
		{"version of 63", KEL_CMD_DEL_TUNNEL, {vlan, nl::str(KEL_ATTR_MODULE_VERSION, std::string(63, 'v'))}, {}, -ENOENT},
		{"version of 64", KEL_CMD_DEL_TUNNEL, {vlan, nl::str(KEL_ATTR_MODULE_VERSION, std::string(64, 'v'))}, {}, -EINVAL},
		{"binary of 6", KEL_CMD_DEL_TUNNEL, {vlan, {KEL_ATTR_MAC_ADDR, bytes(6, 1)}}, {}, -ENOENT},
		{"binary of 7", KEL_CMD_DEL_TUNNEL, {vlan, {KEL_ATTR_MAC_ADDR, bytes(7, 1)}}, {}, -ERANGE},
		{"type 0", KEL_CMD_DEL_TUNNEL, {vlan, nl::u32(0, 1)}, {}, -EINVAL},
		{"type 45", KEL_CMD_DEL_TUNNEL, {vlan, nl::u32(45, 1)}, {}, -EINVAL},
		{"type without policy", KEL_CMD_DEL_TUNNEL, {vlan, nl::u32(KEL_ATTR_MAC_ENTRY, 1)}, {}, -EINVAL},
		{"reply-only type", KEL_CMD_DEL_TUNNEL, {vlan, nl::u8(KEL_ATTR_PPE_AVAILABLE, 1)}, {}, -EINVAL},
		{"nested flag", KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID | NLA_F_NESTED, 10)}, {}, -EINVAL},
		{"byte-order flag", KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID | NLA_F_NET_BYTEORDER, 10)}, {}, -ENOENT},
		{"trailing bytes", KEL_CMD_DEL_TUNNEL, {vlan}, {0, 0}, -EINVAL},
		{"attribute longer than the message", KEL_CMD_DEL_TUNNEL, {vlan}, {8, 0, 9, 0}, -EINVAL},
		{"no operation: SET_BRIDGE", KEL_CMD_SET_BRIDGE, {}, {}, -EOPNOTSUPP},
		{"no operation: UNSPEC", KEL_CMD_UNSPEC, {}, {}, -EOPNOTSUPP},
		{"no operation: above the last", __KEL_CMD_MAX, {}, {}, -EOPNOTSUPP},
		{"no operation, bad attribute", KEL_CMD_SET_BRIDGE, {nl::u32(0, 1)}, {}, -EOPNOTSUPP},
	};
	// The rows are independent, since none of them changes any state. Each is sent raw rather than
	// through run(), because the tail has to be part of the message and the reply is checked for
	// its type as well as its error.
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_GT(admin.socket().send(nl::message(req(r.cmd), r.attrs, r.tail)), 0);
		std::vector<nl::reply> rep = admin.replies();
		// Exactly one answer: a refused request must not be followed by a separate
		// acknowledgement.
		ASSERT_EQ(rep.size(), 1u);
		EXPECT_EQ(rep[0].hdr.nlmsg_type, NLMSG_ERROR);
		EXPECT_EQ(rep[0].error, r.err);
	}

	// The generic header: reserved bits and flags the core has no meaning
	// for, and a message too short to hold it.
	nl::header reserved = req(KEL_CMD_DEL_TUNNEL);
	reserved.reserved = 1;
	// NLM_F_ROOT is one of the two bits that make up NLM_F_DUMP. Alone it does not ask for a dump,
	// and strict validation refuses it, while NLM_F_ECHO in the next header is a known flag and
	// lets the request reach the handler.
	nl::header root = req(KEL_CMD_DEL_TUNNEL, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT);
	nl::header echo = req(KEL_CMD_DEL_TUNNEL, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ECHO);
	EXPECT_EQ(admin.error_of(reserved, {vlan}), -EINVAL);
	EXPECT_EQ(admin.error_of(root, {vlan}), -EINVAL);
	EXPECT_EQ(admin.error_of(echo, {vlan}), -ENOENT);
	bytes shorty = nl::message(req(KEL_CMD_GET_STATUS), {});
	// An empty request is 20 bytes, 16 of netlink header and 4 of generic header. Cutting it to 16
	// leaves a netlink message that is well formed in itself but has no generic header.
	shorty.resize(NLMSG_HDRLEN);
	// Brings the message's own length in line with the cut. The length is the first field and
	// below 256, so on a little-endian machine its first byte is enough. Without this the message
	// would claim 20 bytes and fail for another reason.
	shorty[0] = NLMSG_HDRLEN;
	ASSERT_GT(admin.socket().send(shorty), 0);
	std::vector<nl::reply> rep = admin.replies();
	ASSERT_EQ(rep.size(), 1u);
	EXPECT_EQ(rep[0].error, -EINVAL);
}

TEST_F(control, validation_comes_before_the_handler_and_the_last_duplicate_counts)
{
	// The MTU attribute is valid and comes first, the unknown type 45 second. If the handler ran
	// before the whole message was checked, the MTU would become 1400 although the request fails.
	EXPECT_EQ(admin.error_of(req(KEL_CMD_SET_TUNNEL_MTU), {nl::u32(KEL_ATTR_TUNNEL_MTU, 1400), nl::u32(45, 0)}),
		  -EINVAL);
	EXPECT_EQ(tunnel_mtu, 1500u);
	EXPECT_EQ(model::log_count("kel_vamo:"), 0);
	// Both values are acceptable on their own, 100 and 1400 being at least 68, so the result shows
	// which duplicate is used and not which one passes a check.
	EXPECT_EQ(run(KEL_CMD_SET_TUNNEL_MTU, {nl::u32(KEL_ATTR_TUNNEL_MTU, 100), nl::u32(KEL_ATTR_TUNNEL_MTU, 1400)}), 0);
	EXPECT_EQ(tunnel_mtu, 1400u);
}

TEST_F(control, admin_operations_need_cap_net_admin)
{
	// Put straight into the table, so that the DEL_TUNNEL below has something to delete. Were the
	// permission check missing, tunnel 20 would be gone afterwards.
	ASSERT_EQ(kel_tunnel_add(20, KEL_ENCAP_VLAN, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
	// Adding the tunnel may log. Clearing here makes the later count of zero speak for the refused
	// requests alone.
	model::clear_log();
	// The attributes are filled in for each command, so that a request let through by mistake
	// would get as far as its handler and not stop at a missing attribute.
	const struct {
		std::uint8_t cmd;
		std::vector<attr> attrs;
	} admin_ops[] = {
		{KEL_CMD_SET_TIMEOUT, {nl::u32(KEL_ATTR_MAC_TIMEOUT, 120)}},
		{KEL_CMD_ADD_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 10), nl::u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_VLAN)}},
		{KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 20)}},
		{KEL_CMD_SET_TUNNEL_MTU, {nl::u32(KEL_ATTR_TUNNEL_MTU, 1400)}},
		{KEL_CMD_SET_LOCAL_SWITCH, {nl::u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 0)}},
		{KEL_CMD_FLUSH_MACS, {}},
		{KEL_CMD_SET_ETH, {nl::str(KEL_ATTR_ETH_IFNAME, "eth9")}},
		{KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth9"), nl::u16(KEL_ATTR_VLAN_ID, 1)}},
		{KEL_CMD_DEL_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth9")}},
		{KEL_CMD_DEL_MAC, {{KEL_ATTR_MAC_ADDR, {2, 0, 0, 0, 0, 1}}, nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0")}},
		{KEL_CMD_CREATE_DIAG, {nl::u16(KEL_ATTR_VLAN_ID, 10)}},
		{KEL_CMD_DESTROY_DIAG, {nl::u16(KEL_ATTR_VLAN_ID, 10)}},
	};
	for (const auto &op : admin_ops)
		EXPECT_EQ(user.error_of(req(op.cmd), op.attrs), -EPERM) << int(op.cmd);
	// Nothing ran.
	EXPECT_EQ(model::log_count("kel_vamo:"), 0);
	EXPECT_TRUE(model::umh_calls().empty());
	// The timeout is kept in ticks, so the default of 300 seconds is compared after multiplying by
	// the tick rate.
	EXPECT_EQ(kel_ctx.mac_timeout, 300 * plat_hz());
	EXPECT_EQ(kel_tunnel_find(10), nullptr);
	EXPECT_NE(kel_tunnel_find(20), nullptr);
	EXPECT_EQ(tunnel_mtu, 1500u);
	EXPECT_TRUE(local_switch_default);

	// Reading needs no privilege.
	std::vector<nl::reply> r = user.call(req(KEL_CMD_GET_STATUS, NLM_F_REQUEST));
	// This request does not ask for an acknowledgement, so the status message is the only reply.
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].genl.cmd, KEL_CMD_GET_STATUS);
	r = user.call(dump_req(KEL_CMD_LIST_TUNNELS));
	// Tunnel 20 and the closing NLMSG_DONE.
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].get<std::uint16_t>(KEL_ATTR_VLAN_ID), 20);
	EXPECT_EQ(r[1].hdr.nlmsg_type, NLMSG_DONE);
	// Requests and dumps are what each operation has.
	EXPECT_EQ(user.error_of(dump_req(KEL_CMD_GET_STATUS)), -EOPNOTSUPP);
	// Each command has one form: GET_STATUS answers a plain request and refuses a dump,
	// LIST_TUNNELS the other way round.
	EXPECT_EQ(user.error_of(req(KEL_CMD_LIST_TUNNELS)), -EOPNOTSUPP);
}

// ---- GET_STATUS ----------------------------------------------------------------

TEST_F(control, get_status_attributes_in_order_with_their_values)
{
	// Gives every counter on every CPU its own value. The index goes into the upper 32 bits and
	// the CPU into the lower, so swapped counters, a CPU left out and a sum cut to 32 bits all
	// show.
	for (int cpu = 0; cpu < model::nr_cpus(); cpu++) {
		kel_pcpu_stats *s = kel::per_cpu_ptr(kel_ctx.stats, cpu);
		// Walks the counters as an array of twelve u64 starting at vlan_pkts. This needs them to
		// stay adjacent and in this order in kel_pcpu_stats; inserting a field moves the indexes
		// used with sum() below.
		u64 *c = &s->vlan_pkts;
		for (int i = 0; i < 12; i++)
			c[i] = u64(i + 1) << 32 | u64(cpu + 1); // summed: (i+1) << 34 | 10
	}
	// The expected total over four CPUs. The upper part is (i + 1) << 32 taken four times, which
	// is (i + 1) << 34, and the lower is 1 + 2 + 3 + 4 = 10. For i = 0 that is 17179869194. A
	// model with another number of CPUs needs another formula.
	auto sum = [](int i) { return u64(i + 1) << 34 | 10; };
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VLAN, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
	ASSERT_EQ(kel_tunnel_add(11, KEL_ENCAP_VLAN, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
	net_device *eth = model::netdev_create("eth1");
	// The uplink keeps a reference of its own, and kel_eth_dev_set() takes over the one held here.
	// The creator's reference stays with the test for netdev_destroy().
	model::netdev_hold(eth);
	kel_eth_dev_set(eth);
	// Link 1500 and cap 1400 differ on purpose, so that the three MTU attributes of the reply
	// cannot be mistaken for each other.
	kel_ctx.eth_mtu = 1500;
	tunnel_mtu = 1400;
	kel_ctx.mac_timeout = 120 * plat_hz();
	local_switch_default = false;
	local_switch_max_age = 45;

	std::vector<nl::reply> r = admin.call(req(KEL_CMD_GET_STATUS, NLM_F_REQUEST));
	ASSERT_EQ(r.size(), 1u);
	const nl::reply &st = r[0];
	EXPECT_EQ(st.hdr.nlmsg_type, model::genl_family_id("kel_vamo"));
	// A single reply is not part of a multipart answer, so no flag is set. Contrast the
	// NLM_F_MULTI that dump messages carry.
	EXPECT_EQ(st.hdr.nlmsg_flags, 0);
	EXPECT_EQ(st.hdr.nlmsg_pid, admin.socket().portid());
	EXPECT_EQ(st.genl.cmd, KEL_CMD_GET_STATUS);
	EXPECT_EQ(st.genl.version, KEL_GENL_VERSION);
	// Compares the complete list, order included. Adding, dropping or moving an attribute in the
	// status reply has to be matched here.
	EXPECT_EQ(st.types(), (std::vector<std::uint16_t>{
		KEL_ATTR_MAC_TIMEOUT, KEL_ATTR_PKT_COUNT, KEL_ATTR_BYTE_COUNT, KEL_ATTR_ETH_IFNAME,
		KEL_ATTR_NUM_MACS, KEL_ATTR_NUM_TUNNELS, KEL_ATTR_NUM_HOOKS, KEL_ATTR_TUNNEL_TX_PKTS,
		KEL_ATTR_TUNNEL_TX_BYTES, KEL_ATTR_PPE_HW_TX_PKTS, KEL_ATTR_PPE_CPU_SUBMIT_PKTS,
		KEL_ATTR_PPE_CPU_SUBMIT_BYTES, KEL_ATTR_LINK_MTU, KEL_ATTR_TUNNEL_MTU, KEL_ATTR_EFFECTIVE_MTU,
		KEL_ATTR_MODULE_VERSION, KEL_ATTR_MODULE_GIT_HASH, KEL_ATTR_PPE_AVAILABLE,
		KEL_ATTR_PPE_OFFLOAD_ON, KEL_ATTR_LOCAL_SWITCH_DEFAULT, KEL_ATTR_LOCAL_SW_MAX_AGE,
		KEL_ATTR_LOCAL_SW_PKTS, KEL_ATTR_LOCAL_SW_BYTES, KEL_ATTR_LOCAL_SW_FLOOD_PKTS,
		KEL_ATTR_MAC_FLAPS, KEL_ATTR_PPE_INSTANCES, KEL_ATTR_PPE_BUSY_VLANS, KEL_ATTR_ABI_VERSION,
		KEL_ATTR_DROP_REASONS, KEL_ATTR_EVENTS_LOST}));
	// Set above as 120 seconds' worth of ticks and reported in seconds again.
	EXPECT_EQ(st.get<u32>(KEL_ATTR_MAC_TIMEOUT), 120u);
	EXPECT_EQ(st.get<u64>(KEL_ATTR_PKT_COUNT), sum(0));
	EXPECT_EQ(st.get<u64>(KEL_ATTR_BYTE_COUNT), sum(1));
	EXPECT_EQ(st.get_str(KEL_ATTR_ETH_IFNAME), "eth1");
	EXPECT_EQ(st.get<u32>(KEL_ATTR_NUM_MACS), 0u);
	EXPECT_EQ(st.get<u32>(KEL_ATTR_NUM_TUNNELS), 2u);
	EXPECT_EQ(st.get<u32>(KEL_ATTR_NUM_HOOKS), 0u);
	EXPECT_EQ(st.get<u64>(KEL_ATTR_TUNNEL_TX_PKTS), sum(2));
	EXPECT_EQ(st.get<u64>(KEL_ATTR_TUNNEL_TX_BYTES), sum(3));
	// Stays 0 although every per-CPU counter was filled, so this value does not come from them.
	// Indexes 6 and 7 are filled too but are not compared in this test.
	EXPECT_EQ(st.get<u64>(KEL_ATTR_PPE_HW_TX_PKTS), 0u);
	EXPECT_EQ(st.get<u64>(KEL_ATTR_PPE_CPU_SUBMIT_PKTS), sum(4));
	EXPECT_EQ(st.get<u64>(KEL_ATTR_PPE_CPU_SUBMIT_BYTES), sum(5));
	EXPECT_EQ(st.get<u32>(KEL_ATTR_LINK_MTU), 1500u);
	EXPECT_EQ(st.get<u32>(KEL_ATTR_TUNNEL_MTU), 1400u);
	EXPECT_EQ(st.get<u32>(KEL_ATTR_EFFECTIVE_MTU), 1400u);
	EXPECT_EQ(st.get_str(KEL_ATTR_MODULE_VERSION), KEL_VAMO_VERSION);
	EXPECT_EQ(st.get_str(KEL_ATTR_MODULE_GIT_HASH), KEL_VAMO_SRCREV);
	EXPECT_EQ(st.get<u8>(KEL_ATTR_PPE_AVAILABLE), 0);
	// Availability and the offload switch are separate answers: there is no engine here, yet the
	// switch reports on.
	EXPECT_EQ(st.get<u8>(KEL_ATTR_PPE_OFFLOAD_ON), 1);
	EXPECT_EQ(st.get<u8>(KEL_ATTR_LOCAL_SWITCH_DEFAULT), 0);
	EXPECT_EQ(st.get<u32>(KEL_ATTR_LOCAL_SW_MAX_AGE), 45u);
	EXPECT_EQ(st.get<u64>(KEL_ATTR_LOCAL_SW_PKTS), sum(8));
	EXPECT_EQ(st.get<u64>(KEL_ATTR_LOCAL_SW_BYTES), sum(9));
	EXPECT_EQ(st.get<u64>(KEL_ATTR_LOCAL_SW_FLOOD_PKTS), sum(10));
	EXPECT_EQ(st.get<u64>(KEL_ATTR_MAC_FLAPS), sum(11));
	// The literal 5 is deliberate in effect: raising the interface's version makes this line fail
	// until it is changed too.
	EXPECT_EQ(st.get<u32>(KEL_ATTR_ABI_VERSION), 5u);

	// Drops the uplink's reference first, since netdev_destroy() needs every reference but the
	// creator's gone.
	kel_eth_dev_set(nullptr);
	model::netdev_destroy(eth);
}

TEST_F(control, get_status_uplink_and_effective_mtu)
{
	// The effective MTU is the smaller of link and cap, with two special values. A cap of 0 means
	// no cap, so 1500 and 0 give 1500. A link of 0 gives 0 whatever the cap, as in the first row.
	// A cap above the link, 1600 over 1500, has no effect.
	struct {
		u32 link, cap, effective;
	} const cases[] = {{0, 1500, 0}, {1500, 0, 1500}, {1500, 1400, 1400}, {1500, 1500, 1500}, {1500, 1600, 1500}};
	for (const auto &c : cases) {
		// Written directly, with no uplink set. That is why the name reads "(none)" while the link
		// MTU still follows the value given.
		kel_ctx.eth_mtu = c.link;
		tunnel_mtu = c.cap;
		std::vector<nl::reply> r = admin.call(req(KEL_CMD_GET_STATUS, NLM_F_REQUEST));
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].get_str(KEL_ATTR_ETH_IFNAME), "(none)");
		EXPECT_EQ(r[0].get<u32>(KEL_ATTR_LINK_MTU), c.link);
		EXPECT_EQ(r[0].get<u32>(KEL_ATTR_EFFECTIVE_MTU), c.effective) << c.link << "/" << c.cap;
	}
	kel_ctx.eth_mtu = 0;
}

TEST_F(control, get_status_revision_is_eight_hex_digits_and_allocation_failure_is_enomem)
{
	const std::string rev = KEL_VAMO_SRCREV;
	EXPECT_EQ(rev.size(), 8u);
	EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string::npos) << rev;
	EXPECT_NE(std::string(KEL_VAMO_VERSION), "");
	// Makes the allocation of the reply fail once. The error has to come back as the answer to the
	// request, so the client is not left waiting.
	model::fail_next("genlmsg_new", -ENOMEM);
	EXPECT_EQ(admin.error_of(req(KEL_CMD_GET_STATUS)), -ENOMEM);
}

// ---- LIST_TUNNELS ---------------------------------------------------------------

TEST_F(control, list_tunnels_layout)
{
	// Two tunnels at the extremes: one with every optional value zero or not given, the other with
	// all of them set. The dump must leave out attributes for the first and send them for the
	// second.
	ASSERT_EQ(kel_tunnel_add(5, KEL_ENCAP_VLAN, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, kel::ipv4(192, 0, 2, 1), kel::ipv4(10, 0, 0, 2), 5000,
				 kel::cpu_to_be16(4789), KEL_LS_ON),
		  0);
	kel_tunnel *t = kel_tunnel_find(10);
	// Gives each CPU different packet counts and equal byte and flood counts. Over four CPUs they
	// add up to 1 + 2 + 3 + 4 = 10 packets, 4 * 100 = 400 bytes and 4 * 7 = 28 flooded packets,
	// the totals expected further down.
	for (int cpu = 0; cpu < model::nr_cpus(); cpu++)
		*kel::per_cpu_ptr(t->ls_stats, cpu) = {u64(cpu + 1), 100, 7, 0, 0, 0, 0, 0};
	// Turned off after the tunnels were added, so the effective value is worked out when listing.
	// Tunnel 5 follows the default to 0; tunnel 10 was set to on and stays at 1.
	local_switch_default = false;

	std::vector<nl::reply> r = user.call(dump_req(KEL_CMD_LIST_TUNNELS));
	// Two tunnels and NLMSG_DONE.
	ASSERT_EQ(r.size(), 3u);
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(r[i].hdr.nlmsg_flags, NLM_F_MULTI);
		EXPECT_EQ(r[i].genl.cmd, KEL_CMD_LIST_TUNNELS);
	}
	// Zero gateway, source, key and port are left out.
	EXPECT_EQ(r[0].types(), (std::vector<std::uint16_t>{
		KEL_ATTR_VLAN_ID, KEL_ATTR_ENCAP_TYPE, KEL_ATTR_LOCAL_SWITCH, KEL_ATTR_LOCAL_SWITCH_EFF,
		KEL_ATTR_LOCAL_SW_PKTS, KEL_ATTR_LOCAL_SW_BYTES, KEL_ATTR_LOCAL_SW_FLOOD_PKTS,
		KEL_ATTR_PPE_STATE, KEL_ATTR_PPE_REASON, KEL_ATTR_PPE_VP, KEL_ATTR_TX_PKTS, KEL_ATTR_TX_BYTES,
		KEL_ATTR_RX_PKTS, KEL_ATTR_RX_BYTES, KEL_ATTR_DROPS}));
	EXPECT_EQ(r[0].get<u8>(KEL_ATTR_LOCAL_SWITCH), KEL_LS_UNSET);
	EXPECT_EQ(r[0].get<u8>(KEL_ATTR_LOCAL_SWITCH_EFF), 0) << "inherits the default, now off";
	EXPECT_EQ(r[1].types(), (std::vector<std::uint16_t>{
		KEL_ATTR_VLAN_ID, KEL_ATTR_ENCAP_TYPE, KEL_ATTR_REMOTE_IP, KEL_ATTR_LOCAL_IP, KEL_ATTR_TUNNEL_KEY,
		KEL_ATTR_LOCAL_SWITCH, KEL_ATTR_LOCAL_SWITCH_EFF, KEL_ATTR_LOCAL_SW_PKTS, KEL_ATTR_LOCAL_SW_BYTES,
		KEL_ATTR_LOCAL_SW_FLOOD_PKTS, KEL_ATTR_DST_PORT, KEL_ATTR_PPE_STATE, KEL_ATTR_PPE_REASON,
		KEL_ATTR_PPE_VP, KEL_ATTR_TX_PKTS, KEL_ATTR_TX_BYTES, KEL_ATTR_RX_PKTS, KEL_ATTR_RX_BYTES,
		KEL_ATTR_DROPS}));
	const nl::reply &vx = r[1];
	EXPECT_EQ(vx.get<u16>(KEL_ATTR_VLAN_ID), 10);
	EXPECT_EQ(vx.get<u8>(KEL_ATTR_ENCAP_TYPE), KEL_ENCAP_VXLAN);
	EXPECT_EQ(vx.get<u32>(KEL_ATTR_REMOTE_IP), 0xC0000201u);
	EXPECT_EQ(vx.get<u32>(KEL_ATTR_LOCAL_IP), 0x0A000002u);
	EXPECT_EQ(vx.get<u32>(KEL_ATTR_TUNNEL_KEY), 5000u);
	EXPECT_EQ(vx.get<u8>(KEL_ATTR_LOCAL_SWITCH), KEL_LS_ON);
	EXPECT_EQ(vx.get<u8>(KEL_ATTR_LOCAL_SWITCH_EFF), 1);
	EXPECT_EQ(vx.get<u64>(KEL_ATTR_LOCAL_SW_PKTS), 10u);
	EXPECT_EQ(vx.get<u64>(KEL_ATTR_LOCAL_SW_BYTES), 400u);
	EXPECT_EQ(vx.get<u64>(KEL_ATTR_LOCAL_SW_FLOOD_PKTS), 28u);
	EXPECT_EQ(vx.get<u16>(KEL_ATTR_DST_PORT), 4789);
	EXPECT_EQ(vx.get<u8>(KEL_ATTR_PPE_STATE), KEL_PPE_OFF);
	EXPECT_EQ(vx.get<u8>(KEL_ATTR_PPE_REASON), KEL_PPE_REASON_NO_STACK);
	// Read as a signed value, because -1 is what a tunnel without offload reports.
	EXPECT_EQ(vx.get<s32>(KEL_ATTR_PPE_VP), -1);
	EXPECT_EQ(r[2].hdr.nlmsg_type, NLMSG_DONE);
	EXPECT_EQ(r[2].error, 0);
}

// Every tunnel once, in table order, however many rounds the buffers take.
TEST_F(control, list_tunnels_continues_across_rounds_without_loss_or_repetition)
{
	// VLANs 1 to 300 in rising order, enough tunnels that none of the buffer sizes below holds the
	// whole list.
	for (u16 vlan = 1; vlan <= 300; vlan++)
		ASSERT_EQ(kel_tunnel_add(vlan, KEL_ENCAP_VLAN, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
	for (std::size_t buflen : {4096, 16384, 32768}) {
		SCOPED_TRACE(buflen);
		// A new client for every size. Rounds grow to the largest buffer a socket was read with,
		// so reusing one would carry the size of an earlier pass into the next.
		nl::client c;
		ASSERT_GT(c.socket().send(nl::message(dump_req(KEL_CMD_LIST_TUNNELS), {})), 0);
		std::vector<bytes> d = c.drain(buflen);
		// The dump's place in the table has to survive between rounds, and with a single round
		// nothing of that would be tested.
		EXPECT_GT(d.size(), 2u) << "more than one round";
		std::vector<u16> seen;
		int done = 0;
		for (const bytes &datagram : d)
			for (const nl::reply &r : nl::parse(datagram)) {
				if (r.hdr.nlmsg_type == NLMSG_DONE) {
					done++;
					EXPECT_EQ(r.error, 0);
				} else {
					// NLMSG_DONE must close the dump; a tunnel arriving behind it would be lost to
					// a client that stops reading there.
					EXPECT_EQ(done, 0) << "a message after NLMSG_DONE";
					seen.push_back(r.get<u16>(KEL_ATTR_VLAN_ID));
				}
			}
		EXPECT_EQ(done, 1);
		ASSERT_EQ(seen.size(), 300u);
		// With 300 entries and entry i being VLAN i + 1, none can be missing, repeated or out of
		// order.
		for (u16 i = 0; i < 300; i++)
			EXPECT_EQ(seen[i], i + 1);
	}
}

// ---- Configuration ---------------------------------------------------------------------

TEST_F(control, add_tunnel_checks_in_order)
{
	using nl::u16;
	using nl::u32;
	// In this test u16 and u32 are the attribute builders, which hide the integer types of the
	// same names. The types are therefore written ::u16 and ::u32.
	const attr vlan = u16(KEL_ATTR_VLAN_ID, 10);
	const attr gw = u32(KEL_ATTR_REMOTE_IP, 0xC0000201);
	auto encap = [](::u8 e) { return nl::u8(KEL_ATTR_ENCAP_TYPE, e); };
	auto ls = [](::u8 v) { return nl::u8(KEL_ATTR_LOCAL_SWITCH, v); };
	struct row {
		const char *what;
		std::vector<attr> attrs;
		int err;
		const char *warning; // the one kel_vamo warning expected, or none
		::u32 key = 0;       // what the tunnel stores, when added
		::u16 port = 0;
		// In network order, as the tunnel stores it, while the attributes carry the gateway in
		// host order.
		be32 remote = 0;
	};
	const be32 g = kel::ipv4(192, 0, 2, 1);
	const row rows[] = {
		{"no VLAN", {encap(KEL_ENCAP_VLAN)}, -EINVAL, nullptr},
		{"no encapsulation", {vlan}, -EINVAL, nullptr},
		{"encapsulation 6", {vlan, encap(6), gw}, -EINVAL, nullptr},
		{"VXLAN without gateway", {vlan, encap(KEL_ENCAP_VXLAN)}, -EINVAL, nullptr},
		{"SoftGRE without gateway", {vlan, encap(KEL_ENCAP_SOFTGRE)}, -EINVAL, nullptr},
		{"GENEVE without gateway", {vlan, encap(KEL_ENCAP_GENEVE)}, -EINVAL, nullptr},
		{"gre-udp without gateway", {vlan, encap(KEL_ENCAP_GRE_UDP)}, -EINVAL, nullptr},
		{"plain VLAN needs no gateway", {vlan, encap(KEL_ENCAP_VLAN)}, 0, nullptr, 0, 0, 0},
		{"plain VLAN ignores one", {vlan, encap(KEL_ENCAP_VLAN), gw}, 0, nullptr, 0, 0, 0},
		{"none", {vlan, encap(KEL_ENCAP_NONE)}, 0, nullptr, 0, 0, 0},
		{"local switching 3", {vlan, encap(KEL_ENCAP_VLAN), ls(3)}, -EINVAL, nullptr},
		{"local switching before the VNI", {vlan, encap(KEL_ENCAP_VXLAN), gw, ls(3),
						     u32(KEL_ATTR_TUNNEL_KEY, 0x1000000)}, -EINVAL, nullptr},
		{"VXLAN defaults", {vlan, encap(KEL_ENCAP_VXLAN), gw}, 0, nullptr, 10, 4789, g},
		{"GENEVE defaults", {vlan, encap(KEL_ENCAP_GENEVE), gw}, 0, nullptr, 10, 6081, g},
		{"VNI of 24 bits", {vlan, encap(KEL_ENCAP_VXLAN), gw, u32(KEL_ATTR_TUNNEL_KEY, 0xFFFFFF)}, 0, nullptr,
		 0xFFFFFF, 4789, g},
		{"VNI of 25 bits", {vlan, encap(KEL_ENCAP_VXLAN), gw, u32(KEL_ATTR_TUNNEL_KEY, 0x1000000)}, -EINVAL,
		 "kel_vamo: vlan 10: VNI 16777216 does not fit in 24 bits\n"},
		{"VXLAN port", {vlan, encap(KEL_ENCAP_VXLAN), gw, u16(KEL_ATTR_DST_PORT, 4790)}, -EINVAL,
		 "kel_vamo: vlan 10: VXLAN supports only UDP port 4789\n"},
		{"GENEVE port", {vlan, encap(KEL_ENCAP_GENEVE), gw, u16(KEL_ATTR_DST_PORT, 4789)}, -EINVAL,
		 "kel_vamo: vlan 10: GENEVE supports only UDP port 6081\n"},
		{"VNI before port", {vlan, encap(KEL_ENCAP_GENEVE), gw, u32(KEL_ATTR_TUNNEL_KEY, 0x1000000),
				      u16(KEL_ATTR_DST_PORT, 1)}, -EINVAL,
		 "kel_vamo: vlan 10: VNI 16777216 does not fit in 24 bits\n"},
		{"gre-udp", {vlan, encap(KEL_ENCAP_GRE_UDP), gw}, -EINVAL, "kel_vamo: vlan 10: gre-udp is not supported\n"},
		{"SoftGRE key and port as given", {vlan, encap(KEL_ENCAP_SOFTGRE), gw, u32(KEL_ATTR_TUNNEL_KEY, 7),
						    u16(KEL_ATTR_DST_PORT, 99)}, 0, nullptr, 7, 99, g},
		{"VLAN 4095", {u16(KEL_ATTR_VLAN_ID, 4095), encap(KEL_ENCAP_VLAN)}, -EINVAL, nullptr},
		// A gateway is one host.
		{"gateway 0.0.0.0", {vlan, encap(KEL_ENCAP_VXLAN), u32(KEL_ATTR_REMOTE_IP, 0)}, -EINVAL,
		 "kel_vamo: vlan 10: gateway 0.0.0.0 is not a unicast address\n"},
		{"gateway 255.255.255.255", {vlan, encap(KEL_ENCAP_SOFTGRE), u32(KEL_ATTR_REMOTE_IP, 0xFFFFFFFF)}, -EINVAL,
		 "kel_vamo: vlan 10: gateway 255.255.255.255 is not a unicast address\n"},
		{"gateway 224.0.0.1", {vlan, encap(KEL_ENCAP_GENEVE), u32(KEL_ATTR_REMOTE_IP, 0xE0000001)}, -EINVAL,
		 "kel_vamo: vlan 10: gateway 224.0.0.1 is not a unicast address\n"},
		{"gateway 239.255.255.255", {vlan, encap(KEL_ENCAP_VXLAN), u32(KEL_ATTR_REMOTE_IP, 0xEFFFFFFF)}, -EINVAL,
		 "kel_vamo: vlan 10: gateway 239.255.255.255 is not a unicast address\n"},
		{"gateway checked before gre-udp", {vlan, encap(KEL_ENCAP_GRE_UDP), u32(KEL_ATTR_REMOTE_IP, 0)}, -EINVAL,
		 "kel_vamo: vlan 10: gateway 0.0.0.0 is not a unicast address\n"},
		{"gateway 223.255.255.255", {vlan, encap(KEL_ENCAP_VXLAN), u32(KEL_ATTR_REMOTE_IP, 0xDFFFFFFF)}, 0,
		 nullptr, 10, 4789, kel::ipv4(223, 255, 255, 255)},
		{"gateway 240.0.0.1", {vlan, encap(KEL_ENCAP_SOFTGRE), u32(KEL_ATTR_REMOTE_IP, 0xF0000001)}, 0, nullptr,
		 0, 0, kel::ipv4(240, 0, 0, 1)},
		{"plain VLAN ignores a group address", {vlan, encap(KEL_ENCAP_VLAN), u32(KEL_ATTR_REMOTE_IP, 0xE0000001)},
		 0, nullptr, 0, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		model::clear_log();
		EXPECT_EQ(run(KEL_CMD_ADD_TUNNEL, r.attrs), r.err);
		// Counts warnings only; lines of other levels, such as those a successful add may write,
		// are not the concern of this table.
		int warnings = 0;
		for (const model::log_line &l : model::log())
			if (l.level == PLAT_LOG_WARNING) {
				warnings++;
				// A warning where none is expected is compared with "(none)", so the failure
				// prints the unexpected text.
				EXPECT_EQ(l.text, r.warning ? r.warning : "(none)");
			}
		EXPECT_EQ(warnings, r.warning ? 1 : 0);
		kel_tunnel *t = kel_tunnel_find(10);
		// The tunnel exists exactly when the request succeeded, so a refusal must leave nothing
		// half built in the table.
		ASSERT_EQ(t != nullptr, r.err == 0);
		if (!t)
			continue;
		EXPECT_EQ(t->key, r.key);
		EXPECT_EQ(kel::be16_to_cpu(t->dst_port), r.port);
		EXPECT_EQ(t->remote_ip, r.remote);
		// Every accepted row uses VLAN 10, so the tunnel has to go before the next row, whose
		// refusal is checked by finding no tunnel there.
		ASSERT_EQ(kel_tunnel_del(10), 0);
	}
}

// Every refusal of a handler says why in the extended acknowledgement,
// naming the attribute concerned (its offset in the request) or the one
// missing; the kernel's log lines stay as they are.
TEST_F(control, refusals_carry_their_reason)
{
	using nl::u16;
	using nl::u32;
	using nl::u8;
	nl::client c;
	// The kernel sends the reason only to sockets that asked for it. The option is set on a client
	// of this test's own, which leaves the fixture's admin with plain errors.
	ASSERT_EQ(c.socket().set_option(NETLINK_EXT_ACK, 1), 0);
	const attr vlan = u16(KEL_ATTR_VLAN_ID, 10);
	const attr gw = u32(KEL_ATTR_REMOTE_IP, 0xC0000201);
	struct row {
		std::uint8_t cmd;
		std::vector<attr> attrs;
		int err;
		const char *msg;
		// In each row either this or the missing type is set, not both: a value that is wrong can
		// be pointed at, one that is absent has no offset and is named by its type.
		std::uint16_t bad;  // the attribute at the offset sent, or 0
		std::uint16_t miss; // the missing type sent, or 0
	};
	// All rows are refusals and leave the state alone, so they can stand in any order. That also
	// keeps VLAN 10 without a tunnel, which the -ENOENT row of DEL_TUNNEL relies on.
	const row rows[] = {
		{KEL_CMD_SET_TIMEOUT, {}, -EINVAL, "Missing the MAC timeout", 0, KEL_ATTR_MAC_TIMEOUT},
		{KEL_CMD_SET_TIMEOUT, {u32(KEL_ATTR_MAC_TIMEOUT, 0)}, -EINVAL, "The MAC timeout must be at least 1 second",
		 KEL_ATTR_MAC_TIMEOUT, 0},
		{KEL_CMD_ADD_TUNNEL, {u8(KEL_ATTR_ENCAP_TYPE, 1)}, -EINVAL, "Missing the VLAN", 0, KEL_ATTR_VLAN_ID},
		{KEL_CMD_ADD_TUNNEL, {vlan}, -EINVAL, "Missing the encapsulation", 0, KEL_ATTR_ENCAP_TYPE},
		{KEL_CMD_ADD_TUNNEL, {vlan, u8(KEL_ATTR_ENCAP_TYPE, 6)}, -EINVAL, "Unknown encapsulation",
		 KEL_ATTR_ENCAP_TYPE, 0},
		{KEL_CMD_ADD_TUNNEL, {vlan, u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_SOFTGRE)}, -EINVAL,
		 "This encapsulation needs the gateway's address", 0, KEL_ATTR_REMOTE_IP},
		{KEL_CMD_ADD_TUNNEL, {vlan, u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_SOFTGRE), u32(KEL_ATTR_REMOTE_IP, 0xE0000001)},
		 -EINVAL, "The gateway must be a unicast address", KEL_ATTR_REMOTE_IP, 0},
		{KEL_CMD_ADD_TUNNEL, {vlan, u8(KEL_ATTR_ENCAP_TYPE, 1), u8(KEL_ATTR_LOCAL_SWITCH, 3)}, -EINVAL,
		 "Local switching must be 0 (default), 1 (off) or 2 (on)", KEL_ATTR_LOCAL_SWITCH, 0},
		{KEL_CMD_ADD_TUNNEL, {vlan, u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_VXLAN), gw, u32(KEL_ATTR_TUNNEL_KEY, 1 << 24)},
		 -EINVAL, "The VNI does not fit in 24 bits", KEL_ATTR_TUNNEL_KEY, 0},
		{KEL_CMD_ADD_TUNNEL, {vlan, u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_VXLAN), gw, u16(KEL_ATTR_DST_PORT, 1)},
		 -EINVAL, "VXLAN supports only UDP port 4789", KEL_ATTR_DST_PORT, 0},
		{KEL_CMD_ADD_TUNNEL, {vlan, u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_GENEVE), gw, u16(KEL_ATTR_DST_PORT, 1)},
		 -EINVAL, "GENEVE supports only UDP port 6081", KEL_ATTR_DST_PORT, 0},
		{KEL_CMD_ADD_TUNNEL, {vlan, u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_GRE_UDP), gw}, -EINVAL,
		 "gre-udp is not supported", KEL_ATTR_ENCAP_TYPE, 0},
		{KEL_CMD_ADD_TUNNEL, {u16(KEL_ATTR_VLAN_ID, 4095), u8(KEL_ATTR_ENCAP_TYPE, 1)}, -EINVAL,
		 "The VLAN must be 0 to 4094", KEL_ATTR_VLAN_ID, 0},
		{KEL_CMD_DEL_TUNNEL, {}, -EINVAL, "Missing the VLAN", 0, KEL_ATTR_VLAN_ID},
		{KEL_CMD_DEL_TUNNEL, {vlan}, -ENOENT, "The VLAN has no tunnel", KEL_ATTR_VLAN_ID, 0},
		{KEL_CMD_SET_ETH, {}, -EINVAL, "Missing the uplink's name", 0, KEL_ATTR_ETH_IFNAME},
		{KEL_CMD_SET_ETH, {nl::str(KEL_ATTR_ETH_IFNAME, "eth9")}, -ENODEV, "No such interface", KEL_ATTR_ETH_IFNAME,
		 0},
		{KEL_CMD_ADD_PORT, {vlan}, -EINVAL, "Missing the port's name", 0, KEL_ATTR_PORT_IFNAME},
		{KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth9")}, -EINVAL, "Missing the VLAN", 0,
		 KEL_ATTR_VLAN_ID},
		{KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth9"), vlan}, -ENODEV, "No such interface",
		 KEL_ATTR_PORT_IFNAME, 0},
		{KEL_CMD_DEL_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth9")}, -ENODEV, "No such interface",
		 KEL_ATTR_PORT_IFNAME, 0},
		{KEL_CMD_SET_TUNNEL_MTU, {u32(KEL_ATTR_TUNNEL_MTU, 67)}, -EINVAL,
		 "The tunnel MTU must be 0 (no cap) or at least 68", KEL_ATTR_TUNNEL_MTU, 0},
		{KEL_CMD_SET_LOCAL_SWITCH, {u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 2)}, -EINVAL,
		 "The default must be 0 (off) or 1 (on)", KEL_ATTR_LOCAL_SWITCH_DEFAULT, 0},
		{KEL_CMD_SET_LOCAL_SWITCH, {u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 1), u32(KEL_ATTR_LOCAL_SW_MAX_AGE, 0)},
		 -EINVAL, "The maximum age must be 1 to 3600 seconds", KEL_ATTR_LOCAL_SW_MAX_AGE, 0},
		{KEL_CMD_DEL_MAC, {nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0")}, -EINVAL, "Missing the MAC address", 0,
		 KEL_ATTR_MAC_ADDR},
		{KEL_CMD_DEL_MAC, {{KEL_ATTR_MAC_ADDR, {2, 0, 0, 0, 1}}, nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0")}, -EINVAL,
		 "A MAC address has 6 bytes", KEL_ATTR_MAC_ADDR, 0},
		{KEL_CMD_DEL_MAC, {{KEL_ATTR_MAC_ADDR, {2, 0, 0, 0, 0, 1}}, nl::str(KEL_ATTR_WLAN_IFNAME, "")}, -EINVAL,
		 "Empty interface name", KEL_ATTR_WLAN_IFNAME, 0},
		{KEL_CMD_DEL_MAC, {{KEL_ATTR_MAC_ADDR, {2, 0, 0, 0, 0, 1}}, nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0")}, -ENOENT,
		 "The MAC address is not in the table", KEL_ATTR_MAC_ADDR, 0},
		{KEL_CMD_CREATE_DIAG, {}, -EINVAL, "Missing the VLAN", 0, KEL_ATTR_VLAN_ID},
		{KEL_CMD_DESTROY_DIAG, {}, -EINVAL, "Missing the VLAN", 0, KEL_ATTR_VLAN_ID},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::to_string(r.cmd) + ": " + r.msg);
		model::clear_log();
		// Kept after sending, because the offset in the answer counts from the start of this very
		// message.
		const bytes sent = nl::message(req(r.cmd), r.attrs);
		ASSERT_GT(c.socket().send(sent), 0);
		std::vector<nl::reply> got = c.replies();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].error, r.err);
		EXPECT_EQ(got[0].get_str(NLMSGERR_ATTR_MSG), r.msg);
		if (r.bad) {
			// For {vlan, encapsulation 6} the headers take 16 + 4 bytes, so the VLAN attribute
			// starts at 20. It is 4 + 2 bytes padded to 8, which puts the encapsulation at offset
			// 28, and the type read there must be KEL_ATTR_ENCAP_TYPE.
			const std::uint32_t offs = got[0].get<std::uint32_t>(NLMSGERR_ATTR_OFFS);
			// A whole attribute header must lie within the message before it is copied out; a bad
			// offset ends the test here and does not read past the buffer.
			ASSERT_LE(offs + NLA_HDRLEN, sent.size());
			nlattr at;
			// Copied rather than cast, as a byte buffer promises no alignment or type for an
			// nlattr.
			std::memcpy(&at, sent.data() + offs, sizeof(at));
			EXPECT_EQ(at.nla_type, r.bad);
		} else {
			// A refusal over a missing attribute must not point at some other attribute that
			// happens to be present.
			EXPECT_EQ(got[0].find(NLMSGERR_ATTR_OFFS), nullptr);
		}
		if (r.miss) {
			EXPECT_EQ(got[0].get<std::uint32_t>(NLMSGERR_ATTR_MISS_TYPE), r.miss);
		} else {
			EXPECT_EQ(got[0].find(NLMSGERR_ATTR_MISS_TYPE), nullptr);
		}
	}
	EXPECT_EQ(kel_tunnel_find(10), nullptr);
}

TEST_F(control, add_tunnel_passes_values_and_table_results_through)
{
	// All values differ from their defaults, so each one found in the tunnel must have come from
	// the request. 0x0A010203 is 10.1.2.3.
	EXPECT_EQ(run(KEL_CMD_ADD_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 20), nl::u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_SOFTGRE),
					   nl::u32(KEL_ATTR_REMOTE_IP, 0x0A010203), nl::u32(KEL_ATTR_LOCAL_IP, 0x0A000001),
					   nl::u8(KEL_ATTR_LOCAL_SWITCH, KEL_LS_OFF)}),
		  0);
	kel_tunnel *t = kel_tunnel_find(20);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->remote_ip, kel::ipv4(10, 1, 2, 3));
	EXPECT_EQ(t->local_ip, kel::ipv4(10, 0, 0, 1));
	EXPECT_EQ(t->local_switch, KEL_LS_OFF);
	// The VNI rule of the table.
	const std::vector<attr> vni5000 = {nl::u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_VXLAN), nl::u32(KEL_ATTR_REMOTE_IP, 1),
					   nl::u32(KEL_ATTR_TUNNEL_KEY, 5000)};
	// The same VXLAN tunnel for a VLAN of choice. The VLAN goes last, behind the attributes that
	// depend on it, as the order within a message does not matter.
	auto with_vlan = [&](::u16 v) {
		std::vector<attr> a = vni5000;
		a.push_back(nl::u16(KEL_ATTR_VLAN_ID, v));
		return a;
	};
	EXPECT_EQ(run(KEL_CMD_ADD_TUNNEL, with_vlan(30)), 0);
	// VNI 5000 already belongs to VLAN 30. The table refuses a second VLAN with it, and the
	// handler must hand -EEXIST on unchanged.
	EXPECT_EQ(run(KEL_CMD_ADD_TUNNEL, with_vlan(31)), -EEXIST);
	EXPECT_EQ(run(KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 30)}), 0);
	// The same request again: the first one removed the tunnel, so this one has nothing to find.
	EXPECT_EQ(run(KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 30)}), -ENOENT);
	EXPECT_EQ(run(KEL_CMD_DEL_TUNNEL), -EINVAL);
	EXPECT_EQ(kel_tunnel_find(30), nullptr);
}

TEST_F(control, set_tunnel_mtu_bounds)
{
	// 0 switches the cap off and is the one value allowed below 68, the smallest MTU IPv4 permits.
	// 67 and 68 are the two sides of the bound, and 9000 shows that the cap may lie above the
	// usual link MTU.
	const struct {
		u32 value;
		int err;
	} cases[] = {{0, 0}, {1, -EINVAL}, {67, -EINVAL}, {68, 0}, {9000, 0}};
	for (const auto &c : cases) {
		// Set back before each value, so that a refused one is recognised by 1500 still being
		// there and not by what the previous case left.
		tunnel_mtu = 1500;
		model::clear_log();
		EXPECT_EQ(run(KEL_CMD_SET_TUNNEL_MTU, {nl::u32(KEL_ATTR_TUNNEL_MTU, c.value)}), c.err) << c.value;
		EXPECT_EQ(tunnel_mtu, c.err ? 1500 : c.value);
		// The message is written for a change and not for a refusal, which the count of 1 or 0
		// checks.
		EXPECT_EQ(model::log_count("kel_vamo: tunnel_mtu set to " + std::to_string(c.value) + "\n"),
			  c.err ? 0 : 1);
	}
	EXPECT_EQ(run(KEL_CMD_SET_TUNNEL_MTU), -EINVAL);
	tunnel_mtu = 1500;
}

TEST_F(control, set_timeout)
{
	EXPECT_EQ(run(KEL_CMD_SET_TIMEOUT), -EINVAL);
	EXPECT_EQ(run(KEL_CMD_SET_TIMEOUT, {nl::u32(KEL_ATTR_MAC_TIMEOUT, 0)}), -EINVAL);
	// Neither the missing nor the zero timeout may have touched the default.
	EXPECT_EQ(kel_ctx.mac_timeout, 300 * plat_hz());
	// 4000000000 still fits in 32 bits, but its number of ticks does not: at 100 per second it is
	// 400000000000. The multiplication has to be done in 64 bits.
	EXPECT_EQ(run(KEL_CMD_SET_TIMEOUT, {nl::u32(KEL_ATTR_MAC_TIMEOUT, 4000000000u)}), 0);
	EXPECT_EQ(kel_ctx.mac_timeout, 4000000000ul * plat_hz()) << "no 32-bit overflow";
	EXPECT_EQ(run(KEL_CMD_SET_TIMEOUT, {nl::u32(KEL_ATTR_MAC_TIMEOUT, 120)}), 0);
	EXPECT_EQ(model::log_count("kel_vamo: MAC timeout set to 120 seconds\n"), 1);
	std::vector<nl::reply> r = admin.call(req(KEL_CMD_GET_STATUS, NLM_F_REQUEST));
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].get<u32>(KEL_ATTR_MAC_TIMEOUT), 120u);
}

// With an engine present, so that a changed default reaches the offload.
class control_offload : public offload_test {
protected:
	nl::client admin;
};

TEST_F(control_offload, set_local_switch_checks_both_values_before_either_changes)
{
	using nl::u32;
	using nl::u8;
	struct row {
		std::vector<attr> attrs;
		int err;
		bool want_default;
		::u32 want_age;
		long kicks; // offload re-evaluations
		std::vector<const char *> messages;
	};
	// The rows build on each other, each expecting the state the previous one left. The refused
	// ones keep the start values true and 30 even when one of the two attributes is valid. The age
	// alone is refused, the default being required. After 0 and 3600 are set, repeating 0 without
	// an age keeps 3600 and causes no re-evaluation, as nothing changed, but is logged all the
	// same.
	const row rows[] = {
		{{u8(KEL_ATTR_LOCAL_SW_MAX_AGE, 0)}, -EINVAL, true, 30, 0, {}}, // wrong size: policy
		{{u32(KEL_ATTR_LOCAL_SW_MAX_AGE, 100)}, -EINVAL, true, 30, 0, {}},
		{{u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 2), u32(KEL_ATTR_LOCAL_SW_MAX_AGE, 100)}, -EINVAL, true, 30, 0, {}},
		{{u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 0), u32(KEL_ATTR_LOCAL_SW_MAX_AGE, 3601)}, -EINVAL, true, 30, 0, {}},
		{{u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 0), u32(KEL_ATTR_LOCAL_SW_MAX_AGE, 0)}, -EINVAL, true, 30, 0, {}},
		{{u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 0), u32(KEL_ATTR_LOCAL_SW_MAX_AGE, 3600)}, 0, false, 3600, 1,
		 {"kel_vamo: local_switch default set to false\n", "kel_vamo: local_switch_max_age set to 3600s\n"}},
		{{u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 0)}, 0, false, 3600, 0, {"kel_vamo: local_switch default set to false\n"}},
		{{u8(KEL_ATTR_LOCAL_SWITCH_DEFAULT, 1), u32(KEL_ATTR_LOCAL_SW_MAX_AGE, 1)}, 0, true, 1, 1,
		 {"kel_vamo: local_switch default set to true\n", "kel_vamo: local_switch_max_age set to 1s\n"}},
	};
	for (const row &r : rows) {
		model::clear_log();
		model::clear_trace();
		EXPECT_EQ(admin.error_of(req(KEL_CMD_SET_LOCAL_SWITCH), r.attrs), r.err);
		EXPECT_EQ(local_switch_default, r.want_default);
		EXPECT_EQ(local_switch_max_age, r.want_age);
		EXPECT_EQ(kicks(), r.kicks);
		std::vector<std::string> logged;
		// Other parts of the model may log as well, so only lines with the module's prefix are
		// compared, in their order.
		for (const model::log_line &l : model::log())
			if (l.text.rfind("kel_vamo: ", 0) == 0)
				logged.push_back(l.text);
		EXPECT_EQ(logged, std::vector<std::string>(r.messages.begin(), r.messages.end()));
		// Runs the work the request queued, so that a re-evaluation still pending does not reach
		// into the next row's count.
		model::run_due_work();
	}
}

// ---- Interfaces and MACs ------------------------------------------------------------------

// Devices of the test's own, torn down after the module.
class control_devices : public netdev_test {
protected:
	int run(std::uint8_t cmd, const std::vector<attr> &attrs = {}) { return admin.error_of(req(cmd), attrs); }
	// Lists the hooked devices in the order of the module's list, with " port" after those added
	// as ports. One comparison thus covers which devices are hooked, their order and their kind.
	static std::vector<std::string> hooked()
	{
		std::vector<std::string> names;
		// The list may be walked only under its lock; the names are copied into strings, so
		// nothing refers to the hooks once it is released.
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		const kel_iface_hook *h;
		list_for_each_entry(h, &kel_ctx.hooks, list)
			names.push_back(std::string(plat_netdev_name(h->dev)) + (h->is_port ? " port" : ""));
		return names;
	}
	// Keeps only the error level, so the informational lines of a successful command do not
	// disturb the comparison.
	static std::vector<std::string> errors_logged()
	{
		std::vector<std::string> errors;
		for (const model::log_line &l : model::log())
			if (l.level == PLAT_LOG_ERR)
				errors.push_back(l.text);
		return errors;
	}
	// Learns client number n on a device. The number goes into the last two bytes of the address,
	// so 300 = 0x012C becomes 02:00:00:00:01:2c and up to 65535 clients stay distinct. The dump
	// test turns the bytes back into the number.
	static void learn(unsigned int n, net_device *dev, u16 vlan)
	{
		const u8 mac[6] = {0x02, 0, 0, 0, u8(n >> 8), u8(n)};
		// Learning belongs to the packet path, so it is called in the softirq context it would
		// have there.
		model::softirq_scope s;
		kel_mac_learn(mac, dev, vlan, false);
	}
	nl::client admin;
};

TEST_F(control_devices, tunnels_hook_and_unhook_the_vlans_wireless_interfaces)
{
	dev("wlan0-v10");
	dev("wlan1-v10");
	dev("wlan0-v20");
	// Kept for the second half. This device and wlan0-v20 belong to other VLANs and must not be
	// hooked when the tunnel of VLAN 10 is added.
	net_device *other = dev("wlan0-v30");
	const std::vector<attr> vlan10 = {nl::u16(KEL_ATTR_VLAN_ID, 10), nl::u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_SOFTGRE),
					  nl::u32(KEL_ATTR_REMOTE_IP, 0xC0000201)};
	ASSERT_EQ(run(KEL_CMD_ADD_TUNNEL, vlan10), 0);
	EXPECT_EQ(hooked(), (std::vector<std::string>{"wlan0-v10", "wlan1-v10"}));
	{
		// Two protections for two things: the RCU read section covers the tunnel looked up and
		// compared, the spinlock covers the list of hooks.
		kel::rcu_read_guard rcu;
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		const kel_iface_hook *h;
		list_for_each_entry(h, &kel_ctx.hooks, list)
			EXPECT_EQ(h->tunnel, kel_tunnel_find(10)) << "bound to the VLAN's tunnel";
	}
	EXPECT_EQ(run(KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
	EXPECT_TRUE(hooked().empty());
	// The unhooking happens also for a VLAN without a tunnel.
	ASSERT_EQ(hook_add(other, 30, false), 0);
	// The hook was placed by hand and VLAN 30 never had a tunnel. The request reports that, and
	// still has to take the hook away.
	EXPECT_EQ(run(KEL_CMD_DEL_TUNNEL, {nl::u16(KEL_ATTR_VLAN_ID, 30)}), -ENOENT);
	EXPECT_TRUE(hooked().empty());
}

TEST_F(control_devices, add_port_checks_in_order)
{
	net_device *eth = dev("eth0");
	net_device *port = dev("eth1");
	dev("wlan0-v10");
	model::netdev_hold(eth);
	kel_eth_dev_set(eth);
	// This device is created without dev(), so the fixture does not own it and the test has to
	// unhook and destroy it at the end.
	ASSERT_EQ(hook_add(model::netdev_create("wlan5"), 5, false), 0); // hooked, not a port
	// The rows run in order. The port is added by the sixth row, and the last one fails because of
	// it: eth1 is hooked already, even though the VLAN differs. VLAN 60000 is accepted here,
	// unlike the limit of 4094 for tunnels.
	const struct {
		std::vector<attr> attrs;
		int err;
		const char *message; // the error logged, or null
	} rows[] = {
		{{nl::u16(KEL_ATTR_VLAN_ID, 5)}, -EINVAL, nullptr},
		{{nl::str(KEL_ATTR_PORT_IFNAME, "eth1")}, -EINVAL, nullptr},
		{{nl::str(KEL_ATTR_PORT_IFNAME, "eth9"), nl::u16(KEL_ATTR_VLAN_ID, 5)}, -ENODEV,
		 "kel_vamo: port interface eth9 not found\n"},
		{{nl::str(KEL_ATTR_PORT_IFNAME, "eth0"), nl::u16(KEL_ATTR_VLAN_ID, 5)}, -EINVAL,
		 "kel_vamo: cannot add-port on upstream eth interface eth0\n"},
		{{nl::str(KEL_ATTR_PORT_IFNAME, "wlan5"), nl::u16(KEL_ATTR_VLAN_ID, 5)}, -EEXIST, nullptr},
		{{nl::str(KEL_ATTR_PORT_IFNAME, "eth1"), nl::u16(KEL_ATTR_VLAN_ID, 60000)}, 0, nullptr},
		{{nl::str(KEL_ATTR_PORT_IFNAME, "eth1"), nl::u16(KEL_ATTR_VLAN_ID, 5)}, -EEXIST, nullptr},
	};
	for (const auto &r : rows) {
		model::clear_log();
		EXPECT_EQ(run(KEL_CMD_ADD_PORT, r.attrs), r.err);
		EXPECT_EQ(errors_logged(), r.message ? std::vector<std::string>{r.message} : std::vector<std::string>{});
		// Holds after every row, including the one that succeeds: only the creator's reference is
		// left, so a hooked port is not counted as a holder.
		EXPECT_EQ(model::netdev_refs(port), 1) << "the lookup's reference is dropped";
		// The creator's and the uplink's. The row that names eth0 looks it up as well and must
		// return that reference when refusing.
		EXPECT_EQ(model::netdev_refs(eth), 2) << "the uplink keeps its own";
	}
	EXPECT_EQ(hooked(), (std::vector<std::string>{"wlan5", "eth1 port"}));
	std::string text = model::proc_read("kel_vamo").value_or("");
	EXPECT_NE(text.find("\n  eth1 (vlan 60000) [port]\n"), std::string::npos) << text;
	kel_eth_dev_set(nullptr);
	// The lookup takes a reference, which must be given back before the device is destroyed. The
	// hook goes first, while the device is still there.
	net_device *wlan5 = plat_dev_get_by_name("wlan5");
	hook_remove(wlan5);
	plat_dev_put(wlan5);
	model::netdev_destroy(wlan5);
}

// SET_ETH refuses a missing name, an unknown device, a port and a hooked
// wireless interface (either would carry the uplink's hook beside its own);
// a change of uplink moves the uplink hook and the reference and forces the
// tunnels to resolve their routes again.
TEST_F(control_devices, set_eth_checks_then_moves_the_uplink)
{
	net_device *eth0 = dev("eth0");
	net_device *eth1 = dev("eth1");
	net_device *port = dev("eth2");
	net_device *wlan = dev("wlan0-v10");
	// Sets up the two kinds of device that may not become the uplink: a port and a hooked wireless
	// interface.
	ASSERT_EQ(hook_add_port(port, 5), 0);
	ASSERT_EQ(hook_add(wlan, 10, false), 0);
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VXLAN, 0xC0000201, 0, 10, kel::cpu_to_be16(4789), KEL_LS_NOT_GIVEN), 0);
	const struct {
		std::vector<attr> attrs;
		int err;
		const char *message; // the error logged, or null
	} refused[] = {
		{{}, -EINVAL, nullptr},
		{{nl::str(KEL_ATTR_ETH_IFNAME, "eth9")}, -ENODEV, "kel_vamo: ethernet interface eth9 not found\n"},
		{{nl::str(KEL_ATTR_ETH_IFNAME, "eth2")}, -EINVAL, "kel_vamo: cannot set-eth on downstream port eth2\n"},
		{{nl::str(KEL_ATTR_ETH_IFNAME, "wlan0-v10")}, -EBUSY,
		 "kel_vamo: cannot set-eth on hooked wlan interface wlan0-v10\n"},
	};
	for (const auto &r : refused) {
		model::clear_log();
		EXPECT_EQ(run(KEL_CMD_SET_ETH, r.attrs), r.err);
		EXPECT_EQ(errors_logged(), r.message ? std::vector<std::string>{r.message} : std::vector<std::string>{});
		// A refusal must come before any step of the change. No uplink was set so far, so any
		// device found here would be left over from a refused request.
		EXPECT_EQ(kel_ctx.eth_dev, nullptr);
		EXPECT_EQ(model::netdev_refs(port), 1);
		EXPECT_EQ(model::netdev_refs(wlan), 1);
		EXPECT_EQ(model::nf_ingress_hooks(port).size(), 1u);
		EXPECT_EQ(model::nf_ingress_hooks(wlan).size(), 1u) << "its own hook only";
	}

	// The first pass sets an uplink where there was none, the second replaces eth0 by eth1. Only
	// the second has an old hook and an old reference to release, which is checked after the loop.
	for (net_device *up : {eth0, eth1}) {
		SCOPED_TRACE(plat_netdev_name(up));
		kel_tunnel_find(10)->rt_time = plat_jiffies(); // a route cached just now
		model::clear_log();
		ASSERT_EQ(run(KEL_CMD_SET_ETH, {nl::str(KEL_ATTR_ETH_IFNAME, plat_netdev_name(up))}), 0);
		EXPECT_EQ(kel_ctx.eth_dev, up);
		EXPECT_EQ(model::netdev_refs(up), 2) << "the uplink holds one reference";
		EXPECT_EQ(model::nf_ingress_hooks(up).size(), 1u);
		EXPECT_EQ(model::log_count(std::string("kel_vamo: ethernet interface set to ") +
					   plat_netdev_name(up) + "\n"),
			  1);
		// The route's time was set to now a moment ago, so an age above 30 seconds can only come
		// from the change of uplink moving it back.
		EXPECT_TRUE(plat_jiffies() - kel_tunnel_find(10)->rt_time > 30 * plat_hz()) << "routes invalidated";
	}
	EXPECT_EQ(model::netdev_refs(eth0), 1) << "the previous uplink's reference is dropped";
	EXPECT_TRUE(model::nf_ingress_hooks(eth0).empty()) << "and its hook removed";
	EXPECT_EQ(model::nf_hook_count(), 3); // eth1's uplink hook, the port's and the wireless interface's

	// Removes the hook while the uplink is still known, then drops the uplink and its reference.
	// The fixture can destroy the devices only after that.
	kel_eth_hook_unregister();
	kel_eth_dev_set(nullptr);
	hook_remove(port);
	hook_remove(wlan);
}

// An uplink that cannot be hooked is refused, and the previous one stays
// the uplink, hooked, with its reference.
TEST_F(control_devices, set_eth_that_cannot_hook_keeps_the_previous_uplink)
{
	net_device *eth0 = dev("eth0");
	net_device *eth1 = dev("eth1");
	// The first pass fails with no uplink before it, the second with eth0 in place. The state
	// expected afterwards is the state before, in both.
	for (net_device *before : {static_cast<net_device *>(nullptr), eth0}) {
		SCOPED_TRACE(before ? "after eth0" : "first uplink");
		// Lets exactly the next hook registration fail, so the request gets past all its checks
		// and breaks at the hooking itself.
		model::fail_next("nf_register_net_hook", -ENOMEM);
		EXPECT_EQ(run(KEL_CMD_SET_ETH, {nl::str(KEL_ATTR_ETH_IFNAME, "eth1")}), -ENOMEM);
		EXPECT_EQ(kel_ctx.eth_dev, before);
		EXPECT_EQ(kel_ctx.eth_hooked, before != nullptr);
		EXPECT_EQ(model::netdev_refs(eth1), 1) << "the refused device's reference is dropped";
		EXPECT_TRUE(model::nf_ingress_hooks(eth1).empty());
		if (before) {
			EXPECT_EQ(model::netdev_refs(before), 2) << "the uplink holds one reference";
			EXPECT_EQ(model::nf_ingress_hooks(before).size(), 1u);
		}
		// On the first pass this makes eth0 the uplink that the second one starts from. On the
		// second it names the current uplink again, which is accepted too, and shows that a
		// failure does not block later requests.
		ASSERT_EQ(run(KEL_CMD_SET_ETH, {nl::str(KEL_ATTR_ETH_IFNAME, "eth0")}), 0);
	}
	kel_eth_hook_unregister();
	kel_eth_dev_set(nullptr);
}

TEST_F(control_devices, del_port_unhooks_and_forgets_the_clients)
{
	net_device *port = dev("eth1");
	net_device *wlan = dev("wlan0-v10");
	ASSERT_EQ(run(KEL_CMD_ADD_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth1"), nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
	// Two clients on the port and one of the same VLAN on a wireless interface. Removing the port
	// must forget by device and not by VLAN, which leaves one of the three.
	learn(1, port, 10);
	learn(2, port, 10);
	learn(3, wlan, 10);
	ASSERT_EQ(kel_mac_count(), 3u);
	model::clear_log();
	EXPECT_EQ(run(KEL_CMD_DEL_PORT), -EINVAL);
	EXPECT_EQ(run(KEL_CMD_DEL_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth9")}), -ENODEV);
	EXPECT_EQ(model::log_count("kel_vamo:"), 0) << "an unknown port is not logged";
	EXPECT_EQ(run(KEL_CMD_DEL_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "eth1")}), 0);
	EXPECT_TRUE(hooked().empty());
	EXPECT_EQ(kel_mac_count(), 1u);
	EXPECT_EQ(model::log_count("kel_vamo: port removed: eth1\n"), 1);
	EXPECT_EQ(model::netdev_refs(port), 1);
	// Any kind of hook goes.
	ASSERT_EQ(hook_add(wlan, 10, false), 0);
	// A wireless hook is removed by the same command, and its client, the last one left, is
	// forgotten with it.
	EXPECT_EQ(run(KEL_CMD_DEL_PORT, {nl::str(KEL_ATTR_PORT_IFNAME, "wlan0-v10")}), 0);
	EXPECT_TRUE(hooked().empty());
	EXPECT_EQ(kel_mac_count(), 0u);
}

TEST_F(control_devices, flush_and_forget_macs)
{
	net_device *w0 = dev("wlan0-v10");
	net_device *w1 = dev("wlan1-v10");
	for (unsigned int n = 1; n <= 3; n++)
		learn(n, n == 3 ? w1 : w0, 10);
	const attr m1 = {KEL_ATTR_MAC_ADDR, {0x02, 0, 0, 0, 0, 1}};
	const attr m3 = {KEL_ATTR_MAC_ADDR, {0x02, 0, 0, 0, 0, 3}};
	const attr m9 = {KEL_ATTR_MAC_ADDR, {0x02, 0, 0, 0, 0, 9}};
	// The rows build on each other through the count of clients left. A name matches with or
	// without its VLAN ending: "wlan1" removes client 3 from wlan1-v10, and the full "wlan0-v10"
	// removes client 1. Naming another interface than the one the client is on gives -EEXIST and
	// keeps it, so a late request from the old interface cannot delete a client that has moved.
	const struct {
		std::vector<attr> attrs;
		int err;
		unsigned int left;
	} rows[] = {
		{{m1}, -EINVAL, 3},
		{{nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0-v10")}, -EINVAL, 3},
		{{{KEL_ATTR_MAC_ADDR, {0x02, 0, 0, 0, 1}}, nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0-v10")}, -EINVAL, 3},
		{{m9, nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0-v10")}, -ENOENT, 3},
		{{m3, nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0")}, -EEXIST, 3}, // now on wlan1-v10
		{{m3, nl::str(KEL_ATTR_WLAN_IFNAME, "wlan1")}, 0, 2},
		{{m1, nl::str(KEL_ATTR_WLAN_IFNAME, "wlan0-v10")}, 0, 1},
	};
	for (const auto &r : rows) {
		EXPECT_EQ(run(KEL_CMD_DEL_MAC, r.attrs), r.err);
		EXPECT_EQ(kel_mac_count(), r.left);
	}
	model::clear_log();
	// Client 2 is still in the table at this point, so the flush has something to remove.
	EXPECT_EQ(run(KEL_CMD_FLUSH_MACS), 0);
	EXPECT_EQ(kel_mac_count(), 0u);
	EXPECT_EQ(model::log_count("kel_vamo: MAC table flushed\n"), 1);
}

TEST_F(control_devices, dump_macs_layout_and_rounds)
{
	net_device *w0 = dev("wlan0-v10");
	learn(1, w0, 10);
	// Lets the entry grow old by 250 ticks, deliberately not a whole number of seconds, to show
	// that the age is rounded down.
	model::advance(250);
	nl::client user(false);
	std::vector<nl::reply> r = user.call(dump_req(KEL_CMD_DUMP_MACS));
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].hdr.nlmsg_flags, NLM_F_MULTI);
	EXPECT_EQ(r[0].genl.cmd, KEL_CMD_DUMP_MACS);
	EXPECT_EQ(r[0].types(), (std::vector<std::uint16_t>{KEL_ATTR_MAC_ADDR, KEL_ATTR_WLAN_IFNAME, KEL_ATTR_MAC_AGE,
							    KEL_ATTR_VLAN_ID, KEL_ATTR_MAC_HW_STATE}));
	EXPECT_EQ(r[0].find(KEL_ATTR_MAC_ADDR)->payload, (bytes{0x02, 0, 0, 0, 0, 1}));
	EXPECT_EQ(r[0].get_str(KEL_ATTR_WLAN_IFNAME), "wlan0-v10");
	EXPECT_EQ(r[0].get<u32>(KEL_ATTR_MAC_AGE), 2u) << "250 ticks are 2 whole seconds";
	EXPECT_EQ(r[0].get<u16>(KEL_ATTR_VLAN_ID), 10);
	EXPECT_EQ(r[0].get<u8>(KEL_ATTR_MAC_HW_STATE), KEL_MAC_HW_NONE);
	EXPECT_EQ(r[1].hdr.nlmsg_type, NLMSG_DONE);

	// More than a round's buffer: each entry once. (A socket of its own:
	// rounds grow to the largest buffer a socket was read with.)
	for (unsigned int n = 2; n <= 400; n++)
		learn(n, w0, 10);
	nl::client small(false);
	ASSERT_GT(small.socket().send(nl::message(dump_req(KEL_CMD_DUMP_MACS), {})), 0);
	std::vector<bytes> d = small.drain(4096);
	// At least four datagrams, so the dump has to pick up its place in the table several times.
	EXPECT_GT(d.size(), 3u);
	std::set<unsigned int> seen;
	int messages = 0;
	for (const bytes &datagram : d)
		for (const nl::reply &m : nl::parse(datagram))
			if (m.hdr.nlmsg_type != NLMSG_DONE) {
				const bytes &mac = m.find(KEL_ATTR_MAC_ADDR)->payload;
				// Puts the client's number together again from the two address bytes in which
				// learn() stored it.
				seen.insert(unsigned(mac[4]) << 8 | mac[5]);
				messages++;
			}
	EXPECT_EQ(messages, 400);
	// Both counts are needed: 400 messages show that nothing was added or lost in number, 400
	// different clients that none was sent twice in place of another.
	EXPECT_EQ(seen.size(), 400u);
	kel_mac_flush();
}

// A round reads the clock once: a client refreshed on another CPU after
// that has last_seen ahead of the round's now, and is 0 s old, not 2^32
// ticks (about 497 days at 100 ticks per second).
TEST_F(control_devices, dump_macs_age_of_a_client_refreshed_during_the_round)
{
	learn(1, dev("wlan0-v10"), 10);
	{
		kel::rcu_read_guard rcu;
		// Stands in for the other CPU by moving last_seen 3 ticks into the future. A plain
		// unsigned subtraction would wrap round to a huge age, so the dump has to treat this case
		// as 0. The walk needs the RCU read section around it.
		kel_mac_for_each([](kel_mac_entry *e) { e->last_seen = model::jiffies() + 3; });
	}
	nl::client user(false);
	std::vector<nl::reply> r = user.call(dump_req(KEL_CMD_DUMP_MACS));
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].get<u32>(KEL_ATTR_MAC_AGE), 0u);
	kel_mac_flush();
}

// ---- The uplink, read while it changes ----------------------------------------------

TEST_F(control, uplink_name_read_while_it_changes)
{
	std::atomic<bool> stop{false};
	// Every name a reader may see. Anything else means that it read a device being released or a
	// name put together from two.
	const std::set<std::string> names = {"(none)", "up0", "up1", "up2"};
	std::atomic<long> reads{0};
	std::thread proc([&] {
		while (!stop) {
			std::string text = model::proc_read("kel_vamo").value_or("");
			std::size_t at = text.find("eth: ");
			// Cuts the name out between "eth: ", which is 5 characters long, and "  link_mtu".
			// With "eth: up0  link_mtu" at position 0 the name starts at 5, the end is found at 8,
			// and 8 - 0 - 5 = 3 characters are taken.
			std::string name = text.substr(at + 5, text.find("  link_mtu", at) - at - 5);
			EXPECT_TRUE(names.count(name)) << name;
			reads++;
		}
	});
	std::thread netlink([&] {
		// The thread has a client of its own, so its replies cannot mix with those of another.
		nl::client c(false);
		while (!stop) {
			std::vector<nl::reply> r = c.call(req(KEL_CMD_GET_STATUS, NLM_F_REQUEST));
			ASSERT_EQ(r.size(), 1u) << (r.empty() ? 0 : r[0].error);
			EXPECT_TRUE(names.count(r[0].get_str(KEL_ATTR_ETH_IFNAME)));
			reads++;
		}
	});
	net_device *cur = nullptr;
	for (int i = 0; i < 300; i++) {
		// Every seventh step drops the uplink without a successor, so the readers also meet the
		// change to "(none)" and back.
		if (i % 7 == 6) {
			// The uplink unregisters.
			EXPECT_TRUE(kel_eth_dev_clear(cur));
			EXPECT_FALSE(kel_eth_dev_clear(cur)) << "only once";
			model::netdev_destroy(cur);
			cur = nullptr;
			continue;
		}
		// Three names in turn. The old device is destroyed only after the new one is the uplink,
		// so both exist for a moment, and neighbouring steps must not use the same name.
		net_device *dev = model::netdev_create("up" + std::to_string(i % 3));
		model::netdev_hold(dev); // the reference the uplink keeps
		kel_eth_dev_set(dev);
		// Clearing is conditional on the device still being the uplink. A late unregister of the
		// old one must not take away the new one just set.
		EXPECT_FALSE(kel_eth_dev_clear(cur)) << "not the uplink any more";
		if (cur)
			model::netdev_destroy(cur); // needs every reference but the creator's gone
		cur = dev;
	}
	// The changes may be over before the threads have properly started. Waiting for 100 reads
	// makes sure that both the changes and the reading really took place.
	while (reads < 100)
		std::this_thread::yield();
	stop = true;
	proc.join();
	netlink.join();
	// The readers have ended, so the last uplink can be dropped and then destroyed, in that order
	// because of its reference.
	kel_eth_dev_set(nullptr);
	if (cur)
		model::netdev_destroy(cur);
}

// ---- Requests racing the stop -------------------------------------------------------------

using control_stop = model_test;

// A request either completes before the family goes or finds no family; a
// dump holds the module, so the unload waits for it. Nothing a request
// added outlives the stop (the fixture fails on any leftover).
TEST_F(control_stop, requests_racing_unload_finish_first_or_are_refused)
{
	// Loads and unloads the module in each round, which is why the fixture is the bare one without
	// a loaded module.
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(kel_vamo_init(), 0);
		// Resolved once, as an agent does: later requests carry the id the
		// family had, also once it is gone.
		const nl::header add = req(KEL_CMD_ADD_TUNNEL);
		const nl::header list = dump_req(KEL_CMD_LIST_TUNNELS);
		// Atomic because the main thread polls it while requests run. The plain vectors of results
		// are read only after their threads were joined.
		std::atomic<int> sent{0};
		std::vector<int> results;
		std::thread adder([&] {
			nl::client c;
			for (::u16 vlan = 1;; vlan++) {
				// The modulus keeps the VLAN at 3999 or below, within the range a tunnel accepts,
				// however long the round lasts.
				int err = c.error_of(add, {nl::u16(KEL_ATTR_VLAN_ID, vlan % 4000),
									       nl::u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_VLAN)});
				results.push_back(err);
				sent++;
				// The first error ends the thread, so every result but the last must be 0, and the
				// last tells why it stopped.
				if (err)
					return;
			}
		});
		std::vector<int> dumps;
		std::thread lister([&] {
			nl::client c;
			for (;;) {
				std::vector<nl::reply> r = c.call(list);
				ASSERT_FALSE(r.empty());
				// The last message of an answer decides: NLMSG_DONE with its error for a completed
				// dump, NLMSG_ERROR for a refused one, which also ends the thread.
				dumps.push_back(r.back().error);
				if (r.back().hdr.nlmsg_type == NLMSG_ERROR)
					return;
				EXPECT_EQ(r.back().hdr.nlmsg_type, NLMSG_DONE);
				// The unload needs a moment without a dump.
				std::this_thread::sleep_for(std::chrono::microseconds(20));
			}
		});
		// Starts the unload after at least 20 additions in the first round and 200 in the tenth,
		// so it meets tables of different sizes.
		while (sent < 20 * (round + 1))
			std::this_thread::yield();
		int err;
		// -EAGAIN means that a dump holds the module at this moment, and the unload is tried
		// again. Anything else ends the loop and must be 0.
		while ((err = model::rmmod()) == -EAGAIN) // a dump holds the module
			std::this_thread::yield();
		EXPECT_EQ(err, 0);
		adder.join();
		lister.join();
		// Written as i + 1 < size() so that the last result is left out and an empty vector does
		// not wrap round below zero.
		for (std::size_t i = 0; i + 1 < results.size(); i++)
			EXPECT_EQ(results[i], 0);
		EXPECT_EQ(results.back(), -ENOENT) << "the family is gone";
		for (std::size_t i = 0; i + 1 < dumps.size(); i++)
			EXPECT_EQ(dumps[i], 0);
		// Two refusals are possible, depending on how far the unload is: the family is no longer
		// found, or it is found but its module can no longer be held for a dump.
		EXPECT_TRUE(dumps.back() == -ENOENT || dumps.back() == -EPROTONOSUPPORT) << dumps.back();
		EXPECT_FALSE(model::genl_family_registered("kel_vamo"));
		EXPECT_EQ(model::module_refs(), 0);
		// The tunnels added in this round were never deleted by a request, so the stop itself has
		// to free every one of them.
		EXPECT_EQ(model::live_allocations(), 0) << "a tunnel outlived the stop";
	}
}

} // namespace
