// SPDX-License-Identifier: GPL-2.0
//
// MAC table: learning, lookup and aging of client MAC addresses.
//
// Keyed by the MAC alone, so a client lives on one interface of one VLAN at a
// time; seeing it elsewhere replaces its entry (a move). Learning runs in
// softirq on any CPU and takes only kel_mac_slock, and only when something
// changes; process-context writers serialise on kel_mac_wlock and take
// kel_mac_slock per entry. Every insertion, move and removal is announced to
// the offload layer from inside kel_mac_slock, so that its events keep the
// order of the table's changes.

#include "kel_vamo.h"
#include "kel_vamo_ppe.h"
#include "lib/guard.h"
#include "lib/jhash.h"
#include "lib/kstrto.h"
#include "lib/percpu.h"
#include "lib/string.h"

static plat_spinlock kel_mac_slock; // _bh: every link and unlink, and the lookup deciding it
static plat_mutex kel_mac_wlock;    // process-context writers
static kel::atomic64_t kel_mac_full_drops;  // new clients refused by the cap
static kel::atomic64_t kel_mac_incarnation; // last incarnation handed out

// The 10th move of a chain, each within a second of the one before, is
// reported as flapping; so is every later one.
constexpr u16 KEL_MAC_FLAP_REPORT = 10;

static plat_spinlock kel_mac_gc_lock; // guards kel_mac_gc_ready against queueing
static bool kel_mac_gc_ready;          // the aging work may be queued

// Ends the probes of `dev` (every probe: null), removing their rules. Caller
// holds kel_mac_wlock; may sleep.
static void kel_mac_probes_cancel(const net_device *dev);

// ---- The table -------------------------------------------------------------------

static kel::hlist_head *kel_mac_bucket(const u8 *mac)
{
	kel_mac_table &t = kel_ctx.mac_table;
	return &t.buckets[kel::jhash(mac, kel::ETH_ALEN, t.seed) & ((1u << KEL_MAC_HASH_BITS) - 1)];
}

// Caller holds the RCU read side or kel_mac_slock.
static kel_mac_entry *kel_mac_find(const u8 *mac)
{
	kel_mac_entry *e;
	hlist_for_each_entry_rcu(e, kel_mac_bucket(mac), node) {
		if (kel::ether_addr_equal(e->mac, mac))
			return e;
	}
	return nullptr;
}

static void kel_mac_free_entry(kel_mac_entry *e) { plat_kfree(e); }

static void kel_mac_rcu_free(plat_rcu_head *head)
{
	kel_mac_free_entry(container_of(head, kel_mac_entry, rcu));
}

// Caller holds kel_mac_slock. Lockless readers may still be on `e`: it is
// freed only after they are gone.
static void kel_mac_unlink(kel_mac_entry *e)
{
	kel::hlist_del_rcu(&e->node);
	kel::atomic_dec(&kel_ctx.mac_table.nelems);
	plat_call_rcu(&e->rcu, kel_mac_rcu_free);
}

// Removes `e`, with its delete event, unless it left the table meanwhile.
// Caller holds the RCU read side (keeping `e` and its device readable) but
// not kel_mac_slock.
static void kel_mac_remove_if_current(kel_mac_entry *e)
{
	{
		kel::spin_bh_guard lock(&kel_mac_slock);
		if (kel_mac_find(e->mac) != e)
			return;
		kel_ppe_mac_event(e->mac, nullptr, e->vlan, false);
		kel_mac_unlink(e);
	}
	kel_event_mac(KEL_EVENT_MAC_DELETED, e->mac, e->vlan, e->dev, e->is_port);
}

int kel_mac_init()
{
	kel_mac_table &t = kel_ctx.mac_table;
	plat_get_random_bytes(&t.seed, sizeof(t.seed));
	for (kel::hlist_head &b : t.buckets)
		kel::init_hlist_head(&b);
	kel::atomic_set(&t.nelems, 0);
	kel::atomic64_set(&kel_mac_full_drops, 0);
	kel::atomic64_set(&kel_mac_incarnation, 0);
	plat_spin_lock_init(&kel_mac_slock);
	plat_mutex_init(&kel_mac_wlock, "kel_mac_wlock");
	return 0;
}

// At stop the hooks, the aging work and every pending RCU free are gone:
// nothing else can reach an entry, and none is announced any more.
void kel_mac_exit()
{
	for (kel::hlist_head &b : kel_ctx.mac_table.buckets) {
		kel_mac_entry *e;
		kel::hlist_node *n;
		hlist_for_each_entry_safe(e, n, &b, node)
			kel_mac_free_entry(e);
		kel::init_hlist_head(&b);
	}
	kel::atomic_set(&kel_ctx.mac_table.nelems, 0);
}

unsigned int kel_mac_count()
{
	return static_cast<unsigned int>(kel::atomic_read(&kel_ctx.mac_table.nelems));
}

u64 kel_mac_full_count() { return static_cast<u64>(kel::atomic64_read(&kel_mac_full_drops)); }

// ---- Learning --------------------------------------------------------------------

static unsigned long kel_mac_second() { return plat_hz(); }

// How long learning leaves a client's last_seen alone: a second, but never
// more than half the aging timeout. A client that sends at any rate faster
// than the timeout then keeps its entry: frames further apart than the
// window each refresh it, closer ones refresh it at least every two frames,
// within twice the window.
static unsigned long kel_mac_refresh_window()
{
	const unsigned long half = kel::read_once(kel_ctx.mac_timeout) / 2;
	return half < kel_mac_second() ? half : kel_mac_second();
}

// `e` was found for a client on its own interface but not seen for a
// second. True when it is still the table's entry and now carries `now`.
static bool kel_mac_refresh(kel_mac_entry *e, unsigned long now)
{
	kel::spin_bh_guard lock(&kel_mac_slock);
	if (kel_mac_find(e->mac) != e)
		return false;
	kel::write_once(e->last_seen, now);
	return true;
}

static kel_mac_entry *kel_mac_new_entry(const u8 *mac, net_device *dev, u16 vlan_id, bool is_port,
					unsigned long now)
{
	auto *e = static_cast<kel_mac_entry *>(plat_kzalloc(sizeof(kel_mac_entry), PLAT_GFP_ATOMIC));
	if (!e)
		return nullptr;
	__builtin_memcpy(e->mac, mac, kel::ETH_ALEN);
	e->vlan = vlan_id;
	e->dev = dev;
	e->last_seen = now;
	e->is_port = is_port;
	e->incarnation = static_cast<u64>(kel::atomic64_inc_return(&kel_mac_incarnation));
	e->in_hw = kel_ppe_vlan_offloaded(vlan_id) || kel_ppe_vlan_hw_held(vlan_id);
	e->epoch = kel_ppe_activity_epoch(vlan_id);
	return e;
}

struct kel_mac_move {
	net_device *from; // the interface the client left
	u16 flaps;        // moves in the chain, this one included
	u16 old_vlan;
	u8 event;         // what to announce: KEL_EVENT_MAC_MOVED, _FLAP or nothing
};

// The client of `old` showed up elsewhere: `e` takes its place. Readers see
// one entry or the other, never neither. Caller holds kel_mac_slock.
static kel_mac_move kel_mac_replace(kel_mac_entry *old, kel_mac_entry *e, unsigned long now)
{
	kel_mac_move m{old->dev, 1, old->vlan, KEL_EVENT_MAC_MOVED};
	if (kel::time_before(now, old->flap_time + kel_mac_second()))
		m.flaps = old->flaps < 0xffff ? u16(old->flaps + 1) : old->flaps;
	e->flaps = m.flaps;
	e->flap_time = now;
	// A flapping client's moves are one event a second, not one each.
	e->flap_event = old->flap_event;
	if (m.flaps >= KEL_MAC_FLAP_REPORT) {
		m.event = KEL_EVENT_NONE;
		if (m.flaps == KEL_MAC_FLAP_REPORT || kel::time_after_eq(now, old->flap_event + kel_mac_second())) {
			m.event = KEL_EVENT_MAC_FLAP;
			e->flap_event = now;
		}
	}

	const u16 old_vlan = old->vlan;
	kel::hlist_replace_rcu(&old->node, &e->node);
	plat_call_rcu(&old->rcu, kel_mac_rcu_free);

	// The old entry goes first, within one VLAN too: should the add be lost,
	// the client costs the software path instead of frames to its old port.
	kel_ppe_mac_event(e->mac, nullptr, old_vlan, false);
	kel_ppe_mac_event(e->mac, e->dev, e->vlan, true);
	if (m.flaps >= KEL_MAC_FLAP_REPORT)
		kel::this_cpu_ptr(kel_ctx.stats)->mac_flaps++; // BH off: this CPU's block
	return m;
}

enum class kel_mac_outcome { learned, refreshed, full, moved };

// Links `e` for its client or lets it replace the client's entry. Caller
// holds kel_mac_slock; `e` is consumed unless the result is learned or moved.
static kel_mac_outcome kel_mac_link(kel_mac_entry *e, unsigned long now, kel_mac_move *m)
{
	kel_mac_entry *old = kel_mac_find(e->mac);
	if (!old) {
		// A replacement does not grow the table, so only new clients count.
		if (kel::atomic_read(&kel_ctx.mac_table.nelems) >= int(KEL_MAC_TABLE_MAX))
			return kel_mac_outcome::full;
		kel::hlist_add_head_rcu(&e->node, kel_mac_bucket(e->mac));
		kel::atomic_inc(&kel_ctx.mac_table.nelems);
		kel_ppe_mac_event(e->mac, e->dev, e->vlan, true);
		return kel_mac_outcome::learned;
	}
	if (old->dev == e->dev && old->vlan == e->vlan) {
		// Another CPU learned the same client first.
		kel::write_once(old->last_seen, now);
		return kel_mac_outcome::refreshed;
	}
	*m = kel_mac_replace(old, e, now);
	return kel_mac_outcome::moved;
}

// Inside the client hook's RCU read section, which keeps every entry and
// device found here readable; learning adds no read section of its own.
void kel_mac_learn(const u8 *mac, net_device *wlan_dev, u16 vlan_id, bool is_port)
{
	const unsigned long now = plat_jiffies();

	// Fast path: a known client on its own interface, seen within the
	// refresh window, costs one lookup and writes nothing.
	kel_mac_entry *e = kel_mac_find(mac);
	if (e && e->dev == wlan_dev && e->vlan == vlan_id) {
		if (static_cast<long>(now - kel::read_once(e->last_seen)) <= static_cast<long>(kel_mac_refresh_window()))
			return;
		if (kel_mac_refresh(e, now))
			return;
	}

	e = kel_mac_new_entry(mac, wlan_dev, vlan_id, is_port, now);
	if (!e)
		return; // the client's next frame tries again
	kel_mac_move m;
	kel_mac_outcome out;
	{
		kel::spin_bh_guard lock(&kel_mac_slock);
		out = kel_mac_link(e, now, &m);
	}
	switch (out) {
	case kel_mac_outcome::learned:
		kel_event_mac(KEL_EVENT_MAC_LEARNED, mac, vlan_id, wlan_dev, is_port);
		return;
	case kel_mac_outcome::refreshed:
		kel_mac_free_entry(e);
		return;
	case kel_mac_outcome::full:
		kel_mac_free_entry(e);
		kel::atomic64_inc_return(&kel_mac_full_drops);
		kel_warn_ratelimited("MAC table full (%u), %pM vlan %u not learned\n", KEL_MAC_TABLE_MAX, mac,
				     vlan_id);
		return;
	case kel_mac_outcome::moved:
		if (m.event)
			kel_event_mac_move(m.event, mac, vlan_id, wlan_dev, is_port, m.old_vlan, m.from, m.flaps);
		if (m.flaps >= KEL_MAC_FLAP_REPORT)
			kel_warn_ratelimited("MAC %pM vlan %u flapping %s -> %s (%u moves/s) — check for an L2 loop\n",
					     mac, vlan_id, plat_netdev_name(m.from), plat_netdev_name(wlan_dev),
					     m.flaps);
		return;
	}
}

// ---- Lookups ---------------------------------------------------------------------

net_device *kel_mac_lookup(const u8 *mac, u16 *out_vlan)
{
	const kel_mac_entry *e = kel_mac_find(mac);
	if (!e)
		return nullptr;
	if (out_vlan)
		*out_vlan = e->vlan;
	return e->dev;
}

net_device *kel_mac_lookup_fresh(const u8 *mac, u16 *out_vlan, bool *out_is_port, unsigned long max_age)
{
	const kel_mac_entry *e = kel_mac_find(mac);
	if (!e)
		return nullptr;
	const long age = static_cast<long>(plat_jiffies() - kel::read_once(e->last_seen));
	if (age >= static_cast<long>(max_age))
		return nullptr;
	if (out_vlan)
		*out_vlan = e->vlan;
	if (out_is_port)
		*out_is_port = e->is_port;
	return e->dev;
}

static bool kel_mac_matches(const kel_mac_entry *e, u16 vlan_id, const net_device *dev)
{
	return e && e->vlan == vlan_id && (!dev || e->dev == dev);
}

bool kel_mac_ppe_eligible(const u8 *mac, const net_device *dev, u16 vlan_id)
{
	kel::rcu_read_guard rcu;
	return kel_mac_matches(kel_mac_find(mac), vlan_id, dev);
}

// A state stored into an entry that is replaced a moment later goes with it.
// Announced when it changes, or when the client enters a new instance of its
// VLAN (after a rebuild it is in hardware again even if it was active
// before). Only the offload worker sets it, so reading then writing is safe.
void kel_mac_set_hw_state(const u8 *mac, u16 vlan_id, const net_device *dev, u8 state)
{
	kel::rcu_read_guard rcu;
	kel_mac_entry *e = kel_mac_find(mac);
	if (!kel_mac_matches(e, vlan_id, dev))
		return;
	const u32 epoch = kel_ppe_activity_epoch(vlan_id);
	if (e->hw_state == state && e->hw_epoch == epoch)
		return;
	kel::write_once(e->hw_state, state);
	e->hw_epoch = epoch;
	kel_event_mac_hw(e->mac, e->vlan, e->dev, e->is_port, state);
}

bool kel_mac_hw_refused(u8 state)
{
	return state == KEL_MAC_HW_NO_PORT || state == KEL_MAC_HW_BRIDGED || state == KEL_MAC_HW_FULL;
}

// Queues the events only; the offload worker applies them.
void kel_mac_resync_ppe(u16 vlan_id, bool refused_only)
{
	kel::rcu_read_guard rcu;
	kel_mac_for_each([&](kel_mac_entry *e) {
		if (e->vlan == vlan_id && (!refused_only || kel_mac_hw_refused(kel::read_once(e->hw_state))))
			kel_ppe_mac_event(e->mac, e->dev, vlan_id, true);
	});
}

// ---- Removal by the agent and by interface events --------------------------------

void kel_mac_flush()
{
	kel::mutex_guard w(&kel_mac_wlock);
	kel_mac_probes_cancel(nullptr); // their rules too
	kel::rcu_read_guard rcu;
	kel_mac_for_each(kel_mac_remove_if_current);
}

bool kel_mac_on_bss(const char *name, const char *bss, size_t n)
{
	if (__builtin_strncmp(name, bss, n) != 0)
		return false;
	const char *rest = name + n; // name is at least n long: it matched
	if (!*rest)
		return true;
	if (rest[0] != '-' || rest[1] != 'v' || !kel::is_digit(rest[2]))
		return false;
	unsigned int vlan;
	return kel::kstrtouint(rest + 2, 10, &vlan) == 0 && vlan >= 1 && vlan <= KEL_VLAN_MAX;
}

// ---- The control interface's dump ---------------------------------------------------

// Caller holds the RCU read side: the entry's device is valid meanwhile.
static int kel_mac_fill(plat_genl_msg *msg, const kel_mac_entry *e, unsigned long now)
{
	// A client refreshed since the dump read `now` is 0 s old, not 2^32 ticks.
	const long age = static_cast<long>(now - kel::read_once(e->last_seen));
	const u8 hw = kel_ppe_vlan_offloaded(e->vlan) ? kel::read_once(e->hw_state) : u8(KEL_MAC_HW_NONE);
	return plat_nla_put(msg, KEL_ATTR_MAC_ADDR, kel::ETH_ALEN, e->mac) ||
	       plat_nla_put_string(msg, KEL_ATTR_WLAN_IFNAME, plat_netdev_name(e->dev)) ||
	       plat_nla_put_u32(msg, KEL_ATTR_MAC_AGE, static_cast<u32>(kel_ticks_to_msecs(static_cast<unsigned long>(age > 0 ? age : 0)) / 1000)) ||
	       plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, e->vlan) ||
	       plat_nla_put_u8(msg, KEL_ATTR_MAC_HW_STATE, hw);
}

// Entries are known across rounds only by their position in the walk: what
// is learned or removed between rounds may be skipped or sent twice. An entry
// that does not fit is the first of the next round.
int kel_mac_dump(plat_genl_msg *msg, netlink_callback *cb)
{
	long *resume = plat_genl_dump_args(cb);
	long idx = 0;
	bool full = false;
	const unsigned long now = plat_jiffies();
	kel::rcu_read_guard rcu;
	for (kel::hlist_head &b : kel_ctx.mac_table.buckets) {
		kel_mac_entry *e;
		hlist_for_each_entry_rcu(e, &b, node) {
			if (idx < *resume) {
				idx++;
				continue;
			}
			void *hdr = plat_genlmsg_put_dump(msg, cb, KEL_CMD_DUMP_MACS);
			if (!hdr || kel_mac_fill(msg, e, now)) {
				if (hdr)
					plat_genlmsg_cancel(msg, hdr);
				full = true;
				break;
			}
			plat_genlmsg_end(msg, hdr);
			idx++;
		}
		if (full)
			break;
	}
	*resume = idx;
	return plat_genlmsg_len(msg);
}

int kel_mac_forget(const u8 *mac, const char *bss)
{
	size_t n = 0;
	while (n < PLAT_IFNAMSIZ && bss[n])
		n++;
	if (n == 0 || n >= PLAT_IFNAMSIZ)
		return -EINVAL;

	kel::mutex_guard w(&kel_mac_wlock);
	kel::rcu_read_guard rcu;
	kel_mac_entry *e;
	{
		kel::spin_bh_guard lock(&kel_mac_slock);
		e = kel_mac_find(mac);
		if (!e)
			return -ENOENT;
		// Meanwhile seen on another BSS: the client stays.
		if (!kel_mac_on_bss(plat_netdev_name(e->dev), bss, n))
			return -EEXIST;
		kel_ppe_mac_event(mac, nullptr, e->vlan, false);
		kel_mac_unlink(e);
	}
	kel_event_mac(KEL_EVENT_MAC_DELETED, e->mac, e->vlan, e->dev, e->is_port);
	return 0;
}

void kel_mac_remove_by_dev(const net_device *dev)
{
	kel::mutex_guard w(&kel_mac_wlock);
	kel_mac_probes_cancel(dev); // they hold a reference on it
	kel::rcu_read_guard rcu;
	kel_mac_for_each([&](kel_mac_entry *e) {
		if (e->dev == dev)
			kel_mac_remove_if_current(e);
	});
}

// ---- Aging and activity probes -------------------------------------------------------
//
// An entry whose VLAN is in software ages by the time the CPU last saw the
// client. While a hardware instance of the VLAN is being built or torn down
// the entry does not age at all. Once the VLAN is offloaded the CPU no longer
// sees the client, so an entry past its timeout is probed instead: two
// counting rules in the engine watch both directions of its traffic for one
// more full timeout, and only a client silent through all of it is removed.
// Errors never remove an entry.

extern "C" {
bool acl_aging = true;
unsigned long acl_active;
unsigned long acl_positive;
unsigned long acl_idle;
unsigned long acl_errors;
}

constexpr unsigned int KEL_PROBE_SLOTS = 8;
constexpr unsigned int KEL_PROBE_HOLD_S = 120; // no new probe after one that could not start

// One activity probe. Free (not used), pending (used, not observing, dev
// set: queued by this pass), observing, or removal retry (used, dev null:
// a rule could not be removed and is retried at every pass). A used slot
// holds a module reference; dev, while set, a device reference.
struct kel_mac_probe {
	bool used;
	bool observing;
	u8 mac[6];
	u16 vlan;
	u64 incarnation;             // of the entry measured
	u64 selection_sequence;      // the entry's when queued
	net_device *dev;
	kel_ppe_activity hw;         // frames from the client
	kel_ppe_activity down;       // frames to the client
	unsigned long quiet_since;   // start of the observation
	unsigned long cpu_seen;      // the entry's last_seen when queued
	unsigned long timeout;       // the aging timeout when queued
};

static kel_mac_probe kel_probes[KEL_PROBE_SLOTS]; // kel_mac_wlock
static u64 kel_probe_sequence;                    // kel_mac_slock

// The counters are sysfs words, read without a lock; changed under
// kel_mac_wlock only.
static void kel_mac_count(unsigned long *counter, long delta)
{
	kel::write_once(*counter, *counter + static_cast<unsigned long>(delta));
}

// The entry the probe measures: the same object (incarnation), VLAN and
// interface. Caller holds the RCU read side and kel_mac_slock.
static kel_mac_entry *kel_mac_probe_entry(const kel_mac_probe *p)
{
	kel_mac_entry *e = kel_mac_find(p->mac);
	return e && e->incarnation == p->incarnation && e->vlan == p->vlan && e->dev == p->dev ? e : nullptr;
}

// Measured earlier, or among equals older: the better candidate.
static bool kel_probe_precedes(u64 seq_a, u64 inc_a, u64 seq_b, u64 inc_b)
{
	return seq_a < seq_b || (seq_a == seq_b && inc_a < inc_b);
}

// Ends the probe and removes its rules; a rule that cannot be removed keeps
// the slot for a retry. May sleep; caller holds kel_mac_wlock.
static void kel_mac_probe_end(kel_mac_probe *p)
{
	p->observing = false;
	if (p->dev) {
		plat_dev_put(p->dev);
		p->dev = nullptr;
	}
	const bool up_done = kel_ppe_activity_end(&p->hw);
	const bool down_done = kel_ppe_activity_end(&p->down);
	if (up_done && down_done) {
		p->used = false;
		kel_mac_count(&acl_active, -1);
		plat_module_put();
		return;
	}
	kel_mac_count(&acl_errors, 1);
	kel_warn_ratelimited("ACL activity rule removal failed for MAC %pM vlan %u; retaining it, retrying\n", p->mac,
			     p->vlan);
}

// Queues an expired entry of an offloaded VLAN for a probe. Caller holds
// kel_mac_wlock, the RCU read side and kel_mac_slock.
static void kel_mac_probe_queue(kel_mac_entry *e, unsigned long timeout, unsigned long now)
{
	if (!kel::read_once(acl_aging))
		return;
	if (e->probe_after && kel::time_after(e->probe_after, now))
		return;
	kel_mac_probe *free_slot = nullptr, *worst = nullptr;
	for (kel_mac_probe &p : kel_probes) {
		if (!p.used) {
			if (!free_slot)
				free_slot = &p;
			continue;
		}
		if (p.incarnation == e->incarnation)
			return; // already probed
		if (!p.observing && p.dev &&
		    (!worst || kel_probe_precedes(worst->selection_sequence, worst->incarnation, p.selection_sequence,
						  p.incarnation)))
			worst = &p;
	}
	kel_mac_probe *slot = free_slot;
	if (!slot) {
		// Only a probe that has not started yet gives way, and only to an
		// entry measured less recently.
		if (!worst || !kel_probe_precedes(e->selection_sequence, e->incarnation, worst->selection_sequence,
						  worst->incarnation))
			return;
		plat_dev_put(worst->dev); // its module reference and count pass on
		slot = worst;
	} else {
		if (!plat_module_get())
			return; // the module is going away
		kel_mac_count(&acl_active, 1);
	}
	*slot = kel_mac_probe{};
	slot->used = true;
	slot->selection_sequence = e->selection_sequence;
	slot->hw.id = -1;
	slot->down.id = -1;
	plat_dev_hold(e->dev);
	slot->dev = e->dev;
	__builtin_memcpy(slot->mac, e->mac, sizeof(slot->mac));
	slot->vlan = e->vlan;
	slot->incarnation = e->incarnation;
	slot->cpu_seen = kel::read_once(e->last_seen);
	slot->timeout = timeout;
}

// Starts the probes queued by this pass. Caller holds kel_mac_wlock and
// tunnel_lock.
static void kel_mac_probes_begin()
{
	for (kel_mac_probe &p : kel_probes) {
		if (!p.used || p.observing || !p.dev)
			continue;
		{
			kel::rcu_read_guard rcu;
			kel::spin_bh_guard lock(&kel_mac_slock);
			if (kel_mac_entry *e = kel_mac_probe_entry(&p))
				e->selection_sequence = ++kel_probe_sequence;
		}
		int ret = kel_ppe_activity_begin(&p.hw, p.dev, p.mac, p.vlan, false);
		if (!ret)
			ret = kel_ppe_activity_begin(&p.down, p.dev, p.mac, p.vlan, true);
		if (ret) {
			{
				kel::rcu_read_guard rcu;
				kel::spin_bh_guard lock(&kel_mac_slock);
				if (kel_mac_entry *e = kel_mac_probe_entry(&p)) {
					const unsigned long after = plat_jiffies() + KEL_PROBE_HOLD_S * plat_hz();
					e->probe_after = after ? after : 1; // 0 means no hold
				}
			}
			kel_mac_count(&acl_errors, 1);
			kel_warn_ratelimited("ACL activity unavailable (%d); retaining MAC %pM\n", ret, p.mac);
			kel_mac_probe_end(&p);
			continue;
		}
		p.observing = true;
		p.quiet_since = plat_jiffies();
	}
}

// Looks at every probe: ends what has an answer, keeps what is still
// watching. Caller holds kel_mac_wlock and tunnel_lock.
static void kel_mac_probes_poll(unsigned long timeout)
{
	const unsigned long now = plat_jiffies();
	for (kel_mac_probe &p : kel_probes) {
		if (!p.used)
			continue;
		// Also retries a failed removal and retires probes left pending.
		if (!p.observing || !kel::read_once(acl_aging) || p.timeout != timeout) {
			kel_mac_probe_end(&p);
			continue;
		}
		bool gone;
		{
			kel::rcu_read_guard rcu;
			kel::spin_bh_guard lock(&kel_mac_slock);
			gone = !kel_mac_probe_entry(&p); // removed, or moved (a new incarnation)
		}
		if (gone) {
			kel_mac_probe_end(&p);
			continue;
		}
		const int up = kel_ppe_activity_read(&p.hw);
		const int down = kel_ppe_activity_read(&p.down);
		if (up == -EIO || down == -EIO)
			kel_warn_ratelimited("ACL activity counter read failed for MAC %pM vlan %u; retaining it\n",
					     p.mac, p.vlan);
		if (up < 0 || down < 0) {
			// No answer: the client stays for a full new timeout.
			kel_mac_count(&acl_errors, 1);
			{
				kel::rcu_read_guard rcu;
				kel::spin_bh_guard lock(&kel_mac_slock);
				if (kel_mac_entry *e = kel_mac_probe_entry(&p))
					kel::write_once(e->last_seen, now);
			}
			kel_mac_probe_end(&p);
			continue;
		}
		bool keep = false;
		{
			kel::rcu_read_guard rcu;
			kel_mac_entry *aged = nullptr;
			{
				kel::spin_bh_guard lock(&kel_mac_slock);
				kel_mac_entry *e = kel_mac_probe_entry(&p);
				if (!e) {
				} else if (up == 1 || down == 1) {
					kel_mac_count(&acl_positive, 1);
					kel::write_once(e->last_seen, now);
				} else if (kel::read_once(e->last_seen) != p.cpu_seen) {
					kel_mac_count(&acl_positive, 1); // the CPU saw it meanwhile
				} else if (kel::time_before(now, p.quiet_since + timeout) ||
					   !kel::time_after(now, kel::read_once(e->last_seen) + timeout)) {
					keep = true; // not watched for a full timeout yet
				} else {
					kel_mac_count(&acl_idle, 1);
					kel_ppe_mac_event(e->mac, nullptr, e->vlan, false);
					kel_mac_unlink(e);
					aged = e;
				}
			}
			if (aged)
				kel_event_mac(KEL_EVENT_MAC_AGED, aged->mac, aged->vlan, aged->dev, aged->is_port);
		}
		if (!keep)
			kel_mac_probe_end(&p);
	}
}

static void kel_mac_probes_cancel(const net_device *dev)
{
	plat_assert_mutex_held(&kel_mac_wlock);
	for (kel_mac_probe &p : kel_probes)
		if (p.used && (!dev || p.dev == dev))
			kel_mac_probe_end(&p);
}

// True when `e` aged out of the table. Caller holds kel_mac_wlock,
// tunnel_lock and the RCU read side.
static bool kel_mac_age_one(kel_mac_entry *e, unsigned long timeout, unsigned long now)
{
	kel::spin_bh_guard lock(&kel_mac_slock);
	if (kel_mac_find(e->mac) != e)
		return false;
	const bool hw = kel_ppe_vlan_offloaded(e->vlan);
	const bool held = !hw && kel_ppe_vlan_hw_held(e->vlan);
	const u32 epoch = kel_ppe_activity_epoch(e->vlan);
	// A new relation to the hardware (a new instance, or none any more)
	// restarts the clock: what the CPU saw says nothing of the time before.
	if (epoch != e->epoch || (e->in_hw && !hw && !held))
		kel::write_once(e->last_seen, now);
	e->in_hw = hw || held;
	e->epoch = epoch;
	if (!kel::time_after(now, kel::read_once(e->last_seen) + timeout))
		return false;
	if (hw) {
		kel_mac_probe_queue(e, timeout, now);
		return false;
	}
	if (held)
		return false;
	kel_ppe_mac_event(e->mac, nullptr, e->vlan, false);
	kel_mac_unlink(e);
	return true;
}

// Caller holds kel_mac_wlock and tunnel_lock.
static void kel_mac_age(unsigned long timeout)
{
	const unsigned long now = plat_jiffies();
	kel::rcu_read_guard rcu;
	kel_mac_for_each([&](kel_mac_entry *e) {
		if (kel_mac_age_one(e, timeout, now))
			kel_event_mac(KEL_EVENT_MAC_AGED, e->mac, e->vlan, e->dev, e->is_port);
	});
}

static void kel_mac_gc_work(plat_delayed_work *w)
{
	const unsigned long timeout = kel::read_once(kel_ctx.mac_timeout);
	plat_rtnl_lock();
	{
		kel::mutex_guard writers(&kel_mac_wlock);
		// The activity operations rely on the tunnel list staying put.
		kel::mutex_guard tunnels(&kel_ctx.tunnel_lock);
		kel_mac_probes_poll(timeout);
		kel_mac_age(timeout);
		kel_mac_probes_begin();
	}
	plat_rtnl_unlock();
	// Only kel_mac_gc_stop ends the cycle.
	plat_queue_delayed_work(w, KEL_MAC_GC_PERIOD_S * plat_hz());
}

void kel_mac_gc_start()
{
	// No probe outlives a load: each holds a module reference.
	for (kel_mac_probe &p : kel_probes)
		p = kel_mac_probe{};
	kel_probe_sequence = 0;
	acl_active = acl_positive = acl_idle = acl_errors = 0;
	plat_spin_lock_init(&kel_mac_gc_lock);
	plat_init_delayed_work(&kel_ctx.gc_work, kel_mac_gc_work);
	kel::spin_bh_guard g(&kel_mac_gc_lock);
	__atomic_store_n(&kel_mac_gc_ready, true, __ATOMIC_RELEASE);
	plat_queue_delayed_work(&kel_ctx.gc_work, KEL_MAC_GC_PERIOD_S * plat_hz());
}

void kel_mac_gc_stop()
{
	{
		kel::spin_bh_guard g(&kel_mac_gc_lock);
		__atomic_store_n(&kel_mac_gc_ready, false, __ATOMIC_RELAXED);
	}
	plat_cancel_delayed_work_sync(&kel_ctx.gc_work);
}

// A pass now. The parameter setter runs from insmod's arguments before
// aging has started, lock and work item included, and may run after it
// stopped: only a started aging is kicked.
static void kel_mac_gc_kick()
{
	if (!__atomic_load_n(&kel_mac_gc_ready, __ATOMIC_ACQUIRE))
		return;
	kel::spin_bh_guard g(&kel_mac_gc_lock);
	if (kel_mac_gc_ready)
		plat_mod_delayed_work(&kel_ctx.gc_work, 0);
}

// "acl_aging": switching probing off runs a pass at once, which ends every
// probe; switching it on needs nothing, the next pass queues probes again.
extern "C" int kel_mac_acl_aging_set(const char *val, const struct kernel_param *)
{
	bool v;
	int err = kel::kstrtobool(val ? val : "1", &v); // bare name means yes
	if (err)
		return err;
	kel::write_once(acl_aging, v);
	if (!v)
		kel_mac_gc_kick();
	return 0;
}
