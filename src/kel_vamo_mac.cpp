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
static bool kel_mac_gc_ready;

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
// Caller holds the RCU read side (keeping `e` readable) but not kel_mac_slock.
static void kel_mac_remove_if_current(kel_mac_entry *e)
{
	kel::spin_bh_guard lock(&kel_mac_slock);
	if (kel_mac_find(e->mac) != e)
		return;
	kel_ppe_mac_event(e->mac, nullptr, e->vlan, false);
	kel_mac_unlink(e);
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
};

// The client of `old` showed up elsewhere: `e` takes its place. Readers see
// one entry or the other, never neither. Caller holds kel_mac_slock.
static kel_mac_move kel_mac_replace(kel_mac_entry *old, kel_mac_entry *e, unsigned long now)
{
	kel_mac_move m{old->dev, 1};
	if (kel::time_before(now, old->flap_time + kel_mac_second()))
		m.flaps = old->flaps < 0xffff ? u16(old->flaps + 1) : old->flaps;
	e->flaps = m.flaps;
	e->flap_time = now;

	const u16 old_vlan = old->vlan;
	kel::hlist_replace_rcu(&old->node, &e->node);
	plat_call_rcu(&old->rcu, kel_mac_rcu_free);

	// Within one VLAN the add re-points the hardware entry; across VLANs
	// the old VLAN loses it first.
	if (e->vlan != old_vlan)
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

	// Fast path: a known client on its own interface, seen within the last
	// second, costs one lookup and writes nothing.
	kel_mac_entry *e = kel_mac_find(mac);
	if (e && e->dev == wlan_dev && e->vlan == vlan_id) {
		if (static_cast<long>(now - kel::read_once(e->last_seen)) <= static_cast<long>(kel_mac_second()))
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
void kel_mac_set_hw_state(const u8 *mac, u16 vlan_id, const net_device *dev, u8 state)
{
	kel::rcu_read_guard rcu;
	kel_mac_entry *e = kel_mac_find(mac);
	if (kel_mac_matches(e, vlan_id, dev))
		kel::write_once(e->hw_state, state);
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
	const unsigned long seen = kel::read_once(e->last_seen);
	const u8 hw = kel_ppe_vlan_offloaded(e->vlan) ? kel::read_once(e->hw_state) : u8(KEL_MAC_HW_NONE);
	return plat_nla_put(msg, KEL_ATTR_MAC_ADDR, kel::ETH_ALEN, e->mac) ||
	       plat_nla_put_string(msg, KEL_ATTR_WLAN_IFNAME, plat_netdev_name(e->dev)) ||
	       plat_nla_put_u32(msg, KEL_ATTR_MAC_AGE, static_cast<u32>(kel_ticks_to_msecs(now - seen) / 1000)) ||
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
	kel::spin_bh_guard lock(&kel_mac_slock);
	kel_mac_entry *e = kel_mac_find(mac);
	if (!e)
		return -ENOENT;
	// Meanwhile seen on another BSS: the client stays.
	if (!kel_mac_on_bss(plat_netdev_name(e->dev), bss, n))
		return -EEXIST;
	kel_ppe_mac_event(mac, nullptr, e->vlan, false);
	kel_mac_unlink(e);
	return 0;
}

void kel_mac_remove_by_dev(const net_device *dev)
{
	kel::mutex_guard w(&kel_mac_wlock);
	kel::rcu_read_guard rcu;
	kel_mac_for_each([&](kel_mac_entry *e) {
		if (e->dev == dev)
			kel_mac_remove_if_current(e);
	});
}

// ---- Aging -------------------------------------------------------------------------

static void kel_mac_gc_work(plat_delayed_work *w)
{
	// One aging pass per period; only kel_mac_gc_stop ends the cycle.
	plat_queue_delayed_work(w, KEL_MAC_GC_PERIOD_S * plat_hz());
}

void kel_mac_gc_start()
{
	plat_spin_lock_init(&kel_mac_gc_lock);
	plat_init_delayed_work(&kel_ctx.gc_work, kel_mac_gc_work);
	kel::spin_bh_guard g(&kel_mac_gc_lock);
	kel_mac_gc_ready = true;
	plat_queue_delayed_work(&kel_ctx.gc_work, KEL_MAC_GC_PERIOD_S * plat_hz());
}

void kel_mac_gc_stop()
{
	{
		kel::spin_bh_guard g(&kel_mac_gc_lock);
		kel_mac_gc_ready = false;
	}
	plat_cancel_delayed_work_sync(&kel_ctx.gc_work);
}
