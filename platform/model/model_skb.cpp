// SPDX-License-Identifier: GPL-2.0
// Model frames: sk_buff with a linear head and page fragments, clones that
// share the head, copies that do not, head reallocation, the out-of-band VLAN
// tag, checksum state, and device transmit into per-device captures.
//
// Where a routine stands for a kernel one it follows Linux 6.1
// (net/core/skbuff.c, include/linux/skbuff.h, include/linux/if_vlan.h,
// net/core/dev.c): the same lengths, the same failure cases, the same frees.
// Differences that the logic cannot observe: heads are SKB_DATA_ALIGN'ed but
// not rounded up to the slab's bucket (the kernel may give more tailroom,
// never less); there is no nohdr split (skb_header_cloned is skb_cloned) and
// no users count beyond one, so no frame of a frag_list is shared (a cloned
// head with a frag_list is not reallocated: the test stops there).
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <pcap/pcap.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MODEL_ASAN 1
#endif

#include "lib/byteorder.h"
#include "lib/checksum.h"
#include "model.h"
#include "model_internal.h"
#include "model_types.h"

using namespace model::detail;

// ---- Clocks and the fq qdisc --------------------------------------------------------

namespace {

std::atomic<bool> rx_timestamps{false};
std::mutex horizon_lock;
std::map<const net_device *, std::atomic<std::size_t>> horizon_drops;

// The clocks in ns: monotonic from the model's start, real time an epoch
// about 56 years before it (as the wall clock stands to a boot).
std::int64_t mono_ns()
{
	return static_cast<std::int64_t>(plat_jiffies()) * (1000000000 / static_cast<std::int64_t>(plat_hz()));
}
constexpr std::int64_t REALTIME_OFFSET_NS = 1767225600LL * 1000000000;
std::int64_t real_ns() { return mono_ns() + REALTIME_OFFSET_NS; }

// fq_packet_beyond_horizon with the default horizon of 10 s (sch_fq.c).
bool beyond_horizon(const sk_buff *skb)
{
	return skb->tstamp && skb->tstamp > mono_ns() + 10LL * 1000000000;
}

// ---- A veth's peer ------------------------------------------------------------------
// What the peer of a veth makes of a frame it receives (veth_xmit,
// __dev_forward_skb2 with its skb_postpull_rcsum of the Ethernet header,
// then the peer's IPv4 and UDP/TCP input): a complete sum that disagrees
// with the bytes is a "hw csum failure" (netdev_rx_csum_fault) and the
// checksum is verified in software; a frame marked unnecessary is taken as
// it is, as is a partial one whose start lies in the frame; any other is
// verified in software (__skb_checksum_complete), and
// one whose UDP or TCP checksum is wrong is dropped there.
std::mutex veth_lock;
std::map<const net_device *, model::veth_peer_counts> veth_counts;

// Whether the UDP or TCP checksum of an unfragmented IPv4 packet at `ip`
// holds; true for anything else.
bool l4_sum_ok(const std::vector<std::uint8_t> &b, std::size_t ip)
{
	if (b.size() < ip + 20 || (b[ip] >> 4) != 4)
		return true;
	const std::size_t ihl = (b[ip] & 0xfu) * 4u;
	const std::size_t tot = static_cast<std::size_t>(b[ip + 2] << 8 | b[ip + 3]);
	const std::uint8_t proto = b[ip + 9];
	if ((b[ip + 6] & 0x3f) || b[ip + 7] || tot < ihl || ip + tot > b.size() || (proto != 17 && proto != 6))
		return true;
	const std::size_t l4 = ip + ihl, len = tot - ihl;
	if (proto == 17 && (len < 8 || (b[l4 + 6] == 0 && b[l4 + 7] == 0)))
		return true; // no UDP checksum
	std::uint32_t saddr, daddr;
	std::memcpy(&saddr, &b[ip + 12], 4);
	std::memcpy(&daddr, &b[ip + 16], 4);
	const std::uint32_t sum = kel::csum_partial(&b[l4], static_cast<int>(len), 0);
	return kel::csum_tcpudp_magic(saddr, daddr, static_cast<std::uint32_t>(len), proto, sum) == 0;
}

void veth_peer_receive(const net_device *dev, const sk_buff *skb)
{
	constexpr unsigned int ETH_HLEN = 14;
	std::vector<std::uint8_t> b(skb->len);
	plat_skb_copy_bits(skb, 0, b.data(), static_cast<int>(skb->len));
	if (b.size() < ETH_HLEN)
		return;
	// skb_csum_unnecessary: a partial checksum is a local sender's, trusted.
	const bool verify = skb->ip_summed != PLAT_CHECKSUM_UNNECESSARY &&
			    !(skb->ip_summed == PLAT_CHECKSUM_PARTIAL && skb->csum_start >= skb->data - skb->head);
	bool fault = false;
	if (skb->ip_summed == PLAT_CHECKSUM_COMPLETE) {
		const std::uint32_t csum = kel::csum_sub(skb->csum, kel::csum_partial(b.data(), ETH_HLEN, 0));
		const std::uint32_t real = kel::csum_partial(b.data() + ETH_HLEN, static_cast<int>(b.size() - ETH_HLEN), 0);
		fault = kel::csum_fold(csum) != kel::csum_fold(real);
	}
	std::size_t ip = ETH_HLEN;
	if (b[12] == 0x81 && b[13] == 0x00)
		ip += 4;
	const bool ok = !verify || l4_sum_ok(b, ip);
	if (fault)
		plat_printk(PLAT_LOG_ERR, "%s: hw csum failure\n", dev->name);
	std::lock_guard<std::mutex> g(veth_lock);
	model::veth_peer_counts &c = veth_counts[dev];
	c.csum_faults += fault;
	(ok ? c.accepted : c.csum_errors)++;
}

} // namespace

namespace {

constexpr std::uint32_t skb_magic = 0x736b6221;  // "skb!"
constexpr std::uint32_t skb_freed = 0x66726565;  // "free"
constexpr unsigned int SMP_CACHE_BYTES = 64;     // x86_64 and arm64
constexpr unsigned int NET_SKB_PAD = 64;         // max(32, L1_CACHE_BYTES)
constexpr unsigned int ETH_HLEN = 14;
constexpr unsigned int ETH_TLEN = 2;
constexpr unsigned int VLAN_HLEN = 4;

std::atomic<long> skbs{0};
std::atomic<bool> rx_tap_on{false}; // model::set_rx_tap
sk_buff *clone(sk_buff *skb);
std::atomic<std::uint64_t> drop_reasons[PLAT_DROP_REASON_COUNT]; // the drop tracepoint, by reason

// Freed sk_buffs stay allocated for a while, per thread, so that a second
// kfree_skb finds the freed marker rather than reused memory.
struct quarantine {
	static constexpr std::size_t slots = 256;
	sk_buff *held[slots] = {};
	std::size_t next = 0;

	void put(sk_buff *skb)
	{
		delete held[next];
		held[next] = skb;
		next = (next + 1) % slots;
	}
	~quarantine()
	{
		for (sk_buff *s : held)
			delete s;
	}
};
thread_local quarantine freed_skbs;

std::mutex ct_lock;
std::vector<std::unique_ptr<nf_conntrack>> conntracks;

// __ip_select_ident: one counter per (source, destination, protocol).
std::mutex ident_lock;
std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, std::uint16_t> idents;

unsigned int skb_data_align(unsigned int x) { return (x + SMP_CACHE_BYTES - 1) & ~(SMP_CACHE_BYTES - 1); }

// The head's tailroom, [tail, end), holds no frame data: a read there is a
// read of bytes still in page fragments (or past the frame) without a pull.
// Under AddressSanitizer it is poisoned and such a read stops the test;
// otherwise, while the frame has paged bytes, its first bytes (as far as a
// header reaches) are filled with a pattern, so that what was read shows as
// garbage rather than as the bytes a larger head would have held (linear
// frames, the benchmarks' among them, are spared the fill). Called whenever
// tail, end, head or the paged length change;
// a head shared with a clone is left alone, as the clone's data may lie
// beyond this frame's tail (a linear trim keeps the head shared).
constexpr unsigned char TAILROOM_FILL = 0xa5;
constexpr unsigned int TAILROOM_FILL_LEN = 64;

bool cloned(const sk_buff *skb);

void guard_tailroom(const sk_buff *skb)
{
	if (cloned(skb))
		return;
#ifdef MODEL_ASAN
	ASAN_UNPOISON_MEMORY_REGION(skb->head, skb->tail);
	ASAN_POISON_MEMORY_REGION(skb->head + skb->tail, skb->end - skb->tail);
#else
	if (skb->data_len)
		std::memset(skb->head + skb->tail, TAILROOM_FILL, std::min(TAILROOM_FILL_LEN, skb->end - skb->tail));
#endif
}

// Makes [tail, tail + len) addressable before the model writes it.
void open_tailroom(const sk_buff *skb, unsigned int len)
{
#ifdef MODEL_ASAN
	ASAN_UNPOISON_MEMORY_REGION(skb->head + skb->tail, len);
#else
	(void)skb;
	(void)len;
#endif
}

// delete[] of a head, addressable again first.
void free_head(unsigned char *head, unsigned int end)
{
#ifdef MODEL_ASAN
	ASAN_UNPOISON_MEMORY_REGION(head, end);
#else
	(void)end;
#endif
	delete[] head;
}

sk_buff *live(const sk_buff *skb, const char *what)
{
	if (!skb)
		die("%s(NULL)", what);
	if (skb->magic == skb_freed)
		die("%s(%p): the sk_buff was freed (double free or use after free)", what,
		    static_cast<const void *>(skb));
	if (skb->magic != skb_magic)
		die("%s(%p): not an sk_buff", what, static_cast<const void *>(skb));
	return const_cast<sk_buff *>(skb);
}

// ---- Pages, heads, shared info ------------------------------------------------

skb_page *page_new(unsigned int size)
{
	return new skb_page{{1}, new unsigned char[size ? size : 1]};
}

void page_ref(skb_page *p) { p->refcnt.fetch_add(1, std::memory_order_relaxed); }

void page_unref(skb_page *p)
{
	if (p->refcnt.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		delete[] p->bytes;
		delete p;
	}
}

unsigned int headlen(const sk_buff *skb) { return skb->len - skb->data_len; }
unsigned int headroom(const sk_buff *skb) { return static_cast<unsigned int>(skb->data - skb->head); }
unsigned int data_offset(const sk_buff *skb) { return headroom(skb); }

// skb_cloned (and skb_header_cloned, there being no nohdr split).
bool cloned(const sk_buff *skb)
{
	return skb->cloned && skb->shinfo->dataref.load(std::memory_order_acquire) != 1;
}

std::uint16_t position(long off, const char *what)
{
	if (off < 0 || off >= MODEL_SKB_HDR_UNSET)
		die("%s: position %ld outside the 16-bit header offsets", what, off);
	return static_cast<std::uint16_t>(off);
}

// __alloc_skb without the fault point: `size` bytes of linear room (rounded
// up by SKB_DATA_ALIGN), no headroom, empty.
sk_buff *skb_new(unsigned int size)
{
	auto *skb = new sk_buff{};
	skb->magic = skb_magic;
	skb->end = skb_data_align(size);
	skb->head = new unsigned char[skb->end ? skb->end : 1];
	skb->data = skb->head;
	guard_tailroom(skb);
	skb->mac_header = MODEL_SKB_HDR_UNSET;
	skb->transport_header = MODEL_SKB_HDR_UNSET;
	skb->shinfo = new skb_shared_info{};
	skb->shinfo->dataref.store(1, std::memory_order_relaxed);
	skbs.fetch_add(1, std::memory_order_relaxed);
	return skb;
}

void hold_route(rtable *rt)
{
	if (rt->refcnt.fetch_add(1, std::memory_order_relaxed) <= 0)
		die("dst_clone of a route that was already released");
}

void hold_conntrack(nf_conntrack *ct)
{
	if (ct->use.fetch_add(1, std::memory_order_relaxed) <= 0)
		die("nf_conntrack_get of an entry that was already released");
}

void put_conntrack(nf_conntrack *ct)
{
	if (ct->use.fetch_sub(1, std::memory_order_release) <= 0)
		die("nf_conntrack_put without a matching reference");
}

// skb_drop_list: kfree_skb_list, which 6.1 reports to the drop tracepoint
// frame by frame.
void drop_list(sk_buff **listp)
{
	for (sk_buff *s = *listp; s;) {
		sk_buff *next = s->next;
		s->next = nullptr;
		plat_kfree_skb(s);
		s = next;
	}
	*listp = nullptr;
}

// skb_release_data: the last user of a head frees it, its fragments and its
// frag_list.
void skb_release_data(sk_buff *skb)
{
	skb_shared_info *sh = skb->shinfo;
	if (skb->cloned && sh->dataref.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	for (unsigned int i = 0; i < sh->nr_frags; i++)
		page_unref(sh->frags[i].page);
	drop_list(&sh->frag_list);
	free_head(skb->head, skb->end);
	delete sh;
}

// skb_release_head_state: the route and the connection tracking.
void skb_release_head_state(sk_buff *skb)
{
	plat_skb_dst_drop(skb);
	plat_nf_reset_ct(skb);
}

// __kfree_skb.
void skb_free(sk_buff *skb, const char *what)
{
	live(skb, what);
	skb_release_head_state(skb);
	skb_release_data(skb);
	skb->magic = skb_freed;
	skbs.fetch_sub(1, std::memory_order_relaxed);
	freed_skbs.put(skb);
}

// skb_headers_offset_update. The kernel also moves unset (~0) transport
// positions, into garbage; unset ones stay unset here.
void headers_offset_update(sk_buff *skb, unsigned int off)
{
	if (skb->ip_summed == PLAT_CHECKSUM_PARTIAL)
		skb->csum_start = position(skb->csum_start + off, "csum_start");
	if (skb->transport_header != MODEL_SKB_HDR_UNSET)
		skb->transport_header = position(skb->transport_header + off, "transport header");
	skb->network_header = position(skb->network_header + off, "network header");
	if (skb->mac_header != MODEL_SKB_HDR_UNSET)
		skb->mac_header = position(skb->mac_header + off, "mac header");
}

// pskb_expand_head: a new private head with `nhead` bytes more in front and
// `ntail` more behind; a shared head is left to its other users (fragments
// gain a reference), a private one is freed. On failure nothing changes.
int expand_head(sk_buff *skb, unsigned int nhead, unsigned int ntail)
{
	if (fault("pskb_expand_head"))
		return -ENOMEM;
	unsigned int size = skb_data_align(skb->end + nhead + ntail);
	auto *data = new unsigned char[size ? size : 1];
	std::memcpy(data + nhead, skb->head, skb->tail);

	skb_shared_info *old = skb->shinfo;
	auto *sh = new skb_shared_info{};
	sh->nr_frags = old->nr_frags;
	sh->gso_size = old->gso_size;
	sh->gso_segs = old->gso_segs;
	sh->gso_type = old->gso_type;
	std::memcpy(sh->frags, old->frags, sizeof(sh->frags));
	sh->frag_list = old->frag_list;
	sh->dataref.store(1, std::memory_order_relaxed);
	if (cloned(skb)) {
		if (sh->frag_list)
			die("pskb_expand_head of a cloned frame with a frag_list (skb_clone_fraglist takes users "
			    "references): not modelled");
		for (unsigned int i = 0; i < sh->nr_frags; i++)
			page_ref(sh->frags[i].page);
		skb_release_data(skb);
	} else {
		free_head(skb->head, skb->end);
		delete old;
	}
	unsigned int off = headroom(skb) + nhead;
	skb->head = data;
	skb->data = data + off;
	skb->end = size;
	skb->tail += nhead;
	skb->shinfo = sh;
	guard_tailroom(skb);
	headers_offset_update(skb, nhead);
	skb->cloned = false;
	return 0;
}

int copy_bits(const sk_buff *skb, int offset, unsigned char *to, int len)
{
	if (len < 0 || offset > static_cast<int>(skb->len) - len)
		return -EFAULT;
	if (offset < -static_cast<int>(headroom(skb)))
		die("skb_copy_bits from %d: before the head", offset);
	int start = static_cast<int>(headlen(skb));
	int copy = start - offset;
	if (copy > 0) {
		copy = copy > len ? len : copy;
		std::memcpy(to, skb->data + offset, static_cast<std::size_t>(copy));
		len -= copy;
		offset += copy;
		to += copy;
	}
	const skb_shared_info *sh = skb->shinfo;
	for (unsigned int i = 0; len > 0 && i < sh->nr_frags; i++) {
		const skb_frag &f = sh->frags[i];
		int end = start + static_cast<int>(f.size);
		copy = end - offset;
		if (copy > 0) {
			copy = copy > len ? len : copy;
			std::memcpy(to, f.page->bytes + f.off + (offset - start), static_cast<std::size_t>(copy));
			len -= copy;
			offset += copy;
			to += copy;
		}
		start = end;
	}
	for (const sk_buff *frag = sh->frag_list; len > 0 && frag; frag = frag->next) {
		int end = start + static_cast<int>(frag->len);
		copy = end - offset;
		if (copy > 0) {
			copy = copy > len ? len : copy;
			if (copy_bits(frag, offset - start, to, copy))
				return -EFAULT;
			len -= copy;
			offset += copy;
			to += copy;
		}
		start = end;
	}
	return len ? -EFAULT : 0;
}

// skb_checksum over [offset, offset + len): one sum, however the bytes lie.
std::uint32_t skb_checksum(const sk_buff *skb, unsigned int offset, unsigned int len, std::uint32_t sum)
{
	std::vector<unsigned char> buf(len);
	if (copy_bits(skb, static_cast<int>(offset), buf.data(), static_cast<int>(len)))
		die("skb_checksum past the end of the frame");
	return kel::csum_partial(buf.data(), static_cast<int>(len), sum);
}

// csum_shift, csum_block_add, csum_block_sub (include/net/checksum.h).
std::uint32_t csum_shift(std::uint32_t sum, unsigned int offset)
{
	return offset & 1 ? (sum >> 8 | sum << 24) : sum;
}
std::uint32_t csum_block_add(std::uint32_t csum, std::uint32_t csum2, unsigned int offset)
{
	return kel::csum_add(csum, csum_shift(csum2, offset));
}
std::uint32_t csum_block_sub(std::uint32_t csum, std::uint32_t csum2, unsigned int offset)
{
	return csum_block_add(csum, ~csum2, offset);
}

unsigned char *pull_tail(sk_buff *skb, unsigned int delta);

// pskb_pull: `len` bytes off the front, pulled into the linear area first
// where they are not there.
unsigned char *pskb_pull(sk_buff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	if (len > headlen(skb) && !pull_tail(skb, len - headlen(skb)))
		return nullptr;
	skb->len -= len;
	return skb->data += len;
}

// __pskb_pull_tail: moves `delta` bytes of fragment data into the linear
// area, reallocating the head (with 128 bytes to spare) when the tailroom is
// short or the head is shared. NULL, and nothing changed, on failure.
unsigned char *pull_tail(sk_buff *skb, unsigned int delta)
{
	int eat = static_cast<int>(skb->tail + delta) - static_cast<int>(skb->end);
	if (eat > 0 || cloned(skb)) {
		if (expand_head(skb, 0, eat > 0 ? static_cast<unsigned int>(eat) + 128 : 0))
			return nullptr;
	}
	open_tailroom(skb, delta);
	if (copy_bits(skb, static_cast<int>(headlen(skb)), skb->head + skb->tail,
		      static_cast<int>(delta)))
		die("__pskb_pull_tail of %u bytes: only %u are paged", delta, skb->data_len);
	skb_shared_info *sh = skb->shinfo;
	if (sh->frag_list) {
		// What the pages do not hold comes off the frag_list: frames eaten
		// whole are consumed, one eaten in part is pulled.
		unsigned int eat = delta;
		bool in_pages = false;
		for (unsigned int i = 0; i < sh->nr_frags && !in_pages; i++) {
			if (sh->frags[i].size >= eat)
				in_pages = true;
			else
				eat -= sh->frags[i].size;
		}
		if (!in_pages && eat) {
			sk_buff *list = sh->frag_list, *insp = nullptr;
			do {
				if (list->len <= eat) {
					eat -= list->len;
					list = list->next;
					insp = list;
				} else {
					insp = list;
					if (!pskb_pull(list, eat))
						return nullptr;
					break;
				}
			} while (eat);
			while ((list = sh->frag_list) != insp) {
				sh->frag_list = list->next;
				list->next = nullptr;
				plat_consume_skb(list);
			}
		}
	}
	unsigned int left = delta, k = 0;
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		skb_frag f = sh->frags[i];
		if (f.size <= left) {
			page_unref(f.page);
			left -= f.size;
			continue;
		}
		f.off += left;
		f.size -= left;
		left = 0;
		sh->frags[k++] = f;
	}
	sh->nr_frags = k;
	skb->tail += delta;
	skb->data_len -= delta;
	guard_tailroom(skb);
	return skb->head + skb->tail;
}

int pskb_trim(sk_buff *skb, unsigned int len);

// ___pskb_trim, then skb_condense as for a frame without a socket: paged
// data that now fits the tailroom of a private head is pulled in.
int pskb_trim_paged(sk_buff *skb, unsigned int len)
{
	if (cloned(skb)) {
		if (int err = expand_head(skb, 0, 0))
			return err;
	}
	skb_shared_info *sh = skb->shinfo;
	unsigned int offset = headlen(skb), i = 0;
	bool in_pages = offset >= len;
	for (; !in_pages && i < sh->nr_frags; i++) {
		unsigned int end = offset + sh->frags[i].size;
		if (end < len) {
			offset = end;
			continue;
		}
		sh->frags[i++].size = len - offset;
		in_pages = true;
		break;
	}
	if (in_pages) {
		for (unsigned int j = i; j < sh->nr_frags; j++)
			page_unref(sh->frags[j].page);
		sh->nr_frags = i;
		drop_list(&sh->frag_list);
	} else {
		for (sk_buff *frag = sh->frag_list; frag; frag = frag->next) {
			unsigned int end = offset + frag->len;
			if (end < len) {
				offset = end;
				continue;
			}
			if (end > len) {
				if (int err = pskb_trim(frag, len - offset))
					return err;
			}
			drop_list(&frag->next);
			break;
		}
	}
	if (len > headlen(skb)) {
		skb->data_len -= skb->len - len;
		skb->len = len;
	} else {
		skb->len = len;
		skb->data_len = 0;
		skb->tail = data_offset(skb) + len;
		guard_tailroom(skb);
	}
	if (skb->data_len && skb->data_len <= skb->end - skb->tail && !cloned(skb))
		pull_tail(skb, skb->data_len);
	return 0;
}

// __pskb_trim.
int pskb_trim(sk_buff *skb, unsigned int len)
{
	if (skb->data_len)
		return pskb_trim_paged(skb, len);
	skb->len = len;
	skb->tail = data_offset(skb) + len;
	guard_tailroom(skb);
	return 0;
}

// skb_ensure_writable.
int ensure_writable(sk_buff *skb, unsigned int write_len)
{
	if (!plat_pskb_may_pull(skb, write_len))
		return -ENOMEM;
	// skb_clone_writable needs hdr_len, which only nohdr clones have.
	if (!cloned(skb))
		return 0;
	return expand_head(skb, 0, 0);
}

// Copies everything but the geometry and the shared info from `old`, with
// references of its own (__copy_skb_header).
void copy_header(sk_buff *n, const sk_buff *old)
{
	sk_buff keep = *n;
	*n = *old;
	n->head = keep.head;
	n->data = keep.data;
	n->tail = keep.tail;
	n->end = keep.end;
	n->len = keep.len;
	n->data_len = keep.data_len;
	n->shinfo = keep.shinfo;
	n->cloned = false;
	n->next = nullptr;
	if (n->dst)
		hold_route(n->dst);
	if (n->nfct)
		hold_conntrack(n->nfct);
}

void put_be16(unsigned char *p, std::uint16_t v)
{
	p[0] = static_cast<unsigned char>(v >> 8);
	p[1] = static_cast<unsigned char>(v);
}

std::uint16_t host16(std::uint16_t be)
{
	const auto *p = reinterpret_cast<const unsigned char *>(&be);
	return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// __vlan_insert_inner_tag with mac_len ETH_HLEN (__vlan_insert_tag).
int vlan_insert_tag(sk_buff *skb, std::uint16_t proto, std::uint16_t tci)
{
	if (!plat_pskb_may_pull(skb, ETH_HLEN))
		return -EINVAL;
	if (plat_skb_cow_head(skb, VLAN_HLEN) < 0)
		return -ENOMEM;
	if (skb->mac_header == MODEL_SKB_HDR_UNSET)
		die("__vlan_insert_tag on a frame without a MAC header");
	plat_skb_push(skb, VLAN_HLEN);
	std::memmove(skb->data, skb->data + VLAN_HLEN, ETH_HLEN - ETH_TLEN);
	skb->mac_header = static_cast<std::uint16_t>(skb->mac_header - VLAN_HLEN);
	std::memcpy(skb->data + 12, &proto, 2);
	put_be16(skb->data + 14, tci);
	return 0;
}


// ---- Software segmentation ------------------------------------------------------

constexpr unsigned int SKB_GSO_TCP_FIXEDID = 1u << 3;
constexpr unsigned int SKB_GSO_UDP = 1u << 16;
constexpr unsigned int UDP_HLEN = 8;
constexpr std::uint8_t TCP_FIN_PSH = 0x01 | 0x08;
constexpr std::uint8_t TCP_CWR = 0x80;

std::uint16_t rd16(const unsigned char *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t rd32(const unsigned char *p)
{
	return static_cast<std::uint32_t>(rd16(p)) << 16 | rd16(p + 2);
}

void put_be32(unsigned char *p, std::uint32_t v)
{
	put_be16(p, static_cast<std::uint16_t>(v >> 16));
	put_be16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t mem16(const unsigned char *p)
{
	std::uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}

void kfree_skb_list(sk_buff *segs)
{
	while (segs) {
		sk_buff *next = segs->next;
		segs->next = nullptr;
		plat_kfree_skb(segs);
		segs = next;
	}
}

// The part of skb_segment that a device without scatter-gather or checksum
// offload gets: linear segments of `mss` payload bytes, each with a copy of
// the `doffset` header bytes and of the frame's metadata, checksum state
// NONE. NULL when an allocation fails (the kernel's -ENOMEM).
sk_buff *skb_segment(sk_buff *skb, unsigned int doffset, unsigned int mss)
{
	const unsigned int room = headroom(skb);
	sk_buff *segs = nullptr, **tail = &segs;
	for (unsigned int off = doffset; off < skb->len; off += mss) {
		const unsigned int len = skb->len - off < mss ? skb->len - off : mss;
		if (fault("alloc_skb")) {
			kfree_skb_list(segs);
			return nullptr;
		}
		sk_buff *n = skb_new(len + doffset + room);
		plat_skb_reserve(n, room);
		unsigned char *to = plat_skb_put(n, doffset + len);
		if (copy_bits(skb, 0, to, static_cast<int>(doffset)) ||
		    copy_bits(skb, static_cast<int>(off), to + doffset, static_cast<int>(len)))
			die("skb_segment: frame shorter than its length");
		copy_header(n, skb);
		n->ip_summed = PLAT_CHECKSUM_NONE;
		*tail = n;
		tail = &n->next;
	}
	return segs;
}

// tcp4_gso_segment and tcp_gso_segment after skb_segment: sequence numbers
// advance by `mss`, FIN and PSH stay on the last segment, CWR on the first;
// each segment's checksum is the pseudo-header seed the frame carries,
// adjusted to the segment's length, completed over the segment.
sk_buff *tcp4_gso_segment(sk_buff *skb, unsigned int nhoff, unsigned int thoff)
{
	if (!(skb->shinfo->gso_type & PLAT_SKB_GSO_TCPV4))
		return nullptr;
	if (!plat_pskb_may_pull(skb, thoff + 20))
		return nullptr;
	const unsigned int l4len = skb->len - thoff;
	if (skb->ip_summed != PLAT_CHECKSUM_PARTIAL) {
		// __tcp_v4_send_check: the seed the stack would have left.
		const unsigned char *iph = skb->data + nhoff;
		std::uint32_t saddr, daddr;
		std::memcpy(&saddr, iph + 12, 4);
		std::memcpy(&daddr, iph + 16, 4);
		const std::uint16_t seed =
			static_cast<std::uint16_t>(~kel::csum_tcpudp_magic(saddr, daddr, l4len, 6, 0));
		std::memcpy(skb->data + thoff + 16, &seed, 2);
		skb->ip_summed = PLAT_CHECKSUM_PARTIAL;
		skb->csum_start = position(headroom(skb) + thoff, "csum_start");
		skb->csum_offset = 16;
	}
	const unsigned int thlen = (skb->data[thoff + 12] >> 4) * 4u;
	if (thlen < 20 || skb->csum_start != headroom(skb) + thoff)
		return nullptr;
	if (!plat_pskb_may_pull(skb, thoff + thlen))
		return nullptr;
	const unsigned int mss = skb->shinfo->gso_size;
	if (l4len - thlen <= mss)
		return nullptr;
	sk_buff *segs = skb_segment(skb, thoff + thlen, mss);
	if (!segs)
		return nullptr;
	const std::uint32_t seq = rd32(skb->data + thoff + 4);
	const std::uint16_t seed = mem16(skb->data + thoff + 16);
	unsigned int k = 0;
	for (sk_buff *s = segs; s; s = s->next, k++) {
		unsigned char *th = s->data + thoff;
		const unsigned int seglen = s->len - thoff;
		if (s->next)
			th[13] &= static_cast<std::uint8_t>(~TCP_FIN_PSH);
		if (k) {
			put_be32(th + 4, seq + k * mss);
			th[13] &= static_cast<std::uint8_t>(~TCP_CWR);
		}
		const std::uint32_t delta = kel::cpu_to_be32(~l4len + seglen);
		const std::uint16_t newcheck = static_cast<std::uint16_t>(~kel::csum_fold(kel::csum_add(seed, delta)));
		std::memcpy(th + 16, &newcheck, 2);
		const std::uint16_t check = kel::csum_fold(kel::csum_partial(th, static_cast<int>(seglen), 0));
		std::memcpy(th + 16, &check, 2);
	}
	return segs;
}

// One's-complement 16-bit arithmetic on memory-order values (csum16_add,
// csum16_sub of include/net/checksum.h).
std::uint16_t csum16_add(std::uint16_t csum, std::uint16_t addend)
{
	std::uint16_t res = static_cast<std::uint16_t>(csum + addend);
	return static_cast<std::uint16_t>(res + (res < addend));
}

std::uint16_t csum16_sub(std::uint16_t csum, std::uint16_t addend)
{
	return csum16_add(csum, static_cast<std::uint16_t>(~addend));
}

// udp4_ufo_fragment and __udp_gso_segment (SKB_GSO_UDP_L4) after
// skb_segment: each segment carries its own UDP length; its checksum is the
// pseudo-header seed the frame carries, adjusted from the frame's length to
// the segment's, completed over the segment (gso_make_checksum), and
// CSUM_MANGLED_0 where that comes to 0. The seed is where the stack or GRO
// left it: a frame without a partial checksum starting at the UDP header is
// refused (-EINVAL).
sk_buff *udp4_gso_segment(sk_buff *skb, unsigned int thoff)
{
	if (skb->shinfo->gso_type & SKB_GSO_UDP)
		die("__skb_gso_segment of UDP fragmentation offload (SKB_GSO_UDP): not modelled");
	if (!(skb->shinfo->gso_type & PLAT_SKB_GSO_UDP_L4))
		return nullptr;
	if (!plat_pskb_may_pull(skb, thoff + UDP_HLEN))
		return nullptr;
	const unsigned int mss = skb->shinfo->gso_size;
	if (skb->len - thoff <= UDP_HLEN + mss)
		return nullptr;
	if (skb->ip_summed != PLAT_CHECKSUM_PARTIAL || skb->csum_start != headroom(skb) + thoff)
		return nullptr;
	sk_buff *segs = skb_segment(skb, thoff + UDP_HLEN, mss);
	if (!segs)
		return nullptr;
	const std::uint16_t seed = mem16(skb->data + thoff + 6);
	const std::uint16_t oldlen = mem16(skb->data + thoff + 4);
	for (sk_buff *s = segs; s; s = s->next) {
		unsigned char *uh = s->data + thoff;
		const unsigned int seglen = s->len - thoff;
		put_be16(uh + 4, static_cast<std::uint16_t>(seglen));
		const std::uint16_t check = csum16_add(csum16_sub(seed, oldlen), mem16(uh + 4));
		std::memcpy(uh + 6, &check, 2);
		std::uint16_t sum = kel::csum_fold(kel::csum_partial(uh, static_cast<int>(seglen), 0));
		if (!sum)
			sum = 0xffff; // CSUM_MANGLED_0
		std::memcpy(uh + 6, &sum, 2);
	}
	return segs;
}

// __skb_gso_segment(skb, 0, false) through skb_mac_gso_segment and
// inet_gso_segment, for TCP and UDP over IPv4: the segmentation the logic
// asks for. Other kinds are not modelled and stop the test rather than pass
// wrongly.
sk_buff *gso_segment(sk_buff *skb)
{
	if (skb->ip_summed == PLAT_CHECKSUM_NONE)
		die("__skb_gso_segment of a GSO frame without checksum state (skb_warn_bad_offload)");
	plat_skb_reset_mac_header(skb);
	const long nhoff = static_cast<long>(skb->network_header) - skb->mac_header;
	if (nhoff < static_cast<long>(ETH_HLEN))
		die("__skb_gso_segment: network header %ld bytes after the MAC header", nhoff);
	if (host16(skb->protocol) != 0x0800)
		die("__skb_gso_segment of protocol 0x%04x: only IPv4 is modelled", host16(skb->protocol));
	const auto mac_len = static_cast<unsigned int>(nhoff);
	if (!plat_pskb_may_pull(skb, mac_len + 20))
		return nullptr;
	const unsigned int ihl = (skb->data[mac_len] & 0xf) * 4u;
	if (ihl < 20 || !plat_pskb_may_pull(skb, mac_len + ihl))
		return nullptr;
	const unsigned char *iph = skb->data + mac_len;
	const std::uint16_t id = rd16(iph + 4);
	const bool fixedid = skb->shinfo->gso_type & SKB_GSO_TCP_FIXEDID;
	if (fixedid && !(iph[6] & 0x40))
		return nullptr;
	if (iph[9] != 6 && iph[9] != 17)
		return nullptr; // no offload for the protocol: -EPROTONOSUPPORT
	sk_buff *segs = iph[9] == 6 ? tcp4_gso_segment(skb, mac_len, mac_len + ihl)
				    : udp4_gso_segment(skb, mac_len + ihl);
	std::uint16_t k = 0;
	for (sk_buff *s = segs; s; s = s->next, k++) {
		unsigned char *h = s->data + mac_len;
		if (!fixedid)
			put_be16(h + 4, static_cast<std::uint16_t>(id + k));
		put_be16(h + 2, static_cast<std::uint16_t>(s->len - mac_len));
		plat_ip_send_check(h);
		s->mac_header = position(headroom(s), "mac header");
		s->network_header = position(headroom(s) + mac_len, "network header");
		s->transport_header = position(headroom(s) + mac_len + ihl, "transport header");
	}
	return segs;
}

// A snapshot of `skb` into one of a device's captures, unless the device
// only counts (model::set_capture).
void capture(model_capture &c, std::vector<model::frame> model_capture::*list,
	     std::atomic<std::size_t> model_capture::*total, const sk_buff *skb)
{
	if (!c.keep.load(std::memory_order_relaxed)) {
		(c.*total).fetch_add(1, std::memory_order_relaxed);
		return;
	}
	model::frame f = model::skb_snapshot(skb);
	std::lock_guard<std::mutex> g(c.lock);
	(c.*total).fetch_add(1, std::memory_order_relaxed);
	(c.*list).push_back(std::move(f));
}

// ---- Receiving -----------------------------------------------------------------

constexpr std::uint16_t ETH_P_802_3_MIN = 0x0600;
constexpr std::uint16_t ETH_P_802_3 = 0x0001;
constexpr std::uint16_t ETH_P_802_2 = 0x0004;
constexpr std::uint16_t ETH_P_8021Q = 0x8100;
constexpr std::uint16_t ETH_P_8021AD = 0x88a8;
constexpr std::uint8_t PACKET_BROADCAST = 1, PACKET_MULTICAST = 2, PACKET_OTHERHOST = 3;

// eth_proto_is_802_3: a type field rather than an 802.3 length.
bool eth_proto_is_802_3(std::uint16_t be) { return host16(be) >= ETH_P_802_3_MIN; }

// The protocol of an 802.3 frame without a type field: `llc` is the frame's
// first two bytes after the header (Novell's raw 802.3 sends 0xffff there).
std::uint16_t eth_802_3_proto(const unsigned char *llc)
{
	// host16 swaps on a little-endian host and is its own inverse.
	return host16(llc[0] == 0xff && llc[1] == 0xff ? ETH_P_802_3 : ETH_P_802_2);
}

// eth_skb_pkt_type.
std::uint8_t eth_pkt_type(const unsigned char *dest, const net_device *dev)
{
	static const unsigned char broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	if (!std::memcmp(dest, dev->dev_addr, 6))
		return PLAT_PACKET_HOST;
	if (!(dest[0] & 1))
		return PACKET_OTHERHOST;
	return std::memcmp(dest, broadcast, 6) ? PACKET_MULTICAST : PACKET_BROADCAST;
}

// eth_type_trans: the frame's device, its MAC header at the Ethernet header,
// data after it, packet type and protocol from the header. Drivers hand up
// at least the header in the linear area.
void eth_type_trans(sk_buff *skb, net_device *dev)
{
	if (headlen(skb) < ETH_HLEN)
		die("eth_type_trans of a frame with %u linear bytes: a driver pulls the Ethernet header in first",
		    headlen(skb));
	skb->dev = dev;
	plat_skb_reset_mac_header(skb);
	const unsigned char *eth = skb->data;
	skb->data += ETH_HLEN;
	skb->len -= ETH_HLEN;
	skb->pkt_type = eth_pkt_type(eth, dev);
	const std::uint16_t proto = mem16(eth + 12);
	if (eth_proto_is_802_3(proto)) {
		skb->protocol = proto;
		return;
	}
	unsigned char llc[2] = {0, 0};
	copy_bits(skb, 0, llc, skb->len < 2 ? static_cast<int>(skb->len) : 2);
	skb->protocol = eth_802_3_proto(llc);
}

// skb_pull_rcsum: pulls `len` linear bytes, keeping a receive checksum
// (skb_postpull_rcsum).
void pull_rcsum(sk_buff *skb, unsigned int len)
{
	const unsigned char *start = skb->data;
	if (!plat_skb_pull(skb, len))
		die("skb_pull_rcsum of %u bytes from a %u-byte frame", len, skb->len);
	if (skb->ip_summed == PLAT_CHECKSUM_COMPLETE)
		skb->csum = ~kel::csum_partial(start, static_cast<int>(len), ~skb->csum);
	else if (skb->ip_summed == PLAT_CHECKSUM_PARTIAL &&
		 static_cast<long>(skb->csum_start) - static_cast<long>(headroom(skb)) < 0)
		skb->ip_summed = PLAT_CHECKSUM_NONE;
}

// skb_reorder_vlan_header: the MAC addresses move forward over the tag that
// was pulled, so that the header before data is a plain Ethernet header.
sk_buff *reorder_vlan_header(sk_buff *skb)
{
	if (plat_skb_cow_head(skb, headroom(skb)) < 0) {
		plat_kfree_skb(skb);
		return nullptr;
	}
	unsigned char *mac = skb->head + skb->mac_header;
	const long mac_len = skb->data - mac;
	if (mac_len > static_cast<long>(VLAN_HLEN + ETH_TLEN))
		std::memmove(mac + VLAN_HLEN, mac, static_cast<std::size_t>(mac_len) - VLAN_HLEN - ETH_TLEN);
	skb->mac_header = static_cast<std::uint16_t>(skb->mac_header + VLAN_HLEN);
	return skb;
}

// skb_vlan_untag: an 802.1Q or 802.1ad tag at data goes out of band, the
// protocol becomes the type after it. Frees the frame and returns NULL when
// the tag cannot be read or the head cannot be made private. (There is no
// users count, so skb_share_check has nothing to do.)
sk_buff *vlan_untag(sk_buff *skb)
{
	if (plat_skb_vlan_tag_present(skb))
		return skb;
	if (!plat_pskb_may_pull(skb, VLAN_HLEN + 2)) {
		plat_kfree_skb(skb);
		return nullptr;
	}
	const unsigned char *vhdr = skb->data;
	plat_vlan_hwaccel_put_tag(skb, skb->protocol, rd16(vhdr));
	pull_rcsum(skb, VLAN_HLEN);
	// vlan_set_encap_proto
	const std::uint16_t proto = mem16(vhdr + 2);
	skb->protocol = eth_proto_is_802_3(proto) ? proto : eth_802_3_proto(vhdr + VLAN_HLEN);
	skb = reorder_vlan_header(skb);
	if (!skb)
		return nullptr;
	plat_skb_reset_network_header(skb);
	if (skb->transport_header == MODEL_SKB_HDR_UNSET)
		plat_skb_reset_transport_header(skb);
	return skb;
}
} // namespace

namespace model::detail {

void skb_leaks(std::string &out)
{
	// Frames the kernel itself holds (reassembly and neighbour queues) are
	// not the logic's to free.
	if (long n = skbs.load() - defrag_held_skbs() - route_held_skbs())
		out += std::to_string(n) + " sk_buff(s) not freed\n";
	std::lock_guard<std::mutex> g(ct_lock);
	long held = 0;
	for (const auto &ct : conntracks)
		held += ct->use.load() > 0;
	if (held)
		out += std::to_string(held) + " conntrack entr(y/ies) still referenced\n";
}

void skb_reset()
{
	for (auto &d : drop_reasons)
		d.store(0, std::memory_order_relaxed);
	{
		std::lock_guard<std::mutex> g(ct_lock);
		conntracks.clear();
	}
	{
		std::lock_guard<std::mutex> g(horizon_lock);
		horizon_drops.clear();
	}
	{
		std::lock_guard<std::mutex> g(veth_lock);
		veth_counts.clear();
	}
	rx_timestamps.store(false);
	model::set_frame_split({});
	rx_tap_on.store(false);
	std::lock_guard<std::mutex> g(ident_lock);
	idents.clear();
}

std::size_t skb_truesize(const sk_buff *skb)
{
	// SKB_TRUESIZE: the head plus the aligned sk_buff and skb_shared_info
	// (232 and 320 bytes on 64-bit), plus the page fragments; a frag_list's
	// frames count their own (inet_frag_reasm_finish adds them).
	std::size_t size = skb->end + 256 + 320 + skb->data_len;
	for (const sk_buff *frag = skb->shinfo->frag_list; frag; frag = frag->next)
		size += skb_truesize(frag) - frag->len;
	return size;
}

void skb_morph_consume(sk_buff *dst, sk_buff *src)
{
	live(dst, "skb_morph");
	live(src, "skb_morph");
	skb_release_head_state(dst);
	skb_release_data(dst);
	const std::uint32_t magic = dst->magic;
	*dst = *src; // head, data, references: all of them move
	dst->magic = magic;
	dst->next = nullptr;
	src->dst = nullptr;
	src->nfct = nullptr;
	src->magic = skb_freed;
	skbs.fetch_sub(1, std::memory_order_relaxed);
	freed_skbs.put(src);
}

void skb_append_pages(sk_buff *skb, std::span<const std::uint8_t> bytes)
{
	live(skb, "skb_append_pages");
	constexpr unsigned int page = 4096;
	const auto pages = static_cast<unsigned int>((bytes.size() + page - 1) / page);
	skb_shared_info *sh = skb->shinfo;
	if (sh->frag_list)
		die("skb_append_pages to a frame with a frag_list");
	if (sh->nr_frags + pages > MODEL_MAX_SKB_FRAGS && skb->data_len && !pull_tail(skb, skb->data_len))
		die("skb_append_pages: no room to pull the head's own fragments in");
	if (sh->nr_frags + pages > MODEL_MAX_SKB_FRAGS)
		die("skb_append_pages: %zu bytes need more than %u page fragments", bytes.size(),
		    MODEL_MAX_SKB_FRAGS);
	for (std::size_t off = 0; off < bytes.size(); off += page) {
		const auto size = static_cast<unsigned int>(std::min<std::size_t>(page, bytes.size() - off));
		skb_page *p = page_new(size);
		std::memcpy(p->bytes, bytes.data() + off, size);
		sh->frags[sh->nr_frags++] = {p, 0, size};
		skb->len += size;
		skb->data_len += size;
	}
	guard_tailroom(skb);
}

rx_tap tap_take(sk_buff *skb)
{
	rx_tap t;
	if (!rx_tap_on.load(std::memory_order_relaxed))
		return t;
	t.clone = clone(live(skb, "packet_rcv"));
	t.bytes.resize(skb->len);
	copy_bits(skb, 0, t.bytes.data(), static_cast<int>(skb->len));
	return t;
}

void tap_check(rx_tap &t)
{
	if (!t.clone)
		return;
	std::vector<std::uint8_t> now(t.clone->len);
	copy_bits(t.clone, 0, now.data(), static_cast<int>(now.size()));
	if (now != t.bytes) {
		std::size_t at = 0;
		while (at < now.size() && now[at] == t.bytes[at])
			at++;
		die("a hook wrote into data shared with a packet tap's clone (byte %zu of %zu changed): "
		    "skb_cow_head, skb_ensure_writable or a copy must come first", at, now.size());
	}
	plat_consume_skb(t.clone);
	t.clone = nullptr;
}

void stack_accept(net_device *dev, sk_buff *skb)
{
	capture(dev->capture, &model_capture::stack, &model_capture::stack_total, skb);
	plat_consume_skb(skb);
}

} // namespace model::detail

// ---- Ownership ---------------------------------------------------------------

// kfree_skb is kfree_skb_reason with SKB_DROP_REASON_NOT_SPECIFIED; both
// fire the drop tracepoint, which the model counts by reason.
void plat_kfree_skb(struct sk_buff *skb)
{
	plat_kfree_skb_reason(skb, PLAT_DROP_NOT_SPECIFIED);
}

void plat_kfree_skb_reason(struct sk_buff *skb, enum plat_drop_reason reason)
{
	if (!skb)
		return;
	if (static_cast<unsigned int>(reason) >= PLAT_DROP_REASON_COUNT)
		die("kfree_skb_reason: reason %d out of range", int(reason));
	drop_reasons[reason].fetch_add(1, std::memory_order_relaxed);
	skb_free(skb, "kfree_skb");
}

void plat_consume_skb(struct sk_buff *skb)
{
	if (skb)
		skb_free(skb, "consume_skb");
}

struct sk_buff *plat_alloc_skb(unsigned int size)
{
	if (fault("alloc_skb"))
		return nullptr;
	return skb_new(size);
}

unsigned int plat_ll_reserved_space(const struct net_device *dev)
{
	constexpr unsigned int HH_DATA_MOD = 16;
	return ((dev->hard_header_len + dev->needed_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
}

namespace {

// skb_clone without its fault point: a new sk_buff on the same head and
// shared info, dataref counting both.
sk_buff *clone(sk_buff *skb)
{
	auto *n = new sk_buff(*skb);
	n->cloned = true;
	n->next = nullptr;
	if (n->dst)
		hold_route(n->dst);
	if (n->nfct)
		hold_conntrack(n->nfct);
	skb->shinfo->dataref.fetch_add(1, std::memory_order_relaxed);
	skb->cloned = true;
	skbs.fetch_add(1, std::memory_order_relaxed);
	return n;
}

} // namespace

// skb_clone (through clone above), with its fault point.
struct sk_buff *plat_skb_clone(struct sk_buff *skb)
{
	live(skb, "skb_clone");
	if (fault("skb_clone"))
		return nullptr;
	return clone(skb);
}


// skb_copy: headroom and every data byte into one new linear head.
struct sk_buff *plat_skb_copy(const struct sk_buff *skb)
{
	live(skb, "skb_copy");
	if (fault("skb_copy"))
		return nullptr;
	unsigned int room = headroom(skb);
	sk_buff *n = skb_new(skb->end + skb->data_len);
	plat_skb_reserve(n, room);
	plat_skb_put(n, skb->len);
	if (copy_bits(skb, -static_cast<int>(room), n->head, static_cast<int>(room + skb->len)))
		die("skb_copy: frame shorter than its length");
	copy_header(n, skb);
	n->shinfo->gso_size = skb->shinfo->gso_size;
	n->shinfo->gso_segs = skb->shinfo->gso_segs;
	n->shinfo->gso_type = skb->shinfo->gso_type;
	return n;
}

// ---- Geometry ----------------------------------------------------------------

unsigned char *plat_skb_data(const struct sk_buff *skb) { return live(skb, "skb->data")->data; }
unsigned int plat_skb_len(const struct sk_buff *skb) { return live(skb, "skb->len")->len; }
unsigned int plat_skb_headlen(const struct sk_buff *skb) { return headlen(live(skb, "skb_headlen")); }
unsigned int plat_skb_headroom(const struct sk_buff *skb) { return headroom(live(skb, "skb_headroom")); }

void plat_skb_reserve(struct sk_buff *skb, unsigned int len)
{
	live(skb, "skb_reserve");
	if (skb->len)
		die("skb_reserve on a frame that holds data");
	if (skb->tail + len > skb->end)
		die("skb_reserve of %u bytes: only %u in the head", len, skb->end - skb->tail);
	skb->data += len;
	skb->tail += len;
	guard_tailroom(skb);
}

unsigned char *plat_skb_put(struct sk_buff *skb, unsigned int len)
{
	live(skb, "skb_put");
	if (skb->data_len)
		die("skb_put on a non-linear frame (SKB_LINEAR_ASSERT)");
	if (skb->tail + len > skb->end)
		die("skb_over_panic: skb_put of %u bytes, tailroom %u", len, skb->end - skb->tail);
	unsigned char *old = skb->head + skb->tail;
	skb->tail += len;
	skb->len += len;
	guard_tailroom(skb);
	return old;
}

unsigned char *plat_skb_push(struct sk_buff *skb, unsigned int len)
{
	live(skb, "skb_push");
	if (len > headroom(skb))
		die("skb_under_panic: skb_push of %u bytes, headroom %u", len, headroom(skb));
	skb->data -= len;
	skb->len += len;
	return skb->data;
}

unsigned char *plat_skb_pull(struct sk_buff *skb, unsigned int len)
{
	live(skb, "skb_pull");
	if (len > skb->len)
		return nullptr;
	if (len > headlen(skb))
		die("skb_pull of %u bytes beyond the linear area (%u bytes)", len, headlen(skb));
	skb->len -= len;
	skb->data += len;
	return skb->data;
}

bool plat_pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	live(skb, "pskb_may_pull");
	if (len <= headlen(skb))
		return true;
	if (len > skb->len)
		return false;
	return pull_tail(skb, len - headlen(skb)) != nullptr;
}

// pskb_trim_rcsum and pskb_trim_rcsum_slow.
int plat_pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	live(skb, "pskb_trim_rcsum");
	if (len >= skb->len)
		return 0;
	if (skb->ip_summed == PLAT_CHECKSUM_COMPLETE) {
		unsigned int delta = skb->len - len;
		skb->csum = csum_block_sub(skb->csum, skb_checksum(skb, len, delta, 0), len);
	} else if (skb->ip_summed == PLAT_CHECKSUM_PARTIAL) {
		unsigned int hdlen = len > headlen(skb) ? headlen(skb) : len;
		long offset = static_cast<long>(skb->csum_start) - headroom(skb) + skb->csum_offset;
		if (offset + 2 > static_cast<long>(hdlen))
			return -EINVAL;
	}
	return pskb_trim(skb, len);
}

// skb_linearize (__pskb_pull_tail of all paged data).
int plat_skb_linearize(struct sk_buff *skb)
{
	live(skb, "skb_linearize");
	if (!skb->data_len)
		return 0;
	return pull_tail(skb, skb->data_len) ? 0 : -ENOMEM;
}

// skb_cow_head (__skb_cow with skb_header_cloned).
int plat_skb_cow_head(struct sk_buff *skb, unsigned int room)
{
	live(skb, "skb_cow_head");
	unsigned int delta = room > headroom(skb) ? room - headroom(skb) : 0;
	if (delta || cloned(skb))
		return expand_head(skb, (delta + NET_SKB_PAD - 1) & ~(NET_SKB_PAD - 1), 0);
	return 0;
}

int plat_pskb_expand_head(struct sk_buff *skb, unsigned int nhead, unsigned int ntail)
{
	return expand_head(live(skb, "pskb_expand_head"), nhead, ntail);
}

int plat_skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	return copy_bits(live(skb, "skb_copy_bits"), offset, static_cast<unsigned char *>(to), len);
}

// skb_header_pointer and __skb_header_pointer.
const void *plat_skb_header_pointer(const struct sk_buff *skb, int offset, int len, void *buffer)
{
	live(skb, "skb_header_pointer");
	if (static_cast<int>(headlen(skb)) - offset >= len)
		return skb->data + offset;
	if (copy_bits(skb, offset, static_cast<unsigned char *>(buffer), len) < 0)
		return nullptr;
	return buffer;
}

// ---- Header positions --------------------------------------------------------

unsigned char *plat_skb_mac_header(const struct sk_buff *skb)
{
	live(skb, "skb_mac_header");
	if (skb->mac_header == MODEL_SKB_HDR_UNSET)
		die("skb_mac_header: no MAC header was set");
	return skb->head + skb->mac_header;
}

void plat_skb_reset_mac_header(struct sk_buff *skb)
{
	live(skb, "skb_reset_mac_header");
	skb->mac_header = position(headroom(skb), "skb_reset_mac_header");
}

unsigned char *plat_skb_network_header(const struct sk_buff *skb)
{
	return live(skb, "skb_network_header")->head + skb->network_header;
}

void plat_skb_reset_network_header(struct sk_buff *skb)
{
	live(skb, "skb_reset_network_header");
	skb->network_header = position(headroom(skb), "skb_reset_network_header");
}

void plat_skb_set_network_header(struct sk_buff *skb, int offset)
{
	live(skb, "skb_set_network_header");
	skb->network_header = position(static_cast<long>(headroom(skb)) + offset,
				       "skb_set_network_header");
}

unsigned char *plat_skb_transport_header(const struct sk_buff *skb)
{
	live(skb, "skb_transport_header");
	if (skb->transport_header == MODEL_SKB_HDR_UNSET)
		die("skb_transport_header: no transport header was set");
	return skb->head + skb->transport_header;
}

void plat_skb_reset_transport_header(struct sk_buff *skb)
{
	live(skb, "skb_reset_transport_header");
	skb->transport_header = position(headroom(skb), "skb_reset_transport_header");
}

// ---- Metadata ----------------------------------------------------------------

struct net_device *plat_skb_dev(const struct sk_buff *skb) { return live(skb, "skb->dev")->dev; }
void plat_skb_set_dev(struct sk_buff *skb, struct net_device *dev) { live(skb, "skb->dev")->dev = dev; }
unsigned short plat_skb_protocol(const struct sk_buff *skb) { return live(skb, "skb->protocol")->protocol; }

void plat_skb_set_protocol(struct sk_buff *skb, unsigned short proto)
{
	live(skb, "skb->protocol")->protocol = proto;
}

void *plat_skb_cb(struct sk_buff *skb) { return live(skb, "skb->cb")->cb; }

// skb_clear_tstamp; the model has no delivery times (mono_delivery_time).
void plat_skb_clear_tstamp(struct sk_buff *skb)
{
	live(skb, "skb->tstamp")->tstamp = 0;
}

// skb_checksum_start_offset.
int plat_skb_csum_start_offset(const struct sk_buff *skb)
{
	return static_cast<int>(live(skb, "skb_checksum_start_offset")->csum_start) -
	       static_cast<int>(skb->data - skb->head);
}

// skb_forward_csum.
void plat_skb_forward_csum(struct sk_buff *skb)
{
	if (live(skb, "skb_forward_csum")->ip_summed == PLAT_CHECKSUM_COMPLETE)
		skb->ip_summed = PLAT_CHECKSUM_NONE;
}

void plat_skb_forward_scrub(struct sk_buff *skb)
{
	live(skb, "skb_forward_scrub")->tstamp = 0;
	if (skb->ip_summed == PLAT_CHECKSUM_COMPLETE)
		skb->ip_summed = PLAT_CHECKSUM_NONE;
}

void plat_skb_decap_scrub(struct sk_buff *skb)
{
	live(skb, "skb_decap_scrub")->tstamp = 0;
	skb->priority = 0;
	if (skb->ip_summed != PLAT_CHECKSUM_PARTIAL || plat_skb_csum_start_offset(skb) < 0)
		skb->ip_summed = PLAT_CHECKSUM_NONE;
}

void plat_skb_set_priority(struct sk_buff *skb, unsigned int priority)
{
	live(skb, "skb->priority")->priority = priority;
}

void plat_skb_set_pkt_type(struct sk_buff *skb, unsigned char type) { live(skb, "skb->pkt_type")->pkt_type = type; }
void plat_skb_set_iif(struct sk_buff *skb, int ifindex) { live(skb, "skb->skb_iif")->skb_iif = ifindex; }

void plat_skb_set_ignore_df(struct sk_buff *skb, bool ignore_df)
{
	live(skb, "skb->ignore_df")->ignore_df = ignore_df;
}

// skb_set_hash.
void plat_skb_set_hash(struct sk_buff *skb, unsigned int hash, enum plat_pkt_hash_type type)
{
	live(skb, "skb_set_hash");
	skb->l4_hash = type == PLAT_PKT_HASH_TYPE_L4;
	skb->sw_hash = false;
	skb->hash = hash;
}

void plat_skb_clear_hash(struct sk_buff *skb)
{
	live(skb, "skb_clear_hash");
	skb->hash = 0;
	skb->sw_hash = false;
	skb->l4_hash = false;
}

void plat_nf_reset_ct(struct sk_buff *skb)
{
	live(skb, "nf_reset_ct");
	if (nf_conntrack *ct = skb->nfct) {
		skb->nfct = nullptr;
		put_conntrack(ct);
	}
}

void plat_skb_dst_drop(struct sk_buff *skb)
{
	live(skb, "skb_dst_drop");
	if (rtable *rt = skb->dst) {
		skb->dst = nullptr;
		plat_ip_rt_put(rt);
	}
}

bool plat_skb_dst_set_safe(struct sk_buff *skb, struct rtable *rt)
{
	live(skb, "skb_dst_set");
	if (skb->dst)
		die("skb_dst_set on a frame that carries a route: its reference would leak");
	if (rt->freed.load(std::memory_order_acquire))
		die("dst_hold_safe on a route that was freed (released and a grace period passed)");
	int refs = rt->refcnt.load(std::memory_order_relaxed);
	do {
		if (refs <= 0)
			return false;
	} while (!rt->refcnt.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed));
	skb->dst = rt;
	return true;
}

void plat_skb_dst_set(struct sk_buff *skb, struct rtable *rt)
{
	live(skb, "skb_dst_set");
	if (skb->dst)
		die("skb_dst_set on a frame that carries a route: its reference would leak");
	hold_route(rt);
	skb->dst = rt;
}

// ---- Out-of-band VLAN tag ------------------------------------------------------

bool plat_skb_vlan_tag_present(const struct sk_buff *skb)
{
	live(skb, "skb_vlan_tag_present");
	return skb->vlan_proto || skb->vlan_tci;
}

unsigned short plat_skb_vlan_tag_get(const struct sk_buff *skb) { return live(skb, "skb_vlan_tag_get")->vlan_tci; }
unsigned short plat_skb_vlan_proto(const struct sk_buff *skb) { return live(skb, "skb->vlan_proto")->vlan_proto; }

void plat_vlan_hwaccel_put_tag(struct sk_buff *skb, unsigned short proto, unsigned short tci)
{
	live(skb, "__vlan_hwaccel_put_tag");
	skb->vlan_proto = proto;
	skb->vlan_tci = tci;
}

void plat_vlan_hwaccel_clear_tag(struct sk_buff *skb)
{
	live(skb, "__vlan_hwaccel_clear_tag");
	skb->vlan_proto = 0;
	skb->vlan_tci = 0;
}

// skb_vlan_push.
int plat_skb_vlan_push(struct sk_buff *skb, unsigned short proto, unsigned short tci)
{
	live(skb, "skb_vlan_push");
	if (plat_skb_vlan_tag_present(skb)) {
		if (skb->mac_header == MODEL_SKB_HDR_UNSET || skb->mac_header != headroom(skb))
			die("skb_vlan_push got skb with skb->data not at mac header");
		if (int err = vlan_insert_tag(skb, skb->vlan_proto, skb->vlan_tci))
			return err;
		skb->protocol = skb->vlan_proto;
		// skb_postpush_rcsum over the inserted tag.
		if (skb->ip_summed == PLAT_CHECKSUM_COMPLETE)
			skb->csum = csum_block_add(skb->csum, kel::csum_partial(skb->data + 12, VLAN_HLEN, 0), 0);
	}
	plat_vlan_hwaccel_put_tag(skb, proto, tci);
	return 0;
}

int plat_vlan_insert_tag(struct sk_buff *skb, unsigned short proto, unsigned short tci)
{
	return vlan_insert_tag(live(skb, "__vlan_insert_tag"), proto, tci);
}

// ---- Segmentation offload ------------------------------------------------------

unsigned int plat_skb_gso_size(const struct sk_buff *skb) { return live(skb, "skb_is_gso")->shinfo->gso_size; }
unsigned int plat_skb_gso_segs(const struct sk_buff *skb) { return live(skb, "gso_segs")->shinfo->gso_segs; }
unsigned int plat_skb_gso_type(const struct sk_buff *skb) { return live(skb, "gso_type")->shinfo->gso_type; }

void plat_skb_set_gso_type(struct sk_buff *skb, unsigned int type)
{
	live(skb, "gso_type")->shinfo->gso_type = type;
}

void plat_skb_clear_encapsulation(struct sk_buff *skb) { live(skb, "skb->encapsulation")->encapsulation = false; }

// ---- Checksum state ------------------------------------------------------------

int plat_skb_ip_summed(const struct sk_buff *skb) { return live(skb, "skb->ip_summed")->ip_summed; }

void plat_skb_set_ip_summed(struct sk_buff *skb, int ip_summed)
{
	live(skb, "skb->ip_summed")->ip_summed = static_cast<std::uint8_t>(ip_summed);
}

// skb_checksum_help. The kernel WARNs on a GSO frame and on checksum
// positions outside the linear area; the model stops there.
int plat_skb_checksum_help(struct sk_buff *skb)
{
	live(skb, "skb_checksum_help");
	if (skb->ip_summed == PLAT_CHECKSUM_COMPLETE) {
		skb->ip_summed = PLAT_CHECKSUM_NONE;
		return 0;
	}
	if (skb->shinfo->gso_size)
		die("skb_checksum_help on a GSO frame (skb_warn_bad_offload)");
	long offset = static_cast<long>(skb->csum_start) - headroom(skb);
	if (offset < 0 || offset >= static_cast<long>(headlen(skb)))
		die("skb_checksum_help: offset (%ld) >= skb_headlen() (%u)", offset, headlen(skb));
	std::uint32_t csum = skb_checksum(skb, static_cast<unsigned int>(offset),
					  skb->len - static_cast<unsigned int>(offset), 0);
	offset += skb->csum_offset;
	if (offset + 2 > static_cast<long>(headlen(skb)))
		die("skb_checksum_help: offset+2 (%ld) > skb_headlen() (%u)", offset + 2, headlen(skb));
	if (int err = ensure_writable(skb, static_cast<unsigned int>(offset) + 2))
		return err;
	std::uint16_t folded = kel::csum_fold(csum);
	if (!folded)
		folded = 0xffff; // CSUM_MANGLED_0
	std::memcpy(skb->data + offset, &folded, 2);
	skb->ip_summed = PLAT_CHECKSUM_NONE;
	return 0;
}

// ---- Software segmentation and segment lists --------------------------------------

struct sk_buff *plat_skb_gso_segment(struct sk_buff *skb)
{
	return gso_segment(live(skb, "__skb_gso_segment"));
}

struct sk_buff *plat_skb_next(const struct sk_buff *skb) { return live(skb, "skb->next")->next; }
void plat_skb_mark_not_on_list(struct sk_buff *skb) { live(skb, "skb_mark_not_on_list")->next = nullptr; }

void plat_skb_set_next(struct sk_buff *skb, struct sk_buff *next)
{
	live(skb, "skb->next")->next = next ? live(next, "skb->next") : nullptr;
}

// ---- IPv4 headers ----------------------------------------------------------------

// __ip_select_ident: the kernel hashes the triple into a bucket counter that
// also moves with time; the model counts per triple from 1, so tests can
// predict the values.
void plat_ip_select_ident(void *iph, int segs)
{
	auto *h = static_cast<unsigned char *>(iph);
	std::uint32_t saddr, daddr;
	std::memcpy(&saddr, h + 12, 4);
	std::memcpy(&daddr, h + 16, 4);
	std::uint16_t id;
	{
		std::lock_guard<std::mutex> g(ident_lock);
		auto [it, fresh] = idents.try_emplace({saddr, daddr, h[9]}, 1);
		id = it->second;
		it->second = static_cast<std::uint16_t>(id + segs);
	}
	put_be16(h + 4, id);
}

void plat_ip_send_check(void *iph)
{
	auto *h = static_cast<unsigned char *>(iph);
	h[10] = h[11] = 0;
	std::uint16_t check = kel::ip_fast_csum(h, h[0] & 0xf);
	std::memcpy(h + 10, &check, 2);
}

// ---- Device transmit -------------------------------------------------------------

// dev_queue_xmit: resets the MAC header as the kernel does, then the device
// takes the frame as it is (it offloads tags, checksums and segmentation).
int plat_dev_queue_xmit(struct sk_buff *skb)
{
	live(skb, "dev_queue_xmit");
	net_device *dev = skb->dev;
	if (!dev)
		die("dev_queue_xmit of a frame without a device");
	if (dev->dead)
		die("dev_queue_xmit on device %s after it was unregistered", dev->name);
	plat_skb_reset_mac_header(skb);
	if (!dev->up) {
		plat_kfree_skb(skb);
		return -ENETDOWN;
	}
	if (dev->xmit) { // a device of the logic's own: its one operation
		dev->xmit(skb, dev);
		return 0;
	}
	if (dev->veth_peer)
		veth_peer_receive(dev, skb);
	if (dev->fq && beyond_horizon(skb)) {
		{
			std::lock_guard<std::mutex> g(horizon_lock);
			horizon_drops[dev].fetch_add(1);
		}
		plat_kfree_skb(skb);
		return 0; // NET_XMIT_DROP, which dev_queue_xmit's callers ignore here
	}
	capture(dev->capture, &model_capture::tx, &model_capture::tx_total, skb);
	plat_consume_skb(skb);
	return 0;
}

// ---- Test-facing API ---------------------------------------------------------------

namespace model {

void set_rx_timestamps(bool on) { rx_timestamps.store(on); }

void netdev_set_veth_peer(net_device *dev, bool on)
{
	dev->veth_peer = on;
	std::lock_guard<std::mutex> g(veth_lock);
	veth_counts[dev] = {};
}

veth_peer_counts veth_peer(const net_device *dev)
{
	std::lock_guard<std::mutex> g(veth_lock);
	auto it = veth_counts.find(dev);
	return it == veth_counts.end() ? veth_peer_counts{} : it->second;
}

void netdev_set_fq(net_device *dev, bool on)
{
	dev->fq = on;
	std::lock_guard<std::mutex> g(horizon_lock);
	horizon_drops[dev].store(0);
}

std::size_t fq_horizon_drops(const net_device *dev)
{
	std::lock_guard<std::mutex> g(horizon_lock);
	auto it = horizon_drops.find(dev);
	return it == horizon_drops.end() ? 0 : it->second.load();
}

sk_buff *skb_alloc(unsigned int len)
{
	const std::vector<std::uint8_t> zeros(len);
	return skb_from(zeros);
}

namespace {
frame_split_fn frame_split; // set by the test thread between tests only
}

void set_frame_split(frame_split_fn split) { frame_split = std::move(split); }

void set_rx_tap(bool on) { rx_tap_on.store(on, std::memory_order_relaxed); }

sk_buff *skb_from(std::span<const std::uint8_t> bytes, const skb_layout &asked)
{
	if (frame_split && !asked.paged) {
		const skb_layout split = frame_split(bytes, asked);
		if (split.paged)
			return skb_from(bytes, split);
	}
	const skb_layout &layout = asked;
	const auto n = static_cast<unsigned int>(bytes.size());
	if (layout.paged > n)
		die("skb_from: %u paged bytes of a %u-byte frame", layout.paged, n);
	const unsigned int linear = n - layout.paged;
	sk_buff *skb = skb_new(layout.headroom + linear + layout.tailroom);
	plat_skb_reserve(skb, layout.headroom);
	unsigned char *to = plat_skb_put(skb, linear);
	if (linear)
		std::memcpy(to, bytes.data(), linear);
	plat_skb_reset_mac_header(skb);
	const unsigned int step = layout.frag_size ? layout.frag_size : layout.paged;
	skb_shared_info *sh = skb->shinfo;
	for (unsigned int off = linear, size; off < n; off += size) {
		if (sh->nr_frags == MODEL_MAX_SKB_FRAGS)
			die("skb_from: more than %u page fragments", MODEL_MAX_SKB_FRAGS);
		size = n - off < step ? n - off : step;
		for (unsigned int cut : layout.cuts)
			if (cut > off && cut - off < size)
				size = cut - off;
		skb_page *p = page_new(size);
		std::memcpy(p->bytes, bytes.data() + off, size);
		sh->frags[sh->nr_frags++] = {p, 0, size};
		skb->len += size;
		skb->data_len += size;
	}
	guard_tailroom(skb);
	return skb;
}

long live_skbs() { return skbs.load(); }
std::uint64_t dropped_skbs(plat_drop_reason reason) { return drop_reasons[reason].load(); }

// eth_type_trans, then __netif_receive_skb_core up to its ingress hooks:
// network header at the data, transport header too unless a driver set it,
// the input interface, and one 802.1Q or 802.1ad tag moved out of band.
sk_buff *skb_receive(net_device *dev, sk_buff *skb)
{
	live(skb, "netif_receive_skb");
	if (dev->dead)
		die("frame received on device %s after it was unregistered", dev->name);
	eth_type_trans(skb, dev);
	plat_skb_reset_network_header(skb);
	if (skb->transport_header == MODEL_SKB_HDR_UNSET)
		plat_skb_reset_transport_header(skb);
	skb->skb_iif = dev->ifindex;
	if (rx_timestamps.load())
		skb->tstamp = real_ns(); // net_timestamp_check
	const std::uint16_t proto = host16(skb->protocol);
	if (proto == ETH_P_8021Q || proto == ETH_P_8021AD)
		return vlan_untag(skb);
	return skb;
}

std::vector<std::uint8_t> frame::wire() const
{
	std::vector<std::uint8_t> out = bytes;
	if (vlan_present && out.size() >= 12) {
		const std::uint8_t tag[4] = {static_cast<std::uint8_t>(vlan_proto >> 8),
					     static_cast<std::uint8_t>(vlan_proto),
					     static_cast<std::uint8_t>(vlan_tci >> 8),
					     static_cast<std::uint8_t>(vlan_tci)};
		out.insert(out.begin() + 12, tag, tag + 4);
	}
	return out;
}

frame skb_snapshot(const sk_buff *skb)
{
	live(skb, "skb_snapshot");
	frame f;
	f.bytes.resize(skb->len);
	if (copy_bits(skb, 0, f.bytes.data(), static_cast<int>(skb->len)))
		die("skb_snapshot: frame shorter than its length");
	const int base = static_cast<int>(headroom(skb));
	f.headlen = headlen(skb);
	f.headroom = headroom(skb);
	if (skb->mac_header != MODEL_SKB_HDR_UNSET)
		f.mac = skb->mac_header - base;
	f.network = skb->network_header - base;
	if (skb->transport_header != MODEL_SKB_HDR_UNSET)
		f.transport = skb->transport_header - base;
	f.dev = skb->dev;
	f.protocol = host16(skb->protocol);
	f.vlan_present = skb->vlan_proto || skb->vlan_tci;
	f.vlan_proto = host16(skb->vlan_proto);
	f.vlan_tci = skb->vlan_tci;
	f.gso_size = skb->shinfo->gso_size;
	f.gso_segs = skb->shinfo->gso_segs;
	f.gso_type = skb->shinfo->gso_type;
	f.encapsulation = skb->encapsulation;
	f.ip_summed = skb->ip_summed;
	f.csum_start = skb->csum_start - base;
	f.csum_offset = skb->csum_offset;
	f.csum = skb->csum;
	f.hash = skb->hash;
	f.l4_hash = skb->l4_hash;
	f.sw_hash = skb->sw_hash;
	f.pkt_type = skb->pkt_type;
	f.priority = skb->priority;
	f.tstamp = skb->tstamp;
	f.skb_iif = skb->skb_iif;
	f.ignore_df = skb->ignore_df;
	std::memcpy(f.cb.data(), skb->cb, f.cb.size());
	f.conntrack = skb->nfct != nullptr;
	f.dst = skb->dst;
	f.cloned = cloned(skb);
	f.jiffies = plat_jiffies();
	return f;
}

bool skb_shares_data(const sk_buff *a, const sk_buff *b)
{
	return live(a, "skb_shares_data")->head == live(b, "skb_shares_data")->head;
}

int skb_dataref(const sk_buff *skb) { return live(skb, "skb_dataref")->shinfo->dataref.load(); }

void skb_append_frag_list(sk_buff *skb, sk_buff *frag)
{
	live(skb, "skb_append_frag_list");
	live(frag, "skb_append_frag_list");
	if (cloned(skb))
		die("skb_append_frag_list to a cloned frame");
	sk_buff **p = &skb->shinfo->frag_list;
	while (*p)
		p = &(*p)->next;
	frag->next = nullptr;
	*p = frag;
	skb->len += frag->len;
	skb->data_len += frag->len;
	guard_tailroom(skb);
}

unsigned int skb_frag_list_len(const sk_buff *skb)
{
	unsigned int n = 0;
	for (const sk_buff *frag = live(skb, "skb_frag_list_len")->shinfo->frag_list; frag; frag = frag->next)
		n++;
	return n;
}

void skb_set_gso(sk_buff *skb, unsigned int size, unsigned int type, unsigned int segs)
{
	skb_shared_info *sh = live(skb, "skb_set_gso")->shinfo;
	sh->gso_size = size;
	sh->gso_type = type;
	sh->gso_segs = segs;
}

void skb_set_csum_partial(sk_buff *skb, unsigned int start, unsigned int offset)
{
	live(skb, "skb_set_csum_partial");
	// A local sender writes the headers a partial checksum covers into the
	// linear part (skb_checksum_help warns of any other layout).
	if (!plat_pskb_may_pull(skb, start + offset + 2))
		die("skb_set_csum_partial: the checksum field at %u lies past the frame", start + offset);
	skb->ip_summed = PLAT_CHECKSUM_PARTIAL;
	skb->csum_start = position(headroom(skb) + start, "csum_start");
	skb->csum_offset = static_cast<std::uint16_t>(offset);
}

void skb_set_csum_complete(sk_buff *skb, std::uint32_t csum)
{
	live(skb, "skb_set_csum_complete");
	skb->ip_summed = PLAT_CHECKSUM_COMPLETE;
	skb->csum = csum;
}

void skb_set_conntrack(sk_buff *skb, nf_conntrack *ct)
{
	live(skb, "skb_set_conntrack");
	if (skb->nfct)
		die("skb_set_conntrack on a frame that already tracks a connection");
	hold_conntrack(ct);
	skb->nfct = ct;
}

nf_conntrack *conntrack_create()
{
	std::lock_guard<std::mutex> g(ct_lock);
	conntracks.push_back(std::make_unique<nf_conntrack>());
	conntracks.back()->use.store(1);
	return conntracks.back().get();
}

void conntrack_put(nf_conntrack *ct) { put_conntrack(ct); }
int conntrack_refs(const nf_conntrack *ct) { return ct->use.load(); }

std::vector<frame> tx(const net_device *dev)
{
	auto &c = const_cast<net_device *>(dev)->capture;
	std::lock_guard<std::mutex> g(c.lock);
	return c.tx;
}

std::vector<frame> stack(const net_device *dev)
{
	auto &c = const_cast<net_device *>(dev)->capture;
	std::lock_guard<std::mutex> g(c.lock);
	return c.stack;
}

void clear_captures(net_device *dev)
{
	std::lock_guard<std::mutex> g(dev->capture.lock);
	dev->capture.tx.clear();
	dev->capture.stack.clear();
	dev->capture.tx_total.store(0);
	dev->capture.stack_total.store(0);
}

void set_capture(net_device *dev, bool keep) { dev->capture.keep.store(keep, std::memory_order_relaxed); }

std::size_t tx_count(const net_device *dev)
{
	auto &c = const_cast<net_device *>(dev)->capture;
	std::lock_guard<std::mutex> g(c.lock);
	return c.tx_total;
}

std::size_t stack_count(const net_device *dev)
{
	auto &c = const_cast<net_device *>(dev)->capture;
	std::lock_guard<std::mutex> g(c.lock);
	return c.stack_total;
}

void write_pcap(const std::string &path, const std::vector<frame> &frames)
{
	constexpr int snaplen = 262144;
	pcap_t *p = pcap_open_dead(DLT_EN10MB, snaplen);
	if (!p)
		die("pcap_open_dead failed");
	pcap_dumper_t *d = pcap_dump_open(p, path.c_str());
	if (!d)
		die("pcap_dump_open(%s): %s", path.c_str(), pcap_geterr(p));
	const unsigned long hz = plat_hz();
	for (const frame &f : frames) {
		const std::vector<std::uint8_t> w = f.wire();
		pcap_pkthdr h{};
		h.ts.tv_sec = static_cast<time_t>(f.jiffies / hz);
		h.ts.tv_usec = static_cast<suseconds_t>(f.jiffies % hz * 1000000 / hz);
		h.caplen = h.len = static_cast<bpf_u_int32>(w.size());
		pcap_dump(reinterpret_cast<u_char *>(d), &h, w.data());
	}
	if (pcap_dump_flush(d))
		die("pcap_dump_flush(%s) failed", path.c_str());
	pcap_dump_close(d);
	pcap_close(p);
}

std::vector<std::vector<std::uint8_t>> read_pcap(const std::string &path)
{
	char err[PCAP_ERRBUF_SIZE];
	pcap_t *p = pcap_open_offline(path.c_str(), err);
	if (!p)
		die("pcap_open_offline(%s): %s", path.c_str(), err);
	if (pcap_datalink(p) != DLT_EN10MB)
		die("%s: link type %d, not Ethernet", path.c_str(), pcap_datalink(p));
	std::vector<std::vector<std::uint8_t>> out;
	pcap_pkthdr *h;
	const u_char *data;
	int rc;
	while ((rc = pcap_next_ex(p, &h, &data)) == 1)
		out.emplace_back(data, data + h->caplen);
	if (rc != PCAP_ERROR_BREAK)
		die("%s: %s", path.c_str(), pcap_geterr(p));
	pcap_close(p);
	return out;
}

} // namespace model
