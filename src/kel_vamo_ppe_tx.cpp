// SPDX-License-Identifier: GPL-2.0
//
// Hardware transmit: client frames handed to a tunnel's virtual port, the
// frames the engine hands back (its source and destination exceptions), and
// the engine's transmit counters.

#include "kel_vamo_hook.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/percpu.h"

// ---- Client frames to the engine -------------------------------------------------------

// The uplink MTU the tunnel's outer packets must fit, as software
// encapsulation sees it.
static unsigned int kel_ppe_tx_mtu()
{
	unsigned int mtu = kel::read_once(kel_ctx.eth_mtu);
	if (!mtu)
		mtu = 1500;
	const unsigned int cap = kel::read_once(tunnel_mtu);
	return cap && cap < mtu ? cap : mtu;
}

// A frame the stack aggregated (GSO): segmented here, and the segments go
// all to the engine or, when any of them would not fit the uplink once
// encapsulated, all to software, so that one flow's segments never take
// both paths and arrive out of order.
static kel_ppe_tx_result kel_ppe_tx_gso(sk_buff *skb, kel_tunnel *t, s32 vp, unsigned int mtu)
{
	plat_skb_push(skb, KEL_ETH_HLEN);
	plat_skb_reset_mac_header(skb);
	sk_buff *segs = plat_skb_gso_segment(skb);
	if (!segs) {
		kel_tunnel_drop(skb, t, KEL_DROP_NOMEM);
		return KEL_PPE_TX_DROPPED;
	}
	plat_consume_skb(skb);

	const unsigned int overhead = kel_ppe_encap_overhead(t);
	bool software = false;
	for (sk_buff *s = segs; s; s = plat_skb_next(s))
		if (plat_skb_len(s) - KEL_ETH_HLEN + overhead > mtu)
			software = true;

	bool sent = false;
	for (sk_buff *s = segs, *next; s; s = next) {
		next = plat_skb_next(s);
		plat_skb_mark_not_on_list(s);
		plat_skb_reset_mac_header(s);
		if (software) {
			plat_skb_pull(s, KEL_ETH_HLEN);
			sent |= kel_tunnel_encap(s, t) == 0;
		} else {
			sent |= sdk.ppe_vp_tx_to_vp(vp, s);
		}
	}
	if (software)
		return sent ? KEL_PPE_TX_SW_SENT : KEL_PPE_TX_SW_DROPPED;
	return sent ? KEL_PPE_TX_SENT : KEL_PPE_TX_DROPPED;
}

// A tunnel has a virtual port (above 63) only while a hardware instance of
// it is published; the acquire pairs with publication's release, so a port
// seen here comes with the instance behind it.
kel_ppe_tx_result kel_ppe_tx(sk_buff *skb, kel_tunnel *t)
{
	const s32 vp = kel::load_acquire(t->ppe_vp);
	if (vp <= 63)
		return KEL_PPE_TX_SW;
	const unsigned int mtu = kel_ppe_tx_mtu();
	if (plat_skb_gso_size(skb))
		return kel_ppe_tx_gso(skb, t, vp, mtu);

	// Too big for one outer packet: software fragments it or answers the
	// client with an ICMP error, which the engine would not.
	if (plat_skb_len(skb) + kel_ppe_encap_overhead(t) > mtu)
		return KEL_PPE_TX_SW;
	// The engine sends the bytes as they are.
	if (plat_skb_ip_summed(skb) == PLAT_CHECKSUM_PARTIAL && plat_skb_checksum_help(skb))
		return KEL_PPE_TX_SW;
	plat_skb_push(skb, KEL_ETH_HLEN);
	plat_skb_reset_mac_header(skb);
	return sdk.ppe_vp_tx_to_vp(vp, skb) ? KEL_PPE_TX_SENT : KEL_PPE_TX_DROPPED;
}

// ---- Exceptions -------------------------------------------------------------------------

// The instance a frame from the engine belongs to: its device must be one of
// our "kelppe" devices, for only those carry an instance record. Anything
// else (no device, or one a confused driver put there) is not looked into.
static kel_ppe_priv *kel_ppe_excp_priv(sk_buff *skb)
{
	return kel_ppe_priv_of(plat_skb_dev(skb));
}

// A decapsulated frame the engine did not deliver itself: delivered to the
// client in software, if it comes from the VLAN's current instance (or the
// one being built for the tunnel now, whose decapsulation may already run).
// The frame is taken on every path.
bool kel_ppe_src_excp(ppe_tun_excp_info *info, void *)
{
	sk_buff *skb = info->skb;
	kel_ppe_priv *priv = kel_ppe_excp_priv(skb);
	if (!priv) {
		kel_drop(skb, KEL_DROP_UNSUPPORTED);
		return true;
	}
	if (!plat_pskb_may_pull(skb, KEL_ETH_HLEN)) {
		kel_drop(skb, KEL_DROP_TOO_SHORT);
		return true;
	}
	const net_device *dev = plat_skb_dev(skb);
	kel::rcu_read_guard rcu;
	kel_tunnel *t = kel_tunnel_find(priv->vlan_id);
	const net_device *cur = t ? kel::read_once(t->ppe_dev) : nullptr;
	const bool current = t && (cur == dev || (!cur && priv->attempt == kel::read_once(t->ppe_attempt)));
	if (!current || kel::read_once(priv->retired)) {
		kel_drop(skb, KEL_DROP_UNSUPPORTED);
		return true;
	}

	// Received anew on the client side. The engine checked the frame's
	// checksums when it decapsulated it.
	plat_skb_reset_mac_header(skb);
	plat_skb_set_network_header(skb, KEL_ETH_HLEN);
	kel_set_inner_hash(skb);
	plat_nf_reset_ct(skb);
	plat_skb_set_pkt_type(skb, PLAT_PACKET_HOST);
	plat_skb_set_ip_summed(skb, PLAT_CHECKSUM_UNNECESSARY);
	plat_skb_set_priority(skb, 0);
	__builtin_memset(plat_skb_cb(skb), 0, PLAT_SKB_CB_SIZE);

	const u8 *eth = plat_skb_data(skb);
	if (eth[0] & 1) {
		kel_tunnel_count_rx(t, plat_skb_len(skb));
		kel_flood_to_wlan(skb, priv->vlan_id, nullptr, false, false);
		plat_consume_skb(skb);
		return true;
	}
	u16 mac_vlan = 0;
	net_device *wlan_dev = kel_mac_lookup(eth, &mac_vlan);
	if (!wlan_dev || mac_vlan != priv->vlan_id || !plat_netdev_registered(wlan_dev)) {
		kel_tunnel_drop(skb, t, KEL_DROP_NO_CLIENT);
		return true;
	}
	kel_tunnel_count_rx(t, plat_skb_len(skb));
	kel_deliver_skb(skb, wlan_dev);
	return true;
}

static void kel_ppe_dest_drop(sk_buff *skb, kel_drop_reason reason)
{
	const net_device *dev = plat_skb_dev(skb);
	kel_warn_ratelimited("ppe dest exception on %s, dropping\n", dev ? plat_netdev_name(dev) : "?");
	kel_drop(skb, reason);
}

// Whether a destination exception of `len` bytes (Ethernet header
// included) from the tunnel's current instance is one software should
// send: only a frame beyond the encapsulation gate, the one reason the
// engine has to send it to the CPU. Anything within it is a frame the
// engine should have encapsulated itself and is not second-guessed.
static bool kel_ppe_dest_over_gate(const kel_tunnel *t, const kel_ppe_priv *priv, unsigned int len)
{
	unsigned int max = kel_ppe_inner_frame_max(t);
	const unsigned int gate = kel::read_once(priv->gate_max);
	if (gate && (!max || max > gate))
		max = gate;
	return max && len > max;
}

// A client frame the engine was to encapsulate but sent to the CPU: sent
// through the tunnel in software, as if it had just come from the client's
// interface. The frame is taken on every path.
bool kel_ppe_dest_excp(ppe_tun_excp_info *info, void *)
{
	sk_buff *skb = info->skb;
	kel_ppe_priv *priv = kel_ppe_excp_priv(skb);
	if (!priv) {
		kel_ppe_dest_drop(skb, KEL_DROP_UNSUPPORTED);
		return true;
	}
	if (!plat_pskb_may_pull(skb, KEL_ETH_HLEN)) {
		kel_ppe_dest_drop(skb, KEL_DROP_TOO_SHORT);
		return true;
	}
	const net_device *dev = plat_skb_dev(skb);
	kel::rcu_read_guard rcu;
	u16 mac_vlan = 0;
	net_device *wlan_dev = kel_mac_lookup(plat_skb_data(skb) + 6, &mac_vlan);
	if (!wlan_dev || mac_vlan != priv->vlan_id || !plat_netdev_registered(wlan_dev)) {
		kel_ppe_dest_drop(skb, KEL_DROP_NO_CLIENT);
		return true;
	}
	kel_tunnel *t = kel_tunnel_find(priv->vlan_id);
	if (!t) {
		kel_ppe_dest_drop(skb, KEL_DROP_UNSUPPORTED);
		return true;
	}
	const net_device *cur = kel::read_once(t->ppe_dev);
	bool software;
	if (cur == dev)
		software = kel_ppe_dest_over_gate(t, priv, plat_skb_len(skb));
	else
		// A retired instance drains what it still holds through software.
		software = !cur && kel::read_once(priv->retired);
	if (!software) {
		kel_ppe_dest_drop(skb, KEL_DROP_UNSUPPORTED);
		return true;
	}

	plat_skb_set_dev(skb, wlan_dev);
	plat_nf_reset_ct(skb);
	plat_skb_set_ip_summed(skb, PLAT_CHECKSUM_NONE);
	plat_skb_set_priority(skb, 0);
	__builtin_memset(plat_skb_cb(skb), 0, PLAT_SKB_CB_SIZE);
	plat_skb_pull(skb, KEL_ETH_HLEN);
	if (t->encap == KEL_ENCAP_VLAN) {
		kel_vlan_xmit(skb, priv->vlan_id);
		return true;
	}
	const unsigned int pkt_len = plat_skb_len(skb);
	const int err = kel_tunnel_encap(skb, t);
	kel_pcpu_stats *stats = kel::this_cpu_ptr(kel_ctx.stats);
	kel_stat_add(stats->tunnel_sw_pkts, 1);
	if (!err) {
		kel_stat_add(stats->tunnel_tx_pkts, 1);
		kel_stat_add(stats->tunnel_tx_bytes, pkt_len);
		kel_tunnel_count_tx(t, pkt_len + KEL_ETH_HLEN);
	}
	return true;
}

// ---- Transmit counters ----------------------------------------------------------------------

static u64 kel_ppe_hw_tx_packets;  // atomic

u64 kel_ppe_hw_tx_count() { return __atomic_load_n(&kel_ppe_hw_tx_packets, __ATOMIC_RELAXED); }

// The engine's counter is 32 bits and wraps: the difference modulo 2^32 is
// what the instance sent since its last sample.
bool kel_ppe_sample_owner(kel_ppe_priv *priv)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	const s32 vp = sdk.ppe_drv_port_num_from_dev(priv->nss_dev);
	if (vp <= 63)
		return false;
	ppe_drv_port_hw_stats stats{};
	if (!sdk.ppe_drv_port_get_vp_stats(s16(vp), &stats))
		return false;
	__atomic_fetch_add(&kel_ppe_hw_tx_packets, u64(u32(stats.tx_pkts - priv->stats_tx_last)), __ATOMIC_RELAXED);
	priv->stats_tx_last = stats.tx_pkts;
	return true;
}

void kel_ppe_sample_hw_stats()
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	kel_ppe_priv *priv;
	list_for_each_entry(priv, &kel_ppe_owners, owner_node)
		kel_ppe_sample_owner(priv);
}
