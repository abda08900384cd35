// SPDX-License-Identifier: GPL-2.0
//
// Packet hooks: the client ingress hook (learning, local switching, the
// VLAN path and the tunnel path).

#include "kel_vamo_hook.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/kstrto.h"
#include "lib/percpu.h"
#include "lib/string.h"

// ---- Client ingress --------------------------------------------------------------

bool kel_local_switch_on(const kel_tunnel *t)
{
	const u8 ls = kel::read_once(t->local_switch);
	return ls == KEL_LS_ON || (ls == KEL_LS_UNSET && kel::read_once(local_switch_default));
}

void kel_local_switch_count(kel_tunnel *t, unsigned int value, bool flood)
{
	kel_pcpu_stats *stats = kel::this_cpu_ptr(kel_ctx.stats);
	// A replacing tunnel takes the block over and clears it here; counts
	// that race with that land in the block or are not made.
	kel_tunnel_stats *ls = kel::read_once(t->ls_stats);
	kel_tunnel_stats *vlan = ls ? kel::this_cpu_ptr(ls) : nullptr;
	if (flood) {
		kel_stat_add(stats->local_sw_flood, value);
		if (vlan)
			kel_stat_add(vlan->flood, value);
		return;
	}
	kel_stat_add(stats->local_sw_pkts, 1);
	kel_stat_add(stats->local_sw_bytes, value);
	if (vlan) {
		kel_stat_add(vlan->pkts, 1);
		kel_stat_add(vlan->bytes, value);
	}
}

// Local switching of a frame received on `h` for tunnel `t`; `eth` is its
// Ethernet header. A group destination gets copies on the VLAN's other
// interfaces and the frame goes on to the gateway (false). A unicast
// destination seen lately on another interface of the VLAN gets the frame
// itself (true: consumed), unless it leads from a port to a port.
static bool kel_ingress_local(kel_iface_hook *h, sk_buff *skb, kel_tunnel *t, const u8 *eth)
{
	if (eth[0] & 1) {
		plat_skb_push(skb, KEL_ETH_HLEN);
		plat_skb_reset_mac_header(skb);
		const unsigned int sent = kel_flood_to_wlan(skb, h->vlan_id, h->dev, true, h->is_port);
		plat_skb_pull(skb, KEL_ETH_HLEN);
		if (sent)
			kel_local_switch_count(t, sent, true);
		return false;
	}
	u16 dst_vlan = 0;
	bool dst_is_port = false;
	net_device *dst = kel_mac_lookup_fresh(eth, &dst_vlan, &dst_is_port,
					       kel::read_once(local_switch_max_age) * plat_hz());
	if (!dst || dst == h->dev || dst_vlan != h->vlan_id || (h->is_port && dst_is_port) ||
	    !plat_netdev_registered(dst))
		return false;
	kel_local_switch_count(t, plat_skb_len(skb) + KEL_ETH_HLEN, false);
	kel_dbg("local-switch: %pM %s -> %s vlan=%u\n", eth, plat_netdev_name(h->dev), plat_netdev_name(dst),
		h->vlan_id);
	plat_skb_push(skb, KEL_ETH_HLEN);
	plat_skb_reset_mac_header(skb);
	kel_deliver_skb(skb, dst);
	return true;
}

// The tunnel encapsulations: the hardware port first, software otherwise.
// Consumes the frame; counts it on this CPU by where it went.
static unsigned int kel_ingress_tunnel(kel_iface_hook *h, sk_buff *skb, kel_tunnel *t, const u8 *eth)
{
	const unsigned int len = plat_skb_len(skb);
	kel_ppe_upstream_learn(t, eth, h->vlan_id);
	const kel_ppe_tx_result res = kel_ppe_tx(skb, t);
	bool sent;
	if (res == KEL_PPE_TX_SW)
		sent = kel_tunnel_encap(skb, t) == 0; // frees it on failure
	else
		sent = res == KEL_PPE_TX_SW_SENT || res == KEL_PPE_TX_SENT;

	kel_pcpu_stats *stats = kel::this_cpu_ptr(kel_ctx.stats);
	if (res == KEL_PPE_TX_SW || res == KEL_PPE_TX_SW_SENT || res == KEL_PPE_TX_SW_DROPPED) {
		kel_stat_add(stats->tunnel_sw_pkts, 1);
		if (sent) {
			kel_stat_add(stats->tunnel_tx_pkts, 1);
			kel_stat_add(stats->tunnel_tx_bytes, len);
		}
	} else {
		kel_stat_add(stats->tunnel_hw_pkts, 1);
		if (sent) {
			kel_stat_add(stats->ppe_cpu_submit_pkts, 1);
			kel_stat_add(stats->ppe_cpu_submit_bytes, len);
		}
	}
	if (sent)
		kel_tunnel_count_tx(t, len + KEL_ETH_HLEN);
	return PLAT_NF_STOLEN;
}

// A destination that is this host's, not the VLAN's, as Linux's bridge
// sees it (br_handle_frame, is_link_local_ether_addr): the link-local group
// addresses 01:80:c2:00:00:00-0f, which no bridge forwards (802.1X's PAE
// address among them), and the receiving interface's own address. The
// access point's 802.1X and pre-authentication frames come this way when
// hostapd takes them from the interface rather than from the driver.
static bool kel_for_this_host(const u8 *dst, const net_device *in)
{
	if (dst[0] & 1) {
		static constexpr u8 link_local[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
		return __builtin_memcmp(dst, link_local, sizeof(link_local)) == 0 && !(dst[5] & 0xf0);
	}
	return kel::ether_addr_equal(dst, plat_netdev_addr(in));
}

// Every client frame: learn its sender; then, if the VLAN has a tunnel and
// the frame is not for this host, switch it locally or send it to the
// gateway. Frames of VLANs without one go on into the stack.
unsigned int kel_ingress_hook(void *priv, sk_buff *skb, net_device *in)
{
	if (unlikely(!in))
		return PLAT_NF_ACCEPT;
	auto *h = static_cast<kel_iface_hook *>(priv);
	if (kel_iface_stats *s = h->stats ? kel::this_cpu_ptr(h->stats) : nullptr) {
		kel_stat_add(s->rx_pkts, 1);
		kel_stat_add(s->rx_bytes, plat_skb_len(skb) + KEL_ETH_HLEN);
	}
	const u8 *eth = plat_skb_mac_header(skb);
	kel_mac_learn(eth + kel::ETH_ALEN, in, h->vlan_id, h->is_port);

	kel::rcu_read_guard rcu; // the tunnel is used only inside it
	kel_tunnel *t = kel_hook_tunnel(h);
	if (!t || t->encap == KEL_ENCAP_NONE || kel_for_this_host(eth, in))
		return PLAT_NF_ACCEPT;
	// Forwarded from here on, as a bridge would: the receive time is not
	// a departure time for the egress (fq would take it for one), and a
	// receive sum no longer matches once the header goes back on.
	plat_skb_forward_scrub(skb);
	if (kel_local_switch_on(t) && kel_ingress_local(h, skb, t, eth))
		return PLAT_NF_STOLEN;
	if (t->encap == KEL_ENCAP_VLAN) {
		const unsigned int len = plat_skb_len(skb) + KEL_ETH_HLEN;
		if (kel_vlan_forward(skb, h->vlan_id) == PLAT_NF_DROP) {
			kel_tunnel_drop(skb, t, KEL_DROP_NO_UPLINK);
			if (h->stats)
				kel_stat_add(kel::this_cpu_ptr(h->stats)->drops, 1);
		} else {
			kel_tunnel_count_tx(t, len);
		}
		return PLAT_NF_STOLEN;
	}
	return kel_ingress_tunnel(h, skb, t, eth);
}

// `skb` in the receive state. The data moves back over the Ethernet header;
// frames with a VLAN leave tagged out of band, and a tag the frame already
// held out of band goes into the frame, inside the new one.
unsigned int kel_vlan_forward(sk_buff *skb, u16 vlan_id)
{
	net_device *eth = kel_eth_dev_rcu(); // the hook's read section keeps it
	if (!eth)
		return PLAT_NF_DROP; // untouched: the caller frees it
	plat_skb_push(skb, KEL_ETH_HLEN);
	plat_skb_reset_mac_header(skb);
	if (vlan_id && plat_skb_vlan_push(skb, kel::cpu_to_be16(KEL_ETH_P_8021Q), vlan_id)) {
		kel_drop(skb, KEL_DROP_NOMEM);
		return PLAT_NF_STOLEN;
	}
	kel_pcpu_stats *stats = kel::this_cpu_ptr(kel_ctx.stats);
	kel_stat_add(stats->vlan_pkts, 1);
	kel_stat_add(stats->vlan_bytes, plat_skb_len(skb));
	plat_skb_set_dev(skb, eth);
	plat_dev_queue_xmit(skb); // consumed whatever the queue says
	return PLAT_NF_STOLEN;
}
