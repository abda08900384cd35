// SPDX-License-Identifier: GPL-2.0
//
// Packet hooks: which downstream interfaces carry client traffic, their
// ingress hooks and their binding to the tunnel of their VLAN, and the
// network-device event listener.
//
// kel_ctx.hook_lock guards the list of hook records and their fields; it is
// a leaf lock, never held across a registration, an allocation or a file
// read. The packet path reads a record's cached tunnel under RCU only.
//
// Only the initial network namespace is served: what happens elsewhere is
// untrusted. Hooks are added and removed under RTNL, which every device
// event, unregistration and namespace move holds, so a device cannot leave
// the initial namespace between its check and its hook.

#include "kel_vamo.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/kstrto.h"
#include "lib/percpu.h"
#include "lib/string.h"

static plat_notifier kel_hook_notifier;

enum kel_mtu_trust kel_mtu_trust;

// ---- Names -----------------------------------------------------------------------

bool kel_is_wlan(const net_device *dev)
{
	if (!dev)
		return false;
	const char *name = plat_netdev_name(dev);
	if (kel::str_starts_with(name, "phy"))
		return kel::str_find(name, "-ap") || kel::str_find(name, ".");
	// "kel-v": the host side of a diagnostic pair is a client interface.
	return kel::str_starts_with(name, "wlan") || kel::str_starts_with(name, "kel-v");
}

u16 kel_parse_vlan_id(const char *name)
{
	const char *v = kel::str_find(name, "-v");
	if (!v || !kel::is_digit(v[2]))
		return 0;
	unsigned int vlan;
	if (kel::kstrtouint(v + 2, 10, &vlan) || vlan > KEL_VLAN_MAX)
		return 0;
	return static_cast<u16>(vlan);
}

// ---- MTU -------------------------------------------------------------------------

// "/sys/class/net/<name>/<attr>" into `path`; false for a name that is not
// a device name. The path is made of a device name and nothing else; a name
// never holds a '/' and is never "." or "..", which keeps the read inside
// the device's own sysfs directory. Refuse anything else outright.
template <size_t N>
static bool kel_sysfs_path(const char *name, const char (&attr)[N], char (&path)[64])
{
	static constexpr char dir[] = "/sys/class/net/";
	static_assert(sizeof(dir) - 1 + PLAT_IFNAMSIZ - 1 + 1 + N <= sizeof(path));
	const size_t len = __builtin_strlen(name);
	if (!len || len >= PLAT_IFNAMSIZ || kel::str_find(name, "/") || !__builtin_strcmp(name, ".") ||
	    !__builtin_strcmp(name, ".."))
		return false;
	char *p = path;
	__builtin_memcpy(p, dir, sizeof(dir) - 1);
	p += sizeof(dir) - 1;
	__builtin_memcpy(p, name, len);
	p += len;
	*p++ = '/';
	__builtin_memcpy(p, attr, N);
	return true;
}

unsigned int kel_read_sysfs_mtu(const char *name)
{
	char path[64];
	if (!kel_sysfs_path(name, "mtu", path))
		return 0;

	char text[16];
	long n = plat_read_file(path, text, sizeof(text) - 1);
	if (n <= 0)
		return 0;
	text[n] = '\0';
	unsigned int mtu;
	return kel::kstrtouint(text, 10, &mtu) ? 0 : mtu;
}

// The first comparison with sysfs decides for every device and for good;
// the compare-and-swap lets exactly one caller decide (and warn).
static bool kel_mtu_trust_decide(enum kel_mtu_trust to)
{
	u8 expected = KEL_MTU_UNKNOWN;
	return __atomic_compare_exchange_n(reinterpret_cast<u8 *>(&kel_mtu_trust), &expected, u8(to), false,
					   __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

unsigned int kel_resolve_mtu(const net_device *dev)
{
	const unsigned int dev_mtu = plat_netdev_mtu(dev);
	const unsigned int fallback = dev_mtu ? dev_mtu : 1500;
	if (kel::read_once(kel_mtu_trust) == KEL_MTU_DIRECT)
		return fallback;

	const unsigned int sysfs_mtu = kel_read_sysfs_mtu(plat_netdev_name(dev));
	if (!sysfs_mtu)
		return fallback;
	if (kel::read_once(kel_mtu_trust) == KEL_MTU_SKEWED)
		return sysfs_mtu;
	if (sysfs_mtu == dev_mtu)
		kel_mtu_trust_decide(KEL_MTU_DIRECT);
	else if (kel_mtu_trust_decide(KEL_MTU_SKEWED))
		kel_warn("%s dev->mtu=%u but sysfs says %u — header/kernel struct mismatch, reading MTU from sysfs\n",
			 plat_netdev_name(dev), dev_mtu, sysfs_mtu);
	return sysfs_mtu;
}

unsigned int kel_hook_cached_mtu(const net_device *dev)
{
	if (unsigned int mtu = plat_netdev_mtu(dev))
		return mtu;
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	const kel_iface_hook *h = kel_hook_find_dev(dev);
	return h && h->mtu ? h->mtu : 1500;
}

// ---- Hook records ----------------------------------------------------------------

kel_iface_hook *kel_hook_find_dev(const net_device *dev)
{
	kel_iface_hook *h;
	list_for_each_entry(h, &kel_ctx.hooks, list) {
		if (h->dev == dev)
			return h;
	}
	return nullptr;
}

static void kel_hook_rcu_free(plat_rcu_head *head)
{
	plat_kfree(container_of(head, kel_iface_hook, rcu));
}

// `h` is unlinked (or never was linked). Hook invocations that started
// before the unregistration may still be using it; it goes once they are
// done.
static void kel_hook_release(kel_iface_hook *h)
{
	plat_nf_unregister_ingress(&h->ops);
	plat_call_rcu(&h->rcu, kel_hook_rcu_free);
}

// The cached tunnel of a record (kel_iface_hook::tunnel) must never point at
// a released tunnel. Three kinds of writer store into it:
// - Records are published with the tunnel looked up under hook_lock, and
//   kel_hook_update_cached_tunnel looks up and stores under hook_lock as
//   well. A retiring tunnel left the table before kel_tunnel_retire takes
//   hook_lock to re-point the VLAN, so a lookup ordered after that finds it
//   no more, and a record published before it is re-pointed by it.
// - The packet path fills an empty cache on first use (kel_hook_tunnel)
//   without hook_lock but inside its RCU read section. It can only find a
//   tunnel that was in the table when that section began, and
//   kel_tunnel_retire waits for a grace period after unlinking before it
//   re-points, so every such store is over by then and gets overwritten.
// Either way the last store into any record of the VLAN after a tunnel's
// retirement is the re-point, which the tunnel's free waits for.
kel_tunnel *kel_hook_tunnel(kel_iface_hook *h)
{
	kel_tunnel *t = kel::rcu_dereference(h->tunnel);
	if (likely(t))
		return t;
	t = kel_tunnel_find(h->vlan_id);
	if (t)
		kel::rcu_assign_pointer(h->tunnel, t);
	return t;
}

static bool kel_hook_is_uplink(const net_device *dev)
{
	kel::rcu_read_guard rcu;
	return dev == kel_eth_dev_rcu();
}

// Under RTNL: the device stays where it is, registered or not, until the
// record is in, so its UNREGISTER event (a move's included) either came
// before and is seen here, or comes after and finds the record. A hook
// added after that event would stay on a freed device, or on one in
// another namespace, where nothing would ever take it off.
int kel_hook_add_ingress(net_device *dev, u16 vlan_id, bool is_port)
{
	plat_assert_rtnl();
	if (!plat_netdev_registered(dev) || !plat_netdev_in_init_net(dev))
		return -ENODEV;
	// The uplink has its hook already (ports are refused it before this).
	if (!is_port && kel_hook_is_uplink(dev)) {
		kel_err("cannot hook upstream eth interface %s\n", plat_netdev_name(dev));
		return -EBUSY;
	}
	auto *h = static_cast<kel_iface_hook *>(plat_kzalloc(sizeof(kel_iface_hook), PLAT_GFP_KERNEL));
	if (!h)
		return -ENOMEM;
	const unsigned int mtu = kel_resolve_mtu(dev);
	h->dev = dev;
	h->vlan_id = vlan_id;
	h->is_port = is_port;
	h->mtu = mtu;

	// Registration sleeps, so it comes before the duplicate check: for that
	// moment a device can have two hooks, and the newer one goes again.
	int err = plat_nf_register_ingress(&h->ops, dev, kel_ingress_hook, h, PLAT_NF_PRI_FIRST);
	if (err) {
		if (err == -EOPNOTSUPP)
			kel_err("NF_NETDEV_INGRESS not available on %s — rebuild kernel with CONFIG_NETFILTER_INGRESS=y\n",
				plat_netdev_name(dev));
		else
			kel_err("failed to register ingress hook on %s: %d (kernel/module header mismatch?)\n",
				plat_netdev_name(dev), err);
		plat_kfree(h);
		return err;
	}

	{
		kel::rcu_read_guard rcu;
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		if (!kel_hook_find_dev(dev)) {
			kel::rcu_assign_pointer(h->tunnel, kel_tunnel_find(vlan_id));
			kel::list_add_tail(&h->list, &kel_ctx.hooks);
			h = nullptr;
		}
	}
	if (h) {
		kel_hook_release(h); // frames may have reached it meanwhile
		return -EEXIST;
	}
	kel_info("ingress hook registered on %s (vlan %u, mtu %u)%s\n", plat_netdev_name(dev), vlan_id, mtu,
		 is_port ? " [port]" : "");
	return 0;
}

int kel_hook_add_port(net_device *dev, u16 vlan_id)
{
	return kel_hook_add_ingress(dev, vlan_id, true);
}

// Unlinks the first record of `dev`; null when there is none.
static kel_iface_hook *kel_hook_unlink_dev(const net_device *dev)
{
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	kel_iface_hook *h = kel_hook_find_dev(dev);
	if (h)
		kel::list_del(&h->list);
	return h;
}

// Under RTNL, so that the device is still in the namespace its hook was
// registered in when the hook comes off.
void kel_hook_remove_dev(net_device *dev)
{
	plat_assert_rtnl();
	while (kel_iface_hook *h = kel_hook_unlink_dev(dev)) {
		kel_hook_release(h);
		kel_info("ingress hook removed from %s\n", plat_netdev_name(dev));
	}
}

// ---- Client ingress --------------------------------------------------------------

// A per-CPU counter of this CPU: no atomic read-modify-write (nothing else
// writes it), but single stores, since the status text reads it meanwhile.
static inline void kel_stat_add(u64 &counter, u64 value)
{
	kel::write_once(counter, kel::read_once(counter) + value);
}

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
	const u8 *eth = plat_skb_mac_header(skb);
	kel_mac_learn(eth + kel::ETH_ALEN, in, h->vlan_id, h->is_port);

	kel::rcu_read_guard rcu; // the tunnel is used only inside it
	kel_tunnel *t = kel_hook_tunnel(h);
	if (!t || t->encap == KEL_ENCAP_NONE || kel_for_this_host(eth, in))
		return PLAT_NF_ACCEPT;
	if (kel_local_switch_on(t) && kel_ingress_local(h, skb, t, eth))
		return PLAT_NF_STOLEN;
	if (t->encap == KEL_ENCAP_VLAN)
		return kel_vlan_forward(skb, h->vlan_id);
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
		plat_kfree_skb(skb);
		return PLAT_NF_STOLEN;
	}
	kel_pcpu_stats *stats = kel::this_cpu_ptr(kel_ctx.stats);
	kel_stat_add(stats->vlan_pkts, 1);
	kel_stat_add(stats->vlan_bytes, plat_skb_len(skb));
	plat_skb_set_dev(skb, eth);
	plat_dev_queue_xmit(skb); // consumed whatever the queue says
	return PLAT_NF_STOLEN;
}

// ---- Delivery and flooding ---------------------------------------------------------
// Frames given to kel_deliver_skb and kel_flood_to_wlan are complete Ethernet
// frames: data and MAC header at the Ethernet header. All of it runs in
// softirq or with bottom halves disabled.

// The segmentation types of outer headers that decapsulation removed.
static constexpr unsigned int KEL_GSO_TUNNEL_TYPES = PLAT_SKB_GSO_GRE | PLAT_SKB_GSO_GRE_CSUM |
						     PLAT_SKB_GSO_UDP_TUNNEL | PLAT_SKB_GSO_UDP_TUNNEL_CSUM;

static u16 kel_get_be16(const u8 *p)
{
	be16 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return kel::be16_to_cpu(v);
}

static void kel_put_be16(u8 *p, u16 v)
{
	const be16 n = kel::cpu_to_be16(v);
	__builtin_memcpy(p, &n, sizeof(n));
}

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
		plat_kfree_skb(skb); // not even an Ethernet header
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
		plat_kfree_skb(skb); // not IPv4, malformed, or not linearisable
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
		plat_kfree_skb(skb);
}

// ---- Binding VLANs to tunnels ----------------------------------------------------

// The WLAN interfaces of `vlan_id` in the initial namespace, in list order:
// the first KEL_MAX_APPLY_DEVS go into `devs` with a reference each, which
// keeps them usable once the walk's read section is over. Returns how many
// match in all.
static int kel_hook_collect(u16 vlan_id, net_device *(&devs)[KEL_MAX_APPLY_DEVS], unsigned int *n)
{
	int total = 0;
	*n = 0;
	kel::rcu_read_guard rcu;
	for (net_device *d = plat_netdev_first_rcu(); d; d = plat_netdev_next_rcu(d)) {
		if (!kel_is_wlan(d) || kel_parse_vlan_id(plat_netdev_name(d)) != vlan_id)
			continue;
		total++;
		if (*n < KEL_MAX_APPLY_DEVS) {
			plat_dev_hold(d);
			devs[(*n)++] = d;
		}
	}
	return total;
}

static bool kel_hook_is_hooked(const net_device *dev)
{
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	return kel_hook_find_dev(dev);
}

void kel_hook_apply_tunnel(u16 vlan_id, u8)
{
	kel::rtnl_guard rtnl; // see kel_hook_add_ingress
	net_device *devs[KEL_MAX_APPLY_DEVS];
	unsigned int n;
	const int total = kel_hook_collect(vlan_id, devs, &n);
	if (total > int(KEL_MAX_APPLY_DEVS))
		kel_warn_ratelimited("vlan %u has %d matching ifaces, only first %d will get hooks (raise KEL_MAX_APPLY_DEVS)\n",
				     vlan_id, total, int(KEL_MAX_APPLY_DEVS));
	for (unsigned int i = 0; i < n; i++) {
		if (!kel_hook_is_hooked(devs[i])) {
			int err = kel_hook_add_ingress(devs[i], vlan_id, false);
			if (err < 0 && err != -EEXIST && err != -EBUSY) // the uplink's refusal is logged
				kel_warn_ratelimited("failed to apply tunnel hook on %s (vlan %u): %d\n",
						     plat_netdev_name(devs[i]), vlan_id, err);
		}
		plat_dev_put(devs[i]);
	}
	kel_hook_update_cached_tunnel(vlan_id);
}

void kel_hook_unapply_tunnel(u16 vlan_id)
{
	kel::rtnl_guard rtnl; // see kel_hook_remove_dev
	net_device *devs[KEL_MAX_APPLY_DEVS];
	unsigned int n;
	kel_hook_collect(vlan_id, devs, &n); // matches beyond the array are left alone
	for (unsigned int i = 0; i < n; i++) {
		kel_hook_remove_dev(devs[i]);
		plat_dev_put(devs[i]);
	}
	{
		// What is left of the VLAN are its ports: they stay hooked, unbound.
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		kel_iface_hook *h;
		list_for_each_entry(h, &kel_ctx.hooks, list) {
			if (h->vlan_id == vlan_id)
				kel::rcu_assign_pointer(h->tunnel, static_cast<kel_tunnel *>(nullptr));
		}
	}
	if (n)
		kel_info("unapplied tunnel config from %d interface(s) for vlan %u\n", int(n), vlan_id);
}

// Also the re-point step of kel_tunnel_retire; see kel_hook_tunnel for why
// the lookup happens under hook_lock.
void kel_hook_update_cached_tunnel(u16 vlan_id)
{
	kel::rcu_read_guard rcu;
	kel::spin_bh_guard lock(&kel_ctx.hook_lock);
	kel_tunnel *t = kel_tunnel_find(vlan_id);
	kel_iface_hook *h;
	list_for_each_entry(h, &kel_ctx.hooks, list) {
		if (h->vlan_id == vlan_id)
			kel::rcu_assign_pointer(h->tunnel, t);
	}
}

// ---- Start and stop --------------------------------------------------------------

// A wireless interface appears: hooked at once when its VLAN has a tunnel
// that carries traffic.
static void kel_netdev_registered(net_device *dev)
{
	if (!kel_is_wlan(dev))
		return;
	const char *name = plat_netdev_name(dev);
	const u16 vlan = kel_parse_vlan_id(name);
	kel_info("wlan interface %s registered (vlan %u)\n", name, vlan);
	bool configured;
	{
		kel::rcu_read_guard rcu;
		const kel_tunnel *t = kel_tunnel_find(vlan);
		configured = t && t->encap != KEL_ENCAP_NONE;
	}
	if (configured)
		kel_hook_add_ingress(dev, vlan, false); // logs its own failures
	else
		kel_info("%s (vlan %u) unconfigured, traffic will be dropped\n", name, vlan);
}

static void kel_netdev_mtu_changed(net_device *dev)
{
	const unsigned int mtu = kel_resolve_mtu(dev);
	const char *name = plat_netdev_name(dev);
	bool uplink;
	{
		kel::rcu_read_guard rcu;
		uplink = dev == kel_eth_dev_rcu();
	}
	if (uplink) {
		const u32 old = kel::read_once(kel_ctx.eth_mtu);
		if (old != mtu) {
			kel_info("eth %s mtu changed %u -> %u\n", name, old, mtu);
			kel::write_once(kel_ctx.eth_mtu, mtu);
		}
	}
	u32 old = 0;
	bool changed = false;
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		kel_iface_hook *h = kel_hook_find_dev(dev);
		if (h && h->mtu != mtu) {
			old = h->mtu;
			h->mtu = mtu;
			changed = true;
		}
	}
	if (changed)
		kel_info("%s mtu changed %u -> %u\n", name, old, mtu);
}

// Everything that refers to the device goes. The kernel repeats the event
// while references remain, so every step finds nothing the second time.
static void kel_netdev_unregistering(net_device *dev)
{
	kel_tunnel_drop_via_dev(dev);
	bool uplink;
	{
		kel::rcu_read_guard rcu;
		uplink = dev == kel_eth_dev_rcu();
	}
	if (uplink) {
		kel_info("upstream %s unregistering, tearing down\n", plat_netdev_name(dev));
		kel_eth_hook_unregister();
		kel_tunnel_invalidate_routes();
		kel::write_once(kel_ctx.eth_mtu, 0u);
		kel_eth_dev_clear(dev); // its reference goes after a grace period
	}
	kel_hook_remove_dev(dev);
	kel_mac_remove_by_dev(dev);
	kel_ppe_wlan_gone(dev);
}

// The name decides whether a device is a wireless interface and of which
// VLAN, so a rename of one that is hooked, or may be, is its removal and a
// registration under the new name. A port keeps its hook: the operator
// named the device, whatever it is called now. The uplink is no client
// interface and stays as it is.
static void kel_netdev_renamed(net_device *dev)
{
	bool hooked, port;
	{
		kel::spin_bh_guard lock(&kel_ctx.hook_lock);
		const kel_iface_hook *h = kel_hook_find_dev(dev);
		hooked = h;
		port = h && h->is_port;
	}
	if (port || (!hooked && !kel_is_wlan(dev)))
		return;
	kel_hook_remove_dev(dev);
	kel_mac_remove_by_dev(dev);
	kel_ppe_wlan_gone(dev);
	kel_netdev_registered(dev);
}

// RTNL held, process context; never vetoes. The chain carries the events of
// every namespace: only the initial one's are heard. A device moving out
// hears UNREGISTER while still in it, and REGISTER once it is in the new
// namespace, so a move out is a removal and a move in a registration.
static int kel_netdev_event(plat_notifier *, unsigned long event, net_device *dev)
{
	plat_assert_rtnl();
	if (!plat_netdev_in_init_net(dev))
		return PLAT_NOTIFY_DONE;
	switch (event) {
	case PLAT_NETDEV_REGISTER:
		kel_netdev_registered(dev);
		break;
	case PLAT_NETDEV_CHANGEMTU:
		kel_netdev_mtu_changed(dev);
		break;
	case PLAT_NETDEV_UNREGISTER:
		kel_netdev_unregistering(dev);
		break;
	case PLAT_NETDEV_CHANGENAME:
		kel_netdev_renamed(dev);
		break;
	default:
		break;
	}
	return PLAT_NOTIFY_DONE;
}

int kel_hook_init()
{
	kel::init_list_head(&kel_ctx.hooks);
	plat_spin_lock_init(&kel_ctx.hook_lock);
	kel_ctx.eth_hooked = false;
	kel::write_once(kel_mtu_trust, KEL_MTU_UNKNOWN); // decided anew at every load

	int err = plat_register_netdevice_notifier(&kel_hook_notifier, kel_netdev_event);
	if (err) {
		kel_err("failed to register netdev notifier: %d\n", err);
		return err;
	}
	kel_info("hooks initialized (unified ingress)\n");
	return 0;
}

void kel_hook_exit()
{
	plat_unregister_netdevice_notifier(&kel_hook_notifier);
	kel::rtnl_guard rtnl; // as every other removal of a hook
	if (kel_ctx.eth_hooked)
		kel_eth_hook_unregister();
	// Every record still there goes, one at a time: the lock is not held
	// across an unregistration.
	for (;;) {
		kel_iface_hook *h;
		{
			kel::spin_bh_guard lock(&kel_ctx.hook_lock);
			if (kel::list_empty(&kel_ctx.hooks))
				break;
			h = list_entry(kel_ctx.hooks.next, kel_iface_hook, list);
			kel::list_del(&h->list);
		}
		kel_hook_release(h);
	}
	kel_info("hooks removed\n");
}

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
static constexpr u16 KEL_VLAN_VID_MASK = 0x0fff;
// Reassembly queues of their own for each kind of outer packet.
static constexpr unsigned int KEL_DEFRAG_USER_GRE = 0;  // IP_DEFRAG_LOCAL_DELIVER
static constexpr unsigned int KEL_DEFRAG_USER_UDP = 100;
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
// on the client side.
static void kel_decap_reset(sk_buff *skb)
{
	plat_skb_reset_mac_header(skb);
	plat_skb_set_network_header(skb, KEL_ETH_HLEN);
	kel_set_inner_hash(skb);
	plat_nf_reset_ct(skb);
	plat_skb_set_pkt_type(skb, PLAT_PACKET_HOST);
	plat_skb_set_ip_summed(skb, PLAT_CHECKSUM_UNNECESSARY);
	plat_skb_set_priority(skb, 0);
	__builtin_memset(plat_skb_cb(skb), 0, PLAT_SKB_CB_SIZE);
}

// Hands the decapsulated frame of `vlan_id` to its client, or floods a group
// destination to the VLAN; consumes it either way. A unicast frame for a
// client of another VLAN, or of none, is dropped.
static void kel_decap_deliver(sk_buff *skb, u16 vlan_id, bool gre)
{
	const u8 *eth = plat_skb_data(skb);
	if (eth[0] & 1) {
		kel_flood_to_wlan(skb, vlan_id, nullptr, false, false);
		plat_consume_skb(skb);
		return;
	}
	u16 mac_vlan = 0;
	net_device *dev = kel_mac_lookup(eth, &mac_vlan);
	if (dev && mac_vlan == vlan_id && plat_netdev_registered(dev)) {
		kel_deliver_skb(skb, dev);
		return;
	}
	if (gre)
		kel_dbg("decap_gre: MAC lookup failed for %pM (dev=%s)\n", eth, dev ? plat_netdev_name(dev) : "none");
	plat_kfree_skb(skb);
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
		plat_kfree_skb(skb);
		return true;
	}
	plat_skb_reset_network_header(skb);
	if (plat_ip_defrag(skb, user))
		return true; // kept for the missing fragments, or freed
	if (plat_skb_linearize(skb)) {
		if (user == KEL_DEFRAG_USER_GRE)
			kel_warn_ratelimited("skb_linearize failed after ip_defrag\n");
		else
			kel_warn_ratelimited("skb_linearize failed after VXLAN defrag\n");
		plat_kfree_skb(skb);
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
static bool kel_gre_tunnel(u16 *vlan_id, u32 key, be32 saddr)
{
	kel_tunnel *t = kel_tunnel_find(*vlan_id);
	if (!t && !*vlan_id && key >= 1 && key <= KEL_VLAN_MAX) {
		*vlan_id = static_cast<u16>(key);
		t = kel_tunnel_find(*vlan_id);
	}
	return t && t->encap == KEL_ENCAP_SOFTGRE && t->remote_ip == saddr;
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
	if (kel_get_be16(gre + 2) != KEL_ETH_P_TEB)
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
	bool found;
	{
		kel::rcu_read_guard rcu;
		found = kel_gre_tunnel(&vlan_id, g.key, saddr);
	}
	if (!found) {
		kel_dbg("decap_gre: tunnel lookup failed vlan=%u key=%u src=%pI4\n", vlan_id, g.key, &saddr);
		return false;
	}

	plat_skb_pull(skb, inner);
	if (tagged) {
		// The client gets the frame untagged: the addresses move over the
		// tag, in a header no clone shares.
		if (plat_skb_cow_head(skb, 0)) {
			plat_kfree_skb(skb);
			return true;
		}
		u8 *eth = plat_skb_data(skb);
		__builtin_memmove(eth + 4, eth, 2 * kel::ETH_ALEN);
		plat_skb_pull(skb, 4);
	}
	kel_decap_reset(skb);
	const u8 *eth = plat_skb_data(skb);
	kel_dbg("decap_gre: inner dst=%pM src=%pM proto=0x%04x len=%u vlan=%u\n", eth, eth + 6,
		kel_get_be16(eth + 12), plat_skb_len(skb), vlan_id);
	kel_decap_deliver(skb, vlan_id, true);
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

// VXLAN: the I flag. GENEVE: version 0 without options, carrying Ethernet.
static bool kel_udp_tunnel_header_ok(u8 encap, const u8 *th)
{
	if (encap == KEL_ENCAP_VXLAN)
		return th[0] & KEL_VXLAN_FLAG_I;
	return th[0] == 0 && kel_get_be16(th + 2) == KEL_ETH_P_TEB;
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
	u16 vlan_id;
	{
		kel::rcu_read_guard rcu;
		const kel_tunnel *t = kel_tunnel_find_rx(vni, encap, kel_ipv4_saddr(iph));
		if (!t)
			return false;
		vlan_id = t->vlan_id;
	}
	plat_skb_pull(skb, ihl + KEL_UDP_TUNNEL_HLEN); // an inner tag stays
	kel_decap_reset(skb);
	kel_decap_deliver(skb, vlan_id, false);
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
	{
		kel::rcu_read_guard rcu;
		const kel_tunnel *t = kel_tunnel_find(vlan_id);
		if (!t || t->encap != KEL_ENCAP_VLAN)
			return PLAT_NF_ACCEPT;
	}
	// The Ethernet header in front of the data: what goes out.
	if (plat_skb_headroom(skb) < KEL_ETH_HLEN)
		return PLAT_NF_ACCEPT;
	const u8 *eth = plat_skb_data(skb) - KEL_ETH_HLEN;
	if (eth[0] & 1) {
		kel_eth_vlan_flood(skb, vlan_id);
		return PLAT_NF_ACCEPT;
	}
	u16 mac_vlan = 0;
	net_device *dev = kel_mac_lookup(eth, &mac_vlan);
	if (!dev || mac_vlan != vlan_id || !plat_netdev_registered(dev))
		return PLAT_NF_ACCEPT;
	plat_vlan_hwaccel_clear_tag(skb);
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

// "aa:bb:cc:dd:ee:ff" from the uplink's sysfs address; false when it cannot
// be read or is not six colon-separated pairs of hexadecimal digits.
static bool kel_read_sysfs_mac(const char *name, u8 (&mac)[kel::ETH_ALEN])
{
	char path[64];
	if (!kel_sysfs_path(name, "address", path))
		return false;
	char text[24];
	const long n = plat_read_file(path, text, sizeof(text) - 1);
	if (n <= 16)
		return false;
	u8 parsed[kel::ETH_ALEN];
	for (unsigned int i = 0; i < kel::ETH_ALEN; i++) {
		const char *f = text + 3 * i;
		const int hi = kel::hex_to_bin(f[0]), lo = kel::hex_to_bin(f[1]);
		if (hi < 0 || lo < 0 || (i < kel::ETH_ALEN - 1 && f[2] != ':'))
			return false;
		parsed[i] = static_cast<u8>(hi << 4 | lo);
	}
	__builtin_memcpy(mac, parsed, sizeof(mac));
	return true;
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
