// SPDX-License-Identifier: GPL-2.0
// Binding to the vendor engine at start: which decapsulation ports the
// engine confirms decides whether offload exists at all (VXLAN) and whether
// GENEVE tunnels may use it.
#include "fake_ppe.h"
#include "fixture.h"
#include "lib/byteorder.h"

namespace {

using fake_ppe::udp_entry;

// The port, 8472, is neither of the two the start asks about, so these entries only take up
// places: filler(63) + an entry puts that entry 64th.
std::vector<udp_entry> filler(int n)
{
	return std::vector<udp_entry>(n, udp_entry{ 8472, FAL_TUNNEL_L4_PORT_TYPE_DST });
}

// The vector comes in by value, so the append works on a copy and filler()'s result can be
// extended inside an initializer.
std::vector<udp_entry> operator+(std::vector<udp_entry> a, const udp_entry &e)
{
	a.push_back(e);
	return a;
}

// State and reason a qualifying GENEVE tunnel gets: whether GENEVE offload
// was accepted at start.
std::pair<u8, u8> geneve_setup()
{
	EXPECT_EQ(kel_tunnel_add(30, KEL_ENCAP_GENEVE, kel::ipv4(192, 0, 2, 1), 0, 30, kel::cpu_to_be16(6081),
				 KEL_LS_NOT_GIVEN),
		  0);
	// Both fields are copied into the returned pair before the guard is destroyed, so the tunnel
	// is not read outside the RCU section.
	kel::rcu_read_guard rcu;
	kel_tunnel *t = kel_tunnel_find(30);
	return { t->ppe_state, t->ppe_reason };
}

struct vxlan_case {
	const char *name;
	bool configure_ok;
	std::vector<udp_entry> table;
	bool available;
};

class vxlan_port : public model_test, public ::testing::WithParamInterface<vxlan_case> {};

TEST_P(vxlan_port, decides_whether_offload_exists)
{
	// The engine's answers must be in place before kel_vamo_init(), because the port check happens
	// during init and its result is what kel_ppe_available() then gives.
	const vxlan_case &c = GetParam();
	fake_ppe::export_all();
	fake_ppe::state().vxlan_configure_ok = c.configure_ok;
	fake_ppe::set_vxlan_table(c.table);
	ASSERT_EQ(kel_vamo_init(), 0);
	EXPECT_EQ(kel_ppe_available(), c.available);
	EXPECT_EQ(model::log_count("kel_vamo: PPE has no VXLAN decap entry for port 4789 — no offload; "
				   "tunnels run the software encap path\n"),
		  c.available ? 0 : 1);
	// Without offload nothing of the vendor stays pinned.
	EXPECT_EQ(model::symbol_refs("ppe_tun_alloc"), c.available ? 1 : 0);
	// This entry point is optional at start, yet its reference must be dropped as well when
	// offload is refused.
	EXPECT_EQ(model::symbol_refs("fal_acl_counter_get"), c.available ? 1 : 0);
	kel_vamo_exit();
}

const udp_entry VXLAN_DST{ 4789, FAL_TUNNEL_L4_PORT_TYPE_DST };

// A configure call that succeeds is enough even with an empty table. When it fails, the table
// decides: port and type must both match, and only the first 64 entries count, so filler(63) +
// VXLAN_DST is found and filler(64) + VXLAN_DST is not.
INSTANTIATE_TEST_SUITE_P(
	probe, vxlan_port,
	::testing::Values(vxlan_case{ "configured", true, {}, true },
			  vxlan_case{ "no_entry", false, {}, false },
			  vxlan_case{ "destination_entry", false, { VXLAN_DST }, true },
			  vxlan_case{ "dst_or_src_entry", false, { { 4789, FAL_TUNNEL_L4_PORT_TYPE_DST_OR_SRC } }, true },
			  vxlan_case{ "source_only_entry", false, { { 4789, 2 } }, false },
			  vxlan_case{ "other_port", false, { { 4790, FAL_TUNNEL_L4_PORT_TYPE_DST } }, false },
			  vxlan_case{ "found_as_64th", false, filler(63) + VXLAN_DST, true },
			  vxlan_case{ "not_looked_at_as_65th", false, filler(64) + VXLAN_DST, false }),
	[](const auto &info) { return std::string(info.param.name); });

using geneve_port = model_test;

TEST_F(geneve_port, outcomes)
{
	struct {
		const char *name;
		// Vendor entry points left unexported for the case, as on a system whose engine lacks
		// them.
		std::initializer_list<const char *> missing;
		bool configure_ok;
		std::vector<udp_entry> table;
		const char *message; // null: none about GENEVE
		u8 state, reason;
	} const cases[] = {
		{ "configured", {}, true, {}, nullptr, KEL_PPE_PENDING, KEL_PPE_REASON_NONE },
		{ "already_present", {}, false, { { 6081, FAL_TUNNEL_L4_PORT_TYPE_DST } },
		  "kel_vamo: PPE GENEVE decap entry for port 6081 was already present\n", KEL_PPE_PENDING,
		  KEL_PPE_REASON_NONE },
		{ "absent", {}, false, {},
		  "kel_vamo: PPE has no GENEVE decap entry for port 6081 — GENEVE tunnels run the software path\n",
		  KEL_PPE_OFF, KEL_PPE_REASON_ENCAP },
		{ "cannot_tell", { "fal_geneve_entry_getnext" }, false, {},
		  "kel_vamo: PPE GENEVE decap entry for port 6081 not confirmed; assuming it is present\n",
		  KEL_PPE_PENDING, KEL_PPE_REASON_NONE },
		{ "no_configure_call", { "ppe_tun_configure_geneve_dport" }, true, {}, nullptr, KEL_PPE_OFF,
		  KEL_PPE_REASON_ENCAP },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The fixture sets up once for the whole test, so each case resets the model itself;
		// otherwise log lines of earlier cases would add to the counts below.
		model::reset();
		fake_ppe::export_all_except(c.missing);
		fake_ppe::state().geneve_configure_ok = c.configure_ok;
		fake_ppe::set_geneve_table(c.table);
		ASSERT_EQ(kel_vamo_init(), 0);
		EXPECT_TRUE(kel_ppe_available());
		// Counting the bare word catches an unexpected second GENEVE message; the exact text is
		// checked after it.
		EXPECT_EQ(model::log_count("GENEVE"), c.message ? 1 : 0);
		if (c.message) {
			EXPECT_EQ(model::log_count(c.message), 1);
		}
		EXPECT_EQ(geneve_setup(), std::make_pair(c.state, c.reason));
		kel_vamo_exit();
	}
}

TEST_F(geneve_port, optional_entry_points_missing_keeps_offload)
{
	// Each of these may be absent without any "unavailable" message, unlike the VXLAN entry, whose
	// absence turns offload off.
	fake_ppe::export_all_except({ "ppe_acl_rule_create_checked_v1", "ppe_acl_rule_destroy_checked_v1",
				      "ppe_acl_rule_get_acl_hw_index", "fal_acl_counter_get" });
	ASSERT_EQ(kel_vamo_init(), 0);
	EXPECT_TRUE(kel_ppe_available());
	EXPECT_EQ(model::log_count("unavailable"), 0);
	kel_vamo_exit();
}

} // namespace
