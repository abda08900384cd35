// SPDX-License-Identifier: GPL-2.0
//
// Building a tunnel's hardware instance: the snapshot it is built for, the
// outer route and engine port it is built on, the vendor sequence with its
// undo, and publication once the instance is proven current.

#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/string.h"

// ---- Sizes --------------------------------------------------------------------------------

unsigned int kel_ppe_encap_overhead(const kel_tunnel *t)
{
	// A zero key means no key field: the GRE overhead is 14 + 20 + 4 = 38 bytes without a key and
	// 42 with one.
	if (t->encap == KEL_ENCAP_SOFTGRE)
		return 14 + 20 + 4 + (t->key ? 4 : 0);
	// Both UDP encapsulations take 14 + 20 + 8 + 8 = 50 bytes; options after the tunnel header are
	// not counted.
	return 14 + 20 + 8 + 8;
}

// The outer Ethernet header is left out because an MTU does not count it: 36 bytes for the UDP
// kinds, 24 or 28 for GRE.
unsigned int kel_ppe_wire_overhead(const kel_tunnel *t) { return kel_ppe_encap_overhead(t) - 14; }

// Largest inner frame, its own Ethernet header included, that fits the uplink once encapsulated.
// With eth_mtu 1500, tunnel_mtu 1400 and VXLAN it is 1400 - 36 = 1364. A tunnel_mtu of zero sets
// no cap.
unsigned int kel_ppe_inner_frame_max(const kel_tunnel *t)
{
	unsigned int mtu = kel::read_once(kel_ctx.eth_mtu);
	const unsigned int cap = kel::read_once(tunnel_mtu);
	if (cap && cap < mtu)
		mtu = cap;
	const unsigned int over = kel_ppe_wire_overhead(t);
	// Zero stands for no usable size, also while eth_mtu is still zero; the encap gate is then not
	// armed and no upstream entry is installed.
	return mtu > over ? mtu - over : 0;
}

void kel_ppe_bridge_name(char *buf, unsigned int len, u16 vlan_id)
{
	// Five digits hold the largest u16, 65535. They come out lowest first and are written back in
	// reverse, so 120 is stored as 0, 2, 1 and gives kelbr120.
	char digits[5];
	unsigned int n = 0, v = vlan_id;
	// The body runs once even for zero, so VLAN 0 gives kelbr0 and not a bare prefix.
	do {
		digits[n++] = char('0' + v % 10);
		v /= 10;
	} while (v && n < sizeof(digits));
	// Both copies stop one byte short of len, which leaves room for the terminator; a buffer that
	// is too small gets a cut name.
	unsigned int i = 0;
	for (const char *p = "kelbr"; *p && i + 1 < len; p++)
		buf[i++] = *p;
	while (n && i + 1 < len)
		buf[i++] = digits[--n];
	if (len)
		buf[i] = 0;
}

kel_ppe_priv *kel_ppe_priv_of(const net_device *dev)
{
	// The private area has our layout only on devices this module made, so ownership is checked
	// before the cast. Callers get null for other devices.
	if (!dev || !plat_netdev_is_own(dev))
		return nullptr;
	return static_cast<kel_ppe_priv *>(plat_netdev_priv(dev));
}

// The device carries no stack traffic: whatever the stack sends is dropped
// as sent.
static void kel_ppe_ndev_xmit(sk_buff *skb, net_device *)
{
	plat_consume_skb(skb);
}

// ---- Snapshots ----------------------------------------------------------------------------

static u64 kel_ppe_attempt_ctr;

void kel_ppe_snapshot(kel_tunnel *t, kel_ppe_snap *s)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	// Zero is skipped on wrap because kel_ppe_snapshot_current takes attempt 0 as no attempt.
	if (++kel_ppe_attempt_ctr == 0)
		kel_ppe_attempt_ctr = 1;
	s->attempt = kel_ppe_attempt_ctr;
	// Stamping the tunnel makes an earlier snapshot of it stale, even when every copied field is
	// still the same.
	kel::write_once(t->ppe_attempt, s->attempt);
	s->remote_ip = t->remote_ip;
	s->local_ip = t->local_ip;
	s->vni_field = t->vni_field;
	s->dst_port = t->dst_port;
	s->key = t->key;
	s->vlan_id = t->vlan_id;
	s->encap = t->encap;
}

bool kel_ppe_snapshot_current(const kel_tunnel *t, const kel_ppe_snap *s)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	// Besides equal parameters, the tunnel must still be pending and without a device; a build
	// that was overtaken by another attempt or by a state change therefore fails here.
	return s->attempt && s->attempt == t->ppe_attempt && t->ppe_state == KEL_PPE_PENDING && !t->ppe_dev &&
	       t->vlan_id == s->vlan_id && t->encap == s->encap && t->key == s->key &&
	       t->remote_ip == s->remote_ip && t->local_ip == s->local_ip && t->dst_port == s->dst_port &&
	       t->vni_field == s->vni_field;
}

// Fills out only when the first tunnel of the VLAN is live, and leaves it untouched otherwise. The
// pointers in it are borrowed, so they hold only as long as tunnel_lock, or whatever else keeps
// the instance, does.
bool kel_ppe_instance(u16 vlan_id, kel_ppe_inst *out)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	kel_tunnel *t = kel_ppe_first_of(vlan_id);
	if (!t || t->ppe_state != KEL_PPE_ACTIVE || !t->ppe_dev)
		return false;
	out->priv = kel_ppe_priv_of(t->ppe_dev);
	out->gen = t->ppe_gen;
	out->vp = t->ppe_vp;
	out->inner_max = kel_ppe_inner_frame_max(t);
	out->clients_switch = kel_local_switch_on(t);
	return true;
}

// ---- The outer path --------------------------------------------------------------------------

static bool kel_ppe_phys_port(s32 n) { return n >= 1 && n <= 7; }

// Finds the physical port, 1 to 7, behind the egress device and the tag frames carry there. It may
// take RTNL, so the caller must not hold it, and the caller's route reference must keep egress
// alive meanwhile.
int kel_ppe_resolve_port(net_device *egress, kel_ppe_port *out)
{
	net_device *port_dev = egress;
	u16 outer_vlan = 0;
	if (plat_is_vlan_dev(egress)) {
		outer_vlan = plat_vlan_dev_vlan_id(egress);
		port_dev = plat_vlan_dev_real_dev(egress);
	}
	net_device *found = nullptr;
	if (plat_netif_is_bridge_master(port_dev)) {
		// At most eight lower devices are looked at. They are referenced under RTNL because their
		// port numbers are asked for after it is released.
		constexpr int max = 8;
		net_device *cand[max];
		int n = 0;
		{
			kel::rtnl_guard rtnl;
			net_device *lowers[max];
			const int got = plat_netdev_lowers(port_dev, lowers, max);
			for (int i = 0; i < got; i++) {
				if (kel_is_wlan(lowers[i]) || !plat_netdev_is_ether(lowers[i]))
					continue;
				plat_dev_hold(lowers[i]);
				cand[n++] = lowers[i];
			}
		}
		// The first member with a physical port keeps its reference until its index and number are
		// read; the others give theirs back here, also those after the match.
		for (int i = 0; i < n; i++) {
			if (!found && kel_ppe_phys_port(sdk.ppe_drv_port_num_from_dev(cand[i])))
				found = cand[i];
			else
				plat_dev_put(cand[i]);
		}
		// The bridge strips the tag where the member carries this VLAN untagged. For VLAN 100 on
		// such a bridge the wire frame has no tag, so none may go into the hardware header.
		if (found && outer_vlan) {
			kel::rtnl_guard rtnl;
			bool untagged = false;
			if (plat_br_vlan_get_info(found, outer_vlan, &untagged) == 0 && untagged)
				outer_vlan = 0;
		}
		if (found)
			port_dev = found;
	}
	const int port_ifindex = plat_netdev_ifindex(port_dev);
	const s32 xmit_port = sdk.ppe_drv_port_num_from_dev(port_dev);
	if (found)
		plat_dev_put(found);
	// A bridge without a suitable member is still port_dev here, so its own port number is what
	// gets judged.
	if (!kel_ppe_phys_port(xmit_port))
		return -ENODEV;
	u8 smac[kel::ETH_ALEN];
	// The source address is that of the egress device, not of the bridge member found below it.
	if (!kel_read_sysfs_mac(plat_netdev_name(egress), smac))
		return -EAGAIN;
	out->port_ifindex = port_ifindex;
	out->xmit_port = xmit_port;
	out->outer_vlan = outer_vlan;
	__builtin_memcpy(out->smac, smac, sizeof(smac));
	return 0;
}

static u8 kel_ppe_outer_proto(u8 encap) { return kel_encap_is_udp(encap) ? 17 : 47; }

// The next hop's entry and whether it is usable; resolution is started when
// it is not. Null when there is none.
static neighbour *kel_ppe_neigh(be32 nexthop, net_device *egress, bool *valid)
{
	// The entry is returned with its reference, usable or not, and the caller releases it. On
	// null, valid is left as the caller set it.
	neighbour *n = plat_neigh_lookup4(nexthop, egress);
	if (!n)
		return nullptr;
	*valid = plat_neigh_nud_state(n) & PLAT_NUD_VALID;
	if (!*valid)
		plat_neigh_event_send(n);
	return n;
}

// On an error out may be partly filled, so it is to be used only after a return of 0.
int kel_ppe_resolve_route(be32 remote, be32 local, u8 encap, kel_ppe_route *out)
{
	plat_flowi4 fl4{};
	fl4.daddr = remote;
	fl4.saddr = local;
	fl4.proto = kel_ppe_outer_proto(encap);
	rtable *rt;
	const int err = plat_ip_route_output_key(&fl4, &rt);
	if (err)
		return err;
	net_device *egress = plat_rt_dev(rt);
	out->egress_ifindex = plat_netdev_ifindex(egress);
	const be32 gw = plat_rt_gw4(rt);
	// Without a gateway the remote is on the link and is its own next hop.
	out->nexthop = gw ? gw : remote;
	bool valid = false;
	neighbour *n = kel_ppe_neigh(out->nexthop, egress, &valid);
	if (!n || !valid) {
		plat_neigh_release(n);
		plat_ip_rt_put(rt);
		return -EAGAIN;
	}
	// Read after the lookup, which picks the source address when local is zero.
	out->saddr = fl4.saddr;
	plat_neigh_ha_snapshot(out->dmac, n);
	plat_neigh_release(n);
	const int rc = kel_ppe_resolve_port(egress, &out->port);
	// The route is put only now because its reference keeps egress alive through the port lookup.
	plat_ip_rt_put(rt);
	return rc;
}

// Rebuilds, from the header the hardware was given and the indexes kept beside it, the route an
// instance was made for, in the form kel_ppe_resolve_route gives, so that the two can be compared.
void kel_ppe_baked_route(const kel_ppe_priv *priv, kel_ppe_route *r)
{
	*r = kel_ppe_route{};
	r->egress_ifindex = priv->egress_ifindex;
	r->nexthop = priv->nexthop;
	r->port.port_ifindex = priv->port_ifindex;
	const ppe_drv_tun_cmn_ctx *h = priv->hdr;
	r->saddr = h->l3.saddr;
	__builtin_memcpy(r->dmac, h->l2.dmac, 6);
	r->port.xmit_port = h->l2.xmit_port;
	__builtin_memcpy(r->port.smac, h->l2.smac, 6);
	// kel_ppe_fill_hdr sets bit 0x20 only for a tagged uplink; without it the route has VLAN 0.
	r->port.outer_vlan = (h->l2.flags & 0x20) ? h->l2.vlan_id : 0;
}

bool kel_ppe_route_same(const kel_ppe_route &a, const kel_ppe_route &b)
{
	// The next hop's address is not compared, since the header holds only its MAC: a new gateway
	// behind the same MAC and port needs no rebuild.
	return a.egress_ifindex == b.egress_ifindex && a.saddr == b.saddr && !__builtin_memcmp(a.dmac, b.dmac, 6) &&
	       a.port.port_ifindex == b.port.port_ifindex && a.port.xmit_port == b.port.xmit_port &&
	       a.port.outer_vlan == b.port.outer_vlan && !__builtin_memcmp(a.port.smac, b.port.smac, 6);
}

// ---- Virtual port limits ----------------------------------------------------------------------

constexpr u32 KEL_PPE_JUMBO = 9216;

// Limits what the tunnel's port encapsulates: frames above frame_max go to the CPU instead. True
// means both limits are in place; after false the receive limit may already have been raised.
bool kel_ppe_vp_arm_encap_gate(s32 vp, unsigned int frame_max)
{
	if (!frame_max)
		return false;
	const fal_port_t port = KEL_FAL_VP | u32(vp);
	fal_mru_ctrl_t mru{};
	// The limits are read before they are written, so that fields not changed here keep their
	// values.
	if (sdk.fal_port_mru_get(KEL_FAL_DEV, port, &mru) != SW_OK)
		return false;
	if (mru.mru_size < KEL_PPE_JUMBO) {
		mru.mru_size = KEL_PPE_JUMBO;
		if (sdk.fal_port_mru_set(KEL_FAL_DEV, port, &mru) != SW_OK)
			return false;
	}
	fal_mtu_ctrl_t mtu{};
	if (sdk.fal_port_mtu_get(KEL_FAL_DEV, port, &mtu) != SW_OK)
		return false;
	mtu.mtu_size = frame_max;
	mtu.action = FAL_MAC_RDT_TO_CPU;
	return sdk.fal_port_mtu_set(KEL_FAL_DEV, port, &mtu) == SW_OK;
}

// Best effort, for client ports: limits are only raised, and errors are ignored. On a tunnel's
// port it would undo the gate, lifting an MTU of 1464 to 9216.
void kel_ppe_vp_open_frame_limits(s32 vp)
{
	const fal_port_t port = KEL_FAL_VP | u32(vp);
	fal_mru_ctrl_t mru{};
	if (sdk.fal_port_mru_get(KEL_FAL_DEV, port, &mru) == SW_OK && mru.mru_size < KEL_PPE_JUMBO) {
		mru.mru_size = KEL_PPE_JUMBO;
		sdk.fal_port_mru_set(KEL_FAL_DEV, port, &mru);
	}
	fal_mtu_ctrl_t mtu{};
	if (sdk.fal_port_mtu_get(KEL_FAL_DEV, port, &mtu) == SW_OK && mtu.mtu_size < KEL_PPE_JUMBO) {
		mtu.mtu_size = KEL_PPE_JUMBO;
		sdk.fal_port_mtu_set(KEL_FAL_DEV, port, &mtu);
	}
}

// ---- Bring-up ---------------------------------------------------------------------------------

bool kel_ppe_src_excp(ppe_tun_excp_info *info, void *);
bool kel_ppe_dest_excp(ppe_tun_excp_info *info, void *);

// Expects a zeroed header: fields that do not apply, such as the tag or an absent GRE key, are
// simply not written.
static void kel_ppe_fill_hdr(ppe_drv_tun_cmn_ctx *h, const kel_ppe_snap *s, const kel_ppe_port &port,
			     const u8 *dmac, be32 saddr)
{
	switch (s->encap) {
	case KEL_ENCAP_SOFTGRE: h->type = PPE_DRV_TUN_CMN_CTX_TYPE_GRETAP; break;
	case KEL_ENCAP_VXLAN: h->type = PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN; break;
	default: h->type = PPE_DRV_TUN_CMN_CTX_TYPE_GENEVE; break;
	}
	__builtin_memcpy(h->l2.smac, port.smac, 6);
	__builtin_memcpy(h->l2.dmac, dmac, 6);
	h->l2.xmit_port = port.xmit_port;
	h->l2.eth_type = 0x0800;
	if (port.outer_vlan) {
		h->l2.flags |= 0x20;
		h->l2.vlan_tpid = 0x8100;
		h->l2.vlan_id = port.outer_vlan;
	}
	// A configured local address wins; otherwise the source the route lookup chose is used.
	h->l3.saddr = s->local_ip ? s->local_ip : saddr;
	h->l3.daddr = s->remote_ip;
	h->l3.flags = 0x11;
	h->l3.ttl = 64;
	h->l3.proto = kel_ppe_outer_proto(s->encap);
	if (s->encap == KEL_ENCAP_SOFTGRE) {
		if (s->key) {
			// The key is converted from host order here, while vni_field and dst_port below are
			// copied as they stand.
			h->tun.gre.local_key = kel::cpu_to_be32(s->key);
			h->tun.gre.remote_key = kel::cpu_to_be32(s->key);
			h->tun.gre.flags = 3;
		}
	} else if (s->encap == KEL_ENCAP_VXLAN) {
		h->tun.vxlan.vni = s->vni_field;
		h->tun.vxlan.flags = 8;
		h->tun.vxlan.src_port_min = 0xC000;
		h->tun.vxlan.src_port_max = 65535;
		h->tun.vxlan.dest_port = s->dst_port;
	} else {
		h->tun.geneve.vni = s->vni_field;
		h->tun.geneve.src_port_min = 0xC000;
		h->tun.geneve.src_port_max = 65535;
		h->tun.geneve.dest_port = s->dst_port;
	}
}

// How far the vendor sequence got, for the undo: each level undoes itself
// and everything below it, in reverse order of construction.
enum kel_ppe_built : u8 {
	KEL_BUILT_HDR,        // header context allocated
	KEL_BUILT_DEV,        // device allocated
	KEL_BUILT_REG,        // device registered
	KEL_BUILT_TUN,        // vendor tunnel allocated
	KEL_BUILT_CONF,       // configured
	KEL_BUILT_ACTIVE,     // encapsulation active
	KEL_BUILT_DECAP,      // decapsulation enabled
};

// Callers pass the last level that was reached, not the step that failed: a failed activation
// passes KEL_BUILT_CONF. RTNL must be free, as unregistering takes it. The header goes last
// because the device's private data points to it.
static void kel_ppe_undo(kel_ppe_built level, net_device *dev, ppe_drv_tun_cmn_ctx *hdr)
{
	switch (level) {
	case KEL_BUILT_DECAP:
		sdk.ppe_tun_decap_disable(dev);
		[[fallthrough]];
	case KEL_BUILT_ACTIVE:
		sdk.ppe_tun_deactivate(dev);
		[[fallthrough]];
	case KEL_BUILT_CONF:
		sdk.ppe_tun_deconfigure(dev);
		[[fallthrough]];
	case KEL_BUILT_TUN:
		sdk.ppe_tun_free(dev);
		[[fallthrough]];
	case KEL_BUILT_REG:
		plat_unregister_netdev(dev);
		[[fallthrough]];
	case KEL_BUILT_DEV:
		plat_free_netdev(dev);
		[[fallthrough]];
	case KEL_BUILT_HDR:
		plat_kfree(hdr);
	}
}

// Returns a registered device that is up and joined to the bridge, or null with err set and
// everything made here undone. References on br and the lease stay the caller's business.
static net_device *kel_ppe_bringup_hw(const kel_ppe_snap *s, net_device *br, int *err)
{
	const u16 vlan = s->vlan_id;
	// 1-4: route, port, next hop.
	plat_flowi4 fl4{};
	fl4.daddr = s->remote_ip;
	fl4.saddr = s->local_ip;
	fl4.proto = kel_ppe_outer_proto(s->encap);
	rtable *rt;
	if (plat_ip_route_output_key(&fl4, &rt)) {
		*err = -ENETUNREACH;
		return nullptr;
	}
	net_device *egress = plat_rt_dev(rt);
	const int egress_idx = plat_netdev_ifindex(egress);
	kel_ppe_port port{};
	if (int rc = kel_ppe_resolve_port(egress, &port)) {
		plat_ip_rt_put(rt);
		*err = rc;
		return nullptr;
	}
	const be32 gw = plat_rt_gw4(rt);
	const be32 nexthop = gw ? gw : s->remote_ip;
	bool valid = false;
	neighbour *n = kel_ppe_neigh(nexthop, egress, &valid);
	if (!n || !valid) {
		plat_neigh_release(n);
		plat_ip_rt_put(rt);
		*err = -EHOSTUNREACH;
		return nullptr;
	}
	u8 dmac[kel::ETH_ALEN];
	plat_neigh_ha_snapshot(dmac, n);
	plat_neigh_release(n);

	// 5-6: header context and MTU.
	auto *hdr = static_cast<ppe_drv_tun_cmn_ctx *>(plat_kzalloc(sizeof(ppe_drv_tun_cmn_ctx), PLAT_GFP_KERNEL));
	if (!hdr) {
		plat_ip_rt_put(rt);
		*err = -ENOMEM;
		return nullptr;
	}
	kel_ppe_fill_hdr(hdr, s, port, dmac, fl4.saddr);
	unsigned int mtu = kel::read_once(kel_ctx.eth_mtu);
	// An unset eth_mtu falls back to the egress device's MTU, and that to 1500, before the cap is
	// applied.
	if (!mtu)
		mtu = plat_netdev_mtu(egress) ? plat_netdev_mtu(egress) : 1500;
	const unsigned int cap = kel::read_once(tunnel_mtu);
	if (cap && cap < mtu)
		mtu = cap;
	// The egress device may go from here on; only its saved index is used below.
	plat_ip_rt_put(rt);

	// 7-8: the device.
	net_device *dev = plat_alloc_etherdev_priv("kelppe%d", sizeof(kel_ppe_priv), kel_ppe_ndev_xmit);
	if (!dev) {
		kel_ppe_undo(KEL_BUILT_HDR, nullptr, hdr);
		*err = -ENOMEM;
		return nullptr;
	}
	// Filled before registration makes the device visible to others. The nss_dev and fdb_owner
	// fields follow in kel_ppe_bringup.
	kel_ppe_priv *priv = static_cast<kel_ppe_priv *>(plat_netdev_priv(dev));
	priv->vlan_id = vlan;
	priv->attempt = s->attempt;
	priv->egress_ifindex = egress_idx;
	priv->nexthop = nexthop;
	priv->port_ifindex = port.port_ifindex;
	priv->br = br;
	priv->hdr = hdr;
	if (int rc = plat_register_netdev(dev)) {
		kel_ppe_undo(KEL_BUILT_DEV, dev, hdr);
		*err = rc;
		return nullptr;
	}
	int rc;
	{
		kel::rtnl_guard rtnl;
		rc = plat_dev_change_flags_up(dev);
	}
	if (rc) {
		kel_ppe_undo(KEL_BUILT_REG, dev, hdr);
		*err = rc;
		return nullptr;
	}

	// 9-14: the vendor tunnel.
	if (!sdk.ppe_tun_alloc(dev, ppe_drv_tun_cmn_ctx_type(hdr->type))) {
		kel_ppe_undo(KEL_BUILT_REG, dev, hdr);
		*err = -ENOSPC;
		return nullptr;
	}
	const s32 vp = sdk.ppe_drv_port_num_from_dev(dev);
	// Numbers up to 63 are not taken as virtual ports; the test also stops a negative result
	// before the cast to u16.
	if (vp <= 63 || !sdk.ppe_drv_port_xcpn_mode_set(u16(vp), 1)) {
		kel_warn("ppe tunnel vlan=%u: xcpn mode 1 set failed (vp %d)\n", vlan, vp);
		kel_ppe_undo(KEL_BUILT_TUN, dev, hdr);
		*err = -EIO;
		return nullptr;
	}
	// The result is advisory; a refusal is worth knowing, an acceptance not.
	if (!sdk.ppe_tun_mtu_set(dev, mtu))
		kel_warn("ppe tunnel vlan=%u: mtu %u set failed\n", vlan, mtu);
	ppe_tun_excp excp{};
	excp.src_excp = kel_ppe_src_excp;
	excp.dest_excp = kel_ppe_dest_excp;
	if (!sdk.ppe_tun_configure(dev, hdr, &excp)) {
		kel_ppe_undo(KEL_BUILT_TUN, dev, hdr);
		*err = -EIO;
		return nullptr;
	}
	if (!sdk.ppe_tun_activate(dev)) {
		kel_ppe_undo(KEL_BUILT_CONF, dev, hdr);
		*err = -EIO;
		return nullptr;
	}
	if (!sdk.ppe_tun_decap_enable(dev)) {
		kel_ppe_undo(KEL_BUILT_ACTIVE, dev, hdr);
		*err = -EIO;
		return nullptr;
	}

	// 15: the VSI. The bridge manager is called under RTNL, as for WLAN
	// members, so that it sees one lock state.
	{
		kel::rtnl_guard rtnl;
		rc = sdk.nss_ppe_bridge_mgr_join_bridge(dev, br);
	}
	if (rc) {
		kel_warn("ppe tunnel vlan=%u: %s join %s failed (%d)\n", vlan, plat_netdev_name(dev),
			 plat_netdev_name(br), rc);
		// A join that fails with -ENOENT is reported as -EAGAIN, as kel_ppe_bringup uses -ENOENT
		// for a bridge that was not found.
		kel_ppe_undo(KEL_BUILT_DECAP, dev, hdr);
		*err = rc == -ENOENT ? -EAGAIN : -EIO;
		return nullptr;
	}
	kel_info("ppe tunnel vlan=%u: %s joined %s (VSI)\n", vlan, plat_netdev_name(dev), plat_netdev_name(br));
	kel_info("ppe tunnel up vlan=%u %s=%u %s xmit_port=%d remote=%pI4%s\n", vlan,
		 s->encap == KEL_ENCAP_SOFTGRE ? "key" : "vni", s->key, plat_netdev_name(dev), port.xmit_port,
		 &s->remote_ip, port.outer_vlan ? " (tagged uplink)" : "");
	return dev;
}

// On success the instance keeps the VLAN claim, the bridge and module references and the lease.
// The device is not yet in use: kel_ppe_publish has to accept it first.
net_device *kel_ppe_bringup(const kel_ppe_snap *s, int *errp)
{
	const u16 vlan = s->vlan_id;
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		bool current = false;
		kel_tunnel *t;
		list_for_each_entry(t, &kel_ctx.tunnels, list) {
			if (kel_ppe_snapshot_current(t, s)) {
				current = true;
				break;
			}
		}
		if (!current || !kel::read_once(ppe_offload)) {
			*errp = -EAGAIN;
			return nullptr;
		}
		// Claimed under the same lock hold as the check, so the snapshot cannot go stale in
		// between. The returns up to here hold nothing, so they bypass the fail label.
		if (!kel_ppe_owner_claim(vlan)) {
			*errp = -EINPROGRESS;
			return nullptr;
		}
	}
	int err;
	bool module_held = false;
	char name[16];
	kel_ppe_bridge_name(name, sizeof(name), vlan);
	net_device *br = plat_dev_get_by_name(name);
	ppe_drv_br_fdb_owner *lease = nullptr;
	net_device *dev = nullptr;
	if (!br) {
		err = -ENOENT;
		goto fail;
	}
	if (!kel_ppe_bridge_is_ours(br)) {
		err = -EACCES;
		goto fail;
	}
	if (!plat_module_get()) {
		err = -ESHUTDOWN;
		goto fail;
	}
	module_held = true;
	{
		kel::rtnl_guard rtnl;
		lease = sdk.ppe_drv_br_fdb_owner_get_v1(br);
	}
	if (!lease) {
		err = -EAGAIN;
		goto fail;
	}
	dev = kel_ppe_bringup_hw(s, br, &err);
	if (!dev) {
		// The fail label does not know of the lease, so it is given back here.
		sdk.ppe_drv_br_fdb_owner_put_v1(lease);
		goto fail;
	}
	{
		// The block keeps these variables out of the scope of the fail label, since a goto may not
		// jump past their initialisation.
		kel_ppe_priv *priv = static_cast<kel_ppe_priv *>(plat_netdev_priv(dev));
		kel::init_list_head(&priv->cleanup_node);
		priv->nss_dev = dev;
		priv->fdb_owner = lease;
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		// Once listed, the instance is found as the owner of its bridge, which WLAN joins require.
		kel::list_add_tail(&priv->owner_node, &kel_ppe_owners);
	}
	return dev;
fail:
	if (module_held)
		plat_module_put();
	if (br)
		plat_dev_put(br);
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		kel_ppe_owner_done(vlan);
	}
	*errp = err;
	return nullptr;
}

// False leaves the device as it was, for the caller to tear down.
bool kel_ppe_publish(const kel_ppe_snap *s, net_device *dev)
{
	kel_ppe_priv *priv = kel_ppe_priv_of(dev);
	if (!sdk.ppe_drv_br_fdb_owner_valid_v1(priv->fdb_owner, dev))
		return false;
	kel_ppe_route now{}, baked;
	// Resolved before tunnel_lock is taken: it may need RTNL, which elsewhere is taken before
	// tunnel_lock, and the reverse order could deadlock.
	if (kel_ppe_resolve_route(s->remote_ip, s->local_ip, s->encap, &now))
		return false;
	kel_ppe_baked_route(priv, &baked);
	if (!kel_ppe_route_same(baked, now))
		return false;
	const s32 vp = sdk.ppe_drv_port_num_from_dev(dev);
	if (vp <= 63)
		return false;
	char name[16];
	kel_ppe_bridge_name(name, sizeof(name), s->vlan_id);
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	// Only the first tunnel of the VLAN can be published, though kel_ppe_bringup accepts a
	// snapshot of any tunnel in the list.
	kel_tunnel *t = kel_ppe_first_of(s->vlan_id);
	if (!t || !kel::read_once(ppe_offload) || !kel_ppe_snapshot_current(t, s))
		return false;
	net_device *e = plat_dev_get_by_index(priv->egress_ifindex);
	// When port and egress are the same device, p shares e's reference, so it is put only once
	// below.
	net_device *p = priv->port_ifindex != priv->egress_ifindex ? plat_dev_get_by_index(priv->port_ifindex) : e;
	net_device *b = plat_dev_get_by_name(name);
	// Both devices must still exist, and the name must still lead to the very bridge that was
	// joined, not to a new one of that name.
	const bool same = e && p && b == priv->br;
	if (p && p != e)
		plat_dev_put(p);
	if (e)
		plat_dev_put(e);
	if (b)
		plat_dev_put(b);
	if (!same)
		return false;
	// The path was just checked; the next check is due in 30 s.
	priv->rt_check_time = plat_jiffies();
	kel_ppe_publish_instance(t, dev, vp);
	return true;
}
