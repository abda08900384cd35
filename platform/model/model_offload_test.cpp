// SPDX-License-Identifier: GPL-2.0
// Tests of what the model gives the offload: devices by index, 802.1Q
// devices and bridge ports, routes' gateways, neighbour lookups and
// resolution, the module reference fault point.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"
#include "platform.h"

namespace {

std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d)
{
	const unsigned char bytes[4] = { static_cast<unsigned char>(a), static_cast<unsigned char>(b),
					 static_cast<unsigned char>(c), static_cast<unsigned char>(d) };
	std::uint32_t v;
	std::memcpy(&v, bytes, 4);
	return v;
}

// Each test starts from an empty model and has to end with nothing held: a reference not put or a
// device not freed makes the leak report non-empty and fails the test in TearDown.
class Offload : public ::testing::Test {
protected:
	void SetUp() override { model::reset(); }
	void TearDown() override
	{
		// Dropping the last reference to a route or neighbour only queues an RCU callback. The
		// callbacks have to finish before the leak check, and before the reset destroys the
		// objects they write to.
		plat_rcu_barrier();
		EXPECT_EQ(model::leaks(), "");
		model::reset();
	}
};

TEST_F(Offload, DevGetByIndexHoldsTheRegisteredDevice)
{
	net_device *a = model::netdev_create("eth1");
	net_device *b = model::netdev_create("eth2");
	net_device *got = plat_dev_get_by_index(plat_netdev_ifindex(b));
	EXPECT_EQ(got, b);
	// The second reference is the one the lookup took, and the put below gives it back.
	EXPECT_EQ(model::netdev_refs(b), 2);
	plat_dev_put(got);
	EXPECT_EQ(plat_dev_get_by_index(999), nullptr);
	// The index is read while the device still exists, because the pointer may not be used after
	// the destroy.
	const int gone = plat_netdev_ifindex(a);
	model::netdev_destroy(a);
	EXPECT_EQ(plat_dev_get_by_index(gone), nullptr);
	model::netdev_destroy(b);
}

TEST_F(Offload, A_VlanDeviceNamesItsRealDeviceAndId)
{
	net_device *eth = model::netdev_create("eth1", 1500);
	net_device *vlan = model::vlan_create("eth1.20", eth, 20);
	EXPECT_TRUE(plat_is_vlan_dev(vlan));
	EXPECT_FALSE(plat_is_vlan_dev(eth));
	EXPECT_EQ(plat_vlan_dev_real_dev(vlan), eth);
	EXPECT_EQ(plat_vlan_dev_vlan_id(vlan), 20);
	EXPECT_EQ(std::memcmp(plat_netdev_addr(vlan), plat_netdev_addr(eth), 6), 0);
	EXPECT_STREQ(plat_netdev_kind(vlan), "vlan");
	EXPECT_TRUE(plat_netdev_is_ether(vlan));
	model::netdev_destroy(vlan);
	model::netdev_destroy(eth);
}

// A bridge's ports in the order they joined, their master, and the VLAN
// entries with their untagged flag.
TEST_F(Offload, BridgePortsTheirMasterAndVlans)
{
	net_device *br = model::bridge_create("kelbr10");
	net_device *p1 = model::netdev_create("eth1");
	net_device *p2 = model::netdev_create("eth2");
	net_device *p3 = model::netdev_create("wlan0");
	// p2 joins before p1 although it was created after it, so the checks below can tell joining
	// order from creation order.
	model::bridge_add_port(br, p2);
	model::bridge_add_port(br, p1);
	model::bridge_add_port(br, p3);
	model::bridge_vlan_add(p1, 20, true);
	model::bridge_vlan_add(p2, 20, false);
	model::netdev_set_not_ether(p3);
	{
		plat_rtnl_lock();
		net_device *lowers[8];
		ASSERT_EQ(plat_netdev_lowers(br, lowers, 8), 3);
		EXPECT_EQ(lowers[0], p2);
		EXPECT_EQ(lowers[1], p1);
		EXPECT_EQ(lowers[2], p3);
		EXPECT_EQ(plat_netdev_lowers(br, lowers, 2), 2) << "at most max";
		EXPECT_EQ(plat_netdev_master_upper_dev_get(p1), br);
		EXPECT_EQ(plat_netdev_master_upper_dev_get(br), nullptr);
		EXPECT_FALSE(plat_netdev_is_ether(p3));

		// -ENOENT covers two situations: p1 has VLAN entries but none for 30, and p3 is a port
		// without any entry. A device that is no port gets -EINVAL instead, as checked at the end.
		struct {
			net_device *dev;
			unsigned short vid;
			int result;
			bool untagged;
		} const cases[] = {
			{ p1, 20, 0, true }, { p2, 20, 0, false }, { p1, 30, -ENOENT, false }, { p3, 20, -ENOENT, false },
		};
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(plat_netdev_name(c.dev)) + " " + std::to_string(c.vid));
			// The flag starts as the opposite of what is expected, so a call that returns 0
			// without writing it fails. For p1 it starts false and has to become true.
			bool untagged = !c.untagged;
			EXPECT_EQ(plat_br_vlan_get_info(c.dev, c.vid, &untagged), c.result);
			if (c.result == 0) {
				EXPECT_EQ(untagged, c.untagged);
			}
		}
		plat_rtnl_unlock();
	}
	// A port that goes leaves the bridge; one that is no port has no VLANs.
	model::netdev_destroy(p2);
	{
		plat_rtnl_lock();
		net_device *lowers[8];
		// Of p2, p1, p3 the last two remain in their order, so p1 moves up to index 0.
		ASSERT_EQ(plat_netdev_lowers(br, lowers, 8), 2);
		EXPECT_EQ(lowers[0], p1);
		plat_rtnl_unlock();
	}
	model::netdev_destroy(br);
	{
		plat_rtnl_lock();
		EXPECT_EQ(plat_netdev_master_upper_dev_get(p1), nullptr) << "the bridge released its ports";
		bool untagged;
		EXPECT_EQ(plat_br_vlan_get_info(p1, 20, &untagged), -EINVAL);
		plat_rtnl_unlock();
	}
	model::netdev_destroy(p1);
	model::netdev_destroy(p3);
}

TEST_F(Offload, A_RoutesGatewayOrNone)
{
	net_device *up = model::netdev_create("eth0");
	model::ipv4_addr_add(up, ipv4(10, 0, 0, 2), 24);
	model::route_add({ .dev = up, .gateway = ipv4(10, 0, 0, 1) });
	struct {
		std::uint32_t dst;
		std::uint32_t gw;
	} const cases[] = { { ipv4(192, 0, 2, 1), ipv4(10, 0, 0, 1) }, { ipv4(10, 0, 0, 9), 0 } };
	for (const auto &c : cases) {
		plat_flowi4 fl{ c.dst, 0, 17 };
		rtable *rt = nullptr;
		ASSERT_EQ(plat_ip_route_output_key(&fl, &rt), 0);
		EXPECT_EQ(plat_rt_gw4(rt), c.gw);
		// The reference has to go before the device does, since unregistration waits for routes
		// through the device and dies if one is still held.
		plat_ip_rt_put(rt);
	}
	model::netdev_destroy(up);
}

// Lookup finds only an existing entry and holds it; resolution starts from
// none or failed with one request, a stale entry goes to delay, a valid one
// stays; the address snapshot is the entry's.
TEST_F(Offload, NeighbourLookupStateSnapshotAndResolution)
{
	net_device *up = model::netdev_create("eth0");
	model::ipv4_addr_add(up, ipv4(10, 0, 0, 2), 24);
	const std::uint32_t gw = ipv4(10, 0, 0, 1);
	EXPECT_EQ(plat_neigh_lookup4(gw, up), nullptr) << "lookup creates nothing";

	// A first output through the route makes the entry (incomplete).
	model::route_add({ .dev = up, .gateway = gw });
	plat_flowi4 fl{ ipv4(192, 0, 2, 1), 0, 17 };
	rtable *rt = nullptr;
	ASSERT_EQ(plat_ip_route_output_key(&fl, &rt), 0);
	{
		// plat_ip_neigh_for_gw dies outside an RCU read section with bottom halves off, and this
		// scope provides both.
		model::softirq_scope softirq;
		// The null frame is fine only because the route has a gateway; for an on-link route the
		// next hop is read from the frame's destination. The new entry starts in state none, and
		// no request is sent yet.
		plat_ip_neigh_for_gw(rt, nullptr); // no reference: the table holds it
	}
	plat_ip_rt_put(rt);
	neighbour *n = plat_neigh_lookup4(gw, up);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(plat_neigh_dev(n), up);

	struct {
		model::nud from;
		unsigned char to;
		long requests;
	} const cases[] = {
		{ model::nud::failed, PLAT_NUD_INCOMPLETE, 1 },
		{ model::nud::none, PLAT_NUD_INCOMPLETE, 1 },
		{ model::nud::stale, PLAT_NUD_DELAY, 0 },
		{ model::nud::reachable, PLAT_NUD_REACHABLE, 0 },
		{ model::nud::permanent, PLAT_NUD_PERMANENT, 0 },
	};
	const std::array<std::uint8_t, 6> ha{ 0x02, 0xaa, 0, 0, 0, 1 };
	for (const auto &c : cases) {
		SCOPED_TRACE(int(c.from));
		// The update sets the state directly, whatever the previous case left, so the cases don't
		// depend on their order. It also stores the address each time, even for failed and none.
		model::neigh_update(n, c.from, ha);
		// Clearing the trace makes the count below cover this case's requests alone.
		model::clear_trace();
		plat_neigh_event_send(n);
		EXPECT_EQ(plat_neigh_nud_state(n), c.to);
		EXPECT_EQ(std::count(model::trace().begin(), model::trace().end(), "arp_solicit 10.0.0.1"), c.requests);
	}
	unsigned char got[6];
	plat_neigh_ha_snapshot(got, n);
	EXPECT_EQ(std::memcmp(got, ha.data(), 6), 0);
	// The last case left the entry permanent, which counts as valid.
	EXPECT_NE(PLAT_NUD_VALID & plat_neigh_nud_state(n), 0);
	plat_neigh_release(n);
	model::clear_captures(up); // the requests sent
	model::netdev_destroy(up);
}

TEST_F(Offload, ModuleReferenceFaultPoint)
{
	// The last argument lets one call through before the fault: the first get succeeds, the second
	// fails and the third succeeds. The failed get takes no reference, so two remain for the two
	// puts.
	model::fail_next("module_get", -ENODEV, 1);
	EXPECT_TRUE(plat_module_get());
	EXPECT_FALSE(plat_module_get()) << "as for a module going away";
	EXPECT_TRUE(plat_module_get());
	EXPECT_EQ(model::module_refs(), 2);
	plat_module_put();
	plat_module_put();
}

// ---- Devices of the module's own ----------------------------------------------------

int xmits;
// A transmit function owns the frame it is given, so it has to free it; the test that queues the
// frame doesn't.
void count_and_free(sk_buff *skb, net_device *)
{
	xmits++;
	plat_kfree_skb(skb);
}

std::vector<std::string> events;
int record(plat_notifier *, unsigned long event, net_device *dev)
{
	events.push_back(std::to_string(event) + " " + plat_netdev_name(dev));
	return PLAT_NOTIFY_DONE;
}

struct priv_record {
	unsigned char bytes[3000];
};

TEST_F(Offload, AnOwnDeviceFromAllocationToFree)
{
	// This occupies number 0, so the template "kelppe%d" has to resolve to kelppe1 at
	// registration.
	net_device *taken = model::netdev_create("kelppe0");
	plat_notifier nb{};
	ASSERT_EQ(plat_register_netdevice_notifier(&nb, record), 0);
	// Linux replays registration events for existing devices to a new notifier, so whatever was
	// heard about the first device is dropped here.
	events.clear();
	xmits = 0;

	net_device *dev = plat_alloc_etherdev_priv("kelppe%d", sizeof(priv_record), count_and_free);
	ASSERT_NE(dev, nullptr);
	EXPECT_FALSE(plat_netdev_registered(dev));
	EXPECT_TRUE(plat_netdev_is_own(dev));
	EXPECT_FALSE(plat_netdev_is_own(taken));
	EXPECT_TRUE(model::netdev_noarp(dev));
	const auto *priv = static_cast<const priv_record *>(plat_netdev_priv(dev));
	// Counting zero bytes over all 3000 shows that the whole private area is cleared, not just its
	// start.
	EXPECT_EQ(std::count(priv->bytes, priv->bytes + sizeof(priv->bytes), 0), long(sizeof(priv->bytes)));
	const unsigned char *mac = plat_netdev_addr(dev);
	// Bit 0 of the first octet marks multicast and bit 1 a locally administered address. 0x02
	// passes the mask, while 0x01 and 0x03 don't.
	EXPECT_EQ(mac[0] & 0x03, 0x02) << "unicast, locally administered";
	EXPECT_TRUE(events.empty()) << "nobody hears of it before registration";

	ASSERT_EQ(plat_register_netdev(dev), 0);
	EXPECT_STREQ(plat_netdev_name(dev), "kelppe1") << "the lowest free number";
	EXPECT_TRUE(plat_netdev_registered(dev));
	net_device *found = plat_dev_get_by_name("kelppe1");
	EXPECT_EQ(found, dev);
	plat_dev_put(found);
	{
		plat_rtnl_lock();
		EXPECT_EQ(plat_dev_change_flags_up(dev), 0);
		EXPECT_EQ(plat_dev_change_flags_up(dev), 0) << "up already: no second event";
		plat_rtnl_unlock();
	}
	// Comparing the whole vector checks order and count together: one event from the registration,
	// then one from the first call that brought the device up.
	EXPECT_EQ(events, (std::vector<std::string>{ "5 kelppe1", "1 kelppe1" }));

	sk_buff *skb = model::skb_alloc(60);
	plat_skb_set_dev(skb, dev);
	EXPECT_EQ(plat_dev_queue_xmit(skb), 0);
	EXPECT_EQ(xmits, 1) << "its one operation took the frame";

	plat_unregister_netdev(dev);
	// Unregistering doesn't free the device. The leak report names it until plat_free_netdev runs,
	// which must therefore happen before TearDown.
	EXPECT_NE(model::leaks().find("device kelppe1 unregistered and never freed (free_netdev)\n"), std::string::npos);
	plat_free_netdev(dev);
	// The notifier block is a local variable, so it has to leave the chain before the test
	// returns.
	plat_unregister_netdevice_notifier(&nb);
	model::netdev_destroy(taken);
}

TEST_F(Offload, OwnDeviceFaultPointsAndLeaks)
{
	model::fail_next("alloc_netdev", -ENOMEM);
	EXPECT_EQ(plat_alloc_etherdev_priv("kelppe%d", 16, count_and_free), nullptr);

	net_device *dev = plat_alloc_etherdev_priv("kelppe%d", 16, count_and_free);
	ASSERT_NE(dev, nullptr);
	// The report shows the raw template because the number is filled in only at registration.
	EXPECT_NE(model::leaks().find("device kelppe%d allocated and never registered or freed\n"), std::string::npos);
	model::fail_next("register_netdev", -ENOBUFS);
	// A failed registration leaves the device allocated and still the caller's, so the same device
	// can be registered again below. The fault fires once.
	EXPECT_EQ(plat_register_netdev(dev), -ENOBUFS);
	EXPECT_FALSE(plat_netdev_registered(dev));
	ASSERT_EQ(plat_register_netdev(dev), 0);
	{
		plat_rtnl_lock();
		model::fail_next("dev_change_flags", -EBUSY);
		EXPECT_EQ(plat_dev_change_flags_up(dev), -EBUSY);
		plat_rtnl_unlock();
	}
	plat_unregister_netdev(dev);
	plat_free_netdev(dev);

	// Freed without ever being registered.
	plat_free_netdev(plat_alloc_etherdev_priv("kelppe%d", 16, count_and_free));
}

} // namespace
