// SPDX-License-Identifier: GPL-2.0
//
// Packet hooks: delivery to a downstream interface (IPv4 fragmented in
// software when it does not fit) and flooding a VLAN's interfaces.

#include "kel_vamo_hook.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/kstrto.h"
#include "lib/percpu.h"
#include "lib/string.h"

// ---- Delivery and flooding ---------------------------------------------------------
// Frames given to kel_deliver_skb and kel_flood_to_wlan are complete Ethernet
// frames: data and MAC header at the Ethernet header. All of it runs in
// softirq or with bottom halves disabled.

// The segmentation types of outer headers that decapsulation removed.
static constexpr unsigned int KEL_GSO_TUNNEL_TYPES = PLAT_SKB_GSO_GRE | PLAT_SKB_GSO_GRE_CSUM |
						     PLAT_SKB_GSO_UDP_TUNNEL | PLAT_SKB_GSO_UDP_TUNNEL_CSUM;

// The EtherType field of the Ethernet header at data, in network order;
// false for a frame too short to hold one.
static bool kel_eth_type(const sk_buff *skb, be16 *type)
{
	return plat_skb_copy_bits(skb, 12, type, sizeof(*type)) == 0;
}

static void kel_deliver_xmit(sk_buff *skb, net_device *dev, be16 type)
{
	plat_skb_set_dev(skb, dev);
	plat_skb_set_protocol(skb, type);
	plat_dev_queue_xmit(skb);
}

bool kel_frag_parse(const sk_buff *skb, unsigned int l2_hlen, kel_frag_hdrs *h)
{
	if (plat_skb_len(skb) < l2_hlen + KEL_IPV4_HLEN_MIN)
		return false;
	const u8 *data = plat_skb_data(skb);
	const u8 *iph = data + l2_hlen;
	h->l2_hlen = l2_hlen;
	h->iph_len = (iph[0] & 0xfu) * 4;
	h->tot_len = kel_get_be16(iph + 2);
	if (h->iph_len < KEL_IPV4_HLEN_MIN || h->iph_len > h->tot_len ||
	    plat_skb_len(skb) - h->l2_hlen < h->tot_len)
		return false;
	__builtin_memcpy(h->l2, data, h->l2_hlen);
	__builtin_memcpy(h->iph, iph, h->iph_len);
	if (!kel_get_be16(h->iph + 4))
		plat_ip_select_ident(h->iph, 1);
	return true;
}

// The options of a fragment after the first: only those with the copied
// flag stay, the others become no-operations of the same length, so the
// header keeps its size (RFC 791; ip_options_fragment).
static void kel_frag_options(u8 *iph, unsigned int iph_len)
{
	static constexpr u8 IPOPT_END = 0, IPOPT_NOOP = 1, IPOPT_COPIED = 0x80;
	u8 *opt = iph + KEL_IPV4_HLEN_MIN;
	unsigned int left = iph_len - KEL_IPV4_HLEN_MIN;
	while (left > 0) {
		if (opt[0] == IPOPT_END)
			return;
		if (opt[0] == IPOPT_NOOP) {
			opt++;
			left--;
			continue;
		}
		const unsigned int len = left >= 2 ? opt[1] : 0;
		if (len < 2 || len > left)
			return;
		if (!(opt[0] & IPOPT_COPIED))
			__builtin_memset(opt, IPOPT_NOOP, len);
		opt += len;
		left -= len;
	}
}

sk_buff *kel_frag_build(const sk_buff *skb, const kel_frag_hdrs &h, unsigned int room, unsigned int off,
			unsigned int now, bool more)
{
	sk_buff *f = plat_alloc_skb(room + h.l2_hlen + h.iph_len + now);
	if (!f)
		return nullptr;
	plat_skb_reserve(f, room);
	__builtin_memcpy(plat_skb_put(f, h.l2_hlen), h.l2, h.l2_hlen);
	plat_skb_reset_mac_header(f);
	u8 *iph = plat_skb_put(f, h.iph_len);
	__builtin_memcpy(iph, h.iph, h.iph_len);
	if (off)
		kel_frag_options(iph, h.iph_len);
	plat_skb_set_network_header(f, int(h.l2_hlen));
	kel_put_be16(iph + 2, u16(h.iph_len + now));
	// Don't-fragment is dropped: these are fragments now.
	const u16 frag = kel_get_be16(h.iph + 6);
	const bool mf = (frag & KEL_IP_MF) || more;
	kel_put_be16(iph + 6, u16(((frag & KEL_IP_OFFSET) + off / 8) | (mf ? KEL_IP_MF : 0)));
	plat_ip_send_check(iph);
	plat_skb_copy_bits(skb, int(h.l2_hlen + h.iph_len + off), plat_skb_put(f, now), int(now));
	return f;
}

// An IPv4 datagram, optionally 802.1Q-tagged, with a sound header: linear
// from here on, its headers in `h`. False otherwise.
static bool kel_frag_headers(sk_buff *skb, be16 type, kel_frag_hdrs *h)
{
	be16 inner = type;
	unsigned int l2_hlen = KEL_ETH_HLEN;
	if (type == kel::cpu_to_be16(KEL_ETH_P_8021Q)) {
		l2_hlen = KEL_VLAN_ETH_HLEN;
		if (plat_skb_copy_bits(skb, KEL_ETH_HLEN + 2, &inner, sizeof(inner)))
			return false;
	}
	if (inner != kel::cpu_to_be16(KEL_ETH_P_IP))
		return false;
	if (!plat_pskb_may_pull(skb, l2_hlen + KEL_IPV4_HLEN_MIN) || plat_skb_linearize(skb))
		return false;
	return kel_frag_parse(skb, l2_hlen, h);
}

// Sends the datagram of `skb` to `dev` in fragments of at most `mtu` bytes
// of IPv4, each a new frame sized for it. An allocation failure ends the
// datagram there; the fragments already queued stay queued.
static void kel_frag_send(const sk_buff *skb, net_device *dev, unsigned int mtu, be16 type,
			  const kel_frag_hdrs &h)
{
	if (mtu <= h.iph_len)
		return;
	const unsigned int max_payload = (mtu - h.iph_len) & ~7u;
	if (!max_payload)
		return;
	const unsigned int room = plat_ll_reserved_space(dev);
	const bool tagged = plat_skb_vlan_tag_present(skb);

	unsigned int left = h.tot_len - h.iph_len, off = 0;
	while (left > 0) {
		const unsigned int now = left < max_payload ? left : max_payload;
		sk_buff *f = kel_frag_build(skb, h, room, off, now, left > now);
		if (!f)
			return;
		// A tag held out of band goes with every piece, as with the whole frame.
		if (tagged)
			plat_vlan_hwaccel_put_tag(f, plat_skb_vlan_proto(skb), plat_skb_vlan_tag_get(skb));
		kel_deliver_xmit(f, dev, type);
		off += now;
		left -= now;
	}
}

void kel_deliver_skb(sk_buff *skb, net_device *dev)
{
	const unsigned int mtu = kel_hook_cached_mtu(dev);
	const unsigned int len = plat_skb_len(skb);
	kel_dbg("deliver: dev=%s len=%u mtu=%u\n", plat_netdev_name(dev), len, mtu);
	be16 type;
	if (!kel_eth_type(skb, &type)) {
		kel_drop(skb, KEL_DROP_TOO_SHORT); // not even an Ethernet header
		return;
	}
	if (len <= mtu + KEL_ETH_HLEN) {
		kel_deliver_xmit(skb, dev, type);
		return;
	}
	if (plat_skb_gso_size(skb)) {
		// The device or the stack segments it; the outer headers its
		// tunnel types describe are gone.
		plat_skb_set_gso_type(skb, plat_skb_gso_type(skb) & ~KEL_GSO_TUNNEL_TYPES);
		plat_skb_clear_encapsulation(skb);
		kel_deliver_xmit(skb, dev, type);
		return;
	}
	kel_frag_hdrs h;
	if (!kel_frag_headers(skb, type, &h)) {
		kel_drop(skb, KEL_DROP_TOO_BIG); // not IPv4, malformed, or not linearisable
		return;
	}
	// A sender that left its checksum to the device (a veth, a tap) holds
	// only the pseudo-header sum there: the pieces carry it as it is, so it
	// is completed first (ip_do_fragment).
	if (plat_skb_ip_summed(skb) == PLAT_CHECKSUM_PARTIAL && plat_skb_checksum_help(skb)) {
		kel_drop(skb, KEL_DROP_NOMEM); // its header could not be made writable
		return;
	}
	kel_frag_send(skb, dev, mtu, type, h);
	plat_consume_skb(skb);
}

unsigned int kel_flood_to_wlan(sk_buff *skb, u16 vlan_id, const net_device *skip, bool deep_copy,
			       bool skip_ports)
{
	be16 type;
	if (!kel_eth_type(skb, &type))
		return 0;
	sk_buff *first = nullptr, *last = nullptr;
	{
		kel::spin_guard lock(&kel_ctx.hook_lock); // bottom halves are off already
		kel_iface_hook *h;
		list_for_each_entry(h, &kel_ctx.hooks, list) {
			if (h->vlan_id != vlan_id || h->dev == skip || (skip_ports && h->is_port) ||
			    !plat_netdev_registered(h->dev))
				continue;
			sk_buff *copy = deep_copy ? plat_skb_copy(skb) : plat_skb_clone(skb);
			if (!copy)
				continue;
			plat_skb_set_dev(copy, h->dev);
			plat_skb_set_protocol(copy, type);
			if (last)
				plat_skb_set_next(last, copy);
			else
				first = copy;
			last = copy;
		}
	}
	// Delivery takes hook_lock again for the MTU, so it waits until here.
	// The devices stay valid meanwhile: a device's hook goes before it
	// does, and it is freed only after this read section.
	unsigned int sent = 0;
	while (first) {
		sk_buff *next = plat_skb_next(first);
		plat_skb_mark_not_on_list(first);
		kel_deliver_skb(first, plat_skb_dev(first));
		first = next;
		sent++;
	}
	return sent;
}

void kel_vlan_xmit(sk_buff *skb, u16 vlan_id)
{
	if (kel_vlan_forward(skb, vlan_id) == PLAT_NF_DROP)
		kel_drop(skb, KEL_DROP_NO_UPLINK);
}
