// SPDX-License-Identifier: GPL-2.0
// The client ingress hook, fed through the model's receive path: learning,
// local switching and flooding, the VLAN path to the uplink, the tunnel path
// and its counters for every answer of the hardware transmit, and all of it
// on several CPUs while the VLAN's tunnels and interfaces change.
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "split.h"
#include "kel_vamo_ppe.h"
#include "lib/byteorder.h"
#include "lib/checksum.h"
#include "lib/guard.h"
#include "packets.h"

// The hardware transmit and the software encapsulation, wrapped at link time
// (see tests/CMakeLists.txt): a test can make either answer what it names,
// consuming the frame as the real one would; otherwise they run as built.
#define KEL_PPE_TX _Z10kel_ppe_txP7sk_buffP10kel_tunnel
#define KEL_ENCAP _Z16kel_tunnel_encapP7sk_buffP10kel_tunnel
#define KEL_CAT2(a, b) a##b
#define KEL_CAT(a, b) KEL_CAT2(a, b)
extern "C" kel_ppe_tx_result KEL_CAT(__real_, KEL_PPE_TX)(sk_buff *skb, kel_tunnel *t);
extern "C" int KEL_CAT(__real_, KEL_ENCAP)(sk_buff *skb, kel_tunnel *t);

namespace {

// What the seams answer and saw. Set only while no frames flow.
std::optional<kel_ppe_tx_result> forced_tx;
std::optional<int> forced_encap;
std::mutex seen_lock;
std::vector<model::frame> offered; // frames kel_ppe_tx was given
std::vector<const kel_tunnel *> encapsulated_by;
std::atomic<bool> recording{true};

} // namespace

extern "C" kel_ppe_tx_result KEL_CAT(__wrap_, KEL_PPE_TX)(sk_buff *skb, kel_tunnel *t)
{
	if (recording) {
		std::lock_guard<std::mutex> g(seen_lock);
		offered.push_back(model::skb_snapshot(skb));
	}
	if (!forced_tx)
		return KEL_CAT(__real_, KEL_PPE_TX)(skb, t);
	if (*forced_tx != KEL_PPE_TX_SW)
		plat_kfree_skb(skb);
	return *forced_tx;
}

extern "C" int KEL_CAT(__wrap_, KEL_ENCAP)(sk_buff *skb, kel_tunnel *t)
{
	if (recording) {
		std::lock_guard<std::mutex> g(seen_lock);
		encapsulated_by.push_back(t);
	}
	if (!forced_encap)
		return KEL_CAT(__real_, KEL_ENCAP)(skb, t);
	plat_kfree_skb(skb);
	return *forced_encap;
}

namespace {

using pkt::bytes;
using pkt::host_mac;

const u32 A = kel::ipv4(10, 0, 0, 2);
const u32 B = kel::ipv4(10, 0, 0, 3);
const be32 GW = kel::ipv4(192, 0, 2, 1);

constexpr unsigned int n_counters = sizeof(kel_pcpu_stats) / sizeof(u64);

// Every per-CPU counter, summed; compared as a whole, so that a path that
// counts what it should not fails too.
struct counters : kel_pcpu_stats {
	counters() : kel_pcpu_stats{} {}
	const u64 *words() const { return reinterpret_cast<const u64 *>(static_cast<const kel_pcpu_stats *>(this)); }
	bool operator==(const counters &o) const { return std::equal(words(), words() + n_counters, o.words()); }
};

counters sum()
{
	counters c;
	auto *out = reinterpret_cast<u64 *>(static_cast<kel_pcpu_stats *>(&c));
	for (int cpu = plat_cpu_next_possible(-1); cpu >= 0; cpu = plat_cpu_next_possible(cpu)) {
		const auto *block = static_cast<const u64 *>(plat_per_cpu_ptr(kel_ctx.stats, cpu));
		for (unsigned int i = 0; i < n_counters; i++)
			out[i] += block[i];
	}
	return c;
}

std::ostream &operator<<(std::ostream &os, const counters &c)
{
	static const char *names[] = {"vlan_pkts", "vlan_bytes", "tunnel_tx_pkts", "tunnel_tx_bytes",
				      "ppe_cpu_submit_pkts", "ppe_cpu_submit_bytes", "tunnel_hw_pkts",
				      "tunnel_sw_pkts", "local_sw_pkts", "local_sw_bytes", "local_sw_flood",
				      "mac_flaps", "drop_no_uplink", "drop_too_short", "drop_bad_header",
				      "drop_nomem", "drop_no_route", "drop_no_neigh", "drop_no_client",
				      "drop_unsupported", "drop_too_big"};
	static_assert(sizeof(names) / sizeof(names[0]) == n_counters);
	for (unsigned int i = 0; i < n_counters; i++)
		if (c.words()[i])
			os << names[i] << "=" << c.words()[i] << " ";
	return os;
}

struct vlan_stats {
	u64 pkts = 0, bytes = 0, flood = 0;
	bool operator==(const vlan_stats &) const = default;
};

std::ostream &operator<<(std::ostream &os, const vlan_stats &s)
{
	return os << s.pkts << "/" << s.bytes << "/" << s.flood;
}

class ingress : public split_frames<netdev_test> {
protected:
	void SetUp() override
	{
		split_frames::SetUp();
		forced_tx.reset();
		forced_encap.reset();
		recording = true;
		offered.clear();
		encapsulated_by.clear();
		up = dev("eth0");
		wlan0 = dev("wlan0-v10");
		wlan1 = dev("wlan1-v10");
		port1 = dev("eth1");
		port2 = dev("eth2");
		wlan2 = dev("wlan2-v20");
		// The devices' own addresses apart from the clients' (host_mac),
		// as on an access point: a frame to one of them is the host's.
		unsigned char own = 1;
		for (net_device *d : {up, wlan0, wlan1, port1, port2, wlan2})
			model::netdev_set_addr(d, {0x02, 0xa0, 0, 0, 0, own++});
	}
	void set_uplink()
	{
		plat_dev_hold(up); // the module's reference, dropped at unload
		kel_ctx.eth_dev = up;
	}
	// The VLAN's interfaces hooked as the agent would: its tunnel applied
	// (binding the WLAN interfaces of its name) and its ports added.
	void tunnel(u16 vlan, u8 encap, u8 local_switch = KEL_LS_NOT_GIVEN)
	{
		const u16 port = kel_encap_is_udp(encap) ? kel::cpu_to_be16(encap == KEL_ENCAP_VXLAN ? 4789 : 6081) : 0;
		ASSERT_EQ(kel_tunnel_add(vlan, encap, GW, 0, kel_encap_is_udp(encap) ? 5000 + vlan : 0, port,
					 local_switch),
			  0);
		kel_hook_apply_tunnel(vlan, encap);
	}
	// The uplink, VLANs 10 and 20 on the VLAN path with their WLAN
	// interfaces, and both ports in VLAN 10.
	void vlans_10_and_20()
	{
		set_uplink();
		tunnel(10, KEL_ENCAP_VLAN);
		tunnel(20, KEL_ENCAP_VLAN);
		ports(10);
	}
	void ports(u16 vlan)
	{
		ASSERT_EQ(hook_add_port(port1, vlan), 0);
		ASSERT_EQ(hook_add_port(port2, vlan), 0);
	}
	static kel_tunnel *find(u16 vlan)
	{
		kel::rcu_read_guard rcu;
		return kel_tunnel_find(vlan);
	}
	static vlan_stats of(u16 vlan)
	{
		vlan_stats s;
		kel::rcu_read_guard rcu;
		kel_tunnel_sum_stats(kel_tunnel_find(vlan), &s.pkts, &s.bytes, &s.flood);
		return s;
	}
	void clear_all()
	{
		for (net_device *d : {up, wlan0, wlan1, port1, port2, wlan2})
			model::clear_captures(d);
	}
	static model::rx_result rx(net_device *d, const bytes &frame) { return model::netdev_rx(d, frame); }
	// Every way wlan0's client 1 has a frame forwarded (client 2 learned on
	// wlan1, ports on VLAN 10), and the devices it leaves by.
	struct forwarding {
		const char *what;
		bytes frame;
		std::vector<net_device *> to;
	};
	std::vector<forwarding> forwardings() const
	{
		return {
			{"locally switched", frame_from(1, host_mac(2)), {wlan1}},
			{"flooded and sent to the uplink", frame_from(1, pkt::BROADCAST), {up, wlan1, port1, port2}},
			{"to the uplink", frame_from(1, host_mac(9)), {up}},
		};
	}

	static bytes frame_from(std::uint8_t src, const pkt::mac &dst, std::size_t payload = 100)
	{
		return pkt::udp_frame({.dst = dst, .src = host_mac(src)}, {.src = A, .dst = B}, payload);
	}
	static net_device *lookup(const pkt::mac &m, u16 *vlan = nullptr)
	{
		kel::rcu_read_guard rcu;
		return kel_mac_lookup(m.data(), vlan);
	}

	net_device *up, *wlan0, *wlan1, *port1, *port2, *wlan2;
};

// ---- Learning and the stack ----------------------------------------------------

TEST_P(ingress, without_a_usable_tunnel_frames_go_into_the_stack_and_are_learned)
{
	set_uplink();
	ASSERT_EQ(hook_add(wlan0, 10, false), 0);
	ASSERT_EQ(hook_add_port(port1, 20), 0);
	ASSERT_EQ(kel_tunnel_add(20, KEL_ENCAP_NONE, 0, 0, 0, 0, KEL_LS_NOT_GIVEN), 0);
	kel_hook_apply_tunnel(20, KEL_ENCAP_NONE);
	const counters before = sum();
	struct row {
		const char *what;
		net_device *in;
		u16 vlan;
	};
	const row rows[] = {{"no tunnel for the VLAN", wlan0, 10}, {"a tunnel without encapsulation", port1, 20}};
	std::uint8_t client = 1;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const bytes frame = frame_from(client, pkt::BROADCAST);
		EXPECT_EQ(rx(r.in, frame), model::rx_result::accepted);
		const std::vector<model::frame> up_stack = model::stack(r.in);
		ASSERT_EQ(up_stack.size(), 1u);
		EXPECT_EQ(up_stack[0].bytes, bytes(frame.begin() + 14, frame.end())) << "unchanged";
		u16 vlan = 0;
		EXPECT_EQ(lookup(host_mac(client), &vlan), r.in);
		EXPECT_EQ(vlan, r.vlan);
		client++;
	}
	EXPECT_TRUE(model::tx(up).empty());
	EXPECT_EQ(sum(), before);
}

TEST_P(ingress, a_frame_without_an_ingress_device_is_left_alone)
{
	ASSERT_EQ(hook_add_port(port1, 10), 0);
	tunnel(10, KEL_ENCAP_VLAN);
	sk_buff *skb = pkt::rx_skb(frame_from(1, host_mac(2)), port1);
	kel_iface_hook *h;
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		h = kel_hook_find_dev(port1);
	}
	{
		model::softirq_scope s;
		EXPECT_EQ(kel_ingress_hook(h, skb, nullptr), unsigned(PLAT_NF_ACCEPT));
	}
	EXPECT_EQ(lookup(host_mac(1)), nullptr) << "not learned";
	plat_kfree_skb(skb);
}

// A frame for the access point itself (the link-local group addresses no
// bridge forwards, 802.1X's among them, or the receiving interface's own
// address) goes into its stack on every tunnel type: not flooded, switched,
// tagged or encapsulated; its sender is still learned. The addresses just
// outside, and another interface's address, take the VLAN's way.
TEST_P(ingress, frames_for_the_access_point_itself_go_into_its_stack)
{
	set_uplink();
	ports(10);
	constexpr std::uint16_t ETH_PAE = 0x888e;
	const auto group = [](std::uint8_t last) { return pkt::mac{0x01, 0x80, 0xc2, 0x00, 0x00, last}; };
	const auto own = [](const net_device *d) {
		pkt::mac m;
		std::copy_n(plat_netdev_addr(d), 6, m.begin());
		return m;
	};
	struct row {
		const char *what;
		pkt::mac dst;
		std::uint16_t type;
		bool host;
	};
	const row rows[] = {
		{"EAPOL to the PAE group address", group(0x03), ETH_PAE, true},
		{"EAPOL to the receiving interface (the BSSID)", own(wlan0), ETH_PAE, true},
		{"IPv4 to the receiving interface", own(wlan0), pkt::ETH_IPV4, true},
		{"the bridge group address", group(0x00), pkt::ETH_IPV4, true},
		{"the last link-local group address", group(0x0f), pkt::ETH_IPV4, true},
		{"the first group address past them", group(0x10), pkt::ETH_IPV4, false},
		{"the same with another prefix", {0x01, 0x80, 0xc2, 0x00, 0x01, 0x03}, pkt::ETH_IPV4, false},
		{"another interface's own address", own(wlan1), pkt::ETH_IPV4, false},
	};
	std::uint8_t src = 1;
	for (const u8 encap : {KEL_ENCAP_VLAN, KEL_ENCAP_VXLAN}) {
		tunnel(10, encap, KEL_LS_ON);
		for (const row &r : rows) {
			SCOPED_TRACE(std::string(r.what) + (encap == KEL_ENCAP_VLAN ? " (VLAN path)" : " (VXLAN)"));
			clear_all();
			encapsulated_by.clear();
			const counters before = sum();
			const std::uint8_t me = src++;
			const bytes frame = pkt::eth({.dst = r.dst, .src = host_mac(me), .type = r.type}, bytes(60, 0x5a));
			const model::rx_result result = rx(wlan0, frame);
			EXPECT_EQ(lookup(host_mac(me)), wlan0) << "learned whatever follows";
			if (r.host) {
				EXPECT_EQ(result, model::rx_result::accepted);
				const std::vector<model::frame> up_stack = model::stack(wlan0);
				ASSERT_EQ(up_stack.size(), 1u);
				EXPECT_EQ(up_stack[0].bytes, bytes(frame.begin() + 14, frame.end())) << "unchanged";
				for (net_device *d : {up, wlan1, port1, port2})
					EXPECT_TRUE(model::tx(d).empty()) << plat_netdev_name(d);
				EXPECT_TRUE(encapsulated_by.empty());
				EXPECT_EQ(sum(), before);
				continue;
			}
			EXPECT_EQ(result, model::rx_result::stolen);
			EXPECT_TRUE(model::stack(wlan0).empty());
			if (encap == KEL_ENCAP_VLAN)
				EXPECT_EQ(model::tx(up).size(), 1u);
			else
				EXPECT_EQ(encapsulated_by.size(), 1u);
			const bool flooded = r.dst[0] & 1;
			EXPECT_EQ(model::tx(wlan1).size(), flooded ? 1u : 0u);
		}
	}
	EXPECT_EQ(model::live_skbs(), 0);
}

// ---- Local switching ------------------------------------------------------------

// Which unicast frames are switched locally: the destination must have been
// seen less than local_switch_max_age ago on another registered interface of
// the VLAN, never from a port to a port, and only where the tunnel's
// setting (or, left unset, the module's default) allows it.
TEST_P(ingress, unicast_is_switched_locally_only_where_the_rules_allow)
{
	vlans_10_and_20();
	struct row {
		const char *what;
		net_device *from, *to; // `to`: where the destination was learned
		unsigned int age_s = 0;
		u8 ls = KEL_LS_UNSET;
		bool by_default = true;
		unsigned int max_age_s = 30;
		bool local;
	};
	const std::vector<row> rows = {
		{.what = "WLAN to WLAN", .from = wlan0, .to = wlan1, .local = true},
		{.what = "port to WLAN", .from = port1, .to = wlan0, .local = true},
		{.what = "WLAN to port", .from = wlan0, .to = port2, .local = true},
		{.what = "port to port: never", .from = port1, .to = port2, .local = false},
		{.what = "learned on the ingress interface itself", .from = wlan0, .to = wlan0, .local = false},
		{.what = "learned on another VLAN", .from = wlan0, .to = wlan2, .local = false},
		{.what = "seen 29 s ago with max age 30", .from = wlan0, .to = wlan1, .age_s = 29, .local = true},
		{.what = "seen 31 s ago with max age 30", .from = wlan0, .to = wlan1, .age_s = 31, .local = false},
		{.what = "seen 31 s ago with max age 60", .from = wlan0, .to = wlan1, .age_s = 31, .max_age_s = 60, .local = true},
		{.what = "unset follows a false default", .from = wlan0, .to = wlan1, .by_default = false, .local = false},
		{.what = "off, though the default is true", .from = wlan0, .to = wlan1, .ls = KEL_LS_OFF, .local = false},
		{.what = "on, though the default is false", .from = wlan0, .to = wlan1, .ls = KEL_LS_ON, .by_default = false, .local = true},
	};
	std::uint8_t next_mac = 1;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const std::uint8_t src = next_mac++, dst = next_mac++;
		ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VLAN, GW, 0, 0, 0, r.ls), 0);
		local_switch_default = r.by_default;
		local_switch_max_age = r.max_age_s;
		rx(r.to, frame_from(dst, host_mac(src))); // the destination speaks first
		model::advance(r.age_s * plat_hz());
		clear_all();
		const counters before = sum();
		const vlan_stats vlan_before = of(10);

		const bytes frame = frame_from(src, host_mac(dst));
		EXPECT_EQ(rx(r.from, frame), model::rx_result::stolen);
		counters want = before;
		vlan_stats vlan_want = vlan_before;
		if (r.local) {
			const std::vector<model::frame> sent = model::tx(r.to);
			ASSERT_EQ(sent.size(), 1u);
			EXPECT_EQ(sent[0].bytes, frame);
			EXPECT_EQ(sent[0].dev, r.to);
			EXPECT_TRUE(model::tx(up).empty());
			want.local_sw_pkts += 1;
			want.local_sw_bytes += frame.size();
			vlan_want.pkts += 1;
			vlan_want.bytes += frame.size();
		} else {
			EXPECT_TRUE(model::tx(r.to).empty());
			ASSERT_EQ(model::tx(up).size(), 1u);
			EXPECT_EQ(model::tx(up)[0].vlan_tci, 10);
			want.vlan_pkts += 1;
			want.vlan_bytes += frame.size();
		}
		EXPECT_EQ(sum(), want);
		EXPECT_EQ(of(10), vlan_want);
	}
}

TEST_P(ingress, local_switching_names_both_ends_in_debug)
{
	set_uplink();
	tunnel(10, KEL_ENCAP_VLAN, KEL_LS_ON);
	rx(wlan1, frame_from(2, host_mac(1)));
	kel_debug = 1;
	model::clear_log();
	rx(wlan0, frame_from(1, host_mac(2)));
	EXPECT_EQ(model::log_count("kel_vamo: local-switch: 02:00:00:00:00:02 wlan0-v10 -> wlan1-v10 vlan=10\n"), 1);
	kel_debug = 0;
}

// A destination whose interface is going away is not switched to, though
// its entry is still fresh.
TEST_P(ingress, a_destination_being_unregistered_is_reached_through_the_gateway)
{
	set_uplink();
	tunnel(10, KEL_ENCAP_VLAN);
	net_device *going = model::netdev_create("wlan3-v10"); // hooked as it registers
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		ASSERT_NE(kel_hook_find_dev(going), nullptr);
	}
	rx(going, frame_from(2, host_mac(1)));
	static net_device *victim, *from;
	static model::rx_result result;
	victim = going;
	from = wlan0;
	// Heard before the module's own listener, which removes the device's
	// entries: the frame comes while the entry is still there.
	static plat_notifier nb;
	ASSERT_EQ(model::register_netdevice_notifier(&nb, [](plat_notifier *, unsigned long event, net_device *d) {
			  if (event == PLAT_NETDEV_UNREGISTER && d == victim) {
				  result = rx(from, frame_from(1, host_mac(2)));
				  kel_hook_remove_dev(d);
			  }
			  return PLAT_NOTIFY_DONE;
		  }, 1), 0);
	model::clear_captures(up);
	model::netdev_destroy(going);
	plat_unregister_netdevice_notifier(&nb);
	EXPECT_EQ(result, model::rx_result::stolen);
	EXPECT_EQ(model::tx(up).size(), 1u);
}

// ---- Flooding ---------------------------------------------------------------------

TEST_P(ingress, group_frames_are_flooded_locally_and_also_sent_on)
{
	vlans_10_and_20();
	struct row {
		const char *what;
		net_device *from;
		pkt::mac dst;
		u8 ls;
		std::vector<net_device *> copies;
	};
	const pkt::mac mcast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
	const std::vector<row> rows = {
		{"broadcast from a WLAN interface", wlan0, pkt::BROADCAST, KEL_LS_ON, {wlan1, port1, port2}},
		{"multicast from a WLAN interface", wlan1, mcast, KEL_LS_ON, {wlan0, port1, port2}},
		{"broadcast from a port: no port gets it", port1, pkt::BROADCAST, KEL_LS_ON, {wlan0, wlan1}},
		{"local switching off: the gateway only", wlan0, pkt::BROADCAST, KEL_LS_OFF, {}},
	};
	std::uint8_t src = 1;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VLAN, GW, 0, 0, 0, r.ls), 0);
		clear_all();
		const counters before = sum();
		const vlan_stats vlan_before = of(10);
		const std::uint8_t me = src++;
		const bytes frame = frame_from(me, r.dst);
		EXPECT_EQ(rx(r.from, frame), model::rx_result::stolen);
		for (net_device *d : {wlan0, wlan1, port1, port2, wlan2}) {
			const bool copy = std::count(r.copies.begin(), r.copies.end(), d);
			const std::vector<model::frame> sent = model::tx(d);
			ASSERT_EQ(sent.size(), copy ? 1u : 0u) << plat_netdev_name(d);
			if (copy) {
				EXPECT_EQ(sent[0].bytes, frame);
				EXPECT_FALSE(sent[0].cloned) << "a private copy: the original goes on";
			}
		}
		const std::vector<model::frame> out = model::tx(up);
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].wire(), pkt::udp_frame({.dst = r.dst, .src = host_mac(me), .tci = 10}, {.src = A, .dst = B}, 100));
		counters want = before;
		want.local_sw_flood += r.copies.size();
		want.vlan_pkts += 1;
		want.vlan_bytes += frame.size();
		EXPECT_EQ(sum(), want);
		EXPECT_EQ(of(10).flood, vlan_before.flood + r.copies.size());
	}
}

// ---- The VLAN path ------------------------------------------------------------------

TEST_P(ingress, the_vlan_path_tags_with_the_vlan_and_vlan_0_leaves_untagged)
{
	set_uplink();
	net_device *plain = dev("wlan5"); // VLAN 0: its name carries none
	tunnel(0, KEL_ENCAP_VLAN, KEL_LS_OFF);
	tunnel(20, KEL_ENCAP_VLAN, KEL_LS_OFF);
	const bytes frame = frame_from(1, host_mac(9));
	const bytes client_tagged = pkt::udp_frame({.dst = host_mac(9), .src = host_mac(3), .tci = 5},
						   {.src = A, .dst = B}, 100);
	EXPECT_EQ(rx(plain, frame), model::rx_result::stolen);
	EXPECT_EQ(rx(wlan2, frame), model::rx_result::stolen);
	EXPECT_EQ(rx(wlan2, client_tagged), model::rx_result::stolen);

	const std::vector<model::frame> out = model::tx(up);
	ASSERT_EQ(out.size(), 3u);
	EXPECT_FALSE(out[0].vlan_present);
	EXPECT_EQ(out[0].wire(), frame);
	EXPECT_EQ(out[1].wire(), pkt::udp_frame({.dst = host_mac(9), .src = host_mac(1), .tci = 20},
						{.src = A, .dst = B}, 100));
	// The client's own tag is written into the frame, VLAN 20's outside it.
	bytes inner = {0x00, 0x05, 0x08, 0x00};
	inner.insert(inner.end(), frame.begin() + 14, frame.end());
	EXPECT_EQ(out[2].wire(), pkt::eth({.dst = host_mac(9), .src = host_mac(3), .type = pkt::ETH_8021Q, .tci = 20},
					  inner));
	for (const model::frame &f : out) {
		EXPECT_EQ(f.dev, up);
		EXPECT_EQ(f.mac, 0);
	}
	counters want;
	want.vlan_pkts = 3;
	want.vlan_bytes = 2 * frame.size() + client_tagged.size();
	EXPECT_EQ(sum(), want);
}

TEST_P(ingress, without_an_uplink_vlan_frames_are_dropped_and_local_copies_still_go)
{
	tunnel(10, KEL_ENCAP_VLAN, KEL_LS_ON);
	const u64 reported = model::dropped_skbs(PLAT_DROP_DEV_READY);
	// Dropped by the module itself, so that the drop monitor sees its reason.
	EXPECT_EQ(rx(wlan0, frame_from(1, pkt::BROADCAST)), model::rx_result::stolen);
	EXPECT_EQ(model::tx(wlan1).size(), 1u);
	counters want;
	want.local_sw_flood = 1;
	want.drops[KEL_DROP_NO_UPLINK] = 1;
	EXPECT_EQ(sum(), want);
	EXPECT_EQ(model::dropped_skbs(PLAT_DROP_DEV_READY), reported + 1);
	EXPECT_EQ(model::live_skbs(), 0);
}

TEST_P(ingress, a_tag_that_cannot_be_pushed_frees_the_frame_as_a_drop)
{
	set_uplink();
	tunnel(20, KEL_ENCAP_VLAN, KEL_LS_OFF);
	// No headroom for the tag the driver stripped, which must go into the
	// frame before VLAN 20's is held out of band.
	sk_buff *skb = model::skb_from(frame_from(1, host_mac(9)), {.headroom = 0});
	plat_vlan_hwaccel_put_tag(skb, kel::cpu_to_be16(0x8100), 5);
	model::fail_next("pskb_expand_head", -ENOMEM);
	EXPECT_EQ(model::netdev_rx(wlan2, skb), model::rx_result::stolen);
	EXPECT_TRUE(model::tx(up).empty());
	counters want;
	want.drops[KEL_DROP_NOMEM] = 1; // and nothing counted as sent
	EXPECT_EQ(sum(), want);
	EXPECT_EQ(model::live_skbs(), 0);
}

TEST_P(ingress, a_port_hooked_before_its_tunnel_binds_on_first_use)
{
	set_uplink();
	ASSERT_EQ(hook_add_port(port1, 10), 0);
	ASSERT_EQ(kel_tunnel_add(10, KEL_ENCAP_VLAN, GW, 0, 0, 0, KEL_LS_NOT_GIVEN), 0); // not applied
	EXPECT_EQ(rx(port1, frame_from(1, host_mac(2))), model::rx_result::stolen);
	EXPECT_EQ(model::tx(up).size(), 1u);
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	EXPECT_EQ(kel_hook_find_dev(port1)->tunnel, find(10));
}

// ---- The tunnel path ------------------------------------------------------------------

// Every answer of the hardware transmit, and of the software encapsulation
// behind KEL_PPE_TX_SW: where the frame is counted. The frame is consumed
// on every row (the model fails the test on a leak or a double free).
TEST_P(ingress, tunnel_frames_are_counted_by_what_became_of_them)
{
	set_uplink();
	tunnel(10, KEL_ENCAP_SOFTGRE, KEL_LS_OFF);
	struct row {
		const char *what;
		kel_ppe_tx_result tx;
		std::optional<int> encap; // nullopt: the encapsulation as built
		u64 sw, tx_pkts, hw, submit, no_route;
	};
	const row rows[] = {
		{"software, sent", KEL_PPE_TX_SW, 0, 1, 1, 0, 0, 0},
		// No route to the gateway in this fixture.
		{"software, refused by the encapsulation", KEL_PPE_TX_SW, std::nullopt, 1, 0, 0, 0, 1},
		{"software, dropped by the queue", KEL_PPE_TX_SW, 1 /* NET_XMIT_DROP */, 1, 0, 0, 0, 0},
		{"segmented and sent in software", KEL_PPE_TX_SW_SENT, std::nullopt, 1, 1, 0, 0, 0},
		{"segmented, nothing sent in software", KEL_PPE_TX_SW_DROPPED, std::nullopt, 1, 0, 0, 0, 0},
		{"handed to the engine", KEL_PPE_TX_SENT, std::nullopt, 0, 0, 1, 1, 0},
		{"refused by the engine", KEL_PPE_TX_DROPPED, std::nullopt, 0, 0, 1, 0, 0},
	};
	const bytes frame = frame_from(1, host_mac(9), 300);
	const u64 len = frame.size() - 14;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		forced_tx = r.tx;
		forced_encap = r.encap;
		offered.clear();
		encapsulated_by.clear();
		const counters before = sum();
		EXPECT_EQ(rx(wlan0, frame), model::rx_result::stolen);
		counters want = before;
		want.tunnel_sw_pkts += r.sw;
		want.tunnel_tx_pkts += r.tx_pkts;
		want.tunnel_tx_bytes += r.tx_pkts * len;
		want.tunnel_hw_pkts += r.hw;
		want.ppe_cpu_submit_pkts += r.submit;
		want.ppe_cpu_submit_bytes += r.submit * len;
		want.drops[KEL_DROP_NO_ROUTE] += r.no_route;
		EXPECT_EQ(sum(), want);
		ASSERT_EQ(offered.size(), 1u);
		EXPECT_EQ(offered[0].bytes, bytes(frame.begin() + 14, frame.end())) << "in the receive state";
		EXPECT_EQ(offered[0].mac, -14);
		EXPECT_EQ(encapsulated_by, (r.tx == KEL_PPE_TX_SW ? std::vector<const kel_tunnel *>{find(10)}
								  : std::vector<const kel_tunnel *>{}));
	}
	EXPECT_TRUE(model::tx(up).empty());
	EXPECT_EQ(model::live_skbs(), 0);
}

TEST_P(ingress, every_tunnel_encapsulation_takes_the_tunnel_path)
{
	set_uplink();
	const u8 encaps[] = {KEL_ENCAP_SOFTGRE, KEL_ENCAP_VXLAN, KEL_ENCAP_GENEVE, KEL_ENCAP_GRE_UDP};
	for (u8 encap : encaps) {
		SCOPED_TRACE(int(encap));
		tunnel(10, encap, KEL_LS_OFF);
		encapsulated_by.clear();
		EXPECT_EQ(rx(wlan0, frame_from(1, host_mac(9))), model::rx_result::stolen);
		EXPECT_EQ(encapsulated_by, std::vector<const kel_tunnel *>{find(10)});
	}
	EXPECT_TRUE(model::tx(up).empty()) << "nothing takes the VLAN path";
	counters want;
	want.tunnel_sw_pkts = 4;
	want.drops[KEL_DROP_NO_ROUTE] = 3;   // SoftGRE, VXLAN, GENEVE
	want.drops[KEL_DROP_UNSUPPORTED] = 1; // GRE-UDP has no transmit path
	EXPECT_EQ(sum(), want) << "there is no route to the gateway: the encapsulations refuse every frame";
}

// Once anything asks for receive timestamps every frame holds the wall-clock
// time; an fq qdisc reads it as a departure time decades ahead and drops the
// frame. Every way a client frame is forwarded (local switching, flood
// copies, the VLAN path, the tunnel path) forgets it; a frame for the stack
// keeps it.
TEST_P(ingress, forwarded_frames_lose_their_receive_time)
{
	set_uplink();
	tunnel(10, KEL_ENCAP_VLAN, KEL_LS_ON);
	model::set_rx_timestamps(true);
	for (net_device *d : {up, wlan0, wlan1, port1, port2})
		model::netdev_set_fq(d, true);
	ports(10);
	rx(wlan1, frame_from(2, host_mac(1)));
	clear_all();
	for (const forwarding &r : forwardings()) {
		SCOPED_TRACE(r.what);
		clear_all();
		rx(wlan0, r.frame);
		for (net_device *d : r.to) {
			ASSERT_EQ(model::tx(d).size(), 1u) << plat_netdev_name(d);
			EXPECT_EQ(model::tx(d)[0].tstamp, 0);
		}
	}
	for (net_device *d : {up, wlan1, port1, port2})
		EXPECT_EQ(model::fq_horizon_drops(d), 0u);

	tunnel(20, KEL_ENCAP_VXLAN, KEL_LS_OFF);
	offered.clear();
	EXPECT_EQ(rx(wlan2, frame_from(3, host_mac(9))), model::rx_result::stolen);
	ASSERT_EQ(offered.size(), 1u);
	EXPECT_EQ(offered[0].tstamp, 0) << "the tunnel path";

	// The access point's own frames keep it.
	clear_all();
	EXPECT_EQ(rx(wlan0, frame_from(1, pkt::mac{0x01, 0x80, 0xc2, 0, 0, 3})), model::rx_result::accepted);
	ASSERT_EQ(model::stack(wlan0).size(), 1u);
	EXPECT_NE(model::stack(wlan0)[0].tstamp, 0);
}

// A frame forwarded with the receive sum its driver gave (over what follows
// the Ethernet header) must not reach a veth's peer with that sum once the
// header is back in front: the peer would report a "hw csum failure".
TEST_P(ingress, forwarded_frames_do_not_carry_a_stale_receive_sum)
{
	set_uplink();
	tunnel(10, KEL_ENCAP_VLAN, KEL_LS_ON);
	ports(10);
	for (net_device *d : {up, wlan1, port1, port2})
		model::netdev_set_veth_peer(d, true);
	rx(wlan1, frame_from(2, host_mac(1)));
	for (const forwarding &r : forwardings()) {
		SCOPED_TRACE(r.what);
		for (net_device *d : r.to)
			model::netdev_set_veth_peer(d, true);
		sk_buff *skb = model::skb_from(r.frame);
		model::skb_set_csum_complete(skb, kel::csum_partial(r.frame.data() + 14, int(r.frame.size() - 14), 0));
		model::netdev_rx(wlan0, skb);
		for (net_device *d : r.to) {
			const model::veth_peer_counts c = model::veth_peer(d);
			EXPECT_EQ(c.accepted, 1u) << plat_netdev_name(d);
			EXPECT_EQ(c.csum_faults, 0u) << plat_netdev_name(d);
		}
	}
	EXPECT_EQ(model::log_count("hw csum failure"), 0);
}

// Without hardware, and for a port the engine does not own, the frame stays
// the caller's.
TEST_P(ingress, without_a_hardware_port_the_frame_stays_in_software)
{
	tunnel(10, KEL_ENCAP_VXLAN);
	kel_tunnel *t = find(10);
	for (s32 vp : {-1, 40, 63}) {
		SCOPED_TRACE(vp);
		kel::write_once(t->ppe_vp, vp);
		sk_buff *skb = pkt::rx_skb(frame_from(1, host_mac(9)), wlan0);
		{
			model::softirq_scope s;
			kel_ppe_upstream_learn(t, host_mac(9).data(), 10);
			EXPECT_EQ(kel_ppe_tx(skb, t), KEL_PPE_TX_SW);
		}
		EXPECT_EQ(plat_skb_len(skb), 100u + 28);
		plat_kfree_skb(skb);
	}
}

// ---- Concurrency ---------------------------------------------------------------------

// Hooks on three CPUs feed VLAN 10's interfaces while the agent replaces its
// tunnel (VLAN path, SoftGRE, no encapsulation), deletes it, and unhooks and
// rehooks its WLAN interfaces. Every frame must end exactly once: in a
// stack, on the uplink, on a client interface, or freed by the refusing
// encapsulation; flood copies must match what was counted; the sanitizer
// builds check that nothing is used after its grace period.
TEST_P(ingress, hooks_run_while_tunnels_change_and_interfaces_go)
{
	set_uplink();
	ports(10);
	tunnel(10, KEL_ENCAP_VLAN, KEL_LS_ON);
	for (net_device *d : {up, wlan0, wlan1, port1, port2})
		model::set_capture(d, false);
	recording = false;

	net_device *const senders[] = {wlan0, wlan1, port1};
	std::atomic<bool> stop{false};
	std::atomic<long> sent{0};
	std::atomic<long> results[3] = {};
	std::vector<std::thread> cpus;
	for (int cpu = 1; cpu <= 3; cpu++)
		cpus.emplace_back([&, cpu] {
			model::set_cpu(cpu);
			net_device *from = senders[cpu - 1];
			for (unsigned int i = 0; !stop; i++) {
				// Broadcasts, and unicasts to the three senders' clients.
				const pkt::mac dst = i % 3 ? host_mac(std::uint8_t(1 + (cpu + i) % 3)) : pkt::BROADCAST;
				results[static_cast<int>(rx(from, frame_from(std::uint8_t(cpu), dst, 64)))]++;
				sent++;
			}
		});
	for (int round = 0; round < 80; round++) {
		switch (round % 4) {
		case 0:
			tunnel(10, KEL_ENCAP_SOFTGRE, KEL_LS_ON);
			break;
		case 1:
			tunnel(10, KEL_ENCAP_NONE);
			break;
		case 2:
			kel_hook_unapply_tunnel(10); // the WLAN interfaces go; the ports stay, unbound
			EXPECT_EQ(kel_tunnel_del(10), 0);
			break;
		case 3:
			tunnel(10, KEL_ENCAP_VLAN, KEL_LS_ON);
			break;
		}
		// Let frames meet each state.
		for (const long at = sent; sent < at + 50;)
			std::this_thread::yield();
	}
	stop = true;
	for (std::thread &t : cpus)
		t.join();

	const counters c = sum();
	const long accepted = results[static_cast<int>(model::rx_result::accepted)];
	const long stolen = results[static_cast<int>(model::rx_result::stolen)];
	EXPECT_EQ(results[static_cast<int>(model::rx_result::dropped)], 0) << "there is always an uplink";
	EXPECT_EQ(accepted + stolen, sent);
	std::size_t in_stacks = 0, on_clients = 0;
	for (net_device *d : {wlan0, wlan1, port1, port2}) {
		in_stacks += model::stack_count(d);
		on_clients += model::tx_count(d);
	}
	// Frames of unhooked interfaces went into their stacks as well.
	EXPECT_EQ(accepted, static_cast<long>(in_stacks));
	EXPECT_EQ(stolen, static_cast<long>(c.vlan_pkts + c.tunnel_sw_pkts + c.local_sw_pkts));
	EXPECT_EQ(model::tx_count(up), c.vlan_pkts);
	EXPECT_EQ(on_clients, c.local_sw_pkts + c.local_sw_flood);
	// Every state was met.
	EXPECT_GT(accepted, 0);
	EXPECT_GT(c.vlan_pkts, 0u);
	EXPECT_GT(c.tunnel_sw_pkts, 0u);
	EXPECT_GT(c.local_sw_pkts, 0u);
	EXPECT_GT(c.local_sw_flood, 0u);
	EXPECT_EQ(model::live_skbs(), 0);
}

KEL_SPLIT_SUITE(ingress, 4);

} // namespace
