// SPDX-License-Identifier: GPL-2.0
//
// Hardware instances of tunnels: which tunnels qualify, a VLAN's claim on
// its instance, publication with a new generation, detachment and the moves
// to stale. Building an instance is kel_vamo_ppe_build.cpp.

#include "kel_vamo_ppe.h"
#include "lib/bitmap.h"
#include "lib/guard.h"

// VLANs with a hardware instance built or being built; set and cleared by
// bring-up and teardown.
static kel::bitmap<4096> kel_ppe_busy_vlans;
// Per VLAN: the generation of its last published instance (activity epoch).
static u32 kel_ppe_vlan_epoch[4096];
static u32 kel_ppe_gen_ctr;       // last generation handed out; wraps
kel::list_head kel_ppe_owners;
kel::list_head kel_ppe_cleanup;
unsigned int ppe_instances;

void kel_ppe_instances_reset()
{
	// No instance outlives a load: each holds a module reference.
	__builtin_memset(&kel_ppe_busy_vlans, 0, sizeof(kel_ppe_busy_vlans));
	__builtin_memset(kel_ppe_vlan_epoch, 0, sizeof(kel_ppe_vlan_epoch));
	kel_ppe_gen_ctr = 0;
	kel::init_list_head(&kel_ppe_owners);
	kel::init_list_head(&kel_ppe_cleanup);
	ppe_instances = 0;
}

// "ppe_busy_vlans": one hex digit per four VLANs, bit k of digit i for VLAN
// 4i + k, then a newline. Outside the worker's life (before start, after
// stop) the set and its lock are not to be touched: every VLAN reads free.
int kel_ppe_busy_get(char *buffer, const kernel_param *)
{
	constexpr int digits = 4096 / 4;
	if (!kel_ppe_worker_ready()) {
		__builtin_memset(buffer, '0', digits);
	} else {
		kel::mutex_guard g(&kel_ctx.tunnel_lock);
		for (int i = 0; i < digits; i++) {
			unsigned int d = 0;
			for (unsigned int k = 0; k < 4; k++)
				if (kel::test_bit(4 * unsigned(i) + k, &kel_ppe_busy_vlans))
					d |= 1u << k;
			buffer[i] = "0123456789abcdef"[d];
		}
	}
	buffer[digits] = '\n';
	return digits + 1;
}

void kel_ppe_busy_bitmap(u8 (&out)[512])
{
	__builtin_memset(out, 0, sizeof(out));
	if (!kel_ppe_worker_ready())
		return;
	kel::mutex_guard g(&kel_ctx.tunnel_lock);
	for (unsigned int v = 0; v < 4096; v++)
		if (kel::test_bit(v, &kel_ppe_busy_vlans))
			out[v / 8] |= u8(1u << (v % 8));
}

static bool kel_ppe_qualifies(const kel_tunnel *t)
{
	switch (t->encap) {
	case KEL_ENCAP_VXLAN:
		return t->dst_port == kel::cpu_to_be16(KEL_VXLAN_PORT);
	case KEL_ENCAP_GENEVE:
		return kel_ppe_geneve_ok && t->dst_port == kel::cpu_to_be16(KEL_GENEVE_PORT);
	case KEL_ENCAP_SOFTGRE:
		// Other VLANs carry an inner 802.1Q tag in software only.
		return t->vlan_id == 0;
	default:
		return false;
	}
}

// Every change of a tunnel's offload state or reason while it is in the
// table goes through here. It is announced when it differs from what was
// announced last, so a step the worker takes and undoes within one run (a
// waiting tunnel retried and waiting again) says nothing.
void kel_ppe_set_state(kel_tunnel *t, u8 state, u8 reason)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	kel::write_once(t->ppe_state, state);
	kel::write_once(t->ppe_reason, reason);
	if (t->ppe_state_told == state && t->ppe_reason_told == reason)
		return;
	t->ppe_state_told = state;
	t->ppe_reason_told = reason;
	kel_event_tunnel_hw(t->vlan_id, state, reason, t->ppe_vp);
}

void kel_ppe_tunnel_setup(kel_tunnel *t)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	kel::write_once(t->ppe_attempt, u64(0));
	if (!__atomic_load_n(&ppe_stack, __ATOMIC_ACQUIRE)) {
		// Without the vendor's stack nothing ever changes: not announced.
		kel::write_once(t->ppe_state, KEL_PPE_OFF);
		kel::write_once(t->ppe_reason, u8(KEL_PPE_REASON_NO_STACK));
		return;
	}
	if (!kel_ppe_qualifies(t)) {
		kel_ppe_set_state(t, KEL_PPE_OFF, KEL_PPE_REASON_ENCAP);
		return;
	}
	kel_ppe_set_state(t, KEL_PPE_PENDING,
			  kel::read_once(ppe_offload) ? KEL_PPE_REASON_NONE : KEL_PPE_REASON_DISABLED);
	kel_ppe_kick();
}

// Quietly off: the tunnel is leaving the table (its deletion or replacement
// is announced instead), or the caller sets its next state at once.
net_device *kel_ppe_tunnel_detach(kel_tunnel *t)
{
	net_device *dev = t->ppe_dev;
	kel::write_once(t->ppe_vp, -1);
	kel::write_once(t->ppe_state, KEL_PPE_OFF);
	kel::write_once(t->ppe_attempt, u64(0));
	kel::write_once(t->ppe_dev, static_cast<net_device *>(nullptr));
	if (kel_ppe_priv *priv = kel_ppe_priv_of(dev))
		kel::write_once(priv->retired, true);
	return dev;
}

void kel_ppe_mark_stale(kel_tunnel *t)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	kel::write_once(t->ppe_vp, -1);
	kel_ppe_set_state(t, KEL_PPE_STALE, t->ppe_reason);
}

void kel_ppe_tunnel_quiesce_egress(kel_tunnel *t, const net_device *dev)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	if (t->ppe_state != KEL_PPE_ACTIVE || !t->ppe_dev)
		return;
	const kel_ppe_priv *priv = kel_ppe_priv_of(t->ppe_dev);
	if (!priv)
		return;
	const int idx = plat_netdev_ifindex(dev);
	if (idx != priv->egress_ifindex && idx != priv->port_ifindex && dev != priv->br)
		return;
	kel_ppe_mark_stale(t);
	kel_info("ppe tunnel vlan=%u quiesced (%s gone)\n", t->vlan_id, plat_netdev_name(dev));
	kel_ppe_kick();
}

bool kel_ppe_vlan_offloaded(u16 vlan_id)
{
	kel::rcu_read_guard rcu;
	kel_tunnel *t = kel_tunnel_find(vlan_id);
	return t && kel::load_acquire(t->ppe_vp) > 63;
}

bool kel_ppe_vlan_hw_held(u16 vlan_id)
{
	return vlan_id < 4096 && kel::test_bit(vlan_id, &kel_ppe_busy_vlans);
}

u32 kel_ppe_activity_epoch(u16 vlan_id)
{
	return vlan_id < 4096 ? kel::read_once(kel_ppe_vlan_epoch[vlan_id]) : 0;
}

// ---- Hardware instances -------------------------------------------------------------

bool kel_ppe_owner_claim(u16 vlan_id)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	if (vlan_id >= 4096 || kel::test_and_set_bit(vlan_id, &kel_ppe_busy_vlans))
		return false;
	kel::write_once(ppe_instances, ppe_instances + 1);
	return true;
}

void kel_ppe_owner_done(u16 vlan_id)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	if (vlan_id < 4096 && kel::test_and_clear_bit(vlan_id, &kel_ppe_busy_vlans))
		kel::write_once(ppe_instances, ppe_instances - 1);
}

void kel_ppe_publish_instance(kel_tunnel *t, net_device *dev, s32 vp)
{
	plat_assert_mutex_held(&kel_ctx.tunnel_lock);
	kel::write_once(t->ppe_dev, dev); // read by the exception callbacks under RCU
	kel::write_once(t->ppe_state, KEL_PPE_ACTIVE);
	kel::write_once(t->ppe_reason, u8(KEL_PPE_REASON_NONE));
	{
		kel::spin_bh_guard g(&t->up_lock);
		t->up_count = 0;
		t->up_learn_after = 0;
		const u32 gen = kel_ppe_gen_ctr + 1;
		t->ppe_gen = gen;
		if (t->vlan_id < 4096)
			kel::write_once(kel_ppe_vlan_epoch[t->vlan_id], gen);
		kel_ppe_gen_ctr = gen;
		__atomic_store_n(&t->ppe_vp, vp, __ATOMIC_RELEASE);
	}
	kel_ppe_set_state(t, KEL_PPE_ACTIVE, KEL_PPE_REASON_NONE); // announced with its VP
}
