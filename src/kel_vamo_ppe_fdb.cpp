// SPDX-License-Identifier: GPL-2.0
//
// The hardware forwarding table's mirror of the MAC table: client events and
// destinations learned behind the gateway.

#include "kel_vamo_ppe.h"

void kel_ppe_mac_event(const u8 *, net_device *, u16, bool)
{
	// Without an engine there is no hardware table to mirror clients into;
	// with one, no VLAN has a hardware bridge before tunnel bring-up does.
}

void kel_ppe_upstream_learn(kel_tunnel *t, const u8 *dst_mac, u16)
{
	if (kel::load_acquire(t->ppe_vp) <= 63 || (dst_mac[0] & 1))
		return;
	if (kel_mac_lookup(dst_mac, nullptr))
		return; // a client of this access point is not upstream
	// Upstream entries are queued for a published instance's bridge, which
	// bring-up and the forwarding mirror provide; nothing is queued before.
}

// The worker's passes over the mirror: fencing, the event queue, and
// reconciling a VLAN with the MAC table. The mirror keeps no hardware
// entries yet, so there is nothing to fence, apply or reconcile.
void kel_ppe_fence_pass() {}
void kel_ppe_fdb_drain() {}
void kel_ppe_fdb_reconcile(u16) {}
bool kel_ppe_refused_pass() { return false; }
