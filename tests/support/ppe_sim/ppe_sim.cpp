// SPDX-License-Identifier: GPL-2.0
#include "ppe_sim.h"

namespace ppe_sim {

engine sim;

namespace {

constexpr u32 UNLIMITED = 0xffffffff;

#define PPE_SIM_NAME(name, ret, args) #name,
constexpr const char *entry_names[] = { KEL_PPE_REQUIRED_SYMS(PPE_SIM_NAME) KEL_PPE_OPTIONAL_SYMS(PPE_SIM_NAME) };
#undef PPE_SIM_NAME

bool str_eq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

void copy_name(char *to, const char *from)
{
	unsigned int i = 0;
	for (; from && from[i] && i + 1 < NAME_LEN; i++)
		to[i] = from[i];
	to[i] = 0;
}

bool mac_eq(const u8 *a, const u8 *b) { return __builtin_memcmp(a, b, 6) == 0; }

// Appends to a fixed buffer, always NUL-terminated; counts what did not fit.
struct text {
	char *p;
	unsigned int cap, len;
	void ch(char c)
	{
		if (len + 1 < cap)
			p[len] = c, p[len + 1] = 0;
		len++;
	}
	void s(const char *x)
	{
		while (x && *x)
			ch(*x++);
	}
	void num(s64 v)
	{
		char b[24];
		int n = 0;
		u64 u = v < 0 ? u64(-(v + 1)) + 1 : u64(v);
		do
			b[n++] = char('0' + u % 10);
		while (u /= 10);
		if (v < 0)
			ch('-');
		while (n)
			ch(b[--n]);
	}
	void hex(u64 v)
	{
		s("0x");
		int shift = 60;
		while (shift > 0 && !((v >> shift) & 0xf))
			shift -= 4;
		for (; shift >= 0; shift -= 4)
			ch("0123456789abcdef"[(v >> shift) & 0xf]);
	}
	void mac(const u8 *m)
	{
		for (int i = 0; i < 6; i++) {
			if (i)
				ch(':');
			ch("0123456789abcdef"[m[i] >> 4]);
			ch("0123456789abcdef"[m[i] & 0xf]);
		}
	}
};

bridge *find_bridge(const net_device *br)
{
	for (bridge &b : sim.bridges)
		if (b.br && b.br == br)
			return &b;
	return nullptr;
}

bool sleeps(entry e) { return e != E_ppe_vp_tx_to_vp; }

// One entry point's call: its arguments for the trace, the filters and the
// checks; holds the engine's lock from enter() to its end.
struct call {
	entry e;
	const net_device *dev = nullptr;
	const net_device *br = nullptr;
	const u8 *mac = nullptr;
	const ppe_drv_br_fdb_owner *lease = nullptr;
	const ppe_drv_iface *iface = nullptr;
	u64 a[4] = {};
	bool a_hex[4] = {};
	unsigned int na = 0;
	bool has_devid = false;
	u32 devid = 0;
	bool has_port_id = false;
	u32 port_id = 0;
	bool locked = false;
	int rc = 0;                // the fault's value, when enter() says fail
	bool has_rc = false;

	explicit call(entry x) : e(x) {}
	~call()
	{
		if (locked)
			sim.h.unlock();
	}
	call(const call &) = delete;
	call &operator=(const call &) = delete;

	call &arg(u64 v, bool hex = false)
	{
		if (na < 4)
			a_hex[na] = hex, a[na++] = v;
		return *this;
	}
	call &fal(u32 id)
	{
		has_devid = true;
		devid = id;
		return arg(id);
	}
	call &port(u32 id)
	{
		has_port_id = true;
		port_id = id;
		return arg(id, true);
	}

	bool matches(const filter &f) const
	{
		if (f.dev && f.dev != dev)
			return false;
		if (f.br && f.br != br)
			return false;
		return !f.has_mac || (mac && mac_eq(f.mac, mac));
	}

	void lock()
	{
		sim.h.lock();
		locked = true;
	}
	void unlock()
	{
		locked = false;
		sim.h.unlock();
	}

	// Runs the hooks, records the call, checks its context; true when a
	// fault makes it fail (rc/has_rc then say with what).
	bool enter()
	{
		const char *dev_name = dev ? sim.h.dev_name(dev) : nullptr;
		lock();
		if (lease)
			if (bridge *b = sim.bridge_by_lease(lease))
				br = b->br;
		if (iface)
			if (bridge *b = sim.bridge_by_handle(iface))
				br = b->br;
		struct {
			void (*fn)(void *);
			void *ctx;
		} run[MAX_HOOKS];
		unsigned int nrun = 0;
		for (hook &h : sim.hooks)
			if (h.used && h.e == e && matches(h.f)) {
				run[nrun].fn = h.fn;
				run[nrun++].ctx = h.ctx;
				if (h.once)
					h.used = false;
			}
		if (nrun) {
			unlock();
			for (unsigned int i = 0; i < nrun; i++)
				run[i].fn(run[i].ctx);
			lock();
		}

		trace_entry &t = sim.trace[sim.trace_count++ % MAX_TRACE];
		t.e = e;
		t.dev = dev;
		t.a0 = na > 0 ? a[0] : 0;
		t.a1 = na > 1 ? a[1] : 0;
		text out{ t.text, TRACE_TEXT, 0 };
		t.text[0] = 0;
		out.s(entry_names[e]);
		if (dev_name)
			out.ch(' '), out.s(dev_name);
		if (br && br != dev) {
			out.s(" br=");
			if (bridge *b = find_bridge(br))
				out.s(b->name);
		}
		if (mac)
			out.ch(' '), out.mac(mac);
		for (unsigned int i = 0; i < na; i++) {
			out.ch(' ');
			if (a_hex[i])
				out.hex(a[i]);
			else
				out.num(s64(a[i]));
		}

		if (sleeps(e) && sim.h.atomic_reason)
			if (const char *why = sim.h.atomic_reason())
				sim.violate(entry_names[e], " called in atomic context (", why, ")");
		if (has_devid && devid != 0)
			sim.violate(entry_names[e], " called with a device id other than 0");
		if (has_port_id && !(port_id & FAL_VP_FLAG))
			sim.violate(entry_names[e], " given a port id without the virtual-port flag");

		for (fault &f : sim.faults) {
			if (!f.used || f.e != e || !matches(f.f))
				continue;
			if (f.skip) {
				f.skip--;
				return false;
			}
			has_rc = f.has_rc;
			rc = f.rc;
			if (f.count != UNLIMITED && --f.count == 0)
				f.used = false;
			return true;
		}
		return false;
	}
	int err(int dflt) const { return has_rc ? rc : dflt; }
};

bool list_has(const net_device *const *l, const net_device *d)
{
	for (unsigned int i = 0; i < MAX_MEMBERS; i++)
		if (l[i] && l[i] == d)
			return true;
	return false;
}

bool list_add(const net_device **l, const net_device *d)
{
	if (list_has(l, d))
		return true;
	for (unsigned int i = 0; i < MAX_MEMBERS; i++)
		if (!l[i]) {
			l[i] = d;
			return true;
		}
	return false;
}

bool list_del(const net_device **l, const net_device *d)
{
	for (unsigned int i = 0; i < MAX_MEMBERS; i++)
		if (l[i] == d && d) {
			l[i] = nullptr;
			return true;
		}
	return false;
}

bool list_empty(const net_device *const *l)
{
	for (unsigned int i = 0; i < MAX_MEMBERS; i++)
		if (l[i])
			return false;
	return true;
}

unsigned int fdb_count(const bridge &b)
{
	unsigned int n = 0;
	for (const fdb_entry &f : b.fdb)
		n += f.used;
	return n;
}

sw_error_t udp_at(const udp_entry *table, unsigned int count, u32 index, fal_tunnel_udp_entry_t *e)
{
	if (index >= count)
		return SW_FAIL;
	e->entry_index = index;
	e->l4_port = table[index].port;
	e->udp_type = table[index].type;
	return SW_OK;
}

bool rule_matches(const rule &r, const u8 *mac, bool to_client)
{
	const u32 flag = to_client ? KEL_ACL_MATCH_DMAC : KEL_ACL_MATCH_SMAC;
	return r.used && (r.rule.valid_flags & flag) && mac_eq(to_client ? r.rule.dmac : r.rule.smac, mac);
}

} // namespace

const char *entry_name(entry e) { return e < E_COUNT ? entry_names[e] : "?"; }

entry entry_by_name(const char *name)
{
	for (unsigned int i = 0; i < E_COUNT; i++)
		if (str_eq(entry_names[i], name))
			return entry(i);
	return E_COUNT;
}

// ---- Set-up --------------------------------------------------------------------

void engine::reset()
{
	const host keep = h;
	__builtin_memset(this, 0, sizeof(*this));
	h = keep;
	k.free_leaves_vsi = true;
	k.put_with_members_ok = false;
	k.cleanup_all_leased = true;
	k.add_replaces = false;
	k.decap_entry_at_configure = true;
	k.decap_service_code = 23;
	k.decap_index_base = 0x10;
	k.default_mru = 1514;
	k.default_mtu = 1514;
	k.vsi_default_flood = 0;
	k.vsi_default_lrn = fal_vsi_newaddr_lrn_t{ 1, 0 };
	k.first_vsi = 7;
	k.vp_reuse = true;
	k.fresh_vp_tx = 0;
	k.late_callbacks = true;
	k.mtu_set_result = true;
	k.no_port = -1;
	k.bridge_mgr_needs_rtnl = false;
	k.bridge_mgr_drops_gone = true;
	k.vp_tx_needs_active = true;
	k.vsi_not_ready = false;
	vxlan_configure_ok = true;
	geneve_configure_ok = true;
	next_vp = VP_MIN;
	next_vsi = 0;
}

s32 engine::port_of(const net_device *dev) const
{
	for (const port &p : ports)
		if (p.dev && p.dev == dev)
			return p.num;
	return k.no_port;
}

vp_rec *engine::vp(s32 num)
{
	if (num < VP_MIN || num >= VP_MIN + s32(MAX_VPS))
		return nullptr;
	return &vps[num - VP_MIN];
}

void engine::set_port(const net_device *dev, s32 num)
{
	clear_port(dev);
	for (port &p : ports)
		if (!p.dev) {
			p.dev = dev;
			p.num = num;
			break;
		}
	add_vp(num);
}

vp_rec *engine::add_vp(s32 num, u32 in_vsi)
{
	vp_rec *v = vp(num);
	if (v && !v->used) {
		*v = vp_rec{};
		v->used = true;
		v->mru = k.default_mru;
		v->mtu = k.default_mtu;
		v->vsi = NO_VSI;
	}
	if (v && in_vsi != NO_VSI && vsi(in_vsi))
		v->vsi = in_vsi;
	return v;
}

void engine::clear_port(const net_device *dev)
{
	for (port &p : ports)
		if (p.dev == dev)
			p = port{};
}

vsi_rec *engine::vsi(u32 id)
{
	for (vsi_rec &v : vsis)
		if (v.used && v.id == id)
			return &v;
	for (vsi_rec &v : vsis)
		if (!v.used) {
			v = vsi_rec{};
			v.used = true;
			v.id = id;
			v.members.uuc_ports = v.members.umc_ports = v.members.bc_ports = k.vsi_default_flood;
			v.lrn = k.vsi_default_lrn;
			return &v;
		}
	return nullptr;
}

bridge *engine::bridge_of(const net_device *br)
{
	if (bridge *b = find_bridge(br))
		return b;
	for (bridge &b : bridges)
		if (!b.br) {
			b = bridge{};
			b.br = br;
			copy_name(b.name, h.dev_name(br));
			b.vsi = k.first_vsi + next_vsi++;
			b.lease_valid = true;
			vsi(b.vsi);
			return &b;
		}
	return nullptr;
}

bridge *engine::bridge_by_lease(const ppe_drv_br_fdb_owner *o)
{
	for (bridge &b : bridges)
		if (b.br && b.leased && reinterpret_cast<const ppe_drv_br_fdb_owner *>(&b) == o)
			return &b;
	return nullptr;
}

bridge *engine::bridge_by_handle(const ppe_drv_iface *i)
{
	for (bridge &b : bridges)
		if (b.br && reinterpret_cast<const ppe_drv_iface *>(&b.handle) == i)
			return &b;
	return nullptr;
}

tunnel *engine::tunnel_of(const net_device *dev)
{
	for (tunnel &t : tunnels)
		if (t.dev && t.dev == dev)
			return &t;
	return nullptr;
}

bool engine::vp_is_member(s32 num, const bridge &b) const
{
	const vp_rec *v = num >= VP_MIN && num < VP_MIN + s32(MAX_VPS) ? &vps[num - VP_MIN] : nullptr;
	return v && v->used && v->vsi == b.vsi;
}

void engine::set_servcode_platform(u32 code, u32 bitmap_1)
{
	if (code < MAX_SC)
		sc[code].bypass_bitmap[1] = sc_platform[code].bypass_bitmap[1] = bitmap_1;
}

rule *engine::rule_by_id(u32 id)
{
	for (rule &r : rules)
		if (r.used && r.rule.rule_id == id)
			return &r;
	return nullptr;
}

unsigned int engine::rule_count() const
{
	unsigned int n = 0;
	for (const rule &r : rules)
		n += r.used;
	return n;
}

bool engine::fail(entry e, u32 count, u32 skip, const filter *f, const int *rc)
{
	for (fault &x : faults)
		if (!x.used) {
			x = fault{};
			x.used = true;
			x.e = e;
			x.count = count;
			x.skip = skip;
			if (f)
				x.f = *f;
			if (rc)
				x.has_rc = true, x.rc = *rc;
			return count != 0;
		}
	return false;
}

void engine::clear_faults() { __builtin_memset(faults, 0, sizeof(faults)); }

bool engine::on_call(entry e, void (*fn)(void *), void *ctx, bool once, const filter *f)
{
	for (hook &x : hooks)
		if (!x.used) {
			x = hook{};
			x.used = true;
			x.e = e;
			x.fn = fn;
			x.ctx = ctx;
			x.once = once;
			if (f)
				x.f = *f;
			return true;
		}
	return false;
}

void engine::clear_hooks() { __builtin_memset(hooks, 0, sizeof(hooks)); }

void engine::revoke(const net_device *dev, bool revoked)
{
	h.lock();
	for (bridge &b : bridges)
		if (b.br && (list_has(b.held, dev) || list_has(b.joined, dev) || b.br == dev))
			b.lease_valid = !revoked;
	h.unlock();
}

void engine::violate(const char *a, const char *b, const char *c, const char *d)
{
	if (violation_count < MAX_VIOLATIONS) {
		text t{ violations[violation_count], VIOLATION_TEXT, 0 };
		violations[violation_count][0] = 0;
		t.s(a), t.s(b), t.s(c), t.s(d);
	}
	violation_count++;
}

void engine::clear_violations()
{
	h.lock();
	violation_count = 0;
	h.unlock();
}

// ---- Activity ---------------------------------------------------------------------

void engine::count(const u8 *mac, bool to_client, u32 packets, u64 bytes)
{
	h.lock();
	for (rule &r : rules)
		if (rule_matches(r, mac, to_client)) {
			r.packets += packets;
			r.bytes += bytes;
		}
	h.unlock();
}

bool engine::inject(net_device *dev, bool src, sk_buff *skb)
{
	h.lock();
	tunnel *t = tunnel_of(dev);
	const bool live = t && (k.late_callbacks || (t->configured && (!src || t->decap)));
	if (live && t->excp.src_excp && t->excp.dest_excp)
		for (exception &x : excp)
			if (!x.used) {
				x = exception{ true, src, dev, skb };
				h.unlock();
				return true;
			}
	h.unlock();
	h.free_frame(skb);
	return false;
}

bool engine::forward(s32 from_vp, s32 to_vp, sk_buff *skb)
{
	h.lock();
	vp_rec *to = vp(to_vp);
	tunnel *t = nullptr;
	for (tunnel &x : tunnels)
		if (x.dev && x.vp == to_vp)
			t = &x;
	const vp_rec *from = vp(from_vp);
	const bool ok = to && to->used && t && t->encap && from && from->used;
	if (ok && h.frame_len(skb) > to->mtu && to->mtu_action == FAL_MAC_RDT_TO_CPU) {
		net_device *dev = t->dev;
		h.unlock();
		inject(dev, false, skb);
		return false;
	}
	if (ok)
		to->tx_pkts++;
	h.unlock();
	h.free_frame(skb);
	return ok;
}

unsigned int engine::pending_exceptions() const
{
	unsigned int n = 0;
	for (const exception &x : excp)
		n += x.used;
	return n;
}

unsigned int engine::deliver()
{
	unsigned int n = 0;
	for (;;) {
		h.lock();
		exception *x = nullptr;
		for (exception &e : excp)
			if (e.used) {
				x = &e;
				break;
			}
		if (!x) {
			h.unlock();
			return n;
		}
		const exception e = *x;
		x->used = false;
		const tunnel *t = tunnel_of(e.dev);
		ppe_tun_excp_fn fn = t ? (e.src ? t->excp.src_excp : t->excp.dest_excp) : nullptr;
		h.unlock();
		if (!fn) {
			h.free_frame(e.skb);
			continue;
		}
		h.frame_set_dev(e.skb, e.dev);
		ppe_tun_excp_info info{ e.skb };
		fn(&info, nullptr); // the frame is the callback's whatever it answers
		n++;
	}
}

void engine::drop_exceptions(const net_device *dev)
{
	for (exception &x : excp)
		if (x.used && x.dev == dev) {
			x.used = false;
			h.free_frame(x.skb);
		}
}

// ---- Checks -------------------------------------------------------------------

void engine::device_gone(const net_device *dev)
{
	h.lock();
	if (tunnel *t = tunnel_of(dev))
		violate("device ", t->name, " unregistered with its hardware tunnel not freed");
	for (bridge &b : bridges) {
		if (!b.br)
			continue;
		if (b.br == dev) {
			if (b.leased)
				violate("bridge ", b.name, " unregistered with its FDB lease held");
			else if (!list_empty(b.joined) || !list_empty(b.held))
				violate("bridge ", b.name, " unregistered with members in its VSI");
			if (!b.leased) {
				// The engine forgets a bridge it no longer needs.
				for (u32 i = 0; i < MAX_VSIS; i++)
					if (vsis[i].used && vsis[i].id == b.vsi)
						vsis[i].used = false;
				b = bridge{};
			}
			continue;
		}
		if (list_has(b.held, dev))
			violate("device unregistered while held as a member of ", b.name, "'s lease");
		if (list_has(b.joined, dev)) {
			if (k.bridge_mgr_drops_gone)
				list_del(b.joined, dev);
			else
				violate("device unregistered while still in the VSI of ", b.name);
		}
	}
	// The platform's ports go with their devices; a tunnel's VP stays with
	// its tunnel (reported above).
	if (!tunnel_of(dev))
		for (port &p : ports)
			if (p.dev == dev)
				p = port{};
	h.unlock();
}

unsigned int engine::leaks(char *out, unsigned int len) const
{
	text t{ out, len, 0 };
	if (len)
		out[0] = 0;
	for (const tunnel &x : tunnels)
		if (x.dev) {
			t.s("ppe: hardware tunnel of "), t.s(x.name), t.s(" (vp "), t.num(x.vp), t.s(") not freed\n");
		}
	for (const bridge &b : bridges) {
		if (!b.br)
			continue;
		if (b.leased)
			t.s("ppe: FDB lease on "), t.s(b.name), t.s(" not put\n");
		if (const unsigned int n = fdb_count(b))
			t.s("ppe: "), t.num(n), t.s(" FDB entr"), t.s(n == 1 ? "y" : "ies"), t.s(" left on "), t.s(b.name),
				t.ch('\n');
		for (const net_device *m : b.joined)
			if (m)
				t.s("ppe: a device still in the VSI of "), t.s(b.name), t.ch('\n');
	}
	if (const unsigned int n = rule_count())
		t.s("ppe: "), t.num(n), t.s(" ACL rule(s) not destroyed\n");
	if (const unsigned int n = pending_exceptions())
		t.s("ppe: "), t.num(n), t.s(" exception frame(s) never delivered\n");
	for (u32 c = 0; c < MAX_SC; c++)
		if (__builtin_memcmp(&sc[c], &sc_platform[c], sizeof(sc[c])) != 0) {
			t.s("ppe: service code "), t.num(c), t.s(" left modified (bypass_bitmap_1 "), t.hex(sc[c].bypass_bitmap[1]),
				t.s(", was "), t.hex(sc_platform[c].bypass_bitmap[1]), t.s(")\n");
		}
	for (unsigned int i = 0; i < violation_count && i < MAX_VIOLATIONS; i++)
		t.s("ppe: violation: "), t.s(violations[i]), t.ch('\n');
	if (violation_count > MAX_VIOLATIONS)
		t.s("ppe: "), t.num(violation_count - MAX_VIOLATIONS), t.s(" more violation(s)\n");
	return t.len;
}

// ---- Helpers of the entry points --------------------------------------------

void engine::free_vp(s32 num)
{
	vp_rec *v = vp(num);
	if (!v)
		return;
	*v = vp_rec{};
	for (port &p : ports)
		if (p.dev && p.num == num)
			p = port{};
}

bool engine::decap_entry_add(tunnel &t)
{
	if (t.has_decap_entry)
		return true;
	t.has_decap_entry = true;
	t.decap_entry = fal_tunnel_decap_entry_t{};
	t.decap_entry.entry_index = k.decap_index_base + u32(&t - tunnels);
	t.decap_entry.action.src_info_enable = 1;
	t.decap_entry.action.src_info_type = 0;
	t.decap_entry.action.src_info = u32(t.vp);
	t.decap_entry.action.service_code = k.decap_service_code;
	return true;
}

} // namespace ppe_sim

using namespace ppe_sim;

// ---- The entry points ----------------------------------------------------------

extern "C" {

ppe_drv_br_fdb_owner *ppe_drv_br_fdb_owner_get_v1(net_device *br)
{
	call c(E_ppe_drv_br_fdb_owner_get_v1);
	c.dev = br;
	c.br = br;
	if (c.enter())
		return nullptr;
	if (!sim.h.rtnl_held || !sim.h.rtnl_held())
		sim.violate("ppe_drv_br_fdb_owner_get_v1 called without RTNL");
	if (!sim.h.dev_is_bridge(br))
		return nullptr;
	bridge *b = sim.bridge_of(br);
	if (!b)
		return nullptr;
	if (b->leased) {
		sim.violate("a second FDB lease asked for on ", b->name);
		return nullptr;
	}
	b->leased = true;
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
	list_del(b->held, dev);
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
	if (!sim.k.put_with_members_ok) {
		bool entries = false;
		for (const fdb_entry &f : b->fdb)
			entries |= f.used && f.leased;
		if (entries)
			sim.violate("FDB lease on ", b->name, " put with its entries left");
		if (!list_empty(b->held))
			sim.violate("FDB lease on ", b->name, " put with members held");
	}
	for (fdb_entry &f : b->fdb)
		f.leased = false;
	__builtin_memset(b->held, 0, sizeof(b->held));
	b->leased = false;
}

bool ppe_tun_alloc(net_device *dev, ppe_drv_tun_cmn_ctx_type type)
{
	call c(E_ppe_tun_alloc);
	c.dev = dev;
	c.arg(u64(type));
	if (c.enter())
		return false;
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
	t->dev = dev;
	copy_name(t->name, sim.h.dev_name(dev));
	t->type = u32(type);
	t->vp = num;
	sim.set_port(dev, num);
	vp_rec *v = sim.vp(num);
	v->tunnel = true;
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
	if (!hdr || !excp || !excp->src_excp || !excp->dest_excp)
		return false;
	t->hdr = *hdr;
	t->excp = *excp;
	t->configured = true;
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
	t->configured = false;
	t->encap = t->decap = false;
	t->has_decap_entry = false;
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
	if (t->configured)
		sim.violate("ppe_tun_free of ", t->name, " while configured (no ppe_tun_deconfigure)");
	const u32 pid = FAL_VP_FLAG | u32(t->vp);
	for (bridge &b : sim.bridges) {
		if (!b.br)
			continue;
		for (const fdb_entry &f : b.fdb)
			if (f.used && f.port_id == pid)
				sim.violate("ppe_tun_free of ", t->name, " with FDB entries pointing at its VP in ", b.name);
		if (list_has(b.joined, dev)) {
			if (!sim.k.free_leaves_vsi)
				sim.violate("ppe_tun_free of ", t->name, " still in the VSI of ", b.name);
			list_del(b.joined, dev);
		}
	}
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
	const s32 num = s32(port_id & ~FAL_VP_FLAG);
	if (!sim.vp_is_member(num, *b)) {
		sim.violate("ppe_drv_br_fdb_add to a port outside the VSI of ", b->name);
		return SIM_EINVAL;
	}
	fdb_entry *slot = nullptr;
	for (fdb_entry &f : b->fdb)
		if (f.used && mac_eq(f.mac, mac)) {
			sim.violate("ppe_drv_br_fdb_add over an existing entry in ", b->name);
			if (!sim.k.add_replaces)
				return SIM_EEXIST;
			slot = &f;
		}
	for (fdb_entry &f : b->fdb)
		if (!slot && !f.used)
			slot = &f;
	if (!slot)
		return SIM_ENOSPC;
	*slot = fdb_entry{};
	slot->used = true;
	__builtin_memcpy(slot->mac, mac, 6);
	slot->port_id = port_id;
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
	for (fdb_entry &f : b->fdb)
		if (f.used && mac_eq(f.mac, mac))
			f = fdb_entry{};
	return 0;
}

s32 ppe_drv_port_num_from_dev(net_device *dev)
{
	call c(E_ppe_drv_port_num_from_dev);
	c.dev = dev;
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
	c.arg(u64(s64(vp)));
	bool ok = !c.enter();
	vp_rec *v = sim.vp(vp);
	const tunnel *t = nullptr;
	for (const tunnel &x : sim.tunnels)
		if (x.dev && x.vp == vp)
			t = &x;
	ok = ok && v && v->used && t && (t->encap || !sim.k.vp_tx_needs_active);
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
	if (sim.k.vsi_not_ready)
		return SIM_ENOENT;
	if (!sim.h.dev_is_bridge(br))
		return SIM_EINVAL;
	bridge *b = sim.bridge_of(br);
	if (!b || !list_add(b->joined, dev))
		return SIM_ENOSPC;
	const s32 num = sim.port_of(dev);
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
	bridge *b = find_bridge(br);
	if (!b || !list_del(b->joined, dev))
		return SIM_ENOENT;
	if (vp_rec *v = sim.vp(sim.port_of(dev)); v && v->used && v->vsi == b->vsi)
		v->vsi = NO_VSI;
	return 0;
}

sw_error_t fal_tunnel_decap_entry_getnext(u32 dev_id, fal_tunnel_op_mode_t mode, fal_tunnel_decap_entry_t *e)
{
	call c(E_fal_tunnel_decap_entry_getnext);
	c.fal(dev_id).arg(u64(mode)).arg(e->entry_index);
	if (c.enter())
		return c.err(SW_FAIL);
	if (mode != FAL_TUNNEL_OP_MODE_INDEX)
		return SW_FAIL;
	const tunnel *best = nullptr;
	for (const tunnel &t : sim.tunnels)
		if (t.dev && t.has_decap_entry && t.decap_entry.entry_index >= e->entry_index &&
		    (!best || t.decap_entry.entry_index < best->decap_entry.entry_index))
			best = &t;
	if (!best)
		return SW_FAIL;
	*e = best->decap_entry;
	return SW_OK;
}

sw_error_t fal_tunnel_decap_action_update(u32 dev_id, u32 index, fal_tunnel_action_t *a)
{
	call c(E_fal_tunnel_decap_action_update);
	c.fal(dev_id).arg(index).arg(a->update_bitmap, true);
	if (c.enter())
		return c.err(SW_FAIL);
	for (tunnel &t : sim.tunnels)
		if (t.dev && t.has_decap_entry && t.decap_entry.entry_index == index) {
			if (a->update_bitmap & (1u << FAL_TUNNEL_SERVICE_CODE_UPDATE))
				t.decap_entry.action.service_code = a->service_code;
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
	vp_rec *v = sim.vp(s32(port & ~FAL_VP_FLAG));
	if (!v || !v->used)
		return SW_FAIL;
	*vsi = v->vsi;
	return SW_OK;
}

static vsi_rec *vsi_known(u32 id)
{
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
	sim.sc[code] = *cfg;
	return SW_OK;
}

static vp_rec *vp_of_port(fal_port_t port)
{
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
	return udp_at(sim.vxlan_table, sim.vxlan_count, e->entry_index + 1, e);
}

bool ppe_tun_configure_geneve_dport(u16 port)
{
	call c(E_ppe_tun_configure_geneve_dport);
	c.arg(port);
	if (c.enter())
		return false;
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
	if (!slot)
		return SIM_ENOSPC;
	u32 id = sim.next_rule_id & 0xffff;
	while (id == KEL_ACL_NO_RULE || sim.rule_by_id(id))
		id = (id + 1) & 0xffff;
	sim.next_rule_id = id + 1;
	r->rule_id = ppe_acl_rule_id_t(id);
	*slot = rule{};
	slot->used = true;
	slot->rule = *r;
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
	v->lrn = *l;
	return SW_OK;
}

} // extern "C"
