// SPDX-License-Identifier: GPL-2.0
//
// Hardware transmit: client frames handed to a tunnel's virtual port, and
// the engine's transmit counters.

#include "kel_vamo_ppe.h"

// A tunnel has a virtual port (above 63) only while bring-up has a hardware
// instance of it published; the hand-over to the engine comes with bring-up.
// Until then every frame stays the caller's, for software encapsulation.
kel_ppe_tx_result kel_ppe_tx(sk_buff *, kel_tunnel *t)
{
	if (kel::read_once(t->ppe_vp) <= 63)
		return KEL_PPE_TX_SW;
	return KEL_PPE_TX_SW;
}

u64 kel_ppe_hw_tx_count()
{
	// Hardware transmit is sampled from published instances only.
	return 0;
}
