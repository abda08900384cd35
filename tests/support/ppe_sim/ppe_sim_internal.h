// SPDX-License-Identifier: GPL-2.0
//
// What the simulator's engine code and its entry points share: the trace
// text builder, a call's record and checks, and the table helpers.
#pragma once

#include "ppe_sim.h"

namespace ppe_sim::detail {

// Gives simulated entry points a common way to begin a call and shares the lookups on the
// simulator's state, sim. An entry point builds a call with its arguments and filter keys, then
// runs enter(), which takes the lock, runs matching hooks, writes one trace line through text,
// reports rule violations and looks for a fault. The lock stays held after enter() returns, so the
// caller works on sim under it until the call is destroyed. The table helpers take no lock
// themselves.
inline constexpr u32 UNLIMITED = 0xffffffff;

// Both symbol lists expand to their names in order, and enter() indexes the result with an entry
// value, so the enum must keep the same order: required symbols first, then optional ones.
#define PPE_SIM_NAME(name, ret, args) #name,
inline constexpr const char *entry_names[] = { KEL_PPE_REQUIRED_SYMS(PPE_SIM_NAME) KEL_PPE_OPTIONAL_SYMS(PPE_SIM_NAME) };
#undef PPE_SIM_NAME

inline bool str_eq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

inline void copy_name(char *to, const char *from)
{
	// Cuts a long name to NAME_LEN - 1 characters, and turns a null source into an empty string.
	unsigned int i = 0;
	for (; from && from[i] && i + 1 < NAME_LEN; i++)
		to[i] = from[i];
	to[i] = 0;
}

inline bool mac_eq(const u8 *a, const u8 *b) { return __builtin_memcmp(a, b, 6) == 0; }

// Appends to a fixed buffer, always NUL-terminated; counts what did not fit.
struct text {
	char *p;
	unsigned int cap, len;
	void ch(char c)
	{
		// One byte is kept back for the NUL: with cap 4, "abcd" stores "abc" while len still
		// becomes 4, so len >= cap tells that text was lost.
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
		// Negating v + 1 avoids overflow on the most negative value: for -5 it gives 4, then 1 is
		// added back unsigned to make 5.
		u64 u = v < 0 ? u64(-(v + 1)) + 1 : u64(v);
		// Digits come out lowest first and are written back in reverse below; the do loop gives
		// zero its one digit.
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
		// Skips leading zero digits but stops at the last one, so 0 prints as 0x0 and 0x1f starts
		// at shift 4.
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

inline bridge *find_bridge(const net_device *br)
{
	for (bridge &b : sim.bridges)
		if (b.br && b.br == br)
			return &b;
	return nullptr;
}

// Every entry but this one counts as one that may sleep, so enter() reports it when called from
// atomic context.
inline bool sleeps(entry e) { return e != E_ppe_vp_tx_to_vp; }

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
		// Arguments past the fourth are dropped and do not reach the trace.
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

	// A filter field left unset matches any call; a MAC filter does not match a call that carries
	// no MAC.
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
		// Asked before the engine's lock is taken: a host whose lock is a
		// spinlock would otherwise always answer "atomic".
		const char *atomic_why = sleeps(e) && sim.h.atomic_reason ? sim.h.atomic_reason() : nullptr;
		lock();
		// A call that names its bridge only by lease or handle gets br here, under the lock and
		// before matches() runs, so that bridge filters work for it too.
		if (lease)
			if (bridge *b = sim.bridge_by_lease(lease))
				br = b->br;
		if (iface)
			if (bridge *b = sim.bridge_by_handle(iface))
				br = b->br;
		// Hooks are copied out because they run with the lock released, when the hook table may
		// change.
		struct {
			void (*fn)(void *);
			void *ctx;
		} run[MAX_HOOKS];
		unsigned int nrun = 0;
		for (hook &h : sim.hooks)
			if (h.used && h.e == e && matches(h.f)) {
				run[nrun].fn = h.fn;
				run[nrun++].ctx = h.ctx;
				// The slot is given up before the hook runs, so a one-shot hook that calls the
				// same entry point does not start itself again.
				if (h.once)
					h.used = false;
			}
		if (nrun) {
			unlock();
			for (unsigned int i = 0; i < nrun; i++)
				run[i].fn(run[i].ctx);
			lock();
		}

		// The trace is a ring: the count keeps rising and its remainder picks the slot, so after
		// MAX_TRACE calls the oldest record is overwritten.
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
		// The bridge is shown only when it is not the device already printed; one missing from the
		// table leaves "br=" without a name.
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

		// These checks come after the trace record and do not end the call; the fault table alone
		// decides what enter() returns.
		if (atomic_why)
			sim.violate(entry_names[e], " called in atomic context (", atomic_why, ")");
		if (has_devid && devid != 0)
			sim.violate(entry_names[e], " called with a device id other than 0");
		if (has_port_id && !(port_id & FAL_VP_FLAG))
			sim.violate(entry_names[e], " given a port id without the virtual-port flag");

		// The first matching fault in table order settles the call, even while it is only counting
		// down its skips. With skip 2 and count 1, two calls pass, the third fails and the slot is
		// then free.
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
	// Gives the fault's own value if it carries one, otherwise the error the entry point names as
	// its default.
	int err(int dflt) const { return has_rc ? rc : dflt; }
};

inline bool list_has(const net_device *const *l, const net_device *d)
{
	// Removal leaves gaps, so all slots are searched rather than stopping at the first empty one.
	for (unsigned int i = 0; i < MAX_MEMBERS; i++)
		if (l[i] && l[i] == d)
			return true;
	return false;
}

inline bool list_add(const net_device **l, const net_device *d)
{
	// Adding a present device succeeds without taking a second slot; false means the list is full.
	if (list_has(l, d))
		return true;
	for (unsigned int i = 0; i < MAX_MEMBERS; i++)
		if (!l[i]) {
			l[i] = d;
			return true;
		}
	return false;
}

inline bool list_del(const net_device **l, const net_device *d)
{
	// Empty slots are null, so without the test on d a null device would match one and be reported
	// as removed.
	for (unsigned int i = 0; i < MAX_MEMBERS; i++)
		if (l[i] == d && d) {
			l[i] = nullptr;
			return true;
		}
	return false;
}

inline bool list_empty(const net_device *const *l)
{
	for (unsigned int i = 0; i < MAX_MEMBERS; i++)
		if (l[i])
			return false;
	return true;
}

inline unsigned int fdb_count(const bridge &b)
{
	unsigned int n = 0;
	for (const fdb_entry &f : b.fdb)
		n += f.used;
	return n;
}

inline sw_error_t udp_at(const udp_entry *table, unsigned int count, u32 index, fal_tunnel_udp_entry_t *e)
{
	// An index outside the table fails before the caller's entry is touched.
	if (index >= count)
		return SW_FAIL;
	e->entry_index = index;
	e->l4_port = table[index].port;
	e->udp_type = table[index].type;
	return SW_OK;
}

inline bool rule_matches(const rule &r, const u8 *mac, bool to_client)
{
	// Towards the client the rule's destination MAC is compared, otherwise its source MAC; the
	// rule must have that field marked valid.
	const u32 flag = to_client ? KEL_ACL_MATCH_DMAC : KEL_ACL_MATCH_SMAC;
	return r.used && (r.rule.valid_flags & flag) && mac_eq(to_client ? r.rule.dmac : r.rule.smac, mac);
}

} // namespace ppe_sim::detail
