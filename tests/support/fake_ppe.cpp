// SPDX-License-Identifier: GPL-2.0
#include "fake_ppe.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "model.h"

namespace fake_ppe {
namespace {

// Keeps one global engine that the exported functions read and change, so a test steers them by
// editing state(). Exporting resets that engine, then gives each symbol either a stub that accepts
// everything or one of the functions here. Settings therefore have to be made after the export.
// Rules created through the exported calls land in the engine's map, count() adds traffic to them,
// and the counter read reports the totals. Nothing here takes a lock.
engine g_engine;

// One accepting implementation per slot type: every argument ignored, the
// result "success" of that type (true, 0, SW_OK or a null handle).
template <typename F> struct accept;
// Taking the function pointer type apart gives the stub exactly the slot's signature, so calling
// it through that slot is well defined.
template <typename R, typename... A> struct accept<R (*)(A...)> {
	static R fn(A...)
	{
		// bool needs its own branch, since R{} would be false and read as a refusal.
		if constexpr (std::is_same_v<R, bool>)
			return true;
		else if constexpr (!std::is_void_v<R>)
			return R{};
	}
};

// getfirst/getnext over a table: the cursor is the entry index.
sw_error_t table_at(const std::vector<udp_entry> &table, u32 index, fal_tunnel_udp_entry_t *e)
{
	// Ends a walk, and fails getfirst on an empty table. With two entries, first yields 0, next
	// yields 1, and the following next asks for 2 and gets -1 with `e` untouched.
	if (index >= table.size())
		return -1;
	e->entry_index = index;
	e->l4_port = table[index].port;
	e->udp_type = table[index].type;
	return SW_OK;
}

// Only answers with the setting. The port is not entered in vxlan_table, so a test that wants it
// listed adds it there itself.
bool vxlan_dport(u16) { return g_engine.vxlan_configure_ok; }
bool geneve_dport(u16) { return g_engine.geneve_configure_ok; }
sw_error_t vxlan_first(u32, fal_vxlan_type_t, fal_tunnel_udp_entry_t *e) { return table_at(g_engine.vxlan_table, 0, e); }
sw_error_t vxlan_next(u32, fal_vxlan_type_t, fal_tunnel_udp_entry_t *e)
{
	return table_at(g_engine.vxlan_table, e->entry_index + 1, e);
}
sw_error_t geneve_first(u32, fal_tunnel_udp_entry_t *e) { return table_at(g_engine.geneve_table, 0, e); }
sw_error_t geneve_next(u32, fal_tunnel_udp_entry_t *e)
{
	return table_at(g_engine.geneve_table, e->entry_index + 1, e);
}

// Counting rules and what they rely on.
constexpr u16 COUNTER_BASE = 0x100;

// The flag has to be set as well as the address equal: a rule that doesn't match on this
// direction's MAC is skipped whatever its field holds. Other conditions of the rule are ignored.
bool matches(const acl_rule &r, const u8 *mac, bool to_client)
{
	const u32 flag = to_client ? KEL_ACL_MATCH_DMAC : KEL_ACL_MATCH_SMAC;
	const u8 *field = to_client ? r.rule.dmac : r.rule.smac;
	return (r.rule.valid_flags & flag) && std::memcmp(field, mac, 6) == 0;
}

ppe_acl_ret_t rule_create(ppe_acl_rule *rule)
{
	// One shared bit is enough to refuse, and a refused rule uses up no id. A mask of 0 refuses
	// nothing.
	if (rule->valid_flags & g_engine.refuse_rules_matching)
		return -1;
	const int id = g_engine.next_rule_id++;
	// Set before the copy below, so that the stored rule carries its id too. Id 3 gets counter
	// index 0x103. Ids are not reused after a removal.
	rule->rule_id = static_cast<ppe_acl_rule_id_t>(id);
	g_engine.rules[id] = acl_rule{*rule, static_cast<u16>(COUNTER_BASE + id)};
	return 0;
}

ppe_acl_ret_t rule_destroy(ppe_acl_rule_id_t id)
{
	// Recorded before the refusal check, so retries show up as repeated ids.
	g_engine.removals.push_back(id);
	// A refused removal leaves the rule and its counts in place. With 2 here, two calls fail and
	// the third goes through.
	if (g_engine.refuse_removals > 0) {
		g_engine.refuse_removals--;
		return -1;
	}
	return g_engine.rules.erase(id) ? 0 : -1;
}

u16 rule_hw_index(ppe_acl_rule_id_t id)
{
	auto it = g_engine.rules.find(id);
	return it == g_engine.rules.end() || g_engine.no_counter_index ? 0xffff : it->second.hw;
}

sw_error_t counter_get(u32, u32 index, fal_entry_counter_t *c)
{
	// Runs before the rules are searched, so a callback may add or remove rules and this same read
	// sees the result.
	if (g_engine.on_counter_read)
		g_engine.on_counter_read();
	if (g_engine.counter_read_fails)
		return -1;
	// The caller passes a counter index, while the map is keyed by rule id, hence the search.
	for (const auto &[id, r] : g_engine.rules)
		if (r.hw == index) {
			const auto &bad = g_engine.unreadable_rules;
			if (std::find(bad.begin(), bad.end(), id) != bad.end())
				return -1;
			// Running totals: reading does not clear them.
			c->matched_pkts = r.packets;
			c->matched_bytes = r.bytes;
			return SW_OK;
		}
	return -1;
}

sw_error_t servcode_get(u32, u32 code, fal_servcode_config_t *c)
{
	// Just this one code is known. On success only word 1 of the bitmap is written, the rest of
	// `c` stays as the caller had it.
	if (code != 12)
		return -1;
	c->bypass_bitmap[1] = g_engine.ds_bypass_bitmap_1;
	return SW_OK;
}

sw_error_t port_vsi_get(u32, fal_port_t, u32 *vsi)
{
	*vsi = g_engine.vp_vsi;
	// Succeeds even when the VSI is 0xffff, so callers must look at the value and not just the
	// status.
	return SW_OK;
}

sw_error_t newaddr_get(u32, u32 vsi, fal_vsi_newaddr_lrn_t *l)
{
	// find() rather than [], so that reading a VSI does not list it in the map.
	auto it = g_engine.newaddr.find(vsi);
	*l = it == g_engine.newaddr.end() ? fal_vsi_newaddr_lrn_t{1, 0} : it->second;
	return SW_OK;
}

sw_error_t newaddr_set(u32, u32 vsi, fal_vsi_newaddr_lrn_t *l)
{
	g_engine.newaddr[vsi] = *l;
	// Counts calls, including those that write back the same value.
	g_engine.newaddr_writes++;
	return SW_OK;
}

s32 port_num(net_device *dev)
{
	auto it = g_engine.ports.find(dev);
	return it == g_engine.ports.end() ? -1 : it->second;
}

template <typename F> void *addr(F f) { return reinterpret_cast<void *>(f); }

} // namespace

engine &state() { return g_engine; }

void export_all() { export_all_except({}); }

void export_all_except(std::initializer_list<const char *> missing)
{
	g_engine = engine{};
	// The string_view makes this a comparison of text; two const char pointers would compare
	// addresses.
	auto wanted = [&](std::string_view name) {
		return std::none_of(missing.begin(), missing.end(), [&](const char *m) { return name == m; });
	};
	// Replacements for the accepting stubs. An entry takes effect only if its name is also in one
	// of the two symbol lists below.
	struct {
		const char *name;
		void *fn;
	} const special[] = {
		{ "ppe_tun_configure_vxlan_dport", addr(vxlan_dport) },
		{ "ppe_tun_configure_geneve_dport", addr(geneve_dport) },
		{ "fal_vxlan_entry_getfirst", addr(vxlan_first) },
		{ "fal_vxlan_entry_getnext", addr(vxlan_next) },
		{ "fal_geneve_entry_getfirst", addr(geneve_first) },
		{ "fal_geneve_entry_getnext", addr(geneve_next) },
		{ "ppe_acl_rule_create_checked_v1", addr(rule_create) },
		{ "ppe_acl_rule_destroy_checked_v1", addr(rule_destroy) },
		{ "ppe_acl_rule_get_acl_hw_index", addr(rule_hw_index) },
		{ "fal_acl_counter_get", addr(counter_get) },
		{ "fal_servcode_config_get", addr(servcode_get) },
		{ "fal_port_vsi_get", addr(port_vsi_get) },
		{ "fal_vsi_newaddr_lrn_get", addr(newaddr_get) },
		{ "fal_vsi_newaddr_lrn_set", addr(newaddr_set) },
		{ "ppe_drv_port_num_from_dev", addr(port_num) },
	};
	auto provide = [&](const char *name, void *generic) {
		if (!wanted(name))
			return;
		for (const auto &s : special)
			if (std::strcmp(s.name, name) == 0)
				generic = s.fn;
		model::export_symbol(name, generic);
	};
// The slot's type comes from the kel_ppe_ops member of the same name, so a listed symbol without
// such a member does not compile. `ret` and `args` go unused.
#define FAKE_PPE_EXPORT(name, ret, args) provide(#name, addr(&accept<decltype(kel_ppe_ops::name)>::fn));
	KEL_PPE_REQUIRED_SYMS(FAKE_PPE_EXPORT)
	KEL_PPE_OPTIONAL_SYMS(FAKE_PPE_EXPORT)
#undef FAKE_PPE_EXPORT
}

void count(const u8 *mac, bool to_client, u32 packets, u64 bytes)
{
	// A frame is counted in every rule that matches, not just the first.
	for (auto &[id, r] : g_engine.rules)
		if (matches(r, mac, to_client)) {
			r.packets += packets;
			r.bytes += bytes;
		}
}

std::vector<acl_rule> rules_of(const u8 *mac, bool to_client)
{
	// Copies in id order, which is creation order; later count() calls don't change them.
	std::vector<acl_rule> out;
	for (const auto &[id, r] : g_engine.rules)
		if (matches(r, mac, to_client))
			out.push_back(r);
	return out;
}

} // namespace fake_ppe
