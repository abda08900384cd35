// SPDX-License-Identifier: GPL-2.0
// The diagnostic veth pairs through the control family: the ip commands run
// for them (argument vectors and environment exactly), the devices they
// leave behind (names, MTU, link state, the peer's address derived from the
// uplink's), refusals and idempotence, failures of each step and the
// rollback when an end is missing after the pair was made.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "netlink.h"

namespace {

using nl::attr;
using argv = std::vector<std::string>;

const argv ip_env = {"HOME=/", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"};
constexpr int exit_2 = 2 << 8; // ip's wait status after an error from the kernel

nl::header req(std::uint8_t cmd)
{
	static std::uint32_t seq;
	return {model::genl_family_id("kel_vamo"), cmd, NLM_F_REQUEST | NLM_F_ACK, ++seq, KEL_GENL_VERSION};
}

argv create_pair(const std::string &host, const std::string &peer)
{
	return {"/sbin/ip", "link", "add", host, "type", "veth", "peer", "name", peer};
}
argv del(const std::string &host) { return {"/sbin/ip", "link", "del", host}; }

// The module loaded with the uplink eth0 set through the family, so the
// anchor of the peers' addresses is eth0's address.
class diag : public netdev_test {
protected:
	static constexpr unsigned char uplink_mac[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4b, 0x5c};

	void SetUp() override
	{
		netdev_test::SetUp();
		eth = dev("eth0");
		model::netdev_set_addr(eth, uplink_mac);
		ASSERT_EQ(admin.error_of(req(KEL_CMD_SET_ETH), {nl::str(KEL_ATTR_ETH_IFNAME, "eth0")}), 0);
		model::clear_log();
	}

	int create(std::uint16_t vlan) { return admin.error_of(req(KEL_CMD_CREATE_DIAG), {nl::u16(KEL_ATTR_VLAN_ID, vlan)}); }
	int destroy(std::uint16_t vlan)
	{
		return admin.error_of(req(KEL_CMD_DESTROY_DIAG), {nl::u16(KEL_ATTR_VLAN_ID, vlan)});
	}

	// The argument vectors run since the last call, each checked to have
	// had the fixed environment.
	static std::vector<argv> commands()
	{
		std::vector<argv> out;
		for (const model::umh_call &c : model::umh_calls()) {
			EXPECT_EQ(c.path, "/sbin/ip");
			EXPECT_EQ(c.envp, ip_env) << c.argv[2];
			out.push_back(c.argv);
		}
		model::umh_clear_calls();
		return out;
	}
	// Lines logged exactly so, at that level.
	static int logged(int level, const std::string &text)
	{
		int n = 0;
		for (const model::log_line &l : model::log())
			n += l.level == level && l.text == "kel_vamo: " + text + "\n";
		return n;
	}
	static bool exists(const std::string &name)
	{
		net_device *d = plat_dev_get_by_name(name.c_str());
		plat_dev_put(d);
		return d != nullptr;
	}
	// The registered device of that name; the test fails without one.
	static net_device *find(const std::string &name)
	{
		net_device *d = plat_dev_get_by_name(name.c_str());
		EXPECT_NE(d, nullptr) << name;
		plat_dev_put(d);
		return d;
	}
	static std::string mac_of(const net_device *d)
	{
		const unsigned char *a = plat_netdev_addr(d);
		char s[18];
		std::snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
		return s;
	}

	net_device *eth = nullptr;
	nl::client admin;
};

TEST_F(diag, vlan_10_makes_the_pair_and_destroy_removes_it)
{
	ASSERT_EQ(create(10), 0);
	EXPECT_EQ(commands(), (std::vector<argv>{
				      create_pair("kel-v10", "kel-ns-v10"),
				      {"/sbin/ip", "link", "set", "kel-ns-v10", "address", "02:6b:76:3a:4b:56"},
				      {"/sbin/ip", "link", "set", "kel-v10", "mtu", "1400"},
				      {"/sbin/ip", "link", "set", "kel-ns-v10", "mtu", "1400"},
				      {"/sbin/ip", "link", "set", "kel-v10", "up"},
			      }));
	net_device *host = find("kel-v10"), *peer = find("kel-ns-v10");
	ASSERT_TRUE(host && peer);
	EXPECT_EQ(plat_netdev_mtu(host), 1400u);
	EXPECT_EQ(plat_netdev_mtu(peer), 1400u);
	EXPECT_TRUE(model::netdev_is_up(host));
	EXPECT_FALSE(model::netdev_is_up(peer)) << "the peer is left down";
	// The prefix, the anchor's byte 3 and 4, its byte 5 XOR 10.
	EXPECT_EQ(mac_of(peer), "02:6b:76:3a:4b:56");
	EXPECT_EQ(logged(PLAT_LOG_INFO, "kel-ns-v10 assigned 02:6b:76:3a:4b:56"), 1);
	EXPECT_EQ(logged(PLAT_LOG_INFO, "diag veth created: kel-v10 + kel-ns-v10 (vlan 10, mtu 1400)"), 1);

	model::clear_log();
	ASSERT_EQ(destroy(10), 0);
	EXPECT_EQ(commands(), std::vector<argv>{del("kel-v10")});
	EXPECT_FALSE(exists("kel-v10"));
	EXPECT_FALSE(exists("kel-ns-v10"));
	EXPECT_EQ(logged(PLAT_LOG_INFO, "diag veth destroyed: kel-v10 (vlan 10)"), 1);
}

// The VLAN's high byte folds into byte 4, its low byte into byte 5; the
// names take any 16-bit VLAN, as the family does not check the range.
TEST_F(diag, names_and_peer_address_by_vlan)
{
	const struct {
		std::uint16_t vlan;
		const char *host, *peer, *mac;
	} rows[] = {
		{0, "kel-v0", "kel-ns-v0", "02:6b:76:3a:4b:5c"},
		{300, "kel-v300", "kel-ns-v300", "02:6b:76:3a:4a:70"}, // 300 = 1 * 256 + 44
		{4094, "kel-v4094", "kel-ns-v4094", "02:6b:76:3a:44:a2"},
		{65535, "kel-v65535", "kel-ns-v65535", "02:6b:76:3a:b4:a3"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.vlan);
		ASSERT_EQ(create(r.vlan), 0);
		std::vector<argv> ran = commands();
		ASSERT_EQ(ran.size(), 5u);
		EXPECT_EQ(ran[0], create_pair(r.host, r.peer));
		EXPECT_EQ(mac_of(find(r.peer)), r.mac);
		EXPECT_EQ(plat_netdev_mtu(find(r.host)), 1400u);
		ASSERT_EQ(destroy(r.vlan), 0);
		EXPECT_EQ(commands(), std::vector<argv>{del(r.host)});
		EXPECT_FALSE(exists(r.peer));
	}
}

// The uplink's address makes the peers' addresses stable across loads; the
// random anchor of a load without an uplink does not.
TEST_F(diag, peer_address_follows_the_anchor_across_loads)
{
	auto peer_mac = [] {
		u8 mac[6];
		kel_diag_compute_peer_mac(10, mac);
		return std::vector<u8>(mac, mac + 6);
	};
	const std::vector<u8> with_uplink = peer_mac();
	kel_vamo_exit();
	ASSERT_EQ(kel_vamo_init(), 0);
	const std::vector<u8> random1 = peer_mac();
	kel_vamo_exit();
	ASSERT_EQ(kel_vamo_init(), 0);
	const std::vector<u8> random2 = peer_mac();
	EXPECT_NE(random1, random2);
	EXPECT_NE(random1, with_uplink);
	ASSERT_EQ(admin.error_of(req(KEL_CMD_SET_ETH), {nl::str(KEL_ATTR_ETH_IFNAME, "eth0")}), 0);
	EXPECT_EQ(peer_mac(), with_uplink);
	EXPECT_EQ((std::vector<u8>(with_uplink.begin(), with_uplink.begin() + 3)), (std::vector<u8>{0x02, 0x6b, 0x76}));
}

TEST_F(diag, an_existing_host_end_is_refused_without_running_anything)
{
	ASSERT_EQ(create(10), 0);
	commands();
	model::clear_log();
	EXPECT_EQ(create(10), -EEXIST);
	EXPECT_TRUE(commands().empty());
	EXPECT_EQ(logged(PLAT_LOG_INFO, "diag interface kel-v10 already exists"), 1);
	ASSERT_EQ(destroy(10), 0);

	// Whatever the device of that name is.
	dev("kel-v20");
	commands();
	EXPECT_EQ(create(20), -EEXIST);
	EXPECT_TRUE(commands().empty());
}

TEST_F(diag, destroying_a_missing_pair_succeeds_without_running_anything)
{
	EXPECT_EQ(destroy(10), 0);
	EXPECT_EQ(destroy(10), 0);
	EXPECT_TRUE(commands().empty());
	EXPECT_EQ(logged(PLAT_LOG_INFO, "kel-v10 already gone (idempotent destroy)"), 2);
}

// An end gone between the create and the check (another process deleted,
// renamed or moved it): the pair is deleted by its host's name, -EIO.
TEST_F(diag, an_end_missing_after_create_rolls_back)
{
	const struct {
		const char *gone;
		const char *message;
	} rows[] = {
		{"kel-ns-v10", "kel-ns-v10 not visible after create, rolling back"},
		{"kel-v10", "kel-v10 not visible after create, rolling back"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.gone);
		model::clear_log();
		const std::string gone = r.gone;
		model::umh_after([gone](const model::umh_call &c) {
			if (c.argv[2] == "add")
				model::netdev_destroy(find(gone));
		});
		EXPECT_EQ(create(10), -EIO);
		EXPECT_EQ(commands(), (std::vector<argv>{create_pair("kel-v10", "kel-ns-v10"), del("kel-v10")}));
		EXPECT_EQ(logged(PLAT_LOG_ERR, r.message), 1);
		EXPECT_EQ(model::log_count("diag veth created"), 0);
		EXPECT_FALSE(exists("kel-v10"));
	}
	// With the host gone the rollback names no device: the peer is left
	// to whoever took the host end.
	model::umh_after(nullptr);
	EXPECT_TRUE(exists("kel-ns-v10"));
	model::netdev_destroy(find("kel-ns-v10"));
}

// One step fails (the fault makes it answer without running): creation
// failing is -EIO, the address, MTU and link steps only warn, a failed
// delete is -ENODEV and leaves the pair.
TEST_F(diag, a_failing_step)
{
	struct row {
		const char *what;
		int step; // 0: create pair, 1: address, 2, 3: MTUs, 4: up
		int result;
		int err;
		int level;
		const char *message;
	};
	const row rows[] = {
		{"create, ip failed", 0, exit_2, -EIO, PLAT_LOG_ERR, "failed to create veth pair kel-v10/kel-ns-v10 (err=512)"},
		{"create, not started", 0, -ENOMEM, -EIO, PLAT_LOG_ERR,
		 "failed to create veth pair kel-v10/kel-ns-v10 (err=-12)"},
		{"address", 1, exit_2, 0, PLAT_LOG_WARNING, "kel-ns-v10 mac set failed (err=512)"},
		{"host MTU", 2, exit_2, 0, PLAT_LOG_WARNING, "kel-v10 mtu set failed (err=512)"},
		{"peer MTU", 3, -ENOENT, 0, PLAT_LOG_WARNING, "kel-ns-v10 mtu set failed (err=-2)"},
		{"up", 4, exit_2, 0, PLAT_LOG_WARNING, "kel-v10 link up failed (err=512)"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		model::clear_log();
		model::fail_next("call_usermodehelper", r.result, r.step);
		EXPECT_EQ(create(10), r.err);
		EXPECT_EQ(logged(r.level, r.message), 1);
		const std::vector<argv> ran = commands();
		if (r.step == 0) {
			EXPECT_EQ(ran.size(), 1u) << "nothing after a failed create";
			EXPECT_FALSE(exists("kel-v10"));
			EXPECT_FALSE(exists("kel-ns-v10"));
			continue;
		}
		EXPECT_EQ(ran.size(), 5u) << "every step runs";
		EXPECT_EQ(logged(PLAT_LOG_INFO, "diag veth created: kel-v10 + kel-ns-v10 (vlan 10, mtu 1400)"), 1);
		EXPECT_EQ(model::log_count("kel-ns-v10 assigned"), r.step == 1 ? 0 : 1);
		net_device *host = find("kel-v10"), *peer = find("kel-ns-v10");
		EXPECT_EQ(mac_of(peer) == "02:6b:76:3a:4b:56", r.step != 1);
		EXPECT_EQ(plat_netdev_mtu(host), r.step == 2 ? 1500u : 1400u);
		EXPECT_EQ(plat_netdev_mtu(peer), r.step == 3 ? 1500u : 1400u);
		EXPECT_EQ(model::netdev_is_up(host), r.step != 4);
		ASSERT_EQ(destroy(10), 0);
		commands();
	}

	ASSERT_EQ(create(10), 0);
	model::clear_log();
	model::fail_next("call_usermodehelper", exit_2);
	EXPECT_EQ(destroy(10), -ENODEV);
	EXPECT_EQ(logged(PLAT_LOG_ERR, "failed to delete kel-v10 (err=512)"), 1);
	EXPECT_TRUE(exists("kel-v10"));
	EXPECT_TRUE(exists("kel-ns-v10"));
	EXPECT_EQ(destroy(10), 0);
	EXPECT_FALSE(exists("kel-ns-v10"));
}

// A run of ip that does not finish, because it hung until it was killed at
// its time limit or because the requester was killed: the request ends with
// that error, the pair it may have left is deleted, and no step follows.
TEST_F(diag, a_step_that_does_not_finish_ends_the_request_and_rolls_back)
{
	using model::umh_fate;
	struct row {
		const char *what;
		int step;      // 0: create pair, 1: address, 2, 3: MTUs, 4: up
		umh_fate fate; // finishes: the step answers -EINTR instead
		int err;
		std::vector<std::string> logs; // errors and warnings, in order
		std::size_t ran;               // steps run before the rollback's delete, if any
		bool rolled_back;
	};
	const row rows[] = {
		{"create hangs", 0, umh_fate::hangs, -ETIMEDOUT,
		 {"failed to create veth pair kel-v10/kel-ns-v10 (err=-110)"}, 1, false},
		{"create hangs after making the pair", 0, umh_fate::hangs_after, -ETIMEDOUT,
		 {"failed to create veth pair kel-v10/kel-ns-v10 (err=-110)"}, 1, true},
		{"address hangs", 1, umh_fate::hangs, -ETIMEDOUT,
		 {"kel-ns-v10 mac set failed (err=-110)", "kel-v10: ip did not finish (err=-110), rolling back"}, 2,
		 true},
		{"peer MTU hangs", 3, umh_fate::hangs, -ETIMEDOUT,
		 {"kel-ns-v10 mtu set failed (err=-110)", "kel-v10: ip did not finish (err=-110), rolling back"}, 4,
		 true},
		{"requester killed during up", 4, umh_fate::finishes, -EINTR,
		 {"kel-v10 link up failed (err=-4)", "kel-v10: ip did not finish (err=-4), rolling back"}, 5, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		model::clear_log();
		std::atomic<int> call{0};
		model::umh_set_fate([&](const model::umh_call &) {
			return call++ == r.step ? r.fate : umh_fate::finishes;
		});
		if (r.fate == umh_fate::finishes)
			model::fail_next("call_usermodehelper", -EINTR, r.step);
		const std::vector<nl::reply> got =
			admin.call(req(KEL_CMD_CREATE_DIAG), {nl::u16(KEL_ATTR_VLAN_ID, 10)});
		model::umh_set_fate(nullptr);
		if (r.err == -EINTR) {
			EXPECT_TRUE(got.empty()) << "netlink answers no -EINTR: its requester is gone";
		} else {
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].error, r.err);
		}
		std::vector<std::string> logs;
		for (const model::log_line &l : model::log())
			if (l.level != PLAT_LOG_INFO)
				logs.push_back(l.text);
		std::vector<std::string> want;
		for (const std::string &l : r.logs)
			want.push_back("kel_vamo: " + l + "\n");
		EXPECT_EQ(logs, want);
		const std::vector<model::umh_call> calls = model::umh_calls();
		std::vector<argv> ran = commands();
		ASSERT_EQ(ran.size(), r.ran + r.rolled_back);
		if (r.rolled_back) {
			EXPECT_EQ(ran.back(), del("kel-v10"));
		}
		for (const model::umh_call &c : calls)
			EXPECT_EQ(c.timeout, 10 * plat_hz()) << "every run is bounded";
		EXPECT_FALSE(exists("kel-v10"));
		EXPECT_FALSE(exists("kel-ns-v10"));
	}

	ASSERT_EQ(create(10), 0);
	commands();
	model::clear_log();
	model::umh_set_fate([](const model::umh_call &) { return umh_fate::hangs; });
	EXPECT_EQ(destroy(10), -ETIMEDOUT);
	model::umh_set_fate(nullptr);
	EXPECT_EQ(logged(PLAT_LOG_ERR, "failed to delete kel-v10 (err=-110)"), 1);
	EXPECT_TRUE(exists("kel-v10")) << "killed before it deleted anything";
	EXPECT_EQ(destroy(10), 0);
}

// While ip runs for a diagnostic request, the generic netlink mutex is free:
// the controller resolves families (every agent's first request) and the
// module's status is read. Another change of the module waits its turn.
TEST_F(diag, a_running_request_holds_up_only_other_changes)
{
	std::atomic<bool> in_ip{false}, release{false};
	model::umh_after([&](const model::umh_call &) {
		in_ip = true;
		for (int i = 0; i < 5000 && !release; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	});
	std::thread requester([this] {
		nl::client c;
		EXPECT_EQ(c.error_of(req(KEL_CMD_CREATE_DIAG), {nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
	});
	while (!in_ip)
		std::this_thread::yield();

	auto lookup = std::async(std::launch::async, [] {
		nl::client c;
		return c.call({GENL_ID_CTRL, CTRL_CMD_GETFAMILY, NLM_F_REQUEST, 1, 1},
			      {nl::str(CTRL_ATTR_FAMILY_NAME, "kel_vamo")})
			.size();
	});
	auto status = std::async(std::launch::async, [] {
		nl::client c(false);
		return c.call(req(KEL_CMD_GET_STATUS)).size();
	});
	auto change = std::async(std::launch::async, [] {
		nl::client c;
		return c.error_of(req(KEL_CMD_SET_TUNNEL_MTU), {nl::u32(KEL_ATTR_TUNNEL_MTU, 1400)});
	});
	using namespace std::chrono_literals;
	EXPECT_EQ(lookup.wait_for(2s), std::future_status::ready) << "the controller waits for ip";
	EXPECT_EQ(status.wait_for(2s), std::future_status::ready) << "status waits for ip";
	EXPECT_EQ(change.wait_for(300ms), std::future_status::timeout) << "a change runs beside another";
	release = true;
	EXPECT_EQ(lookup.get(), 1u);
	EXPECT_EQ(status.get(), 2u); // the reply and its acknowledgement
	EXPECT_EQ(change.get(), 0);
	requester.join();
	model::umh_after(nullptr);
	EXPECT_EQ(destroy(10), 0);
}

// The VLAN is required and must be a u16; no other attribute of a request
// reaches a command, whatever it holds.
TEST_F(diag, requests_are_validated_and_only_the_vlan_reaches_the_commands)
{
	for (std::uint8_t cmd : {KEL_CMD_CREATE_DIAG, KEL_CMD_DESTROY_DIAG}) {
		SCOPED_TRACE(int(cmd));
		EXPECT_EQ(admin.error_of(req(cmd)), -EINVAL);
		EXPECT_EQ(admin.error_of(req(cmd), {nl::u32(KEL_ATTR_VLAN_ID, 10)}), -EINVAL);
		EXPECT_EQ(admin.error_of(req(cmd), {nl::u8(KEL_ATTR_VLAN_ID, 10)}), -EINVAL);
		EXPECT_EQ(admin.error_of(req(cmd), {nl::str(KEL_ATTR_ETH_IFNAME, "eth0")}), -EINVAL);
	}
	EXPECT_TRUE(commands().empty());
	EXPECT_EQ(model::log_count("kel_vamo:"), 0);

	const std::vector<attr> loaded = {nl::u16(KEL_ATTR_VLAN_ID, 10), nl::str(KEL_ATTR_ETH_IFNAME, "x;reboot"),
					  nl::str(KEL_ATTR_PORT_IFNAME, "kel-v99"), nl::str(KEL_ATTR_WLAN_IFNAME, "-n")};
	ASSERT_EQ(admin.error_of(req(KEL_CMD_CREATE_DIAG), loaded), 0);
	std::vector<argv> ran = commands();
	ASSERT_EQ(ran.size(), 5u);
	EXPECT_EQ(ran[0], create_pair("kel-v10", "kel-ns-v10"));
	ASSERT_EQ(admin.error_of(req(KEL_CMD_DESTROY_DIAG), loaded), 0);
	EXPECT_EQ(commands(), std::vector<argv>{del("kel-v10")});
}

// The host end is a wireless interface of its VLAN by its name, the peer
// end is not: with the VLAN's tunnel there the host end is hooked as it
// registers and follows the MTU it is given; its hook and its clients go
// with the pair. A tunnel added after the pair hooks it too.
TEST_F(diag, the_host_end_is_hooked_while_it_exists)
{
	const std::vector<attr> tunnel = {nl::u16(KEL_ATTR_VLAN_ID, 10), nl::u8(KEL_ATTR_ENCAP_TYPE, KEL_ENCAP_VLAN)};
	ASSERT_EQ(admin.error_of(req(KEL_CMD_ADD_TUNNEL), tunnel), 0);
	ASSERT_EQ(create(10), 0);
	net_device *host = find("kel-v10"), *peer = find("kel-ns-v10");
	ASSERT_TRUE(host && peer);
	EXPECT_EQ(model::nf_ingress_hooks(host).size(), 1u);
	EXPECT_TRUE(model::nf_ingress_hooks(peer).empty());
	EXPECT_EQ(kel_hook_cached_mtu(host), 1400u);
	const u8 client[6] = {0x02, 0x6b, 0x76, 0x3a, 0x4b, 0x56};
	{
		model::softirq_scope s;
		kel_mac_learn(client, host, 10, false);
	}
	ASSERT_EQ(kel_mac_count(), 1u);
	ASSERT_EQ(destroy(10), 0);
	EXPECT_EQ(model::nf_hook_count(), 1) << "the uplink's alone";
	EXPECT_EQ(kel_mac_count(), 0u);

	ASSERT_EQ(admin.error_of(req(KEL_CMD_DEL_TUNNEL), {nl::u16(KEL_ATTR_VLAN_ID, 10)}), 0);
	ASSERT_EQ(create(10), 0);
	EXPECT_TRUE(model::nf_ingress_hooks(find("kel-v10")).empty());
	ASSERT_EQ(admin.error_of(req(KEL_CMD_ADD_TUNNEL), tunnel), 0);
	EXPECT_EQ(model::nf_ingress_hooks(find("kel-v10")).size(), 1u);
	EXPECT_TRUE(model::nf_ingress_hooks(find("kel-ns-v10")).empty());
	ASSERT_EQ(destroy(10), 0);
	EXPECT_EQ(model::nf_hook_count(), 1);
}

} // namespace
