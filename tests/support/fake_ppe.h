// SPDX-License-Identifier: GPL-2.0
// A vendor engine that exports every entry point the offload binds to, so
// that tests can run with offload available. Every entry point accepts
// anything and succeeds, except the decapsulation-port calls, the counting
// rules and their counters, the uplink service code, the VSIs' handling of
// new addresses and the port numbers of devices, which follow the settings
// below.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "kel_vamo_ppe.h"

namespace fake_ppe {

struct udp_entry {
	u16 port;
	u8 type; // FAL_TUNNEL_L4_PORT_TYPE_*
};

// A counting rule as created, with its hit counter.
struct acl_rule {
	ppe_acl_rule rule;  // what the creation was given, rule_id the one assigned
	u16 hw;             // its counter index
	u32 packets = 0;
	u64 bytes = 0;
};

struct engine {
	bool vxlan_configure_ok = true;   // ppe_tun_configure_vxlan_dport
	bool geneve_configure_ok = true;  // ppe_tun_configure_geneve_dport
	std::vector<udp_entry> vxlan_table;
	std::vector<udp_entry> geneve_table;

	// Counting rules by id; ids count from 0, counter indexes are the id
	// plus 0x100.
	std::map<int, acl_rule> rules;
	int next_rule_id = 0;
	u32 refuse_rules_matching = 0;    // creation fails for rules with these valid flags
	bool no_counter_index = false;    // ppe_acl_rule_get_acl_hw_index answers 0xffff
	bool counter_read_fails = false;  // fal_acl_counter_get, of every rule
	std::vector<int> unreadable_rules; // ... of these rules
	std::function<void()> on_counter_read; // called at each fal_acl_counter_get
	int refuse_removals = 0;          // the next n ppe_acl_rule_destroy_checked_v1 fail
	std::vector<int> removals;        // ids asked to be destroyed, refused ones included

	// fal_servcode_config_get of the uplink's service code 12.
	u32 ds_bypass_bitmap_1 = 0;
	// fal_port_vsi_get: the VSI of every virtual port; 0xffff for none.
	u32 vp_vsi = 7;
	// fal_vsi_newaddr_lrn_get/set per VSI; a VSI not listed learns and forwards.
	std::map<u32, fal_vsi_newaddr_lrn_t> newaddr;
	int newaddr_writes = 0;
	// ppe_drv_port_num_from_dev; -1 for a device not listed.
	std::map<const net_device *, s32> ports;
};

// The engine the exported entry points act on; reset by export_all().
engine &state();

// Exports all required and optional entry points into the model.
void export_all();
// Exports all but those named.
void export_all_except(std::initializer_list<const char *> missing);

// The engine counts frames of a client: from it (`to_client` false) in the
// rules matching its source MAC, to it in those matching its destination.
void count(const u8 *mac, bool to_client, u32 packets, u64 bytes);
// The rules counting frames from (false) or to (true) a client.
std::vector<acl_rule> rules_of(const u8 *mac, bool to_client);

} // namespace fake_ppe
