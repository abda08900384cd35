// SPDX-License-Identifier: GPL-2.0
// Model IPv4 reassembly: plat_ip_defrag as Linux 6.1's ip_defrag
// (net/ipv4/ip_fragment.c, net/ipv4/inet_fragment.c) does it for the initial
// namespace, with its default limits (ipfrag_high_thresh 4 MiB of truesize,
// ipfrag_time 30 s, ipfrag_max_dist 64).
//
// Followed as the kernel has it: queues keyed by (source, destination, user,
// vif, identification, protocol), created on the first fragment with their
// timer armed; a new queue refused while the memory in queues is above the
// high threshold; fragments pulled to their payload, trimmed to a multiple of
// 8 (except the last) with the receive checksum kept, and inserted as runs
// by offset; a duplicate (wholly inside a run already queued) dropped
// alone, an overlap (RFC 5722) or an inconsistent end killing the whole
// queue; too many fragments from the same source between two of a queue
// (max_dist) resetting it; completion when the first and last are in and
// every byte is there, the arriving frame becoming the datagram (a clone
// takes its place in the queue when it is not the first), checksum states
// merged, ECN combined (an invalid mix drops the datagram), total length,
// fragment field (DF when the largest fragment had it) and header checksum
// rewritten, frag_max_size and IPSKB_FRAG_PMTU recorded in IPCB; datagrams
// above 65535 bytes dropped; expiry freeing the queue's fragments.
//
// Fragments after the first are chained in the head's frag_list, except for
// local delivery (user IP_DEFRAG_LOCAL_DELIVER), whose fragments the kernel
// coalesces into the head (skb_try_coalesce): the model copies them into
// page fragments of the head then.
// Arriving fragments' IPCB flags are read as ip_frag_queue reads them (the
// max_dist test is skipped for IPSKB_FRAG_COMPLETE). Expiry of a queue with
// its first fragment runs ip_expire's icmp_send of a time-exceeded error up
// to its __ip_options_echo over IPCB(head)->opt, the compiled options of
// the first fragment, into the reply's 40-byte option buffer: a control
// block that IP did not write there (one left by the driver, GRO or a
// bridge) points that echo at arbitrary offsets, which the kernel would
// copy past its stack buffer; the model stops the test there. The error
// itself goes into the trace ("icmp_send time-exceeded <source>"), not
// onto a device: there is no input route lookup (the queue's device must
// still exist). Source peers are never evicted. Queues keep their
// fragments across module loads, as the kernel's do; they are the kernel's
// frames, not the logic's, and are freed at reset.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "lib/byteorder.h"
#include "lib/checksum.h"
#include "lib/ratelimit.h"
#include "model.h"
#include "model_internal.h"
#include "model_types.h"

using namespace model::detail;

namespace {

constexpr unsigned int IP_DEFRAG_LOCAL_DELIVER = 0;
constexpr std::uint16_t IP_MF = 0x2000;
constexpr std::uint16_t IP_DF = 0x4000;
constexpr std::uint16_t IP_OFFSET = 0x1fff;
constexpr std::size_t ipq_size = 200; // sizeof(struct ipq) on 64-bit
constexpr std::uint16_t IPSKB_FRAG_COMPLETE = 1u << 3;
constexpr std::uint16_t IPSKB_FRAG_PMTU = 1u << 6;
// struct inet_skb_parm in skb->cb: iif, then struct ip_options (faddr,
// nexthop, optlen, srr, rr, ts, the bit flags, router_alert, cipso), then
// flags and frag_max_size.
constexpr std::size_t IPCB_OPT_OPTLEN = 12, IPCB_OPT_SRR = 13, IPCB_OPT_RR = 14, IPCB_OPT_TS = 15,
		      IPCB_OPT_CIPSO = 18, IPCB_FLAGS = 20;
constexpr int MAX_IPOPTLEN = 40;

// ip_frag_ecn_table over the OR of the fragments' IPFRAG_ECN_* bits
// (NOT_ECT 1, ECT_1 2, ECT_0 4, CE 8): CE with ECT marks the datagram CE,
// NOT_ECT with anything else drops it.
constexpr std::uint8_t INET_ECN_CE = 3;
constexpr std::uint8_t ecn_of(std::uint8_t mix)
{
	if ((mix & 1) && (mix & 0xe))
		return 0xff;
	if ((mix & 8) && (mix & 6))
		return INET_ECN_CE;
	return 0;
}

enum { FIRST_IN = 1, LAST_IN = 2, COMPLETE = 4 };
enum insert_result { IPFRAG_OK, IPFRAG_DUP, IPFRAG_OVERLAP };

using queue_key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, int, std::uint16_t, std::uint8_t>;

struct fragment {
	sk_buff *skb;
	int offset;
};

// A run: fragments that arrived back to back at the end, one tree node.
struct run {
	int offset;
	int len; // frag_run_len
	std::vector<fragment> frags;
};

struct ipq {
	queue_key key;
	std::uint32_t saddr;
	unsigned long expires;
	std::uint8_t flags = 0;
	int len = 0;  // of the payload, known once the last fragment is in
	int meat = 0; // payload bytes queued
	unsigned int max_size = 0, max_df_size = 0;
	std::uint8_t ecn = 0;
	int iif = 0;
	unsigned int rid = 0;
	std::size_t truesize = 0;
	std::vector<run> runs; // by offset; the last is the tail run
};

struct limits {
	std::size_t high_thresh = 4 * 1024 * 1024;
	unsigned long timeout_s = 30;
	unsigned int max_dist = 64;
};

std::mutex defrag_lock; // the queues' locks and the hash table in one
std::map<queue_key, std::unique_ptr<ipq>> queues;
std::map<std::uint32_t, unsigned int> peer_rid; // inet_peer rid by source
std::size_t mem = 0;                            // frag_mem_limit
limits lim;
long held = 0; // frames in queues

constinit kel::ratelimit_state oversize_rs = KEL_RATELIMIT_DEFAULT;

std::uint16_t rd16(const unsigned char *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void wr16(unsigned char *p, std::uint16_t v)
{
	p[0] = static_cast<unsigned char>(v >> 8);
	p[1] = static_cast<unsigned char>(v);
}

unsigned char *ip_hdr(const sk_buff *skb) { return skb->head + skb->network_header; }
int network_offset(const sk_buff *skb)
{
	return static_cast<int>(skb->network_header) - static_cast<int>(skb->data - skb->head);
}

// inet_frag_rbtree_purge: every fragment of the queue, and its memory.
void purge(ipq &q)
{
	for (run &r : q.runs)
		for (fragment &f : r.frags) {
			--held;
			plat_kfree_skb(f.skb);
		}
	q.runs.clear();
	mem -= q.truesize;
	q.truesize = 0;
}

// inet_frag_kill and, the last reference gone, inet_frag_destroy. Caller
// holds defrag_lock; `q` is gone on return.
void kill(ipq &q)
{
	purge(q);
	mem -= ipq_size;
	queues.erase(q.key);
}

// ip_frag_too_far.
bool too_far(ipq &q)
{
	if (!lim.max_dist)
		return false;
	const unsigned int start = q.rid;
	const unsigned int end = ++peer_rid[q.saddr];
	q.rid = end;
	return !q.runs.empty() && end - start > lim.max_dist;
}

// ip_frag_reinit (the timer is pending: its expiry has not run).
void reinit(ipq &q)
{
	purge(q);
	q.expires = plat_jiffies() + lim.timeout_s * plat_hz();
	q.flags = 0;
	q.len = q.meat = 0;
	q.max_size = q.max_df_size = 0;
	q.iif = 0;
	q.ecn = 0;
}

// inet_frag_queue_insert.
insert_result insert(ipq &q, sk_buff *skb, int offset, int end)
{
	// skb_gso_reset: an untrusted source may have attached GSO metadata.
	skb->shinfo->gso_size = skb->shinfo->gso_segs = skb->shinfo->gso_type = 0;
	if (q.runs.empty()) {
		q.runs.push_back({offset, static_cast<int>(skb->len), {{skb, offset}}});
	} else if (const fragment &last = q.runs.back().frags.back();
		   last.offset + static_cast<int>(last.skb->len) < end) {
		// The common case: at the end.
		const int last_end = last.offset + static_cast<int>(last.skb->len);
		if (offset < last_end)
			return IPFRAG_OVERLAP;
		if (offset == last_end) {
			q.runs.back().frags.push_back({skb, offset});
			q.runs.back().len += static_cast<int>(skb->len);
		} else {
			q.runs.push_back({offset, static_cast<int>(skb->len), {{skb, offset}}});
		}
	} else {
		// Within what is queued: in a gap, a duplicate, or an overlap.
		auto at = q.runs.begin();
		for (; at != q.runs.end(); ++at) {
			if (end <= at->offset)
				break;
			if (offset >= at->offset + at->len)
				continue;
			return offset >= at->offset && end <= at->offset + at->len ? IPFRAG_DUP : IPFRAG_OVERLAP;
		}
		q.runs.insert(at, {offset, static_cast<int>(skb->len), {{skb, offset}}});
	}
	const std::size_t size = skb_truesize(skb);
	q.truesize += size;
	mem += size;
	return IPFRAG_OK;
}

// ip_frag_reasm with inet_frag_reasm_prepare and _finish: `skb`, the
// fragment that completed the queue (already in it), becomes the datagram.
int reasm(ipq &q, sk_buff *skb, net_device *dev)
{
	const std::uint8_t ecn = ecn_of(q.ecn);
	sk_buff *head = q.runs.front().frags.front().skb;
	const int len = static_cast<int>((ip_hdr(head)[0] & 0xf) * 4u) + q.len;
	if (ecn == 0xff)
		return -EINVAL;
	if (len > 65535) {
		if (kel::ratelimit(&oversize_rs, "net_ratelimit"))
			plat_printk(PLAT_LOG_INFO, "IPv4: Oversized IP packet from %pI4\n", &q.saddr);
		return -E2BIG;
	}
	if (head != skb) {
		// A clone of the arriving frame takes its place in the queue, and the
		// frame takes the head's.
		sk_buff *fp = plat_skb_clone(skb);
		if (!fp)
			return -ENOMEM;
		for (run &r : q.runs)
			for (fragment &f : r.frags)
				if (f.skb == skb)
					f.skb = fp;
		skb_morph_consume(skb, head);
		q.runs.front().frags.front().skb = skb;
	}
	// The head must not be cloned.
	if (skb->cloned && skb->shinfo->dataref.load() != 1 && plat_pskb_expand_head(skb, 0, 0))
		return -ENOMEM;

	// Everything is in: the queue's frames become the datagram. Only local
	// delivery coalesces them into the head's pages (ip_frag_coalesce_ok);
	// for every other user they are chained in its frag_list.
	const bool coalesce = std::get<2>(q.key) == IP_DEFRAG_LOCAL_DELIVER;
	if (!coalesce && skb->shinfo->frag_list)
		die("ip_defrag: a first fragment with a frag_list of its own: not modelled");
	plat_skb_push(skb, static_cast<unsigned int>(-network_offset(skb)));
	std::vector<std::uint8_t> rest;
	sk_buff **nextp = &skb->shinfo->frag_list;
	bool first = true;
	for (run &r : q.runs)
		for (fragment &f : r.frags) {
			if (first) {
				first = false;
				continue;
			}
			sk_buff *fp = f.skb;
			if (skb->ip_summed != fp->ip_summed)
				skb->ip_summed = PLAT_CHECKSUM_NONE;
			else if (skb->ip_summed == PLAT_CHECKSUM_COMPLETE)
				skb->csum = kel::csum_add(skb->csum, fp->csum);
			--held;
			if (!coalesce) {
				fp->next = nullptr;
				*nextp = fp;
				nextp = &fp->next;
				skb->data_len += fp->len;
				skb->len += fp->len;
				continue;
			}
			const std::size_t at = rest.size();
			rest.resize(at + fp->len);
			plat_skb_copy_bits(fp, 0, rest.data() + at, static_cast<int>(fp->len));
			plat_consume_skb(fp);
		}
	--held; // the head is the caller's again
	if (coalesce)
		skb_append_pages(skb, rest);
	skb->dev = dev;

	// IPCB(skb): flags at 20, frag_max_size at 22 (struct inet_skb_parm).
	const std::uint16_t frag_max = static_cast<std::uint16_t>(std::max(q.max_df_size, q.max_size));
	std::uint16_t ipcb_flags;
	std::memcpy(&ipcb_flags, skb->cb + 20, 2);
	unsigned char *iph = ip_hdr(skb);
	wr16(iph + 2, static_cast<std::uint16_t>(len));
	iph[1] |= ecn;
	if (q.max_df_size == q.max_size) {
		ipcb_flags |= IPSKB_FRAG_PMTU;
		wr16(iph + 6, IP_DF);
	} else {
		wr16(iph + 6, 0);
	}
	std::memcpy(skb->cb + 20, &ipcb_flags, 2);
	std::memcpy(skb->cb + 22, &frag_max, 2);
	plat_ip_send_check(iph);
	return 0;
}

// ip_frag_queue. Caller holds defrag_lock; `q` may be gone on return.
int frag_queue(ipq &q, sk_buff *skb)
{
	std::uint16_t ipcb_flags;
	std::memcpy(&ipcb_flags, skb->cb + IPCB_FLAGS, 2);
	if (!(ipcb_flags & IPSKB_FRAG_COMPLETE) && too_far(q))
		reinit(q);

	unsigned char *iph = ip_hdr(skb);
	const std::uint8_t ecn = static_cast<std::uint8_t>(1u << (iph[1] & 3));
	const std::uint16_t frag = rd16(iph + 6);
	const int flags = frag & ~IP_OFFSET;
	const int offset = (frag & IP_OFFSET) << 3;
	const int ihl = (iph[0] & 0xf) * 4;
	int end = offset + static_cast<int>(skb->len) - network_offset(skb) - ihl;
	int err = -EINVAL;

	if (!(flags & IP_MF)) {
		// The last fragment: nothing may lie beyond it, nor another end.
		if (end < q.len || ((q.flags & LAST_IN) && end != q.len))
			goto discard_qp;
		q.flags |= LAST_IN;
		q.len = end;
	} else {
		if (end & 7) {
			end &= ~7;
			if (skb->ip_summed != PLAT_CHECKSUM_UNNECESSARY)
				skb->ip_summed = PLAT_CHECKSUM_NONE;
		}
		if (end > q.len) {
			if (q.flags & LAST_IN)
				goto discard_qp;
			q.len = end;
		}
	}
	if (end == offset)
		goto discard_qp;

	err = -ENOMEM;
	if (network_offset(skb) + ihl < 0 ||
	    !plat_pskb_may_pull(skb, static_cast<unsigned int>(network_offset(skb) + ihl)))
		goto discard_qp;
	plat_skb_pull(skb, static_cast<unsigned int>(network_offset(skb) + ihl));
	err = plat_pskb_trim_rcsum(skb, static_cast<unsigned int>(end - offset));
	if (err)
		goto discard_qp;

	{
		net_device *dev = skb->dev;
		const std::uint16_t df = rd16(ip_hdr(skb) + 6) & IP_DF;
		switch (insert(q, skb, offset, end)) {
		case IPFRAG_DUP:
			plat_kfree_skb(skb);
			return -EINVAL;
		case IPFRAG_OVERLAP:
			err = -EINVAL;
			goto discard_qp;
		case IPFRAG_OK:
			break;
		}
		++held;
		if (dev)
			q.iif = dev->ifindex;
		q.meat += static_cast<int>(skb->len);
		q.ecn |= ecn;
		if (offset == 0)
			q.flags |= FIRST_IN;
		const unsigned int fragsize = skb->len + static_cast<unsigned int>(ihl);
		q.max_size = std::max(q.max_size, fragsize);
		if (df)
			q.max_df_size = std::max(q.max_df_size, fragsize);

		if (q.flags == (FIRST_IN | LAST_IN) && q.meat == q.len) {
			// The arriving frame keeps its route across the reassembly.
			rtable *own = skb->dst;
			skb->dst = nullptr;
			q.flags |= COMPLETE;
			err = reasm(q, skb, dev);
			skb->dst = own;
			// On failure the fragments go with the queue, the arriving one
			// among them; on success they are the datagram now.
			if (!err)
				q.runs.clear();
			kill(q);
			return err;
		}
		plat_skb_dst_drop(skb);
		return -EINPROGRESS;
	}

discard_qp:
	kill(q);
	plat_kfree_skb(skb);
	return err;
}

// __ip_options_echo's walk of the source options (rr, ts, srr, cipso) that
// the control block of `skb` names, reading the packet at its network
// header: the bytes it would write into the 40-byte option buffer of the
// reply. Stops the test where the kernel would read outside the header or
// write past that buffer.
int options_echo_len(const sk_buff *skb)
{
	const unsigned char *cb = skb->cb;
	if (!cb[IPCB_OPT_OPTLEN])
		return 0;
	const unsigned char *sptr = ip_hdr(skb);
	const int ihl = (sptr[0] & 0xf) * 4;
	int total = 0;
	for (std::size_t field : {IPCB_OPT_RR, IPCB_OPT_TS, IPCB_OPT_SRR, IPCB_OPT_CIPSO}) {
		const int at = cb[field];
		if (!at)
			continue;
		if (at + 2 > ihl || at + sptr[at + 1] > ihl)
			die("icmp_send: ip_options_echo reads an option at %d of a %d-byte header: IPCB(skb)->opt is "
			    "not IP's (clear the control block before ip_defrag)", at, ihl);
		total += sptr[at + 1];
	}
	if (total > MAX_IPOPTLEN)
		die("icmp_send: ip_options_echo writes %d bytes into a %d-byte buffer: IPCB(skb)->opt is not IP's",
		    total, MAX_IPOPTLEN);
	return total;
}

// ip_expire for a queue already killed but whose fragments are still
// there: the time-exceeded error for one that had its first fragment.
void expire_icmp(const ipq &q)
{
	if (!(q.flags & FIRST_IN) || q.runs.empty() || !q.iif)
		return;
	const sk_buff *head = q.runs.front().frags.front().skb;
	options_echo_len(head);
	const unsigned char *iph = ip_hdr(head);
	char text[64];
	std::snprintf(text, sizeof(text), "icmp_send time-exceeded %u.%u.%u.%u", iph[12], iph[13], iph[14], iph[15]);
	trace(text);
}

} // namespace

namespace model::detail {

void defrag_reset()
{
	{
		std::lock_guard<std::mutex> g(defrag_lock);
		while (!queues.empty())
			kill(*queues.begin()->second);
		peer_rid.clear();
		mem = 0;
		held = 0;
		lim = {};
		oversize_rs = KEL_RATELIMIT_DEFAULT;
	}
}

long defrag_held_skbs()
{
	std::lock_guard<std::mutex> g(defrag_lock);
	return held;
}

void defrag_tick()
{
	std::lock_guard<std::mutex> g(defrag_lock);
	const unsigned long now = plat_jiffies();
	// ip_expire: the queue is killed, the error sent, its fragments freed.
	for (auto it = queues.begin(); it != queues.end();) {
		ipq &q = *(it++)->second;
		if (static_cast<long>(now - q.expires) >= 0) {
			expire_icmp(q);
			kill(q);
		}
	}
}

} // namespace model::detail

int plat_ip_defrag(struct sk_buff *skb, unsigned int user)
{
	if (skb->network_header == MODEL_SKB_HDR_UNSET || network_offset(skb) < 0 ||
	    network_offset(skb) + 20 > static_cast<int>(plat_skb_headlen(skb)))
		die("ip_defrag: the IPv4 header must be at the network header and linear");
	const unsigned char *iph = ip_hdr(skb);
	std::uint32_t saddr, daddr;
	std::memcpy(&saddr, iph + 12, 4);
	std::memcpy(&daddr, iph + 16, 4);
	const queue_key key{saddr, daddr, user, 0, rd16(iph + 4), iph[9]};

	std::lock_guard<std::mutex> g(defrag_lock);
	auto it = queues.find(key);
	if (it == queues.end()) {
		// inet_frag_find: no new queue above the high threshold.
		if (!lim.high_thresh || mem > lim.high_thresh) {
			plat_kfree_skb(skb);
			return -ENOMEM;
		}
		auto q = std::make_unique<ipq>();
		q->key = key;
		q->saddr = saddr;
		q->expires = plat_jiffies() + lim.timeout_s * plat_hz();
		mem += ipq_size;
		it = queues.emplace(key, std::move(q)).first;
	}
	return frag_queue(*it->second, skb);
}

// ---- Test-facing API ---------------------------------------------------------------

namespace model {

std::size_t defrag_queues()
{
	std::lock_guard<std::mutex> g(defrag_lock);
	return queues.size();
}

std::size_t defrag_mem()
{
	std::lock_guard<std::mutex> g(defrag_lock);
	return mem;
}

void defrag_set_limits(std::size_t high_thresh, unsigned long timeout_s, unsigned int max_dist)
{
	std::lock_guard<std::mutex> g(defrag_lock);
	lim = {high_thresh, timeout_s, max_dist};
}

void defrag_flush()
{
	std::lock_guard<std::mutex> g(defrag_lock);
	while (!queues.empty())
		kill(*queues.begin()->second);
	peer_rid.clear();
}

} // namespace model
