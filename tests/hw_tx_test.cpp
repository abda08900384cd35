// SPDX-License-Identifier: GPL-2.0
// A tunnel in the engine (the simulator) and its clients: client frames
// handed to the tunnel's virtual port or left to software encapsulation,
// GSO frames segmented and sent all one way, the frames the engine hands
// back (source exceptions to clients, destination exceptions encapsulated
// in software) from current, unpublished, retired and foreign devices, and
// the engine's transmit counter sampled across its wrap.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_ppe.h"
#include "offload_fixture.h"
#include "packets.h"

namespace {

using pkt::bytes;
using pkt::host_mac;

const u32 A = ipv4(10, 1, 0, 2);
const u32 B = ipv4(10, 1, 0, 3);
const pkt::mac CLIENT = host_mac(1);    // on wlan0-v10
const pkt::mac NEIGHBOUR = host_mac(2); // on wlan1-v10
const pkt::mac FAR = host_mac(9);       // behind the gateway

u64 stat(u64 kel_pcpu_stats::*field)
{
	u64 n = 0;
	for (int cpu = plat_cpu_next_possible(-1); cpu >= 0; cpu = plat_cpu_next_possible(cpu))
		n += static_cast<const kel_pcpu_stats *>(plat_per_cpu_ptr(kel_ctx.stats, cpu))->*field;
	return n;
}

u64 drops(kel_drop_reason r)
{
	u64 d[__KEL_DROP_MAX];
	kel_sum_drops(d);
	return d[r];
}

// A client frame of `len` bytes without its Ethernet header.
bytes client_frame(std::size_t len, const pkt::mac &dst = FAR, const pkt::mac &src = CLIENT, bool df = false)
{
	return pkt::udp_frame({ .dst = dst, .src = src }, { .src = A, .dst = B, .df = df }, len - 28);
}

// VLAN 10's VXLAN tunnel active in the engine on an uplink of MTU 1500 (its
// encapsulation gate 1464), with a client learned on each of the VLAN's two
// WLAN interfaces.
class hw_tx : public offload {
public:
	net_device *wlan0 = nullptr, *wlan1 = nullptr;

	void SetUp() override
	{
		offload::SetUp();
		if (HasFatalFailure())
			return;
		ASSERT_NO_FATAL_FAILURE(set_uplink()); // its MTU 1500
		ASSERT_EQ(kel_ctx.eth_mtu, 1500u);
		wlan0 = model::netdev_create("wlan0-v10");
		wlan1 = model::netdev_create("wlan1-v10");
		ASSERT_EQ(add(), 0);
		kel_hook_apply_tunnel(VLAN, KEL_ENCAP_VXLAN);
		learn();
		arrange();
		model::run_due_work();
		ASSERT_EQ(state(), KEL_PPE_ACTIVE);
		// The gate the forwarding mirror arms with the first upstream
		// entry: the largest inner frame one outer packet holds.
		{
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			kel_tunnel *t = kel_ppe_first_of(VLAN);
			ASSERT_EQ(kel_ppe_inner_frame_max(t), 1464u);
			ASSERT_TRUE(kel_ppe_vp_arm_encap_gate(t->ppe_vp, 1464));
			kel_ppe_priv_of(t->ppe_dev)->gate_max = 1464;
		}
		clear();
	}
	void TearDown() override
	{
		for (net_device *d : { wlan0, wlan1 })
			if (d)
				model::netdev_destroy(d);
		offload::TearDown();
	}
	// Before the first worker run.
	virtual void arrange() {}

	void learn()
	{
		// To each other: switched locally, not sent to the tunnel.
		EXPECT_EQ(model::netdev_rx(wlan0, client_frame(100, NEIGHBOUR, CLIENT)), model::rx_result::stolen);
		EXPECT_EQ(model::netdev_rx(wlan1, client_frame(100, CLIENT, NEIGHBOUR)), model::rx_result::stolen);
	}
	void clear()
	{
		for (net_device *d : { eth, wlan0, wlan1 })
			model::clear_captures(d);
		fake_ppe::clear_calls();
		model::clear_log();
	}
	net_device *ppe_dev() const { return tun()->ppe_dev; }
	s32 tunnel_vp() const { return tun()->ppe_vp; }
	// The frames handed to the engine, as "<vp> <length>".
	static std::vector<std::string> to_engine()
	{
		std::vector<std::string> out;
		for (const std::string &c : fake_ppe::calls("ppe_vp_tx_to_vp"))
			out.push_back(c.substr(c.find(' ') + 1));
		return out;
	}
	std::string to_engine(unsigned int len) const { return std::to_string(tunnel_vp()) + " " + std::to_string(len); }
	// Encapsulated packets out of the uplink, each with its inner frame's
	// destination.
	std::vector<pkt::mac> encapsulated() const
	{
		std::vector<pkt::mac> out;
		for (const model::frame &f : model::tx(eth)) {
			const bytes wire = f.wire();
			const auto e = pkt::parse_eth(wire);
			const auto ip = e ? pkt::parse_ipv4(e->payload) : std::nullopt;
			const auto udp = ip ? pkt::parse_udp(ip->payload) : std::nullopt;
			const auto vx = udp ? pkt::parse_vxlan(udp->payload) : std::nullopt;
			const auto inner = vx ? pkt::parse_eth(vx->payload) : std::nullopt;
			if (inner)
				out.push_back(inner->dst);
			else if (ip && ip->frag_offset)
				out.push_back({}); // a later outer fragment
		}
		return out;
	}
	// The frame as the engine hands an exception over: data at its
	// Ethernet header.
	static sk_buff *from_engine(const bytes &frame) { return model::skb_from(frame); }
	static unsigned int deliver() { return fake_ppe::deliver(); }
};

// The client hook offers every frame for the tunnel to the engine first.
TEST_F(hw_tx, client_frames_that_fit_one_outer_packet_go_to_the_engine)
{
	struct {
		const char *what;
		std::size_t len; // without the Ethernet header
		std::function<void()> arrange;
		std::vector<std::string> (*engine)(const hw_tx &, std::size_t);
		bool software;
		u64 hw_sent;
	} const cases[] = {
		{ "1450 bytes: 1500 once encapsulated", 1450, [] {},
		  [](const hw_tx &t, std::size_t l) { return std::vector{ t.to_engine(unsigned(l) + 14) }; }, false, 1 },
		{ "1451 bytes: fragmented in software", 1451, [] {},
		  [](const hw_tx &, std::size_t) { return std::vector<std::string>{}; }, true, 0 },
		{ "tunnel MTU 1400 caps the uplink's", 1351, [] { tunnel_mtu = 1400; },
		  [](const hw_tx &, std::size_t) { return std::vector<std::string>{}; }, true, 0 },
		{ "refused by the engine: still taken", 100, [] { fake_ppe::fail("ppe_vp_tx_to_vp"); },
		  [](const hw_tx &t, std::size_t l) { return std::vector{ t.to_engine(unsigned(l) + 14) }; }, false, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		tunnel_mtu = 1500;
		c.arrange();
		clear();
		const u64 hw_pkts = stat(&kel_pcpu_stats::tunnel_hw_pkts), sw_pkts = stat(&kel_pcpu_stats::tunnel_sw_pkts);
		const u64 submitted = stat(&kel_pcpu_stats::ppe_cpu_submit_pkts);
		EXPECT_EQ(model::netdev_rx(wlan0, client_frame(c.len)), model::rx_result::stolen);
		EXPECT_EQ(to_engine(), c.engine(*this, c.len));
		EXPECT_EQ(!encapsulated().empty(), c.software);
		EXPECT_EQ(stat(&kel_pcpu_stats::tunnel_sw_pkts) - sw_pkts, c.software ? 1u : 0u);
		EXPECT_EQ(stat(&kel_pcpu_stats::tunnel_hw_pkts) - hw_pkts, c.software ? 0u : 1u);
		EXPECT_EQ(stat(&kel_pcpu_stats::ppe_cpu_submit_pkts) - submitted, c.hw_sent);
	}
	tunnel_mtu = 1500;
}

// Without a published port the frame stays the caller's, untouched; a
// partial checksum is completed before the engine gets the bytes (the
// engine reports one that is not).
TEST_F(hw_tx, without_a_port_the_frame_is_untouched_and_checksums_are_completed_first)
{
	kel_tunnel *t = tun();
	const s32 vp = tunnel_vp();
	for (s32 no_port : { -1, 40 }) {
		SCOPED_TRACE(no_port);
		kel::write_once(t->ppe_vp, no_port);
		sk_buff *skb = pkt::rx_skb(client_frame(200), wlan0);
		const model::frame before = model::skb_snapshot(skb);
		{
			model::softirq_scope softirq;
			EXPECT_EQ(kel_ppe_tx(skb, t), KEL_PPE_TX_SW);
		}
		const model::frame after = model::skb_snapshot(skb);
		EXPECT_EQ(after.bytes, before.bytes);
		EXPECT_EQ(after.mac, before.mac);
		plat_kfree_skb(skb);
	}
	kel::write_once(t->ppe_vp, vp);

	sk_buff *skb = pkt::rx_skb(client_frame(200), wlan0);
	model::skb_set_csum_partial(skb, 20, 6); // the UDP header's checksum
	{
		model::softirq_scope softirq;
		EXPECT_EQ(kel_ppe_tx(skb, t), KEL_PPE_TX_SENT);
	}
	EXPECT_EQ(to_engine(), std::vector{ to_engine(214) });
	EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});

	// A checksum that cannot be completed (a shared head that cannot be
	// made private) leaves the frame to software, as it was.
	skb = pkt::rx_skb(client_frame(200), wlan0);
	model::skb_set_csum_partial(skb, 20, 6);
	sk_buff *clone = plat_skb_clone(skb);
	model::fail_next("pskb_expand_head", -ENOMEM);
	{
		model::softirq_scope softirq;
		EXPECT_EQ(kel_ppe_tx(skb, t), KEL_PPE_TX_SW);
	}
	EXPECT_EQ(plat_skb_ip_summed(skb), PLAT_CHECKSUM_PARTIAL);
	EXPECT_EQ(to_engine().size(), 1u);
	plat_kfree_skb(clone);
	plat_kfree_skb(skb);
}

// A GSO frame from a client: TCP of `payload` bytes in segments of `mss`,
// checksum partial as the stack leaves it.
sk_buff *gso_frame(net_device *dev, std::size_t payload, unsigned int mss, bool df)
{
	bytes tcp = pkt::tcp({}, pkt::pattern(payload), A, B);
	// The pseudo-header seed the stack leaves for the checksum offload.
	bytes ph;
	for (u32 a : { A, B }) {
		const auto *p = reinterpret_cast<const std::uint8_t *>(&a);
		ph.insert(ph.end(), p, p + 4);
	}
	ph.insert(ph.end(), { 0, pkt::PROTO_TCP, std::uint8_t(tcp.size() >> 8), std::uint8_t(tcp.size()) });
	const std::uint16_t seed = std::uint16_t(~pkt::inet_checksum(ph));
	tcp[16] = std::uint8_t(seed >> 8);
	tcp[17] = std::uint8_t(seed);
	const bytes frame = pkt::eth({ .dst = FAR, .src = CLIENT },
				     pkt::ipv4({ .src = A, .dst = B, .proto = pkt::PROTO_TCP, .df = df }, tcp));
	sk_buff *skb = pkt::rx_skb(frame, dev, { .headroom = 64, .paged = unsigned(payload) / 2 });
	model::skb_set_gso(skb, mss, PLAT_SKB_GSO_TCPV4, 0);
	model::skb_set_csum_partial(skb, 20, 16);
	return skb;
}

// Segmented here, and all the segments take one path: the engine when each
// fits, software when any would not, so that a flow is never split between
// them and reordered.
TEST_F(hw_tx, a_gso_frame_goes_wholly_to_the_engine_or_wholly_to_software)
{
	struct {
		const char *what;
		std::size_t payload;
		unsigned int mss;
		std::function<void()> arrange;
		kel_ppe_tx_result want;
		unsigned int engine_calls, encapsulated;
		bool df = false;
	} const cases[] = {
		// 1400 + 40 + 50 = 1490 per segment.
		{ "every segment fits", 3000, 1400, [] {}, KEL_PPE_TX_SENT, 3, 0 },
		// The first segment 1450 + 40 + 50 = 1540; the second, 100 bytes,
		// would fit but follows it into software.
		{ "one segment too large", 1550, 1450, [] {}, KEL_PPE_TX_SW_SENT, 0, 3 },
		{ "one accepted of three", 3000, 1400, [] { fake_ppe::fail("ppe_vp_tx_to_vp", 2); }, KEL_PPE_TX_SENT, 3, 0 },
		{ "none accepted", 3000, 1400, [] { fake_ppe::fail("ppe_vp_tx_to_vp", 0); }, KEL_PPE_TX_DROPPED, 3, 0 },
		// Two segments too large for the uplink, neither to be fragmented:
		// the client is told, nothing is sent.
		{ "nothing sent in software", 2900, 1450, [] {}, KEL_PPE_TX_SW_DROPPED, 0, 0, true },
		{ "segmentation fails", 3000, 1400, [] { model::fail_next("alloc_skb", -ENOMEM); }, KEL_PPE_TX_DROPPED,
		  0, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		sk_buff *skb = gso_frame(wlan0, c.payload, c.mss, c.df);
		clear();
		c.arrange();
		const u64 nomem = drops(KEL_DROP_NOMEM);
		{
			model::softirq_scope softirq;
			EXPECT_EQ(kel_ppe_tx(skb, tun()), c.want);
		}
		model::clear_faults();
		fake_ppe::state().clear_faults();
		EXPECT_EQ(to_engine().size(), c.engine_calls);
		for (const std::string &e : to_engine())
			EXPECT_LE(std::stoul(e.substr(e.find(' ') + 1)), 1464u) << e;
		EXPECT_EQ(encapsulated().size(), c.encapsulated);
		EXPECT_EQ(drops(KEL_DROP_NOMEM) - nomem, c.want == KEL_PPE_TX_DROPPED && !c.engine_calls ? 1u : 0u);
		EXPECT_EQ(fake_ppe::take_violations(), std::vector<std::string>{});
		EXPECT_EQ(model::live_skbs(), 0) << "consumed on every path";
	}
}

// ---- Source exceptions ------------------------------------------------------------------

// Decapsulated frames the engine hands to the CPU reach the VLAN's client,
// or every interface of the VLAN for a group destination; only frames of
// the tunnel's own instance, and only on one of our devices.
TEST_F(hw_tx, source_exceptions_reach_the_client_only_from_the_current_instance)
{
	struct {
		const char *what;
		pkt::mac dst;
		std::function<void(hw_tx &, sk_buff *)> inject;
		std::vector<std::size_t> counts; // frames on wlan0, wlan1
		kel_drop_reason reason;          // when dropped
	} const cases[] = {
		{ "to the client", CLIENT, [](hw_tx &t, sk_buff *s) { fake_ppe::inject(t.ppe_dev(), true, s); },
		  { 1, 0 }, __KEL_DROP_MAX },
		{ "broadcast: flooded", pkt::BROADCAST,
		  [](hw_tx &t, sk_buff *s) { fake_ppe::inject(t.ppe_dev(), true, s); }, { 1, 1 }, __KEL_DROP_MAX },
		{ "to no client", FAR, [](hw_tx &t, sk_buff *s) { fake_ppe::inject(t.ppe_dev(), true, s); },
		  { 0, 0 }, KEL_DROP_NO_CLIENT },
		{ "carrying the uplink's device", CLIENT,
		  [](hw_tx &t, sk_buff *s) { fake_ppe::inject_as(t.ppe_dev(), true, s, t.eth); }, { 0, 0 },
		  KEL_DROP_UNSUPPORTED },
		{ "carrying no device", CLIENT,
		  [](hw_tx &t, sk_buff *s) { fake_ppe::inject_as(t.ppe_dev(), true, s, nullptr); }, { 0, 0 },
		  KEL_DROP_UNSUPPORTED },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear();
		const u64 dropped = c.reason < __KEL_DROP_MAX ? drops(c.reason) : 0;
		c.inject(*this, from_engine(client_frame(200, c.dst, FAR)));
		EXPECT_EQ(deliver(), 1u);
		EXPECT_EQ(model::tx(wlan0).size(), c.counts[0]);
		EXPECT_EQ(model::tx(wlan1).size(), c.counts[1]);
		if (c.reason < __KEL_DROP_MAX) {
			EXPECT_EQ(drops(c.reason) - dropped, 1u);
		}
		if (!model::tx(wlan0).empty()) {
			const model::frame f = model::tx(wlan0)[0];
			EXPECT_EQ(f.bytes, client_frame(200, c.dst, FAR));
			EXPECT_EQ(f.ip_summed, PLAT_CHECKSUM_UNNECESSARY);
			EXPECT_EQ(f.pkt_type, PLAT_PACKET_HOST);
			EXPECT_NE(f.hash, 0u);
		}
	}
	EXPECT_EQ(model::live_skbs(), 0) << "the flooded original freed";
}

// A tunnel replaced while its instance still runs: the old instance's
// decapsulated frames are no longer delivered; those of the instance being
// built for the new tunnel are, before it is published, but with no gate
// armed yet it has no destination exception software should send.
TEST_F(hw_tx, exceptions_of_a_retired_instance_and_of_one_being_built)
{
	net_device *old_dev = ppe_dev();
	ASSERT_EQ(add(VLAN, REMOTE, 0x5678), 0); // replaces the tunnel
	ASSERT_TRUE(kel_ppe_priv_of(old_dev)->retired);
	const u64 dropped = drops(KEL_DROP_UNSUPPORTED);
	ASSERT_TRUE(fake_ppe::inject(old_dev, true, from_engine(client_frame(300, CLIENT, FAR))));
	EXPECT_EQ(deliver(), 1u);
	EXPECT_TRUE(model::tx(wlan0).empty());
	EXPECT_EQ(drops(KEL_DROP_UNSUPPORTED) - dropped, 1u);

	int delivered = -1;
	fake_ppe::on_call(
		"nss_ppe_bridge_mgr_join_bridge",
		[&] {
			// Configured and decapsulating, not yet published.
			net_device *building = nullptr;
			for (const ppe_sim::tunnel &t : hw().tunnels)
				if (t.dev && t.decap)
					building = t.dev;
			ASSERT_NE(building, nullptr);
			EXPECT_EQ(kel::read_once(tun()->ppe_dev), nullptr);
			fake_ppe::inject(building, true, from_engine(client_frame(200, CLIENT, FAR)));
			// Its gate is not armed yet: nothing for software to send.
			fake_ppe::inject(building, false, from_engine(client_frame(1600, FAR, CLIENT)));
			EXPECT_EQ(deliver(), 2u);
			delivered = int(model::tx(wlan0).size());
			EXPECT_TRUE(encapsulated().empty());
			EXPECT_EQ(model::log_count("ppe dest exception on kelppe"), 1);
		},
		true);
	settle();
	ASSERT_EQ(state(), KEL_PPE_ACTIVE);
	EXPECT_EQ(delivered, 1);
}

// ---- Destination exceptions ---------------------------------------------------------------

// Frames the engine would not encapsulate come back: beyond the gate (1464
// bytes with the Ethernet header) software encapsulates them, as the
// client's own; anything else is a frame there is no reason for and is
// dropped with a warning.
TEST_F(hw_tx, destination_exceptions_beyond_the_gate_are_encapsulated_in_software)
{
	struct {
		const char *what;
		std::size_t len; // with the Ethernet header
		pkt::mac src;
		std::function<void(hw_tx &, sk_buff *)> inject;
		bool software;
		const char *warning;
	} const cases[] = {
		{ "1600 bytes", 1600, CLIENT, [](hw_tx &t, sk_buff *s) { fake_ppe::inject(t.ppe_dev(), false, s); }, true,
		  nullptr },
		{ "1465 bytes", 1465, CLIENT, [](hw_tx &t, sk_buff *s) { fake_ppe::inject(t.ppe_dev(), false, s); }, true,
		  nullptr },
		{ "1400 bytes: within the gate", 1400, CLIENT,
		  [](hw_tx &t, sk_buff *s) { fake_ppe::inject(t.ppe_dev(), false, s); }, false, "on kelppe0" },
		{ "1464 bytes: at the gate", 1464, CLIENT,
		  [](hw_tx &t, sk_buff *s) { fake_ppe::inject(t.ppe_dev(), false, s); }, false, "on kelppe0" },
		{ "from no client of the VLAN", 1600, FAR,
		  [](hw_tx &t, sk_buff *s) { fake_ppe::inject(t.ppe_dev(), false, s); }, false, "on kelppe0" },
		{ "carrying the uplink's device", 1600, CLIENT,
		  [](hw_tx &t, sk_buff *s) { fake_ppe::inject_as(t.ppe_dev(), false, s, t.eth); }, false, "on eth1" },
		{ "carrying no device", 1600, CLIENT,
		  [](hw_tx &t, sk_buff *s) { fake_ppe::inject_as(t.ppe_dev(), false, s, nullptr); }, false, "on ?" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear();
		const u64 sw = stat(&kel_pcpu_stats::tunnel_sw_pkts), tx = stat(&kel_pcpu_stats::tunnel_tx_pkts);
		const u64 bytes_before = stat(&kel_pcpu_stats::tunnel_tx_bytes);
		c.inject(*this, from_engine(client_frame(c.len - 14, FAR, c.src)));
		EXPECT_EQ(deliver(), 1u);
		EXPECT_EQ(stat(&kel_pcpu_stats::tunnel_sw_pkts) - sw, c.software ? 1u : 0u);
		EXPECT_EQ(stat(&kel_pcpu_stats::tunnel_tx_pkts) - tx, c.software ? 1u : 0u);
		EXPECT_EQ(stat(&kel_pcpu_stats::tunnel_tx_bytes) - bytes_before, c.software ? c.len - 14 : 0u);
		EXPECT_EQ(!encapsulated().empty(), c.software);
		if (c.software) {
			EXPECT_EQ(encapsulated()[0], FAR);
		}
		EXPECT_EQ(model::log_count(std::string("ppe dest exception ") + (c.warning ? c.warning : "")),
			  c.warning ? 1 : 0);
		EXPECT_TRUE(fake_ppe::calls("ppe_vp_tx_to_vp").empty()) << "never back to the engine";
	}
}

// An instance the tunnel lost drains what the engine still holds for it
// through software; a frame that names no tunnel any more is dropped.
TEST_F(hw_tx, destination_exceptions_of_a_retired_instance_drain_through_software)
{
	net_device *old_dev = ppe_dev();
	hw().k.late_callbacks = true;
	ASSERT_EQ(add(VLAN, REMOTE, 0x5678), 0); // replaces the tunnel; the old instance is retired
	ASSERT_EQ(ppe_dev(), nullptr);
	clear();
	ASSERT_TRUE(fake_ppe::inject(old_dev, false, from_engine(client_frame(300, FAR, CLIENT))));
	EXPECT_EQ(deliver(), 1u);
	EXPECT_EQ(encapsulated(), std::vector<pkt::mac>{ FAR }) << "within the gate, but its instance is gone";

	kel_tunnel_del(VLAN);
	ASSERT_TRUE(fake_ppe::inject(old_dev, false, from_engine(client_frame(300, FAR, CLIENT))));
	EXPECT_EQ(deliver(), 1u);
	EXPECT_EQ(encapsulated().size(), 1u);
	EXPECT_EQ(model::log_count("ppe dest exception on kelppe0, dropping"), 1);
	settle();
}

// ---- Counters ------------------------------------------------------------------------------

// What the engine sent on the tunnel's port, the CPU's frames included, is
// sampled into ppe_hw_tx_pkts across the 32-bit counter's wrap.
TEST_F(hw_tx, the_engines_transmit_counter_is_summed_across_its_wrap)
{
	const u64 start = kel_ppe_hw_tx_count();
	for (int i = 0; i < 3; i++)
		model::netdev_rx(wlan0, client_frame(100));
	model::advance(secs(3));
	EXPECT_EQ(kel_ppe_hw_tx_count() - start, 3u);
	const std::string st = model::proc_read("kel_vamo").value_or("");
	EXPECT_NE(st.find("ppe_hw_tx_pkts: " + std::to_string(kel_ppe_hw_tx_count()) + "\n"), std::string::npos) << st;

	hw().vp(tunnel_vp())->tx_pkts = 4294967290u;
	model::advance(secs(3));
	const u64 before_wrap = kel_ppe_hw_tx_count();
	hw().vp(tunnel_vp())->tx_pkts = 5;
	model::advance(secs(3));
	EXPECT_EQ(kel_ppe_hw_tx_count() - before_wrap, 11u);

	// A sample the engine refuses adds nothing, and the next one catches up.
	fake_ppe::fail("ppe_drv_port_get_vp_stats");
	hw().vp(tunnel_vp())->tx_pkts = 25;
	model::advance(secs(3));
	EXPECT_EQ(kel_ppe_hw_tx_count() - before_wrap, 11u);
	model::advance(secs(3));
	EXPECT_EQ(kel_ppe_hw_tx_count() - before_wrap, 31u);
}

// The stack's own frames through a kelppe device go nowhere: the device
// carries no traffic but the engine's.
TEST_F(hw_tx, the_stacks_frames_through_a_kelppe_device_are_taken_and_freed)
{
	sk_buff *skb = model::skb_from(client_frame(100));
	plat_skb_set_dev(skb, ppe_dev());
	{
		model::softirq_scope bh;
		EXPECT_EQ(plat_dev_queue_xmit(skb), 0);
	}
	EXPECT_EQ(model::live_skbs(), 0);
	EXPECT_EQ(model::dropped_skbs(PLAT_DROP_NOT_SPECIFIED), 0u) << "sent, not dropped";
	EXPECT_TRUE(fake_ppe::calls("ppe_vp_tx_to_vp").empty());
}

} // namespace
