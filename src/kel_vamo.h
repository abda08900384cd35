// SPDX-License-Identifier: GPL-2.0
//
// kel_vamo: the global context, the records the subsystems share, and the
// operations each subsystem offers the others.
//
// Lock order: RTNL -> kel_mac_wlock -> kel_ctx.tunnel_lock -> kel_mac_slock;
// RTNL -> tunnel_lock -> a tunnel's up_lock. hook_lock, a tunnel's rt_lock
// and the offload's fdb and kick locks are leaf locks.
#pragma once

#include "kel_vamo_uapi.h"
#include "lib/byteorder.h"
#include "lib/compiler.h"
#include "lib/guard.h"
#include "lib/list.h"
#include "lib/types.h"
#include "platform.h"

// ---- Limits and fixed values ------------------------------------------------
constexpr u16 KEL_VLAN_MAX = 4094;
constexpr u8 KEL_LS_NOT_GIVEN = 255; // kel_tunnel_add: keep or inherit local_switch
constexpr unsigned int KEL_MAC_TIMEOUT_S = 300;
constexpr unsigned int KEL_LS_MAX_AGE_MAX_S = 3600;
constexpr unsigned int KEL_MAC_GC_PERIOD_S = 60;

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
};

// ---- The global context ---------------------------------------------------------
struct kel_ctx {
	plat_delayed_work gc_work;   // MAC aging
	unsigned long mac_timeout;   // ticks
	kel_pcpu_stats *stats;       // per-CPU

	kel::list_head hooks;        // kel_iface_hook, guarded by hook_lock
	plat_spinlock hook_lock;     // _bh from process context, plain from softirq

	kel::list_head tunnels;      // kel_tunnel, RCU list
	plat_mutex tunnel_lock;      // writers of `tunnels` and every offload member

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
// sleep; writers serialise among themselves (the control mutex, RTNL).
inline net_device *kel_eth_dev_rcu() { return ::kel::rcu_dereference(kel_ctx.eth_dev); }
void kel_eth_dev_set(net_device *dev);
// The uplink was `dev` and no longer is (it is unregistering); false, and
// nothing changed, when `dev` is not the uplink.
bool kel_eth_dev_clear(net_device *dev);

// The status file, or null when it could not be created.
extern "C" struct proc_dir_entry *kel_proc_entry;

// ---- Tunnel table --------------------------------------------------------------
// Per-CPU local-switch counters of one VLAN; they move to a replacing tunnel.
struct kel_tunnel_stats {
	u64 pkts;
	u64 bytes;
	u64 flood;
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
	plat_spinlock rt_lock;       // rt, neigh, rt_time, rt_saddr, old_rt, old_neigh
	rtable *old_rt;              // route replaced last, kept one more round
	neighbour *old_neigh;
	be16 dst_port;               // outer UDP destination port
	net_device *ppe_dev;         // hardware tunnel device
	u8 ppe_state;                // kel_ppe_state
	u8 ppe_reason;               // kel_ppe_reason
	u32 ppe_gen;                 // generation of the published instance
	u64 ppe_attempt;             // bring-up attempt in flight; 0 = none
	plat_spinlock up_lock;       // _bh; up_count, up_learn_after, up_macs
	u8 up_count;
	unsigned long up_learn_after;
	u8 up_macs[8][6];            // upstream MAC set
	kel_tunnel_stats *ls_stats;  // per-CPU; null when unavailable
	kel::list_head list;         // in kel_ctx.tunnels, insertion order
	kel::hlist_node rx_node;     // VXLAN/GENEVE: in the receive index
	plat_rcu_head rcu;
};

inline bool kel_encap_is_udp(u8 encap)
{
	return encap == KEL_ENCAP_VXLAN || encap == KEL_ENCAP_GENEVE;
}

// Whether the tunnel's clients are switched locally: its own setting, or the
// module default while it has none.
inline bool kel_local_switch_on(const kel_tunnel *t)
{
	u8 ls = ::kel::read_once(t->local_switch);
	return ls == KEL_LS_ON || (ls == KEL_LS_UNSET && ::kel::read_once(local_switch_default));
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
void kel_tunnel_sum_stats(const kel_tunnel *t, u64 *pkts, u64 *bytes, u64 *flood);

// ---- Packet hooks ------------------------------------------------------------------
// A hooked downstream interface. Guarded by kel_ctx.hook_lock; `tunnel` is
// also read by the packet path under RCU.
struct kel_iface_hook {
	kel::list_head list;         // in kel_ctx.hooks
	kel_tunnel *tunnel;          // cached tunnel of vlan_id, or null
	u16 vlan_id;
};

int kel_hook_init();
void kel_hook_exit();
// Re-points the cached tunnel of every hook record of `vlan_id` at the VLAN's
// current tunnel (or null). Process context.
void kel_hook_repoint(u16 vlan_id);

// ---- MAC table ---------------------------------------------------------------------
int kel_mac_init();
void kel_mac_exit();
void kel_mac_gc_start();
void kel_mac_gc_stop();
unsigned int kel_mac_count();
u64 kel_mac_full_count();

// ---- Control interface ---------------------------------------------------------------
int kel_genl_init();
void kel_genl_exit();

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
