// SPDX-License-Identifier: GPL-2.0
//
// Packet hooks: the uplink's ingress hook and decapsulation, and its
// registration.

#include "kel_vamo_hook.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/kstrto.h"
#include "lib/percpu.h"
#include "lib/string.h"

// ---- Uplink ingress and decapsulation ---------------------------------------------
// kel_eth_ingress_hook takes every frame off the uplink. SoftGRE, VXLAN and
// GENEVE over IPv4 from a configured gateway, and 802.1Q frames of VLAN-type
// tunnels, go to the client the MAC table names or to every interface of the
// VLAN; everything else goes on into the uplink's stack. Outer fragments are
// reassembled first. Softirq, inside the hook's RCU read section; tunnel
// records are used only inside read sections of their own, which copy the
// VLAN out.

static constexpr u16 KEL_GRE_CSUM = 0x8000;
static constexpr u16 KEL_GRE_SEQ = 0x1000;
static constexpr u16 KEL_GRE_VERSION = 0x0007;
static constexpr u16 KEL_VLAN_VID_MASK = 0x0fff;
// Reassembly queues of their own for each kind of outer packet, apart from
// every kernel user's: those run from IP_DEFRAG_LOCAL_DELIVER (0) through
// the connection-tracking ranges to IP_DEFRAG_MACVLAN (196614), so these
// lie far above them.
static constexpr unsigned int KEL_DEFRAG_USER_GRE = 0x6b760001;
static constexpr unsigned int KEL_DEFRAG_USER_UDP = 0x6b760002;
// Pulled at once: the longest GRE header (16 bytes) and an inner Ethernet
// header; or UDP, the tunnel header and an inner Ethernet header.
static constexpr unsigned int KEL_GRE_PULL = 16 + KEL_ETH_HLEN;
static constexpr unsigned int KEL_UDP_PULL = 8 + 8 + KEL_ETH_HLEN;
static constexpr unsigned int KEL_UDP_TUNNEL_HLEN = 8 + 8;

static u32 kel_get_be32(const u8 *p)
{
	be32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return kel::be32_to_cpu(v);
}

static unsigned int kel_ipv4_hlen(const u8 *iph)
{
	return (iph[0] & 0xfu) * 4;
}

static be32 kel_ipv4_saddr(const u8 *iph)
{
	be32 a;
	__builtin_memcpy(&a, iph + 12, sizeof(a));
	return a;
}

static bool kel_ipv4_is_fragment(const u8 *iph)
{
	return kel_get_be16(iph + 6) & (KEL_IP_MF | KEL_IP_OFFSET);
}

void kel_set_inner_hash(sk_buff *skb)
{
	const u8 *eth = plat_skb_data(skb);
	if (kel_get_be16(eth + 12) == KEL_ETH_P_IP && plat_pskb_may_pull(skb, KEL_ETH_HLEN + KEL_IPV4_HLEN_MIN)) {
		const u8 *iph = plat_skb_data(skb) + KEL_ETH_HLEN;
		u32 saddr, daddr;
		__builtin_memcpy(&saddr, iph + 12, sizeof(saddr));
		__builtin_memcpy(&daddr, iph + 16, sizeof(daddr));
		plat_skb_set_hash(skb, kel::jhash_3words(saddr, daddr, iph[9], 0), PLAT_PKT_HASH_TYPE_L3);
		return;
	}
	plat_skb_clear_hash(skb);
}

// The decapsulated frame starts at its Ethernet header: it is received anew
// on the client side, without the uplink's receive time (skb_scrub_packet).
static void kel_decap_reset(sk_buff *skb)
{
	plat_skb_reset_mac_header(skb);
	plat_skb_set_network_header(skb, KEL_ETH_HLEN);
	kel_set_inner_hash(skb);
	plat_nf_reset_ct(skb);
	plat_skb_set_pkt_type(skb, PLAT_PACKET_HOST);
	// No receive time, priority 0, and no checksum state: nothing verified
	// the inner checksum, so a receiver checks it itself. A frame of a
	// local sender (over a veth) with an inner checksum still to be
	// completed stays so: its data is trusted as it is. One whose partial
	// checksum was the outer header's, now gone, has nothing left to do.
	plat_skb_decap_scrub(skb);
	__builtin_memset(plat_skb_cb(skb), 0, PLAT_SKB_CB_SIZE);
}

// RFC 6040 at decapsulation, as INET_ECN_decapsulate: congestion the outer
// header records (CE) goes into an ECN-capable inner IPv4 or IPv6 header; an
// inner one that is not ECN-capable cannot carry it, and the frame is to be
// dropped (false; not freed). Data at the inner Ethernet header; may
// reallocate the head.
static bool kel_ecn_decap(sk_buff *skb, u8 outer_tos)
{
	if ((outer_tos & KEL_ECN_MASK) != KEL_ECN_CE)
		return true;
	unsigned int l2 = KEL_ETH_HLEN;
	u16 type = kel_get_be16(plat_skb_data(skb) + 12);
	if (type == KEL_ETH_P_8021Q) {
		if (!plat_pskb_may_pull(skb, KEL_VLAN_ETH_HLEN))
			return true;
		type = kel_get_be16(plat_skb_data(skb) + 16);
		l2 = KEL_VLAN_ETH_HLEN;
	}
	const bool v4 = type == KEL_ETH_P_IP;
	if ((!v4 && type != KEL_ETH_P_IPV6) || !plat_pskb_may_pull(skb, l2 + (v4 ? KEL_IPV4_HLEN_MIN : 2)))
		return true; // nothing that carries ECN
	const u8 *ip = plat_skb_data(skb) + l2;
	const u8 ecn = v4 ? ip[1] & KEL_ECN_MASK : (ip[1] >> 4) & KEL_ECN_MASK;
	if (ecn == KEL_ECN_NOT_ECT)
		return false;
	if (ecn == KEL_ECN_CE)
		return true;
	const unsigned int ihl = v4 ? kel_ipv4_hlen(ip) : 0;
	if ((v4 && (ihl < KEL_IPV4_HLEN_MIN || !plat_pskb_may_pull(skb, l2 + ihl))) || plat_skb_cow_head(skb, 0))
		return true; // left unmarked rather than written unsafely
	u8 *w = plat_skb_data(skb) + l2;
	if (v4) {
		w[1] |= KEL_ECN_CE;
		plat_ip_send_check(w);
	} else {
		w[1] |= KEL_ECN_CE << 4;
	}
	return true;
}

// Hands the decapsulated frame of `vlan_id` to its client, or floods a group
// destination to the VLAN; consumes it either way. A unicast frame for a
// client of another VLAN, or of none, is dropped.
// `t`: the frame's tunnel, good for the hook's read section.
static void kel_decap_deliver(sk_buff *skb, const kel_tunnel *t, bool gre)
{
	const u16 vlan_id = t->vlan_id;
	const u8 *eth = plat_skb_data(skb);
	if (eth[0] & 1) {
		kel_tunnel_count_rx(t, plat_skb_len(skb));
		kel_flood_to_wlan(skb, vlan_id, nullptr, false, false);
		plat_consume_skb(skb);
		return;
	}
	u16 mac_vlan = 0;
	net_device *dev = kel_mac_lookup(eth, &mac_vlan);
	if (dev && mac_vlan == vlan_id && plat_netdev_registered(dev)) {
		kel_tunnel_count_rx(t, plat_skb_len(skb));
		kel_deliver_skb(skb, dev);
		return;
	}
	if (gre)
		kel_dbg("decap_gre: MAC lookup failed for %pM (dev=%s)\n", eth, dev ? plat_netdev_name(dev) : "none");
	kel_tunnel_drop(skb, t, KEL_DROP_NO_CLIENT);
}

// An outer fragment: malformed ones are freed, the rest go to reassembly.
// True when the frame is no longer the caller's (queued or freed); false
// with the whole datagram in `skb`, linear, data at its IPv4 header.
// Reassembly reads the header as IPv4: one shorter than 20 bytes, or a total
// length that would cut into it, is no fragment it could use.
static bool kel_outer_defrag(sk_buff *skb, unsigned int user)
{
	const u8 *iph = plat_skb_data(skb);
	const unsigned int ihl = kel_ipv4_hlen(iph), tot_len = kel_get_be16(iph + 2);
	if (ihl < KEL_IPV4_HLEN_MIN || tot_len < ihl || plat_pskb_trim_rcsum(skb, tot_len)) {
		kel_drop(skb, KEL_DROP_BAD_HEADER);
		return true;
	}
	plat_skb_reset_network_header(skb);
	// The hook runs before IP has seen the frame: the control block holds
	// what the driver, GRO or a bridge left, and reassembly reads it as
	// IP's (its flags, and the options its expiry error echoes).
	__builtin_memset(plat_skb_cb(skb), 0, PLAT_SKB_CB_SIZE);
	if (plat_ip_defrag(skb, user))
		return true; // kept for the missing fragments, or freed
	if (plat_skb_linearize(skb)) {
		if (user == KEL_DEFRAG_USER_GRE)
			kel_warn_ratelimited("skb_linearize failed after ip_defrag\n");
		else
			kel_warn_ratelimited("skb_linearize failed after VXLAN defrag\n");
		kel_drop(skb, KEL_DROP_NOMEM);
		return true;
	}
	return false;
}

// GRE's flag word decides where the key is and how long the header is.
struct kel_gre_info {
	unsigned int hlen;
	u32 key; // 0 without a key field
};

static kel_gre_info kel_gre_parse(const u8 *gre)
{
	const u16 flags = kel_get_be16(gre);
	kel_gre_info g = { 4, 0 };
	if (flags & KEL_GRE_CSUM)
		g.hlen += 4;
	if (flags & KEL_GRE_KEY) {
		g.key = kel_get_be32(gre + g.hlen);
		g.hlen += 4;
	}
	if (flags & KEL_GRE_SEQ)
		g.hlen += 4;
	return g;
}

// The SoftGRE tunnel of an inner frame: its inner tag's VLAN, else (untagged
// or VLAN 0) the VLAN the key names; it must come from the tunnel's gateway.
// The VLAN found in *vlan_id. RCU read side.
static const kel_tunnel *kel_gre_tunnel(u16 *vlan_id, u32 key, be32 saddr)
{
	kel_tunnel *t = kel_tunnel_find(*vlan_id);
	if (!t && !*vlan_id && key >= 1 && key <= KEL_VLAN_MAX) {
		*vlan_id = static_cast<u16>(key);
		t = kel_tunnel_find(*vlan_id);
	}
	return t && t->encap == KEL_ENCAP_SOFTGRE && t->remote_ip == saddr ? t : nullptr;
}

// True when the frame was consumed; false when it is not a SoftGRE frame of
// a configured tunnel, left for the VLAN path.
static bool kel_decap_softgre(sk_buff *skb)
{
	const u8 *iph = plat_skb_data(skb);
	kel_dbg("decap_gre: len=%u headlen=%u frag_off=0x%04x src=%pI4\n", plat_skb_len(skb), plat_skb_headlen(skb),
		kel_get_be16(iph + 6), iph + 12);
	if (kel_ipv4_is_fragment(iph)) {
		if (kel_outer_defrag(skb, KEL_DEFRAG_USER_GRE))
			return true;
		plat_skb_reset_mac_header(skb);
		kel_dbg("decap_gre: post-defrag len=%u headlen=%u\n", plat_skb_len(skb), plat_skb_headlen(skb));
	}

	const unsigned int ihl = kel_ipv4_hlen(plat_skb_data(skb));
	const unsigned int need = ihl + KEL_GRE_PULL;
	if (!plat_pskb_may_pull(skb, need)) {
		kel_warn_ratelimited("GRE pskb_may_pull failed (skb_len=%u headlen=%u need=%u frag=%d)\n",
				     plat_skb_len(skb), plat_skb_headlen(skb), need,
				     kel_ipv4_is_fragment(plat_skb_data(skb)) ? 1 : 0);
		return false;
	}
	const u8 *gre = plat_skb_data(skb) + ihl;
	// Version 0 only (RFC 2784): another version is another protocol.
	if (kel_get_be16(gre + 2) != KEL_ETH_P_TEB || (kel_get_be16(gre) & KEL_GRE_VERSION))
		return false;
	const kel_gre_info g = kel_gre_parse(gre);
	const unsigned int inner = ihl + g.hlen;
	u16 vlan_id = 0;
	const bool tagged = kel_get_be16(plat_skb_data(skb) + inner + 12) == KEL_ETH_P_8021Q;
	if (tagged) {
		// The tag may lie past what was pulled (a 16-byte GRE header).
		if (!plat_pskb_may_pull(skb, inner + KEL_VLAN_ETH_HLEN))
			return false;
		vlan_id = kel_get_be16(plat_skb_data(skb) + inner + 14) & KEL_VLAN_VID_MASK;
	}
	const be32 saddr = kel_ipv4_saddr(plat_skb_data(skb));
	const u8 outer_tos = plat_skb_data(skb)[1];
	// The hook's read section keeps the tunnel until the frame is delivered.
	kel::rcu_read_guard rcu;
	const kel_tunnel *t = kel_gre_tunnel(&vlan_id, g.key, saddr);
	if (!t) {
		kel_dbg("decap_gre: tunnel lookup failed vlan=%u key=%u src=%pI4\n", vlan_id, g.key, &saddr);
		return false;
	}

	plat_skb_pull(skb, inner);
	if (tagged) {
		// The client gets the frame untagged: the addresses move over the
		// tag, in a header no clone shares.
		if (plat_skb_cow_head(skb, 0)) {
			kel_tunnel_drop(skb, t, KEL_DROP_NOMEM);
			return true;
		}
		u8 *eth = plat_skb_data(skb);
		__builtin_memmove(eth + 4, eth, 2 * kel::ETH_ALEN);
		plat_skb_pull(skb, 4);
	}
	if (!kel_ecn_decap(skb, outer_tos)) {
		kel_tunnel_drop(skb, t, KEL_DROP_BAD_HEADER); // an outer CE the inner header cannot carry
		return true;
	}
	kel_decap_reset(skb);
	const u8 *eth = plat_skb_data(skb);
	kel_dbg("decap_gre: inner dst=%pM src=%pM proto=0x%04x len=%u vlan=%u\n", eth, eth + 6,
		kel_get_be16(eth + 12), plat_skb_len(skb), vlan_id);
	kel_decap_deliver(skb, t, true);
	return true;
}

// The encapsulation a UDP header names: by destination port first, then by
// source port; KEL_ENCAP_NONE for neither.
static u8 kel_udp_encap(const u8 *udp)
{
	const u16 sport = kel_get_be16(udp), dport = kel_get_be16(udp + 2);
	if (dport == KEL_VXLAN_PORT)
		return KEL_ENCAP_VXLAN;
	if (dport == KEL_GENEVE_PORT)
		return KEL_ENCAP_GENEVE;
	if (sport == KEL_VXLAN_PORT)
		return KEL_ENCAP_VXLAN;
	if (sport == KEL_GENEVE_PORT)
		return KEL_ENCAP_GENEVE;
	return KEL_ENCAP_NONE;
}

// VXLAN: the I flag. GENEVE: version 0 without options, carrying Ethernet,
// and neither a control message (O) nor one with critical options (C),
// which are not for a client.
static constexpr u8 KEL_GENEVE_OAM = 0x80, KEL_GENEVE_CRITICAL = 0x40;
static bool kel_udp_tunnel_header_ok(u8 encap, const u8 *th)
{
	if (encap == KEL_ENCAP_VXLAN)
		return th[0] & KEL_VXLAN_FLAG_I;
	return th[0] == 0 && !(th[1] & (KEL_GENEVE_OAM | KEL_GENEVE_CRITICAL)) && kel_get_be16(th + 2) == KEL_ETH_P_TEB;
}

// VXLAN and GENEVE; as kel_decap_softgre.
static bool kel_decap_vxlan(sk_buff *skb)
{
	const u8 *iph = plat_skb_data(skb);
	if (kel_ipv4_is_fragment(iph)) {
		// Every fragment is reassembled, whatever the first one's ports:
		// later fragments carry none, so declining the first would leave
		// the stack a datagram whose other fragments were taken here. A
		// datagram that turns out not to be ours goes up whole.
		if (kel_outer_defrag(skb, KEL_DEFRAG_USER_UDP))
			return true;
	}

	const unsigned int ihl = kel_ipv4_hlen(plat_skb_data(skb));
	if (!plat_pskb_may_pull(skb, ihl + KEL_UDP_PULL))
		return false;
	iph = plat_skb_data(skb);
	const u8 *udp = iph + ihl, *th = udp + 8;
	const u8 encap = kel_udp_encap(udp);
	if (encap == KEL_ENCAP_NONE || !kel_udp_tunnel_header_ok(encap, th))
		return false;
	const u32 vni = u32(th[4]) << 16 | u32(th[5]) << 8 | th[6];
	kel::rcu_read_guard rcu; // kept until the frame is delivered
	const kel_tunnel *t = kel_tunnel_find_rx(vni, encap, kel_ipv4_saddr(iph));
	if (!t)
		return false;
	const u8 outer_tos = iph[1];
	plat_skb_pull(skb, ihl + KEL_UDP_TUNNEL_HLEN); // an inner tag stays
	if (!kel_ecn_decap(skb, outer_tos)) {
		kel_tunnel_drop(skb, t, KEL_DROP_BAD_HEADER); // an outer CE the inner header cannot carry
		return true;
	}
	kel_decap_reset(skb);
	kel_decap_deliver(skb, t, false);
	return true;
}

// Copies of a group frame of a VLAN-type tunnel for every hooked interface
// of the VLAN, sent as they are (no MTU handling); the frame itself goes on.
static void kel_eth_vlan_flood(sk_buff *skb, u16 vlan_id)
{
	sk_buff *first = nullptr, *last = nullptr;
	{
		kel::spin_guard lock(&kel_ctx.hook_lock); // bottom halves are off already
		kel_iface_hook *h;
		list_for_each_entry(h, &kel_ctx.hooks, list) {
			if (h->vlan_id != vlan_id)
				continue;
			sk_buff *c = plat_skb_clone(skb);
			if (!c)
				continue;
			plat_vlan_hwaccel_clear_tag(c);
			plat_skb_forward_scrub(c); // forwarded, as a bridge would
			plat_skb_push(c, KEL_ETH_HLEN);
			plat_skb_reset_mac_header(c);
			plat_skb_set_dev(c, h->dev);
			if (last)
				plat_skb_set_next(last, c);
			else
				first = c;
			last = c;
		}
	}
	while (first) {
		sk_buff *next = plat_skb_next(first);
		plat_skb_mark_not_on_list(first);
		plat_dev_queue_xmit(first);
		first = next;
	}
}

// 802.1Q frames (and untagged ones, as VLAN 0) of VLAN-type tunnels.
static unsigned int kel_eth_vlan_path(sk_buff *skb)
{
	const u16 vlan_id = plat_skb_vlan_tag_present(skb) ? plat_skb_vlan_tag_get(skb) & KEL_VLAN_VID_MASK : 0;
	kel::rcu_read_guard rcu; // the tunnel is counted in it
	const kel_tunnel *t = kel_tunnel_find(vlan_id);
	if (!t || t->encap != KEL_ENCAP_VLAN)
		return PLAT_NF_ACCEPT;
	// The Ethernet header in front of the data: what goes out.
	if (plat_skb_headroom(skb) < KEL_ETH_HLEN)
		return PLAT_NF_ACCEPT;
	const u8 *eth = plat_skb_data(skb) - KEL_ETH_HLEN;
	if (eth[0] & 1) {
		kel_tunnel_count_rx(t, plat_skb_len(skb) + KEL_ETH_HLEN);
		kel_eth_vlan_flood(skb, vlan_id);
		return PLAT_NF_ACCEPT;
	}
	u16 mac_vlan = 0;
	net_device *dev = kel_mac_lookup(eth, &mac_vlan);
	if (!dev || mac_vlan != vlan_id || !plat_netdev_registered(dev))
		return PLAT_NF_ACCEPT;
	kel_tunnel_count_rx(t, plat_skb_len(skb) + KEL_ETH_HLEN);
	plat_vlan_hwaccel_clear_tag(skb);
	plat_skb_forward_scrub(skb);
	plat_skb_push(skb, KEL_ETH_HLEN);
	plat_skb_set_dev(skb, dev);
	plat_skb_reset_mac_header(skb);
	plat_dev_queue_xmit(skb); // consumed whatever the queue says
	return PLAT_NF_STOLEN;
}

unsigned int kel_eth_ingress_hook(void *, sk_buff *skb, net_device *)
{
	if (plat_skb_protocol(skb) == kel::cpu_to_be16(KEL_ETH_P_IP) &&
	    plat_pskb_may_pull(skb, KEL_IPV4_HLEN_MIN)) {
		const u8 proto = plat_skb_data(skb)[9];
		if (proto == KEL_IPPROTO_GRE && kel_decap_softgre(skb))
			return PLAT_NF_STOLEN;
		if (proto == KEL_IPPROTO_UDP && kel_decap_vxlan(skb))
			return PLAT_NF_STOLEN;
	}
	return kel_eth_vlan_path(skb);
}

// Process context under RTNL (SET_ETH), so that the uplink's unregister
// event never runs meanwhile.
int kel_eth_hook_register(net_device *dev)
{
	if (kel_ctx.eth_hooked)
		kel_eth_hook_unregister();
	const char *name = plat_netdev_name(dev);
	int err = plat_nf_register_ingress_init_net(&kel_ctx.eth_hook_ops, dev, kel_eth_ingress_hook, nullptr,
						    PLAT_NF_PRI_FIRST);
	if (err) {
		if (err == -EOPNOTSUPP)
			kel_err("NF_NETDEV_INGRESS not available on %s — rebuild kernel with CONFIG_NETFILTER_INGRESS=y\n",
				name);
		else
			kel_err("failed to register eth ingress hook on %s: %d (kernel/module header mismatch?)\n", name,
				err);
		return err;
	}
	kel_ctx.eth_hooked = true;
	const unsigned int mtu = kel_resolve_mtu(dev);
	kel_info("eth ingress hook registered on %s (mtu %u)\n", name, mtu);
	kel::write_once(kel_ctx.eth_mtu, mtu);

	u8 mac[kel::ETH_ALEN];
	if (kel_read_sysfs_mac(name, mac)) {
		__builtin_memcpy(kel_ctx.diag_mac, mac, sizeof(mac));
		kel_info("diag-anchor sourced from %s (%pM)\n", name, kel_ctx.diag_mac);
	} else {
		kel_warn("failed to read %s MAC from sysfs — diag MACs will use random fallback\n", name);
	}
	return 0;
}

// Process context under RTNL (SET_ETH, the unregister event), or alone at
// unload: two unregistrations at once would both find the hook registered.
// Hook runs that began before the unregistration may still be reading
// eth_hook_ops, which the next registration refills: they are waited for
// here.
void kel_eth_hook_unregister()
{
	if (!kel_ctx.eth_hooked)
		return;
	plat_nf_unregister_ingress(&kel_ctx.eth_hook_ops);
	plat_synchronize_net();
	kel_ctx.eth_hooked = false;
	kel_info("eth ingress hook unregistered\n");
}
