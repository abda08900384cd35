// SPDX-License-Identifier: GPL-2.0
//
// The uplink's service code: the platform has it bypass bridging, which
// keeps decapsulated frames from reaching clients in hardware. While offload
// is on the two bypass bits are kept cleared (again whenever something sets
// them), and exactly the bits cleared here are put back once offload is off
// and no instance is left, or at stop. While changed it counts in
// ppe_instances and holds a module reference.
//
// Then, once per hardware instance, downstream forwarding in hardware: the
// tunnel port's VSI floods to the CPU too, and the tunnel's decap entry loses
// the service code that sends its frames to the CPU.

#include "kel_vamo_ppe.h"
#include "lib/guard.h"

constexpr u32 KEL_DS_BYPASS_BITS = 1u << L2_SOURCE_SEC_BYP | 1u << BRIDGING_FWD_BYP;

static u32 kel_ppe_ds_restore_bits;

static void kel_ppe_count_instance(int d)
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	kel::write_once(ppe_instances, ppe_instances + unsigned(d));
}

bool kel_ppe_ds_sync()
{
	fal_servcode_config_t sc{};
	if (sdk.fal_servcode_config_get(KEL_FAL_DEV, KEL_SC_DS_UPLINK, &sc) != SW_OK) {
		kel_warn_ratelimited("ppe: failed to read DS uplink service code %d, retrying\n", int(KEL_SC_DS_UPLINK));
		return true;
	}
	if (kel::read_once(ppe_offload) && kel_ppe_started) {
		const u32 bits = sc.bypass_bitmap[1] & KEL_DS_BYPASS_BITS;
		if (!bits)
			return false;
		if (!kel_ppe_ds_restore_bits) {
			if (!plat_module_get())
				return false;
			kel_ppe_count_instance(1);
		}
		kel_ppe_ds_restore_bits |= bits;
		sc.bypass_bitmap[1] &= ~bits;
		if (sdk.fal_servcode_config_set(KEL_FAL_DEV, KEL_SC_DS_UPLINK, &sc) != SW_OK) {
			kel_warn_ratelimited("ppe: failed to unblock DS uplink bridging (sc %d)\n", int(KEL_SC_DS_UPLINK));
			return true;
		}
		kel_info("ppe: DS uplink bridging unblocked (sc %d bypass_bitmap_1 0x%x)\n", int(KEL_SC_DS_UPLINK),
			 sc.bypass_bitmap[1]);
		return false;
	}
	if (!kel_ppe_ds_restore_bits)
		return false;
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		if (!kel::list_empty(&kel_ppe_owners))
			return true;
	}
	sc.bypass_bitmap[1] |= kel_ppe_ds_restore_bits;
	if (sdk.fal_servcode_config_set(KEL_FAL_DEV, KEL_SC_DS_UPLINK, &sc) != SW_OK) {
		kel_warn_ratelimited("ppe: failed to restore DS uplink bridging bypass (sc %d), retrying\n",
				     int(KEL_SC_DS_UPLINK));
		return true;
	}
	kel_ppe_ds_restore_bits = 0;
	kel_ppe_count_instance(-1);
	plat_module_put();
	kel_info("ppe: DS uplink bridging bypass restored (sc %d bypass_bitmap_1 0x%x)\n", int(KEL_SC_DS_UPLINK),
		 sc.bypass_bitmap[1]);
	return false;
}

void kel_ppe_ds_restore_at_exit()
{
	if (!kel_ppe_ds_restore_bits)
		return;
	fal_servcode_config_t sc{};
	if (sdk.fal_servcode_config_get(KEL_FAL_DEV, KEL_SC_DS_UPLINK, &sc) == SW_OK) {
		sc.bypass_bitmap[1] |= kel_ppe_ds_restore_bits;
		if (sdk.fal_servcode_config_set(KEL_FAL_DEV, KEL_SC_DS_UPLINK, &sc) == SW_OK) {
			kel_ppe_ds_restore_bits = 0;
			return;
		}
	}
	kel_err("ppe: DS uplink bridging bypass (sc %d) left modified, original bits 0x%x\n", int(KEL_SC_DS_UPLINK),
		kel_ppe_ds_restore_bits);
	kel_ppe_ds_restore_bits = 0; // the module is going; a next load starts from the engine's state
}

// ---- Downstream hardware forwarding -----------------------------------------------------
// Until a VLAN has a client in hardware, the engine hands every frame it
// decapsulates for the tunnel to the CPU (the decap entry's exception service
// code). Once one has, the engine may forward them itself; the tunnel port's
// VSI then also floods to the CPU, which still has to see what the hardware
// cannot place. Neither change is undone: both go with the instance's vendor
// objects.

constexpr u32 KEL_FAL_CPU_PORT = 1u << 0;
constexpr unsigned int KEL_PPE_DECAP_WALK_MAX = 512;

bool kel_ppe_vsi_flood_to_cpu(s32 tunnel_vp)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	u32 vsi = KEL_FAL_NO_VSI;
	if (sdk.fal_port_vsi_get(KEL_FAL_DEV, KEL_FAL_VP | u32(tunnel_vp), &vsi) != SW_OK || vsi == KEL_FAL_NO_VSI) {
		kel_warn_ratelimited("ppe: no VSI for tunnel vp %d\n", int(tunnel_vp));
		return false;
	}
	fal_vsi_member_t m{};
	if (sdk.fal_vsi_member_get(KEL_FAL_DEV, vsi, &m) != SW_OK)
		return false;
	if (m.uuc_ports & m.umc_ports & m.bc_ports & KEL_FAL_CPU_PORT)
		return true;
	m.uuc_ports |= KEL_FAL_CPU_PORT;
	m.umc_ports |= KEL_FAL_CPU_PORT;
	m.bc_ports |= KEL_FAL_CPU_PORT;
	if (sdk.fal_vsi_member_set(KEL_FAL_DEV, vsi, &m) != SW_OK) {
		kel_warn("ppe: vsi %u flood→CPU set failed\n", vsi);
		return false;
	}
	kel_info("ppe: vsi %u flood sets now include CPU port\n", vsi);
	return true;
}

bool kel_ppe_decap_clear_exception_sc(s32 tunnel_vp)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	u32 idx = 0;
	// Bounded: an engine whose walk does not advance cannot hold the worker.
	for (unsigned int fetched = 0; fetched < KEL_PPE_DECAP_WALK_MAX; fetched++) {
		fal_tunnel_decap_entry_t e{};
		e.entry_index = idx;
		if (sdk.fal_tunnel_decap_entry_getnext(KEL_FAL_DEV, FAL_TUNNEL_OP_MODE_INDEX, &e) != SW_OK)
			break;
		const u32 found = e.entry_index;
		const fal_tunnel_action_t &a = e.action;
		if (a.src_info_enable && a.src_info_type == 0 && a.src_info == u32(tunnel_vp)) {
			if (!a.service_code)
				return true;
			fal_tunnel_action_t clear{}; // only the service code selected, and it is 0
			clear.update_bitmap = 1u << FAL_TUNNEL_SERVICE_CODE_UPDATE;
			if (sdk.fal_tunnel_decap_action_update(KEL_FAL_DEV, found, &clear) != SW_OK) {
				kel_warn("ppe: clear decap SC vp=%d idx=%u failed\n", int(tunnel_vp), found);
				return false;
			}
			kel_info("ppe: decap SC23 cleared vp=%d idx=%u (HW forward)\n", int(tunnel_vp), found);
			return true;
		}
		idx = found + 1;
	}
	kel_warn_ratelimited("ppe: decap entry for vp %d not found (SC not cleared)\n", int(tunnel_vp));
	return false;
}

void kel_ppe_rx_hw_forward_enable(u16 vlan_id)
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	kel_tunnel *t = kel_ppe_first_of(vlan_id);
	if (!t || t->ppe_state != KEL_PPE_ACTIVE || !t->ppe_dev || t->ppe_vp <= 63)
		return;
	kel_ppe_priv *priv = kel_ppe_priv_of(t->ppe_dev);
	if (priv->rx_hw_fwd)
		return;
	// A failure leaves it closed: the VLAN's next client in hardware retries.
	const s32 vp = t->ppe_vp;
	if (kel_ppe_vsi_flood_to_cpu(vp) && kel_ppe_decap_clear_exception_sc(vp))
		priv->rx_hw_fwd = true;
}
