// SPDX-License-Identifier: GPL-2.0
#include "fake_ppe.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "model.h"

namespace fake_ppe {
namespace {

engine g_engine;

// One accepting implementation per slot type: every argument ignored, the
// result "success" of that type (true, 0, SW_OK or a null handle).
template <typename F> struct accept;
template <typename R, typename... A> struct accept<R (*)(A...)> {
	static R fn(A...)
	{
		if constexpr (std::is_same_v<R, bool>)
			return true;
		else if constexpr (!std::is_void_v<R>)
			return R{};
	}
};

// getfirst/getnext over a table: the cursor is the entry index.
sw_error_t table_at(const std::vector<udp_entry> &table, u32 index, fal_tunnel_udp_entry_t *e)
{
	if (index >= table.size())
		return -1;
	e->entry_index = index;
	e->l4_port = table[index].port;
	e->udp_type = table[index].type;
	return SW_OK;
}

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

template <typename F> void *addr(F f) { return reinterpret_cast<void *>(f); }

} // namespace

engine &state() { return g_engine; }

void export_all() { export_all_except({}); }

void export_all_except(std::initializer_list<const char *> missing)
{
	g_engine = engine{};
	auto wanted = [&](std::string_view name) {
		return std::none_of(missing.begin(), missing.end(), [&](const char *m) { return name == m; });
	};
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
	};
	auto provide = [&](const char *name, void *generic) {
		if (!wanted(name))
			return;
		for (const auto &s : special)
			if (std::strcmp(s.name, name) == 0)
				generic = s.fn;
		model::export_symbol(name, generic);
	};
#define FAKE_PPE_EXPORT(name, ret, args) provide(#name, addr(&accept<decltype(kel_ppe_ops::name)>::fn));
	KEL_PPE_REQUIRED_SYMS(FAKE_PPE_EXPORT)
	KEL_PPE_OPTIONAL_SYMS(FAKE_PPE_EXPORT)
#undef FAKE_PPE_EXPORT
}

} // namespace fake_ppe
