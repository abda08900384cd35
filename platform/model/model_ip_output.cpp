// SPDX-License-Identifier: GPL-2.0
// Model IPv4 local output: plat_ip_local_out as Linux 6.1 runs ip_local_out
// for a packet without a socket (net/ipv4/ip_output.c: __ip_local_out,
// ip_output, __ip_finish_output, ip_fragment, the slow path of
// ip_do_fragment with ip_frag_init, ip_frag_next and ip_copy_metadata, and
// ip_finish_output2 with skb_expand_head), up to the neighbour output of
// model_route.cpp, where every piece is captured as it leaves its device.
//
// What it leaves out: there are no IPv4 netfilter hooks in the model, so
// LOCAL_OUT and POST_ROUTING accept everything (the trace records that the
// packet passed them); no l3mdev, xfrm, cgroup BPF or lwtunnel; no
// frag_list (the model's frames have none), so ip_do_fragment always copies;
// a packet with DF set that does not fit is dropped without the ICMP error
// icmp_send would raise; GSO packets stop the test (the logic hands none
// to this path).
#include <cstring>

#include "lib/byteorder.h"
#include "model.h"
#include "model_internal.h"
#include "model_types.h"

using namespace model::detail;

namespace {

constexpr std::uint16_t ETH_P_IP = 0x0800;
constexpr std::uint16_t IP_DF = 0x4000;
constexpr std::uint16_t IP_MF = 0x2000;
constexpr std::uint16_t IP_OFFSET = 0x1fff;
constexpr unsigned int IP_MAX_MTU = 0xffff;
constexpr unsigned int SMP_CACHE_BYTES = 64;

unsigned char *ip_hdr(const sk_buff *skb) { return skb->head + skb->network_header; }

// ip_skb_dst_mtu without a socket: the route's MTU metric, else its device's
// (ip_dst_mtu_maybe_forward, there being no PMTU exceptions in the model).
unsigned int dst_mtu(const sk_buff *skb)
{
	const unsigned int mtu = plat_rt_mtu(skb->dst);
	return mtu < IP_MAX_MTU ? mtu : IP_MAX_MTU;
}

// skb_expand_head for a frame without a socket: it is not the socket's
// memory, so a clone takes its place before the head grows.
sk_buff *expand_head(sk_buff *skb, unsigned int room)
{
	const unsigned int delta = (room - plat_skb_headroom(skb) + SMP_CACHE_BYTES - 1) & ~(SMP_CACHE_BYTES - 1);
	sk_buff *n = plat_skb_clone(skb);
	if (!n) {
		plat_kfree_skb(skb);
		return nullptr;
	}
	plat_consume_skb(skb);
	if (plat_pskb_expand_head(n, delta, 0)) {
		plat_kfree_skb(n);
		return nullptr;
	}
	return n;
}

// ip_finish_output2: room for the link-layer header, then the route's next
// hop. An IPv6 next hop cannot use the cached IPv4 header.
int finish_output2(sk_buff *skb)
{
	rtable *rt = skb->dst;
	net_device *dev = rt->dev;
	const unsigned int hh_len = plat_ll_reserved_space(dev);
	if (plat_skb_headroom(skb) < hh_len) {
		skb = expand_head(skb, hh_len);
		if (!skb)
			return -ENOMEM;
	}
	plat_rcu_read_lock();
	neighbour *n = plat_ip_neigh_for_gw(rt, skb);
	if (n) {
		const int rc = neigh_output(n, skb, rt->gw_family == 6);
		plat_rcu_read_unlock();
		return rc;
	}
	plat_rcu_read_unlock();
	plat_kfree_skb(skb);
	return -ENOBUFS; // __neigh_create could not make the entry
}

// ip_copy_metadata.
void copy_metadata(sk_buff *to, const sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	to->skb_iif = from->skb_iif;
	plat_skb_dst_drop(to);
	if (from->dst)
		plat_skb_dst_set(to, from->dst);
	to->dev = from->dev;
	to->hash = from->hash;
	to->sw_hash = from->sw_hash;
	to->l4_hash = from->l4_hash;
	if (from->nfct)
		model::skb_set_conntrack(to, from->nfct);
}

// ip_do_fragment's slow path: each piece a new frame with a copy of the
// header, `mtu` bytes of payload at most (a multiple of 8 but for the last),
// offsets continuing the packet's own, MF on all but the last unless the
// packet itself is a non-final fragment. A failure frees the packet; pieces
// already out stay out.
int do_fragment(sk_buff *skb)
{
	if (skb->ip_summed == PLAT_CHECKSUM_PARTIAL) {
		if (int err = plat_skb_checksum_help(skb)) {
			plat_kfree_skb(skb);
			return err;
		}
	}
	const unsigned char *iph = ip_hdr(skb);
	const unsigned int hlen = (iph[0] & 0xf) * 4u;
	unsigned int mtu = dst_mtu(skb);
	if (mtu < hlen + 8) {
		plat_kfree_skb(skb);
		return -EMSGSIZE;
	}
	mtu -= hlen;
	const unsigned int ll_rs = plat_ll_reserved_space(skb->dst->dev);

	// ip_frag_init; IPSKB_FRAG_PMTU is clear in a cleared control block.
	unsigned int left = skb->len - hlen, ptr = hlen;
	unsigned int offset = (kel::get_be16(iph + 6) & IP_OFFSET) << 3;
	const bool not_last_frag = kel::get_be16(iph + 6) & IP_MF;
	while (left > 0) {
		// ip_frag_next
		unsigned int len = left > mtu ? mtu : left;
		if (len < left)
			len &= ~7u;
		sk_buff *skb2 = plat_alloc_skb(len + hlen + ll_rs);
		if (!skb2) {
			plat_kfree_skb(skb);
			return -ENOMEM;
		}
		copy_metadata(skb2, skb);
		plat_skb_reserve(skb2, ll_rs);
		plat_skb_put(skb2, len + hlen);
		plat_skb_reset_network_header(skb2);
		skb2->transport_header = static_cast<std::uint16_t>(skb2->network_header + hlen);
		unsigned char *h = ip_hdr(skb2);
		std::memcpy(h, ip_hdr(skb), hlen);
		if (plat_skb_copy_bits(skb, static_cast<int>(ptr), h + hlen, static_cast<int>(len)))
			die("ip_frag_next: the packet is shorter than its length (BUG)");
		left -= len;
		kel::put_be16(h + 6, static_cast<std::uint16_t>((offset >> 3) | (left > 0 || not_last_frag ? IP_MF : 0)));
		ptr += len;
		offset += len;
		kel::put_be16(h + 2, static_cast<std::uint16_t>(len + hlen));
		plat_ip_send_check(h);
		trace("ip_fragment");
		if (int err = finish_output2(skb2)) {
			plat_kfree_skb(skb);
			return err;
		}
	}
	plat_consume_skb(skb);
	return 0;
}

// ip_fragment: DF forbids it unless the packet may ignore DF.
int fragment(sk_buff *skb)
{
	if (!(kel::get_be16(ip_hdr(skb) + 6) & IP_DF) || skb->ignore_df)
		return do_fragment(skb);
	trace("ip_fragment: DF set, dropped");
	plat_kfree_skb(skb);
	return -EMSGSIZE;
}

} // namespace

int plat_ip_local_out(struct sk_buff *skb)
{
	if (!skb)
		die("ip_local_out(NULL)");
	if (!(ctx().softirq || ctx().bh))
		die("ip_local_out from task context with bottom halves enabled: the logic's callers run in softirq");
	if (!skb->dst)
		die("ip_local_out of a packet without a route (skb_dst is NULL: oops)");
	if (skb->head + skb->network_header != skb->data)
		die("ip_local_out: data is not at the network header");
	if (skb->shinfo->gso_size)
		die("ip_local_out of a GSO packet: not modelled");
	std::memset(skb->cb, 0, sizeof(skb->cb));

	// __ip_local_out
	unsigned char *iph = ip_hdr(skb);
	if (skb->len < 20 || (iph[0] >> 4) != 4 || (iph[0] & 0xf) < 5)
		die("ip_local_out of something that is not an IPv4 packet");
	kel::put_be16(iph + 2, static_cast<std::uint16_t>(skb->len));
	plat_ip_send_check(iph);
	kel::put_be16(reinterpret_cast<unsigned char *>(&skb->protocol), static_cast<std::uint16_t>(ETH_P_IP));
	trace("ip_local_out"); // NF_INET_LOCAL_OUT: no hooks, accepted

	// dst_output: ip_output
	net_device *dev = skb->dst->dev;
	if (!dev)
		die("ip_output on a route without a device");
	skb->dev = dev;
	// NF_INET_POST_ROUTING: no hooks, accepted; then __ip_finish_output.
	if (skb->len > dst_mtu(skb))
		return fragment(skb);
	return finish_output2(skb);
}
