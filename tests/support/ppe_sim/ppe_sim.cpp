// SPDX-License-Identifier: GPL-2.0
#include "ppe_sim_internal.h"

namespace ppe_sim {

// Simulates the vendor engine in one object of fixed tables, where a slot is free while its used
// flag or device pointer is unset. Tests set ports, faults and hooks on it, and put frames in
// through inject or forward; deliver later passes queued exceptions to the tunnel's callbacks.
// Misuse is noted by violate as it happens, and leaks reports both those notes and whatever is
// still held. Locking, freeing frames and device names come from the host functions in h, which
// have to be in place before they are needed.
engine sim;

using namespace detail;

const char *entry_name(entry e) { return e < E_COUNT ? entry_names[e] : "?"; }

entry entry_by_name(const char *name)
{
	// An unknown name gives E_COUNT, which entry_name turns into "?".
	for (unsigned int i = 0; i < E_COUNT; i++)
		if (str_eq(entry_names[i], name))
			return entry(i);
	return E_COUNT;
}

// ---- Set-up --------------------------------------------------------------------

void engine::reset()
{
	// The host functions are saved across the wipe. Everything else goes, including hooks, faults
	// and recorded violations, and the knobs return to the defaults below.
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
	// Free slots have a null device, so the first test keeps a null dev from matching one; it gets
	// k.no_port.
	for (const port &p : ports)
		if (p.dev && p.dev == dev)
			return p.num;
	return k.no_port;
}

vp_rec *engine::vp(s32 num)
{
	// Slots are indexed from VP_MIN. The record is returned even when it is unused, so callers
	// check `used` themselves.
	if (num < VP_MIN || num >= VP_MIN + s32(MAX_VPS))
		return nullptr;
	return &vps[num - VP_MIN];
}

void engine::set_port(const net_device *dev, s32 num)
{
	// The old entry goes first, so that a device has one port number at a time.
	clear_port(dev);
	for (port &p : ports)
		if (!p.dev) {
			p.dev = dev;
			p.num = num;
			break;
		}
	// A number outside the VP range keeps its port entry but gets no VP record.
	add_vp(num);
}

vp_rec *engine::add_vp(s32 num, u32 in_vsi)
{
	vp_rec *v = vp(num);
	// A VP already in use keeps its MRU, MTU and counters; a second call can only move it to
	// another VSI.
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
	// An unknown id is created on the spot with the default flood and learning settings, so a
	// lookup changes state. Null means the table is full.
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
			// Numbers count up from k.first_vsi: 7, 8, 9 with the defaults. forget_bridge does not
			// step the counter back.
			b.vsi = k.first_vsi + next_vsi++;
			b.lease_valid = true;
			// Called for its side effect: it creates the VSI's record.
			vsi(b.vsi);
			return &b;
		}
	return nullptr;
}

bridge *engine::bridge_by_lease(const ppe_drv_br_fdb_owner *o)
{
	// The lease pointer is the address of the bridge's own record. It is compared and never
	// dereferenced, so a pointer to a lease already put finds nothing.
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
	// Repeats the range check of vp(), which is not const.
	const vp_rec *v = num >= VP_MIN && num < VP_MIN + s32(MAX_VPS) ? &vps[num - VP_MIN] : nullptr;
	return v && v->used && v->vsi == b.vsi;
}

bool engine::add_decap_entries(u32 first, u32 count, const fal_tunnel_action_t &action)
{
	for (decap_block &b : decap_other)
		if (!b.used) {
			b = decap_block{ true, first, count, action };
			return true;
		}
	return false;
}

void engine::set_servcode_platform(u32 code, u32 bitmap_1)
{
	// Writes the platform's copy as well, so that leaks does not take this setting for a change
	// left behind by the module.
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

// The filter and the return code are copied, so both may be locals of the caller. False also means
// that no slot was free.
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
			// The filter is copied but ctx is kept as a pointer, so what it points to must live as
			// long as the hook.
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
	// Covers the bridges that hold or have joined the device, and the bridge that is the device
	// itself.
	for (bridge &b : bridges)
		if (b.br && (list_has(b.held, dev) || list_has(b.joined, dev) || b.br == dev))
			b.lease_valid = !revoked;
	h.unlock();
}

void engine::violate(const char *a, const char *b, const char *c, const char *d)
{
	// Texts past the table are dropped but still counted, so leaks can say how many more there
	// were. No lock is taken here: deliver and gone call this with it held.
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
	// Every matching rule is credited, not just the first.
	for (rule &r : rules)
		if (rule_matches(r, mac, to_client)) {
			r.packets += packets;
			r.bytes += bytes;
		}
	h.unlock();
}

bool engine::inject(net_device *dev, bool src, sk_buff *skb)
{
	return inject_as(dev, src, skb, dev);
}

// Takes the frame over in either case: queued, it waits for deliver; refused, it is freed here.
bool engine::inject_as(net_device *dev, bool src, sk_buff *skb, net_device *frame_dev)
{
	h.lock();
	tunnel *t = tunnel_of(dev);
	// With k.late_callbacks any existing tunnel will do. Without it the tunnel must be configured,
	// and a source exception needs decapsulation enabled too.
	const bool live = t && (k.late_callbacks || (t->configured && (!src || t->decap)));
	// Both callbacks must be registered, whichever direction this frame takes.
	if (live && t->excp.src_excp && t->excp.dest_excp)
		for (exception &x : excp)
			if (!x.used) {
				x = exception{ true, src, dev, skb, frame_dev != dev, frame_dev };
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
	// A frame longer than the VP's MTU goes to the CPU as a destination exception: 1600 bytes
	// against the default 1514, if the action says so. It counts as not forwarded.
	if (ok && h.frame_len(skb) > to->mtu && to->mtu_action == FAL_MAC_RDT_TO_CPU) {
		net_device *dev = t->dev;
		// inject takes the lock itself, so it is released first; the device was read while it was
		// held.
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
	// One frame per round, with the lock dropped around the callback, which may therefore enter
	// the engine again. Frames it injects are delivered by this same loop. The lowest slot goes
	// first, which need not be the oldest frame.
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
		// Copied because the slot is free from the next line on and may be filled again once the
		// lock is dropped.
		const exception e = *x;
		x->used = false;
		const tunnel *t = tunnel_of(e.dev);
		// Looked up now and not at injection: if the tunnel has gone since, the frame is freed and
		// not counted.
		ppe_tun_excp_fn fn = t ? (e.src ? t->excp.src_excp : t->excp.dest_excp) : nullptr;
		h.unlock();
		if (!fn) {
			h.free_frame(e.skb);
			continue;
		}
		h.frame_set_dev(e.skb, e.other_dev ? e.frame_dev : e.dev);
		ppe_tun_excp_info info{ e.skb };
		// The frame is the callback's whatever it answers: the engine
		// never touches it again.
		if (!fn(&info, nullptr)) {
			h.lock();
			violate(e.src ? "a source" : "a destination", " exception callback did not take its frame");
			h.unlock();
		}
		n++;
	}
}

void engine::drop_exceptions(const net_device *dev)
{
	// Frees with no locking of its own, unlike deliver.
	for (exception &x : excp)
		if (x.used && x.dev == dev) {
			x.used = false;
			h.free_frame(x.skb);
		}
}

// ---- Checks -------------------------------------------------------------------

// The engine forgets a bridge it no longer needs, with its VSI.
void engine::forget_bridge(bridge &b)
{
	// The VSI goes first, while b still holds its number.
	for (u32 i = 0; i < MAX_VSIS; i++)
		if (vsis[i].used && vsis[i].id == b.vsi)
			vsis[i].used = false;
	b = bridge{};
}

void engine::device_gone(const net_device *dev) { gone(dev, true); }

void engine::device_unregistering(const net_device *dev) { gone(dev, false); }

// Serves both stages of a device's removal: with final false a lease may still be put, with final
// true it is too late.
void engine::gone(const net_device *dev, bool final)
{
	h.lock();
	if (tunnel *t = tunnel_of(dev))
		violate("device ", t->name, " unregistered with its hardware tunnel not freed");
	for (bridge &b : bridges) {
		if (!b.br)
			continue;
		if (b.br == dev) {
			if (b.leased && !final) {
				b.unregistering = true; // forgotten once the lease is put
				continue;
			}
			if (b.leased)
				violate("bridge ", b.name, " unregistered with its FDB lease held");
			else if (!list_empty(b.joined) || !list_empty(b.held))
				violate("bridge ", b.name, " unregistered with members in its VSI");
			// A lease still held at the final stage keeps the record, so that leaks names it as
			// well.
			if (!b.leased)
				forget_bridge(b);
			continue;
		}
		if (list_has(b.held, dev)) {
			if (final)
				violate("device unregistered while held as a member of ", b.name, "'s lease");
			else
				list_add(b.going, dev);
		}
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
	// Only reads state, so it can be called repeatedly. With nothing to report, the text is empty
	// and the result is 0.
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
		for (const net_device *m : b.going)
			if (m && list_has(b.held, m))
				t.s("ppe: an unregistered device still held by the lease on "), t.s(b.name), t.ch('\n');
	}
	if (const unsigned int n = rule_count())
		t.s("ppe: "), t.num(n), t.s(" ACL rule(s) not destroyed\n");
	if (const unsigned int n = pending_exceptions())
		t.s("ppe: "), t.num(n), t.s(" exception frame(s) never delivered\n");
	// Compares each service code byte by byte with the platform's copy, so a change has to be
	// undone exactly.
	for (u32 c = 0; c < MAX_SC; c++)
		if (__builtin_memcmp(&sc[c], &sc_platform[c], sizeof(sc[c])) != 0) {
			t.s("ppe: service code "), t.num(c), t.s(" left modified (bypass_bitmap_1 "), t.hex(sc[c].bypass_bitmap[1]),
				t.s(", was "), t.hex(sc_platform[c].bypass_bitmap[1]), t.s(")\n");
		}
	// The counter can exceed the number of texts kept, hence both bounds.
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
	// The port entry goes with the VP, so port_of no longer finds a number for its device.
	for (port &p : ports)
		if (p.dev && p.num == num)
			p = port{};
}

bool engine::decap_entry_add(tunnel &t)
{
	// A second call keeps the entry as it is, with any changes made to it since.
	if (t.has_decap_entry)
		return true;
	t.has_decap_entry = true;
	t.decap_entry = fal_tunnel_decap_entry_t{};
	// The index follows the tunnel's slot: the third tunnel gets 0x12 with the default base 0x10.
	t.decap_entry.entry_index = k.decap_index_base + u32(&t - tunnels);
	t.decap_entry.action.src_info_enable = 1;
	t.decap_entry.action.src_info_type = 0;
	t.decap_entry.action.src_info = u32(t.vp);
	t.decap_entry.action.service_code = k.decap_service_code;
	return true;
}

const fdb_entry *engine::fdb_find(const net_device *br, const u8 *mac) const
{
	// Searches without creating anything, unlike bridge_of; an unknown bridge gives null.
	for (const bridge &b : bridges)
		if (b.br && b.br == br)
			for (const fdb_entry &f : b.fdb)
				if (f.used && mac_eq(f.mac, mac))
					return &f;
	return nullptr;
}

unsigned int engine::fdb_size(const net_device *br) const
{
	for (const bridge &b : bridges)
		if (b.br && b.br == br)
			return fdb_count(b);
	return 0;
}

} // namespace ppe_sim
