// SPDX-License-Identifier: GPL-2.0
//
// The uplink's service code: the platform has it bypass bridging, which
// keeps decapsulated frames from reaching clients in hardware. While offload
// is on the two bypass bits are kept cleared (again whenever something sets
// them), and exactly the bits cleared here are put back once offload is off
// and no instance is left, or at stop. While changed it counts in
// ppe_instances and holds a module reference.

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

// Downstream hardware forwarding is not opened yet: frames from the uplink
// keep their path through the CPU.
void kel_ppe_rx_hw_forward_enable(u16) {}
