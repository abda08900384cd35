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
	if (kel::read_once(t->ppe_vp) <= 63 || (dst_mac[0] & 1))
		return;
	if (kel_mac_lookup(dst_mac, nullptr))
		return; // a client of this access point is not upstream
	// Upstream entries are queued for a published instance's bridge, which
	// bring-up and the forwarding mirror provide; nothing is queued before.
}
