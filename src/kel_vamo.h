// SPDX-License-Identifier: GPL-2.0
//
// kel_vamo: the global context, the records the subsystems share, and the
// operations each subsystem offers the others.
//
// Lock order: kel_genl_lock (the control requests that change something)
// -> RTNL -> kel_mac_wlock -> kel_ctx.tunnel_lock -> kel_mac_slock;
// RTNL -> tunnel_lock -> a tunnel's up_lock. hook_lock, a tunnel's rt_lock
// and the offload's fdb and kick locks are leaf locks.
#pragma once

#include "kel_vamo_uapi.h"
#include "lib/byteorder.h"
#include "lib/compiler.h"
#include "lib/guard.h"
#include "lib/atomic.h"
#include "lib/list.h"
#include "lib/ratelimit.h"
#include "lib/types.h"
#include "platform.h"

// ---- Limits and fixed values ------------------------------------------------
constexpr u16 KEL_VLAN_MAX = 4094;
constexpr u8 KEL_LS_NOT_GIVEN = 255; // kel_tunnel_add: keep or inherit local_switch
constexpr unsigned int KEL_MAC_TIMEOUT_S = 300;
constexpr unsigned int KEL_LS_MAX_AGE_MAX_S = 3600;
constexpr unsigned int KEL_MAC_GC_PERIOD_S = 60;
constexpr unsigned int KEL_MAX_APPLY_DEVS = 32;  // interfaces one tunnel application handles
constexpr unsigned int KEL_MAC_TABLE_MAX = 4096; // learned clients at most

// ---- Module-wide counters, one block per possible CPU -----------------------
// Incremented without atomics on the current CPU, summed over all possible
// CPUs without locks.
struct kel_pcpu_stats {
	u64 vlan_pkts;
	u64 vlan_bytes;
	u64 tunnel_tx_pkts;
	u64 tunnel_tx_bytes;
	u64 ppe_cpu_submit_pkts;
	u64 ppe_cpu_submit_bytes;
	u64 tunnel_hw_pkts;
	u64 tunnel_sw_pkts;
	u64 local_sw_pkts;
	u64 local_sw_bytes;
	u64 local_sw_flood;
	u64 mac_flaps;
	u64 drops[__KEL_DROP_MAX];   // frames the module dropped, by reason
};

// ---- The MAC table ----------------------------------------------------------------
// A fixed array of RCU hash chains sized for the cap on learned clients: no
// resizing, so lookups are one hash and one chain of about one entry, and a
// walk sees every entry that stays in the table from its start to its end.
// Chains change under kel_mac_slock only.
constexpr unsigned int KEL_MAC_HASH_BITS = 12;
static_assert((1u << KEL_MAC_HASH_BITS) >= KEL_MAC_TABLE_MAX);

struct kel_mac_table {
	u32 seed;                    // random per load: clients cannot aim at one chain
	kel::hlist_head buckets[1u << KEL_MAC_HASH_BITS];
	kel::atomic_t nelems;        // entries linked; read without the lock
};

// ---- The global context ---------------------------------------------------------
struct kel_ctx {
	kel_mac_table mac_table;     // learned clients
	plat_delayed_work gc_work;   // MAC aging
	unsigned long mac_timeout;   // ticks
	kel_pcpu_stats *stats;       // per-CPU

	kel::list_head hooks;        // kel_iface_hook, guarded by hook_lock
	plat_spinlock hook_lock;     // _bh from process context, plain from softirq

	kel::list_head tunnels;      // kel_tunnel, RCU list
	plat_mutex tunnel_lock;      // writers of `tunnels` and every offload member

	plat_nf_hook eth_hook_ops;   // the uplink ingress hook
	bool eth_hooked;             // the uplink ingress hook is registered
	net_device *eth_dev;         // uplink, one device reference held, or null; RCU
	u32 eth_mtu;                 // uplink link MTU; 0 while there is no uplink
	u8 diag_mac[6];              // anchor of diagnostic interface MACs
};

// The record and its one instance share the name; say `struct kel_ctx` for the type.
extern struct kel_ctx kel_ctx;

// The module parameters are declared, with C linkage, in platform.h, which
// the host reads too:
// kel_debug: non-zero enables the debug-only information messages.
// tunnel_mtu: cap on the inner frame carried through a tunnel; 0 = no cap.
// local_switch_default: local switching of tunnels that leave it unset.
// local_switch_max_age: seconds within which a destination must have been seen
// for a frame to be switched locally.

// The uplink. Readers: inside an RCU read section, and only until it ends
// (the name included). Writers pass the new device's reference in; the old
// one is dropped once no reader can still be using it. Process context, may
// sleep; writers hold RTNL (SET_ETH, the unregister event), or run alone at
// unload.
inline net_device *kel_eth_dev_rcu() { return ::kel::rcu_dereference(kel_ctx.eth_dev); }
void kel_eth_dev_set(net_device *dev);
// The uplink was `dev` and no longer is (it is unregistering); false, and
// nothing changed, when `dev` is not the uplink.
bool kel_eth_dev_clear(net_device *dev);

// The status file, or null when it could not be created.
extern "C" struct proc_dir_entry *kel_proc_entry;

// ---- Tunnel table --------------------------------------------------------------
// Per-CPU counters of one VLAN's tunnel; they move to a replacing tunnel.
// pkts, bytes and flood count local switching; tx is toward the gateway
// (what encapsulation handed on), rx what came back from it for delivery.
struct kel_tunnel_stats {
	u64 pkts;
	u64 bytes;
	u64 flood;
	u64 tx_pkts;
	u64 tx_bytes;
	u64 rx_pkts;
	u64 rx_bytes;
	u64 drops;
};

// Sums of one tunnel's or interface's per-CPU counters.
struct kel_link_stats {
	u64 tx_pkts;
	u64 tx_bytes;
	u64 rx_pkts;
	u64 rx_bytes;
	u64 drops;
};

// Offload states of a tunnel (ppe_state).
enum kel_ppe_state : u8 {
	KEL_PPE_OFF = 0,
	KEL_PPE_PENDING = 1,
	KEL_PPE_ACTIVE = 2,
	KEL_PPE_STALE = 3,
	KEL_PPE_WAIT = 4,
};

// One configured tunnel, one per VLAN. Linked into kel_ctx.tunnels under
// tunnel_lock, read by the packet path under RCU, freed after a grace period.
// vlan_id, encap, remote_ip, local_ip, key, vni_field and dst_port never change
// once linked; local_switch is rewritten in place as one byte; ls_stats is
// cleared in place when a replacement takes the counters over.
struct kel_tunnel {
	rtable *rt;                  // cached outer route, owned reference
	neighbour *neigh;            // its next hop, owned reference
	unsigned long rt_time;       // when rt was cached
	be32 rt_saddr;               // source the route lookup chose
	be32 remote_ip;              // gateway; 0 when none is needed
	be32 local_ip;               // configured outer source; 0 = route's choice
	u32 key;                     // SoftGRE key (0 = none) or VNI (24 bits)
	be32 vni_field;              // VXLAN/GENEVE: VNI << 8 as on the wire
	u16 vlan_id;
	u8 encap;                    // kel_encap_type
	u8 local_switch;             // kel_local_switch
	s32 ppe_vp;                  // hardware virtual port; -1 when none
	plat_spinlock rt_lock;       // writers of rt, neigh, rt_time, rt_saddr, old_rt, old_neigh; frames read without it
	rtable *old_rt;              // route replaced last, kept one more round
	neighbour *old_neigh;
	be16 dst_port;               // outer UDP destination port
	net_device *ppe_dev;         // hardware tunnel device
	u8 ppe_state;                // kel_ppe_state
	u8 ppe_reason;               // kel_ppe_reason
	u8 ppe_state_told;           // the last state and reason announced
	u8 ppe_reason_told;
	u32 ppe_gen;                 // generation of the published instance
	u64 ppe_attempt;             // bring-up attempt in flight; 0 = none
	plat_spinlock up_lock;       // _bh; up_count, up_learn_after, up_macs
	u8 up_count;
	unsigned long up_learn_after;
	u8 up_macs[8][6];            // upstream MAC set
	unsigned long up_seen[8];    // tick a client last sent to each through the CPU
	kel_tunnel_stats *ls_stats;  // per-CPU; null when unavailable
	kel::list_head list;         // in kel_ctx.tunnels, insertion order
	kel::hlist_node rx_node;     // VXLAN/GENEVE: in the receive index
	plat_rcu_head rcu;
};

inline bool kel_encap_is_udp(u8 encap)
{
	return encap == KEL_ENCAP_VXLAN || encap == KEL_ENCAP_GENEVE;
}

int kel_tunnel_init();
void kel_tunnel_exit();
// Caller holds the RCU read side or tunnel_lock.
kel_tunnel *kel_tunnel_find(u16 vlan_id);
kel_tunnel *kel_tunnel_find_rx(u32 vni, u8 encap, be32 remote_ip);
// Process context, may sleep. local_switch 0..2, or KEL_LS_NOT_GIVEN.
int kel_tunnel_add(u16 vlan_id, u8 encap, be32 remote_ip, be32 local_ip, u32 key,
		   be16 dst_port, u8 local_switch);
int kel_tunnel_del(u16 vlan_id);
// Consumes the frame on every path; 0 when it went to the output path.
int kel_tunnel_encap(sk_buff *skb, kel_tunnel *t);
unsigned int kel_tunnel_mtu(const rtable *rt);

// The outer route and its next hop, cached per tunnel.
// The tunnel's route to its gateway, fresh from the cache or looked up
// again; `fl4` then holds destination, source (the outer header's when
// local_ip is 0) and protocol. The route carries no reference of the
// caller's: it is good for the caller's read section. 0, or the lookup's
// error. Packet path: softirq, RCU read side.
int kel_tunnel_get_rt(kel_tunnel *t, plat_flowi4 *fl4, rtable **rt);
// Sends an outer IPv4 packet (data and network header at its IPv4 header,
// device the route's) straight to the next hop of `rt`, which
// kel_tunnel_get_rt returned, bypassing the IP output path. Always consumes
// the frame; the neighbour output's result, or -EHOSTUNREACH when there is
// no next hop. Packet path: softirq, RCU read side.
int kel_tunnel_neigh_xmit(kel_tunnel *t, rtable *rt, sk_buff *skb);
// Software encapsulation, behind kel_tunnel_encap. Each consumes the frame
// on every path and answers as kel_tunnel_encap does. The kel_encap_*
// entries take the frame as the ingress hook has it (data after its
// Ethernet header); the rest take it with data at the Ethernet header, `rt`
// and `fl4` from kel_tunnel_get_rt. Packet path: softirq, RCU read side.
// SoftGRE: the inner frame tagged with the tunnel's VLAN unless it is 0.
int kel_encap_softgre(sk_buff *skb, kel_tunnel *t);
// GRE (4 bytes, 8 with the key) and outer IPv4 headers, then out: DF set,
// to the next hop; DF clear, through the IP layer, which fragments.
int kel_gre_xmit(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4, int gre_hlen, bool outer_df);
// An oversized inner IPv4 packet with DF clear, as inner fragments that fit.
int kel_inner_frag_xmit(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4, int gre_hlen);
// VXLAN and GENEVE: the inner frame as received, untagged.
int kel_encap_vxlan(sk_buff *skb, kel_tunnel *t);
int kel_vxlan_xmit(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4, bool outer_df);
int kel_inner_frag_xmit_vxlan(sk_buff *skb, kel_tunnel *t, rtable *rt, plat_flowi4 *fl4);
// The outer UDP source port of a frame (data at its Ethernet header), in
// network order: 49152..65535 by a hash of the inner IPv4 addresses and
// protocol, or of the source MAC for anything else.
be16 kel_vxlan_src_port(const sk_buff *skb);
// Replies to the client of `skb` (data at its Ethernet header, an IPv4
// header at `l2_hlen`, linear) that its packet needs fragmenting: ICMP
// type 3 code 4 with the next-hop MTU the tunnel leaves, from `saddr`, on
// the interface the frame came in on. Rate-limited with every tunnel's
// replies; none when that MTU would not exceed IPv4's minimum. Leaves the
// frame to the caller.
void kel_icmp_frag_needed(const sk_buff *skb, unsigned int l2_hlen, be32 saddr, unsigned int mtu,
			  unsigned int encap_overhead);
// Every tunnel looks its route up again on its next frame. Process context.
void kel_tunnel_invalidate_routes();
// `dev` is being unregistered: every cached route and neighbour through it
// goes, released after a grace period. Process context, may sleep.
void kel_tunnel_drop_via_dev(net_device *dev);
// Releases the route and the neighbour (either may be null) after a grace
// period. Process context, may sleep.
void kel_defer_drop(rtable *rt, neighbour *neigh);
void kel_tunnel_sum_stats(const kel_tunnel *t, u64 *pkts, u64 *bytes, u64 *flood);
void kel_tunnel_sum_link(const kel_tunnel *t, kel_link_stats *out);
// This CPU's counters of `t`, or null when it has none. Packet path.
kel_tunnel_stats *kel_tunnel_stats_this_cpu(const kel_tunnel *t);

// ---- Packet hooks ------------------------------------------------------------------
// Per-CPU counters of one hooked interface: frames from its clients and
// the drops among them the hook itself made. (What the module delivers to
// it, the interface's own transmit counters show.)
struct kel_iface_stats {
	u64 rx_pkts;
	u64 rx_bytes;
	u64 drops;
};

// A hooked downstream interface (a WLAN interface or a wired port). Its
// fields are guarded by kel_ctx.hook_lock; the packet path reads `tunnel`
// under RCU. Released an RCU grace period after its hook is unregistered.
struct kel_iface_hook {
	kel::list_head list;         // in kel_ctx.hooks, hooking order
	net_device *dev;             // no reference: interface events follow it
	plat_nf_hook ops;            // kel_ingress_hook on dev, priority first
	kel_tunnel *tunnel;          // cached tunnel of vlan_id, or null (RCU)
	u16 vlan_id;                 // 0 when the name carries none
	bool is_port;                // wired port added by the agent
	u32 mtu;                     // resolved when hooked, refreshed on MTU events
	kel_iface_stats *stats;      // per-CPU; null when unavailable
	plat_rcu_head rcu;
};

// Whether the device object's MTU agrees with sysfs; shared by all devices
// and decided once per load.
enum kel_mtu_trust : u8 {
	KEL_MTU_UNKNOWN = 0, // not compared yet
	KEL_MTU_DIRECT = 1,  // agreed once; sysfs is not read again
	KEL_MTU_SKEWED = 2,  // disagreed; the MTU comes from sysfs from then on
};
extern enum kel_mtu_trust kel_mtu_trust;

int kel_hook_init();
void kel_hook_exit();
// Any context; dev may be null.
bool kel_is_wlan(const net_device *dev);
// The VLAN of a "-v<n>" name; 0 = none.
u16 kel_parse_vlan_id(const char *name);
// Under RTNL, may sleep. 0, -ENOMEM, -EEXIST, -ENODEV (unregistering, or
// not in the initial namespace), -EBUSY (the uplink as a client interface)
// or the registration error.
int kel_hook_add_ingress(net_device *dev, u16 vlan_id, bool is_port);
int kel_hook_add_port(net_device *dev, u16 vlan_id);
// Caller holds hook_lock.
kel_iface_hook *kel_hook_find_dev(const net_device *dev);
// Under RTNL, may sleep.
void kel_hook_remove_dev(net_device *dev);
// Process context; they take RTNL (the caller must not hold it).
void kel_hook_apply_tunnel(u16 vlan_id, u8 encap);
void kel_hook_unapply_tunnel(u16 vlan_id);
void kel_hook_update_cached_tunnel(u16 vlan_id);
unsigned int kel_resolve_mtu(const net_device *dev);
unsigned int kel_read_sysfs_mtu(const char *name);
// "aa:bb:cc:dd:ee:ff" from /sys/class/net/<name>/address; false when it
// cannot be read or is not six colon-separated pairs of hexadecimal digits.
bool kel_read_sysfs_mac(const char *name, u8 (&mac)[6]);
// Packet path or process context.
unsigned int kel_hook_cached_mtu(const net_device *dev);
// Sums of the hook's per-CPU counters (tx left 0). Caller holds hook_lock
// or the RCU read side.
void kel_iface_sum_stats(const kel_iface_hook *h, kel_link_stats *out);
// The tunnel a hook invocation uses for its record, filling an empty cache
// from the table. Packet path, RCU read side.
kel_tunnel *kel_hook_tunnel(kel_iface_hook *h);
// The client ingress hook on every hooked downstream interface.
unsigned int kel_ingress_hook(void *priv, sk_buff *skb, net_device *in);

// ---- Wire formats the packet paths share -------------------------------------------------
constexpr unsigned int KEL_ETH_HLEN = 14;
constexpr unsigned int KEL_VLAN_ETH_HLEN = 18;  // with one 802.1Q tag
constexpr unsigned int KEL_IPV4_HLEN_MIN = 20;
constexpr unsigned int KEL_IPV4_HLEN_MAX = 60;
constexpr u16 KEL_ETH_P_IP = 0x0800;
constexpr u16 KEL_ETH_P_8021Q = 0x8100;
constexpr u16 KEL_ETH_P_8021AD = 0x88a8;
constexpr u16 KEL_ETH_P_IPV6 = 0x86dd;
// The ECN field of an IPv4 TOS or IPv6 traffic class (RFC 3168).
constexpr u8 KEL_ECN_MASK = 3, KEL_ECN_NOT_ECT = 0, KEL_ECN_ECT_0 = 2, KEL_ECN_CE = 3;
constexpr u16 KEL_ETH_P_TEB = 0x6558;           // Transparent Ethernet Bridging
constexpr u16 KEL_IP_DF = 0x4000;
constexpr u16 KEL_IP_MF = 0x2000;
constexpr u16 KEL_IP_OFFSET = 0x1fff;
constexpr u8 KEL_IPPROTO_GRE = 47;
constexpr u8 KEL_IPPROTO_UDP = 17;
constexpr u16 KEL_GRE_KEY = 0x2000;             // key present
constexpr u8 KEL_VXLAN_FLAG_I = 0x08;           // the VNI is valid

// ---- Client ingress, delivery and flooding --------------------------------------------
// The tunnel's effective local switching: its own setting, or the module's
// default when it leaves it unset.
bool kel_local_switch_on(const kel_tunnel *t);
// Counts local switching on this CPU: a flood's copies (`value` copies), or
// one frame switched locally (`value` bytes). Softirq or bottom halves
// disabled.
void kel_local_switch_count(kel_tunnel *t, unsigned int value, bool flood);
// The VLAN path to the uplink. `skb` in the receive state (data after its
// Ethernet header, MAC header at it): PLAT_NF_STOLEN once it is sent or
// freed, PLAT_NF_DROP with the frame untouched when there is no uplink.
unsigned int kel_vlan_forward(sk_buff *skb, u16 vlan_id);
// The same, freeing the frame when there is no uplink: always consumes it.
void kel_vlan_xmit(sk_buff *skb, u16 vlan_id);
// The headers every IPv4 fragment of a client's datagram repeats, copied out
// of the datagram once.
struct kel_frag_hdrs {
	u8 l2[KEL_VLAN_ETH_HLEN];    // Ethernet header, tag included
	u8 iph[KEL_IPV4_HLEN_MAX];   // IPv4 header, options included
	unsigned int l2_hlen;
	unsigned int iph_len;
	unsigned int tot_len;
};
// `skb` linear, data at its Ethernet header, an IPv4 header at `l2_hlen`:
// copies the headers into `h` and gives an identification of 0 a fresh one.
// False, `h` unusable, when the header is too short or disagrees with itself
// or with the frame's length.
bool kel_frag_parse(const sk_buff *skb, unsigned int l2_hlen, kel_frag_hdrs *h);
// A new frame of the headers in `h` and `now` payload bytes from `off` of
// the datagram in `skb`, after `room` bytes of headroom: MAC header at its
// start, network header at the IPv4 header, total length, fragment field
// (the datagram's own offset and MF continued, MF also when `more` follows,
// DF clear) and checksum rewritten; past the first piece (`off` non-zero)
// only the options with the copied flag remain, the rest overwritten with
// no-operations. Null when it cannot be allocated.
sk_buff *kel_frag_build(const sk_buff *skb, const kel_frag_hdrs &h, unsigned int room, unsigned int off,
			unsigned int now, bool more);
// `skb` a complete Ethernet frame (data and MAC header at the Ethernet
// header). Sends it out of `dev`, IPv4 fragmented in software when it does
// not fit the MTU; always consumes it. Softirq or bottom halves disabled.
void kel_deliver_skb(sk_buff *skb, net_device *dev);
// Delivers a copy of `skb` (complete, left untouched) to every registered
// hooked interface of `vlan_id` but `skip` (and, with skip_ports, the
// ports): private copies or clones sharing the data. Returns the copies
// handed to delivery. Caller runs with bottom halves disabled and holds no
// hook_lock.
unsigned int kel_flood_to_wlan(sk_buff *skb, u16 vlan_id, const net_device *skip, bool deep_copy,
			       bool skip_ports);

// ---- Uplink ingress and decapsulation ------------------------------------------------
// The uplink's ingress hook: PLAT_NF_STOLEN for the frames of a tunnel
// (delivered, flooded or freed), PLAT_NF_ACCEPT for the rest; never drops.
unsigned int kel_eth_ingress_hook(void *priv, sk_buff *skb, net_device *in);
// A decapsulated frame, data at its Ethernet header: its flow hash, a
// layer-3 hash of an inner IPv4 header, else none. Packet path.
void kel_set_inner_hash(sk_buff *skb);
// Hooks the uplink (replacing an earlier one), resolves its MTU and adopts
// its MAC address as the diagnostic anchor when sysfs gives it. 0 or the
// registration's error. Process context, may sleep.
int kel_eth_hook_register(net_device *dev);
void kel_eth_hook_unregister();

// ---- MAC table ---------------------------------------------------------------------
// One learned client. Linked into kel_ctx.mac_table under kel_mac_slock, read
// under RCU, freed after a grace period. mac, vlan, dev, is_port and
// incarnation never change; a move replaces the entry by a new one.
struct kel_mac_entry {
	bool in_hw;                  // the VLAN was offloaded or held by hardware at the last check
	u32 epoch;                   // the VLAN's hardware activity epoch at the last check
	u64 selection_sequence;      // probe selection; 0 until first probed
	u64 incarnation;             // unique per entry object, from 1
	unsigned long probe_after;   // no probe before this tick; 0 = no hold
	u8 mac[6];                   // the key
	u16 vlan;
	net_device *dev;             // no reference held
	unsigned long last_seen;     // tick the CPU last saw the client
	unsigned long flap_time;     // tick of the move that made this entry; 0 if learned
	u16 flaps;                   // consecutive moves each within a second of the last
	unsigned long flap_event;    // tick of the chain's last flap event (flaps >= 10)
	bool is_port;
	u8 hw_state;                 // kel_mac_hw, byte stores
	u32 hw_epoch;                // the VLAN's instance when hw_state was set
	kel::hlist_node node;
	plat_rcu_head rcu;
};

int kel_mac_init();
void kel_mac_exit();
void kel_mac_gc_start();
void kel_mac_gc_stop();
// Packet path: softirq, inside the hook's RCU read section. Never sleeps.
void kel_mac_learn(const u8 *mac, net_device *wlan_dev, u16 vlan_id, bool is_port);
// Caller holds the RCU read side and uses the device only inside it.
net_device *kel_mac_lookup(const u8 *mac, u16 *out_vlan);
net_device *kel_mac_lookup_fresh(const u8 *mac, u16 *out_vlan, bool *out_is_port,
				 unsigned long max_age);
// Any context.
bool kel_mac_ppe_eligible(const u8 *mac, const net_device *dev, u16 vlan_id);
void kel_mac_set_hw_state(const u8 *mac, u16 vlan_id, const net_device *dev, u8 state);
bool kel_mac_hw_refused(u8 state);
void kel_mac_resync_ppe(u16 vlan_id, bool refused_only);
// Process context, may sleep.
void kel_mac_flush();
int kel_mac_forget(const u8 *mac, const char *bss);
bool kel_mac_on_bss(const char *name, const char *bss, size_t n);
void kel_mac_remove_by_dev(const net_device *dev);
unsigned int kel_mac_count();
u64 kel_mac_full_count();

// Calls fn(entry) for every entry of the table. Caller holds the RCU read
// side. Entries linked or unlinked during the walk may or may not be seen;
// every other entry is seen once. fn may unlink the entry it is given.
template <typename F> void kel_mac_for_each(F fn)
{
	for (kel::hlist_head &b : kel_ctx.mac_table.buckets) {
		kel_mac_entry *e;
		hlist_for_each_entry_rcu(e, &b, node)
			fn(e);
	}
}

// DUMP_MACS: one message per entry, resuming at the walk position in the
// dump's first slot. Generic netlink dump handler.
int kel_mac_dump(plat_genl_msg *msg, netlink_callback *cb);

// jiffies_to_msecs.
inline u64 kel_ticks_to_msecs(unsigned long ticks)
{
	return static_cast<u64>(ticks) * 1000 / plat_hz();
}

// ---- Control interface ---------------------------------------------------------------
int kel_genl_init();
// The family, for its notifications; whether its events group has a
// listener (any context).
const plat_genl_family_desc *kel_genl_desc();
bool kel_genl_has_listeners();

// Live events (kel_vamo_event.cpp). The kel_event_* announcements run in any
// context, never sleep, take only a leaf lock and do nothing while nobody
// listens; call them outside the packet path's locks. Device names are
// copied at the call, which must keep the devices alive.
void kel_event_init();
void kel_event_start();
void kel_event_stop();
u64 kel_event_lost_count();
void kel_event_mac(u8 type, const u8 *mac, u16 vlan, const net_device *dev, bool port);
void kel_event_mac_move(u8 type, const u8 *mac, u16 vlan, const net_device *dev, bool port, u16 old_vlan,
			const net_device *old_dev, u16 flaps);
void kel_event_tunnel(u8 type, u16 vlan, u8 encap, be32 remote_ip, be32 local_ip, u32 key, be16 dst_port);
void kel_event_iface(u8 type, const net_device *dev, u16 vlan, bool port);
void kel_event_uplink(const net_device *dev);
// Offload: a tunnel's state (with the VP while active) and a client's
// hardware state. The latter counts as a client event.
void kel_event_tunnel_hw(u16 vlan, u8 state, u8 reason, s32 vp);
void kel_event_mac_hw(const u8 *mac, u16 vlan, const net_device *dev, bool port, u8 state);
void kel_genl_exit();

// Diagnostic interfaces: a veth pair per VLAN, host end "kel-v<vlan>" (a
// wireless interface of that VLAN by its name), peer end "kel-ns-v<vlan>".
constexpr unsigned int KEL_DIAG_MTU = 1400;
// The peer's address: a locally administered prefix of our own, then the
// anchor's last three bytes with the VLAN folded into the last two.
void kel_diag_compute_peer_mac(u16 vlan, u8 (&mac)[6]);
// Runs argv[0] (the ip utility) with `argv` and a fixed environment and
// waits for it: 0, its wait status, or a negative errno. Process context.
int kel_run_ip_cmd(const char *const argv[]);

// ---- Drops ---------------------------------------------------------------------------
// Frees a frame the module drops: counted on this CPU by reason and handed
// to the host's kfree_skb_reason with the closest reason it knows. Packet
// path (softirq or bottom halves disabled). Accepts NULL (nothing counted).
void kel_drop(sk_buff *skb, kel_drop_reason reason);
// The same, also counted as a drop of `t`'s tunnel (t may be null).
void kel_tunnel_drop(sk_buff *skb, const kel_tunnel *t, kel_drop_reason reason);
// The module's drops by reason, summed over the CPUs.
void kel_sum_drops(u64 (&out)[__KEL_DROP_MAX]);

// ---- Status report ------------------------------------------------------------------
int kel_proc_show(seq_file *m, void *priv);
void kel_sum_stats(u64 *hook_pkts, u64 *hook_bytes, u64 *tx_pkts, u64 *tx_bytes);
void kel_sum_hw_submit(u64 *pkts, u64 *bytes);
void kel_sum_local_switch(u64 *ls_pkts, u64 *ls_bytes, u64 *ls_flood, u64 *flaps);

// Messages the data path marks debug-only.
#define kel_dbg(fmt, ...)                                                   \
	do {                                                                \
		if (unlikely(::kel::read_once(kel_debug)))                  \
			plat_printk(PLAT_LOG_INFO, "kel_vamo: " fmt, ##__VA_ARGS__); \
	} while (0)
#define kel_info(fmt, ...) plat_printk(PLAT_LOG_INFO, "kel_vamo: " fmt, ##__VA_ARGS__)
#define kel_warn(fmt, ...) plat_printk(PLAT_LOG_WARNING, "kel_vamo: " fmt, ##__VA_ARGS__)
#define kel_err(fmt, ...) plat_printk(PLAT_LOG_ERR, "kel_vamo: " fmt, ##__VA_ARGS__)
// Rate-limited warning: 10 per 5 s, one limiter per call site.
#define kel_warn_ratelimited(fmt, ...) \
	kel_printk_ratelimited(PLAT_LOG_WARNING, "kel_vamo: " fmt, ##__VA_ARGS__)
