// SPDX-License-Identifier: GPL-2.0
//
// The simulator's engine as kel_fakeppe.ko drives it: the kernel's host
// table, broken rules turned into kernel warnings as they happen, and the
// text views and commands of the debugfs files. Freestanding, like the core.
#include "kel_fakeppe.h"
#include "ppe_sim_internal.h"

using namespace ppe_sim;
using ppe_sim::detail::text;

namespace {

// Violations already warned about (the engine counts them from its reset).
unsigned int reported;

// Every call of the engine ends here: the violations it added are copied
// out under the lock and warned about after it, so the warning's stack
// shows the caller that broke the rule.
void unlock_reporting()
{
	constexpr unsigned int batch = 2;
	char texts[batch][VIOLATION_TEXT];
	unsigned int n = 0;
	if (reported > sim.violation_count)
		reported = sim.violation_count;
	while (reported < sim.violation_count && n < batch) {
		text t{ texts[n], VIOLATION_TEXT, 0 };
		texts[n][0] = 0;
		t.s(reported < MAX_VIOLATIONS ? sim.violations[reported] : "(more violations than the engine keeps)");
		reported++;
		n++;
	}
	kfp_unlock();
	for (unsigned int i = 0; i < n; i++)
		kfp_report(texts[i]);
}

const ppe_sim::host kernel_host = {
	kfp_atomic_reason,	     kfp_rtnl_held,  kfp_lock,		    unlock_reporting, kfp_dev_name,
	kfp_dev_is_bridge,	     kfp_frame_len,  kfp_frame_set_dev, kfp_free_frame,	  kfp_rcu_held,
	kfp_frame_at_mac_header, kfp_frame_gso_size, kfp_frame_csum_partial,
};

void pause_hook(void *ctx) { kfp_pause_here(static_cast<const char *>(ctx)); }

struct locked {
	locked() { sim.h.lock(); }
	~locked() { sim.h.unlock(); }
	locked(const locked &) = delete;
	locked &operator=(const locked &) = delete;
};

void line_dev(text &t, const char *what, const net_device *dev)
{
	t.ch(' '), t.s(what), t.ch('='), t.s(dev ? kfp_dev_name(dev) : "-");
}

} // namespace

extern "C" {

void kfp_engine_reset()
{
	sim.h = kernel_host;
	sim.reset();
	reported = 0;
	// The logic leaves the VSI before freeing a tunnel and calls the bridge
	// manager under RTNL: hold it to both.
	sim.k.free_leaves_vsi = false;
	sim.k.bridge_mgr_needs_rtnl = true;
}

void kfp_engine_drop_pending()
{
	for (exception &x : sim.excp)
		if (x.used) {
			x.used = false;
			kfp_free_frame(x.skb);
		}
}

void kfp_set_port(const net_device *dev, s32 num)
{
	locked g;
	sim.set_port(dev, num);
}

void kfp_clear_port(const net_device *dev)
{
	locked g;
	sim.clear_port(dev);
}

unsigned int kfp_show_ports(char *buf, unsigned int len)
{
	locked g;
	text t{ buf, len, 0 };
	if (len)
		buf[0] = 0;
	for (const port &p : sim.ports)
		if (p.dev)
			t.s(kfp_dev_name(p.dev)), t.ch(' '), t.num(p.num), t.ch('\n');
	return t.len;
}

unsigned int kfp_show_state(char *buf, unsigned int len)
{
	locked g;
	text t{ buf, len, 0 };
	if (len)
		buf[0] = 0;
	for (const tunnel &x : sim.tunnels) {
		if (!x.dev)
			continue;
		t.s("tunnel "), t.s(x.name), t.s(" type "), t.num(x.type), t.s(" vp "), t.num(x.vp);
		t.s(" configured "), t.num(x.configured), t.s(" encap "), t.num(x.encap), t.s(" decap "), t.num(x.decap);
		t.s(" mtu "), t.num(x.mtu), t.s(" callbacks "), t.num(x.excp.src_excp && x.excp.dest_excp);
		if (x.configured) {
			t.s(" remote ");
			const u8 *ip = reinterpret_cast<const u8 *>(&x.hdr.l3.daddr); // network order
			for (int i = 0; i < 4; i++) {
				if (i)
					t.ch('.');
				t.num(ip[i]);
			}
			t.s(" xmit_port "), t.num(x.hdr.l2.xmit_port);
			t.s(" vni "), t.hex(x.hdr.tun.vxlan.vni);
		}
		t.ch('\n');
	}
	for (const bridge &b : sim.bridges) {
		if (!b.br)
			continue;
		t.s("bridge "), t.s(b.name), t.s(" vsi "), t.num(b.vsi), t.s(" leased "), t.num(b.leased);
		t.s(" valid "), t.num(b.lease_valid), t.s(" fdb "), t.num(detail::fdb_count(b));
		for (const net_device *m : b.joined)
			if (m)
				line_dev(t, "joined", m);
		for (const net_device *m : b.held)
			if (m)
				line_dev(t, "held", m);
		t.ch('\n');
		// Its forwarding table, an entry a line: where the engine sends the
		// MAC, and whether the bridge's lease made it (those go with it).
		for (const fdb_entry &f : b.fdb) {
			if (!f.used)
				continue;
			t.s("fdb "), t.s(b.name), t.ch(' '), t.mac(f.mac), t.s(" port ");
			if (f.port_id & FAL_VP_FLAG)
				t.num(s64(f.port_id & ~FAL_VP_FLAG));
			else
				t.hex(f.port_id);
			t.s(" leased "), t.num(f.leased), t.ch('\n');
		}
	}
	// Each VSI's port sets (bit 0 the CPU) and what it does with sources it
	// has not learned.
	for (const vsi_rec &v : sim.vsis) {
		if (!v.used)
			continue;
		t.s("vsi "), t.num(v.id), t.s(" members "), t.hex(v.members.member_ports), t.s(" uuc "),
			t.hex(v.members.uuc_ports), t.s(" umc "), t.hex(v.members.umc_ports), t.s(" bc "),
			t.hex(v.members.bc_ports), t.s(" learn "), t.num(v.lrn.lrn_en), t.s(" action "),
			t.num(v.lrn.action), t.ch('\n');
	}
	// Each tunnel's decapsulation entry and its service code (non-zero: the
	// decapsulated frames go to the CPU, not on in hardware).
	for (const tunnel &x : sim.tunnels) {
		if (!x.dev || !x.has_decap_entry)
			continue;
		const fal_tunnel_action_t &a = x.decap_entry.action;
		t.s("decap "), t.s(x.name), t.s(" index "), t.num(x.decap_entry.entry_index), t.s(" vp ");
		if (a.src_info_enable && a.src_info_type == 0)
			t.num(a.src_info);
		else
			t.ch('-');
		t.s(" service_code "), t.num(a.service_code), t.ch('\n');
	}
	for (unsigned int i = 0; i < MAX_VPS; i++) {
		const vp_rec &v = sim.vps[i];
		if (!v.used)
			continue;
		t.s("vp "), t.num(VP_MIN + s32(i)), t.s(v.tunnel ? " tunnel" : " port"), t.s(" mru "), t.num(v.mru);
		t.s(" mtu "), t.num(v.mtu), t.s(" action "), t.num(v.mtu_action), t.s(" xcpn "), t.num(v.xcpn_mode);
		t.s(" tx "), t.num(v.tx_pkts), t.s(" vsi ");
		if (v.vsi == NO_VSI)
			t.ch('-');
		else
			t.num(v.vsi);
		t.ch('\n');
	}
	t.s("service_code 12 bypass_bitmap_1 "), t.hex(sim.sc[12].bypass_bitmap[1]), t.s(" platform "),
		t.hex(sim.sc_platform[12].bypass_bitmap[1]), t.ch('\n');
	t.s("rules "), t.num(sim.rule_count()), t.s("\nexceptions pending "), t.num(sim.pending_exceptions());
	t.s("\nviolations "), t.num(sim.violation_count), t.ch('\n');
	return t.len;
}

unsigned int kfp_show_trace(char *buf, unsigned int len)
{
	locked g;
	text t{ buf, len, 0 };
	if (len)
		buf[0] = 0;
	const unsigned int n = sim.trace_count;
	for (unsigned int i = n > MAX_TRACE ? n - MAX_TRACE : 0; i < n; i++)
		t.s(sim.trace[i % MAX_TRACE].text), t.ch('\n');
	return t.len;
}

void kfp_clear_trace()
{
	locked g;
	sim.trace_count = 0;
}

unsigned int kfp_show_faults(char *buf, unsigned int len)
{
	locked g;
	text t{ buf, len, 0 };
	if (len)
		buf[0] = 0;
	for (const fault &f : sim.faults) {
		if (!f.used)
			continue;
		t.s(entry_name(f.e)), t.s(" count ");
		if (f.count == detail::UNLIMITED)
			t.s("all");
		else
			t.num(f.count);
		t.s(" skip "), t.num(f.skip);
		if (f.has_rc)
			t.s(" rc "), t.num(f.rc);
		if (f.f.dev)
			t.s(" filtered");
		t.ch('\n');
	}
	return t.len;
}

unsigned int kfp_show_counters(char *buf, unsigned int len)
{
	locked g;
	text t{ buf, len, 0 };
	if (len)
		buf[0] = 0;
	for (unsigned int i = 0; i < MAX_VPS; i++)
		if (sim.vps[i].used)
			t.s("vp "), t.num(VP_MIN + s32(i)), t.s(" tx "), t.num(sim.vps[i].tx_pkts), t.ch('\n');
	for (const rule &r : sim.rules)
		if (r.used)
			t.s("rule "), t.num(r.rule.rule_id), t.s(" packets "), t.num(r.packets), t.s(" bytes "),
				t.num(s64(r.bytes)), t.ch('\n');
	return t.len;
}

unsigned int kfp_show_check(char *buf, unsigned int len)
{
	locked g;
	return sim.leaks(buf, len);
}

int kfp_fail(const char *name, u32 count, u32 skip, const net_device *dev, bool has_rc, int rc)
{
	const entry e = entry_by_name(name);
	if (e == E_COUNT)
		return -2; // -ENOENT
	filter f{ dev, nullptr, false, {} };
	locked g;
	return sim.fail(e, count ? count : detail::UNLIMITED, skip, &f, has_rc ? &rc : nullptr) ? 0 : -28;
}

void kfp_clear_faults()
{
	locked g;
	sim.clear_faults();
}

int kfp_pause_arm(const char *name)
{
	const entry e = entry_by_name(name);
	if (e == E_COUNT)
		return -2;
	if (!detail::sleeps(e))
		return -22; // never from atomic context
	locked g;
	sim.clear_hooks();
	return sim.on_call(e, pause_hook, const_cast<char *>(entry_name(e)), true) ? 0 : -28;
}

void kfp_pause_disarm()
{
	locked g;
	sim.clear_hooks();
}

net_device *kfp_tunnel_dev(s32 vp)
{
	locked g;
	for (const tunnel &x : sim.tunnels)
		if (x.dev && x.vp == vp)
			return x.dev;
	return nullptr;
}

bool kfp_inject(net_device *dev, bool src, sk_buff *skb) { return sim.inject(dev, src, skb); }

unsigned int kfp_pending()
{
	locked g;
	return sim.pending_exceptions();
}

unsigned int kfp_deliver() { return sim.deliver(); }

int kfp_set_vp_tx(s32 vp, u32 tx_pkts)
{
	locked g;
	vp_rec *v = sim.vp(vp);
	if (!v || !v->used)
		return -2;
	v->tx_pkts = tx_pkts;
	return 0;
}

void kfp_count(const u8 *mac, bool to_client, u32 packets, u64 bytes) { sim.count(mac, to_client, packets, bytes); }

void kfp_revoke(const net_device *dev, bool revoked) { sim.revoke(dev, revoked); }

// The knobs a guest script may turn, by their names in ppe_sim::knobs.
#define KFP_KNOBS(X)                                                                                                   \
	X(free_leaves_vsi) X(put_with_members_ok) X(cleanup_all_leased) X(add_replaces) X(decap_entry_at_configure)     \
	X(decap_service_code) X(vp_reuse) X(fresh_vp_tx) X(late_callbacks) X(mtu_set_result) X(no_port)               \
	X(bridge_mgr_needs_rtnl) X(bridge_mgr_drops_gone) X(vp_tx_needs_active) X(vsi_not_ready)

int kfp_set_knob(const char *name, u32 value)
{
	locked g;
#define KFP_SET(n)                                                                                                     \
	if (detail::str_eq(name, #n)) {                                                                                \
		sim.k.n = decltype(sim.k.n)(value);                                                                    \
		return 0;                                                                                              \
	}
	KFP_KNOBS(KFP_SET)
#undef KFP_SET
	// The platform's own setting of the uplink service code, before any
	// modification.
	if (detail::str_eq(name, "sc12")) {
		sim.set_servcode_platform(12, value);
		return 0;
	}
	if (detail::str_eq(name, "next_rule_id")) {
		sim.next_rule_id = value;
		return 0;
	}
	return -2;
}

unsigned int kfp_show_knobs(char *buf, unsigned int len)
{
	locked g;
	text t{ buf, len, 0 };
	if (len)
		buf[0] = 0;
#define KFP_SHOW(n) t.s(#n " "), t.num(s64(sim.k.n)), t.ch('\n');
	KFP_KNOBS(KFP_SHOW)
#undef KFP_SHOW
	t.s("sc12 "), t.hex(sim.sc_platform[12].bypass_bitmap[1]), t.ch('\n');
	t.s("next_rule_id "), t.num(sim.next_rule_id), t.ch('\n');
	return t.len;
}

// At the unregister notification: a member may still be let go by kel_vamo,
// whose reference keeps the device until then.
void kfp_device_gone(const net_device *dev) { sim.device_unregistering(dev); }

} // extern "C"
