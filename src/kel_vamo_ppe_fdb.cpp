// SPDX-License-Identifier: GPL-2.0
//
// The hardware forwarding table's mirror of the MAC table: client events and
// destinations learned behind the gateway, queued by any context and applied
// by the offload worker. An entry in hardware that may be wrong never stays:
// a delete that fails or is lost sends the VLAN back to software (fencing),
// whose teardown removes every entry; a lost add only costs the software
// path, so it marks the VLAN for a resync.

#include "kel_vamo_ppe.h"
#include "lib/bitmap.h"
#include "lib/guard.h"

struct kel_ppe_fdb_ev {
	kel::list_head list;
	u8 mac[6];
	net_device *dev;  // add: the client's interface; release: the device going; reference held
	u16 vlan_id;
	u8 op;
	s32 vp;           // upstream: the tunnel's VP when queued; else -1
	u32 gen;          // upstream: the tunnel's generation when queued; else 0
	u64 seq;          // queue order, so that a drain takes only what it found
};

constexpr int KEL_PPE_FDB_QMAX = 1024;
constexpr unsigned int KEL_PPE_UP_MAX = 8;
constexpr unsigned int KEL_PPE_UP_BACKOFF_S = 3;
constexpr unsigned int KEL_PPE_REFUSED_RETRY_S = 60;
constexpr u32 KEL_PPE_FDB_VP = 0x2000000;

static kel::list_head kel_ppe_fdb_q;
static plat_spinlock kel_ppe_fdb_lock; // _bh; the queue, its length and sequence
static int kel_ppe_fdb_qlen;           // adds, deletes and upstream events queued
static u64 kel_ppe_fdb_seq;            // last sequence number given
static kel::bitmap<4096> kel_ppe_fence_vlans;
static kel::bitmap<4096> kel_ppe_refused_vlans;
static unsigned long kel_ppe_refused_after;

static bool kel_ppe_stack_on() { return __atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE); }

static bool kel_mac_is_group(const u8 *mac) { return mac[0] & 1; }

void kel_ppe_fdb_init()
{
	kel::init_list_head(&kel_ppe_fdb_q);
	plat_spin_lock_init(&kel_ppe_fdb_lock);
	kel_ppe_fdb_qlen = 0;
	kel_ppe_fdb_seq = 0;
	__builtin_memset(&kel_ppe_fence_vlans, 0, sizeof(kel_ppe_fence_vlans));
	__builtin_memset(&kel_ppe_refused_vlans, 0, sizeof(kel_ppe_refused_vlans));
	kel_ppe_refused_after = 0;
}

static void kel_ppe_fdb_free(kel_ppe_fdb_ev *ev)
{
	plat_dev_put(ev->dev);
	plat_kfree(ev);
}

// After the worker is stopped: what is still queued is dropped.
void kel_ppe_fdb_exit()
{
	for (;;) {
		kel_ppe_fdb_ev *ev = nullptr;
		{
			kel::spin_bh_guard g(&kel_ppe_fdb_lock);
			if (kel::list_empty(&kel_ppe_fdb_q))
				break;
			ev = list_entry(kel_ppe_fdb_q.next, kel_ppe_fdb_ev, list);
			kel::list_del(&ev->list);
			if (ev->op != KEL_FDB_RELEASE)
				kel_ppe_fdb_qlen--;
		}
		kel_ppe_fdb_free(ev);
	}
}

int kel_ppe_fdb_queued()
{
	kel::spin_bh_guard g(&kel_ppe_fdb_lock);
	return kel_ppe_fdb_qlen;
}

bool kel_ppe_fdb_enqueue(const u8 *mac, net_device *dev, u16 vlan_id, u8 op, s32 vp, u32 gen)
{
	auto *ev = static_cast<kel_ppe_fdb_ev *>(
		plat_kzalloc(sizeof(kel_ppe_fdb_ev), op == KEL_FDB_RELEASE ? PLAT_GFP_KERNEL : PLAT_GFP_ATOMIC));
	if (!ev)
		return false;
	if (mac)
		__builtin_memcpy(ev->mac, mac, 6);
	if (dev)
		plat_dev_hold(dev);
	ev->dev = dev;
	ev->vlan_id = vlan_id;
	ev->op = op;
	ev->vp = vp;
	ev->gen = gen;

	kel_ppe_fdb_ev *displaced = nullptr;
	bool queued = true, dup = false;
	{
		kel::spin_bh_guard g(&kel_ppe_fdb_lock);
		if (op == KEL_FDB_RELEASE) {
			kel_ppe_fdb_ev *q;
			list_for_each_entry(q, &kel_ppe_fdb_q, list) {
				if (q->op == KEL_FDB_RELEASE && q->dev == dev) {
					dup = true;
					break;
				}
			}
		} else if (kel_ppe_fdb_qlen >= KEL_PPE_FDB_QMAX) {
			// Under overload deletions displace additions: a lost add
			// costs the software path, a lost delete the whole VLAN.
			if (op == KEL_FDB_DEL) {
				kel_ppe_fdb_ev *q;
				list_for_each_entry(q, &kel_ppe_fdb_q, list) {
					if (q->op == KEL_FDB_ADD) {
						displaced = q;
						break;
					}
				}
			}
			if (displaced) {
				kel::list_del(&displaced->list);
				kel_ppe_fdb_qlen--;
			} else {
				queued = false;
			}
		}
		if (queued && !dup) {
			ev->seq = ++kel_ppe_fdb_seq;
			kel::list_add_tail(&ev->list, &kel_ppe_fdb_q);
			if (op != KEL_FDB_RELEASE)
				kel_ppe_fdb_qlen++;
		}
	}
	if (!queued || dup) {
		kel_ppe_fdb_free(ev);
		return queued;
	}
	if (displaced) {
		kel_ppe_mark_resync(displaced->vlan_id);
		kel_ppe_fdb_free(displaced);
	}
	kel_ppe_kick();
	return true;
}

void kel_ppe_mac_event(const u8 *mac, net_device *dev, u16 vlan_id, bool add)
{
	if (!kel_ppe_stack_on())
		return;
	const bool queued = add ? kel_ppe_fdb_enqueue(mac, dev, vlan_id, KEL_FDB_ADD, -1, 0)
				: kel_ppe_fdb_enqueue(mac, nullptr, vlan_id, KEL_FDB_DEL, -1, 0);
	if (queued)
		return;
	if (vlan_id < 4096) {
		if (!add)
			kel::set_bit(vlan_id, &kel_ppe_fence_vlans);
		kel_ppe_mark_resync(vlan_id);
	}
	kel_ppe_kick();
}

// The slot of `mac` in the tunnel's upstream set, or -1. up_lock held.
static int kel_ppe_up_find(const kel_tunnel *t, const u8 *mac)
{
	for (unsigned int i = 0; i < t->up_count; i++)
		if (!__builtin_memcmp(t->up_macs[i], mac, 6))
			return int(i);
	return -1;
}

static bool kel_ppe_up_has(const kel_tunnel *t, const u8 *mac) { return kel_ppe_up_find(t, mac) >= 0; }

static void kel_ppe_up_remove(kel_tunnel *t, unsigned int i)
{
	t->up_count--;
	if (i != t->up_count) {
		__builtin_memcpy(t->up_macs[i], t->up_macs[t->up_count], 6);
		t->up_seen[i] = t->up_seen[t->up_count];
	}
}

void kel_ppe_upstream_learn(kel_tunnel *t, const u8 *dst_mac, u16 vlan_id)
{
	const s32 vp = kel::load_acquire(t->ppe_vp);
	if (vp <= 63 || kel_mac_is_group(dst_mac))
		return;
	if (kel_mac_lookup(dst_mac, nullptr))
		return; // a client of this access point is not upstream
	bool full = false;
	{
		kel::spin_bh_guard g(&t->up_lock);
		const unsigned long now = plat_jiffies();
		const unsigned long after = t->up_learn_after;
		if (kel::read_once(t->ppe_vp) != vp || (after && kel::time_before(now, after)))
			return;
		if (const int i = kel_ppe_up_find(t, dst_mac); i >= 0) {
			t->up_seen[i] = now; // still in use: not aged out
			return;
		}
		if (t->up_count >= KEL_PPE_UP_MAX) {
			full = true;
		} else if (kel_ppe_fdb_enqueue(dst_mac, nullptr, vlan_id, KEL_FDB_UPSTREAM, vp, t->ppe_gen)) {
			__builtin_memcpy(t->up_macs[t->up_count], dst_mac, 6);
			t->up_seen[t->up_count] = now;
			t->up_count++;
		}
	}
	if (full)
		kel_warn_ratelimited("ppe: upstream MAC set full (vlan %u), %pM stays on SW path\n", vlan_id, dst_mac);
}

// ---- Records of what an instance may have installed (tunnel_lock held) ------------

static bool kel_ppe_fdb_record(kel_ppe_priv *priv, const u8 *mac)
{
	for (unsigned int i = 0; i < priv->fdb_count; i++)
		if (!__builtin_memcmp(priv->fdb_macs[i], mac, 6))
			return true;
	if (priv->fdb_count >= KEL_PPE_FDB_MAX)
		return false;
	__builtin_memcpy(priv->fdb_macs[priv->fdb_count], mac, 6);
	priv->fdb_count++;
	return true;
}

void kel_ppe_fdb_forget(kel_ppe_priv *priv, const u8 *mac)
{
	for (unsigned int i = 0; i < priv->fdb_count; i++) {
		if (__builtin_memcmp(priv->fdb_macs[i], mac, 6))
			continue;
		priv->fdb_count--;
		if (i != priv->fdb_count)
			__builtin_memcpy(priv->fdb_macs[i], priv->fdb_macs[priv->fdb_count], 6);
		return;
	}
}

bool kel_ppe_fdb_recorded(const kel_ppe_priv *priv, const u8 *mac)
{
	for (unsigned int i = 0; i < priv->fdb_count; i++)
		if (!__builtin_memcmp(priv->fdb_macs[i], mac, 6))
			return true;
	return false;
}

// ---- Fencing -----------------------------------------------------------------------------

void kel_ppe_fence_vlan(u16 vlan_id, const u8 *mac)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	kel_tunnel *t = kel_ppe_first_of(vlan_id);
	if (!t || t->ppe_state != KEL_PPE_ACTIVE || !t->ppe_dev)
		return;
	kel_ppe_mark_stale(t);
	if (mac)
		kel_warn_ratelimited("ppe: vlan %u back to software: checked FDB delete of %pM failed\n", vlan_id, mac);
	else
		kel_warn_ratelimited("ppe: vlan %u back to software: a client delete was dropped\n", vlan_id);
	kel_ppe_kick_now();
}

void kel_ppe_fence_pass()
{
	if (kel::bitmap_empty(&kel_ppe_fence_vlans))
		return;
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	for (unsigned int v = kel::find_next_bit(&kel_ppe_fence_vlans, 0); v < 4096;
	     v = kel::find_next_bit(&kel_ppe_fence_vlans, v + 1))
		if (kel::test_and_clear_bit(v, &kel_ppe_fence_vlans))
			kel_ppe_fence_vlan(u16(v), nullptr);
}

static void kel_ppe_client_refused(const kel_ppe_fdb_ev *ev, u8 why)
{
	kel_mac_set_hw_state(ev->mac, ev->vlan_id, ev->dev, why);
	if (ev->vlan_id < 4096)
		kel::set_bit(ev->vlan_id, &kel_ppe_refused_vlans);
}

bool kel_ppe_refused_pass()
{
	// 0: no retry done yet, so none to wait for (ticks may start anywhere).
	const unsigned long after = kel_ppe_refused_after;
	if (kel::bitmap_empty(&kel_ppe_refused_vlans) || (after && kel::time_before(plat_jiffies(), after)))
		return false;
	for (unsigned int v = kel::find_next_bit(&kel_ppe_refused_vlans, 0); v < 4096;
	     v = kel::find_next_bit(&kel_ppe_refused_vlans, v + 1))
		if (kel::test_and_clear_bit(v, &kel_ppe_refused_vlans))
			kel_mac_resync_ppe(u16(v), true);
	const unsigned long next = plat_jiffies() + KEL_PPE_REFUSED_RETRY_S * plat_hz();
	kel_ppe_refused_after = next ? next : 1;
	return true;
}

// ---- Upstream set (tunnel_lock held) --------------------------------------------------

static void kel_ppe_upstream_forget(u16 vlan_id, const u8 *mac, u32 gen, bool backoff)
{
	kel_tunnel *t = kel_ppe_first_of(vlan_id);
	if (!t)
		return;
	kel::spin_bh_guard g(&t->up_lock);
	if (t->ppe_gen != gen)
		return; // an event of an older instance changes nothing
	if (backoff) {
		const unsigned long after = plat_jiffies() + KEL_PPE_UP_BACKOFF_S * plat_hz();
		t->up_learn_after = after ? after : 1;
	}
	if (const int i = kel_ppe_up_find(t, mac); i >= 0)
		kel_ppe_up_remove(t, unsigned(i));
}

// Upstream destinations no client has sent to through the CPU for the MAC
// timeout leave the set, and their VLAN's reconcile removes their entries:
// made-up destinations cannot hold the eight slots for good. One in use
// but forwarded by the engine alone is learned again by its next frame
// through the CPU. Worker.
void kel_ppe_upstream_age()
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	const unsigned long now = plat_jiffies();
	const unsigned long timeout = kel::read_once(kel_ctx.mac_timeout);
	kel_tunnel *t;
	list_for_each_entry(t, &kel_ctx.tunnels, list) {
		if (t->ppe_state != KEL_PPE_ACTIVE || !t->ppe_dev)
			continue;
		bool aged = false;
		{
			kel::spin_bh_guard u(&t->up_lock);
			for (unsigned int i = 0; i < t->up_count;) {
				if (kel::time_before(now, t->up_seen[i] + timeout)) {
					i++;
					continue;
				}
				kel_ppe_up_remove(t, i);
				aged = true;
			}
		}
		if (aged)
			kel_ppe_mark_resync(t->vlan_id);
	}
}

static bool kel_ppe_upstream_ev_valid(const kel_ppe_fdb_ev *ev, bool prepare)
{
	kel_tunnel *t = kel_ppe_first_of(ev->vlan_id);
	if (!t || t->ppe_state != KEL_PPE_ACTIVE || t->ppe_vp != ev->vp || t->ppe_gen != ev->gen)
		return false;
	if (prepare) {
		kel::spin_bh_guard g(&t->up_lock);
		const unsigned long after = t->up_learn_after;
		if (after && kel::time_before(plat_jiffies(), after))
			return false;
	}
	// Upstream entries rely on the VSI handing unlearned sources to the CPU;
	// the first one prepared sets that up, as a counting probe would.
	return kel_ppe_activity_relearn(t, prepare);
}

bool kel_ppe_upstream_known(u16 vlan_id, const u8 *mac)
{
	kel_tunnel *t = kel_ppe_first_of(vlan_id);
	if (!t)
		return false;
	kel::spin_bh_guard g(&t->up_lock);
	return kel_ppe_up_has(t, mac);
}

// ---- Applying events (worker) ---------------------------------------------------------

// The instance of the VLAN and its table's handle; false when none is live.
// The instance's own bridge is used, never one looked up by name: a wrong
// entry must be deletable even when the agent's bridge was renamed or lost
// its alias.
static bool kel_ppe_fdb_target(u16 vlan_id, kel_ppe_inst *inst, ppe_drv_iface **iface)
{
	if (!kel_ppe_instance(vlan_id, inst) || !inst->priv || !inst->priv->br)
		return false;
	*iface = sdk.ppe_drv_iface_get_by_dev(inst->priv->br);
	return true;
}

// A checked delete: 0 when no entry is left for `mac`; otherwise the VLAN is
// fenced.
static bool kel_ppe_fdb_del_checked(ppe_drv_iface *iface, u16 vlan_id, const u8 *mac)
{
	if (iface && sdk.ppe_drv_br_fdb_del_bymac_checked_v1(iface, mac) == 0)
		return true;
	kel_ppe_fence_vlan(vlan_id, mac);
	return false;
}

static void kel_ppe_fdb_apply_del(const kel_ppe_fdb_ev *ev)
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	kel_ppe_inst inst;
	ppe_drv_iface *iface = nullptr;
	if (!kel_ppe_fdb_target(ev->vlan_id, &inst, &iface))
		return;
	if (!kel_ppe_fdb_del_checked(iface, ev->vlan_id, ev->mac))
		return;
	kel_ppe_fdb_forget(inst.priv, ev->mac);
	kel_dbg("ppe: fdb del %pM (vlan %u)\n", ev->mac, ev->vlan_id);
}

static void kel_ppe_fdb_apply_add(const kel_ppe_fdb_ev *ev)
{
	const u8 *mac = ev->mac;
	const u16 vlan_id = ev->vlan_id;
	if (!ev->dev || !kel_mac_ppe_eligible(mac, ev->dev, vlan_id))
		return; // gone or moved: a later event says where it is
	const s32 vp = sdk.ppe_drv_port_num_from_dev(ev->dev);

	kel_ppe_inst inst;
	ppe_drv_iface *iface = nullptr;
	net_device *bridge;
	{
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		if (!kel_ppe_fdb_target(vlan_id, &inst, &iface) || !kel_mac_ppe_eligible(mac, ev->dev, vlan_id))
			return;
		bridge = inst.priv->br;
		if (!iface) {
			// An entry this instance may have made for the MAC can be
			// neither checked nor removed.
			if (kel_ppe_fdb_recorded(inst.priv, mac))
				kel_ppe_fence_vlan(vlan_id, mac);
			else
				kel_ppe_mark_resync(vlan_id);
			return;
		}
		if (!kel_ppe_bridge_is_ours(bridge)) {
			kel_ppe_mark_resync(vlan_id);
			return;
		}
		if (!kel_ppe_fdb_record(inst.priv, mac)) {
			kel_ppe_client_refused(ev, KEL_MAC_HW_FULL);
			return;
		}
		// Whatever the MAC pointed at before goes first.
		if (sdk.ppe_drv_br_fdb_del_bymac_checked_v1(iface, mac) != 0) {
			kel_mac_set_hw_state(mac, vlan_id, ev->dev, KEL_MAC_HW_FAILED);
			kel_ppe_fence_vlan(vlan_id, mac);
			return;
		}
		if (!inst.clients_switch) {
			kel_ppe_fdb_forget(inst.priv, mac);
			kel_mac_set_hw_state(mac, vlan_id, ev->dev, KEL_MAC_HW_ISOLATED);
			return;
		}
		if (vp <= 63) {
			kel_ppe_fdb_forget(inst.priv, mac);
			kel_ppe_client_refused(ev, KEL_MAC_HW_NO_PORT);
			return;
		}
		const int rc = kel_ppe_join_wlan(ev->dev, bridge);
		if (rc) {
			kel_ppe_fdb_forget(inst.priv, mac);
			if (rc == -EBUSY) {
				kel_ppe_client_refused(ev, KEL_MAC_HW_BRIDGED);
			} else if (rc != -ENODEV) {
				kel_mac_set_hw_state(mac, vlan_id, ev->dev, KEL_MAC_HW_FAILED);
				kel_ppe_mark_resync(vlan_id);
			}
			return;
		}
		if (sdk.ppe_drv_br_fdb_add(iface, mac, true, KEL_PPE_FDB_VP | u32(vp)) != 0) {
			// Stays recorded: a teardown or reconcile deletes whatever may exist.
			kel_mac_set_hw_state(mac, vlan_id, ev->dev, KEL_MAC_HW_FAILED);
			kel_ppe_mark_resync(vlan_id);
			plat_mutex_unlock(&kel_ctx.tunnel_lock);
			kel_warn_ratelimited("ppe: fdb add %pM vlan %u vp %d failed\n", mac, vlan_id, vp);
			plat_mutex_lock(&kel_ctx.tunnel_lock);
			return;
		}
		// The world may have changed while the engine was called.
		kel_ppe_inst now;
		if (!kel_ppe_instance(vlan_id, &now) || !kel_ppe_inst_same(inst, now) ||
		    !kel_mac_ppe_eligible(mac, ev->dev, vlan_id) || !kel_ppe_fdb_record(inst.priv, mac)) {
			if (kel_ppe_fdb_del_checked(iface, vlan_id, mac))
				kel_ppe_fdb_forget(inst.priv, mac);
			kel_dbg("ppe: fdb %pM vlan %u no longer eligible; checked rollback attempted\n", mac, vlan_id);
			return;
		}
		kel_mac_set_hw_state(mac, vlan_id, ev->dev, KEL_MAC_HW_ACTIVE);
	}
	kel_dbg("ppe: fdb %pM -> vp %d (vlan %u)\n", mac, vp, vlan_id);
	kel_ppe_vp_open_frame_limits(vp);
	kel_ppe_rx_hw_forward_enable(vlan_id);
}

// The worker's view: a client of ours, now.
static bool kel_ppe_is_client(const u8 *mac)
{
	kel::rcu_read_guard rcu;
	return kel_mac_lookup(mac, nullptr) != nullptr;
}

static void kel_ppe_fdb_apply_upstream(const kel_ppe_fdb_ev *ev)
{
	const u8 *mac = ev->mac;
	const u16 vlan_id = ev->vlan_id;
	if (ev->vp <= 63)
		return;
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	if (kel_ppe_is_client(mac)) {
		kel_ppe_upstream_forget(vlan_id, mac, ev->gen, false); // it has become a client
		return;
	}
	kel_ppe_inst inst;
	ppe_drv_iface *iface = nullptr;
	if (!kel_ppe_upstream_ev_valid(ev, true) || !kel_ppe_fdb_target(vlan_id, &inst, &iface) || !iface) {
		kel_ppe_upstream_forget(vlan_id, mac, ev->gen, true);
		return;
	}
	// Entries are installed only behind an armed gate of the current size:
	// without one, oversized frames would be encapsulated unchecked.
	if (!inst.inner_max) {
		kel_ppe_upstream_forget(vlan_id, mac, ev->gen, true);
		return;
	}
	if (inst.priv->gate_max != inst.inner_max) {
		if (!kel_ppe_vp_arm_encap_gate(ev->vp, inst.inner_max)) {
			kel_warn_ratelimited("ppe: vlan %u encap gate %u not armed, uplink stays on software\n", vlan_id,
					     inst.inner_max);
			kel_ppe_upstream_forget(vlan_id, mac, ev->gen, true);
			return;
		}
		kel::write_once(inst.priv->gate_max, inst.inner_max);
	}
	if (!kel_ppe_fdb_record(inst.priv, mac)) {
		kel_ppe_upstream_forget(vlan_id, mac, ev->gen, true);
		return;
	}
	if (sdk.ppe_drv_br_fdb_del_bymac_checked_v1(iface, mac) != 0) {
		kel_warn_ratelimited("ppe: fdb del upstream %pM vlan %u failed\n", mac, vlan_id);
		kel_ppe_upstream_forget(vlan_id, mac, ev->gen, true);
		kel_ppe_fence_vlan(vlan_id, mac);
		return;
	}
	if (sdk.ppe_drv_br_fdb_add(iface, mac, true, KEL_PPE_FDB_VP | u32(ev->vp)) != 0) {
		kel_warn_ratelimited("ppe: fdb add upstream %pM vlan %u vp %d failed\n", mac, vlan_id, ev->vp);
		kel_ppe_mark_resync(vlan_id);
		kel_ppe_upstream_forget(vlan_id, mac, ev->gen, true);
		return;
	}
	kel_ppe_inst now;
	if (kel_ppe_is_client(mac) || !kel_ppe_upstream_ev_valid(ev, false) || !kel_ppe_instance(vlan_id, &now) ||
	    !kel_ppe_inst_same(inst, now) || !kel_ppe_fdb_record(now.priv, mac)) {
		kel_ppe_upstream_forget(vlan_id, mac, ev->gen, true);
		if (kel_ppe_fdb_del_checked(iface, vlan_id, mac))
			kel_ppe_fdb_forget(inst.priv, mac);
		kel_dbg("ppe: fdb upstream %pM vlan %u no longer eligible; checked rollback attempted\n", mac, vlan_id);
		return;
	}
	plat_mutex_unlock(&kel_ctx.tunnel_lock);
	kel_printk_ratelimited(PLAT_LOG_INFO, "kel_vamo: ppe: uplink HW-forward armed: gw %pM -> vp %d (vlan %u)\n", mac,
			       ev->vp, vlan_id);
	plat_mutex_lock(&kel_ctx.tunnel_lock);
}

static void kel_ppe_fdb_apply(const kel_ppe_fdb_ev *ev)
{
	if (ev->op == KEL_FDB_RELEASE) {
		kel_ppe_leave_wlan(ev->dev);
		return;
	}
	kel::rtnl_guard rtnl;
	switch (ev->op) {
	case KEL_FDB_DEL: kel_ppe_fdb_apply_del(ev); break;
	case KEL_FDB_ADD: kel_ppe_fdb_apply_add(ev); break;
	case KEL_FDB_UPSTREAM: kel_ppe_fdb_apply_upstream(ev); break;
	default: break;
	}
}

// Applies the events queued when it starts, in order; those queued meanwhile
// wait for the next run, so that clients producing events at packet rate
// cannot keep the worker from its other passes.
void kel_ppe_fdb_drain()
{
	u64 last;
	{
		kel::spin_bh_guard g(&kel_ppe_fdb_lock);
		last = kel_ppe_fdb_seq;
	}
	bool left = false;
	for (;;) {
		kel_ppe_fdb_ev *ev;
		{
			kel::spin_bh_guard g(&kel_ppe_fdb_lock);
			if (kel::list_empty(&kel_ppe_fdb_q))
				break;
			ev = list_entry(kel_ppe_fdb_q.next, kel_ppe_fdb_ev, list);
			if (ev->seq > last) {
				left = true;
				break;
			}
			kel::list_del(&ev->list);
			if (ev->op != KEL_FDB_RELEASE)
				kel_ppe_fdb_qlen--;
		}
		kel_ppe_fdb_apply(ev);
		kel_ppe_fdb_free(ev);
	}
	if (left)
		kel_ppe_kick();
}

void kel_ppe_fdb_reconcile(u16 vlan_id)
{
	if (!kel_ppe_stack_on())
		return;
	kel::rtnl_guard rtnl;
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	kel_ppe_inst inst;
	if (!kel_ppe_instance(vlan_id, &inst) || !inst.priv || !inst.priv->br)
		return;
	ppe_drv_iface *iface = sdk.ppe_drv_iface_get_by_dev(inst.priv->br);
	kel_ppe_priv *priv = inst.priv;
	for (unsigned int i = 0; i < priv->fdb_count;) {
		u8 mac[6];
		__builtin_memcpy(mac, priv->fdb_macs[i], 6);
		if ((inst.clients_switch && kel_mac_ppe_eligible(mac, nullptr, vlan_id)) ||
		    kel_ppe_upstream_known(vlan_id, mac)) {
			i++;
			continue;
		}
		// A stray that cannot be removed must not stay in hardware.
		if (!iface || sdk.ppe_drv_br_fdb_del_bymac_checked_v1(iface, mac) != 0) {
			kel_ppe_fence_vlan(vlan_id, mac);
			i++;
			continue;
		}
		kel_ppe_fdb_forget(priv, mac); // the last entry moves into slot i
		kel_info("ppe: reconciled stray fdb %pM out of vlan %u\n", mac, vlan_id);
	}
}
