// SPDX-License-Identifier: GPL-2.0
//
// MAC table: learning, lookup and aging of client MAC addresses.

#include "kel_vamo.h"
#include "lib/guard.h"

static plat_spinlock kel_mac_gc_lock; // guards kel_mac_gc_ready against queueing
static bool kel_mac_gc_ready;

// The table itself arrives with learning; until then there is nothing to
// create or destroy and no entry to count.
int kel_mac_init() { return 0; }
void kel_mac_exit() {}
unsigned int kel_mac_count() { return 0; }
u64 kel_mac_full_count() { return 0; }

static void kel_mac_gc_work(plat_delayed_work *w)
{
	// One aging pass per period; only kel_mac_gc_stop ends the cycle.
	plat_queue_delayed_work(w, KEL_MAC_GC_PERIOD_S * plat_hz());
}

void kel_mac_gc_start()
{
	plat_spin_lock_init(&kel_mac_gc_lock);
	plat_init_delayed_work(&kel_ctx.gc_work, kel_mac_gc_work);
	kel::spin_bh_guard g(&kel_mac_gc_lock);
	kel_mac_gc_ready = true;
	plat_queue_delayed_work(&kel_ctx.gc_work, KEL_MAC_GC_PERIOD_S * plat_hz());
}

void kel_mac_gc_stop()
{
	{
		kel::spin_bh_guard g(&kel_mac_gc_lock);
		kel_mac_gc_ready = false;
	}
	plat_cancel_delayed_work_sync(&kel_ctx.gc_work);
}
