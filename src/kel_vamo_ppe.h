// SPDX-License-Identifier: GPL-2.0
//
// Hardware offload: binding to the vendor's packet-processing engine (PPE)
// modules, looked up by name at start, and the offload operations the other
// subsystems call. Without the vendor modules every operation here leaves
// the system in software.
#pragma once

#include "kel_vamo.h"
#include "kel_vamo_ppe_vendor.h"

// One slot per entry point, named like it; null when not resolved.
struct kel_ppe_ops {
#define KEL_PPE_SLOT(name, ret, args) ret(*name) args;
	KEL_PPE_REQUIRED_SYMS(KEL_PPE_SLOT)
	KEL_PPE_OPTIONAL_SYMS(KEL_PPE_SLOT)
#undef KEL_PPE_SLOT
};

constexpr u16 KEL_VXLAN_PORT = 4789;
constexpr u16 KEL_GENEVE_PORT = 6081;

extern kel_ppe_ops sdk;

// ---- Start and stop -------------------------------------------------------------------
int kel_ppe_init();
void kel_ppe_start();
void kel_ppe_exit();
void kel_ppe_release_stack();
bool kel_ppe_acquire_syms();
void kel_ppe_release_syms();
bool kel_ppe_available();
bool kel_ppe_offload_enabled();
// The bridges the agent made for the offload: "kelbr<vlan>" with this alias.
constexpr char KEL_PPE_VSI_ALIAS[] = "kel_vamo-ppe-vsi";
// `dev` is a bridge whose alias is exactly KEL_PPE_VSI_ALIAS. Any context.
bool kel_ppe_bridge_is_ours(const net_device *dev);
// Deletes every "kelbr" bridge that is ours, in one batch. Process context,
// takes RTNL: no lock held.
void kel_ppe_reap_bridges();
// `dev` is unregistering: its hardware bridge membership, if it has one, is
// to be released. Notifier context (RTNL); does not sleep.
void kel_ppe_wlan_gone(net_device *dev);

// ---- Tunnel offload, called by the tunnel table with tunnel_lock held ----------------
void kel_ppe_tunnel_setup(kel_tunnel *t);
net_device *kel_ppe_tunnel_detach(kel_tunnel *t);
// After tunnel_lock is released; accepts null.
void kel_ppe_dev_destroy(net_device *dev);
// `dev` is going away: a tunnel in hardware whose path uses it stops.
void kel_ppe_tunnel_quiesce_egress(kel_tunnel *t, const net_device *dev);
void kel_ppe_policy_changed(u16 vlan_id);
void kel_ppe_policy_changed_all();

// ---- Client forwarding mirror, called by the MAC table ----------------------------------
// Queues an add (with the client's device) or a delete (device ignored) for
// the VLAN's hardware forwarding table. Any context, never sleeps; called
// with kel_mac_slock held so that events keep the order of the table's
// changes.
void kel_ppe_mac_event(const u8 *mac, net_device *dev, u16 vlan_id, bool add);
// The VLAN's tunnel has a hardware virtual port. Any context.
bool kel_ppe_vlan_offloaded(u16 vlan_id);
// A hardware instance of the VLAN exists or is being built. Any context.
bool kel_ppe_vlan_hw_held(u16 vlan_id);

// ---- Hardware instances, with tunnel_lock held -----------------------------------------
// A VLAN has at most one hardware instance: a bring-up claims the VLAN first
// (false: an earlier instance still exists) and the instance's end, or a
// failed bring-up, gives it back. kel_ppe_vlan_hw_held is true in between.
bool kel_ppe_owner_claim(u16 vlan_id);
void kel_ppe_owner_done(u16 vlan_id);
// Makes a built instance, device `dev` with virtual port `vp` (above 63),
// the tunnel's: active, with the next generation, which also becomes the
// VLAN's activity epoch. The port goes last, so the packet path sees a
// complete instance.
void kel_ppe_publish_instance(kel_tunnel *t, net_device *dev, s32 vp);

// ---- Activity measurements, called by MAC aging -----------------------------------------
// Generation of the VLAN's last published hardware instance; 0 before the
// first. Any context.
u32 kel_ppe_activity_epoch(u16 vlan_id);

// One direction of one client's traffic, counted in hardware. Owned by its
// user, who sets id to -1 before the first begin and ends the handle after
// every begin, failed or not.
struct kel_ppe_activity {
	net_device *cpu_dev;         // the CPU sees this direction instead of a rule; no reference
	int id;                      // the counting rule (0..0xfffe), -1 when none
	u16 vlan;                    // whose tunnel the measurement belongs to
	u16 hw;                      // the rule's counter index
	u32 generation;              // the tunnel's ppe_gen at begin
	u32 packets;                 // counts at the last reading
	u64 bytes;
};

// The rest run with tunnel_lock held (which keeps the tunnel they find) and
// may sleep.
// Starts measuring frames from the client on `dev` (downlink false) or to it
// (true): 0, -EOPNOTSUPP (no counting rules), -ESTALE (the VLAN is not in
// hardware, or `dev` is going), -ENOMEM or -EIO.
int kel_ppe_activity_begin(kel_ppe_activity *a, net_device *dev, const u8 *mac, u16 vlan, bool downlink);
// 1: frames counted since the last reading; 0: none; -ESTALE: the
// measurement no longer says anything (new instance, tunnel not active,
// interface changed); -EIO: the counter cannot be read.
int kel_ppe_activity_read(kel_ppe_activity *a);
// Removes the rule; true when none is left. On false the rule stays for a
// later end to retry.
bool kel_ppe_activity_end(kel_ppe_activity *a);
// The measurement still belongs to the VLAN's live instance.
bool kel_ppe_activity_current(const kel_ppe_activity *a);
// The tunnel port's VSI sends frames of unlearned sources to the CPU; with
// `configure`, makes it so when it does not.
bool kel_ppe_activity_relearn(kel_tunnel *t, bool configure);

// ---- Hardware transmit, called by the client ingress path -------------------------------
// What became of a client frame offered to the tunnel's hardware port.
enum kel_ppe_tx_result : u8 {
	KEL_PPE_TX_SW = 0,         // hardware not used; the frame is untouched and still the caller's
	KEL_PPE_TX_SW_SENT = 1,    // segmented here, at least one segment sent by software encapsulation
	KEL_PPE_TX_SW_DROPPED = 2, // segmented here, software encapsulation sent no segment
	KEL_PPE_TX_SENT = 3,       // handed to the engine
	KEL_PPE_TX_DROPPED = 4,    // the engine accepted nothing, or segmentation failed
};
// `skb` in the receive state (data after its Ethernet header), `t` its
// tunnel. Every result but KEL_PPE_TX_SW consumes the frame. Packet path,
// RCU read side.
kel_ppe_tx_result kel_ppe_tx(sk_buff *skb, kel_tunnel *t);
// A client frame for `dst_mac` is about to enter `t`: lets the offload learn
// destinations behind the gateway. Packet path, RCU read side.
void kel_ppe_upstream_learn(kel_tunnel *t, const u8 *dst_mac, u16 vlan_id);

// ---- Worker ---------------------------------------------------------------------------
// Requests a run of the offload worker; any context.
void kel_ppe_kick();
u64 kel_ppe_hw_tx_count();

// ---- Shared by the offload's files --------------------------------------------------
// Offload possible: set at start once the engine is bound, read locklessly.
extern bool ppe_stack;
// GENEVE tunnels may be offloaded; decided at start.
extern bool kel_ppe_geneve_ok;
// Offload wanted.
extern bool ppe_offload;

constexpr u32 KEL_FAL_DEV = 0;
constexpr u32 KEL_FAL_VP = 0x2000000; // port identifier of virtual port n: KEL_FAL_VP | n
constexpr u32 KEL_SC_DS_UPLINK = 12;  // service code of the uplink
constexpr u32 KEL_FAL_NO_VSI = 0xffff;
constexpr u16 KEL_ACL_NO_INDEX = 0xffff;

// The worker's item and its kick lock, made ready at start; stopped (no
// further kick queues it, a running pass is waited for) at exit.
void kel_ppe_worker_init();
void kel_ppe_worker_stop();
// Between the worker's init and stop.
bool kel_ppe_worker_ready();
// Forgets the instances' claims and generations of an earlier load.
void kel_ppe_instances_reset();
