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

// VLANs with an instance built or being built, bit v%8 of byte v/8; all
// clear outside the worker's life. Process context.
void kel_ppe_busy_bitmap(u8 (&out)[512]);
unsigned int kel_ppe_instances();

// ---- Hardware instances ------------------------------------------------------------------
// The private area of a "kelppe%d" device: the record of one VLAN's hardware
// instance, from bring-up to the end of its teardown.
constexpr unsigned int KEL_PPE_FDB_MAX = 512;
struct kel_ppe_priv {
	kel::list_head owner_node;   // in kel_ppe_owners until the end of teardown
	kel::list_head cleanup_node; // in kel_ppe_cleanup while teardown is pending
	net_device *nss_dev;         // the device this area belongs to
	bool cleanup_pending;        // queued for teardown; never cleared
	bool decap_off;              // hardware decapsulation disabled
	bool encap_off;              // hardware encapsulation deactivated
	bool retired;                // no longer its tunnel's
	u64 attempt;                 // of the snapshot it was built for
	unsigned long cleanup_after; // next teardown attempt; 0 = at once
	u32 stats_tx_last;           // hardware TX counter at the last sample
	u16 vlan_id;
	int egress_ifindex;          // outer route's output device at bring-up
	be32 nexthop;                // outer route's next hop at bring-up
	int port_ifindex;            // the engine port it leaves through
	net_device *br;              // "kelbr<vlan>", reference held; null once released
	ppe_drv_tun_cmn_ctx *hdr;    // programmed header context, owned
	bool rx_hw_fwd;              // downstream hardware forwarding opened
	ppe_drv_br_fdb_owner *fdb_owner; // the bridge's lease; null after teardown
	unsigned int gate_max;       // encapsulation gate in inner-frame bytes; 0 = none
	unsigned long rt_check_time; // last outer-route check
	u16 fdb_count;               // valid entries of fdb_macs
	u8 fdb_macs[KEL_PPE_FDB_MAX][6]; // clients this instance installed
};

// A tunnel's configuration as a bring-up started from it.
struct kel_ppe_snap {
	u64 attempt;                 // never 0
	be32 remote_ip, local_ip, vni_field;
	be16 dst_port;
	u32 key;
	u16 vlan_id;
	u8 encap;
};

// Where the outer frames leave: the engine's physical port and its tagging.
struct kel_ppe_port {
	int port_ifindex;
	s32 xmit_port;               // 1..7
	u16 outer_vlan;              // 0: untagged
	u8 smac[6];
};

struct kel_ppe_route {
	int egress_ifindex;
	be32 nexthop;
	u8 dmac[6];
	be32 saddr;
	kel_ppe_port port;
};

// A VLAN's live instance as seen under tunnel_lock; the same instance exactly
// when priv and gen are equal.
struct kel_ppe_inst {
	kel_ppe_priv *priv;
	u32 gen;
	s32 vp;
	unsigned int inner_max;
	bool clients_switch;
};

// The instance record of a device, or null when `dev` is not one of ours.
kel_ppe_priv *kel_ppe_priv_of(const net_device *dev);

// Bytes in front of a client frame without its Ethernet header; around a
// whole inner Ethernet frame; the largest inner frame one outer packet holds
// (0 while the uplink's MTU is not known).
unsigned int kel_ppe_encap_overhead(const kel_tunnel *t);
unsigned int kel_ppe_wire_overhead(const kel_tunnel *t);
unsigned int kel_ppe_inner_frame_max(const kel_tunnel *t);
void kel_ppe_bridge_name(char *buf, unsigned int len, u16 vlan_id);

// With tunnel_lock held.
void kel_ppe_snapshot(kel_tunnel *t, kel_ppe_snap *s);
bool kel_ppe_snapshot_current(const kel_tunnel *t, const kel_ppe_snap *s);
bool kel_ppe_instance(u16 vlan_id, kel_ppe_inst *out);
inline bool kel_ppe_inst_same(const kel_ppe_inst &a, const kel_ppe_inst &b)
{
	return a.priv == b.priv && a.gen == b.gen;
}

// The worker only, no lock held: builds an instance for the snapshot (the
// device, or a negative errno, everything undone), and makes it the tunnel's
// when it is still wanted and its path unchanged.
net_device *kel_ppe_bringup(const kel_ppe_snap *s, int *err);
bool kel_ppe_publish(const kel_ppe_snap *s, net_device *dev);
int kel_ppe_resolve_route(be32 remote, be32 local, u8 encap, kel_ppe_route *out);
int kel_ppe_resolve_port(net_device *egress, kel_ppe_port *out);
void kel_ppe_baked_route(const kel_ppe_priv *priv, kel_ppe_route *r);
bool kel_ppe_route_same(const kel_ppe_route &a, const kel_ppe_route &b);
bool kel_ppe_vp_arm_encap_gate(s32 vp, unsigned int frame_max);
void kel_ppe_vp_open_frame_limits(s32 vp);

// A VLAN has at most one hardware instance: a bring-up claims the VLAN first
// (false: an earlier instance still exists) and the instance's end, or a
// failed bring-up, gives it back. kel_ppe_vlan_hw_held is true in between,
// and each claim counts in ppe_instances. tunnel_lock held.
bool kel_ppe_owner_claim(u16 vlan_id);
void kel_ppe_owner_done(u16 vlan_id);
// Makes a built instance, device `dev` with virtual port `vp` (above 63),
// the tunnel's: active, with the next generation, which also becomes the
// VLAN's activity epoch. The port goes last, so the packet path sees a
// complete instance. tunnel_lock held.
void kel_ppe_publish_instance(kel_tunnel *t, net_device *dev, s32 vp);
// Instances between bring-up and the end of teardown (kel_ppe_priv.owner_node).
extern kel::list_head kel_ppe_owners;
// Active -> stale: the packet path stops using the VP in the same step.
void kel_ppe_mark_stale(kel_tunnel *t);

// ---- Teardown and counters -----------------------------------------------------------------
// One attempt on every queued instance whose time has come; true while any
// remain queued. Worker.
bool kel_ppe_cleanup_pass();
bool kel_ppe_dev_try_destroy(net_device *dev);
// Samples the instance's hardware TX counter into ppe_hw_tx_pkts; tunnel_lock held.
bool kel_ppe_sample_owner(kel_ppe_priv *priv);
void kel_ppe_sample_hw_stats();
// Instances queued for teardown (kel_ppe_priv.cleanup_node).
extern kel::list_head kel_ppe_cleanup;

// ---- Uplink service code ---------------------------------------------------------------------
// Keeps the uplink service code's bridging bypass cleared while offload is
// on and restores what was cleared once it is off and no instance is left;
// true when a retry is due. Worker.
bool kel_ppe_ds_sync();
// At stop, after the worker: restores the bits if still cleared.
void kel_ppe_ds_restore_at_exit();
extern bool kel_ppe_started;

// ---- Forwarding mirror and WLAN membership (the worker's calls into them) -------------------
void kel_ppe_revalidate_wlan();
void kel_ppe_fence_pass();
void kel_ppe_fdb_drain();
void kel_ppe_fdb_reconcile(u16 vlan_id);
bool kel_ppe_refused_pass();

// The forwarding mirror's queue: made empty at start, emptied at stop after
// the worker (each event's device reference given back).
void kel_ppe_fdb_init();
void kel_ppe_fdb_exit();
enum kel_ppe_fdb_op : u8 {
	KEL_FDB_ADD = 0,
	KEL_FDB_DEL = 1,
	KEL_FDB_RELEASE = 2,     // the device's hardware bridge membership goes
	KEL_FDB_UPSTREAM = 3,
};
// Queues an event (a reference taken on `dev` when given): true when queued,
// or for a release when one for `dev` already is. Any context; only a
// release may sleep. Adds, deletes and upstream events are bounded to 1024,
// a delete displacing the oldest add.
bool kel_ppe_fdb_enqueue(const u8 *mac, net_device *dev, u16 vlan_id, u8 op, s32 vp, u32 gen);
// Adds, deletes and upstream events queued.
int kel_ppe_fdb_queued();
// The rest with tunnel_lock held.
// `mac` is among the entries the instance may have installed.
bool kel_ppe_fdb_recorded(const kel_ppe_priv *priv, const u8 *mac);
void kel_ppe_fdb_forget(kel_ppe_priv *priv, const u8 *mac);
// An active instance of the VLAN goes back to software (stale) and is
// rebuilt at once; `mac` the entry whose delete failed, or null for a lost
// delete.
void kel_ppe_fence_vlan(u16 vlan_id, const u8 *mac);
// `mac` is in the VLAN's upstream set.
bool kel_ppe_upstream_known(u16 vlan_id, const u8 *mac);
// Upstream destinations unused for the MAC timeout leave their tunnel's set
// (their VLAN marked for resync). Worker, no lock held.
void kel_ppe_upstream_age();

// WLAN membership of an instance's bridge, for a client about to be put into
// hardware: 0, -EBUSY (enslaved elsewhere), -ENODEV (the device is going, or
// the bridge has no instance), -ENOMEM or -EIO (refused, or joined to another
// bridge: that bridge's instance is rebuilt). RTNL and tunnel_lock held.
int kel_ppe_join_wlan(net_device *dev, net_device *br);
// Releases what membership `dev` (an interface or a bridge) has, every one
// for null (at stop); worker, no lock held.
void kel_ppe_leave_wlan(net_device *dev);
// The instance's lease lets its bridge's members go: true when none is left.
// Worker, RTNL held.
bool kel_ppe_owner_leave_wlan(kel_ppe_priv *priv);
void kel_ppe_join_init();
// Downstream hardware forwarding of the VLAN, once a client is in hardware:
// opened once per instance (kel_ppe_priv.rx_hw_fwd); a failure is retried by
// the next call. Worker, RTNL held, tunnel_lock not held.
void kel_ppe_rx_hw_forward_enable(u16 vlan_id);
// Its two steps, with tunnel_lock held; true on success. The tunnel port's
// VSI floods unknown unicast, unknown multicast and broadcast to the CPU
// too (no write when it already does).
bool kel_ppe_vsi_flood_to_cpu(s32 tunnel_vp);
// The exception service code of the tunnel's decap entry, found among the
// first 512 entries of the engine's table, is cleared.
bool kel_ppe_decap_clear_exception_sc(s32 tunnel_vp);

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
// The same, at once even from inside a run.
void kel_ppe_kick_now();
void kel_ppe_mark_resync(u16 vlan_id);
u64 kel_ppe_hw_tx_count();

// ---- Shared by the offload's files --------------------------------------------------
// Offload possible: set at start once the engine is bound, read locklessly.
extern bool ppe_stack;
// GENEVE tunnels may be offloaded; decided at start.
extern bool kel_ppe_geneve_ok;
// Offload wanted ("ppe_offload"), and the units counted in "ppe_instances".
extern bool ppe_offload;
extern unsigned int ppe_instances;

constexpr u32 KEL_FAL_DEV = 0;
constexpr u32 KEL_FAL_VP = 0x2000000; // port identifier of virtual port n: KEL_FAL_VP | n
constexpr u32 KEL_SC_DS_UPLINK = 12;  // service code of the uplink
constexpr u32 KEL_FAL_NO_VSI = 0xffff;
constexpr u16 KEL_ACL_NO_INDEX = 0xffff;

// The first tunnel of a VLAN in the table; caller holds tunnel_lock.
kel_tunnel *kel_ppe_first_of(u16 vlan_id);

// The worker's item and its kick lock, made ready at start; stopped (no
// further kick queues it, a running pass is waited for) at exit.
void kel_ppe_worker_init();
void kel_ppe_worker_stop();
// Between the worker's init and stop.
bool kel_ppe_worker_ready();
// Forgets the instances' claims and generations of an earlier load.
void kel_ppe_instances_reset();
