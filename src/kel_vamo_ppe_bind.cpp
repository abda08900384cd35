// SPDX-License-Identifier: GPL-2.0
//
// Binding to the vendor's engine modules: their entry points looked up by
// name at start, all-or-nothing for the required ones, and the probes of the
// engine's decapsulation ports. While they are missing every tunnel stays in
// software.

#include "kel_vamo_ppe.h"

kel_ppe_ops sdk;

bool ppe_stack;
bool kel_ppe_geneve_ok;
bool kel_ppe_started;

constexpr unsigned int KEL_PPE_PROBE_MAX = 64; // decap entries examined per probe

struct kel_ppe_sym {
	const char *name;
	unsigned long offset; // of the slot in kel_ppe_ops
};

#define KEL_PPE_SYM(name, ret, args) { #name, offsetof(kel_ppe_ops, name) },
static constexpr kel_ppe_sym kel_ppe_syms[] = {
	KEL_PPE_REQUIRED_SYMS(KEL_PPE_SYM)
	KEL_PPE_OPTIONAL_SYMS(KEL_PPE_SYM)
};
#undef KEL_PPE_SYM
#define KEL_PPE_COUNT(name, ret, args) +1
static constexpr unsigned int kel_ppe_required = 0 KEL_PPE_REQUIRED_SYMS(KEL_PPE_COUNT);
#undef KEL_PPE_COUNT

// The slots are function pointers of many types; move addresses in and out
// as bytes.
static void *kel_ppe_slot(const kel_ppe_sym &s)
{
	void *p;
	__builtin_memcpy(&p, reinterpret_cast<const char *>(&sdk) + s.offset, sizeof(p));
	return p;
}

static void kel_ppe_set_slot(const kel_ppe_sym &s, void *p)
{
	__builtin_memcpy(reinterpret_cast<char *>(&sdk) + s.offset, &p, sizeof(p));
}

void kel_ppe_release_syms()
{
	for (const kel_ppe_sym &s : kel_ppe_syms) {
		if (kel_ppe_slot(s)) {
			plat_symbol_put(s.name);
			kel_ppe_set_slot(s, nullptr);
		}
	}
}

bool kel_ppe_acquire_syms()
{
	for (unsigned int i = 0; i < kel_ppe_required; i++) {
		void *p = plat_symbol_get(kel_ppe_syms[i].name);
		if (!p) {
			kel_ppe_release_syms();
			kel_warn("PPE symbol %s is unavailable — no offload; tunnels run the software encap path\n",
				 kel_ppe_syms[i].name);
			return false;
		}
		kel_ppe_set_slot(kel_ppe_syms[i], p);
	}
	for (unsigned int i = kel_ppe_required; i < kel::array_size(kel_ppe_syms); i++)
		kel_ppe_set_slot(kel_ppe_syms[i], plat_symbol_get(kel_ppe_syms[i].name));
	return true;
}

// A destination-port entry for `port`: port type DST or DST_OR_SRC.
static bool kel_ppe_udp_entry_matches(const fal_tunnel_udp_entry_t &e, u16 port)
{
	return e.l4_port == port && (e.udp_type & ~2u) == FAL_TUNNEL_L4_PORT_TYPE_DST;
}

template <typename First, typename Next>
static bool kel_ppe_udp_table_has(u16 port, First first, Next next)
{
	fal_tunnel_udp_entry_t e{};
	if (first(&e) != SW_OK)
		return false;
	for (unsigned int n = 1;; n++) {
		if (kel_ppe_udp_entry_matches(e, port))
			return true;
		if (n == KEL_PPE_PROBE_MAX || next(&e) != SW_OK)
			return false;
	}
}

static bool kel_ppe_vxlan_dport_present(u16 port)
{
	return kel_ppe_udp_table_has(
		port, [](fal_tunnel_udp_entry_t *e) { return sdk.fal_vxlan_entry_getfirst(KEL_FAL_DEV, FAL_VXLAN, e); },
		[](fal_tunnel_udp_entry_t *e) { return sdk.fal_vxlan_entry_getnext(KEL_FAL_DEV, FAL_VXLAN, e); });
}

// 1 present, 0 absent, -1 cannot tell (no walk entry points).
static int kel_ppe_geneve_dport_present(u16 port)
{
	if (!sdk.fal_geneve_entry_getfirst || !sdk.fal_geneve_entry_getnext)
		return -1;
	return kel_ppe_udp_table_has(
		port, [](fal_tunnel_udp_entry_t *e) { return sdk.fal_geneve_entry_getfirst(KEL_FAL_DEV, e); },
		[](fal_tunnel_udp_entry_t *e) { return sdk.fal_geneve_entry_getnext(KEL_FAL_DEV, e); });
}

int kel_ppe_init()
{
	kel_ppe_worker_init();
	kel_ppe_fdb_init();
	kel_ppe_join_init();

	kel_ppe_geneve_ok = false; // decided anew at every start
	kel_ppe_instances_reset();
	if (!kel_ppe_acquire_syms()) {
		__atomic_store_n(&ppe_stack, false, __ATOMIC_RELEASE);
		return 0;
	}
	__atomic_store_n(&ppe_stack, true, __ATOMIC_RELEASE);

	if (!sdk.ppe_tun_configure_vxlan_dport(KEL_VXLAN_PORT) && !kel_ppe_vxlan_dport_present(KEL_VXLAN_PORT)) {
		kel_warn("PPE has no VXLAN decap entry for port %u — no offload; tunnels run the software encap path\n",
			 KEL_VXLAN_PORT);
		__atomic_store_n(&ppe_stack, false, __ATOMIC_RELEASE);
		kel_ppe_release_syms();
		return 0;
	}

	if (sdk.ppe_tun_configure_geneve_dport) {
		bool ok = sdk.ppe_tun_configure_geneve_dport(KEL_GENEVE_PORT);
		if (!ok) {
			switch (kel_ppe_geneve_dport_present(KEL_GENEVE_PORT)) {
			case 1:
				kel_info("PPE GENEVE decap entry for port %u was already present\n", KEL_GENEVE_PORT);
				ok = true;
				break;
			case -1:
				kel_warn("PPE GENEVE decap entry for port %u not confirmed; assuming it is present\n",
					 KEL_GENEVE_PORT);
				ok = true;
				break;
			default:
				kel_warn("PPE has no GENEVE decap entry for port %u — GENEVE tunnels run the software path\n",
					 KEL_GENEVE_PORT);
				break;
			}
		}
		kel_ppe_geneve_ok = ok;
	}

	kel_info("ppe backend ready (offload %s)\n", kel::read_once(ppe_offload) ? "enabled" : "disabled");
	return 0;
}

void kel_ppe_start()
{
	kel_ppe_started = true;
	kel_ppe_kick();
}

void kel_ppe_exit()
{
	kel_ppe_worker_stop();
	kel_ppe_started = false;
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	// Hardware devices each hold a module reference, so none is left here,
	// and no WLAN membership is owned. The mirror's queued events go with
	// their device references; the uplink service code is put back if still
	// changed.
	kel_ppe_fdb_exit();
	kel_ppe_leave_wlan(nullptr);
	kel_ppe_ds_restore_at_exit();
}

void kel_ppe_release_stack()
{
	kel_ppe_release_syms();
	__atomic_store_n(&ppe_stack, false, __ATOMIC_RELEASE);
}

bool kel_ppe_available() { return __atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE); }

bool kel_ppe_offload_enabled() { return kel::read_once(ppe_offload); }

unsigned int kel_ppe_instances() { return kel::read_once(ppe_instances); }
