// SPDX-License-Identifier: GPL-2.0
// Tests of the model's frames where they have logic of their own: pulling,
// trimming and linearising non-linear frames, clones against copies, head
// reallocation of shared heads, the VLAN tag operations, checksum
// completion, frame accounting, and device captures through libpcap.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "model.h"
#include "model_types.h"
#include "platform.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Frames, counters, armed faults and captures belong to the model as a whole, not to one test, so
// each test starts and ends with a reset. Without it a fault left armed, or a frame left alive by
// a failed assertion, could change the result of the next test.
class Frames : public ::testing::Test {
protected:
	void SetUp() override { model::reset(); }
	void TearDown() override { model::reset(); }
};

using FramesDeathTest = Frames;

// Neighbouring bytes differ, so a byte that is lost, doubled or shifted shows up in a comparison.
// Values wrap at 256: in pattern(300) byte 256 is 0 again.
bytes pattern(std::size_t n, std::uint8_t first = 0)
{
	bytes b(n);
	for (std::size_t i = 0; i < n; i++)
		b[i] = static_cast<std::uint8_t>(first + i);
	return b;
}

// Returns the frame's whole contents, paged bytes and frag_list included, and not just the linear
// part. The tests use it to check that moving bytes between these places changed none of them.
bytes data_of(const sk_buff *skb) { return model::skb_snapshot(skb).bytes; }

// RFC 1071 over a byte range; 0 when it holds a right checksum.
std::uint16_t fold_sum(const bytes &b, std::size_t from = 0)
{
	// Sums big-endian 16-bit words. An odd last byte counts as the high half of a word whose low
	// half is zero, so {0x01, 0x02, 0x03} gives 0x0102 + 0x0300 = 0x0402 before the complement.
	std::uint32_t sum = 0;
	for (std::size_t i = from; i < b.size(); i += 2)
		sum += static_cast<std::uint32_t>(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0);
	// One fold can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, and only the
	// second pass gives 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	// A range that includes its own right checksum sums to 0xffff, so the complement is 0.
	return static_cast<std::uint16_t>(~sum);
}

// The same sum, folded, from the 32-bit partial sum a frame keeps.
std::uint16_t fold32(std::uint32_t csum)
{
	// Two folds are enough for any 32-bit value: the first leaves at most 0xffff + 0xffff =
	// 0x1fffe, the second at most 0xfffe + 1 = 0xffff.
	csum = (csum & 0xffff) + (csum >> 16);
	csum = (csum & 0xffff) + (csum >> 16);
	return static_cast<std::uint16_t>(~csum);
}

std::uint32_t memory_sum(const bytes &b)
{
	// The partial sum the kernel would hold: 16-bit words in memory order.
	std::uint64_t sum = 0;
	for (std::size_t i = 0; i < b.size(); i += 2) {
		// Starts at zero because an odd last byte fills only the lower-addressed half of the word;
		// the other half must count as zero padding.
		std::uint16_t w = 0;
		std::memcpy(&w, b.data() + i, i + 1 < b.size() ? 2 : 1);
		sum += w;
	}
	// Adds the carry back in at the bottom, as ones' complement arithmetic needs. The value folded
	// to 16 bits stays the same, since 2^32 leaves remainder 1 when divided by 0xffff.
	while (sum >> 32)
		sum = (sum & 0xffffffff) + (sum >> 32);
	return static_cast<std::uint32_t>(sum);
}

// Converts by writing the high byte first and copying the two bytes back, so the result has
// network order in memory on any host. On a little-endian machine be16(0x0800) is the number
// 0x0008.
std::uint16_t be16(std::uint16_t host)
{
	const std::uint8_t b[2] = {static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
	std::uint16_t v;
	std::memcpy(&v, b, 2);
	return v;
}

// ---- Non-linear frames: pull, trim, linearise ---------------------------------

TEST_F(Frames, PullMakesBytesLinearOrFailsUnchanged)
{
	// 20 linear bytes and 60 paged ones in fragments of 25, 25 and 10.
	const bytes payload = pattern(80);
	const model::skb_layout layout{.headroom = 32, .tailroom = 0, .paged = 60, .frag_size = 25};
	// A pull that succeeds stops at the requested length and not at a fragment's edge: 71 = 20 +
	// 25 + 25 + 1 takes two fragments whole and one byte of the third. A request inside the linear
	// part leaves headlen at 20.
	struct row {
		const char *what;
		unsigned int len;
		bool fault;
		bool ok;
		unsigned int headlen; // afterwards
	} const rows[] = {
		{"within the linear part", 20, false, true, 20},
		{"into the first fragment", 21, false, true, 21},
		{"across two fragment boundaries", 71, false, true, 71},
		{"the whole frame", 80, false, true, 80},
		{"past the end", 81, false, false, 20},
		{"allocation fails", 40, true, false, 20},
		{"linear part needs no allocation", 10, true, true, 20},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		sk_buff *skb = model::skb_from(payload, layout);
		ASSERT_EQ(plat_skb_headlen(skb), 20u);
		// The 40-byte row pulls 20 more bytes, while aligning the head to 64 leaves only 64 - 32 -
		// 20 = 12 behind the linear part, so it has to ask for a new head and meets the fault. The
		// 10-byte row arms the same fault and still succeeds, which shows that no allocation was
		// tried.
		if (r.fault)
			model::fail_next("pskb_expand_head", -ENOMEM);
		EXPECT_EQ(plat_pskb_may_pull(skb, r.len), r.ok);
		EXPECT_EQ(plat_skb_headlen(skb), r.headlen);
		EXPECT_EQ(plat_skb_len(skb), 80u);
		EXPECT_EQ(plat_skb_headroom(skb), 32u) << "pulling adds room behind, never in front";
		EXPECT_EQ(data_of(skb), payload);
		// Only after a successful pull are r.len bytes linear. In the failing rows this comparison
		// would read past the linear part, and for 81 past the payload as well.
		if (r.ok) {
			EXPECT_EQ(std::memcmp(plat_skb_data(skb), payload.data(), r.len), 0);
		}
		// The row that needs no allocation leaves its fault armed; it must not reach a later
		// allocation.
		model::clear_faults();
		plat_kfree_skb(skb);
	}
}

TEST_F(Frames, PullUsesTailroomInPlaceAndReallocatesOnlyWhenShort)
{
	// Both frames have 24 linear and 40 paged bytes. Pulling 50 moves 26 bytes, which fit the 64
	// bytes of tailroom asked for in the first frame.
	const bytes payload = pattern(64);
	sk_buff *roomy = model::skb_from(payload, {.headroom = 16, .tailroom = 64, .paged = 40});
	unsigned char *head = plat_skb_data(roomy);
	ASSERT_TRUE(plat_pskb_may_pull(roomy, 50));
	EXPECT_EQ(plat_skb_data(roomy), head) << "room behind the linear part: no new head";

	sk_buff *tight = model::skb_from(payload, {.headroom = 16, .tailroom = 0, .paged = 40});
	head = plat_skb_data(tight);
	// SKB_DATA_ALIGN leaves 64 - 16 - 24 = 24 bytes behind; 30 more need a new head.
	ASSERT_TRUE(plat_pskb_may_pull(tight, 54));
	// The saved pointer is only compared. After a pull that may have replaced the head, data
	// pointers taken before it have to be fetched again.
	EXPECT_NE(plat_skb_data(tight), head);
	EXPECT_EQ(data_of(tight), payload);
	EXPECT_EQ(plat_skb_headroom(tight), 16u);
	plat_kfree_skb(roomy);
	plat_kfree_skb(tight);
}

TEST_F(Frames, TrimCutsLinearAndPagedDataAsTheKernelDoes)
{
	const bytes payload = pattern(100);
	// With 70 paged bytes, 30 are linear and 18 bytes of tailroom follow. A cut to 75 keeps 45
	// paged bytes, one fragment of 30 and 15 of the next; a cut to 60 keeps exactly one fragment.
	// Both rests exceed 18, so headlen stays 30. A cut to 20 ends inside the linear part and
	// shortens it.
	struct row {
		const char *what;
		model::skb_layout layout;
		unsigned int len;
		unsigned int headlen; // afterwards
	} const rows[] = {
		{"linear", {.headroom = 16}, 60, 60},
		{"longer than the frame: no change", {.headroom = 16}, 120, 100},
		{"inside the second fragment", {.headroom = 16, .paged = 70, .frag_size = 30}, 75, 30},
		{"at a fragment boundary", {.headroom = 16, .paged = 70, .frag_size = 30}, 60, 30},
		{"into the linear part: fragments dropped", {.headroom = 16, .paged = 70}, 20, 20},
		// 40 paged bytes left and 64 - 16 - 30 = 18 bytes of tailroom: they stay paged.
		{"paged rest larger than the tailroom", {.headroom = 16, .paged = 70}, 70, 30},
		// 10 paged bytes left fit the tailroom: skb_condense pulls them in.
		{"paged rest condensed", {.headroom = 16, .paged = 70}, 40, 40},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		sk_buff *skb = model::skb_from(payload, r.layout);
		EXPECT_EQ(plat_pskb_trim_rcsum(skb, r.len), 0);
		// Trimming can only shorten: asking for 120 of 100 bytes succeeds and changes nothing.
		const unsigned int want = r.len < 100 ? r.len : 100;
		EXPECT_EQ(plat_skb_len(skb), want);
		EXPECT_EQ(plat_skb_headlen(skb), r.headlen);
		EXPECT_EQ(data_of(skb), bytes(payload.begin(), payload.begin() + want));
		plat_kfree_skb(skb);
	}
}

// 120 bytes: 20 linear, 30 in a page, then a frag_list of two frames, 40
// bytes (10 linear, 30 paged) and 30 linear ones.
sk_buff *chained(const bytes &payload)
{
	// The frame starts with 50 - 30 = 20 linear bytes. The list frames then carry payload bytes 50
	// to 89 and 90 to 119, so the places where storage changes are 20, 50, 60, 90 and 120.
	// Appended frames belong to the first one: freeing it frees them too.
	sk_buff *skb = model::skb_from(bytes(payload.begin(), payload.begin() + 50), {.headroom = 16, .paged = 30});
	model::skb_append_frag_list(skb, model::skb_from(bytes(payload.begin() + 50, payload.begin() + 90),
							 {.headroom = 0, .paged = 30}));
	model::skb_append_frag_list(skb, model::skb_from(bytes(payload.begin() + 90, payload.end()), {.headroom = 0}));
	return skb;
}

TEST_F(Frames, FragListIsReadAndPulledAsTheKernelDoes)
{
	const bytes payload = pattern(120);
	// A list frame leaves the list only when its last byte is pulled. At 89 one byte of the first
	// list frame remains and the count is 2; at 90 it is used up and the count is 1; at 120 both
	// are gone.
	struct row {
		unsigned int len;
		unsigned int frag_list; // frames left in it afterwards
	} const rows[] = {
		{20, 2}, {21, 2}, {50, 2}, {51, 2}, {60, 2}, {89, 2}, {90, 1}, {91, 1}, {120, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.len);
		sk_buff *skb = chained(payload);
		ASSERT_EQ(plat_skb_len(skb), 120u);
		EXPECT_EQ(data_of(skb), payload) << "skb_copy_bits walks the frag_list";
		ASSERT_TRUE(plat_pskb_may_pull(skb, r.len));
		EXPECT_EQ(plat_skb_headlen(skb), r.len);
		EXPECT_EQ(std::memcmp(plat_skb_data(skb), payload.data(), r.len), 0);
		EXPECT_EQ(data_of(skb), payload);
		EXPECT_EQ(model::skb_frag_list_len(skb), r.frag_list);
		// One for the outer frame plus those still in its list. A list frame that was emptied but
		// not freed would make the count too high.
		EXPECT_EQ(model::live_skbs(), 1 + r.frag_list) << "frames pulled out whole are freed";
		EXPECT_EQ(model::dropped_skbs(PLAT_DROP_NOT_SPECIFIED), 0u) << "and consumed, not dropped";
		plat_consume_skb(skb);
		EXPECT_EQ(model::live_skbs(), 0);
		model::reset();
	}
	sk_buff *skb = chained(payload);
	// One byte more than the frame holds is refused. The same frame is then linearised and
	// compared in full, so the refusal must have left its list and bytes intact.
	EXPECT_FALSE(plat_pskb_may_pull(skb, 121));
	EXPECT_EQ(plat_skb_linearize(skb), 0);
	EXPECT_EQ(plat_skb_headlen(skb), 120u);
	EXPECT_EQ(model::skb_frag_list_len(skb), 0u);
	EXPECT_EQ(std::memcmp(plat_skb_data(skb), payload.data(), payload.size()), 0);
	plat_kfree_skb(skb);
}

// ___pskb_trim: a cut inside the frag_list trims that frame and frees those
// after it; a cut before it frees all of it. 6.1 frees them with
// kfree_skb_list, which reports each to the drop tracepoint.
TEST_F(Frames, TrimCutsTheFragList)
{
	const bytes payload = pattern(120);
	// The cut to 100 shortens the second list frame to 10 bytes and frees nothing. At 90 that
	// frame holds no byte any more and is freed; 70 also shortens the first list frame to 20
	// bytes. From 50 down the whole list goes, which makes two drops.
	struct row {
		unsigned int len;
		unsigned int frag_list;
		std::uint64_t dropped;
	} const rows[] = {
		{100, 2, 0}, {90, 1, 1}, {70, 1, 1}, {50, 0, 2}, {30, 0, 2}, {10, 0, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.len);
		sk_buff *skb = chained(payload);
		ASSERT_EQ(plat_pskb_trim_rcsum(skb, r.len), 0);
		EXPECT_EQ(plat_skb_len(skb), r.len);
		EXPECT_EQ(data_of(skb), bytes(payload.begin(), payload.begin() + r.len));
		EXPECT_EQ(model::skb_frag_list_len(skb), r.frag_list);
		EXPECT_EQ(model::dropped_skbs(PLAT_DROP_NOT_SPECIFIED), r.dropped);
		plat_consume_skb(skb);
		EXPECT_EQ(model::live_skbs(), 0);
		// Sets the drop count back to zero, so that each row's number stands alone. Without it the
		// counts would add up over the first four rows to 0, 1, 2 and 4.
		model::reset();
	}
}

TEST_F(Frames, HeaderPointerReadsWhereTheBytesLie)
{
	const bytes payload = pattern(120);
	sk_buff *skb = chained(payload);
	// Each offset but the first and last needs a copy: 18 runs from the linear part into the page,
	// 48 from the page into the first list frame, 88 from that into the second, and 116 ends
	// exactly at byte 120. Offset -4 reads the headroom in front of the data, which also lies in
	// the head.
	struct row {
		int offset, len;
		bool in_head;
	} const rows[] = {
		{0, 20, true}, {18, 4, false}, {48, 4, false}, {88, 4, false}, {116, 4, false}, {-4, 4, true},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.offset);
		// Eight bytes are enough because the rows that copy ask for 4. The 20-byte row lies wholly
		// in the linear part and gets a pointer into the frame, so the buffer is not used for it.
		unsigned char buf[8];
		std::memset(buf, 0, sizeof(buf));
		const void *p = plat_skb_header_pointer(skb, r.offset, r.len, buf);
		ASSERT_NE(p, nullptr);
		// A result equal to the buffer means the bytes were gathered there; any other pointer
		// leads straight into the head.
		EXPECT_EQ(p == buf, !r.in_head);
		// Headroom bytes are not part of the payload, so there is nothing to compare them with at
		// a negative offset.
		if (r.offset >= 0) {
			EXPECT_EQ(std::memcmp(p, payload.data() + r.offset, static_cast<std::size_t>(r.len)), 0);
		}
	}
	unsigned char buf[8];
	// 117 + 4 = 121 is one byte more than the frame has.
	EXPECT_EQ(plat_skb_header_pointer(skb, 117, 4, buf), nullptr) << "past the end";
	EXPECT_EQ(plat_skb_headlen(skb), 20u) << "nothing was pulled";
	plat_kfree_skb(skb);
}

// Bytes behind the linear part are not the frame's: reading them without a
// pull is caught (AddressSanitizer), or reads a fill no frame carries.
TEST_F(FramesDeathTest, ReadingPagedBytesWithoutAPullIsCaught)
{
	// Every payload byte is 0x11, so a single read tells frame data from fill.
	const bytes payload(64, 0x11);
	sk_buff *skb = model::skb_from(payload, {.headroom = 16, .tailroom = 32, .paged = 44});
	// Points at the first byte behind the 64 - 44 = 20 linear ones. The volatile keeps the
	// compiler from dropping a read whose value is not used.
	const volatile unsigned char *past = plat_skb_data(skb) + plat_skb_headlen(skb);
#if defined(__SANITIZE_ADDRESS__)
	EXPECT_DEATH((void)past[0], "AddressSanitizer");
#else
	EXPECT_NE(past[0], 0x11);
#endif
	// The single byte fits the 32 bytes of tailroom, so the head stays where it is. The next read
	// depends on that: with a new head, the saved pointer would lead into the old one.
	ASSERT_TRUE(plat_pskb_may_pull(skb, 21));
	EXPECT_EQ(past[0], 0x11) << "pulled, the byte is the frame's";
	plat_kfree_skb(skb);
}

TEST_F(Frames, TrimKeepsTheReceiveChecksumRight)
{
	const bytes payload = pattern(101, 7);
	// With 40 linear bytes, the first three cuts fall in the fragments and 9 in the linear part.
	// 73 and 9 are odd: the bytes cut off start in the middle of a 16-bit word, so their own sum
	// has high and low bytes swapped and must be swapped back before it is subtracted.
	for (unsigned int len : {100u, 73u, 50u, 9u}) {
		SCOPED_TRACE(len);
		sk_buff *skb = model::skb_from(payload, {.headroom = 16, .paged = 61, .frag_size = 20});
		model::skb_set_csum_complete(skb, memory_sum(payload));
		ASSERT_EQ(plat_pskb_trim_rcsum(skb, len), 0);
		const bytes kept(payload.begin(), payload.begin() + len);
		// Compared after folding, because different 32-bit partial sums can stand for the same
		// 16-bit checksum.
		EXPECT_EQ(fold32(model::skb_snapshot(skb).csum), fold32(memory_sum(kept)))
			<< "the sum must cover exactly the bytes that are left (odd cuts included)";
		plat_kfree_skb(skb);
	}
}

TEST_F(Frames, TrimRefusesToCutAPartialChecksumField)
{
	sk_buff *skb = model::skb_from(pattern(60));
	model::skb_set_csum_partial(skb, 20, 6); // field at 26..27
	// The field takes bytes 26 and 27. A length of 27 would cut off its second byte and is refused
	// without changing the frame; 28 is the shortest length that keeps both.
	EXPECT_EQ(plat_pskb_trim_rcsum(skb, 27), -EINVAL);
	EXPECT_EQ(plat_skb_len(skb), 60u);
	EXPECT_EQ(plat_pskb_trim_rcsum(skb, 28), 0);
	EXPECT_EQ(plat_skb_len(skb), 28u);
	plat_kfree_skb(skb);
}

TEST_F(Frames, TrimOfACloneTakesAPrivateHeadAndLeavesTheOtherWhole)
{
	const bytes payload = pattern(90);
	sk_buff *skb = model::skb_from(payload, {.headroom = 16, .paged = 60, .frag_size = 20});
	sk_buff *clone = plat_skb_clone(skb);
	ASSERT_NE(clone, nullptr);

	// The fault hits the private head that the trim needs first. The clone must then be as before,
	// full length and still sharing, so that the caller can try again; the next trim works because
	// the fault was used up by this call.
	model::fail_next("pskb_expand_head", -ENOMEM);
	EXPECT_EQ(plat_pskb_trim_rcsum(clone, 45), -ENOMEM);
	EXPECT_EQ(plat_skb_len(clone), 90u);
	EXPECT_TRUE(model::skb_shares_data(skb, clone));

	ASSERT_EQ(plat_pskb_trim_rcsum(clone, 45), 0);
	EXPECT_FALSE(model::skb_shares_data(skb, clone));
	EXPECT_EQ(data_of(clone), bytes(payload.begin(), payload.begin() + 45));
	EXPECT_EQ(data_of(skb), payload) << "the fragments stay whole for the other frame";
	EXPECT_EQ(plat_skb_len(skb), 90u);
	// With the original gone, the clone must still read the same 45 bytes; nothing it uses may
	// have been released together with the other frame.
	plat_kfree_skb(skb);
	EXPECT_EQ(data_of(clone), bytes(payload.begin(), payload.begin() + 45));
	plat_kfree_skb(clone);
}

TEST_F(Frames, LinearizeMovesEveryPagedByteOrFailsUnchanged)
{
	const bytes payload = pattern(300);
	sk_buff *skb = model::skb_from(payload, {.headroom = 16, .paged = 280, .frag_size = 64});
	model::fail_next("pskb_expand_head", -ENOMEM);
	EXPECT_EQ(plat_skb_linearize(skb), -ENOMEM);
	EXPECT_EQ(plat_skb_headlen(skb), 20u);
	EXPECT_EQ(plat_skb_linearize(skb), 0);
	EXPECT_EQ(plat_skb_headlen(skb), 300u);
	EXPECT_EQ(data_of(skb), payload);
	unsigned char *data = plat_skb_data(skb);
	// With this fault armed any attempt to get a new head would return -ENOMEM. The result 0 and
	// the unchanged data pointer show that a linear frame is left alone.
	model::fail_next("pskb_expand_head", -ENOMEM);
	EXPECT_EQ(plat_skb_linearize(skb), 0) << "a linear frame needs nothing";
	EXPECT_EQ(plat_skb_data(skb), data);
	model::clear_faults();
	plat_kfree_skb(skb);
}

TEST_F(Frames, CopyBitsReadsAcrossFragmentsAndRefusesBeyondTheEnd)
{
	const bytes payload = pattern(50);
	sk_buff *skb = model::skb_from(payload, {.headroom = 8, .paged = 40, .frag_size = 15});
	bytes out(30);
	// Ten bytes are linear, the rest lies in fragments of 15, 15 and 10. Thirty bytes from offset
	// 5 take 5 linear bytes, the whole first fragment and 10 bytes of the second.
	ASSERT_EQ(plat_skb_copy_bits(skb, 5, out.data(), 30), 0);
	EXPECT_EQ(out, bytes(payload.begin() + 5, payload.begin() + 35));
	// 21 + 30 = 51 is past the 50-byte frame, while 20 + 30 ends exactly at its end and is
	// allowed.
	EXPECT_EQ(plat_skb_copy_bits(skb, 21, out.data(), 30), -EFAULT);
	EXPECT_EQ(plat_skb_copy_bits(skb, 20, out.data(), 30), 0);
	plat_kfree_skb(skb);
}

// ---- Clones and copies ----------------------------------------------------------

TEST_F(Frames, ClonesShareDataAndCopiesDoNot)
{
	rtable *rt = model::route_create(1500);
	nf_conntrack *ct = model::conntrack_create();
	const bytes payload = pattern(40);
	sk_buff *skb = model::skb_from(payload, {.headroom = 32, .paged = 10});
	plat_skb_set_protocol(skb, be16(0x0800));
	plat_skb_set_priority(skb, 5);
	plat_skb_set_hash(skb, 0x1234, PLAT_PKT_HASH_TYPE_L4);
	plat_vlan_hwaccel_put_tag(skb, be16(0x8100), 30);
	// A fill other than zero, so that a control block that was cleared instead of copied is
	// noticed.
	std::memset(plat_skb_cb(skb), 0xab, PLAT_SKB_CB_SIZE);
	plat_skb_dst_set(skb, rt);
	model::skb_set_conntrack(skb, ct);
	model::skb_set_gso(skb, 1400, PLAT_SKB_GSO_TCPV4, 2);
	// Moves the data start away from the MAC header and marks the network header there. Clone and
	// copy then have to carry over both positions and the headroom, not begin with fresh ones.
	plat_skb_pull(skb, 14);
	plat_skb_reset_network_header(skb);

	sk_buff *clone = plat_skb_clone(skb);
	sk_buff *copy = plat_skb_copy(skb);
	ASSERT_NE(clone, nullptr);
	ASSERT_NE(copy, nullptr);
	// The test's own reference plus one for each of the three frames. Frames give theirs back when
	// freed, so the count ends at 1.
	EXPECT_EQ(model::route_refs(rt), 4);
	EXPECT_EQ(model::conntrack_refs(ct), 4);

	const model::frame orig = model::skb_snapshot(skb);
	for (const sk_buff *f : {clone, copy}) {
		const model::frame s = model::skb_snapshot(f);
		EXPECT_EQ(s.bytes, orig.bytes);
		EXPECT_EQ(s.headroom, orig.headroom);
		EXPECT_EQ(s.mac, orig.mac);
		EXPECT_EQ(s.network, orig.network);
		EXPECT_EQ(s.protocol, 0x0800);
		EXPECT_EQ(s.priority, 5u);
		EXPECT_TRUE(s.l4_hash);
		EXPECT_EQ(s.hash, 0x1234u);
		EXPECT_EQ(s.vlan_tci, 30);
		EXPECT_EQ(s.cb, orig.cb);
		EXPECT_EQ(s.dst, rt);
		EXPECT_TRUE(s.conntrack);
		EXPECT_EQ(s.gso_size, 1400u);
	}
	EXPECT_TRUE(model::skb_shares_data(skb, clone));
	EXPECT_EQ(model::skb_dataref(skb), 2);
	EXPECT_TRUE(model::skb_snapshot(skb).cloned);
	EXPECT_FALSE(model::skb_shares_data(skb, copy));
	EXPECT_FALSE(model::skb_snapshot(copy).cloned);
	// All 40 - 14 = 26 bytes are in the copy's head, where the source has 16 linear and 10 paged.
	EXPECT_EQ(model::skb_snapshot(copy).headlen, 26u) << "skb_copy is linear";

	plat_skb_data(skb)[0] = 0xee;
	EXPECT_EQ(plat_skb_data(clone)[0], 0xee);
	EXPECT_NE(plat_skb_data(copy)[0], 0xee);
	// Written through the clone, read through the original: a change to GSO fields reaches each
	// frame that shares the head, so code that wants it for one frame needs a private head first.
	plat_skb_set_gso_type(clone, PLAT_SKB_GSO_TCPV6);
	EXPECT_EQ(plat_skb_gso_type(skb), PLAT_SKB_GSO_TCPV6) << "clones share skb_shinfo";
	EXPECT_EQ(plat_skb_gso_type(copy), PLAT_SKB_GSO_TCPV4);

	plat_kfree_skb(clone);
	EXPECT_EQ(model::skb_dataref(skb), 1);
	EXPECT_FALSE(model::skb_snapshot(skb).cloned) << "the last user of a head owns it again";
	plat_kfree_skb(skb);
	plat_kfree_skb(copy);
	EXPECT_EQ(model::route_refs(rt), 1);
	EXPECT_EQ(model::conntrack_refs(ct), 1);
	plat_ip_rt_put(rt);
	model::conntrack_put(ct);
}

TEST_F(Frames, FailedAllocationsReturnNullAndLeaveNothingBehind)
{
	rtable *rt = model::route_create(1500);
	sk_buff *skb = model::skb_from(pattern(30));
	plat_skb_dst_set(skb, rt);
	model::fail_next("skb_clone", -ENOMEM);
	sk_buff *copy = plat_skb_copy(skb);
	EXPECT_NE(copy, nullptr) << "a point fails only its own call";
	EXPECT_EQ(plat_skb_clone(skb), nullptr);
	model::fail_next("skb_copy", -ENOMEM);
	EXPECT_EQ(plat_skb_copy(skb), nullptr);
	// The last argument lets one call pass before the failure: the first allocation succeeds and
	// the second returns null.
	model::fail_next("alloc_skb", -ENOMEM, 1);
	sk_buff *fresh = plat_alloc_skb(100);
	EXPECT_NE(fresh, nullptr);
	EXPECT_EQ(plat_alloc_skb(100), nullptr);
	// The original, the copy and the one fresh frame. The route count below is also 3, but made up
	// differently: the test, the original and the copy, as the fresh frame has no route.
	EXPECT_EQ(model::live_skbs(), 3);
	EXPECT_EQ(model::route_refs(rt), 3);
	plat_kfree_skb(fresh);
	plat_kfree_skb(copy);
	plat_kfree_skb(skb);
	EXPECT_EQ(model::route_refs(rt), 1);
	plat_ip_rt_put(rt);
}

// ---- Head reallocation ----------------------------------------------------------

TEST_F(Frames, CowHeadReallocatesOnlyForMissingRoomOrASharedHead)
{
	// Missing headroom is rounded up to a multiple of 64 and added to what is there: 63 + 64 = 127
	// for one missing byte, 2 + 64 = 66 for two. A shared head with room enough is also replaced,
	// but its headroom stays at 64.
	struct row {
		const char *what;
		unsigned int headroom;
		unsigned int need;
		bool clone;
		bool realloc;
		unsigned int headroom_after;
	} const rows[] = {
		{"room enough", 64, 64, false, false, 64},
		{"one byte short: 64 more", 63, 64, false, true, 127},
		{"65 short: 128 more", 0, 65, false, true, 128},
		{"shared with a clone", 64, 4, true, true, 64},
		{"shared and short", 2, 4, true, true, 66},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const bytes payload = pattern(40);
		sk_buff *skb = model::skb_from(payload, {.headroom = r.headroom});
		plat_skb_reset_network_header(skb);
		sk_buff *clone = r.clone ? plat_skb_clone(skb) : nullptr;
		unsigned char *data = plat_skb_data(skb);
		ASSERT_EQ(plat_skb_cow_head(skb, r.need), 0);
		EXPECT_EQ(plat_skb_data(skb) != data, r.realloc);
		EXPECT_EQ(plat_skb_headroom(skb), r.headroom_after);
		EXPECT_EQ(data_of(skb), payload);
		EXPECT_EQ(model::skb_snapshot(skb).network, 0) << "positions move with the data";
		EXPECT_EQ(model::skb_snapshot(skb).mac, 0);
		if (clone) {
			EXPECT_FALSE(model::skb_shares_data(skb, clone));
			plat_skb_data(skb)[0] = 0xee;
			EXPECT_EQ(data_of(clone), payload);
			// The frame has moved to its own head, so the clone is the only user of the old one
			// and no longer counts as cloned.
			EXPECT_FALSE(model::skb_snapshot(clone).cloned);
		}
		// The pointer is null in the rows without a clone; freeing null does nothing.
		plat_kfree_skb(clone);
		plat_kfree_skb(skb);
	}
}

TEST_F(Frames, ExpandHeadOfACloneKeepsTheSharedFragments)
{
	const bytes payload = pattern(70);
	sk_buff *skb = model::skb_from(payload, {.headroom = 16, .paged = 50, .frag_size = 25});
	sk_buff *clone = plat_skb_clone(skb);
	ASSERT_EQ(plat_pskb_expand_head(clone, 32, 0), 0);
	EXPECT_EQ(plat_skb_headroom(clone), 48u);
	plat_kfree_skb(skb); // the fragments must outlive the original
	EXPECT_EQ(data_of(clone), payload);
	// Pulling all 70 bytes reads both shared fragments after the original was freed, so a page
	// released too early would show here.
	ASSERT_TRUE(plat_pskb_may_pull(clone, 70));
	EXPECT_EQ(data_of(clone), payload);

	model::fail_next("pskb_expand_head", -ENOMEM);
	EXPECT_EQ(plat_pskb_expand_head(clone, 64, 0), -ENOMEM);
	EXPECT_EQ(plat_skb_headroom(clone), 48u);
	plat_kfree_skb(clone);
}

// ---- VLAN tags -------------------------------------------------------------------

TEST_F(Frames, VlanPushHoldsTheNewTagOutOfBandAndInsertsTheOldOne)
{
	bytes eth = pattern(60);
	eth[12] = 0x08;
	eth[13] = 0x00;
	// Only a frame that already has a tag needs 4 bytes of headroom for writing the old one into
	// the data. With 2 bytes a new head is required, and only there can the fault take effect.
	struct row {
		const char *what;
		std::optional<std::uint16_t> had; // out-of-band tag before
		unsigned int headroom;
		bool fault;
		int rc;
	} const rows[] = {
		{"untagged", std::nullopt, 64, false, 0},
		{"tagged: the old tag goes into the frame", 10, 64, false, 0},
		{"tagged without headroom", 10, 2, false, 0},
		{"tagged, no memory for headroom", 10, 2, true, -ENOMEM},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		sk_buff *skb = model::skb_from(eth, {.headroom = r.headroom});
		plat_skb_set_protocol(skb, be16(0x0800));
		if (r.had)
			plat_vlan_hwaccel_put_tag(skb, be16(0x8100), *r.had);
		model::skb_set_csum_complete(skb, memory_sum(eth));
		if (r.fault)
			model::fail_next("pskb_expand_head", -ENOMEM);
		ASSERT_EQ(plat_skb_vlan_push(skb, be16(0x8100), 20), r.rc);
		const model::frame f = model::skb_snapshot(skb);
		// A failed push must leave the bytes and the old tag as they were, and the frame still
		// belongs to the caller, who frees it.
		if (r.rc) {
			EXPECT_EQ(f.bytes, eth);
			EXPECT_EQ(f.vlan_tci, *r.had);
			plat_kfree_skb(skb);
			continue;
		}
		// The old tag goes behind the two 6-byte addresses: for VLAN 10 the bytes 81 00 00 0a come
		// before 08 00, and the frame grows from 60 to 64 bytes.
		bytes want = eth;
		if (r.had)
			want.insert(want.begin() + 12, {0x81, 0x00, 0x00, static_cast<std::uint8_t>(*r.had)});
		EXPECT_EQ(f.bytes, want);
		EXPECT_EQ(f.mac, 0);
		EXPECT_TRUE(f.vlan_present);
		EXPECT_EQ(f.vlan_tci, 20);
		EXPECT_EQ(f.vlan_proto, 0x8100);
		// The protocol names what follows the out-of-band tag: the old tag once it is in the data,
		// otherwise still IPv4.
		EXPECT_EQ(f.protocol, r.had ? 0x8100 : 0x0800);
		EXPECT_EQ(fold32(f.csum), fold32(memory_sum(want))) << "CHECKSUM_COMPLETE covers the tag";
		// On the wire the device puts the out-of-band tag outermost.
		bytes wire = want;
		wire.insert(wire.begin() + 12, {0x81, 0x00, 0x00, 20});
		EXPECT_EQ(f.wire(), wire);
		plat_kfree_skb(skb);
	}
}

TEST_F(Frames, VlanInsertTagWritesTheTagAfterTheAddresses)
{
	const bytes eth = pattern(14);
	sk_buff *skb = model::skb_from(eth, {.headroom = 0});
	// The tag 0x2005 is priority 1 and VLAN 5. Both of its bytes are nonzero, so swapped bytes
	// would be noticed.
	ASSERT_EQ(plat_vlan_insert_tag(skb, be16(0x8100), 0x2005), 0);
	bytes want = eth;
	want.insert(want.begin() + 12, {0x81, 0x00, 0x20, 0x05});
	EXPECT_EQ(data_of(skb), want);
	EXPECT_EQ(plat_skb_headroom(skb), 60u) << "64 bytes were added in front, 4 used";
	EXPECT_EQ(model::skb_snapshot(skb).mac, 0);
	EXPECT_FALSE(plat_skb_vlan_tag_present(skb));
	plat_kfree_skb(skb);

	// An Ethernet header has 14 bytes, and 13 are refused. The frame stays unchanged and in the
	// caller's hands after the error.
	sk_buff *runt = model::skb_from(pattern(13));
	EXPECT_EQ(plat_vlan_insert_tag(runt, be16(0x8100), 1), -EINVAL);
	EXPECT_EQ(data_of(runt), pattern(13));
	plat_kfree_skb(runt);
}

TEST_F(Frames, OutOfBandTagIsPresentUntilCleared)
{
	sk_buff *skb = model::skb_from(pattern(20));
	EXPECT_FALSE(plat_skb_vlan_tag_present(skb));
	plat_vlan_hwaccel_put_tag(skb, be16(0x8100), 0); // VLAN 0, priority 0: still a tag
	EXPECT_TRUE(plat_skb_vlan_tag_present(skb));
	// A second tag replaces the first together with its protocol; the frame holds one out-of-band
	// tag at a time.
	plat_vlan_hwaccel_put_tag(skb, be16(0x88a8), 0x3007);
	EXPECT_EQ(plat_skb_vlan_tag_get(skb), 0x3007);
	EXPECT_EQ(plat_skb_vlan_proto(skb), be16(0x88a8));
	plat_vlan_hwaccel_clear_tag(skb);
	EXPECT_FALSE(plat_skb_vlan_tag_present(skb));
	plat_kfree_skb(skb);
}

// ---- Checksums and IPv4 helpers --------------------------------------------------

TEST_F(Frames, ChecksumHelpCompletesAPartialChecksum)
{
	// 8 bytes of some header, then a "transport" part of 37 bytes whose
	// checksum field sits 6 bytes in; the field holds a seed, as the stack
	// leaves the pseudo-header sum there.
	bytes b = pattern(45, 3);
	b[14] = 0x12;
	b[15] = 0x34;
	for (bool shared : {false, true}) {
		SCOPED_TRACE(shared ? "cloned" : "private");
		sk_buff *skb = model::skb_from(b, {.headroom = 16, .paged = 20});
		sk_buff *clone = shared ? plat_skb_clone(skb) : nullptr;
		// Start 8 and offset 6 put the field at bytes 14 and 15, where the seed was written. The
		// sum covers bytes 8 to 44, an odd count that runs on into the 20 paged bytes.
		model::skb_set_csum_partial(skb, 8, 6);
		ASSERT_EQ(plat_skb_checksum_help(skb), 0);
		EXPECT_EQ(plat_skb_ip_summed(skb), PLAT_CHECKSUM_NONE);
		bytes done = data_of(skb);
		// Taking the seed out again must leave a right checksum.
		const std::uint16_t seed = 0x1234;
		bytes check = done;
		check[14] = check[15] = 0;
		std::uint16_t stored = static_cast<std::uint16_t>(done[14] << 8 | done[15]);
		// The stored checksum is the complement of data sum plus seed, so adding all three must
		// give 0xffff. fold_sum returns a complement, so it is inverted back to the plain sum
		// first; the field is zeroed in the copy to keep it from being counted twice.
		std::uint32_t total = static_cast<std::uint32_t>(static_cast<std::uint16_t>(~fold_sum(check, 8))) +
				      seed + stored;
		while (total >> 16)
			total = (total & 0xffff) + (total >> 16);
		EXPECT_EQ(total, 0xffffu);
		if (clone) {
			EXPECT_EQ(data_of(clone), b) << "the clone's data is not written";
			plat_kfree_skb(clone);
		}
		plat_kfree_skb(skb);
	}
}

TEST_F(Frames, IpIdentsCountPerFlowAndSendCheckIsValid)
{
	// 10.0.0.1 -> 10.0.0.2, UDP; b goes to 10.0.0.3.
	bytes a = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
	bytes b = a;
	b[19] = 3;
	// Writes the first reserved identification into bytes 4 and 5 and moves the flow's counter on
	// by 2, so the next call for the same addresses and protocol gets first + 2.
	plat_ip_select_ident(a.data(), 2);
	const std::uint16_t first = static_cast<std::uint16_t>(a[4] << 8 | a[5]);
	plat_ip_select_ident(a.data(), 1);
	EXPECT_EQ(a[4] << 8 | a[5], first + 2) << "two identifications were reserved";
	plat_ip_select_ident(b.data(), 1);
	EXPECT_EQ(b[4] << 8 | b[5], first) << "each (source, destination, protocol) counts alone";
	plat_ip_send_check(a.data());
	EXPECT_EQ(fold_sum(a), 0);
	// Changes a header byte while bytes 10 and 11 still hold the old checksum. The second call
	// must leave that old value out of its sum, or the result would be wrong.
	a[1] = 0x10;
	plat_ip_send_check(a.data());
	EXPECT_EQ(fold_sum(a), 0);
}

TEST_F(Frames, ReservedLinkLayerSpace)
{
	net_device *dev = model::netdev_create("eth0");
	// The sum of both lengths is rounded down to a multiple of 16 and 16 is added: 14 gives 0 + 16
	// = 16, 14 + 2 gives 16 + 16 = 32, and 14 + 50 gives 64 + 16 = 80. An exact multiple still
	// gets a full 16 on top.
	struct row {
		unsigned short hard_header_len, needed_headroom;
		unsigned int want;
	} const rows[] = {{14, 0, 16}, {16, 0, 32}, {14, 2, 32}, {0, 0, 16}, {14, 50, 80}};
	for (const row &r : rows) {
		dev->hard_header_len = r.hard_header_len;
		dev->needed_headroom = r.needed_headroom;
		EXPECT_EQ(plat_ll_reserved_space(dev), r.want) << r.hard_header_len << "+" << r.needed_headroom;
	}
	sk_buff *skb = plat_alloc_skb(100);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(plat_skb_headroom(skb), 0u);
	// Headroom is set aside while the frame is still empty; once bytes have been put, moving the
	// start would no longer leave them in place.
	plat_skb_reserve(skb, 16);
	std::memset(plat_skb_put(skb, 100), 1, 100);
	EXPECT_EQ(plat_skb_len(skb), 100u);
	plat_kfree_skb(skb);
	model::netdev_destroy(dev);
}

// ---- Accounting and misuse ---------------------------------------------------------

TEST_F(Frames, LeaksNameFramesAndConnectionTracking)
{
	sk_buff *skb = model::skb_alloc(10);
	nf_conntrack *ct = model::conntrack_create();
	model::skb_set_conntrack(skb, ct);
	// Gives up the test's reference, so the frame holds the last one. The report must still name
	// the connection until plat_nf_reset_ct takes it off the frame.
	model::conntrack_put(ct);
	std::string left = model::leaks();
	EXPECT_NE(left.find("1 sk_buff(s) not freed"), std::string::npos) << left;
	EXPECT_NE(left.find("1 conntrack"), std::string::npos) << left;
	plat_nf_reset_ct(skb);
	EXPECT_EQ(model::leaks().find("conntrack"), std::string::npos);
	plat_consume_skb(skb);
	EXPECT_EQ(model::leaks(), "");
}

TEST_F(FramesDeathTest, MisuseTheKernelPunishesAborts)
{
	// In this style the child process runs the test binary anew instead of going on from a bare
	// fork, which would carry over only the calling thread. Frames made inside the death
	// statements live in the child and do not count here.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			sk_buff *skb = model::skb_alloc(8);
			plat_kfree_skb(skb);
			plat_consume_skb(skb);
		},
		"double free");
	EXPECT_DEATH(
		{
			sk_buff *skb = model::skb_alloc(8);
			plat_kfree_skb(skb);
			plat_skb_push(skb, 1);
		},
		"use after free");
	EXPECT_DEATH(plat_skb_push(model::skb_from(pattern(8), {.headroom = 3}), 4), "skb_under_panic");
	// 64 linear bytes without headroom fill the aligned head exactly. A shorter frame would have
	// padding behind it, and one more byte would still fit.
	EXPECT_DEATH(plat_skb_put(model::skb_from(pattern(64), {.headroom = 0}), 1), "skb_over_panic");
	EXPECT_DEATH(plat_skb_put(model::skb_from(pattern(64), {.paged = 4}), 1), "non-linear");
	// 11 bytes are within the 20-byte frame but beyond its 10 linear ones. This aborts, whereas a
	// pull longer than the whole frame just returns null.
	EXPECT_DEATH(plat_skb_pull(model::skb_from(pattern(20), {.paged = 10}), 11),
		     "beyond the linear area");
	EXPECT_DEATH(
		{
			rtable *rt = model::route_create(1500);
			sk_buff *skb = model::skb_alloc(8);
			plat_skb_dst_set(skb, rt);
			plat_skb_dst_set(skb, rt);
		},
		"would leak");
	EXPECT_DEATH(plat_dev_queue_xmit(model::skb_alloc(8)), "without a device");
	// The frame already has a tag, which the second push must write behind the MAC addresses, but
	// after the pull the data starts 14 bytes past the beginning of that header.
	EXPECT_DEATH(
		{
			sk_buff *skb = model::skb_alloc(20);
			plat_vlan_hwaccel_put_tag(skb, be16(0x8100), 1);
			plat_skb_pull(skb, 14);
			plat_skb_vlan_push(skb, be16(0x8100), 2);
		},
		"not at mac header");
}

TEST_F(Frames, PullAndPushAtTheEdges)
{
	sk_buff *skb = model::skb_from(pattern(20), {.headroom = 4, .paged = 6});
	EXPECT_EQ(plat_skb_pull(skb, 21), nullptr) << "longer than the frame";
	EXPECT_EQ(plat_skb_len(skb), 20u);
	// Takes all 14 linear bytes, which leaves a frame of 6 paged bytes and an empty linear part.
	EXPECT_NE(plat_skb_pull(skb, 14), nullptr);
	EXPECT_EQ(plat_skb_len(skb), 6u);
	// 18 is the 14 bytes just pulled plus the 4 of headroom, the most that fits. The frame ends 4
	// bytes longer than it began, and those 4 are whatever the headroom held, so only the size is
	// checked.
	unsigned char *pushed = plat_skb_push(skb, 18);
	EXPECT_EQ(pushed, plat_skb_data(skb));
	EXPECT_EQ(plat_skb_headroom(skb), 0u);
	EXPECT_EQ(data_of(skb).size(), 24u);
	plat_kfree_skb(skb);
}

// ---- Device captures -----------------------------------------------------------------

TEST_F(Frames, TransmitCapturesTheFrameAndFreesIt)
{
	net_device *eth0 = model::netdev_create("eth0");
	net_device *wlan0 = model::netdev_create("wlan0");
	rtable *rt = model::route_create(1500);
	const bytes a = pattern(60), b = pattern(100, 50);

	sk_buff *skb = model::skb_from(a, {.headroom = 32, .paged = 30});
	plat_skb_set_dev(skb, eth0);
	plat_skb_set_protocol(skb, be16(0x0800));
	plat_vlan_hwaccel_put_tag(skb, be16(0x8100), 20);
	plat_skb_dst_set(skb, rt);
	// Sending hands the frame over, together with its route reference. The pointer must not be
	// used again, and the next frame is a new one.
	EXPECT_EQ(plat_dev_queue_xmit(skb), 0);
	model::advance(150);
	skb = model::skb_from(b);
	plat_skb_set_dev(skb, eth0);
	plat_skb_pull(skb, 14); // queued without resetting: the kernel resets the MAC header
	EXPECT_EQ(plat_dev_queue_xmit(skb), 0);

	EXPECT_EQ(model::live_skbs(), 0);
	EXPECT_EQ(model::route_refs(rt), 1);
	EXPECT_TRUE(model::tx(wlan0).empty());
	// Keeps its own copy of the captured frames for the checks and for writing the capture file.
	const std::vector<model::frame> sent = model::tx(eth0);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].bytes, a);
	EXPECT_EQ(sent[0].dev, eth0);
	EXPECT_EQ(sent[0].protocol, 0x0800);
	EXPECT_EQ(sent[0].vlan_tci, 20);
	EXPECT_EQ(sent[0].jiffies, 0u);
	EXPECT_EQ(sent[1].bytes, bytes(b.begin() + 14, b.end()));
	EXPECT_EQ(sent[1].mac, 0);
	EXPECT_EQ(sent[1].jiffies, 150u);

	char path[] = "/tmp/kel_frames_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// Only the unique name is needed; the file is written and read back by path.
	close(fd);
	model::write_pcap(path, sent);
	const auto read = model::read_pcap(path);
	// Removed before the assertion below, which leaves the test at once when it fails and would
	// leave the file behind.
	std::remove(path);
	ASSERT_EQ(read.size(), 2u);
	EXPECT_EQ(read[0], sent[0].wire());
	EXPECT_EQ(read[0].size(), 64u) << "the out-of-band tag is on the wire";
	// The second frame has no out-of-band tag, so what is on the wire is just its bytes.
	EXPECT_EQ(read[1], sent[1].bytes);

	model::clear_captures(eth0);
	EXPECT_TRUE(model::tx(eth0).empty());
	plat_ip_rt_put(rt);
	model::netdev_destroy(eth0);
	model::netdev_destroy(wlan0);
}

} // namespace
