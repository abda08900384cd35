// SPDX-License-Identifier: GPL-2.0
//
// Activity measurements of offloaded clients by counting rules, and the
// tunnel VSI's handling of unlearned sources they rely on.

#include "kel_vamo_ppe.h"
#include "lib/guard.h"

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
	// The id as the unsigned number it is: only 0xffff means none (read
	// whatever rc says). Ids from 0x8000 up are rules like any other.
	a->id = rule->rule_id == KEL_ACL_NO_RULE ? -1 : int(rule->rule_id);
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
