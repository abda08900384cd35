// SPDX-License-Identifier: GPL-2.0
// Downstream forwarding in hardware, on the engine simulator: opened once per
// instance when the VLAN's first client goes into hardware (the tunnel port's
// VSI floods to the CPU too, the tunnel's decap entry loses its exception
// service code), retried with the next client after any failure, and never
// for a tunnel that is not active in hardware.

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ppe.h"
#include "mac_events.h"
#include "offload_fixture.h"

namespace {

using mac_events::mac;
using mac_events::mac_t;

constexpr u32 CPU = 1;             // the CPU port's bit in a VSI's port sets

// The switch-layer calls that opening forwarding makes.
const char *const SWITCH_CALLS[] = { "fal_port_vsi_get", "fal_vsi_member_get", "fal_vsi_member_set",
				     "fal_tunnel_decap_entry_getnext", "fal_tunnel_decap_action_update" };

// The fixture's tunnel and interfaces, the tunnel's decap entry still
// sending its frames to the CPU.
class hw_forward : public offload_clients {
public:
	void SetUp() override
	{
		offload_clients::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_NE(decap(), nullptr);
		ASSERT_EQ(decap()->action.service_code, 23u) << "frames go to the CPU until a client is in hardware";
	}
	void TearDown() override
	{
		if (!HasFatalFailure()) {
			kel_mac_flush();
			model::run_due_work();
		}
		offload_clients::TearDown();
	}

	// The client goes into hardware on the worker run its learning causes.
	static void client(const mac_t &m, net_device *dev)
	{
		mac_events::learn(m, dev, VLAN);
		model::run_due_work();
		kel_mac_entry *e = mac_events::entry(m);
		ASSERT_NE(e, nullptr);
		ASSERT_EQ(e->hw_state, KEL_MAC_HW_ACTIVE);
	}

	// The instance's flag, false without an instance.
	static bool opened()
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		kel_ppe_inst inst;
		return kel_ppe_instance(VLAN, &inst) && inst.priv->rx_hw_fwd;
	}
	// The tunnel port's VSI and the tunnel's decap entry, in the engine.
	ppe_sim::vsi_rec *vsi() const { return hw().vsi(hw().bridge_of(br)->vsi); }
	static fal_tunnel_decap_entry_t *decap()
	{
		ppe_sim::tunnel *t = tun() ? hw().tunnel_of(tun()->ppe_dev) : nullptr;
		return t && t->has_decap_entry ? &t->decap_entry : nullptr;
	}
	static unsigned int switch_calls()
	{
		unsigned int n = 0;
		for (const char *c : SWITCH_CALLS)
			n += unsigned(fake_ppe::calls(c).size());
		return n;
	}
	// What the log says of forwarding: the join each client's interface
	// makes on the way is the WLAN membership's message, not this suite's.
	static std::vector<std::string> log_text()
	{
		std::vector<std::string> out;
		for (const model::log_line &l : model::log())
			if (l.text.find(" (VSI) for client delivery\n") == std::string::npos)
				out.push_back(std::to_string(l.level) + " " + l.text);
		return out;
	}
	static std::string info(const std::string &text) { return std::to_string(PLAT_LOG_INFO) + " kel_vamo: " + text; }
	static std::string warning(const std::string &text)
	{
		return std::to_string(PLAT_LOG_WARNING) + " kel_vamo: " + text;
	}
	std::string flood_message() const
	{
		return info("ppe: vsi " + std::to_string(vsi()->id) + " flood sets now include CPU port\n");
	}
	static std::string decap_message()
	{
		return info("ppe: decap SC23 cleared vp=" + std::to_string(vp()) + " idx=" +
			    std::to_string(decap()->entry_index) + " (HW forward)\n");
	}
};

TEST_F(hw_forward, the_first_client_in_hardware_opens_it_and_the_next_changes_nothing)
{
	// Port sets of the VSI beside the CPU's stay as they were.
	vsi()->members = { 0x16, 0x6, 0x2, 0x4 };
	const fal_tunnel_action_t before = decap()->action;
	EXPECT_FALSE(opened());

	ASSERT_NO_FATAL_FAILURE(client(mac(1), wlan0));
	EXPECT_TRUE(opened());
	EXPECT_EQ(vsi()->members.member_ports, 0x16u);
	EXPECT_EQ(vsi()->members.uuc_ports, 0x7u);
	EXPECT_EQ(vsi()->members.umc_ports, 0x3u);
	EXPECT_EQ(vsi()->members.bc_ports, 0x5u);
	EXPECT_EQ(decap()->action.service_code, 0u);
	EXPECT_EQ(decap()->action.src_info, before.src_info) << "the entry otherwise unchanged";
	EXPECT_EQ(decap()->action.src_info_enable, before.src_info_enable);
	// Device 0, the tunnel's VP as a virtual port, and only the service code
	// selected for the update.
	const std::string port = (std::ostringstream{} << "0x" << std::hex << (0x2000000 | vp())).str();
	EXPECT_EQ(fake_ppe::calls("fal_port_vsi_get"), std::vector<std::string>{ "fal_port_vsi_get 0 " + port });
	EXPECT_EQ(fake_ppe::calls("fal_tunnel_decap_action_update"),
		  std::vector<std::string>{ "fal_tunnel_decap_action_update 0 " + std::to_string(decap()->entry_index) +
					    " 0x80" });
	EXPECT_EQ(log_text(), (std::vector<std::string>{ flood_message(), decap_message() }));

	fake_ppe::clear_calls();
	model::clear_log();
	ASSERT_NO_FATAL_FAILURE(client(mac(2), wlan1));
	ASSERT_NO_FATAL_FAILURE(client(mac(3), wlan0));
	EXPECT_EQ(switch_calls(), 0u) << "opened once per instance";
	EXPECT_EQ(log_text(), std::vector<std::string>{});
	EXPECT_TRUE(opened());
}

// The flag belongs to the instance: a rebuilt one starts closed, with a new
// decap entry, and its first client opens it again.
TEST_F(hw_forward, a_new_instance_opens_it_again)
{
	ASSERT_NO_FATAL_FAILURE(client(mac(1), wlan0));
	ASSERT_TRUE(opened());
	kel_mac_flush();
	model::run_due_work();
	kel_tunnel_del(VLAN);
	settle();
	ASSERT_EQ(add(), 0);
	model::run_due_work();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	ASSERT_NE(decap(), nullptr);
	EXPECT_EQ(decap()->action.service_code, 23u);
	EXPECT_FALSE(opened());
	fake_ppe::clear_calls();

	ASSERT_NO_FATAL_FAILURE(client(mac(2), wlan1));
	EXPECT_TRUE(opened());
	EXPECT_EQ(decap()->action.service_code, 0u);
	EXPECT_EQ(fake_ppe::calls("fal_vsi_member_set").size(), 0u) << "the VSI already floods to the CPU";
	EXPECT_EQ(fake_ppe::calls("fal_tunnel_decap_action_update").size(), 1u);
}

// The VSI is written only when one of the three flood sets lacks the CPU
// port, and then all three get it.
TEST_F(hw_forward, the_vsi_is_written_only_when_a_flood_set_lacks_the_cpu)
{
	struct {
		fal_vsi_member_t members;
		bool written;
	} const cases[] = {
		{ { 0x6, 0x1, 0x1, 0x1 }, false },
		{ { 0x6, 0x7, 0x3, 0x5 }, false },
		{ { 0x6, 0x1, 0x1, 0x0 }, true },
		{ { 0x6, 0x1, 0x0, 0x1 }, true },
		{ { 0x6, 0x0, 0x1, 0x1 }, true },
		{ { 0x1, 0x0, 0x0, 0x0 }, true }, // the CPU a member only
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.members.member_ports << " " << c.members.uuc_ports << " "
						<< c.members.umc_ports << " " << c.members.bc_ports);
		vsi()->members = c.members;
		fake_ppe::clear_calls();
		model::clear_log();
		bool ok;
		{
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			ok = kel_ppe_vsi_flood_to_cpu(vp());
		}
		EXPECT_TRUE(ok);
		EXPECT_EQ(fake_ppe::calls("fal_vsi_member_set").size(), c.written ? 1u : 0u);
		EXPECT_EQ(vsi()->members.member_ports, c.members.member_ports);
		EXPECT_EQ(vsi()->members.uuc_ports, c.members.uuc_ports | CPU);
		EXPECT_EQ(vsi()->members.umc_ports, c.members.umc_ports | CPU);
		EXPECT_EQ(vsi()->members.bc_ports, c.members.bc_ports | CPU);
		EXPECT_EQ(log_text(), c.written ? std::vector<std::string>{ flood_message() } : std::vector<std::string>{});
	}
}

// The decap entry is the one whose source is the tunnel's VP (enabled, of
// the virtual-port type), wherever it is among the first 512; the others'
// entries are never changed (the engine reports a change as a violation).
TEST_F(hw_forward, the_decap_entry_is_found_among_the_first_512_and_only_it_is_changed)
{
	const u32 tvp = u32(vp());
	struct {
		const char *name;
		u32 tunnel_index;
		std::vector<ppe_sim::decap_block> others;
		bool found;
	} const cases[] = {
		{ "alone at index 0", 0, {}, true },
		{ "after near misses",
		  40,
		  { { true, 0, 10, { 0, 1, 0, tvp + 1, 23 } },  // another VP
		    { true, 10, 1, { 0, 0, 0, tvp, 23 } },      // source not enabled
		    { true, 11, 1, { 0, 1, 1, tvp, 23 } },      // not a virtual port
		    { true, 12, 1, { 0, 1, 0, 0x2000000 | tvp, 23 } } }, // the VP as a port id
		  true },
		{ "the 512th fetched, after a gap", 100000, { { true, 3, 511, { 0, 1, 0, 0, 23 } } }, true },
		{ "the 513th fetched", 100000, { { true, 3, 512, { 0, 1, 0, 0, 23 } } }, false },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		__builtin_memset(hw().decap_other, 0, sizeof(hw().decap_other));
		for (const ppe_sim::decap_block &b : c.others)
			ASSERT_TRUE(hw().add_decap_entries(b.first, b.count, b.action));
		decap()->entry_index = c.tunnel_index;
		decap()->action.service_code = 23;
		model::clear_log();
		bool ok;
		{
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			ok = kel_ppe_decap_clear_exception_sc(vp());
		}
		EXPECT_EQ(ok, c.found);
		EXPECT_EQ(decap()->action.service_code, c.found ? 0u : 23u);
		EXPECT_EQ(log_text(), std::vector<std::string>{ c.found ? decap_message()
									: warning("ppe: decap entry for vp " +
										  std::to_string(vp()) +
										  " not found (SC not cleared)\n") });
		EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
	}
	__builtin_memset(hw().decap_other, 0, sizeof(hw().decap_other));

	// Already cleared: nothing to write.
	decap()->action.service_code = 0;
	fake_ppe::clear_calls();
	model::clear_log();
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		EXPECT_TRUE(kel_ppe_decap_clear_exception_sc(vp()));
	}
	EXPECT_EQ(fake_ppe::calls("fal_tunnel_decap_action_update").size(), 0u);
	EXPECT_EQ(log_text(), std::vector<std::string>{});
}

// ---- Failures ----------------------------------------------------------------------------

struct failure {
	const char *name;
	// Makes the first client's attempt fail; returns what undoes it, if
	// anything must (a fault of one call undoes itself).
	std::function<std::function<void()>(hw_forward &)> arrange;
	// The failure's message, or empty for none.
	std::function<std::string(hw_forward &)> message;
	bool flood_set_written; // the VSI already floods to the CPU when it fails
};

std::string no_vsi(hw_forward &)
{
	return hw_forward::warning("ppe: no VSI for tunnel vp " + std::to_string(hw_forward::vp()) + "\n");
}
std::string not_found(hw_forward &)
{
	return hw_forward::warning("ppe: decap entry for vp " + std::to_string(hw_forward::vp()) +
				   " not found (SC not cleared)\n");
}

const failure failures[] = {
	{ "vsi_lookup_fails",
	  [](hw_forward &) {
		  fake_ppe::fail("fal_port_vsi_get");
		  return std::function<void()>{};
	  },
	  no_vsi, false },
	{ "vp_without_vsi",
	  [](hw_forward &) {
		  ppe_sim::vp_rec *v = hw_forward::hw().vp(hw_forward::vp());
		  const u32 was = v->vsi;
		  v->vsi = ppe_sim::NO_VSI;
		  return std::function<void()>{ [v, was] { v->vsi = was; } };
	  },
	  no_vsi, false },
	{ "member_get_fails",
	  [](hw_forward &) {
		  fake_ppe::fail("fal_vsi_member_get");
		  return std::function<void()>{};
	  },
	  [](hw_forward &) { return std::string(); }, false },
	{ "member_set_fails",
	  [](hw_forward &) {
		  fake_ppe::fail("fal_vsi_member_set");
		  return std::function<void()>{};
	  },
	  [](hw_forward &f) {
		  return hw_forward::warning("ppe: vsi " + std::to_string(f.vsi()->id) + " flood→CPU set failed\n");
	  },
	  false },
	{ "decap_walk_fails",
	  [](hw_forward &) {
		  fake_ppe::fail("fal_tunnel_decap_entry_getnext");
		  return std::function<void()>{};
	  },
	  not_found, true },
	{ "decap_entry_beyond_the_first_512",
	  [](hw_forward &) {
		  hw_forward::decap()->entry_index = 5000;
		  hw_forward::hw().add_decap_entries(0, 512, fal_tunnel_action_t{ 0, 1, 0, 0, 23 });
		  // Fewer other entries: the next walk reaches it (within what
		  // the trace keeps).
		  return std::function<void()>{ [] { hw_forward::hw().decap_other[0].count = 400; } };
	  },
	  not_found, true },
	{ "action_update_fails",
	  [](hw_forward &) {
		  fake_ppe::fail("fal_tunnel_decap_action_update");
		  return std::function<void()>{};
	  },
	  [](hw_forward &) {
		  return hw_forward::warning("ppe: clear decap SC vp=" + std::to_string(hw_forward::vp()) +
					     " idx=" + std::to_string(hw_forward::decap()->entry_index) + " failed\n");
	  },
	  true },
};

void PrintTo(const failure &f, std::ostream *os) { *os << f.name; }

class hw_forward_failure : public hw_forward, public testing::WithParamInterface<failure> {};

// A failure keeps forwarding closed with its message (or none); the VLAN's
// next client in hardware tries again and opens it.
TEST_P(hw_forward_failure, keeps_it_closed_until_the_next_client_retries)
{
	const failure &c = GetParam();
	const std::function<void()> undo = c.arrange(*this);
	ASSERT_NO_FATAL_FAILURE(client(mac(1), wlan0));
	EXPECT_FALSE(opened());
	EXPECT_EQ(decap()->action.service_code, 23u);
	EXPECT_EQ(vsi()->members.bc_ports & CPU, c.flood_set_written ? CPU : 0u);
	std::vector<std::string> want;
	if (c.flood_set_written)
		want.push_back(flood_message());
	if (const std::string m = c.message(*this); !m.empty())
		want.push_back(m);
	EXPECT_EQ(log_text(), want);

	if (undo)
		undo();
	fake_ppe::clear_calls();
	model::clear_log();
	ASSERT_NO_FATAL_FAILURE(client(mac(2), wlan1));
	EXPECT_TRUE(opened());
	EXPECT_EQ(decap()->action.service_code, 0u);
	EXPECT_EQ(vsi()->members.uuc_ports & vsi()->members.umc_ports & vsi()->members.bc_ports & CPU, CPU);
	EXPECT_EQ(fake_ppe::calls("fal_vsi_member_set").size(), c.flood_set_written ? 0u : 1u);
	EXPECT_EQ(fake_ppe::calls("fal_tunnel_decap_action_update").size(), 1u);
	EXPECT_EQ(log_text().back(), decap_message());
}

INSTANTIATE_TEST_SUITE_P(opening, hw_forward_failure, testing::ValuesIn(failures),
			 [](const testing::TestParamInfo<failure> &i) { return std::string(i.param.name); });

// Only a tunnel active in hardware with a virtual port above 63 is
// considered; anything else is left alone without a call.
TEST_F(hw_forward, nothing_is_done_for_a_tunnel_not_active_in_hardware)
{
	struct {
		const char *name;
		u16 vlan;
		u8 state;
		s32 vp; // 0: the tunnel's own
		bool no_dev;
	} const cases[] = {
		{ "no tunnel of the VLAN", 20, KEL_PPE_ACTIVE, 0, false },
		{ "stale", VLAN, KEL_PPE_STALE, 0, false },
		{ "waiting", VLAN, KEL_PPE_WAIT, 0, false },
		{ "pending", VLAN, KEL_PPE_PENDING, 0, false },
		{ "without its device", VLAN, KEL_PPE_ACTIVE, 0, true },
		{ "vp 63", VLAN, KEL_PPE_ACTIVE, 63, false },
		{ "vp -1", VLAN, KEL_PPE_ACTIVE, -1, false },
	};
	kel_tunnel *t = tun();
	const s32 own_vp = t->ppe_vp;
	net_device *own_dev = t->ppe_dev;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fake_ppe::clear_calls();
		{
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			t->ppe_state = c.state;
			t->ppe_vp = c.vp ? c.vp : own_vp;
			t->ppe_dev = c.no_dev ? nullptr : own_dev;
		}
		{
			kel::rtnl_guard rtnl;
			kel_ppe_rx_hw_forward_enable(c.vlan);
		}
		{
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			t->ppe_state = KEL_PPE_ACTIVE;
			t->ppe_vp = own_vp;
			t->ppe_dev = own_dev;
		}
		EXPECT_EQ(switch_calls(), 0u);
		EXPECT_FALSE(opened());
		EXPECT_EQ(decap()->action.service_code, 23u);
	}
	EXPECT_EQ(log_text(), std::vector<std::string>{});
	// The same call for the tunnel as it is opens it.
	{
		kel::rtnl_guard rtnl;
		kel_ppe_rx_hw_forward_enable(VLAN);
	}
	EXPECT_TRUE(opened());
}

} // namespace
