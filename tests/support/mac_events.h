// SPDX-License-Identifier: GPL-2.0
// The MAC table as its tests see it: clients by number, learning as the
// client hook does it, and every event the table sends the offload layer, in
// order. A test program records the events by linking kel_mac_events and
// wrapping the offload's event entry point (kel_mac_events_test in
// tests/CMakeLists.txt); the events are handed on unchanged.
#pragma once

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "kel_vamo.h"
#include "model.h"

namespace mac_events {

using mac_t = std::array<u8, 6>;

// Client number n: 02:00:00:00:hi:lo.
inline mac_t mac(unsigned int n) { return {0x02, 0, 0, 0, u8(n >> 8), u8(n)}; }
std::string mac_text(const u8 *m);

struct event {
	std::string mac;
	std::string dev; // "-" for none
	u16 vlan;
	bool add;
	bool operator==(const event &) const = default;
};
std::ostream &operator<<(std::ostream &os, const event &e);

inline event add(unsigned int n, const char *dev, u16 vlan) { return {mac_text(mac(n).data()), dev, vlan, true}; }
inline event del(unsigned int n, u16 vlan) { return {mac_text(mac(n).data()), "-", vlan, false}; }

std::vector<event> events();
void clear_events();

// As the client ingress hook does: in softirq.
inline void learn(const mac_t &m, net_device *dev, u16 vlan, bool is_port = false)
{
	model::softirq_scope s;
	kel_mac_learn(m.data(), dev, vlan, is_port);
}

// The entry of a MAC, or null; valid until the next change of the table.
inline kel_mac_entry *entry(const mac_t &m)
{
	kel::rcu_read_guard rcu;
	kel_mac_entry *found = nullptr;
	kel_mac_for_each([&](kel_mac_entry *e) {
		if (std::equal(m.begin(), m.end(), e->mac))
			found = e;
	});
	return found;
}

} // namespace mac_events
