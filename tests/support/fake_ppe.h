// SPDX-License-Identifier: GPL-2.0
// A vendor engine that exports every entry point the offload binds to, so
// that tests can run with offload available. Every entry point accepts
// anything and succeeds, except the decapsulation-port calls, which follow
// the settings below.
#pragma once

#include <vector>

#include "kel_vamo_ppe.h"

namespace fake_ppe {

struct udp_entry {
	u16 port;
	u8 type; // FAL_TUNNEL_L4_PORT_TYPE_*
};

struct engine {
	bool vxlan_configure_ok = true;   // ppe_tun_configure_vxlan_dport
	bool geneve_configure_ok = true;  // ppe_tun_configure_geneve_dport
	std::vector<udp_entry> vxlan_table;
	std::vector<udp_entry> geneve_table;
};

// The engine the exported entry points act on; reset by export_all().
engine &state();

// Exports all required and optional entry points into the model.
void export_all();
// Exports all but those named.
void export_all_except(std::initializer_list<const char *> missing);

} // namespace fake_ppe
