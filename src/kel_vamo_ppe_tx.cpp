// SPDX-License-Identifier: GPL-2.0
//
// Hardware transmit: client frames handed to a tunnel's virtual port, and
// the engine's transmit counters.

#include "kel_vamo_ppe.h"

// A tunnel has a virtual port (above 63) only while a hardware instance of
// it is published; the acquire pairs with publication's release, so a port
// seen here comes with the instance behind it. Frames are not yet handed to
// the engine: every one stays the caller's, for software encapsulation.
kel_ppe_tx_result kel_ppe_tx(sk_buff *, kel_tunnel *t)
{
	if (kel::load_acquire(t->ppe_vp) <= 63)
		return KEL_PPE_TX_SW;
	return KEL_PPE_TX_SW;
}

// Exceptions of a tunnel device. Their delivery to clients and software
// encapsulation are not built yet, so each frame is dropped (the engine
// counts on the callback taking it).
static bool kel_ppe_excp_drop(ppe_tun_excp_info *info)
{
	plat_kfree_skb(info->skb);
	return true;
}

bool kel_ppe_src_excp(ppe_tun_excp_info *info, void *) { return kel_ppe_excp_drop(info); }
bool kel_ppe_dest_excp(ppe_tun_excp_info *info, void *) { return kel_ppe_excp_drop(info); }
