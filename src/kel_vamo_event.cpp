// SPDX-License-Identifier: GPL-2.0
//
// Live events: what changed, announced on the control family's "events"
// multicast group.
//
// The places that notice a change (learning in softirq among them) only copy
// a small fixed record into a ring under a leaf spin lock, and only while
// someone listens; the messages are built and sent by a work item in process
// context. Nothing on the packet path allocates, sleeps or waits for a
// listener, and a listener that does not read loses messages (ENOBUFS at its
// next read, as netlink tells it) without holding anything up here.
//
// Client events (a client's hardware state among them) are limited to
// KEL_EVENT_MAC_BURST a second, so that a storm of clients or a loop cannot
// flood the listeners; a client flapping between interfaces is announced at
// most once a second. What the limit or a full
// ring drops is counted and announced by a LOST event in its place: before
// the next event that is let through, or a second later when none is.

#include "kel_vamo.h"
#include "lib/guard.h"
#include "lib/string.h"

namespace {

constexpr unsigned int KEL_EVENT_RING = 256;      // records waiting for the work item
constexpr unsigned int KEL_EVENT_MAC_BURST = 200; // client events a second
constexpr unsigned int KEL_EVENT_BATCH = 16;      // records taken out per lock round

struct kel_event {
	u8 type; // kel_event_type
	u8 encap;
	u8 mac[6];
	u16 vlan;
	u16 old_vlan;
	u16 flaps;
	bool port;
	u32 remote_ip; // host order, as on the wire
	u32 local_ip;
	u32 key;
	u16 dst_port;
	u8 state;  // KEL_EVENT_TUNNEL_HW, KEL_EVENT_MAC_HW
	u8 reason; // KEL_EVENT_TUNNEL_HW
	s32 vp;
	u64 lost; // KEL_EVENT_LOST
	char dev[PLAT_IFNAMSIZ];
	char old_dev[PLAT_IFNAMSIZ];
};

// kel_event_lock (bh: learning posts from softirq) guards everything below
// but the work item.
plat_spinlock kel_event_lock;
bool kel_event_ready;              // the family is registered: posts are queued
kel_event kel_event_ring[KEL_EVENT_RING];
unsigned int kel_event_head;       // next record to send
unsigned int kel_event_len;        // records queued
unsigned long kel_event_window;    // tick the client events' second began
unsigned int kel_event_window_used;
u64 kel_event_unreported;          // dropped since the last LOST event
u64 kel_event_lost_total;          // dropped since load
plat_delayed_work kel_event_work;

void kel_event_copy_name(char (&to)[PLAT_IFNAMSIZ], const net_device *dev)
{
	const char *from = dev ? plat_netdev_name(dev) : "";
	unsigned int i = 0;
	for (; i + 1 < PLAT_IFNAMSIZ && from[i]; i++)
		to[i] = from[i];
	to[i] = '\0';
}

bool kel_event_is_client(u8 type)
{
	return (type >= KEL_EVENT_MAC_LEARNED && type <= KEL_EVENT_MAC_DELETED) || type == KEL_EVENT_MAC_HW;
}

// Caller holds kel_event_lock.
bool kel_event_admit(u8 type)
{
	// Room for the LOST record that must go first, too.
	if (kel_event_len + (kel_event_unreported ? 2 : 1) > KEL_EVENT_RING)
		return false;
	if (!kel_event_is_client(type))
		return true;
	const unsigned long now = plat_jiffies();
	if (kel::time_after_eq(now, kel_event_window + plat_hz())) {
		kel_event_window = now;
		kel_event_window_used = 0;
	}
	if (kel_event_window_used >= KEL_EVENT_MAC_BURST)
		return false;
	kel_event_window_used++;
	return true;
}

// Any context; never sleeps. Names are copied here, where the caller still
// holds whatever keeps its devices alive.
void kel_event_post(kel_event *ev, const net_device *dev, const net_device *old_dev)
{
	if (!kel_genl_has_listeners())
		return; // nobody would read it: not even counted
	kel_event_copy_name(ev->dev, dev);
	kel_event_copy_name(ev->old_dev, old_dev);
	kel::spin_bh_guard lock(&kel_event_lock);
	if (!kel_event_ready)
		return;
	if (!kel_event_admit(ev->type)) {
		kel_event_unreported++;
		kel_event_lost_total++;
		// Announced within a second if nothing else is let through:
		// one run a second at most, however long the storm.
		if (!kel_event_len)
			plat_queue_delayed_work(&kel_event_work, plat_hz());
		return;
	}
	const bool idle = !kel_event_len;
	if (kel_event_unreported) {
		kel_event *lost = &kel_event_ring[(kel_event_head + kel_event_len++) % KEL_EVENT_RING];
		*lost = kel_event{};
		lost->type = KEL_EVENT_LOST;
		lost->lost = kel_event_unreported;
		kel_event_unreported = 0;
	}
	kel_event_ring[(kel_event_head + kel_event_len++) % KEL_EVENT_RING] = *ev;
	if (idle)
		plat_mod_delayed_work(&kel_event_work, 0); // also brings a waiting LOST run forward
}

int kel_event_put_name(plat_genl_msg *msg, const kel_event &ev)
{
	if (!ev.dev[0])
		return 0;
	return plat_nla_put_string(msg, ev.port ? KEL_ATTR_PORT_IFNAME : KEL_ATTR_WLAN_IFNAME, ev.dev);
}

// The attributes of one event, after its type.
int kel_event_fill(plat_genl_msg *msg, const kel_event &ev)
{
	switch (ev.type) {
	case KEL_EVENT_MAC_LEARNED:
	case KEL_EVENT_MAC_AGED:
	case KEL_EVENT_MAC_DELETED:
		return plat_nla_put(msg, KEL_ATTR_MAC_ADDR, kel::ETH_ALEN, ev.mac) ||
		       plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, ev.vlan) || kel_event_put_name(msg, ev);
	case KEL_EVENT_MAC_MOVED:
	case KEL_EVENT_MAC_FLAP:
		return plat_nla_put(msg, KEL_ATTR_MAC_ADDR, kel::ETH_ALEN, ev.mac) ||
		       plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, ev.vlan) || kel_event_put_name(msg, ev) ||
		       plat_nla_put_string(msg, KEL_ATTR_OLD_IFNAME, ev.old_dev) ||
		       plat_nla_put_u16(msg, KEL_ATTR_OLD_VLAN_ID, ev.old_vlan) ||
		       (ev.type == KEL_EVENT_MAC_FLAP && plat_nla_put_u64(msg, KEL_ATTR_MAC_FLAPS, ev.flaps));
	case KEL_EVENT_TUNNEL_ADDED:
	case KEL_EVENT_TUNNEL_REPLACED:
		return plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, ev.vlan) ||
		       plat_nla_put_u8(msg, KEL_ATTR_ENCAP_TYPE, ev.encap) ||
		       (ev.remote_ip && plat_nla_put_u32(msg, KEL_ATTR_REMOTE_IP, ev.remote_ip)) ||
		       (ev.local_ip && plat_nla_put_u32(msg, KEL_ATTR_LOCAL_IP, ev.local_ip)) ||
		       (ev.key && plat_nla_put_u32(msg, KEL_ATTR_TUNNEL_KEY, ev.key)) ||
		       (ev.dst_port && plat_nla_put_u16(msg, KEL_ATTR_DST_PORT, ev.dst_port));
	case KEL_EVENT_TUNNEL_DELETED:
		return plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, ev.vlan);
	case KEL_EVENT_IFACE_HOOKED:
	case KEL_EVENT_IFACE_UNHOOKED:
		return kel_event_put_name(msg, ev) || plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, ev.vlan);
	case KEL_EVENT_UPLINK:
		return plat_nla_put_string(msg, KEL_ATTR_ETH_IFNAME, ev.dev[0] ? ev.dev : "(none)");
	case KEL_EVENT_TUNNEL_HW:
		return plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, ev.vlan) ||
		       plat_nla_put_u8(msg, KEL_ATTR_PPE_STATE, ev.state) ||
		       plat_nla_put_u8(msg, KEL_ATTR_PPE_REASON, ev.reason) ||
		       (ev.state == KEL_PPE_ACTIVE && ev.vp >= 0 && plat_nla_put_s32(msg, KEL_ATTR_PPE_VP, ev.vp));
	case KEL_EVENT_MAC_HW:
		return plat_nla_put(msg, KEL_ATTR_MAC_ADDR, kel::ETH_ALEN, ev.mac) ||
		       plat_nla_put_u16(msg, KEL_ATTR_VLAN_ID, ev.vlan) || kel_event_put_name(msg, ev) ||
		       plat_nla_put_u8(msg, KEL_ATTR_MAC_HW_STATE, ev.state);
	default:
		return 0;
	}
}

// An event whose message cannot be allocated is lost like one the limit
// drops, and announced with them. One a listener's full queue cannot take
// is that listener's loss: its socket tells it (ENOBUFS).
void kel_event_send(const kel_event &ev)
{
	plat_genl_msg *msg = plat_genlmsg_new(PLAT_GFP_KERNEL);
	if (!msg) {
		const u64 gone = ev.type == KEL_EVENT_LOST ? ev.lost : 1;
		kel::spin_bh_guard lock(&kel_event_lock);
		kel_event_unreported += gone;
		if (ev.type != KEL_EVENT_LOST)
			kel_event_lost_total++;
		return;
	}
	void *hdr = plat_genlmsg_put_event(kel_genl_desc(), msg, KEL_CMD_EVENT);
	if (!hdr || plat_nla_put_u8(msg, KEL_ATTR_EVENT, ev.type) ||
	    (ev.type == KEL_EVENT_LOST ? plat_nla_put_u64(msg, KEL_ATTR_EVENTS_LOST, ev.lost) : kel_event_fill(msg, ev))) {
		plat_genlmsg_free(msg); // a fixed set of short attributes: cannot happen
		return;
	}
	plat_genlmsg_end(msg, hdr);
	// -ESRCH: nobody took it (no listener left, or every queue full).
	plat_genlmsg_multicast(kel_genl_desc(), msg, 0, PLAT_GFP_KERNEL);
}

// Sends until the ring is empty; then the losses since the last event, if
// any, follow it.
void kel_event_work_fn(plat_delayed_work *)
{
	for (;;) {
		kel_event batch[KEL_EVENT_BATCH];
		unsigned int n = 0;
		{
			kel::spin_bh_guard lock(&kel_event_lock);
			while (n < KEL_EVENT_BATCH && kel_event_len) {
				batch[n++] = kel_event_ring[kel_event_head];
				kel_event_head = (kel_event_head + 1) % KEL_EVENT_RING;
				kel_event_len--;
			}
			if (!n && kel_event_unreported) {
				batch[n] = kel_event{};
				batch[n].type = KEL_EVENT_LOST;
				batch[n++].lost = kel_event_unreported;
				kel_event_unreported = 0;
			}
		}
		if (!n)
			return;
		for (unsigned int i = 0; i < n; i++)
			kel_event_send(batch[i]);
		if (batch[n - 1].type == KEL_EVENT_LOST && n == 1)
			return; // a failed send of it waits for the next run
	}
}

} // namespace

void kel_event_init()
{
	plat_spin_lock_init(&kel_event_lock);
	plat_init_delayed_work(&kel_event_work, kel_event_work_fn);
	kel_event_head = kel_event_len = 0;
	kel_event_window = plat_jiffies() - plat_hz(); // the first event opens a second
	kel_event_window_used = 0;
	kel_event_unreported = kel_event_lost_total = 0;
}

void kel_event_start()
{
	kel::spin_bh_guard lock(&kel_event_lock);
	kel_event_ready = true;
}

// Before the family goes: no message is sent for it afterwards, and what
// was still queued is dropped.
void kel_event_stop()
{
	{
		kel::spin_bh_guard lock(&kel_event_lock);
		kel_event_ready = false;
	}
	plat_cancel_delayed_work_sync(&kel_event_work);
	kel::spin_bh_guard lock(&kel_event_lock);
	kel_event_head = kel_event_len = 0;
	kel_event_unreported = 0;
}

u64 kel_event_lost_count()
{
	kel::spin_bh_guard lock(&kel_event_lock);
	return kel_event_lost_total;
}

void kel_event_mac(u8 type, const u8 *mac, u16 vlan, const net_device *dev, bool port)
{
	kel_event ev{};
	ev.type = type;
	__builtin_memcpy(ev.mac, mac, kel::ETH_ALEN);
	ev.vlan = vlan;
	ev.port = port;
	kel_event_post(&ev, dev, nullptr);
}

void kel_event_mac_move(u8 type, const u8 *mac, u16 vlan, const net_device *dev, bool port, u16 old_vlan,
			const net_device *old_dev, u16 flaps)
{
	kel_event ev{};
	ev.type = type;
	__builtin_memcpy(ev.mac, mac, kel::ETH_ALEN);
	ev.vlan = vlan;
	ev.port = port;
	ev.old_vlan = old_vlan;
	ev.flaps = flaps;
	kel_event_post(&ev, dev, old_dev);
}

void kel_event_tunnel(u8 type, u16 vlan, u8 encap, be32 remote_ip, be32 local_ip, u32 key, be16 dst_port)
{
	kel_event ev{};
	ev.type = type;
	ev.vlan = vlan;
	ev.encap = encap;
	ev.remote_ip = kel::be32_to_cpu(remote_ip);
	ev.local_ip = kel::be32_to_cpu(local_ip);
	ev.key = key;
	ev.dst_port = kel::be16_to_cpu(dst_port);
	kel_event_post(&ev, nullptr, nullptr);
}

void kel_event_iface(u8 type, const net_device *dev, u16 vlan, bool port)
{
	kel_event ev{};
	ev.type = type;
	ev.vlan = vlan;
	ev.port = port;
	kel_event_post(&ev, dev, nullptr);
}

void kel_event_uplink(const net_device *dev)
{
	kel_event ev{};
	ev.type = KEL_EVENT_UPLINK;
	kel_event_post(&ev, dev, nullptr);
}

void kel_event_tunnel_hw(u16 vlan, u8 state, u8 reason, s32 vp)
{
	kel_event ev{};
	ev.type = KEL_EVENT_TUNNEL_HW;
	ev.vlan = vlan;
	ev.state = state;
	ev.reason = reason;
	ev.vp = vp;
	kel_event_post(&ev, nullptr, nullptr);
}

void kel_event_mac_hw(const u8 *mac, u16 vlan, const net_device *dev, bool port, u8 state)
{
	kel_event ev{};
	ev.type = KEL_EVENT_MAC_HW;
	__builtin_memcpy(ev.mac, mac, kel::ETH_ALEN);
	ev.vlan = vlan;
	ev.port = port;
	ev.state = state;
	kel_event_post(&ev, dev, nullptr);
}
