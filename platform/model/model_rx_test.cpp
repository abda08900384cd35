// SPDX-License-Identifier: GPL-2.0
// Tests of the model's receive path: the state a frame reaches the ingress
// hooks in (eth_type_trans, skb_vlan_untag), the hooks' order and context,
// and what each verdict does with the frame.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"
#include "model_internal.h"
#include "platform.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using mac_t = std::array<std::uint8_t, 6>;

// eth_pkt_type compares a frame's destination with the device's address, so the rows expecting
// PLAT_PACKET_HOST hold only while this equals the address of the device SetUp creates.
const mac_t eth0_addr = {0x02, 0, 0, 0, 0, 1}; // the first model device's
const mac_t client = {0x02, 0, 0, 0, 0, 0x42};

// Appends in network order whatever the host's byte order: 0x8100 becomes the bytes 81 00.
void put16(bytes &b, std::uint16_t v)
{
	b.push_back(static_cast<std::uint8_t>(v >> 8));
	b.push_back(static_cast<std::uint8_t>(v));
}

// dst, src, then each 802.1Q/802.1ad tag as (TPID, TCI), the type field and
// `n` payload bytes 0, 1, 2, ...
bytes eth_frame(const mac_t &dst, std::uint16_t type, std::size_t n,
		std::vector<std::pair<std::uint16_t, std::uint16_t>> tags = {})
{
	bytes b(dst.begin(), dst.end());
	b.insert(b.end(), client.begin(), client.end());
	// Each tag moves the type field 4 bytes further back: at offset 12 without tags, 16 with one,
	// 20 with two. A frame is therefore 14 + 4 * tags + n bytes long.
	for (auto [tpid, tci] : tags) {
		put16(b, tpid);
		put16(b, tci);
	}
	put16(b, type);
	for (std::size_t i = 0; i < n; i++)
		b.push_back(static_cast<std::uint8_t>(i));
	return b;
}

// Folded Internet checksum of 16-bit words in memory order, as a frame's
// 32-bit CHECKSUM_COMPLETE sum folds.
std::uint16_t fold_words(const std::uint8_t *p, std::size_t n)
{
	std::uint64_t sum = 0;
	for (std::size_t i = 0; i < n; i += 2) {
		std::uint16_t w = 0;
		// An odd last byte is copied alone into the zeroed word, which pads it with a zero byte in
		// memory order and keeps the read inside the buffer.
		std::memcpy(&w, p + i, i + 1 < n ? 2 : 1);
		sum += w;
	}
	// Adding the carries can carry again, hence the loop; 0x1fffe folds to 0xfffe + 1 = 0xffff.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

// Two folds are enough for 32 bits: 0xffffffff gives 0x1fffe, then 0xffff. Sums are compared
// folded because different 32-bit values can stand for the same checksum.
std::uint16_t fold32(std::uint32_t csum)
{
	csum = (csum & 0xffff) + (csum >> 16);
	return static_cast<std::uint16_t>((csum & 0xffff) + (csum >> 16));
}

// Gives a value whose bytes in memory are in network order, the form in which an sk_buff holds its
// protocol and vlan_proto. The tag's TCI, by contrast, is kept in host order.
std::uint16_t be16(std::uint16_t host)
{
	const std::uint8_t b[2] = {static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
	std::uint16_t v;
	std::memcpy(&v, b, 2);
	return v;
}

// What a hook saw, and what it answers.
struct probe {
	unsigned int verdict = PLAT_NF_ACCEPT;
	// Shared by the fixture's probes, so the ids land in one list in the order the hooks ran.
	std::vector<int> *ran = nullptr;
	int id = 0;
	// Replaced on each run; a test that sends several frames must check it before sending the
	// next.
	model::frame seen;
	// Kept apart because the snapshot's bytes start at data, which is already past the Ethernet
	// header.
	bytes mac_header; // the 14 bytes at the MAC header
	net_device *in = nullptr;
	// These defaults are the opposite of what a hook should see, so a probe that did not run fails
	// the context checks.
	bool in_task = true;
	int rcu_nesting = 0, softirq = 0;
	std::uint32_t csum = 0;
};

unsigned int probe_hook(void *priv, sk_buff *skb, net_device *in)
{
	auto *p = static_cast<probe *>(priv);
	p->ran->push_back(p->id);
	// The frame is recorded before the verdict is acted on, since consuming a stolen frame frees
	// it and leaves nothing to read.
	p->seen = model::skb_snapshot(skb);
	const std::uint8_t *mac = plat_skb_mac_header(skb);
	p->mac_header.assign(mac, mac + 14);
	p->in = in;
	p->in_task = plat_in_task();
	p->rcu_nesting = model::detail::ctx().urcu;
	p->softirq = model::detail::ctx().softirq;
	if (p->verdict == PLAT_NF_STOLEN)
		plat_consume_skb(skb); // stolen: the hook's to consume
	return p->verdict;
}

// Gives each test a freshly reset model with one device and three probes not yet attached. A test
// attaches those it needs through hook(), and TearDown detaches whatever was registered.
class Receive : public ::testing::Test {
protected:
	void SetUp() override
	{
		model::reset();
		dev = model::netdev_create("eth0");
		for (int i = 0; i < 3; i++) {
			probes[i].id = i;
			probes[i].ran = &ran;
		}
	}
	void TearDown() override
	{
		// Hooks are detached while the device they hang on still exists, so this loop must stay
		// ahead of netdev_destroy.
		for (plat_nf_hook *h : registered)
			plat_nf_unregister_ingress(h);
		model::netdev_destroy(dev);
		model::reset();
	}
	void hook(int i, int priority)
	{
		// A failed ASSERT returns from this helper only: the hook is then left out of the list to
		// unregister, and the calling test runs on with a failure recorded.
		ASSERT_EQ(plat_nf_register_ingress(&hooks[i], dev, probe_hook, &probes[i], priority), 0);
		registered.push_back(&hooks[i]);
	}

	net_device *dev = nullptr;
	plat_nf_hook hooks[3];
	probe probes[3];
	std::vector<int> ran;
	std::vector<plat_nf_hook *> registered;
};

using ReceiveDeathTest = Receive;

TEST_F(Receive, HooksRunInPriorityOrderInSoftirqOnTheReceiveState)
{
	// Registration order differs from priority order on purpose. Lower priorities run first, so
	// 10, PLAT_NF_PRI_FIRST and 0 must give the ids 1, 2, 0.
	hook(0, 10);
	hook(1, PLAT_NF_PRI_FIRST);
	hook(2, 0);
	const bytes frame = eth_frame(eth0_addr, 0x0800, 46);
	EXPECT_EQ(model::netdev_rx(dev, frame), model::rx_result::accepted);

	EXPECT_EQ(ran, (std::vector<int>{1, 2, 0}));
	for (const probe &p : probes) {
		const model::frame &f = p.seen;
		EXPECT_EQ(f.bytes, bytes(frame.begin() + 14, frame.end()));
		EXPECT_EQ(p.mac_header, bytes(frame.begin(), frame.begin() + 14));
		// Snapshot positions are relative to data, so a header that was pulled has a negative one.
		EXPECT_EQ(f.mac, -14);
		EXPECT_EQ(f.network, 0);
		EXPECT_EQ(f.transport, 0);
		EXPECT_EQ(f.protocol, 0x0800);
		EXPECT_EQ(f.pkt_type, PLAT_PACKET_HOST);
		EXPECT_EQ(f.skb_iif, plat_netdev_ifindex(dev));
		EXPECT_EQ(f.dev, dev);
		EXPECT_FALSE(f.vlan_present);
		EXPECT_EQ(p.in, dev);
		EXPECT_FALSE(p.in_task);
		EXPECT_GT(p.softirq, 0);
		EXPECT_GT(p.rcu_nesting, 0);
	}
	const std::vector<model::frame> up = model::stack(dev);
	// ASSERT rather than EXPECT, because up[0] is read next.
	ASSERT_EQ(up.size(), 1u);
	EXPECT_EQ(up[0].bytes, bytes(frame.begin() + 14, frame.end()));
	EXPECT_EQ(model::live_skbs(), 0);
	EXPECT_TRUE(model::tx(dev).empty());
}

// A hook that rewrites the frame's first byte, after making its head
// private or not.
unsigned int write_hook(void *priv, sk_buff *skb, net_device *)
{
	// With no extra headroom asked for, plat_skb_cow_head copies the head only if it is shared. It
	// fails when the copy cannot be made, and the frame is dropped rather than written to.
	if (*static_cast<bool *>(priv) && plat_skb_cow_head(skb, 0))
		return PLAT_NF_DROP;
	plat_skb_data(skb)[0] ^= 0xff;
	return PLAT_NF_ACCEPT;
}

// A packet tap holds a clone of every frame while the hooks run: a hook
// that writes into the head it shares stops the test, one that makes it
// private first does not, and without a tap the frame comes unshared.
TEST_F(ReceiveDeathTest, TapCatchesAWriteIntoASharedHead)
{
	// The hook reads this flag through its priv pointer, so changing it below alters the next
	// frame's treatment without registering the hook again.
	bool cow = true;
	ASSERT_EQ(plat_nf_register_ingress(&hooks[0], dev, write_hook, &cow, 0), 0);
	registered.push_back(&hooks[0]);
	const bytes frame = eth_frame(eth0_addr, 0x0800, 46);
	model::set_rx_tap(true);
	EXPECT_EQ(model::netdev_rx(dev, frame), model::rx_result::accepted);
	ASSERT_EQ(model::stack(dev).size(), 1u);
	// The hook's data starts after the 14-byte header, so its byte 0 is frame[14]: payload value
	// 0, turned into 0xff.
	EXPECT_EQ(model::stack(dev)[0].bytes[0], frame[14] ^ 0xff);
	EXPECT_EQ(model::live_skbs(), 0) << "the tap's clone is freed";
	cow = false;
	// The death test runs its statement in a child process, so this frame and the abort leave the
	// parent's captures and tap setting as they were. The 46 is the 60-byte frame less its
	// Ethernet header.
	EXPECT_DEATH(model::netdev_rx(dev, frame), "wrote into data shared with a packet tap's clone \\(byte 0 of 46");
	model::set_rx_tap(false);
	EXPECT_EQ(model::netdev_rx(dev, frame), model::rx_result::accepted);
	EXPECT_FALSE(model::stack(dev).back().cloned);
}

TEST_F(Receive, VerdictsAsTheNetfilterCoreTakesThem)
{
	constexpr unsigned int A = PLAT_NF_ACCEPT, D = PLAT_NF_DROP, S = PLAT_NF_STOLEN;
	struct row {
		std::array<unsigned int, 3> verdicts;
		model::rx_result result;
		std::vector<int> ran;
		std::size_t in_stack;
	};
	// The ran column shows where the walk ends: a drop or a steal keeps later hooks from running,
	// as in the second row, where hook 2 is absent.
	const row rows[] = {
		{{A, A, A}, model::rx_result::accepted, {0, 1, 2}, 1},
		{{A, D, A}, model::rx_result::dropped, {0, 1}, 0},
		{{S, A, A}, model::rx_result::stolen, {0}, 0},
		{{A, A, D}, model::rx_result::dropped, {0, 1, 2}, 0},
	};
	for (int i = 0; i < 3; i++)
		hook(i, i);
	for (const row &r : rows) {
		SCOPED_TRACE(::testing::PrintToString(r.verdicts));
		ran.clear();
		// Captures add up over frames; without this, in_stack would also count the frames of
		// earlier rows.
		model::clear_captures(dev);
		for (int i = 0; i < 3; i++)
			probes[i].verdict = r.verdicts[i];
		EXPECT_EQ(model::netdev_rx(dev, eth_frame(eth0_addr, 0x0800, 46)), r.result);
		EXPECT_EQ(ran, r.ran);
		EXPECT_EQ(model::stack(dev).size(), r.in_stack);
		EXPECT_EQ(model::live_skbs(), 0) << "a dropped frame is freed by the core, a stolen one by its hook";
	}
}

TEST_F(Receive, WithoutHooksEveryFrameGoesIntoTheStack)
{
	EXPECT_EQ(model::netdev_rx(dev, eth_frame(eth0_addr, 0x0806, 28)), model::rx_result::accepted);
	EXPECT_EQ(model::stack(dev).size(), 1u);
	EXPECT_EQ(model::stack_count(dev), 1u);
}

// skb_vlan_untag: one tag leaves the frame, the MAC addresses move up to
// close the gap, and the protocol is what followed the tag.
TEST_F(Receive, OneTagGoesOutOfBand)
{
	const bytes plain = eth_frame(eth0_addr, 0x0800, 46);
	const bytes payload(plain.begin() + 14, plain.end());
	const bytes header(plain.begin(), plain.begin() + 14);
	struct row {
		const char *what;
		bytes frame;
		model::skb_layout layout;
		// Host order, as skb_snapshot converts the protocol fields before the comparison.
		std::uint16_t vlan_proto, vlan_tci, protocol;
		bytes data;    // from data on
		bytes mac_hdr; // the 14 bytes at the MAC header
		int transport;
	};
	// 68 bytes: the outer tag is at 12, the inner at 16 and the type at 20. Pulling the outer tag
	// puts data at 18, on the inner tag's TCI, with 0x8100 just before it.
	const bytes qinq = eth_frame(eth0_addr, 0x0800, 46, {{0x88a8, 100}, {0x8100, 20}});
	// The first row's TCI carries priority bits as well as VLAN 20 (0x14), so it checks that the
	// whole field is kept. In the second, 50 paged bytes of 64 leave 14 linear: just the header
	// eth_type_trans demands, so the tag has to be pulled in from the fragment.
	const row rows[] = {
		{"802.1Q", eth_frame(eth0_addr, 0x0800, 46, {{0x8100, 0x2014}}), {}, 0x8100, 0x2014, 0x0800, payload,
		 header, -4},
		{"802.1Q, header split over a page fragment", eth_frame(eth0_addr, 0x0800, 46, {{0x8100, 7}}),
		 {.paged = 50}, 0x8100, 7, 0x0800, payload, header, -4},
		{"802.1ad outside 802.1Q: the inner tag stays", qinq, {}, 0x88a8, 100, 0x8100,
		 bytes(qinq.begin() + 18, qinq.end()),
		 [&] {
			 // After the addresses move up 4 bytes they sit directly before the inner tag's
			 // 0x8100, which thus takes the type field's place.
			 bytes h(qinq.begin(), qinq.begin() + 12);
			 put16(h, 0x8100);
			 return h;
		 }(),
		 -4},
	};
	hook(0, 0);
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(model::netdev_rx(dev, r.frame, r.layout), model::rx_result::accepted);
		const model::frame &f = probes[0].seen;
		EXPECT_TRUE(f.vlan_present);
		EXPECT_EQ(f.vlan_proto, r.vlan_proto);
		EXPECT_EQ(f.vlan_tci, r.vlan_tci);
		EXPECT_EQ(f.protocol, r.protocol);
		EXPECT_EQ(f.bytes, r.data);
		EXPECT_EQ(probes[0].mac_header, r.mac_hdr);
		// Data and the MAC header both advance by 4, so their distance stays 14. The transport
		// position does not move, which is where the rows' -4 comes from.
		EXPECT_EQ(f.mac, -14);
		EXPECT_EQ(f.network, 0);
		EXPECT_EQ(f.transport, r.transport) << "set before the untag, so it stays at the tag";
		// wire() puts the out-of-band tag back in: 46 bytes of data and 4 of tag equal the 64-byte
		// frame less 14.
		EXPECT_EQ(f.wire().size(), r.frame.size() - 14) << "nothing lost but the Ethernet header";
	}
}

TEST_F(Receive, TagHeldOutOfBandAlreadyLeavesTheInnerOneInTheFrame)
{
	hook(0, 0);
	const bytes frame = eth_frame(eth0_addr, 0x0800, 46, {{0x8100, 40}});
	sk_buff *skb = model::skb_from(frame);
	// vlan_untag returns at once when a tag is already held, since there is room for only one out
	// of band; the tag in the frame therefore stays in the data.
	plat_vlan_hwaccel_put_tag(skb, be16(0x8100), 30); // the NIC stripped the outer one
	EXPECT_EQ(model::netdev_rx(dev, skb), model::rx_result::accepted);
	const model::frame &f = probes[0].seen;
	EXPECT_EQ(f.vlan_tci, 30);
	EXPECT_EQ(f.protocol, 0x8100);
	EXPECT_EQ(f.bytes, bytes(frame.begin() + 14, frame.end()));
}

TEST_F(Receive, UntagOfACloneLeavesTheSharedHeadAlone)
{
	hook(0, 0);
	const bytes frame = eth_frame(eth0_addr, 0x0800, 46, {{0x8100, 20}});
	sk_buff *orig = model::skb_from(frame);
	sk_buff *clone = plat_skb_clone(orig);
	// Receiving uses up the clone only. The original keeps its own reference to the head and is
	// freed at the end of the test.
	EXPECT_EQ(model::netdev_rx(dev, clone), model::rx_result::accepted);
	const bytes plain = eth_frame(eth0_addr, 0x0800, 46);
	EXPECT_EQ(probes[0].mac_header, bytes(plain.begin(), plain.begin() + 14)) << "the addresses moved";
	// The original's data pointer was not moved, so its snapshot still begins with the Ethernet
	// header and can be compared with the whole frame.
	EXPECT_EQ(model::skb_snapshot(orig).bytes, frame) << "but not in the head the original still uses";
	plat_kfree_skb(orig);
}

TEST_F(Receive, UnreadableTagDropsTheFrameBeforeTheHooks)
{
	hook(0, 0);
	// The tag and nothing after it: the untag needs two bytes more.
	const bytes frame = eth_frame(eth0_addr, 0x0800, 0, {{0x8100, 20}});
	// The cut leaves 16 bytes, so only 2 follow the Ethernet header, while vlan_untag asks for 6:
	// the tag's 4 and 2 more.
	EXPECT_EQ(model::netdev_rx(dev, bytes(frame.begin(), frame.end() - 2)), model::rx_result::dropped);
	EXPECT_TRUE(ran.empty());
	EXPECT_EQ(model::live_skbs(), 0);
	// The frame built next is linear, so reading its tag needs no reallocation; the failure hits
	// the private copy that reorder_vlan_header needs before moving the addresses.
	model::fail_next("pskb_expand_head", -ENOMEM);
	sk_buff *orig = model::skb_from(eth_frame(eth0_addr, 0x0800, 46, {{0x8100, 20}}));
	EXPECT_EQ(model::netdev_rx(dev, plat_skb_clone(orig)), model::rx_result::dropped)
		<< "a shared head that cannot be made private";
	EXPECT_TRUE(ran.empty());
	plat_kfree_skb(orig);
}

TEST_F(Receive, ReceiveChecksumFollowsThePulledTag)
{
	hook(0, 0);
	// An odd payload makes both the 51 bytes summed here and the 47 left after the tag end in a
	// padded byte.
	const bytes frame = eth_frame(eth0_addr, 0x0800, 47, {{0x8100, 20}});
	sk_buff *skb = model::skb_from(frame);
	// What a driver computes: everything after the Ethernet header.
	std::uint32_t sum = fold_words(frame.data() + 14, frame.size() - 14);
	model::skb_set_csum_complete(skb, sum);
	EXPECT_EQ(model::netdev_rx(dev, skb), model::rx_result::accepted);
	const model::frame &f = probes[0].seen;
	EXPECT_EQ(f.ip_summed, PLAT_CHECKSUM_COMPLETE);
	// Pulling the tag must take its 4 bytes out of the sum, leaving the sum of exactly the bytes
	// the hook sees.
	EXPECT_EQ(fold32(f.csum), fold_words(f.bytes.data(), f.bytes.size()));
}

TEST_F(Receive, PacketTypeAndProtocolComeFromTheHeader)
{
	struct row {
		mac_t dst;
		std::uint16_t type;
		std::uint8_t first_payload; // the LLC bytes of an 802.3 frame
		int pkt_type;
		std::uint16_t protocol;
	};
	// Broadcast also has the multicast bit set, so it must be told apart by the full address. A
	// type below 0x0600 is an 802.3 length: 0x0040 makes the protocol depend on the next two
	// bytes, ff ff for raw 802.3 and anything else for LLC.
	const row rows[] = {
		{eth0_addr, 0x86dd, 0, PLAT_PACKET_HOST, 0x86dd},
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0806, 0, 1 /* PACKET_BROADCAST */, 0x0806},
		{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0x0800, 0, 2 /* PACKET_MULTICAST */, 0x0800},
		{{0x02, 0, 0, 0, 0, 9}, 0x0800, 0, 3 /* PACKET_OTHERHOST */, 0x0800},
		{eth0_addr, 0x0040, 0xff, PLAT_PACKET_HOST, 0x0001 /* ETH_P_802_3: raw 802.3 */},
		{eth0_addr, 0x0040, 0xaa, PLAT_PACKET_HOST, 0x0004 /* ETH_P_802_2: LLC */},
	};
	hook(0, 0);
	for (const row &r : rows) {
		bytes frame = eth_frame(r.dst, r.type, 46);
		frame[14] = frame[15] = r.first_payload;
		EXPECT_EQ(model::netdev_rx(dev, frame), model::rx_result::accepted);
		EXPECT_EQ(probes[0].seen.pkt_type, r.pkt_type) << std::hex << r.type;
		EXPECT_EQ(probes[0].seen.protocol, r.protocol) << std::hex << r.type;
	}
}

TEST_F(Receive, CountingDevicesKeepNoSnapshots)
{
	// With capture off, frames raise the totals but no snapshot is taken, so the lists stay empty
	// while the counts move.
	model::set_capture(dev, false);
	EXPECT_EQ(model::netdev_rx(dev, eth_frame(eth0_addr, 0x0800, 46)), model::rx_result::accepted);
	sk_buff *skb = model::skb_alloc(60);
	// Transmit takes the device from the frame and aborts if there is none.
	plat_skb_set_dev(skb, dev);
	EXPECT_EQ(plat_dev_queue_xmit(skb), 0);
	EXPECT_TRUE(model::stack(dev).empty());
	EXPECT_TRUE(model::tx(dev).empty());
	EXPECT_EQ(model::stack_count(dev), 1u);
	EXPECT_EQ(model::tx_count(dev), 1u);
	model::clear_captures(dev);
	EXPECT_EQ(model::tx_count(dev), 0u);
	EXPECT_EQ(model::live_skbs(), 0);
}

unsigned int bad_verdict_hook(void *, sk_buff *, net_device *) { return 7; }

TEST_F(ReceiveDeathTest, MisuseAborts)
{
	// In this style the child process starts the test again from the beginning instead of
	// continuing from a bare fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// 50 paged bytes of a 60-byte frame leave 10 linear, short of the 14-byte header.
	EXPECT_DEATH(model::netdev_rx(dev, eth_frame(eth0_addr, 0x0800, 46), {.paged = 50}), "eth_type_trans");
	EXPECT_DEATH(
		{
			net_device *gone = model::netdev_create("eth9");
			model::netdev_destroy(gone);
			model::netdev_rx(gone, eth_frame(eth0_addr, 0x0800, 46));
		},
		"after it was unregistered");
	// The hook is registered in the child process only, so the parent's device does not carry it
	// and TearDown has nothing to remove.
	EXPECT_DEATH(
		{
			static plat_nf_hook h;
			plat_nf_register_ingress(&h, dev, bad_verdict_hook, nullptr, 0);
			model::netdev_rx(dev, eth_frame(eth0_addr, 0x0800, 46));
		},
		"verdict 7");
}

} // namespace
