// SPDX-License-Identifier: GPL-2.0
//
// The offload worker: one delayed work item that every change needing the
// hardware kicks, and the notifications that mark VLANs for it.

#include "kel_vamo_ppe.h"
#include "lib/bitmap.h"
#include "lib/guard.h"

static bool ppe_work_ready;       // kicks may queue the worker; kick_lock
static plat_delayed_work kel_ppe_work;
static plat_spinlock kel_ppe_kick_lock;
bool ppe_offload = true;          // offload wanted
static kel::bitmap<4096> kel_ppe_resync_vlans;

constexpr unsigned int KEL_PPE_REARM_S = 3;

static void kel_ppe_maintain(plat_delayed_work *)
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	// The hardware passes run here once bring-up exists; until then a run
	// has nothing to drive.
}

void kel_ppe_worker_init()
{
	plat_spin_lock_init(&kel_ppe_kick_lock);
	plat_init_delayed_work(&kel_ppe_work, kel_ppe_maintain);
	kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
	ppe_work_ready = true;
}

bool kel_ppe_worker_ready()
{
	kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
	return ppe_work_ready;
}

void kel_ppe_worker_stop()
{
	{
		kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
		ppe_work_ready = false;
	}
	plat_cancel_delayed_work_sync(&kel_ppe_work);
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
