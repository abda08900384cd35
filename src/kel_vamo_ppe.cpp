// SPDX-License-Identifier: GPL-2.0
//
// Hardware offload. The vendor's engine modules are optional: their entry
// points are looked up by name at start, all-or-nothing for the required
// ones, and while they are missing every tunnel stays in software.

#include "kel_vamo_ppe.h"
#include "lib/bitmap.h"
#include "lib/guard.h"

kel_ppe_ops sdk;

static bool ppe_stack;            // offload possible; read locklessly
static bool kel_ppe_geneve_ok;    // GENEVE tunnels may be offloaded
static bool kel_ppe_started;
static bool ppe_work_ready;       // kicks may queue the worker; kick_lock
static plat_delayed_work kel_ppe_work;
static plat_spinlock kel_ppe_kick_lock;
static bool ppe_offload = true;   // offload wanted
static kel::bitmap<4096> kel_ppe_resync_vlans;
// VLANs with a hardware instance built or being built; set and cleared by
// bring-up and teardown.
static kel::bitmap<4096> kel_ppe_busy_vlans;
// Per VLAN: the generation of its last published instance (activity epoch).
static u32 kel_ppe_vlan_epoch[4096];
static u32 kel_ppe_gen_ctr;       // last generation handed out; wraps

constexpr u32 KEL_FAL_DEV = 0;
constexpr u32 KEL_FAL_VP = 0x2000000; // port identifier of virtual port n: KEL_FAL_VP | n
constexpr u32 KEL_SC_DS_UPLINK = 12;  // service code of the uplink
constexpr u32 KEL_FAL_NO_VSI = 0xffff;
constexpr u16 KEL_ACL_NO_INDEX = 0xffff;
constexpr unsigned int KEL_PPE_PROBE_MAX = 64; // decap entries examined per probe
constexpr unsigned int KEL_PPE_REARM_S = 3;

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

static void kel_ppe_maintain(plat_delayed_work *)
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	// The hardware passes run here once bring-up exists; until then a run
	// has nothing to drive.
}

int kel_ppe_init()
{
	plat_spin_lock_init(&kel_ppe_kick_lock);
	plat_init_delayed_work(&kel_ppe_work, kel_ppe_maintain);
	{
		kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
		ppe_work_ready = true;
	}

	kel_ppe_geneve_ok = false; // decided anew at every start
	// No instance outlives a load: each holds a module reference.
	__builtin_memset(&kel_ppe_busy_vlans, 0, sizeof(kel_ppe_busy_vlans));
	__builtin_memset(kel_ppe_vlan_epoch, 0, sizeof(kel_ppe_vlan_epoch));
	kel_ppe_gen_ctr = 0;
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
	{
		kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
		ppe_work_ready = false;
	}
	plat_cancel_delayed_work_sync(&kel_ppe_work);
	kel_ppe_started = false;
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	// Hardware devices each hold a module reference, so none is left here;
	// the FDB queue, WLAN memberships and the uplink service code are undone
	// by their owners once they exist.
}

void kel_ppe_release_stack()
{
	kel_ppe_release_syms();
	__atomic_store_n(&ppe_stack, false, __ATOMIC_RELEASE);
}

bool kel_ppe_available() { return __atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE); }

bool kel_ppe_offload_enabled() { return kel::read_once(ppe_offload); }

bool kel_ppe_bridge_is_ours(const net_device *dev)
{
	if (!plat_netif_is_bridge_master(dev))
		return false;
	// The alias's full length tells a longer one (a trailing blank, say)
	// from ours even where the copy is cut.
	char alias[sizeof(KEL_PPE_VSI_ALIAS)];
	const int len = plat_dev_get_alias(dev, alias, sizeof(alias));
	return len == int(sizeof(KEL_PPE_VSI_ALIAS) - 1) &&
	       !__builtin_memcmp(alias, KEL_PPE_VSI_ALIAS, sizeof(KEL_PPE_VSI_ALIAS));
}

// Runs at every stop, offload or not: the agent's bridges go with the module
// that used them. Only the prefix of the name is compared; the alias says
// whose a bridge is.
void kel_ppe_reap_bridges()
{
	plat_netdev_kill_list kill;
	plat_netdev_kill_list_init(&kill);
	kel::rtnl_guard rtnl; // the references are waited for as it is released
	for (net_device *d = plat_netdev_first(); d; d = plat_netdev_next(d)) {
		if (__builtin_strncmp(plat_netdev_name(d), "kelbr", 5) || !kel_ppe_bridge_is_ours(d) ||
		    !plat_netdev_has_dellink(d))
			continue;
		kel_info("ppe: reaping %s\n", plat_netdev_name(d));
		plat_netdev_dellink(d, &kill);
	}
	plat_unregister_netdevice_many(&kill);
}

void kel_ppe_wlan_gone(net_device *dev)
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	if (!kel_is_wlan(dev) && !plat_netif_is_bridge_master(dev))
		return;
	// Memberships are made by the forwarding mirror when it puts a client of
	// the interface into hardware, and released through its queue; until the
	// mirror exists nothing has joined, and there is nothing to release.
}

void kel_ppe_kick()
{
	kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
	if (!ppe_work_ready)
		return;
	// From inside a run: come back after the re-arm delay, never spin.
	if (plat_in_task() && plat_current_work_is(&kel_ppe_work))
		plat_queue_delayed_work(&kel_ppe_work, KEL_PPE_REARM_S * plat_hz());
	else
		plat_mod_delayed_work(&kel_ppe_work, 0);
}

static bool kel_ppe_qualifies(const kel_tunnel *t)
{
	switch (t->encap) {
	case KEL_ENCAP_VXLAN:
		return t->dst_port == kel::cpu_to_be16(KEL_VXLAN_PORT);
	case KEL_ENCAP_GENEVE:
		return kel_ppe_geneve_ok && t->dst_port == kel::cpu_to_be16(KEL_GENEVE_PORT);
	case KEL_ENCAP_SOFTGRE:
		// Other VLANs carry an inner 802.1Q tag in software only.
		return t->vlan_id == 0;
	default:
		return false;
	}
}

void kel_ppe_tunnel_setup(kel_tunnel *t)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	t->ppe_attempt = 0;
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE)) {
		kel::write_once(t->ppe_state, KEL_PPE_OFF);
		kel::write_once(t->ppe_reason, u8(KEL_PPE_REASON_NO_STACK));
		return;
	}
	if (!kel_ppe_qualifies(t)) {
		kel::write_once(t->ppe_state, KEL_PPE_OFF);
		kel::write_once(t->ppe_reason, u8(KEL_PPE_REASON_ENCAP));
		return;
	}
	kel::write_once(t->ppe_state, KEL_PPE_PENDING);
	kel::write_once(t->ppe_reason, u8(kel::read_once(ppe_offload) ? KEL_PPE_REASON_NONE : KEL_PPE_REASON_DISABLED));
	kel_ppe_kick();
}

net_device *kel_ppe_tunnel_detach(kel_tunnel *t)
{
	net_device *dev = t->ppe_dev;
	kel::write_once(t->ppe_state, KEL_PPE_OFF);
	t->ppe_attempt = 0;
	kel::write_once(t->ppe_vp, -1);
	t->ppe_dev = nullptr;
	// Hardware devices, and with them their retirement, come with bring-up.
	return dev;
}

void kel_ppe_dev_destroy(net_device *dev)
{
	if (!dev)
		return;
	// Hardware devices exist only once bring-up has published one, and
	// their teardown comes with it.
}

void kel_ppe_tunnel_quiesce_egress(kel_tunnel *t, const net_device *)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	// Only a published hardware instance sends anything, and instances
	// (with the devices their path uses) come with bring-up; until then no
	// tunnel is active with a hardware device, and there is nothing to stop.
	if (t->ppe_state != KEL_PPE_ACTIVE || !t->ppe_dev)
		return;
}

static void kel_ppe_mark_resync(u16 vlan_id)
{
	if (vlan_id < 4096)
		kel::set_bit(vlan_id, &kel_ppe_resync_vlans);
}

void kel_ppe_policy_changed(u16 vlan_id)
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	kel_ppe_mark_resync(vlan_id);
	kel_ppe_kick();
}

void kel_ppe_policy_changed_all()
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	{
		kel::rcu_read_guard rcu;
		kel_tunnel *t;
		list_for_each_entry_rcu(t, &kel_ctx.tunnels, list) {
			if (kel::read_once(t->local_switch) == KEL_LS_UNSET)
				kel_ppe_mark_resync(t->vlan_id);
		}
	}
	kel_ppe_kick();
}

void kel_ppe_mac_event(const u8 *, net_device *, u16, bool)
{
	// Without an engine there is no hardware table to mirror clients into;
	// with one, no VLAN has a hardware bridge before tunnel bring-up does.
}

bool kel_ppe_vlan_offloaded(u16 vlan_id)
{
	kel::rcu_read_guard rcu;
	kel_tunnel *t = kel_tunnel_find(vlan_id);
	return t && kel::read_once(t->ppe_vp) > 63;
}

bool kel_ppe_vlan_hw_held(u16 vlan_id)
{
	return vlan_id < 4096 && kel::test_bit(vlan_id, &kel_ppe_busy_vlans);
}

u32 kel_ppe_activity_epoch(u16 vlan_id)
{
	return vlan_id < 4096 ? kel::read_once(kel_ppe_vlan_epoch[vlan_id]) : 0;
}

// ---- Hardware instances -------------------------------------------------------------

bool kel_ppe_owner_claim(u16 vlan_id)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	return vlan_id < 4096 && !kel::test_and_set_bit(vlan_id, &kel_ppe_busy_vlans);
}

void kel_ppe_owner_done(u16 vlan_id)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	if (vlan_id < 4096)
		kel::clear_bit(vlan_id, &kel_ppe_busy_vlans);
}

void kel_ppe_publish_instance(kel_tunnel *t, net_device *dev, s32 vp)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	t->ppe_dev = dev;
	kel::write_once(t->ppe_state, KEL_PPE_ACTIVE);
	kel::write_once(t->ppe_reason, u8(KEL_PPE_REASON_NONE));
	{
		kel::spin_bh_guard g(&t->up_lock);
		t->up_count = 0;
		t->up_learn_after = 0;
		const u32 gen = kel_ppe_gen_ctr + 1;
		t->ppe_gen = gen;
		if (t->vlan_id < 4096)
			kel::write_once(kel_ppe_vlan_epoch[t->vlan_id], gen);
		kel_ppe_gen_ctr = gen;
		__atomic_store_n(&t->ppe_vp, vp, __ATOMIC_RELEASE);
	}
}

// ---- Activity measurements ---------------------------------------------------------------

bool kel_ppe_activity_relearn(kel_tunnel *t, bool configure)
{
	const s32 vp = kel::read_once(t->ppe_vp);
	if (!sdk.fal_vsi_newaddr_lrn_get || !sdk.fal_vsi_newaddr_lrn_set || !t->ppe_dev || vp <= 63)
		return false;
	// While the uplink still bypasses source checks the engine never asks
	// about unlearned sources.
	fal_servcode_config_t sc{};
	if (sdk.fal_servcode_config_get(KEL_FAL_DEV, KEL_SC_DS_UPLINK, &sc) != SW_OK ||
	    (sc.bypass_bitmap[1] & (1u << L2_SOURCE_SEC_BYP)))
		return false;
	u32 vsi = KEL_FAL_NO_VSI;
	if (sdk.fal_port_vsi_get(KEL_FAL_DEV, KEL_FAL_VP | u32(vp), &vsi) != SW_OK || vsi == KEL_FAL_NO_VSI)
		return false;
	auto redirects = [](const fal_vsi_newaddr_lrn_t &l) { return l.lrn_en == 0 && l.action == FAL_MAC_RDT_TO_CPU; };
	fal_vsi_newaddr_lrn_t lrn{};
	if (sdk.fal_vsi_newaddr_lrn_get(KEL_FAL_DEV, vsi, &lrn) != SW_OK)
		return false;
	if (redirects(lrn))
		return true;
	if (!configure)
		return false;
	lrn.lrn_en = 0;
	lrn.action = FAL_MAC_RDT_TO_CPU;
	if (sdk.fal_vsi_newaddr_lrn_set(KEL_FAL_DEV, vsi, &lrn) != SW_OK)
		return false;
	fal_vsi_newaddr_lrn_t back{};
	return sdk.fal_vsi_newaddr_lrn_get(KEL_FAL_DEV, vsi, &back) == SW_OK && redirects(back);
}

// The active tunnel of `vlan`, or null. Caller holds tunnel_lock, which
// keeps it.
static kel_tunnel *kel_ppe_active_tunnel(u16 vlan)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	kel_tunnel *t = kel_tunnel_find(vlan);
	return t && kel::read_once(t->ppe_state) == KEL_PPE_ACTIVE ? t : nullptr;
}

bool kel_ppe_activity_current(const kel_ppe_activity *a)
{
	kel_tunnel *t = kel_ppe_active_tunnel(a->vlan);
	return t && t->ppe_gen == a->generation && kel_ppe_activity_relearn(t, false);
}

static bool kel_ppe_is_veth(const net_device *dev)
{
	const char *kind = plat_netdev_kind(dev);
	return kind && __builtin_strcmp(kind, "veth") == 0;
}

int kel_ppe_activity_begin(kel_ppe_activity *a, net_device *dev, const u8 *mac, u16 vlan, bool downlink)
{
	a->id = -1;
	a->cpu_dev = nullptr;
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE) || !sdk.ppe_acl_rule_create_checked_v1 ||
	    !sdk.ppe_acl_rule_destroy_checked_v1 || !sdk.ppe_acl_rule_get_acl_hw_index || !sdk.fal_acl_counter_get)
		return -EOPNOTSUPP;
	kel_tunnel *t = kel_ppe_active_tunnel(vlan);
	if (!t || !plat_netdev_registered(dev))
		return -ESTALE;
	a->vlan = vlan;
	a->generation = t->ppe_gen;
	if (!kel_ppe_activity_relearn(t, true))
		return -EOPNOTSUPP;

	// A diagnostic veth end without a hardware port: the CPU sees the
	// client's frames anyway, and learning refreshes the entry.
	if (!downlink && kel_ppe_is_veth(dev) && sdk.ppe_drv_port_num_from_dev(dev) < 0) {
		a->cpu_dev = dev;
		return 0;
	}
	// Frames to the client come out of the tunnel's own device.
	const net_device *src = downlink ? t->ppe_dev : dev;

	auto *rule = static_cast<ppe_acl_rule *>(plat_kzalloc(sizeof(ppe_acl_rule), PLAT_GFP_KERNEL));
	if (!rule)
		return -ENOMEM;
	rule->rule_id = 0xffff;
	rule->cmn_flags = KEL_ACL_FLAG_COUNT;
	rule->src_type = KEL_ACL_SRC_DEV;
	const char *name = plat_netdev_name(src);
	for (size_t i = 0; i + 1 < sizeof(rule->src_dev_name) && name[i]; i++)
		rule->src_dev_name[i] = name[i];
	if (downlink) {
		rule->valid_flags = KEL_ACL_MATCH_DMAC;
		__builtin_memcpy(rule->dmac, mac, sizeof(rule->dmac));
	} else {
		rule->valid_flags = KEL_ACL_MATCH_SMAC;
		__builtin_memcpy(rule->smac, mac, sizeof(rule->smac));
	}
	const ppe_acl_ret_t rc = sdk.ppe_acl_rule_create_checked_v1(rule);
	a->id = static_cast<s16>(rule->rule_id); // 0xffff: none, whatever rc says
	plat_kfree(rule);
	if (rc != 0)
		return -EIO;

	a->hw = sdk.ppe_acl_rule_get_acl_hw_index(static_cast<ppe_acl_rule_id_t>(a->id));
	if (a->hw == KEL_ACL_NO_INDEX)
		return -EIO;
	fal_entry_counter_t c{};
	if (sdk.fal_acl_counter_get(KEL_FAL_DEV, a->hw, &c) != SW_OK)
		return -EIO;
	a->packets = c.matched_pkts; // the baseline
	a->bytes = c.matched_bytes;
	return 0;
}

int kel_ppe_activity_read(kel_ppe_activity *a)
{
	if (!kel_ppe_activity_current(a))
		return -ESTALE;
	if (a->cpu_dev) {
		// Never active itself: the CPU's sightings refresh the entry.
		if (!plat_netdev_registered(a->cpu_dev) || sdk.ppe_drv_port_num_from_dev(a->cpu_dev) >= 0)
			return -ESTALE;
		return 0;
	}
	fal_entry_counter_t c{};
	if (sdk.fal_acl_counter_get(KEL_FAL_DEV, a->hw, &c) != SW_OK)
		return -EIO;
	const bool active = c.matched_pkts != a->packets || c.matched_bytes != a->bytes;
	a->packets = c.matched_pkts;
	a->bytes = c.matched_bytes;
	return active ? 1 : 0;
}

bool kel_ppe_activity_end(kel_ppe_activity *a)
{
	a->cpu_dev = nullptr;
	if (a->id < 0)
		return true;
	if (sdk.ppe_acl_rule_destroy_checked_v1(static_cast<ppe_acl_rule_id_t>(a->id)) != 0)
		return false; // the id stays for the next attempt
	a->id = -1;
	return true;
}

// A tunnel has a virtual port (above 63) only while bring-up has a hardware
// instance of it published; the hand-over to the engine comes with bring-up.
// Until then every frame stays the caller's, for software encapsulation.
kel_ppe_tx_result kel_ppe_tx(sk_buff *, kel_tunnel *t)
{
	if (kel::read_once(t->ppe_vp) <= 63)
		return KEL_PPE_TX_SW;
	return KEL_PPE_TX_SW;
}

void kel_ppe_upstream_learn(kel_tunnel *t, const u8 *dst_mac, u16)
{
	if (kel::read_once(t->ppe_vp) <= 63 || (dst_mac[0] & 1))
		return;
	if (kel_mac_lookup(dst_mac, nullptr))
		return; // a client of this access point is not upstream
	// Upstream entries are queued for a published instance's bridge, which
	// bring-up and the forwarding mirror provide; nothing is queued before.
}

u64 kel_ppe_hw_tx_count()
{
	// Hardware transmit is sampled from published instances only.
	return 0;
}
