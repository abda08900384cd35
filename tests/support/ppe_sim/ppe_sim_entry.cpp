// SPDX-License-Identifier: GPL-2.0
//
// The engine's 47 entry points, each recording its call, checking what the
// caller must keep and acting on the simulator's objects.
#include "ppe_sim_internal.h"

using namespace ppe_sim;
using namespace ppe_sim::detail;

// ---- The entry points ----------------------------------------------------------

extern "C" {

// The returned lease is the bridge's own record seen through an opaque type, so no lease object is
// allocated; the owner calls resolve it again through bridge_by_lease. Null means a failed call, a
// device that is no bridge, no room for its record, or a lease already out.
ppe_drv_br_fdb_owner *ppe_drv_br_fdb_owner_get_v1(net_device *br)
{
	call c(E_ppe_drv_br_fdb_owner_get_v1);
	c.dev = br;
	c.br = br;
	if (c.enter())
		return nullptr;
	// A host that supplies no rtnl_held counts as not holding it. The call still goes on after
	// reporting.
	if (!sim.h.rtnl_held || !sim.h.rtnl_held())
		sim.violate("ppe_drv_br_fdb_owner_get_v1 called without RTNL");
	if (!sim.h.dev_is_bridge(br))
		return nullptr;
	bridge *b = sim.bridge_of(br);
	if (!b)
		return nullptr;
	// One lease per bridge: put clears `leased` for the record as a whole, so two owners could not
	// be told apart.
	if (b->leased) {
		sim.violate("a second FDB lease asked for on ", b->name);
		return nullptr;
	}
	b->leased = true;
	// A revocation of the previous lease does not carry over to this one.
	b->lease_valid = true;
	return reinterpret_cast<ppe_drv_br_fdb_owner *>(b);
}

bool ppe_drv_br_fdb_owner_valid_v1(ppe_drv_br_fdb_owner *o, net_device *dev)
{
	call c(E_ppe_drv_br_fdb_owner_valid_v1);
	c.dev = dev;
	c.lease = o;
	if (c.enter())
		return false;
	bridge *b = sim.bridge_by_lease(o);
	if (!b) {
		sim.violate("ppe_drv_br_fdb_owner_valid_v1 with a lease not held");
		return false;
	}
	// Revocation outranks membership: a device still on either list is answered false, without a
	// violation.
	if (!b->lease_valid)
		return false;
	// The tunnel's device is valid once it is in the VSI; a WLAN device once
	// held under the lease.
	return list_has(b->held, dev) || list_has(b->joined, dev);
}

bool ppe_drv_br_fdb_owner_cleanup_v1(ppe_drv_br_fdb_owner *o, net_device *dev)
{
	call c(E_ppe_drv_br_fdb_owner_cleanup_v1);
	c.dev = dev;
	c.lease = o;
	if (c.enter())
		return false;
	bridge *b = sim.bridge_by_lease(o);
	if (!b) {
		sim.violate("ppe_drv_br_fdb_owner_cleanup_v1 with a lease not held");
		return false;
	}
	const tunnel *t = sim.tunnel_of(dev);
	// An entry added with no lease held survives in both modes. In the narrow mode the port must
	// be the tunnel's: VP 70 is stored as 0x2000000 | 70 = 0x2000046. A device without a tunnel
	// then removes nothing, and the answer is still true.
	for (fdb_entry &f : b->fdb)
		if (f.used && f.leased &&
		    (sim.k.cleanup_all_leased || (t && f.port_id == (FAL_VP_FLAG | u32(t->vp)))))
			f = fdb_entry{};
	return true;
}

bool ppe_drv_br_fdb_owner_leave_v2(ppe_drv_br_fdb_owner *o, net_device *dev)
{
	call c(E_ppe_drv_br_fdb_owner_leave_v2);
	c.dev = dev;
	c.lease = o;
	if (c.enter())
		return false;
	bridge *b = sim.bridge_by_lease(o);
	if (!b) {
		sim.violate("ppe_drv_br_fdb_owner_leave_v2 with a lease not held");
		return false;
	}
	// The results are ignored, so leaving twice, or leaving without having been held, also answers
	// true.
	list_del(b->held, dev);
	list_del(b->going, dev);
	list_del(b->joined, dev);
	return true;
}

int ppe_drv_br_fdb_owner_hold_member_v1(ppe_drv_br_fdb_owner *o, net_device *dev)
{
	call c(E_ppe_drv_br_fdb_owner_hold_member_v1);
	c.dev = dev;
	c.lease = o;
	if (c.enter())
		return c.err(SIM_EIO);
	bridge *b = sim.bridge_by_lease(o);
	if (!b) {
		sim.violate("ppe_drv_br_fdb_owner_hold_member_v1 with a lease not held");
		return SIM_EINVAL;
	}
	// This puts the device on the held list and not in the VSI; joining is the bridge manager's
	// call. A hold left behind is what the put below reports.
	return list_add(b->held, dev) ? 0 : SIM_ENOSPC;
}

void ppe_drv_br_fdb_owner_put_v1(ppe_drv_br_fdb_owner *o)
{
	call c(E_ppe_drv_br_fdb_owner_put_v1);
	c.lease = o;
	c.enter(); // cannot fail
	bridge *b = sim.bridge_by_lease(o);
	if (!b) {
		sim.violate("ppe_drv_br_fdb_owner_put_v1 of a lease not held");
		return;
	}
	// Both checks must read the entries and the held list before they are cleared further down.
	// They are independent, so one put can report two violations.
	if (!sim.k.put_with_members_ok) {
		bool entries = false;
		for (const fdb_entry &f : b->fdb)
			entries |= f.used && f.leased;
		if (entries)
			sim.violate("FDB lease on ", b->name, " put with its entries left");
		if (!list_empty(b->held))
			sim.violate("FDB lease on ", b->name, " put with members held");
	}
	// The entries stay in the table as ordinary ones. With the flag gone, the cleanup of a later
	// lease passes over them.
	for (fdb_entry &f : b->fdb)
		f.leased = false;
	__builtin_memset(b->held, 0, sizeof(b->held));
	__builtin_memset(b->going, 0, sizeof(b->going));
	b->leased = false;
	// A bridge seen unregistering under its lease keeps its record until this put, because the
	// lease is that record's address. The joined list and the name are read before the record is
	// forgotten.
	if (b->unregistering) {
		if (!list_empty(b->joined))
			sim.violate("bridge ", b->name, " unregistered with members in its VSI");
		sim.forget_bridge(*b);
	}
}

bool ppe_tun_alloc(net_device *dev, ppe_drv_tun_cmn_ctx_type type)
{
	call c(E_ppe_tun_alloc);
	c.dev = dev;
	c.arg(u64(type));
	if (c.enter())
		return false;
	// An unsupported type is a plain refusal, not a violation, and uses up neither a tunnel slot
	// nor a VP.
	if (type != PPE_DRV_TUN_CMN_CTX_TYPE_GRETAP && type != PPE_DRV_TUN_CMN_CTX_TYPE_VXLAN &&
	    type != PPE_DRV_TUN_CMN_CTX_TYPE_GENEVE)
		return false;
	if (sim.tunnel_of(dev)) {
		sim.violate("ppe_tun_alloc for a device that already has a tunnel");
		return false;
	}
	tunnel *t = nullptr;
	for (tunnel &x : sim.tunnels)
		if (!x.dev) {
			t = &x;
			break;
		}
	// A free VP: the lowest (reuse) or the next never used.
	s32 num = -1;
	// With reuse, VPs 64 and 65 taken and 66 free give 66, even if 66 belonged to an earlier
	// tunnel. Without it, numbers count upwards until 127 has been handed out, after which
	// allocation fails although VPs may have been freed.
	if (sim.k.vp_reuse) {
		for (u32 i = 0; i < MAX_VPS && num < 0; i++)
			if (!sim.vps[i].used)
				num = VP_MIN + s32(i);
	} else if (sim.next_vp < VP_MIN + s32(MAX_VPS)) {
		num = sim.next_vp++;
	}
	if (!t || num < 0)
		return false;
	*t = tunnel{};
	// A non-null device is what marks the slot as taken. The record was reset just before, so
	// nothing of an earlier tunnel shows through.
	t->dev = dev;
	copy_name(t->name, sim.h.dev_name(dev));
	t->type = u32(type);
	t->vp = num;
	// The port assignment comes first because it is what brings the VP's record into use; the
	// fields set below would otherwise land on an unused record.
	sim.set_port(dev, num);
	vp_rec *v = sim.vp(num);
	v->tunnel = true;
	// The count need not start at zero. Starting at 0xffffffff, the first frame sent wraps it to
	// 0, so callers have to work with differences.
	v->tx_pkts = sim.k.fresh_vp_tx;
	return true;
}

bool ppe_tun_configure(net_device *dev, ppe_drv_tun_cmn_ctx *hdr, ppe_tun_excp *excp)
{
	call c(E_ppe_tun_configure);
	c.dev = dev;
	if (hdr)
		c.arg(hdr->type);
	if (c.enter())
		return false;
	tunnel *t = sim.tunnel_of(dev);
	if (!t) {
		sim.violate("ppe_tun_configure before ppe_tun_alloc");
		return false;
	}
	// Both callbacks are required. The refusal comes before anything is stored, so an earlier
	// configuration stays as it was.
	if (!hdr || !excp || !excp->src_excp || !excp->dest_excp)
		return false;
	// Header and callbacks are copied by value, so later changes to the caller's structures have
	// no effect until it configures again.
	t->hdr = *hdr;
	t->excp = *excp;
	t->configured = true;
	// With this knob a walk of the decap table can meet the entry while decapsulation is still
	// off.
	if (sim.k.decap_entry_at_configure)
		sim.decap_entry_add(*t);
	return true;
}

bool ppe_tun_configure_vxlan_dport(u16 port)
{
	call c(E_ppe_tun_configure_vxlan_dport);
	c.arg(port);
	if (c.enter())
		return false;
	// The port is not entered into vxlan_table: a true answer here does not make the port appear
	// in the getfirst/getnext walk.
	return sim.vxlan_configure_ok;
}

bool ppe_tun_activate(net_device *dev)
{
	call c(E_ppe_tun_activate);
	c.dev = dev;
	if (c.enter())
		return false;
	tunnel *t = sim.tunnel_of(dev);
	if (!t || !t->configured) {
		sim.violate("ppe_tun_activate before ppe_tun_configure");
		return false;
	}
	// This is the flag ppe_vp_tx_to_vp looks at when the vp_tx_needs_active knob is set.
	// Decapsulation is switched separately.
	t->encap = true;
	return true;
}

bool ppe_tun_deactivate(net_device *dev)
{
	call c(E_ppe_tun_deactivate);
	c.dev = dev;
	if (c.enter())
		return false;
	tunnel *t = sim.tunnel_of(dev);
	// The teardown calls answer false for a device without a tunnel and report nothing, unlike the
	// set-up calls, which treat a wrong order as a violation.
	if (!t)
		return false;
	t->encap = false;
	return true;
}

bool ppe_tun_decap_enable(net_device *dev)
{
	call c(E_ppe_tun_decap_enable);
	c.dev = dev;
	if (c.enter())
		return false;
	tunnel *t = sim.tunnel_of(dev);
	if (!t || !t->configured) {
		sim.violate("ppe_tun_decap_enable before ppe_tun_configure");
		return false;
	}
	t->decap = true;
	// The result of the add is not passed on; whether the entry exists shows in the table walk.
	sim.decap_entry_add(*t);
	return true;
}

bool ppe_tun_decap_disable(net_device *dev)
{
	call c(E_ppe_tun_decap_disable);
	c.dev = dev;
	if (c.enter())
		return false;
	tunnel *t = sim.tunnel_of(dev);
	if (!t)
		return false;
	// The decap entry stays in the table, and exceptions already queued stay queued;
	// ppe_tun_deconfigure deals with both.
	t->decap = false;
	return true;
}

bool ppe_tun_deconfigure(net_device *dev)
{
	call c(E_ppe_tun_deconfigure);
	c.dev = dev;
	if (c.enter())
		return false;
	tunnel *t = sim.tunnel_of(dev);
	if (!t)
		return false;
	// Deconfiguring also ends encapsulation and decapsulation, so it works without the two disable
	// calls before it. The tunnel keeps its VP and its slot until it is freed.
	t->configured = false;
	t->encap = t->decap = false;
	t->has_decap_entry = false;
	// With late callbacks allowed, frames queued earlier can still reach the caller's callbacks
	// after this returns, until ppe_tun_free drops them.
	if (!sim.k.late_callbacks)
		sim.drop_exceptions(dev);
	return true;
}

bool ppe_tun_free(net_device *dev)
{
	call c(E_ppe_tun_free);
	c.dev = dev;
	if (c.enter())
		return false;
	tunnel *t = sim.tunnel_of(dev);
	if (!t)
		return false;
	// The violations in this function do not stop it: the tunnel is released in any case, and one
	// call can report several.
	if (t->configured)
		sim.violate("ppe_tun_free of ", t->name, " while configured (no ppe_tun_deconfigure)");
	// FDB entries store the port with the VP flag set, so the tunnel's number needs it too before
	// comparing: VP 64 becomes 0x2000040.
	const u32 pid = FAL_VP_FLAG | u32(t->vp);
	for (bridge &b : sim.bridges) {
		if (!b.br)
			continue;
		for (const fdb_entry &f : b.fdb)
			if (f.used && f.port_id == pid)
				sim.violate("ppe_tun_free of ", t->name, " with FDB entries pointing at its VP in ", b.name);
		// The membership ends whatever the knob says; the knob decides whether leaving that to the
		// engine is a violation.
		if (list_has(b.joined, dev)) {
			if (!sim.k.free_leaves_vsi)
				sim.violate("ppe_tun_free of ", t->name, " still in the VSI of ", b.name);
			list_del(b.joined, dev);
		}
	}
	// Exceptions and VP go before the record is reset, since the VP number is read from it.
	sim.drop_exceptions(dev);
	sim.free_vp(t->vp);
	*t = tunnel{};
	return true;
}

bool ppe_tun_mtu_set(net_device *dev, u32 mtu)
{
	call c(E_ppe_tun_mtu_set);
	c.dev = dev;
	c.arg(mtu);
	if (c.enter())
		return false;
	tunnel *t = sim.tunnel_of(dev);
	if (!t)
		return false;
	// The value is stored even when the knob makes the answer false. It is the tunnel's MTU and
	// leaves the VP's alone, so the size gate in ppe_vp_tx_to_vp changes with fal_port_mtu_set
	// instead.
	t->mtu = mtu;
	return sim.k.mtu_set_result;
}

ppe_drv_iface *ppe_drv_iface_get_by_dev(net_device *dev)
{
	call c(E_ppe_drv_iface_get_by_dev);
	c.dev = dev;
	c.br = dev;
	if (c.enter())
		return nullptr;
	if (!sim.h.dev_is_bridge(dev))
		return nullptr;
	bridge *b = sim.bridge_of(dev);
	// The handle is the address of a member inside the bridge's record, so asking again gives the
	// same pointer while the record lives. Nothing is counted here, so there is no matching
	// release.
	return b ? reinterpret_cast<ppe_drv_iface *>(&b->handle) : nullptr;
}

int ppe_drv_br_fdb_add(ppe_drv_iface *iface, const u8 *mac, bool is_static, u32 port_id)
{
	call c(E_ppe_drv_br_fdb_add);
	c.iface = iface;
	c.mac = mac;
	c.arg(is_static);
	c.port(port_id);
	if (c.enter())
		return c.err(SIM_EIO);
	bridge *b = sim.bridge_by_handle(iface);
	if (!b) {
		sim.violate("ppe_drv_br_fdb_add through a handle the engine never gave");
		return SIM_EINVAL;
	}
	// The mirror's entries are static: a dynamic one could age out or move
	// under the engine's own learning, behind the mirror's back.
	if (!is_static)
		sim.violate("ppe_drv_br_fdb_add of a dynamic entry in ", b->name);
	// 0x2000046 becomes VP 70, while a physical port such as 3 has no flag and passes unchanged.
	const s32 num = s32(port_id & ~FAL_VP_FLAG);
	if (!sim.vp_is_member(num, *b)) {
		sim.violate("ppe_drv_br_fdb_add to a port outside the VSI of ", b->name);
		return SIM_EINVAL;
	}
	fdb_entry *slot = nullptr;
	// A duplicate MAC is a violation in both modes; the knob decides between -EEXIST and reusing
	// that slot, so a MAC never gets a second entry here.
	for (fdb_entry &f : b->fdb)
		if (f.used && mac_eq(f.mac, mac)) {
			sim.violate("ppe_drv_br_fdb_add over an existing entry in ", b->name);
			if (!sim.k.add_replaces)
				return SIM_EEXIST;
			slot = &f;
		}
	// The `!slot` test keeps the duplicate's slot if there was one, and otherwise stops at the
	// first free one.
	for (fdb_entry &f : b->fdb)
		if (!slot && !f.used)
			slot = &f;
	if (!slot)
		return SIM_ENOSPC;
	*slot = fdb_entry{};
	slot->used = true;
	__builtin_memcpy(slot->mac, mac, 6);
	slot->port_id = port_id;
	// The lease state at the time of the add decides. An entry added before the lease was taken is
	// neither removed by its cleanup nor missed at its put.
	slot->leased = b->leased;
	return 0;
}

int ppe_drv_br_fdb_del_bymac_checked_v1(ppe_drv_iface *iface, const u8 *mac)
{
	call c(E_ppe_drv_br_fdb_del_bymac_checked_v1);
	c.iface = iface;
	c.mac = mac;
	if (c.enter())
		return c.err(SIM_EIO);
	bridge *b = sim.bridge_by_handle(iface);
	if (!b) {
		sim.violate("ppe_drv_br_fdb_del_bymac_checked_v1 through a handle the engine never gave");
		return SIM_EINVAL;
	}
	// A MAC that is not in the table also answers 0, so a caller cannot learn from the result
	// whether an entry was removed.
	for (fdb_entry &f : b->fdb)
		if (f.used && mac_eq(f.mac, mac))
			f = fdb_entry{};
	return 0;
}

s32 ppe_drv_port_num_from_dev(net_device *dev)
{
	call c(E_ppe_drv_port_num_from_dev);
	c.dev = dev;
	// Unless the fault sets its own value, a failed call looks the same as a device that has no
	// port.
	if (c.enter())
		return c.err(sim.k.no_port);
	return sim.port_of(dev);
}

bool ppe_drv_port_get_vp_stats(s16 vp, ppe_drv_port_hw_stats *stats)
{
	call c(E_ppe_drv_port_get_vp_stats);
	c.arg(u64(s64(vp)));
	if (c.enter())
		return false;
	vp_rec *v = sim.vp(vp);
	if (!v || !v->used)
		return false;
	// Just this field is written; the rest of the caller's structure keeps what it held.
	stats->tx_pkts = v->tx_pkts;
	return true;
}

bool ppe_drv_port_xcpn_mode_set(u16 vp, u8 mode)
{
	call c(E_ppe_drv_port_xcpn_mode_set);
	c.arg(vp).arg(mode);
	if (c.enter())
		return false;
	vp_rec *v = sim.vp(vp);
	if (!v || !v->used)
		return false;
	v->xcpn_mode = mode;
	return true;
}

bool ppe_vp_tx_to_vp(s32 vp, sk_buff *skb)
{
	call c(E_ppe_vp_tx_to_vp);
	// The length is taken up front because it belongs in the recorded call and is needed again for
	// the checks and the MTU gate.
	const unsigned int len = skb ? sim.h.frame_len(skb) : 0;
	c.arg(u64(s64(vp))).arg(len);
	// A failing call does not return here: the frame is consumed on failure too, so the path has
	// to run on to where it is freed, and the frame checks apply all the same.
	bool ok = !c.enter();
	// The engine encapsulates whole Ethernet frames as they are: one that
	// still needs segmenting or a checksum would leave corrupt.
	if (!skb) {
		sim.violate("ppe_vp_tx_to_vp given no frame");
		return false;
	}
	if (sim.h.rcu_held && !sim.h.rcu_held())
		sim.violate("ppe_vp_tx_to_vp called outside an RCU read section");
	if (len < 14)
		sim.violate("ppe_vp_tx_to_vp given a frame shorter than an Ethernet header");
	if (sim.h.frame_at_mac_header && !sim.h.frame_at_mac_header(skb))
		sim.violate("ppe_vp_tx_to_vp given a frame whose data is not at its Ethernet header");
	if (sim.h.frame_gso_size && sim.h.frame_gso_size(skb))
		sim.violate("ppe_vp_tx_to_vp given a frame still to be segmented");
	if (sim.h.frame_csum_partial && sim.h.frame_csum_partial(skb))
		sim.violate("ppe_vp_tx_to_vp given a frame whose checksum is still to be completed");
	vp_rec *v = sim.vp(vp);
	const tunnel *t = nullptr;
	for (const tunnel &x : sim.tunnels)
		if (x.dev && x.vp == vp)
			t = &x;
	// A VP without a tunnel behind it, such as a client's, cannot be sent to. An inactive tunnel
	// is refused only under its knob.
	ok = ok && v && v->used && t && (t->encap || !sim.k.vp_tx_needs_active);
	// Beyond the port's encapsulation gate with the to-CPU action, the
	// frame comes back as a destination exception, as a forwarded one does.
	if (ok && v->mtu_action == FAL_MAC_RDT_TO_CPU && len > v->mtu && t->dev) {
		// The device is copied out while the lock is held, as the tunnel's slot may change once it
		// is dropped. With an MTU of 1500 and the to-CPU action, a frame of 1500 bytes is sent and
		// one of 1501 comes here.
		net_device *dev = t->dev;
		c.unlock();
		// The frame now belongs to inject, which frees it if there is no callback to deliver to.
		// The caller sees success, yet tx_pkts has not moved.
		sim.inject(dev, false, skb);
		return true;
	}
	if (ok)
		v->tx_pkts++;
	c.unlock();
	sim.h.free_frame(skb); // consumed whatever the result
	return ok;
}

int nss_ppe_bridge_mgr_join_bridge(net_device *dev, net_device *br)
{
	call c(E_nss_ppe_bridge_mgr_join_bridge);
	c.dev = dev;
	c.br = br;
	if (c.enter())
		return c.err(SIM_EIO);
	if (sim.k.bridge_mgr_needs_rtnl && !sim.h.rtnl_held())
		sim.violate("nss_ppe_bridge_mgr_join_bridge called without RTNL");
	// Tested before the bridge is looked up, so a join refused this way leaves no new bridge
	// record behind.
	if (sim.k.vsi_not_ready)
		return SIM_ENOENT;
	if (!sim.h.dev_is_bridge(br))
		return SIM_EINVAL;
	bridge *b = sim.bridge_of(br);
	if (!b || !list_add(b->joined, dev))
		return SIM_ENOSPC;
	const s32 num = sim.port_of(dev);
	// Physical ports and devices without a port yield no VP record: they are listed as joined, but
	// have no VSI field to update.
	if (vp_rec *v = sim.vp(num); v && v->used)
		v->vsi = b->vsi;
	return 0;
}

int nss_ppe_bridge_mgr_leave_bridge(net_device *dev, net_device *br)
{
	call c(E_nss_ppe_bridge_mgr_leave_bridge);
	c.dev = dev;
	c.br = br;
	if (c.enter())
		return c.err(SIM_EIO);
	if (sim.k.bridge_mgr_needs_rtnl && !sim.h.rtnl_held())
		sim.violate("nss_ppe_bridge_mgr_leave_bridge called without RTNL");
	// Does not use bridge_of, which would create a record for a bridge never seen before.
	bridge *b = find_bridge(br);
	if (!b || !list_del(b->joined, dev))
		return SIM_ENOENT;
	// The VSI is cleared only if it is still this bridge's, so a VP since moved to another VSI
	// keeps the newer one.
	if (vp_rec *v = sim.vp(sim.port_of(dev)); v && v->used && v->vsi == b->vsi)
		v->vsi = NO_VSI;
	return 0;
}

// The decap table: one entry per tunnel that has one, and the other users'
// blocks. The entry at the lowest index at or after `from` into *e.
static bool decap_next(u32 from, fal_tunnel_decap_entry_t *e)
{
	const tunnel *best = nullptr;
	for (const tunnel &t : sim.tunnels)
		if (t.dev && t.has_decap_entry && t.decap_entry.entry_index >= from &&
		    (!best || t.decap_entry.entry_index < best->decap_entry.entry_index))
			best = &t;
	const decap_block *other = nullptr;
	u32 other_index = 0;
	for (const decap_block &b : sim.decap_other) {
		// The sum is done in 64 bits: a block ending at index 0xffffffff would otherwise wrap to 0
		// and be skipped.
		if (!b.used || !b.count || u64(b.first) + b.count <= from)
			continue;
		// For a block of 5 from index 10, a search from 3 gives 10, one from 12 gives 12, and one
		// from 15 has already skipped the block.
		const u32 i = b.first >= from ? b.first : from;
		if (!other || i < other_index)
			other = &b, other_index = i;
	}
	if (best && (!other || best->decap_entry.entry_index <= other_index)) {
		*e = best->decap_entry;
		return true;
	}
	if (!other)
		return false;
	// Index and action are all a foreign block has; the other fields of the caller's entry keep
	// their old contents.
	e->entry_index = other_index;
	e->action = other->action;
	return true;
}

sw_error_t fal_tunnel_decap_entry_getnext(u32 dev_id, fal_tunnel_op_mode_t mode, fal_tunnel_decap_entry_t *e)
{
	call c(E_fal_tunnel_decap_entry_getnext);
	c.fal(dev_id).arg(u64(mode)).arg(e->entry_index);
	if (c.enter())
		return c.err(SW_FAIL);
	if (mode != FAL_TUNNEL_OP_MODE_INDEX) {
		sim.violate("fal_tunnel_decap_entry_getnext called in a mode other than by index");
		return SW_FAIL;
	}
	// A walk starts at index 0; the caller fetches at most DECAP_WALK_MAX
	// entries in one.
	if (e->entry_index == 0)
		sim.decap_walk_calls = 0;
	// The equality reports an overlong walk once, on its 513th call, rather than on each one
	// after. Calls that failed on entry are not counted.
	if (++sim.decap_walk_calls == DECAP_WALK_MAX + 1)
		sim.violate("fal_tunnel_decap_entry_getnext called more than 512 times",
			    " in one walk of the decap table");
	// The search includes the index passed in: with an entry at 5, asking from 0 or from 5 both
	// return 5. A caller must go on from the returned index plus one, or it gets the same entry
	// again.
	return decap_next(e->entry_index, e) ? SW_OK : SW_FAIL;
}

sw_error_t fal_tunnel_decap_action_update(u32 dev_id, u32 index, fal_tunnel_action_t *a)
{
	call c(E_fal_tunnel_decap_action_update);
	c.fal(dev_id).arg(index).arg(a->update_bitmap, true);
	if (c.enter())
		return c.err(SW_FAIL);
	// Only the service code is the caller's to change: any other field
	// selected would be overwritten with what the caller's record holds.
	constexpr u32 sc_bit = 1u << FAL_TUNNEL_SERVICE_CODE_UPDATE;
	// Reported, but the extra fields are not applied: the update below touches the service code
	// alone.
	if (a->update_bitmap & ~sc_bit)
		sim.violate("fal_tunnel_decap_action_update selects fields other than the service code");
	for (tunnel &t : sim.tunnels)
		if (t.dev && t.has_decap_entry && t.decap_entry.entry_index == index) {
			if (a->update_bitmap & sc_bit)
				t.decap_entry.action.service_code = a->service_code;
			return SW_OK;
		}
	// The foreign entry is left unchanged although the answer is SW_OK, so the violation is the
	// one sign of the mistake.
	for (const decap_block &b : sim.decap_other)
		if (b.used && index >= b.first && u64(index) < u64(b.first) + b.count) {
			sim.violate("fal_tunnel_decap_action_update of a decap entry",
				    " that belongs to no tunnel of the caller");
			return SW_OK;
		}
	return SW_FAIL;
}

sw_error_t fal_port_vsi_get(u32 dev_id, fal_port_t port, u32 *vsi)
{
	call c(E_fal_port_vsi_get);
	c.fal(dev_id).port(port);
	if (c.enter())
		return c.err(SW_FAIL);
	// A VP that is in no VSI still answers SW_OK, with NO_VSI as the value. SW_FAIL means that
	// there is no such VP, which includes physical ports.
	vp_rec *v = sim.vp(s32(port & ~FAL_VP_FLAG));
	if (!v || !v->used)
		return SW_FAIL;
	*vsi = v->vsi;
	return SW_OK;
}

static vsi_rec *vsi_known(u32 id)
{
	// A lookup that creates nothing, unlike engine::vsi: asking for an unknown id has to fail
	// instead of bringing the VSI into being.
	for (vsi_rec &v : sim.vsis)
		if (v.used && v.id == id)
			return &v;
	return nullptr;
}

sw_error_t fal_vsi_member_get(u32 dev_id, u32 vsi, fal_vsi_member_t *m)
{
	call c(E_fal_vsi_member_get);
	c.fal(dev_id).arg(vsi);
	if (c.enter())
		return c.err(SW_FAIL);
	vsi_rec *v = vsi_known(vsi);
	if (!v)
		return SW_FAIL;
	*m = v->members;
	return SW_OK;
}

sw_error_t fal_vsi_member_set(u32 dev_id, u32 vsi, fal_vsi_member_t *m)
{
	call c(E_fal_vsi_member_set);
	c.fal(dev_id).arg(vsi);
	if (c.enter())
		return c.err(SW_FAIL);
	vsi_rec *v = vsi_known(vsi);
	if (!v)
		return SW_FAIL;
	// The whole membership is replaced. A caller changing one member has to read the current sets
	// first and write them back, or it drops the others.
	v->members = *m;
	return SW_OK;
}

sw_error_t fal_servcode_config_get(u32 dev_id, u32 code, fal_servcode_config_t *cfg)
{
	call c(E_fal_servcode_config_get);
	c.fal(dev_id).arg(code);
	if (c.enter())
		return c.err(SW_FAIL);
	if (code >= MAX_SC)
		return SW_FAIL;
	*cfg = sim.sc[code];
	return SW_OK;
}

sw_error_t fal_servcode_config_set(u32 dev_id, u32 code, fal_servcode_config_t *cfg)
{
	call c(E_fal_servcode_config_set);
	c.fal(dev_id).arg(code).arg(cfg->bypass_bitmap[1], true);
	if (c.enter())
		return c.err(SW_FAIL);
	if (code >= MAX_SC)
		return SW_FAIL;
	// sc_platform is left alone, so the platform's own setting remains available to compare with.
	sim.sc[code] = *cfg;
	return SW_OK;
}

static vp_rec *vp_of_port(fal_port_t port)
{
	// 0x2000040 gives VP 64, the first record. A physical port number is outside the VP range and
	// gives null, so the MRU and MTU calls below fail for it.
	vp_rec *v = sim.vp(s32(port & ~FAL_VP_FLAG));
	return v && v->used ? v : nullptr;
}

sw_error_t fal_port_mru_get(u32 dev_id, fal_port_t port, fal_mru_ctrl_t *m)
{
	call c(E_fal_port_mru_get);
	c.fal(dev_id).port(port);
	if (c.enter())
		return c.err(SW_FAIL);
	vp_rec *v = vp_of_port(port);
	if (!v)
		return SW_FAIL;
	m->mru_size = v->mru;
	return SW_OK;
}

sw_error_t fal_port_mru_set(u32 dev_id, fal_port_t port, fal_mru_ctrl_t *m)
{
	call c(E_fal_port_mru_set);
	c.fal(dev_id).port(port).arg(m->mru_size);
	if (c.enter())
		return c.err(SW_FAIL);
	vp_rec *v = vp_of_port(port);
	if (!v)
		return SW_FAIL;
	v->mru = m->mru_size;
	return SW_OK;
}

sw_error_t fal_port_mtu_get(u32 dev_id, fal_port_t port, fal_mtu_ctrl_t *m)
{
	call c(E_fal_port_mtu_get);
	c.fal(dev_id).port(port);
	if (c.enter())
		return c.err(SW_FAIL);
	vp_rec *v = vp_of_port(port);
	if (!v)
		return SW_FAIL;
	m->mtu_size = v->mtu;
	m->action = v->mtu_action;
	return SW_OK;
}

sw_error_t fal_port_mtu_set(u32 dev_id, fal_port_t port, fal_mtu_ctrl_t *m)
{
	call c(E_fal_port_mtu_set);
	c.fal(dev_id).port(port).arg(m->mtu_size).arg(m->action);
	if (c.enter())
		return c.err(SW_FAIL);
	vp_rec *v = vp_of_port(port);
	if (!v)
		return SW_FAIL;
	// Size and action work together: ppe_vp_tx_to_vp diverts an oversized frame only when the
	// action is to-CPU; with any other action it is sent and counted.
	v->mtu = m->mtu_size;
	v->mtu_action = m->action;
	return SW_OK;
}

sw_error_t fal_vxlan_entry_getfirst(u32 dev_id, fal_vxlan_type_t type, fal_tunnel_udp_entry_t *e)
{
	call c(E_fal_vxlan_entry_getfirst);
	c.fal(dev_id).arg(u64(type));
	if (c.enter())
		return c.err(SW_FAIL);
	return udp_at(sim.vxlan_table, sim.vxlan_count, 0, e);
}

sw_error_t fal_vxlan_entry_getnext(u32 dev_id, fal_vxlan_type_t type, fal_tunnel_udp_entry_t *e)
{
	call c(E_fal_vxlan_entry_getnext);
	c.fal(dev_id).arg(u64(type)).arg(e->entry_index);
	if (c.enter())
		return c.err(SW_FAIL);
	// Continues after the index passed in, so the entry just returned can be handed straight back.
	// The decap table's getnext differs: it includes that index.
	return udp_at(sim.vxlan_table, sim.vxlan_count, e->entry_index + 1, e);
}

bool ppe_tun_configure_geneve_dport(u16 port)
{
	call c(E_ppe_tun_configure_geneve_dport);
	c.arg(port);
	if (c.enter())
		return false;
	// As for VXLAN, the answer is a preset flag and geneve_table is not touched.
	return sim.geneve_configure_ok;
}

sw_error_t fal_geneve_entry_getfirst(u32 dev_id, fal_tunnel_udp_entry_t *e)
{
	call c(E_fal_geneve_entry_getfirst);
	c.fal(dev_id);
	if (c.enter())
		return c.err(SW_FAIL);
	return udp_at(sim.geneve_table, sim.geneve_count, 0, e);
}

sw_error_t fal_geneve_entry_getnext(u32 dev_id, fal_tunnel_udp_entry_t *e)
{
	call c(E_fal_geneve_entry_getnext);
	c.fal(dev_id).arg(e->entry_index);
	if (c.enter())
		return c.err(SW_FAIL);
	return udp_at(sim.geneve_table, sim.geneve_count, e->entry_index + 1, e);
}

ppe_acl_ret_t ppe_acl_rule_create_checked_v1(ppe_acl_rule *r)
{
	call c(E_ppe_acl_rule_create_checked_v1);
	// Gives the fault and hook filters the client's address: the destination MAC if the rule
	// matches on it, else the source MAC.
	c.mac = r->valid_flags & KEL_ACL_MATCH_DMAC ? r->dmac : r->smac;
	c.arg(r->valid_flags, true);
	if (c.enter())
		return c.err(SIM_EIO);
	if (r->valid_flags & sim.refuse_rules_matching)
		return SIM_EIO;
	rule *slot = nullptr;
	for (rule &x : sim.rules)
		if (!x.used) {
			slot = &x;
			break;
		}
	// A full table is refused before an id is picked, so the numbering does not advance.
	if (!slot)
		return SIM_ENOSPC;
	u32 id = sim.next_rule_id & 0xffff;
	// After 0xfffe the count passes over 0xffff and goes on at 0, then over ids still in use. The
	// loop ends because at most 64 rules exist among 65536 ids.
	while (id == KEL_ACL_NO_RULE || sim.rule_by_id(id))
		id = (id + 1) & 0xffff;
	sim.next_rule_id = id + 1;
	// Written to the caller's rule before that is copied into the slot, so both carry the id that
	// destroy and the index lookup need.
	r->rule_id = ppe_acl_rule_id_t(id);
	*slot = rule{};
	slot->used = true;
	slot->rule = *r;
	// The counter index differs from the rule id: rule 3 counts at 0x103. A caller has to
	// translate one into the other before reading the counter.
	slot->hw = u16(0x100 + id);
	return 0;
}

ppe_acl_ret_t ppe_acl_rule_destroy_checked_v1(ppe_acl_rule_id_t id)
{
	call c(E_ppe_acl_rule_destroy_checked_v1);
	c.arg(id);
	if (c.enter())
		return c.err(SIM_EIO);
	rule *r = sim.rule_by_id(id);
	// An unknown or already destroyed id is an error result, not a violation. Destroying a rule
	// also discards its counts.
	if (!r)
		return SIM_ENOENT;
	*r = rule{};
	return 0;
}

u16 ppe_acl_rule_get_acl_hw_index(ppe_acl_rule_id_t id)
{
	call c(E_ppe_acl_rule_get_acl_hw_index);
	c.arg(id);
	if (c.enter())
		return 0xffff;
	rule *r = sim.rule_by_id(id);
	return !r || sim.no_counter_index ? 0xffff : r->hw;
}

sw_error_t fal_acl_counter_get(u32 dev_id, u32 index, fal_entry_counter_t *cnt)
{
	call c(E_fal_acl_counter_get);
	c.fal(dev_id).arg(index, true);
	if (c.enter())
		return c.err(SW_FAIL);
	// Found by counter index, not by rule id. On failure the caller's counter is left unwritten,
	// so it must not be read.
	for (const rule &r : sim.rules)
		if (r.used && r.hw == index) {
			if (r.unreadable)
				return SW_FAIL;
			cnt->matched_pkts = r.packets;
			cnt->matched_bytes = r.bytes;
			return SW_OK;
		}
	return SW_FAIL;
}

sw_error_t fal_vsi_newaddr_lrn_get(u32 dev_id, u32 vsi, fal_vsi_newaddr_lrn_t *l)
{
	call c(E_fal_vsi_newaddr_lrn_get);
	c.fal(dev_id).arg(vsi);
	if (c.enter())
		return c.err(SW_FAIL);
	vsi_rec *v = vsi_known(vsi);
	if (!v)
		return SW_FAIL;
	*l = v->lrn;
	return SW_OK;
}

sw_error_t fal_vsi_newaddr_lrn_set(u32 dev_id, u32 vsi, fal_vsi_newaddr_lrn_t *l)
{
	call c(E_fal_vsi_newaddr_lrn_set);
	c.fal(dev_id).arg(vsi).arg(l->lrn_en).arg(l->action);
	if (c.enter())
		return c.err(SW_FAIL);
	vsi_rec *v = vsi_known(vsi);
	if (!v)
		return SW_FAIL;
	// Enable flag and action are replaced together, so a caller changing one has to supply the
	// current value of the other.
	v->lrn = *l;
	return SW_OK;
}

} // extern "C"
