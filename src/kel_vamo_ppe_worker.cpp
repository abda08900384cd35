// SPDX-License-Identifier: GPL-2.0
//
// The offload worker: one delayed work item that every change needing the
// hardware kicks, and the notifications that mark VLANs for it.

#include "kel_vamo_ppe.h"
#include "lib/bitmap.h"
#include "lib/guard.h"
#include "lib/kstrto.h"

static bool ppe_work_ready;       // kicks may queue the worker; kick_lock
static plat_delayed_work kel_ppe_work;
static plat_spinlock kel_ppe_kick_lock;
// The lock above is initialised. "ppe_offload" given to insmod is set, and
// kicks, before the module's init has run.
static bool kel_ppe_kick_lock_ready;
bool ppe_offload = true;          // offload wanted
static kel::bitmap<4096> kel_ppe_resync_vlans;
static unsigned int kel_ppe_resync_cursor;

constexpr unsigned int KEL_PPE_REARM_S = 3;
constexpr unsigned int KEL_PPE_RT_CHECK_S = 30;
constexpr unsigned int KEL_PPE_RESYNC_PER_RUN = 8;

// ---- Bring-up failures ---------------------------------------------------------------

static bool kel_ppe_err_retryable(int err)
{
	switch (err) {
	case -EAGAIN:
	case -ENOENT:
	case -EACCES:
	case -ENETUNREACH:
	case -EHOSTUNREACH:
	case -EINPROGRESS:
		return true;
	default:
		return false;
	}
}

static u8 kel_ppe_reason_of(int err)
{
	switch (err) {
	case -ENETUNREACH: return KEL_PPE_REASON_NO_ROUTE;
	case -EHOSTUNREACH: return KEL_PPE_REASON_NO_NEIGH;
	case -ENODEV: return KEL_PPE_REASON_NO_PORT;
	case -EACCES: return KEL_PPE_REASON_FOREIGN_BRIDGE;
	case -EINPROGRESS: return KEL_PPE_REASON_CLEANUP;
	case -ENOENT: return KEL_PPE_REASON_NO_BRIDGE;
	default: return KEL_PPE_REASON_HW;
	}
}

kel_tunnel *kel_ppe_first_of(u16 vlan_id)
{
	kel_tunnel *t;
	list_for_each_entry(t, &kel_ctx.tunnels, list) {
		if (t->vlan_id == vlan_id)
			return t;
	}
	return nullptr;
}

static void kel_ppe_mark_failed(const kel_ppe_snap *s, int err)
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	kel_tunnel *t = kel_ppe_first_of(s->vlan_id);
	if (!t || !kel_ppe_snapshot_current(t, s))
		return;
	const u8 why = kel::read_once(ppe_offload) ? kel_ppe_reason_of(err) : u8(KEL_PPE_REASON_DISABLED);
	if (kel_ppe_err_retryable(err)) {
		kel_ppe_set_state(t, KEL_PPE_WAIT, why);
	} else {
		kel_ppe_set_state(t, KEL_PPE_OFF, why);
		kel_warn("ppe bringup failed for vlan %u (%d), staying on SW path\n", s->vlan_id, err);
	}
}

// ---- The passes -------------------------------------------------------------------------

// Detaches the first tunnel to be rebuilt or taken out of hardware, bringing
// the ones before it back to pending; the device detached, or null.
static net_device *kel_ppe_state_scan(bool *stopped)
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	const bool on = kel::read_once(ppe_offload);
	kel_tunnel *t;
	list_for_each_entry(t, &kel_ctx.tunnels, list) {
		if (t->ppe_state == KEL_PPE_STALE || (t->ppe_dev && !on)) {
			net_device *dev = kel_ppe_tunnel_detach(t);
			kel_ppe_set_state(t, KEL_PPE_PENDING, on ? t->ppe_reason : u8(KEL_PPE_REASON_DISABLED));
			*stopped = true;
			return dev;
		}
		if (t->ppe_state == KEL_PPE_WAIT || t->ppe_state == KEL_PPE_PENDING) {
			u8 why = t->ppe_reason;
			if (!on)
				why = KEL_PPE_REASON_DISABLED;
			else if (why == KEL_PPE_REASON_DISABLED)
				why = KEL_PPE_REASON_NONE;
			if (on && t->ppe_state == KEL_PPE_WAIT && why == t->ppe_reason)
				// Retried by this run's bring-up pass: only what comes
				// of it is announced, not a pending every 3 s.
				kel::write_once(t->ppe_state, KEL_PPE_PENDING);
			else
				kel_ppe_set_state(t, KEL_PPE_PENDING, why);
		}
	}
	*stopped = false;
	return nullptr;
}

static void kel_ppe_state_pass()
{
	for (;;) {
		bool stopped;
		net_device *dev = kel_ppe_state_scan(&stopped);
		if (!dev)
			return;
		kel_ppe_dev_destroy(dev);
	}
}

// Returns whether a retry is due.
static bool kel_ppe_bringup_pass()
{
	bool again = false;
	for (;;) {
		kel_ppe_snap snap;
		{
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			if (!kel::read_once(ppe_offload))
				return again;
			kel_tunnel *t, *found = nullptr;
			list_for_each_entry(t, &kel_ctx.tunnels, list) {
				if (t->ppe_state == KEL_PPE_PENDING && !t->ppe_dev) {
					found = t;
					break;
				}
			}
			if (!found)
				return again;
			kel_ppe_snapshot(found, &snap);
		}
		int err = 0;
		net_device *dev = kel_ppe_bringup(&snap, &err);
		if (!dev) {
			if (kel_ppe_err_retryable(err))
				again = true;
			kel_ppe_mark_failed(&snap, err);
			continue;
		}
		if (!kel_ppe_publish(&snap, dev)) {
			kel_ppe_dev_destroy(dev);
			again = true;
			continue;
		}
		kel_mac_resync_ppe(snap.vlan_id, false);
	}
}

// Returns whether any VLAN was reconciled.
static bool kel_ppe_resync_pass()
{
	const unsigned int start = kel_ppe_resync_cursor;
	unsigned int n = 0;
	for (unsigned int i = 0; i < 4096 && n < KEL_PPE_RESYNC_PER_RUN; i++) {
		const unsigned int vlan = (start + i) % 4096;
		if (!kel::test_and_clear_bit(vlan, &kel_ppe_resync_vlans))
			continue;
		kel_ppe_fdb_reconcile(u16(vlan));
		kel_mac_resync_ppe(u16(vlan), false);
		kel_ppe_resync_cursor = (vlan + 1) % 4096;
		n++;
	}
	return n;
}

static void kel_ppe_regate_active()
{
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	kel_tunnel *t;
	list_for_each_entry(t, &kel_ctx.tunnels, list) {
		kel_ppe_priv *priv = t->ppe_state == KEL_PPE_ACTIVE ? kel_ppe_priv_of(t->ppe_dev) : nullptr;
		if (!priv || !priv->gate_max)
			continue;
		const unsigned int want = kel_ppe_inner_frame_max(t);
		if (!want || t->ppe_vp <= 63 || priv->gate_max == want)
			continue;
		if (kel_ppe_vp_arm_encap_gate(t->ppe_vp, want)) {
			kel_info("ppe: vlan %u encap gate %u -> %u\n", t->vlan_id, priv->gate_max, want);
			kel::write_once(priv->gate_max, want);
		} else {
			kel_ppe_mark_stale(t);
			kel_warn("ppe: vlan %u encap gate %u -> %u failed, back to software\n", t->vlan_id, priv->gate_max,
				 want);
			kel_ppe_kick();
		}
	}
}

// Re-checks the outer path of each tunnel in hardware at most every 30 s;
// true while any tunnel is in hardware.
static bool kel_ppe_revalidate_active()
{
	bool more = false;
	for (;;) {
		be32 remote, local;
		u16 vlan;
		u8 encap;
		u64 attempt;
		kel_ppe_route baked;
		{
			kel::mutex_guard g(&kel_ctx.tunnel_lock);
			const unsigned long now = plat_jiffies();
			kel_tunnel *t, *found = nullptr;
			list_for_each_entry(t, &kel_ctx.tunnels, list) {
				kel_ppe_priv *priv = t->ppe_state == KEL_PPE_ACTIVE ? kel_ppe_priv_of(t->ppe_dev) : nullptr;
				if (!priv)
					continue;
				more = true;
				if (kel::time_before(now, priv->rt_check_time + KEL_PPE_RT_CHECK_S * plat_hz()))
					continue;
				priv->rt_check_time = now;
				remote = t->remote_ip;
				local = t->local_ip;
				vlan = t->vlan_id;
				encap = t->encap;
				attempt = t->ppe_attempt;
				kel_ppe_baked_route(priv, &baked);
				found = t;
				break;
			}
			if (!found)
				return more;
		}
		kel_ppe_route now{};
		int err = kel_ppe_resolve_route(remote, local, encap, &now);
		bool moved = false;
		if (!err && kel_ppe_route_same(baked, now))
			continue;
		if (err == -EAGAIN)
			moved = now.egress_ifindex &&
				(now.egress_ifindex != baked.egress_ifindex || now.nexthop != baked.nexthop);
		else if (err && err != -ENETUNREACH && err != -EHOSTUNREACH && err != -EINVAL && err != -ENODEV &&
			 err != -EACCES)
			err = -EAGAIN;
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		kel_tunnel *t = nullptr, *c;
		list_for_each_entry(c, &kel_ctx.tunnels, list) {
			if (c->vlan_id == vlan && c->ppe_state == KEL_PPE_ACTIVE && c->ppe_dev) {
				t = c;
				break;
			}
		}
		more = true;
		if (!t || t->ppe_attempt != attempt)
			continue;
		if (err == -EAGAIN && !moved) {
			// Momentarily unresolved on the same path: stays, looked at again in 3 s.
			kel_ppe_priv_of(t->ppe_dev)->rt_check_time =
				plat_jiffies() - (KEL_PPE_RT_CHECK_S - KEL_PPE_REARM_S) * plat_hz();
			continue;
		}
		kel_ppe_mark_stale(t);
		if (moved)
			kel_info("ppe tunnel vlan=%u quiesced: outer route moved to unresolved next hop %pI4\n", vlan,
				 &now.nexthop);
		else if (err)
			kel_info("ppe tunnel vlan=%u quiesced: outer route rejected (%d)\n", vlan, err);
		else
			kel_info("ppe tunnel vlan=%u quiesced: outer path changed (%pM -> %pM, src %pI4 -> %pI4, port %d -> %d)\n",
				 vlan, baked.dmac, now.dmac, &baked.saddr, &now.saddr, baked.port.xmit_port,
				 now.port.xmit_port);
	}
}

static void kel_ppe_maintain(plat_delayed_work *)
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	kel_ppe_revalidate_wlan();
	kel_ppe_fence_pass();
	kel_ppe_state_pass();
	bool again = kel_ppe_cleanup_pass();
	if (kel_ppe_ds_sync())
		again = true;
	if (kel_ppe_bringup_pass())
		again = true;
	kel_ppe_fdb_drain();
	kel_ppe_upstream_age();
	const bool reconciled = kel_ppe_resync_pass();
	const bool refused = kel_ppe_refused_pass();
	if (reconciled || refused) {
		kel_ppe_fdb_drain();
		again = true;
	}
	kel_ppe_sample_hw_stats();
	kel_ppe_regate_active();
	const bool more = kel_ppe_revalidate_active();
	if (more || again)
		plat_queue_delayed_work(&kel_ppe_work, KEL_PPE_REARM_S * plat_hz());
}

// "ppe_offload": a change is acted on by the next run.
extern "C" int kel_ppe_offload_set(const char *val, const struct kernel_param *)
{
	bool v;
	int err = kel::kstrtobool(val ? val : "1", &v); // bare name means yes
	if (err)
		return err;
	kel::write_once(ppe_offload, v);
	kel_ppe_kick();
	return 0;
}

void kel_ppe_worker_init()
{
	plat_spin_lock_init(&kel_ppe_kick_lock);
	__atomic_store_n(&kel_ppe_kick_lock_ready, true, __ATOMIC_RELEASE);
	plat_init_delayed_work(&kel_ppe_work, kel_ppe_maintain);
	kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
	ppe_work_ready = true;
}

bool kel_ppe_worker_ready()
{
	if (!__atomic_load_n(&kel_ppe_kick_lock_ready, __ATOMIC_ACQUIRE))
		return false;
	kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
	return ppe_work_ready;
}

void kel_ppe_worker_stop()
{
	{
		kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
		ppe_work_ready = false;
	}
	plat_cancel_delayed_work_sync(&kel_ppe_work);
}

void kel_ppe_kick_now()
{
	kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
	if (ppe_work_ready)
		plat_mod_delayed_work(&kel_ppe_work, 0);
}

void kel_ppe_kick()
{
	if (!__atomic_load_n(&kel_ppe_kick_lock_ready, __ATOMIC_ACQUIRE))
		return; // before init: the start kicks anyway
	kel::spin_irqsave_guard g(&kel_ppe_kick_lock);
	if (!ppe_work_ready)
		return;
	// From inside a run: come back after the re-arm delay, never spin.
	if (plat_in_task() && plat_current_work_is(&kel_ppe_work))
		plat_queue_delayed_work(&kel_ppe_work, KEL_PPE_REARM_S * plat_hz());
	else
		plat_mod_delayed_work(&kel_ppe_work, 0);
}

void kel_ppe_mark_resync(u16 vlan_id)
{
	if (vlan_id < 4096)
		kel::set_bit(vlan_id, &kel_ppe_resync_vlans);
}

void kel_ppe_policy_changed(u16 vlan_id)
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	kel_ppe_mark_resync(vlan_id);
	kel_ppe_kick();
}

void kel_ppe_policy_changed_all()
{
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE))
		return;
	{
		kel::rcu_read_guard rcu;
		kel_tunnel *t;
		list_for_each_entry_rcu(t, &kel_ctx.tunnels, list) {
			if (kel::read_once(t->local_switch) == KEL_LS_UNSET)
				kel_ppe_mark_resync(t->vlan_id);
		}
	}
	kel_ppe_kick();
}
