// SPDX-License-Identifier: GPL-2.0
#include "mac_events.h"

#include <cstdio>
#include <mutex>

// The offload layer's event entry point, wrapped at link time: every event
// the table sends is recorded in order, then handed on.
#define KEL_MAC_EVENT _Z17kel_ppe_mac_eventPKhP10net_devicetb
#define KEL_CAT2(a, b) a##b
#define KEL_CAT(a, b) KEL_CAT2(a, b)
extern "C" void KEL_CAT(__real_, KEL_MAC_EVENT)(const u8 *mac, net_device *dev, u16 vlan, bool add);

namespace {

std::mutex events_lock;
std::vector<mac_events::event> recorded;

} // namespace

extern "C" void KEL_CAT(__wrap_, KEL_MAC_EVENT)(const u8 *mac, net_device *dev, u16 vlan, bool add)
{
	{
		std::lock_guard<std::mutex> g(events_lock);
		recorded.push_back({mac_events::mac_text(mac), dev ? plat_netdev_name(dev) : "-", vlan, add});
	}
	KEL_CAT(__real_, KEL_MAC_EVENT)(mac, dev, vlan, add);
}

namespace mac_events {

std::string mac_text(const u8 *m)
{
	char buf[18];
	std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
	return buf;
}

std::ostream &operator<<(std::ostream &os, const event &e)
{
	return os << (e.add ? "add " : "del ") << e.mac << " " << e.dev << " " << e.vlan;
}

std::vector<event> events()
{
	std::lock_guard<std::mutex> g(events_lock);
	return recorded;
}

void clear_events()
{
	std::lock_guard<std::mutex> g(events_lock);
	recorded.clear();
}

} // namespace mac_events
